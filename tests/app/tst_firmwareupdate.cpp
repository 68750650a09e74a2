// The firmware update command and its worker, on simulated drives: which dialogs show, which
// drives are updated in which order, what each row ends with, and that the window cannot be left
// while a download runs.
#include "mainwindow.h"

#include "ata/ata_codes.h"
#include "ata/controller_family.h"
#include "core/errors.h"
#include "modal_script.h"
#include "simulated_update.h"
#include "support/sim_fixture.h"
#include "support/package_writer.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

// The message a row holds after its drive was updated.
const QString SuccessText = "Firmware download process completed successfully...";
// Title of the box that refuses Exit and close while an update runs.
const QString RunningTitle = "Firmware update in progress";

// Drive n gets customerId n and config id "CFG0000n", so a package entry can target one drive.
// Every drive starts at firmware "OLDFW001", which the checks use to tell whether a drive was
// flashed.
SimulatedDrive makeDrive(int n)
{
    SimulatedDrive d;
    d.model = "CV SIMULATED SSD " + std::to_string(n);
    d.serial = "SIM00000000000" + std::to_string(10 + n);
    d.firmwareRevision = "OLDFW001";
    d.oemId = 1;
    d.customerId = uint32_t(n);
    d.configId = "CFG0000" + std::to_string(n);
    std::copy(std::begin(ControllerFamilyA), std::end(ControllerFamilyA),
              d.controllerFamily.begin());
    return d;
}

}  // namespace

// Each test builds its own Rig, so no window, backend or worker outlives a test.
class TestFirmwareUpdate : public QObject {
    Q_OBJECT

    // One window on its own simulated drives.
    struct Rig {
        // Declared first, so it is built before sim reads it and destroyed after the window and
        // the gate.
        cvtest::SimulatedBackendScope backendScope;
        SimulatedBackend* sim = &backendScope.sim();
        std::unique_ptr<MainWindow> window;
        // Receives every command the simulated drives get, through the hook set in the
        // constructor. Tests arm it to hold the worker in the middle of an update and release it
        // later.
        Gate gate;

        explicit Rig(const std::vector<SimulatedDrive>& driveList)
        {
            for (size_t n = 0; n < driveList.size(); ++n) sim->setDrive(int(n), driveList[n]);
            // The hook runs on whichever thread sends the command, the scan's or the worker's.
            sim->setCommandHook([this](int device, const cvplatform::AtaRequest& request) {
                gate.onCommand(device, request);
            });
            // The drives and the hook are in place before the window exists, because its first
            // scan talks to the drives.
            window = std::make_unique<MainWindow>();
            window->show();
        }
        ~Rig()
        {
            // Released before the window is destroyed, so a worker still held in the gate can go
            // on instead of staying blocked while the window goes away.
            gate.release();
            window.reset();
        }
        QPushButton* button(const char* name) const
        {
            return window->findChild<QPushButton*>(name);
        }
        QTableWidget* table() const { return window->findChild<QTableWidget*>("tableWidget"); }
        QVector<DriveItem>& drives() const { return window->drives; }
        UpdateFlashwareThread* worker() const { return window->updateThread; }
        // Unticks every row first, so that exactly the listed rows end up ticked.
        void tick(std::initializer_list<int> rows) const
        {
            for (DriveItem& item : drives()) item.checkBox->setChecked(false);
            for (int r : rows) drives()[r].checkBox->setChecked(true);
        }
        // One status per row in table order, with the values 0 to 4 used by the table's icons.
        QList<int32_t> statuses() const
        {
            QList<int32_t> list;
            for (const DriveItem& item : drives()) list << item.loadStatus();
            return list;
        }
        bool buttonsEnabled() const
        {
            return button("btnUpdateFirmware")->isEnabled() &&
                   button("btnRescanForDrives")->isEnabled();
        }
        // Collapses consecutive download commands to the same device into one entry, so a drive
        // whose image goes in several chunks counts once. A result of {0, 2} means every chunk for
        // drive 0 came before any chunk for drive 2.
        std::vector<int> downloadDevices() const
        {
            std::vector<int> devices;
            for (const auto& c : sim->commands())
                if (c.registers.command == AtaDownloadMicrocode &&
                    (devices.empty() || devices.back() != c.device))
                    devices.push_back(c.device);
            return devices;
        }
    };

