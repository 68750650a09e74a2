// The drive scan as the user drives it: the first scan from the constructor, stops (abandoned
// scans never reach the table), scans in a row, a scan right after a stop, no drives, a failure
// escaping discovery, closing the window mid-scan, and a stop while a drive that never answers is
// polled. The simulated drives answer in process on the virtual clock; a command hook holds a scan
// at a known command.
#include "ata/controller_family.h"
#include "mainwindow.h"
#include "support/sim_fixture.h"
#include "support/stderr_capture.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

SimulatedDrive makeDrive(const char* model, const char* serial)
{
    SimulatedDrive drive;
    drive.model = model;
    drive.serial = serial;
    std::memcpy(drive.controllerFamily.data(), ControllerFamilyA, 16);
    return drive;
}

// Holds the scan thread in the first (or the k-th) command sent to one device until the test
// lets it go.
class ScanGate {
public:
    void arm(int device, bool yieldToInterruption = false, int occurrence = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdDevice_ = device;
        holdOccurrence_ = occurrence;
        seen_ = 0;
        armed_ = true;
        released_ = false;
        yieldOnInterruption_ = yieldToInterruption;
        held = false;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

    void onCommand(int device)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || device != holdDevice_ || ++seen_ < holdOccurrence_) return;
        armed_ = false;
        held = true;
        // The window's destructor stops the scan and waits for it; a held scan must then let go.
        while (!released_ &&
               !(yieldOnInterruption_ && QThread::currentThread()->isInterruptionRequested()))
            wake_.wait_for(lock, std::chrono::milliseconds(1));
    }

    std::atomic<bool> held{false};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int holdDevice_ = -1;
    int holdOccurrence_ = 1;
    int seen_ = 0;
    bool armed_ = false;
    bool released_ = false;
    bool yieldOnInterruption_ = false;
};

// Forwards to the simulated drives but lets discovery fail at one device, in one of three ways
// that escape it: the open throws as an exhausted allocator would, the device's path is one that
// the drive handle refuses (the library's own error), or the open throws something that is not an
// exception class at all.
class FailingOpenBackend : public cvplatform::Backend {
public:
    enum Failure { OutOfMemory, RefusedPath, NotAnException };

    FailingOpenBackend(SimulatedBackend& drives, int failingDevice, Failure failure)
        : inner_(drives), failingDevice_(failingDevice), failure_(failure)
    {
        inner_.physicalDrivePath(failingDevice_, failingPath_, sizeof failingPath_);
    }
    cvplatform::DeviceHandle openDevice(const char* path) override
    {
        if (path == nullptr) return inner_.openDevice(path);
        if (failure_ == RefusedPath && path[0] == '\0') return inner_.openDevice(failingPath_);
        if (std::strcmp(path, failingPath_) == 0) {
            if (failure_ == OutOfMemory) throw std::bad_alloc();
            if (failure_ == NotAnException) throw 42;
        }
        return inner_.openDevice(path);
    }
    uint32_t sendAta(cvplatform::DeviceHandle handle, cvplatform::AtaRequest& request, char* detail,
                     size_t detailSize) override
    {
        return inner_.sendAta(handle, request, detail, detailSize);
    }
    void closeDevice(cvplatform::DeviceHandle handle) override { inner_.closeDevice(handle); }
    bool pause(uint32_t milliseconds) override { return inner_.pause(milliseconds); }
    void physicalDrivePath(int n, char* out, size_t outSize) override
    {
        if (failure_ == RefusedPath && n == failingDevice_ && outSize > 0) {
            out[0] = '\0';
            return;
        }
        inner_.physicalDrivePath(n, out, outSize);
    }

private:
    SimulatedBackend& inner_;
    int failingDevice_;
    Failure failure_;
    char failingPath_[1024] = {};
};

// The lines of `text` that the program itself wrote (the class library may add its own).
QStringList programLines(const std::string& text)
{
    QStringList lines;
    for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("cvflash: "))) lines << line;
    }
    return lines;
}

}  // namespace

class DriveScanTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstScanFillsTableWhenEventLoopRuns();
    void stopDuringFirstScan();
    void stopDuringLaterScanRestoresPreviousRows();
    void severalScansRebuildWithFreshRows();
    void scanRightAfterStop();
    void staleCompletionInQueueIsDropped();
    void noDrives();
    void failureEscapingDiscoveryKeepsEarlierDrives_data();
    void failureEscapingDiscoveryKeepsEarlierDrives();
    void closingDuringScan();
    void stopDuringNeverReadyPoll_data();
    void stopDuringNeverReadyPoll();

