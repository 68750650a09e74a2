// Brand mode: the preview, the dialogs, the saved copy (name, bytes, record, permissions) and what
// a branded copy shows when it is started. The test program runs in brand mode itself, and its
// branded copies are started as child processes that render their window or brand again.
#include "mainwindow.h"

#include "customdata/customdata.h"
#include "modal_script.h"
#include "support/fifo_watchdog.h"
#include "support/sim_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char* const ChildVariable = "CVFLASH_TEST_CHILD";
const QPoint BackgroundPoint(5, 5);  // a spot where no widget covers the background
const QColor FirstColour(200, 30, 180);
const QColor SecondColour(20, 220, 90);
const QString ErrorPrefix = "There was an error creating the branded application:\r\n";

cvplatform::SimulatedBackend* simulated = nullptr;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeImage(const QString& path, const QColor& colour)
{
    QImage image(960, 540, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

// While it lives, no file may grow beyond `bytes` (none: no limit is set), and the signal that
// would end the process at that limit is ignored, so the write that crosses it fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        if (bytes < 0 || getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = rlim_t(bytes);
        active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
        if (!active_) std::signal(SIGXFSZ, previousHandler_);
        QVERIFY(active_);
    }
    ~FileSizeLimit()
    {
        if (!active_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool active_ = false;
};

QColor shownAt(QWidget* window) { return window->grab().toImage().pixelColor(BackgroundPoint); }

// The answers that make one branded copy: image, Yes, target, Success.
void scriptBranding(ModalScript& script, const QString& image, const QString& target)
{
    script.expect("Select Background Image", ModalScript::chooseFile(image))
        .expect("Confirm Background Image", ModalScript::press(QMessageBox::Yes))
        .expect("Save Branded Application As", ModalScript::chooseFile(target))
        .expect("Success", ModalScript::press(QMessageBox::Ok));
}

// What a started branded copy does instead of running the tests: "render:<png>" saves its
// window, "brand:<image>|<target>" makes a branded copy of itself.
int runChild(const QString& task)
{
    MainWindow window;
    window.show();
    if (task.startsWith("render:")) return window.grab().save(task.mid(7), "PNG") ? 0 : 1;
    if (task.startsWith("brand:")) {
        const QStringList parts = task.mid(6).split('|');
        ModalScript script;
        scriptBranding(script, parts.value(0), parts.value(1));
        window.findChild<QPushButton*>("btnUpdateFirmware")->click();
        return script.done() && script.seen.size() == 4 ? 0 : 2;
    }
    return 3;
}

// Starts a copy of this program with a child task; true when it ended with code 0. (posix_spawn
// rather than QProcess: the thread sanitizer cannot follow QProcess's way of forking.)
bool runCopy(const QString& program, const QString& task)
{
    const QByteArray path = QFile::encodeName(program);
    const QByteArray variable = QByteArray(ChildVariable) + "=" + QFile::encodeName(task);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, ChildVariable, std::strlen(ChildVariable)) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.constData()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.constData(), nullptr, nullptr, argv, env.data()) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

class TestBrandMode : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString executable;
    QByteArray executableBytes;

    static QPushButton* brandButton(MainWindow& w)
    {
        return w.findChild<QPushButton*>("btnUpdateFirmware");
    }
    static QPixmap& background(MainWindow& w) { return w.background; }

    // Checks that `target` is this program followed by exactly one record holding `image`.
    void checkBranded(const QString& target, const QByteArray& image)
    {
        const QByteArray bytes = readAll(target);
        QCOMPARE(bytes.size(), executableBytes.size() + image.size() + 64);
        QVERIFY(bytes.startsWith(executableBytes));
        CustomDataFile file(QFile::encodeName(target).constData());
        const auto records = file.listCustomData();
        QCOMPARE(int(records.size()), 1);
        QCOMPARE(QByteArray(records[0].trailer.name), QByteArray("BrandingBackground"));
        uint32_t size = 0;
        uint8_t* data = nullptr;
        QCOMPARE(file.readCustomData(&size, &data), 0);
        const QByteArray stored(reinterpret_cast<const char*>(data), int(size));
        delete[] data;
        QCOMPARE(stored, image);
        QCOMPARE(QFile::permissions(target), QFile::permissions(executable));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        executable = QCoreApplication::applicationFilePath();
        executableBytes = readAll(executable);
        QVERIFY(!executableBytes.isEmpty());
    }

    void buttonOpensBackgroundChoiceAndTouchesNoDrive()
    {
        MainWindow w;
        w.show();
        QCOMPARE(brandButton(w)->text(), QString("Create Branded App..."));
        const QImage before = background(w).toImage();

        ModalScript script;
        script.expect("Select Background Image", ModalScript::reject());
        brandButton(w)->click();

        QCOMPARE(script.titles(), QStringList{"Select Background Image"});
        QCOMPARE(background(w).toImage(), before);
        QVERIFY(simulated->commands().empty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{});
    }

    void branding_data()
    {
        // "png", "undecodable", "deleted" (between the dialogs), "directory" (put in its place
        // between the dialogs), "unreadable", "pipe", "device"
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("yes");
        // empty: the save dialog is cancelled; "blocked", "pipe", "device": the target is no
        // regular file; "link": a link to "real.exe", which holds an older copy
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("existing");  // the target already holds an older copy
        QTest::addColumn<bool>("diskFull");  // no file may grow beyond the program's own size
        QTest::addColumn<QString>("savedAs");  // empty: nothing is written
        QTest::addColumn<QString>("outcome");  // last box: "", "Success" or the whole error text

        const QString cannotReadImage = ErrorPrefix + "Cannot open Custom Data File for reading";
        const QString cannotWrite = ErrorPrefix + "Cannot open File for writing";
        const QString writeCutShort = ErrorPrefix + "Cannot write File completely";

        QTest::newRow("No") << "png" << false << "" << false << false << ""
                            << "";
        QTest::newRow("save dialog cancelled") << "png" << true << "" << false << false << ""
                                               << "";
        QTest::newRow("copy") << "png" << true << "copy" << false << false << "copy.exe"
                              << "Success";
        QTest::newRow("copy.exe") << "png" << true << "copy.exe" << false << false << "copy.exe"
                                  << "Success";
        QTest::newRow("copy.EXE") << "png" << true << "copy.EXE" << false << false << "copy.EXE.exe"
                                  << "Success";
        QTest::newRow("name with ü and 固件")
            << "png" << true << "Kopie ü 固件" << false << false << "Kopie ü 固件.exe"
            << "Success";
        QTest::newRow("undecodable image")
            << "undecodable" << true << "copy" << false << false << "copy.exe"
            << "Success";
        QTest::newRow("over an older copy")
            << "png" << true << "copy" << true << false << "copy.exe"
            << "Success";
        // The link stays a link; the file it names gets the copy.
        QTest::newRow("through a link") << "png" << true << "link" << false << false << "real.exe"
                                        << "Success";

        // A failed save leaves no copy, no partial file and any older copy as it was.
        QTest::newRow("image deleted between the dialogs")
            << "deleted" << true << "copy" << false << false << "" << cannotReadImage;
        QTest::newRow("image deleted, over an older copy")
            << "deleted" << true << "copy" << true << false << "" << cannotReadImage;
        QTest::newRow("image is a directory, over an older copy")
            << "directory" << true << "copy" << true << false << "" << cannotReadImage;
        QTest::newRow("image cannot be read")
            << "unreadable" << true << "copy" << false << false << "" << cannotReadImage;
        // Named pipes and devices are refused at once, never waited on or written.
        QTest::newRow("image is a pipe")
            << "pipe" << true << "copy" << false << false << "" << cannotReadImage;
        QTest::newRow("image is a device")
            << "device" << true << "copy" << false << false << "" << cannotReadImage;
        QTest::newRow("disk full")
            << "png" << true << "copy" << false << true << "" << writeCutShort;
        QTest::newRow("disk full, over an older copy")
            << "png" << true << "copy" << true << true << "" << writeCutShort;
        // On purpose, a target that cannot be written is reported instead of passing as success.
        QTest::newRow("target cannot be written: deliberately reported")
            << "png" << true << "blocked" << false << false << "" << cannotWrite;
        QTest::newRow("target is a pipe")
            << "png" << true << "pipe" << false << false << "" << cannotWrite;
        QTest::newRow("target is a device")
            << "png" << true << "device" << false << false << "" << cannotWrite;
        QTest::newRow("target folder is a file")
            << "png" << true << "file/copy" << false << false << "" << cannotWrite;
        QTest::newRow("target folder takes no new files")
            << "png" << true << "/proc/copy" << false << false << "" << cannotWrite;
    }
    void branding()
    {
        QFETCH(QString, image);
        QFETCH(bool, yes);
        QFETCH(QString, typed);
        QFETCH(bool, existing);
        QFETCH(bool, diskFull);
        QFETCH(QString, savedAs);
        QFETCH(QString, outcome);

        // Every path of the command lies in a folder whose name is not plain ASCII.
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QVERIFY(QDir(scratch.path()).mkdir("prüfung 固件"));
        const QDir work(scratch.filePath("prüfung 固件"));

        QString imagePath = work.filePath(image == "undecodable" ? "junk-ü.png" : "bg-ü-固件.png");
        if (image == "pipe") {
            QVERIFY(cvtest::makeFifo(QFile::encodeName(imagePath).toStdString()));
        } else if (image == "device") {
            QVERIFY(QFile::link("/dev/null", imagePath));
        } else if (image == "undecodable") {
            QFile junk(imagePath);
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("this is not a picture");
        } else if (image == "unreadable" && geteuid() == 0) {
            // Root reads any file of ours, whatever its mode; this setting of the kernel may only
            // be written, by root as well.
            imagePath = "/proc/sys/vm/compact_memory";
            if (!QFileInfo::exists(imagePath)) QSKIP("no write-only kernel setting to read here");
        } else {
            QVERIFY(writeImage(imagePath, FirstColour));
            if (image == "unreadable") QVERIFY(QFile::setPermissions(imagePath, {}));
        }
        const QByteArray imageBytes =
            image == "png" || image == "undecodable" ? readAll(imagePath) : QByteArray();
        const QFile::Permissions imagePermissions = QFile::permissions(imagePath);

        const QString target = typed.endsWith(".exe") ? typed : typed + ".exe";
        const QByteArray olderCopy = "an older copy of the program";
        const auto writeOlderCopy = [&](const QString& name) {
            QFile older(work.filePath(name));
            QVERIFY(older.open(QIODevice::WriteOnly));
            QCOMPARE(older.write(olderCopy), qint64(olderCopy.size()));
        };
        if (existing) writeOlderCopy(target);
        if (typed == "blocked")  // "blocked" becomes "blocked.exe", which is a directory
            QVERIFY(work.mkdir("blocked.exe"));
        if (typed == "pipe")
            QVERIFY(cvtest::makeFifo(QFile::encodeName(work.filePath("pipe.exe")).toStdString()));
        if (typed == "device") {
            // A link to a null device. Root gets a node of its own in the folder, so that a save
            // that wrongly replaced the device could never replace the system's /dev/null; others
            // could not replace anything in /dev anyway.
            QString device = "/dev/null";
            if (geteuid() == 0) {
                device = "null-device";
                if (mknod(QFile::encodeName(work.filePath(device)).constData(), S_IFCHR | 0666,
                          makedev(1, 3)) != 0)
                    QSKIP("cannot make a device node here");
            }
            QVERIFY(QFile::link(device, work.filePath("device.exe")));
        }
        if (typed == "file/copy") writeOlderCopy("file");
        if (typed == "link") {
            writeOlderCopy("real.exe");
            QVERIFY(QFile::link("real.exe", work.filePath("link.exe")));
        }
        const QDir::Filters everything =
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        const QStringList entriesBefore = work.entryList(everything, QDir::Name);
        // Whichever pipe the command meets, a wait on it fails the test instead of hanging it.
        const QString pipePath = image == "pipe" ? imagePath : work.filePath("pipe.exe");
        cvtest::FifoWatchdog watchdog(QFile::encodeName(pipePath).toStdString());

        MainWindow w;
        w.show();
        const QColor oldColour = shownAt(&w);
        QVERIFY(oldColour != FirstColour);
        QColor previewColour;

        ModalScript script;
        script.expect("Select Background Image", ModalScript::chooseFile(imagePath));
        script.expect("Confirm Background Image",
                      ModalScript::both(
                          [&] {
                              previewColour = shownAt(&w);
                              if (image == "deleted" || image == "directory")
                                  QFile::remove(imagePath);
                              if (image == "directory") work.mkdir(QFileInfo(imagePath).fileName());
                          },
                          ModalScript::press(yes ? QMessageBox::Yes : QMessageBox::No)));
        if (yes) {
            script.expect("Save Branded Application As",
                          typed.isEmpty() ? ModalScript::reject()
                                          : ModalScript::chooseFile(work.filePath(typed)));
        }
        if (!outcome.isEmpty())
            script.expect(outcome == "Success" ? "Success" : "Error",
                          ModalScript::press(QMessageBox::Ok));
        {
            // A full disk: a write that would make a file larger than this program fails (the
            // signal that would end the process is ignored), so the bare copy still fits.
            FileSizeLimit limit(diskFull ? executableBytes.size() : -1);
            brandButton(w)->click();
        }

        QVERIFY2(!watchdog.fired(), "the command waited on a pipe");
        QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
        QCOMPARE(int(script.seen.size()), 2 + (yes ? 1 : 0) + (outcome.isEmpty() ? 0 : 1));
        if (!outcome.isEmpty() && outcome != "Success") QCOMPARE(script.seen.back().text, outcome);

        // The preview showed what decodes; afterwards the old background is back.
        const bool decodes = image == "png" || image == "deleted" || image == "directory";
        QCOMPARE(previewColour, decodes ? FirstColour : oldColour);
        QCOMPARE(shownAt(&w), oldColour);
        if (image != "deleted" && image != "directory")
            QCOMPARE(QFile::permissions(imagePath), imagePermissions);

        // A pipe or device named as target is still what it was, a link still a link.
        struct stat targetStat {};
        if (typed == "pipe")
            QVERIFY(lstat(QFile::encodeName(work.filePath("pipe.exe")).constData(), &targetStat) ==
                        0 &&
                    S_ISFIFO(targetStat.st_mode));
        if (typed == "device")
            QVERIFY(QFileInfo(work.filePath("device.exe")).isSymLink() &&
                    stat(QFile::encodeName(work.filePath("device.exe")).constData(), &targetStat) ==
                        0 &&
                    S_ISCHR(targetStat.st_mode));
        if (typed == "link")
            QCOMPARE(QFileInfo(work.filePath("link.exe")).symLinkTarget(),
                     work.filePath("real.exe"));

        // Only the saved copy is new: no partial file is left, whatever happened.
        QStringList expected = entriesBefore;
        if (image == "deleted") expected.removeOne(QFileInfo(imagePath).fileName());
        if (!savedAs.isEmpty() && !expected.contains(savedAs)) expected << savedAs;
        expected.sort();
        QCOMPARE(work.entryList(everything, QDir::Name), expected);
        if (!savedAs.isEmpty())
            checkBranded(work.filePath(savedAs), imageBytes);
        else if (existing)
            QCOMPARE(readAll(work.filePath(target)), olderCopy);
        if (typed == "file/copy") QCOMPARE(readAll(work.filePath("file")), olderCopy);
        if (typed == "/proc/copy") QVERIFY(!QFileInfo::exists("/proc/copy.exe"));
        QVERIFY(simulated->commands().empty());
    }

    void brandedCopyShowsItsImageAndBrandsAgain()
    {
        const QString first = dir.filePath("first.png");
        const QString second = dir.filePath("second.png");
        QVERIFY(writeImage(first, FirstColour));
        QVERIFY(writeImage(second, SecondColour));

        MainWindow w;
        w.show();
        const QColor oldColour = shownAt(&w);
        ModalScript script;
        scriptBranding(script, first, dir.filePath("gebrandet ü 固件"));
        brandButton(w)->click();
        QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
        QCOMPARE(shownAt(&w), oldColour);
        const QString branded = dir.filePath("gebrandet ü 固件.exe");
        checkBranded(branded, readAll(first));

        // Started, the copy shows the chosen image.
        const QString shot = dir.filePath("shot.png");
        QVERIFY(runCopy(branded, "render:" + shot));
        QCOMPARE(QImage(shot).pixelColor(BackgroundPoint), FirstColour);

        // A copy made by the branded copy carries only the new image.
        QVERIFY(runCopy(branded, "brand:" + second + "|" + dir.filePath("again")));
        checkBranded(dir.filePath("again.exe"), readAll(second));
        QVERIFY(runCopy(dir.filePath("again.exe"), "render:" + shot));
        QCOMPARE(QImage(shot).pixelColor(BackgroundPoint), SecondColour);
    }
};

int main(int argc, char** argv)
{
    // The window decides its mode from the application's arguments: make them the program and
    // "-brand" alone, whatever the test runner was given.
    static char brandSwitch[] = "-brand";
    static char* appArgv[] = {argv[0], brandSwitch, nullptr};
    static int appArgc = 2;
    QApplication app(appArgc, appArgv);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication::setQuitOnLastWindowClosed(false);

    // No real drive is ever reachable from here.
    cvtest::SimulatedBackendScope noDrives;
    simulated = &noDrives.sim();

    const QString child = qEnvironmentVariable(ChildVariable);
    if (!child.isEmpty()) return runChild(child);

    TestBrandMode test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_brandmode.moc"
