// The drive scan: starting and stopping it from the rescan button, and turning a completed scan's
// discovery list into the window's drive items and table.
#include "mainwindow.h"

#include <algorithm>

// A stop abandons the scan instead of killing its thread: discovery sees the stop at its next
// pause or step (within a fraction of a second, even inside a drive's slow query), sends that drive
// nothing more, and the thread ends without reporting. Every
// scan gets a new generation number, and a completion counts only when it carries the generation
// the window is waiting for, so a late report of an abandoned scan never reaches the table.
void MainWindow::on_btnRescanForDrives_clicked()
{
    if (activeScan != 0) {
        activeScan = 0;
        scanStartDeferred = false;
        thrEnumDrives.requestInterruption();
        fillDriveTable();
        setScanning(false);
        return;
    }

    setScanning(true);
    activeScan = ++lastScanGeneration;
    startScanThread();
}

// Both signals come from the scan thread, so they arrive as queued calls in the GUI thread.
void MainWindow::connectScanSignals()
{
    connect(&thrEnumDrives, &EnumerateDrivesThread::EnumerateComplete, this,
            &MainWindow::_thrEnumDrives_EnumerateComplete);
    // The end of an abandoned scan frees the thread for the scan that was asked for meanwhile.
    connect(&thrEnumDrives, &QThread::finished, this, [this] {
        if (scanStartDeferred && activeScan != 0) startScanThread();
    });
}

void MainWindow::startScanThread()
{
    // The thread object serves every scan. While an abandoned scan still runs on it (it ends at
    // its next check), the new scan waits for its finished signal rather than sharing the list.
    if (thrEnumDrives.isRunning()) {
        scanStartDeferred = true;
        return;
    }
    scanStartDeferred = false;
    thrEnumDrives.startScan(activeScan);
}

void MainWindow::_thrEnumDrives_EnumerateComplete(CV_DriveDiscoveryList* list)
{
    // Only the scan the window waits for is read; for any other the list may already be in use
    // by a newer scan.
    if (activeScan == 0 || list != &thrEnumDrives.driveList ||
        thrEnumDrives.completedGeneration() != activeScan)
        return;
    activeScan = 0;

    drives.clear();
    const int count = std::clamp<int>(list->Count, 0, MaxDiscoveredDrives);
    drives.reserve(count);
    for (int i = 0; i < count; ++i) drives.append(DriveItem(list->Drives[i], i));

    setScanning(false);
    fillDriveTable();
}
