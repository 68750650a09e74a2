/*
 * Checks that CV_Exception::atSite puts the site number into its format, and that messages are cut
 * to 512 characters, a null message giving empty text.
 */
#include "core/cv_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(CvException, FormatsTheSiteNumber)
{
    const CV_Exception e =
        CV_Exception::atSite("CV_SATA:: %d :: ERROR: Can not allocate memory.", 52);
    EXPECT_STREQ(e.what(), "CV_SATA:: 52 :: ERROR: Can not allocate memory.");
}

TEST(CvException, CutsLongMessagesTo512Characters)
{
    const std::string longText(2000, 'x');
    const CV_Exception e(longText.c_str());
    EXPECT_EQ(std::strlen(e.what()), 512u);
    const CV_Exception empty(nullptr);
    EXPECT_STREQ(empty.what(), "");
}
