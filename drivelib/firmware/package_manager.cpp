#include "firmware/package_manager.h"

#include "ata/download.h"
#include "core/byte_order.h"
#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/file_helpers.h"
#include "firmware/aes.h"
#include "firmware/crc32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

const char packageManagerVersion[] = "1.0.1.11122010";

static_assert(CV_Internal_PackageManager::MaxCompositeLength == uint64_t{MaxDownloadSectors} * 512,
              "a composite entry is bounded by what a download can send");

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
const char* const TextPathTooLong = "CV_PackageManager:: %d :: ERROR: Can not initialize the "
                                    "class, the package name supplied is longer "
                                    "than 1023 characters.";
const char* const TextNoBytes = "CV_PackageManager:: %d :: ERROR: Can not initialize the class, "
                                "invalid package name: '%s' supplied.";
const char* const TextTooShort = "CV_PackageManager:: %d :: ERROR: The package '%s' is too short "
                                 "to be a package. The package manager "
                                 "can not proceed with this package.";
const char* const TextCorrupted = "CV_PackageManager:: %d :: ERROR: The package '%s' appears to be "
                                  "corrupted. The package manager can "
                                  "not proceed with this package.";
const char* const TextFileTableOutside = "CV_PackageManager:: %d :: ERROR: The file table of the "
                                         "package '%s' lies outside the package. The "
                                         "package manager can not proceed with this package.";
const char* const TextRecordTableOutside = "CV_PackageManager:: %d :: ERROR: The record table of "
                                           "the package '%s' lies outside the package. The "
                                           "package manager can not proceed with this package.";
const char* const TextBlobReversed =
    "CV_PackageManager:: %d :: ERROR: The data blob of the package '%s' ends before it begins. The "
    "package manager can not proceed with this package.";
const char* const TextBlobOutside = "CV_PackageManager:: %d :: ERROR: The data blob of the package "
                                    "'%s' lies outside the package. The "
                                    "package manager can not proceed with this package.";
const char* const TextLicenseOutside = "CV_PackageManager:: %d :: ERROR: The license record of the "
                                       "package '%s' lies outside the package. "
                                       "The package manager can not proceed with this package.";
const char* const TextNoMemory = "CV_PackageManager:: %d :: ERROR: Not enough memory to load the "
                                 "package '%s'. The package manager "
                                 "can not proceed with this package.";
const char* const TextVersion =
    "CV_PackageManager:: %d :: ERROR: The package appears to have been created with a different "
    "version "
    "of the PackageManager. The package manager can not proceed with this package.";
const char* const TextNullName =
    "GetFileData:: %d :: ERROR: Can not find file, invalid name supplied.";
const char* const TextLicenseEmpty = "CV_PackageManager:: %d :: ERROR: Attempted to read an empty "
                                     "buffer while trying to create a new "
                                     "license record for package: %s";
const char* const TextLicenseShort = "CV_PackageManager:: %d :: ERROR: The license record is "
                                     "shorter than its fixed part of 1076 bytes "
                                     "for package: %s";
const char* const TextLicenseNegativeCount = "CV_PackageManager:: %d :: ERROR: The license record "
                                             "gives a negative number of texts for package: %s";
const char* const TextLicenseTooFewBytes = "CV_PackageManager:: %d :: ERROR: The license record is "
                                           "too short for the number of texts it gives "
                                           "for package: %s";
const char* const TextLicenseTextUnterminated = "CV_PackageManager:: %d :: ERROR: A text of the "
                                                "license record does not end within its slot for "
                                                "package: %s";
const char* const TextLicenseNoMemory = "CV_PackageManager:: %d :: ERROR: Not enough memory to "
                                        "create a new license record for package: %s";

[[noreturn]] void refuse(const char* format, int site) { throw CV_Exception::atSite(format, site); }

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
            if (*p != '.') break;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (*p < '0' || *p > '9') break;
        long long value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value < 10000000000LL) value = value * 10 + (*p - '0');
            ++p;
        }
        numbers[got++] = negative ? -value : value;
    }
    return got;
}

