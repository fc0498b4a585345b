#include <gtest/gtest.h>
#include <random>
#include <string>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ioport.h>

namespace {

// Formats into a roomy buffer and checks the result matches what was stored.
// Not declared printf-like: several formats here are deliberately invalid.
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, std::string(buf).size()) << "format " << f;
    return buf;
}

// Formats the same arguments at every buffer size up to the full length and
// checks each result: the full length returned, a NUL-terminated prefix of
// the full text stored, and nothing written past the size.
void check_all_sizes(const char *f, ...)
{
    char full[512];
    va_list ap;
    va_start(ap, f);
    int len = vsnprintf(full, sizeof(full), f, ap);
    va_end(ap);
    ASSERT_LT(len, 400);

    for (int size = 0; size <= len + 1; size++) {
        char buf[512];
        memset(buf, 'Z', sizeof(buf));
        va_start(ap, f);
        int n = vsnprintf(buf, (size_t)size, f, ap);
        va_end(ap);
        EXPECT_EQ(n, len) << f << " size " << size;
        if (size > 0) {
            int stored = size - 1 < len ? size - 1 : len;
            EXPECT_EQ(std::string(buf, (size_t)stored), std::string(full, (size_t)stored))
                << f << " size " << size;
            EXPECT_EQ(buf[stored], '\0') << f << " size " << size;
        }
        for (int i = size; i < (int)sizeof(buf); i++)
            ASSERT_EQ(buf[i], 'Z') << f << " wrote past size " << size << " at " << i;
    }
}

} // namespace

#define EXPECT_FMT(expect, ...) EXPECT_EQ(fmt(__VA_ARGS__), expect) << #__VA_ARGS__

TEST(fmt_vsprintf, integers_flags_width_precision)
{
    EXPECT_FMT("   42", "%5d", 42);
    EXPECT_FMT("42   |", "%-5d|", 42);
    EXPECT_FMT("-0042", "%05d", -42);
    EXPECT_FMT("+42", "%+d", 42);
    EXPECT_FMT(" 42", "% d", 42);
    EXPECT_FMT("+0", "%+d", 0);
    EXPECT_FMT("007", "%.3d", 7);
    EXPECT_FMT("  -007", "%6.3d", -7);
    EXPECT_FMT("100", "%2d", 100);
    EXPECT_FMT("42   ", "%-05d", 42);                  // left-justify wins over zero-pad
    EXPECT_FMT("-2147483648", "%d", INT_MIN);
    EXPECT_FMT("4294967295", "%u", -1);
    EXPECT_FMT("0x0", "%#x", 0);
    EXPECT_FMT("0", "%#o", 0);
    EXPECT_FMT("010", "%#o", 8);
    EXPECT_FMT("0XFF", "%#X", 255);
    EXPECT_FMT("0x00ff", "%#06x", 255);
    EXPECT_FMT("  0xff", "%#6x", 255);
    EXPECT_FMT("ffffffff", "%x", -1);
    EXPECT_FMT("37777777777", "%o", -1);
    EXPECT_FMT("-1", "%hhd", 0x1ff);
    EXPECT_FMT("255", "%hhu", -1);
    EXPECT_FMT("1", "%hu", 65537);
    EXPECT_FMT("-1", "%hd", 0xffff);
    EXPECT_FMT("-1", "%ld", -1L);
    EXPECT_FMT("4294967295", "%lu", -1L);
    EXPECT_FMT("-1", "%lld", -1LL);
    EXPECT_FMT("18446744073709551615", "%llu", ~0ULL);
    EXPECT_FMT("-9223372036854775808", "%lld", LLONG_MIN);
    EXPECT_FMT("ffffffffffffffff", "%llx", ~0ULL);
    EXPECT_FMT("1777777777777777777777", "%llo", ~0ULL);
    EXPECT_FMT("1 2", "%lld %d", 1LL, 2);               // 64-bit argument fetched whole
    EXPECT_FMT("-1 4294967295", "%zd %zu", (size_t)-1, (size_t)-1);
    EXPECT_FMT("-3", "%td", (ptrdiff_t)-3);
    EXPECT_FMT("-5", "%Ld", -5LL);
}

TEST(fmt_vsprintf, star_width_and_precision)
{
    EXPECT_FMT("42    |", "%*d|", -6, 42);
    EXPECT_FMT("    42", "%*d", 6, 42);
    EXPECT_FMT("     005", "%*.*d", 8, 3, 5);
    EXPECT_FMT("abc", "%.*s", -1, "abc");
    EXPECT_FMT("ab", "%.*s", 2, "abc");
    EXPECT_FMT("", "%.*s", 0, "abc");
    EXPECT_FMT("abc", "%.s", "abc");
    EXPECT_FMT("a  |", "%-*s|", 3, "a");
}

