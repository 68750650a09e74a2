#include "firmware/package_manager.h"

#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/file_helpers.h"
#include "firmware/aes.h"
#include "firmware/crc32.h"

#include <cstdio>
#include <cstring>
#include <new>

const char packageManagerVersion[] = "1.0.1.11122010";

namespace {

// Refusals of the load. Each site has its own text; %d is the site, %s (where present) the path.
constexpr int SiteNullPath = 113;
constexpr int SitePathTooLong = 117;
constexpr int SiteNoBytes = 126;
constexpr int SiteTooShort = 131;
constexpr int SiteCorrupted = 144;
constexpr int SiteFileTableOutside = 152;
constexpr int SiteRecordTableOutside = 155;
constexpr int SiteBlobReversed = 158;
constexpr int SiteBlobOutside = 161;
constexpr int SiteLicenseOutside = 164;
constexpr int SiteNoMemory = 170;
constexpr int SiteVersion = 180;
constexpr int SiteNullName = 227;
constexpr int SiteLicenseEmpty = 1088;
constexpr int SiteLicenseShort = 1091;
constexpr int SiteLicenseNegativeCount = 1094;
constexpr int SiteLicenseTooFewBytes = 1097;
constexpr int SiteLicenseTextUnterminated = 1100;
constexpr int SiteLicenseNoMemory = 1103;

const char* const TextNullPath =
    "CV_PackageManager:: %d :: ERROR: Can not initialize the class, invalid package name supplied.";
const char* const TextPathTooLong =
    "CV_PackageManager:: %d :: ERROR: Can not initialize the class, the package name supplied is longer "
    "than 1023 characters.";
const char* const TextNoBytes =
    "CV_PackageManager:: %d :: ERROR: Can not initialize the class, invalid package name: '%s' supplied.";
const char* const TextTooShort =
    "CV_PackageManager:: %d :: ERROR: The package '%s' is too short to be a package. The package manager "
    "can not proceed with this package.";
const char* const TextCorrupted =
    "CV_PackageManager:: %d :: ERROR: The package '%s' appears to be corrupted. The package manager can "
    "not proceed with this package.";
const char* const TextFileTableOutside =
    "CV_PackageManager:: %d :: ERROR: The file table of the package '%s' lies outside the package. The "
    "package manager can not proceed with this package.";
const char* const TextRecordTableOutside =
    "CV_PackageManager:: %d :: ERROR: The record table of the package '%s' lies outside the package. The "
    "package manager can not proceed with this package.";
const char* const TextBlobReversed =
    "CV_PackageManager:: %d :: ERROR: The data blob of the package '%s' ends before it begins. The "
    "package manager can not proceed with this package.";
const char* const TextBlobOutside =
    "CV_PackageManager:: %d :: ERROR: The data blob of the package '%s' lies outside the package. The "
    "package manager can not proceed with this package.";
const char* const TextLicenseOutside =
    "CV_PackageManager:: %d :: ERROR: The license record of the package '%s' lies outside the package. "
    "The package manager can not proceed with this package.";
const char* const TextNoMemory =
    "CV_PackageManager:: %d :: ERROR: Not enough memory to load the package '%s'. The package manager "
    "can not proceed with this package.";
const char* const TextVersion =
    "CV_PackageManager:: %d :: ERROR: The package appears to have been created with a different version "
    "of the PackageManager. The package manager can not proceed with this package.";
const char* const TextNullName = "GetFileData:: %d :: ERROR: Can not find file, invalid name supplied.";
const char* const TextLicenseEmpty =
    "CV_PackageManager:: %d :: ERROR: Attempted to read an empty buffer while trying to create a new "
    "license record for package: %s";
const char* const TextLicenseShort =
    "CV_PackageManager:: %d :: ERROR: The license record is shorter than its fixed part of 1076 bytes "
    "for package: %s";
const char* const TextLicenseNegativeCount =
    "CV_PackageManager:: %d :: ERROR: The license record gives a negative number of texts for package: %s";
const char* const TextLicenseTooFewBytes =
    "CV_PackageManager:: %d :: ERROR: The license record is too short for the number of texts it gives "
    "for package: %s";
const char* const TextLicenseTextUnterminated =
    "CV_PackageManager:: %d :: ERROR: A text of the license record does not end within its slot for "
    "package: %s";
const char* const TextLicenseNoMemory =
    "CV_PackageManager:: %d :: ERROR: Not enough memory to create a new license record for package: %s";

[[noreturn]] void refuse(const char* format, int site)
{
    throw CV_Exception::atSite(format, site);
}

[[noreturn]] void refuse(const char* format, int site, const char* path)
{
    char text[CV_Exception::MessageCapacity + 1] = {};
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::snprintf(text, sizeof text, format, site, path);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    throw CV_Exception(text);
}

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool namesEnciphered(const char* path)
{
    return std::strstr(path, ".DFP") != nullptr || std::strstr(path, ".dfp") != nullptr;
}

// A range of `size` bytes at `offset` lies within `length`; computed wide so nothing wraps.
bool within(uint64_t offset, uint64_t size, uint64_t length)
{
    return size == 0 || (offset <= length && size <= length - offset);
}

// Reads the leading numbers of a version text the way "%d.%d.%d.%d" does: blanks may precede
// each number, a sign is allowed, numbers are separated by single dots. Returns how many were
// read (at most `wanted`); out-of-range numbers saturate and so never equal a small number.
int readVersionNumbers(const char* text, long long* numbers, int wanted)
{
    int got = 0;
    const char* p = text;
    while (got < wanted) {
        if (got > 0) {
            if (*p != '.')
                break;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (*p < '0' || *p > '9')
            break;
        long long value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value < 10000000000LL)
                value = value * 10 + (*p - '0');
            ++p;
        }
        numbers[got++] = negative ? -value : value;
    }
    return got;
}

