#include "ata/sct.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using cvplatform::CommandFault;
using cvplatform::SimEvent;
using cvplatform::SimulatedDrive;
using cvtest::SimulatedBackendScope;
using cvtest::traffic;

namespace {

// Joins n copies of s, and n of zero or less gives an empty string; the tests use it to write poll
// traces such as eight "SP" pairs.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// readyAt is the status read at which the SCT block first shows as finished, and 0 means it never
// finishes. extendedStatus is what the busy block shows; its default 0xFFFF is what the NeverReady
// case expects back. The identity fields are the ones the success check later finds at bytes 8 to
// 23 of the result.
SimulatedDrive driveWith(int readyAt, uint16_t formatVersion = 3, uint16_t extendedStatus = 0xFFFF)
{
    SimulatedDrive d = cvtest::supportedDrive();
    d.sctReadyAtTry = readyAt;
    d.sctFormatVersion = formatVersion;
    d.sctExtendedStatus = extendedStatus;
    d.oemId = 0x01020304;
    d.customerId = 0xA0B0C0D0;
    d.configId = "CFGABCDE";
    return d;
}

// A drive whose status block is finished in every field but the ones given here: a single
// field off is enough to keep the poll from ever accepting it.
SimulatedDrive readyShowing(uint16_t formatVersion, uint16_t sctVersion, uint16_t actionCode,
                            uint16_t functionCode)
{
    // The drive finishes at the first read, so only the four given fields decide whether the poll
    // accepts the block. Each field is compared as a full 16-bit word: format version 0x0103 is a
    // miss although its low byte is 3.
    SimulatedDrive d = driveWith(1, formatVersion);
    d.sctVersion = sctVersion;
    d.sctActionCode = actionCode;
    d.sctFunctionCode = functionCode;
    return d;
}

// A drive that never finishes and shows another extended status at each read: 0xC001 at the
// first, 0xC009 at the ninth.
SimulatedDrive neverReadyCounting()
{
    // With a step of 1 the k-th read shows 0xC001 + (k − 1), so a test can tell which of the nine
    // reads the result came from.
    SimulatedDrive d = driveWith(0, 3, 0xC001);
    d.sctExtendedStatusStep = 1;
    return d;
}

// Returns true when every one of the n bytes is zero; n of zero gives true.
bool allZero(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

const char* const Device0 = "\\\\.\\PHYSICALDRIVE0";

// Starts the vendor command on the drive (the status log answers only after a request), then
// forgets the traffic so that a test sees only what the poll sends.
void startSctRequest(CV_SATA& sata, cvplatform::SimulatedBackend& sim)
{
    // ASSERT_NE inside this void helper returns from the helper only, so the caller goes on with a
    // drive that received no request.
    AtaCommand* request = BuildGetDiagInfoRequest();
    ASSERT_NE(request, nullptr);
    // Byte 1 of the command block is the high byte of the little-endian action code 0xC000. The
    // simulated drive's status finishes only after a request with that action.
    request->InlineBuffer[1] = 0xC0;
    EXPECT_EQ(sendAtaPassThrough(request, &sata), 0u);
    delete request;
    // Drops the request write from the log, so traces begin at the first status read, for example
    // eight "SP" pairs and a final "S".
    sim.clearEvents();
}

}  // namespace

// Describes one end-to-end run of GetDiagInfo. With present false no drive is installed at all.
// faults are attached to the drive, expectedTraffic is the trace in traffic()'s letters, and
// expectedResult is the return code.
struct QueryCase {
    const char* name;
    bool present;
    SimulatedDrive drive;
    std::vector<CommandFault> faults;
    std::string expectedTraffic;
    uint32_t expectedResult;
};

class DiagQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(DiagQuery, RunsTheExchangeInOrderAndStopsEarlyOnFailure)
{
    const QueryCase& c = GetParam();
    SimulatedBackendScope scope;
    // Keeps copies of outgoing data, so the request's command block can be compared at the end.
    scope.sim().setRecordData(true);
    if (c.present) {
        SimulatedDrive d = c.drive;
        d.faults = c.faults;
        scope.sim().setDrive(0, d);
    }
    CV_SATA sata(Device0);
    DiagInfo info;
    // Prefilling with 0xEE shows whether GetDiagInfo writes the whole buffer, both on success and
    // on failure.
    std::memset(&info, 0xEE, sizeof info);