TEST(fmt_vsprintf, strings_chars_and_invalid_conversions)
{
    EXPECT_FMT("  abc", "%5s", "abc");
    EXPECT_FMT("abc  |", "%-5s|", "abc");
    EXPECT_FMT("ab", "%.2s", "abc");
    EXPECT_FMT("(null)", "%s", (char *)nullptr);
    EXPECT_FMT("(null)", "%s", (char *)4095);
    EXPECT_FMT("  x", "%3c", 'x');
    EXPECT_FMT("x  |", "%-3c|", 'x');
    EXPECT_FMT("%y", "%y");
    EXPECT_FMT("%y", "%5y");
    EXPECT_FMT("%", "%5%");
    EXPECT_FMT("100%", "100%%");
    EXPECT_FMT("a%", "a%");
    EXPECT_FMT("%y 7", "%-07y %d", 7);                 // no argument consumed by %y
}

TEST(fmt_vsprintf, percent_n_stores_nothing_and_consumes_its_argument)
{
    int target = 1234;
    int warns = host_warn_count;
    EXPECT_FMT("5", "%n%d", &target, 5);
    EXPECT_FMT("ab7", "ab%n%d", &target, 7);
    EXPECT_EQ(target, 1234);
    EXPECT_LE(host_warn_count, warns + 1);             // once per boot (another test may have used it)
}

TEST(fmt_vsprintf, truncation_and_sizes)
{
    char buf[16];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 0, "hello %d", 12345), 11);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(snprintf(nullptr, 0, "%s", "abc"), 3);

    EXPECT_EQ(snprintf(buf, 5, "hello world"), 11);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(scnprintf(buf, 5, "hello world"), 4);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(scnprintf(buf, 0, "hello world"), 0);
    EXPECT_EQ(scnprintf(buf, sizeof(buf), "hello"), 5);
    EXPECT_EQ(sprintf(buf, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(buf, "7-x");

    int warns = host_warn_count;
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "x"), 0);
    EXPECT_EQ(snprintf(buf, (size_t)-1, "x"), 0);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_LE(host_warn_count, warns + 1);
}

TEST(fmt_vsprintf, every_emitter_respects_the_size)
{
    u8 mac[6] = { 0, 1, 2, 3, 4, 5 };
    u8 bytes[8] = { 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4 };
    u8 ip6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    check_all_sizes("%5d|%-5d|%#08x|%.3s|%c|%llu", -12, 34, 0xab, "abcdef", 'q', ~0ULL);
    check_all_sizes("%p %#p %10p %p", (void *)0x1234, (void *)0x1234, (void *)0x1, nullptr);
    check_all_sizes("%pM|%pI4|%pI6c|%pi6", mac, bytes, ip6, ip6);
    check_all_sizes("%pS %pUb %20s", (void *)0xc0001000, ip6, "right");
}

TEST(fmt_vsprintf, decimal_conversion_matches_reference)
{
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; i++) {
        unsigned long long v = rng() >> (rng() % 64);
        char buf[32];
        snprintf(buf, sizeof(buf), "%llu", v);
        ASSERT_EQ(std::string(buf), std::to_string(v)) << v;
        snprintf(buf, sizeof(buf), "%lld", (long long)v);
        ASSERT_EQ(std::string(buf), std::to_string((long long)v)) << v;
    }
    // The edges of the reciprocal ranges and of each base-10000 group.
    for (unsigned long long v : { 9ULL, 10ULL, 99ULL, 999ULL, 1000ULL, 9999ULL, 10000ULL,
                                  99999999ULL, 100000000ULL, 4294967295ULL, 4294967296ULL,
                                  10000000000000000ULL, 281474976710656ULL, ~0ULL }) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%llu", v);
        EXPECT_EQ(std::string(buf), std::to_string(v));
    }
}

TEST(fmt_vsprintf, num_to_str)
{
    char buf[32];
    int n = num_to_str(buf, sizeof(buf), 1234567890123ULL);
    EXPECT_EQ(std::string(buf, (size_t)n), "1234567890123");
    EXPECT_EQ(num_to_str(buf, 5, 1234567890123ULL), 0);
    EXPECT_EQ(num_to_str(buf, 1, 7), 1);
    EXPECT_EQ(buf[0], '7');
    n = num_to_str(buf, 20, ~0ULL);
    EXPECT_EQ(std::string(buf, (size_t)n), "18446744073709551615");
}

