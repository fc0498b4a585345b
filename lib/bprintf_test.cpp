#include <gtest/gtest.h>
#include <string>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>

namespace {

// Packs the arguments, renders them, and compares with formatting them
// directly, at a roomy size and at a size that truncates.
void check_round_trip(const char *fmt, ...)
{
    u32 bin[64];
    char direct[256], rendered[256];
    va_list a1, a2;
    va_start(a1, fmt);
    va_copy(a2, a1);
    int words = vbin_printf(bin, 64, fmt, a1);
    int len = vsnprintf(direct, sizeof(direct), fmt, a2);
    va_end(a2);
    va_end(a1);
    ASSERT_LE(words, 64) << fmt;
    EXPECT_EQ(bstr_printf(rendered, sizeof(rendered), fmt, bin), len) << fmt;
    EXPECT_STREQ(rendered, direct) << fmt;

    char small[8];
    EXPECT_EQ(bstr_printf(small, sizeof(small), fmt, bin), len) << fmt;
    EXPECT_EQ(std::string(small), std::string(direct).substr(0, sizeof(small) - 1)) << fmt;
}

} // namespace

TEST(fmt_bprintf, packed_layout)
{
    u32 bin[8];
    memset(bin, 0xee, sizeof(bin));
    EXPECT_EQ(bprintf(bin, 8, "%d %s %lld", 1, "ab", 2LL), 4);
    const u8 expect[] = { 1, 0, 0, 0, 'a', 'b', 0, 0xee, 2, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(memcmp(bin, expect, sizeof(expect)), 0);
    EXPECT_EQ(bin[4], 0xeeeeeeeeu);

    // Narrow values are aligned only to their own size.
    memset(bin, 0xee, sizeof(bin));
    EXPECT_EQ(bprintf(bin, 8, "%c%hd%hhu%d", 'x', (short)-2, (unsigned char)7, 9), 3);
    const u8 narrow[] = { 'x', 0xee, 0xfe, 0xff, 7, 0xee, 0xee, 0xee, 9, 0, 0, 0 };
    EXPECT_EQ(memcmp(bin, narrow, sizeof(narrow)), 0);

    // Strings that are not valid pointers are stored as "(null)"; the
    // compiler refuses a literal null for %s, so it comes through a variable.
    const char *volatile none = nullptr;
    EXPECT_EQ(bprintf(bin, 8, "%s", none), 2);
    EXPECT_STREQ((const char *)bin, "(null)");
}

TEST(fmt_bprintf, short_buffers_store_only_what_fits)
{
    u32 bin[8];
    memset(bin, 0xee, sizeof(bin));
    EXPECT_EQ(bprintf(bin, 0, "%d %s %lld", 1, "ab", 2LL), 4);
    EXPECT_EQ(bin[0], 0xeeeeeeeeu);

    EXPECT_EQ(bprintf(bin, 2, "%d %s %lld", 1, "abcd", 2LL), 5);
    EXPECT_EQ(bin[0], 1u);
    EXPECT_EQ(bin[1], 0xeeeeeeeeu);    // "abcd" and its NUL need more than the 4 bytes left
    EXPECT_EQ(bin[2], 0xeeeeeeeeu);
}

TEST(fmt_bprintf, renders_like_vsnprintf)
{
    u8 mac[6] = { 0, 1, 2, 3, 4, 5 };
    int dummy;
    check_round_trip("%ld", -1L);
    check_round_trip("%hhd %hhu %hd %hu", -3, 250, -300, 65000);
    check_round_trip("%d %u %x %#o", -5, 4000000000u, 0xbeef, 8);
    check_round_trip("%lld %llu %llx", LLONG_MIN, ~0ULL, 0x123456789abcULL);
    check_round_trip("%zd %zu %td", (size_t)-2, (size_t)7, (ptrdiff_t)-9);
    check_round_trip("[%c][%-3c][%3c]", 'a', 'b', 'c');
    check_round_trip("[%s][%.2s][%-6s][%6s]", "one", "two", "three", "four");
    check_round_trip("[%*d][%-*.*d][%.*s]", 6, 42, 8, 4, 7, -1, "all");
    check_round_trip("%p %pM %#p", (void *)0x1234, mac, (void *)0x10);
    check_round_trip("%% %y %n%d", &dummy, 5);
    check_round_trip("%s after %lld and %c", "string", -1LL, 'z');
}

TEST(fmt_bprintf, rejects_sizes_negative_as_int)
{
    u32 bin[4];
    char buf[8] = "keep";
    EXPECT_EQ(bprintf(bin, 4, "%d", 1), 1);
    EXPECT_EQ(bstr_printf(buf, (size_t)INT_MAX + 1, "%d", bin), 0);
    EXPECT_STREQ(buf, "keep");
}