// Frees an array on every way out unless released.
struct ArrayGuard {
    uint8_t* array;
    ~ArrayGuard() { delete[] array; }
};

}  // namespace

uint32_t PackageHeader::field(uint32_t at) const { return readLe32(bytes + at); }

void PackageHeader::setField(uint32_t at, uint32_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    bytes[at + 2] = static_cast<uint8_t>(value >> 16);
    bytes[at + 3] = static_cast<uint8_t>(value >> 24);
}

CV_Internal_PackageManager::CV_Internal_PackageManager()
    : header(),
      fileTable(nullptr),
      recordTable(nullptr),
      dataBlob(nullptr),
      licenseData(nullptr),
      licenseRecord(nullptr),
      heldFileCount(0),
      heldBlobSize(0),
      heldLicenseSize(0),
      imageLength(0)
{
    std::memset(path, 0, sizeof path);
}

CV_Internal_PackageManager::~CV_Internal_PackageManager() { releaseAll(); }

void CV_Internal_PackageManager::releaseAll()
{
    delete[] fileTable;
    delete[] recordTable;
    delete[] dataBlob;
    delete[] licenseData;
    if (licenseRecord != nullptr) {
        delete[] licenseRecord->texts;
        delete licenseRecord;
    }
    fileTable = recordTable = dataBlob = licenseData = nullptr;
    licenseRecord = nullptr;
    heldFileCount = heldBlobSize = heldLicenseSize = 0;
}

void CV_Internal_PackageManager::takePath(const char* givenPath)
{
    if (givenPath == nullptr)
        refuse(TextNullPath, SiteNullPath);
    const size_t pathLength = strnlen(givenPath, sizeof path);
    if (pathLength >= sizeof path)
        refuse(TextPathTooLong, SitePathTooLong);
    std::memset(path, 0, sizeof path);
    std::memcpy(path, givenPath, pathLength);
}

int CV_Internal_PackageManager::loadPackage(const char* givenPath)
{
    takePath(givenPath);

    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    readWholeFile(path, &buffer, &length);
    ArrayGuard file{buffer};
    if (length == 0)
        refuse(TextNoBytes, SiteNoBytes, path);

    checkAndCopy(buffer, length);

    // Only the copies stay; the file image goes before the version is looked at.
    delete[] file.array;
    file.array = nullptr;

    checkVersion();
    return 0;
}

int CV_Internal_PackageManager::loadPackageImage(const char* givenPath, uint8_t* image, uint32_t length)
{
    takePath(givenPath);
    if (image == nullptr || length == 0)
        refuse(TextNoBytes, SiteNoBytes, path);
    checkAndCopy(image, length);
    checkVersion();
    return 0;
}