    testing::internal::CaptureStdout();
    const uint32_t result = GetDiagInfo(&sata, &info);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // flags clear

    // A poll that never matches returns the ninth read's extended status when that is nonzero, and
    // CV_SATA_TIMEOUT_ERROR when it is zero. A failed command returns that command's error.
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(traffic(scope.sim().events()), c.expectedTraffic);
    if (result == 0) {
        // On success, bytes 8 to 23 hold oemId and customerId little-endian, then the eight
        // characters of configId, exactly as driveWith set them.
        EXPECT_EQ(std::vector<uint8_t>(info.bytes + 8, info.bytes + 24),
                  (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 'C', 'F',
                                        'G', 'A', 'B', 'C', 'D', 'E'}));
        // cvtest::supportedDrive carries ControllerFamilyA, and the data read places it at
        // DiagFamilyOffset.
        EXPECT_EQ(0, std::memcmp(info.bytes + DiagFamilyOffset, ControllerFamilyA, 16));
    } else {
        // A failed query clears the whole buffer, so none of the 0xEE fill survives.
        EXPECT_TRUE(allZero(info.bytes, sizeof info.bytes));
    }
    // commands() is empty when the request was never sent, as for an absent drive.
    if (c.present && !scope.sim().commands().empty()) {
        // The SCT command block: vendor action 0xC000, function 0, nothing else.
        std::vector<uint8_t> block(512, 0);
        block[1] = 0xC0;
        EXPECT_EQ(scope.sim().commands()[0].dataOut, block);
    }
}

