/*
 * Tests the file helpers against real files in a per-test scratch directory. The helpers are
 * readWholeFile, which loads a file into a zero-padded array; the two opens, which refuse anything
 * but a regular file; writeFileAt with its open modes; and logMessage, which echoes each entry to
 * stdout and appends it to Debug_Log.txt. Inputs are made with put and results read with get, so a
 * helper is never used to check itself. Special files are made per case and checked both for
 * waiting and for being changed.
 */
#include "core/file_helpers.h"
#include "support/fifo_watchdog.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test works in its own scratch directory, which is also the current directory so that
// "Debug_Log.txt" lands there.
class FileHelpersTest : public ::testing::Test {
protected:
    // Stops the test if the scratch directory could not be made, before any path is built from an
    // empty directory name.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    // Binary mode keeps the bytes on disk exactly equal to content; the temporary stream closes at
    // the end of the statement.
    static void put(const std::string& p, const std::string& content)
    {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const std::string& p) { return cvtest::readFileText(p); }

    const cvtest::ScratchDirectory scratch_{"files", true};
    // Binds to the path inside scratch_, which is declared first and so is built first; swapping
    // the two members would bind to an object not yet built.
    const std::string& dir_ = scratch_.path;
};

}  // namespace

TEST_F(FileHelpersTest, ReadsContentFollowedByZeroBytes)
{
    put(path("one"), "Q");
    unsigned char* buffer = nullptr;
    // Preset to 99 so the check below proves that readWholeFile wrote the length.
    uint32_t length = 99;
    unsigned char* result = readWholeFile(path("one").c_str(), &buffer, &length);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, buffer);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], 'Q');
    // A one-byte file comes back followed by at least 4096 zero bytes; the 10000-byte file below
    // is checked at the same distance, at index 10000 + 4095.
    for (int i = 1; i < 4097; ++i) ASSERT_EQ(buffer[i], 0) << i;
    // The array belongs to the caller, who frees it with delete[].
    delete[] buffer;

    std::string big(10000, '\xA5');
    put(path("big"), big);
    result = readWholeFile(path("big").c_str(), &buffer, &length);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(length, 10000u);
    EXPECT_EQ(std::memcmp(buffer, big.data(), big.size()), 0);
    EXPECT_EQ(buffer[10000 + 4095], 0);
    delete[] buffer;
}

TEST_F(FileHelpersTest, RefusalsReturnNullAndLengthZero)
{
    // The sentinel shows whether buffer was written, and length starts non-zero so that each
    // refusal must reset it.
    unsigned char sentinel = 0;
    unsigned char* buffer = &sentinel;
    uint32_t length = 5;

    // Null path and missing file leave the caller's pointer alone.
    EXPECT_EQ(readWholeFile(nullptr, &buffer, &length), nullptr);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(length, 0u);
    length = 5;
    EXPECT_EQ(readWholeFile(path("missing").c_str(), &buffer, &length), nullptr);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(length, 0u);

    // An empty file got its array, which is released again.
    put(path("empty"), "");
    length = 5;
    EXPECT_EQ(readWholeFile(path("empty").c_str(), &buffer, &length), nullptr);
    // Unlike the other refusals, the pointer is set to nullptr here, so a caller cannot count on
    // its old value surviving an empty file.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);

    // A directory is no file: refused like an unreadable one, before anything is reserved.
    buffer = &sentinel;
    length = 5;
    EXPECT_EQ(readWholeFile(dir_.c_str(), &buffer, &length), nullptr);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(length, 0u);
}

TEST_F(FileHelpersTest, RefusesFilesOfTwoGibibytesOrMore)
{
    // Sparse files: nothing is really written or read.
    for (long long size : {0x80000000LL, 0x100000010LL}) {
        // 0x80000000 is exactly 2 GiB; 0x100000010 is 4 GiB + 16, whose low 32 bits are 16, so a
        // reader that cut the size to uint32_t would take it for a 16-byte file.
        const std::string p = path("huge");
        // Reopening with "wb" empties the file left by the previous pass; truncate then grows it
        // to the case's size without writing data.
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        if (truncate(p.c_str(), size) != 0)
            GTEST_SKIP() << "the scratch file system cannot hold a sparse file of " << size
                         << " bytes";
        unsigned char sentinel = 0;
        unsigned char* buffer = &sentinel;
        uint32_t length = 7;
        EXPECT_EQ(readWholeFile(p.c_str(), &buffer, &length), nullptr) << size;
        EXPECT_EQ(buffer, &sentinel);
        EXPECT_EQ(length, 0u);
    }
}

