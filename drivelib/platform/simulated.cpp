// Simulated drives: each answers IDENTIFY, the vendor SCT exchange, DOWNLOAD MICROCODE mode 3 and
// DEVICE RESET the way a drive behind a SCSI/ATA translation layer would, with its faults, a log of
// everything it was sent and a virtual clock. In file mode each drive lives in a small text file
// that is rewritten only when its state changes meaningfully; the image being received goes to a
// side file, chunk by chunk, so a 32 MiB download costs 1,024 small positioned writes.
#include "platform/simulated.h"

#include "ata/ata_codes.h"
#include "core/byte_order.h"
#include "core/errors.h"
#include "core/file_helpers.h"
#include "firmware/crc32.h"
#include "platform/sense_text.h"
#include "platform/sim_drive_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace cvplatform {
namespace {

constexpr int maxDevices = 32;
constexpr char pathPrefix[] = "\\\\.\\PHYSICALDRIVE";

struct DriveSlot {
    bool present = false;
    SimulatedDrive drive;
    RuntimeState runtime;
    // Not persisted: counters of this process.
    int statusReads = 0;             // SCT status reads since the last request
    std::vector<uint8_t> image;      // bytes of the current (or last) download
    uint32_t nextSector = 0;         // where the next chunk must start
    int chunkIndex = 0;              // chunks accepted or refused since offset 0
    int commandCount = 0;
    std::vector<int> faultMatches;   // per entry of drive.faults
};

// Every answer the drive gives is one sector.
using SectorBlock = std::array<uint8_t, AtaSectorBytes>;

// ATA strings: blank-padded, first character of each pair in the high byte of the word.
void putAtaString(uint8_t* block, int firstWord, int words, const std::string& text)
{
    const size_t chars = static_cast<size_t>(words) * 2;
    for (size_t i = 0; i < chars; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        block[static_cast<size_t>(firstWord) * 2 + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

SectorBlock identifyBlock(const SimulatedDrive& d)
{
    SectorBlock b{};
    if (d.identifyData.size() == AtaSectorBytes) {
        std::copy(d.identifyData.begin(), d.identifyData.end(), b.begin());
        return b;
    }
    writeLe16(&b[0], 0x0040);                       // fixed, non-removable
    putAtaString(b.data(), 10, 10, d.serial);
    putAtaString(b.data(), 23, 4, d.firmwareRevision);
    putAtaString(b.data(), 27, 20, d.model);
    writeLe16(&b[49 * 2], 0x0200);                  // LBA supported
    writeLe32(&b[60 * 2], static_cast<uint32_t>(std::min<uint64_t>(d.sectors, 0x0FFFFFFF)));
    writeLe16(&b[83 * 2], 0x4401);                  // 48-bit addressing, DOWNLOAD MICROCODE
    writeLe16(&b[86 * 2], 0x0401);
    writeLe32(&b[100 * 2], static_cast<uint32_t>(d.sectors));
    writeLe32(&b[102 * 2], static_cast<uint32_t>(d.sectors >> 32));
    b[510] = 0xA5;                                // integrity word: signature and checksum
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    b[511] = static_cast<uint8_t>(0x100 - sum);
    return b;
}

SectorBlock diagInfoBlock(const SimulatedDrive& d)
{
    SectorBlock b{};
    writeLe32(&b[8], d.oemId);
    writeLe32(&b[12], d.customerId);
    for (size_t i = 0; i < 8 && i < d.configId.size(); ++i)
        b[16 + i] = static_cast<uint8_t>(d.configId[i]);
    std::copy(d.controllerFamily.begin(), d.controllerFamily.end(), b.begin() + 240);
    return b;
}

SectorBlock sctStatusBlock(const DriveSlot& slot)
{
    const SimulatedDrive& d = slot.drive;
    SectorBlock b{};
    writeLe16(&b[0], d.sctFormatVersion);
    writeLe16(&b[2], d.sctVersion);
    if (slot.runtime.sctRequest) {
        const bool ready = d.sctReadyAtTry > 0 && slot.statusReads >= d.sctReadyAtTry;
        // Read k (from 1) shows the base status plus k - 1 steps, wrapping at 16 bits.
        const int earlierReads = slot.statusReads > 0 ? slot.statusReads - 1 : 0;
        const uint16_t busyStatus = static_cast<uint16_t>(
            d.sctExtendedStatus + static_cast<uint32_t>(earlierReads) * d.sctExtendedStatusStep);
        b[10] = ready ? 0 : 1;
        writeLe16(&b[14], ready ? 0 : busyStatus);
        writeLe16(&b[16], d.sctActionCode);
        writeLe16(&b[18], d.sctFunctionCode);
    }
    // Without a request the block names no action: the vendor query cannot have finished.
    return b;
}

// The error of a failed call that may leave errno unset (a short fwrite).
int lastError()
{
    return errno != 0 ? errno : EIO;
}

// Why a file operation failed, for a message: "cannot read: ..." or "cannot write: ...".
std::string fileFailure(const char* action, int error)
{
    return std::string(action) + ": " +
           (error == EINVAL ? "not a regular file" : std::strerror(error));
}

// Reads a drive's file whole. The files live in a directory a user names, so a pipe, device or
// directory there is refused without waiting on it (and a link to an endless device is never
// read). `why` stays empty when there is no file at all, and says what went wrong otherwise.
bool readFile(const std::string& path, std::string& out, std::string* why = nullptr)
{
    if (why) why->clear();
    uint64_t size = 0;
    const int fd = openRegularFileForReading(path.c_str(), &size);
    if (fd < 0) {
        if (why && errno != ENOENT && errno != ENOTDIR) *why = fileFailure("cannot read", errno);
        return false;
    }
    out.clear();
    char buf[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) error = errno;
            break;
        }
    }
    ::close(fd);
    if (error != 0 && why) *why = fileFailure("cannot read", error);
    return error == 0;
}

// Opens one of the simulator's own files in the drive directory for writing, through the same
// checks: `create` empties (or makes) it, otherwise it is updated in place.
FILE* openForWriting(const std::string& path, bool create)
{
    const int fd = openRegularFileForWriting(path.c_str(), create);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
}

// Device number of a simulated path, or -1.
int deviceOfPath(const char* path)
{
    if (path == nullptr) return -1;
    const size_t prefix = sizeof pathPrefix - 1;
    if (std::strncmp(path, pathPrefix, prefix) != 0) return -1;
    const char* digits = path + prefix;
    const size_t count = std::strlen(digits);
    if (count == 0 || count > 2 || (count == 2 && digits[0] == '0')) return -1;
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        n = n * 10 + (digits[i] - '0');
    }
    return n < maxDevices ? n : -1;
}

uint32_t abortCommand(char* detail, size_t detailSize)
{
    uint8_t sense[22];
    const size_t length = buildAbortSense(sense);
    formatSenseText(sense, length, detail, detailSize);
    return CV_SG_DEVICE_CHECK_CONDITION_ERROR;
}

}  // namespace

