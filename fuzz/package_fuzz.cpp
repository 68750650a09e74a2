// Feeds arbitrary bytes to the firmware package reader, as a plain and as an enciphered package,
// and looks up entries in whatever loads.
//
// Input: one control byte, then the package image. Control bit 0 makes the target rewrite both
// CRC-32 values of the image before the plain load, so that mutations reach the table and entry
// checks behind the checksum test instead of stopping at it.
#include "core/cv_exception.h"
#include "firmware/crc32.h"
#include "firmware/package_manager.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void fixCrcs(std::vector<uint8_t>& image)
{
    if (image.size() < 8) return;
    put32(image.data() + 4, crc32(image.data() + 8, static_cast<uint32_t>(image.size() - 8)));
    uint8_t head[PackageHeader::Size] = {};
    std::memcpy(head, image.data(), image.size() < sizeof head ? image.size() : sizeof head);
    const uint32_t headerCrc = crc32(head + 4, PackageHeader::Size - 4);
    uint8_t crc[4];
    put32(crc, headerCrc);
    std::memcpy(image.data(), crc, image.size() < 4 ? image.size() : 4);
}

void lookUpEverything(CV_Internal_PackageManager& manager)
{
    const uint32_t count = manager.fileTableEntries();
    const uint8_t* table = manager.fileTableData();
    const char* fixedNames[] = {"", "ABCD1234.5.7.vic", "body"};
    for (const char* name : fixedNames) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        manager.GetFileEntryByName(name, &data, &length);
        delete[] data;
    }
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        // Names are taken bounded and terminated, as a caller would pass them.
        char name[PackageFileEntry::NameSize + 1] = {};
        std::memcpy(name,
                    table + static_cast<size_t>(i) * PackageFileEntry::Size +
                        PackageFileEntry::NameAt,
                    PackageFileEntry::NameSize);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        const uint32_t result = manager.GetFileEntryByName(name, &data, &length);
        if (result == 0 && length > 0) {
            // Touch both ends: the sanitizers catch a result shorter than it claims.
            volatile uint8_t sink = data[0];
            sink = data[length - 1];
            (void)sink;
        }
        delete[] data;
    }
    try {
        manager.GetFileEntryByName(nullptr, nullptr, nullptr);
    } catch (const CV_Exception&) {
    }
}

void loadAndLookUp(const char* path, std::vector<uint8_t> image)
{
    CV_Internal_PackageManager manager;
    try {
        manager.loadPackageImage(path, image.data(), static_cast<uint32_t>(image.size()));
    } catch (const CV_Exception& e) {
        if (std::strncmp(e.what(), "CV_PackageManager:: ", 20) != 0)
            __builtin_trap();  // every refusal carries the reader's prefix
        return;
    }
    lookUpEverything(manager);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1U << 24)) return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> image(data + 1, data + size);

    std::vector<uint8_t> plain = image;
    if ((control & 1) != 0) fixCrcs(plain);
    loadAndLookUp("fuzz.FFP", plain);
    loadAndLookUp("fuzz.FFP.dfp", image);
    return 0;
}
