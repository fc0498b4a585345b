/*
 * Spot-checks character classes and case conversion, including Latin-1 bytes above 127 such as
 * 0xe9 to 0xc9.
 */
#include <gtest/gtest.h>
#include <tovra/ctype.h>

TEST(ctype, classes_of_latin1)
{
    EXPECT_TRUE(isspace(' ') && isspace('\t') && isspace(0xa0));
    EXPECT_TRUE(isxdigit('f') && isxdigit('F') && !isxdigit('g'));
    EXPECT_TRUE(isupper(0xc0) && islower(0xe0) && !isalpha(0xd7));
    EXPECT_EQ(tolower('Q'), 'q');
    EXPECT_EQ(toupper(0xe9), 0xc9);
}
