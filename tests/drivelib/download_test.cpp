/*
 * Runs Feature3_DownloadMicroCode and DeviceReset against a simulated drive 0, then checks what
 * reached the drive and what was printed. Each test builds a SimulatedDriveFixture, adds the drive
 * (optionally with faults), opens a CV_SATA on the fixture's path and sends a patterned image. The
 * simulator's recorded events, commands, pauses and reassembled image are then compared with
 * expectations. Tests that read printed text set the global diagnosticsFlags to DiagAtaDumps
 * around a stdout capture and clear it straight after. The parameterized suites cover how an image
 * is cut into 64-sector chunks and which failing step ends the sequence.
 */
#include "ata/controller_family.h"
#include "ata/download.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/simulated.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

using cvplatform::CommandRecord;
using cvplatform::Direction;
using cvplatform::SimEvent;
using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

// Installs an in-memory simulated drive 0 for one test; the previous backend and the diagnostics
// byte come back after.
class SimulatedDriveFixture {
public:
    // The scope member is built before this body runs, so sim points at its backend; path receives
    // the name drive 0 is reached under, which each test hands to CV_SATA.
    SimulatedDriveFixture()
    {
        sim = &scope_.sim();
        sim->physicalDrivePath(0, path, sizeof path);
    }
    void addDrive(const std::function<void(SimulatedDrive&)>& setup = {})
    {
        // The drive starts with ControllerFamilyA's bytes, and the optional setup runs afterwards
        // so a case can change them or add faults before the drive is installed as drive 0.
        SimulatedDrive drive;
        std::memcpy(drive.controllerFamily.data(), ControllerFamilyA, sizeof ControllerFamilyA);
        if (setup) setup(drive);
        sim->setDrive(0, drive);
    }
    // Filters the backend's recorded commands by command register value, keeping their order: 0x92
    // yields the download chunks, 0x08 the resets.
    std::vector<CommandRecord> commandsWith(uint8_t code) const
    {
        std::vector<CommandRecord> out;
        for (const CommandRecord& c : sim->commands())
            if (c.registers.command == code) out.push_back(c);
        return out;
    }

    SimulatedBackend* sim = nullptr;
    char path[64] = {};

private:
    // Owns the backend that sim points into; destroying it restores the previous one, so sim must
    // not be used past the fixture's life.
    cvtest::SimulatedBackendScope scope_;
};

std::vector<uint8_t> patternImage(size_t length)
{
    std::vector<uint8_t> image(length);
    // Values run from 1 to 251 (i = 0 gives 8, i = 1 gives 139), so any zero in a sent chunk can
    // only come from padding.
    for (size_t i = 0; i < length; ++i)
        image[i] = static_cast<uint8_t>((i * 131 + 7) % 251 + 1);  // never zero
    return image;
}

std::vector<uint8_t> padded(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> out(image);
    // Rounds up to whole 512-byte sectors with zero fill: 100,000 bytes becomes 196 sectors,
    // 100,352 bytes; an empty image stays empty.
    out.resize((image.size() + 511) / 512 * 512, 0);
    return out;
}

// Rebuilds the per-chunk dump label byte for byte, including the %10u widths and the trailing
// space and newline, so find() needs an exact match; end is one past the last sector.
std::string chunkName(uint32_t first, uint32_t end, uint32_t total)
{
    char text[128];
    std::snprintf(text, sizeof text,
                  "Download Microcode - Feature 0x03 - Sector offset: [%10u - %10u] of %10u \n",
                  first, end, total);
    return text;
}

// Here total is the unpadded whole-sector count, not the padded one that chunkName takes.
std::string progressLine(uint32_t first, uint32_t end, uint32_t total)
{
    char text[128];
    std::snprintf(text, sizeof text,
                  "DownloadMicroCode Currently at Sector offset: [%10u - %10u] of %10u \n", first,
                  end, total);
    return text;
}

std::string bufferLine(uint32_t length, uint32_t paddedSize, uint32_t sectors)
{
    char text[160];
    std::snprintf(
        text, sizeof text,
        "Feature3_DownloadMicroCode: BufferLength-Original: %u   BufferLength-Padded: %u   "
        "Padded Sector Count:%u \n",
        length, paddedSize, sectors);
    return text;
}

// --- Chunking -----------------------------------------------------------------------------------

struct ChunkingCase {
    const char* name;
    uint32_t length;
    // offsets[i] and counts[i] give chunk i in sectors, with one entry per expected DOWNLOAD
    // MICROCODE command.
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    uint32_t progressTotal;  // whole sectors of the unpadded image
    const char* firstChunkName;  // written out in full, as the drive log shows it
};

