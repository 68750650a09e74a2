/*
 * Builds package files for tests. A package is laid out as a header with fields at fixed offsets,
 * a file table, a record table, a data blob and an optional licence block, and is closed by a body
 * CRC and a header CRC. buildPackage lays out the regions in that order, takes each entry's stored
 * length from trueLengths, and calls setCrcs last, because both CRCs cover bytes written before
 * them; the wrongBodyCrc and wrongHeaderCrc switches then spoil one CRC on purpose. read32 and
 * patch32 read and write little-endian fields with a bounds check. encipherPackage applies
 * AES-128-CBC with packageKey and packageIv, and writeBytes puts the result on disk.
 */
#include "support/package_writer.h"

#include "firmware/package_key.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace cvtest {

namespace {

// Byte offsets of the header fields that buildPackage fills. The version text at VersionAt takes
// 32 bytes; every other field is a 32-bit little-endian value.
constexpr uint32_t VersionAt = 268;
constexpr uint32_t BlobEndAt = 300;
constexpr uint32_t FileTableOffsetAt = 304;
constexpr uint32_t FileCountAt = 308;
constexpr uint32_t RecordTableOffsetAt = 316;
constexpr uint32_t RecordCountAt = 324;
constexpr uint32_t BlobOffsetAt = 328;
constexpr uint32_t LicenseOffsetAt = 336;
constexpr uint32_t LicenseSizeAt = 340;
constexpr uint32_t PackageKindAt = 668;

// A licence block is this fixed part followed by 32 bytes per licence text; the number of texts is
// stored at LicenseTextCountAt within the fixed part.
constexpr uint32_t LicenseFixedSize = 1076;
constexpr uint32_t LicenseTextCountAt = 1036;

// zlib's crc32 takes a uInt length, so the data is fed in pieces of at most 2^30 bytes, and the
// running value carries the CRC across them. An empty input gives the initial value.
uint32_t zlibCrc(const uint8_t* p, size_t n)
{
    uLong c = ::crc32(0L, Z_NULL, 0);
    while (n > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1U << 30));
        c = ::crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(c);
}

// The true assembled length of every entry: a plain entry's data, a composite's 512-byte head plus
// the length of its body (the first entry of that name). A missing body adds nothing, and so does a
// body that leads back into the chain being followed, so a looping description still gets lengths
// (tests that build loops give those entries their own). Iterative and memoised: descriptions with
// chains tens of thousands of levels deep are written in linear time.
std::vector<uint64_t> trueLengths(const PackageSpec& description)
{
    const std::vector<PackageEntrySpec>& entries = description.entries;
    std::unordered_map<std::string, size_t> firstOfName;
    // emplace keeps the first index for a repeated name, so a body reference always resolves to
    // the first entry of that name.
    for (size_t i = 0; i < entries.size(); ++i) firstOfName.emplace(entries[i].name, i);

    // OnChain marks a composite whose length waits on the entries it leads to; meeting one again
    // means the chain loops.
    enum State : uint8_t { Unknown, OnChain, Known };
    std::vector<uint64_t> length(entries.size(), 0);
    std::vector<State> state(entries.size(), Unknown);
    std::vector<size_t> chain;
    for (size_t start = 0; start < entries.size(); ++start) {
        uint64_t tail = 0;
        size_t at = start;
        for (;;) {
            if (state[at] == Known) {
                tail = length[at];
                break;
            }
            if (state[at] == OnChain) break;  // a loop: its back reference adds nothing
            if (!entries[at].composite) {
                length[at] = entries[at].data.size();
                state[at] = Known;
                tail = length[at];
                break;
            }
            state[at] = OnChain;
            chain.push_back(at);
            const auto body = firstOfName.find(entries[at].bodyName);
            // A body name that no entry has ends the chain with a tail of 0.
            if (body == firstOfName.end()) break;
            at = body->second;
        }
        // Unwinds from the innermost composite outwards, adding 512 for each head. If A's body is
        // B, B's body is C, and C is plain with 100 bytes, then B is 612 and A is 1124. If A and B
        // name each other, B is 512 and A is 1024.
        while (!chain.empty()) {
            tail += 512;
            length[chain.back()] = tail;
            state[chain.back()] = Known;
            chain.pop_back();
        }
    }
    return length;
}

