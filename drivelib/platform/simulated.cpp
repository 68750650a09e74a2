// The simulated backend: a drive model per device number, the handles that reach them, the log of
// everything sent, the virtual clock and, in file mode, the directory the drives live in.
#include "platform/simulated.h"

#include "platform/sim_drive.h"
#include "platform/sim_drive_directory.h"
#include "platform/sim_drive_file.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace cvplatform {
namespace {

// Device numbers run from 0 to 31, one slot each.
constexpr int MaxDevices = 32;
// In C++ this spells the Windows device path form \\.\PHYSICALDRIVE, and the prefix comparison is
// case-sensitive.
constexpr char PathPrefix[] = "\\\\.\\PHYSICALDRIVE";

// Device number of a simulated path, or -1.
int deviceOfPath(const char* path)
{
    if (path == nullptr) return -1;
    // sizeof counts the terminator, so one is taken off.
    const size_t prefix = sizeof PathPrefix - 1;
    if (std::strncmp(path, PathPrefix, prefix) != 0) return -1;
    const char* digits = path + prefix;
    const size_t count = std::strlen(digits);
    // One or two digits, with no leading zero on two. Examples: "...7" gives 7, "...07" and
    // "...123" give -1, "...31" gives 31 and "...32" gives -1.
    if (count == 0 || count > 2 || (count == 2 && digits[0] == '0')) return -1;
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        n = n * 10 + (digits[i] - '0');
    }
    return n < MaxDevices ? n : -1;
}

// The part `part` of every event of the log of one kind.
template <typename T>
std::vector<T> partsOf(const std::vector<SimEvent>& events, SimEvent::Kind kind, T SimEvent::*part)
{
    std::vector<T> out;
    for (const SimEvent& e : events)
        if (e.kind == kind) out.push_back(e.*part);
    return out;
}

// Drive n's lasting changes go to its files in file mode, and nowhere in memory mode.
class KeeperOf final : public SimDriveKeeper {
public:
    KeeperOf(SimDriveDirectory* files, int n) : files_(files), n_(n) {}

    void saveState(const SimulatedDrive& settings, const RuntimeState& runtime) override
    {
        if (files_) files_->saveState(n_, settings, runtime);
    }

    bool saveImageChunk(uint32_t offsetBytes, const uint8_t* data, size_t length) override
    {
        // In memory mode every chunk counts as written, so the model goes on receiving.
        return files_ == nullptr || files_->saveImageChunk(n_, offsetBytes, data, length);
    }

private:
    SimDriveDirectory* files_;
    int n_;
};

}  // namespace

// Every member is read and written only with `mutex` held.
struct SimulatedBackend::State {
    std::mutex mutex;
    std::unique_ptr<SimDriveDirectory> files;  // null: memory only
    std::array<std::optional<SimDriveModel>, MaxDevices> drives;
    std::map<DeviceHandle, int> handles;
    DeviceHandle nextHandle = 1;
    std::vector<SimEvent> events;
    uint64_t clockMs = 0;
    bool realTimePauses = false;
    bool recordData = false;
    bool keepLog = true;
    std::function<void(int, const AtaRequest&)> hook;

    // No bounds check here; every caller checks n against MaxDevices first.
    std::optional<SimDriveModel>& slot(int n) { return drives[static_cast<size_t>(n)]; }

    // Carries out one command on drive n (lock held). Returns the result of sendAta.
    uint32_t execute(int n, AtaRequest& r, char* detail, size_t detailSize)
    {
        std::optional<SimDriveModel>& drive = slot(n);
        // A slot emptied by removeDrive while a handle to it stays open gives ENODEV here.
        if (!drive) return ENODEV;
        // The keeper is built for each command and lives only for this call.
        KeeperOf keeper(files.get(), n);
        return drive->execute(r, detail, detailSize, keeper);
    }
};

SimulatedBackend::SimulatedBackend() : state_(new State) {}

SimulatedBackend::SimulatedBackend(const std::string& directory) : state_(new State)
{
    state_->files.reset(new SimDriveDirectory(directory.empty() ? "." : directory));
    // Each of the 32 slots is loaded, and a file that fails leaves its slot empty, with the
    // problem recorded in the directory's errors.
    for (int n = 0; n < MaxDevices; ++n) state_->slot(n) = state_->files->load(n);
}

SimulatedBackend::~SimulatedBackend() = default;

void SimulatedBackend::setDrive(int n, const SimulatedDrive& drive)
{
    if (n < 0 || n >= MaxDevices) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A drive with files keeps its image in the side file only.
    const SimDriveModel& model = state_->slot(n).emplace(drive, state_->files == nullptr);
    if (state_->files) {
        // The old side file goes first, so the new drive does not show the previous drive's image.
        state_->files->removeImage(n);
        state_->files->saveState(n, model.settings(), model.runtime());
    }
}

void SimulatedBackend::removeDrive(int n)
{
    if (n < 0 || n >= MaxDevices) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Open handles still map to n afterwards; commands sent through them get ENODEV.
    state_->slot(n).reset();
    if (state_->files) state_->files->removeDrive(n);
}

bool SimulatedBackend::hasDrive(int n) const
{
    if (n < 0 || n >= MaxDevices) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->slot(n).has_value();
}

SimulatedDrive SimulatedBackend::drive(int n) const
{
    if (n < 0 || n >= MaxDevices) return SimulatedDrive();
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::optional<SimDriveModel>& model = state_->slot(n);
    return model ? model->settings() : SimulatedDrive();
}