// Shows an entry's data in the log: the data as text, up to its first NUL and never beyond its
// length. A log line keeps about 10 KiB of its message, so text past ShownAtMost would be cut
// anyway and is not scanned: a deep chain of long entries logs in time proportional to its depth.
constexpr uint32_t ShownAtMost = 16384;

void logData(const uint8_t* data, uint32_t length)
{
    const int shown = data == nullptr
                          ? 0
                          : static_cast<int>(strnlen(reinterpret_cast<const char*>(data),
                                                     length < ShownAtMost ? length : ShownAtMost));
    logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Data : \n%.*s\n", shown,
               shown == 0 ? "" : reinterpret_cast<const char*>(data));
}

void logFound(const uint8_t* data, uint32_t length)
{
    logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Found, Data Length: %d\n",
               static_cast<int>(length));
    logData(data, length);
}

// Finds the first file-table entry of a name. Searching is linear, in table order, until a lookup
// has followed IndexAfterLevels composite levels; past that it goes through a sorted index of the
// table, so that a chain as long as the package allows costs n log n name comparisons, not n^2.
class EntryFinder {
public:
    static constexpr uint32_t IndexAfterLevels = 8;

    EntryFinder(const uint8_t* table, uint32_t count) : table_(table), count_(count), indexed_(0) {}

    // The entry, or null when no entry has this name.
    const uint8_t* find(const char* name) const
    {
        if (sorted_ == nullptr) {
            for (uint32_t index = 0; index < count_; ++index) {
                const char* candidate = nameAt(index);
                if (candidate != nullptr && std::strcmp(name, candidate) == 0)
                    return entryAt(index);
            }
            return nullptr;
        }
        const uint32_t* begin = sorted_.get();
        const uint32_t* end = begin + indexed_;
        const uint32_t* at =
            std::lower_bound(begin, end, name, [this](uint32_t index, const char* wanted) {
                return std::strcmp(nameAt(index), wanted) < 0;
            });
        return at != end && std::strcmp(nameAt(*at), name) == 0 ? entryAt(*at) : nullptr;
    }

    // Builds the index; without memory for it the search stays linear, which is slower but no
    // less right.
    void index()
    {
        if (sorted_ != nullptr) return;
        sorted_.reset(new (std::nothrow) uint32_t[count_]);
        if (sorted_ == nullptr) return;
        for (uint32_t index = 0; index < count_; ++index) {
            if (nameAt(index) != nullptr) sorted_[indexed_++] = index;
        }
        // Equal names keep table order, so the first entry of a name is found first.
        std::sort(sorted_.get(), sorted_.get() + indexed_, [this](uint32_t a, uint32_t b) {
            const int order = std::strcmp(nameAt(a), nameAt(b));
            return order < 0 || (order == 0 && a < b);
        });
    }

private:
    const uint8_t* entryAt(uint32_t index) const
    {
        return table_ + static_cast<size_t>(index) * PackageFileEntry::Size;
    }
    // An entry's name, or null when its field holds no NUL: such a name equals no name.
    const char* nameAt(uint32_t index) const
    {
        const char* name = reinterpret_cast<const char*>(entryAt(index) + PackageFileEntry::NameAt);
        return std::memchr(name, 0, PackageFileEntry::NameSize) != nullptr ? name : nullptr;
    }

    const uint8_t* table_;
    uint32_t count_;
    std::unique_ptr<uint32_t[]> sorted_;
    uint32_t indexed_;
};

// A composite entry's body name, or null when its field holds no NUL.
const char* bodyNameOf(const uint8_t* entry)
{
    const char* name = reinterpret_cast<const char*>(entry + PackageFileEntry::BodyNameAt);
    return std::memchr(name, 0, PackageFileEntry::BodyNameSize) != nullptr ? name : nullptr;
}

// A composite entry being assembled in one buffer of its length: the heads of `levels` levels
// placed 512 bytes apart, then the plain entry that ends the chain (`tailLength` bytes).
struct Assembly {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t total = 0;
    uint32_t levels = 0;
    uint32_t tailLength = 0;
    // Each level's length, kept only for the log lines written once all is in place.
    std::unique_ptr<uint32_t[]> levelLengths;

    uint8_t* behindHead(uint32_t level) const
    {
        return bytes.get() + static_cast<size_t>(level + 1) * PackageFileEntry::HeadSize;
    }
};

