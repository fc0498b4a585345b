/*
 * Checks comparing, bounded copying, searching, splitting, trimming and byte scanning on small
 * inputs with known answers. Pointer results are compared with an exact offset into the input, so
 * finding the right character in the wrong place fails. Functions that modify their argument get a
 * writable local array, not a literal. The last test goes through alignments, lengths and
 * positions exhaustively, because memchr_inv changes method with each of them.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include <tovra/string.h>
#include <tovra/errno.h>

// Reduces a comparison result to -1, 0 or 1, so the table need not state exact differences.
static int sign(int v) { return (v > 0) - (v < 0); }

TEST(string, case_insensitive_compares)
{
    struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        { "Hello", "hELLO", 5, 0 },
        { "abc", "ABD", 3, -1 },
        { "abd", "ABC", 3, 1 },
        { "abcX", "ABCy", 3, 0 },   // difference beyond n
        { "ab", "abc", 3, -1 },     // shorter string sorts first
        { "x", "y", 0, 0 },         // n = 0 compares nothing
        { "\xc9t\xe9", "\xe9T\xc9", 3, 0 }, // Latin-1 letters fold too
        { "\x80", "\x7f", 1, 1 },   // bytes compare unsigned
    };
    for (auto &c : cases) {
        EXPECT_EQ(sign(strncasecmp(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b << " " << c.n;
        EXPECT_EQ(sign(strnicmp(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b;
        // strcasecmp has no bound, so it can share the expected sign only where n covers both
        // strings. "abcX" against "ABCy" is left out, as it is equal only within its first 3
        // characters.
        if (c.n >= 3 && c.n >= strlen(c.a) && c.n >= strlen(c.b)) {
            EXPECT_EQ(sign(strcasecmp(c.a, c.b)), c.sign) << c.a << " " << c.b;
        }
    }
    // The result is the difference of the folded characters.
    EXPECT_EQ(strcasecmp("a", "C"), 'a' - 'c');
}

TEST(string, bounded_copy_and_append)
{
    char buf[4];
    memset(buf, 'x', sizeof(buf));
    // The return value is the source length, not the 3 characters stored; 6 against a size of 4
    // reveals the cut.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    EXPECT_EQ(strlcpy(buf, "zz", 0), 2u);
    EXPECT_EQ(buf[0], 'q');     // size 0 writes nothing

    char cat[8] = "ab";
    // 2 + 8 = 10 is the length wanted, while 8 bytes hold only 7 characters and the NUL.
    EXPECT_EQ(strlcat(cat, "cdefghij", sizeof(cat)), 10u);
    EXPECT_STREQ(cat, "abcdefg");
    // The room is just the NUL's byte, so nothing is added, but the result still counts the
    // character: 7 + 1 = 8.
    EXPECT_EQ(strlcat(cat, "x", sizeof(cat)), 8u);   // already full
    EXPECT_STREQ(cat, "abcdefg");
    char cat2[8] = "";
    EXPECT_EQ(strlcat(cat2, "12", sizeof(cat2)), 2u);
    EXPECT_STREQ(cat2, "12");
}

TEST(string, search_functions)
{
    const char *s = "a,b;c";
    EXPECT_EQ(strnchr(s, 5, ';'), s + 3);
    // The ';' is at offset 3, the first character outside a count of 3.
    EXPECT_EQ(strnchr(s, 3, ';'), nullptr);
    EXPECT_EQ(strnchr("ab\0;", 4, ';'), nullptr);   // stops at the NUL
    const char *r = "abcabc";
    EXPECT_EQ(strrchr(r, 'b'), r + 4);
    EXPECT_EQ(strrchr(r, 'z'), nullptr);
    EXPECT_EQ(strrchr(r, '\0'), r + 6);
    EXPECT_EQ(strspn("aabbc", "ab"), 4u);
    EXPECT_EQ(strspn("", "ab"), 0u);
    EXPECT_EQ(strcspn("xyz,1", ",;"), 3u);
    EXPECT_EQ(strcspn("xyz", ",;"), 3u);
    EXPECT_EQ(strpbrk(s, ";,"), s + 1);
    EXPECT_EQ(strpbrk(s, "xy"), nullptr);
}

TEST(string, strnstr_stays_within_len_and_string)
{
    const char *h = "hello world";
    EXPECT_EQ(strnstr(h, "world", 11), h + 6);
    EXPECT_EQ(strnstr(h, "world", 10), nullptr);   // not wholly within len
    EXPECT_EQ(strnstr(h, "", 0), h);
    EXPECT_EQ(strnstr(h, "lo", 5), h + 3);
    EXPECT_EQ(strnstr(h, "xyz", 11), nullptr);

    // A len beyond the haystack's NUL must not search past it.
    const char block[] = "ab\0x";
    // sizeof(block) is 5, so the length reaches the 'x' behind the first NUL.
    EXPECT_EQ(strnstr(block, "x", sizeof(block)), nullptr);
}

TEST(string, strsep_splits_in_place)
{
    // An array, since strsep writes a NUL over each delimiter it finds.
    char text[] = "a,,b;c";
    char *p = text;
    std::vector<std::string> parts;
    while (char *tok = strsep(&p, ",;"))
        parts.push_back(tok);
    EXPECT_EQ(parts, (std::vector<std::string>{ "a", "", "b", "c" }));
    EXPECT_EQ(p, nullptr);
    // A finished cursor stays null, so calling again is harmless and ends a loop like the one
    // above.
    EXPECT_EQ(strsep(&p, ","), nullptr);
}

TEST(string, spaces_and_trimming)
{
    struct {
        const char *in, *out;
    } cases[] = {
        { "  x  ", "x" }, { "", "" }, { "   ", "" }, { "\t a b \n", "a b" }, { "z", "z" },
    };
    for (auto &c : cases) {
        char buf[32];
        // strim writes its terminator into the string, so each case is copied to a writable buffer
        // first.
        strcpy(buf, c.in);
        EXPECT_STREQ(strim(buf), c.out) << '"' << c.in << '"';
    }
    const char *t = " \t\nq ";
    EXPECT_EQ(skip_spaces(t), t + 3);
}

TEST(string, sysfs_streq_allows_one_newline)
{
    struct {
        const char *a, *b;
        bool eq;
    } cases[] = {
        { "on", "on", true },     { "on", "on\n", true },  { "on\n", "on", true },
        { "on", "on\n\n", false }, { "on\n", "on\n", true }, { "on", "off", false },
        { "o", "on", false },     { "", "\n", true },      { "on", "on ", false },
    };
    for (auto &c : cases)
        EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;
}

TEST(string, strtobool_reads_first_character)
{
    struct {
        const char *s;
        int ret;
        bool val;
    } cases[] = {
        { "1", 0, true }, { "y", 0, true }, { "Yes", 0, true }, { "0", 0, false },
        { "n", 0, false }, { "No", 0, false }, { "on", -EINVAL, false }, { "", -EINVAL, false },
        { "true", -EINVAL, false },
    };
    for (auto &c : cases) {
        // Starts as the opposite of the expected value, so a success that stores nothing is
        // noticed, and a failure must leave it unchanged.
        bool v = !c.val;
        EXPECT_EQ(strtobool(c.s, &v), c.ret) << c.s;
        if (c.ret == 0)
            EXPECT_EQ(v, c.val) << c.s;
        else
            EXPECT_EQ(v, !c.val) << "result stored on failure: " << c.s;
    }
}

TEST(string, memcmp_is_unsigned)
{
    EXPECT_GT(memcmp("\x80", "\x7f", 1), 0);
    EXPECT_LT(memcmp("ab\x01", "ab\xff", 3), 0);
    EXPECT_EQ(memcmp("abc", "abd", 2), 0);
    EXPECT_EQ(memcmp("x", "y", 0), 0);
}

// Every alignment and length around the 8-byte path, every position of the
// odd byte, against a plain byte scan.
TEST(string, memchr_inv_matches_byte_scan)
{
    // With the buffer aligned to 8, off is the real misalignment of the start. The highest index
    // used is 7 + 64 = 71.
    alignas(8) unsigned char buf[96];
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; len <= 64; len++) {
            // -1 stands for no odd byte. len is cast because comparing -1 with an unsigned value
            // would make it huge and skip the loop.
            for (long bad = -1; bad < (long)len; bad++) {
                memset(buf, 0x5a, sizeof(buf));
                if (bad >= 0)
                    buf[off + bad] = 0x5b;
                buf[off + len] = 0;   // just past the range: never reported
                void *want = bad >= 0 ? buf + off + bad : nullptr;
                ASSERT_EQ(memchr_inv(buf + off, 0x5a, len), want)
                    << "off=" << off << " len=" << len << " bad=" << bad;
            }
        }
    }
    memset(buf, 0, sizeof(buf));
    // 0x100 has a low byte of 0, which matches the zeroed buffer.
    EXPECT_EQ(memchr_inv(buf, 0x100, sizeof(buf)), nullptr);   // only the low byte counts
}
