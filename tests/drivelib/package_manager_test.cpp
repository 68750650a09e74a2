/*
 * Checks how CV_Internal_PackageManager loads package images and looks up their entries. The
 * packages are built by the support writer from PackageSpec descriptions and written into a
 * scratch directory. The fixture writes an image, loads it into a manager and turns a thrown
 * CV_Exception into its message; siteOf takes from that message the number that tells refusals
 * apart. Most suites start from a good package and change one thing: the name looked up, the
 * version, the path's suffix, a header field with its checksums recomputed, or the lengths and
 * bodies of composite entries. A lookup returns 0 with a buffer the caller frees with delete[],
 * 0x10004 when no entry has the name, and 0x10001 when the entry cannot be assembled.
 */
#include "firmware/package_manager.h"

#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "support/package_writer.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using cvtest::PackageEntrySpec;
using cvtest::PackageSpec;

namespace {

// Copies each character as one byte. A string built with an explicit length keeps its embedded
// zero bytes, so std::string("BODY\0tail", 9) gives all 9 bytes.
std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A non-composite entry holding exactly these bytes; every other field keeps its PackageEntrySpec
// default.
PackageEntrySpec plain(const std::string& name, const std::string& data)
{
    PackageEntrySpec e;
    e.name = name;
    e.data = bytes(data);
    return e;
}

// A composite entry. Its assembled data is the head, zero-filled to 512 bytes, followed by the
// assembled data of the entry named body. Without lengthOverride, the chain tests expect its
// length to be exactly head block plus body.
PackageEntrySpec composite(const std::string& name, const std::string& head,
                           const std::string& body)
{
    PackageEntrySpec e;
    e.name = name;
    e.composite = true;
    e.head = bytes(head);
    e.bodyName = body;
    return e;
}

// Expected bytes of a composite whose length is exactly head block plus body: the head at the
// start of a 512-byte zero block, then rest. For "HEAD" over the 9-byte body this gives 521 bytes,
// the length the log tests see for comp.
std::vector<uint8_t> headThen(const std::string& head, const std::vector<uint8_t>& rest)
{
    // Zero-initialised, so whatever the head does not cover inside its 512-byte block stays zero.
    std::vector<uint8_t> out(512 + rest.size(), 0);
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(rest.begin(), rest.end(), out.begin() + 512);
    return out;
}

// The sample package most tests start from.
PackageSpec samplePackage()
{
    // Eight entries in all, giving each lookup case something to hit: two entries named dup, one
    // named Case but none named case, a zero-length entry, a body with an embedded zero byte, and
    // a two-level composite (outer over comp over body).
    PackageSpec description;
    description.entries = {
        plain("ABCD1234.5.7.vic", "image for the drive"),
        plain("dup", "first"),
        plain("dup", "second"),
        plain("Case", "upper"),
        plain("empty", ""),
        plain("body", std::string("BODY\0tail", 9)),
        composite("comp", "HEAD", "body"),
        composite("outer", "OUTER", "comp"),
    };
    // Two records, which the header test expects as a record table of 2 × 1176 bytes.
    description.recordCount = 2;
    return description;
}

// Fixture shared by every suite. It owns a scratch directory for package files and keeps the
// global diagnosticsFlags at zero before and after each test, so logging set by one test never
// reaches another.
class PackageManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means there is no scratch directory to write packages into, so the test
        // stops here.
        ASSERT_FALSE(dir_.empty());
        diagnosticsFlags = 0;
    }
    void TearDown() override { diagnosticsFlags = 0; }

    // Writes the image under the scratch directory and returns the full path. A failed write is
    // recorded as a non-fatal failure, and the path is still returned, so the load that follows
    // reports its own refusal.
    std::string write(const std::string& name, const std::vector<uint8_t>& image)
    {
        const std::string p = dir_ + "/" + name;
        EXPECT_TRUE(cvtest::writeBytes(p, image));
        return p;
    }

    // "" when the package loads, else the refusal's message.
    static std::string load(CV_Internal_PackageManager& m, const std::string& path)
    {
        // When loadPackage does not throw it is expected to return 0. Refusals arrive only as
        // CV_Exception, whose what() carries the site number that siteOf extracts.
        try {
            EXPECT_EQ(m.loadPackage(path.c_str()), 0);
            return "";
        } catch (const CV_Exception& e) {
            return e.what();
        }
    }
    // Uses a fresh manager per call, so nothing loaded earlier affects the outcome. The default
    // name ends in .FFP, which the kind tests show is read as a plain, undeciphered package.
    std::string loadImage(const std::vector<uint8_t>& image, const char* name = "pkg.FFP")
    {
        CV_Internal_PackageManager m;
        return load(m, write(name, image));
    }

    // Returns the text between the first ":: " and the next " ::", or "" if either is absent. For
    // "CV_PackageManager:: 126 :: ERROR: ...", a is 17, so the search for " ::" starts at 20 and
    // finds 23, and the result is the three characters "126".
    static std::string siteOf(const std::string& message)
    {
        const size_t a = message.find(":: ");
        const size_t b = message.find(" ::", a + 3);
        return a == std::string::npos || b == std::string::npos ? ""
                                                                : message.substr(a + 3, b - a - 3);
    }

    static std::string readFile(const std::string& p) { return cvtest::readFileText(p); }

    // Declared before dir_ because members are initialised in declaration order; dir_ binds to
    // this object's path, so this object must exist first.
    const cvtest::ScratchDirectory scratch_{"pkg", true};
    const std::string& dir_ = scratch_.path;
};

}  // namespace

// ---- Lookups in a good package ----

struct LookupCase {
    const char* label;
    const char* name;
    // Return code expected from GetFileEntryByName: 0 when found, 0x10004 when no entry has the
    // name.
    uint32_t result;
    // Expected bytes when result is 0; empty and unused otherwise.
    std::vector<uint8_t> data;
};

// Lets gtest print a case by its label instead of dumping its raw contents.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class PackageLookupTest : public PackageManagerTest,
                          public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PackageLookupTest, FindsEntriesByExactName)
{
    const LookupCase& c = GetParam();
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(samplePackage()))), "");
    // Non-null, nonzero sentinels. On a refusal the test can then prove that the lookup itself
    // wrote nullptr and 0 rather than leaving its outputs untouched.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 77;
    EXPECT_EQ(m.GetFileEntryByName(c.name, &data, &length), c.result);
    if (c.result == 0) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(data, data + length), c.data);
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }
    // The returned buffer belongs to the caller and is freed with delete[]; after a refused lookup
    // data is nullptr and the delete does nothing.
    delete[] data;
}

