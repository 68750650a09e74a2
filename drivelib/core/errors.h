// Result codes: every failure of the drive library is a 32-bit code (0 = success); the table gives
// each known code its upper-case name, and errorText turns a code into the text shown to the user.
#pragma once
#include <cstddef>
#include <cstdint>

struct ErrorCodeEntry {
    uint32_t code;
    char name[256];
};

// The 152 entries in ascending order of code; the last is 0xFFFFFFFF CV_LAST_ITEM_UNKNOWN.
extern const ErrorCodeEntry errorCodeTable[];
extern const size_t errorCodeTableSize;

// "(0x%08X:%s)", "(0x%08X:%s)\n%s" (0x11000001 with an extra text) or "(ECode: %08X)". A code
// that may be a platform error number (1 to 4095) with a non-empty extra text, the description
// of the failed pass-through call, also gets that text on a line of its own.
// The text lives in one shared 8,192-character buffer, valid until the next call.
const char* errorText(uint32_t code, const char* extraText);

// Codes the library itself returns or that cross module boundaries.
constexpr uint32_t CV_PACKAGE_INVALID_ERROR = 0x00010001;
constexpr uint32_t CV_PACKAGE_FILE_NOT_FOUND_ERROR = 0x00010004;
constexpr uint32_t CV_PACKAGE_LOW_MEMORY_ERROR = 0x00010005;
constexpr uint32_t CV_PACKAGE_INVALID_PARM_ERROR = 0x00010007;
constexpr uint32_t CV_SATA_DEVICE_NOT_PRESENT_ERROR = 0x00100001;
constexpr uint32_t CV_SATA_LOW_MEMORY_ERROR = 0x00100004;
constexpr uint32_t CV_SATA_INVALID_PARM_SPECIFIED_ERROR = 0x00100006;
constexpr uint32_t CV_SATA_TIMEOUT_ERROR = 0x00100007;
constexpr uint32_t CV_SG_DEVICE_CHECK_CONDITION_ERROR = 0x11000001;

// The three families of a SCSI-generic pass-through outcome: the base plus the SCSI status's
// index (device), or the host or driver status with its decimal digits written as hex.
constexpr uint32_t CV_SG_DEVICE_BASE = 0x11000000;
constexpr uint32_t CV_SG_HOST_BASE = 0x12000000;
constexpr uint32_t CV_SG_DRIVER_BASE = 0x13000000;
constexpr uint32_t CV_LAST_ITEM_UNKNOWN = 0xFFFFFFFF;