TEST(fmt_vsprintf, plain_pointers)
{
    EXPECT_FMT("  (null)", "%p", nullptr);
    EXPECT_FMT("00001234", "%p", (void *)0x1234);
    EXPECT_FMT("0x00001234", "%#p", (void *)0x1234);
    EXPECT_FMT("    1234", "%8p", (void *)0x1234);
    EXPECT_FMT("00001234!", "%pQz9!", (void *)0x1234);   // unknown letters swallowed
    EXPECT_FMT("0xc0001000 0xc0001000", "%pS %ps", (void *)0xc0001000, (void *)0xc0001000);
    EXPECT_FMT("  0x10", "%6pS", (void *)0x10);
}

TEST(fmt_vsprintf, restricted_pointers)
{
    int saved = kptr_restrict;
    struct {
        int level;
        void *ptr;
        const char *expect;
    } cases[] = {
        { 0, (void *)0xc0102030, "c0102030" },
        { 0, nullptr, "00000000" },
        { 1, (void *)0xc0102030, "00000000" },          // no reader holds CAP_SYSLOG yet
        { 2, (void *)0xc0102030, "00000000" },
    };
    for (auto &c : cases) {
        kptr_restrict = c.level;
        EXPECT_EQ(fmt("%pK", c.ptr), c.expect) << "level " << c.level;
    }
    kptr_restrict = saved;
}

TEST(fmt_vsprintf, mac_and_uuid)
{
    u8 mac[6] = { 0, 1, 2, 3, 4, 5 };
    EXPECT_FMT("00:01:02:03:04:05", "%pM", mac);
    EXPECT_FMT("00-01-02-03-04-05", "%pMF", mac);
    EXPECT_FMT("05:04:03:02:01:00", "%pMR", mac);
    EXPECT_FMT("000102030405", "%pm", mac);
    EXPECT_FMT("050403020100", "%pmR", mac);
    EXPECT_FMT("   00:01:02:03:04:05", "%20pM", mac);

    u8 uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = (u8)(0xa0 + i);
    EXPECT_FMT("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "%pU", uuid);
    EXPECT_FMT("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", "%pUb", uuid);
    EXPECT_FMT("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF", "%pUB", uuid);
    EXPECT_FMT("a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf", "%pUl", uuid);
    EXPECT_FMT("A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF", "%pUL", uuid);
}

TEST(fmt_vsprintf, ipv4_and_ipv6_addresses)
{
    u8 v4[4] = { 192, 168, 0, 1 };
    EXPECT_FMT("192.168.0.1", "%pI4", v4);
    EXPECT_FMT("192.168.000.001", "%pi4", v4);
    EXPECT_FMT("1.0.168.192", "%pI4h", v4);
    EXPECT_FMT("192.168.0.1", "%pI4n", v4);

    struct {
        u8 addr[16];
        const char *compressed;
    } cases[] = {
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "::1" },
        { { 0 }, "::" },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4 }, "::ffff:1.2.3.4" },
        { { 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1 }, "1:0:0:1::1" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 }, "2001:db8:0:1::" },
        { { 0, 1, 0, 0x22, 3, 0x33, 0x44, 0x44, 0, 5, 0, 6, 0, 7, 0, 8 }, "1:22:333:4444:5:6:7:8" },
        { { 0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7 }, "1:0:2:3:4:5:6:7" },
        { { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1 }, "fe80::5efe:10.0.0.1" },
        { { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 10, 0, 0, 1 }, "fe80::200:5efe:10.0.0.1" },
    };
    for (auto &c : cases)
        EXPECT_EQ(fmt("%pI6c", c.addr), c.compressed) << c.compressed;

    u8 *a = cases[3].addr;
    EXPECT_FMT("0001:0000:0000:0001:0000:0000:0000:0001", "%pI6", a);
    EXPECT_FMT("00010000000000010000000000000001", "%pi6", a);
}