// FirstOfTwoEqualNames shows that the first of two equal names wins, CaseMatters that names
// compare case-sensitively, and LengthZero that an empty entry still succeeds with length 0. The
// composite cases come to 512 + 9 = 521 bytes for comp and 512 + 521 = 1033 for outer, each head
// zero-filled to its block.
INSTANTIATE_TEST_SUITE_P(
    Entries, PackageLookupTest,
    ::testing::Values(
        LookupCase{"DriveImage", "ABCD1234.5.7.vic", 0, bytes("image for the drive")},
        LookupCase{"FirstOfTwoEqualNames", "dup", 0, bytes("first")},
        LookupCase{"CaseMatters", "case", 0x10004, {}},
        LookupCase{"Missing", "ABCD1234.5.8.vic", 0x10004, {}},
        LookupCase{"EmptyName", "", 0x10004, {}}, LookupCase{"LengthZero", "empty", 0, {}},
        LookupCase{"CompositeExactLength", "comp", 0,
                   headThen("HEAD", bytes(std::string("BODY\0tail", 9)))},
        LookupCase{"NestedComposite", "outer", 0,
                   headThen("OUTER", headThen("HEAD", bytes(std::string("BODY\0tail", 9))))}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

// A composite whose body names no entry still succeeds, its body counting as empty. A 1000-byte
// entry is therefore the 4-byte head, 508 zeros completing its block, and 488 more zeros up to the
// length.
TEST_F(PackageManagerTest, CompositeWithMissingBodyIsHeadAndZeros)
{
    PackageSpec description;
    PackageEntrySpec c = composite("comp", "HEAD", "nowhere");
    c.lengthOverride = 1000;
    description.entries = {c};
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(description))), "");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(m.GetFileEntryByName("comp", &data, &length), 0u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length),
              headThen("HEAD", std::vector<uint8_t>(488, 0)));
    delete[] data;
}

// A package with no entries loads. Names, including the empty name, are simply not found, while a
// null name is no lookup at all and throws from site 227.
TEST_F(PackageManagerTest, NoEntriesFindsNothingAndStaysUsable)
{
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(PackageSpec{}))), "");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(m.GetFileEntryByName("anything", &data, &length), 0x10004u);
    EXPECT_EQ(m.GetFileEntryByName("", &data, &length), 0x10004u);
    EXPECT_EQ(data, nullptr);
    try {
        // A null name throws instead of returning a code, so the call sits inside try, and
        // reaching the FAIL line fails the test.
        m.GetFileEntryByName(nullptr, &data, &length);
        FAIL() << "a null name must throw";
    } catch (const CV_Exception& e) {
        EXPECT_STREQ(e.what(),
                     "GetFileData:: 227 :: ERROR: Can not find file, invalid name supplied.");
    }
}

// After a load the manager keeps its own copies of the tables and writes their sizes into its
// header copy. For the sample package the file table is 8 entries of 1024 bytes, and the blob size
// is its end minus its offset.
TEST_F(PackageManagerTest, KeepsTablesAndWritesTheirSizesIntoTheHeaderCopy)
{
    const std::vector<uint8_t> image = cvtest::buildPackage(samplePackage());
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", image)), "");
    const PackageHeader& h = m.packageHeader();
    EXPECT_EQ(h.field(PackageHeader::FileTableSizeAt), 8u * 1024);
    EXPECT_EQ(h.field(PackageHeader::RecordTableSizeAt), 2u * 1176);
    EXPECT_EQ(h.field(PackageHeader::BlobSizeAt),
              h.field(PackageHeader::BlobEndAt) - h.field(PackageHeader::BlobOffsetAt));
    // In this image the file table starts at byte 1120, and the kept copy must match it byte for
    // byte.
    EXPECT_EQ(std::memcmp(m.fileTableData(), image.data() + 1120, 8 * 1024), 0);
    EXPECT_NE(m.recordTableData(), nullptr);
    // The sample package does not set packageKind to 2, so no license record exists.
    EXPECT_EQ(m.license(), nullptr);
    // packagePath gives back the path exactly as it was passed to loadPackage.
    EXPECT_STREQ(m.packagePath(), (dir_ + "/pkg.FFP").c_str());
}

// ---- Versions ----

struct VersionCase {
    const char* label;
    // Version string written into the package header.
    const char* version;
    // Whether loading this version should succeed.
    bool accepted;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.label; }

class PackageVersionTest : public PackageManagerTest,
                           public ::testing::WithParamInterface<VersionCase> {};

// Only the first two numbers decide. 1.0 followed by anything, or 1.0 alone, is accepted. Fewer
// than two numbers, a leading letter, or a different major or minor number is refused at site 180.
TEST_P(PackageVersionTest, ComparesTheFirstTwoNumbers)
{
    PackageSpec description = samplePackage();
    description.version = GetParam().version;
    CV_Internal_PackageManager m;
    const std::string message = load(m, write("pkg.FFP", cvtest::buildPackage(description)));
    if (GetParam().accepted) {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_EQ(message, "CV_PackageManager:: 180 :: ERROR: The package appears to have been "
                           "created with a different "
                           "version of the PackageManager. The package manager can not proceed "
                           "with this package.");
        // Refused only after the copies: the manager holds them until deleted.
        EXPECT_NE(m.fileTableData(), nullptr);
        EXPECT_NE(m.dataBlobData(), nullptr);
    }
}