void CV_Internal_PackageManager::checkAndCopy(uint8_t* image, uint32_t length)
{
    // Both checksums start at byte 8 or below; anything shorter has no body to check.
    if (length < 8)
        refuse(TextTooShort, SiteTooShort, path);

    if (namesEnciphered(path))
        aesDecryptCbc(image, length);

    // A file shorter than the header is checked as if completed with zero bytes.
    std::memset(header.bytes, 0, sizeof header.bytes);
    std::memcpy(header.bytes, image, length < PackageHeader::Size ? length : PackageHeader::Size);

    const uint32_t bodyCrc = crc32(image + 8, length - 8);
    const uint32_t headerCrc = crc32(header.bytes + 4, PackageHeader::Size - 4);
    if (bodyCrc != header.field(PackageHeader::BodyCrcAt) || headerCrc != header.field(PackageHeader::HeaderCrcAt))
        refuse(TextCorrupted, SiteCorrupted, path);

    // Every range is checked before anything is copied out of the image.
    const uint32_t fileTableOffset = header.field(PackageHeader::FileTableOffsetAt);
    const uint32_t fileCount = header.field(PackageHeader::FileCountAt);
    const uint64_t fileTableSize = static_cast<uint64_t>(fileCount) * PackageFileEntry::Size;
    if (!within(fileTableOffset, fileTableSize, length))
        refuse(TextFileTableOutside, SiteFileTableOutside, path);

    const uint32_t recordTableOffset = header.field(PackageHeader::RecordTableOffsetAt);
    const uint32_t recordCount = header.field(PackageHeader::RecordCountAt);
    const uint64_t recordTableSize = static_cast<uint64_t>(recordCount) * PackageRecordSize;
    if (!within(recordTableOffset, recordTableSize, length))
        refuse(TextRecordTableOutside, SiteRecordTableOutside, path);

    const uint32_t blobOffset = header.field(PackageHeader::BlobOffsetAt);
    const uint32_t blobEnd = header.field(PackageHeader::BlobEndAt);
    if (blobEnd < blobOffset)
        refuse(TextBlobReversed, SiteBlobReversed, path);
    const uint32_t blobSize = blobEnd - blobOffset;
    if (!within(blobOffset, blobSize, length))
        refuse(TextBlobOutside, SiteBlobOutside, path);

    const bool licensed = header.field(PackageHeader::PackageKindAt) == 2;
    const uint32_t licenseOffset = header.field(PackageHeader::LicenseOffsetAt);
    const uint32_t licenseSize = header.field(PackageHeader::LicenseSizeAt);
    if (licensed && !within(licenseOffset, licenseSize, length))
        refuse(TextLicenseOutside, SiteLicenseOutside, path);

    // All sizes are now below the image length, so they fit their 32-bit header slots.
    releaseAll();
    imageLength = length;
    header.setField(PackageHeader::FileTableSizeAt, static_cast<uint32_t>(fileTableSize));
    header.setField(PackageHeader::RecordTableSizeAt, static_cast<uint32_t>(recordTableSize));
    header.setField(PackageHeader::BlobSizeAt, blobSize);

    fileTable = new (std::nothrow) uint8_t[fileTableSize];
    if (fileTable == nullptr)
        refuse(TextNoMemory, SiteNoMemory, path);
    if (fileTableSize > 0)
        std::memcpy(fileTable, image + fileTableOffset, fileTableSize);
    heldFileCount = fileCount;

    recordTable = new (std::nothrow) uint8_t[recordTableSize];
    if (recordTable == nullptr)
        refuse(TextNoMemory, SiteNoMemory, path);
    if (recordTableSize > 0)
        std::memcpy(recordTable, image + recordTableOffset, recordTableSize);

    dataBlob = new (std::nothrow) uint8_t[blobSize];
    if (dataBlob == nullptr)
        refuse(TextNoMemory, SiteNoMemory, path);
    if (blobSize > 0)
        std::memcpy(dataBlob, image + blobOffset, blobSize);
    heldBlobSize = blobSize;

    if (licensed) {
        licenseData = new (std::nothrow) uint8_t[licenseSize];
        if (licenseData == nullptr)
            refuse(TextNoMemory, SiteNoMemory, path);
        if (licenseSize > 0)
            std::memcpy(licenseData, image + licenseOffset, licenseSize);
        heldLicenseSize = licenseSize;
        createLicenseRecord(licenseData, licenseSize);
    }
}

