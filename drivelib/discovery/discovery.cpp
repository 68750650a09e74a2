#include "discovery/discovery.h"

#include "ata/sct.h"
#include "core/byte_order.h"
#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "platform/platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

// ---------------------------------------------------------------------------------------------
// CV_DriveIO
// ---------------------------------------------------------------------------------------------

CV_DriveIO::CV_DriveIO(const char* devicePath) : DeviceName(nullptr), SATA(nullptr)
{
    if (devicePath == nullptr || devicePath[0] == '\0')
        throw CV_Exception::atSite(
            "CV_DriveIO:: %d :: ERROR: Can not initialize the class, empty name supplied.", 40);
    // Refuse rather than cut: a cut path could name another device.
    if (strnlen(devicePath, DevicePathCapacity) >= static_cast<size_t>(DevicePathCapacity))
        throw CV_Exception::atSite(
            "CV_DriveIO:: %d :: ERROR: Can not initialize the class, name too long.", 45);

    DeviceName = new (std::nothrow) char[DevicePathCapacity];
    if (DeviceName == nullptr)
        throw CV_Exception::atSite("CV_DriveIO:: %d :: ERROR: Can not allocate memory.", 50);
    std::memset(DeviceName, 0, DevicePathCapacity);
    std::memcpy(DeviceName, devicePath, std::strlen(devicePath));

    try {
        SATA = new (std::nothrow) CV_SATA(DeviceName);
    } catch (...) {
        delete[] DeviceName;
        DeviceName = nullptr;
        throw;
    }
    if (SATA == nullptr) {
        delete[] DeviceName;
        DeviceName = nullptr;
        throw CV_Exception::atSite("CV_DriveIO:: %d :: ERROR: Can not allocate memory.", 50);
    }
}

CV_DriveIO::~CV_DriveIO()
{
    delete[] DeviceName;
    delete SATA;
}

// ---------------------------------------------------------------------------------------------
// IDENTIFY text steps
// ---------------------------------------------------------------------------------------------

void swapIdentifyBytes(const uint8_t in[512], uint8_t out[512])
{
    std::memset(out, 0, 512);
    for (int k = 0; k < 256; ++k) {
        out[2 * k] = in[2 * k + 1];
        out[2 * k + 1] = in[2 * k];
    }
}

void blankNonPrintable(const uint8_t in[512], uint8_t out[512])
{
    std::memcpy(out, in, 512);
    for (int i = 0; i < 512; ++i) {
        const uint8_t c = out[i];
        if (c != 0x00 && (c < 0x20 || c > 0x7E)) out[i] = 0x20;
    }
}

// ---------------------------------------------------------------------------------------------
// discoverDrives
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int SerialOffset = 20, SerialLength = 20;
constexpr int FirmwareOffset = 46, FirmwareLength = 8;
constexpr int ModelOffset = 54, ModelLength = 40;
constexpr int CapacityOffset = 200;
constexpr int ConfigIdLength = 8;

// Copies a fixed run of characters into a zeroed text field; the field stays NUL-terminated.
template <size_t FieldSize>
void copyRun(char (&field)[FieldSize], const uint8_t* run, size_t length)
{
    static_assert(FieldSize > 0, "text field");
    std::memset(field, 0, FieldSize);
    std::memcpy(field, run, length < FieldSize - 1 ? length : FieldSize - 1);
}

void printSummary(const DriveRecord& record)
{
    const char* const hyphens40 = "----------------------------------------\n";
    std::printf("%s", hyphens40);
    std::printf("           Label = %s\n", record.DriveLabel);
    std::printf("      Serial No. = %s\n", record.SerialNumber);
    std::printf("     FW Revision = %s\n", record.FirmwareRevision);
    std::printf("       Model No. = %s\n", record.ModelNumber);
    std::printf("          OEM ID = %u\n", record.OEMID);
    std::printf("     Customer ID = %u\n", record.CustomerID);
    std::printf("       CONFIG ID = %s\n", record.ConfigID);
    std::printf(" MB Raw Capacity = %" PRIu64 "\n", record.RawCapacityMB);
    std::printf("%s", hyphens40);
}

