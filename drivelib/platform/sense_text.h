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
constexpr uint8_t AtaStatusErr = 0x01;
constexpr uint8_t AtaStatusDeviceFault = 0x20;
constexpr uint8_t AtaErrorAbort = 0x04;

// Where the ATA registers of a pass-through command were found in the sense data.
enum class AtaRegisterLayout {
    None,  // not found
    Descriptor,  // ATA Return descriptor (code 0x09) of descriptor-format sense
    FixedInformation,  // fixed format, information field (bytes 3-6), as SAT defines it
    FixedLegacy,  // fixed format of older Linux libata: bytes 8-11, VALID clear
};

// What one sense buffer says, whatever its format.
struct SenseSummary {
    bool recognised = false;  // fixed (0x70/0x71) or descriptor (0x72/0x73) format
    uint8_t responseCode = 0;
    uint8_t senseKey = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool hasAta = false;  // the ATA status and error registers were found
    AtaRegisterLayout layout = AtaRegisterLayout::None;
    uint8_t ataStatus = 0;
    uint8_t ataError = 0;
};

// Reads `length` bytes of sense data, never past them. In the descriptor format the descriptor
// list is searched for the ATA Return descriptor (code 0x09), wherever it stands. In the fixed
// format the ATA registers sit in the information field (bytes 3-6), which counts only when the
// VALID bit is set or the additional sense code says "ATA pass-through information available".
// Linux libata without the 2024 fix (6.11, backported to some stable series; Debian 12's 6.1 is
// without it) writes them to bytes 8-11 instead (error, status, device, count), with VALID clear
// and the information field empty. That layout is taken only where nothing else can be meant,
// because a translation layer that follows SAT puts LBA bytes at 9-11 and a disk without ATA
// pass-through leaves 8-11 zero in its own refusal: 0x0A additional bytes, bytes 3-6 zero, VALID
// clear, no 00/1D code, and a non-zero status at byte 9 (a failed ATA command never leaves its
// status register all clear).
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
            s.layout = AtaRegisterLayout::FixedInformation;
            s.ataError = sense[3];
            s.ataStatus = sense[4];
        } else if (length >= 12 && sense[7] == 0x0A && sense[3] == 0 && sense[4] == 0 &&
                   sense[5] == 0 && sense[6] == 0 && sense[9] != 0) {
            // VALID is clear and the code is not 00/1D here: the branch above takes those.
            s.hasAta = true;
            s.layout = AtaRegisterLayout::FixedLegacy;
            s.ataError = sense[8];
            s.ataStatus = sense[9];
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
                s.layout = AtaRegisterLayout::Descriptor;
                s.ataError = sense[at + 3];
                s.ataStatus = sense[at + 13];
                break;
            }
            at += descLength;
        }
    }
    return s;
}

// The sense key's name as the SCSI primary commands standard gives it, in lower case.
inline const char* senseKeyName(uint8_t key)
{
    static const char* const names[16] = {
        "no sense",       "recovered error", "not ready",      "medium error",
        "hardware error", "illegal request", "unit attention", "data protect",
        "blank check",    "vendor specific", "copy aborted",   "aborted command",
        "equal",          "volume overflow", "miscompare",     "completed"};
    return names[key & 0x0F];
}

// The additional sense codes this program meets on the ATA pass-through road; nullptr for the
// rest (and for 00/00, which says nothing beyond the key).
inline const char* additionalSenseName(uint8_t asc, uint8_t ascq)
{
    if (asc == 0x00 && ascq == 0x1D) return "ATA pass-through information available";
    if (asc == 0x20 && ascq == 0x00)
        return "invalid command operation code";  // no ATA pass-through
    if (asc == 0x24 && ascq == 0x00) return "invalid field in CDB";  // e.g. a refused protocol
    return nullptr;
}

// One line, for example "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status 0x41
// error 0x04 (command aborted)" or "sense key 0x05 (illegal request) ASC 0x20 ASCQ 0x00 (invalid
// command operation code)". Always NUL-terminated within outSize (nothing written when outSize
// is 0).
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
    const char* ascName = additionalSenseName(s.asc, s.ascq);
    int used = std::snprintf(out, outSize, "sense key 0x%02X (%s) ASC 0x%02X ASCQ 0x%02X%s%s%s",
                             static_cast<unsigned>(s.senseKey), senseKeyName(s.senseKey),
                             static_cast<unsigned>(s.asc), static_cast<unsigned>(s.ascq),
                             ascName ? " (" : "", ascName ? ascName : "", ascName ? ")" : "");
    if (!s.hasAta || used < 0 || static_cast<size_t>(used) >= outSize) return;
    size_t at = static_cast<size_t>(used);
    used = std::snprintf(out + at, outSize - at, ", ATA status 0x%02X error 0x%02X",
                         static_cast<unsigned>(s.ataStatus), static_cast<unsigned>(s.ataError));
    if (used < 0 || static_cast<size_t>(used) >= outSize - at) return;
    at += static_cast<size_t>(used);

    // Name what the registers say went wrong; the error register only counts when ERR is set.
    const char* names[6];
    size_t count = 0;
    if (s.ataStatus & AtaStatusDeviceFault) names[count++] = "device fault";
    if (s.ataStatus & AtaStatusErr) {
        if (s.ataError & 0x80) names[count++] = "interface CRC error";
        if (s.ataError & 0x40) names[count++] = "uncorrectable data";
        if (s.ataError & 0x10) names[count++] = "ID not found";
        if (s.ataError & AtaErrorAbort) names[count++] = "command aborted";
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
    out[1] = 0x0B;  // ABORTED COMMAND
    out[7] = 14;  // one descriptor
    out[8] = 0x09;  // ATA Return
    out[9] = 0x0C;
    out[11] = AtaErrorAbort;
    out[21] = 0x51;
    return 22;
}

}  // namespace cvplatform
