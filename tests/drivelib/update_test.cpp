/*
 * Runs CV_UpdateFlashware against simulated drives held in process and checks both the returned
 * code and the message text it hands back. UpdateFixture installs the simulated backend, adds
 * drives, builds DriveRecord values without running discovery, and writes firmware images or
 * packages into a scratch directory. update() makes the call, checks the message buffer, copies it
 * and frees it. The parameterised suites cover how the path chooses between an image and a
 * package, download failures, paths that name no regular file, and oversized images; other tests
 * cover a failed ioctl, console details, and discovery end to end. The simulator's command and
 * event logs show whether a refusal ever reached the drive.
 */
#include "ata/controller_family.h"
#include "ata/download.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "discovery/discovery.h"
#include "firmware/update.h"
#include "platform/linux_sgio.h"
#include "platform/simulated.h"
#include "support/fifo_watchdog.h"
#include "support/package_writer.h"
#include "support/sim_fixture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;
using cvtest::PackageEntrySpec;
using cvtest::PackageSpec;

namespace {

// Expected verbatim whenever the code is 0; it has no %s, so fill leaves it as it is.
const char* const Success = "Firmware download process completed successfully...";
// Expected when the path names neither kind of file; %s is replaced with the full path by fill.
const char* const Neither =
    "The specified firmware file: %s is niether a Field Update Firmware Package (*.FFP) or VIC "
    "file (*.vic).  Please correct this and try again....\n";
const char* const Corrupted =
    "The specified firmware file: %s appears to be corrupted.  Please correct this and try "
    "again....\n";

// Replaces only the first "%s" with the path; a format without one comes back unchanged. For
// example, Corrupted with "/tmp/x/a.vic" gives "The specified firmware file: /tmp/x/a.vic appears
// to be corrupted...".
std::string fill(const std::string& format, const std::string& path)
{
    std::string out = format;
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, path);
    return out;
}

// Copies the characters only, with no terminating zero, so the byte count equals text.size().
std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Rounds the length up to a multiple of 512 with zero bytes, which is how the image should look
// once it has been downloaded. For example, 30 bytes become 512, 513 become 1024, and an empty
// image stays empty because (0 + 511) / 512 * 512 is 0.
std::vector<uint8_t> padded(std::vector<uint8_t> image)
{
    image.resize((image.size() + 511) / 512 * 512, 0);
    return image;
}

// Simulated drives in process, a scratch directory for firmware files, and the previous backend
// put back afterwards.
class UpdateFixture {
public:
    // The constructor body runs after every member has been built, so scope_ already holds the
    // simulated backend here.
    UpdateFixture() { sim = &scope_.sim(); }

    // Every drive gets controller family B; setup runs last, so it can change any field, including
    // that one. The failure cases call this a second time for slot 0 to give the drive an abort or
    // a fault.
    void addDrive(int n, const std::string& configId, uint32_t oemId, uint32_t customerId,
                  const std::function<void(SimulatedDrive&)>& setup = {})
    {
        SimulatedDrive drive;
        std::memcpy(drive.controllerFamily.data(), ControllerFamilyB, sizeof ControllerFamilyB);
        drive.configId = configId;
        drive.oemId = oemId;
        drive.customerId = customerId;
        // Derived from the slot, so slot 2 gets "SIMSERIAL2".
        drive.serial = "SIMSERIAL" + std::to_string(n);
        if (setup) setup(drive);
        sim->setDrive(n, drive);
    }

    // A record as discovery would have made it, without running discovery.
    DriveRecord record(int n, const std::string& configId, uint32_t oemId, uint32_t customerId)
    {
        DriveRecord r;
        // Zeroing the record leaves every field the test does not set at zero and every text field
        // terminated.
        std::memset(&r, 0, sizeof r);
        // The label is the simulator's path for slot n, and the update finds the drive through it;
        // DriveHandleThatCannotBeBuiltIsReported clears it to make that step fail.
        sim->physicalDrivePath(n, r.DriveLabel, sizeof r.DriveLabel);
        // snprintf cuts configId to the field and always terminates it.
        std::snprintf(r.ConfigID, sizeof r.ConfigID, "%s", configId.c_str());
        r.OEMID = oemId;
        r.CustomerID = customerId;
        return r;
    }

