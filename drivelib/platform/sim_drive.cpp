// The answers of a simulated drive and the state its commands change. Every answer is one sector
// built from the drive's settings; a refused command comes back as a CHECK CONDITION with the
// sense of an aborted command, as it does through the translation layer of a real drive.
#include "platform/sim_drive.h"

#include "ata/ata_codes.h"
#include "ata/download.h"
#include "core/byte_order.h"
#include "core/errors.h"
#include "firmware/crc32.h"
#include "platform/sense_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvplatform {
namespace {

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
    writeLe16(&b[0], 0x0040);  // fixed, non-removable
    putAtaString(b.data(), 10, 10, d.serial);
    putAtaString(b.data(), 23, 4, d.firmwareRevision);
    putAtaString(b.data(), 27, 20, d.model);
    writeLe16(&b[49 * 2], 0x0200);  // LBA supported
    writeLe32(&b[60 * 2], static_cast<uint32_t>(std::min<uint64_t>(d.sectors, 0x0FFFFFFF)));
    writeLe16(&b[83 * 2], 0x4401);  // 48-bit addressing, DOWNLOAD MICROCODE
    writeLe16(&b[86 * 2], 0x0401);
    writeLe32(&b[100 * 2], static_cast<uint32_t>(d.sectors));
    writeLe32(&b[102 * 2], static_cast<uint32_t>(d.sectors >> 32));
    b[510] = 0xA5;  // integrity word: signature and checksum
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

// `statusReads` counts the reads since the request, this one included.
SectorBlock sctStatusBlock(const SimulatedDrive& d, bool requested, int statusReads)
{
    SectorBlock b{};
    writeLe16(&b[0], d.sctFormatVersion);
    writeLe16(&b[2], d.sctVersion);
    if (requested) {
        const bool ready = d.sctReadyAtTry > 0 && statusReads >= d.sctReadyAtTry;
        // Read k (from 1) shows the base status plus k - 1 steps, wrapping at 16 bits.
        const int earlierReads = statusReads > 0 ? statusReads - 1 : 0;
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

bool faultMatches(const CommandFault& f, const AtaTaskFile& t)
{
    return f.command == t.command && (f.feature < 0 || f.feature == t.feature) &&
           (f.lbaLow < 0 || f.lbaLow == t.lbaLow);
}

}  // namespace

// One command on its way through the drive, with where its answer and its lasting changes go.
struct SimDriveModel::Command {
    AtaRequest& request;
    char* detail;
    size_t detailSize;
    SimDriveKeeper& keeper;

    // Refuses the command: CHECK CONDITION with the sense of an aborted command.
    uint32_t abort() const
    {
        uint8_t sense[22];
        const size_t length = buildAbortSense(sense);
        formatSenseText(sense, length, detail, detailSize);
        return CV_SG_DEVICE_CHECK_CONDITION_ERROR;
    }

    // Hands `block` to a data-in request (zeros behind it), or refuses a request that cannot
    // take it.
    uint32_t answer(const SectorBlock& block) const
    {
        AtaRequest& r = request;
        if (r.direction != Direction::In || r.data == nullptr || r.length < block.size())
            return abort();
        std::memcpy(r.data, block.data(), block.size());
        std::memset(r.data + block.size(), 0, r.length - block.size());
        return 0;
    }
};

SimDriveModel::SimDriveModel(const SimulatedDrive& settings, bool keepImageBytes)
    : settings_(settings), keepImageBytes_(keepImageBytes), faultMatches_(settings.faults.size(), 0)
{
}

SimDriveModel::SimDriveModel(const SimulatedDrive& settings, const RuntimeState& runtime,
                             const std::vector<uint8_t>& image)
    : SimDriveModel(settings, false)
{
    runtime_ = runtime;
    appendImage(image.data(), image.size());
    nextSector_ = static_cast<uint32_t>(imageLength_ / AtaSectorBytes);
}

void SimDriveModel::startImage()
{
    image_.clear();
    imageLength_ = 0;
    imageCrc_ = 0;
    imageHead_.fill(0);
}

void SimDriveModel::appendImage(const uint8_t* data, size_t length)
{
    if (length == 0) return;
    for (size_t i = 0; i < length && imageLength_ + i < imageHead_.size(); ++i)
        imageHead_[static_cast<size_t>(imageLength_) + i] = data[i];
    imageCrc_ = crc32Continue(imageCrc_, data, length);
    imageLength_ += length;
    if (keepImageBytes_) image_.insert(image_.end(), data, data + length);
}

bool SimDriveModel::vanished() const
{
    return settings_.vanishAfterCommands >= 0 && commandCount_ >= settings_.vanishAfterCommands;
}

uint32_t SimDriveModel::execute(AtaRequest& request, char* detail, size_t detailSize,
                                SimDriveKeeper& keeper)
{
    if (vanished()) return ENODEV;
    ++commandCount_;
    const Command c{request, detail, detailSize, keeper};
    uint32_t error = 0;
    if (faultFires(request.registers, error))
        return error == CV_SG_DEVICE_CHECK_CONDITION_ERROR ? c.abort() : error;

    switch (request.registers.command) {
        case AtaIdentifyDevice: return c.answer(identifyBlock(settings_));
        case AtaSmart: return smart(c);
        case AtaDownloadMicrocode: return download(c);
        case AtaDeviceReset: return reset(c);
        default: return c.abort();
    }
}

bool SimDriveModel::faultFires(const AtaTaskFile& registers, uint32_t& error)
{
    for (size_t i = 0; i < settings_.faults.size(); ++i) {
        const CommandFault& f = settings_.faults[i];
        if (!faultMatches(f, registers)) continue;
        ++faultMatches_[i];
        if (f.occurrence == 0 || faultMatches_[i] == f.occurrence) {
            error = f.error;
            return true;
        }
    }
    return false;
}

uint32_t SimDriveModel::smart(const Command& c)
{
    const AtaRequest& r = c.request;
    const AtaTaskFile& t = r.registers;
    if (t.lbaMid != SmartLbaMid || t.lbaHigh != SmartLbaHigh) return c.abort();
    if (t.feature == SmartWriteLog && t.lbaLow == SctCommandStatusLog) {
        if (r.direction != Direction::Out || r.data == nullptr || r.length < AtaSectorBytes)
            return c.abort();
        statusReads_ = 0;
        setRuntime(readLe16(r.data) == SctVendorActionCode, runtime_.download, c.keeper);
        return 0;
    }
    if (t.feature == SmartReadLog && t.lbaLow == SctCommandStatusLog) {
        if (runtime_.sctRequest) ++statusReads_;
        return c.answer(sctStatusBlock(settings_, runtime_.sctRequest, statusReads_));
    }
    if (t.feature == SmartReadLog && t.lbaLow == SctDataLog)
        return c.answer(diagInfoBlock(settings_));
    return c.abort();
}

uint32_t SimDriveModel::download(const Command& c)
{
    const AtaRequest& r = c.request;
    const AtaTaskFile& t = r.registers;
    // Mode 3 counts sectors in the count and LBA low registers, and the offset in LBA mid/high.
    const uint32_t sectors = t.sectorCount | (static_cast<uint32_t>(t.lbaLow) << 8);
    const uint32_t offset = t.lbaMid | (static_cast<uint32_t>(t.lbaHigh) << 8);
    auto refuse = [&] {
        setRuntime(runtime_.sctRequest, DownloadState::Aborted, c.keeper);
        return c.abort();
    };
    if (t.feature != DownloadWithOffsetsFeature) return c.abort();
    if (offset == 0) {
        // A new download; what an earlier one left behind is forgotten.
        startImage();
        nextSector_ = 0;
        chunkIndex_ = 0;
        setRuntime(runtime_.sctRequest, DownloadState::Receiving, c.keeper);
    }
    const int chunk = chunkIndex_++;
    if (sectors == 0 || r.direction != Direction::Out || r.data == nullptr ||
        r.length != sectors * AtaSectorBytes)
        return refuse();
    if (runtime_.download != DownloadState::Receiving || offset != nextSector_) return refuse();
    if (chunk == settings_.abortChunk) return refuse();
    // Like a drive's download buffer, the image holds no more than a download can address; so
    // the side file never grows beyond what loading it accepts.
    if (offset + sectors > MaxDownloadSectors) return refuse();

    // Chunks arrive in order (checked above), so each one extends the image at its end. A chunk
    // whose bytes cannot be kept is refused like one the drive aborts: taking it would let a
    // reset apply an image that was never stored.
    const size_t at = static_cast<size_t>(offset) * AtaSectorBytes;
    if (!c.keeper.saveImageChunk(static_cast<uint32_t>(at), r.data, r.length)) return refuse();
    appendImage(r.data, r.length);
    nextSector_ = offset + sectors;
    return 0;
}

uint32_t SimDriveModel::reset(const Command& c)
{
    // A complete download becomes the running firmware; the SCT exchange starts afresh.
    statusReads_ = 0;
    if (runtime_.download == DownloadState::Receiving && imageLength_ > 0) {
        settings_.firmwareRevision =
            revisionOfSimulatedImage(imageHead_.data(), imageLength_, imageCrc_);
        runtime_.download = DownloadState::Applied;
        runtime_.sctRequest = false;
        c.keeper.saveState(settings_, runtime_);
    } else {
        setRuntime(false, runtime_.download, c.keeper);
    }
    AtaRequest& r = c.request;
    if (r.direction == Direction::In && r.data != nullptr) std::memset(r.data, 0, r.length);
    return 0;
}

void SimDriveModel::setRuntime(bool sctRequest, DownloadState download, SimDriveKeeper& keeper)
{
    if (runtime_.sctRequest == sctRequest && runtime_.download == download) return;
    runtime_.sctRequest = sctRequest;
    runtime_.download = download;
    keeper.saveState(settings_, runtime_);
}

std::string revisionOfSimulatedImage(const uint8_t* image, size_t length)
{
    return revisionOfSimulatedImage(image, length, crc32(image, length));
}

std::string revisionOfSimulatedImage(const uint8_t* head, uint64_t length, uint32_t crc)
{
    static const char marker[] = "CVSIMFW:";
    const size_t markerLength = sizeof marker - 1;
    if (head != nullptr && length >= markerLength + 8 &&
        std::memcmp(head, marker, markerLength) == 0) {
        std::string revision(reinterpret_cast<const char*>(head + markerLength), 8);
        for (char& c : revision)
            if (c < 0x20 || c > 0x7E) c = '?';
        return revision;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08X", crc);
    return text;
}

}  // namespace cvplatform
