// Brand mode: preview a chosen background image in the window, then save a copy of the running
// executable with that image appended as its "BrandingBackground" record. The running window
// always gets its own background back.
#include "mainwindow.h"

#include "core/file_helpers.h"
#include "customdata/customdata.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPixmap>
#include <memory>
#include <stdexcept>

void MainWindow::selectBackgroundImage()
{
    const QString imagePath =
        QFileDialog::getOpenFileName(this, "Select Background Image", QString(),
                                     "Supported Images (*.bmp *.png);;All Files (*.*)");

    const QPixmap savedBackground = background;
    if (!imagePath.isEmpty()) {
        // The bytes come through the library's reader, which never waits on a pipe or device
        // and takes only regular files; the same bytes are the ones stored later. A file that
        // cannot be read or does not decode leaves the preview as it was (a failed load would
        // null the pixmap), yet the user may still go on and is then told what went wrong.
        unsigned char* bytes = nullptr;
        uint32_t length = 0;
        const std::unique_ptr<unsigned char[]> image(
            readWholeFile(imagePath.toLocal8Bit().constData(), &bytes, &length));
        QPixmap preview;
        if (image && preview.loadFromData(image.get(), length)) background = preview;
    }
    // At once, so that the preview shows behind the boxes and dialogs that follow.
    repaint();
    if (imagePath.isEmpty()) return;

    saveBrandedApplication(imagePath);

    background = savedBackground;
    repaint();
}

void MainWindow::saveBrandedApplication(const QString& imagePath)
{
    const QMessageBox::StandardButton answer = QMessageBox::information(
        this, "Confirm Background Image",
        "The background image has been applied. Are you satisfied with the results? To accept the "
        "changes, click Yes. Otherwise, click No to return without saving the changes.",
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::No) return;

    QString targetPath =
        QFileDialog::getSaveFileName(this, "Save Branded Application As", QString(), QString());
    if (targetPath.isEmpty()) return;
    if (!targetPath.endsWith(".exe", Qt::CaseSensitive)) targetPath += ".exe";

    try {
        const QString executablePath = QCoreApplication::applicationFilePath();
        const QByteArray target = targetPath.toUtf8();
        copyFile(target.constData(), executablePath.toUtf8().constData());
        CustomDataFile copy(target.constData());
        copy.addCustomData(imagePath.toLocal8Bit().constData(), target.constData(),
                           "BrandingBackground");
        // The copy must start like the program it was made from. The user's image file keeps
        // its permissions: nothing here touches them.
        if (!QFile::setPermissions(targetPath, QFile::permissions(executablePath)))
            throw new CustomDataError("Cannot set the permissions of the branded application");
    } catch (std::runtime_error* thrown) {
        const std::unique_ptr<std::runtime_error> error(thrown);
        QMessageBox::critical(this, "Error",
                              QString("There was an error creating the branded application:\r\n") +
                                  QString::fromLocal8Bit(error->what()),
                              QMessageBox::Ok);
        return;
    }

    QMessageBox::information(this, "Success", "Branding process has completed successfully.",
                             QMessageBox::Ok);
}