    // Creates the parent directories, so relative names such as "fw.vic.d/image.bin" work. A
    // failed write is only a non-fatal expectation, and the path is still returned.
    std::string write(const std::string& relative, const std::vector<uint8_t>& content)
    {
        const fs::path p = fs::path(dir) / relative;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(cvtest::writeBytes(p.string(), content)) << p;
        return p.string();
    }

    SimulatedBackend* sim = nullptr;
    // Declared before dir, so the path that dir refers to exists when dir is bound.
    const cvtest::ScratchDirectory scratch{"update"};
    const std::string& dir = scratch.path;

private:
    cvtest::SimulatedBackendScope scope_;
};

// The returned code, together with a copy of the message up to its first zero byte.
struct Outcome {
    uint32_t code;
    std::string text;
};

// CV_UpdateFlashware stores a buffer in message that the caller releases with delete[].
Outcome update(const DriveRecord& drive, const char* path)
{
    char* message = nullptr;
    const uint32_t code = CV_UpdateFlashware(drive, &message, path);
    // A missing buffer fails the test but still yields an empty text, so the caller's checks
    // report what they can.
    EXPECT_NE(message, nullptr);
    if (message == nullptr) return {code, ""};
    // The buffer spans all 8,192 bytes and always ends in a NUL (an address sanitizer build
    // catches a shorter one here).
    EXPECT_EQ(message[UpdateMessageSize - 1], '\0');
    // The text is copied before the buffer is released.
    Outcome out{code, message};
    delete[] message;
    return out;
}

// --- Choosing the source ------------------------------------------------------------------------

enum class Content { Missing, Image, Package, EncipheredPackage };

// One path-routing case: what is written at file, for a drive with config ABCD1234, OEM oemId and
// customer 7, and the code and text that are expected back.
struct RouteCase {
    const char* name;
    const char* file;  // relative to the scratch directory
    Content content;
    std::vector<uint8_t> data;  // the image, or the data of the drive's package entry
    const char* entryName;  // package: the entry holding `data` (null: none for this drive)
    uint32_t oemId;
    const char* version;
    // When true, the package is built with a body CRC that does not match its body.
    bool wrongCrc;
    uint32_t code;
    const char* text;  // %s stands for the full path
};

// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class UpdateRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(UpdateRouting, ChoosesTheImageByPath)
{
    const RouteCase& c = GetParam();
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    // For OEM 5, the entry this drive should match is "ABCD1234.5.7.vic", which is the name the
    // console details print for this signature.
    f.addDrive(0, "ABCD1234", c.oemId, 7);
    const DriveRecord drive = f.record(0, "ABCD1234", c.oemId, 7);

    // For Content::Missing, this path is used as it stands and nothing is written to it.
    std::string path = (fs::path(f.dir) / c.file).string();
    if (c.content == Content::Image) {
        path = f.write(c.file, c.data);
    } else if (c.content != Content::Missing) {
        // Every package carries the given version and two decoy entries, so a case only passes
        // when the drive's own entry is chosen.
        PackageSpec description;
        description.version = c.version;
        description.wrongBodyCrc = c.wrongCrc;
        // Neighbours whose names differ from the drive's only in one part of the signature.
        description.entries.push_back(
            {"ABCD1234.5.8.vic", bytes("other customer"), false, {}, {}, -1});
        description.entries.push_back(
            {"ABCD1235.5.7.vic", bytes("other config"), false, {}, {}, -1});
        // With no entry name, the package holds only the decoys, which must lead to Corrupted and
        // not to a download of a decoy.
        if (c.entryName != nullptr)
            description.entries.push_back({c.entryName, c.data, false, {}, {}, -1});
        std::vector<uint8_t> package = cvtest::buildPackage(description);
        // The whole built package is enciphered, CRCs included.
        if (c.content == Content::EncipheredPackage) package = cvtest::encipherPackage(package);
        path = f.write(c.file, package);
    }

    const Outcome out = update(drive, path.c_str());
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.text, fill(c.text, path));
    if (c.code == 0) {
        // On success, the drive must hold exactly the routed bytes, padded to 512; for a 30-byte
        // FirmwareBytes that is 512 bytes.
        EXPECT_EQ(f.sim->downloadedImage(0), padded(c.data));
    } else {
        // A refusal must leave the simulator's command log empty, so no command was sent.
        EXPECT_TRUE(f.sim->commands().empty()) << "a refusal must not reach the drive";
    }
}

