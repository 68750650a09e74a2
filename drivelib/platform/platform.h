// The platform layer: the one seam between the drive library and the outside world. Everything
// that touches a device or waits goes through the process-wide Backend below; nothing above this
// layer knows which backend runs (Linux SG_IO for real drives, or simulated drives).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cvplatform {

// Direction of a command's data phase.
enum class Direction { None, In, Out };

// The seven task-file registers that go to the drive. The high-order (48-bit) task file is never
// sent: it always goes out as zero.
struct AtaTaskFile {
    uint8_t feature = 0;
    uint8_t sectorCount = 0;
    uint8_t lbaLow = 0;
    uint8_t lbaMid = 0;
    uint8_t lbaHigh = 0;
    uint8_t device = 0;
    uint8_t command = 0;
};

// One ATA command as the backend carries it.
struct AtaRequest {
    AtaTaskFile registers;
    Direction direction = Direction::None;
    // In: `length` bytes the drive's data is written to (only when the command succeeds).
    // Out: `length` bytes sent to the drive. None: length may be non-zero but no data moves.
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
};

using DeviceHandle = int;
constexpr DeviceHandle InvalidDeviceHandle = -1;

// The backend contract. Every operation is synchronous and runs on the calling thread; a backend
// must accept calls from any thread (one drive is used by one thread at a time, but a scan thread
// and a test thread may use the backend at once).
class Backend {
public:
    virtual ~Backend() = default;

    // Opens the device at `path` for ATA pass-through. Called before every single command (and by
    // discovery once per device number to see whether it exists). Returns a handle, or
    // InvalidDeviceHandle when the device does not exist or cannot be opened.
    virtual DeviceHandle openDevice(const char* path) = 0;

    // Sends one command on an open handle and waits for it. Returns 0 when the drive carried it
    // out (for Direction::In the data is then in request.data), otherwise a non-zero error number:
    // an errno of the transport, or a result code of the CV_SG_DEVICE_/CV_SG_HOST_/CV_SG_DRIVER_
    // families. For 0x11000001 (CHECK CONDITION) the decoded sense is written as one line of text
    // into `detail` (capacity `detailSize`, always NUL-terminated); otherwise `detail` is untouched.
    virtual uint32_t sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                             size_t detailSize) = 0;

    // Closes a handle from openDevice (pending I/O is abandoned). Never fails.
    virtual void closeDevice(DeviceHandle handle) = 0;

    // Blocks the calling thread for `milliseconds` (the pauses between commands). The simulated
    // backend advances a virtual clock instead, so tests never sleep.
    virtual void pause(uint32_t milliseconds) = 0;

    // Writes the path of physical-drive number n (0..31) into `out` (NUL-terminated, cut to
    // `outSize`). Linux: /dev/sda.. ; simulated: "\\.\PHYSICALDRIVE<n>".
    virtual void physicalDrivePath(int n, char* out, size_t outSize) = 0;
};

// The process-wide backend. Chosen once, at first use: the simulated backend when the environment
// variable CVFLASH_SIMULATED_DRIVES names a directory of simulated drives, else Linux SG_IO.
Backend& activeBackend();

// Replaces the process-wide backend and returns the previous one (tests install a simulated
// backend in process; restore the old one afterwards). Not to be called while another thread
// uses the backend.
std::unique_ptr<Backend> installBackend(std::unique_ptr<Backend> backend);

}  // namespace cvplatform