TEST(fmt_vsprintf, socket_addresses)
{
    // family (host order), port (network order), then the address fields.
    u8 sin[16] = { 2, 0, 0, 80, 10, 0, 0, 1 };
    EXPECT_FMT("10.0.0.1", "%pIS", sin);
    EXPECT_FMT("10.0.0.1:80", "%pISp", sin);
    EXPECT_FMT("010.000.000.001:80", "%piSp", sin);
    EXPECT_FMT("1.0.0.10:80", "%pISph", sin);

    u8 sin6[28] = { 10, 0, 0x1f, 0x90,             // port 8080
                    0xf1, 0x23, 0x45, 0x67,        // flow word: top 4 bits are not flow
                    0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                    5, 0, 0, 0 };                  // scope id 5
    EXPECT_FMT("fe80::1", "%pISc", sin6);
    EXPECT_FMT("[fe80::1]:8080", "%pISpc", sin6);
    EXPECT_FMT("[fe80::1]:8080/19088743%5", "%pISpfsc", sin6);
    EXPECT_FMT("[fe80:0000:0000:0000:0000:0000:0000:0001]%5", "%pISs", sin6);

    u8 other[16] = { 1, 0 };
    EXPECT_FMT("(invalid address)", "%pIS", other);

    // A huge width for the port must stay inside the local text.
    std::string wide = fmt("%300pISpfsc", sin6);
    EXPECT_EQ(wide.size(), 300u);
}

TEST(fmt_vsprintf, hex_buffers)
{
    u8 b[100];
    for (int i = 0; i < 100; i++)
        b[i] = (u8)i;
    EXPECT_FMT("", "%*ph", 0, b);
    EXPECT_FMT("00", "%ph", b);
    EXPECT_FMT("00 01 02 03", "%*ph", 4, b);
    EXPECT_FMT("00010203", "%*phN", 4, b);
    EXPECT_FMT("00:01:02:03", "%*phC", 4, b);
    EXPECT_FMT("00-01-02-03", "%*phD", 4, b);
    EXPECT_EQ(fmt("%*ph", 100, b).size(), 64u * 3 - 1);
    EXPECT_FMT("(null)", "%*ph", 4, (void *)16);

    // A short buffer keeps whole leading bytes, and the result counts only
    // what was stored: here '00 01 ' of which the NUL replaced the space.
    char buf[6];
    EXPECT_EQ(snprintf(buf, sizeof(buf), "%*ph", 4, b), 6);
    EXPECT_STREQ(buf, "00 01");
    EXPECT_EQ(snprintf(nullptr, 0, "%*ph", 4, b), 0);
}

// The hex emitter stores a byte only while both digits fit and a separator
// only while room remains; text around it is counted as usual.
TEST(fmt_vsprintf, hex_buffers_count_what_they_store_at_every_size)
{
    const u8 b[5] = { 0xde, 0xad, 0xbe, 0xef, 0x01 };
    const struct { const char *fmt; char sep; } forms[] = {
        { "%*ph", ' ' }, { "%*phN", 0 }, { "[%*phC]", ':' },
    };
    for (const auto &f : forms) {
        char full[64];
        int full_len = snprintf(full, sizeof(full), f.fmt, 5, b);
        ASSERT_EQ(full_len, (int)strlen(full));
        bool bracket = f.fmt[0] == '[';
        for (int size = 0; size <= full_len + 1; size++) {
            // The model: the position after the emitter, then the bracket.
            int pos = bracket ? 1 : 0;
            for (int i = 0; i < 5 && size - pos >= 2; i++) {
                pos += 2;
                if (f.sep && pos < size && i != 4)
                    pos++;
            }
            int want = pos + (bracket ? 1 : 0);
            char buf[64];
            memset(buf, 'Z', sizeof(buf));
            EXPECT_EQ(snprintf(buf, (size_t)size, f.fmt, 5, b), want) << f.fmt << " size " << size;
            if (size > 0) {
                int stored = want < size ? want : size - 1;
                EXPECT_EQ(std::string(buf, (size_t)stored), std::string(full, (size_t)stored))
                    << f.fmt << " size " << size;
                EXPECT_EQ(buf[stored], '\0') << f.fmt << " size " << size;
            }
            for (int i = size; i < (int)sizeof(buf); i++)
                ASSERT_EQ(buf[i], 'Z') << f.fmt << " wrote past size " << size;
        }
    }
}

TEST(fmt_vsprintf, wide_values_and_nested_formats)
{
    u64 features = 0x123456789abcdefULL;
    EXPECT_FMT("0x0123456789abcdef", "%pNF", &features);
    u64 phys = 0x1000;
    EXPECT_FMT("0x0000000000001000", "%pa", &phys);
    EXPECT_FMT("0x0000000000001000", "%pad", &phys);

    auto nested = [](char *buf, size_t size, const char *outer, const char *inner, ...) {
        va_list ap;
        va_start(ap, inner);
        struct va_format vaf = { inner, &ap };
        int n = snprintf(buf, size, outer, &vaf);
        va_end(ap);
        return n;
    };
    char buf[64];
    EXPECT_EQ(nested(buf, sizeof(buf), "<%pV>", "%d-%s", 5, "x"), 5);
    EXPECT_STREQ(buf, "<5-x>");
    EXPECT_EQ(nested(buf, 3, "<%pV>", "%d-%s", 5, "x"), 5);
    EXPECT_STREQ(buf, "<5");
    EXPECT_EQ(nested(buf, 1, "ab<%pV>", "%d-%s", 5, "x"), 7);
    EXPECT_STREQ(buf, "");
}