// 30 bytes long, so a successful download leaves 512 bytes on the drive.
const std::vector<uint8_t> FirmwareBytes = bytes("CVSIMFW:ROUTE001 firmware body");
// The version that accepted packages are written with; VersionRefused writes "2.0.1.11122010"
// instead and gets the package manager's refusal.
const char* const V = "1.0.1.11122010";

// The cases pin down the rules. ".vic" or ".VIC" anywhere in the path, even in a directory name,
// makes it an image. A mixed-case ".Vic" or ".Ffp" is not recognised. ".FFP" or ".ffp" makes it a
// package, and a ".dfp" after ".FFP" means an enciphered one, while ".DFP" alone is refused. An
// empty or missing image is reported as corrupted. OEM 4294967295 is written as -1 in the entry
// name.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateRouting,
    ::testing::Values(
        RouteCase{"VicInDirectoryName", "fw.vic.d/image.bin", Content::Image, FirmwareBytes,
                  nullptr, 5, V, false, 0, Success},
        RouteCase{"UpperCaseVic", "IMAGE.VIC", Content::Image, FirmwareBytes, nullptr, 5, V, false,
                  0, Success},
        RouteCase{
            "OneByteImage", "one.vic", Content::Image, {0x5A}, nullptr, 5, V, false, 0, Success},
        RouteCase{"EmptyImageFile",
                  "empty.vic",
                  Content::Image,
                  {},
                  nullptr,
                  5,
                  V,
                  false,
                  CV_PACKAGE_INVALID_ERROR,
                  Corrupted},
        RouteCase{"MissingImageFile",
                  "missing.vic",
                  Content::Missing,
                  {},
                  nullptr,
                  5,
                  V,
                  false,
                  CV_PACKAGE_INVALID_ERROR,
                  Corrupted},
        RouteCase{"MixedCaseVic", "image.Vic", Content::Image, FirmwareBytes, nullptr, 5, V, false,
                  CV_PACKAGE_INVALID_ERROR, Neither},
        RouteCase{"MixedCaseFfp", "pkg.Ffp", Content::Package, FirmwareBytes, "ABCD1234.5.7.vic", 5,
                  V, false, CV_PACKAGE_INVALID_ERROR, Neither},
        RouteCase{"EncipheredOnly", "pkg.DFP", Content::EncipheredPackage, FirmwareBytes,
                  "ABCD1234.5.7.vic", 5, V, false, CV_PACKAGE_INVALID_ERROR, Neither},
        // A path naming both kinds is an image file, however the two are spelled and wherever
        // they stand; a mixed-case .Vic does not count, so the package part decides.
        RouteCase{"VicBeforeFfp", "fw.vic.FFP", Content::Image, FirmwareBytes, nullptr, 5, V, false,
                  0, Success},
        RouteCase{"FfpBeforeVic", "fw.FFP.vic", Content::Image, FirmwareBytes, nullptr, 5, V, false,
                  0, Success},
        RouteCase{"UpperVicLowerFfp", "IMAGE.VIC.ffp", Content::Image, FirmwareBytes, nullptr, 5, V,
                  false, 0, Success},
        RouteCase{"LowerFfpUpperVic", "image.ffp.VIC", Content::Image, FirmwareBytes, nullptr, 5, V,
                  false, 0, Success},
        RouteCase{"ImageInPackageNamedDirectory", "pkg.FFP.d/image.vic", Content::Image,
                  FirmwareBytes, nullptr, 5, V, false, 0, Success},
        RouteCase{"MixedCaseVicWithPackage", "image.Vic.FFP", Content::Package, FirmwareBytes,
                  "ABCD1234.5.7.vic", 5, V, false, 0, Success},
        RouteCase{"Package", "pkg.FFP", Content::Package, FirmwareBytes, "ABCD1234.5.7.vic", 5, V,
                  false, 0, Success},
        RouteCase{"LowerCasePackage", "pkg.ffp", Content::Package, FirmwareBytes,
                  "ABCD1234.5.7.vic", 5, V, false, 0, Success},
        RouteCase{"EncipheredUnderPackagePath", "pkg.FFP.dfp", Content::EncipheredPackage,
                  FirmwareBytes, "ABCD1234.5.7.vic", 5, V, false, 0, Success},
        RouteCase{"NumbersAreSignedInTheName", "pkg.FFP", Content::Package, FirmwareBytes,
                  "ABCD1234.-1.7.vic", 4294967295u, V, false, 0, Success},
        RouteCase{"PackageWithoutTheDrivesEntry", "pkg.FFP", Content::Package, FirmwareBytes,
                  nullptr, 5, V, false, CV_PACKAGE_INVALID_ERROR, Corrupted},
        RouteCase{"EmptyEntry",
                  "pkg.FFP",
                  Content::Package,
                  {},
                  "ABCD1234.5.7.vic",
                  5,
                  V,
                  false,
                  CV_PACKAGE_INVALID_ERROR,
                  Corrupted},
        RouteCase{"VersionRefused", "pkg.FFP", Content::Package, FirmwareBytes, "ABCD1234.5.7.vic",
                  5, "2.0.1.11122010", false, CV_PACKAGE_INVALID_ERROR,
                  "FATAL_ERROR: CV_PackageManager:: 180 :: ERROR: The package appears to have been "
                  "created with a different version of the PackageManager. The package manager can "
                  "not proceed with this package. "},
        RouteCase{"DamagedPackage", "pkg.FFP", Content::Package, FirmwareBytes, "ABCD1234.5.7.vic",
                  5, V, true, CV_PACKAGE_INVALID_ERROR,
                  "FATAL_ERROR: CV_PackageManager:: 144 :: ERROR: The package '%s' appears to be "
                  "corrupted. The package manager can not proceed with this package. "}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// --- Download failures --------------------------------------------------------------------------

struct FailureCase {
    // One download failure: an image of imageSize bytes of 0xA5, an optional change to the
    // fixture, the expected code, and how many commands the simulator should have logged.
    const char* name;
    size_t imageSize;
    std::function<void(UpdateFixture&)> setup;
    uint32_t code;
    size_t commandsSent;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailure, NamesTheCodeAndNeverClaimsSuccess)
{
    const FailureCase& c = GetParam();
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    f.addDrive(0, "ABCD1234", 5, 7);
    // Runs after the drive is added and before the image is written, so it can replace or remove
    // that drive.
    if (c.setup) c.setup(f);
    const std::string path = f.write("big.vic", std::vector<uint8_t>(c.imageSize, 0xA5));

    const Outcome out = update(f.record(0, "ABCD1234", 5, 7), path.c_str());
    EXPECT_EQ(out.code, c.code);
    const std::string head = "FATAL_ERROR: Firmware download failed with error: ";
    // For a check condition, the text is the code's name, a newline, the drive's sense text and a
    // closing ". ".
    if (c.code == CV_SG_DEVICE_CHECK_CONDITION_ERROR) {
        // The code's name, then the drive's sense data on its own line.
        const std::string named = head + errorText(c.code, nullptr) + "\n";
        ASSERT_EQ(out.text.compare(0, named.size(), named), 0) << out.text;
        // There must be room for at least the closing ". " after the named part.
        ASSERT_GE(out.text.size(), named.size() + 2);
        EXPECT_EQ(out.text.substr(out.text.size() - 2), ". ");
        // The sense text is whatever lies between the newline and the closing ". "; it must
        // contain more than spaces.
        const std::string sense = out.text.substr(named.size(), out.text.size() - 2 - named.size());
        EXPECT_NE(sense.find_first_not_of(' '), std::string::npos) << "no sense text: " << out.text;
    } else {
        // For every other code, the text is exactly the code's name between the head and ". ".
        EXPECT_EQ(out.text, head + errorText(c.code, nullptr) + ". ");
    }
    EXPECT_EQ(f.sim->commands().size(), c.commandsSent);
    // No failure case may leave a pause in the simulator's log.
    EXPECT_TRUE(f.sim->pauses().empty());
}

// A drive that aborts a chunk stops the download after 3 commands. A removed drive is reported as
// not present before any command. An image one byte over MaxDownloadSectors sectors is refused
// before any command. The simulated fault ends the download after 2 commands and comes back as
// code 5 with no check-condition sense text.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateFailure,
    ::testing::Values(FailureCase{"DriveAbortsAChunk", 100000,
                                  [](UpdateFixture& f) {
                                      f.addDrive(0, "ABCD1234", 5, 7,
                                                 [](SimulatedDrive& d) { d.abortChunk = 2; });
                                  },
                                  CV_SG_DEVICE_CHECK_CONDITION_ERROR, 3},
                      FailureCase{"DriveGone", 4096,
                                  [](UpdateFixture& f) { f.sim->removeDrive(0); },
                                  CV_SATA_DEVICE_NOT_PRESENT_ERROR, 0},
                      FailureCase{"ImageOver32MiB",
                                  size_t{MaxDownloadSectors} * 512 + 1,
                                  {},
                                  CV_SATA_INVALID_PARM_SPECIFIED_ERROR,
                                  0},
                      // The simulated drive's error number has no reason to go with it.
                      FailureCase{"SimulatedErrorNumber", 100000,
                                  [](UpdateFixture& f) {
                                      f.addDrive(0, "ABCD1234", 5, 7, [](SimulatedDrive& d) {
                                          d.faults.push_back({0x92, -1, -1, 2, 5});
                                      });
                                  },
                                  5, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A disk that drops off its USB bridge mid-download fails the SG_IO ioctl with EIO: the outcome
// keeps the errno as its code and says on a line of its own what happened.
TEST(Update, FailedIoctlSaysWhatHappened)
{
    const cvtest::ScratchDirectory scratch("update-sgio");
    ASSERT_FALSE(scratch.path.empty());
    // The backend opens this path as it would a disk node.
    const std::string node = scratch.path + "/sdb";  // a plain file opens like the disk's node
    ASSERT_TRUE(cvtest::writeBytes(node, {}));
    const std::string image = scratch.path + "/fw.vic";
    ASSERT_TRUE(cvtest::writeBytes(image, std::vector<uint8_t>(100000, 0xA5)));
    // Counts calls to the injected ioctl, so the test can see where the download stopped.
    int ioctls = 0;
    // For the life of scope, the real SG_IO backend is used, with its ioctl replaced by this
    // lambda.
    cvtest::BackendScope scope(
        std::make_unique<cvplatform::LinuxSgioBackend>([&ioctls](int, unsigned long, void*) {
            // The first chunk goes through (GOOD: the header keeps its zero status), the second
            // finds the disk gone.
            if (++ioctls == 1) return 0;
            // errno is set before -1 is returned, so the backend reads EIO as the cause.
            errno = EIO;
            return -1;
        }));
    // Built by hand because no simulator is involved; only the label and config are set, and every
    // other field stays zero.
    DriveRecord drive;
    std::memset(&drive, 0, sizeof drive);
    std::snprintf(drive.DriveLabel, sizeof drive.DriveLabel, "%s", node.c_str());
    std::snprintf(drive.ConfigID, sizeof drive.ConfigID, "ABCD1234");

    const Outcome out = update(drive, image.c_str());
    // The code is the raw errno, EIO (5 on Linux), not one of the library's error values.
    EXPECT_EQ(out.code, static_cast<uint32_t>(EIO));
    EXPECT_EQ(out.text, "FATAL_ERROR: Firmware download failed with error: "
                        "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)\n"
                        "SG_IO failed: Input/output error (errno 5); check the disk's cable, power "
                        "and USB bridge. ");
    // Exactly two calls: the first chunk succeeded and the second failed, and nothing was sent
    // after the failure.
    EXPECT_EQ(ioctls, 2) << "the download stops at the failed chunk";
}

// --- Paths that name no regular file -------------------------------------------------------------

struct SpecialCase {
    // One path that names no regular file: the name under the scratch directory, the kind of
    // object made there, and the expected text.
    const char* name;
    const char* file;  // relative to the scratch directory
    const char* kind;  // "pipe", "link to /dev/null", "link to /dev/zero", "directory"
    const char* text;  // %s stands for the full path
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class UpdateSpecialFile : public ::testing::TestWithParam<SpecialCase> {};

// A firmware file that is a pipe, a device or a directory is refused at once with the text for a
// file that cannot be read, and nothing reaches the drive.
TEST_P(UpdateSpecialFile, IsRefusedAtOnceAndTouchesNoDrive)
{
    const SpecialCase& c = GetParam();
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    f.addDrive(0, "ABCD1234", 5, 7);
    const std::string path = (fs::path(f.dir) / c.file).string();
    const std::string kind = c.kind;
    // For a link, the target is what follows "link to ", for example "/dev/null".
    if (kind == "pipe")
        ASSERT_TRUE(cvtest::makeFifo(path));
    else if (kind == "directory")
        ASSERT_TRUE(fs::create_directory(path));
    else
        fs::create_symlink(kind.substr(std::string("link to ").size()), path);

    Outcome out{};
    {
        // The watchdog covers only the call and is destroyed at the end of the block, so its
        // thread has stopped before the outcome is checked.
        cvtest::FifoWatchdog watchdog(path);
        out = update(f.record(0, "ABCD1234", 5, 7), path.c_str());
        EXPECT_FALSE(watchdog.fired()) << "the update waited on the pipe";
    }
    EXPECT_EQ(out.code, CV_PACKAGE_INVALID_ERROR);
    EXPECT_EQ(out.text, fill(c.text, path));
    // Checks the event log rather than only the command log, so any contact with the drive counts
    // as a failure.
    EXPECT_TRUE(f.sim->events().empty()) << "a refusal must not reach the drive";
}

// The text for a package path whose file yields no package; %s is the full path.
const char* const PackageWithoutBytes =
    "FATAL_ERROR: CV_PackageManager:: 126 :: ERROR: Can not initialize the class, invalid package "
    "name: '%s' supplied. ";

// Image paths get the Corrupted text and package paths get the package manager's text, whether the
// object is a pipe, a device link or a directory.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateSpecialFile,
    ::testing::Values(
        SpecialCase{"PipeAsImage", "fw.vic", "pipe", Corrupted},
        SpecialCase{"PipeAsPackage", "pkg.FFP", "pipe", PackageWithoutBytes},
        SpecialCase{"NullDeviceAsImage", "null.vic", "link to /dev/null", Corrupted},
        SpecialCase{"ZeroDeviceAsImage", "zero.vic", "link to /dev/zero", Corrupted},
        SpecialCase{"ZeroDeviceAsPackage", "zero.FFP", "link to /dev/zero", PackageWithoutBytes},
        SpecialCase{"DirectoryAsImage", "dir.vic", "directory", Corrupted},
        SpecialCase{"DirectoryAsPackage", "dir.FFP", "directory", PackageWithoutBytes}),
    [](const ::testing::TestParamInfo<SpecialCase>& info) { return info.param.name; });

// --- Image files the download cannot take ---------------------------------------------------------

struct SizeCase {
    // One image size, in bytes, and the code expected for it; 0 means the download goes through.
    const char* name;
    uint64_t size;
    uint32_t code;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class UpdateImageSize : public ::testing::TestWithParam<SizeCase> {};

// An image file whose size alone shows that the download cannot address it is refused exactly as
// the download refuses it, without being read (sparse files: gigabytes on paper, nothing on disk)
// and without a command to the drive. The largest image that fits still goes through.
TEST_P(UpdateImageSize, TooLargeIsRefusedAsTheDownloadRefusesIt)
{
    const SizeCase& c = GetParam();
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    f.addDrive(0, "ABCD1234", 5, 7);
    // An empty file that truncate then stretches to c.size without writing any data, which keeps
    // even the gigabyte cases cheap on disk.
    const std::string path = f.write("sparse.vic", {});
    if (truncate(path.c_str(), static_cast<off_t>(c.size)) != 0)
        GTEST_SKIP() << "the scratch file system cannot hold a sparse file of " << c.size
                     << " bytes";

    const Outcome out = update(f.record(0, "ABCD1234", 5, 7), path.c_str());
    EXPECT_EQ(out.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(out.text, Success);
        // The largest accepted image is expected to take MaxDownloadSectors / 64 commands plus one
        // more.
        EXPECT_EQ(f.sim->commands().size(), size_t{MaxDownloadSectors} / 64 + 1);
    } else {
        EXPECT_EQ(out.text, "FATAL_ERROR: Firmware download failed with error: "
                            "(0x00100006:CV_SATA_INVALID_PARM_SPECIFIED_ERROR). ");
        EXPECT_TRUE(f.sim->events().empty()) << "a refusal must not reach the drive";
    }
}

// The cases cover the largest size that fits, one byte more, a size far over the limit, and 2^32 +
// 1, a size that a 32-bit count would read as 1. Each of the last three must be refused.
INSTANTIATE_TEST_SUITE_P(
    Update, UpdateImageSize,
    ::testing::Values(SizeCase{"Exactly32MiB", uint64_t{MaxDownloadSectors} * 512, 0},
                      SizeCase{"OneByteOver32MiB", uint64_t{MaxDownloadSectors} * 512 + 1,
                               CV_SATA_INVALID_PARM_SPECIFIED_ERROR},
                      SizeCase{"ThreeGiB", uint64_t{3} << 30, CV_SATA_INVALID_PARM_SPECIFIED_ERROR},
                      SizeCase{"FourGiBAndOne", (uint64_t{1} << 32) + 1,
                               CV_SATA_INVALID_PARM_SPECIFIED_ERROR}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(Update, DriveHandleThatCannotBeBuiltIsReported)
{
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    f.addDrive(0, "ABCD1234", 5, 7);
    DriveRecord drive = f.record(0, "ABCD1234", 5, 7);
    // An empty label is the only change from a record that would otherwise succeed.
    drive.DriveLabel[0] = '\0';
    const std::string path = f.write("fw.vic", FirmwareBytes);

    const Outcome out = update(drive, path.c_str());
    EXPECT_EQ(out.code, CV_SATA_DEVICE_NOT_PRESENT_ERROR);
    EXPECT_EQ(out.text, "FATAL_ERROR: CV_DriveIO:: 40 :: ERROR: Can not initialize the class, "
                        "empty name supplied. ");
    // The drive handle fails before anything reaches the simulator.
    EXPECT_TRUE(f.sim->events().empty());
}

// Texts that echo a path longer than the buffer are cut, never written past it.
TEST(Update, LongPathsAreCutToTheBuffer)
{
    UpdateFixture f;
    f.addDrive(0, "ABCD1234", 5, 7);
    const DriveRecord drive = f.record(0, "ABCD1234", 5, 7);
    for (const char* suffix : {".Vic", ".vic"}) {
        SCOPED_TRACE(suffix);
        // The path is 10,017 characters long, far more than the 8,192-byte buffer, and no such
        // file exists, so the texts for neither kind (.Vic) and corrupted (.vic) are both
        // produced.
        const std::string path = "/nonexistent/" + std::string(10000, 'p') + suffix;
        const Outcome out = update(drive, path.c_str());
        EXPECT_EQ(out.code, CV_PACKAGE_INVALID_ERROR);
        // The text fills the buffer exactly: UpdateMessageSize - 1 characters, then the
        // terminating zero.
        EXPECT_EQ(out.text.size(), UpdateMessageSize - 1);
        // "The specified firmware file: " is 29 characters long, so with an 8,192-byte buffer
        // 8,162 characters of the path remain. Both texts share that prefix, so the cut falls
        // before they differ.
        EXPECT_EQ(out.text, std::string("The specified firmware file: ") +
                                path.substr(0, UpdateMessageSize - 1 - 29));
    }
    EXPECT_TRUE(f.sim->commands().empty());
}

// The console details name the expected entry and the file; without the bit nothing is printed.
TEST(Update, ConsoleDetailsOnlyUnderTheirBit)
{
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    f.addDrive(0, "ABCD1234", 5, 7);
    const DriveRecord drive = f.record(0, "ABCD1234", 5, 7);
    const std::string path = f.write("fw.vic", FirmwareBytes);
    // 74 tildes and a newline, the rule printed around each block of console details.
    const std::string separator = std::string(74, '~') + "\n";

    ::testing::internal::CaptureStdout();
    // The flags are clear here, so a successful update must print nothing.
    update(drive, path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // Cleared again before the checks, so the tests that run later see no console output.
    diagnosticsFlags = DiagConsoleDetails;
    ::testing::internal::CaptureStdout();
    const Outcome out = update(drive, path.c_str());
    const std::string console = ::testing::internal::GetCapturedStdout();
    diagnosticsFlags = 0;
    EXPECT_EQ(out.code, 0u);
    // Only the fixed prefix up to "Buffer: " is compared, because the value printed after it
    // varies; the buffer length is looked for further on. The entry name shown is built from the
    // drive's config, OEM and customer, even though the path is an image.
    const std::string head =
        separator + " CV_UpdateFlashware:\n" + separator +
        " Actual Flashware Filename: ABCD1234.5.7.vic\n" + "               File To Use: " + path +
        "\n" + separator + separator + " CV_UpdateFlashware:\n" + separator +
        " TargetDrive->DriveLabel: " + drive.DriveLabel + "\n" + "                  Buffer: ";
    EXPECT_EQ(console.compare(0, head.size(), head), 0) << console;
    EXPECT_NE(console.find("\n           Buffer Length: " + std::to_string(FirmwareBytes.size()) +
                           "\n" + separator),
              std::string::npos)
        << console;
}

// --- End to end ---------------------------------------------------------------------------------

TEST(Update, DiscoveredDrivesTakeTheirNewFirmware)
{
    UpdateFixture f;
    ASSERT_FALSE(f.dir.empty());
    // Three drives in non-adjacent slots, each with its own config, OEM and customer.
    f.addDrive(0, "CFGVIC01", 11, 21);
    f.addDrive(2, "CFGFFP02", 12, 22);
    f.addDrive(5, "CFGDFP03", 13, 23);

    // The loop below pairs list.Drives[i] with slot devices[i], so discovery must list the drives
    // in slot order.
    CV_DriveDiscoveryList list;
    ASSERT_EQ(discoverDrives(&list), 0);
    ASSERT_EQ(list.Count, 3);

    // The lengths 40000, 70001 and 513 pad to 40448, 70144 and 1024 bytes, so each download is
    // checked across a partial last sector.
    std::vector<uint8_t> vicImage = bytes("CVSIMFW:NEWVIC01");
    vicImage.resize(40000, 0x3C);
    std::vector<uint8_t> ffpImage = bytes("CVSIMFW:NEWFFP02");
    ffpImage.resize(70001, 0xC3);
    std::vector<uint8_t> dfpImage = bytes("CVSIMFW:NEWDFP03");
    dfpImage.resize(513, 0x77);

    // One package holds an image for every drive; each drive must get its own.
    PackageSpec description;
    // Drive 0's entry in the package holds bytes unlike vicImage; drive 0 is updated from its own
    // .vic file and must end up with vicImage.
    description.entries.push_back(
        {"CFGVIC01.11.21.vic", bytes("CVSIMFW:WRONG001"), false, {}, {}, -1});
    description.entries.push_back({"CFGFFP02.12.22.vic", ffpImage, false, {}, {}, -1});
    description.entries.push_back({"CFGDFP03.13.23.vic", dfpImage, false, {}, {}, -1});
    const std::vector<uint8_t> package = cvtest::buildPackage(description);

    const std::string vicPath = f.write("drive0.vic", vicImage);
    const std::string ffpPath = f.write("all.FFP", package);
    // Drive 5 gets the same package, enciphered and under a ".FFP.dfp" path, and must still find
    // its own entry.
    const std::string dfpPath = f.write("all.FFP.dfp", cvtest::encipherPackage(package));
    const char* paths[3] = {vicPath.c_str(), ffpPath.c_str(), dfpPath.c_str()};
    const std::vector<uint8_t>* images[3] = {&vicImage, &ffpImage, &dfpImage};
    const int devices[3] = {0, 2, 5};

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        const Outcome out = update(list.Drives[i], paths[i]);
        EXPECT_EQ(out.code, 0u);
        EXPECT_EQ(out.text, Success);
        EXPECT_EQ(f.sim->downloadedImage(devices[i]), padded(*images[i]));
    }

    // After rediscovery, each drive's revision must be the text that follows "CVSIMFW:" at the
    // start of the image it was given.
    ASSERT_EQ(discoverDrives(&list), 0);
    ASSERT_EQ(list.Count, 3);
    EXPECT_STREQ(list.Drives[0].FirmwareRevision, "NEWVIC01");
    EXPECT_STREQ(list.Drives[1].FirmwareRevision, "NEWFFP02");
    EXPECT_STREQ(list.Drives[2].FirmwareRevision, "NEWDFP03");
}

}  // namespace
