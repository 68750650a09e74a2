// Arbitrary bytes as the tail of an executable: the walk must stay inside the image, always end,
// and read and strip must hand back exactly the bytes the listed record covers.
#include "customdata/customdata.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Scratch files live in memory-backed storage when there is some, to keep executions fast.
std::string scratchDir()
{
    const char* candidates[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    for (const char* dir : candidates)
        if (dir != nullptr && ::access(dir, W_OK) == 0) return dir;
    return ".";
}

const std::string InputPath = scratchDir() + "/customdata_fuzz_in_" + std::to_string(::getpid());
const std::string OutputPath = scratchDir() + "/customdata_fuzz_out_" + std::to_string(::getpid());

// Leaves no scratch files behind when the fuzzer exits normally.
struct ScratchCleanup {
    ~ScratchCleanup()
    {
        std::remove(InputPath.c_str());
        std::remove(OutputPath.c_str());
    }
} scratchCleanup;

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

void check(bool condition)
{
    if (!condition) std::abort();
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    return n == 0 || std::memcmp(a, b, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const uint32_t size32 = uint32_t(size);

    // The walk on the image in memory, the same one the file routines run.
    const std::vector<CustomDataRecord> records = listCustomDataInImage(data, size32);
    for (const CustomDataRecord& r : records) {
        check(uint64_t(r.dataOffset) + r.trailer.dataSize + 64 <= size);
        check(r.dataOffset + r.trailer.dataSize > 0);  // position 0 is never a trailer
        check(isCustomDataTrailer(data + r.dataOffset + r.trailer.dataSize));
    }
    for (size_t i = 1; i < records.size(); ++i)
        check(records[i].dataOffset < records[i - 1].dataOffset);
    CustomDataRecord newest;
    const bool found = findCustomDataInImage(data, size32, &newest);

    // The file routines on the same bytes.
    writeFile(InputPath, data, size);
    CustomDataFile file(InputPath.c_str());
    check(file.hasCustomData() == (found ? 1 : 0));
    try {
        const std::vector<CustomDataRecord> listed = file.listCustomData();
        check(listed.size() == records.size());
        check(sameBytes(reinterpret_cast<const uint8_t*>(listed.data()),
                        reinterpret_cast<const uint8_t*>(records.data()),
                        listed.size() * sizeof listed[0]));
    } catch (CustomDataError* error) {
        check(size == 0);
        delete error;
    }

    uint32_t dataSize = 0;
    uint8_t* copy = nullptr;
    try {
        check(file.readCustomData(&dataSize, &copy) == 0);
        check(found && dataSize == newest.trailer.dataSize);
        check(sameBytes(copy, data + newest.dataOffset, dataSize));
        delete[] copy;
    } catch (CustomDataError* error) {
        check(!found);
        delete error;
    }

    std::remove(OutputPath.c_str());
    try {
        file.stripCustomData(OutputPath.c_str());
        check(found);
        const std::vector<uint8_t> stripped = readFile(OutputPath);
        const size_t end = size_t(newest.dataOffset) + newest.trailer.dataSize + 64;
        check(stripped.size() == newest.dataOffset + (size - end));
        check(sameBytes(stripped.data(), data, newest.dataOffset));
        check(sameBytes(stripped.data() + newest.dataOffset, data + end, size - end));
        // The stripped file must walk safely too.
        for (const CustomDataRecord& r :
             listCustomDataInImage(stripped.data(), uint32_t(stripped.size())))
            check(uint64_t(r.dataOffset) + r.trailer.dataSize + 64 <= stripped.size());
    } catch (CustomDataError* error) {
        check(!found);
        delete error;
    }
    return 0;
}
