/*
 * Exercises SimulatedBackend, an in-memory implementation of the platform's device access. Drives
 * are addressed by Windows-style physical drive paths and answer ATA Identify, SMART log writes
 * and reads for an SCT status poll, download microcode with offsets, and device reset. The helpers
 * open the device, send one command and close it again, as the library does. A SimulatedDrive sets
 * identity, SCT behaviour, faults and vanishing, while the backend adds a virtual clock, an event
 * log and a command hook. Given a directory, each drive lives in a text file PHYSICALDRIVEn with
 * an .image side file for its download. The later tests cover parsing, persistence across backends
 * and the refusal of special, oversized or unwritable files.
 */
#include "ata/ata_codes.h"
#include "core/errors.h"
#include "discovery/discovery.h"
#include "firmware/update.h"
#include "platform/simulated.h"
#include "support/fifo_watchdog.h"
#include "support/package_writer.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cvplatform;

namespace {

using cvtest::ScratchDirectory;

std::string pathOf(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

struct Answer {
    // 0xDEAD marks an open that failed, set by send before any command is sent.
    uint32_t result = 0;
    std::vector<uint8_t> data;
    std::string detail;
};

// Opens device n, sends one command, closes it: what the library does for every command.
Answer send(SimulatedBackend& b, int n, AtaTaskFile regs, Direction dir, std::vector<uint8_t> data,
            uint32_t timeout = 5)
{
    // data is a copy, so for an In command the bytes the drive wrote come back in a.data. A failed
    // In command leaves the 0xCC fill that callers put there.
    Answer a;
    const DeviceHandle h = b.openDevice(pathOf(n).c_str());
    if (h == InvalidDeviceHandle) {
        a.result = 0xDEAD;
        return a;
    }
    AtaRequest r;
    r.registers = regs;
    r.direction = dir;
    // An empty vector sends a null pointer with length 0.
    r.data = data.empty() ? nullptr : data.data();
    r.length = static_cast<uint32_t>(data.size());
    r.timeoutSeconds = timeout;
    // Prefilled with "untouched" so a test can see whether sendAta wrote any detail; a successful
    // chunk leaves it as it is.
    char detail[256] = "untouched";
    a.result = b.sendAta(h, r, detail, sizeof detail);
    b.closeDevice(h);
    a.data = data;
    a.detail = detail;
    return a;
}

AtaTaskFile smart(uint8_t feature, uint8_t log)
{
    AtaTaskFile t;
    t.command = AtaSmart;
    t.feature = feature;
    t.sectorCount = 1;
    t.lbaLow = log;
    // lbaMid 0x4F and lbaHigh 0xC2 are the signature the ATA standard requires on SMART commands.
    // lbaLow names the log, and sectorCount 1 asks for its single 512-byte sector.
    t.lbaMid = 0x4F;
    t.lbaHigh = 0xC2;
    return t;
}

Answer identify(SimulatedBackend& b, int n)
{
    AtaTaskFile t;
    t.command = AtaIdentifyDevice;
    t.sectorCount = 1;
    return send(b, n, t, Direction::In, std::vector<uint8_t>(512, 0xCC));
}

Answer sctRequest(SimulatedBackend& b, int n, uint16_t action = 0xC000)
{
    std::vector<uint8_t> block(512, 0);
    // The action code is stored little-endian: 0xC000 gives block[0] = 0x00 and block[1] = 0xC0.
    block[0] = static_cast<uint8_t>(action);
    block[1] = static_cast<uint8_t>(action >> 8);
    return send(b, n, smart(SmartWriteLog, SctCommandStatusLog), Direction::Out, block);
}

Answer readLog(SimulatedBackend& b, int n, uint8_t log)
{
    return send(b, n, smart(SmartReadLog, log), Direction::In, std::vector<uint8_t>(512, 0xCC));
}

// The check the library makes on an SCT status block.
bool sctFinished(const std::vector<uint8_t>& s)
{
    // Reads the block as little-endian words. The format version at byte 0 must be 3 in both
    // bytes, and the SCT version at 2 must be zero. The device state at byte 10 and the extended
    // status at 14 must be zero. The action code at 16 must be 0xC000 and the function code at 18
    // zero.
    return s[0] == 3 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[10] == 0 && s[14] == 0 &&
           s[15] == 0 && s[16] == 0x00 && s[17] == 0xC0 && s[18] == 0 && s[19] == 0;
}

Answer chunk(SimulatedBackend& b, int n, uint32_t offset, uint32_t sectors, uint8_t fill)
{
    AtaTaskFile t;
    t.command = AtaDownloadMicrocode;
    t.feature = DownloadWithOffsetsFeature;
    // The 16-bit sector count is split across sectorCount (low) and lbaLow (high), and the sector
    // offset across lbaMid (low) and lbaHigh (high). For example, offset 128 with 64 sectors gives
    // sectorCount 64, lbaLow 0, lbaMid 128, lbaHigh 0.
    t.sectorCount = static_cast<uint8_t>(sectors);
    t.lbaLow = static_cast<uint8_t>(sectors >> 8);
    t.lbaMid = static_cast<uint8_t>(offset);
    t.lbaHigh = static_cast<uint8_t>(offset >> 8);
    // fill marks which chunk each byte came from; the 90-second timeout covers a long write.
    return send(b, n, t, Direction::Out, std::vector<uint8_t>(sectors * 512, fill), 90);
}

Answer reset(SimulatedBackend& b, int n)
{
    AtaTaskFile t;
    t.command = AtaDeviceReset;
    t.sectorCount = 1;
    // The reset goes out with a one-sector In buffer and a 60-second timeout. In these tests it is
    // the command that applies a received download.
    return send(b, n, t, Direction::In, std::vector<uint8_t>(512, 0xCC), 60);
}

std::string ataString(const std::vector<uint8_t>& id, int firstWord, int words)
{
    std::string s;
    // ATA strings put the first of each pair of characters in the high byte of a 16-bit word, so i
    // ^ 1 swaps each pair. For word 10, i = 0 reads byte 21 and i = 1 reads byte 20.
    for (int i = 0; i < words * 2; ++i) s += static_cast<char>(id[firstWord * 2 + (i ^ 1)]);
    return s;
}

SimulatedDrive familyDrive()
{
    SimulatedDrive d;
    d.model = "CV TEST MODEL";
    d.serial = "SER123";
    d.firmwareRevision = "REV1";
    d.sectors = 0x123456789ULL;
    d.oemId = 0x01020304;
    d.customerId = 77;
    d.configId = "CFGABCDE";
    // Family bytes are 'A' to 'P'; the data log check at 693 finds them again at bytes 240 to 255.
    for (int i = 0; i < 16; ++i)
        d.controllerFamily[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + i);
    return d;
}

std::string readText(const std::string& path) { return cvtest::readFileText(path); }

}  // namespace

TEST(SimulatedDrive, IdentifyCarriesTheIdentityInAtaLayout)
{
    SimulatedBackend b;
    b.setDrive(2, familyDrive());
    const Answer a = identify(b, 2);
    ASSERT_EQ(a.result, 0u);
    ASSERT_EQ(a.data.size(), 512u);
    // The serial takes words 10 to 19, the revision 23 to 26 and the model 27 to 46. Each is
    // padded with spaces to 20, 8 and 40 characters.
    EXPECT_EQ(ataString(a.data, 10, 10), "SER123              ");
    EXPECT_EQ(ataString(a.data, 23, 4), "REV1    ");
    EXPECT_EQ(ataString(a.data, 27, 20), "CV TEST MODEL" + std::string(27, ' '));
    EXPECT_EQ(a.data[20], 'E');  // first character in the high byte of word 10
    EXPECT_EQ(a.data[21], 'S');
    uint64_t sectors = 0;
    // Bytes 200 to 207 are words 100 to 103, read here as one little-endian 64-bit sector count.
    for (int i = 7; i >= 0; --i) sectors = (sectors << 8) | a.data[200 + i];
    EXPECT_EQ(sectors, 0x123456789ULL);
    uint8_t sum = 0;
    for (uint8_t byte : a.data) sum = static_cast<uint8_t>(sum + byte);
    // The 512 bytes sum to 0 modulo 256, so one checksum byte balances all the others.
    EXPECT_EQ(sum, 0) << "integrity word";

    SimulatedDrive raw;
    // A drive given identifyData answers with it verbatim instead of building the layout from its
    // fields.
    raw.identifyData.assign(512, 0);
    for (size_t i = 0; i < 512; ++i) raw.identifyData[i] = static_cast<uint8_t>(i * 7);
    b.setDrive(3, raw);
    EXPECT_EQ(identify(b, 3).data, raw.identifyData);
}

TEST(SimulatedDrive, DiagInfoCarriesTheSignature)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    // Log 0xE1 carries oemId and customerId little-endian at bytes 8 and 12, configId at 16 and
    // the family at 240.
    const Answer a = readLog(b, 0, 0xE1);
    ASSERT_EQ(a.result, 0u);
    const uint8_t expected[] = {0x04, 0x03, 0x02, 0x01, 77,  0,   0,   0,
                                'C',  'F',  'G',  'A',  'B', 'C', 'D', 'E'};
    EXPECT_EQ(0, std::memcmp(a.data.data() + 8, expected, sizeof expected));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.data[240 + i], 'A' + i);
}

