/*
 * Tests LinuxSgioBackend through an injected ioctl function that stands in for the kernel.
 * FakeKernel records the SG_IO header the backend builds and answers with the status, host, driver
 * and sense values a case sets. The cases check the pass-through CDB, direction, length and
 * timeout that are sent, how each outcome maps onto a result code and a one-line detail, and how
 * errorText joins the two. Sense decoding is tested directly through formatSenseText and
 * decodeSense, device numbers through physicalDrivePath, and one optional test reads from a real
 * drive named in the environment.
 */
#include "ata/ata_codes.h"
#include "core/errors.h"
#include "platform/linux_sgio.h"
#include "platform/sense_text.h"

#include <gtest/gtest.h>

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace cvplatform;

namespace {

// What the fake ioctl saw, and what it answers.
struct FakeKernel {
    // seen
    int calls = 0;
    // request holds the ioctl number, so a test can check that it was SG_IO; the header fields
    // below are copies taken at the time of the call.
    unsigned long request = 0;
    std::vector<uint8_t> cdb;
    int direction = 0;
    unsigned length = 0;
    unsigned timeout = 0;
    std::vector<uint8_t> dataOut;
    // answer
    int failErrno = 0;
    uint8_t status = 0;
    uint16_t host = 0;
    uint16_t driver = 0;
    std::vector<uint8_t> sense;
    // Every data-in buffer is overwritten with fill, so a test can tell the bytes the kernel wrote
    // from the caller's own.
    uint8_t fill = 0xA5;  // written into a data-in buffer

