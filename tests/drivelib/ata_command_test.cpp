/*
 * Tests the CV_SATA constructor, Send_ATA_Command, sendAtaPassThrough and hexDump. Most tests run
 * against a simulated backend, installed by SimulatedBackendScope, that records each command it
 * receives and takes per-drive faults. Record builds a command around a buffer one byte longer
 * than BufferSize, so any write past the end shows up. Setting bit 0x20 in diagnosticsFlags turns
 * on the stdout dumps, which tests capture and match line by line. One test swaps in
 * LinuxSgioBackend with a stub ioctl to follow a failing pass-through call into the error text.
 */
#include "ata/ata_command.h"

#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/linux_sgio.h"
#include "support/package_writer.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using cvplatform::Direction;
using cvtest::SimulatedBackendScope;

namespace {

// A zeroed record with a heap data area of `size` bytes filled with `fill`.
struct Record {
    // The buffer gets one extra guard byte past BufferSize, and the tests check it keeps `fill`.
    // The memset zeroes every field first, so the HOB bytes and Device start at 0.
    explicit Record(uint32_t size = 512, uint8_t fill = 0xA5) : data(size + 1, fill)
    {
        std::memset(&cmd, 0, sizeof cmd);
        cmd.Method = 1;
        cmd.Protocol = 3;
        cmd.Flags = 4;
        cmd.Command = 0xEC;
        cmd.TimeoutMs = 5000;
        cmd.BufferSize = size;
        cmd.Buffer = data.data();
        std::snprintf(cmd.CommandName, sizeof cmd.CommandName, "ATA CMD: Identify");
    }
    // One sector of DOWNLOAD MICROCODE, mode 3, sent out to the drive.
    void makeDownloadChunk()
    {
        // Flags 8 with protocol 3 makes a write, as the direction cases show; TimeoutMs 90000 goes
        // out as 90 seconds.
        cmd.Command = 0x92;
        cmd.Feature = 0x03;
        cmd.NumSectors = 1;
        cmd.Flags = 8;
        cmd.TimeoutMs = 90000;
    }
    // cmd.Buffer points into `data`, so a copied Record would still point at the source's vector.
    AtaCommand cmd;
    std::vector<uint8_t> data;
};

// getline drops each line end; a blank line in the text becomes an empty string, and a final
// newline adds no empty element.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Members are built in declaration order, so the simulated backend is in place before `sata` is
// made; drive 0 holds a supported drive.
class SenderTest : public ::testing::Test {
protected:
    SenderTest() : sata("\\\\.\\PHYSICALDRIVE0")
    {
        scope.sim().setDrive(0, cvtest::supportedDrive());
    }
    SimulatedBackendScope scope;
    CV_SATA sata;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ConstructorCase {
    const char* name;
    std::string path;
    bool nullPath;
    // nullPath hands the constructor nullptr instead of the string's c_str.
    const char* message;  // nullptr: constructs
};

class CvSataConstructor : public ::testing::TestWithParam<ConstructorCase> {};

// On failure the exception text must match exactly. On success the path must be copied and
// ScratchBuffer must start zeroed.
TEST_P(CvSataConstructor, RefusesBadPathsAndCopiesGoodOnes)
{
    const ConstructorCase& c = GetParam();
    const char* path = c.nullPath ? nullptr : c.path.c_str();
    if (c.message != nullptr) {
        try {
            CV_SATA sata(path);
            FAIL() << "no exception";
        } catch (const CV_Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        return;
    }
    CV_SATA sata(path);
    EXPECT_EQ(std::string(sata.DevicePath), c.path);
    for (int i = 0; i < ScratchBufferSize; ++i) ASSERT_EQ(sata.ScratchBuffer[i], 0) << i;
}

// The cases put the length limit between 1023 and 1024 characters: 1023 is accepted, 1024 is
// refused, and null and empty give the same message.
INSTANTIATE_TEST_SUITE_P(
    Paths, CvSataConstructor,
    ::testing::Values(
        ConstructorCase{
            "Null", "", true,
            "CV_SATA:: 42 :: ERROR: Can not initialize the class, empty name supplied."},
        ConstructorCase{
            "Empty", "", false,
            "CV_SATA:: 42 :: ERROR: Can not initialize the class, empty name supplied."},
        ConstructorCase{"Exactly1024", std::string(1024, 'p'), false,
                        "CV_SATA:: 44 :: ERROR: Can not initialize the class, name too long."},
        ConstructorCase{"Longer", std::string(5000, 'p'), false,
                        "CV_SATA:: 44 :: ERROR: Can not initialize the class, name too long."},
        ConstructorCase{"Longest1023", std::string(1023, 'p'), false, nullptr},
        ConstructorCase{"Drive", "\\\\.\\PHYSICALDRIVE3", false, nullptr}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct MethodCase {
    const char* name;
    int method;
    // The number of commands the simulator should record for this method.
    size_t commandsSent;
    // Whether, with bit 0x20 set, the whole output is the unknown-method line.
    bool unknownLine;
};

class SendMethod : public SenderTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(SendMethod, DispatchesByMethod)
{
    const MethodCase& c = GetParam();
    // Each method runs with diagnostics off and with bit 0x20 set; clearEvents makes the command
    // count cover one pass only.
    for (unsigned char flags : {0, 0x20}) {
        scope.sim().clearEvents();
        diagnosticsFlags = flags;
        Record r;
        r.cmd.Method = c.method;
        // Fills the scratch text with 'x' up to its last byte, so a terminator at index 0
        // afterwards shows the send cleared it.
        std::memset(sata.ScratchBuffer, 'x', ScratchBufferSize - 1);

        testing::internal::CaptureStdout();
        const uint32_t result = Send_ATA_Command(&r.cmd, &sata);
        const std::string out = testing::internal::GetCapturedStdout();

        // Every method returns 0 and sets no error, even the unknown ones and method 2, which
        // sends nothing.
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(r.cmd.ErrorCode, 0u);
        EXPECT_STREQ(r.cmd.ErrorText, "");
        EXPECT_EQ(scope.sim().commands().size(), c.commandsSent);
        if (c.commandsSent == 0) {
            EXPECT_EQ(r.data[0], 0xA5);  // nothing reached the buffer
        }
        if (c.method == 2 || c.method == 1) {
            EXPECT_EQ(sata.ScratchBuffer[0], '\0');
        }
        const std::string line = "Send_ATA_Command: Can not send the requested ATA Command.  "
                                 "ERROR: Unknown method for send: <" +
                                 std::to_string(c.method) + ">\n";
        if (flags == 0) {
            EXPECT_EQ(out, "");
        } else {
            // Methods 1 and 2 print a dump instead, so their output never equals the
            // unknown-method line.
            EXPECT_EQ(out == line, c.unknownLine) << out;
        }
    }
}

// Method 2 clears the scratch text yet reaches no drive; methods 0 and 3 are unknown.
INSTANTIATE_TEST_SUITE_P(Methods, SendMethod,
                         ::testing::Values(MethodCase{"Zero", 0, 0, true},
                                           MethodCase{"PassThrough", 1, 1, false},
                                           MethodCase{"Extended", 2, 0, false},
                                           MethodCase{"Three", 3, 0, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct DirectionCase {
    const char* name;
    uint32_t protocol;
    uint32_t flags;
    Direction expected;
};

class TransferDirection : public SenderTest, public ::testing::WithParamInterface<DirectionCase> {};

// The cases show the rule: protocols 2 and 3 send Out when Flags has bit 0x08 and read In
// otherwise, while protocols 1 and 4 move no data whatever the flags.
TEST_P(TransferDirection, FollowsProtocolAndWriteBit)
{
    const DirectionCase& c = GetParam();
    // Has the simulator keep the outgoing bytes, so dataOut can be compared.
    scope.sim().setRecordData(true);
    Record r(512, 0x5A);
    r.cmd.Protocol = c.protocol;
    r.cmd.Flags = c.flags;
    // SMART WRITE LOG / READ LOG of 0xE0 are commands the simulated drive takes either way.
    r.cmd.Command = 0xB0;
    r.cmd.Feature = c.expected == Direction::Out ? 0xD6 : 0xD5;
    r.cmd.LBALow = 0xE0;
    r.cmd.LBAMid = 0x4F;
    r.cmd.LBAHigh = 0xC2;
    r.cmd.NumSectors = 1;
    if (c.expected == Direction::Out)
        r.data[0] = 0x00, r.data[1] = 0xC0, r.data[2] = 0, r.data[3] = 0;

    sendAtaPassThrough(&r.cmd, &sata);
    const auto sent = scope.sim().commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].direction, c.expected);
    EXPECT_EQ(sent[0].length, 512u);  // the length goes out even without a data phase
    if (c.expected == Direction::Out) {
        EXPECT_EQ(sent[0].dataOut, std::vector<uint8_t>(r.data.begin(), r.data.begin() + 512));
    }
    if (c.expected != Direction::In) {
        // For Out and None the buffer keeps its 0x5A fill.
        EXPECT_EQ(r.data[100], 0x5A);  // only a read writes the buffer
    }
}

INSTANTIATE_TEST_SUITE_P(ProtocolAndFlags, TransferDirection,
                         ::testing::Values(DirectionCase{"P3Flags12Write", 3, 12, Direction::Out},
                                           DirectionCase{"P3Flags8Write", 3, 8, Direction::Out},
                                           DirectionCase{"P2Flags8Write", 2, 8, Direction::Out},
                                           DirectionCase{"P3Flags0Read", 3, 0, Direction::In},
                                           DirectionCase{"P3Flags4Read", 3, 4, Direction::In},
                                           DirectionCase{"P2Flags4Read", 2, 4, Direction::In},
                                           DirectionCase{"P1Flags8NoData", 1, 8, Direction::None},
                                           DirectionCase{"P4Flags4NoData", 4, 4, Direction::None}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

class Timeout : public SenderTest,
                public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

// Milliseconds become seconds by truncating division: 999 gives 0, 5000 gives 5, 90000 gives 90.
TEST_P(Timeout, GoesOutInWholeSeconds)
{
    Record r;
    r.cmd.TimeoutMs = GetParam().first;
    ASSERT_EQ(sendAtaPassThrough(&r.cmd, &sata), 0u);
    ASSERT_EQ(scope.sim().commands().size(), 1u);
    EXPECT_EQ(scope.sim().commands()[0].timeoutSeconds, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, Timeout,
                         ::testing::Values(std::make_pair(999u, 0u), std::make_pair(5000u, 5u),
                                           std::make_pair(90000u, 90u)));

// ---------------------------------------------------------------------------------------------

TEST_F(SenderTest, HighOrderBytesAndDeviceNeverReachTheDrive)
{
    Record r;
    r.cmd.Feature = 0x11;
    r.cmd.NumSectors = 0x01;
    r.cmd.LBALow = 0x33;
    r.cmd.LBAMid = 0x44;
    r.cmd.LBAHigh = 0x55;
    // Every HOB byte is set to 0xFF and Device to 0xE0, yet the recorded registers hold only the
    // low bytes and a device of 0.
    r.cmd.FeatureHOB = r.cmd.NumSectorsHOB = r.cmd.LBALowHOB = r.cmd.LBAMidHOB = r.cmd.LBAHighHOB =
        0xFF;
    r.cmd.Device = 0xE0;
    sendAtaPassThrough(&r.cmd, &sata);
    ASSERT_EQ(scope.sim().commands().size(), 1u);
    const cvplatform::AtaTaskFile regs = scope.sim().commands()[0].registers;
    EXPECT_EQ(regs.feature, 0x11);
    EXPECT_EQ(regs.sectorCount, 0x01);
    EXPECT_EQ(regs.lbaLow, 0x33);
    EXPECT_EQ(regs.lbaMid, 0x44);
    EXPECT_EQ(regs.lbaHigh, 0x55);
    EXPECT_EQ(regs.device, 0x00);
    EXPECT_EQ(regs.command, 0xEC);
}

TEST_F(SenderTest, ReadFillsTheBufferOnlyWhenTheCommandWentThrough)
{
    Record ok;
    ASSERT_EQ(sendAtaPassThrough(&ok.cmd, &sata), 0u);
    EXPECT_NE(std::vector<uint8_t>(ok.data.begin(), ok.data.begin() + 512),
              std::vector<uint8_t>(512, 0xA5));
    // Byte 512 is the guard byte, past the 512-byte BufferSize.
    EXPECT_EQ(ok.data[512], 0xA5);  // not a byte past BufferSize
    EXPECT_EQ(ok.cmd.ErrorCode, 0u);
    EXPECT_STREQ(ok.cmd.ErrorText, "");

    auto drive = cvtest::supportedDrive();
    // Makes the simulated Identify fail; the send then returns the fault's code, 5, and states it
    // in ErrorText.
    drive.faults.push_back(cvplatform::CommandFault{0xEC, -1, -1, 0, 5});
    scope.sim().setDrive(0, drive);
    Record failed;
    EXPECT_EQ(sendAtaPassThrough(&failed.cmd, &sata), 5u);
    EXPECT_EQ(failed.cmd.ErrorCode, 5u);
    EXPECT_STREQ(failed.cmd.ErrorText,
                 "Device IOCTL could not be properly executed.  ErrorCode: 5");
    // A failed read leaves all 513 bytes at the fill, guard byte included.
    EXPECT_EQ(failed.data, std::vector<uint8_t>(513, 0xA5));
}

TEST_F(SenderTest, AbsentDeviceIsNotPresentAndDumpsOnlyBeforeSend)
{
    // No drive was set at index 7, so opening it fails with 0x100001. The dump then shows only the
    // Before Send half.
    CV_SATA absent("\\\\.\\PHYSICALDRIVE7");
    diagnosticsFlags = 0x20;
    Record r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendAtaPassThrough(&r.cmd, &absent), 0x100001u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.cmd.ErrorCode, 0x100001u);
    EXPECT_STREQ(r.cmd.ErrorText, "Could not open target device \\\\.\\PHYSICALDRIVE7\n");
    EXPECT_NE(out.find("(Before Send)"), std::string::npos);
    EXPECT_EQ(out.find("(After Return)"), std::string::npos);
    EXPECT_TRUE(scope.sim().commands().empty());
}

TEST_F(SenderTest, CheckConditionSenseReachesScratchBufferAndIsClearedByTheNextSend)
{
    auto drive = cvtest::supportedDrive();
    // With abortChunk 0 the first download chunk is refused: the send returns 0x11000001, and the
    // sense text goes into ScratchBuffer, terminated inside its size.
    drive.abortChunk = 0;
    scope.sim().setDrive(0, drive);

    Record chunk(512, 0x42);
    chunk.makeDownloadChunk();
    EXPECT_EQ(sendAtaPassThrough(&chunk.cmd, &sata), 0x11000001u);
    EXPECT_EQ(chunk.cmd.ErrorCode, 0x11000001u);
    EXPECT_NE(sata.ScratchBuffer[0], '\0');
    EXPECT_LT(strnlen(sata.ScratchBuffer, ScratchBufferSize),
              static_cast<size_t>(ScratchBufferSize));

    Record identify;
    // A successful send starts by clearing the scratch text left by the earlier failure.
    EXPECT_EQ(sendAtaPassThrough(&identify.cmd, &sata), 0u);
    EXPECT_EQ(sata.ScratchBuffer[0], '\0');
}

// A pass-through call that fails leaves its reason for the outcome text, as a CHECK CONDITION
// leaves its sense, and the next command starts without it.
TEST(SenderOverSgio, FailedIoctlLeavesItsReasonUntilTheNextSend)
{
    const cvtest::ScratchDirectory dir("sgio-sender");
    // An empty path means the scratch directory could not be made.
    ASSERT_FALSE(dir.path.empty());
    const std::string node = dir.path + "/sdb";  // a plain file opens like the disk's node
    ASSERT_TRUE(cvtest::writeBytes(node, {}));
    int failErrno = EIO;
    // The stub replaces ioctl. It fails with failErrno while that is nonzero and succeeds once it
    // is 0, and the lambda captures failErrno by reference, so changing it later changes the next
    // call.
    cvtest::BackendScope scope(
        std::make_unique<cvplatform::LinuxSgioBackend>([&failErrno](int, unsigned long, void*) {
            if (failErrno == 0) return 0;  // GOOD: the header keeps the zero status it went with
            errno = failErrno;
            return -1;
        }));
    CV_SATA sata(node.c_str());

    Record chunk(512, 0x42);
    chunk.makeDownloadChunk();
    // errno 5 becomes result 5, and the reason text lands in ScratchBuffer.
    EXPECT_EQ(sendAtaPassThrough(&chunk.cmd, &sata), 5u);
    EXPECT_EQ(chunk.cmd.ErrorCode, 5u);
    EXPECT_STREQ(chunk.cmd.ErrorText, "Device IOCTL could not be properly executed.  ErrorCode: 5");
    const std::string reason = "SG_IO failed: Input/output error (errno 5); check the disk's "
                               "cable, power and USB bridge";
    EXPECT_EQ(std::string(sata.ScratchBuffer), reason);
    // errorText adds the scratch text after a newline when it is non-empty; after the next good
    // send only the code name is left.
    EXPECT_EQ(std::string(errorText(5, sata.ScratchBuffer)),
              "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)\n" + reason);

    failErrno = 0;
    Record identify;
    EXPECT_EQ(sendAtaPassThrough(&identify.cmd, &sata), 0u);
    EXPECT_EQ(sata.ScratchBuffer[0], '\0');
    EXPECT_STREQ(errorText(5, sata.ScratchBuffer),
                 "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)");
}

// ---------------------------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    int method;
    std::vector<std::string> labels;
};

class DumpLayoutTest : public SenderTest, public ::testing::WithParamInterface<LayoutCase> {};

// Each field label is padded on the left so its colon sits at index 44, and the value follows.
TEST_P(DumpLayoutTest, LabelsEndInColumn45)
{
    const LayoutCase& c = GetParam();
    diagnosticsFlags = 0x20;
    // A 4-byte buffer gives one short hex line. TimeoutMs 5999 prints as 5 seconds, and LBALowHOB
    // 7 shows up only in the method 2 layout.
    Record r(4, 0x00);
    r.cmd.Method = c.method;
    r.cmd.Flags = 4;
    r.cmd.Feature = 0xD5;
    r.cmd.LBALowHOB = 7;
    r.cmd.TimeoutMs = 5999;
    testing::internal::CaptureStdout();
    Send_ATA_Command(&r.cmd, &sata);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto lines = splitLines(out);

    const std::string layoutName = c.method == 1 ? "ATA-8" : "ATA-12 Extended Cmd";
    const std::string stars(113, '*');
    // Both dumps, each: head line, stars, fields, buffer banner, hex, END line, stars.
    for (const char* label : {"(Before Send)", "(After Return)"}) {
        // The head line ends in 50 spaces and follows two blank lines.
        const std::string head =
            std::string("ATA CMD: Identify ") + label + " START:" + std::string(50, ' ');
        auto at = std::find(lines.begin(), lines.end(), head);
        ASSERT_NE(at, lines.end()) << label << "\n" << out;
        ASSERT_GE(at - lines.begin(), 2);
        EXPECT_EQ(*(at - 1), "");
        EXPECT_EQ(*(at - 2), "");
        ++at;
        EXPECT_EQ(*at++, stars);
        std::vector<std::string> labels;
        // Field lines are those longer than 45 characters with ':' at index 44; the leading
        // padding is stripped to leave the label.
        for (; at != lines.end() && at->size() > 45 && (*at)[44] == ':'; ++at) {
            const std::string labelPart = at->substr(0, 45);
            labels.push_back(labelPart.substr(labelPart.find_first_not_of(' ')));
        }
        EXPECT_EQ(labels, c.labels);
        // The banner, the hex line, the END line and the closing stars must all follow the fields.
        ASSERT_LT(at + 4, lines.end());
        EXPECT_EQ(*at++, "----------------");
        EXPECT_EQ(*at++, "Buffer Content:");
        EXPECT_EQ(*at++, "----------------");
        ++at;  // the hex line of the four bytes, ended by the dump's line end
        EXPECT_EQ(*at++, std::string(48, '-') + " ATA CMD: Identify " + label + " : END");
        EXPECT_EQ(*at, stars);
    }
    // Exact value formats.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Values print with trailing spaces; the flag and register lines show hex followed by the
    // decimal value padded to three places, as "(  4)" and "(213)".
    EXPECT_TRUE(has(std::string(38, ' ') + "Method:  " + std::to_string(c.method) + " (" +
                    layoutName + ")        "))
        << out;
    EXPECT_TRUE(has(std::string(38, ' ') + "Target:  \\\\.\\PHYSICALDRIVE0             "));
    EXPECT_TRUE(has(std::string(33, ' ') + "BufferSize :  4             "));
    EXPECT_TRUE(has(std::string(29, ' ') + "Timeout Seconds:  5             "));
    EXPECT_TRUE(has(std::string(38, ' ') + "Flags :  0x04  (  4)  "));
    EXPECT_TRUE(has(std::string(37, ' ') + "Feature:  0xD5  (213)  "));
    EXPECT_EQ(has(std::string(33, ' ') + "LBA Low HOB:  0x07  (  7)  "), c.method == 2);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DumpLayoutTest,
    ::testing::Values(LayoutCase{"PassThrough",
                                 1,
                                 {"Method:", "Target:", "BufferSize :", "Timeout Seconds:",
                                  "Flags :", "Protocol:", "Feature:", "Num Sectors:", "LBA Low:",
                                  "LBA Mid:", "LBA High:", "Command:"}},
                      LayoutCase{
                          "Extended",
                          2,
                          {"Method:", "Target:", "BufferSize :", "Timeout Seconds:", "Flags :",
                           "Protocol:", "Feature:", "Num Sectors:", "LBA Low HOB:", "LBA Low:",
                           "LBA Mid HOB:", "LBA Mid:", "LBA High HOB:", "LBA High:", "Command:"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SenderTest, NothingIsPrintedWithTheFlagsClear)
{
    // Sets every bit except 0x20 and tries a fault, an absent drive and all four methods; nothing
    // may print, so among these bits only 0x20 turns on output.
    diagnosticsFlags = static_cast<unsigned char>(~0x20 & 0xFF);  // every other bit set
    auto drive = cvtest::supportedDrive();
    drive.faults.push_back(cvplatform::CommandFault{0xB0, -1, -1, 0, 5});
    scope.sim().setDrive(0, drive);
    CV_SATA absent("\\\\.\\PHYSICALDRIVE9");
    testing::internal::CaptureStdout();
    for (int method : {0, 1, 2, 3}) {
        Record r;
        r.cmd.Method = method;
        Send_ATA_Command(&r.cmd, &sata);
        r.cmd.Command = 0xB0;
        Send_ATA_Command(&r.cmd, &sata);
        Send_ATA_Command(&r.cmd, &absent);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------------------------

struct HexCase {
    const char* name;
    uint32_t count;
    std::string expected;
};

// Builds one expected dump line. The range label always reads first to first+31, even when fewer
// bytes follow, and each byte is shown as (value + first + i) & 0xFF.
std::string hexLine(uint32_t first, uint32_t bytes, uint32_t value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%5u-%-5u] ", first, first + 31);
    std::string line = buf;
    for (uint32_t i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", (value + first + i) & 0xFF);
        line += buf;
    }
    return line;
}

class HexDump : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexDump, PrintsThirtyTwoBytesALineAndCutsAt2048)
{
    const HexCase& c = GetParam();
    // The vector has one byte more than `count`, and only `count` is passed, so a dump must not
    // show the extra byte.
    std::vector<uint8_t> data(c.count + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    testing::internal::CaptureStdout();
    hexDump(data.data(), c.count);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
}

std::string sixtyFourLines()
{
    std::string text;
    for (uint32_t line = 0; line < 64; ++line) text += hexLine(line * 32, 32, 0) + "\n";
    return text;
}

// The cases show the format. Every dump ends with an extra newline, and a count of 0 prints only
// that newline. A 33rd byte starts a new line labelled 32-63. Past 2048 bytes only 64 lines print,
// followed by a note giving the bytes left out and the total.
INSTANTIATE_TEST_SUITE_P(
    Counts, HexDump,
    ::testing::Values(
        HexCase{"Zero", 0, "\n"}, HexCase{"OneLine", 32, hexLine(0, 32, 0) + "\n\n"},
        HexCase{"OneMore", 33, hexLine(0, 32, 0) + "\n" + "[   32-63   ] 20 " + "\n"},
        HexCase{"Exactly2048", 2048, sixtyFourLines() + "\n"},
        HexCase{"Truncated", 2049,
                sixtyFourLines() +
                    "\n Truncated the additional <1> bytes of the <2049> bytes in the command "
                    "buffer...\n\n"}),
    [](const auto& info) { return info.param.name; });
