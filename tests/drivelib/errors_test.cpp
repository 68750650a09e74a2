/*
 * Pins the error-code table and the errorText formatter, which turns a result code, and for some
 * codes an extra text, into the line a user reads. The first two tests check the table's shape and
 * numbering. The parameterized cases trace each branch of errorText: the named form, the unnamed
 * "(ECode: ...)" form, and when the extra text is appended after a line feed. The last two tests
 * cover the shared buffer errorText returns and the length at which it stops.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ErrorCodeTable, HoldsAllRowsInAscendingOrderEndingWithTheMarker)
{
    // The row count, the strict order and the longest name are fixed numbers, so adding, removing
    // or renaming a row means updating them here; strictly ascending also rules out two rows with
    // one code.
    ASSERT_EQ(errorCodeTableSize, 152u);
    for (size_t i = 1; i < errorCodeTableSize; ++i)
        EXPECT_LT(errorCodeTable[i - 1].code, errorCodeTable[i].code) << "row " << i;
    // The last row is the 0xFFFFFFFF marker, the highest possible uint32_t, which the ascending
    // check above then confirms is larger than every other code.
    EXPECT_EQ(errorCodeTable[errorCodeTableSize - 1].code, 0xFFFFFFFFu);
    EXPECT_STREQ(errorCodeTable[errorCodeTableSize - 1].name, "CV_LAST_ITEM_UNKNOWN");
    size_t longest = 0;
    for (size_t i = 0; i < errorCodeTableSize; ++i)
        longest = std::max(longest, std::strlen(errorCodeTable[i].name));
    EXPECT_EQ(longest, 46u);
}

TEST(ErrorCodeTable, DecimalFamiliesSkipTheHexLetters)
{
    for (size_t i = 0; i < errorCodeTableSize; ++i) {
        const uint32_t code = errorCodeTable[i].code;
        // In these three ranges the low hex digit only runs 1 to 9 before the next digit steps, so
        // 0x12000010 follows 0x12000009; a code such as 0x0010000A has no row and errorText prints
        // it unnamed.
        const bool decimalFamily = (code >= 0x00100001 && code <= 0x00100012) ||
                                   (code >= 0x10090001 && code <= 0x10090021) ||
                                   (code >= 0x12000001 && code <= 0x12000011);
        if (decimalFamily) {
            EXPECT_LE(code & 0xF, 9u) << errorCodeTable[i].name;
        }
    }
}

struct ErrorTextCase {
    const char* label;
    uint32_t code;
    const char* extra;
    const char* expected;
};

// Gives each case its label in gtest's failure messages instead of a byte dump of the struct.
void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.label; }

class ErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextTest, FormatsTheCode)
{
    const ErrorTextCase& c = GetParam();
    EXPECT_STREQ(errorText(c.code, c.extra), c.expected);
}

// In these cases extra is appended after a line feed only for 0x11000001 and for platform numbers
// from 1 up to 4095 with non-empty text. An empty extra still adds "\n " after check condition but
// nothing after a platform number. Unnamed codes print as eight hex digits, so 22 becomes
// 00000016.
INSTANTIATE_TEST_SUITE_P(
    Forms, ErrorTextTest,
    ::testing::Values(
        ErrorTextCase{"Success", 0, nullptr, "(ECode: 00000000)"},
        ErrorTextCase{"EndMarker", 0xFFFFFFFF, nullptr, "(0xFFFFFFFF:CV_LAST_ITEM_UNKNOWN)"},
        ErrorTextCase{"PlatformNumber", 5, nullptr,
                      "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)"},
        ErrorTextCase{"GapInVendorSct", 0x0000C011, nullptr, "(ECode: 0000C011)"},
        ErrorTextCase{"HexLetterInDecimalFamily", 0x0010000A, nullptr, "(ECode: 0010000A)"},
        ErrorTextCase{"Misspelt", 0x0000FFEF, nullptr,
                      "(0x0000FFEF:CV_SCT_FEATURE_NOT_IMPLEMENDTED_ERROR)"},
        ErrorTextCase{"PackageNotFound", 0x00010004, "ignored",
                      "(0x00010004:CV_PACKAGE_FILE_NOT_FOUND_ERROR)"},
        ErrorTextCase{"Interupt", 0x12000009, nullptr, "(0x12000009:CV_SG_HOST_BAD_INTERUPT)"},
        ErrorTextCase{"CheckConditionNullExtra", 0x11000001, nullptr,
                      "(0x11000001:CV_SG_DEVICE_CHECK_CONDITION_ERROR)"},
        ErrorTextCase{"CheckConditionEmptyExtra", 0x11000001, "",
                      "(0x11000001:CV_SG_DEVICE_CHECK_CONDITION_ERROR)\n "},
        ErrorTextCase{"CheckConditionExtra", 0x11000001, "sense 70 05 24",
                      "(0x11000001:CV_SG_DEVICE_CHECK_CONDITION_ERROR)\nsense 70 05 24"},
        ErrorTextCase{"OtherCodeIgnoresExtra", 0x11000003, "sense",
                      "(0x11000003:CV_SG_DEVICE_BUSY_ERROR)"},
        // A platform error number comes with the reason of the failed call, when there is one.
        ErrorTextCase{"PlatformNumberWithReason", 5, "SG_IO failed: Input/output error (errno 5)",
                      "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)\n"
                      "SG_IO failed: Input/output error (errno 5)"},
        ErrorTextCase{"PlatformNumberEmptyExtra", 5, "",
                      "(0x00000005:CV_SCT_INVALID_SELECT_CODE_ERR_RECOVERY_ERROR)"},
        ErrorTextCase{"UnnamedPlatformNumberWithReason", 22, "reason", "(ECode: 00000016)\nreason"},
        ErrorTextCase{"LastPlatformNumber", 4095, "reason", "(ECode: 00000FFF)\nreason"},
        ErrorTextCase{"PastThePlatformNumbersIgnoresExtra", 4096, "reason", "(ECode: 00001000)"},
        ErrorTextCase{"VendorSctIgnoresExtra", 0x0000C001, "reason",
                      "(0x0000C001:CV_SCT_GET_DIAG_INFO_NOTPRECEDED_ERROR)"},
        ErrorTextCase{"SuccessIgnoresExtra", 0, "reason", "(ECode: 00000000)"}),
    [](const ::testing::TestParamInfo<ErrorTextCase>& info) {
        // Labels become the test names, so each must be unique and made of letters, digits or
        // underscores.
        return std::string(info.param.label);
    });

TEST(ErrorText, SecondCallOverwritesTheFirst)
{
    // Both pointers are equal and only the second text remains, so a caller must copy the text
    // before calling errorText again.
    const char* first = errorText(0x00010005, nullptr);
    const char* second = errorText(1, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "(0x00000001:CV_SCT_INVALID_FUNCTION_CODE_ERROR)");
}

TEST(ErrorText, CutsAnOverlongExtraTextAtTheBuffer)
{
    // With 20000 bytes of extra, the result stops at 8191 characters: the 48-character named line
    // with its line feed, then 'z' up to index 8190, then the terminator.
    const std::string extra(20000, 'z');
    const char* text = errorText(0x11000001, extra.c_str());
    ASSERT_EQ(std::strlen(text), 8191u);
    EXPECT_EQ(std::string(text, 48), "(0x11000001:CV_SG_DEVICE_CHECK_CONDITION_ERROR)\n");
    EXPECT_EQ(text[8190], 'z');
}
