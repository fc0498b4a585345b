#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>

TEST(fmt_cmdline, get_option)
{
    struct {
        const char *in;
        int rv;
        int value;
        const char *rest;
    } cases[] = {
        { "", 0, 0, "" },
        { "x", 0, 0, "x" },
        { "-", 0, 0, "-" },
        { "-x", 0, 0, "-x" },
        { "42", 1, 42, "" },
        { "42 x", 1, 42, " x" },
        { "0x10,5", 2, 16, "5" },
        { "010", 1, 8, "" },
        { "-7,", 2, -7, "" },
        { "3-5", 3, 3, "-5" },
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        char *p = text.data();
        int v = 12345;
        EXPECT_EQ(get_option(&p, &v), c.rv) << c.in;
        EXPECT_STREQ(p, c.rest) << c.in;
        EXPECT_EQ(v, c.rv ? c.value : 12345) << c.in;
    }
    char *none = nullptr;
    int v;
    EXPECT_EQ(get_option(&none, &v), 0);
}

TEST(fmt_cmdline, get_options_lists_and_ranges)
{
    struct {
        const char *in;
        int nints;
        std::vector<int> expect;     // ints[0] (the count) first
        const char *rest;
    } cases[] = {
        { "1,3-5,9", 10, { 5, 1, 3, 4, 5, 9 }, "" },
        { "1,2,3", 3, { 2, 1, 2 }, "3" },
        { "7", 10, { 1, 7 }, "" },
        { "", 10, { 0 }, "" },
        { "1,x", 10, { 1, 1 }, "x" },
        { "5-3,1", 10, { 0 }, "-3,1" },         // a bound below the start stops
        { "2-2", 10, { 1, 2 }, "" },
        { "-3--1", 10, { 3, -3, -2, -1 }, "" },
        { "1-1000", 4, { 3, 1, 2, 3 }, "1000" }, // cut at the end of the array
        { "0-2147483647", 3, { 2, 0, 1 }, "2147483647" },
        { "1,2 rest", 10, { 2, 1, 2 }, " rest" },
    };
    for (const auto &c : cases) {
        std::vector<int> ints((size_t)c.nints + 4, -99);
        const char *rest = get_options(c.in, c.nints, ints.data());
        EXPECT_STREQ(rest, c.rest) << c.in;
        for (size_t i = 0; i < c.expect.size(); i++)
            EXPECT_EQ(ints[i], c.expect[i]) << c.in << " index " << i;
        for (size_t i = (size_t)c.nints; i < ints.size(); i++)
            EXPECT_EQ(ints[i], -99) << c.in << " wrote past the array at " << i;
    }
}

TEST(fmt_cmdline, memparse_suffixes)
{
    struct {
        const char *in;
        unsigned long long value;
        int used;
    } cases[] = {
        { "64k", 65536, 3 },
        { "64K", 65536, 3 },
        { "2G", 2147483648ULL, 2 },
        { "3m", 3ULL << 20, 2 },
        { "16g", 16ULL << 30, 3 },
        { "0x10M", 16ULL << 20, 5 },
        { "100", 100, 3 },
        { "7T", 7, 1 },
        // A suffix without a number is no number: nothing is used.
        { "k", 0, 0 },
        { "M", 0, 0 },
        { "kitten", 0, 0 },
        { "garbage", 0, 0 },
        { "0k", 0, 2 },
        { "12kb", 12288, 3 },
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(memparse(c.in, &end), c.value) << c.in;
        EXPECT_EQ(end - c.in, c.used) << c.in;
    }
    EXPECT_EQ(memparse("1k", nullptr), 1024u);
}

TEST(fmt_cmdline, argv_split_words)
{
    struct {
        const char *in;
        std::vector<std::string> words;
    } cases[] = {
        { "  ls   -l ", { "ls", "-l" } },
        { "one", { "one" } },
        { "", {} },
        { " \t\n ", {} },
        { "a\tb\nc", { "a", "b", "c" } },
    };
    for (const auto &c : cases) {
        int argc = -1;
        char **argv = argv_split(GFP_KERNEL, c.in, &argc);
        ASSERT_NE(argv, nullptr) << c.in;
        ASSERT_EQ(argc, (int)c.words.size()) << c.in;
        for (int i = 0; i < argc; i++)
            EXPECT_EQ(std::string(argv[i]), c.words[(size_t)i]) << c.in;
        EXPECT_EQ(argv[argc], nullptr) << c.in;
        argv_free(argv);
    }
    argv_free(nullptr);
}

TEST(fmt_cmdline, argv_split_out_of_memory)
{
    for (int fail_at = 0; fail_at < 2; fail_at++) {
        host_alloc_fail_countdown = fail_at;
        int argc = -1;
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr) << fail_at;
        EXPECT_EQ(argc, -1);
        host_alloc_fail_countdown = -1;
    }
}
