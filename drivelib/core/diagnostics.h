// diagnosticsFlags: the drive library's one process-wide diagnostics byte. It is zero at start and
// nothing in the product writes it; each output tests one bit:
//   0x80 console details of discovery and update, 0x20 ATA command dumps and ATA-layer error
//   lines, 0x04 the package lookup's lines in "Debug_Log.txt". Tests set it to look at the output.
#pragma once

extern unsigned char diagnosticsFlags;

enum : unsigned char {
    DiagConsoleDetails = 0x80,
    DiagAtaDumps = 0x20,
    DiagPackageLog = 0x04,
};

// Whether the output of `bit` is switched on.
inline bool diagnosticsOn(unsigned char bit) { return (diagnosticsFlags & bit) != 0; }
