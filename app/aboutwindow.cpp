// AboutWindow: the about dialog; name, version line and notice on the form's dark blue palette.
#include "aboutwindow.h"
#include "ui_aboutwindow.h"

namespace {
const char ApplicationVersion[] = "1.0.1.100223";
}

AboutWindow::AboutWindow(QWidget* parent, const QString& appName)
    : QDialog(parent), ui(new Ui::AboutWindow)
{
    ui->setupUi(this);
    ui->lblAppName->setText(appName);
    setWindowTitle(QStringLiteral("About ") + appName);
    ui->lblVersionString->setText(QString::asprintf("Version %s", ApplicationVersion));
}

AboutWindow::~AboutWindow() { delete ui; }

void AboutWindow::on_btnOK_clicked() { close(); }
