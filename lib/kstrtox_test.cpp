#include <gtest/gtest.h>
#include <random>
#include <string>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>

namespace {

template <typename T>
struct conv_case {
    const char *s;
    unsigned int base;
    int rv;
    T value;
};

// Runs each case and checks the result; on error the output must be untouched.
template <typename T>
void run_cases(int (*fn)(const char *, unsigned int, T *), const char *name,
               std::initializer_list<conv_case<T>> cases)
{
    const T sentinel = (T)0x5a;
    for (const auto &c : cases) {
        T v = sentinel;
        int rv = fn(c.s, c.base, &v);
        EXPECT_EQ(rv, c.rv) << name << "(\"" << c.s << "\", " << c.base << ")";
        if (c.rv == 0)
            EXPECT_EQ(v, c.value) << name << "(\"" << c.s << "\", " << c.base << ")";
        else
            EXPECT_EQ(v, sentinel) << name << " stored on error for \"" << c.s << "\"";
    }
}

} // namespace

TEST(fmt_kstrtox, unsigned_64)
{
    run_cases<unsigned long long>(kstrtoull, "kstrtoull", {
        { "0", 10, 0, 0 },
        { "18446744073709551615", 10, 0, ~0ULL },
        { "18446744073709551616", 10, -ERANGE, 0 },
        { "99999999999999999999", 10, -ERANGE, 0 },
        { "0xffffffffffffffff", 0, 0, ~0ULL },
        { "0x10000000000000000", 0, -ERANGE, 0 },
        { "1777777777777777777777", 8, 0, ~0ULL },
        { "2000000000000000000000", 8, -ERANGE, 0 },
        { "0x10", 0, 0, 16 },
        { "0X1f", 0, 0, 31 },
        { "010", 0, 0, 8 },
        { "0", 0, 0, 0 },
        { "0x", 0, -EINVAL, 0 },            // octal "0", then 'x' is extra
        { "0x", 16, -EINVAL, 0 },
        { "0xg", 0, -EINVAL, 0 },
        { "ff", 16, 0, 255 },
        { "0xFf", 16, 0, 255 },
        { "19", 8, -EINVAL, 0 },
        { "101", 2, 0, 5 },
        { "+7", 10, 0, 7 },
        { "42\n", 10, 0, 42 },
        { "42\n\n", 10, -EINVAL, 0 },
        { "42 ", 10, -EINVAL, 0 },
        { " 42", 10, -EINVAL, 0 },
        { "", 10, -EINVAL, 0 },
        { "\n", 10, -EINVAL, 0 },
        { "+", 10, -EINVAL, 0 },
        { "++1", 10, -EINVAL, 0 },
        { "-1", 10, -EINVAL, 0 },
    });
}

TEST(fmt_kstrtox, signed_64)
{
    run_cases<long long>(kstrtoll, "kstrtoll", {
        { "9223372036854775807", 10, 0, LLONG_MAX },
        { "9223372036854775808", 10, -ERANGE, 0 },
        { "-9223372036854775808", 10, 0, LLONG_MIN },
        { "-9223372036854775809", 10, -ERANGE, 0 },
        { "-18446744073709551615", 10, -ERANGE, 0 },
        { "-18446744073709551616", 10, -ERANGE, 0 },
        { "-0", 10, -ERANGE, 0 },           // a signed zero is refused
        { "-0x0", 0, -ERANGE, 0 },
        { "0", 10, 0, 0 },
        { "-0x10", 0, 0, -16 },
        { "+5", 10, 0, 5 },
        { "-5\n", 10, 0, -5 },
        { "-", 10, -EINVAL, 0 },
        { "--1", 10, -EINVAL, 0 },
        { "-+1", 10, -EINVAL, 0 },
        { "+-1", 10, -EINVAL, 0 },
    });
}

