/*
 * Tests the custom-data routines on real files in a per-test temporary directory: a program image
 * may end in records, each a data block followed by a 64-byte trailer, and the routines walk back
 * from the end of the file, trailer to trailer. Files are written and read with plain streams, and
 * the expected trailer bytes are built by hand, so the routines are checked against the layout
 * itself. Errors arrive as a thrown CustomDataError pointer whose text errorText returns. The
 * groups cover listing and finding, failures that must leave the files as they were, writing
 * records, and paths that are pipes, devices or directories.
 */
#include "customdata/customdata.h"

#include "support/fifo_watchdog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The trailer written out by hand, byte by byte, so that the tests do not read the format through
// the routines under test.
Bytes trailerBytes(uint32_t dataSize, const std::string& name, uint32_t type, bool magic = true)
{
    // Layout: data size little-endian in bytes 0 to 3, up to 40 name bytes from byte 4 with no NUL
    // required, type little-endian in bytes 44 to 47, and the 13 magic characters from byte 48,
    // followed by three zero bytes left from the zero fill.
    Bytes t(64, 0);
    for (int i = 0; i < 4; ++i) t[i] = uint8_t(dataSize >> (8 * i));
    for (size_t i = 0; i < name.size() && i < 40; ++i) t[4 + i] = uint8_t(name[i]);
    for (int i = 0; i < 4; ++i) t[44 + i] = uint8_t(type >> (8 * i));
    if (magic) std::memcpy(&t[48], "CV_CustomData", 13);
    return t;
}