    QTemporaryDir dir;
    QString vicPath;

    // Waits for the first scan, then forgets its commands.
    static bool scanned(Rig& rig, int rows)
    {
        // The table is enabled again once the first scan is over; this waits up to ten seconds.
        if (!QTest::qWaitFor([&] { return rig.table()->isEnabled(); }, 10000)) return false;
        // Forgets the scan's commands, so later checks of commands() see only what the update
        // sent.
        rig.sim->clearEvents();
        return rig.table()->rowCount() == rows && rig.drives().size() == rows;
    }

    // Presses "Update Firmware...", picks `path` and proceeds.
    static void startUpdate(Rig& rig, const QString& path, ModalScript::Action onWarning = {})
    {
        // The script answers dialogs in the order they open. The warning gets "Proceed" unless the
        // caller passes another action.
        ModalScript script;
        script.expect("Select Firmware File", ModalScript::chooseFile(path))
            .expect("Warning", onWarning ? onWarning : ModalScript::pressText("Proceed"));
        rig.button("btnUpdateFirmware")->click();
        // On failure, the titles that did appear are printed.
        QVERIFY2(script.done(), qPrintable(script.titles().join(", ")));
    }

    static bool finished(Rig& rig)
    {
        // Waits until both buttons are back and the worker has ended. A null worker means no
        // update ran yet, so it keeps waiting, for up to 20 seconds.
        return QTest::qWaitFor(
            [&] { return rig.buttonsEnabled() && rig.worker() && rig.worker()->isFinished(); },
            20000);
    }

    // The text of the failed row's result box, opened by a click on its status icon; empty when
    // no such box came.
    static QString failedRowBoxText(Rig& rig, int row)
    {
        ModalScript script;
        script.expect("Upgrade process has failed.", ModalScript::press(QMessageBox::Ok));
        // Calls the window's slot by name for column 1, the status column, so the icon's geometry
        // plays no part.
        QMetaObject::invokeMethod(rig.window.get(), "on_tableWidget_cellClicked", Q_ARG(int, row),
                                  Q_ARG(int, 1));
        // seen[0] is the box matched by the single expectation.
        return script.done() ? script.seen[0].text : QString();
    }

private slots:
    void initTestCase()
    {
        // Non-native dialogs are Qt widgets, which the script can find and drive.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        // Closing a test's window must not end the application before the next test.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(dir.isValid());
        vicPath = dir.filePath("new.vic");
        // Drives flashed with this file report revision NEWFW001, which the checks below expect.
        QVERIFY(cvtest::writeBytes(vicPath.toStdString(), firmwareImage("NEWFW001")));
    }

    void nothingTickedShowsOnlyError_data()
    {
        QTest::addColumn<int>("driveCount");
        QTest::newRow("no drives") << 0;
        QTest::newRow("drives, none ticked") << 3;
    }
    // With nothing ticked, the command stops after one Error box, before any file dialog. No
    // worker is created and no drive gets a command.
    void nothingTickedShowsOnlyError()
    {
        QFETCH(int, driveCount);
        std::vector<SimulatedDrive> list;
        for (int n = 0; n < driveCount; ++n) list.push_back(makeDrive(n));
        Rig rig(list);
        QVERIFY(scanned(rig, driveCount));

        ModalScript script;
        script.expect("Error", ModalScript::press(QMessageBox::Ok));
        rig.button("btnUpdateFirmware")->click();

        QCOMPARE(script.titles(), QStringList{"Error"});
        QCOMPARE(script.seen[0].text,
                 QString("Please select at least one drive before proceeding."));
        QVERIFY(rig.buttonsEnabled());
        QVERIFY(rig.worker() == nullptr);
        QVERIFY(rig.sim->commands().empty());
    }

