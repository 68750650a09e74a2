// ATA commands to real drives through the Linux SCSI generic SG_IO ioctl and the kernel's
// SCSI/ATA translation (libata, or a USB bridge that implements it). Needs CAP_SYS_RAWIO: without
// it the ioctl fails with EPERM, which the library treats like a missing device.
#include "platform/linux_sgio.h"

#include "ata/ata_codes.h"
#include "core/errors.h"
#include "platform/sense_text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace cvplatform {
namespace {

// SCSI status → CV_SG_DEVICE_ code. Anything but GOOD fails: even CONDITION MET and the
// intermediate statuses say the command did not simply complete.
uint32_t deviceCode(uint8_t status)
{
    switch (status) {
        case 0x02: return CV_SG_DEVICE_BASE + 1;  // CHECK CONDITION
        case 0x04: return CV_SG_DEVICE_BASE + 2;  // CONDITION MET
        case 0x08: return CV_SG_DEVICE_BASE + 3;  // BUSY
        case 0x10: return CV_SG_DEVICE_BASE + 4;  // INTERMEDIATE
        case 0x14: return CV_SG_DEVICE_BASE + 5;  // INTERMEDIATE-CONDITION MET
        case 0x18: return CV_SG_DEVICE_BASE + 6;  // RESERVATION CONFLICT
        case 0x22: return CV_SG_DEVICE_BASE + 7;  // COMMAND TERMINATED
        case 0x28:
            return CV_SG_DEVICE_BASE + 8;  // TASK SET FULL
        // ACA ACTIVE, TASK ABORTED, ...: the command was ended.
        default: return CV_SG_DEVICE_BASE + 7;
    }
}

// The CV_SG_HOST_ and CV_SG_DRIVER_ families count their low digits in decimal written as hex.
uint32_t decimalAsHex(unsigned value) { return ((value / 10) << 4) | (value % 10); }

// What the user can do about the errors a pass-through call meets in practice; nullptr when
// the system's text says all there is.
const char* ioctlFailureHint(int error)
{
    switch (error) {
        case EIO: return "check the disk's cable, power and USB bridge";
        case EPERM:
        case EACCES: return "run as root or grant CAP_SYS_RAWIO";
        case ENODEV:
        case ENXIO: return "the disk is gone; reconnect it and scan again";
        case EBUSY: return "the disk is busy; try again when nothing else uses it";
        default: return nullptr;
    }
}

// The one line that says why the ioctl itself failed, e.g. "SG_IO failed: Input/output error
// (errno 5)". strerrordesc_np, not strerror: updates run on a worker thread, and its text is
// the same whatever the locale.
void describeIoctlFailure(int error, char* detail, size_t detailSize)
{
    if (detail == nullptr || detailSize == 0) return;
    const char* description = strerrordesc_np(error);
    const char* hint = ioctlFailureHint(error);
    std::snprintf(detail, detailSize, "SG_IO failed: %s (errno %d)%s%s",
                  description != nullptr ? description : "unknown error", error,
                  hint != nullptr ? "; " : "", hint != nullptr ? hint : "");
}

}  // namespace

uint32_t sgioOutcome(uint8_t scsiStatus, uint16_t hostStatus, uint16_t driverStatus,
                     const uint8_t* sense, size_t senseLength, char* detail, size_t detailSize)
{
    const uint8_t status = scsiStatus & 0x7E;
    if (status == 0x02) {
        // With ck_cond clear the translation layer reports sense only for a failed command, but
        // some bridges add a NO SENSE / RECOVERED ERROR report to a good one: that is a success
        // when the drive's own status shows neither ERR nor DF. Not so in older libata's fixed
        // layout: that kernel writes it only for a command that failed (with ck_cond clear), and
        // a failure the host saw (a timeout, a protocol violation) can leave a status without
        // ERR and a RECOVERED ERROR key behind.
        const SenseSummary s = decodeSense(sense, senseLength);
        if (s.recognised && (s.senseKey == 0x00 || s.senseKey == 0x01) && s.hasAta &&
            s.layout != AtaRegisterLayout::FixedLegacy &&
            (s.ataStatus & (AtaStatusErr | AtaStatusDeviceFault)) == 0)
            return 0;
        formatSenseText(sense, senseLength, detail, detailSize);
        return deviceCode(status);
    }
    if (status != 0) return deviceCode(status);
    if (hostStatus != 0) {
        // DID_NO_CONNECT (1) .. DID_SOFT_ERROR (11); later host codes count as an internal error.
        return hostStatus <= 11 ? CV_SG_HOST_BASE + decimalAsHex(hostStatus) : CV_SG_HOST_BASE + 7;
    }
    const unsigned driver = driverStatus & 0x0F;
    if (driver >= 1 && driver <= 7) return CV_SG_DRIVER_BASE + driver;
    if (driver > 8) return CV_SG_DRIVER_BASE + 4;  // DRIVER_ERROR
    return 0;  // 0, or DRIVER_SENSE alone
}

