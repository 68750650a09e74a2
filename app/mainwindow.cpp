// MainWindow: construction (form, title, help filter, keyboard, mode, first scan, background),
// painting of the background, the scanning state, the about and exit commands, and an orderly
// shutdown of the worker threads.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "aboutwindow.h"
#include "customdata/customdata.h"
#include "myeventfilter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QList>
#include <QMetaType>
#include <QPainter>
#include <QPointer>
#include <QStringList>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// The worker threads hand their results over as raw pointers in queued calls; the meta-type system
// has to know both pointer types before the first such call is queued.
void registerQueuedPointerTypes()
{
    qRegisterMetaType<CV_DriveDiscoveryList*>();
    qRegisterMetaType<DriveItem*>();
}

// A frame over whichever of `buttons` has the keyboard focus. The style shows that focus only as a
// one-pixel change in the colour of the button's outline, which this window's dark background all
// but hides. The frame lies over the button, in the highlight colour of the button's own palette,
// and changes no palette; it takes neither the focus nor the mouse. It lives beside the buttons,
// in their parent, made after them and so drawn above them, and follows the button it frames.
class ButtonFocusFrame : public QWidget {
public:
    ButtonFocusFrame(QWidget* parent, QList<QWidget*> buttons)
        : QWidget(parent), buttons_(std::move(buttons))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        connect(qApp, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { follow(buttons_.contains(now) ? now : nullptr); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A button that is hidden or disabled loses the focus first; one that the row lays out anew
        // takes the frame along.
        if (watched == target_ &&
            (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            place();
        return false;
    }

    void paintEvent(QPaintEvent* /*event*/) override
    {
        if (target_ == nullptr) return;
        static constexpr int Width = 2;
        const QColor colour = target_->palette().color(QPalette::Highlight);
        const QRect r = rect();
        QPainter painter(this);
        painter.fillRect(r.left(), r.top(), r.width(), Width, colour);
        painter.fillRect(r.left(), r.bottom() - Width + 1, r.width(), Width, colour);
        painter.fillRect(r.left(), r.top(), Width, r.height(), colour);
        painter.fillRect(r.right() - Width + 1, r.top(), Width, r.height(), colour);
    }

private:
    void follow(QWidget* button)
    {
        if (target_ != nullptr) target_->removeEventFilter(this);
        target_ = button;
        if (target_ != nullptr) target_->installEventFilter(this);
        place();
    }

    void place()
    {
        if (target_ == nullptr || !target_->isVisible() || target_->parentWidget() != parent()) {
            hide();
            return;
        }
        setGeometry(target_->geometry());
        show();
        update();
    }

    QList<QWidget*> buttons_;
    QPointer<QWidget> target_;
};

}  // namespace

MainWindow::MainWindow()
    : QMainWindow(nullptr), ui(new Ui::MainWindow), appName(), background(), drives(),
      brandMode(false),
      tableStyle(QStringLiteral("QTableView::item { border: 0px; margin: 0px; padding: 4px;}")),
      scanningLabel(QStringLiteral("\n\n\n\n\n\n\t\t\tScanning For Drives. Please wait...")),
      updateThread(nullptr), thrEnumDrives(nullptr)
{
    registerQueuedPointerTypes();

    QFont scanningFont(QStringLiteral("Courier New"), 12);
    scanningFont.setBold(true);
    scanningLabel.setFont(scanningFont);

    ui->setupUi(this);
    scanningLabel.hide();

    // The title is the executable's name up to its first dot: "Drive.Fix.exe" reads "Drive".
    const QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) appName = QFileInfo(arguments.first()).baseName();
    setWindowTitle(appName);

    installHelpFilter();
    ui->btnUpdateSerial->hide();
    setUpKeyboard();

    // Branding only with exactly one argument, spelled exactly so.
    brandMode = arguments.size() == 2 && arguments.at(1) == QLatin1String("-brand");

    // Before the first scan starts, so that its end cannot come before anyone listens.
    connectScanSignals();
    connectUpdateWaitForScan();
    if (!brandMode) on_btnRescanForDrives_clicked();

    connect(ui->tableWidget->horizontalHeader(), SIGNAL(sectionClicked(int)), this,
            SLOT(Header_Clicked(int)));

    if (brandMode) showBrandModeButtons();
    loadBackground();
}

void MainWindow::installHelpFilter()
{
    MyEventFilter* helpFilter = new MyEventFilter(this, this);
    ui->tableWidget->installEventFilter(helpFilter);
    ui->btnAbout->installEventFilter(helpFilter);
    ui->btnExit->installEventFilter(helpFilter);
    ui->btnRescanForDrives->installEventFilter(helpFilter);
    ui->btnUpdateFirmware->installEventFilter(helpFilter);
    ui->btnUpdateSerial->installEventFilter(helpFilter);
}

// Tab and Shift+Tab go round the table and the buttons in the order they stand on the screen,
// skipping whatever is hidden or disabled at the time. The table is one stop: it keeps the arrow
// keys for its rows and hands Tab on. The help box only repeats tool tips; it still takes the
// focus from a click, for copying its text, but it is no Tab stop.
void MainWindow::setUpKeyboard()
{
    ui->tableWidget->setTabKeyNavigation(false);
    ui->textExplanation->setFocusPolicy(Qt::ClickFocus);
    QWidget::setTabOrder(ui->tableWidget, ui->btnUpdateFirmware);
    QWidget::setTabOrder(ui->btnUpdateFirmware, ui->btnUpdateSerial);
    QWidget::setTabOrder(ui->btnUpdateSerial, ui->btnRescanForDrives);
    QWidget::setTabOrder(ui->btnRescanForDrives, ui->btnAbout);
    QWidget::setTabOrder(ui->btnAbout, ui->btnExit);
    new ButtonFocusFrame(ui->btnExit->parentWidget(),
                         {ui->btnUpdateFirmware, ui->btnUpdateSerial, ui->btnRescanForDrives,
                          ui->btnAbout, ui->btnExit});
    setUpTableKeys();
}

void MainWindow::showBrandModeButtons()
{
    ui->btnUpdateFirmware->setText(QStringLiteral("Create Branded App..."));
    ui->btnUpdateSerial->setEnabled(false);
    ui->btnRescanForDrives->setEnabled(false);
}

// A branded copy carries its own background as a type-1 record at the end of the executable.
void MainWindow::loadBackground()
{
    try {
        const QByteArray selfPath = QFile::encodeName(QCoreApplication::applicationFilePath());
        CustomDataFile self(selfPath.constData());
        if (self.hasCustomData()) {
            uint32_t size = 0;
            uint8_t* data = nullptr;
            self.readCustomData(&size, &data);
            std::unique_ptr<uint8_t[]> owned(data);
            // A record that is not a picture leaves the window without one; the built-in picture
            // is deliberately not used in its place.
            background.loadFromData(owned.get(), size);
        } else {
            background.load(QStringLiteral(":pics/bkg"));
        }
    } catch (CustomDataError* error) {
        delete error;
        background = QPixmap();
    }
}

MainWindow::~MainWindow()
{
    delete ui;
    ui = nullptr;

    // Neither worker may outlive the objects it works on: a scan is asked to stop and awaited (its
    // result is dropped), a running update is awaited so that no drive is left in the middle of a
    // download, and only then is the update worker destroyed.
    thrEnumDrives.requestInterruption();
    thrEnumDrives.wait();
    releaseUpdateWorker();
}

void MainWindow::paintEvent(QPaintEvent* /*event*/)
{
    if (background.isNull()) return;
    QPainter painter(this);
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.drawPixmap(0, 0, background);
}

void MainWindow::setScanning(bool scanning)
{
    if (scanning) {
        ui->btnUpdateFirmware->setEnabled(false);
        ui->btnRescanForDrives->setText(QStringLiteral("Stop Rescanning"));
        ui->tableWidget->setEnabled(false);
        if (scanningLabel.parentWidget() != ui->tableWidget)
            scanningLabel.setParent(ui->tableWidget);
        scanningLabel.show();
    } else {
        ui->btnUpdateFirmware->setEnabled(true);
        ui->btnRescanForDrives->setText(QStringLiteral("Rescan For Drives"));
        ui->tableWidget->setEnabled(true);
        scanningLabel.hide();
    }
}

QTextEdit* MainWindow::helpBox() const { return ui ? ui->textExplanation : nullptr; }

void MainWindow::on_btnAbout_clicked()
{
    AboutWindow about(this, appName);
    about.exec();
}

void MainWindow::on_btnExit_clicked()
{
    // Ending the process while a firmware image is on its way to a drive could leave the drive
    // without usable firmware, so Exit is refused (with a box that says why) until the update has
    // finished. The wait covers only the last instant of a worker that is returning from run.
    if (refuseWhileUpdating()) return;
    if (updateThread) updateThread->wait();
    std::exit(0);
}