// Checks the outermost entry and reserves the buffers: never more than MaxCompositeLength,
// whatever length a package claims.
uint32_t startAssembly(const uint8_t* entry, bool logging, Assembly& assembly)
{
    const uint32_t total = readLe32(entry + PackageFileEntry::LengthAt);
    if (total < PackageFileEntry::HeadSize ||
        total > CV_Internal_PackageManager::MaxCompositeLength || bodyNameOf(entry) == nullptr)
        return CV_PACKAGE_INVALID_ERROR;
    assembly.total = total;
    assembly.bytes.reset(new (std::nothrow) uint8_t[total]);
    if (assembly.bytes == nullptr) return CV_PACKAGE_LOW_MEMORY_ERROR;
    if (logging) {
        assembly.levelLengths.reset(new (std::nothrow)
                                        uint32_t[total / PackageFileEntry::HeadSize]);
        if (assembly.levelLengths == nullptr) return CV_PACKAGE_LOW_MEMORY_ERROR;
    }
    return 0;
}

// Places the plain entry that ends the chain behind the last head. A body that does not fit
// fails the whole entry rather than being cut.
uint32_t placeTail(const uint8_t* body, const uint8_t* blob, uint32_t blobSize, uint32_t space,
                   bool logging, Assembly& assembly)
{
    const uint32_t bodyLength = readLe32(body + PackageFileEntry::LengthAt);
    const uint32_t dataOffset = readLe32(body + PackageFileEntry::DataOffsetAt);
    if (static_cast<uint64_t>(dataOffset) + bodyLength > blobSize) return CV_PACKAGE_INVALID_ERROR;
    if (logging) logFound(blob + dataOffset, bodyLength);
    if (bodyLength > space) return CV_PACKAGE_INVALID_ERROR;
    if (bodyLength > 0)
        std::memcpy(assembly.behindHead(assembly.levels - 1), blob + dataOffset, bodyLength);
    assembly.tailLength = bodyLength;
    return 0;
}

// The log lines of an assembled chain, innermost level first, as nested lookups write them.
void logAssembly(const Assembly& assembly)
{
    for (uint32_t i = assembly.levels; i-- > 0;) {
        logMessage(0,
                   "CV_Internal_PackageManager::GetFileEntryByName: Found Head, Data Length: %d\n",
                   static_cast<int>(assembly.levelLengths[i]));
        // The data behind this level's head: the next level, or the chain's plain end.
        const uint32_t bodyLength =
            i + 1 < assembly.levels ? assembly.levelLengths[i + 1] : assembly.tailLength;
        logData(assembly.behindHead(i), bodyLength);
    }
}