// Lets gtest show the case name instead of the struct's raw bytes in failure output.
void PrintTo(const ChunkingCase& c, std::ostream* os) { *os << c.name; }

class Chunking : public ::testing::TestWithParam<ChunkingCase> {};

TEST_P(Chunking, SendsOffsetChunksThenPausesAndResets)
{
    const ChunkingCase& c = GetParam();
    SimulatedDriveFixture f;
    f.addDrive();
    // Turns on payload recording, which the dataOut comparisons below read.
    f.sim->setRecordData(true);
    CV_SATA sata(f.path);
    const std::vector<uint8_t> image = patternImage(c.length);

    // Dumps are printed only with this bit; it is cleared before the ASSERT so a failing result
    // cannot leave the global flag set for later tests.
    diagnosticsFlags = DiagAtaDumps;
    ::testing::internal::CaptureStdout();
    const uint32_t result = Feature3_DownloadMicroCode(&sata, image.data(), c.length);
    const std::string out = ::testing::internal::GetCapturedStdout();
    diagnosticsFlags = 0;
    ASSERT_EQ(result, 0u);

    const std::vector<uint8_t> expected = padded(image);
    // Padded sector count, e.g. 196 for 100,000 bytes; the buffer line and chunk labels use it.
    const uint32_t total = static_cast<uint32_t>(expected.size() / 512);
    EXPECT_NE(out.find(std::string(c.firstChunkName) + " (Before Send) START:"), std::string::npos);
    // The sizes come first, before anything is sent.
    const std::string sizes = bufferLine(c.length, total * 512, total);
    EXPECT_EQ(out.compare(0, sizes.size(), sizes), 0) << out.substr(0, 200);

    // Chunks in order, then exactly one 10 s pause, then DEVICE RESET with a one-sector read.
    const std::vector<SimEvent> events = f.sim->events();
    // One event per chunk plus the pause and the reset; no other event may appear in between.
    ASSERT_EQ(events.size(), c.offsets.size() + 2);
    for (size_t i = 0; i < c.offsets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(events[i].kind, SimEvent::Kind::Command);
        const CommandRecord& cmd = events[i].command;
        const uint32_t offset = c.offsets[i], count = c.counts[i];
        EXPECT_EQ(cmd.registers.command, 0x92);
        EXPECT_EQ(cmd.registers.feature, 0x03);
        // Only the count's low byte goes in sectorCount, and the 16-bit offset is split into
        // lbaMid (low) and lbaHigh (high): the chunk at offset 192 with count 4 gives sectorCount
        // 4, lbaMid 0xC0, lbaHigh 0.
        EXPECT_EQ(cmd.registers.sectorCount, count & 0xFF);
        EXPECT_EQ(cmd.registers.lbaLow, 0);
        EXPECT_EQ(cmd.registers.lbaMid, offset & 0xFF);
        EXPECT_EQ(cmd.registers.lbaHigh, offset >> 8);
        EXPECT_EQ(cmd.registers.device, 0);
        EXPECT_EQ(cmd.direction, Direction::Out);
        EXPECT_EQ(cmd.length, count * 512);
        EXPECT_EQ(cmd.timeoutSeconds, 90u);
        ASSERT_EQ(cmd.dataOut.size(), count * 512);
        // Compared with the padded image, so the last chunk must carry the zero tail after the
        // image's own bytes.
        EXPECT_TRUE(
            std::equal(cmd.dataOut.begin(), cmd.dataOut.end(), expected.begin() + offset * 512));
        EXPECT_NE(out.find(chunkName(offset, offset + count, total)), std::string::npos);
        // The progress line uses the unpadded total, so for 100,000 bytes it ends "of 195" while
        // the label says 196.
        EXPECT_NE(out.find(progressLine(offset, offset + count, c.progressTotal)),
                  std::string::npos);
    }
    const SimEvent& pause = events[c.offsets.size()];
    ASSERT_EQ(pause.kind, SimEvent::Kind::Pause);
    EXPECT_EQ(pause.pauseMs, 10000u);
    const SimEvent& reset = events.back();
    ASSERT_EQ(reset.kind, SimEvent::Kind::Command);
    EXPECT_EQ(reset.command.registers.command, 0x08);
    EXPECT_EQ(reset.command.registers.feature, 0x00);
    EXPECT_EQ(reset.command.registers.sectorCount, 1);
    EXPECT_EQ(reset.command.direction, Direction::In);
    EXPECT_EQ(reset.command.length, 512u);
    EXPECT_EQ(reset.command.timeoutSeconds, 60u);

    // The drive's reassembled image must equal the padded image, confirming no chunk was lost or
    // sent twice.
    EXPECT_EQ(f.sim->downloadedImage(0), expected);
}