struct SctCase {
    const char* name;
    int readyAtTry;
    uint16_t formatVersion;
    int firstFinishedRead;  // 0: none of the nine
    // The fields after firstFinishedRead default to a block that finishes, so each case changes
    // only one of them.
    uint16_t sctVersion = 0;
    uint16_t actionCode = 0xC000;
    uint16_t functionCode = 0;
    uint16_t extendedStatusStep = 0;
};

uint16_t le16(const std::vector<uint8_t>& block, size_t at)
{
    // Reads the little-endian 16-bit word at bytes at and at + 1; the caller keeps at + 1 inside
    // the block.
    return static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
}

class SimulatedSct : public ::testing::TestWithParam<SctCase> {};

TEST_P(SimulatedSct, StatusReadsFinishAtTheConfiguredTry)
{
    const SctCase& c = GetParam();
    SimulatedBackend b;
    SimulatedDrive d = familyDrive();
    d.sctReadyAtTry = c.readyAtTry;
    d.sctFormatVersion = c.formatVersion;
    d.sctVersion = c.sctVersion;
    d.sctActionCode = c.actionCode;
    d.sctFunctionCode = c.functionCode;
    d.sctExtendedStatus = 0xC030;
    d.sctExtendedStatusStep = c.extendedStatusStep;
    b.setDrive(1, d);
    // The count of status reads starts with this request.
    ASSERT_EQ(sctRequest(b, 1).result, 0u);
    for (int k = 1; k <= 9; ++k) {
        const Answer a = readLog(b, 1, 0xE0);
        ASSERT_EQ(a.result, 0u);
        // Once finished, a drive stays finished on every later read of the same request.
        const bool finished = c.firstFinishedRead > 0 && k >= c.firstFinishedRead;
        EXPECT_EQ(sctFinished(a.data), finished) << "read " << k;
        // The four identity words appear whether the drive is busy or finished, so a block that
        // never finishes may still carry the right values.
        EXPECT_EQ(le16(a.data, 0), c.formatVersion);
        EXPECT_EQ(le16(a.data, 2), c.sctVersion);
        EXPECT_EQ(le16(a.data, 16), c.actionCode);
        EXPECT_EQ(le16(a.data, 18), c.functionCode);
        if (!(c.readyAtTry > 0 && k >= c.readyAtTry)) {
            EXPECT_EQ(a.data[10], 1) << "device state while busy";
            // While busy, read k shows 0xC030 + (k − 1) × step, so with step 1 the ninth read
            // shows 0xC038.
            EXPECT_EQ(le16(a.data, 14), 0xC030 + (k - 1) * c.extendedStatusStep) << "read " << k;
        }
    }
    // A new request starts the count again.
    ASSERT_EQ(sctRequest(b, 1).result, 0u);
    // After a new request, the first read is finished only for a drive ready at the first try.
    EXPECT_EQ(sctFinished(readLog(b, 1, 0xE0).data), c.firstFinishedRead == 1);
}

// FormatVersion2 is ready at the first try yet never passes sctFinished, which demands format
// version 3. The version, action and function cases miss in the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedSct,
    ::testing::Values(SctCase{"ReadyAtTry1", 1, 3, 1}, SctCase{"ReadyAtTry3", 3, 3, 3},
                      SctCase{"NeverReady", 0, 3, 0}, SctCase{"FormatVersion2", 1, 2, 0},
                      SctCase{"SctVersion1", 1, 3, 0, 1},
                      SctCase{"OtherActionCode", 1, 3, 0, 0, 0xC001},
                      SctCase{"FunctionCode1", 1, 3, 0, 0, 0xC000, 1},
                      SctCase{"ExtendedStatusStepsPerRead", 0, 3, 0, 0, 0xC000, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedDrive, StatusWithoutTheVendorRequestNeverFinishes)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    EXPECT_FALSE(sctFinished(readLog(b, 0, 0xE0).data));
    // An action word of 0xD801 does not start the vendor query, so the status still never
    // finishes.
    sctRequest(b, 0, 0xD801);  // some other action code
    EXPECT_FALSE(sctFinished(readLog(b, 0, 0xE0).data));
}

struct DownloadCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // offset, sectors
    // The index of a chunk the drive aborts whatever it holds, or -1 for none.
    int abortChunk;
    std::vector<bool> accepted;
    bool applied;  // the reset makes the download the running firmware
};

class SimulatedDownload : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(SimulatedDownload, ChunksMustArriveInOrder)
{
    const DownloadCase& c = GetParam();
    SimulatedBackend b;
    SimulatedDrive d = familyDrive();
    d.abortChunk = c.abortChunk;
    b.setDrive(4, d);
    // Chunk i is filled with i + 1, so images built from different chunk sequences differ.
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        const Answer a =
            chunk(b, 4, c.chunks[i].first, c.chunks[i].second, static_cast<uint8_t>(i + 1));
        if (c.accepted[i]) {
            EXPECT_EQ(a.result, 0u) << "chunk " << i;
            EXPECT_EQ(a.detail, "untouched");
        } else {
            EXPECT_EQ(a.result, CV_SG_DEVICE_CHECK_CONDITION_ERROR) << "chunk " << i;
            // An aborted chunk reports a check condition with this sense and ATA status text in
            // the detail.
            EXPECT_EQ(a.detail, "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status "
                                "0x51 error 0x04 (command aborted)");
        }
    }
    // The reset succeeds whether or not a download completed; only a download with no refused
    // chunk changes the revision.
    ASSERT_EQ(reset(b, 4).result, 0u);
    const std::vector<uint8_t> image = b.downloadedImage(4);
    // Without an applied download the drive keeps familyDrive's REV1.
    const std::string expected =
        c.applied ? SimulatedBackend::revisionOfImage(image.data(), image.size()) : "REV1";
    EXPECT_EQ(b.drive(4).firmwareRevision, expected);
    // Identify shows the revision padded with spaces to 8 characters.
    EXPECT_EQ(ataString(identify(b, 4).data, 23, 4), (expected + "        ").substr(0, 8));
}

