#include <gtest/gtest.h>
#include <random>
#include <tovra/math64.h>
#include <tovra/gcd.h>
#include <tovra/lcm.h>
#include <tovra/reciprocal_div.h>
#include <tovra/kernel.h>

namespace {

const u64 kMax = ~0ULL;

TEST(div64, unsigned_by_32bit_table)
{
    struct { u64 n; u32 d; } cases[] = {
        { 0, 1 }, { 1, 1 }, { kMax, 1 }, { kMax, 2 }, { kMax, 0xffffffffu },
        { 0xffffffffULL, 0xffffffffu }, { 0x100000000ULL, 0xffffffffu },
        { 0x1234567800000000ULL, 0x12345678u }, { 0x12345677ffffffffULL, 0x12345678u },
        { 1000000000ULL * 1000000007ULL + 5, 1000000007u }, { 5, 7 }, { 1ULL << 63, 3 },
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " / " << c.d);
        u64 a = c.n, b = c.n;
        u32 ra = do_div(a, c.d);
        u32 rb = __div64_32(&b, c.d);
        EXPECT_EQ(a, c.n / c.d);
        EXPECT_EQ(ra, c.n % c.d);
        EXPECT_EQ(b, c.n / c.d);
        EXPECT_EQ(rb, c.n % c.d);
        u32 r;
        EXPECT_EQ(div_u64_rem(c.n, c.d, &r), c.n / c.d);
        EXPECT_EQ(r, c.n % c.d);
        EXPECT_EQ(div_u64(c.n, c.d), c.n / c.d);
    }
}

TEST(div64, signed_rounds_toward_zero_and_remainder_follows_dividend)
{
    struct { s64 n; s32 d; s64 q; s32 r; } cases[] = {
        { -7, 2, -3, -1 }, { 7, -2, -3, 1 }, { -7, -2, 3, -1 }, { 7, 2, 3, 1 },
        { 0, -5, 0, 0 }, { S64_MIN, 1, S64_MIN, 0 }, { S64_MIN, S32_MIN, 1LL << 32, 0 },
        { S64_MAX, S32_MIN, -(S64_MAX / 0x80000000LL), (s32)(S64_MAX % 0x80000000LL) },
        { -1, S32_MAX, 0, -1 },
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " / " << c.d);
        s32 r = 12345;
        EXPECT_EQ(div_s64_rem(c.n, c.d, &r), c.q);
        EXPECT_EQ(r, c.r);
        EXPECT_EQ(div_s64(c.n, c.d), c.q);
    }
}

TEST(div64, by_64bit_divisor_table)
{
    struct { u64 n, d; } cases[] = {
        { kMax, (1ULL << 32) + 1 }, { kMax, kMax }, { kMax - 1, kMax }, { kMax, 1 },
        { kMax, 1ULL << 63 }, { (1ULL << 63) - 1, 1ULL << 63 }, { 0, 1ULL << 40 },
        { 0x123456789abcdef0ULL, 0x100000000ULL }, { 0x123456789abcdef0ULL, 0x123456789ULL },
        { (1ULL << 32) + 1, (1ULL << 32) + 1 }, { 1ULL << 32, (1ULL << 32) + 1 },
        { kMax, 3 }, { 10, 3 },
        // An estimate from both operands shifted alike was 2 too high here.
        { 14842484874513003959ULL, 6017924811ULL }, { kMax, 0x1ffffffffULL },
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " / " << c.d);
        u64 r = 12345;
        EXPECT_EQ(div64_u64_rem(c.n, c.d, &r), c.n / c.d);
        EXPECT_EQ(r, c.n % c.d);
        EXPECT_EQ(div64_u64(c.n, c.d), c.n / c.d);
    }
    EXPECT_EQ(div64_u64(kMax, (1ULL << 32) + 1), 0xffffffffULL);
}

TEST(div64, signed_64bit_divisor)
{
    struct { s64 n, d, q; } cases[] = {
        { -7, 2, -3 }, { 7, -2, -3 }, { -7, -2, 3 }, { S64_MIN, -1, S64_MIN },
        { S64_MIN, S64_MIN, 1 }, { S64_MAX, S64_MIN, 0 }, { S64_MIN, 1LL << 33, -(1LL << 30) },
        { -(1LL << 40) - 1, 1LL << 35, -32 },
    };
    for (auto c : cases)
        EXPECT_EQ(div64_s64(c.n, c.d), c.q) << c.n << " / " << c.d;
}

