// The serial EEPROM command: the file is chosen and a wait box is shown; nothing is read or sent.
#include "mainwindow.h"

#include <QFileDialog>
#include <QMessageBox>

void MainWindow::on_btnUpdateSerial_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, tr("Select Serial EEPROM File"), QString(), tr("Serial EEPROM files (*.bin)"));
    if (fileName.isEmpty()) return;

    QMessageBox box(QMessageBox::Information, QStringLiteral("Processing The Command"),
                    QStringLiteral("Please wait. This process may take up to 10 minutes."),
                    QMessageBox::Cancel, this);
    box.exec();
}