// Later and Same show that the third and fourth numbers are not compared at all. Huge is
// 4294967297, that is 2^32 + 1, which would read as 1 if cut to 32 bits; it is refused, so the
// major number is not taken modulo 2^32.
INSTANTIATE_TEST_SUITE_P(Versions, PackageVersionTest,
                         ::testing::Values(VersionCase{"Later", "1.0.9.5", true},
                                           VersionCase{"Same", "1.0.1.11122010", true},
                                           VersionCase{"TwoNumbers", "1.0", true},
                                           VersionCase{"OtherMinor", "1.1.0.0", false},
                                           VersionCase{"OtherMajor", "2.0.1.11122010", false},
                                           VersionCase{"Empty", "", false},
                                           VersionCase{"OneNumber", "1", false},
                                           VersionCase{"DotOnly", "1.", false},
                                           VersionCase{"Letters", "v1.0", false},
                                           VersionCase{"Huge", "4294967297.0", false}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- Kind-2 license record ----

TEST_F(PackageManagerTest, KeepsTheLicenseRecord)
{
    PackageSpec description = samplePackage();
    // Kind 2 makes the package carry a license record, found through LicenseOffsetAt.
    description.packageKind = 2;
    // Includes an empty text and a 31-character text, which together with its terminating zero
    // fills a 32-byte slot exactly.
    description.licenseTexts = {"first text", "", std::string(31, 'x')};
    const std::vector<uint8_t> image = cvtest::buildPackage(description);
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", image)), "");
    const LicenseRecord* r = m.license();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->textCount, 3);
    EXPECT_STREQ(r->texts[0], "first text");
    EXPECT_STREQ(r->texts[1], "");
    EXPECT_EQ(std::string(r->texts[2]), std::string(31, 'x'));
    const uint32_t offset = cvtest::read32(image, PackageHeader::LicenseOffsetAt);
    // The record keeps the raw fixed part, LicenseRecord::FixedSize bytes, exactly as it lies in
    // the file.
    EXPECT_EQ(std::memcmp(r->fixedPart, image.data() + offset, LicenseRecord::FixedSize), 0);
    // licenseBytes holds the whole record: the 1076-byte fixed part, then one 32-byte slot per
    // text, so 1172 bytes for three texts.
    EXPECT_EQ(std::memcmp(m.licenseBytes(), image.data() + offset, 1076 + 3 * 32), 0);

    // With no texts the record is still built, with a count of 0.
    description.licenseTexts.clear();
    CV_Internal_PackageManager none;
    ASSERT_EQ(load(none, write("none.FFP", cvtest::buildPackage(description))), "");
    ASSERT_NE(none.license(), nullptr);
    EXPECT_EQ(none.license()->textCount, 0);
}

TEST_F(PackageManagerTest, EmptyLicenseRecordIsRefusedAfterTheTables)
{
    PackageSpec description = samplePackage();
    description.packageKind = 2;
    std::vector<uint8_t> image = cvtest::buildPackage(description);
    // A license size of zero is a record with no bytes at all. Recomputing the checksums
    // afterwards keeps the change from being caught as corruption at site 144.
    cvtest::patch32(image, PackageHeader::LicenseSizeAt, 0);
    cvtest::setCrcs(image);
    CV_Internal_PackageManager m;
    const std::string path = write("pkg.FFP", image);
    // Refused at site 1088, with the path in the message. The refusal comes after the tables were
    // copied, since they remain, and no record is left behind.
    EXPECT_EQ(load(m, path), "CV_PackageManager:: 1088 :: ERROR: Attempted to read an empty buffer "
                             "while trying to create a new "
                             "license record for package: " +
                                 path);
    EXPECT_NE(m.fileTableData(), nullptr);
    EXPECT_NE(m.dataBlobData(), nullptr);
    EXPECT_EQ(m.license(), nullptr);
}

TEST_F(PackageManagerTest, CreateLicenseRecordReplacesAnEarlierOne)
{
    CV_Internal_PackageManager m;
    // A fixed part of 1076 bytes plus two 32-byte text slots. The text count sits at byte 1036 of
    // the fixed part.
    std::vector<uint8_t> raw(1076 + 64, 0);
    raw[1036] = 2;
    std::memcpy(&raw[1076], "one", 3);
    // The second slot starts at 1076 + 32 = 1108.
    std::memcpy(&raw[1108], "two", 3);
    m.createLicenseRecord(raw.data(), static_cast<uint32_t>(raw.size()));
    // The second record claims one text, so only "uno" is read, and the earlier two-text record is
    // replaced.
    raw[1036] = 1;
    std::memcpy(&raw[1076], "uno", 3);
    m.createLicenseRecord(raw.data(), static_cast<uint32_t>(raw.size()));
    ASSERT_NE(m.license(), nullptr);
    EXPECT_EQ(m.license()->textCount, 1);
    EXPECT_STREQ(m.license()->texts[0], "uno");
    // A null buffer or a zero length throws and leaves the record from the last good call in
    // place, as the final check confirms.
    EXPECT_THROW(m.createLicenseRecord(nullptr, 10), CV_Exception);
    EXPECT_THROW(m.createLicenseRecord(raw.data(), 0), CV_Exception);
    EXPECT_EQ(m.license()->textCount, 1);
}

// ---- Paths, kinds and files ----

TEST_F(PackageManagerTest, RefusesBadPathsAndEmptyFiles)
{
    CV_Internal_PackageManager m;
    try {
        // A null path is refused at site 113.
        m.loadPackage(nullptr);
        FAIL();
    } catch (const CV_Exception& e) {
        EXPECT_STREQ(e.what(), "CV_PackageManager:: 113 :: ERROR: Can not initialize the class, "
                               "invalid package name supplied.");
    }
    const std::string missing = dir_ + "/missing.FFP";
    // A path that does not exist is refused at site 126, yet packagePath holds that path
    // afterwards.
    EXPECT_EQ(load(m, missing),
              "CV_PackageManager:: 126 :: ERROR: Can not initialize the class, invalid package "
              "name: '" +
                  missing + "' supplied.");
    EXPECT_STREQ(m.packagePath(), missing.c_str());
    // An empty file fails at the same site as a missing one.
    EXPECT_EQ(siteOf(loadImage({})), "126");

    // 1024 characters is one too many: it is refused at site 117, and packagePath keeps the
    // previous path.
    const std::string longPath(1024, 'a');
    EXPECT_EQ(siteOf(load(m, longPath)), "117");
    EXPECT_STREQ(m.packagePath(), missing.c_str()) << "a refused path is not taken";
    // 1,023 characters are still a path (here one that does not exist).
    std::string limit = dir_ + "/";
    // Pads dir_ plus "/" with 'b' to 1023 characters in all.
    limit += std::string(1023 - limit.size(), 'b');
    EXPECT_EQ(siteOf(load(m, limit)), "126");
}

struct KindCase {
    const char* label;
    const char* fileName;
    // Whether the image is passed through encipherPackage before it is written.
    bool enciphered;
    // Whether loading should succeed and the odd entry read back intact.
    bool accepted;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class PackageKindTest : public PackageManagerTest,
                        public ::testing::WithParamInterface<KindCase> {};

TEST_P(PackageKindTest, PathDecidesDeciphering)
{
    const KindCase& c = GetParam();
    PackageSpec description = samplePackage();
    // The odd entry's length is no multiple of 16. If the whole image still comes to a multiple of
    // 16, one more byte is added and the image rebuilt, so every case loads an image ending in a
    // partial 16-byte block.
    std::string odd = "a length that is no multiple of 16";
    description.entries.push_back(plain("odd", odd));
    std::vector<uint8_t> image = cvtest::buildPackage(description);
    if (image.size() % 16 == 0) {
        odd += "!";
        description.entries.back() = plain("odd", odd);
        image = cvtest::buildPackage(description);
    }
    ASSERT_NE(image.size() % 16, 0u);
    // The image bytes are the same in the cases that share the enciphered flag, so only the path
    // decides whether the loader deciphers them.
    if (c.enciphered) image = cvtest::encipherPackage(image);
    // Created in every case so that dir.dfp/pkg.FFP can be written; in the other cases it stays
    // empty.
    ASSERT_EQ(mkdir((dir_ + "/dir.dfp").c_str(), 0700), 0);
    CV_Internal_PackageManager m;
    const std::string message = load(m, write(c.fileName, image));
    if (c.accepted) {
        EXPECT_EQ(message, "");
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(m.GetFileEntryByName("odd", &data, &length), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), odd);
        delete[] data;
    } else {
        // An image treated the wrong way fails its checksums at site 144, and no file table is
        // copied.
        EXPECT_EQ(siteOf(message), "144") << message;
        EXPECT_EQ(m.fileTableData(), nullptr);
    }
}

// Both ".dfp" and ".DFP" endings decipher, while mixed-case "Dfp" does not. dir.dfp/pkg.FFP is
// deciphered although its own name ends in .FFP. Plain data under a .DFP name and enciphered data
// under a plain name are both refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PackageKindTest,
    ::testing::Values(KindCase{"PlainFfp", "pkg.FFP", false, true},
                      KindCase{"EncipheredFfpDfp", "pkg.FFP.dfp", true, true},
                      KindCase{"EncipheredUpperDfp", "pkg.DFP", true, true},
                      KindCase{"EncipheredUnderPlainName", "pkg.FFP", true, false},
                      KindCase{"PlainUnderEncipheredName", "pkg.FFP.DFP", false, false},
                      KindCase{"MixedCaseIsNotDeciphered", "pkg.Dfp", true, false},
                      KindCase{"DirectoryNameCounts", "dir.dfp/pkg.FFP", true, true}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

TEST_F(PackageManagerTest, ShortFiles)
{
    // A fixed seed, so the junk bytes are the same on every run.
    std::mt19937 rng(5);
    // Files of 1 to 7 bytes are refused at site 131, not at the checksum site.
    for (size_t n = 1; n < 8; ++n)
        EXPECT_EQ(siteOf(loadImage(std::vector<uint8_t>(n, 0x41))), "131") << n;
    // From 8 bytes on, random contents fail the checksums at site 144, up to 1119 bytes.
    for (size_t n : {8, 9, 100, 1119}) {
        std::vector<uint8_t> junk(n);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(siteOf(loadImage(junk)), "144") << n;
    }
    // An 8-byte file whose CRCs fit the zero-completed header is checked on: empty tables and an
    // empty version, so it is refused for its version.
    std::vector<uint8_t> tiny(8, 0);
    cvtest::setCrcs(tiny);
    EXPECT_EQ(siteOf(loadImage(tiny)), "180");
}

TEST_F(PackageManagerTest, WrongChecksums)
{
    PackageSpec description = samplePackage();
    // A wrong body checksum alone is enough for site 144.
    description.wrongBodyCrc = true;
    EXPECT_EQ(siteOf(loadImage(cvtest::buildPackage(description))), "144");
    description.wrongBodyCrc = false;
    description.wrongHeaderCrc = true;
    CV_Internal_PackageManager m;
    const std::string path = write("pkg.FFP", cvtest::buildPackage(description));
    EXPECT_EQ(
        load(m, path),
        "CV_PackageManager:: 144 :: ERROR: The package '" + path +
            "' appears to be corrupted. The package manager can not proceed with this package.");
    // Corruption is refused before the file table is copied, unlike a version refusal, which
    // leaves the copies in place.
    EXPECT_EQ(m.fileTableData(), nullptr);
}

// ---- Packages that break their own bounds ----

struct BoundsCase {
    const char* label;
    // Changes one header or license field of a good image in place.
    std::function<void(std::vector<uint8_t>&)> damage;
    // Site number the refusal must name.
    const char* site;
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.label; }

class PackageBoundsTest : public PackageManagerTest,
                          public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(PackageBoundsTest, RefusedBeforeAnyCopy)
{
    PackageSpec description = samplePackage();
    // Kind 2 with two texts gives the license checks a two-slot record to work on.
    description.packageKind = 2;
    description.licenseTexts = {"a", "b"};
    std::vector<uint8_t> image = cvtest::buildPackage(description);
    GetParam().damage(image);
    // Checksums are recomputed after the damage, so only the bounds checks can refuse the image.
    cvtest::setCrcs(image);
    CV_Internal_PackageManager m;
    const std::string message = load(m, write("pkg.FFP", image));
    EXPECT_EQ(siteOf(message), GetParam().site) << message;
    // rfind at position 0 is a prefix test: the message must start with the manager's site name.
    EXPECT_EQ(message.rfind("CV_PackageManager:: ", 0), 0u);
    EXPECT_NE(message.find(" :: ERROR: "), std::string::npos);
}

namespace {
void setField(std::vector<uint8_t>& image, uint32_t at, uint32_t value)
{
    cvtest::patch32(image, at, value);
}
// Offset of the license record in the image, read from the header.
uint32_t licenseAt(const std::vector<uint8_t>& image)
{
    return cvtest::read32(image, PackageHeader::LicenseOffsetAt);
}
}  // namespace

// The wrap cases pick values where offset plus size passes 2^32. For example, 0xFFFFFC00 plus the
// 8192-byte table wraps to 0x1C00. A count of 0x00400001 entries of 1024 bytes is 0x100000400
// bytes, only 1024 when cut to 32 bits, yet it is refused at site 152; 0xFFFFFFFF records of 1176
// bytes are likewise refused at site 155.
INSTANTIATE_TEST_SUITE_P(
    Limits, PackageBoundsTest,
    ::testing::Values(
        BoundsCase{"FileTablePastTheEnd",
                   [](auto& i) {
                       // Starts the file table 100 bytes before the end of the file, far too
                       // little room for 8 entries of 1024 bytes.
                       setField(i, PackageHeader::FileTableOffsetAt,
                                static_cast<uint32_t>(i.size()) - 100);
                   },
                   "152"},
        BoundsCase{"FileTableOffsetWraps",
                   [](auto& i) { setField(i, PackageHeader::FileTableOffsetAt, 0xFFFFFC00); },
                   "152"},
        BoundsCase{"FileCountOverflows32Bits",
                   [](auto& i) { setField(i, PackageHeader::FileCountAt, 0x00400001); }, "152"},
        BoundsCase{"RecordTableWraps",
                   [](auto& i) { setField(i, PackageHeader::RecordTableOffsetAt, 0xFFFFFFF0); },
                   "155"},
        BoundsCase{"RecordCountHuge",
                   [](auto& i) { setField(i, PackageHeader::RecordCountAt, 0xFFFFFFFF); }, "155"},
        BoundsCase{"BlobEndBelowOffset",
                   [](auto& i) {
                       // A blob end one below its offset is refused at site 158, a different site
                       // from the past-the-end check at 161.
                       setField(i, PackageHeader::BlobEndAt,
                                cvtest::read32(i, PackageHeader::BlobOffsetAt) - 1);
                   },
                   "158"},
        BoundsCase{"BlobPastTheEnd",
                   [](auto& i) {
                       // Puts the blob end one byte past the end of the file.
                       setField(i, PackageHeader::BlobEndAt, static_cast<uint32_t>(i.size()) + 1);
                   },
                   "161"},
        BoundsCase{"LicensePastTheEnd",
                   [](auto& i) {
                       // A license as long as the whole file cannot fit after its offset.
                       setField(i, PackageHeader::LicenseSizeAt, static_cast<uint32_t>(i.size()));
                   },
                   "164"},
        BoundsCase{"LicenseOffsetWraps",
                   [](auto& i) { setField(i, PackageHeader::LicenseOffsetAt, 0xFFFFFFFF); }, "164"},
        BoundsCase{"LicenseShorterThanFixedPart",
                   [](auto& i) { setField(i, PackageHeader::LicenseSizeAt, 1075); }, "1091"},
        BoundsCase{"NegativeTextCount",
                   [](auto& i) { setField(i, licenseAt(i) + 1036, 0x80000000); }, "1094"},
        BoundsCase{"MoreTextsThanBytes", [](auto& i) { setField(i, licenseAt(i) + 1036, 3); },
                   "1097"},
        BoundsCase{"TextWithoutEnd",
                   [](auto& i) {
                       // Fills the second 32-byte text slot with 'z', so that text has no
                       // terminating zero within its slot. The other license cases work the same
                       // way: 1075 is one byte short of the 1076-byte fixed part; 0x80000000 read
                       // as signed 32 bits is negative; three texts need 1076 + 96 = 1172 bytes
                       // where only two slots, 1140 bytes, exist.
                       std::fill(i.begin() + licenseAt(i) + 1076 + 32,
                                 i.begin() + licenseAt(i) + 1076 + 64, 'z');
                   },
                   "1100"}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.label); });

struct EntryBoundsCase {
    const char* label;
    std::vector<PackageEntrySpec> entries;
    // Name passed to the lookup.
    const char* lookFor;
    // Expected code: 0, or 0x10001 for an entry that cannot be assembled.
    uint32_t result;
};

void PrintTo(const EntryBoundsCase& c, std::ostream* os) { *os << c.label; }

class EntryBoundsTest : public PackageManagerTest,
                        public ::testing::WithParamInterface<EntryBoundsCase> {};

TEST_P(EntryBoundsTest, LookupRefusesBrokenEntries)
{
    PackageSpec description;
    description.entries = GetParam().entries;
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(description))), "");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(m.GetFileEntryByName(GetParam().lookFor, &data, &length), GetParam().result);
    if (GetParam().result != 0) {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }
    delete[] data;
    // The manager stays usable.
    EXPECT_EQ(m.GetFileEntryByName("no such entry", &data, &length), 0x10004u);
}

