// Firmware download: DOWNLOAD MICROCODE (feature 0x03, offsets) in chunks of at most 64 sectors,
// a 10 s pause, then DEVICE RESET.
#pragma once
#include "ata/ata_command.h"

#include <cstdint>

// The largest image whose sector offsets fit the 16 bits of LBA mid/high: 65,536 sectors.
constexpr uint32_t MaxDownloadSectors = 65536;

// Whether an image of `length` bytes needs more than MaxDownloadSectors sectors, and the
// download's refusal of such an image (its console dump, then CV_SATA_INVALID_PARM_SPECIFIED_ERROR).
// Shared, so that an image file whose size already shows it too large is refused exactly as the
// download would refuse it, without being read first.
bool downloadImageTooLarge(uint64_t length);
uint32_t refuseTooLargeImage(uint64_t length);

uint32_t Feature3_DownloadMicroCode(CV_SATA* sata, const uint8_t* image, uint32_t length);
uint32_t DeviceReset(CV_SATA* sata);