// Assembles composite `entry` into one buffer of its length: level by level each head goes 512
// bytes behind the one before, then the plain entry that ends the chain (if the chain's last body
// exists), then zeros up to the length. The same bytes as assembling each level in a buffer of
// its own and placing it behind its parent's head, without the copies, and with no recursion
// however long the chain.
//
// Every level must fit in what its parent leaves after its head, so lengths shrink by at least
// 512 bytes a level: a chain that leads back to an entry already on it is refused at the latest
// when it reaches that entry again (it would have to fit inside itself), and no chain has more
// levels than MaxCompositeLength / 512.
uint32_t assembleComposite(const uint8_t* entry, EntryFinder& finder, const uint8_t* blob,
                           uint32_t blobSize, bool logging, uint8_t** data, uint32_t* length)
{
    Assembly assembly;
    uint32_t result = startAssembly(entry, logging, assembly);
    if (result != 0) return result;

    // `current` is the composite of the next level, filling `room` bytes, its length checked.
    const uint8_t* current = entry;
    uint32_t room = assembly.total;
    for (;;) {
        std::memcpy(assembly.behindHead(assembly.levels) - PackageFileEntry::HeadSize,
                    current + PackageFileEntry::HeadAt, PackageFileEntry::HeadSize);
        if (logging) assembly.levelLengths[assembly.levels] = room;
        ++assembly.levels;
        const uint32_t space = room - PackageFileEntry::HeadSize;

        const char* bodyName = bodyNameOf(current);
        if (logging)
            logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Looking for: %s\n",
                       bodyName);
        if (assembly.levels == EntryFinder::IndexAfterLevels) finder.index();
        const uint8_t* body = finder.find(bodyName);
        if (body == nullptr) break;  // a missing body contributes no bytes
        if (readLe32(body + PackageFileEntry::KindAt) != 1) {
            result = placeTail(body, blob, blobSize, space, logging, assembly);
            if (result != 0) return result;
            break;
        }
        const uint32_t bodyLength = readLe32(body + PackageFileEntry::LengthAt);
        if (bodyLength < PackageFileEntry::HeadSize || bodyLength > space ||
            bodyNameOf(body) == nullptr)
            return CV_PACKAGE_INVALID_ERROR;
        current = body;
        room = bodyLength;
    }
    const size_t filled =
        static_cast<size_t>(assembly.levels) * PackageFileEntry::HeadSize + assembly.tailLength;
    std::memset(assembly.bytes.get() + filled, 0, assembly.total - filled);

    if (logging) logAssembly(assembly);
    *data = assembly.bytes.release();
    *length = assembly.total;
    return 0;
}
// Where the parts of a package lie in its file image, each range checked against the image.
struct PackageLayout {
    uint32_t fileTableOffset;
    uint32_t fileCount;
    uint32_t fileTableSize;
    uint32_t recordTableOffset;
    uint32_t recordTableSize;
    uint32_t blobOffset;
    uint32_t blobSize;
    bool licensed;
    uint32_t licenseOffset;
    uint32_t licenseSize;
};

// Reads the layout from the header and refuses a package whose parts do not lie within its
// `length` bytes. Every range is checked before anything is copied out of the image; all sizes
// are then below the image length, so they fit their 32-bit header slots.
PackageLayout locateParts(const PackageHeader& header, uint32_t length, const char* path)
{
    PackageLayout layout{};
    layout.fileTableOffset = header.field(PackageHeader::FileTableOffsetAt);
    layout.fileCount = header.field(PackageHeader::FileCountAt);
    const uint64_t fileTableSize = static_cast<uint64_t>(layout.fileCount) * PackageFileEntry::Size;
    if (!within(layout.fileTableOffset, fileTableSize, length))
        refuse(TextFileTableOutside, SiteFileTableOutside, path);
    layout.fileTableSize = static_cast<uint32_t>(fileTableSize);

    layout.recordTableOffset = header.field(PackageHeader::RecordTableOffsetAt);
    const uint64_t recordTableSize =
        static_cast<uint64_t>(header.field(PackageHeader::RecordCountAt)) * PackageRecordSize;
    if (!within(layout.recordTableOffset, recordTableSize, length))
        refuse(TextRecordTableOutside, SiteRecordTableOutside, path);
    layout.recordTableSize = static_cast<uint32_t>(recordTableSize);

    layout.blobOffset = header.field(PackageHeader::BlobOffsetAt);
    const uint32_t blobEnd = header.field(PackageHeader::BlobEndAt);
    if (blobEnd < layout.blobOffset) refuse(TextBlobReversed, SiteBlobReversed, path);
    layout.blobSize = blobEnd - layout.blobOffset;
    if (!within(layout.blobOffset, layout.blobSize, length))
        refuse(TextBlobOutside, SiteBlobOutside, path);

    layout.licensed = header.field(PackageHeader::PackageKindAt) == 2;
    layout.licenseOffset = header.field(PackageHeader::LicenseOffsetAt);
    layout.licenseSize = header.field(PackageHeader::LicenseSizeAt);
    if (layout.licensed && !within(layout.licenseOffset, layout.licenseSize, length))
        refuse(TextLicenseOutside, SiteLicenseOutside, path);
    return layout;
}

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
    : header(), fileTable(nullptr), recordTable(nullptr), dataBlob(nullptr), licenseData(nullptr),
      licenseRecord(nullptr), heldFileCount(0), heldBlobSize(0), heldLicenseSize(0), imageLength(0)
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
    if (givenPath == nullptr) refuse(TextNullPath, SiteNullPath);
    const size_t pathLength = strnlen(givenPath, sizeof path);
    if (pathLength >= sizeof path) refuse(TextPathTooLong, SitePathTooLong);
    std::memset(path, 0, sizeof path);
    std::memcpy(path, givenPath, pathLength);
}

