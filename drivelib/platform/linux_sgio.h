// The Linux backend for real drives: each ATA command is one SG_IO ioctl carrying an ATA
// PASS-THROUGH(16) CDB to the whole-disk node /dev/sdX. No kernel header leaks out of here: the
// ioctl is reached through a replaceable function so the CDB and the outcome mapping can be tested
// without a device.
#pragma once
#include "platform/platform.h"

#include <functional>

namespace cvplatform {

class LinuxSgioBackend : public Backend {
public:
    // Stands in for ioctl(2): returns 0 or -1 with errno set. `request` is SG_IO and `argument`
    // points at the sg_io_hdr of the command.
    using IoctlFunction = std::function<int(int fd, unsigned long request, void* argument)>;

    LinuxSgioBackend();  // the real ioctl
    explicit LinuxSgioBackend(IoctlFunction ioctlFunction);

    // Opens the node O_RDWR | O_NONBLOCK | O_CLOEXEC; InvalidDeviceHandle when it does not exist
    // or may not be opened.
    DeviceHandle openDevice(const char* path) override;

    // One SG_IO ioctl. Returns 0, the errno of a failed ioctl, or the CV_SG_DEVICE_ (SCSI status),
    // CV_SG_HOST_ (host status) or CV_SG_DRIVER_ (driver status) code of a failed command; with
    // CHECK CONDITION the sense data goes into `detail` as one line, and when the ioctl itself
    // fails, a line that names its errno ("SG_IO failed: Input/output error (errno 5)", with a
    // hint for the common ones). Data of a read reaches request.data only when the command
    // succeeded.
    uint32_t sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                     size_t detailSize) override;

    void closeDevice(DeviceHandle handle) override;
    bool pause(uint32_t milliseconds) override;

    // /dev/sd + letters: 0 → sda, 25 → sdz, 26 → sdaa, 31 → sdaf.
    void physicalDrivePath(int n, char* out, size_t outSize) override;

private:
    IoctlFunction ioctl_;
};

// Result code of a completed SG_IO exchange from its three status bytes and its sense data: 0 when
// the command succeeded, else the code of the first failing layer (SCSI status, host, driver). For
// CHECK CONDITION `detail` receives the decoded sense.
uint32_t sgioOutcome(uint8_t scsiStatus, uint16_t hostStatus, uint16_t driverStatus,
                     const uint8_t* sense, size_t senseLength, char* detail, size_t detailSize);

}  // namespace cvplatform
