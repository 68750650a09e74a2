#include "firmware/crc32.h"

#include "core/byte_order.h"

namespace {

// The classic 256-entry table of the reflected polynomial, computed once at run time, and seven
// further tables derived from it so that eight bytes are folded per step (slicing by eight).
// Packages are tens of MiB and are checked as a whole, so the byte-at-a-time loop would
// dominate the load.
struct Crc32Tables {
    uint32_t t[8][256];

    Crc32Tables()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = t[0][n];
            for (int s = 1; s < 8; ++s) {
                c = t[0][c & 0xFF] ^ (c >> 8);
                t[s][n] = c;
            }
        }
    }
};

const Crc32Tables& tables()
{
    static const Crc32Tables instance;  // thread-safe one-time initialisation
    return instance;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length)
{
    return data == nullptr ? 0 : crc32Continue(0, data, length);
}

uint32_t crc32Continue(uint32_t crcSoFar, const uint8_t* data, size_t length)
{
    const Crc32Tables& tb = tables();
    uint32_t crc = crcSoFar ^ 0xFFFFFFFFU;
    if (data == nullptr) return crcSoFar;

    while (length >= 8) {
        const uint32_t lo = readLe32(data) ^ crc;
        const uint32_t hi = readLe32(data + 4);
        crc = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^
              tb.t[4][lo >> 24] ^ tb.t[3][hi & 0xFF] ^ tb.t[2][(hi >> 8) & 0xFF] ^
              tb.t[1][(hi >> 16) & 0xFF] ^ tb.t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) crc = tb.t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}
