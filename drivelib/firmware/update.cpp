#include "firmware/update.h"

#include "ata/download.h"
#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/file_helpers.h"
#include "firmware/package_manager.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char* const Separator =
    "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n";

bool consoleDetails()
{
    return (diagnosticsFlags & DiagConsoleDetails) != 0;
}

bool contains(const char* text, const char* part)
{
    return std::strstr(text, part) != nullptr;
}

// Copies a fixed 128-character field of a DriveRecord as a terminated text, whether or not the
// record's field carries its own NUL.
template <size_t N>
void copyField(char (&out)[N + 1], const char (&field)[N])
{
    std::memcpy(out, field, N);
    out[N] = '\0';
}

}  // namespace

uint32_t CV_UpdateFlashware(const DriveRecord& TargetDrive, char** outMessage,
                            const char* firmwarePath)
{
    // The caller owns the message buffer on every way out, refusals included.
    char* message = new char[UpdateMessageSize]();
    if (outMessage != nullptr)
        *outMessage = message;
    std::unique_ptr<char[]> unclaimed(outMessage == nullptr ? message : nullptr);

    const char* path = firmwarePath != nullptr ? firmwarePath : "";

    char configId[sizeof TargetDrive.ConfigID + 1];
    copyField(configId, TargetDrive.ConfigID);
    char driveLabel[sizeof TargetDrive.DriveLabel + 1];
    copyField(driveLabel, TargetDrive.DriveLabel);

    // The package names each image after the drive's signature; the numbers go in as signed.
    char expectedName[256];
    std::snprintf(expectedName, sizeof expectedName, "%s.%d.%d.vic", configId,
                  static_cast<int32_t>(TargetDrive.OEMID),
                  static_cast<int32_t>(TargetDrive.CustomerID));

    if (consoleDetails()) {
        std::printf("%s CV_UpdateFlashware:\n%s", Separator, Separator);
        std::printf(" Actual Flashware Filename: %s\n", expectedName);
        std::printf("               File To Use: %s\n", path);
        std::printf("%s", Separator);
    }

    uint8_t* image = nullptr;
    uint32_t imageLength = 0;
    // The size of an image file that is too large to download, learnt without reading it; 0
    // when the file is read as usual.
    uint64_t tooLargeFileSize = 0;

    if (contains(path, ".vic") || contains(path, ".VIC")) {
        // Up to 2 GiB would otherwise be read only to be refused by the download.
        uint64_t fileSize = 0;
        const int fd = openRegularFileForReading(path, &fileSize);
        if (fd >= 0) {
            close(fd);
            if (downloadImageTooLarge(fileSize))
                tooLargeFileSize = fileSize;
        }
        if (tooLargeFileSize == 0) {
            unsigned char* fileData = nullptr;
            readWholeFile(path, &fileData, &imageLength);
            image = fileData;
            if (image == nullptr)
                imageLength = 0;
        }
    } else if (contains(path, ".ffp") || contains(path, ".FFP")) {
        std::unique_ptr<CV_Internal_PackageManager> manager;
        try {
            manager.reset(new CV_Internal_PackageManager());
            manager->loadPackage(path);
            // A missing entry leaves the image empty; that is reported below as a corrupted file.
            manager->GetFileEntryByName(expectedName, &image, &imageLength);
            manager.reset();
        } catch (const CV_Exception& e) {
            manager.reset();
            delete[] image;
            std::snprintf(message, UpdateMessageSize, "FATAL_ERROR: %s ", e.what());
            return CV_PACKAGE_INVALID_ERROR;
        }
        if (image == nullptr)
            imageLength = 0;
    } else {
        std::snprintf(message, UpdateMessageSize,
                      "The specified firmware file: %s is niether a Field Update Firmware Package "
                      "(*.FFP) or VIC file (*.vic).  Please correct this and try again....\n",
                      path);
        return CV_PACKAGE_INVALID_ERROR;
    }

    std::unique_ptr<uint8_t[]> imageOwner(image);
    if (imageLength == 0 && tooLargeFileSize == 0) {
        std::snprintf(message, UpdateMessageSize,
                      "The specified firmware file: %s appears to be corrupted.  Please correct "
                      "this and try again....\n",
                      path);
        return CV_PACKAGE_INVALID_ERROR;
    }

    if (consoleDetails()) {
        std::printf("%s CV_UpdateFlashware:\n%s", Separator, Separator);
        std::printf(" TargetDrive->DriveLabel: %s\n", driveLabel);
        std::printf("                  Buffer: %d\n",
                    static_cast<int>(reinterpret_cast<uintptr_t>(image)));
        std::printf("           Buffer Length: %d\n",
                    static_cast<int>(tooLargeFileSize != 0 ? tooLargeFileSize : imageLength));
        std::printf("%s", Separator);
    }

    // The drive handle can only fail for an empty device path or lack of memory; the caller still
    // gets the reason, and nothing has reached the drive.
    std::unique_ptr<CV_DriveIO> drive;
    try {
        drive.reset(new CV_DriveIO(driveLabel));
    } catch (const CV_Exception& e) {
        std::snprintf(message, UpdateMessageSize, "FATAL_ERROR: %s ", e.what());
        return CV_SATA_DEVICE_NOT_PRESENT_ERROR;
    }

    // Nothing reaches the drive for an image that cannot be downloaded; the outcome is the
    // download's own refusal.
    const uint32_t result = tooLargeFileSize != 0
                                ? refuseTooLargeImage(tooLargeFileSize)
                                : Feature3_DownloadMicroCode(drive->SATA, image, imageLength);
    if (result != 0)
        std::snprintf(message, UpdateMessageSize,
                      "FATAL_ERROR: Firmware download failed with error: %s. ",
                      errorText(result, drive->SATA->ScratchBuffer));
    else
        std::snprintf(message, UpdateMessageSize, "%s",
                      "Firmware download process completed successfully...");
    return result;
}