Bytes filler(size_t n, uint8_t seed)
{
    Bytes b(n);
    // The bytes change from one to the next, so a block copied from the wrong offset shows up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A data block followed by its trailer.
Bytes record(const Bytes& data, const std::string& name, uint32_t type)
{
    // The trailer's data size is the block's own length, so the walk steps back from this trailer
    // over exactly this block.
    return cat({data, trailerBytes(uint32_t(data.size()), name, type)});
}

// Sizes with known offsets: Program fills bytes 0 to 299, so a record A placed after it has its
// data at 300 and its trailer at 337, and a record B following that has its data at 401.
const Bytes Program = filler(300, 1);
const Bytes DataA = filler(37, 50);
const Bytes DataB = filler(90, 90);

std::string errorText(const std::function<void()>& call)
{
    try {
        call();
    } catch (CustomDataError* error) {
        std::unique_ptr<CustomDataError> owned(error);
        return error->what();
    }
    return "(no error)";
}

class CustomDataTest : public ::testing::Test {
protected:
    CustomDataTest()
    {
        // Parameterised test names contain '/', which would create nested directories, so it
        // becomes '_'; the process id keeps parallel runs apart, and removing first clears
        // anything left behind by an earlier run.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir = fs::path(::testing::TempDir()) /
              ("customdata_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~CustomDataTest() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    static void write(const std::string& p, const Bytes& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a routine opens the path.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static Bytes read(const std::string& p)
    {
        // A missing file gives an empty vector, because the stream that failed to open yields no
        // characters.
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir;
};

// ---- the walk over the trailers -------------------------------------------------------------

struct Listed {
    std::string name;
    uint32_t type;
    uint32_t dataOffset;
    uint32_t dataSize;
};

struct WalkCase {
    const char* label;
    Bytes file;
    std::vector<Listed> list;  // newest first
    int found;  // index into list of the newest type-1 record, or -1
};

Bytes fiveHundredBytes(bool magicAt272)
{
    // 500 bytes with a trailer at 436, the last 64; its data size of 100 puts the data at 336, and
    // the next trailer the walk checks lies at 336 - 64 = 272.
    Bytes f = filler(500, 3);
    const Bytes t = trailerBytes(100, "X", 1);
    std::copy(t.begin(), t.end(), f.begin() + 436);
    // Without this the bytes at 272 are filler and the walk stops after one record; with it, OLD's
    // size of 200 puts its data at 72 and the next check at 8, which is filler again.
    if (magicAt272) {
        const Bytes older = trailerBytes(200, "OLD", 1);
        std::copy(older.begin(), older.end(), f.begin() + 272);
    }
    return f;
}

std::vector<WalkCase> walkCases()
{
    const std::string name40(40, 'N');
    // Worked offsets: in TypeTwoNewerThanTypeOne, B's trailer is at 491, so its 90 bytes start at
    // 401 and A's at 300; found is 1 because B has type 2. A trailer starting at byte 0 is not
    // listed in either case here, as the whole file or as the end of a chain. In
    // DataSizeThatWouldLoopBack the trailer sits at 300, and 300 - (0xFFFFFFC0 + 64) in 32-bit
    // arithmetic is 300 again.
    return {
        {"NoTrailerAtTheEnd", filler(400, 9), {}, -1},
        {"OnlyATrailerOf64Bytes", trailerBytes(0, "A", 1), {}, -1},
        {"OneByte", filler(1, 1), {}, -1},
        {"SixtyThreeBytes",
         [] {
             // Removing the first byte leaves 63 bytes, one short of a whole trailer.
             Bytes f = trailerBytes(0, "A", 1);
             f.erase(f.begin());
             return f;
         }(),
         {},
         -1},
        {"MagicWithoutItsNuls",
         [] {
             Bytes f = cat({Program, record(DataA, "A", 1)});
             // The last byte is the third zero after the magic; a space there must make the
             // trailer unrecognised, so all 16 bytes from 48 count.
             f.back() = ' ';
             return f;
         }(),
         {},
         -1},
        {"FiveHundredBytesOneRecord", fiveHundredBytes(false), {{"X", 1, 336, 100}}, 0},
        {"FiveHundredBytesNextAt272",
         fiveHundredBytes(true),
         {{"X", 1, 336, 100}, {"OLD", 1, 72, 200}},
         0},
        {"TypeTwoNewerThanTypeOne",
         cat({Program, record(DataA, "A", 1), record(DataB, "B", 2)}),
         {{"B", 2, 401, 90}, {"A", 1, 300, 37}},
         1},
        {"TwoOfTypeOne",
         cat({Program, record(DataA, "A", 1), record(DataB, "B", 1)}),
         {{"B", 1, 401, 90}, {"A", 1, 300, 37}},
         0},
        {"OnlyOtherTypes",
         cat({Program, record(DataA, "A", 0), record(DataB, "B", 2)}),
         {{"B", 2, 401, 90}, {"A", 0, 300, 37}},
         -1},
        {"EmptyDataBlock", cat({Program, record({}, "E", 1)}), {{"E", 1, 300, 0}}, 0},
        {"DataFromTheFirstByte", record(DataA, "A", 1), {{"A", 1, 0, 37}}, 0},
        {"NameOfFortyWithoutNul",
         cat({Program, record(DataA, name40, 1)}),
         {{name40, 1, 300, 37}},
         0},
        // A block that would begin in front of the file ends the walk unlisted, also behind a
        // sound newer record.
        {"DataSizeBeyondTheStart", cat({Program, trailerBytes(301, "H", 1)}), {}, -1},
        {"HugeDataSizeBehindNewer",
         cat({Program, trailerBytes(0xFFFFFFFFu, "H", 1), record(DataB, "B", 1)}),
         {{"B", 1, 364, 90}},
         0},
        // dataSize + 64 wraps to 0 in 32 bits: the walk must still not come back to the same place.
        {"DataSizeThatWouldLoopBack", cat({Program, trailerBytes(0xFFFFFFC0u, "L", 1)}), {}, -1},
        {"ChainWalksIntoPosition0",
         cat({trailerBytes(0, "Z", 1), record(DataA, "A", 1)}),
         {{"A", 1, 64, 37}},
         0},
    };
}

// gtest prints a parameter through PrintTo; this shows the label instead of the raw bytes of the
// file.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.label; }

class CustomDataWalk : public CustomDataTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CustomDataWalk, ListsFindsAndReads)
{
    const WalkCase& c = GetParam();
    const std::string file = path("file.bin");
    write(file, c.file);
    // Construction on a path does not throw even when the file is missing; errors come from the
    // calls.
    CustomDataFile cdf(file.c_str());

    const std::vector<CustomDataRecord> list = cdf.listCustomData();
    ASSERT_EQ(list.size(), c.list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        // With all 40 name bytes used there is no NUL, so at most 40 bytes are read.
        EXPECT_EQ(std::string(list[i].trailer.name, strnlen(list[i].trailer.name, 40)),
                  c.list[i].name);
        EXPECT_EQ(list[i].trailer.type, c.list[i].type);
        EXPECT_EQ(list[i].dataOffset, c.list[i].dataOffset);
        EXPECT_EQ(list[i].trailer.dataSize, c.list[i].dataSize);
    }

    // Sentinels: on success both must be overwritten, with the block's size and a fresh buffer.
    uint32_t size = 12345;
    uint8_t* data = nullptr;
    if (c.found < 0) {
        EXPECT_EQ(cdf.hasCustomData(), 0);
        // Without a type-1 record, finding and reading throw rather than return an error code,
        // while hasCustomData simply answers 0.
        EXPECT_EQ(errorText([&] { cdf.findCustomData(); }),
                  "Custom Data with specified type not found.");
        EXPECT_EQ(errorText([&] { cdf.readCustomData(&size, &data); }),
                  "Custom Data with specified type not found.");
        return;
    }
    const Listed& want = c.list[size_t(c.found)];
    EXPECT_EQ(cdf.hasCustomData(), 1);
    // The record found is the newest one of type 1, not simply the newest record.
    EXPECT_EQ(cdf.findCustomData().dataOffset, want.dataOffset);
    ASSERT_EQ(cdf.readCustomData(&size, &data), 0);
    // The test takes the returned buffer as its own and frees it with delete[], whatever the
    // assertions below do.
    std::unique_ptr<uint8_t[]> owned(data);
    ASSERT_EQ(size, want.dataSize);
    ASSERT_NE(data, nullptr);
    // The returned bytes must be exactly the file's bytes from dataOffset for dataSize, the block
    // in front of the trailer.
    EXPECT_EQ(Bytes(data, data + size),
              Bytes(c.file.begin() + want.dataOffset, c.file.begin() + want.dataOffset + size));
}

// Each case gets its label as its test name, which also becomes part of its directory name.
INSTANTIATE_TEST_SUITE_P(Files, CustomDataWalk, ::testing::ValuesIn(walkCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- failures -------------------------------------------------------------------------------

struct FailureCase {
    const char* label;
    const char* fileState;  // "missing", "empty" or "plain"
    std::function<void(CustomDataFile&, const std::string& dir)> call;
    const char* text;
};

std::vector<FailureCase> failureCases()
{
    // Reading the program file, missing or empty, fails with this one text in listing, finding,
    // reading, stripping and adding.
    const char* binary = "Cannot open Binary File for reading";
    return {
        {"ListMissing", "missing",
         [](CustomDataFile& f, const std::string&) { f.listCustomData(); }, binary},
        {"ListEmpty", "empty", [](CustomDataFile& f, const std::string&) { f.listCustomData(); },
         binary},
        {"FindMissing", "missing",
         [](CustomDataFile& f, const std::string&) { f.findCustomData(); }, binary},
        {"ReadEmpty", "empty",
         [](CustomDataFile& f, const std::string&) {
             uint32_t s;
             uint8_t* d;
             f.readCustomData(&s, &d);
         },
         binary},
        {"StripMissing", "missing",
         [](CustomDataFile& f, const std::string& d) { f.stripCustomData((d + "/out").c_str()); },
         binary},
        {"StripWithoutRecord", "plain",
         [](CustomDataFile& f, const std::string& d) { f.stripCustomData((d + "/out").c_str()); },
         "Custom Data with specified type not found."},
        {"AddToMissing", "missing",
         [](CustomDataFile& f, const std::string& d) {
             f.addCustomData((d + "/image").c_str(), (d + "/out").c_str(), "N");
         },
         binary},
        {"CopyFromMissing", "plain",
         [](CustomDataFile&, const std::string& d) {
             // copyFile takes the target first and the source second; a missing source must throw
             // before the target is touched.
             copyFile((d + "/out").c_str(), (d + "/nothing").c_str());
         },
         "Cannot open File for reading"},
        {"CopyFromEmpty", "plain",
         [](CustomDataFile&, const std::string& d) {
             // An empty source is refused as if it could not be opened, so out keeps its 70 bytes.
             copyFile((d + "/out").c_str(), (d + "/empty").c_str());
         },
         "Cannot open File for reading"},
    };
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CustomDataFailure : public CustomDataTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CustomDataFailure, ThrowsItsTextAndWritesNothing)
{
    const FailureCase& c = GetParam();
    const std::string file = path("file.bin");
    // In the missing state nothing is written, so the program file does not exist; empty and plain
    // give 0 and 300 bytes.
    if (std::string(c.fileState) == "empty") write(file, {});
    if (std::string(c.fileState) == "plain") write(file, Program);
    // The image, the empty file and a 70-byte out exist in every case, so a failure can come only
    // from the file under test, and any write into out would show.
    write(path("image"), DataA);
    write(path("empty"), {});
    const Bytes previousOut = filler(70, 200);
    write(path("out"), previousOut);

    CustomDataFile cdf(file.c_str());
    EXPECT_EQ(errorText([&] { c.call(cdf, dir.string()); }), c.text);
    // hasCustomData answers 0 here without throwing, even for a missing or empty file.
    EXPECT_EQ(cdf.hasCustomData(), 0);
    EXPECT_EQ(read(path("out")), previousOut);
    if (std::string(c.fileState) == "plain") {
        EXPECT_EQ(read(file), Program);
    }
    if (std::string(c.fileState) == "missing") {
        // A failed call must not create the missing file.
        EXPECT_FALSE(fs::exists(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CustomDataFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CustomDataTest, ReadWithANullPointerReturnsMinusOneWithoutOpeningTheFile)
{
    // The file does not exist: touching it would throw.
    CustomDataFile cdf(path("missing").c_str());
    uint32_t size = 7;
    uint8_t* data = nullptr;
    // -1 comes back for either null pointer, and the output that was passed keeps its sentinel.
    EXPECT_EQ(cdf.readCustomData(nullptr, &data), -1);
    EXPECT_EQ(cdf.readCustomData(&size, nullptr), -1);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(data, nullptr);
}

// ---- writing --------------------------------------------------------------------------------

TEST_F(CustomDataTest, StripRemovesTheNewestTypeOneAndKeepsNewerRecords)
{
    const std::string file = path("file.bin");
    const Bytes recordB = record(DataB, "B", 2);
    // A, type 1, is older than B, type 2; stripping must remove A and close the gap, so that B
    // follows the program directly.
    write(file, cat({Program, record(DataA, "A", 1), recordB}));
    CustomDataFile cdf(file.c_str());

    // The own file keeps record A through this call; otherwise the in-place strip below would find
    // no type-1 record and throw.
    cdf.stripCustomData(path("stripped").c_str());
    EXPECT_EQ(read(path("stripped")), cat({Program, recordB}));
    const std::vector<CustomDataRecord> left =
        CustomDataFile(path("stripped").c_str()).listCustomData();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].trailer.name, "B");

    // In place, onto its own path.
    cdf.stripCustomData(file.c_str());
    // Reading and writing one path must still give the whole result, not a truncated file.
    EXPECT_EQ(read(file), cat({Program, recordB}));
}

TEST_F(CustomDataTest, AddWritesTheDataAndAByteExactTrailer)
{
    const std::string file = path("app");
    write(file, Program);
    write(path("image"), DataB);
    // The own file is the output: the 300 program bytes, then the 90 image bytes at 300, then the
    // trailer at 390.
    CustomDataFile(file.c_str())
        .addCustomData(path("image").c_str(), file.c_str(), "BrandingBackground");

    const Bytes out = read(file);
    ASSERT_EQ(out.size(), Program.size() + DataB.size() + 64);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 300), Program);
    EXPECT_EQ(Bytes(out.begin() + 300, out.begin() + 390), DataB);
    const uint8_t* t = &out[390];
    // The data size, 90, is read back little-endian; the 18-character name is followed by 22 zeros
    // up to 40, and the type is 1.
    EXPECT_EQ(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24, 90u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 4), 18), "BrandingBackground");
    EXPECT_EQ(Bytes(t + 22, t + 44), Bytes(22, 0));
    EXPECT_EQ(Bytes(t + 44, t + 48), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(
        Bytes(t + 48, t + 64),
        cat({Bytes{'C', 'V', '_', 'C', 'u', 's', 't', 'o', 'm', 'D', 'a', 't', 'a'}, Bytes(3, 0)}));
}

TEST_F(CustomDataTest, AddCutsALongNameToFortyCharactersWithoutNul)
{
    const std::string file = path("app");
    // 45 characters, so five must be dropped.
    const std::string name45 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";
    write(file, Program);
    write(path("image"), DataA);
    CustomDataFile(file.c_str()).addCustomData(path("image").c_str(), file.c_str(), name45.c_str());

    const Bytes out = read(file);
    ASSERT_EQ(out.size(), 300u + 37u + 64u);
    // The trailer starts at 300 + 37 = 337; the name fills its bytes 4 to 43, and byte 44 is the
    // type's low byte, 1, so no NUL was inserted.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[337 + 4]), 40), name45.substr(0, 40));
    EXPECT_EQ(out[337 + 44], 1);
}

TEST_F(CustomDataTest, AddReplacesOnlyTheNewestTypeOneRecord)
{
    const std::string file = path("app");
    const Bytes recordA = record(DataA, "A", 1);
    const Bytes recordC = record(filler(5, 7), "C", 2);
    // Records A (1), B (1) and C (2), newest last: the newest type-1 is B, so B goes, A and C keep
    // their order, and the new record is appended after C.
    write(file, cat({Program, recordA, record(DataB, "B", 1), recordC}));
    write(path("image"), filler(11, 4));
    CustomDataFile(file.c_str()).addCustomData(path("image").c_str(), file.c_str(), "N");

    EXPECT_EQ(read(file), cat({Program, recordA, recordC, record(filler(11, 4), "N", 1)}));
}

TEST_F(CustomDataTest, AddToAnotherPathAlsoStripsTheOwnFile)
{
    const std::string file = path("app");
    write(file, cat({Program, record(DataA, "A", 1)}));
    write(path("image"), DataB);
    CustomDataFile(file.c_str()).addCustomData(path("image").c_str(), path("out").c_str(), "N");

    // Adding to another path also strips the type-1 record from the own file, besides writing out.
    EXPECT_EQ(read(file), Program);
    EXPECT_EQ(read(path("out")), cat({Program, record(DataB, "N", 1)}));
}

TEST_F(CustomDataTest, AddToTheOwnFileSpelledDifferentlyKeepsTheNewRecord)
{
    const std::string file = path("app");
    write(file, cat({Program, record(DataA, "A", 1)}));
    write(path("image"), DataB);
    // A path through '.' and a symlink both name the own file; the strip of the own file must not
    // overwrite the new record written there.
    fs::create_symlink(file, path("link"));
    // The second pass finds N, written by the first, as the newest type-1 record and replaces it,
    // so the expected bytes are the same both times.
    for (const std::string& output : {(dir / "." / "app").string(), path("link")}) {
        SCOPED_TRACE(output);
        CustomDataFile(file.c_str()).addCustomData(path("image").c_str(), output.c_str(), "N");
        EXPECT_EQ(read(file), cat({Program, record(DataB, "N", 1)}));
    }
}

// On purpose, both files are read before anything changes: a missing or empty data file costs
// the own file nothing, not even its newest record.
TEST_F(CustomDataTest, AddWithoutDataDeliberatelyKeepsTheOwnFileIntact)
{
    const std::string file = path("app");
    const Bytes branded = cat({Program, record(DataA, "BrandingBackground", 1)});
    write(file, branded);
    write(path("empty"), {});
    // missing does not exist and empty has no bytes; both get the same refusal.
    for (const char* dataFile : {"missing", "empty"}) {
        SCOPED_TRACE(dataFile);
        EXPECT_EQ(errorText([&] {
                      CustomDataFile(file.c_str())
                          .addCustomData(path(dataFile).c_str(), file.c_str(),
                                         "BrandingBackground");
                  }),
                  "Cannot open Custom Data File for reading");
        EXPECT_EQ(read(file), branded);
    }
}

TEST_F(CustomDataTest, CopyReplacesTheTarget)
{
    write(path("source"), DataA);
    write(path("target"), Program);
    // Target first, source second: the target's 300 bytes give way to the source's 37.
    copyFile(path("target").c_str(), path("source").c_str());
    EXPECT_EQ(read(path("target")), DataA);
}

struct UnwritableCase {
    const char* label;
    const char* target;
    const char* text;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.label; }

class CustomDataUnwritable : public CustomDataTest,
                             public ::testing::WithParamInterface<UnwritableCase> {};

// On purpose, a write that fails is reported rather than passed over in silence, whichever
// routine writes.
TEST_P(CustomDataUnwritable, EveryWriterDeliberatelyThrowsOnAFailedWrite)
{
    const UnwritableCase& c = GetParam();
    // The case is skipped, not failed, where the device does not exist.
    if (std::string(c.target) == "/dev/full" && !fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this machine";
    // Names starting with '/' are used as given; the others lie inside the test directory, where
    // no/such/dir does not exist and '.' is the directory itself.
    const std::string target = c.target[0] == '/' ? std::string(c.target) : path(c.target);
    const std::string file = path("app");
    const Bytes branded = cat({Program, record(DataA, "A", 1)});
    write(file, branded);
    write(path("image"), DataB);
    CustomDataFile cdf(file.c_str());

    EXPECT_EQ(errorText([&] { copyFile(target.c_str(), file.c_str()); }), c.text);
    EXPECT_EQ(errorText([&] { cdf.stripCustomData(target.c_str()); }), c.text);
    EXPECT_EQ(errorText([&] { cdf.addCustomData(path("image").c_str(), target.c_str(), "N"); }),
              c.text);
    // A null target is refused with the same text as one that cannot be opened.
    EXPECT_EQ(errorText([&] { copyFile(nullptr, file.c_str()); }), "Cannot open File for writing");
    // The own file is the source of all four calls and must keep its record, although adding to
    // another path otherwise strips it.
    EXPECT_EQ(read(file), branded);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CustomDataUnwritable,
    ::testing::Values(
        UnwritableCase{"NoSuchDirectory", "no/such/dir", "Cannot open File for writing"},
        UnwritableCase{"ADirectory", ".", "Cannot open File for writing"},
        // A device is no file to write a program into, full or not.
        UnwritableCase{"DiskFullDevice", "/dev/full", "Cannot open File for writing"}),
    [](const auto& info) { return std::string(info.param.label); });

// A regular file that takes only part of the bytes: the process may write no file larger than
// 100 bytes while the writers run (the signal that would end it is ignored; the write fails).
TEST_F(CustomDataTest, EveryWriterReportsAShortWrite)
{
    const std::string file = path("app");
    const Bytes branded = cat({Program, record(DataA, "A", 1)});
    write(file, branded);
    write(path("image"), DataB);
    CustomDataFile cdf(file.c_str());
    const std::string target = path("target");

    // The own file, 401 bytes, is written before the cap of 100 bytes is set: copying writes 401
    // bytes, stripping 300 and adding 300 + 90 + 64 = 454, so every writer falls short, and the
    // own file must still keep its record.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, whose default action ends the process; with the signal
    // ignored, the write fails with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string copied = errorText([&] { copyFile(target.c_str(), file.c_str()); });
    const std::string stripped = errorText([&] { cdf.stripCustomData(target.c_str()); });
    const std::string added =
        errorText([&] { cdf.addCustomData(path("image").c_str(), target.c_str(), "N"); });
    // Restored straight after the three calls, so nothing else in the process runs under the cap
    // or with SIGXFSZ ignored.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(copied, "Cannot write File completely");
    EXPECT_EQ(stripped, "Cannot write File completely");
    EXPECT_EQ(added, "Cannot write File completely");
    EXPECT_EQ(read(file), branded);
}

// ---- paths that name no regular file --------------------------------------------------------

struct SpecialCase {
    const char* label;
    const char* kind;  // "pipe", "link to /dev/null", "/dev/zero" (the device itself), "directory"
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.label; }

class CustomDataSpecialFile : public CustomDataTest,
                              public ::testing::WithParamInterface<SpecialCase> {};

// Every file these routines read or write may be one a user named. A pipe, a device or a
// directory is refused at once through the routine's own "cannot open" text, is never written
// and stays what it was; nothing else changes either.
TEST_P(CustomDataSpecialFile, EveryReaderAndWriterRefusesIt)
{
    const SpecialCase& c = GetParam();
    const std::string kind = c.kind;
    std::string special = path("special");
    if (kind == "pipe") {
        ASSERT_EQ(mkfifo(special.c_str(), 0600), 0);
    } else if (kind == "link to /dev/null") {
        ASSERT_EQ(symlink("/dev/null", special.c_str()), 0);
    } else if (kind == "/dev/zero") {
        // The device is used in place, outside the test directory that the fixture removes.
        special = kind;
    } else {
        ASSERT_TRUE(fs::create_directory(special));
    }
    // The file type is recorded so that the end can check the path was not replaced, for instance
    // by a regular file.
    const fs::file_type typeBefore = fs::status(special).type();
    const std::string file = path("app");
    const Bytes branded = cat({Program, record(DataA, "A", 1)});
    write(file, branded);
    write(path("image"), DataB);
    const Bytes previousOut = filler(70, 200);
    write(path("out"), previousOut);
    CustomDataFile cdf(file.c_str());
    // The special path serves as a program file to read through specialFile, and as a data file,
    // an output and a copy source and target in the other calls.
    CustomDataFile specialFile(special.c_str());
    const char* const cannotWrite = "Cannot open File for writing";

    // The watchdog is armed on the special path for the six calls below; fired() is taken to mean
    // that one of them waited on the pipe.
    cvtest::FifoWatchdog watchdog(special);
    EXPECT_EQ(errorText([&] { specialFile.listCustomData(); }),
              "Cannot open Binary File for reading");
    EXPECT_EQ(specialFile.hasCustomData(), 0);
    EXPECT_EQ(errorText([&] { cdf.addCustomData(special.c_str(), path("out").c_str(), "N"); }),
              "Cannot open Custom Data File for reading");
    EXPECT_EQ(errorText([&] { cdf.addCustomData(path("image").c_str(), special.c_str(), "N"); }),
              cannotWrite);
    EXPECT_EQ(errorText([&] { cdf.stripCustomData(special.c_str()); }), cannotWrite);
    // The second argument is the source, so this is the reading direction, and the next call the
    // writing one.
    EXPECT_EQ(errorText([&] { copyFile(path("out").c_str(), special.c_str()); }),
              "Cannot open File for reading");
    EXPECT_EQ(errorText([&] { copyFile(special.c_str(), file.c_str()); }), cannotWrite);
    EXPECT_FALSE(watchdog.fired()) << "a call waited on the pipe";

    // None of the calls may have turned the path into another kind of file.
    EXPECT_EQ(fs::status(special).type(), typeBefore);
    EXPECT_EQ(read(file), branded);
    EXPECT_EQ(read(path("out")), previousOut);
}

INSTANTIATE_TEST_SUITE_P(Paths, CustomDataSpecialFile,
                         ::testing::Values(SpecialCase{"Pipe", "pipe"},
                                           SpecialCase{"LinkToNullDevice", "link to /dev/null"},
                                           SpecialCase{"ZeroDevice", "/dev/zero"},
                                           SpecialCase{"Directory", "directory"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CustomDataTrailerTest, MakeAndRecognise)
{
    // 0x01020304 has four different bytes, so the comparison shows the order in which the data
    // size is stored; the type comes out as 1 although none is passed.
    const CustomDataTrailer t = makeCustomDataTrailer("BrandingBackground", 0x01020304);
    Bytes raw(64);
    // Copying the struct's 64 bytes compares its memory layout, padding included, with the trailer
    // built by hand.
    std::memcpy(raw.data(), &t, 64);
    EXPECT_EQ(raw, trailerBytes(0x01020304, "BrandingBackground", 1));
    EXPECT_TRUE(isCustomDataTrailer(raw.data()));
    raw[63] = 'x';
    // A non-zero last byte makes the same 64 bytes unrecognised.
    EXPECT_FALSE(isCustomDataTrailer(raw.data()));
}

}  // namespace
