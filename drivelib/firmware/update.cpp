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

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Copies a fixed 128-character field of a DriveRecord as a terminated text, whether or not the
// record's field carries its own NUL.
template <size_t N>
void copyField(char (&out)[N + 1], const char (&field)[N])
{
    std::memcpy(out, field, N);
    out[N] = '\0';
}

// The package names each image after the drive's signature; the numbers go in as signed.
void formatExpectedName(const DriveRecord& drive, char (&name)[256])
{
    char configId[sizeof drive.ConfigID + 1];
    copyField(configId, drive.ConfigID);
    std::snprintf(name, sizeof name, "%s.%d.%d.vic", configId, static_cast<int32_t>(drive.OEMID),
                  static_cast<int32_t>(drive.CustomerID));
}

void printChosenFile(const char* expectedName, const char* path)
{
    if (!diagnosticsOn(DiagConsoleDetails)) return;
    std::printf("%s CV_UpdateFlashware:\n%s", Separator, Separator);
    std::printf(" Actual Flashware Filename: %s\n", expectedName);
    std::printf("               File To Use: %s\n", path);
    std::printf("%s", Separator);
}

// What a route to the image yields: the image, or the outcome of a refusal whose text is already
// in the message buffer.
struct ChosenImage {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    // The size of an image file that is too large to download, learnt without reading it; 0
    // when the file is read as usual.
    uint64_t tooLargeFileSize = 0;
    uint32_t refusal = 0;

    bool empty() const { return length == 0 && tooLargeFileSize == 0; }
};

ChosenImage imageFromFile(const char* path)
{
    ChosenImage image;
    // Up to 2 GiB would otherwise be read only to be refused by the download.
    uint64_t fileSize = 0;
    const int fd = openRegularFileForReading(path, &fileSize);
    if (fd >= 0) {
        close(fd);
        if (downloadImageTooLarge(fileSize)) {
            image.tooLargeFileSize = fileSize;
            return image;
        }
    }
    unsigned char* fileData = nullptr;
    uint32_t length = 0;
    readWholeFile(path, &fileData, &length);
    image.bytes.reset(fileData);
    image.length = fileData != nullptr ? length : 0;
    return image;
}

ChosenImage imageFromPackage(const char* path, const char* expectedName, char* message)
{
    ChosenImage image;
    uint8_t* entry = nullptr;
    uint32_t length = 0;
    std::unique_ptr<CV_Internal_PackageManager> manager;
    try {
        manager.reset(new CV_Internal_PackageManager());
        manager->loadPackage(path);
        // A missing entry leaves the image empty; that is reported as a corrupted file.
        manager->GetFileEntryByName(expectedName, &entry, &length);
        manager.reset();
    } catch (const CV_Exception& e) {
        manager.reset();
        delete[] entry;
        std::snprintf(message, UpdateMessageSize, "FATAL_ERROR: %s ", e.what());
        image.refusal = CV_PACKAGE_INVALID_ERROR;
        return image;
    }
    image.bytes.reset(entry);
    image.length = entry != nullptr ? length : 0;
    return image;
}

ChosenImage refuseFileKind(const char* path, char* message)
{
    ChosenImage image;
    std::snprintf(message, UpdateMessageSize,
                  "The specified firmware file: %s is niether a Field Update Firmware Package "
                  "(*.FFP) or VIC file (*.vic).  Please correct this and try again....\n",
                  path);
    image.refusal = CV_PACKAGE_INVALID_ERROR;
    return image;
}

// The route is chosen by plain substring tests on the whole path, image file first.
ChosenImage chooseImage(const char* path, const char* expectedName, char* message)
{
    if (contains(path, ".vic") || contains(path, ".VIC")) return imageFromFile(path);
    if (contains(path, ".ffp") || contains(path, ".FFP"))
        return imageFromPackage(path, expectedName, message);
    return refuseFileKind(path, message);
}

uint32_t refuseEmptyImage(const char* path, char* message)
{
    std::snprintf(message, UpdateMessageSize,
                  "The specified firmware file: %s appears to be corrupted.  Please correct "
                  "this and try again....\n",
                  path);
    return CV_PACKAGE_INVALID_ERROR;
}

void printChosenImage(const char* driveLabel, const ChosenImage& image)
{
    if (!diagnosticsOn(DiagConsoleDetails)) return;
    std::printf("%s CV_UpdateFlashware:\n%s", Separator, Separator);
    std::printf(" TargetDrive->DriveLabel: %s\n", driveLabel);
    std::printf("                  Buffer: %d\n",
                static_cast<int>(reinterpret_cast<uintptr_t>(image.bytes.get())));
    std::printf(
        "           Buffer Length: %d\n",
        static_cast<int>(image.tooLargeFileSize != 0 ? image.tooLargeFileSize : image.length));
    std::printf("%s", Separator);
}

// Sends the image to the drive named by `driveLabel` and writes the outcome into the message.
uint32_t downloadToDrive(const char* driveLabel, const ChosenImage& image, char* message)
{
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
    const uint32_t result =
        image.tooLargeFileSize != 0
            ? refuseTooLargeImage(image.tooLargeFileSize)
            : Feature3_DownloadMicroCode(drive->SATA, image.bytes.get(), image.length);
    if (result != 0)
        std::snprintf(message, UpdateMessageSize,
                      "FATAL_ERROR: Firmware download failed with error: %s. ",
                      errorText(result, drive->SATA->ScratchBuffer));
    else
        std::snprintf(message, UpdateMessageSize, "%s",
                      "Firmware download process completed successfully...");
    return result;
}

}  // namespace

uint32_t CV_UpdateFlashware(const DriveRecord& TargetDrive, char** outMessage,
                            const char* firmwarePath)
{
    // The caller owns the message buffer on every way out, refusals included.
    char* message = new char[UpdateMessageSize]();
    if (outMessage != nullptr) *outMessage = message;
    std::unique_ptr<char[]> unclaimed(outMessage == nullptr ? message : nullptr);

    const char* path = firmwarePath != nullptr ? firmwarePath : "";
    char expectedName[256];
    formatExpectedName(TargetDrive, expectedName);
    printChosenFile(expectedName, path);

    const ChosenImage image = chooseImage(path, expectedName, message);
    if (image.refusal != 0) return image.refusal;
    if (image.empty()) return refuseEmptyImage(path, message);
    char driveLabel[sizeof TargetDrive.DriveLabel + 1];
    copyField(driveLabel, TargetDrive.DriveLabel);
    printChosenImage(driveLabel, image);

    return downloadToDrive(driveLabel, image, message);
}