private:
    void createWindow();
    void waitIdle();
    bool scanning() const;
    QStringList models() const;
    QCheckBox* checkBoxAt(int row) const;

    std::optional<cvtest::SimulatedBackendScope> backendScope;
    SimulatedBackend* sim = nullptr;
    ScanGate gate;
    std::unique_ptr<MainWindow> window;
    QTableWidget* table = nullptr;
    QPushButton* rescan = nullptr;
    QPushButton* update = nullptr;
};

void DriveScanTest::init()
{
    backendScope.emplace();
    sim = &backendScope->sim();
    sim->setCommandHook(
        [this](int device, const cvplatform::AtaRequest&) { gate.onCommand(device); });
    sim->setDrive(0, makeDrive("MODEL-A", "SERIAL-A"));
    sim->setDrive(1, makeDrive("MODEL-B", "SERIAL-B"));
    sim->setDrive(3, makeDrive("MODEL-C", "SERIAL-C"));
}

void DriveScanTest::cleanup()
{
    gate.release();
    window.reset();
    table = nullptr;
    rescan = nullptr;
    update = nullptr;
    sim = nullptr;
    backendScope.reset();
}

void DriveScanTest::createWindow()
{
    window = std::make_unique<MainWindow>();
    table = window->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    rescan = window->findChild<QPushButton*>(QStringLiteral("btnRescanForDrives"));
    update = window->findChild<QPushButton*>(QStringLiteral("btnUpdateFirmware"));
    QVERIFY(table && rescan && update);
}

bool DriveScanTest::scanning() const
{
    return rescan->text() == QLatin1String("Stop Rescanning") && !table->isEnabled() &&
           !update->isEnabled() && !window->scanningLabel.isHidden() &&
           window->scanningLabel.parentWidget() == table;
}

void DriveScanTest::waitIdle()
{
    QTRY_COMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    QVERIFY(table->isEnabled());
    QVERIFY(update->isEnabled());
    QVERIFY(window->scanningLabel.isHidden());
}

QStringList DriveScanTest::models() const
{
    QStringList result;
    for (int r = 0; r < table->rowCount(); ++r) {
        auto* label = qobject_cast<QLabel*>(table->cellWidget(r, 2));
        result << (label ? label->text().trimmed() : QStringLiteral("?"));
    }
    return result;
}

QCheckBox* DriveScanTest::checkBoxAt(int row) const
{
    QWidget* wrapper = table->cellWidget(row, 0);
    return wrapper ? wrapper->findChild<QCheckBox*>() : nullptr;
}

void DriveScanTest::firstScanFillsTableWhenEventLoopRuns()
{
    createWindow();
    // The completion is a queued call: nothing reaches the table before the event loop runs.
    QVERIFY(scanning());
    QCOMPARE(table->rowCount(), 0);

    QTRY_COMPARE(table->rowCount(), 3);
    waitIdle();
    QCOMPARE(models(), QStringList({"MODEL-A", "MODEL-B", "MODEL-C"}));
    QCOMPARE(window->drives.size(), 3);
    for (int r = 0; r < 3; ++r) {
        QCOMPARE(window->drives[r].row, r);
        QCOMPARE(checkBoxAt(r), window->drives[r].checkBox);
        QCOMPARE(window->drives[r].checkBox->checkState(), Qt::Unchecked);
        QCOMPARE(window->drives[r].loadStatus(), int32_t(DriveItem::Idle));
    }
}

void DriveScanTest::stopDuringFirstScan()
{
    gate.arm(1);
    createWindow();
    QTRY_VERIFY(gate.held.load());

    rescan->click();
    // Back to idle at once, while the abandoned scan is still held inside a device.
    QVERIFY(!window->thrEnumDrives.isFinished());
    QCOMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    QVERIFY(window->scanningLabel.isHidden());
    QVERIFY(table->isEnabled());
    QCOMPARE(table->rowCount(), 0);

    gate.release();
    QTRY_VERIFY(window->thrEnumDrives.isFinished());
    QCoreApplication::processEvents();
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(window->drives.isEmpty());
}

