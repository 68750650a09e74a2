// CRC-32 of ISO 3309 / IEEE 802.3 (reflected 0xEDB88320), as firmware packages carry it.
#pragma once
#include <cstddef>
#include <cstdint>

// Any length a buffer in memory can have; 0 for a null `data`.
uint32_t crc32(const uint8_t* data, size_t length);