struct SimulatedBackend::State {
    std::mutex mutex;
    std::string directory;   // empty: memory only
    std::array<DriveSlot, maxDevices> drives;
    std::map<DeviceHandle, int> handles;
    DeviceHandle nextHandle = 1;
    std::vector<SimEvent> events;
    uint64_t clockMs = 0;
    bool realTimePauses = false;
    bool recordData = false;
    bool keepLog = true;
    std::function<void(int, const AtaRequest&)> hook;
    std::vector<std::string> fileErrors;

    bool fileMode() const { return !directory.empty(); }
    std::string statePath(int n) const { return directory + "/PHYSICALDRIVE" + std::to_string(n); }
    std::string imagePath(int n) const { return statePath(n) + ".image"; }

    void noteFileError(const std::string& path, const std::string& why)
    {
        fileErrors.push_back(path + ": " + why);
    }

    // Rewrites the small state file (through a temporary file and a rename, so a crash leaves
    // either the old or the new state).
    void writeState(int n)
    {
        if (!fileMode()) return;
        const DriveSlot& slot = drives[static_cast<size_t>(n)];
        const std::string text = drivefile::formatWithState(slot.drive, slot.runtime);
        const std::string path = statePath(n);
        const std::string temp = path + ".tmp";
        FILE* f = openForWriting(temp, true);
        const bool opened = f != nullptr;
        int error = opened ? 0 : lastError();
        if (opened) {
            if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) error = lastError();
            if (std::fclose(f) != 0 && error == 0) error = lastError();
            if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = lastError();
        }
        if (error != 0) {
            // Only a temporary file of our own making is removed; whatever else sits under its
            // name (a pipe, a directory) is left alone.
            if (opened) std::remove(temp.c_str());
            noteFileError(path, fileFailure("cannot write", error));
        }
    }

    void writeImageChunk(int n, uint32_t offsetBytes, const uint8_t* data, size_t length)
    {
        if (!fileMode()) return;
        const std::string path = imagePath(n);
        FILE* f = openForWriting(path, offsetBytes == 0);
        int error = f != nullptr ? 0 : lastError();
        if (f) {
            if (std::fseek(f, static_cast<long>(offsetBytes), SEEK_SET) != 0 ||
                std::fwrite(data, 1, length, f) != length)
                error = lastError();
            if (std::fclose(f) != 0 && error == 0) error = lastError();
        }
        if (error != 0) noteFileError(path, fileFailure("cannot write", error));
    }

    void load()
    {
        for (int n = 0; n < maxDevices; ++n) {
            const std::string path = statePath(n);
            std::string text;
            std::string why;
            if (!readFile(path, text, &why)) {
                // No file: no drive. A file that is there but cannot be read is named, like one
                // that does not parse, or the drive just seems missing.
                if (!why.empty()) noteFileError(path, why);
                continue;
            }
            DriveSlot& slot = drives[static_cast<size_t>(n)];
            std::string error;
            if (!drivefile::parse(text, slot.drive, &slot.runtime, error)) {
                noteFileError(path, error);
                slot = DriveSlot();
                continue;
            }
            slot.present = true;
            slot.faultMatches.assign(slot.drive.faults.size(), 0);
            if (slot.runtime.download != DownloadState::None) {
                std::string bytes;
                if (readFile(imagePath(n), bytes)) {
                    slot.image.assign(bytes.begin(), bytes.end());
                } else if (slot.runtime.download == DownloadState::Receiving) {
                    slot.runtime.download = DownloadState::None;  // nothing received after all
                }
                slot.nextSector = static_cast<uint32_t>(slot.image.size() / AtaSectorBytes);
            }
        }
    }

    void setRuntime(int n, bool sctRequest, DownloadState download)
    {
        RuntimeState& rt = drives[static_cast<size_t>(n)].runtime;
        if (rt.sctRequest == sctRequest && rt.download == download) return;
        rt.sctRequest = sctRequest;
        rt.download = download;
        writeState(n);
    }

    // Carries out one command on drive n (lock held). Returns the result of sendAta.
    uint32_t execute(int n, AtaRequest& r, char* detail, size_t detailSize);
    uint32_t download(int n, AtaRequest& r, char* detail, size_t detailSize);
};