void DriveScanTest::stopDuringLaterScanRestoresPreviousRows()
{
    createWindow();
    QTRY_COMPARE(table->rowCount(), 3);
    waitIdle();

    // The user's view before the rescan: rows 0 and 2 ticked, row 1 showing a failed update.
    window->drives[0].checkBox->setChecked(true);
    window->drives[2].checkBox->setChecked(true);
    window->drives[1].message = QStringLiteral("previous outcome");
    window->drives[1].storeStatus(DriveItem::Fail);
    window->cmdThread_UpdateStatus(&window->drives[1]);
    QList<QCheckBox*> boxes;
    QList<QLabel*> labels;
    QList<QImage> icons;
    for (const DriveItem& item : std::as_const(window->drives)) {
        boxes << item.checkBox;
        labels << item.statusLabel;
        icons << item.statusLabel->pixmap().toImage();
    }

    sim->setDrive(5, makeDrive("MODEL-NEW", "SERIAL-NEW"));
    gate.arm(1);
    rescan->click();
    QVERIFY(scanning());
    QTRY_VERIFY(gate.held.load());
    rescan->click();

    QCOMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    QCOMPARE(models(), QStringList({"MODEL-A", "MODEL-B", "MODEL-C"}));
    for (int r = 0; r < 3; ++r) {
        QCOMPARE(checkBoxAt(r), boxes[r]);
        QCOMPARE(table->cellWidget(r, 1)->findChild<QLabel*>(), labels[r]);
        QCOMPARE(labels[r]->pixmap().toImage(), icons[r]);
    }
    QCOMPARE(boxes[0]->checkState(), Qt::Checked);
    QCOMPARE(boxes[1]->checkState(), Qt::Unchecked);
    QCOMPARE(boxes[2]->checkState(), Qt::Checked);
    QCOMPARE(window->drives[1].loadStatus(), int32_t(DriveItem::Fail));

    gate.release();
    QTRY_VERIFY(window->thrEnumDrives.isFinished());
    QCoreApplication::processEvents();
    QCOMPARE(models(), QStringList({"MODEL-A", "MODEL-B", "MODEL-C"}));
    QCOMPARE(checkBoxAt(0), boxes[0]);
    // The old wrappers are gone once deferred deletions ran; the moved widgets live on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(boxes[0]->checkState(), Qt::Checked);
    QVERIFY(boxes[0]->isVisibleTo(table));
}

void DriveScanTest::severalScansRebuildWithFreshRows()
{
    createWindow();
    QTRY_COMPARE(table->rowCount(), 3);
    waitIdle();

    const QList<QStringList> expected = {
        {"MODEL-A", "MODEL-B", "MODEL-C", "MODEL-D"},
        {"MODEL-A", "MODEL-C", "MODEL-D"},
        {"MODEL-A", "MODEL-C", "MODEL-D"},
    };
    for (int scan = 0; scan < expected.size(); ++scan) {
        if (scan == 0) sim->setDrive(7, makeDrive("MODEL-D", "SERIAL-D"));
        if (scan == 1) sim->removeDrive(1);
        QCheckBox* oldBox = window->drives[0].checkBox;
        window->drives[0].checkBox->setChecked(true);
        window->drives[0].storeStatus(DriveItem::Success);

        rescan->click();
        QVERIFY(scanning());
        waitIdle();
        QCOMPARE(models(), expected[scan]);
        QCOMPARE(window->drives.size(), expected[scan].size());
        QVERIFY(window->drives[0].checkBox != oldBox);
        for (int r = 0; r < window->drives.size(); ++r) {
            QCOMPARE(window->drives[r].checkBox->checkState(), Qt::Unchecked);
            QCOMPARE(window->drives[r].loadStatus(), int32_t(DriveItem::Idle));
            QVERIFY(window->drives[r].message.isEmpty());
            QCOMPARE(checkBoxAt(r), window->drives[r].checkBox);
        }
        // One completion, one rebuild: nothing pending replaces the rows again.
        QCheckBox* box = checkBoxAt(0);
        QCoreApplication::processEvents();
        QCOMPARE(checkBoxAt(0), box);
    }
}

void DriveScanTest::scanRightAfterStop()
{
    createWindow();
    QTRY_COMPARE(table->rowCount(), 3);
    waitIdle();

    // Stop while the thread is held, and ask for the next scan before it has let go: the new
    // scan waits for the abandoned one to end and then probes every device afresh.
    sim->setDrive(4, makeDrive("MODEL-E", "SERIAL-E"));
    gate.arm(1);
    rescan->click();
    QTRY_VERIFY(gate.held.load());
    rescan->click();
    QCOMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    rescan->click();
    QVERIFY(scanning());
    QVERIFY(window->thrEnumDrives.isRunning());

    gate.release();
    waitIdle();
    QCOMPARE(models(), QStringList({"MODEL-A", "MODEL-B", "MODEL-C", "MODEL-E"}));
    QTRY_VERIFY(window->thrEnumDrives.isFinished());
    QCoreApplication::processEvents();
    QCOMPARE(table->rowCount(), 4);
}