namespace {
// Overrides the length stored in the entry, regardless of its data.
PackageEntrySpec withLength(PackageEntrySpec e, int64_t length)
{
    e.lengthOverride = length;
    return e;
}
// Overrides the entry's offset into the blob. In the plain cases below the blob holds just "abc":
// offset 1 with length 3 ends at 4, past it, while offset 3 with length 0 ends exactly at the end
// and is accepted. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and is still refused.
PackageEntrySpec withOffset(PackageEntrySpec e, int64_t offset)
{
    e.dataOffsetOverride = offset;
    return e;
}
// c0 to c<composites-1> each name the next entry as body; the last, c<composites>, is plain data
// "leaf".
std::vector<PackageEntrySpec> chainOf(int composites)
{
    std::vector<PackageEntrySpec> v;
    for (int i = 0; i < composites; ++i)
        v.push_back(composite("c" + std::to_string(i), "H", "c" + std::to_string(i + 1)));
    v.push_back(plain("c" + std::to_string(composites), "leaf"));
    return v;
}
}  // namespace

// A composite needs at least its 512-byte head block plus its body. 511 bytes is refused, as is
// 512 + 2 over a 3-byte body. So are 0xFFFFFFFF, bodies that lead back to the entry, and bodies
// that are broken themselves. Depth alone sets no limit, since eight and nine levels both
// assemble. An inner entry may claim at most what its outer entry leaves: 2000 − 512 = 1488 fits,
// 1489 does not.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryBoundsTest,
    ::testing::Values(
        EntryBoundsCase{"PlainPastTheBlob", {withLength(plain("p", "abc"), 4)}, "p", 0x10001},
        EntryBoundsCase{"PlainOffsetPastTheBlob", {withOffset(plain("p", "abc"), 1)}, "p", 0x10001},
        EntryBoundsCase{"PlainOffsetWraps",
                        {withLength(withOffset(plain("p", "abc"), 0xFFFFFFF0), 0x20)},
                        "p",
                        0x10001},
        EntryBoundsCase{
            "PlainAtTheVeryEnd", {withLength(withOffset(plain("p", "abc"), 3), 0)}, "p", 0},
        EntryBoundsCase{"CompositeShorterThanHead",
                        {withLength(composite("c", "H", "missing"), 511)},
                        "c",
                        0x10001},
        EntryBoundsCase{"CompositeShorterThanHeadAndBody",
                        {withLength(composite("c", "H", "b"), 512 + 2), plain("b", "abc")},
                        "c",
                        0x10001},
        EntryBoundsCase{"CompositeLargerThanThePackage",
                        {withLength(composite("c", "H", "b"), 0xFFFFFFFF), plain("b", "abc")},
                        "c",
                        0x10001},
        EntryBoundsCase{
            "CompositeOfItself", {withLength(composite("c", "H", "c"), 600)}, "c", 0x10001},
        EntryBoundsCase{"CompositeLoop",
                        {withLength(composite("a", "H", "b"), 2000),
                         withLength(composite("b", "H", "a"), 1500)},
                        "a",
                        0x10001},
        EntryBoundsCase{"CompositeBodyBroken",
                        {composite("c", "H", "b"), withLength(plain("b", "abc"), 9)},
                        "c",
                        0x10001},
        EntryBoundsCase{"EightLevels", chainOf(8), "c0", 0},
        EntryBoundsCase{"NineLevels", chainOf(9), "c0", 0},
        EntryBoundsCase{"InnerLongerThanOuterAllows",
                        {withLength(composite("a", "H", "b"), 2000),
                         withLength(composite("b", "H", "c"), 1489), plain("c", "abc")},
                        "a",
                        0x10001},
        EntryBoundsCase{"InnerFillsOuterExactly",
                        {withLength(composite("a", "H", "b"), 2000),
                         withLength(composite("b", "H", "c"), 1488), plain("c", "abc")},
                        "a",
                        0}),
    [](const ::testing::TestParamInfo<EntryBoundsCase>& info) {
        return std::string(info.param.label);
    });

