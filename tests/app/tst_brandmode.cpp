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

#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    const QByteArray path = program.toLocal8Bit();
    const QByteArray variable = QByteArray(ChildVariable) + "=" + task.toLocal8Bit();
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
        CustomDataFile file(target.toUtf8().constData());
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
        QTest::addColumn<QString>("image");  // "png", "undecodable", "deleted", "pipe", "device"
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("typed");  // empty: the save dialog is cancelled; "blocked",
            // "pipe", "device": the target is no regular file
        QTest::addColumn<QString>("savedAs");  // empty: nothing is written
        QTest::addColumn<QString>("outcome");  // last box: "", "Success" or an error text

        QTest::newRow("No") << "png" << false << ""
                            << ""
                            << "";
        QTest::newRow("save dialog cancelled") << "png" << true << ""
                                               << ""
                                               << "";
        QTest::newRow("copy") << "png" << true << "copy"
                              << "copy.exe"
                              << "Success";
        QTest::newRow("copy.exe") << "png" << true << "copy.exe"
                                  << "copy.exe"
                                  << "Success";
        QTest::newRow("copy.EXE") << "png" << true << "copy.EXE"
                                  << "copy.EXE.exe"
                                  << "Success";
        QTest::newRow("undecodable image") << "undecodable" << true << "copy"
                                           << "copy.exe"
                                           << "Success";
        QTest::newRow("image deleted between the dialogs")
            << "deleted" << true << "copy"
            << "copy.exe" << ErrorPrefix + "Cannot open Custom Data File for reading";
        // On purpose, a target that cannot be written is reported instead of passing as success.
        QTest::newRow("target cannot be written: deliberately reported")
            << "png" << true << "blocked"
            << "" << ErrorPrefix + "Cannot open File for writing";
        // Named pipes and devices are refused at once, never waited on or written.
        QTest::newRow("image is a pipe")
            << "pipe" << true << "copy"
            << "copy.exe" << ErrorPrefix + "Cannot open Custom Data File for reading";
        QTest::newRow("image is a device")
            << "device" << true << "copy"
            << "copy.exe" << ErrorPrefix + "Cannot open Custom Data File for reading";
        QTest::newRow("target is a pipe") << "png" << true << "pipe"
                                          << "" << ErrorPrefix + "Cannot open File for writing";
        QTest::newRow("target is a device") << "png" << true << "device"
                                            << "" << ErrorPrefix + "Cannot open File for writing";
    }
    void branding()
    {
        QFETCH(QString, image);
        QFETCH(bool, yes);
        QFETCH(QString, typed);
        QFETCH(QString, savedAs);
        QFETCH(QString, outcome);

        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString imagePath = work.filePath(image == "undecodable" ? "junk.png" : "bg.png");
        if (image == "pipe") {
            QVERIFY(cvtest::makeFifo(imagePath.toStdString()));
        } else if (image == "device") {
            QVERIFY(QFile::link("/dev/null", imagePath));
        } else if (image == "undecodable") {
            QFile junk(imagePath);
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("this is not a picture");
        } else {
            QVERIFY(writeImage(imagePath, FirstColour));
        }
        const QByteArray imageBytes = image == "pipe" ? QByteArray() : readAll(imagePath);
        const QFile::Permissions imagePermissions = QFile::permissions(imagePath);
        if (typed == "blocked")  // "blocked" becomes "blocked.exe", which is a directory
            QVERIFY(QDir(work.path()).mkdir("blocked.exe"));
        if (typed == "pipe") QVERIFY(cvtest::makeFifo(work.filePath("pipe.exe").toStdString()));
        if (typed == "device") QVERIFY(QFile::link("/dev/null", work.filePath("device.exe")));
        const QStringList filesBefore = QDir(work.path()).entryList(QDir::Files);
        // Whichever pipe the command meets, a wait on it fails the test instead of hanging it.
        const QString pipePath = image == "pipe" ? imagePath : work.filePath("pipe.exe");
        cvtest::FifoWatchdog watchdog(pipePath.toStdString());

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
                              if (image == "deleted") QFile::remove(imagePath);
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
        brandButton(w)->click();

        QVERIFY2(!watchdog.fired(), "the command waited on a pipe");
        QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
        QCOMPARE(int(script.seen.size()), 2 + (yes ? 1 : 0) + (outcome.isEmpty() ? 0 : 1));
        if (!outcome.isEmpty() && outcome != "Success")
            QVERIFY2(script.seen.back().text.startsWith(outcome),
                     qPrintable(script.seen.back().text));

        // The preview showed what decodes; afterwards the old background is back.
        QCOMPARE(previewColour, image == "png" || image == "deleted" ? FirstColour : oldColour);
        QCOMPARE(shownAt(&w), oldColour);
        if (image != "deleted") QCOMPARE(QFile::permissions(imagePath), imagePermissions);

        // A pipe or device named as target is still what it was.
        struct stat target {};
        if (typed == "pipe")
            QVERIFY(lstat(QFile::encodeName(work.filePath("pipe.exe")).constData(), &target) == 0 &&
                    S_ISFIFO(target.st_mode));
        if (typed == "device") QVERIFY(QFileInfo(work.filePath("device.exe")).isSymLink());

        QStringList filesAfter = QDir(work.path()).entryList(QDir::Files);
        if (savedAs.isEmpty()) {
            QCOMPARE(filesAfter, filesBefore);
        } else {
            QVERIFY2(filesAfter.contains(savedAs), qPrintable(filesAfter.join(", ")));
            if (outcome == "Success")
                checkBranded(work.filePath(savedAs), imageBytes);
            else  // the copy stays, without a record
                QCOMPARE(readAll(work.filePath(savedAs)), executableBytes);
        }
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
        scriptBranding(script, first, dir.filePath("branded"));
        brandButton(w)->click();
        QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
        QCOMPARE(shownAt(&w), oldColour);
        const QString branded = dir.filePath("branded.exe");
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