LinuxSgioBackend::LinuxSgioBackend()
    : ioctl_([](int fd, unsigned long request, void* argument) {
          return ::ioctl(fd, request, argument);
      })
{
}

LinuxSgioBackend::LinuxSgioBackend(IoctlFunction ioctlFunction) : ioctl_(std::move(ioctlFunction))
{
}

DeviceHandle LinuxSgioBackend::openDevice(const char* path)
{
    if (path == nullptr || path[0] == '\0') return InvalidDeviceHandle;
    const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : InvalidDeviceHandle;
}

uint32_t LinuxSgioBackend::sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                                   size_t detailSize)
{
    const AtaTaskFile& t = request.registers;
    // Data moves only with a direction and a length; otherwise the command goes out as non-data
    // (the kernel rejects a data direction whose CDB says "no transfer length").
    const bool moves = request.direction != Direction::None && request.length > 0;
    if (moves && request.data == nullptr) return CV_SATA_INVALID_PARM_SPECIFIED_ERROR;
    const bool in = moves && request.direction == Direction::In;

    uint8_t cdb[16] = {};
    cdb[0] = 0x85;
    if (!moves) {
        cdb[1] = PassThroughNonData << 1;
        cdb[2] = 0x00;
    } else if (in) {
        cdb[1] = PassThroughPioDataIn << 1;
        cdb[2] = 0x0E;  // t_dir from device, byt_blok, t_length in the count field
    } else {
        cdb[1] = PassThroughPioDataOut << 1;
        cdb[2] = 0x06;  // t_dir to device, byt_blok, t_length in the count field
    }
    cdb[4] = t.feature;
    cdb[6] = t.sectorCount;
    cdb[8] = t.lbaLow;
    cdb[10] = t.lbaMid;
    cdb[12] = t.lbaHigh;
    cdb[13] = t.device;
    cdb[14] = t.command;

    // A read lands in a bounce buffer first, so a failed command leaves the caller's data as it was.
    uint8_t* bounce = nullptr;
    if (in) {
        bounce = new (std::nothrow) uint8_t[request.length];
        if (bounce == nullptr) return CV_SATA_LOW_MEMORY_ERROR;
        std::memset(bounce, 0, request.length);
    }

    uint8_t sense[64] = {};
    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof cdb;
    hdr.cmdp = cdb;
    hdr.mx_sb_len = sizeof sense;
    hdr.sbp = sense;
    hdr.dxfer_direction = !moves ? SG_DXFER_NONE : (in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
    hdr.dxfer_len = moves ? request.length : 0;
    hdr.dxferp =
        !moves ? nullptr : (in ? static_cast<void*>(bounce) : static_cast<void*>(request.data));
    const uint64_t timeoutMs = static_cast<uint64_t>(request.timeoutSeconds) * 1000;
    hdr.timeout = timeoutMs > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(timeoutMs);

    uint32_t result;
    errno = 0;
    if (ioctl_(handle, SG_IO, &hdr) != 0) {
        const int error = errno != 0 ? errno : EIO;
        result = static_cast<uint32_t>(error);
        describeIoctlFailure(error, detail, detailSize);
    } else {
        size_t senseLength = hdr.sb_len_wr;
        if (senseLength > sizeof sense) senseLength = sizeof sense;
        result = sgioOutcome(hdr.status, hdr.host_status, hdr.driver_status, sense, senseLength,
                             detail, detailSize);
    }
    if (result == 0 && in) std::memcpy(request.data, bounce, request.length);
    delete[] bounce;
    return result;
}

void LinuxSgioBackend::closeDevice(DeviceHandle handle)
{
    if (handle >= 0) ::close(handle);
}

bool LinuxSgioBackend::pause(uint32_t milliseconds)
{
    return waitInSlices(milliseconds, [](uint32_t slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    });
}

void LinuxSgioBackend::physicalDrivePath(int n, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return;
    if (n < 0) {
        out[0] = '\0';
        return;
    }
    // Bijective base 26, like the kernel names disks: a..z, aa..az, ba..
    char letters[8];
    size_t count = 0;
    unsigned v = static_cast<unsigned>(n) + 1;
    while (v > 0 && count < sizeof letters) {
        --v;
        letters[count++] = static_cast<char>('a' + v % 26);
        v /= 26;
    }
    char name[16] = {};
    for (size_t i = 0; i < count; ++i) name[i] = letters[count - 1 - i];
    std::snprintf(out, outSize, "/dev/sd%s", name);
}

}  // namespace cvplatform
