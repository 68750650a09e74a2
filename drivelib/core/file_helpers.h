// File helpers of the drive library: whole-file reads into zero-padded buffers, positioned
// writes with four open attempts, and the time-stamped diagnostics log "Debug_Log.txt".
#pragma once
#include <cstdint>

// Reads the whole file into a new array of length + 4,096 bytes (zero-filled behind the content).
// Returns the array (also stored in *buffer) and sets *length, or returns null with *length 0.
// Files of 2 GiB or more are refused like unreadable ones. Release with delete[].
unsigned char* readWholeFile(const char* path, unsigned char** buffer, uint32_t* length);

// Writes `count` bytes at `offset` from `origin` (SEEK_SET/CUR/END). mode -1: update ("r+b", else
// "w+b"); 1: create or truncate ("w+b"); other: append ("a+b"). Returns 0, or 1 when no open
// succeeded in four attempts.
int writeFileAt(const char* path, const void* data, uint32_t count, int32_t offset, int origin,
                int32_t mode);

// Appends "[stamp] - message\n" to "Debug_Log.txt" (through writeFileAt with `mode`) and prints it.
void logMessage(int32_t mode, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