struct SpecialCase {
    const char* label;
    const char* kind;  // "pipe", "/dev/null", "/dev/zero", "link to /dev/zero", "directory"
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.label; }

class SpecialFileTest : public FileHelpersTest, public ::testing::WithParamInterface<SpecialCase> {
protected:
    // Makes the object of the case's kind and returns its path.
    std::string make()
    {
        // A kind that starts with '/' is an existing device path and is used as it stands; the
        // other kinds are made inside the scratch directory.
        const std::string kind = GetParam().kind;
        if (kind[0] == '/') return kind;
        const std::string p = path("special");
        if (kind == "pipe")
            EXPECT_TRUE(cvtest::makeFifo(p));
        else if (kind == "directory")
            EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
        else
            EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
        return p;
    }
};

// What is not a regular file is refused at once, as a file that does not open: no buffer is
// reserved, nothing waits for a pipe's writer or reader, and for writing nothing is cut or made.
TEST_P(SpecialFileTest, IsRefusedForReadingAndWritingWithoutWaiting)
{
    const std::string p = make();
    struct stat before {};
    // The mode and inode taken here are compared at the end, so a call that replaced or recreated
    // the object would show.
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // Set up on the path before any call; fired() is checked after all of them to catch a call
    // that waited on a pipe.
    cvtest::FifoWatchdog watchdog(p);

    unsigned char sentinel = 0;
    unsigned char* buffer = &sentinel;
    uint32_t length = 9;
    EXPECT_EQ(readWholeFile(p.c_str(), &buffer, &length), nullptr);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(length, 0u);

    // size is preset to 5 and errno cleared, so the checks prove that the call itself zeroed the
    // size and set EINVAL.
    uint64_t size = 5;
    errno = 0;
    EXPECT_EQ(openRegularFileForReading(p.c_str(), &size), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(size, 0u);
    // Both modes must refuse: with create the object must not be emptied or replaced, and without
    // it the object must not be opened.
    for (bool create : {true, false}) {
        errno = 0;
        const int fd = openRegularFileForWriting(p.c_str(), create);
        EXPECT_EQ(fd, -1) << create;
        // Closes any descriptor that was returned, so later cases do not inherit it.
        if (fd >= 0) close(fd);
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    }
    EXPECT_FALSE(watchdog.fired()) << "a call waited on the pipe";

    struct stat after {};
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest,
                         ::testing::Values(SpecialCase{"Pipe", "pipe"},
                                           SpecialCase{"NullDevice", "/dev/null"},
                                           SpecialCase{"ZeroDevice", "/dev/zero"},
                                           SpecialCase{"LinkToZeroDevice", "link to /dev/zero"},
                                           SpecialCase{"Directory", "directory"}),
                         [](const ::testing::TestParamInfo<SpecialCase>& info) {
                             return std::string(info.param.label);
                         });

// The opens for a regular file: reading gives its size and a blocking descriptor; writing with
// `create` empties or makes it, without it updates an existing file in place and makes none.
TEST_F(FileHelpersTest, RegularFilesOpenForReadingAndWriting)
{
    put(path("file"), "0123456789");
    uint64_t size = 0;
    int fd = openRegularFileForReading(path("file").c_str(), &size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 10u);
    // The descriptor for reading is blocking and close-on-exec; the descriptor for writing below
    // is checked only for blocking.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    // Without create the file opens in place: writing two bytes at the start turns 0123456789 into
    // AB23456789 and keeps the rest.
    fd = openRegularFileForWriting(path("file").c_str(), false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(write(fd, "AB", 2), 2);
    close(fd);
    EXPECT_EQ(get(path("file")), "AB23456789");

    // With create the same file is emptied first, so only xyz remains.
    fd = openRegularFileForWriting(path("file").c_str(), true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "xyz", 3), 3);
    close(fd);
    EXPECT_EQ(get(path("file")), "xyz");

    // Without create an absent file is not made and errno is ENOENT; with create it is made empty.
    EXPECT_EQ(openRegularFileForWriting(path("absent").c_str(), false), -1);
    EXPECT_EQ(errno, ENOENT);
    fd = openRegularFileForWriting(path("absent").c_str(), true);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(get(path("absent")), "");
    // A null path gives -1 from both opens.
    EXPECT_EQ(openRegularFileForReading(nullptr, &size), -1);
    EXPECT_EQ(openRegularFileForWriting(nullptr, true), -1);
}

// mode selects how writeFileAt opens the file; offset and origin are applied as a seek, which the
// append modes ignore.
struct WriteCase {
    const char* label;
    int32_t mode;
    int32_t offset;
    int origin;
    const char* expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class WriteFileAtTest : public FileHelpersTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFileAtTest, OpenModes)
{
    const WriteCase& c = GetParam();
    put(path("target"), "0123456789");
    // writeFileAt returns 0 on success; every case writes the two bytes AB into the ten-byte file
    // 0123456789.
    EXPECT_EQ(writeFileAt(path("target").c_str(), "AB", 2, c.offset, c.origin, c.mode), 0);
    EXPECT_EQ(get(path("target")), c.expected);
}

// Mode -1 updates in place at the seek: offset -1 from SEEK_END starts at index 9, so AB
// overwrites the final 9 and grows the file by one byte to 012345678AB. Mode 1 truncates, and 0 or
// any other value such as 7 appends at the end whatever the seek.
INSTANTIATE_TEST_SUITE_P(
    Modes, WriteFileAtTest,
    ::testing::Values(WriteCase{"UpdateInPlace", -1, 3, SEEK_SET, "012AB56789"},
                      WriteCase{"UpdateFromEnd", -1, -1, SEEK_END, "012345678AB"},
                      WriteCase{"CreateTruncates", 1, 0, SEEK_SET, "AB"},
                      WriteCase{"AppendIgnoresSeek", 0, 2, SEEK_SET, "0123456789AB"},
                      WriteCase{"AppendAnyOtherMode", 7, 0, SEEK_SET, "0123456789AB"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.label); });

TEST_F(FileHelpersTest, WriteCreatesMissingFilesAndFailsInMissingDirectories)
{
    // Mode -1 makes a missing file, and every mode returns 1 when the directory does not exist.
    EXPECT_EQ(writeFileAt(path("new").c_str(), "xyz", 3, 0, SEEK_SET, -1), 0);
    EXPECT_EQ(get(path("new")), "xyz");
    EXPECT_EQ(writeFileAt(path("no/such/dir/file").c_str(), "xyz", 3, 0, SEEK_SET, -1), 1);
    EXPECT_EQ(writeFileAt(path("no/such/dir/file").c_str(), "xyz", 3, 0, SEEK_SET, 1), 1);
    EXPECT_EQ(writeFileAt(path("no/such/dir/file").c_str(), "xyz", 3, 0, SEEK_END, 0), 1);
}

TEST_F(FileHelpersTest, LogAppendsStampedEntriesInOrder)
{
    // Captures stdout so the echoed text can be compared with the file byte for byte.
    testing::internal::CaptureStdout();
    // %% becomes a single %, and the message keeps its own line feed while the entry adds another,
    // which gives the blank line the regex expects. The second message goes through %s, so its %
    // is written as it stands and not formatted again.
    logMessage(0, "first %d%%\n", 1);
    logMessage(0, "%s", "second 100% sure");
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::string written = get(path("Debug_Log.txt"));
    // stdout and the log file receive the same bytes.
    EXPECT_EQ(printed, written);
    const std::regex entry(
        R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] - first 1%\n\n)"
        R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] - second 100% sure\n)");
    EXPECT_TRUE(std::regex_match(written, entry)) << written;
}

TEST_F(FileHelpersTest, LogCutsLongMessagesAndEntries)
{
    const std::string longText(20000, 'm');
    testing::internal::CaptureStdout();
    logMessage(0, "%s", longText.c_str());
    // The captured text is thrown away, but the call is needed to end the capture and give stdout
    // back.
    testing::internal::GetCapturedStdout();
    const std::string written = get(path("Debug_Log.txt"));
    // The message is cut to 10,239 characters; the entry still ends with its line feed.
    const size_t dash = written.find("] - ");
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(written.substr(dash + 4), std::string(10239, 'm') + "\n");
}