TEST(div64, random_against_compiler_division)
{
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; i++) {
        u64 n = rng() >> (rng() % 64);
        u64 d = rng() >> (rng() % 64);
        if (!d)
            d = 1;
        u64 r;
        ASSERT_EQ(div64_u64_rem(n, d, &r), n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d) << n << " / " << d;

        u32 d32 = (u32)d ? (u32)d : 1;
        u64 a = n;
        ASSERT_EQ(__div64_32(&a, d32), n % d32) << n << " / " << d32;
        ASSERT_EQ(a, n / d32);

        s64 sn = (s64)rng() >> (rng() % 64);
        s64 sd = (s64)rng() >> (rng() % 64);
        if (!sd)
            sd = -1;
        if (!(sn == S64_MIN && sd == -1)) {
            ASSERT_EQ(div64_s64(sn, sd), sn / sd) << sn << " / " << sd;
        }
    }
}

TEST(div64, iter_div_small_quotients)
{
    struct { u64 n; u32 d; } cases[] = {
        { 0, 1000000000u }, { 999999999, 1000000000u }, { 1000000000, 1000000000u },
        { 3999999999ULL, 1000000000u }, { (1ULL << 32) + 7, 1u << 31 },
    };
    for (auto c : cases) {
        u64 r = 1;
        EXPECT_EQ(iter_div_u64_rem(c.n, c.d, &r), c.n / c.d) << c.n;
        EXPECT_EQ(r, c.n % c.d) << c.n;
    }
}

TEST(arith, gcd_lcm_table)
{
    struct { unsigned long a, b, g, l; } cases[] = {
        { 0, 0, 0, 0 }, { 0, 5, 5, 5 }, { 5, 0, 5, 5 }, { 4, 6, 2, 12 }, { 6, 4, 2, 12 },
        { 17, 5, 1, 85 }, { 1, 1, 1, 1 }, { 0xffffffffUL, 1, 1, 0xffffffffUL },
        { 65536, 3 * 4096, 4096, 65536 * 3 }, { 1071, 462, 21, 23562 },
        { 65536, 98304, 32768, 196608 },    // the product overflows 32 bits
    };
    for (auto c : cases) {
        EXPECT_EQ(gcd(c.a, c.b), c.g) << c.a << "," << c.b;
        EXPECT_EQ(lcm(c.a, c.b), c.l) << c.a << "," << c.b;
    }
}

TEST(arith, int_sqrt_is_floor)
{
    struct { unsigned long x, r; } cases[] = {
        { 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 },
        { 0xfffe0001UL, 65535 }, { 0xfffe0000UL, 65534 }, { 0xffffffffUL, 65535 },
    };
    for (auto c : cases)
        EXPECT_EQ(int_sqrt(c.x), c.r) << c.x;

    std::mt19937 rng(7);
    for (int i = 0; i < 100000; i++) {
        unsigned long x = rng() >> (rng() % 32);
        unsigned long long r = int_sqrt(x);
        ASSERT_LE(r * r, x);
        ASSERT_GT((r + 1) * (r + 1), x);
    }
}

TEST(arith, reciprocal_divide_is_exact)
{
    struct reciprocal_value one = reciprocal_value(1);
    EXPECT_EQ(one.m, 1u);
    EXPECT_EQ(one.sh1, 0);
    EXPECT_EQ(one.sh2, 0);

    const u32 divisors[] = { 1, 2, 3, 7, 10, 641, 1u << 16, 0x7fffffffu, 0x80000000u,
                             0x80000001u, 0xfffffffeu, 0xffffffffu };
    const u32 edges[] = { 0, 1, 6, 7, 8, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu };
    std::mt19937 rng(3);
    for (u32 d : divisors) {
        struct reciprocal_value R = reciprocal_value(d);
        for (u32 a : edges)
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
        for (int i = 0; i < 20000; i++) {
            u32 a = rng();
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
        }
    }
    // Dividing by 7 across the whole 32-bit range, in steps that meet every
    // remainder.
    struct reciprocal_value seven = reciprocal_value(7);
    for (u64 a = 0; a <= 0xffffffffULL; a += 4099)
        ASSERT_EQ(reciprocal_divide((u32)a, seven), (u32)a / 7) << a;
}

} // namespace
