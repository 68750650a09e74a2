// Custom data of executables: the trailer format, the backward walk over the trailers and the
// routines that read, strip, append and copy whole files.
#include "customdata/customdata.h"

#include "core/file_helpers.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <memory>

// The trailer's numbers are little-endian on disk and are used in place.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "custom-data trailers are read in place and need a little-endian host"
#endif

namespace {

const char Magic[16] = {'C', 'V', '_', 'C', 'u', 's', 't', 'o', 'm', 'D', 'a', 't', 'a', 0, 0, 0};

const char CannotReadFile[] = "Cannot open File for reading";
const char CannotReadBinary[] = "Cannot open Binary File for reading";
const char CannotReadCustomData[] = "Cannot open Custom Data File for reading";
const char TypeNotFound[] = "Custom Data with specified type not found.";
const char CannotOpenForWriting[] = "Cannot open File for writing";
const char ShortWrite[] = "Cannot write File completely";

// Every open of a file for writing gets this many immediate attempts.
const int OpenAttempts = 4;

// A whole file image as readWholeFile hands it out; released with delete[].
struct FileImage {
    std::unique_ptr<unsigned char[]> bytes;
    uint32_t size = 0;
};

// Reads `path` whole, or throws `failureText` when it yields no bytes.
FileImage readImage(const char* path, const char* failureText)
{
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    FileImage image;
    image.bytes.reset(readWholeFile(path, &buffer, &length));
    if (!image.bytes || length == 0) throw new CustomDataError(failureText);
    image.size = length;
    return image;
}

struct Piece {
    const uint8_t* data;
    size_t size;
};

// Writes the pieces one after another as the whole new content of `path`. Everything is in memory
// before the target is opened, so the only way to fail half-way is the system refusing bytes;
// that, like a target that does not open, is reported rather than passed over.
void writeWholeFile(const char* path, std::initializer_list<Piece> pieces)
{
    // A pipe, device or directory as target is refused, never waited on and never written; a
    // regular file is emptied only once it is known to be one.
    int fd = -1;
    for (int attempt = 0; attempt < OpenAttempts && fd < 0 && path != nullptr; ++attempt)
        fd = openRegularFileForWriting(path, true);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        throw new CustomDataError(CannotOpenForWriting);
    }

    bool complete = true;
    for (const Piece& piece : pieces) {
        if (piece.size != 0 && std::fwrite(piece.data, 1, piece.size, file) != piece.size) {
            complete = false;
            break;
        }
    }
    if (std::fflush(file) != 0) complete = false;
    if (std::fclose(file) != 0) complete = false;
    if (!complete) throw new CustomDataError(ShortWrite);
}

// Where a record's data block begins and where its trailer ends inside the image. Listed records
// always lie inside their image; the check only keeps the arithmetic honest.
struct Span {
    size_t begin;
    size_t end;
};
Span spanOf(const FileImage& image, const CustomDataRecord& record)
{
    const uint64_t end = uint64_t(record.dataOffset) + record.trailer.dataSize + 64;
    if (end > image.size) throw new CustomDataError(CannotReadBinary);
    return {record.dataOffset, size_t(end)};
}

// The image without the record's data block and trailer: everything in front of the block, then
// every newer record, so the backward chain of the remaining records stays intact.
void writeImageWithout(const char* path, const FileImage& image, const CustomDataRecord& record)
{
    const Span span = spanOf(image, record);
    writeWholeFile(path, {{image.bytes.get(), span.begin},
                          {image.bytes.get() + span.end, image.size - span.end}});
}

// Whether two paths name the same file, also when spelled differently ("dir/./app", a link).
bool sameFile(const std::string& a, const char* b)
{
    if (b == nullptr) return false;
    if (a == b) return true;
    std::error_code ignored;
    return std::filesystem::equivalent(a, b, ignored);
}

}  // namespace

CustomDataTrailer makeCustomDataTrailer(const char* name, uint32_t dataSize)
{
    CustomDataTrailer trailer;
    std::memset(&trailer, 0, sizeof trailer);
    trailer.dataSize = dataSize;
    // A bounded copy: a shorter name is padded with NULs, a longer one keeps its first 40
    // characters and has no terminating NUL.
    for (size_t i = 0; name != nullptr && i < sizeof trailer.name && name[i] != '\0'; ++i)
        trailer.name[i] = name[i];
    trailer.type = 1;
    std::memcpy(trailer.magic, Magic, sizeof trailer.magic);
    return trailer;
}

bool isCustomDataTrailer(const uint8_t bytes[64])
{
    return std::memcmp(bytes + offsetof(CustomDataTrailer, magic), Magic, sizeof Magic) == 0;
}