// Fills one record from the drive's answers. Both answers come from outside: every field is
// copied with its fixed length into a zeroed field, so nothing reads or writes past a buffer.
// Returns false, with the record zero again, when the scan was asked to stop on the way: the
// drive then gets no further command.
bool describeDrive(CV_SATA* sata, const char* path, DriveRecord& record)
{
    std::memset(&record, 0, sizeof record);

    DiagInfo info;
    std::memset(&info, 0, sizeof info);
    (void)GetDiagInfo(sata, &info);  // a failure leaves the answer all zero
    if (cvplatform::stopRequested()) {
        std::memset(&record, 0, sizeof record);
        return false;
    }

    std::memcpy(record.DriveLabel, path, strnlen(path, sizeof record.DriveLabel - 1));
    record.OEMID = readLe32(info.bytes + DiagOemIdOffset);
    record.CustomerID = readLe32(info.bytes + DiagCustomerIdOffset);
    std::memcpy(record.ConfigID, info.bytes + DiagConfigIdOffset, ConfigIdLength);

    uint8_t identify[512];
    uint8_t swapped[512];
    uint8_t text[512];
    (void)Identify(sata, identify);  // a failure leaves the block all zero
    swapIdentifyBytes(identify, swapped);
    blankNonPrintable(swapped, text);

    copyRun(record.SerialNumber, text + SerialOffset, SerialLength);
    copyRun(record.ModelNumber, text + ModelOffset, ModelLength);
    copyRun(record.FirmwareRevision, text + FirmwareOffset, FirmwareLength);
    // Sectors of 512 bytes counted in MiB, from the block as the drive sent it.
    record.RawCapacityMB = readLe64(identify + CapacityOffset) >> 11;
    return true;
}

}  // namespace

int discoverDrives(CV_DriveDiscoveryList* list, DiscoveryStopCheck shouldStop, void* context)
{
    std::memset(list, 0, sizeof *list);
    cvplatform::Backend& backend = cvplatform::activeBackend();

    // The stop check also cuts the pauses of the drive queries short (a drive that never answers
    // would otherwise hold a stopped scan for seconds). Without one of its own, discovery keeps
    // whatever check its thread already has.
    std::optional<cvplatform::StopCheckScope> stopScope;
    if (shouldStop != nullptr) stopScope.emplace(shouldStop, context);

    for (int n = 0; n < MaxDeviceNumbers; ++n) {
        // A full list takes no further drive: the remaining devices get nothing, not even the
        // open that proves they exist.
        if (list->Count >= MaxDiscoveredDrives) break;
        if (cvplatform::stopRequested()) break;

        char name[DevicePathCapacity];
        std::memset(name, 0, sizeof name);
        backend.physicalDrivePath(n, name, sizeof name);
        name[sizeof name - 1] = '\0';
        // A path that DriveLabel cannot hold whole could not be used to reach the drive later.
        if (strnlen(name, sizeof name) >= sizeof list->Drives[0].DriveLabel) continue;

        // The open only proves that the device exists; every command opens it again.
        const cvplatform::DeviceHandle probe = backend.openDevice(name);
        if (probe == cvplatform::InvalidDeviceHandle) continue;
        backend.closeDevice(probe);

        std::unique_ptr<CV_DriveIO> drive(new CV_DriveIO(name));
        if (diagnosticsOn(DiagConsoleDetails)) std::printf("Inspecting physical drive: %s\n", name);

        if (isSupportedController(drive->SATA) == 0)
            continue;  // also the end of a query that a stop cut short: the loop ends next
        if (cvplatform::stopRequested()) break;

        DriveRecord& record = list->Drives[list->Count];
        if (!describeDrive(drive->SATA, name, record)) break;
        printSummary(record);
        ++list->Count;
    }
    return 0;
}