namespace {
// 65,536 blocks of 512 bytes, that is 33,554,432 bytes: the longest assembled entry a lookup
// accepts, as the AtTheBound and OneBeyondTheBound cases show.
constexpr int64_t DownloadBound = int64_t{65536} * 512;

// `count` composites, each naming the next as its body and the last naming the first; entry i
// claims `length(i)`.
std::vector<PackageEntrySpec> cycleOf(int count, const std::function<int64_t(int)>& length)
{
    std::vector<PackageEntrySpec> v;
    // (i + 1) % count closes the loop; with count 2, c1 names c0 as its body.
    for (int i = 0; i < count; ++i)
        v.push_back(withLength(
            composite("c" + std::to_string(i), "H", "c" + std::to_string((i + 1) % count)),
            length(i)));
    return v;
}
}  // namespace

// However the entries of a loop claim their lengths, the lookup ends with a refusal.
INSTANTIATE_TEST_SUITE_P(
    Loops, EntryBoundsTest,
    ::testing::Values(
        EntryBoundsCase{
            "SelfAtTheBound", {withLength(composite("c", "H", "c"), DownloadBound)}, "c", 0x10001},
        EntryBoundsCase{"TwoCycleEqualLengths", cycleOf(2, [](int) { return DownloadBound; }), "c0",
                        0x10001},
        EntryBoundsCase{"TwoCycleShrinking", cycleOf(2, [](int i) { return 2000 - 512 * i; }), "c0",
                        0x10001},
        EntryBoundsCase{"LoopBelowTheStart",
                        {withLength(composite("a", "H", "b"), 40000),
                         withLength(composite("b", "H", "c"), 30000),
                         withLength(composite("c", "H", "b"), 20000)},
                        "a",
                        0x10001},
        EntryBoundsCase{"LongCycleEqualLengths", cycleOf(1000, [](int) { return DownloadBound; }),
                        "c0", 0x10001},
        EntryBoundsCase{"LongCycleShrinking",
                        cycleOf(1000, [](int i) { return DownloadBound - 512 * i; }), "c500",
                        0x10001}),
    [](const ::testing::TestParamInfo<EntryBoundsCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(PackageManagerTest, UnterminatedNamesNeverMatchOrRead)
{
    PackageSpec description;
    description.entries = {plain("x", "data"), composite("c", "H", "x"), composite("o", "O", "c")};
    std::vector<uint8_t> image = cvtest::buildPackage(description);
    // Fill entry 0's name field to its end and entry 1's body name field to its end.
    std::fill(image.begin() + cvtest::entryOffset(0) + 16,
              image.begin() + cvtest::entryOffset(0) + 372, 'n');
    // Entry 1's body name field spans bytes 884 to 1024 of its 1024-byte entry. Filled to the end,
    // it has no terminator, so c is refused with 0x10001 rather than treated as having a missing
    // body, which would succeed with zeros.
    std::fill(image.begin() + cvtest::entryOffset(1) + 884,
              image.begin() + cvtest::entryOffset(1) + 1024, 'b');
    cvtest::setCrcs(image);
    CV_Internal_PackageManager m;
    // The loader does not reject these fields, so the package loads and only the lookups are
    // refused.
    ASSERT_EQ(load(m, write("pkg.FFP", image)), "");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // Entry 0's name field spans bytes 16 to 372, 356 characters. Left unterminated, it matches
    // neither all 356 characters nor a 355-character prefix.
    const std::string longName(356, 'n');
    EXPECT_EQ(m.GetFileEntryByName(longName.c_str(), &data, &length), 0x10004u);
    EXPECT_EQ(m.GetFileEntryByName(longName.substr(0, 355).c_str(), &data, &length), 0x10004u);
    EXPECT_EQ(m.GetFileEntryByName("c", &data, &length), 0x10001u);
    EXPECT_EQ(m.GetFileEntryByName("o", &data, &length), 0x10001u) << "nor below another composite";
}

// ---- Composite entries longer than head and body ----

namespace {
// `head` zero-filled to 512 bytes, then `rest`, then zeros up to `length` bytes in all.
std::vector<uint8_t> assembled(const std::string& head, const std::vector<uint8_t>& rest,
                               size_t length)
{
    // Callers always pass a length of at least 512 + rest.size(), so resize only appends zeros and
    // never cuts rest short.
    std::vector<uint8_t> out = headThen(head, rest);
    out.resize(length, 0);
    return out;
}
}  // namespace

namespace {
// Entry c<level> of a chain of `composites` composites: room for the heads below it and 100
// bytes more.
int64_t deepChainLength(int composites, int level) { return 512 * (composites - level) + 100; }

// c0 -> c1 -> ... -> c<composites-1>, whose body c<composites> is missing; an entry whose name
// sorts right after the missing one holds other data.
std::vector<PackageEntrySpec> deepChainMissingItsBody(int composites)
{
    // For 12 composites, c0 claims 512 × 12 + 100 = 6244 bytes and c11 claims 612. Each level is
    // therefore its head block plus the level below it, with 100 zero bytes at the bottom where
    // the body is missing.
    std::vector<PackageEntrySpec> v;
    for (int i = 0; i < composites; ++i)
        v.push_back(withLength(composite("c" + std::to_string(i), "H", "c" + std::to_string(i + 1)),
                               deepChainLength(composites, i)));
    // A sorted search for the missing c12 ends next to c12x; the lookup must still treat c12 as
    // missing.
    v.push_back(plain("c" + std::to_string(composites) + "x", "another image"));
    return v;
}
}  // namespace

struct AssemblyCase {
    const char* label;
    std::vector<PackageEntrySpec> entries;
    const char* lookFor;
    uint32_t result;
    std::function<std::vector<uint8_t>()> expected;  // result 0: the exact bytes
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.label; }

class CompositeAssemblyTest : public PackageManagerTest,
                              public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(CompositeAssemblyTest, FillsUpToTheEntryLengthWithZeros)
{
    const AssemblyCase& c = GetParam();
    PackageSpec description;
    description.entries = c.entries;
    const std::vector<uint8_t> image = cvtest::buildPackage(description);
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", image)), "");
    // Sentinels again, so a refusal must itself set data to nullptr and length to 0.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 77;
    EXPECT_EQ(m.GetFileEntryByName(c.lookFor, &data, &length), c.result);
    if (c.result == 0) {
        const std::vector<uint8_t> expected = c.expected();
        ASSERT_NE(data, nullptr);
        // The length must match before std::equal reads data, since a shorter buffer would be read
        // past its end.
        ASSERT_EQ(length, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data)) << "assembled bytes differ";
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }
    delete[] data;
}

// Lengths beyond the size of the package file still assemble, zeros filling the rest, so 100000
// bytes come from a far smaller file. DownloadBound is the limit: exactly that many bytes assemble
// and one more is refused. An inner entry one beyond it is refused too, even though its outer
// entry sits at the bound.
INSTANTIATE_TEST_SUITE_P(
    Lengths, CompositeAssemblyTest,
    ::testing::Values(
        AssemblyCase{"BeyondThePackage",
                     {withLength(composite("c", "HEAD", "b"), 100000), plain("b", "abc")},
                     "c",
                     0,
                     [] { return assembled("HEAD", bytes("abc"), 100000); }},
        AssemblyCase{"MissingBodyBeyondThePackage",
                     {withLength(composite("c", "HEAD", "nowhere"), 70000)},
                     "c",
                     0,
                     [] { return assembled("HEAD", {}, 70000); }},
        AssemblyCase{
            "NestedBeyondThePackage",
            {withLength(composite("outer", "OUT", "inner"), 300000),
             withLength(composite("inner", "IN", "b"), 200000), plain("b", std::string("x\0y", 3))},
            "outer",
            0,
            [] {
                // The "OUT" block, then inner's 200000 bytes, then zeros up to 300000.
                return assembled("OUT", assembled("IN", bytes(std::string("x\0y", 3)), 200000),
                                 300000);
            }},
        AssemblyCase{"AtTheBound",
                     {withLength(composite("c", "HEAD", "b"), DownloadBound), plain("b", "abc")},
                     "c",
                     0,
                     [] { return assembled("HEAD", bytes("abc"), DownloadBound); }},
        AssemblyCase{"NestedAtTheBound",
                     {withLength(composite("outer", "OUT", "inner"), DownloadBound),
                      withLength(composite("inner", "IN", "b"), DownloadBound - 512),
                      plain("b", "abc")},
                     "outer",
                     0,
                     [] {
                         // inner claims DownloadBound − 512, exactly what outer leaves after its
                         // head.
                         return assembled("OUT", assembled("IN", bytes("abc"), DownloadBound - 512),
                                          DownloadBound);
                     }},
        AssemblyCase{
            "OneBeyondTheBound",
            {withLength(composite("c", "HEAD", "b"), DownloadBound + 1), plain("b", "abc")},
            "c",
            0x10001,
            nullptr},
        AssemblyCase{"MissingBodyOneBeyondTheBound",
                     {withLength(composite("c", "HEAD", "nowhere"), DownloadBound + 1)},
                     "c",
                     0x10001,
                     nullptr},
        AssemblyCase{"InnerOneBeyondTheBound",
                     {withLength(composite("outer", "OUT", "inner"), DownloadBound),
                      withLength(composite("inner", "IN", "b"), DownloadBound + 1),
                      plain("b", "abc")},
                     "outer",
                     0x10001,
                     nullptr},
        // Deep enough that the innermost body is looked up through the sorted index: a missing
        // body must stay missing there too, not turn into the entry that sorts after its name.
        AssemblyCase{"MissingBodyBelowTheIndexedLevels", deepChainMissingItsBody(12), "c0", 0,
                     [] {
                         // Built bottom up, level 11 first: an "H" block plus 100 zeros, 612
                         // bytes. Each level above wraps the previous one in its own head block,
                         // up to 6244 bytes for c0.
                         std::vector<uint8_t> inner;
                         for (int i = 11; i >= 0; --i)
                             inner = assembled("H", inner, deepChainLength(12, i));
                         return inner;
                     }},
        AssemblyCase{"LargestLengthAtAll",
                     {withLength(composite("c", "HEAD", "b"), 0xFFFFFFFF), plain("b", "abc")},
                     "c",
                     0x10001,
                     nullptr}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) {
        return std::string(info.param.label);
    });

// ---- Long chains of composite entries ----

struct LongChainCase {
    const char* label;
    int composites;  // c0 -> c1 -> ... -> c<composites>, the last a plain entry
    std::string leaf;  // the plain entry's data
    bool claimWholeBound;  // each level claims the bound less 512 per level above it
    // Expected code from looking up c0.
    uint32_t result;
};

void PrintTo(const LongChainCase& c, std::ostream* os) { *os << c.label; }

class LongChainTest : public PackageManagerTest,
                      public ::testing::WithParamInterface<LongChainCase> {};

TEST_P(LongChainTest, AssemblesAtAnyDepthWithoutRecursion)
{
    const LongChainCase& c = GetParam();
    PackageSpec description;
    for (int i = 0; i < c.composites; ++i) {
        // Every head is told apart by its level.
        std::string head = "H";
        // Bytes 1 to 4 of the head hold the level number, low byte first; level 258 gives 'H', 2,
        // 1, 0, 0.
        for (int b = 0; b < 4; ++b) head += static_cast<char>((i >> (8 * b)) & 0xFF);
        PackageEntrySpec e = composite("c" + std::to_string(i), head, "c" + std::to_string(i + 1));
        // Level i claims DownloadBound − 512·i, all the room its outer entries leave. Otherwise
        // the default length applies, which is head plus body.
        if (c.claimWholeBound) e.lengthOverride = DownloadBound - int64_t{512} * i;
        description.entries.push_back(e);
    }
    description.entries.push_back(plain("c" + std::to_string(c.composites), c.leaf));
    // The table's order is not the chain's.
    std::shuffle(description.entries.begin(), description.entries.end(), std::mt19937(17));
    // Later entries of names on the chain are never taken, however deep the chain.
    for (int i : {c.composites / 2, c.composites})
        description.entries.push_back(plain("c" + std::to_string(i), "decoy"));
    std::vector<uint8_t> image = cvtest::buildPackage(description);

    CV_Internal_PackageManager m;
    // Loads from memory instead of from a file, with a name given as for a file.
    ASSERT_EQ(m.loadPackageImage("pkg.FFP", image.data(), static_cast<uint32_t>(image.size())), 0);
    // The caller's image is released right after loading, so the lookups can only use what the
    // manager itself holds.
    image = {};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(m.GetFileEntryByName("c0", &data, &length), c.result);
    if (c.result == 0) {
        // Each default-length level adds exactly its 512-byte head: 1000 levels over "leaf" give
        // 512 × 1000 + 4 = 512,004 bytes.
        const size_t expectedLength = size_t{512} * c.composites + c.leaf.size();
        ASSERT_EQ(length, expectedLength);
        for (int i = 0; i < c.composites; ++i) {
            const uint8_t* head = data + size_t{512} * i;
            ASSERT_EQ(head[0], 'H') << "level " << i;
            // Reassembles the level number from bytes 1 to 4, low byte first, as written above.
            ASSERT_EQ(head[1] | head[2] << 8 | head[3] << 16 | head[4] << 24, i) << "level " << i;
            ASSERT_TRUE(std::all_of(head + 5, head + 512, [](uint8_t b) { return b == 0; }))
                << "level " << i;
        }
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(data) + size_t{512} * c.composites, c.leaf.size()),
            c.leaf);
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }
    delete[] data;
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LongChainTest,
    ::testing::Values(LongChainCase{"ThousandLevels", 1000, "leaf", false, 0},
                      // 65,536 heads are all the bound holds: the longest chain there can be.
                      LongChainCase{"LongestWithinTheBound", 65536, "", false, 0},
                      LongChainCase{"OneLevelPastTheBound", 65537, "", false, 0x10001},
                      // Each level claims all the room left, so the lookup walks 65,536 levels
                      // before the last head no longer fits.
                      LongChainCase{"ClaimingTheBoundAllTheWayDown", 65537, "", true, 0x10001}),
    [](const ::testing::TestParamInfo<LongChainCase>& info) {
        return std::string(info.param.label);
    });

