// CRC-32 of ISO 3309 / IEEE 802.3 (reflected 0xEDB88320), as firmware packages carry it.
#pragma once
#include <cstddef>
#include <cstdint>

// Any length a buffer in memory can have; 0 for a null `data`.
uint32_t crc32(const uint8_t* data, size_t length);

// The CRC-32 of earlier bytes whose CRC-32 was `crcSoFar` (0 for none) followed by `data`: a
// stream checked piece by piece gives the same value as crc32 over the whole of it.
uint32_t crc32Continue(uint32_t crcSoFar, const uint8_t* data, size_t length);
