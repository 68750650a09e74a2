// Custom data of executables: named blocks of bytes appended to a file, each followed by a 64-byte
// trailer, chained backwards from the end. Failures throw a heap-allocated CustomDataError* that
// the catcher deletes.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct CustomDataTrailer {
    uint32_t dataSize;
    char name[40];
    uint32_t type;
    char magic[16];
};
#pragma pack(pop)
static_assert(sizeof(CustomDataTrailer) == 64, "the trailer is 64 bytes on disk");

// The run-time error object of these routines, thrown as a pointer created with new. Besides the
// reading failures, a target that cannot be opened for writing or that takes fewer bytes than it
// was given is reported this way too.
class CustomDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CustomDataRecord {
    CustomDataTrailer trailer;
    uint32_t dataOffset;
};

CustomDataTrailer makeCustomDataTrailer(const char* name, uint32_t dataSize);
bool isCustomDataTrailer(const uint8_t bytes[64]);
void copyFile(const char* targetPath, const char* sourcePath);

// The walk over the trailers of a file image already in memory (`size` bytes at `image`), newest
// first. The file routines below read the file and then run exactly this walk. Every record it
// lists lies wholly inside the image: a trailer whose data block would begin in front of the
// image ends the walk and is not listed.
std::vector<CustomDataRecord> listCustomDataInImage(const uint8_t* image, uint32_t size);
// The newest record of type 1 of the image; false when there is none.
bool findCustomDataInImage(const uint8_t* image, uint32_t size, CustomDataRecord* record);

class CustomDataFile {
public:
    explicit CustomDataFile(const char* path);

    std::vector<CustomDataRecord> listCustomData();
    CustomDataRecord findCustomData();
    int hasCustomData();
    int readCustomData(uint32_t* size, uint8_t** data);
    void stripCustomData(const char* targetPath);
    void addCustomData(const char* dataFile, const char* outputFile, const char* name);

private:
    std::string filePath;
};