// ---- Assembly of packages within the usual limits ----

namespace {
// The assembled data of entry `name`, built level by level from the image's own tables, each
// level in a buffer of its own: the head, the body's assembled data, zeros up to the length.
// Meant for packages whose chains end and whose entries fit.
bool assembleLevelByLevel(const std::vector<uint8_t>& image, const std::string& name,
                          std::vector<uint8_t>& out)
{
    // Reads the table position, entry count and blob position straight from the image's header,
    // without using the manager.
    const uint32_t tableAt = cvtest::read32(image, PackageHeader::FileTableOffsetAt);
    const uint32_t count = cvtest::read32(image, PackageHeader::FileCountAt);
    const uint32_t blobAt = cvtest::read32(image, PackageHeader::BlobOffsetAt);
    // Scans in table order and stops at the first entry with the name, following the lookup's
    // first-entry rule.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = tableAt + i * PackageFileEntry::Size;
        if (name != reinterpret_cast<const char*>(&image[at + PackageFileEntry::NameAt])) continue;
        const uint32_t length = cvtest::read32(image, at + PackageFileEntry::LengthAt);
        // Kind 1 marks a composite; any other kind is plain data copied from the blob at the
        // entry's offset.
        if (cvtest::read32(image, at + PackageFileEntry::KindAt) != 1) {
            const uint32_t offset = cvtest::read32(image, at + PackageFileEntry::DataOffsetAt);
            out.assign(image.begin() + blobAt + offset, image.begin() + blobAt + offset + length);
            return true;
        }
        // A missing body leaves body empty, so the entry becomes head block plus zeros. The
        // recursion always ends because each generated composite names only an entry made before
        // it.
        std::vector<uint8_t> body;
        assembleLevelByLevel(
            image, reinterpret_cast<const char*>(&image[at + PackageFileEntry::BodyNameAt]), body);
        // Zeros up to the entry's length come first, then the full 512-byte head field and the
        // body over them. The generator keeps each length at least 512 plus the body's length.
        out.assign(length, 0);
        std::copy(image.begin() + at + PackageFileEntry::HeadAt,
                  image.begin() + at + PackageFileEntry::HeadAt + 512, out.begin());
        std::copy(body.begin(), body.end(), out.begin() + 512);
        return true;
    }
    out.clear();
    return false;
}
}  // namespace