void CV_Internal_PackageManager::checkVersion() const
{
    char packageVersion[PackageHeader::VersionSize + 1] = {};
    std::memcpy(packageVersion, header.bytes + PackageHeader::VersionAt, PackageHeader::VersionSize);

    long long ours[4] = {};
    long long theirs[4] = {};
    readVersionNumbers(packageManagerVersion, ours, 4);
    // A version from which the first two numbers cannot be read is refused like a different one.
    if (readVersionNumbers(packageVersion, theirs, 4) < 2 || theirs[0] != ours[0] || theirs[1] != ours[1])
        refuse(TextVersion, SiteVersion);
}

void CV_Internal_PackageManager::createLicenseRecord(const uint8_t* raw, uint32_t size)
{
    if (raw == nullptr || size == 0)
        refuse(TextLicenseEmpty, SiteLicenseEmpty, path);
    if (size < LicenseRecord::FixedSize)
        refuse(TextLicenseShort, SiteLicenseShort, path);
    const int32_t textCount = static_cast<int32_t>(readLe32(raw + LicenseRecord::TextCountAt));
    if (textCount < 0)
        refuse(TextLicenseNegativeCount, SiteLicenseNegativeCount, path);
    const uint64_t needed =
        LicenseRecord::FixedSize + static_cast<uint64_t>(textCount) * LicenseRecord::TextSlotSize;
    if (needed > size)
        refuse(TextLicenseTooFewBytes, SiteLicenseTooFewBytes, path);
    for (int32_t i = 0; i < textCount; ++i) {
        const uint8_t* slot = raw + LicenseRecord::FixedSize + static_cast<size_t>(i) * LicenseRecord::TextSlotSize;
        if (std::memchr(slot, 0, LicenseRecord::TextSlotSize) == nullptr)
            refuse(TextLicenseTextUnterminated, SiteLicenseTextUnterminated, path);
    }

    if (licenseRecord != nullptr) {
        delete[] licenseRecord->texts;
        delete licenseRecord;
        licenseRecord = nullptr;
    }
    LicenseRecord* record = new (std::nothrow) LicenseRecord();
    if (record == nullptr)
        refuse(TextLicenseNoMemory, SiteLicenseNoMemory, path);
    record->texts = new (std::nothrow) char[static_cast<size_t>(textCount)][LicenseRecord::TextSlotSize];
    if (record->texts == nullptr) {
        delete record;
        refuse(TextLicenseNoMemory, SiteLicenseNoMemory, path);
    }
    std::memcpy(record->fixedPart, raw, LicenseRecord::FixedSize);
    record->textCount = textCount;
    for (int32_t i = 0; i < textCount; ++i) {
        const char* text =
            reinterpret_cast<const char*>(raw + LicenseRecord::FixedSize + static_cast<size_t>(i) * LicenseRecord::TextSlotSize);
        std::memset(record->texts[i], 0, LicenseRecord::TextSlotSize);
        std::memcpy(record->texts[i], text, strnlen(text, LicenseRecord::TextSlotSize - 1));
    }
    licenseRecord = record;
}

uint32_t CV_Internal_PackageManager::GetFileEntryByName(const char* name, uint8_t** data, uint32_t* length)
{
    if (data != nullptr)
        *data = nullptr;
    if (length != nullptr)
        *length = 0;
    if (name == nullptr)
        refuse(TextNullName, SiteNullName);
    if (data == nullptr || length == nullptr)
        return 0x00010007;  // CV_PACKAGE_INVALID_PARM_ERROR
    return lookup(name, data, length, nullptr, 0);
}

