// One simulated drive at work: it answers IDENTIFY, the vendor SCT exchange, DOWNLOAD MICROCODE
// mode 3 and DEVICE RESET the way a drive behind a SCSI/ATA translation layer would, keeps the
// state those commands change and shows the faults it was given.
#pragma once
#include "platform/platform.h"
#include "platform/simulated.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvplatform {

// What the simulator keeps about a download besides the bytes.
enum class DownloadState { None, Receiving, Aborted, Applied };

// The part of a drive's state that the simulator itself changes and writes back to the file.
struct RuntimeState {
    bool sctRequest = false;
    DownloadState download = DownloadState::None;
};

// Where a drive keeps what must outlive the process: its files in file mode, nowhere in memory.
class SimDriveKeeper {
public:
    // The settings or the runtime state changed meaningfully.
    virtual void saveState(const SimulatedDrive& settings, const RuntimeState& runtime) = 0;
    // A chunk of the image being received; offset 0 starts a new image. False when the bytes
    // could not be stored: the drive must not take a chunk it would lose.
    virtual bool saveImageChunk(uint32_t offsetBytes, const uint8_t* data, size_t length) = 0;

protected:
    ~SimDriveKeeper() = default;
};

class SimDriveModel {
public:
    // `keepImageBytes`: whether the model itself keeps every byte of a download (memory mode,
    // where nothing else holds them); a drive with files has them in its image side file.
    explicit SimDriveModel(const SimulatedDrive& settings, bool keepImageBytes = true);
    // A drive resuming where its files left it: `image` holds the bytes received so far (the
    // model keeps only what names the revision they would give).
    SimDriveModel(const SimulatedDrive& settings, const RuntimeState& runtime,
                  const std::vector<uint8_t>& image);

    // The settings as they are now (the revision changes with a reset that applies an image).
    const SimulatedDrive& settings() const { return settings_; }
    const RuntimeState& runtime() const { return runtime_; }
    // Bytes of the current (or last) download; empty unless the model keeps them.
    const std::vector<uint8_t>& image() const { return image_; }
    // After `vanishAfterCommands` commands the device neither opens nor answers any more.
    bool vanished() const;

    // Carries out one command; returns what sendAta returns (the sense text goes to `detail`).
    uint32_t execute(AtaRequest& request, char* detail, size_t detailSize, SimDriveKeeper& keeper);

private:
    struct Command;
    uint32_t smart(const Command& c);
    uint32_t download(const Command& c);
    uint32_t reset(const Command& c);
    // Whether a fault given for this command fires now; counts the match.
    bool faultFires(const AtaTaskFile& registers, uint32_t& error);
    void setRuntime(bool sctRequest, DownloadState download, SimDriveKeeper& keeper);
    void startImage();
    void appendImage(const uint8_t* data, size_t length);

    SimulatedDrive settings_;
    RuntimeState runtime_;
    // Not persisted: counters of this process.
    int statusReads_ = 0;  // SCT status reads since the last request
    // The download received so far: its length, CRC-32 and first bytes, which are all that name
    // the revision it will give, and its bytes only when the model keeps them. A 32 MiB image is
    // then held once (in memory or in the side file), not by every drive for the program's life.
    bool keepImageBytes_;
    std::vector<uint8_t> image_;
    uint64_t imageLength_ = 0;
    uint32_t imageCrc_ = 0;
    std::array<uint8_t, 16> imageHead_{};
    uint32_t nextSector_ = 0;  // where the next chunk must start
    int chunkIndex_ = 0;  // chunks accepted or refused since offset 0
    int commandCount_ = 0;
    std::vector<int> faultMatches_;  // per entry of settings_.faults
};

// See SimulatedBackend::revisionOfImage.
std::string revisionOfSimulatedImage(const uint8_t* image, size_t length);
// The same from an image's first min(length, 16) bytes, its length and its CRC-32.
std::string revisionOfSimulatedImage(const uint8_t* head, uint64_t length, uint32_t crc);

}  // namespace cvplatform