std::vector<CustomDataRecord> listCustomDataInImage(const uint8_t* image, uint32_t size)
{
    std::vector<CustomDataRecord> records;
    if (image == nullptr) return records;
    // Signed and wide, so that a file of 64 bytes or fewer starts at 0 or below. Position 0 is
    // never examined: a trailer there would describe data in front of the file.
    int64_t position = int64_t(size) - 64;
    while (position > 0) {
        const uint8_t* at = image + position;
        if (!isCustomDataTrailer(at)) break;
        CustomDataRecord record;
        std::memcpy(&record.trailer, at, sizeof record.trailer);
        const int64_t dataSize = record.trailer.dataSize;
        // A block that would begin in front of the file is not data of this file.
        if (dataSize > position) break;
        record.dataOffset = uint32_t(position - dataSize);
        records.push_back(record);
        // Positions only ever decrease, by at least 64, so the walk always ends.
        position -= dataSize + 64;
    }
    return records;
}

bool findCustomDataInImage(const uint8_t* image, uint32_t size, CustomDataRecord* record)
{
    for (const CustomDataRecord& candidate : listCustomDataInImage(image, size)) {
        if (candidate.trailer.type == 1) {
            if (record != nullptr) *record = candidate;
            return true;
        }
    }
    return false;
}

void copyFile(const char* targetPath, const char* sourcePath)
{
    const FileImage source = readImage(sourcePath, CannotReadFile);
    writeWholeFile(targetPath, {{source.bytes.get(), source.size}});
}

CustomDataFile::CustomDataFile(const char* path) : filePath(path != nullptr ? path : "") {}

std::vector<CustomDataRecord> CustomDataFile::listCustomData()
{
    const FileImage image = readImage(filePath.c_str(), CannotReadBinary);
    return listCustomDataInImage(image.bytes.get(), image.size);
}

CustomDataRecord CustomDataFile::findCustomData()
{
    const FileImage image = readImage(filePath.c_str(), CannotReadBinary);
    CustomDataRecord record;
    if (!findCustomDataInImage(image.bytes.get(), image.size, &record))
        throw new CustomDataError(TypeNotFound);
    return record;
}

int CustomDataFile::hasCustomData()
{
    try {
        findCustomData();
        return 1;
    } catch (CustomDataError* error) {
        delete error;
        return 0;
    }
}

int CustomDataFile::readCustomData(uint32_t* size, uint8_t** data)
{
    if (size == nullptr || data == nullptr) return -1;
    // One reading serves both the walk and the copy, so the record always matches the bytes.
    const FileImage image = readImage(filePath.c_str(), CannotReadBinary);
    CustomDataRecord record;
    if (!findCustomDataInImage(image.bytes.get(), image.size, &record))
        throw new CustomDataError(TypeNotFound);
    const uint32_t dataSize = record.trailer.dataSize;
    uint8_t* copy = new uint8_t[dataSize];
    std::memcpy(copy, image.bytes.get() + record.dataOffset, dataSize);
    *size = dataSize;
    *data = copy;
    return 0;
}

void CustomDataFile::stripCustomData(const char* targetPath)
{
    const FileImage image = readImage(filePath.c_str(), CannotReadBinary);
    CustomDataRecord record;
    if (!findCustomDataInImage(image.bytes.get(), image.size, &record))
        throw new CustomDataError(TypeNotFound);
    writeImageWithout(targetPath, image, record);
}

void CustomDataFile::addCustomData(const char* dataFile, const char* outputFile, const char* name)
{
    // Both files are read before anything is written, so a missing or empty data file leaves
    // this object's file exactly as it was.
    const FileImage own = readImage(filePath.c_str(), CannotReadBinary);
    const FileImage data = readImage(dataFile, CannotReadCustomData);

    // The newest type-1 record is replaced, not stacked: the output starts with this file
    // without it.
    CustomDataRecord old;
    const bool replacing = findCustomDataInImage(own.bytes.get(), own.size, &old);
    const Span removed = replacing ? spanOf(own, old) : Span{own.size, own.size};

    const CustomDataTrailer trailer = makeCustomDataTrailer(name, data.size);
    writeWholeFile(outputFile, {{own.bytes.get(), removed.begin},
                                {own.bytes.get() + removed.end, own.size - removed.end},
                                {data.bytes.get(), data.size},
                                {reinterpret_cast<const uint8_t*>(&trailer), sizeof trailer}});

    // The replaced record also leaves this object's own file when the output went elsewhere;
    // done after the output is written, so that a failed output leaves this file untouched. An
    // output that is this file under another spelling already lacks the record: rewriting it from
    // the old image would throw the new record away.
    if (replacing && !sameFile(filePath, outputFile)) writeImageWithout(filePath.c_str(), own, old);
}