namespace {

// Hands `answer` to a data-in request (zeros behind it), or refuses a request that cannot take it.
bool answerIn(AtaRequest& r, const uint8_t* answer, size_t length)
{
    if (r.direction != Direction::In || r.data == nullptr || r.length < length) return false;
    std::memcpy(r.data, answer, length);
    std::memset(r.data + length, 0, r.length - length);
    return true;
}

bool faultMatches(const CommandFault& f, const AtaTaskFile& t)
{
    return f.command == t.command && (f.feature < 0 || f.feature == t.feature) &&
           (f.lbaLow < 0 || f.lbaLow == t.lbaLow);
}

}  // namespace

uint32_t SimulatedBackend::State::execute(int n, AtaRequest& r, char* detail, size_t detailSize)
{
    DriveSlot& slot = drives[static_cast<size_t>(n)];
    const SimulatedDrive& d = slot.drive;
    if (!slot.present) return ENODEV;
    if (d.vanishAfterCommands >= 0 && slot.commandCount >= d.vanishAfterCommands) return ENODEV;
    ++slot.commandCount;

    slot.faultMatches.resize(d.faults.size(), 0);
    for (size_t i = 0; i < d.faults.size(); ++i) {
        const CommandFault& f = d.faults[i];
        if (!faultMatches(f, r.registers)) continue;
        ++slot.faultMatches[i];
        if (f.occurrence == 0 || slot.faultMatches[i] == f.occurrence) {
            if (f.error == CV_SG_DEVICE_CHECK_CONDITION_ERROR) return abortCommand(detail, detailSize);
            return f.error;
        }
    }

    const AtaTaskFile& t = r.registers;
    switch (t.command) {
    case AtaIdentifyDevice: {
        const auto block = identifyBlock(d);
        return answerIn(r, block.data(), block.size()) ? 0 : abortCommand(detail, detailSize);
    }
    case AtaSmart: {
        if (t.lbaMid != SmartLbaMid || t.lbaHigh != SmartLbaHigh) return abortCommand(detail, detailSize);
        if (t.feature == SmartWriteLog && t.lbaLow == SctCommandStatusLog) {
            if (r.direction != Direction::Out || r.data == nullptr || r.length < AtaSectorBytes)
                return abortCommand(detail, detailSize);
            const uint16_t action = readLe16(r.data);
            slot.statusReads = 0;
            setRuntime(n, action == SctVendorActionCode, slot.runtime.download);
            return 0;
        }
        if (t.feature == SmartReadLog && t.lbaLow == SctCommandStatusLog) {
            if (slot.runtime.sctRequest) ++slot.statusReads;
            const auto block = sctStatusBlock(slot);
            return answerIn(r, block.data(), block.size()) ? 0 : abortCommand(detail, detailSize);
        }
        if (t.feature == SmartReadLog && t.lbaLow == SctDataLog) {
            const auto block = diagInfoBlock(d);
            return answerIn(r, block.data(), block.size()) ? 0 : abortCommand(detail, detailSize);
        }
        return abortCommand(detail, detailSize);
    }
    case AtaDownloadMicrocode:
        return download(n, r, detail, detailSize);
    case AtaDeviceReset: {
        // A complete download becomes the running firmware; the SCT exchange starts afresh.
        slot.statusReads = 0;
        if (slot.runtime.download == DownloadState::Receiving && !slot.image.empty()) {
            slot.drive.firmwareRevision = revisionOfImage(slot.image.data(), slot.image.size());
            slot.runtime.download = DownloadState::Applied;
            slot.runtime.sctRequest = false;
            writeState(n);
        } else {
            setRuntime(n, false, slot.runtime.download);
        }
        if (r.direction == Direction::In && r.data != nullptr) std::memset(r.data, 0, r.length);
        return 0;
    }
    default:
        return abortCommand(detail, detailSize);
    }
}