// One byte pads to one sector, yet its unpadded whole-sector total is 0; 32,769 bytes need 65
// sectors, one full chunk plus one; 100,000 bytes need 196, sent as 64+64+64+4, and 100,000 / 512
// rounds down to 195.
INSTANTIATE_TEST_SUITE_P(
    Download, Chunking,
    ::testing::Values(
        ChunkingCase{"OneByte",
                     1,
                     {0},
                     {1},
                     0,
                     "Download Microcode - Feature 0x03 - Sector offset: [         0 -          1] "
                     "of          1 \n"},
        ChunkingCase{"ExactlyOneChunk",
                     32768,
                     {0},
                     {64},
                     64,
                     "Download Microcode - Feature 0x03 - Sector offset: [         0 -         64] "
                     "of         64 \n"},
        ChunkingCase{"OneByteOverOneChunk",
                     32769,
                     {0, 64},
                     {64, 1},
                     64,
                     "Download Microcode - Feature 0x03 - Sector offset: [         0 -         64] "
                     "of         65 \n"},
        ChunkingCase{"HundredThousandBytes",
                     100000,
                     {0, 64, 128, 192},
                     {64, 64, 64, 4},
                     195,
                     "Download Microcode - Feature 0x03 - Sector offset: [         0 -         64] "
                     "of        196 \n"}),
    [](const ::testing::TestParamInfo<ChunkingCase>& info) { return info.param.name; });

// The largest image whose offsets fit in 16 bits goes out whole; one byte more is refused before
// anything reaches the drive.
TEST(Download, SixteenBitOffsetLimit)
{
    SimulatedDriveFixture f;
    f.addDrive();
    CV_SATA sata(f.path);
    // One byte past the limit, which pads to one more sector than 16-bit offsets allow.
    std::vector<uint8_t> image = patternImage(MaxDownloadSectors * 512u + 1);

    EXPECT_EQ(Feature3_DownloadMicroCode(&sata, image.data(), static_cast<uint32_t>(image.size())),
              CV_SATA_INVALID_PARM_SPECIFIED_ERROR);
    // Refusal happens before any command or pause is recorded.
    EXPECT_TRUE(f.sim->events().empty());

    // Dropping that byte gives exactly the largest accepted size.
    image.pop_back();
    ASSERT_EQ(Feature3_DownloadMicroCode(&sata, image.data(), static_cast<uint32_t>(image.size())),
              0u);
    const std::vector<CommandRecord> chunks = f.commandsWith(0x92);
    // All chunks are full, so the last one starts at 65,472 = 0xFFC0, the highest chunk offset
    // that fits the two offset bytes.
    ASSERT_EQ(chunks.size(), 1024u);
    EXPECT_EQ(chunks.back().registers.lbaMid, 0xC0);  // offset 65,472
    EXPECT_EQ(chunks.back().registers.lbaHigh, 0xFF);
    EXPECT_EQ(chunks.back().registers.sectorCount, 64);
    EXPECT_EQ(f.sim->downloadedImage(0), image);
}

// --- Failures -----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    uint32_t length;
    std::function<void(SimulatedDrive&)> setup;
    uint32_t result;
    size_t chunksSeen;  // DOWNLOAD MICROCODE commands that reached the drive
    // True when the 10 s pause and one DEVICE RESET followed; a failed chunk skips both.
    bool pauseAndReset;
    bool senseText;  // the CV_SATA's scratch buffer names the drive's sense data
    const char* report;  // the start of the error line under the dump bit; null: none
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DownloadFailure, FirstFailedStepDecides)
{
    const FailureCase& c = GetParam();
    SimulatedDriveFixture f;
    f.addDrive(c.setup);
    CV_SATA sata(f.path);
    const std::vector<uint8_t> image = patternImage(c.length);

    diagnosticsFlags = DiagAtaDumps;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Feature3_DownloadMicroCode(&sata, image.data(), c.length), c.result);
    const std::string out = ::testing::internal::GetCapturedStdout();
    diagnosticsFlags = 0;
    if (c.report != nullptr) {
        // The report must start a line, and the search for a second "ERROR: " begins after the
        // report itself, since each report already contains one.
        const size_t at = out.find(std::string("\n") + c.report);
        EXPECT_NE(at, std::string::npos) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        EXPECT_EQ(out.find("ERROR: ", at + 1 + std::strlen(c.report)), std::string::npos)
            << "a second error line";
    } else {
        // With no report expected, no error line may appear anywhere in the output.
        EXPECT_EQ(out.find("ERROR: "), std::string::npos);
    }
    EXPECT_EQ(f.commandsWith(0x92).size(), c.chunksSeen);
    EXPECT_EQ(f.sim->pauses(),
              c.pauseAndReset ? std::vector<uint32_t>{10000} : std::vector<uint32_t>{});
    EXPECT_EQ(f.commandsWith(0x08).size(), c.pauseAndReset ? 1u : 0u);
    // Only an aborting drive leaves text in the scratch buffer; other failures must leave its
    // first byte zero.
    EXPECT_EQ(sata.ScratchBuffer[0] != '\0', c.senseText);
}

