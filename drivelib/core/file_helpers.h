// File helpers of the drive library: whole-file reads into zero-padded buffers, positioned
// writes with four open attempts, the time-stamped diagnostics log "Debug_Log.txt", and the
// opens that every file a user names goes through.
#pragma once
#include <cstdint>

// Opens `path` for reading without ever waiting on what it names (a pipe without a writer, a
// device) and keeps it only when the opened object is a regular file; the test is made on the
// descriptor, so the name cannot be swapped in between. Returns the descriptor (blocking again,
// close-on-exec) and stores the file's size in *size, or returns -1 with errno set: EINVAL when
// the path names no regular file (directory, pipe, device, socket).
int openRegularFileForReading(const char* path, uint64_t* size);

// Opens `path` for writing without waiting on what it names: with `create`, like "w" (a missing
// file is made, an existing one emptied), otherwise like "r+" (an existing file, kept as it is).
// What the path names is kept only when it is a regular file, and only then emptied, so a pipe
// or device is never truncated or written. Returns the descriptor (blocking again,
// close-on-exec) or -1 with errno set (EINVAL: no regular file, whether it opened or not).
int openRegularFileForWriting(const char* path, bool create);

// Reads the whole file into a new array of length + 4,096 bytes (zero-filled behind the content).
// Returns the array (also stored in *buffer) and sets *length, or returns null with *length 0.
// Files of 2 GiB or more, and anything that is not a regular file, are refused like unreadable
// ones (before anything is reserved: *buffer stays as it was). Release with delete[].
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