// Each try is a status read followed by a one-second pause, even after the read that matches; the
// ninth read gets no pause. So readyAt 3 gives W, three SP pairs, D. A drive that never matches
// gives W, eight SP pairs, S and no data read. A failing command ends the trace at itself: a fault
// on the second status read gives WSPS.
INSTANTIATE_TEST_SUITE_P(
    Drives, DiagQuery,
    ::testing::Values(
        QueryCase{"ReadyAtFirstTry", true, driveWith(1), {}, "WSPD", 0},
        QueryCase{"ReadyAtThirdTry", true, driveWith(3), {}, "W" + repeat("SP", 3) + "D", 0},
        QueryCase{"ReadyAtNinthTry", true, driveWith(9), {}, "W" + repeat("SP", 9) + "D", 0},
        QueryCase{"NeverReady", true, driveWith(0), {}, "W" + repeat("SP", 8) + "S", 0xFFFF},
        QueryCase{"NeverReadyVendorStatus",
                  true,
                  driveWith(0, 3, 0xC005),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  0xC005},
        QueryCase{"NeverReadyWithoutExtendedStatus",
                  true,
                  driveWith(0, 3, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"FormatVersion2IsAMiss",
                  true,
                  driveWith(1, 2),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"FormatVersionHighByteIsAMiss",
                  true,
                  readyShowing(0x0103, 0, 0xC000, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"SctVersionLowByteIsAMiss",
                  true,
                  readyShowing(3, 0x0001, 0xC000, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"SctVersionHighByteIsAMiss",
                  true,
                  readyShowing(3, 0x0100, 0xC000, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"ActionCodeLowByteIsAMiss",
                  true,
                  readyShowing(3, 0, 0xC001, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"ActionCodeHighByteIsAMiss",
                  true,
                  readyShowing(3, 0, 0xC100, 0),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"FunctionCodeLowByteIsAMiss",
                  true,
                  readyShowing(3, 0, 0xC000, 0x0001),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"FunctionCodeHighByteIsAMiss",
                  true,
                  readyShowing(3, 0, 0xC000, 0x0100),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  CV_SATA_TIMEOUT_ERROR},
        QueryCase{"NeverReadyGivesTheNinthReadsStatus",
                  true,
                  neverReadyCounting(),
                  {},
                  "W" + repeat("SP", 8) + "S",
                  0xC009},
        QueryCase{"StatusReadFailsAtSecondTry",
                  true,
                  driveWith(3),
                  {CommandFault{0xB0, 0xD5, 0xE0, 2, 0x1F}},
                  "WSPS",
                  0x1F},
        QueryCase{
            "RequestFails", true, driveWith(1), {CommandFault{0xB0, 0xD6, 0xE0, 1, 5}}, "W", 5},
        QueryCase{"DataReadFails",
                  true,
                  driveWith(1),
                  {CommandFault{0xB0, 0xD5, 0xE1, 1, 121}},
                  "WSPD",
                  121},
        QueryCase{"NoDevice", false, driveWith(1), {}, "", 0x100001}),
    [](const auto& info) { return info.param.name; });

// An extended status that shares its number with an errno comes from a status read that went
// through, so the outcome text names it alone, as before.
TEST(DiagQueryOutcome, SctStatusSharingAnErrnoKeepsItsPlainText)
{
    // A never-finished drive with extended status 5 makes the query return 5 unchanged. errorText
    // then names it by its SCT meaning.
    SimulatedBackendScope scope;
    scope.sim().setDrive(0, driveWith(0, 3, 5));
    CV_SATA sata(Device0);
    DiagInfo info;
    EXPECT_EQ(GetDiagInfo(&sata, &info), 5u);
    EXPECT_STREQ(errorText(5, sata.ScratchBuffer),
                 "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)");
}

// ---------------------------------------------------------------------------------------------

struct StopCase {
    const char* name;
    int readyAt;
    uint64_t stopAtMs;  // virtual clock
    std::string expectedTraffic;  // pauses as asked for, the one cut short included
};

class StoppedQuery : public ::testing::TestWithParam<StopCase> {};

// A stop during any pause of the poll ends the query there: no further status read, no data read,
// nothing more waited, and the query fails.
TEST_P(StoppedQuery, SendsNothingAfterAPauseCutShort)
{
    // VirtualStop asks for a stop once the virtual clock reaches atMs, and records the clock and
    // the command count at that moment. StopCheckScope installs its check for the poll to call
    // during pauses.
    const StopCase& c = GetParam();
    SimulatedBackendScope scope;
    scope.sim().setDrive(0, driveWith(c.readyAt));
    cvtest::VirtualStop stop;
    stop.sim = &scope.sim();
    stop.atMs = c.stopAtMs;
    cvplatform::StopCheckScope stopScope(&cvtest::VirtualStop::check, &stop);

    CV_SATA sata(Device0);
    DiagInfo info;
    std::memset(&info, 0xEE, sizeof info);
    // A stopped query fails with CV_SATA_TIMEOUT_ERROR whatever the drive shows, and clears the
    // buffer like any other failure.
    EXPECT_EQ(GetDiagInfo(&sata, &info), CV_SATA_TIMEOUT_ERROR);
    EXPECT_TRUE(allZero(info.bytes, sizeof info.bytes));
    EXPECT_EQ(traffic(scope.sim().events()), c.expectedTraffic);
    ASSERT_TRUE(stop.stopped);
    EXPECT_EQ(stop.clockAtStop, c.stopAtMs);
    // The clock ends at the stop time itself: the cut-short pause is not run to its end and no
    // later pause is taken.
    EXPECT_EQ(scope.sim().virtualTimeMs(), c.stopAtMs);
    // Equal counts mean nothing was sent after the stop.
    EXPECT_EQ(scope.sim().commands().size(), stop.commandsAtStop);
}

// Commands take no virtual time, so pause k runs from (k − 1) × 1000 to k × 1000 ms. That puts
// 2500 in the third pause and 7100 in the eighth. With readyAt 2 the match comes at the second
// read, and 1500 lies in the pause after it, so even a matched poll fails when stopped there. A
// stop at exactly 1000 with readyAt 1 still cuts the first pause.
INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedQuery,
    ::testing::Values(StopCase{"NeverReadyStoppedInThirdPause", 0, 2500, "W" + repeat("SP", 3)},
                      StopCase{"NeverReadyStoppedInEighthPause", 0, 7100, "W" + repeat("SP", 8)},
                      StopCase{"StoppedInThePauseAfterTheMatch", 2, 1500, "W" + repeat("SP", 2)},
                      StopCase{"StoppedAsThePauseAfterTheMatchEnds", 1, 1000, "WSP"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

TEST(CheckForSctResponse, NamesEachTryAndReportsRunningOutOfRetries)
{
    // The drive never finishes and always shows 0xC013. diagnosticsFlags 0x20 turns on the
    // per-attempt and report output checked below.
    SimulatedBackendScope scope;
    scope.sim().setDrive(0, driveWith(0, 3, 0xC013));
    CV_SATA sata(Device0);
    startSctRequest(sata, scope.sim());
    diagnosticsFlags = 0x20;

    uint32_t status = 0;
    testing::internal::CaptureStdout();
    // Returns 0 when no read matched, with the last read's extended status in *status.
    EXPECT_EQ(Check_For_SCT_Response(&sata, &status), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0xC013u);
    EXPECT_EQ(traffic(scope.sim().events()), repeat("SP", 8) + "S");

    // Each of the nine attempts prints a header. The report follows them all, so it must form the
    // tail of the output.
    for (int attempt = 1; attempt <= 9; ++attempt)
        EXPECT_NE(out.find("\n\nCheck SMART Status - Attempt #" + std::to_string(attempt) +
                           " (Before Send) START:"),
                  std::string::npos)
            << attempt;
    const std::string hyphens(70, '-');
    const std::string report =
        "Check_For_SCT_Response:: ERROR: Ran out of retries while waiting for a SCT response.\n" +
        hyphens + "\n" +
        "  Device State: 1           \n"
        "   Action Code: 0xc000   \n"
        " Function Code: 0x0000   \n"
        "   Exit Status: 0xc013   \n"
        "         ERROR: Ran out of retries!   \n" +
        hyphens + "\n";
    ASSERT_GE(out.size(), report.size());
    EXPECT_EQ(out.substr(out.size() - report.size()), report);
}

// Each field of the report comes from the ninth block, high byte first.
TEST(CheckForSctResponse, ReportShowsTheNinthBlockHighByteFirst)
{
    SimulatedBackendScope scope;
    SimulatedDrive d = driveWith(0, 3, 0xC013);
    d.sctExtendedStatusStep = 0x0101;  // the ninth read shows 0xC013 + 8 * 0x0101 = 0xC81B
    d.sctActionCode = 0xC0A1;
    d.sctFunctionCode = 0x0B02;
    scope.sim().setDrive(0, d);
    CV_SATA sata(Device0);
    startSctRequest(sata, scope.sim());
    diagnosticsFlags = 0x20;

    uint32_t status = 0;
    testing::internal::CaptureStdout();
    // The action and function codes differ from 0xC000 and 0 here. That does not matter, since the
    // drive never finishes and the report only prints what the ninth block holds.
    EXPECT_EQ(Check_For_SCT_Response(&sata, &status), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0xC81Bu);
    const std::string fields = "  Device State: 1           \n"
                               "   Action Code: 0xc0a1   \n"
                               " Function Code: 0x0b02   \n"
                               "   Exit Status: 0xc81b   \n";
    // On failure, at most the last 600 characters of the output are shown.
    EXPECT_NE(out.find(fields), std::string::npos)
        << out.substr(out.size() > 600 ? out.size() - 600 : 0);
}

TEST(CheckForSctResponse, MatchAtThirdTryPausesAfterTheMatchToo)
{
    // On a match at the third read the call returns 1 and sets *status to 0, overwriting the 77.
    // The pause after the match is still taken, and no fourth attempt is printed.
    SimulatedBackendScope scope;
    scope.sim().setDrive(0, driveWith(3));
    CV_SATA sata(Device0);
    startSctRequest(sata, scope.sim());
    diagnosticsFlags = 0x20;

    uint32_t status = 77;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Check_For_SCT_Response(&sata, &status), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(traffic(scope.sim().events()), "SPSPSP");
    EXPECT_EQ(scope.sim().pauses(), (std::vector<uint32_t>{1000, 1000, 1000}));
    EXPECT_NE(out.find("Check SMART Status - Attempt #3 (After Return)"), std::string::npos);
    EXPECT_EQ(out.find("Attempt #4"), std::string::npos);
}

TEST(CheckForSctResponse, FailedStatusReadIsReported)
{
    // The fault fails the second status read with error 5. The poll stops there, returns 0 and
    // hands the error back in *status.
    SimulatedBackendScope scope;
    SimulatedDrive d = driveWith(3);
    d.faults.push_back(CommandFault{0xB0, 0xD5, 0xE0, 2, 5});
    scope.sim().setDrive(0, d);
    CV_SATA sata(Device0);
    startSctRequest(sata, scope.sim());
    diagnosticsFlags = 0x20;
    uint32_t status = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Check_For_SCT_Response(&sata, &status), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 5u);
    EXPECT_NE(out.find("Check_For_SCT_Response:: ERROR: Device IOCTL could not be properly "
                       "executed.  ErrorCode: 5\n"),
              std::string::npos);
}

// A failed send of the query is named under the dump bit by the step that made it.
struct SendFailureCase {
    const char* name;
    CommandFault fault;
    std::string traffic;
    std::string line;
};

class DiagQuerySendFailure : public ::testing::TestWithParam<SendFailureCase> {};

TEST_P(DiagQuerySendFailure, IsReportedOnceUnderTheDumpBit)
{
    // The dump bit is on. The check at 405 finds no second ":: ERROR: " after the expected line,
    // so the caller does not report again a failure its callee already named.
    const SendFailureCase& c = GetParam();
    SimulatedBackendScope scope;
    SimulatedDrive d = driveWith(1);
    d.faults.push_back(c.fault);
    scope.sim().setDrive(0, d);
    CV_SATA sata(Device0);
    DiagInfo info;
    diagnosticsFlags = 0x20;

    testing::internal::CaptureStdout();
    EXPECT_EQ(GetDiagInfo(&sata, &info), c.fault.error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(traffic(scope.sim().events()), c.traffic);
    const size_t at = out.find(c.line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(":: ERROR: ", at + c.line.size()), std::string::npos)
        << "a second error line";
}

// A failed status read is named by Check_For_SCT_Response, while a failed request write or data
// read is named by GetDiagInfo. Each trace stops at the failing command.
INSTANTIATE_TEST_SUITE_P(
    Steps, DiagQuerySendFailure,
    ::testing::Values(
        SendFailureCase{"RequestWrite", CommandFault{0xB0, 0xD6, 0xE0, 1, 5}, "W",
                        "\nGetDiagInfo:: ERROR: Device IOCTL could not be properly executed.  "
                        "ErrorCode: 5\n"},
        SendFailureCase{"StatusRead", CommandFault{0xB0, 0xD5, 0xE0, 1, 6}, "WS",
                        "\nCheck_For_SCT_Response:: ERROR: Device IOCTL could not be properly "
                        "executed.  ErrorCode: 6\n"},
        SendFailureCase{"DataRead", CommandFault{0xB0, 0xD5, 0xE1, 1, 121}, "WSPD",
                        "\nGetDiagInfo:: ERROR: Device IOCTL could not be properly executed.  "
                        "ErrorCode: 121\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct FamilyCase {
    const char* name;
    SimulatedDrive drive;
    int expected;
};

// Copies a 16-byte family into the drive. When changeByte is 0 to 15, it flips the lowest bit of
// that byte, so exactly one byte differs.
SimulatedDrive familyDrive(const uint8_t* family, int changeByte = -1)
{
    SimulatedDrive d = cvtest::supportedDrive();
    std::copy(family, family + 16, d.controllerFamily.begin());
    if (changeByte >= 0) d.controllerFamily[static_cast<size_t>(changeByte)] ^= 0x01;
    return d;
}

class SupportedController : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(SupportedController, AcceptsOnlyTheTwoKnownFamilies)
{
    SimulatedBackendScope scope;
    scope.sim().setDrive(0, GetParam().drive);
    CV_SATA sata(Device0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(isSupportedController(&sata), GetParam().expected);
    // isSupportedController prints nothing whether it accepts or refuses.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// NeverReady keeps supportedDrive's family yet is refused, so the check depends on the SCT query
// finishing.
INSTANTIATE_TEST_SUITE_P(
    Families, SupportedController,
    ::testing::Values(FamilyCase{"First", familyDrive(ControllerFamilyA), 1},
                      FamilyCase{"Second", familyDrive(ControllerFamilyB), 1},
                      FamilyCase{"LastByteDiffers", familyDrive(ControllerFamilyB, 15), 0},
                      FamilyCase{"FirstByteDiffers", familyDrive(ControllerFamilyA, 0), 0},
                      FamilyCase{"AllZero", cvtest::unsupportedDrive(), 0},
                      FamilyCase{"NeverReady", driveWith(0), 0}),
    [](const auto& info) { return info.param.name; });

TEST(ControllerFamilies, DifferOnlyInTheLastByteAndAreNotZero)
{
    // The two families share bytes 0 to 14 and differ only in byte 15, so telling them apart needs
    // the full 16-byte comparison.
    EXPECT_EQ(0, std::memcmp(ControllerFamilyA, ControllerFamilyB, 15));
    EXPECT_NE(ControllerFamilyA[15], ControllerFamilyB[15]);
    EXPECT_FALSE(allZero(ControllerFamilyA, 16));
    EXPECT_FALSE(allZero(ControllerFamilyB, 16));
}

// ---------------------------------------------------------------------------------------------

TEST(IdentifyQuery, ReturnsTheDrivesBlockOrZerosOnFailure)
{
    SimulatedBackendScope scope;
    SimulatedDrive d = cvtest::supportedDrive();
    d.identifyData.assign(512, 0);
    // i * 7 + 1 gives a varied pattern, so a block shifted or copied in part would not match.
    for (size_t i = 0; i < 512; ++i) d.identifyData[i] = static_cast<uint8_t>(i * 7 + 1);
    scope.sim().setDrive(0, d);
    CV_SATA sata(Device0);

    uint8_t block[512];
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(Identify(&sata, block), 0u);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 512), d.identifyData);
    EXPECT_EQ(traffic(scope.sim().events()), "I");

    // Command 0xEC with feature and log at -1 and occurrence 0 makes every Identify fail with
    // error 5. setDrive replaces drive 0 with this configuration.
    d.faults.push_back(CommandFault{0xEC, -1, -1, 0, 5});
    scope.sim().setDrive(0, d);
    diagnosticsFlags = 0x20;
    std::memset(block, 0xEE, sizeof block);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Identify(&sata, block), 5u);
    const std::string out = testing::internal::GetCapturedStdout();
    // On failure the block is cleared rather than left with the 0xEE fill.
    EXPECT_TRUE(allZero(block, sizeof block));
    EXPECT_NE(out.find("Identify:: ERROR: Device IOCTL could not be properly executed.  "
                       "ErrorCode: 5\n"),
              std::string::npos);
}
