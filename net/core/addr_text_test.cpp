/*
 * Runs the address parsers on literal text, mostly from tables that pair an input with the
 * expected result and bytes. For in4_pton and in6_pton the destination is filled with 0xaa before
 * each table row, so a rejected address that wrote even part of its bytes shows up. Separate tests
 * cover what a table of terminated strings cannot: a length that cuts the text short, and the end
 * position of an IPv6 address before a delimiter.
 */
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/string.h>
#include <tovra/inet.h>

namespace {

struct v4_case {
    const char *text;
    int delim;
    int ok;
    unsigned char addr[4];
    int stop;               // offset where scanning stopped
};

TEST(addr_text, in4_pton_table)
{
    const v4_case cases[] = {
        { "10.0.0.1", -1, 1, { 10, 0, 0, 1 }, 8 },
        { "192.168.1.255", -1, 1, { 192, 168, 1, 255 }, 13 },
        { "10.0.0.256", -1, 0, {}, 9 },
        { "10.0.0", -1, 0, {}, 6 },
        { "10..0.1", -1, 0, {}, 3 },
        { ".10.0.0", -1, 0, {}, 0 },
        { "10.0.0.1.2", -1, 0, {}, 8 },
        { "10.0.0.1a", -1, 0, {}, 8 },
        { "10.0.0.1 x", -1, 1, { 10, 0, 0, 1 }, 8 },
        { "10.0.0.1:80", -1, 1, { 10, 0, 0, 1 }, 8 },
        { "10.0.0.1/24", '/', 1, { 10, 0, 0, 1 }, 8 },
        { "10.0.0.1 x", '/', 0, {}, 8 },
        { "1.2.3.99999999999", -1, 0, {}, 8 },
        { "", -1, 0, {}, 0 },
    };
    for (const auto &c : cases) {
        unsigned char dst[4] = { 0xaa, 0xaa, 0xaa, 0xaa };
        const char *end = nullptr;
        EXPECT_EQ(in4_pton(c.text, -1, dst, c.delim, &end), c.ok) << c.text;
        EXPECT_EQ(end - c.text, c.stop) << c.text;
        if (c.ok)
            EXPECT_EQ(memcmp(dst, c.addr, 4), 0) << c.text;
        else
            EXPECT_EQ(memcmp(dst, "\xaa\xaa\xaa\xaa", 4), 0) << c.text << ": dst touched";
    }
}

TEST(addr_text, in4_pton_stays_within_srclen)
{
    // Only the first 8 characters are the address: no NUL follows them.
    char buf[16];
    // The literal has 17 characters, so its NUL is not copied. Reading past srclen would add nines
    // to the last field and push it over 255.
    memcpy(buf, "10.0.0.1999999999", 16);
    unsigned char dst[4];
    EXPECT_EQ(in4_pton(buf, 8, dst, -1, nullptr), 1);
    EXPECT_EQ(memcmp(dst, "\x0a\x00\x00\x01", 4), 0);
    // Six characters leave "10.0.0", one field short.
    EXPECT_EQ(in4_pton(buf, 6, dst, -1, nullptr), 0);
}

struct v6_case {
    const char *text;
    int ok;
    unsigned char addr[16];
};

TEST(addr_text, in6_pton_table)
{
    // The rejected rows include the size limits: "1:2:3:4:5:6:7::8" leaves no group for the double
    // colon to stand for, and a dotted quad after seven groups would make nine.
    const v6_case cases[] = {
        { "::1", 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
        { "::", 1, {} },
        { "fe80::1:2", 1, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2 } },
        { "::ffff:10.0.0.1", 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 } },
        { "1:2:3:4:5:6:7:8", 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8 } },
        { "1:2:3:4:5:6:1.2.3.4", 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4 } },
        { "ABCD:ef01::", 1, { 0xab, 0xcd, 0xef, 0x01 } },
        { "1::2::3", 0, {} },
        { ":::", 0, {} },
        { ":1", 0, {} },
        { "1:", 0, {} },
        { "1:2:3:4:5:6:7:8:9", 0, {} },
        { "1:2:3:4:5:6:7::8", 0, {} },
        { "1:2:3:4:5:6:7", 0, {} },
        { "12345::", 0, {} },
        { "::1.2.3", 0, {} },
        { "1:2:3:4:5:6:7:1.2.3.4", 0, {} },
        { "::1.2.3.4:5", 0, {} },
        { "", 0, {} },
    };
    for (const auto &c : cases) {
        unsigned char dst[16];
        memset(dst, 0xaa, sizeof(dst));
        EXPECT_EQ(in6_pton(c.text, -1, dst, -1, nullptr), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(memcmp(dst, c.addr, 16), 0) << c.text;
        } else {
            for (unsigned char b : dst)
                EXPECT_EQ(b, 0xaa) << c.text << ": dst touched";
        }
    }
}

TEST(addr_text, in6_pton_ends_at_the_delimiter)
{
    unsigned char dst[16];
    const char *text = "fe80::1%eth0";
    const char *end;
    EXPECT_EQ(in6_pton(text, -1, dst, '%', &end), 1);
    EXPECT_EQ(end, text + 7);
    // The percent sign cannot be part of an address, so the default rule stops at the same place
    // as the explicit delimiter.
    EXPECT_EQ(in6_pton(text, -1, dst, -1, &end), 1);
    EXPECT_EQ(end, text + 7);
    // With a delimiter given, a space no longer ends the address and is an error.
    EXPECT_EQ(in6_pton("fe80::1 x", -1, dst, '%', nullptr), 0);
}

TEST(addr_text, in_aton_fills_missing_fields_with_zero)
{
    struct {
        const char *text;
        unsigned char addr[4];
    } cases[] = {
        { "10.1", { 10, 1, 0, 0 } },
        { "192.168.0.1", { 192, 168, 0, 1 } },
        { "1.2.3.4\n", { 1, 2, 3, 4 } },
        { "", { 0, 0, 0, 0 } },
    };
    for (const auto &c : cases) {
        __be32 a = in_aton(c.text);
        // Comparing bytes in memory, not the integer, makes the expectation hold on hosts of
        // either byte order.
        EXPECT_EQ(memcmp(&a, c.addr, 4), 0) << c.text;
    }
}

} // namespace
