/*
 * Tests drive discovery against a simulated backend: the scan tests place simulated drives at
 * device numbers, run discoverDrives, and check the list it fills, the summary it prints to stdout
 * and the commands each device received. Traffic is compared as strings of letters, either in
 * event order grouped by device through trafficByDevice, or for one device from the command log
 * through trafficOf. Further groups cover the text taken from IDENTIFY, capacity, failing
 * commands, the fifteen-drive limit, stopping midway, the CV_DriveIO constructor and the IDENTIFY
 * text helpers.
 */
#include "discovery/discovery.h"

#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using cvplatform::CommandFault;
using cvplatform::SimulatedDrive;
using cvtest::SimulatedBackendScope;
using cvtest::simulatedDrivePath;

namespace {

// IDENTIFY data as a drive sends it: ATA strings with the first character in the high byte.
std::vector<uint8_t> identifyBlock(const std::string& serial, const std::string& revision,
                                   const std::string& model, uint64_t sectors)
{
    // Each pair of characters is stored swapped, the first in the odd byte, so "AB" becomes 'B',
    // 'A', after blank padding to the field width. Byte offsets 20, 46 and 54 hold serial,
    // firmware revision and model, and bytes 200 to 207, IDENTIFY words 100 to 103, the sector
    // count, little-endian.
    std::vector<uint8_t> block(512, 0);
    auto putString = [&](size_t offset, std::string text, size_t width) {
        // The widths are even, so text[i + 1] stays inside the padded string.
        text.resize(width, ' ');
        for (size_t i = 0; i < width; i += 2) {
            block[offset + i] = static_cast<uint8_t>(text[i + 1]);
            block[offset + i + 1] = static_cast<uint8_t>(text[i]);
        }
    };
    putString(20, serial, 20);
    putString(46, revision, 8);
    putString(54, model, 40);
    for (int i = 0; i < 8; ++i)
        block[200 + static_cast<size_t>(i)] = static_cast<uint8_t>(sectors >> (8 * i));
    return block;
}

SimulatedDrive namedDrive(const std::string& model, uint64_t sectors = 250069680)
{
    // Only model and sector count differ from the fixture's supported drive.
    SimulatedDrive d = cvtest::supportedDrive();
    d.model = model;
    d.sectors = sectors;
    return d;
}

std::unique_ptr<CV_DriveDiscoveryList> scan(SimulatedBackendScope&, std::string* out = nullptr)
{
    auto list = std::make_unique<CV_DriveDiscoveryList>();
    std::memset(list.get(), 0x5C, sizeof *list);  // discovery must clear it
    // Stdout is captured around the whole call; out receives it only when asked for, and capturing
    // also keeps the summaries out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(discoverDrives(list.get()), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return list;
}

// The scan's traffic grouped by device, in the order it happened: "<n>:<letters> ..." with the
// letters of cvtest::trafficLetter; a pause counts for the device whose command came before it.
std::string trafficByDevice(const std::vector<cvplatform::SimEvent>& events)
{
    std::string out;
    int device = -1;
    for (const cvplatform::SimEvent& e : events) {
        // A group starts only when a command's device differs from the previous command's, so two
        // separate stretches on one device would show as two groups.
        if (e.kind == cvplatform::SimEvent::Kind::Command && e.command.device != device) {
            device = e.command.device;
            out += (out.empty() ? "" : " ") + std::to_string(device) + ":";
        }
        out += cvtest::trafficLetter(e);
    }
    return out;
}

// What one drive receives: the supported-controller query; and when kept, a second complete
// query and then IDENTIFY.
const char* const ProbedOnly = "WSPD";
const char* const Kept = "WSPDWSPDI";

std::string summary(const DriveRecord& r)
{
    // The block discovery prints for each listed drive: the fields as stored, blanks kept, and the
    // numbers in decimal.
    const std::string hyphens(40, '-');
    return hyphens + "\n" + "           Label = " + r.DriveLabel + "\n" +
           "      Serial No. = " + r.SerialNumber + "\n" +
           "     FW Revision = " + r.FirmwareRevision + "\n" +
           "       Model No. = " + r.ModelNumber + "\n" +
           "          OEM ID = " + std::to_string(r.OEMID) + "\n" +
           "     Customer ID = " + std::to_string(r.CustomerID) + "\n" +
           "       CONFIG ID = " + r.ConfigID + "\n" +
           " MB Raw Capacity = " + std::to_string(r.RawCapacityMB) + "\n" + hyphens + "\n";
}

// The commands device n received, as letters: W = SCT command write, S = SCT status read,
// D = SCT data read, I = IDENTIFY, ? = anything else.
std::string trafficOf(const std::vector<cvplatform::CommandRecord>& commands, int n)
{
    std::string out;
    for (const auto& c : commands) {
        if (c.device != n) continue;
        const auto& r = c.registers;
        // Only the command, feature and LBA-low registers tell the SCT log accesses apart: feature
        // 0xD6 writes and 0xD5 reads, and LBA-low 0xE0 or 0xE1 picks the log.
        if (r.command == 0xB0 && r.feature == 0xD6 && r.lbaLow == 0xE0)
            out += 'W';
        else if (r.command == 0xB0 && r.feature == 0xD5 && r.lbaLow == 0xE0)
            out += 'S';
        else if (r.command == 0xB0 && r.feature == 0xD5 && r.lbaLow == 0xE1)
            out += 'D';
        else if (r.command == 0xEC)
            out += 'I';
        else
            out += '?';
    }
    return out;
}

SimulatedDrive neverReadyDrive()
{
    SimulatedDrive d = namedDrive("CV NEVER READY");
    // sctReadyAtTry is set to 0; in the stop cases such a drive receives W followed by repeated S
    // and is not listed.
    d.sctReadyAtTry = 0;
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct MachineCase {
    const char* name;
    std::map<int, SimulatedDrive> drives;
    std::vector<int> listed;  // device numbers expected in the list, in order
};

class Discovery : public ::testing::TestWithParam<MachineCase> {};

TEST_P(Discovery, ListsSupportedDrivesInDeviceOrderWithOneSummaryEach)
{
    const MachineCase& c = GetParam();
    SimulatedBackendScope scope;
    // A std::map iterates in ascending device number, the order in which the scan must reach the
    // devices, whatever order a case writes them in.
    for (const auto& [n, drive] : c.drives) scope.sim().setDrive(n, drive);

    std::string out;
    const auto list = scan(scope, &out);
    ASSERT_EQ(list->Count, static_cast<int>(c.listed.size()));
    std::string expectedOut;
    for (size_t i = 0; i < c.listed.size(); ++i) {
        const DriveRecord& r = list->Drives[i];
        const int n = c.listed[i];
        EXPECT_EQ(std::string(r.DriveLabel), simulatedDrivePath(n));
        // The model comes back padded with blanks to 40 characters.
        EXPECT_EQ(std::string(r.ModelNumber),
                  c.drives.at(n).model + std::string(40 - c.drives.at(n).model.size(), ' '));
        expectedOut += summary(r);
    }
    EXPECT_EQ(out, expectedOut);
    std::string expectedTraffic;
    // Unsupported drives show the probe letters alone and listed drives the full sequence, grouped
    // in ascending device order.
    for (const auto& [n, drive] : c.drives) {
        const bool listed = std::find(c.listed.begin(), c.listed.end(), n) != c.listed.end();
        expectedTraffic += (expectedTraffic.empty() ? "" : " ") + std::to_string(n) + ":" +
                           (listed ? Kept : ProbedOnly);
    }
    EXPECT_EQ(trafficByDevice(scope.sim().events()), expectedTraffic);
    // Entries past Count stay zero.
    for (size_t i = c.listed.size(); i < MaxDiscoveredDrives; ++i)
        EXPECT_EQ(list->Drives[i].DriveLabel[0], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Discovery,
    ::testing::Values(
        MachineCase{"NoDrive", {}, {}},
        MachineCase{"OnlyUnsupported",
                    {{0, cvtest::unsupportedDrive()}, {4, cvtest::unsupportedDrive()}},
                    {}},
        MachineCase{"OneAtDevice3", {{3, namedDrive("CV DRIVE THREE")}}, {3}},
        MachineCase{"TwoAt5And1", {{5, namedDrive("CV FIVE")}, {1, namedDrive("CV ONE")}}, {1, 5}},
        MachineCase{"MixedWithUnsupported",
                    {{0, cvtest::unsupportedDrive()},
                     {2, namedDrive("CV TWO")},
                     {31, namedDrive("CV THIRTY-ONE")},
                     {7, cvtest::unsupportedDrive()}},
                    {2, 31}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

TEST(DiscoveryRecord, TakesIdentityFromDiagnosticAnswerAndIdentify)
{
    SimulatedBackendScope scope;
    SimulatedDrive d = cvtest::supportedDrive(true);
    // 4000000000 lies beyond the signed 32-bit range, so the OEM ID must be kept and printed as
    // unsigned.
    d.oemId = 4000000000u;
    d.customerId = 17;
    d.configId = "ABCD1234";
    d.identifyData = identifyBlock("SERIAL-42", "REV1.2A", "CV MODEL 42", 1000215216);
    scope.sim().setDrive(6, d);

    std::string out;
    const auto list = scan(scope, &out);
    ASSERT_EQ(list->Count, 1);
    const DriveRecord& r = list->Drives[0];
    // The escaped literal reads \\.\PHYSICALDRIVE6, with the device number at the end.
    EXPECT_STREQ(r.DriveLabel, "\\\\.\\PHYSICALDRIVE6");
    EXPECT_EQ(r.OEMID, 4000000000u);
    EXPECT_EQ(r.CustomerID, 17u);
    EXPECT_STREQ(r.ConfigID, "ABCD1234");
    EXPECT_STREQ(r.SerialNumber, "SERIAL-42           ");  // blank fill kept
    EXPECT_STREQ(r.FirmwareRevision, "REV1.2A ");
    EXPECT_EQ(std::string(r.ModelNumber), "CV MODEL 42" + std::string(29, ' '));
    // 2048 sectors of 512 bytes make one MiB, so the capacity is sectors >> 11: 1000215216 >> 11 =
    // 488386, the remainder dropped.
    EXPECT_EQ(r.RawCapacityMB, 1000215216u >> 11);
    EXPECT_EQ(out, std::string(40, '-') + "\n" +
                       "           Label = \\\\.\\PHYSICALDRIVE6\n"
                       "      Serial No. = SERIAL-42           \n"
                       "     FW Revision = REV1.2A \n"
                       "       Model No. = CV MODEL 42                             \n"
                       "          OEM ID = 4000000000\n"
                       "     Customer ID = 17\n"
                       "       CONFIG ID = ABCD1234\n"
                       " MB Raw Capacity = 488386\n" +
                       std::string(40, '-') + "\n");
}

TEST(DiscoveryRecord, NonPrintableIdentifyBytesBecomeBlanksAndNulEndsTheText)
{
    SimulatedBackendScope scope;
    SimulatedDrive d = cvtest::supportedDrive();
    // Each letter is followed by a byte outside 0x20 to 0x7E, and each such byte becomes one
    // blank; the NUL after G ends the text, so HIDDEN and the padding behind it are not copied.
    std::string model = "AB";
    model += '\x80';
    model += 'C';
    model += '\x7F';
    model += 'D';
    model += '\x01';
    model += 'E';
    model += '\xFF';
    model += 'F';
    model += '\x1F';
    model += 'G';
    model += '\0';
    model += "HIDDEN";
    // A tab in the serial and 0x90 in the revision are blanked the same way, and their blank
    // padding stays.
    d.identifyData = identifyBlock("S\tN", "R\x90V", model, 4096);
    scope.sim().setDrive(0, d);

    const auto list = scan(scope);
    ASSERT_EQ(list->Count, 1);
    EXPECT_STREQ(list->Drives[0].ModelNumber, "AB C D E F G");
    EXPECT_STREQ(list->Drives[0].SerialNumber, "S N                 ");
    EXPECT_STREQ(list->Drives[0].FirmwareRevision, "R V     ");
}

// ---------------------------------------------------------------------------------------------

struct CapacityCase {
    const char* name;
    uint64_t sectors;
    uint64_t mib;
};

class Capacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, CountsWholeMebibytesOfAll64Bits)
{
    SimulatedBackendScope scope;
    scope.sim().setDrive(2, namedDrive("CV CAP", GetParam().sectors));
    std::string out;
    const auto list = scan(scope, &out);
    ASSERT_EQ(list->Count, 1);
    EXPECT_EQ(list->Drives[0].RawCapacityMB, GetParam().mib);
    EXPECT_NE(out.find(" MB Raw Capacity = " + std::to_string(GetParam().mib) + "\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, Capacity,
    ::testing::Values(CapacityCase{"Zero", 0, 0}, CapacityCase{"Sectors2047", 2047, 0},
                      CapacityCase{"Sectors2048", 2048, 1}, CapacityCase{"Sectors4095", 4095, 1},
                      CapacityCase{"Above32BitMiB", (uint64_t{0x100000000} << 11) + 4095,
                                   0x100000001},
                      CapacityCase{"AllOnes", ~uint64_t{0}, ~uint64_t{0} >> 11}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<CommandFault> faults;
    bool identityKept;  // OEM ID, Customer ID, CONFIG ID present
    bool identifyKept;  // texts and capacity present
    std::string traffic;  // as trafficByDevice shows it
};

class DiscoveryWithFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DiscoveryWithFailures, KeptDriveIsListedWhateverItsLaterQueriesDo)
{
    const FailureCase& c = GetParam();
    SimulatedBackendScope scope;
    SimulatedDrive d = namedDrive("CV FAILING", 4096);
    d.oemId = 9;
    d.customerId = 8;
    d.configId = "CFG77777";
    d.faults = c.faults;
    scope.sim().setDrive(4, d);

    const auto list = scan(scope);
    ASSERT_EQ(list->Count, 1);
    const DriveRecord& r = list->Drives[0];
    EXPECT_STREQ(r.DriveLabel, "\\\\.\\PHYSICALDRIVE4");
    // Identity fields are 0 or empty when the second diagnostic query fails, and IDENTIFY's texts
    // and capacity are empty when IDENTIFY fails; in both cases the drive is still listed.
    EXPECT_EQ(r.OEMID, c.identityKept ? 9u : 0u);
    EXPECT_EQ(r.CustomerID, c.identityKept ? 8u : 0u);
    EXPECT_STREQ(r.ConfigID, c.identityKept ? "CFG77777" : "");
    if (c.identifyKept) {
        // 4096 sectors give 4096 >> 11 = 2 MiB.
        EXPECT_EQ(r.RawCapacityMB, 2u);
        EXPECT_EQ(std::string(r.ModelNumber).substr(0, 10), "CV FAILING");
    } else {
        EXPECT_EQ(r.RawCapacityMB, 0u);
        EXPECT_STREQ(r.ModelNumber, "");
        EXPECT_STREQ(r.SerialNumber, "");
        EXPECT_STREQ(r.FirmwareRevision, "");
    }
    EXPECT_EQ(trafficByDevice(scope.sim().events()), c.traffic);
}

// When the second SCT write fails, the traffic goes from that W straight to I, without the status
// and data reads of that query.
INSTANTIATE_TEST_SUITE_P(Faults, DiscoveryWithFailures,
                         ::testing::Values(FailureCase{"IdentifyFails",
                                                       {CommandFault{0xEC, -1, -1, 0, 5}},
                                                       true,
                                                       false,
                                                       "4:WSPDWSPDI"},
                                           FailureCase{"SecondDiagnosticQueryFails",
                                                       {CommandFault{0xB0, 0xD6, 0xE0, 2, 5}},
                                                       false,
                                                       true,
                                                       "4:WSPDWI"}),
                         [](const auto& info) { return info.param.name; });

TEST(DiscoveryLimits, SixteenthSupportedDriveIsSkippedInSilence)
{
    SimulatedBackendScope scope;
    // Seventeen supported drives at devices 0 to 16: only 0 to 14 fill the list, and the printed
    // summaries end with device 14.
    for (int n = 0; n < 17; ++n)
        scope.sim().setDrive(n, namedDrive("CV DRIVE " + std::to_string(n)));
    std::string out;
    const auto list = scan(scope, &out);
    ASSERT_EQ(list->Count, MaxDiscoveredDrives);
    for (int i = 0; i < MaxDiscoveredDrives; ++i)
        EXPECT_EQ(std::string(list->Drives[i].DriveLabel), simulatedDrivePath(i));
    // No line of output names device 15, not even an error.
    EXPECT_EQ(out.find("PHYSICALDRIVE15"), std::string::npos);
}

struct FullListCase {
    const char* name;
    std::vector<int> unsupported;  // among devices 0..31, all others supported
    std::vector<int> listed;  // the fifteen listed devices
};

class FullList : public ::testing::TestWithParam<FullListCase> {};

// Once fifteen drives are listed, no later device can be: none of them gets a single command.
TEST_P(FullList, LaterDevicesReceiveNothing)
{
    const FullListCase& c = GetParam();
    ASSERT_EQ(c.listed.size(), static_cast<size_t>(MaxDiscoveredDrives));
    SimulatedBackendScope scope;
    // Every device number holds a drive, so any command sent past the last listed device would
    // show in the log.
    for (int n = 0; n < MaxDeviceNumbers; ++n) {
        const bool unsupported =
            std::find(c.unsupported.begin(), c.unsupported.end(), n) != c.unsupported.end();
        scope.sim().setDrive(n, unsupported ? cvtest::unsupportedDrive()
                                            : namedDrive("CV DRIVE " + std::to_string(n)));
    }

    std::string out;
    const auto list = scan(scope, &out);
    ASSERT_EQ(list->Count, MaxDiscoveredDrives);
    std::string expectedOut;
    for (int i = 0; i < MaxDiscoveredDrives; ++i) {
        const DriveRecord& r = list->Drives[i];
        EXPECT_EQ(std::string(r.DriveLabel), simulatedDrivePath(c.listed[i]));
        // The three appended blanks make the expected prefix 12 characters long for one-digit
        // numbers too, as in "CV DRIVE 1" plus blanks.
        EXPECT_EQ(std::string(r.ModelNumber).substr(0, 12),
                  ("CV DRIVE " + std::to_string(c.listed[i]) + "   ").substr(0, 12));
        expectedOut += summary(r);
    }
    EXPECT_EQ(out, expectedOut);
    const auto commands = scope.sim().commands();
    for (int n = 0; n < MaxDeviceNumbers; ++n) {
        const std::string traffic = trafficOf(commands, n);
        // In UnsupportedAmongThem device 17 is unsupported, so device 18 is the fifteenth listed;
        // 17 still gets its probe, and 19 onward get nothing.
        if (n <= c.listed.back())
            EXPECT_FALSE(traffic.empty()) << "device " << n;
        else
            EXPECT_EQ(traffic, "") << "device " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FullList,
    ::testing::Values(
        FullListCase{"AllSupported", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        FullListCase{"UnsupportedAmongThem",
                     {0, 3, 7, 17},
                     {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18}}),
    [](const auto& info) { return info.param.name; });

TEST(DiscoveryLimits, InspectingLineOnlyUnderConsoleBit)
{
    SimulatedBackendScope scope;
    scope.sim().setDrive(3, cvtest::unsupportedDrive());
    // With diagnosticsFlags set to 0x80 the scan prints an inspecting line; only device 3, the one
    // holding a drive, gets one, and the unsupported drive adds no summary.
    diagnosticsFlags = 0x80;
    std::string out;
    auto list = scan(scope, &out);
    EXPECT_EQ(list->Count, 0);
    EXPECT_EQ(out, "Inspecting physical drive: \\\\.\\PHYSICALDRIVE3\n");
}

TEST(DiscoveryLimits, StopCheckIsAskedBetweenDeviceNumbers)
{
    SimulatedBackendScope scope;
    scope.sim().setDrive(1, namedDrive("CV ONE"));
    scope.sim().setDrive(5, namedDrive("CV FIVE"));
    // The stop comes once the first drive is listed.
    auto list = std::make_unique<CV_DriveDiscoveryList>();
    // The callback receives the context pointer passed to discoverDrives, here the list itself,
    // and a true result ends the scan.
    auto stopOnceListed = [](void* context) {
        return static_cast<CV_DriveDiscoveryList*>(context)->Count >= 1;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(discoverDrives(list.get(), stopOnceListed, list.get()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(list->Count, 1);
    EXPECT_STREQ(list->Drives[0].DriveLabel, "\\\\.\\PHYSICALDRIVE1");
    // No device past number 1 was opened for a command.
    for (const auto& command : scope.sim().commands()) EXPECT_LT(command.device, 2);
}

// ---------------------------------------------------------------------------------------------

struct StopCase {
    const char* name;
    std::map<int, SimulatedDrive> drives;
    uint64_t stopAtMs;  // virtual clock
    size_t stopAfterCommands;
    std::map<int, std::string> traffic;  // per device; every other device receives nothing
    std::vector<int> listed;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryStop : public ::testing::TestWithParam<StopCase> {};

// A stop ends the scan where it finds it, even inside a drive's slow query: the drive being probed
// gets nothing further, no later device is probed, and nothing more is waited.
TEST_P(DiscoveryStop, EndsTheScanWithoutAnotherCommand)
{
    const StopCase& c = GetParam();
    SimulatedBackendScope scope;
    for (const auto& [n, drive] : c.drives) scope.sim().setDrive(n, drive);
    // Each case sets either a virtual time or a command count, with the other left at its largest
    // value, which is not reached.
    cvtest::VirtualStop stop;
    stop.sim = &scope.sim();
    stop.atMs = c.stopAtMs;
    stop.afterCommands = c.stopAfterCommands;

    auto list = std::make_unique<CV_DriveDiscoveryList>();
    testing::internal::CaptureStdout();
    EXPECT_EQ(discoverDrives(list.get(), &cvtest::VirtualStop::check, &stop), 0);
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(stop.stopped);
    // No command after the stop and no further virtual time: the log size and the clock must equal
    // what the stop recorded.
    EXPECT_EQ(scope.sim().commands().size(), stop.commandsAtStop);
    EXPECT_EQ(scope.sim().virtualTimeMs(), stop.clockAtStop);
    const auto commands = scope.sim().commands();
    for (int n = 0; n < MaxDeviceNumbers; ++n) {
        const auto expected = c.traffic.find(n);
        EXPECT_EQ(trafficOf(commands, n), expected == c.traffic.end() ? "" : expected->second)
            << "device " << n;
    }
    ASSERT_EQ(list->Count, static_cast<int>(c.listed.size()));
    for (size_t i = 0; i < c.listed.size(); ++i)
        EXPECT_EQ(std::string(list->Drives[i].DriveLabel), simulatedDrivePath(c.listed[i]));
    for (size_t i = c.listed.size(); i < MaxDiscoveredDrives; ++i)
        EXPECT_EQ(list->Drives[i].DriveLabel[0], '\0');
}

// In the count cases, 3 commands stop the scan after device 0's first W, S, D query and 6 after
// its second, before IDENTIFY, and even then the drive is not listed. In the last case device 0 is
// listed, device 1 is stopped during its status reads and device 3 gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Moments, DiscoveryStop,
    ::testing::Values(
        StopCase{"NeverReadyDriveInThirdPause",
                 {{0, neverReadyDrive()}, {2, namedDrive("CV TWO")}},
                 2500,
                 SIZE_MAX,
                 {{0, "WSSS"}},
                 {}},
        StopCase{"UnsupportedDriveInItsOnlyPause",
                 {{0, cvtest::unsupportedDrive()}, {1, namedDrive("CV ONE")}},
                 500,
                 SIZE_MAX,
                 {{0, "WS"}},
                 {}},
        StopCase{"KeptDriveInItsSecondQuery",
                 {{0, namedDrive("CV ZERO")}, {2, namedDrive("CV TWO")}},
                 1500,
                 SIZE_MAX,
                 {{0, "WSDWS"}},
                 {}},
        StopCase{"KeptDriveBetweenSupportedQueryAndDescription",
                 {{0, namedDrive("CV ZERO")}, {2, namedDrive("CV TWO")}},
                 UINT64_MAX,
                 3,
                 {{0, "WSD"}},
                 {}},
        StopCase{"KeptDriveBetweenSecondQueryAndIdentify",
                 {{0, namedDrive("CV ZERO")}, {2, namedDrive("CV TWO")}},
                 UINT64_MAX,
                 6,
                 {{0, "WSDWSD"}},
                 {}},
        StopCase{"NeverReadyDriveAfterAListedOne",
                 {{0, namedDrive("CV ZERO")}, {1, neverReadyDrive()}, {3, namedDrive("CV THREE")}},
                 2000 + 2500,
                 SIZE_MAX,
                 {{0, "WSDWSDI"}, {1, "WSSS"}},
                 {0}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct DriveIOCase {
    const char* name;
    std::string path;
    bool nullPath;
    const char* message;
};

class DriveIOConstructor : public ::testing::TestWithParam<DriveIOCase> {};

TEST_P(DriveIOConstructor, RefusesBadPathsAndCopiesGoodOnes)
{
    const DriveIOCase& c = GetParam();
    // nullPath passes a real null pointer, which must fail with the same message as an empty
    // string.
    const char* path = c.nullPath ? nullptr : c.path.c_str();
    if (c.message != nullptr) {
        try {
            CV_DriveIO drive(path);
            FAIL() << "no exception";
        } catch (const CV_Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        return;
    }
    CV_DriveIO drive(path);
    EXPECT_EQ(std::string(drive.DeviceName), c.path);
    ASSERT_NE(drive.SATA, nullptr);
    EXPECT_EQ(std::string(drive.SATA->DevicePath), c.path);
    // The SATA object holds its own copy of the path, not a pointer into DeviceName.
    EXPECT_NE(static_cast<void*>(drive.SATA->DevicePath), static_cast<void*>(drive.DeviceName));
}

// 1023 characters are accepted and 1024 refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, DriveIOConstructor,
    ::testing::Values(
        DriveIOCase{"Null", "", true,
                    "CV_DriveIO:: 40 :: ERROR: Can not initialize the class, empty name supplied."},
        DriveIOCase{"Empty", "", false,
                    "CV_DriveIO:: 40 :: ERROR: Can not initialize the class, empty name supplied."},
        DriveIOCase{"TooLong", std::string(1024, 'x'), false,
                    "CV_DriveIO:: 45 :: ERROR: Can not initialize the class, name too long."},
        DriveIOCase{"Longest", std::string(1023, 'x'), false, nullptr},
        DriveIOCase{"Drive", "\\\\.\\PHYSICALDRIVE12", false, nullptr}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

TEST(IdentifyText, SwapThenBlankEveryByteValue)
{
    uint8_t in[512];
    // Each byte value appears twice over the 512 bytes; after the swap, byte i holds the input's
    // byte i ^ 1.
    for (int i = 0; i < 512; ++i) in[i] = static_cast<uint8_t>(i);
    uint8_t swapped[512];
    uint8_t text[512];
    swapIdentifyBytes(in, swapped);
    blankNonPrintable(swapped, text);
    for (int i = 0; i < 512; ++i) {
        const uint8_t original = static_cast<uint8_t>(i ^ 1);
        EXPECT_EQ(swapped[i], original) << i;
        // Blanking keeps NUL, which ends the text, and 0x20 to 0x7E; any other value, 0x7F and
        // every byte from 0x80 included, becomes a blank.
        const uint8_t expected =
            original == 0 || (original >= 0x20 && original <= 0x7E) ? original : 0x20;
        EXPECT_EQ(text[i], expected) << i;
    }
}