void putText(std::vector<uint8_t>& image, size_t at, const std::string& text, size_t field)
{
    // Copies at most field - 1 bytes and writes no padding, so the terminating zero comes from the
    // image having been zeroed.
    std::memcpy(image.data() + at, text.data(), std::min(text.size(), field - 1));
}

}  // namespace

// The bounds test is done in size_t, so an offset near 2^32 cannot wrap past the check.
uint32_t read32(const std::vector<uint8_t>& image, uint32_t at)
{
    if (static_cast<size_t>(at) + 4 > image.size())
        throw std::out_of_range("read32 outside the image");
    return static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
           static_cast<uint32_t>(image[at + 2]) << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
}

void patch32(std::vector<uint8_t>& image, uint32_t at, uint32_t value)
{
    if (static_cast<size_t>(at) + 4 > image.size())
        throw std::out_of_range("patch32 outside the image");
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace {
// The CRC covers header bytes 4 up to FfpHeaderSize, read from a zero-extended copy when the image
// is shorter than the header. It is stored in bytes 0 to 3, so it also covers the body CRC in
// bytes 4 to 7.
void setHeaderCrc(std::vector<uint8_t>& image)
{
    std::vector<uint8_t> head(FfpHeaderSize, 0);
    std::memcpy(head.data(), image.data(), std::min<size_t>(image.size(), FfpHeaderSize));
    const uint32_t headerCrc = zlibCrc(head.data() + 4, FfpHeaderSize - 4);
    for (size_t i = 0; i < 4 && i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(headerCrc >> (8 * i));
}
}  // namespace

// The body CRC is taken over every byte from offset 8 and stored in bytes 4 to 7 before the header
// CRC is taken. Images shorter than 8 bytes are left unchanged.
void setCrcs(std::vector<uint8_t>& image)
{
    if (image.size() < 8) return;
    const uint32_t body = zlibCrc(image.data() + 8, image.size() - 8);
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<uint8_t>(body >> (8 * i));
    setHeaderCrc(image);
}

std::vector<uint8_t> buildPackage(const PackageSpec& description)
{
    // The regions follow one another. With 3 entries and no records, the record table starts at
    // FfpHeaderSize + 3 * FfpEntrySize and the blob starts at that same offset.
    const uint32_t fileCount = static_cast<uint32_t>(description.entries.size());
    const uint32_t fileTableOffset = FfpHeaderSize;
    const uint32_t recordTableOffset = fileTableOffset + fileCount * FfpEntrySize;
    const uint32_t blobOffset = recordTableOffset + description.recordCount * FfpRecordSize;

    std::vector<uint8_t> blob;
    std::vector<uint32_t> dataOffsets;
    // A composite adds no bytes to the blob, but it still records the blob's current size as its
    // offset.
    for (const PackageEntrySpec& e : description.entries) {
        dataOffsets.push_back(static_cast<uint32_t>(blob.size()));
        if (!e.composite) blob.insert(blob.end(), e.data.begin(), e.data.end());
    }
    const uint32_t blobEnd = blobOffset + static_cast<uint32_t>(blob.size());

    // Only package kind 2 gets a licence block, and that block follows the blob directly.
    const bool licensed = description.packageKind == 2;
    const uint32_t textCount = static_cast<uint32_t>(description.licenseTexts.size());
    const uint32_t licenseSize = licensed ? LicenseFixedSize + 32 * textCount : 0;
    const uint32_t licenseOffset = licensed ? blobEnd : 0;

    std::vector<uint8_t> image(static_cast<size_t>(blobEnd) + licenseSize, 0);
    putText(image, VersionAt, description.version, 32);
    patch32(image, BlobEndAt, blobEnd);
    patch32(image, FileTableOffsetAt, fileTableOffset);
    patch32(image, FileCountAt, fileCount);
    patch32(image, RecordTableOffsetAt, recordTableOffset);
    patch32(image, RecordCountAt, description.recordCount);
    patch32(image, BlobOffsetAt, blobOffset);
    patch32(image, LicenseOffsetAt, licenseOffset);
    patch32(image, LicenseSizeAt, licenseSize);
    patch32(image, PackageKindAt, description.packageKind);

    const std::vector<uint64_t> lengths = trueLengths(description);
    for (uint32_t i = 0; i < fileCount; ++i) {
        const PackageEntrySpec& e = description.entries[i];
        // Within each file-table slot, +4 holds the data offset, +8 the length, +12 the composite
        // flag, +16 a 356-byte name, +372 a 512-byte head and +884 a 140-byte body name. An
        // override of -1 keeps the computed value, and any value of 0 or more replaces it.
        const uint32_t at = entryOffset(i);
        const uint64_t length = lengths[i];
        patch32(image, at + 4,
                static_cast<uint32_t>(e.dataOffsetOverride >= 0 ? e.dataOffsetOverride
                                                                : dataOffsets[i]));
        patch32(image, at + 8,
                static_cast<uint32_t>(e.lengthOverride >= 0 ? e.lengthOverride : length));
        patch32(image, at + 12, e.composite ? 1 : 0);
        putText(image, at + 16, e.name, 356);
        if (e.composite) {
            if (!e.head.empty())
                std::memcpy(image.data() + at + 372, e.head.data(),
                            std::min<size_t>(e.head.size(), 512));
            putText(image, at + 884, e.bodyName, 140);
        }
    }

    std::copy(blob.begin(), blob.end(), image.begin() + blobOffset);

    if (licensed) {
        // A recognisable fixed part, so tests can see it was kept as stored.
        for (uint32_t i = 0; i < LicenseFixedSize; ++i)
            image[licenseOffset + i] = static_cast<uint8_t>(i * 7 + 1);
        patch32(image, licenseOffset + LicenseTextCountAt, textCount);
        for (uint32_t i = 0; i < textCount; ++i) {
            const uint32_t slot = licenseOffset + LicenseFixedSize + 32 * i;
            std::fill(image.begin() + slot, image.begin() + slot + 32, 0);
            putText(image, slot, description.licenseTexts[i], 32);
        }
    }

    setCrcs(image);
    if (description.wrongBodyCrc) {
        // Only the body CRC is wrong: the header CRC is computed over the wrong value.
        image[4] ^= 0x01;
        setHeaderCrc(image);
    }
    // Applied after every CRC has been computed, so only the stored header CRC is wrong.
    if (description.wrongHeaderCrc) image[0] ^= 0x01;
    return image;
}

std::vector<uint8_t> encipherPackage(const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> out = plain;
    // Only whole 16-byte blocks are enciphered, with padding turned off, and any shorter tail is
    // left as plain text. A 1000-byte package has 992 enciphered bytes and 8 plain ones; a package
    // of under 16 bytes comes back unchanged.
    const size_t whole = plain.size() - plain.size() % 16;
    if (whole == 0) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    int n = 0;
    int m = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, packageKey, packageIv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // EVP lengths are int: encipher in chunks, the context carries the chain across them.
    size_t done = 0;
    while (ok && done < whole) {
        // 2^30 is a multiple of 16, so each piece ends on a block boundary and the CBC chain
        // continues into the next one.
        const size_t chunk = std::min<size_t>(whole - done, 1U << 30);
        ok = EVP_EncryptUpdate(ctx, out.data() + done, &n, plain.data() + done,
                               static_cast<int>(chunk)) == 1 &&
             static_cast<size_t>(n) == chunk;
        done += chunk;
    }
    // With padding off and whole blocks only, the final step must produce no bytes.
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + whole, &m) == 1 && m == 0;
    EVP_CIPHER_CTX_free(ctx);
    // The context is freed before any throw, so a failure does not leave it allocated.
    if (!ok) throw std::runtime_error("AES-128-CBC encipherment failed");
    return out;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // An empty vector leaves an empty file. The result is false if opening, writing or closing
    // fails, and the file is closed in every case once it has been opened.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace cvtest