// A chunk must start at sector 0 or at the end of the previous one, and a chunk at 0 starts over.
// So Gap (128 after sectors 0 to 63) and StartsAfterZero are refused, and Repeat is taken three
// times. RestartAfterAbort recovers with a fresh chunk at 0 after the refused one at 32. After a
// forced abort, continuing chunks are refused too (AbortChunk1), and any refusal leaves nothing
// applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedDownload,
    ::testing::Values(
        DownloadCase{"InOrder", {{0, 64}, {64, 64}, {128, 4}}, -1, {true, true, true}, true},
        DownloadCase{"Gap", {{0, 64}, {128, 64}}, -1, {true, false}, false},
        DownloadCase{"Repeat", {{0, 64}, {0, 64}, {0, 64}}, -1, {true, true, true}, true},
        DownloadCase{"StartsAfterZero", {{64, 64}}, -1, {false}, false},
        DownloadCase{
            "RestartAfterAbort", {{0, 64}, {32, 1}, {0, 2}}, -1, {true, false, true}, true},
        DownloadCase{"AbortChunk1", {{0, 64}, {64, 64}, {128, 64}}, 1, {true, false, false}, false},
        DownloadCase{"AbortChunk0", {{0, 1}}, 0, {false}, false},
        DownloadCase{"NoDownload", {}, -1, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedDrive, ChunkWhoseLengthDisagreesWithItsCountIsAborted)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    AtaTaskFile t;
    t.command = AtaDownloadMicrocode;
    t.feature = DownloadWithOffsetsFeature;
    // A sector count of 2 with only 512 bytes of data disagrees with the length, so the drive
    // aborts the chunk.
    t.sectorCount = 2;
    EXPECT_EQ(send(b, 0, t, Direction::Out, std::vector<uint8_t>(512, 1)).result,
              CV_SG_DEVICE_CHECK_CONDITION_ERROR);
}

TEST(SimulatedDrive, ResetAppliesTheRevisionTheImageNames)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    std::vector<uint8_t> image(1024, 0x5A);
    // The first 16 bytes, "CVSIMFW:" and eight characters, name the revision directly.
    std::memcpy(image.data(), "CVSIMFW:NEWREV02", 16);
    EXPECT_EQ(SimulatedBackend::revisionOfImage(image.data(), image.size()), "NEWREV02");

    const AtaTaskFile base = [] {
        AtaTaskFile t;
        t.command = AtaDownloadMicrocode;
        t.feature = DownloadWithOffsetsFeature;
        t.sectorCount = 2;
        return t;
    }();
    // base has offset 0 and two sectors, matching the 1024-byte image.
    ASSERT_EQ(send(b, 0, base, Direction::Out, image).result, 0u);
    ASSERT_EQ(reset(b, 0).result, 0u);
    EXPECT_EQ(b.drive(0).firmwareRevision, "NEWREV02");
    EXPECT_EQ(b.downloadedImage(0), image);

    // Without the marker the revision is the CRC-32 of the bytes received.
    std::vector<uint8_t> plain(512, 0x11);
    char crc[9];
    // The expected revision is zlib's CRC-32 of the 512 bytes, written as eight upper-case hex
    // digits.
    std::snprintf(crc, sizeof crc, "%08lX",
                  crc32(0L, plain.data(), static_cast<uInt>(plain.size())));
    EXPECT_EQ(SimulatedBackend::revisionOfImage(plain.data(), plain.size()), crc);
    AtaTaskFile one = base;
    one.sectorCount = 1;
    // A new chunk at offset 0 starts a fresh download, so the earlier image plays no part in the
    // CRC.
    ASSERT_EQ(send(b, 0, one, Direction::Out, plain).result, 0u);
    ASSERT_EQ(reset(b, 0).result, 0u);
    EXPECT_EQ(b.drive(0).firmwareRevision, crc);

    // A second reset with nothing new downloaded changes nothing.
    ASSERT_EQ(reset(b, 0).result, 0u);
    EXPECT_EQ(b.drive(0).firmwareRevision, crc);
    // Marker bytes that are not printable do not reach the revision text.
    std::vector<uint8_t> odd(16, 0);
    std::memcpy(odd.data(),
                "CVSIMFW:AB\x01\xFF"
                "CDEF",
                16);
    EXPECT_EQ(SimulatedBackend::revisionOfImage(odd.data(), odd.size()), "AB??CDEF");
}

struct FaultCase {
    const char* name;
    CommandFault fault;
    std::vector<uint32_t> expected;  // results of five status reads
};

class SimulatedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedFaults, ChosenCommandFailsAtItsOccurrence)
{
    const FaultCase& c = GetParam();
    SimulatedBackend b;
    SimulatedDrive d = familyDrive();
    // A fault names command, feature and log, where -1 matches any. It also gives the occurrence
    // that fails, where 0 means every one, and the error returned.
    d.faults.push_back(c.fault);
    b.setDrive(0, d);
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const Answer a = readLog(b, 0, 0xE0);
        EXPECT_EQ(a.result, c.expected[i]) << "read " << i + 1;
        if (a.result != 0) {
            // A failed read leaves the 0xCC fill in place, so no data comes back.
            EXPECT_EQ(a.data, std::vector<uint8_t>(512, 0xCC)) << "data of a failure";
        }
        if (a.result == CV_SG_DEVICE_CHECK_CONDITION_ERROR) {
            EXPECT_NE(a.detail.find("command aborted"), std::string::npos);
        }
    }
    EXPECT_EQ(identify(b, 0).result, 0u) << "other commands are not affected";
}