int CV_Internal_PackageManager::loadPackage(const char* givenPath)
{
    takePath(givenPath);

    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    readWholeFile(path, &buffer, &length);
    std::unique_ptr<uint8_t[]> file(buffer);
    if (length == 0) refuse(TextNoBytes, SiteNoBytes, path);

    checkAndCopy(file.get(), length);

    // Only the copies stay; the file image goes before the version is looked at.
    file.reset();

    checkVersion();
    return 0;
}

int CV_Internal_PackageManager::loadPackageImage(const char* givenPath, uint8_t* image,
                                                 uint32_t length)
{
    takePath(givenPath);
    if (image == nullptr || length == 0) refuse(TextNoBytes, SiteNoBytes, path);
    checkAndCopy(image, length);
    checkVersion();
    return 0;
}

void CV_Internal_PackageManager::checkAndCopy(uint8_t* image, uint32_t length)
{
    // Both checksums start at byte 8 or below; anything shorter has no body to check.
    if (length < 8) refuse(TextTooShort, SiteTooShort, path);

    if (namesEnciphered(path)) aesDecryptCbc(image, length);

    checkChecksums(image, length);
    const PackageLayout layout = locateParts(header, length, path);

    releaseAll();
    imageLength = length;
    header.setField(PackageHeader::FileTableSizeAt, layout.fileTableSize);
    header.setField(PackageHeader::RecordTableSizeAt, layout.recordTableSize);
    header.setField(PackageHeader::BlobSizeAt, layout.blobSize);

    fileTable = copyOut(image, layout.fileTableOffset, layout.fileTableSize);
    heldFileCount = layout.fileCount;
    recordTable = copyOut(image, layout.recordTableOffset, layout.recordTableSize);
    dataBlob = copyOut(image, layout.blobOffset, layout.blobSize);
    heldBlobSize = layout.blobSize;
    if (layout.licensed) {
        licenseData = copyOut(image, layout.licenseOffset, layout.licenseSize);
        heldLicenseSize = layout.licenseSize;
        createLicenseRecord(licenseData, layout.licenseSize);
    }
}

// Takes the header (a file shorter than the header is checked as if completed with zero bytes)
// and refuses the package unless both of its checksums hold.
void CV_Internal_PackageManager::checkChecksums(const uint8_t* image, uint32_t length)
{
    std::memset(header.bytes, 0, sizeof header.bytes);
    std::memcpy(header.bytes, image, length < PackageHeader::Size ? length : PackageHeader::Size);

    const uint32_t bodyCrc = crc32(image + 8, length - 8);
    const uint32_t headerCrc = crc32(header.bytes + 4, PackageHeader::Size - 4);
    if (bodyCrc != header.field(PackageHeader::BodyCrcAt) ||
        headerCrc != header.field(PackageHeader::HeaderCrcAt))
        refuse(TextCorrupted, SiteCorrupted, path);
}

// A copy of `size` bytes of the image from `offset` (a range already checked), or a refusal
// when memory for it cannot be had.
uint8_t* CV_Internal_PackageManager::copyOut(const uint8_t* image, uint32_t offset,
                                             uint32_t size) const
{
    uint8_t* copy = new (std::nothrow) uint8_t[size];
    if (copy == nullptr) refuse(TextNoMemory, SiteNoMemory, path);
    if (size > 0) std::memcpy(copy, image + offset, size);
    return copy;
}

void CV_Internal_PackageManager::checkVersion() const
{
    char packageVersion[PackageHeader::VersionSize + 1] = {};
    std::memcpy(packageVersion, header.bytes + PackageHeader::VersionAt,
                PackageHeader::VersionSize);

    long long ours[4] = {};
    long long theirs[4] = {};
    readVersionNumbers(packageManagerVersion, ours, 4);
    // A version from which the first two numbers cannot be read is refused like a different one.
    if (readVersionNumbers(packageVersion, theirs, 4) < 2 || theirs[0] != ours[0] ||
        theirs[1] != ours[1])
        refuse(TextVersion, SiteVersion);
}

