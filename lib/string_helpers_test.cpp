/*
 * Checks size formatting, unescaping and MAC parsing, along with hex conversion and dumps, BCD,
 * kasprintf and UUID generation. Most tests walk a table of inputs and expected results, while the
 * truncation tests try every destination size around the full output. Those fill the buffer with a
 * marker byte first, so a write past the given size shows up. The tests are independent, except
 * that the allocation test changes the shared host_alloc_fail_countdown and has to set it back
 * before it ends.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <tovra/string_helpers.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/bcd.h>
#include <tovra/uuid.h>
#include "host_doubles.h"

// Covers both sides of each threshold, such as 1023 and 1024, as well as results with two, one and
// no decimals. 123456789 gives "117 MiB" without a fraction, since 117 already has three digits.
TEST(string_helpers, get_size_units)
{
    struct {
        u64 size;
        enum string_size_units units;
        const char *want;
    } cases[] = {
        { 1234567, STRING_UNITS_10, "1.23 MB" },
        { 1024, STRING_UNITS_2, "1.00 KiB" },
        { 999, STRING_UNITS_10, "999 B" },
        { 123456789, STRING_UNITS_2, "117 MiB" },
        { 0, STRING_UNITS_2, "0 B" },
        { 1023, STRING_UNITS_2, "1023 B" },
        { 1000, STRING_UNITS_10, "1.00 kB" },
        { 10240, STRING_UNITS_2, "10.0 KiB" },
        { 1536ull << 30, STRING_UNITS_2, "1.50 TiB" },
        { ~0ull, STRING_UNITS_10, "18.4 EB" },
        { ~0ull, STRING_UNITS_2, "15.9 EiB" },    // cut, not rounded
    };
    for (auto &c : cases) {
        char buf[32];
        EXPECT_EQ(string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.want) << c.size;
    }
    // The buffer has 5 bytes but only 4 are offered, which leaves room for "1.2" and the NUL.
    char small[5] = "xxxx";
    string_get_size(1234567, STRING_UNITS_10, small, 4);
    EXPECT_STREQ(small, "1.2");
    string_get_size(1234567, STRING_UNITS_10, small, 0);   // writes nothing
    EXPECT_STREQ(small, "1.2");
}

// Builds the string from the returned length, so a NUL produced by an escape stays part of the
// result instead of ending it.
static std::string unescape(const char *src, unsigned int flags)
{
    char buf[64];
    int n = string_unescape(src, buf, sizeof(buf), flags);
    return std::string(buf, n);
}

TEST(string_helpers, unescape_kinds_and_flags)
{
    using namespace std::string_literals;
    // The octal row shows where a number ends: "\400" stops after two digits because 4 * 8 + 0 is
    // already 32, giving a space and a plain '0'. "\08" gives a NUL and an '8', so that expected
    // value needs the s suffix to keep its embedded NUL.
    struct {
        const char *src;
        unsigned int flags;
        std::string want;
    } cases[] = {
        { "a\\n\\101\\x41\\q", UNESCAPE_ANY, "a\nAA\\q" },
        { "a\\n\\101\\x41\\q", 0, "a\\n\\101\\x41\\q" },
        { "\\n\\r\\t\\v\\f\\101", UNESCAPE_SPACE, "\n\r\t\v\f\\101" },
        { "\\101\\1010\\777\\400\\08", UNESCAPE_OCTAL, "AA0?7 0\0"s "8" },
        { "\\x41\\x4g\\x414\\xg\\X41", UNESCAPE_HEX, "A\x04gA4\\xg\\X41" },
        { "\\\"\\\\\\a\\e\\n", UNESCAPE_SPECIAL, "\"\\\a\033\\n" },
        { "\\e\\x1b\\033", UNESCAPE_ANY, "\033\033\033" },
        { "\\\\n", UNESCAPE_ANY, "\\n" },       // an escaped backslash is not reused
        { "ab\\", UNESCAPE_ANY, "ab\\" },       // a lone trailing backslash stays
        { "", UNESCAPE_ANY, "" },
    };
    for (auto &c : cases)
        EXPECT_EQ(unescape(c.src, c.flags), c.want) << c.src << " flags " << c.flags;
}

// Every destination size: nothing is written past it, the result is always
// terminated, and it is a prefix of the untruncated result.
TEST(string_helpers, unescape_never_overruns)
{
    // An unknown escape such as "\q" produces two characters, so some sizes fall between the
    // backslash and the letter after it.
    const char *srcs[] = { "a\\n\\101\\x41\\q", "\\q\\q\\q", "\\x41\\\\", "xy\\" };
    for (const char *src : srcs) {
        char full[64];
        int fulln = string_unescape(src, full, sizeof(full), UNESCAPE_ANY);
        // Going to fulln + 2 covers the exact fit, which is fulln + 1 with the NUL, and one byte
        // to spare.
        for (size_t size = 0; size <= (size_t)fulln + 2; size++) {
            char buf[80];
            // None of the sources contains '#', so a changed marker can only come from a write.
            memset(buf, '#', sizeof(buf));
            int n = string_unescape(src, buf, size, UNESCAPE_ANY);
            for (size_t i = size; i < sizeof(buf); i++)
                ASSERT_EQ(buf[i], '#') << src << " size " << size << " at " << i;
            // With no room there is no terminator, so the checks below, which read buf[n], do not
            // apply.
            if (size == 0) {
                EXPECT_EQ(n, 0);
                continue;
            }
            EXPECT_LE((size_t)n, size - 1) << src << " size " << size;
            EXPECT_EQ(buf[n], '\0');
            EXPECT_EQ(memcmp(buf, full, n), 0) << src << " size " << size;
            // Once the text and its NUL fit, nothing may be cut, so the length must equal the full
            // one.
            if (size > (size_t)fulln) {
                EXPECT_EQ(n, fulln);
            }
        }
    }
}

TEST(hexdump, hex_digits)
{
    // c is an int because an 8-bit counter could never reach 256 and the loop would not end. The
    // upper half also tries values that are negative where char is signed.
    for (int c = 0; c < 256; c++) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(hex_to_bin((char)c), want) << c;
    }

    // The fill value differs from every expected byte, so out[3] shows that a count of 3 stores no
    // fourth byte.
    u8 out[4] = { 0xee, 0xee, 0xee, 0xee };
    EXPECT_EQ(hex2bin(out, "0aFf10", 3), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xee);

    // Bytes before the bad character are stored; a NUL is a bad character,
    // so a short string stops the conversion.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(hex2bin(out, "12x4", 2), -1);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0xee);
    EXPECT_EQ(hex2bin(out, "1", 2), -1);
    EXPECT_EQ(hex2bin(out, "", 0), 0);
}

// Each byte equals its offset, so the expected text shows the byte order within a group: on a
// little-endian machine the first 8-byte group reads 0706050403020100.
static const u8 seq16[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
// Mixes printable characters with 0x7f, 0xe9, NUL and low control values, which must appear as
// dots in the ASCII column.
static const u8 seq32[32] = { 'A', 'B', 'C', 0x7f, 0xe9, ' ', '~', 0, 'x', 'y', 'z', 0x41, 0x42, 0x43, 0x44, 0x45,
                              0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 1, 2, 3, 4, 5, 6, 7, 8 };

// Pads the hex part to the column where the ASCII part starts. s must not be longer than col, or
// the unsigned subtraction wraps.
static std::string pad_to(std::string s, size_t col) { return s + std::string(col - s.size(), ' '); }

TEST(hexdump, lines_by_group_size)
{
    // The padding widths follow from the layout. Single bytes reserve a full row, 16 * 3 + 1 = 49,
    // while larger groups count only those printed: two 4-byte groups take 2 * 9 + 1 = 19.
    struct {
        const u8 *buf;
        size_t len;
        int rowsize, groupsize;
        bool ascii;
        std::string want;
    } cases[] = {
        { (const u8 *)"ABC", 4, 16, 1, true, pad_to("41 42 43 00", 49) + "ABC." },
        { seq16, 16, 16, 8, false, "0706050403020100 0f0e0d0c0b0a0908" },
        { seq16, 16, 16, 4, false, "03020100 07060504 0b0a0908 0f0e0d0c" },
        { seq16, 4, 16, 2, false, "0100 0302" },
        { seq16, 16, 16, 1, false, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f" },
        { seq16, 6, 16, 4, false, "00 01 02 03 04 05" },       // 6 is no multiple of 4
        { seq16, 3, 16, 3, false, "00 01 02" },                // no 3-byte groups
        { seq16, 3, 16, 0, false, "00 01 02" },                // group size 0
        { seq16, 16, 20, 1, false, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f" },
        { seq32, 20, 7, 1, false, "41 42 43 7f e9 20 7e 00 78 79 7a 41 42 43 44 45" }, // row cut to 16
        { seq32, 8, 16, 8, true, pad_to("007e20e97f434241", 18) + "ABC.. ~." },
        { seq32, 8, 16, 4, true, pad_to("7f434241 007e20e9", 19) + "ABC.. ~." },
        { seq32, 8, 16, 2, true, pad_to("4241 7f43 20e9 007e", 21) + "ABC.. ~." },
        { seq32, 0, 16, 1, true, "" },
    };
    for (auto &c : cases) {
        char line[200];
        hex_dump_to_buffer(c.buf, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
        EXPECT_EQ(std::string(line), c.want)
            << "len " << c.len << " row " << c.rowsize << " group " << c.groupsize;
    }

    char line[200];
    hex_dump_to_buffer(seq32, 32, 32, 1, line, sizeof(line), true);
    // A full 32-byte row puts the ASCII column at 32 * 3 + 1 = 97, and one character per byte
    // follows.
    EXPECT_EQ(strlen(line), 97u + 32u);
    EXPECT_EQ(std::string(line + 97), "ABC.. ~.xyzABCDE01234567........");
}

// Every line-buffer size, every group size: no write past linebuflen, the
// line is terminated, and it is a prefix of the full line (a cut byte column
// may be followed by the ASCII column's padding).
TEST(hexdump, truncation_stays_in_buffer)
{
    for (int group : { 1, 2, 4, 8 }) {
        for (bool ascii : { false, true }) {
            char full[200];
            hex_dump_to_buffer(seq32, 32, 32, group, full, sizeof(full), ascii);
            for (size_t len = 0; len <= strlen(full) + 2; len++) {
                char line[220];
                memset(line, '#', sizeof(line));
                hex_dump_to_buffer(seq32, 32, 32, group, line, len, ascii);
                for (size_t i = len; i < sizeof(line); i++)
                    ASSERT_EQ(line[i], '#') << "group " << group << " len " << len;
                if (!len)
                    continue;
                size_t n = strlen(line);
                // Without a NUL inside len, strlen would run on into the marker bytes and n would
                // not be below len.
                ASSERT_LT(n, len);
                // Trailing blanks are dropped from the comparison, since padding after a cut hex
                // column need not match the full line at that place.
                while (n && line[n - 1] == ' ')
                    n--;
                EXPECT_EQ(std::string(full, n), std::string(line, n))
                    << "group " << group << " ascii " << ascii << " len " << len;
            }
        }
    }
}
TEST(string_helpers, mac_pton_checks_before_storing)
{
    // "00:11:22:33:44:5g" is bad only in its last digit, so it would expose a parser that stores
    // each pair as it goes.
    struct {
        const char *s;
        bool ok;
    } cases[] = {
        { "00:11:22:33:44:55", true }, { "aA:bB:cC:dD:eE:fF", true }, { "00:11:22:33:44:55 trailing", true },
        { "00:11:22:33:44:5g", false }, { "00:11:22:33:44:5", false }, { "00-11-22-33-44-55", false },
        { "0:11:22:33:44:555", false }, { "", false },
    };
    for (auto &c : cases) {
        u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
        EXPECT_EQ(mac_pton(c.s, mac), c.ok ? 1 : 0) << c.s;
        if (!c.ok) {
            const u8 untouched[6] = { 1, 2, 3, 4, 5, 6 };
            EXPECT_EQ(memcmp(mac, untouched, 6), 0) << c.s;
        }
    }
    u8 mac[6];
    ASSERT_EQ(mac_pton("aA:bB:cC:dD:eE:fF", mac), 1);
    const u8 want[6] = { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
    EXPECT_EQ(memcmp(mac, want, 6), 0);
}

TEST(string_helpers, bcd_round_trip)
{
    // The tens go into the high four bits and the units into the low four, so 59 becomes 0x59. Two
    // digits are all that one byte holds, hence the limit of 100.
    for (unsigned int v = 0; v < 100; v++) {
        EXPECT_EQ(_bin2bcd(v), ((v / 10) << 4) | (v % 10)) << v;
        EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v) << v;
    }
    EXPECT_EQ(bcd2bin(0x59), 59u);
}

TEST(string_helpers, kasprintf_allocates_exact_length)
{
    // A lone string, texts that fit the first pass's buffer and longer ones.
    std::string s61(61, 'd'), s62(62, 'e'), s63(63, 'a'), s200(200, 'c');
    // A null want stands for arg followed by "42". The 61, 62 and 63 character strings then make
    // results of 64, 65 and 66 bytes with the NUL, just around a power of two.
    const struct {
        const char *fmt, *arg, *want;
    } cases[] = {
        { "%s-%d", "disk", "disk-42" },
        { "%s", "sda", "sda" },
        { "%s", "", "" },
        { "%s", nullptr, "(null)" },
        { "%s", s63.c_str(), s63.c_str() },
        { "%s", s200.c_str(), s200.c_str() },
        { "%s%d", s61.c_str(), nullptr },
        { "%s%d", s62.c_str(), nullptr },
        { "%s%d", s63.c_str(), nullptr },
    };
    for (const auto &c : cases) {
        std::string want = c.want ? c.want : std::string(c.arg) + "42";
        // The 42 is passed to every format; one with only %s ignores the surplus argument.
        char *p = kasprintf(GFP_KERNEL, c.fmt, c.arg, 42);
        ASSERT_NE(p, nullptr) << c.fmt;
        EXPECT_EQ(std::string(p), want) << c.fmt;
        // Compares the allocation with the text plus its NUL, so a block larger than needed fails
        // too.
        EXPECT_EQ(ksize(p), want.size() + 1) << c.fmt;
        kfree(p);
    }
    // Set before each of the two calls, so that both the general format and the lone "%s" are seen
    // to return null when allocation fails.
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(kasprintf(GFP_KERNEL, "x%d", 1), nullptr);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%s", "x"), nullptr);
    // The variable outlives this test, so it must not be left at 0 for the tests that follow.
    host_alloc_fail_countdown = -1;
}

TEST(string_helpers, uuid_version_and_variant)
{
    // Repeated because the values are random: a single one could have the right version bits by
    // chance, one time in 16.
    for (int i = 0; i < 64; i++) {
        uuid_le le;
        uuid_be be;
        uuid_le_gen(&le);
        uuid_be_gen(&be);
        // The version is in the top four bits of a 16-bit field. Its high byte comes second in the
        // little-endian form, at index 7, and first in the big-endian form, at index 6.
        EXPECT_EQ(le.b[7] >> 4, 4);
        EXPECT_EQ(be.b[6] >> 4, 4);
        // The variant is the top two bits of byte 8, binary 10, and a single byte has the same
        // place in both forms.
        EXPECT_EQ(le.b[8] >> 6, 2);
        EXPECT_EQ(be.b[8] >> 6, 2);
    }
}
