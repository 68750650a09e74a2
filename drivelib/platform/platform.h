// The platform layer: the one seam between the drive library and the outside world. Everything
// that touches a device or waits goes through the process-wide Backend below; nothing above this
// layer knows which backend runs (Linux SG_IO for real drives, or simulated drives).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // into `detail` (capacity `detailSize`, always NUL-terminated); when the transport call itself
    // failed and its errno is the result, a backend may describe that failure there in one line
    // the same way; otherwise `detail` is untouched.
    virtual uint32_t sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                             size_t detailSize) = 0;

    // Closes a handle from openDevice (pending I/O is abandoned). Never fails.
    virtual void closeDevice(DeviceHandle handle) = 0;

    // Blocks the calling thread for `milliseconds` (the pauses between commands), or less when
    // the calling thread's stop check (StopCheckScope below) asks to stop: a backend waits through
    // waitInSlices, so the check is asked at least every PauseSliceMs and a stop takes effect
    // within that time. Returns true when the pause ended because a stop was asked for (in its
    // course or at its end): the caller then sends nothing further for the work being stopped.
    // Returns false when the pause ran its full length with no stop asked for. The simulated
    // backend advances a virtual clock instead of sleeping (unless set to real time), so tests
    // never sleep.
    virtual bool pause(uint32_t milliseconds) = 0;

    // Writes the path of physical-drive number n (0..31) into `out` (NUL-terminated, cut to
    // `outSize`). Linux: /dev/sda.. ; simulated: "\\.\PHYSICALDRIVE<n>".
    virtual void physicalDrivePath(int n, char* out, size_t outSize) = 0;
};

// Stopping work that waits. A thread whose work may be abandoned (the drive scan) installs a stop
// check for the span of that work; every pause on that thread asks it and ends early once it
// answers true, so a stop never waits out a drive's slow answers. Threads without a check (the
// firmware update) pause for the full time.
using StopCheck = bool (*)(void* context);

// Installs `check` (asked with `context`) as the calling thread's stop check until the scope
// ends, when the check installed before comes back. A null check means that nothing may cut the
// pauses inside the scope short, whatever an enclosing scope says. Scopes nest; each belongs to
// the thread that made it and must end on that thread.
class StopCheckScope {
public:
    StopCheckScope(StopCheck check, void* context);
    ~StopCheckScope();
    StopCheckScope(const StopCheckScope&) = delete;
    StopCheckScope& operator=(const StopCheckScope&) = delete;

private:
    StopCheck previousCheck_;
    void* previousContext_;
};

// Asks the calling thread's stop check; false when it has none.
bool stopRequested();

// The longest stretch a pause waits without asking the stop check.
constexpr uint32_t PauseSliceMs = 100;

// The waiting rule of every backend's pause: calls `wait` with stretches of at most PauseSliceMs
// that add up to `milliseconds`, asking the calling thread's stop check before each stretch and
// after the last. Returns true as soon as the check answers true (the rest is not waited), false
// when the whole time was waited. Without a stop check the whole time is one stretch.
bool waitInSlices(uint32_t milliseconds, const std::function<void(uint32_t)>& wait);

// The process-wide backend. Chosen once, at first use: the simulated backend when the environment
// variable CVFLASH_SIMULATED_DRIVES names a directory of simulated drives, else Linux SG_IO.
// Simulated drives chosen so pause in real time, as real drives make the user wait, unless
// CVFLASH_SIMULATED_CLOCK is "virtual" (pauses then only advance the virtual clock).
Backend& activeBackend();

// Replaces the process-wide backend and returns the previous one (tests install a simulated
// backend in process; restore the old one afterwards). Not to be called while another thread
// uses the backend.
std::unique_ptr<Backend> installBackend(std::unique_ptr<Backend> backend);

}  // namespace cvplatform