// SecondRead fails only the second of five reads, and EveryRead matches any SMART read.
// OtherLogOnly names log 0xE1, so reads of 0xE0 go through. CheckCondition fails the first read
// with an abort detail and lets the second through.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedFaults,
    ::testing::Values(
        FaultCase{"SecondRead", {0xB0, 0xD5, 0xE0, 2, 5}, {0, 5, 0, 0, 0}},
        FaultCase{"EveryRead", {0xB0, -1, -1, 0, 0x12000003}, {0x12000003, 0x12000003, 0x12000003}},
        FaultCase{"OtherLogOnly", {0xB0, 0xD5, 0xE1, 1, 5}, {0, 0, 0}},
        FaultCase{"CheckCondition",
                  {0xB0, 0xD5, 0xE0, 1, CV_SG_DEVICE_CHECK_CONDITION_ERROR},
                  {CV_SG_DEVICE_CHECK_CONDITION_ERROR, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedDrive, DeviceVanishesAfterItsCommandsAndAbsentDevicesDoNotOpen)
{
    SimulatedBackend b;
    SimulatedDrive d = familyDrive();
    // After two commands the drive is gone and its path no longer opens.
    d.vanishAfterCommands = 2;
    b.setDrive(7, d);
    EXPECT_EQ(identify(b, 7).result, 0u);
    EXPECT_EQ(identify(b, 7).result, 0u);
    EXPECT_EQ(b.openDevice(pathOf(7).c_str()), InvalidDeviceHandle);

    // Drive 6 was never set, so its path does not open.
    EXPECT_EQ(b.openDevice(pathOf(6).c_str()), InvalidDeviceHandle);
    for (const char* bad : {"\\\\.\\PHYSICALDRIVE07", "\\\\.\\PHYSICALDRIVE32",
                            "\\\\.\\PHYSICALDRIVE", "/dev/sda", "\\\\.\\PHYSICALDRIVE7x", ""})
        EXPECT_EQ(b.openDevice(bad), InvalidDeviceHandle) << bad;
    EXPECT_EQ(b.openDevice(nullptr), InvalidDeviceHandle);

    // A handle whose drive was removed meanwhile fails without touching anything.
    b.setDrive(8, d);
    const DeviceHandle h = b.openDevice(pathOf(8).c_str());
    ASSERT_NE(h, InvalidDeviceHandle);
    b.removeDrive(8);
    AtaRequest r;
    r.registers.command = AtaIdentifyDevice;
    // A handle whose drive was removed fails the command; a null detail buffer of size 0 is
    // passed.
    EXPECT_NE(b.sendAta(h, r, nullptr, 0), 0u);
    b.closeDevice(h);
    EXPECT_NE(b.sendAta(h, r, nullptr, 0), 0u) << "closed handle";

    char path[64];
    b.physicalDrivePath(3, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PHYSICALDRIVE3");
    // The 8-byte buffer takes 7 characters and the terminator, so the path is cut short to the
    // first seven characters.
    b.physicalDrivePath(31, path, 8);
    EXPECT_STREQ(path, "\\\\.\\PHY");
}

TEST(SimulatedDrive, LogKeepsCommandsAndPausesInOrderOnAVirtualClock)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    b.setRecordData(true);
    const auto start = std::chrono::steady_clock::now();
    sctRequest(b, 0);
    b.pause(1000);
    readLog(b, 0, 0xE0);
    b.pause(3600u * 1000u);
    // pause only advances the virtual clock, so an hour takes no real time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a real sleep";
    // Commands take no virtual time, so the clock is exactly 1000 + 3,600,000 ms.
    EXPECT_EQ(b.virtualTimeMs(), 3601000u);
    EXPECT_EQ(b.pauses(), (std::vector<uint32_t>{1000, 3600000}));

    // Commands and pauses sit in one log in the order they happened.
    const std::vector<SimEvent> ev = b.events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, SimEvent::Kind::Command);
    EXPECT_EQ(ev[0].command.registers.feature, 0xD6);
    EXPECT_EQ(ev[0].command.direction, Direction::Out);
    EXPECT_EQ(ev[0].command.length, 512u);
    EXPECT_EQ(ev[0].command.timeoutSeconds, 5u);
    ASSERT_EQ(ev[0].command.dataOut.size(), 512u);
    EXPECT_EQ(ev[0].command.dataOut[1], 0xC0);
    EXPECT_EQ(ev[1].kind, SimEvent::Kind::Pause);
    EXPECT_EQ(ev[2].command.registers.feature, 0xD5);
    // A read carries no outgoing data even while data is recorded.
    EXPECT_TRUE(ev[2].command.dataOut.empty());
    EXPECT_EQ(ev[3].pauseMs, 3600000u);

    b.clearEvents();
    b.setRecordData(false);
    sctRequest(b, 0);
    const auto cmds = b.commands();
    ASSERT_EQ(cmds.size(), 1u);
    // With recording off, the command is logged but its data is not kept.
    EXPECT_TRUE(cmds[0].dataOut.empty());
    EXPECT_EQ(cmds[0].device, 0);
}

// The log and the copies of outgoing data cost memory for every command; a backend keeps only
// what it is asked for.
TEST(SimulatedDrive, KeepsSentDataAndTheLogOnlyWhenAsked)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    sctRequest(b, 0);
    std::vector<CommandRecord> cmds = b.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].length, 512u);
    EXPECT_TRUE(cmds[0].dataOut.empty()) << "sent data is not kept by default";

    b.clearEvents();
    // With the log off nothing is kept, yet pauses still move the clock.
    b.setKeepLog(false);
    b.setRecordData(true);
    sctRequest(b, 0);
    b.pause(250);
    readLog(b, 0, 0xE0);
    EXPECT_TRUE(b.events().empty());
    EXPECT_EQ(b.virtualTimeMs(), 250u) << "the clock runs without a log";

    b.setKeepLog(true);
    sctRequest(b, 0);
    // Only the command sent after the log was turned back on appears; nothing from the time it was
    // off is added later.
    cmds = b.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].dataOut.size(), 512u);
}

TEST(SimulatedDrive, HookRunsOutsideTheLockAndThreadsMaySendAtOnce)
{
    SimulatedBackend b;
    b.setDrive(0, familyDrive());
    b.setDrive(1, familyDrive());
    // The counter is atomic because both threads run the hook.
    std::atomic<int> hooks{0};
    b.setCommandHook([&](int device, const AtaRequest& r) {
        EXPECT_TRUE(b.hasDrive(device));  // would deadlock under the backend's lock
        EXPECT_EQ(r.registers.command, 0xEC);
        ++hooks;
    });
    auto worker = [&](int n) {
        for (int i = 0; i < 100; ++i) EXPECT_EQ(identify(b, n).result, 0u);
    };
    // Two threads send 100 Identify commands each at the same time. Every one must succeed, run
    // the hook and be logged, 200 in all.
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(hooks.load(), 200);
    EXPECT_EQ(b.commands().size(), 200u);
}

// A drive with files keeps a download in its side file, not in memory: the revision a reset
// applies still comes from every byte received, also across a new backend that resumes the
// download half-way.
TEST(SimulatedDriveFile, RevisionOfADownloadResumedFromItsSideFile)
{
    const ScratchDirectory scratch("resume");
    const std::string& dir = scratch.path;
    std::vector<uint8_t> image(3 * 64 * 512);
    // Each byte depends on its index and its sector, so a sector stored at the wrong place changes
    // the image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    AtaTaskFile t;
    t.command = AtaDownloadMicrocode;
    t.feature = DownloadWithOffsetsFeature;
    t.sectorCount = 64;
    // Chunk k is the 32,768 bytes (64 sectors) starting at byte k × 32768.
    auto chunk = [&](int k) {
        return std::vector<uint8_t>(image.begin() + k * 32768, image.begin() + (k + 1) * 32768);
    };
    {
        SimulatedBackend b(dir);
        b.setDrive(3, familyDrive());
        ASSERT_EQ(send(b, 3, t, Direction::Out, chunk(0)).result, 0u);
        // lbaMid is the low byte of the sector offset: 64 for the second chunk and 128 for the
        // third.
        t.lbaMid = 64;
        ASSERT_EQ(send(b, 3, t, Direction::Out, chunk(1)).result, 0u);
    }
    // A new backend on the same directory loads drive 3 and its side file, so chunk 2 continues
    // where chunk 1 ended.
    SimulatedBackend b(dir);
    t.lbaMid = 128;
    ASSERT_EQ(send(b, 3, t, Direction::Out, chunk(2)).result, 0u);
    EXPECT_EQ(b.downloadedImage(3), image);
    ASSERT_EQ(reset(b, 3).result, 0u);
    EXPECT_EQ(b.drive(3).firmwareRevision,
              SimulatedBackend::revisionOfImage(image.data(), image.size()));
    EXPECT_TRUE(b.fileErrors().empty());
}

