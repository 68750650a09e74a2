// Sense data of a failed ATA pass-through, turned into the one line of text that the backends
// hand back with CHECK CONDITION. Shared by the SG_IO backend (real sense from the kernel) and the
// simulated drives (which build the same sense a real drive behind libata would return).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cvplatform {

// ATA status register bits that mark a failed command, and the error register bits worth naming.
constexpr uint8_t ataStatusErr = 0x01;
constexpr uint8_t ataStatusDeviceFault = 0x20;
constexpr uint8_t ataErrorAbort = 0x04;

// What one sense buffer says, whatever its format.
struct SenseSummary {
    bool recognised = false;   // fixed (0x70/0x71) or descriptor (0x72/0x73) format
    uint8_t responseCode = 0;
    uint8_t senseKey = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool hasAta = false;       // the ATA status and error registers were found
    uint8_t ataStatus = 0;
    uint8_t ataError = 0;
};

// Reads `length` bytes of sense data, never past them. In the descriptor format the descriptor
// list is searched for the ATA Return descriptor (code 0x09), wherever it stands; in the fixed
// format the ATA registers sit in the information field (bytes 3-6), which counts only when the
// VALID bit is set or the additional sense code says "ATA pass-through information available".
inline SenseSummary decodeSense(const uint8_t* sense, size_t length)
{
    SenseSummary s;
    if (sense == nullptr || length < 1) return s;
    s.responseCode = sense[0] & 0x7F;
    if (s.responseCode == 0x70 || s.responseCode == 0x71) {
        if (length < 3) return s;
        s.recognised = true;
        s.senseKey = sense[2] & 0x0F;
        if (length >= 14) {
            s.asc = sense[12];
            s.ascq = sense[13];
        }
        const bool valid = (sense[0] & 0x80) != 0;
        const bool ataInfo = length >= 14 && s.asc == 0x00 && s.ascq == 0x1D;
        if (length >= 7 && (valid || ataInfo)) {
            s.hasAta = true;
            s.ataError = sense[3];
            s.ataStatus = sense[4];
        }
    } else if (s.responseCode == 0x72 || s.responseCode == 0x73) {
        if (length < 4) return s;
        s.recognised = true;
        s.senseKey = sense[1] & 0x0F;
        s.asc = sense[2];
        s.ascq = sense[3];
        if (length < 8) return s;
        size_t end = 8 + static_cast<size_t>(sense[7]);
        if (end > length) end = length;
        size_t at = 8;
        while (at + 2 <= end) {
            const uint8_t code = sense[at];
            const size_t descLength = 2 + static_cast<size_t>(sense[at + 1]);
            if (code == 0x09 && sense[at + 1] >= 0x0C && at + 14 <= end) {
                s.hasAta = true;
                s.ataError = sense[at + 3];
                s.ataStatus = sense[at + 13];
                break;
            }
            at += descLength;
        }
    }
    return s;
}

// One line, for example "sense key 0x0B ASC 0x00 ASCQ 0x00, ATA status 0x51 error 0x04 (command
// aborted)". Always NUL-terminated within outSize (nothing written when outSize is 0).
inline void formatSenseText(const uint8_t* sense, size_t length, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return;
    out[0] = '\0';
    const SenseSummary s = decodeSense(sense, length);
    if (!s.recognised) {
        if (length == 0 || sense == nullptr)
            std::snprintf(out, outSize, "no sense data");
        else
            std::snprintf(out, outSize, "sense data in unknown format 0x%02X (%u bytes)",
                          static_cast<unsigned>(sense[0]), static_cast<unsigned>(length));
        return;
    }
    int used = std::snprintf(out, outSize, "sense key 0x%02X ASC 0x%02X ASCQ 0x%02X",
                             static_cast<unsigned>(s.senseKey), static_cast<unsigned>(s.asc),
                             static_cast<unsigned>(s.ascq));
    if (!s.hasAta || used < 0 || static_cast<size_t>(used) >= outSize) return;
    size_t at = static_cast<size_t>(used);
    used = std::snprintf(out + at, outSize - at, ", ATA status 0x%02X error 0x%02X",
                         static_cast<unsigned>(s.ataStatus), static_cast<unsigned>(s.ataError));
    if (used < 0 || static_cast<size_t>(used) >= outSize - at) return;
    at += static_cast<size_t>(used);

    // Name what the registers say went wrong; the error register only counts when ERR is set.
    const char* names[6];
    size_t count = 0;
    if (s.ataStatus & ataStatusDeviceFault) names[count++] = "device fault";
    if (s.ataStatus & ataStatusErr) {
        if (s.ataError & 0x80) names[count++] = "interface CRC error";
        if (s.ataError & 0x40) names[count++] = "uncorrectable data";
        if (s.ataError & 0x10) names[count++] = "ID not found";
        if (s.ataError & ataErrorAbort) names[count++] = "command aborted";
    }
    for (size_t i = 0; i < count; ++i) {
        used = std::snprintf(out + at, outSize - at, "%s%s%s", i == 0 ? " (" : ", ", names[i],
                             i + 1 == count ? ")" : "");
        if (used < 0 || static_cast<size_t>(used) >= outSize - at) return;
        at += static_cast<size_t>(used);
    }
}

// The descriptor-format sense a SATL returns when the drive aborts a pass-through command:
// ABORTED COMMAND, ATA Return descriptor with status 0x51 (DRDY, DSC, ERR) and error 0x04 (ABRT).
// `out` must hold 22 bytes; returns the length.
inline size_t buildAbortSense(uint8_t* out)
{
    std::memset(out, 0, 22);
    out[0] = 0x72;
    out[1] = 0x0B;   // ABORTED COMMAND
    out[7] = 14;     // one descriptor
    out[8] = 0x09;   // ATA Return
    out[9] = 0x0C;
    out[11] = ataErrorAbort;
    out[21] = 0x51;
    return 22;
}

}  // namespace cvplatform