uint32_t SimulatedBackend::State::download(int n, AtaRequest& r, char* detail, size_t detailSize)
{
    DriveSlot& slot = drives[static_cast<size_t>(n)];
    const AtaTaskFile& t = r.registers;
    const uint32_t sectors = static_cast<uint32_t>(t.sectorCount) | (static_cast<uint32_t>(t.lbaLow) << 8);
    const uint32_t offset = static_cast<uint32_t>(t.lbaMid) | (static_cast<uint32_t>(t.lbaHigh) << 8);
    auto refuse = [&] {
        setRuntime(n, slot.runtime.sctRequest, DownloadState::Aborted);
        return abortCommand(detail, detailSize);
    };
    if (t.feature != DownloadWithOffsetsFeature) return abortCommand(detail, detailSize);
    if (offset == 0) {
        // A new download; what an earlier one left behind is forgotten.
        slot.image.clear();
        slot.nextSector = 0;
        slot.chunkIndex = 0;
        setRuntime(n, slot.runtime.sctRequest, DownloadState::Receiving);
    }
    const int chunk = slot.chunkIndex++;
    if (sectors == 0 || r.direction != Direction::Out || r.data == nullptr ||
        r.length != sectors * AtaSectorBytes)
        return refuse();
    if (slot.runtime.download != DownloadState::Receiving || offset != slot.nextSector)
        return refuse();
    if (chunk == slot.drive.abortChunk) return refuse();

    // Chunks arrive in order (checked above), so each one extends the image at its end.
    const size_t at = static_cast<size_t>(offset) * AtaSectorBytes;
    slot.image.insert(slot.image.end(), r.data, r.data + r.length);
    writeImageChunk(n, static_cast<uint32_t>(at), r.data, r.length);
    slot.nextSector = offset + sectors;
    return 0;
}

