#include <gtest/gtest.h>
#include <string>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>

TEST(fmt_sscanf, integers)
{
    struct {
        const char *in;
        const char *fmt;
        int count;
        long long value;
    } cases[] = {
        { "42", "%d", 1, 42 },
        { "  -42", "%d", 1, -42 },
        { "0x1f", "%i", 1, 31 },
        { "-0x1f", "%i", 1, -31 },
        { "017", "%i", 1, 15 },
        { "12345", "%3d", 1, 123 },
        { "-12345", "%3d", 1, -12 },
        { "0x1f", "%3i", 1, 1 },
        { "-0x1f", "%4i", 1, -1 },
        { "ff", "%x", 1, 255 },
        { "0xff", "%x", 1, 255 },
        { "777", "%o", 1, 511 },
        { "8", "%o", 0, 0 },
        { "x", "%d", 0, 0 },
        { "-", "%d", 0, 0 },
        { "-5", "%u", 0, 0 },
        { "", "%d", 0, 0 },
        { "abc", "%d", 0, 0 },
        { "4294967295", "%u", 1, 4294967295LL },
        { "v=7", "v=%d", 1, 7 },
        { "w=7", "v=%d", 0, 0 },
    };
    for (const auto &c : cases) {
        long long v = 0;
        int n;
        if (std::string(c.fmt).find('u') != std::string::npos) {
            unsigned int u = 0;
            n = sscanf(c.in, c.fmt, &u);
            v = u;
        } else {
            int i = 0;
            n = sscanf(c.in, c.fmt, &i);
            v = i;
        }
        EXPECT_EQ(n, c.count) << c.in << " with " << c.fmt;
        if (c.count) {
            EXPECT_EQ(v, c.value) << c.in << " with " << c.fmt;
        }
    }
}

TEST(fmt_sscanf, qualifiers_store_their_width)
{
    unsigned char hh[2] = { 0xaa, 0xaa };
    short h[2] = { 0x5555, 0x5555 };
    long long ll = 0;
    unsigned long long ull = 0;
    size_t z = 0;
    long l = 0;
    EXPECT_EQ(sscanf("300 -2 -9000000000 18446744073709551615 77 -9", "%hhu %hd %lld %llu %zu %ld",
                     &hh[0], &h[0], &ll, &ull, &z, &l), 6);
    EXPECT_EQ(hh[0], 300 & 0xff);
    EXPECT_EQ(hh[1], 0xaa);
    EXPECT_EQ(h[0], -2);
    EXPECT_EQ(h[1], 0x5555);
    EXPECT_EQ(ll, -9000000000LL);
    EXPECT_EQ(ull, ~0ULL);
    EXPECT_EQ(z, 77u);
    EXPECT_EQ(l, -9);
}

TEST(fmt_sscanf, strings_chars_skips_and_counts)
{
    int a = 0, b = 0, pos = -1;
    char word[16], chars[4] = { 'x', 'x', 'x', 'x' };

    EXPECT_EQ(sscanf("12 abc", "%d %s", &a, word), 2);
    EXPECT_EQ(a, 12);
    EXPECT_STREQ(word, "abc");

    EXPECT_EQ(sscanf("  hello world", "%3s%n", word, &pos), 1);
    EXPECT_STREQ(word, "hel");
    EXPECT_EQ(pos, 5);

    EXPECT_EQ(sscanf("abcd", "%3c", chars), 1);
    EXPECT_EQ(std::string(chars, 4), "abcx");          // no NUL added
    EXPECT_EQ(sscanf("ab", "%5c", chars), 1);           // stops at the end of input
    EXPECT_EQ(std::string(chars, 4), "abcx");

    EXPECT_EQ(sscanf("skip 7 9", "%*s %d %d", &a, &b), 2);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(sscanf("", "%*d"), 0);

    EXPECT_EQ(sscanf("50%", "%d%%", &a), 1);
    EXPECT_EQ(sscanf("50x 3", "%d%% %d", &a, &b), 1);   // '%' must match
    // Formats the compiler rightly refuses as literals: the parser must stop.
    const char *zero_width = "%0d", *unknown = "%d %q %d";
    EXPECT_EQ(sscanf("5", zero_width, &a), 0);           // width 0 stops
    EXPECT_EQ(sscanf("5 6", unknown, &a, &b), 1);        // unknown conversion stops
    EXPECT_EQ(sscanf("1:2", "%d:%d", &a, &b), 2);
    EXPECT_EQ(sscanf("1", "%d:%d", &a, &b), 1);          // input ends
}