// An injected fault on the second 0x92 returns its code 5 unchanged, with no pause or reset; a
// vanished device means only the first chunk reached the drive; a failed reset is printed but
// still gives 0 after all four chunks; an empty image sends nothing yet still pauses and resets.
INSTANTIATE_TEST_SUITE_P(
    Download, DownloadFailure,
    ::testing::Values(
        FailureCase{"SecondChunkFails", 100000,
                    [](SimulatedDrive& d) {
                        d.faults.push_back({0x92, -1, -1, 2, 5});
                    },
                    5, 2, false, false,
                    "DownloadMicroCode::  Feature 0x03 failed in sector range: [64 - 128] - "
                    "ERROR: Device IOCTL could not be properly executed.  ErrorCode: 5\n"},
        // The sense text after "ERROR: " is the sender's; only the line's start is ours.
        FailureCase{"DriveAbortsSecondChunk", 100000, [](SimulatedDrive& d) { d.abortChunk = 1; },
                    CV_SG_DEVICE_CHECK_CONDITION_ERROR, 2, false, true,
                    "DownloadMicroCode::  Feature 0x03 failed in sector range: [64 - 128] - "
                    "ERROR: "},
        FailureCase{"DeviceGoneAfterFirstChunk", 100000,
                    [](SimulatedDrive& d) { d.vanishAfterCommands = 1; },
                    CV_SATA_DEVICE_NOT_PRESENT_ERROR, 1, false, false,
                    "DownloadMicroCode::  Feature 0x03 failed in sector range: [64 - 128] - "
                    "ERROR: Could not open target device \\\\.\\PHYSICALDRIVE0\n\n"},
        FailureCase{"ResetFails", 100000,
                    [](SimulatedDrive& d) {
                        d.faults.push_back({0x08, -1, -1, 1, 5});
                    },
                    0, 4, true, false,
                    "DeviceReset:: ERROR: Device IOCTL could not be properly executed.  "
                    "ErrorCode: 5\n"},
        FailureCase{"EmptyImage", 0, {}, 0, 0, true, false, nullptr}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The wait before the reset is not the scan's to cut short: even a thread whose stop check asks
// to stop waits it out in full and then resets the drive that has taken the image.
TEST(Download, WaitBeforeTheResetCannotBeStopped)
{
    SimulatedDriveFixture f;
    f.addDrive();
    CV_SATA sata(f.path);
    const std::vector<uint8_t> image = patternImage(100000);
    int asked = 0;
    // Counts how often the stop check is consulted, through the context pointer.
    auto alwaysStop = [](void* context) {
        ++*static_cast<int*>(context);
        return true;
    };
    cvplatform::StopCheckScope stopScope(alwaysStop, &asked);

    EXPECT_EQ(Feature3_DownloadMicroCode(&sata, image.data(), 100000), 0u);
    EXPECT_EQ(f.sim->pauses(), std::vector<uint32_t>{10000});
    // The 10 s wait ran on the simulator's virtual clock, so the test does not really sleep.
    EXPECT_EQ(f.sim->virtualTimeMs(), 10000u);
    EXPECT_EQ(f.commandsWith(0x08).size(), 1u);
    EXPECT_EQ(f.sim->events().back().kind, SimEvent::Kind::Command);
    // The download never asked this check, so the pause could not be cut short.
    EXPECT_EQ(asked, 0);
    // The thread's own check is back afterwards.
    EXPECT_TRUE(cvplatform::stopRequested());
}

TEST(Download, DeviceResetReadsOneSector)
{
    SimulatedDriveFixture f;
    f.addDrive();
    CV_SATA sata(f.path);
    EXPECT_EQ(DeviceReset(&sata), 0u);
    const std::vector<CommandRecord> resets = f.commandsWith(0x08);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].direction, Direction::In);
    EXPECT_EQ(resets[0].length, 512u);

    // With drive 0 removed, the reset cannot reach the device and reports it as not present.
    f.sim->removeDrive(0);
    EXPECT_EQ(DeviceReset(&sata), CV_SATA_DEVICE_NOT_PRESENT_ERROR);
}

}  // namespace