// Literal runs are scanned a word at a time: a '%' or the end at every
// position and alignment must still be found.
TEST(fmt_vsprintf, literal_runs_end_at_every_position)
{
    alignas(4) char fmtbuf[32];
    for (int off = 0; off < 4; off++) {
        for (int len = 0; len < 20; len++) {
            for (int pct = -1; pct < len; pct++) {
                char *f = fmtbuf + off;
                for (int i = 0; i < len; i++)
                    f[i] = (char)('a' + i);
                f[len] = '\0';
                std::string want(f, (size_t)len);
                if (pct >= 0) {
                    f[pct] = '%';
                    f[pct + 1] = pct + 1 < len ? 'd' : '\0';
                    want = std::string(f, (size_t)pct) + "7" +
                           (pct + 2 < len ? std::string(f + pct + 2) : std::string());
                    if (pct + 1 >= len)
                        want = std::string(f, (size_t)pct) + "%";
                }
                char out[64];
                int n = snprintf(out, sizeof(out), f, 7);
                EXPECT_EQ(std::string(out), want) << "off " << off << " len " << len << " pct " << pct;
                EXPECT_EQ(n, (int)want.size());
            }
        }
    }
}

namespace {

TEST(fmt_vsprintf, resources_decoded_and_raw)
{
    struct {
        resource_size_t start, end;
        unsigned long flags;
        const char *decoded, *raw;
    } cases[] = {
        { 0x3f8, 0x3ff, IORESOURCE_IO | IORESOURCE_BUSY, "[io  0x03f8-0x03ff]",
          "[io  0x03f8-0x03ff flags 0x80000100]" },
        { 0x60, 0x60, IORESOURCE_IO, "[io  0x0060]", "[io  0x0060 flags 0x100]" },
        { 0xa0000, 0xbffff, IORESOURCE_MEM, "[mem 0x000a0000-0x000bffff]",
          "[mem 0x000a0000-0x000bffff flags 0x200]" },
        { 0x100000000ULL, 0x1ffffffffULL,
          IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
              IORESOURCE_DISABLED,
          "[mem 0x100000000-0x1ffffffff 64bit pref window disabled]",
          "[mem 0x100000000-0x1ffffffff flags 0x10302200]" },
        { 9, 11, IORESOURCE_IRQ, "[irq 9-11]", "[irq 9-11 flags 0x400]" },
        { 4, 4, IORESOURCE_DMA, "[dma 4]", "[dma 4 flags 0x800]" },
        { 0, 0xff, IORESOURCE_BUS, "[bus 00-ff]", "[bus 00-ff flags 0x1000]" },
        // An unknown type does not decode its flags: they print raw.
        { 0x1000, 0x1fff, IORESOURCE_BUSY | IORESOURCE_PREFETCH, "[??? 0x00001000-0x00001fff flags 0x80002000]",
          "[??? 0x00001000-0x00001fff flags 0x80002000]" },
    };
    for (const auto &c : cases) {
        struct resource r = {};
        r.start = c.start;
        r.end = c.end;
        r.flags = c.flags;
        EXPECT_EQ(fmt("%pR", &r), c.decoded);
        EXPECT_EQ(fmt("%pr", &r), c.raw);
    }
    // The whole text obeys the conversion's width and precision.
    struct resource r = {};
    r.start = 0x60;
    r.end = 0x60;
    r.flags = IORESOURCE_IO;
    EXPECT_EQ(fmt("%15pR|", &r), "   [io  0x0060]|");
    EXPECT_EQ(fmt("%.4pR|", &r), "[io |");
    EXPECT_EQ(fmt("%pR", nullptr), "  (null)");   // as any null %p
    // The longest text fits the local buffer.
    struct resource big = {};
    big.start = 0xfffffffffffffff0ULL;
    big.end = ~0ULL;
    big.flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
                IORESOURCE_DISABLED;
    EXPECT_EQ(fmt("%pR", &big),
              "[mem 0xfffffffffffffff0-0xffffffffffffffff 64bit pref window disabled]");
    check_all_sizes("%pR", &big);
}

} // namespace