TEST_F(PackageManagerTest, NestedCompositesMatchLevelByLevelAssembly)
{
    // A fixed seed, so every run builds the same 60 packages.
    std::mt19937 rng(2024);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        PackageSpec description;
        std::vector<std::string> names;
        std::vector<uint64_t> lengthOf;  // assembled length of the first entry of each name
        std::vector<int> depthOf;  // composites below and including it
        // Plain entries, some of them empty, some sharing a name (the first one counts).
        for (uint32_t i = 0, n = 1 + below(5); i < n; ++i) {
            PackageEntrySpec e;
            // Once names exist, an entry reuses an earlier name one time in four.
            const size_t same = names.empty() || below(4) != 0
                                    ? names.size()
                                    : below(static_cast<uint32_t>(names.size()));
            e.name = same < names.size() ? names[same] : "p" + std::to_string(i);
            // Entries of one name have one length, so whichever the table holds first fits.
            e.data.resize(same < names.size() ? lengthOf[same] : below(4) == 0 ? 0 : below(3000));
            // About a third of the bytes are zero, so the data carries embedded zeros.
            for (auto& b : e.data) b = static_cast<uint8_t>(below(3) == 0 ? 0 : rng());
            if (std::find(names.begin(), names.end(), e.name) == names.end()) {
                names.push_back(e.name);
                lengthOf.push_back(e.data.size());
                depthOf.push_back(0);
            }
            description.entries.push_back(e);
        }
        // Composites on top of what is there, up to eight levels deep, some with bodies that do
        // not exist, some longer than head and body.
        for (uint32_t i = 0, n = 1 + below(12); i < n; ++i) {
            PackageEntrySpec e;
            e.name = "c" + std::to_string(i);
            e.composite = true;
            // Half the heads fill all 512 bytes; the rest are under 40 bytes and rely on the zero
            // fill of their block.
            e.head.resize(below(2) == 0 ? 512 : below(40));
            for (auto& b : e.head) b = static_cast<uint8_t>(below(4) == 0 ? 0 : rng());
            uint64_t bodyLength = 0;
            int depth = 1;
            // One composite in six names a body that does not exist.
            if (below(6) == 0) {
                e.bodyName = "nowhere";
            } else {
                size_t pick = below(static_cast<uint32_t>(names.size()));
                while (depthOf[pick] >= 8) pick = below(static_cast<uint32_t>(names.size()));
                e.bodyName = names[pick];
                bodyLength = lengthOf[pick];
                depth += depthOf[pick];
            }
            // Half the time the length is exactly head block plus body; otherwise it adds up to
            // 4999 bytes of zero fill.
            const uint64_t length = 512 + bodyLength + (below(2) == 0 ? 0 : below(5000));
            e.lengthOverride = static_cast<int64_t>(length);
            // Composite names are always new, so lengthOf records each composite's exact length.
            names.push_back(e.name);
            lengthOf.push_back(length);
            depthOf.push_back(depth);
            description.entries.push_back(e);
        }
        // Room enough that no entry is longer than the package.
        description.entries.push_back(plain("padding", std::string(65536, 'P')));
        // Shuffling separates table order from creation order, so a body may come before or after
        // its composite, and entries sharing a name appear in any order.
        std::shuffle(description.entries.begin(), description.entries.end(), rng);

        const std::vector<uint8_t> image = cvtest::buildPackage(description);
        CV_Internal_PackageManager m;
        ASSERT_EQ(load(m, write("pkg.FFP", image)), "");
        // A name with no entry: the reference returns false, and the lookup must answer 0x10004.
        names.push_back("nowhere");
        for (const std::string& name : names) {
            std::vector<uint8_t> expected;
            const bool found = assembleLevelByLevel(image, name, expected);
            uint8_t* data = nullptr;
            uint32_t length = 0;
            // When the reference finds no entry the manager must return 0x10004; otherwise it must
            // return 0 and the same bytes.
            ASSERT_EQ(m.GetFileEntryByName(name.c_str(), &data, &length), found ? 0u : 0x10004u)
                << name;
            EXPECT_EQ(std::vector<uint8_t>(data, data + length), expected) << name;
            delete[] data;
        }
    }
}

