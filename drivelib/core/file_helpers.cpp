#include "core/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// Keeps `fd` only when it is a regular file, then drops the O_NONBLOCK it was opened with.
// Returns `fd`, or -1 (descriptor closed) with errno set.
int keepRegularFile(int fd, uint64_t* size)
{
    struct stat info {};
    int why = 0;
    if (fstat(fd, &info) != 0)
        why = errno;
    else if (!S_ISREG(info.st_mode) || info.st_size < 0)
        why = EINVAL;
    if (why == 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) why = errno;
    }
    if (why != 0) {
        ::close(fd);
        errno = why;
        return -1;
    }
    if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
    return fd;
}

int openWithoutWaiting(const char* path, int flags)
{
    int fd = -1;
    do {
        // O_NONBLOCK: a pipe without a partner or a device that waits for a line must not hold
        // the caller in open(2); O_NOCTTY: a terminal named by mistake never becomes ours.
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // A directory opened for writing (EISDIR), a pipe without a reader or a device node without
    // its device (ENXIO): all are no regular file, and are reported as such.
    if (fd < 0 && (errno == EISDIR || errno == ENXIO)) errno = EINVAL;
    return fd;
}

}  // namespace

int openRegularFileForReading(const char* path, uint64_t* size)
{
    if (size != nullptr) *size = 0;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openWithoutWaiting(path, O_RDONLY);
    return fd < 0 ? -1 : keepRegularFile(fd, size);
}

int openRegularFileForWriting(const char* path, bool create)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Never O_TRUNC here: whatever the path names is looked at before anything is cut.
    const int fd = openWithoutWaiting(path, create ? O_WRONLY | O_CREAT : O_WRONLY);
    if (fd < 0 || keepRegularFile(fd, nullptr) < 0) return -1;
    if (create && ftruncate(fd, 0) != 0) {
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

unsigned char* readWholeFile(const char* path, unsigned char** buffer, uint32_t* length)
{
    if (length != nullptr) *length = 0;
    if (path == nullptr) return nullptr;

    // A directory, a pipe or a device has no length to read: refused like a file that does not
    // open, before anything is reserved.
    uint64_t size = 0;
    const int fd = openRegularFileForReading(path, &size);
    if (fd < 0) return nullptr;
    if (size > LargestFile) {
        ::close(fd);
        return nullptr;
    }

    const uint32_t fileLength = static_cast<uint32_t>(size);
    unsigned char* data =
        new (std::nothrow) unsigned char[static_cast<size_t>(fileLength) + ZeroTail];
    if (buffer != nullptr) *buffer = data;
    if (data == nullptr) {
        ::close(fd);
        return nullptr;
    }

    // Read no more than the length measured above, so that a file growing meanwhile can never
    // eat into the zero bytes that callers rely on behind the content. Everything the read did
    // not fill is zeroed (the whole array, as far as the caller can tell).
    size_t got = 0;
    while (got < fileLength) {
        const ssize_t n = ::read(fd, data + got, fileLength - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    if (got == 0) {
        delete[] data;
        if (buffer != nullptr) *buffer = nullptr;
        return nullptr;
    }
    std::memset(data + got, 0, static_cast<size_t>(fileLength) + ZeroTail - got);
    if (length != nullptr) *length = static_cast<uint32_t>(got);
    return data;
}

int writeFileAt(const char* path, const void* data, uint32_t count, int32_t offset, int origin,
                int32_t mode)
{
    if (path == nullptr) return 1;
    FILE* file = nullptr;
    for (int attempt = 0; attempt < 4 && file == nullptr; ++attempt) {
        if (mode == -1) {
            file = std::fopen(path, "r+b");
            if (file == nullptr) file = std::fopen(path, "w+b");
        } else if (mode == 1) {
            file = std::fopen(path, "w+b");
        } else {
            file = std::fopen(path, "a+b");
        }
    }
    if (file == nullptr) return 1;
    std::fseek(file, offset, origin);
    if (data != nullptr && count > 0) std::fwrite(data, 1, count, file);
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
    std::tm local{};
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
