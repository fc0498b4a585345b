/*
 * Runs option strings through a token table, turns captured ranges into numbers and copies, and
 * matches wildcards, each from a table of inputs with expected results. Captures are ranges inside
 * the caller's string, so the tests keep that string alive while they look at them. Allocation
 * failure is simulated through host_alloc_fail_countdown, which is set back before the later
 * copies.
 */
#include <gtest/gtest.h>
#include <string>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/parser.h>
#include <tovra/slab.h>

namespace {

enum { opt_uid, opt_name, opt_mode, opt_pair, opt_pct, opt_short, opt_flag, opt_err };

// Row order matters: the first two share a prefix, and "uid=%s" gets only what "uid=%u" refused.
// The null pattern closes the table and yields opt_err.
const match_table_t tokens = {
    { opt_uid, "uid=%u" },
    { opt_name, "uid=%s" },
    { opt_mode, "mode=%o" },
    { opt_pair, "pair=%d:%x" },
    { opt_pct, "ratio=%d%%" },
    { opt_short, "tag=%3s" },
    { opt_flag, "ro" },
    { opt_err, nullptr },
};

// Built from both ends of the range, since a capture has no terminator of its own.
std::string text(const substring_t &s) { return std::string(s.from, s.to); }

} // namespace

TEST(fmt_parser, match_token_table)
{
    struct {
        const char *in;
        int token;
        // A null here means the capture is not compared; after a failed match its content carries
        // no meaning.
        const char *arg0;
        const char *arg1;
    } cases[] = {
        { "uid=1000", opt_uid, "1000", nullptr },
        { "uid=abc", opt_name, "abc", nullptr },
        { "uid=", opt_err, nullptr, nullptr },          // an empty %s fails
        { "uid=12x", opt_name, "12x", nullptr },        // %u then extra text fails
        { "mode=0755", opt_mode, "0755", nullptr },
        { "mode=9", opt_err, nullptr, nullptr },
        { "pair=-3:ff", opt_pair, "-3", "ff" },
        { "ratio=50%", opt_pct, "50", nullptr },
        { "ratio=50", opt_err, nullptr, nullptr },
        { "tag=abcdef", opt_err, nullptr, nullptr },    // "def" left over
        { "tag=ab", opt_short, "ab", nullptr },
        { "ro", opt_flag, nullptr, nullptr },
        { "rw", opt_err, nullptr, nullptr },
        { "", opt_err, nullptr, nullptr },
    };
    for (const auto &c : cases) {
        // match_token takes a writable char pointer, so each literal is copied first, and args
        // then points into this copy.
        std::string in = c.in;
        substring_t args[MAX_OPT_ARGS];
        EXPECT_EQ(match_token(in.data(), tokens, args), c.token) << c.in;
        if (c.arg0) {
            EXPECT_EQ(text(args[0]), c.arg0) << c.in;
        }
        if (c.arg1) {
            EXPECT_EQ(text(args[1]), c.arg1) << c.in;
        }
    }

    // Four specifiers exceed the capture limit, so row 1 cannot match even "1,2,3,4". Row 2 takes
    // three numbers but leaves ",4", and the closing row answers 0.
    const match_table_t too_many = { { 1, "%d,%d,%d,%d" }, { 2, "%d,%d,%d" }, { 0, nullptr } };
    std::string in = "1,2,3";
    substring_t args[MAX_OPT_ARGS];
    EXPECT_EQ(match_token(in.data(), too_many, args), 2);
    in = "1,2,3,4";
    EXPECT_EQ(match_token(in.data(), too_many, args), 0);
}

TEST(fmt_parser, converting_and_copying_captures)
{
    struct {
        const char *s;
        int (*fn)(substring_t *, int *);
        int rv;
        int value;
    } cases[] = {
        { "42", match_int, 0, 42 },
        { "0x10", match_int, 0, 16 },
        { "-5tail", match_int, 0, -5 },
        { "", match_int, -EINVAL, 0 },
        { "-", match_int, -EINVAL, 0 },
        { "755", match_octal, 0, 0755 },
        { "8", match_octal, -EINVAL, 0 },
        { "fF", match_hex, 0, 255 },
        { "g", match_hex, -EINVAL, 0 },
        // Every 32-bit pattern as before; past 32 bits, refused.
        { "4294967295", match_int, 0, -1 },
        { "-2147483648", match_int, 0, (int)0x80000000u },
        { "ffffffff", match_hex, 0, -1 },
        { "4294968296", match_int, -ERANGE, 0 },
        { "-2147483649", match_int, -ERANGE, 0 },
        { "100000000", match_hex, -ERANGE, 0 },
        { "99999999999999999999999", match_int, -ERANGE, 0 },
    };
    for (const auto &c : cases) {
        // The text goes on after the capture, so the converters have to respect its end pointer:
        // the empty capture must give -EINVAL in spite of what follows.
        std::string buf = std::string(c.s) + "NOTPART";
        substring_t sub = { buf.data(), buf.data() + strlen(c.s) };
        // A marker value that shows whether a failing conversion left the result alone.
        int v = 777;
        EXPECT_EQ(c.fn(&sub, &v), c.rv) << c.s;
        EXPECT_EQ(v, c.rv ? 777 : c.value) << c.s;
    }

    std::string buf = "12345";
    // The range stops before a further digit, so a copy that ran on would show up as 12345.
    substring_t sub = { buf.data(), buf.data() + 4 };
    int v;
    // Both calls below need memory, match_int for its temporary copy, and must report the failure
    // each in its own way.
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(match_int(&sub, &v), -ENOMEM);
    EXPECT_EQ(match_strdup(&sub), nullptr);
    host_alloc_fail_countdown = -1;

    // Filled without a terminator, so the string comparison holds only if match_strlcpy wrote one.
    char small[3] = { 'x', 'x', 'x' };
    EXPECT_EQ(match_strlcpy(small, &sub, sizeof(small)), 4u);
    EXPECT_STREQ(small, "12");
    // The returned length does not depend on the size, so a caller can measure a capture first.
    EXPECT_EQ(match_strlcpy(small, &sub, 0), 4u);
    char *dup = match_strdup(&sub);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "1234");
    kfree(dup);
}

TEST(fmt_parser, wildcards)
{
    struct {
        // Several rows need a restart: "*.c" on "a.b.c" first tries the earlier dot, fails on 'b'
        // and succeeds at the second. "a*b*c" on "abxbx" runs out of text without finding a 'c'.
        const char *pattern;
        const char *str;
        bool match;
    } cases[] = {
        { "*.c", "a.b.c", true },
        { "a?c", "ac", false },
        { "a?c", "abc", true },
        { "*", "", true },
        { "", "", true },
        { "", "a", false },
        { "a*", "a", true },
        { "a**", "a", false },
        { "*a*b", "xaaxb", true },
        { "*ab", "aab", true },
        { "a*b*c", "abxbxc", true },
        { "a*b*c", "abxbx", false },
        { "?", "", false },
        { "abc", "abcd", false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " vs " << c.str;
}
