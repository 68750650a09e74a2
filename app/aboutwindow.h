// AboutWindow: the modal about dialog with the program's name and version.
#pragma once
#include <QDialog>

namespace Ui {
class AboutWindow;
}

class AboutWindow : public QDialog {
    Q_OBJECT

public:
    AboutWindow(QWidget* parent, const QString& appName);
    ~AboutWindow() override;

private slots:
    void on_btnOK_clicked();

private:
    Ui::AboutWindow* ui;
};