void CV_Internal_PackageManager::createLicenseRecord(const uint8_t* raw, uint32_t size)
{
    if (raw == nullptr || size == 0) refuse(TextLicenseEmpty, SiteLicenseEmpty, path);
    if (size < LicenseRecord::FixedSize) refuse(TextLicenseShort, SiteLicenseShort, path);
    const int32_t textCount = static_cast<int32_t>(readLe32(raw + LicenseRecord::TextCountAt));
    if (textCount < 0) refuse(TextLicenseNegativeCount, SiteLicenseNegativeCount, path);
    const uint64_t needed =
        LicenseRecord::FixedSize + static_cast<uint64_t>(textCount) * LicenseRecord::TextSlotSize;
    if (needed > size) refuse(TextLicenseTooFewBytes, SiteLicenseTooFewBytes, path);
    for (int32_t i = 0; i < textCount; ++i) {
        const uint8_t* slot =
            raw + LicenseRecord::FixedSize + static_cast<size_t>(i) * LicenseRecord::TextSlotSize;
        if (std::memchr(slot, 0, LicenseRecord::TextSlotSize) == nullptr)
            refuse(TextLicenseTextUnterminated, SiteLicenseTextUnterminated, path);
    }

    if (licenseRecord != nullptr) {
        delete[] licenseRecord->texts;
        delete licenseRecord;
        licenseRecord = nullptr;
    }
    LicenseRecord* record = new (std::nothrow) LicenseRecord();
    if (record == nullptr) refuse(TextLicenseNoMemory, SiteLicenseNoMemory, path);
    record->texts =
        new (std::nothrow) char[static_cast<size_t>(textCount)][LicenseRecord::TextSlotSize];
    if (record->texts == nullptr) {
        delete record;
        refuse(TextLicenseNoMemory, SiteLicenseNoMemory, path);
    }
    std::memcpy(record->fixedPart, raw, LicenseRecord::FixedSize);
    record->textCount = textCount;
    for (int32_t i = 0; i < textCount; ++i) {
        const char* text = reinterpret_cast<const char*>(
            raw + LicenseRecord::FixedSize + static_cast<size_t>(i) * LicenseRecord::TextSlotSize);
        std::memset(record->texts[i], 0, LicenseRecord::TextSlotSize);
        std::memcpy(record->texts[i], text, strnlen(text, LicenseRecord::TextSlotSize - 1));
    }
    licenseRecord = record;
}

uint32_t CV_Internal_PackageManager::GetFileEntryByName(const char* name, uint8_t** data,
                                                        uint32_t* length)
{
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (name == nullptr) refuse(TextNullName, SiteNullName);
    if (data == nullptr || length == nullptr) return CV_PACKAGE_INVALID_PARM_ERROR;

    const bool logging = (diagnosticsFlags & DiagPackageLog) != 0;
    if (logging)
        logMessage(0, "CV_Internal_PackageManager::GetFileEntryByName: Looking for: %s\n", name);

    EntryFinder finder(fileTable, heldFileCount);
    const uint8_t* entry = finder.find(name);
    if (entry == nullptr) return CV_PACKAGE_FILE_NOT_FOUND_ERROR;
    if (readLe32(entry + PackageFileEntry::KindAt) == 1)
        return assembleComposite(entry, finder, dataBlob, heldBlobSize, logging, data, length);

    // Plain: the bytes at dataOffset within the blob.
    const uint32_t entryLength = readLe32(entry + PackageFileEntry::LengthAt);
    const uint32_t dataOffset = readLe32(entry + PackageFileEntry::DataOffsetAt);
    if (static_cast<uint64_t>(dataOffset) + entryLength > heldBlobSize)
        return CV_PACKAGE_INVALID_ERROR;
    uint8_t* result = new (std::nothrow) uint8_t[entryLength];
    if (result == nullptr) return CV_PACKAGE_LOW_MEMORY_ERROR;
    if (entryLength > 0) std::memcpy(result, dataBlob + dataOffset, entryLength);
    if (logging) logFound(result, entryLength);
    *data = result;
    *length = entryLength;
    return 0;
}