std::vector<uint8_t> SimulatedBackend::downloadedImage(int n) const
{
    if (n < 0 || n >= MaxDevices) return {};
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::optional<SimDriveModel>& model = state_->slot(n);
    if (!model) return {};
    if (!state_->files) return model->image();
    // In file mode the side file is reported only while the state says a download happened, so a
    // leftover file behind "none" is not shown.
    return model->runtime().download == DownloadState::None ? std::vector<uint8_t>()
                                                            : state_->files->readImage(n);
}

std::vector<SimEvent> SimulatedBackend::events() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

std::vector<CommandRecord> SimulatedBackend::commands() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Copies the matching parts under the lock, in log order.
    return partsOf(state_->events, SimEvent::Kind::Command, &SimEvent::command);
}

std::vector<uint32_t> SimulatedBackend::pauses() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return partsOf(state_->events, SimEvent::Kind::Pause, &SimEvent::pauseMs);
}

void SimulatedBackend::clearEvents()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.clear();
}

uint64_t SimulatedBackend::virtualTimeMs() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->clockMs;
}

void SimulatedBackend::setRecordData(bool keep)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->recordData = keep;
}

void SimulatedBackend::setKeepLog(bool keep)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->keepLog = keep;
}

void SimulatedBackend::setRealTimePauses(bool realTime)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->realTimePauses = realTime;
}

bool SimulatedBackend::realTimePauses() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->realTimePauses;
}

void SimulatedBackend::setCommandHook(std::function<void(int, const AtaRequest&)> hook)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hook = std::move(hook);
}

std::vector<std::string> SimulatedBackend::fileErrors() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->files ? state_->files->errors() : std::vector<std::string>();
}

std::string SimulatedBackend::revisionOfImage(const uint8_t* image, size_t length)
{
    return revisionOfSimulatedImage(image, length);
}

bool SimulatedBackend::parseDriveFile(const std::string& text, SimulatedDrive& drive,
                                      std::string& error)
{
    return drivefile::parse(text, drive, nullptr, error);
}

std::string SimulatedBackend::formatDriveFile(const SimulatedDrive& drive)
{
    return drivefile::format(drive);
}

DeviceHandle SimulatedBackend::openDevice(const char* path)
{
    const int n = deviceOfPath(path);
    if (n < 0) return InvalidDeviceHandle;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::optional<SimDriveModel>& model = state_->slot(n);
    // A vanished drive gets no new handles.
    if (!model || model->vanished()) return InvalidDeviceHandle;
    const DeviceHandle h = state_->nextHandle++;
    // Should the counter wrap below 1, it restarts at 1, keeping handles at 1 or above.
    if (state_->nextHandle < 1) state_->nextHandle = 1;
    state_->handles[h] = n;
    return h;
}

uint32_t SimulatedBackend::sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                                   size_t detailSize)
{
    int device = -1;
    std::function<void(int, const AtaRequest&)> hook;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto it = state_->handles.find(handle);
        if (it != state_->handles.end()) device = it->second;
        // The hook is copied under the lock and called after it is released. Because std::mutex is
        // not recursive, this lets a hook call the backend's own methods. An unknown handle
        // reaches the hook as device -1.
        hook = state_->hook;
    }
    if (hook) hook(device, request);

    // Relocks; the device used below is the one found before the hook ran.
    std::lock_guard<std::mutex> lock(state_->mutex);
    SimEvent event;
    CommandRecord& rec = event.command;
    rec.device = device;
    rec.registers = request.registers;
    rec.direction = request.direction;
    rec.length = request.length;
    rec.timeoutSeconds = request.timeoutSeconds;
    // The outgoing data is copied before the command runs, and only when the log is kept and
    // recording data is on.
    if (state_->keepLog && state_->recordData && request.direction == Direction::Out &&
        request.data != nullptr)
        rec.dataOut.assign(request.data, request.data + request.length);
    // An unknown handle gives EBADF and never reaches any drive.
    rec.result = device < 0 ? static_cast<uint32_t>(EBADF)
                            : state_->execute(device, request, detail, detailSize);
    // The result is read before the event is moved into the log.
    const uint32_t result = rec.result;
    if (state_->keepLog) state_->events.push_back(std::move(event));
    return result;
}

void SimulatedBackend::closeDevice(DeviceHandle handle)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handles.erase(handle);
}

bool SimulatedBackend::pause(uint32_t milliseconds)
{
    bool realTime = false;
    {
        // The log keeps the pause as it was asked for; the clock shows how much of it passed.
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Read once, so a change to the setting during the pause does not affect it.
        realTime = state_->realTimePauses;
        if (state_->keepLog) {
            SimEvent event;
            event.kind = SimEvent::Kind::Pause;
            event.pauseMs = milliseconds;
            state_->events.push_back(std::move(event));
        }
    }
    // The clock moves slice by slice, outside the lock: a stop check may look at it.
    return waitInSlices(milliseconds, [this, realTime](uint32_t slice) {
        if (realTime) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->clockMs += slice;
    });
}

void SimulatedBackend::physicalDrivePath(int n, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return;
    // The number is not range-checked, and the output is truncated to outSize. Example: n = 3
    // gives the prefix followed by "3".
    std::snprintf(out, outSize, "%s%d", PathPrefix, n);
}

}  // namespace cvplatform