    void nothingChangesWithoutProceed_data()
    {
        QTest::addColumn<bool>("fileChosen");
        // 0 Cancel, 1 Escape, 2 close the box, 3 Enter on the box, 4 Return on its focused button
        QTest::addColumn<int>("answer");
        QTest::newRow("file dialog cancelled") << false << 0;
        QTest::newRow("Cancel") << true << 0;
        QTest::newRow("Escape") << true << 1;
        QTest::newRow("box closed") << true << 2;
        QTest::newRow("Enter") << true << 3;
        QTest::newRow("Return on the focused button") << true << 4;
    }
    void nothingChangesWithoutProceed()
    {
        QFETCH(bool, fileChosen);
        QFETCH(int, answer);
        Rig rig({makeDrive(0), makeDrive(1), makeDrive(2)});
        QVERIFY(scanned(rig, 3));

        // A finished update first, so that there is a previous worker and a row in status 3.
        rig.tick({0});
        startUpdate(rig, vicPath);
        QVERIFY(finished(rig));
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0, 0}));
        // Kept to show that a cancelled command leaves the previous worker in place.
        UpdateFlashwareThread* before = rig.worker();
        rig.sim->clearEvents();

        // Two rows are ticked, so an update that started would visibly change row 1.
        rig.tick({0, 1});
        ModalScript script;
        QStringList buttons;  // the warning's buttons as "text/role", then the default one
        if (!fileChosen) {
            script.expect("Select Firmware File", ModalScript::reject());
        } else {
            // Indexed by the answer column, 0 to 4, in the order given in the comment above.
            const ModalScript::Action answers[] = {
                ModalScript::pressText("Cancel"), ModalScript::escape(), ModalScript::closeWindow(),
                [](QWidget* w) { QTest::keyClick(w, Qt::Key_Enter); },
                [](QWidget* w) {
                    QWidget* focused = w->focusWidget();
                    QTest::keyClick(focused != nullptr ? focused : w, Qt::Key_Return);
                }};
            // Records the warning's buttons as sorted "text/role" strings, followed by the default
            // button's text. The chosen answer is applied after this.
            const auto look = [&buttons](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                QVERIFY(box != nullptr);
                QStringList roles;  // buttons() lists them in the platform's layout order
                for (QAbstractButton* b : box->buttons())
                    roles << b->text() + "/" + QString::number(int(box->buttonRole(b)));
                roles.sort();
                buttons << roles;
                buttons << (box->defaultButton() ? box->defaultButton()->text() : "no default");
            };
            script.expect("Select Firmware File", ModalScript::chooseFile(vicPath))
                .expect("Warning", [look, action = answers[answer]](QWidget* w) {
                    look(w);
                    action(w);
                });
        }
        rig.button("btnUpdateFirmware")->click();

        QVERIFY(script.done());
        QCOMPARE(int(script.seen.size()), fileChosen ? 2 : 1);
        QVERIFY(rig.buttonsEnabled());
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0, 0}));
        // No new worker may have been made, nor any command sent.
        QCOMPARE(rig.worker(), before);
        QVERIFY(rig.sim->commands().empty());
        if (fileChosen) {
            // Enter means "Cancel" as Escape does; only a chosen "Proceed" starts flashing.
            QCOMPARE(buttons, (QStringList{"Cancel/" + QString::number(int(QMessageBox::NoRole)),
                                           "Proceed/" + QString::number(int(QMessageBox::YesRole)),
                                           "Cancel"}));
        }
    }

    void tickedRowsAreUpdatedInTableOrder()
    {
        Rig rig({makeDrive(0), makeDrive(1), makeDrive(2)});
        QVERIFY(scanned(rig, 3));
        rig.tick({0, 2});
        startUpdate(rig, vicPath);
        QVERIFY(finished(rig));

        // Row 1 stays idle with an empty message. The download commands reach drive 0 before drive
        // 2, following table order.
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0, 3}));
        QCOMPARE(rig.downloadDevices(), (std::vector<int>{0, 2}));
        QCOMPARE(rig.drives()[0].message, SuccessText);
        QCOMPARE(rig.drives()[2].message, SuccessText);
        QVERIFY(rig.drives()[1].message.isEmpty());
        QCOMPARE(rig.sim->drive(0).firmwareRevision, std::string("NEWFW001"));
        QCOMPARE(rig.sim->drive(1).firmwareRevision, std::string("OLDFW001"));
        QCOMPARE(rig.sim->drive(2).firmwareRevision, std::string("NEWFW001"));
    }

    void failedDriveDoesNotStopTheNext_data()
    {
        QTest::addColumn<bool>("package");
        QTest::addColumn<uint>("code");  // the failed drive's result
        QTest::newRow("download fails") << false << 5u;  // the chunk's error number
        QTest::newRow("package has no image for the drive")
            << true << uint(CV_PACKAGE_INVALID_ERROR);
    }
    void failedDriveDoesNotStopTheNext()
    {
        QFETCH(bool, package);
        QFETCH(uint, code);
        std::vector<SimulatedDrive> list{makeDrive(0), makeDrive(1)};
        QString path = vicPath;
        // With a package, drive 0 fails because no entry matches it. Without one, drive 0's
        // download command fails with error 5. Either way drive 1 is still updated afterwards.
        if (package) {
            // Only drive 1's image: "CFG00001.1.1.vic".
            cvtest::PackageSpec description;
            cvtest::PackageEntrySpec entry;
            entry.name = "CFG00001.1.1.vic";
            entry.data = firmwareImage("PKGFW001");
            description.entries.push_back(entry);
            path = dir.filePath("partial.FFP");
            QVERIFY(cvtest::writeBytes(path.toStdString(), cvtest::buildPackage(description)));
        } else {
            // The fault makes the simulated drive answer the download command with error 5, which
            // becomes the failed row's result.
            cvplatform::CommandFault fault;
            fault.command = AtaDownloadMicrocode;
            fault.error = 5;
            list[0].faults.push_back(fault);
        }
        Rig rig(list);
        QVERIFY(scanned(rig, 2));
        rig.tick({0, 1});
        startUpdate(rig, path);
        QVERIFY(finished(rig));

        QCOMPARE(rig.statuses(), (QList<int32_t>{4, 3}));
        // The failed row's result is the error number or the package error code; the good row's
        // result is 0.
        QCOMPARE(rig.drives()[0].result, code);
        QCOMPARE(rig.drives()[1].result, 0u);
        const QString failure = rig.drives()[0].message;
        if (package) {
            QCOMPARE(failure, "The specified firmware file: " + path +
                                  " appears to be corrupted.  Please correct this and try "
                                  "again....\n");
            // Drive 1 got its firmware from the package entry.
            QCOMPARE(rig.sim->drive(1).firmwareRevision, std::string("PKGFW001"));
        } else {
            QVERIFY2(failure.startsWith("FATAL_ERROR: Firmware download failed with error: "),
                     qPrintable(failure));
            QCOMPARE(rig.sim->drive(0).firmwareRevision, std::string("OLDFW001"));
        }

        // The row's result box shows that text.
        QCOMPARE(failedRowBoxText(rig, 0), failure);
    }

    // A path that is not plain ASCII comes back in the outcome text exactly as it was chosen.
    void outcomeShowsThePathAsChosen_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");  // the outcome after the path
        QTest::newRow("package without the drive's image")
            << "prüfung-固件.FFP"
            << " appears to be corrupted.  Please correct this and try again....\n";
        QTest::newRow("neither image nor package")
            << "prüfung-固件.bin"
            << " is niether a Field Update Firmware Package (*.FFP) or VIC file (*.vic).  Please "
               "correct this and try again....\n";
    }
    void outcomeShowsThePathAsChosen()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        // Both the directory and the file name contain non-ASCII characters.
        QVERIFY(QDir(dir.path()).mkpath("Übung 固件"));
        const QString path = QDir(dir.filePath("Übung 固件")).filePath(name);
        cvtest::PackageSpec description;  // an image for some other drive only
        cvtest::PackageEntrySpec entry;
        entry.name = "CFG00009.1.9.vic";
        entry.data = firmwareImage("PKGFW001");
        description.entries.push_back(entry);
        // QFile::encodeName gives the path's local 8-bit bytes, the same name the application has
        // to open.
        QVERIFY(cvtest::writeBytes(QFile::encodeName(path).toStdString(),
                                   cvtest::buildPackage(description)));

        Rig rig({makeDrive(0)});
        QVERIFY(scanned(rig, 1));
        rig.tick({0});
        startUpdate(rig, path);
        QVERIFY(finished(rig));

        QCOMPARE(rig.statuses(), (QList<int32_t>{4}));
        // The message must carry the path as the same QString that was chosen, with no lossy round
        // trip through another encoding.
        const QString expected = "The specified firmware file: " + path + text;
        QCOMPARE(rig.drives()[0].message, expected);
        QCOMPARE(failedRowBoxText(rig, 0), expected);
        QCOMPARE(rig.sim->drive(0).firmwareRevision, std::string("OLDFW001"));
    }

    void secondUpdateReplacesWorkerAndKeepsOldMessages()
    {
        std::vector<SimulatedDrive> list{makeDrive(0), makeDrive(1), makeDrive(2)};
        cvplatform::CommandFault fault;
        fault.command = AtaDownloadMicrocode;
        fault.occurrence = 1;  // only the first update of drive 0 fails
        list[0].faults.push_back(fault);
        Rig rig(list);
        QVERIFY(scanned(rig, 3));

        rig.tick({0, 2});
        startUpdate(rig, vicPath);
        QVERIFY(finished(rig));
        // Drive 0 failed, drive 2 succeeded and row 1 was never touched.
        QCOMPARE(rig.statuses(), (QList<int32_t>{4, 0, 3}));
        const QString oldFailure = rig.drives()[0].message;
        QPointer<QThread> first(rig.worker());

        // From here the next update is held by the gate; waiting for isHeld leaves it in the
        // middle of the download.
        rig.gate.arm(0);
        startUpdate(rig, vicPath);
        QVERIFY(QTest::qWaitFor([&] { return rig.gate.isHeld(); }, 10000));

        // The first worker is deleted once the second one has started.
        QVERIFY(first.isNull());
        // The held command came from the new worker's thread.
        QCOMPARE(rig.gate.thread(), static_cast<QThread*>(rig.worker()));
        QVERIFY(!rig.buttonsEnabled());
        // While held, drive 0 is processing (2) and drive 2 pending (1). The messages stay those
        // of the first update until a row finishes again.
        QCOMPARE(rig.statuses(), (QList<int32_t>{2, 0, 1}));
        QCOMPARE(rig.drives()[0].message, oldFailure);
        QCOMPARE(rig.drives()[2].message, SuccessText);

        rig.gate.release();
        QVERIFY(finished(rig));
        // Both rows end as success, and drive 0's old failure text is replaced.
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0, 3}));
        QCOMPARE(rig.drives()[0].message, SuccessText);
    }

    // A stopped scan may still be probing a drive when the user starts an update; the worker starts
    // only when that scan has ended, so that no drive gets commands from both workers at once.
    void updateWaitsForStoppedScan()
    {
        Rig rig({makeDrive(0), makeDrive(1)});
        QVERIFY(scanned(rig, 2));

        // The hook's state outlives the test's locals: the window's end still lets the scan go.
        struct HookState {
            // Guards every field, since the hook's thread and the test thread both read and write
            // them.
            std::mutex m;
            // Only the scan's first command to device 1 is held; later ones pass.
            bool holdScan = true;
            bool scanHeld = false;
            std::atomic<bool> released{false};
            std::vector<bool> fromScan;  // per command in sending order: true when the scan sent it
            std::condition_variable changed;
            // Sets released under the lock, so a scan thread about to wait cannot miss the
            // notification.
            void letGo()
            {
                std::lock_guard<std::mutex> lock(m);
                released = true;
                changed.notify_all();
            }
        };
        // Shared with the hook, so the state stays alive as long as the hook may run.
        const auto state = std::make_shared<HookState>();
        // Releases the scan on every way out of the test, a failed QVERIFY included, so the scan
        // thread is never left waiting.
        struct LetGo {
            std::shared_ptr<HookState> state;
            ~LetGo() { state->letGo(); }
        } letGo{state};
        QThread* const scanThread = &rig.window->thrEnumDrives;
        // Records which thread sent each command and holds the scan thread inside its first
        // command to device 1.
        rig.sim->setCommandHook([state, scanThread](int device, const cvplatform::AtaRequest&) {
            QThread* self = QThread::currentThread();
            std::unique_lock<std::mutex> lock(state->m);
            state->fromScan.push_back(self == scanThread);
            if (self != scanThread) return;
            if (device != 1 || !state->holdScan) return;
            // Held inside device 1 until the scan is stopped and the test lets it go; then it goes
            // on with the rest of this device.
            state->holdScan = false;
            state->scanHeld = true;
            // The scan waits until it was asked to stop, by the second Rescan press, and the test
            // has let it go.
            state->changed.wait(
                lock, [&] { return self->isInterruptionRequested() && state->released.load(); });
        });
        auto held = [&] {
            std::lock_guard<std::mutex> lock(state->m);
            return state->scanHeld;
        };

        // The first press starts a rescan; the second, once the scan is held, stops it.
        rig.button("btnRescanForDrives")->click();
        QVERIFY(QTest::qWaitFor(held, 10000));
        rig.button("btnRescanForDrives")->click();
        // Stopping gives the buttons back at once, even though the scan thread is still blocked in
        // the hook.
        QVERIFY(rig.buttonsEnabled());

        rig.tick({0});
        startUpdate(rig, vicPath);

        // Confirmed while the stopped scan is still inside a drive: the update counts as running
        // but its worker has not started, so nothing of it reached a drive yet.
        QVERIFY(rig.window->thrEnumDrives.isRunning());
        QVERIFY(rig.worker() != nullptr);
        QVERIFY(!rig.worker()->isRunning() && !rig.worker()->isFinished());
        QVERIFY(!rig.buttonsEnabled());
        // Row 0 is already pending (1), although its worker has not started.
        QCOMPARE(rig.statuses(), (QList<int32_t>{1, 0}));
        {
            std::lock_guard<std::mutex> lock(state->m);
            // No command so far came from any thread but the scan's.
            QVERIFY(std::find(state->fromScan.begin(), state->fromScan.end(), false) ==
                    state->fromScan.end());
        }
        {
            ModalScript script;
            script.expect(RunningTitle, ModalScript::press(QMessageBox::Ok));
            // Exit is refused with the running box even while the update is only waiting.
            rig.button("btnExit")->click();
            QCOMPARE(script.titles(), QStringList{RunningTitle});
        }

        // The scan ends with the drive it was probing; then the update runs.
        state->letGo();
        QVERIFY(finished(rig));
        QVERIFY(rig.window->thrEnumDrives.isFinished());
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0}));
        QCOMPARE(rig.table()->rowCount(), 2);

        std::lock_guard<std::mutex> lock(state->m);
        const std::vector<bool>& fromScan = state->fromScan;
        // Finds the first command the scan did not send; none of the scan's commands may follow
        // it.
        const auto firstUpdate = std::find(fromScan.begin(), fromScan.end(), false);
        QVERIFY(firstUpdate != fromScan.end());
        QVERIFY(std::find(firstUpdate, fromScan.end(), true) == fromScan.end());
    }

    void exitAndCloseAreRefusedWhileUpdating()
    {
        Rig rig({makeDrive(0)});
        QVERIFY(scanned(rig, 1));
        rig.tick({0});
        rig.gate.arm(0);
        startUpdate(rig, vicPath);
        // The worker is now held inside a command to drive 0, so the update is running for the
        // checks below.
        QVERIFY(QTest::qWaitFor([&] { return rig.gate.isHeld(); }, 10000));

        {
            ModalScript script;
            script.expect(RunningTitle, ModalScript::press(QMessageBox::Ok));
            rig.button("btnExit")->click();
            QCOMPARE(script.titles(), QStringList{RunningTitle});
        }
        {
            ModalScript script;
            script.expect(RunningTitle, ModalScript::press(QMessageBox::Ok));
            // close() returns false when the close is refused.
            QVERIFY(!rig.window->close());
            QCOMPARE(script.titles(), QStringList{RunningTitle});
        }
        QVERIFY(rig.window->isVisible());
        // The refused attempts did not disturb the running row, which is still processing.
        QCOMPARE(rig.statuses(), (QList<int32_t>{2}));

        rig.gate.release();
        QVERIFY(finished(rig));
        QCOMPARE(rig.statuses(), (QList<int32_t>{3}));
        // Once the update is over the window closes as usual.
        ModalScript script;
        QVERIFY(rig.window->close());
        // No box may appear once the update is over.
        QVERIFY(script.seen.empty());
    }

    void workerThatCannotStartGivesButtonsBack()
    {
        Rig rig({makeDrive(0), makeDrive(1)});
        QVERIFY(scanned(rig, 2));
        rig.tick({0});
        startUpdate(rig, vicPath);
        QVERIFY(finished(rig));
        rig.sim->clearEvents();

        // New threads get a stack that cannot be mapped, so the next worker fails to start.
        pthread_attr_t defaults;
        // Saves the current default thread attributes so they can be put back.
        QCOMPARE(pthread_getattr_default_np(&defaults), 0);
        size_t normalStack = 0;
        pthread_attr_getstacksize(&defaults, &normalStack);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // Half of the address space, rounded down to a multiple of 64 KiB: a stack too large for
        // any new thread to get.
        pthread_attr_setstacksize(&huge, (SIZE_MAX / 2) & ~size_t(0xFFFF));
        auto restore = [&] { pthread_setattr_default_np(&defaults); };

        rig.tick({0, 1});
        ModalScript script;
        script.expect("Select Firmware File", ModalScript::chooseFile(vicPath))
            .expect("Warning", ModalScript::both([&] { pthread_setattr_default_np(&huge); },
                                                 ModalScript::pressText("Proceed")))
            .expect("Error", ModalScript::both(restore, ModalScript::press(QMessageBox::Ok)));
        rig.button("btnUpdateFirmware")->click();
        // Restored again here in case the Error box never came.
        restore();
        pthread_attr_destroy(&huge);
        pthread_attr_destroy(&defaults);

        QCOMPARE(script.titles(), (QStringList{"Select Firmware File", "Warning", "Error"}));
        QVERIFY(rig.buttonsEnabled());
        // A worker that failed to start is not kept.
        QVERIFY(rig.worker() == nullptr);
        // Rows stay as they were: row 0 is still success from the first update and row 1 idle, and
        // no drive got a command.
        QCOMPARE(rig.statuses(), (QList<int32_t>{3, 0}));
        QVERIFY(rig.sim->commands().empty());
    }
};

QTEST_MAIN(TestFirmwareUpdate)
#include "tst_firmwareupdate.moc"
