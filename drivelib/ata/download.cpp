#include "ata/download.h"

#include "ata/ata_codes.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t SectorsPerChunk = 64;
constexpr uint32_t PauseBeforeResetMs = 10000;

// 64-bit arithmetic: a length near 4 GiB (or beyond, for a file's size) must not wrap while
// rounding up.
uint64_t sectorsOf(uint64_t length)
{
    return length / AtaSectorBytes + (length % AtaSectorBytes != 0 ? 1 : 0);
}

}  // namespace

// Sector offsets travel in LBA mid/high (16 bits). A larger image would have its later chunks
// written over its start, so it is refused before anything reaches the drive.
bool downloadImageTooLarge(uint64_t length) { return sectorsOf(length) > MaxDownloadSectors; }

uint32_t refuseTooLargeImage(uint64_t length)
{
    if (diagnosticsOn(DiagAtaDumps))
        std::printf("Feature3_DownloadMicroCode: image of %llu sectors exceeds the %u sectors "
                    "a download can address\n",
                    static_cast<unsigned long long>(sectorsOf(length)), MaxDownloadSectors);
    return CV_SATA_INVALID_PARM_SPECIFIED_ERROR;
}

namespace {

// The one copy of the image, raised to whole sectors with zeros: the chunks point into it. Only
// the tail behind the image needs clearing; the rest is overwritten by the copy. Null when memory
// cannot be had.
std::unique_ptr<uint8_t[]> paddedCopy(const uint8_t* image, uint32_t length, uint32_t paddedSize)
{
    std::unique_ptr<uint8_t[]> padded(new (std::nothrow) uint8_t[paddedSize == 0 ? 1 : paddedSize]);
    if (!padded) return nullptr;
    if (length != 0) std::memcpy(padded.get(), image, length);
    std::memset(padded.get() + length, 0, paddedSize - length);
    return padded;
}

// The record of the chunk of `n` sectors at sector `offset` of the padded image.
void fillChunkCommand(AtaCommand& command, uint8_t* padded, uint32_t offset, uint32_t n,
                      uint32_t sectorCount)
{
    char name[sizeof command.CommandName];
    std::snprintf(name, sizeof name,
                  "Download Microcode - Feature 0x03 - Sector offset: [%10d - %10d] of %10d \n",
                  static_cast<int>(offset), static_cast<int>(offset + n),
                  static_cast<int>(sectorCount));
    startPassThrough(command, name, DownloadChunkTimeoutMs, AtaDownloadMicrocode,
                     DownloadWithOffsetsFeature);
    // The chunk's sector count goes in NumSectors (bits 0-7) and LBALow (bits 8-15), its sector
    // offset in LBAMid and LBAHigh.
    command.NumSectors = static_cast<uint8_t>(n & 0xFF);
    command.LBALow = static_cast<uint8_t>((n >> 8) & 0xFF);
    command.LBAMid = static_cast<uint8_t>(offset & 0xFF);
    command.LBAHigh = static_cast<uint8_t>((offset >> 8) & 0xFF);
    setDataOut(command, padded + static_cast<size_t>(offset) * AtaSectorBytes, n * AtaSectorBytes);
}

// After the last chunk: the drive takes the new image during the pause and runs it after the
// reset.
void pauseThenReset(CV_SATA* sata)
{
    {
        // Nothing may cut this wait short: the drive needs the time to take the new image, and a
        // download that went through always ends with its reset.
        cvplatform::StopCheckScope unstoppable(nullptr, nullptr);
        (void)cvplatform::activeBackend().pause(PauseBeforeResetMs);
    }
    // A failed reset does not undo the download; it only shows in the diagnostics.
    (void)DeviceReset(sata);
}

}  // namespace

uint32_t Feature3_DownloadMicroCode(CV_SATA* sata, const uint8_t* image, uint32_t length)
{
    if (sata == nullptr || (image == nullptr && length != 0))
        return CV_SATA_INVALID_PARM_SPECIFIED_ERROR;

    if (downloadImageTooLarge(length)) return refuseTooLargeImage(length);
    const uint32_t sectorCount = static_cast<uint32_t>(sectorsOf(length));
    const uint32_t paddedSize = sectorCount * AtaSectorBytes;
    std::unique_ptr<uint8_t[]> padded = paddedCopy(image, length, paddedSize);
    if (!padded) return CV_SATA_LOW_MEMORY_ERROR;

    if (diagnosticsOn(DiagAtaDumps))
        std::printf("Feature3_DownloadMicroCode: BufferLength-Original: %d   BufferLength-Padded: "
                    "%d   Padded Sector Count:%d \n",
                    static_cast<int>(length), static_cast<int>(paddedSize),
                    static_cast<int>(sectorCount));

    std::unique_ptr<AtaCommand> command(new (std::nothrow) AtaCommand);
    if (!command) return CV_SATA_LOW_MEMORY_ERROR;

    uint32_t offset = 0;
    uint32_t remaining = sectorCount;
    while (remaining > 0) {
        const uint32_t n = remaining > SectorsPerChunk ? SectorsPerChunk : remaining;
        if (diagnosticsOn(DiagAtaDumps))
            std::printf("DownloadMicroCode Currently at Sector offset: [%10d - %10d] of %10d \n",
                        static_cast<int>(offset), static_cast<int>(offset + n),
                        static_cast<int>(length / AtaSectorBytes));
        fillChunkCommand(*command, padded.get(), offset, n, sectorCount);

        const uint32_t result = sendAtaPassThrough(command.get(), sata);
        if (result != 0) {
            // The drive keeps what it got so far and is not reset: a reset now could make it run
            // a half-written image.
            if (diagnosticsOn(DiagAtaDumps))
                std::printf("DownloadMicroCode::  Feature 0x03 failed in sector range: [%d - %d] - "
                            "ERROR: %s\n",
                            static_cast<int>(offset), static_cast<int>(offset + n),
                            command->ErrorText);
            return result;
        }
        offset += n;
        remaining -= n;
    }

    pauseThenReset(sata);
    return 0;
}

uint32_t DeviceReset(CV_SATA* sata)
{
    if (sata == nullptr) return CV_SATA_INVALID_PARM_SPECIFIED_ERROR;
    std::unique_ptr<AtaCommand> command(new (std::nothrow) AtaCommand);
    if (!command) return CV_SATA_LOW_MEMORY_ERROR;
    // A non-data command for the drive, yet it travels as a one-sector read; the sector that
    // comes back is not used.
    startPassThrough(*command, "Device Reset", DeviceResetTimeoutMs, AtaDeviceReset);
    setInlineDataIn(*command);

    const uint32_t result = sendAtaPassThrough(command.get(), sata);
    if (result != 0 && diagnosticsOn(DiagAtaDumps))
        std::printf("DeviceReset:: ERROR: %s\n", command->ErrorText);
    return result;
}