SimulatedBackend::SimulatedBackend() : state_(new State) {}

SimulatedBackend::SimulatedBackend(const std::string& directory) : state_(new State)
{
    state_->directory = directory;
    if (state_->directory.empty()) state_->directory = ".";
    state_->load();
}

SimulatedBackend::~SimulatedBackend() = default;

void SimulatedBackend::setDrive(int n, const SimulatedDrive& drive)
{
    if (n < 0 || n >= maxDevices) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    DriveSlot& slot = state_->drives[static_cast<size_t>(n)];
    slot = DriveSlot();
    slot.present = true;
    slot.drive = drive;
    slot.faultMatches.assign(drive.faults.size(), 0);
    if (state_->fileMode()) {
        std::remove(state_->imagePath(n).c_str());
        state_->writeState(n);
    }
}

void SimulatedBackend::removeDrive(int n)
{
    if (n < 0 || n >= maxDevices) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->drives[static_cast<size_t>(n)] = DriveSlot();
    if (state_->fileMode()) {
        std::remove(state_->statePath(n).c_str());
        std::remove(state_->imagePath(n).c_str());
    }
}

bool SimulatedBackend::hasDrive(int n) const
{
    if (n < 0 || n >= maxDevices) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->drives[static_cast<size_t>(n)].present;
}

SimulatedDrive SimulatedBackend::drive(int n) const
{
    if (n < 0 || n >= maxDevices) return SimulatedDrive();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->drives[static_cast<size_t>(n)].drive;
}

std::vector<uint8_t> SimulatedBackend::downloadedImage(int n) const
{
    if (n < 0 || n >= maxDevices) return {};
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->drives[static_cast<size_t>(n)].image;
}

std::vector<SimEvent> SimulatedBackend::events() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

std::vector<CommandRecord> SimulatedBackend::commands() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<CommandRecord> out;
    for (const SimEvent& e : state_->events)
        if (e.kind == SimEvent::Kind::Command) out.push_back(e.command);
    return out;
}

std::vector<uint32_t> SimulatedBackend::pauses() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<uint32_t> out;
    for (const SimEvent& e : state_->events)
        if (e.kind == SimEvent::Kind::Pause) out.push_back(e.pauseMs);
    return out;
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
    return state_->fileErrors;
}

std::string SimulatedBackend::revisionOfImage(const uint8_t* image, size_t length)
{
    static const char marker[] = "CVSIMFW:";
    const size_t markerLength = sizeof marker - 1;
    if (image != nullptr && length >= markerLength + 8 &&
        std::memcmp(image, marker, markerLength) == 0) {
        std::string revision(reinterpret_cast<const char*>(image + markerLength), 8);
        for (char& c : revision)
            if (c < 0x20 || c > 0x7E) c = '?';
        return revision;
    }
    // A download ends below 64 MiB (16-bit sector offsets and counts), far from the 4 GiB that
    // the checksum's length could not carry.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", crc32(image, static_cast<uint32_t>(length)));
    return text;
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
    const DriveSlot& slot = state_->drives[static_cast<size_t>(n)];
    if (!slot.present) return InvalidDeviceHandle;
    if (slot.drive.vanishAfterCommands >= 0 && slot.commandCount >= slot.drive.vanishAfterCommands)
        return InvalidDeviceHandle;
    const DeviceHandle h = state_->nextHandle++;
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
        hook = state_->hook;
    }
    if (hook) hook(device, request);

    std::lock_guard<std::mutex> lock(state_->mutex);
    SimEvent event;
    CommandRecord& rec = event.command;
    rec.device = device;
    rec.registers = request.registers;
    rec.direction = request.direction;
    rec.length = request.length;
    rec.timeoutSeconds = request.timeoutSeconds;
    if (state_->keepLog && state_->recordData && request.direction == Direction::Out &&
        request.data != nullptr)
        rec.dataOut.assign(request.data, request.data + request.length);
    rec.result = device < 0 ? static_cast<uint32_t>(EBADF)
                            : state_->execute(device, request, detail, detailSize);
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
        if (realTime)
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->clockMs += slice;
    });
}

void SimulatedBackend::physicalDrivePath(int n, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return;
    std::snprintf(out, outSize, "%s%d", pathPrefix, n);
}

}  // namespace cvplatform