void DriveScanTest::staleCompletionInQueueIsDropped()
{
    createWindow();
    QTRY_COMPARE(table->rowCount(), 3);
    waitIdle();

    // A scan that has already reported, but whose report the event loop has not delivered yet,
    // is stopped; the next scan reuses the thread and its list while that report is queued.
    rescan->click();
    QVERIFY(window->thrEnumDrives.wait());
    rescan->click();
    QCOMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
    QCOMPARE(table->rowCount(), 3);

    sim->removeDrive(0);
    rescan->click();
    QVERIFY(scanning());
    waitIdle();
    QCOMPARE(models(), QStringList({"MODEL-B", "MODEL-C"}));
    QTRY_VERIFY(window->thrEnumDrives.isFinished());
    QCoreApplication::processEvents();
    QCOMPARE(models(), QStringList({"MODEL-B", "MODEL-C"}));
}

void DriveScanTest::noDrives()
{
    for (int n : {0, 1, 3}) sim->removeDrive(n);
    createWindow();
    QVERIFY(scanning());
    waitIdle();
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(window->drives.isEmpty());
}

void DriveScanTest::failureEscapingDiscoveryKeepsEarlierDrives_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("reported");
    QTest::newRow("allocation fails") << int(FailingOpenBackend::OutOfMemory)
                                      << "cvflash: drive scan ended early: std::bad_alloc";
    QTest::newRow("drive handle refuses the path")
        << int(FailingOpenBackend::RefusedPath)
        << "cvflash: drive scan ended early: CV_DriveIO:: 40 :: ERROR: Can not initialize the "
           "class, empty name supplied.";
    QTest::newRow("not an exception class") << int(FailingOpenBackend::NotAnException)
                                            << "cvflash: drive scan ended early: unknown error";
}

// The scan goes on to show the drives found before the failure, and says on stderr, in one line,
// why it ended early.
void DriveScanTest::failureEscapingDiscoveryKeepsEarlierDrives()
{
    QFETCH(int, failure);
    QFETCH(QString, reported);
    cvtest::BackendScope failing(std::make_unique<FailingOpenBackend>(
        *sim, 3, static_cast<FailingOpenBackend::Failure>(failure)));
    cvtest::StderrCapture capture;
    createWindow();
    waitIdle();
    const QStringList written = programLines(capture.stop());
    QCOMPARE(models(), QStringList({"MODEL-A", "MODEL-B"}));
    QCOMPARE(written, QStringList({reported}));
    window.reset();
}

void DriveScanTest::closingDuringScan()
{
    gate.arm(1, /*yieldToInterruption=*/true);
    createWindow();
    window->show();
    QTRY_VERIFY(gate.held.load());
    window.reset();
    // Whatever the stopped scan might still deliver has no receiver left.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void DriveScanTest::stopDuringNeverReadyPoll_data()
{
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("stop button") << false;
    QTest::newRow("closing the window") << true;
}

// Device 1 never finishes its vendor query, which would poll it for eight more seconds. A stop
// (or closing the window) while it is polled ends the scan at the next pause: device 1 gets no
// further status read, device 3 is never probed, and none of the remaining pauses is waited.
void DriveScanTest::stopDuringNeverReadyPoll()
{
    QFETCH(bool, closeWindow);
    SimulatedDrive neverReady = makeDrive("MODEL-B", "SERIAL-B");
    neverReady.sctReadyAtTry = 0;
    sim->setDrive(1, neverReady);
    // Its fourth command is the third status read: request, then reads 1, 2 and 3.
    gate.arm(1, /*yieldToInterruption=*/closeWindow, 4);
    createWindow();
    window->show();
    QTRY_VERIFY(gate.held.load());
    const uint64_t clockAtStop = sim->virtualTimeMs();
    const size_t commandsAtStop = sim->commands().size();  // the held read is not logged yet

    if (closeWindow) {
        window->close();
        window.reset();  // as when the event loop has ended: stops the scan and waits for it
    } else {
        rescan->click();
        QCOMPARE(rescan->text(), QStringLiteral("Rescan For Drives"));
        gate.release();
        QTRY_VERIFY(window->thrEnumDrives.isFinished());
        QCoreApplication::processEvents();
        QCOMPARE(table->rowCount(), 0);
    }

    const auto commands = sim->commands();
    QCOMPARE(commands.size(), commandsAtStop + 1);
    int toDevice1 = 0;
    for (const auto& command : commands) {
        QVERIFY(command.device < 3);
        toDevice1 += command.device == 1 ? 1 : 0;
    }
    QCOMPARE(toDevice1, 4);
    QVERIFY(sim->virtualTimeMs() - clockAtStop < 1000);
}

QTEST_MAIN(DriveScanTest)
#include "tst_drivescan.moc"
