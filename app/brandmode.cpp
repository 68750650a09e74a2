// Brand mode: preview a chosen background image in the window, then save a copy of the running
// executable with that image appended as its "BrandingBackground" record. The running window
// always gets its own background back.
#include "mainwindow.h"

#include "core/file_helpers.h"
#include "customdata/customdata.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryFile>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

const char CannotOpenForWriting[] = "Cannot open File for writing";
const char CannotWriteCompletely[] = "Cannot write File completely";

// Where a save to `path` really lands: a symbolic link is followed to the file it names (which
// may not exist yet), so that the copy is written through the link and the link stays as it is.
QString fileBehindLinks(const QString& path)
{
    QString target = path;
    // As many links as the system itself follows; a longer chain is refused when it is opened.
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo info(target);
        const QString next = info.isSymLink() ? info.symLinkTarget() : QString();
        if (next.isEmpty()) break;
        target = next;
    }
    return target;
}

// Makes the branded copy beside `targetPath` under a temporary name and renames it into place
// only once it is complete and on disk: whatever fails on the way, a file that was at the target
// stays as it was and nothing new is left behind. A target that is not a regular file we may
// write (a directory, a pipe, a device, a write-protected file) is refused before anything is
// made, so such a name is never renamed over.
void writeBrandedCopy(const QString& imagePath, const QString& targetPath)
{
    const QString executablePath = QCoreApplication::applicationFilePath();
    const QString finalPath = fileBehindLinks(targetPath);
    const QByteArray target = QFile::encodeName(finalPath);

    const int existing = openRegularFileForWriting(target.constData(), false);
    if (existing >= 0)
        ::close(existing);
    else if (errno != ENOENT)
        throw new CustomDataError(CannotOpenForWriting);

    // A short fixed name, so that it fits wherever the target's own name does.
    QTemporaryFile partial(QFileInfo(finalPath).absolutePath() + "/.branded-XXXXXX");
    if (!partial.open()) throw new CustomDataError(CannotOpenForWriting);
    const QByteArray partialPath = QFile::encodeName(partial.fileName());

    copyFile(partialPath.constData(), QFile::encodeName(executablePath).constData());
    CustomDataFile copy(partialPath.constData());
    copy.addCustomData(QFile::encodeName(imagePath).constData(), partialPath.constData(),
                       "BrandingBackground");
    // The copy must start like the program it was made from. The user's image file keeps its
    // permissions: nothing here touches them.
    if (!QFile::setPermissions(partial.fileName(), QFile::permissions(executablePath)))
        throw new CustomDataError("Cannot set the permissions of the branded application");
    if (::fsync(partial.handle()) != 0) throw new CustomDataError(CannotWriteCompletely);
    if (std::rename(partialPath.constData(), target.constData()) != 0)
        throw new CustomDataError(CannotOpenForWriting);
    partial.setAutoRemove(false);
}

}  // namespace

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
            readWholeFile(QFile::encodeName(imagePath).constData(), &bytes, &length));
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
        writeBrandedCopy(imagePath, targetPath);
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