// ---- Diagnostics log ----

TEST_F(PackageManagerTest, LogsLookupsOnlyWhenAsked)
{
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(samplePackage()))), "");
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(m.GetFileEntryByName("comp", &data, &length), 0u);
    delete[] data;
    // access returns nonzero when the file does not exist; with the flags at zero, no log file
    // appears in the working directory.
    EXPECT_NE(access("Debug_Log.txt", F_OK), 0) << "no log without the diagnostics bit";

    // Turns on package logging for the rest of the test; TearDown clears it again.
    diagnosticsFlags = DiagPackageLog;
    testing::internal::CaptureStdout();
    ASSERT_EQ(m.GetFileEntryByName("comp", &data, &length), 0u);
    delete[] data;
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string log = readFile("Debug_Log.txt");
    // Every logged message also goes to stdout, so the captured output and the file must be
    // identical.
    EXPECT_EQ(printed, log);

    // The outer lookup is logged first, then the body's lookup and data, then the composite's own
    // line. A data line prints up to the first zero byte of the data after any head, so both data
    // lines show BODY, the part of "BODY\0tail" before its zero.
    const char* expected[] = {
        "] - CV_Internal_PackageManager::GetFileEntryByName: Looking for: comp\n\n[",
        "] - CV_Internal_PackageManager::GetFileEntryByName: Looking for: body\n\n[",
        "] - CV_Internal_PackageManager::GetFileEntryByName: Found, Data Length: 9\n\n[",
        "] - CV_Internal_PackageManager::GetFileEntryByName: Data : \nBODY\n\n[",
        "] - CV_Internal_PackageManager::GetFileEntryByName: Found Head, Data Length: 521\n\n[",
        "] - CV_Internal_PackageManager::GetFileEntryByName: Data : \nBODY\n\n"};
    size_t at = 0;
    for (const char* piece : expected) {
        const size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\nin:\n" << log;
        // Searching from one past the last hit keeps the pieces in order without requiring them to
        // be adjacent.
        at = found + 1;
    }
}

TEST_F(PackageManagerTest, LogsNestedLookupsInnermostFirst)
{
    PackageSpec description = samplePackage();
    // A composite with no body, so its lookup logs a search for nowhere and a 512-byte head.
    description.entries.push_back(composite("lone", "LONE", "nowhere"));
    CV_Internal_PackageManager m;
    ASSERT_EQ(load(m, write("pkg.FFP", cvtest::buildPackage(description))), "");
    diagnosticsFlags = DiagPackageLog;
    testing::internal::CaptureStdout();
    for (const char* name : {"outer", "lone"}) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(m.GetFileEntryByName(name, &data, &length), 0u) << name;
        delete[] data;
    }
    testing::internal::GetCapturedStdout();
    const std::string log = readFile("Debug_Log.txt");

    // Lookups are logged from the outside in and results from the inside out: body's 9 bytes, then
    // comp's 521, then outer's 1033. For lone only its 512-byte head is found, and its data line
    // is empty because the byte after the head is zero.
    const char* expected[] = {"Looking for: outer\n",
                              "Looking for: comp\n",
                              "Looking for: body\n",
                              "Found, Data Length: 9\n",
                              "Data : \nBODY\n",
                              "Found Head, Data Length: 521\n",
                              "Data : \nBODY\n",
                              "Found Head, Data Length: 1033\n",
                              "Data : \nHEAD\n",
                              "Looking for: lone\n",
                              "Looking for: nowhere\n",
                              "Found Head, Data Length: 512\n",
                              "Data : \n\n"};
    std::vector<std::string> lines;
    const std::string lead = "] - CV_Internal_PackageManager::GetFileEntryByName: ";
    for (size_t at = log.find(lead); at != std::string::npos;) {
        // Each entry is the message and one newline; the next entry opens with its time stamp.
        const size_t next = log.find("\n[", at);
        // The last entry has no following time stamp; stopping at size − 1 drops the log's final
        // newline so the entry matches the others.
        const size_t end = next == std::string::npos ? log.size() - 1 : next;
        lines.push_back(log.substr(at + lead.size(), end - at - lead.size()));
        // Continues from the next lead after this entry, or stops when none follows.
        at = next == std::string::npos ? next : log.find(lead, next);
    }
    // Equal counts ensure that no extra lookups were logged.
    ASSERT_EQ(lines.size(), std::size(expected)) << log;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}
