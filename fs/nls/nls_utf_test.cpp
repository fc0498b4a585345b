// UTF-8, UTF-32 and UTF-16 conversions on malformed and edge input:
// overlong forms, encoded surrogates, values past U+10FFFF, truncated
// sequences, output that does not fit, and stray surrogates.
#include <gtest/gtest.h>
#include <tovra/nls.h>
#include <tovra/errno.h>

namespace {

int decode(std::initializer_list<int> bytes, unicode_t *u)
{
    u8 buf[8] = {};
    int n = 0;
    for (int b : bytes)
        buf[n++] = (u8)b;
    return utf8_to_utf32(buf, n, u);
}

} // namespace

TEST(nls_utf, utf8_to_utf32_table)
{
    struct row {
        std::initializer_list<int> in;
        int ret;
        unicode_t u;
    } rows[] = {
        {{0x41}, 1, 0x41},
        {{0x7F}, 1, 0x7F},
        {{0xC2, 0x80}, 2, 0x80},
        {{0xDF, 0xBF}, 2, 0x7FF},
        {{0xE2, 0x82, 0xAC}, 3, 0x20AC},
        {{0xEF, 0xBF, 0xBF}, 3, 0xFFFF},
        {{0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 4, 0x10FFFF},
        {{0xC0, 0x80}, -1, 0},                  // overlong U+0000
        {{0xC1, 0xBF}, -1, 0},                  // overlong U+007F
        {{0xE0, 0x9F, 0xBF}, -1, 0},            // overlong U+07FF
        {{0xF0, 0x8F, 0xBF, 0xBF}, -1, 0},      // overlong U+FFFF
        {{0xED, 0xA0, 0x80}, -1, 0},            // encoded high surrogate
        {{0xED, 0xBF, 0xBF}, -1, 0},            // encoded low surrogate
        {{0xF4, 0x90, 0x80, 0x80}, -1, 0},      // U+110000
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, -1, 0},    // five bytes
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, -1, 0},
        {{0xFE}, -1, 0},                        // no row
        {{0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, 0},
        {{0x80}, -1, 0},                        // continuation as lead
        {{0xC2}, -1, 0},                        // truncated
        {{0xE2, 0x82}, -1, 0},
        {{0xC2, 0x41}, -1, 0},                  // not a continuation
        {{0xE2, 0xC2, 0xAC}, -1, 0},
    };
    for (const row &r : rows) {
        unicode_t u = 0xDEAD;
        int ret = decode(r.in, &u);
        EXPECT_EQ(ret, r.ret) << "lead " << std::hex << *r.in.begin();
        if (r.ret > 0)
            EXPECT_EQ(u, r.u);
        else
            EXPECT_EQ(u, 0xDEADu) << "nothing stored on failure";
    }
}

TEST(nls_utf, utf32_to_utf8_room_and_validity)
{
    u8 buf[8] = {};
    EXPECT_EQ(utf32_to_utf8(0x20AC, buf, 2), -1);
    EXPECT_EQ(utf32_to_utf8(0x20AC, buf, 3), 3);
    EXPECT_EQ(buf[0], 0xE2);
    EXPECT_EQ(buf[1], 0x82);
    EXPECT_EQ(buf[2], 0xAC);
    EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 4), 0);
    EXPECT_EQ(utf32_to_utf8(0xD800, buf, 8), -1);
    EXPECT_EQ(utf32_to_utf8(0xDFFF, buf, 8), -1);
    EXPECT_EQ(utf32_to_utf8(0x110000, buf, 8), -1);
    EXPECT_EQ(utf32_to_utf8(0x41, buf, 0), -1);
    // Every valid point survives the round trip, at its shortest length.
    for (unicode_t u = 1; u <= 0x10FFFF; u += (u < 0x800 ? 1 : 97)) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        int n = utf32_to_utf8(u, buf, 8);
        int want = u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        ASSERT_EQ(n, want) << u;
        unicode_t back = 0;
        ASSERT_EQ(utf8_to_utf32(buf, n, &back), n) << u;
        ASSERT_EQ(back, u);
    }
}

TEST(nls_utf, utf8s_to_utf16s)
{
    const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80, 0};
    wchar16_t out[4] = {0x1111, 0x1111, 0x1111, 0x1111};
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, out, 1), 0);
    EXPECT_EQ(out[0], 0x1111) << "a pair that does not fit is not begun";
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, out, 2), 2);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_BIG_ENDIAN, out, 2), 2);
    EXPECT_EQ(out[0], 0x3DD8);
    EXPECT_EQ(out[1], 0x00DE);

    const u8 mixed[] = {'a', 0xC3, 0xA9, 'b', 0, 'c'};
    EXPECT_EQ(utf8s_to_utf16s(mixed, 6, UTF16_LITTLE_ENDIAN, out, 4), 3) << "stops at NUL";
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 'b');
    EXPECT_EQ(utf8s_to_utf16s(mixed, 2, UTF16_HOST_ENDIAN, out, 4), -EINVAL)
        << "a sequence cut by the input length";
    const u8 bad[] = {'x', 0xC0, 0x80};
    EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, out, 4), -EINVAL);
    EXPECT_EQ(utf8s_to_utf16s(mixed, 6, UTF16_HOST_ENDIAN, out, 0), 0);
}

TEST(nls_utf, utf16s_to_utf8s)
{
    u8 out[16] = {};
    const wchar16_t lone_low[] = {0xDC00, 'A'};
    EXPECT_EQ(utf16s_to_utf8s(lone_low, 2, UTF16_HOST_ENDIAN, out, 16), 1);
    EXPECT_EQ(out[0], 'A');
    const wchar16_t lone_high[] = {0xD800, 'B', 0xD83D};
    EXPECT_EQ(utf16s_to_utf8s(lone_high, 3, UTF16_HOST_ENDIAN, out, 16), 1)
        << "unpaired high skipped, a high one at the end stops";
    EXPECT_EQ(out[0], 'B');
    const wchar16_t pair[] = {0xD83D, 0xDE00, 0x20AC, 0};
    EXPECT_EQ(utf16s_to_utf8s(pair, 4, UTF16_HOST_ENDIAN, out, 16), 7);
    const u8 want[] = {0xF0, 0x9F, 0x98, 0x80, 0xE2, 0x82, 0xAC};
    EXPECT_EQ(__builtin_memcmp(out, want, 7), 0);
    const wchar16_t swapped[] = {0x3DD8, 0x00DE};
    EXPECT_EQ(utf16s_to_utf8s(swapped, 2, UTF16_BIG_ENDIAN, out, 16), 4);
    EXPECT_EQ(__builtin_memcmp(out, want, 4), 0);
    // The pair does not fit in 3 bytes and is skipped; the euro sign fits.
    EXPECT_EQ(utf16s_to_utf8s(pair, 3, UTF16_HOST_ENDIAN, out, 3), 3);
    EXPECT_EQ(__builtin_memcmp(out, want + 4, 3), 0);
    const wchar16_t stop[] = {'a', 0, 'b'};
    EXPECT_EQ(utf16s_to_utf8s(stop, 3, UTF16_HOST_ENDIAN, out, 16), 1);
}
