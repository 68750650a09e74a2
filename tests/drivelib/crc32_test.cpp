/*
 * Checks the firmware CRC-32 three ways: against the standard check value, against zlib on random
 * data from every start offset within eight bytes, and piece by piece through crc32Continue, which
 * takes the running value, 0 to begin with, and extends it by the next bytes.
 */
#include "firmware/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

TEST(Crc32, CheckValueOfTheStandard)
{
    const char* digits = "123456789";
    // 0xCBF43926 is the standard check value of CRC-32 over the nine ASCII digits; a zero length
    // gives 0.
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(digits), 0), 0u);
}

TEST(Crc32, MatchesZlibOnRandomDataAtEveryAlignment)
{
    std::mt19937 rng(1234);
    std::vector<uint8_t> data(70000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Lengths sit on both sides of the 8, 16 and 64 byte steps, and the largest start plus length,
    // 7 + 65536, stays inside the 70000 bytes.
    const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1116, 4099, 65536};
    for (size_t start = 0; start < 8; ++start) {
        for (size_t length : lengths) {
            const uint8_t* p = data.data() + start;
            const uLong expected = ::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(length));
            EXPECT_EQ(crc32(p, static_cast<uint32_t>(length)), static_cast<uint32_t>(expected))
                << "start " << start << " length " << length;
        }
    }
}

// A stream checked piece by piece (a drive receiving an image chunk by chunk) gives the value of
// the whole, wherever the pieces split it.
TEST(Crc32, ContinuedPieceByPieceEqualsTheWhole)
{
    std::mt19937 rng(99);
    std::vector<uint8_t> data(40000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = crc32(data.data(), data.size());
    const std::vector<std::vector<size_t>> splits = {
        {}, {0}, {1}, {7}, {8}, {512}, {32768}, {39999}, {3, 5, 4096, 4097, 30000}};
    for (const std::vector<size_t>& cuts : splits) {
        uint32_t crc = 0;
        size_t from = 0;
        for (size_t cut : cuts) {
            // Cuts are ascending, so cut - from is not negative; an empty split leaves only the
            // final call over the whole, and a cut at 0 makes a zero-length first piece.
            crc = crc32Continue(crc, data.data() + from, cut - from);
            from = cut;
        }
        crc = crc32Continue(crc, data.data() + from, data.size() - from);
        EXPECT_EQ(crc, whole) << cuts.size() << " cuts";
    }
    // A zero-length piece with a null pointer must hand back the running value unchanged.
    EXPECT_EQ(crc32Continue(whole, nullptr, 0), whole);
}