    // The lambda captures this, so the FakeKernel must outlive every sendAta call on the backend
    // it was given to; the descriptor argument is ignored.
    LinuxSgioBackend::IoctlFunction function()
    {
        return [this](int, unsigned long req, void* arg) {
            ++calls;
            request = req;
            auto* h = static_cast<sg_io_hdr_t*>(arg);
            cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
            direction = h->dxfer_direction;
            length = h->dxfer_len;
            timeout = h->timeout;
            // Only a write's outgoing bytes are copied, taken from dxferp over dxfer_len.
            if (h->dxfer_direction == SG_DXFER_TO_DEV) {
                const auto* p = static_cast<const uint8_t*>(h->dxferp);
                dataOut.assign(p, p + h->dxfer_len);
            }
            // The kernel fills a read's buffer even when the command then fails.
            if (h->dxfer_direction == SG_DXFER_FROM_DEV) std::memset(h->dxferp, fill, h->dxfer_len);
            // A failing call sets errno and returns -1 before any status or sense is written, so
            // those header fields keep whatever the backend put there.
            if (failErrno != 0) {
                errno = failErrno;
                return -1;
            }
            h->status = status;
            // masked_status is status shifted right by one bit, so 0x02 gives 0x01 and 0x08 gives
            // 0x04.
            h->masked_status = static_cast<unsigned char>((status >> 1) & 0x7F);
            h->host_status = host;
            h->driver_status = driver;
            // At most mx_sb_len bytes of sense are copied, and sb_len_wr reports how many.
            const size_t n = std::min<size_t>(sense.size(), h->mx_sb_len);
            if (n > 0) std::memcpy(h->sbp, sense.data(), n);
            h->sb_len_wr = static_cast<unsigned char>(n);
            return 0;
        };
    }
};

// Turns text such as "85 08 0E" into the bytes {0x85, 0x08, 0x0E}: spaces are skipped, and each
// other position starts a two-digit hex byte.
std::vector<uint8_t> hexBytes(const char* text)
{
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Fills the six registers the cases set; the rest of the task file keeps its default values.
AtaTaskFile regs(uint8_t command, uint8_t feature, uint8_t count, uint8_t low, uint8_t mid,
                 uint8_t high)
{
    AtaTaskFile t;
    t.command = command;
    t.feature = feature;
    t.sectorCount = count;
    t.lbaLow = low;
    t.lbaMid = mid;
    t.lbaHigh = high;
    return t;
}

// Request fields come first, then what the kernel must see: the CDB in hex, the SG direction, the
// transfer length and the timeout in milliseconds.
struct CdbCase {
    const char* name;
    AtaTaskFile registers;
    Direction direction;
    uint32_t length;
    uint32_t timeoutSeconds;
    const char* cdb;
    int sgDirection;
    unsigned sgLength;
    unsigned timeoutMs;
};

class SgioCdb : public ::testing::TestWithParam<CdbCase> {};

TEST_P(SgioCdb, OneIoctlWithTheExactPassThroughCdb)
{
    const CdbCase& c = GetParam();
    FakeKernel k;
    LinuxSgioBackend b(k.function());
    std::vector<uint8_t> data(c.length);
    // The values i*3+1 vary from byte to byte, so a shifted or partial copy towards the device
    // would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
    AtaRequest r;
    r.registers = c.registers;
    r.direction = c.direction;
    // An empty request passes nullptr, as a non-data command would.
    r.data = data.empty() ? nullptr : data.data();
    r.length = c.length;
    r.timeoutSeconds = c.timeoutSeconds;
    // Preset text that a successful send must leave unchanged.
    char detail[64] = "untouched";
    // Handle 7 is arbitrary, because the fake ignores the descriptor.
    ASSERT_EQ(b.sendAta(7, r, detail, sizeof detail), 0u);
    EXPECT_EQ(k.calls, 1);
    EXPECT_EQ(k.request, static_cast<unsigned long>(SG_IO));
    EXPECT_EQ(k.cdb, hexBytes(c.cdb));
    EXPECT_EQ(k.direction, c.sgDirection);
    EXPECT_EQ(k.length, c.sgLength);
    // timeoutSeconds reaches the header in milliseconds: 90 becomes 90000, and 0 stays 0.
    EXPECT_EQ(k.timeout, c.timeoutMs);
    EXPECT_STREQ(detail, "untouched");
    if (c.sgDirection == SG_DXFER_TO_DEV) {
        EXPECT_EQ(k.dataOut, data) << "the bytes sent";
    }
    if (c.sgDirection == SG_DXFER_FROM_DEV) {
        // After a successful read the caller's buffer holds the fake's 0xA5 fill.
        EXPECT_EQ(data, std::vector<uint8_t>(c.length, 0xA5)) << "the bytes read";
    }
}

// A request whose direction is None, or whose length is 0, goes out as non-data with length 0 and
// a CDB that differs from the data-in form, even for a command the other cases send as a read. The
// DeviceReset request marked In with 512 bytes is still sent as a 512-byte data-in read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgioCdb,
    ::testing::Values(
        CdbCase{"Identify", regs(0xEC, 0, 1, 0, 0, 0), Direction::In, 512, 5,
                "85 08 0E 00 00 00 01 00 00 00 00 00 00 00 EC 00", SG_DXFER_FROM_DEV, 512, 5000},
        CdbCase{"SmartReadLogE0", regs(0xB0, 0xD5, 1, 0xE0, 0x4F, 0xC2), Direction::In, 512, 5,
                "85 08 0E 00 D5 00 01 00 E0 00 4F 00 C2 00 B0 00", SG_DXFER_FROM_DEV, 512, 5000},
        CdbCase{"SmartWriteLogE0", regs(0xB0, 0xD6, 1, 0xE0, 0x4F, 0xC2), Direction::Out, 512, 5,
                "85 0A 06 00 D6 00 01 00 E0 00 4F 00 C2 00 B0 00", SG_DXFER_TO_DEV, 512, 5000},
        CdbCase{"DownloadChunkAtOffset384", regs(0x92, 0x03, 64, 0, 0x80, 0x01), Direction::Out,
                32768, 90, "85 0A 06 00 03 00 40 00 00 00 80 00 01 00 92 00", SG_DXFER_TO_DEV,
                32768, 90000},
        CdbCase{"DeviceResetAsDataIn", regs(0x08, 0, 1, 0, 0, 0), Direction::In, 512, 60,
                "85 08 0E 00 00 00 01 00 00 00 00 00 00 00 08 00", SG_DXFER_FROM_DEV, 512, 60000},
        CdbCase{"NoDirectionWithLengthIsNonData", regs(0xEC, 0, 1, 0, 0, 0), Direction::None, 512,
                1, "85 06 00 00 00 00 01 00 00 00 00 00 00 00 EC 00", SG_DXFER_NONE, 0, 1000},
        CdbCase{"DataInWithoutLengthIsNonData", regs(0xE5, 0, 0, 0, 0, 0), Direction::In, 0, 0,
                "85 06 00 00 00 00 00 00 00 00 00 00 00 00 E5 00", SG_DXFER_NONE, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The line that a descriptor-layout abort gives; several outcome cases and the simulated-drive
// test reuse it.
const char* abortText = "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status 0x51 "
                        "error 0x04 (command aborted)";

// What a drive's abort of a DOWNLOAD MICROCODE chunk looks like through libata, in the three
// layouts kernels write, and the one line all three give.
const char* debian12Abort = "70 00 0B 00 00 00 00 0A 04 41 00 03 00 00 00 00 00 00";
const char* satFixedAbort = "F0 00 0B 04 41 00 03 0A 00 00 00 00 00 00 00 00 00 00";
const char* descriptorAbort = "72 0B 00 00 00 00 00 0E 09 0C 00 04 00 00 00 00 00 00 00 00 00 41";
// All three layouts above must give this one line; its ATA status, 0x41, differs from the 0x51 in
// abortText.
const char* realAbortText = "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status 0x41 "
                            "error 0x04 (command aborted)";
// A disk without ATA pass-through (virtio-scsi, USB storage without SAT).
const char* noPassThrough = "70 00 05 00 00 00 00 0A 00 00 00 00 20 00 00 00 00 00";
const char* noPassThroughText =
    "sense key 0x05 (illegal request) ASC 0x20 ASCQ 0x00 (invalid command operation code)";

// failErrno makes the ioctl itself fail; otherwise status, host, driver and sense form the answer.
// detail is the text sendAta must leave behind, or nullptr when the buffer must stay untouched.
struct OutcomeCase {
    const char* name;
    int failErrno;
    uint8_t status;
    uint16_t host;
    uint16_t driver;
    const char* sense;  // hex
    uint32_t result;
    const char* detail;  // nullptr: untouched
};

class SgioOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SgioOutcome, MapsOntoTheResultFamilies)
{
    const OutcomeCase& c = GetParam();
    FakeKernel k;
    k.failErrno = c.failErrno;
    k.status = c.status;
    k.host = c.host;
    k.driver = c.driver;
    k.sense = hexBytes(c.sense);
    LinuxSgioBackend b(k.function());
    std::vector<uint8_t> data(512, 0x11);
    AtaRequest r;
    r.registers = regs(0xEC, 0, 1, 0, 0, 0);
    r.direction = Direction::In;
    r.data = data.data();
    r.length = 512;
    r.timeoutSeconds = 5;
    char detail[200] = "untouched";
    // Handle 3 is arbitrary, because the fake ignores it.
    EXPECT_EQ(b.sendAta(3, r, detail, sizeof detail), c.result);
    EXPECT_STREQ(detail, c.detail ? c.detail : "untouched");
    // The data holds 0x11 before the send, and the fake fills the kernel's buffer with 0xA5 even
    // on failure, so only a success may carry that fill into the caller's bytes; a recovered error
    // that counts as success receives it too.
    EXPECT_EQ(data, std::vector<uint8_t>(512, c.result == 0 ? 0xA5 : 0x11))
        << "a read's data reaches the caller only on success";
}

// An ioctl failure returns the errno itself. A SCSI status maps into 0x11000001 to 0x11000008,
// with 0x22 and 0x40 both giving 0x11000007. Host codes map in decimal-style digits, so host 10
// gives 0x12000010, while 14 falls to 0x12000007. Driver codes go by their low four bits, so 0x27
// gives 0x13000007, while 0x08 and 0x18 are no failure. Status 0x02 fails whether driver is 0 or
// 0x08, and host 3 wins over driver 0x06.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgioOutcome,
    ::testing::Values(
        OutcomeCase{"Good", 0, 0, 0, 0, "", 0, nullptr},
        OutcomeCase{"IoctlEperm", EPERM, 0, 0, 0, "", EPERM,
                    "SG_IO failed: Operation not permitted (errno 1); run as root or grant "
                    "CAP_SYS_RAWIO"},
        OutcomeCase{"IoctlEinval", EINVAL, 0, 0, 0, "", EINVAL,
                    "SG_IO failed: Invalid argument (errno 22)"},
        OutcomeCase{"CheckConditionDescriptor", 0, 0x02, 0, 0x08,
                    "72 0B 00 00 00 00 00 0E 09 0C 00 04 00 01 00 00 00 00 00 00 00 51", 0x11000001,
                    abortText},
        OutcomeCase{"CheckConditionDescriptorAfterAnother", 0, 0x02, 0, 0x08,
                    "72 0B 00 00 00 00 00 1A 00 0A 80 00 00 00 00 00 00 00 00 00 "
                    "09 0C 00 04 00 01 00 00 00 00 00 00 00 51",
                    0x11000001, abortText},
        OutcomeCase{"CheckConditionFixedValid", 0, 0x02, 0, 0x08,
                    "F0 00 0B 04 51 00 01 00 00 00 0A 00 00 00 00 00 00 00", 0x11000001, abortText},
        OutcomeCase{"CheckConditionFixedAtaInfo", 0, 0x02, 0, 0x08,
                    "70 00 0B 04 61 00 01 00 00 00 0A 00 00 1D 00 00 00 00", 0x11000001,
                    "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x1D (ATA pass-through "
                    "information available), ATA status 0x61 error 0x04 (device fault, command "
                    "aborted)"},
        OutcomeCase{"CheckConditionIllegalRequest", 0, 0x02, 0, 0x08,
                    "70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00", 0x11000001,
                    "sense key 0x05 (illegal request) ASC 0x24 ASCQ 0x00 (invalid field in CDB)"},
        OutcomeCase{"CheckConditionUncorrectable", 0, 0x02, 0, 0x08,
                    "72 03 11 04 00 00 00 0E 09 0C 00 40 00 01 00 00 00 00 00 00 00 51", 0x11000001,
                    "sense key 0x03 (medium error) ASC 0x11 ASCQ 0x04, ATA status 0x51 error 0x40 "
                    "(uncorrectable data)"},
        OutcomeCase{"CheckConditionWithoutSense", 0, 0x02, 0, 0, "", 0x11000001, "no sense data"},
        OutcomeCase{"CheckConditionUnknownFormat", 0, 0x02, 0, 0x08, "7F 00 00 00", 0x11000001,
                    "sense data in unknown format 0x7F (4 bytes)"},
        OutcomeCase{"CheckConditionTruncatedDescriptor", 0, 0x02, 0, 0x08,
                    "72 0B 00 00 00 00 00 0E 09 0C 00 04", 0x11000001,
                    "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        OutcomeCase{"RecoveredWithGoodAtaStatusSucceeds", 0, 0x02, 0, 0x08,
                    "72 01 00 1D 00 00 00 0E 09 0C 00 00 00 01 00 00 00 00 00 00 00 50", 0,
                    nullptr},
        OutcomeCase{"RecoveredWithErrFails", 0, 0x02, 0, 0x08,
                    "72 01 00 1D 00 00 00 0E 09 0C 00 04 00 01 00 00 00 00 00 00 00 51", 0x11000001,
                    "sense key 0x01 (recovered error) ASC 0x00 ASCQ 0x1D (ATA pass-through "
                    "information available), ATA status 0x51 error 0x04 (command aborted)"},
        OutcomeCase{"CheckConditionDebian12Fixed", 0, 0x02, 0, 0x08, debian12Abort, 0x11000001,
                    realAbortText},
        OutcomeCase{"CheckConditionSatFixed", 0, 0x02, 0, 0x08, satFixedAbort, 0x11000001,
                    realAbortText},
        OutcomeCase{"CheckConditionDescriptorD41", 0, 0x02, 0, 0x08, descriptorAbort, 0x11000001,
                    realAbortText},
        OutcomeCase{"CheckConditionNoPassThrough", 0, 0x02, 0, 0x08, noPassThrough, 0x11000001,
                    noPassThroughText},
        // Older libata writes its fixed layout only for a failed command: a RECOVERED ERROR
        // key with a status lacking ERR there is still a failure.
        OutcomeCase{
            "RecoveredInDebian12FixedFails", 0, 0x02, 0, 0x08,
            "70 00 01 00 00 00 00 0A 00 04 00 01 11 00 00 00 00 00", 0x11000001,
            "sense key 0x01 (recovered error) ASC 0x11 ASCQ 0x00, ATA status 0x04 error 0x00"},
        OutcomeCase{"RecoveredInSatFixedWithGoodAtaStatusSucceeds", 0, 0x02, 0, 0x08,
                    "F0 00 01 00 50 00 01 0A 00 00 00 00 00 1D 00 00 00 00", 0, nullptr},
        OutcomeCase{"ConditionMet", 0, 0x04, 0, 0, "", 0x11000002, nullptr},
        OutcomeCase{"Busy", 0, 0x08, 0, 0, "", 0x11000003, nullptr},
        OutcomeCase{"Intermediate", 0, 0x10, 0, 0, "", 0x11000004, nullptr},
        OutcomeCase{"IntermediateConditionMet", 0, 0x14, 0, 0, "", 0x11000005, nullptr},
        OutcomeCase{"ReservationConflict", 0, 0x18, 0, 0, "", 0x11000006, nullptr},
        OutcomeCase{"CommandTerminated", 0, 0x22, 0, 0, "", 0x11000007, nullptr},
        OutcomeCase{"TaskSetFull", 0, 0x28, 0, 0, "", 0x11000008, nullptr},
        OutcomeCase{"TaskAborted", 0, 0x40, 0, 0, "", 0x11000007, nullptr},
        OutcomeCase{"HostNoConnect", 0, 0, 1, 0, "", 0x12000001, nullptr},
        OutcomeCase{"HostTimeOut", 0, 0, 3, 0x06, "", 0x12000003, nullptr},
        OutcomeCase{"HostBadInterrupt", 0, 0, 9, 0, "", 0x12000009, nullptr},
        OutcomeCase{"HostPassthrough", 0, 0, 10, 0, "", 0x12000010, nullptr},
        OutcomeCase{"HostSoftError", 0, 0, 11, 0, "", 0x12000011, nullptr},
        OutcomeCase{"HostLaterCode", 0, 0, 14, 0, "", 0x12000007, nullptr},
        OutcomeCase{"DriverBusy", 0, 0, 0, 1, "", 0x13000001, nullptr},
        OutcomeCase{"DriverTimeout", 0, 0, 0, 6, "", 0x13000006, nullptr},
        OutcomeCase{"DriverHardWithSuggestion", 0, 0, 0, 0x27, "", 0x13000007, nullptr},
        OutcomeCase{"DriverSenseAloneIsNoFailure", 0, 0, 0, 0x08, "", 0, nullptr},
        OutcomeCase{"DriverSenseWithSuggestion", 0, 0, 0, 0x18, "", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// What the user reads about a failed command: the result code, and the outcome text that
// errorText makes of it with the detail the backend left in a cleared scratch buffer.
struct FailureTextCase {
    const char* name;
    int failErrno;
    uint8_t status;
    const char* sense;  // hex
    // result is the code sendAta must return; text is the whole output of errorText for that code
    // and detail.
    uint32_t result;
    const char* text;
};

class SgioFailureText : public ::testing::TestWithParam<FailureTextCase> {};

TEST_P(SgioFailureText, NamesWhatHappened)
{
    const FailureTextCase& c = GetParam();
    FakeKernel k;
    k.failErrno = c.failErrno;
    k.status = c.status;
    k.sense = hexBytes(c.sense);
    LinuxSgioBackend b(k.function());
    // A 32768-byte data-out chunk, shaped like the download case above, so each failure path runs
    // with a data phase.
    std::vector<uint8_t> chunk(32768, 0x5A);
    AtaRequest r;
    r.registers = regs(0x92, 0x03, 64, 0, 0, 0);
    r.direction = Direction::Out;
    r.data = chunk.data();
    r.length = static_cast<uint32_t>(chunk.size());
    r.timeoutSeconds = 90;
    // The scratch buffer starts zeroed and is passed whole to errorText, so the detail must end
    // within 4096 bytes and carry no line feed of its own; errorText adds the only one.
    std::vector<char> scratch(4096, '\0');
    const uint32_t result = b.sendAta(5, r, scratch.data(), scratch.size());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::strchr(scratch.data(), '\n'), nullptr) << "the detail is one line";
    EXPECT_STREQ(errorText(result, scratch.data()), c.text);
}

// Errno values that have a table row print under that row's name, so 5 appears as 0x00000005. The
// detail adds a hint for EIO, EPERM, EACCES, ENODEV, ENXIO and EBUSY, but none for ENOMEM or
// EINVAL. 4000 has no row and prints as 00000FA0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SgioFailureText,
    ::testing::Values(
        // A disk that dropped off its USB bridge.
        FailureTextCase{"Eio", EIO, 0, "", 5,
                        "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)\n"
                        "SG_IO failed: Input/output error (errno 5); check the disk's cable, "
                        "power and USB bridge"},
        FailureTextCase{"Eperm", EPERM, 0, "", 1,
                        "(0x00000001:CV_SCT_INVALID_FUNCTION_CODE_ERROR)\n"
                        "SG_IO failed: Operation not permitted (errno 1); run as root or grant "
                        "CAP_SYS_RAWIO"},
        FailureTextCase{"Eacces", EACCES, 0, "", 13,
                        "(0x0000000D:CV_SCT_INVALID_FEATURE_CODE_FEATURE_CTL_ERROR)\n"
                        "SG_IO failed: Permission denied (errno 13); run as root or grant "
                        "CAP_SYS_RAWIO"},
        FailureTextCase{"Enodev", ENODEV, 0, "", 19,
                        "(0x00000013:CV_SCT_INVALID_REVISION_CODE_ERROR)\n"
                        "SG_IO failed: No such device (errno 19); the disk is gone; reconnect it "
                        "and scan again"},
        FailureTextCase{"Enxio", ENXIO, 0, "", 6,
                        "(0x00000006:CV_SCT_HOST_READ_TIMER_TOO_SMALL_ERROR)\n"
                        "SG_IO failed: No such device or address (errno 6); the disk is gone; "
                        "reconnect it and scan again"},
        FailureTextCase{"Ebusy", EBUSY, 0, "", 16,
                        "(0x00000010:CV_SCT_INVALID_ACTION_CODE_ERROR)\n"
                        "SG_IO failed: Device or resource busy (errno 16); the disk is busy; try "
                        "again when nothing else uses it"},
        FailureTextCase{"Enomem", ENOMEM, 0, "", 12,
                        "(0x0000000C:CV_SCT_INVALID_FUNCTION_CODE_FEATURE_CTL_ERROR)\n"
                        "SG_IO failed: Cannot allocate memory (errno 12)"},
        // Numbers without a row of their own keep the unnamed form, with the reason below it.
        FailureTextCase{"Einval", EINVAL, 0, "", 22,
                        "(ECode: 00000016)\nSG_IO failed: Invalid argument (errno 22)"},
        FailureTextCase{"UnknownNumber", 4000, 0, "", 4000,
                        "(ECode: 00000FA0)\nSG_IO failed: unknown error (errno 4000)"},
        // The drive's own answers read as before.
        FailureTextCase{"CheckCondition", 0, 0x02, descriptorAbort, 0x11000001,
                        "(0x11000001:CV_SG_DEVICE_CHECK_CONDITION_ERROR)\n"
                        "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00, ATA status 0x41 "
                        "error 0x04 (command aborted)"},
        FailureTextCase{"BusyStatus", 0, 0x08, "", 0x11000003,
                        "(0x11000003:CV_SG_DEVICE_BUSY_ERROR)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SenseCase {
    const char* name;
    const char* sense;  // hex, the whole buffer the kernel wrote
    int length;  // bytes of it that count; -1: all
    const char* text;
};

class SenseText : public ::testing::TestWithParam<SenseCase> {};

// The bytes past `length` are still there in the first reading (a decoder that looked at them
// would give a different line) and absent in the second (an exact-size copy, for the sanitizers).
TEST_P(SenseText, ReadsTheLayoutWithinTheLength)
{
    const SenseCase& c = GetParam();
    const std::vector<uint8_t> full = hexBytes(c.sense);
    // -1 takes the whole hex string; otherwise only the first length bytes count, and the rest
    // must be ignored.
    const size_t n = c.length < 0 ? full.size() : static_cast<size_t>(c.length);
    ASSERT_LE(n, full.size());
    char out[256];
    formatSenseText(full.data(), n, out, sizeof out);
    EXPECT_STREQ(out, c.text);

    const std::vector<uint8_t> exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // For the Empty case the copy holds no data, so nullptr with length 0 is passed and must still
    // give "no sense data".
    formatSenseText(exact.empty() ? nullptr : exact.data(), n, out, sizeof out);
    EXPECT_STREQ(out, c.text);

    // Exactly as long as the line fits; one byte less cuts it and still ends it.
    const size_t textLength = std::strlen(c.text);
    // Two spare 'X' bytes beyond the space given let the test see any write past it.
    std::vector<char> tight(textLength + 2, 'X');
    formatSenseText(full.data(), n, tight.data(), textLength + 1);
    EXPECT_STREQ(tight.data(), c.text);
    std::fill(tight.begin(), tight.end(), 'X');
    formatSenseText(full.data(), n, tight.data(), textLength);
    // With one byte too few, the last character is dropped, a terminator takes its place, and
    // tight[textLength] stays 'X'.
    EXPECT_EQ(std::string(tight.data()), std::string(c.text, textLength - 1));
    EXPECT_EQ(tight[textLength], 'X');
}

// As these cases show, the older fixed layout still gives the full line at 12 bytes but only key,
// ASC and ASCQ at 11. The SatFixed layout needs 7 bytes and the descriptor layout all 22. A key
// line needs at least 3 bytes in a fixed layout and 4 in the descriptor layout; fewer gives the
// unknown-format line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenseText,
    ::testing::Values(
        SenseCase{"Debian12Fixed", debian12Abort, -1, realAbortText},
        SenseCase{"SatFixed", satFixedAbort, -1, realAbortText},
        SenseCase{"Descriptor", descriptorAbort, -1, realAbortText},
        SenseCase{"NoPassThrough", noPassThrough, -1, noPassThroughText},
        SenseCase{"RefusedProtocol", "70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00", -1,
                  "sense key 0x05 (illegal request) ASC 0x24 ASCQ 0x00 (invalid field in CDB)"},
        SenseCase{"NoPassThroughDescriptor", "72 05 20 00 00 00 00 00", -1, noPassThroughText},
        // With VALID set, bytes 9-11 hold LBA bytes, not registers.
        SenseCase{"SatFixedWithLba", "F0 00 0B 04 41 00 01 0A 00 12 34 56 00 00 00 00 00 00", -1,
                  realAbortText},
        // Look-alikes of the older layout that are something else.
        SenseCase{"LongerFixedSense", "70 00 0B 00 00 00 00 0B 04 41 00 03 00 00 00 00 00 00 00",
                  -1, "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"InformationFieldInUse", "70 00 0B 00 00 00 07 0A 04 41 00 03 00 00 00 00 00 00",
                  -1, "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"AtaInformationCodeMeansInformationField",
                  "70 00 01 00 00 00 00 0A 04 41 00 03 00 1D 00 00 00 00", -1,
                  "sense key 0x01 (recovered error) ASC 0x00 ASCQ 0x1D (ATA pass-through "
                  "information available), ATA status 0x00 error 0x00"},
        SenseCase{"DeferredDebian12Fixed", "71 00 0B 00 00 00 00 0A 04 41 00 03 00 00 00 00 00 00",
                  -1, realAbortText},
        SenseCase{"KeyFlagsIgnored", "70 00 EB 00 00 00 00 0A 04 41 00 03 00 00 00 00 00 00", -1,
                  realAbortText},
        // Shorter than each layout needs.
        SenseCase{"Debian12FixedFourteen", debian12Abort, 14, realAbortText},
        SenseCase{"Debian12FixedTwelve", debian12Abort, 12, realAbortText},
        SenseCase{"Debian12FixedEleven", debian12Abort, 11,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"Debian12FixedNine", debian12Abort, 9,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"Debian12FixedThree", debian12Abort, 3,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"Debian12FixedTwo", debian12Abort, 2,
                  "sense data in unknown format 0x70 (2 bytes)"},
        SenseCase{"SatFixedSeven", satFixedAbort, 7, realAbortText},
        SenseCase{"SatFixedSix", satFixedAbort, 6,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"NoPassThroughThirteen", noPassThrough, 13,
                  "sense key 0x05 (illegal request) ASC 0x00 ASCQ 0x00"},
        SenseCase{"DescriptorTwentyOne", descriptorAbort, 21,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"DescriptorEight", descriptorAbort, 8,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"DescriptorFour", descriptorAbort, 4,
                  "sense key 0x0B (aborted command) ASC 0x00 ASCQ 0x00"},
        SenseCase{"DescriptorThree", descriptorAbort, 3,
                  "sense data in unknown format 0x72 (3 bytes)"},
        SenseCase{"Empty", descriptorAbort, 0, "no sense data"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three bytes, with the same first byte as the fixed-layout cases and the key in the third, are
// enough for the key line; ASC and ASCQ then read as 0x00. The loop checks all 16 key values
// against their names.
TEST(SenseText, NamesEverySenseKey)
{
    const char* names[16] = {
        "no sense",       "recovered error", "not ready",      "medium error",
        "hardware error", "illegal request", "unit attention", "data protect",
        "blank check",    "vendor specific", "copy aborted",   "aborted command",
        "equal",          "volume overflow", "miscompare",     "completed"};
    for (unsigned key = 0; key < 16; ++key) {
        const uint8_t sense[3] = {0x70, 0x00, static_cast<uint8_t>(key)};
        char out[128];
        formatSenseText(sense, sizeof sense, out, sizeof out);
        char expected[128];
        std::snprintf(expected, sizeof expected, "sense key 0x%02X (%s) ASC 0x00 ASCQ 0x00", key,
                      names[key]);
        EXPECT_STREQ(out, expected);
    }
}

// The simulated drives hand back the sense of a drive that aborted the command, in the
// descriptor layout, and read it through the same decoder.
TEST(SenseText, SimulatedAbortReadsLikeADriveAbort)
{
    uint8_t sense[22];
    const size_t length = buildAbortSense(sense);
    // The length must cover the whole 22-byte array, which decodeSense must read as the descriptor
    // layout.
    ASSERT_EQ(length, sizeof sense);
    const SenseSummary s = decodeSense(sense, length);
    EXPECT_EQ(s.layout, AtaRegisterLayout::Descriptor);
    char out[256];
    formatSenseText(sense, length, out, sizeof out);
    EXPECT_STREQ(out, abortText);
}

TEST(SgioBackend, DetailStaysBoundedAndTerminated)
{
    FakeKernel k;
    k.status = 0x02;
    k.sense = hexBytes("72 0B 00 00 00 00 00 0E 09 0C 00 04 00 01 00 00 00 00 00 00 00 51");
    LinuxSgioBackend b(k.function());
    AtaRequest r;
    char detail[16];
    std::memset(detail, 'X', sizeof detail);
    // A size of 12 leaves room for 11 characters and a terminator, so the line stops at "sense key
    // 0" and detail[12] keeps its 'X'; a null buffer with size 0 still returns the code.
    EXPECT_EQ(b.sendAta(3, r, detail, 12), 0x11000001u);
    EXPECT_STREQ(detail, "sense key 0");
    EXPECT_EQ(detail[12], 'X');
    EXPECT_EQ(b.sendAta(3, r, nullptr, 0), 0x11000001u);
}

TEST(SgioBackend, IoctlFailureDetailStaysBoundedAndTerminated)
{
    FakeKernel k;
    k.failErrno = ENODEV;
    LinuxSgioBackend b(k.function());
    AtaRequest r;
    char detail[16];
    std::memset(detail, 'X', sizeof detail);
    // The ioctl failure text is cut the same way, and the result is still ENODEV.
    EXPECT_EQ(b.sendAta(3, r, detail, 12), static_cast<uint32_t>(ENODEV));
    EXPECT_STREQ(detail, "SG_IO faile");
    EXPECT_EQ(detail[12], 'X');
    EXPECT_EQ(b.sendAta(3, r, nullptr, 0), static_cast<uint32_t>(ENODEV));
}

TEST(SgioBackend, DataPhaseWithoutBufferIsRefusedUnsent)
{
    FakeKernel k;
    LinuxSgioBackend b(k.function());
    AtaRequest r;
    r.direction = Direction::Out;
    r.length = 512;
    // An Out phase of 512 bytes with no data pointer returns 0x00100006 before any ioctl, so calls
    // stays 0.
    EXPECT_EQ(b.sendAta(3, r, nullptr, 0), 0x00100006u);
    EXPECT_EQ(k.calls, 0);
}

TEST(SgioBackend, DeviceNumbersNameWholeDiskNodes)
{
    // A default-constructed backend; only path naming and opening are used here.
    LinuxSgioBackend b;
    // Numbers count in bijective base 26: 0 to 25 give a to z, 26 starts the two-letter names at
    // aa, 52 is ba, 701 is zz, the last two-letter name, and 702 starts aaa.
    const std::pair<int, const char*> cases[] = {
        {0, "/dev/sda"},   {1, "/dev/sdb"},    {25, "/dev/sdz"},
        {26, "/dev/sdaa"}, {27, "/dev/sdab"},  {31, "/dev/sdaf"},
        {52, "/dev/sdba"}, {701, "/dev/sdzz"}, {702, "/dev/sdaaa"}};
    for (const auto& c : cases) {
        char path[32];
        b.physicalDrivePath(c.first, path, sizeof path);
        EXPECT_STREQ(path, c.second) << c.first;
    }
    char small[6];
    // A six-byte buffer holds only "/dev/" and its terminator, so the name is cut rather than
    // written past the size.
    b.physicalDrivePath(26, small, sizeof small);
    EXPECT_STREQ(small, "/dev/");
    // A missing node and an empty path both give InvalidDeviceHandle.
    EXPECT_EQ(b.openDevice("/nonexistent/sdzz"), InvalidDeviceHandle);
    EXPECT_EQ(b.openDevice(""), InvalidDeviceHandle);
}

// Reads IDENTIFY from the drive named by CVFLASH_TEST_DEVICE (read-only; nothing else is sent).
TEST(SgioRealDevice, IdentifyReadsTheModel)
{
    // Skipped unless the variable names a device, so the suite needs no hardware by default.
    const char* device = std::getenv("CVFLASH_TEST_DEVICE");
    if (device == nullptr || device[0] == '\0')
        GTEST_SKIP()
            << "set CVFLASH_TEST_DEVICE=/dev/sdX (as root) to read IDENTIFY from a real drive";
    LinuxSgioBackend b;
    const DeviceHandle h = b.openDevice(device);
    ASSERT_NE(h, InvalidDeviceHandle) << device << ": " << std::strerror(errno);
    std::vector<uint8_t> id(512, 0);
    AtaRequest r;
    // A one-sector IDENTIFY read of 512 bytes with a 5-second timeout.
    r.registers.command = AtaIdentifyDevice;
    r.registers.sectorCount = 1;
    r.direction = Direction::In;
    r.data = id.data();
    r.length = 512;
    r.timeoutSeconds = 5;
    char detail[256] = "";
    const uint32_t result = b.sendAta(h, r, detail, sizeof detail);
    // Closed before the result is checked, so a failing assertion does not leave the handle open.
    b.closeDevice(h);
    ASSERT_EQ(result, 0u) << "result 0x" << std::hex << result << " " << detail;
    std::string model;
    // The 40 model characters start at byte 54, with the two bytes of each pair swapped; i ^ 1
    // reads 55, 54, 57, 56 and so on, which puts them back in order.
    for (int i = 0; i < 40; ++i) model += static_cast<char>(id[54 + (i ^ 1)]);
    EXPECT_NE(model.find_first_not_of(' '), std::string::npos) << "blank model";
    std::printf("model: '%s'\n", model.c_str());
}

}  // namespace
