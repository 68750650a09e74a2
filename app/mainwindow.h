// MainWindow: the program's only window and the owner of everything the application holds — the
// form, the drive items behind the table rows, the background picture, the mode, the scan thread
// and the update thread. Every user action arrives in one of its slots.
#pragma once
#include "driveitem.h"
#include "enumeratedrivesthread.h"
#include "updateflashwarethread.h"

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QVector>

class QTextEdit;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // The help box under the table; the online-help filter writes the tool tips into it.
    QTextEdit* helpBox() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Refused while a firmware update runs (a download must never be cut off half-way).
    void closeEvent(QCloseEvent* event) override;

private slots:
    // The order is the window's slot table: moc numbers them in this order.
    void on_tableWidget_cellClicked(int row, int column);
    void on_btnUpdateSerial_clicked();
    void on_btnAbout_clicked();
    void Header_Clicked(int index);
    void on_btnUpdateFirmware_clicked();
    void on_btnExit_clicked();
    void on_btnRescanForDrives_clicked();
    void cmdThread_UpdateStatus(DriveItem* item);
    void cmdThread_UpdateComplete();
    void _thrEnumDrives_EnumerateComplete(CV_DriveDiscoveryList* list);

private:
    // Scanning state of the user interface.
    void setScanning(bool scanning);

    // Drive table.
    void fillDriveTable();
    static QWidget* wrapCentered(QWidget* parent, QWidget* widget);
    void toggleAllDrives();
    void showUpdateResult(int row);
    // The table's keys for its current row and the frame that shows which row that is.
    void setUpTableKeys();
    // Width of table column `column` for a digit `digitWidth` pixels wide; -1 past the seventh.
    static int columnWidth(int column, int digitWidth);
    friend class DriveTableTest;
    friend class DriveTableBench;

    // Construction steps.
    void installHelpFilter();
    void setUpKeyboard();
    void showBrandModeButtons();
    void loadBackground();

    // Drive scan.
    void connectScanSignals();
    // Starts the thread on the scan `activeScan`, or leaves that to the end of the abandoned scan
    // that still occupies it.
    void startScanThread();
    friend class DriveScanTest;
    uint64_t lastScanGeneration = 0;  // generations are never reused
    uint64_t activeScan = 0;  // the scan the window waits for; 0 when idle
    bool scanStartDeferred = false;  // activeScan starts when the thread's previous run ends

    // Firmware update.
    bool updateRunning() const;
    bool refuseWhileUpdating();
    bool anyDriveTicked() const;
    QString chooseFirmwareFile();
    bool confirmUpdateWarning();
    void setUpdateButtonsEnabled(bool enabled);
    QVector<DriveItem*> markTickedDrivesPending();
    void releaseUpdateWorker();
    void createUpdateWorker(const QVector<DriveItem*>& ticked, const QString& firmwarePath);
    void startUpdateWorkerAfterScan();
    void connectUpdateWaitForScan();
    void startUpdateWorker();
    QVector<int32_t> updateStatusBefore;  // the ticked rows' statuses before they went pending
    bool updateStartDeferred = false;  // the worker waits for a stopped scan to end
    friend class TestFirmwareUpdate;

    // Brand mode.
    void selectBackgroundImage();
    void saveBrandedApplication(const QString& imagePath);
    friend class TestBrandMode;

    Ui::MainWindow* ui;
    QString appName;
    QPixmap background;
    QVector<DriveItem> drives;
    bool brandMode;
    QString tableStyle;
    QLabel scanningLabel;
    UpdateFlashwareThread* updateThread;
    EnumerateDrivesThread thrEnumDrives;
};
