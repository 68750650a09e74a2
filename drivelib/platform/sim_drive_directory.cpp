// Reading and writing the files of simulated drives. The directory is one a user names, so every
// file goes through the opens that refuse a pipe, device or directory without waiting on it.
#include "platform/sim_drive_directory.h"

#include "ata/ata_codes.h"
#include "ata/download.h"
#include "core/file_helpers.h"
#include "platform/sim_drive_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvplatform {
namespace {

// The error of a failed call that may leave errno unset (a short fwrite).
int lastError() { return errno != 0 ? errno : EIO; }

// Why a file operation failed, for a message: "cannot read: ..." or "cannot write: ...".
std::string fileFailure(const char* action, int error)
{
    return std::string(action) + ": " +
           (error == EINVAL ? "not a regular file" : std::strerror(error));
}

// The largest drive file read. The simulator writes under 2 KiB (the longest line, identifyData,
// is 1,040 bytes) plus under 90 bytes for each fault line; 1 MiB leaves room for thousands of
// faults and comments, and a huge file named by mistake is neither read whole nor held in memory.
constexpr uint64_t LargestDriveFile = 1024 * 1024;
// The largest side file: the largest image a download can carry, written from its first byte
// with nothing before it (the drive refuses any chunk beyond it).
constexpr uint64_t LargestImageFile = uint64_t{MaxDownloadSectors} * AtaSectorBytes;
constexpr char TooLargeDriveFile[] = "larger than any drive file";
constexpr char TooLargeImage[] = "larger than any image a download can carry";

enum class ReadOutcome { Read, Failed, TooLarge };

// Reads a drive's file whole when it holds at most `largest` bytes; `tooLarge` says why a larger
// one is refused. The files live in a directory a user names, so a pipe, device or directory
// there is refused without waiting on it (and a link to an endless device is never read), and
// the size is taken from the opened file before anything is read. `why` stays empty when there
// is no file at all, and says what went wrong otherwise.
ReadOutcome readFile(const std::string& path, uint64_t largest, const char* tooLarge,
                     std::string& out, std::string* why = nullptr)
{
    if (why) why->clear();
    uint64_t size = 0;
    const int fd = openRegularFileForReading(path.c_str(), &size);
    if (fd < 0) {
        if (why && errno != ENOENT && errno != ENOTDIR) *why = fileFailure("cannot read", errno);
        return ReadOutcome::Failed;
    }
    out.clear();
    bool grewTooLarge = false;
    int error = 0;
    if (size <= largest) {
        out.reserve(static_cast<size_t>(size));
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                // A file that grows while it is read, or a kernel file that shows no size, is
                // held to the same bound.
                grewTooLarge = out.size() > largest;
                if (grewTooLarge) break;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0) error = errno;
                break;
            }
        }
    }
    ::close(fd);
    if (size > largest || grewTooLarge) {
        out.clear();
        if (why) *why = std::string("cannot read: ") + tooLarge;
        return ReadOutcome::TooLarge;
    }
    if (error != 0) {
        if (why) *why = fileFailure("cannot read", error);
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Read;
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

}  // namespace

SimDriveDirectory::SimDriveDirectory(std::string directory) : directory_(std::move(directory)) {}

std::string SimDriveDirectory::statePath(int n) const
{
    return directory_ + "/PHYSICALDRIVE" + std::to_string(n);
}

std::string SimDriveDirectory::imagePath(int n) const { return statePath(n) + ".image"; }

void SimDriveDirectory::noteError(const std::string& path, const std::string& why)
{
    errors_.push_back(path + ": " + why);
}

std::optional<SimDriveModel> SimDriveDirectory::load(int n)
{
    const std::string path = statePath(n);
    std::string text;
    std::string why;
    if (readFile(path, LargestDriveFile, TooLargeDriveFile, text, &why) != ReadOutcome::Read) {
        if (!why.empty()) noteError(path, why);
        return std::nullopt;
    }
    SimulatedDrive settings;
    RuntimeState runtime;
    if (!drivefile::parse(text, settings, &runtime, why)) {
        noteError(path, why);
        return std::nullopt;
    }
    std::vector<uint8_t> image;
    if (runtime.download != DownloadState::None) {
        const std::string side = imagePath(n);
        std::string bytes;
        switch (readFile(side, LargestImageFile, TooLargeImage, bytes, &why)) {
            case ReadOutcome::Read: image.assign(bytes.begin(), bytes.end()); break;
            case ReadOutcome::TooLarge:
                // No download leaves such a file: the drive is skipped and the file named, as
                // for a drive file that does not parse, rather than resumed from part of it.
                noteError(side, why);
                return std::nullopt;
            case ReadOutcome::Failed:
                if (runtime.download == DownloadState::Receiving)
                    runtime.download = DownloadState::None;  // nothing received after all
                break;
        }
    }
    return SimDriveModel(settings, runtime, image);
}

std::vector<uint8_t> SimDriveDirectory::readImage(int n) const
{
    std::string bytes;
    if (readFile(imagePath(n), LargestImageFile, TooLargeImage, bytes) != ReadOutcome::Read)
        return {};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Rewrites the small state file through a temporary file and a rename, so that a crash leaves
// either the old or the new state.
void SimDriveDirectory::saveState(int n, const SimulatedDrive& settings,
                                  const RuntimeState& runtime)
{
    const std::string text = drivefile::formatWithState(settings, runtime);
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
        noteError(path, fileFailure("cannot write", error));
    }
}

bool SimDriveDirectory::saveImageChunk(int n, uint32_t offsetBytes, const uint8_t* data,
                                       size_t length)
{
    const std::string path = imagePath(n);
    FILE* f = openForWriting(path, offsetBytes == 0);
    int error = f != nullptr ? 0 : lastError();
    if (f) {
        if (std::fseek(f, static_cast<long>(offsetBytes), SEEK_SET) != 0 ||
            std::fwrite(data, 1, length, f) != length)
            error = lastError();
        if (std::fclose(f) != 0 && error == 0) error = lastError();
    }
    if (error != 0) noteError(path, fileFailure("cannot write", error));
    return error == 0;
}

void SimDriveDirectory::removeImage(int n) { std::remove(imagePath(n).c_str()); }

void SimDriveDirectory::removeDrive(int n)
{
    std::remove(statePath(n).c_str());
    removeImage(n);
}

}  // namespace cvplatform
