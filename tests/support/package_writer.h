// Test-only firmware package writer: builds .FFP images from a description (plain and composite
// entries, record table, kind-2 license record, version, right or deliberately wrong CRCs) and
// enciphers them into .DFP images with OpenSSL's AES-128-CBC under the build's key and IV.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

struct PackageEntrySpec {
    std::string name;
    std::vector<uint8_t> data;  // plain entry: its bytes (stored in the blob)
    bool composite = false;  // kind 1: 512-byte head + the data of entry `bodyName`
    std::vector<uint8_t> head;  // composite: up to 512 bytes (zero-filled to 512)
    std::string bodyName;  // composite
    int64_t lengthOverride = -1;  // >= 0: write this `length` instead of the true one
    int64_t dataOffsetOverride =
        -1;  // >= 0 (plain): write this `dataOffset` instead of the true one
};

struct PackageSpec {
    std::string version = "1.0.1.11122010";
    std::vector<PackageEntrySpec> entries;
    uint32_t recordCount = 0;  // records of 1,176 zero bytes
    uint32_t packageKind = 1;  // 2: carries a license record
    std::vector<std::string> licenseTexts;  // kind 2: the texts (textCount = their number)
    bool wrongHeaderCrc = false;
    bool wrongBodyCrc = false;
};

// The plain package image.
std::vector<uint8_t> buildPackage(const PackageSpec& description);
// The same bytes enciphered as a .DFP: whole 16-byte blocks under AES-128-CBC with the build's
// key and IV, the last (length mod 16) bytes left plain.
std::vector<uint8_t> encipherPackage(const std::vector<uint8_t>& plain);
// Layout of what buildPackage writes: header, file table, record table, blob, license record.
constexpr uint32_t FfpHeaderSize = 1120;
constexpr uint32_t FfpEntrySize = 1024;
constexpr uint32_t FfpRecordSize = 1176;
// Offset of file-table entry `index` in an image from buildPackage.
constexpr uint32_t entryOffset(uint32_t index) { return FfpHeaderSize + index * FfpEntrySize; }

// Little-endian 32-bit access to an image, for tests that break one field on purpose.
uint32_t read32(const std::vector<uint8_t>& image, uint32_t at);
void patch32(std::vector<uint8_t>& image, uint32_t at, uint32_t value);
// Recomputes both CRCs of a plain image (bodyCrc first, then headerCrc); short images are
// checked as if padded with zeros to the header size.
void setCrcs(std::vector<uint8_t>& image);

// Writes bytes to a file; false on failure.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace cvtest