TEST(fmt_kstrtox, narrow_types)
{
    const std::initializer_list<conv_case<unsigned int>> u32_cases = {
        { "4294967295", 10, 0, 4294967295u },
        { "4294967296", 10, -ERANGE, 0 },
        { "0xffffffff", 0, 0, 0xffffffffu },
        { "42\n", 10, 0, 42 },
        { "42 ", 10, -EINVAL, 0 },
        { "+7", 10, 0, 7 },
        { "", 10, -EINVAL, 0 },
    };
    run_cases<unsigned int>(kstrtouint, "kstrtouint", u32_cases);
    run_cases<unsigned long>(_kstrtoul, "kstrtoul", {
        { "4294967295", 10, 0, 4294967295ul },
        { "4294967296", 10, -ERANGE, 0 },
    });

    const std::initializer_list<conv_case<int>> s32_cases = {
        { "-2147483648", 10, 0, INT_MIN },
        { "2147483647", 10, 0, INT_MAX },
        { "2147483648", 10, -ERANGE, 0 },
        { "-2147483649", 10, -ERANGE, 0 },
        { "4294967295", 10, -ERANGE, 0 },
        { "-0", 10, -ERANGE, 0 },
    };
    run_cases<int>(kstrtoint, "kstrtoint", s32_cases);
    run_cases<long>(_kstrtol, "kstrtol", {
        { "-2147483648", 10, 0, LONG_MIN },
        { "2147483648", 10, -ERANGE, 0 },
    });

    run_cases<u16>(kstrtou16, "kstrtou16", {
        { "65535", 10, 0, 65535 },
        { "65536", 10, -ERANGE, 0 },
        { "0xffff", 0, 0, 0xffff },
    });
    run_cases<s16>(kstrtos16, "kstrtos16", {
        { "-32768", 10, 0, -32768 },
        { "32767", 10, 0, 32767 },
        { "32768", 10, -ERANGE, 0 },
        { "-32769", 10, -ERANGE, 0 },
        { "-0", 10, -ERANGE, 0 },
    });
    run_cases<u8>(kstrtou8, "kstrtou8", {
        { "255", 10, 0, 255 },
        { "256", 10, -ERANGE, 0 },
        { "-1", 10, -EINVAL, 0 },
    });
    run_cases<s8>(kstrtos8, "kstrtos8", {
        { "-128", 10, 0, -128 },
        { "127", 10, 0, 127 },
        { "128", 10, -ERANGE, 0 },
        { "-129", 10, -ERANGE, 0 },
        { "-0", 10, -ERANGE, 0 },
    });
}

TEST(fmt_kstrtox, round_trip_in_every_base)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 5000; i++) {
        unsigned long long v = rng() >> (rng() % 64);
        char text[40];
        const struct { const char *fmt; unsigned int base; } forms[] = {
            { "%llu", 10 }, { "%llx", 16 }, { "%#llx", 0 }, { "%llo", 8 }, { "%#llo", 0 },
        };
        for (const auto &f : forms) {
            snprintf(text, sizeof(text), f.fmt, v);
            unsigned long long got = 0;
            ASSERT_EQ(kstrtoull(text, f.base, &got), 0) << text;
            ASSERT_EQ(got, v) << text;
        }
        long long sv = (long long)((i & 1) ? 0ULL - v : v);
        snprintf(text, sizeof(text), "%lld", sv);
        long long sgot = 0;
        ASSERT_EQ(kstrtoll(text, 10, &sgot), 0) << text;
        ASSERT_EQ(sgot, sv);
    }
}

TEST(fmt_kstrtox, from_user_copies_a_bounded_text)
{
    u8 v8 = 0;
    // Eleven bytes: only the first ten are read, so the 'X' is never seen.
    EXPECT_EQ(kstrtou8_from_user(as_user_ptr("0000000255X"), 11, 10, &v8), 0);
    EXPECT_EQ(v8, 255);

    unsigned long long v64 = 0;
    std::string bin = "+" + std::string(64, '1') + "\n";     // 66 bytes
    EXPECT_EQ(kstrtoull_from_user(as_user_ptr((bin + "junk").c_str()), bin.size() + 4, 2, &v64), 0);
    EXPECT_EQ(v64, ~0ULL);

    int vi = 0;
    EXPECT_EQ(kstrtoint_from_user(as_user_ptr("-12\n"), 4, 10, &vi), 0);
    EXPECT_EQ(vi, -12);
    EXPECT_EQ(kstrtoint_from_user(as_user_ptr("123"), 2, 10, &vi), 0);   // the count bounds the text
    EXPECT_EQ(vi, 12);

    host_user_fault_countdown = 1;
    vi = 99;
    EXPECT_EQ(kstrtoint_from_user(as_user_ptr("12"), 2, 10, &vi), -EFAULT);
    EXPECT_EQ(vi, 99);
    host_user_fault_countdown = -1;
}

TEST(fmt_kstrtox, lenient_converters)
{
    struct {
        const char *s;
        unsigned int base;
        unsigned long long value;
        int used;
    } cases[] = {
        { "0x", 0, 0, 1 },
        { "012", 0, 10, 3 },
        { "0x1fz", 0, 31, 4 },
        { "ff", 16, 255, 2 },
        { "0xff", 16, 255, 4 },
        { "089", 0, 0, 1 },
        { " 5", 10, 0, 0 },
        { "", 10, 0, 0 },
        { "18446744073709551617", 10, 1, 20 },     // wraps silently
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(simple_strtoull(c.s, &end, c.base), c.value) << c.s;
        EXPECT_EQ(end - c.s, c.used) << c.s;
    }

    char *end;
    EXPECT_EQ(simple_strtol("-12abc", &end, 10), -12);
    EXPECT_EQ(*end, 'a');
    EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
    EXPECT_EQ(simple_strtoul("4294967297", nullptr, 10), 1ul);
    EXPECT_EQ(simple_strtol("+5", &end, 10), 0);            // no '+' accepted
    EXPECT_EQ(*end, '+');
}