uint32_t CV_Internal_PackageManager::lookup(const char* name, uint8_t** data, uint32_t* length,
                                            const uint32_t* chain, int depth)
{
    *data = nullptr;
    *length = 0;
    const bool logging = (diagnosticsFlags & DiagPackageLog) != 0;
    if (logging)
        logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Looking for: %s\n", name);

    uint32_t index = 0;
    const uint8_t* entry = nullptr;
    for (; index < heldFileCount; ++index) {
        const uint8_t* candidate = fileTable + static_cast<size_t>(index) * PackageFileEntry::Size;
        const char* entryName = reinterpret_cast<const char*>(candidate + PackageFileEntry::NameAt);
        // A name field without its NUL can equal no name.
        if (std::strncmp(name, entryName, PackageFileEntry::NameSize) == 0 &&
            std::memchr(entryName, 0, PackageFileEntry::NameSize) != nullptr) {
            entry = candidate;
            break;
        }
    }
    if (entry == nullptr)
        return CV_PACKAGE_FILE_NOT_FOUND_ERROR;

    const uint32_t entryLength = readLe32(entry + PackageFileEntry::LengthAt);

    if (readLe32(entry + PackageFileEntry::KindAt) == 1) {
        // Composite: a 512-byte head followed by the data of the body entry.
        for (int i = 0; i < depth; ++i) {
            if (chain[i] == index)
                return CV_PACKAGE_INVALID_ERROR;  // the chain leads back to itself
        }
        if (depth >= MaxCompositeDepth)
            return CV_PACKAGE_INVALID_ERROR;
        // An entry is never larger than the package that carries it, so a forged length cannot
        // make the reader reserve gigabytes.
        if (entryLength < PackageFileEntry::HeadSize || entryLength > imageLength)
            return CV_PACKAGE_INVALID_ERROR;
        char bodyName[PackageFileEntry::BodyNameSize + 1] = {};
        const char* storedBodyName = reinterpret_cast<const char*>(entry + PackageFileEntry::BodyNameAt);
        if (std::memchr(storedBodyName, 0, PackageFileEntry::BodyNameSize) == nullptr)
            return CV_PACKAGE_INVALID_ERROR;
        std::memcpy(bodyName, storedBodyName, PackageFileEntry::BodyNameSize);

        uint8_t* result = new (std::nothrow) uint8_t[entryLength];
        if (result == nullptr)
            return CV_PACKAGE_LOW_MEMORY_ERROR;
        std::memset(result, 0, entryLength);

        uint32_t nested[MaxCompositeDepth] = {};
        for (int i = 0; i < depth; ++i)
            nested[i] = chain[i];
        nested[depth] = index;

        uint8_t* body = nullptr;
        uint32_t bodyLength = 0;
        const uint32_t bodyResult = lookup(bodyName, &body, &bodyLength, nested, depth + 1);
        // A missing body contributes no bytes; a body that is broken or cannot be had fails the
        // whole entry rather than yielding an image with a hole in it.
        if (bodyResult != 0 && bodyResult != CV_PACKAGE_FILE_NOT_FOUND_ERROR) {
            delete[] result;
            return bodyResult;
        }
        if (static_cast<uint64_t>(bodyLength) + PackageFileEntry::HeadSize > entryLength) {
            delete[] body;
            delete[] result;
            return CV_PACKAGE_INVALID_ERROR;
        }
        std::memcpy(result, entry + PackageFileEntry::HeadAt, PackageFileEntry::HeadSize);
        if (bodyLength > 0)
            std::memcpy(result + PackageFileEntry::HeadSize, body, bodyLength);

        if (logging) {
            logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Found Head, Data Length: %d\n",
                       static_cast<int>(entryLength));
            const int shown = body == nullptr ? 0 : static_cast<int>(strnlen(reinterpret_cast<const char*>(body), bodyLength));
            logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Data : \n%.*s\n", shown,
                       body == nullptr ? "" : reinterpret_cast<const char*>(body));
        }
        delete[] body;
        *data = result;
        *length = entryLength;
        return 0;
    }

    // Plain: the bytes at dataOffset within the blob.
    const uint32_t dataOffset = readLe32(entry + PackageFileEntry::DataOffsetAt);
    if (static_cast<uint64_t>(dataOffset) + entryLength > heldBlobSize)
        return CV_PACKAGE_INVALID_ERROR;
    uint8_t* result = new (std::nothrow) uint8_t[entryLength];
    if (result == nullptr)
        return CV_PACKAGE_LOW_MEMORY_ERROR;
    if (entryLength > 0)
        std::memcpy(result, dataBlob + dataOffset, entryLength);
    if (logging) {
        logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Found, Data Length: %d\n",
                   static_cast<int>(entryLength));
        const int shown = static_cast<int>(strnlen(reinterpret_cast<const char*>(result), entryLength));
        logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Data : \n%.*s\n", shown,
                   reinterpret_cast<const char*>(result));
    }
    *data = result;
    *length = entryLength;
    return 0;
}
