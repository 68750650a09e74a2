// The firmware update command: choose the file, confirm, and hand the ticked rows to a new update
// worker; the end of the worker brings the buttons back. While a worker runs, the window cannot be
// closed or left through "Exit", so that no download is cut off half-way.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QVector>

namespace {

const char* const UpdateRunningTitle = "Firmware update in progress";
const char* const UpdateRunningText =
    "A firmware update is in progress. Stopping now could leave a drive without working "
    "firmware.\nPlease wait until every selected drive shows its result, then try again.";

}  // namespace

bool MainWindow::updateRunning() const
{
    return updateThread != nullptr && (updateStartDeferred || updateThread->isRunning());
}

// Shows why the window stays open; true when an update runs and the caller must not go on.
bool MainWindow::refuseWhileUpdating()
{
    if (!updateRunning()) return false;
    QMessageBox::warning(this, tr(UpdateRunningTitle), tr(UpdateRunningText));
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (refuseWhileUpdating()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::on_btnUpdateFirmware_clicked()
{
    if (brandMode) {
        selectBackgroundImage();
        return;
    }
    if (!anyDriveTicked()) {
        QMessageBox::critical(this, "Error", "Please select at least one drive before proceeding.",
                              QMessageBox::Ok);
        return;
    }
    const QString firmwarePath = chooseFirmwareFile();
    if (firmwarePath.isEmpty()) return;
    if (!confirmUpdateWarning()) return;

    setUpdateButtonsEnabled(false);
    const QVector<DriveItem*> ticked = markTickedDrivesPending();
    releaseUpdateWorker();
    createUpdateWorker(ticked, firmwarePath);
    startUpdateWorkerAfterScan();
}

bool MainWindow::anyDriveTicked() const
{
    for (const DriveItem& item : drives) {
        if (item.checkBox->checkState() == Qt::Checked) return true;
    }
    return false;
}

QString MainWindow::chooseFirmwareFile()
{
    return QFileDialog::getOpenFileName(
        this, tr("Select Firmware File"), QString(),
        tr("Supported files (*.vic *.FFP);;Firmware files (*.vic);;Firmware Packages (*.FFP)"));
}

// True only when the user chose "Proceed".
bool MainWindow::confirmUpdateWarning()
{
    QMessageBox warning(QMessageBox::Warning, "Warning",
                        "Automatic restart may occur after this operation. You should save all "
                        "unsaved data before proceeding.\nIf you wish to cancel the operation and "
                        "save unsaved data now, click Cancel, otherwise click Proceed.",
                        QMessageBox::NoButton, this);
    // "Cancel" is the box's only NoRole button, so Escape and closing the box also mean Cancel.
    QPushButton* cancel = warning.addButton("Cancel", QMessageBox::NoRole);
    QPushButton* proceed = warning.addButton("Proceed", QMessageBox::YesRole);
    // Left to itself the box makes "Proceed" (YesRole) the default, and a stray Enter would start
    // flashing; Enter means Cancel, and flashing starts only when "Proceed" is chosen.
    warning.setDefaultButton(cancel);
    warning.exec();
    return warning.clickedButton() == proceed;
}

// The firmware, rescan and serial buttons, in this order.
void MainWindow::setUpdateButtonsEnabled(bool enabled)
{
    ui->btnUpdateFirmware->setEnabled(enabled);
    ui->btnRescanForDrives->setEnabled(enabled);
    ui->btnUpdateSerial->setEnabled(enabled);
}

// The ticked rows in table order, each set pending and redrawn at once; updateStatusBefore keeps
// the status each had before, for a worker that cannot be started.
QVector<DriveItem*> MainWindow::markTickedDrivesPending()
{
    // `drives` is neither rebuilt nor reallocated until UpdateComplete has been handled: the
    // worker holds pointers to its elements.
    QVector<DriveItem*> ticked;
    updateStatusBefore.clear();
    for (DriveItem& item : drives) {
        if (item.checkBox->checkState() != Qt::Checked) continue;
        ticked.append(&item);
        updateStatusBefore.append(item.loadStatus());
        item.storeStatus(DriveItem::Pending);
        cmdThread_UpdateStatus(&item);
    }
    return ticked;
}

void MainWindow::releaseUpdateWorker()
{
    if (updateThread == nullptr) return;
    // Before the next update its run has emitted UpdateComplete, which has been handled, but the
    // thread may still be returning from run (and when the window goes, an update may still run);
    // a QThread must not be destroyed before its thread has ended.
    updateThread->wait();
    delete updateThread;
    updateThread = nullptr;
}

void MainWindow::createUpdateWorker(const QVector<DriveItem*>& ticked, const QString& firmwarePath)
{
    updateThread = new UpdateFlashwareThread(ticked, firmwarePath);
    connect(updateThread, &UpdateFlashwareThread::UpdateStatus, this,
            &MainWindow::cmdThread_UpdateStatus, Qt::AutoConnection);
    connect(updateThread, &UpdateFlashwareThread::UpdateComplete, this,
            &MainWindow::cmdThread_UpdateComplete, Qt::AutoConnection);
}

// A scan the user stopped ends only after the drive it is probing; until then it still sends
// commands. The drive library serves one worker at a time, and no drive may get scan commands in
// the middle of a download, so the worker starts once that scan has ended. The window stays
// responsive meanwhile and counts as updating (rows pending, Exit and close refused).
void MainWindow::startUpdateWorkerAfterScan()
{
    if (thrEnumDrives.isRunning()) {
        updateStartDeferred = true;
        return;
    }
    startUpdateWorker();
}

// Connected once, before any scan can run, so an end that comes while an update is being set up
// is always delivered (queued, from the scan thread).
void MainWindow::connectUpdateWaitForScan()
{
    connect(&thrEnumDrives, &QThread::finished, this, [this] {
        if (!updateStartDeferred) return;
        updateStartDeferred = false;
        startUpdateWorker();
    });
}

void MainWindow::startUpdateWorker()
{
    updateThread->start(QThread::InheritPriority);

    // A thread that could not be created is neither running nor finished. No completion signal
    // will come: no drive was touched, so put the rows and the buttons back and say so.
    if (!updateThread->isRunning() && !updateThread->isFinished()) {
        const QVector<DriveItem*> ticked = updateThread->items;
        releaseUpdateWorker();
        for (int i = 0; i < ticked.size() && i < updateStatusBefore.size(); ++i) {
            ticked[i]->storeStatus(updateStatusBefore[i]);
            cmdThread_UpdateStatus(ticked[i]);
        }
        QMessageBox::critical(this, "Error",
                              tr("The firmware update could not be started. No drive has been "
                                 "changed."),
                              QMessageBox::Ok);
        cmdThread_UpdateComplete();
    }
}

void MainWindow::cmdThread_UpdateComplete() { setUpdateButtonsEnabled(true); }
