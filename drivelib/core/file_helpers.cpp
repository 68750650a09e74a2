#include "core/file_helpers.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <new>
#include <sstream>

namespace {
constexpr uint32_t ZeroTail = 4096;
// Lengths are 32-bit signed in the callers' arithmetic: a file of 2 GiB or more is refused
// rather than wrapped.
constexpr long long LargestFile = 0x7FFFFFFFLL;

constexpr size_t LogMessageCapacity = 10240;
constexpr size_t LogEntryCapacity = 10496;
constexpr size_t LogStampCapacity = 256;
}  // namespace

unsigned char* readWholeFile(const char* path, unsigned char** buffer, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    if (path == nullptr)
        return nullptr;

    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return nullptr;

    // A directory opens for reading on some systems and reports a bogus size; it has no bytes.
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return nullptr;
    }

    long long size = -1;
    if (fseeko(file, 0, SEEK_END) == 0)
        size = static_cast<long long>(ftello(file));
    if (size < 0 || size > LargestFile || fseeko(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }

    const uint32_t fileLength = static_cast<uint32_t>(size);
    unsigned char* data = new (std::nothrow) unsigned char[static_cast<size_t>(fileLength) + ZeroTail];
    if (buffer != nullptr)
        *buffer = data;
    if (data == nullptr) {
        std::fclose(file);
        return nullptr;
    }

    // Read no more than the length measured above, so that a file growing meanwhile can never
    // eat into the zero bytes that callers rely on behind the content. Everything the read did
    // not fill is zeroed (the whole array, as far as the caller can tell).
    const size_t got = fileLength == 0 ? 0 : std::fread(data, 1, fileLength, file);
    std::fclose(file);
    if (got == 0) {
        delete[] data;
        if (buffer != nullptr)
            *buffer = nullptr;
        return nullptr;
    }
    std::memset(data + got, 0, static_cast<size_t>(fileLength) + ZeroTail - got);
    if (length != nullptr)
        *length = static_cast<uint32_t>(got);
    return data;
}

int writeFileAt(const char* path, const void* data, uint32_t count, int32_t offset, int origin,
                int32_t mode)
{
    if (path == nullptr)
        return 1;
    FILE* file = nullptr;
    for (int attempt = 0; attempt < 4 && file == nullptr; ++attempt) {
        if (mode == -1) {
            file = std::fopen(path, "r+b");
            if (file == nullptr)
                file = std::fopen(path, "w+b");
        } else if (mode == 1) {
            file = std::fopen(path, "w+b");
        } else {
            file = std::fopen(path, "a+b");
        }
    }
    if (file == nullptr)
        return 1;
    std::fseek(file, offset, origin);
    if (data != nullptr && count > 0)
        std::fwrite(data, 1, count, file);
    std::fclose(file);
    return 0;
}

void logMessage(int32_t mode, const char* format, ...)
{
    char* message = new (std::nothrow) char[LogMessageCapacity];
    char* entry = new (std::nothrow) char[LogEntryCapacity];
    if (message == nullptr || entry == nullptr || format == nullptr) {
        delete[] message;
        delete[] entry;
        return;
    }
    std::memset(message, 0, LogMessageCapacity);
    std::memset(entry, 0, LogEntryCapacity);

    va_list args;
    va_start(args, format);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::vsnprintf(message, LogMessageCapacity, format, args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(args);

    char stamp[LogStampCapacity] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        // Always the "C" weekday names, whatever locale the application has set for the process.
        std::ostringstream formatted;
        formatted.imbue(std::locale::classic());
        formatted << std::put_time(&local, "%a %m/%d/%Y %H:%M:%S");
        std::snprintf(stamp, sizeof stamp, "%s", formatted.str().c_str());
    }

    std::snprintf(entry, LogEntryCapacity, "[%s] - %s\n", stamp, message);
    const size_t entryLength = std::strlen(entry);

    writeFileAt("Debug_Log.txt", entry, static_cast<uint32_t>(entryLength), 0, SEEK_END, mode);
    std::fwrite(entry, 1, entryLength, stdout);
    std::fflush(stdout);

    delete[] message;
    delete[] entry;
}
