// CV_Internal_PackageManager: reads a firmware package (.FFP plain, .DFP enciphered), checks its
// CRCs and version, and hands out the data of one entry found by its exact name.
#pragma once
#include <cstdint>

// The first 1,120 bytes of a package, kept as stored; numbers are read little-endian.
struct PackageHeader {
    static constexpr uint32_t Size = 1120;
    // Byte offsets of the fields the reader uses.
    static constexpr uint32_t HeaderCrcAt = 0;
    static constexpr uint32_t BodyCrcAt = 4;
    static constexpr uint32_t VersionAt = 268;
    static constexpr uint32_t VersionSize = 32;
    static constexpr uint32_t BlobEndAt = 300;
    static constexpr uint32_t FileTableOffsetAt = 304;
    static constexpr uint32_t FileCountAt = 308;
    static constexpr uint32_t FileTableSizeAt = 312;
    static constexpr uint32_t RecordTableOffsetAt = 316;
    static constexpr uint32_t RecordTableSizeAt = 320;
    static constexpr uint32_t RecordCountAt = 324;
    static constexpr uint32_t BlobOffsetAt = 328;
    static constexpr uint32_t BlobSizeAt = 332;
    static constexpr uint32_t LicenseOffsetAt = 336;
    static constexpr uint32_t LicenseSizeAt = 340;
    static constexpr uint32_t PackageKindAt = 668;

    uint8_t bytes[Size];

    uint32_t field(uint32_t at) const;
    void setField(uint32_t at, uint32_t value);
};

// One file-table entry is 1,024 bytes; one record 1,176 bytes.
struct PackageFileEntry {
    static constexpr uint32_t Size = 1024;
    static constexpr uint32_t DataOffsetAt = 4;
    static constexpr uint32_t LengthAt = 8;
    static constexpr uint32_t KindAt = 12;
    static constexpr uint32_t NameAt = 16;
    static constexpr uint32_t NameSize = 356;
    static constexpr uint32_t HeadAt = 372;
    static constexpr uint32_t HeadSize = 512;
    static constexpr uint32_t BodyNameAt = 884;
    static constexpr uint32_t BodyNameSize = 140;
};
constexpr uint32_t PackageRecordSize = 1176;

// The license record of kind-2 packages: its fixed part as stored and copies of its texts.
struct LicenseRecord {
    static constexpr uint32_t FixedSize = 1076;
    static constexpr uint32_t TextCountAt = 1036;
    static constexpr uint32_t TextSlotSize = 32;

    uint8_t fixedPart[FixedSize];
    int32_t textCount;
    char (*texts)[TextSlotSize];
};

class CV_Internal_PackageManager {
public:
    CV_Internal_PackageManager();
    ~CV_Internal_PackageManager();
    CV_Internal_PackageManager(const CV_Internal_PackageManager&) = delete;
    CV_Internal_PackageManager& operator=(const CV_Internal_PackageManager&) = delete;

    // 0 when the package is accepted; every refusal throws CV_Exception.
    int loadPackage(const char* path);
    // The same load for a file image already in memory (`length` bytes, the file's content);
    // `path` decides the kind exactly as for loadPackage and an enciphered image is deciphered
    // in place. The caller keeps the image.
    int loadPackageImage(const char* path, uint8_t* image, uint32_t length);
    // 0: *data is a new array of *length bytes (caller delete[]s it); 0x10004 no such entry;
    // 0x10005 no memory; 0x10001 the entry breaks the package's own bounds (outside the blob,
    // composite shorter than its head plus its body, composite chain looping) or is a composite
    // longer than MaxCompositeLength. A null name throws CV_Exception.
    // A composite's data is its head, its body's data, then zeros up to its own length; bodies
    // may be composite to any depth.
    uint32_t GetFileEntryByName(const char* name, uint8_t** data, uint32_t* length);
    void createLicenseRecord(const uint8_t* raw, uint32_t size);

    // What the manager holds, for inspection.
    const char* packagePath() const { return path; }
    const PackageHeader& packageHeader() const { return header; }
    const uint8_t* fileTableData() const { return fileTable; }
    uint32_t fileTableEntries() const { return heldFileCount; }
    const uint8_t* recordTableData() const { return recordTable; }
    const uint8_t* dataBlobData() const { return dataBlob; }
    const uint8_t* licenseBytes() const { return licenseData; }
    const LicenseRecord* license() const { return licenseRecord; }

    // The longest composite entry handed out: the most a firmware download can send (65,536
    // sectors of 512 bytes). A composite may be longer than its package, the rest being zeros,
    // so its stored length alone must not decide how much memory a lookup takes.
    static constexpr uint32_t MaxCompositeLength = 65536u * 512u;

private:
    void takePath(const char* givenPath);
    void checkAndCopy(uint8_t* image, uint32_t length);
    void checkChecksums(const uint8_t* image, uint32_t length);
    uint8_t* copyOut(const uint8_t* image, uint32_t offset, uint32_t size) const;
    void checkVersion() const;
    void releaseAll();

    char path[1024];
    PackageHeader header;
    uint8_t* fileTable;
    uint8_t* recordTable;
    uint8_t* dataBlob;
    uint8_t* licenseData;
    LicenseRecord* licenseRecord;
    // Sizes of what is actually held; lookups trust these, never the stored header.
    uint32_t heldFileCount;
    uint32_t heldBlobSize;
    uint32_t heldLicenseSize;
    uint32_t imageLength;
};

// The reader's own version: packages must agree on its first two numbers.
extern const char packageManagerVersion[];