TEST(SimulatedDriveFile, StateSurvivesANewBackendOnTheSameDirectory)
{
    const ScratchDirectory scratch("persist");
    const std::string& dir = scratch.path;
    // The 65 sectors go as a 64-sector first chunk and a one-sector second chunk.
    std::vector<uint8_t> image(65 * 512, 0x77);
    std::memcpy(image.data(), "CVSIMFW:PERSIST1", 16);
    struct stat before {
    }, after{};
    {
        SimulatedBackend b(dir);
        b.setDrive(5, familyDrive());
        ASSERT_EQ(sctRequest(b, 5).result, 0u);
        AtaTaskFile t;
        t.command = AtaDownloadMicrocode;
        t.feature = DownloadWithOffsetsFeature;
        t.sectorCount = 64;
        ASSERT_EQ(send(b, 5, t, Direction::Out,
                       std::vector<uint8_t>(image.begin(), image.begin() + 32768))
                      .result,
                  0u);
        // Records the state file's inode after the first chunk, for comparison after the second.
        ASSERT_EQ(stat((dir + "/PHYSICALDRIVE5").c_str(), &before), 0);
        // Later chunks go to the side file only: the state file is not rewritten (same inode).
        t.sectorCount = 1;
        t.lbaMid = 64;
        ASSERT_EQ(
            send(b, 5, t, Direction::Out, std::vector<uint8_t>(image.begin() + 32768, image.end()))
                .result,
            0u);
        ASSERT_EQ(stat((dir + "/PHYSICALDRIVE5").c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_TRUE(b.fileErrors().empty());
    }
    {
        SimulatedBackend b(dir);
        // A backend on the same directory reloads drive 5 from its files, including the download
        // in progress.
        ASSERT_TRUE(b.hasDrive(5));
        EXPECT_EQ(b.downloadedImage(5), image) << "the side file holds the download in progress";
        EXPECT_NE(readText(dir + "/PHYSICALDRIVE5").find("download = receiving"),
                  std::string::npos);
        ASSERT_EQ(reset(b, 5).result, 0u);
        // The reset applies the marker's revision and records it in the drive file, which the
        // third backend reads.
        EXPECT_EQ(b.drive(5).firmwareRevision, "PERSIST1");
    }
    {
        SimulatedBackend b(dir);
        EXPECT_EQ(b.drive(5).firmwareRevision, "PERSIST1");
        EXPECT_EQ(ataString(identify(b, 5).data, 23, 4), "PERSIST1");
        // The image can still be read after it has been applied.
        EXPECT_EQ(b.downloadedImage(5), image);
        EXPECT_EQ(b.drive(5).oemId, familyDrive().oemId);
        // removeDrive also removes the drive's files, so a later backend on the directory finds no
        // drive 5.
        b.removeDrive(5);
    }
    SimulatedBackend empty(dir);
    EXPECT_FALSE(empty.hasDrive(5));
}

struct SpecialFileCase {
    const char* name;
    const char*
        file;  // which file of drive 2 is special: "PHYSICALDRIVE2" or "PHYSICALDRIVE2.image"
    const char* kind;  // "pipe", "link to /dev/null", "directory"
    bool present;  // whether drive 2 is there afterwards
    const char* error;  // what fileErrors() says about the file, or "" for nothing
};

// Google Test prints a parameter through PrintTo, so a failure names the case instead of dumping
// its bytes.
void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }

class SimulatedDriveSpecialFile : public ::testing::TestWithParam<SpecialFileCase> {};

// The drive files lie in a directory a user names. A pipe, device or directory among them is
// never waited on or read without end: a drive file is skipped and named like one that does not
// parse, a side file of a download counts as nothing received. The other drives load as usual.
TEST_P(SimulatedDriveSpecialFile, IsSkippedWithoutWaiting)
{
    const SpecialFileCase& c = GetParam();
    const ScratchDirectory scratch(std::string("special_") + c.name);
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/PHYSICALDRIVE1")
        << "model = GOOD\ncontrollerFamily = \"CV-CTL-FAMILY-0B\"\n";
    const std::string special = dir + "/" + c.file;
    // The drive file is written as a regular file unless it is itself the special file.
    if (special != dir + "/PHYSICALDRIVE2")
        std::ofstream(dir + "/PHYSICALDRIVE2") << "model = SIDE\ndownload = receiving\n";
    // A symlink to /dev/null leads to a character device, which is not a regular file either.
    const std::string kind = c.kind;
    if (kind == "pipe")
        ASSERT_EQ(mkfifo(special.c_str(), 0600), 0);
    else if (kind == "directory")
        ASSERT_EQ(mkdir(special.c_str(), 0700), 0);
    else
        ASSERT_EQ(symlink("/dev/null", special.c_str()), 0);

    // The watchdog reports whether anything waited on the pipe while the backend loaded.
    cvtest::FifoWatchdog watchdog(special);
    SimulatedBackend b(dir);
    EXPECT_FALSE(watchdog.fired()) << "loading waited on the pipe";
    EXPECT_TRUE(b.hasDrive(1));
    EXPECT_EQ(b.hasDrive(2), c.present);
    if (c.present) {
        // A special side file counts as nothing received.
        EXPECT_TRUE(b.downloadedImage(2).empty());
    }
    // A special drive file yields one error, the path followed by "cannot read: not a regular
    // file"; a special side file yields none.
    const std::vector<std::string> expected =
        c.error[0] == '\0' ? std::vector<std::string>{}
                           : std::vector<std::string>{special + ": " + c.error};
    EXPECT_EQ(b.fileErrors(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedDriveSpecialFile,
    ::testing::Values(SpecialFileCase{"DriveFileIsAPipe", "PHYSICALDRIVE2", "pipe", false,
                                      "cannot read: not a regular file"},
                      SpecialFileCase{"DriveFileIsALinkToADevice", "PHYSICALDRIVE2",
                                      "link to /dev/null", false,
                                      "cannot read: not a regular file"},
                      SpecialFileCase{"DriveFileIsADirectory", "PHYSICALDRIVE2", "directory", false,
                                      "cannot read: not a regular file"},
                      SpecialFileCase{"SideFileIsAPipe", "PHYSICALDRIVE2.image", "pipe", true, ""},
                      SpecialFileCase{"SideFileIsALinkToADevice", "PHYSICALDRIVE2.image",
                                      "link to /dev/null", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The files the simulator writes in the drive directory get the same care: a pipe where the
// side file of a download belongs is not waited on, and the file is named. The drive cannot keep
// the chunk, so it aborts it, and a reset applies nothing.
TEST(SimulatedDriveFile, APipeWhereTheSideFileGoesIsNamedNotWaitedOn)
{
    const ScratchDirectory scratch("side_pipe");
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/PHYSICALDRIVE1")
        << "model = GOOD\ncontrollerFamily = \"CV-CTL-FAMILY-0B\"\n";
    const std::string side = dir + "/PHYSICALDRIVE1.image";
    // A pipe stands where drive 1's download side file goes.
    ASSERT_TRUE(cvtest::makeFifo(side));

    SimulatedBackend b(dir);
    ASSERT_TRUE(b.hasDrive(1));
    AtaTaskFile t;
    t.command = AtaDownloadMicrocode;
    t.feature = DownloadWithOffsetsFeature;
    t.sectorCount = 1;
    {
        cvtest::FifoWatchdog watchdog(side);
        const Answer a = send(b, 1, t, Direction::Out, std::vector<uint8_t>(512, 0x5A));
        EXPECT_EQ(a.result, CV_SG_DEVICE_CHECK_CONDITION_ERROR);
        EXPECT_EQ(a.detail, "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status "
                            "0x51 error 0x04 (command aborted)");
        EXPECT_FALSE(watchdog.fired()) << "the chunk waited on the pipe";
    }
    // The pipe is named once, as not writable.
    EXPECT_EQ(b.fileErrors(),
              std::vector<std::string>{side + ": cannot write: not a regular file"});
    EXPECT_TRUE(b.downloadedImage(1).empty());
    ASSERT_EQ(reset(b, 1).result, 0u);
    // The drive file sets no revision, so the drive keeps SimulatedDrive's default and the reset
    // applies nothing.
    EXPECT_EQ(b.drive(1).firmwareRevision, SimulatedDrive().firmwareRevision);
    struct stat info {};
    // lstat shows the pipe still in place: the backend did not replace it with a file.
    ASSERT_EQ(lstat(side.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

namespace {

// A file of `size` bytes that takes no room on disk: its length is set, nothing is written.
// Whatever `path` held stays at its start.
bool makeSparse(const std::string& path, uint64_t size)
{
    // Without O_TRUNC the existing bytes stay. ftruncate only sets the length, and the extended
    // tail reads as zeros.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return sized;
}

// The bound on a drive file, 1 MiB.
constexpr uint64_t LargestDriveFile = 1024 * 1024;
// 65,536 sectors of 512 bytes make 32 MiB, the largest image.
constexpr uint64_t LargestImage = 65536ull * 512;
// 3 GiB is larger than INT32_MAX.
constexpr uint64_t ThreeGiB = 3ull << 30;

}  // namespace

struct OversizeCase {
    const char* name;
    bool sideFile;  // the image side file of drive 2 has `size`, else the drive file itself
    uint64_t size;
    const char* error;  // what fileErrors() says about the file, or "" when the drive loads
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class SimulatedDriveOversizeFile : public ::testing::TestWithParam<OversizeCase> {};

// A file larger than any the simulator can have written is refused from its size, before a byte
// of it is read: a sparse file of gigabytes costs neither time nor memory. The drive is skipped
// and the file named; a file at the bound still loads.
TEST_P(SimulatedDriveOversizeFile, IsRefusedFromItsSize)
{
    const OversizeCase& c = GetParam();
    const ScratchDirectory scratch(std::string("oversize_") + c.name);
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/PHYSICALDRIVE1")
        << "model = GOOD\ncontrollerFamily = \"CV-CTL-FAMILY-0B\"\n";
    const std::string driveFile = dir + "/PHYSICALDRIVE2";
    std::string head = "model = SIZED\ncontrollerFamily = \"CV-CTL-FAMILY-0B\"\n";
    // The side file is read only for a drive whose file says a download is being received.
    if (c.sideFile) head += "download = receiving\n";
    const bool loads = c.error[0] == '\0';
    if (!c.sideFile && loads)
        // A drive file just at the bound, padded with a blank line so that it parses.
        head += std::string(c.size - head.size() - 1, ' ') + "\n";
    std::ofstream(driveFile) << head;
    const std::string sized = c.sideFile ? driveFile + ".image" : driveFile;
    // For a file over the bound, makeSparse keeps the head and extends it with zeros.
    ASSERT_TRUE(makeSparse(sized, c.size));
    struct stat info {};
    ASSERT_EQ(stat(sized.c_str(), &info), 0);
    ASSERT_EQ(static_cast<uint64_t>(info.st_size), c.size);

    SimulatedBackend b(dir);
    EXPECT_TRUE(b.hasDrive(1));
    ASSERT_EQ(b.hasDrive(2), loads);
    const std::vector<std::string> expected =
        loads ? std::vector<std::string>{} : std::vector<std::string>{sized + ": " + c.error};
    // A refused file is named with its path and reason, and the drive it belongs to is skipped.
    EXPECT_EQ(b.fileErrors(), expected);
    if (!loads) return;
    EXPECT_EQ(b.drive(2).model, "SIZED");
    if (c.sideFile) {
        // The whole side file counts as received: a reset applies its CRC-32.
        std::vector<uint8_t> zeros(65536, 0);
        uLong crc = crc32(0L, Z_NULL, 0);
        // Hashes 32 MiB of zeros in steps of 65,536 bytes; LargestImage is exactly 512 such steps.
        for (uint64_t done = 0; done < c.size; done += zeros.size())
            crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
        char revision[9];
        std::snprintf(revision, sizeof revision, "%08lX", crc);
        ASSERT_EQ(reset(b, 2).result, 0u);
        EXPECT_EQ(b.drive(2).firmwareRevision, revision);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedDriveOversizeFile,
    ::testing::Values(OversizeCase{"DriveFileAtTheBound", false, LargestDriveFile, ""},
                      OversizeCase{"DriveFileOneByteOver", false, LargestDriveFile + 1,
                                   "cannot read: larger than any drive file"},
                      OversizeCase{"DriveFileOf3GiB", false, ThreeGiB,
                                   "cannot read: larger than any drive file"},
                      OversizeCase{"SideFileAtTheBound", true, LargestImage, ""},
                      OversizeCase{"SideFileOneByteOver", true, LargestImage + 1,
                                   "cannot read: larger than any image a download can carry"},
                      OversizeCase{"SideFileOf3GiB", true, ThreeGiB,
                                   "cannot read: larger than any image a download can carry"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program names a refused drive file on stderr when it starts on simulated drives.
TEST(SimulatedDriveFile, AnOversizeDriveFileIsNamedOnStderr)
{
    const ScratchDirectory scratch("oversize_stderr");
    const std::string& dir = scratch.path;
    const std::string huge = dir + "/PHYSICALDRIVE4";
    ASSERT_TRUE(makeSparse(huge, ThreeGiB));
    // A BackendScope holding nullptr leaves no backend chosen, so activeBackend() picks one from
    // CVFLASH_SIMULATED_DRIVES.
    cvtest::BackendScope notChosenYet(nullptr);
    ASSERT_EQ(setenv("CVFLASH_SIMULATED_DRIVES", dir.c_str(), 1), 0);
    cvtest::StderrCapture capture;
    // The dynamic_cast yields null when the chosen backend is not a SimulatedBackend.
    auto* sim = dynamic_cast<SimulatedBackend*>(&activeBackend());
    const std::string err = capture.stop();
    ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_DRIVES"), 0);
    ASSERT_NE(sim, nullptr);
    EXPECT_FALSE(sim->hasDrive(4));
    // Exactly one line, prefixed "simulated drives: ".
    EXPECT_EQ(err, "simulated drives: " + huge + ": cannot read: larger than any drive file\n");
}

// The image a drive takes ends where the largest download ends (65,536 sectors), so the drive
// never leaves a side file that loading refuses: a chunk reaching beyond is aborted.
TEST(SimulatedDriveFile, ImageEndsWhereTheLargestDownloadEnds)
{
    const ScratchDirectory scratch("largest_image");
    const std::string& dir = scratch.path;
    // 65,535 is the largest count the 16-bit sector count can hold.
    std::vector<uint8_t> data(65535 * 512, 0x3C);
    // Sends `sectors` sectors of `data` at sector `offset` (no copy of 32 MiB per chunk).
    auto sendChunk = [&data](SimulatedBackend& b, uint32_t offset, uint32_t sectors) {
        const DeviceHandle h = b.openDevice(pathOf(2).c_str());
        AtaRequest r;
        r.registers.command = AtaDownloadMicrocode;
        r.registers.feature = DownloadWithOffsetsFeature;
        r.registers.sectorCount = static_cast<uint8_t>(sectors);
        r.registers.lbaLow = static_cast<uint8_t>(sectors >> 8);
        r.registers.lbaMid = static_cast<uint8_t>(offset);
        r.registers.lbaHigh = static_cast<uint8_t>(offset >> 8);
        r.direction = Direction::Out;
        // Every chunk sends from the start of data; only its offset and length differ.
        r.data = data.data();
        r.length = sectors * 512;
        r.timeoutSeconds = 90;
        char detail[256] = "";
        const uint32_t result = b.sendAta(h, r, detail, sizeof detail);
        b.closeDevice(h);
        return result;
    };
    {
        SimulatedBackend b(dir);
        b.setDrive(2, familyDrive());
        std::memcpy(data.data(), "CVSIMFW:LARGEST1", 16);
        ASSERT_EQ(sendChunk(b, 0, 65535), 0u);
        // 65,535 + 1 makes 65,536 sectors, which is exactly LargestImage.
        EXPECT_EQ(sendChunk(b, 65535, 1), 0u) << "the last sector a download can address";
        ASSERT_EQ(reset(b, 2).result, 0u);
        EXPECT_EQ(b.drive(2).firmwareRevision, "LARGEST1");
    }
    // The side file of the largest image loads again (the drive file says it was applied).
    SimulatedBackend b(dir);
    ASSERT_TRUE(b.hasDrive(2));
    EXPECT_TRUE(b.fileErrors().empty());

    std::memcpy(data.data(), "CVSIMFW:TOOLARGE", 16);
    ASSERT_EQ(sendChunk(b, 0, 65535), 0u);
    // Two sectors at 65,535 would end at sector 65,537, past the largest image, so the chunk is
    // aborted.
    EXPECT_EQ(sendChunk(b, 65535, 2), CV_SG_DEVICE_CHECK_CONDITION_ERROR);
    ASSERT_EQ(reset(b, 2).result, 0u);
    // The aborted download is not applied, so the revision stays LARGEST1.
    EXPECT_EQ(b.drive(2).firmwareRevision, "LARGEST1");
    struct stat info {};
    ASSERT_EQ(stat((dir + "/PHYSICALDRIVE2.image").c_str(), &info), 0);
    // The side file never grows past the bound, so the next load accepts it.
    EXPECT_LE(static_cast<uint64_t>(info.st_size), LargestImage);
}

struct UnwritableSideCase {
    const char* name;
    const char* kind;  // what stands where the side file goes
    const char* reason;  // why fileErrors() says it cannot be written
};

void PrintTo(const UnwritableSideCase& c, std::ostream* os) { *os << c.name; }

class SimulatedUnwritableSideFile : public ::testing::TestWithParam<UnwritableSideCase> {};

namespace {

// While it lives, files of the process cannot grow beyond `bytes` (as on a full disk, and for
// root too); a write beyond fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored, so a write past the limit returns EFBIG. Only the soft limit changes,
    // and set() is false if setrlimit refused it.
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // Restores the limit only if it was changed, then restores the previous signal handler.
        if (set_) setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool set_ = false;
};

// While it lives, the calling thread reaches files as an unprivileged user, also when the test
// runs as root (who writes read-only files): a read-only file is then one for the code under test
// as well. The scratch directory `dir` is opened to that user.
class UnprivilegedFileAccess {
public:
    explicit UnprivilegedFileAccess(const std::string& dir)
    {
        // Does nothing unless running as root; for any other user a 0444 file is already
        // unwritable.
        if (geteuid() != 0) return;
        const uid_t nobody = 65534;
        // Opening the directory to all users lets the unprivileged id still create files in it.
        if (chmod(dir.c_str(), 0777) != 0) return;
        // setfsuid changes only the id this thread uses for file access.
        setfsuid(nobody);
        // An invalid id changes nothing and tells the one in force.
        switched_ = setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(nobody);
    }
    ~UnprivilegedFileAccess()
    {
        // Returns this thread's file access to root.
        if (switched_) setfsuid(0);
    }
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

private:
    bool switched_ = false;
};

}  // namespace

// A drive that cannot store the image it is sent must not let the update report success: the
// chunk whose bytes are lost is aborted, so the update fails, the drive keeps its revision and
// its file says the download was aborted.
TEST_P(SimulatedUnwritableSideFile, UpdateFailsAndTheRevisionStays)
{
    const std::string kind = GetParam().kind;
    const ScratchDirectory scratch(std::string("unwritable_") + GetParam().name);
    const std::string& dir = scratch.path;
    const std::string driveFile = dir + "/PHYSICALDRIVE3";
    const std::string side = driveFile + ".image";
    std::ofstream(driveFile) << "firmwareRevision = OLDREV01\n"
                                "controllerFamily = \"CV-CTL-FAMILY-0B\"\n";
    // Three chunks: the file that cannot grow takes the first and fails in the second.
    std::vector<uint8_t> image(130 * 512, 0x6B);
    std::memcpy(image.data(), "CVSIMFW:NEWREV03", 16);
    // The update reads its image from this file.
    const std::string vic = dir + "/CFG00001.1.0.vic";
    ASSERT_TRUE(cvtest::writeBytes(vic, image));
    if (kind == "pipe") {
        ASSERT_TRUE(cvtest::makeFifo(side));
    } else if (kind == "directory") {
        ASSERT_EQ(mkdir(side.c_str(), 0700), 0);
    } else if (kind == "read-only file") {
        std::ofstream(side) << "old";
        ASSERT_EQ(chmod(side.c_str(), 0444), 0);
    }

    std::unique_ptr<UnprivilegedFileAccess> unprivileged;
    if (kind == "read-only file") {
        unprivileged = std::make_unique<UnprivilegedFileAccess>(dir);
        // Proves the file cannot be opened for writing by this thread before the update runs.
        const int fd = ::open(side.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        ASSERT_LT(fd, 0) << "the read-only side file opens for writing";
    }

    auto owned = std::make_unique<SimulatedBackend>(dir);
    SimulatedBackend& b = *owned;
    // The scope takes ownership of the backend. b stays valid while the scope lives, and discovery
    // and the update use this backend.
    cvtest::BackendScope scope(std::move(owned));
    CV_DriveDiscoveryList list;
    ASSERT_EQ(discoverDrives(&list), 0);
    ASSERT_EQ(list.Count, 1);
    ASSERT_STREQ(list.Drives[0].FirmwareRevision, "OLDREV01");

    uint32_t code = 0;
    char* message = nullptr;
    {
        std::optional<cvtest::FifoWatchdog> watchdog;
        if (kind == "pipe") watchdog.emplace(side);
        std::unique_ptr<FileSizeLimit> limit;
        if (kind == "file that cannot grow") {
            // 40,960 bytes is 80 of the image's 130 sectors.
            limit = std::make_unique<FileSizeLimit>(40960);
            ASSERT_TRUE(limit->set());
        }
        // Returns the failing chunk's error and allocates message with new[], which is freed
        // below.
        code = CV_UpdateFlashware(list.Drives[0], &message, vic.c_str());
        EXPECT_FALSE(watchdog && watchdog->fired()) << "the update waited on the pipe";
    }
    ASSERT_NE(message, nullptr);
    const std::string text = message;
    delete[] message;
    EXPECT_EQ(code, CV_SG_DEVICE_CHECK_CONDITION_ERROR);
    // rfind from position 0 checks that the message starts with this prefix.
    EXPECT_EQ(text.rfind("FATAL_ERROR: Firmware download failed with error: ", 0), 0u) << text;
    // The reason is the system's error text for each case, such as "Permission denied".
    EXPECT_EQ(b.fileErrors(),
              std::vector<std::string>{side + ": cannot write: " + GetParam().reason});

    // A rescan shows the old revision, and so do the files for the next start.
    ASSERT_EQ(discoverDrives(&list), 0);
    ASSERT_EQ(list.Count, 1);
    EXPECT_STREQ(list.Drives[0].FirmwareRevision, "OLDREV01");
    // The drive file records the aborted download, so a restarted backend keeps OLDREV01.
    EXPECT_NE(readText(driveFile).find("download = aborted\n"), std::string::npos);
    SimulatedBackend restarted(dir);
    ASSERT_TRUE(restarted.hasDrive(3));
    EXPECT_EQ(restarted.drive(3).firmwareRevision, "OLDREV01");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedUnwritableSideFile,
    ::testing::Values(UnwritableSideCase{"Pipe", "pipe", "not a regular file"},
                      UnwritableSideCase{"Directory", "directory", "not a regular file"},
                      UnwritableSideCase{"ReadOnlyFile", "read-only file", "Permission denied"},
                      UnwritableSideCase{"FileThatCannotGrow", "file that cannot grow",
                                         "File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedDriveFile, FormatParsesBackToTheSameDrive)
{
    SimulatedDrive d = familyDrive();
    d.model = " padded model ";
    d.controllerFamily[3] = 0x01;  // not printable: written in hex
    d.identifyData.assign(512, 0xAB);
    d.sctReadyAtTry = 0;
    d.sctExtendedStatus = 0xC001;
    d.sctExtendedStatusStep = 3;
    d.sctFormatVersion = 2;
    d.sctVersion = 0x0102;
    d.sctActionCode = 0xD801;
    d.sctFunctionCode = 0x0004;
    d.abortChunk = 3;
    d.vanishAfterCommands = 10;
    d.faults.push_back({0xB0, 0xD5, 0xE0, 2, 0x12000003});
    d.faults.push_back({0x92, -1, -1, 0, 0x11000001});
    SimulatedDrive back;
    std::string error;
    // formatDriveFile writes text that parseDriveFile reads back into every field checked below.
    ASSERT_TRUE(SimulatedBackend::parseDriveFile(SimulatedBackend::formatDriveFile(d), back, error))
        << error;
    EXPECT_EQ(back.model, d.model);
    EXPECT_EQ(back.serial, d.serial);
    EXPECT_EQ(back.firmwareRevision, d.firmwareRevision);
    EXPECT_EQ(back.sectors, d.sectors);
    EXPECT_EQ(back.oemId, d.oemId);
    EXPECT_EQ(back.customerId, d.customerId);
    EXPECT_EQ(back.configId, d.configId);
    EXPECT_EQ(back.controllerFamily, d.controllerFamily);
    EXPECT_EQ(back.identifyData, d.identifyData);
    EXPECT_EQ(back.sctReadyAtTry, 0);
    EXPECT_EQ(back.sctExtendedStatus, 0xC001);
    EXPECT_EQ(back.sctExtendedStatusStep, 3);
    EXPECT_EQ(back.sctFormatVersion, 2);
    EXPECT_EQ(back.sctVersion, 0x0102);
    EXPECT_EQ(back.sctActionCode, 0xD801);
    EXPECT_EQ(back.sctFunctionCode, 0x0004);
    EXPECT_EQ(back.abortChunk, 3);
    EXPECT_EQ(back.vanishAfterCommands, 10);
    ASSERT_EQ(back.faults.size(), 2u);
    EXPECT_EQ(back.faults[0].feature, 0xD5);
    EXPECT_EQ(back.faults[0].occurrence, 2);
    EXPECT_EQ(back.faults[0].error, 0x12000003u);
    EXPECT_EQ(back.faults[1].feature, -1);
    EXPECT_EQ(back.faults[1].error, 0x11000001u);

    // A quote in a text (an image may name such a revision) must not leave a file that no longer
    // parses; the family keeps its exact bytes.
    SimulatedDrive quotes = familyDrive();
    quotes.model = "SSD \"X\"";
    quotes.firmwareRevision = "R\"1";
    quotes.controllerFamily[0] = '"';
    ASSERT_TRUE(
        SimulatedBackend::parseDriveFile(SimulatedBackend::formatDriveFile(quotes), back, error))
        << error;
    // Each quote in a text field is written as '?', so the file still parses but the text changes.
    // The family keeps its quote byte exactly.
    EXPECT_EQ(back.model, "SSD ?X?");
    EXPECT_EQ(back.firmwareRevision, "R?1");
    EXPECT_EQ(back.controllerFamily, quotes.controllerFamily);

    // Hand-written: comments, blanks, unquoted text, a quoted family, defaults for the rest.
    const char* hand =
        "# a drive\n\n  model =  MY SSD  \r\ncontrollerFamily = \"CV-CTL-FAMILY-0A\"  # A\n"
        "oemId = 0x10 # sixteen\nfault = command=0xEC error=5\nconfigId = \"C#1\"\n";
    // In this file a '#' starts a comment, while a '#' inside quotes is text. Blank lines and CRLF
    // endings are accepted, and unquoted values are trimmed. 0x marks hex, and keys left out keep
    // SimulatedDrive's defaults.
    ASSERT_TRUE(SimulatedBackend::parseDriveFile(hand, back, error)) << error;
    EXPECT_EQ(back.model, "MY SSD");
    EXPECT_EQ(back.configId, "C#1");
    EXPECT_EQ(back.oemId, 16u);
    EXPECT_EQ(back.serial, SimulatedDrive().serial);
    EXPECT_EQ(std::string(back.controllerFamily.begin(), back.controllerFamily.end()),
              "CV-CTL-FAMILY-0A");
    ASSERT_EQ(back.faults.size(), 1u);
    // A fault that gives no occurrence fails the first occurrence.
    EXPECT_EQ(back.faults[0].occurrence, 1);
    // Keys left out take the values of a drive that finishes the vendor query.
    EXPECT_EQ(back.sctVersion, 0);
    EXPECT_EQ(back.sctActionCode, 0xC000);
    EXPECT_EQ(back.sctFunctionCode, 0);
    EXPECT_EQ(back.sctExtendedStatusStep, 0);
}

struct ParseErrorCase {
    const char* name;
    const char* text;
    const char* error;
};

class SimulatedDriveFileErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(SimulatedDriveFileErrors, AreRefusedWithTheLine)
{
    SimulatedDrive d;
    d.model = "UNCHANGED";
    std::string error;
    EXPECT_FALSE(SimulatedBackend::parseDriveFile(GetParam().text, d, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(d.model, "UNCHANGED");
}

// Each error names the first offending line, counting from 1. ModelTooLong has 41 characters
// against the 40 allowed, and RevisionTooLong 9 against 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedDriveFileErrors,
    ::testing::Values(
        ParseErrorCase{"NoEquals", "model = A\njust words\n", "line 2: expected 'key = value'"},
        ParseErrorCase{"UnknownKey", "modle = A\n", "line 1: unknown key 'modle'"},
        ParseErrorCase{"Twice", "oemId = 1\noemId = 2\n", "line 2: 'oemId' given twice"},
        ParseErrorCase{"ModelTooLong", "model = 12345678901234567890123456789012345678901\n",
                       "line 1: model is longer than 40 characters"},
        ParseErrorCase{"RevisionTooLong", "firmwareRevision = 123456789\n",
                       "line 1: firmwareRevision is longer than 8 characters"},
        ParseErrorCase{"NotANumber", "oemId = 12abc\n", "line 1: oemId is not a 32-bit number"},
        ParseErrorCase{"TooBig", "customerId = 4294967296\n",
                       "line 1: customerId is not a 32-bit number"},
        ParseErrorCase{"NegativeTry", "sctReadyAtTry = -1\n",
                       "line 1: sctReadyAtTry must be 0 or more"},
        ParseErrorCase{"ActionCodeTooBig", "sctActionCode = 0x1C000\n",
                       "line 1: sctActionCode is not a 16-bit number"},
        ParseErrorCase{"ShortFamily", "controllerFamily = 0011\n",
                       "line 1: controllerFamily must be exactly 16 bytes"},
        ParseErrorCase{"ShortIdentify", "identifyData = 00FF\n",
                       "line 1: identifyData must be 512 bytes in hex"},
        ParseErrorCase{"BadFault", "fault = command=0xB0 when=2\n",
                       "line 1: bad fault field 'when=2'"},
        ParseErrorCase{"FaultWithoutCommand", "fault = error=5\n",
                       "line 1: fault needs command=<code>"},
        ParseErrorCase{"OpenQuote", "model = \"ABC\n", "line 1: missing closing quote"},
        ParseErrorCase{"AfterQuote", "model = \"ABC\" D\n", "line 1: text after the closing quote"},
        ParseErrorCase{"ControlCharacter", "serial = A\tB\n",
                       "line 1: serial holds a character outside printable ASCII"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedDriveFile, FilesThatDoNotParseAreSkippedAndNamed)
{
    const ScratchDirectory scratch("skip");
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/PHYSICALDRIVE1")
        << "model = GOOD\ncontrollerFamily = \"CV-CTL-FAMILY-0B\"\n";
    // The second line has no '=', so drive 2 is skipped and named with its path and line, while
    // drive 1 loads as usual.
    std::ofstream(dir + "/PHYSICALDRIVE2") << "model = BAD\nwhat\n";
    SimulatedBackend b(dir);
    EXPECT_TRUE(b.hasDrive(1));
    EXPECT_EQ(b.drive(1).model, "GOOD");
    EXPECT_FALSE(b.hasDrive(2));
    ASSERT_EQ(b.fileErrors().size(), 1u);
    EXPECT_EQ(b.fileErrors()[0], dir + "/PHYSICALDRIVE2: line 2: expected 'key = value'");
}
