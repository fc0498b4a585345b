#include <gtest/gtest.h>
#include <stdlib.h>
#include "host_doubles.h"
#include <tovra/random.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

namespace {

rnd_state warmed(rnd_state s)
{
    for (int i = 0; i < 10; i++)
        prandom_u32_state(&s);
    return s;
}

bool same(const rnd_state &a, const rnd_state &b)
{
    return a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3 && a.s4 == b.s4;
}

// The host has one per-CPU copy; make CPU 0 the only possible one.
struct one_cpu {
    one_cpu()
    {
        for (unsigned c = 0; c < NR_CPUS; c++)
            set_cpu_possible(c, c == 0);
    }
    ~one_cpu() { host_random_bytes_hook = nullptr; }
};

TEST(prandom, same_seed_same_sequence)
{
    rnd_state a = { 12345, 67890, 13579, 24680 }, b = a, c = { 12346, 67890, 13579, 24680 };
    int differ = 0;
    for (int i = 0; i < 1000; i++) {
        u32 x = prandom_u32_state(&a);
        ASSERT_EQ(x, prandom_u32_state(&b)) << i;
        differ += x != prandom_u32_state(&c);
    }
    EXPECT_GT(differ, 990);

    // The bytes form takes one output per four bytes, low byte first, and
    // one more for a partial group; it writes nothing past the end.
    for (size_t n = 0; n <= 9; n++) {
        rnd_state s1 = { 99, 999, 9999, 99999 }, s2 = s1;
        u8 buf[16];
        memset(buf, 0xee, sizeof(buf));
        prandom_bytes_state(&s1, buf, n);
        u8 want[16];
        for (size_t i = 0; i < n; i += 4) {
            u32 r = prandom_u32_state(&s2);
            memcpy(want + i, &r, 4);
        }
        EXPECT_EQ(0, memcmp(buf, want, n)) << n;
        EXPECT_EQ(buf[n], 0xee) << n;
        EXPECT_TRUE(same(s1, s2)) << "outputs consumed for n=" << n;
    }
}

// From the smallest allowed seeds the components never lose all their
// significant bits, and the output bits are balanced.
TEST(prandom, components_stay_alive_and_bits_balance)
{
    rnd_state s = { 2, 8, 16, 128 };
    int ones[32] = {};
    const int steps = 100000;
    for (int i = 0; i < steps; i++) {
        u32 x = prandom_u32_state(&s);
        ASSERT_TRUE((s.s1 & ~1u) && (s.s2 & ~7u) && (s.s3 & ~15u) && (s.s4 & ~127u)) << i;
        if (i >= 1000)
            for (int b = 0; b < 32; b++)
                ones[b] += (x >> b) & 1;
    }
    for (int b = 0; b < 32; b++)
        EXPECT_NEAR(ones[b], (steps - 1000) / 2, (steps - 1000) / 50) << "bit " << b;
}

TEST(prandom, seeding_keeps_the_minimums)
{
    one_cpu cpus;
    rnd_state &st = per_cpu(net_rand_state, 0);
    st = { 0x1234, 100, 200, 300 };
    rnd_state want = warmed({ 2, 100, 200, 300 });    // 0x1234 ^ 0x1234 = 0 is raised to 2
    prandom_seed(0x1234);
    EXPECT_TRUE(same(st, want));

    // A full reseed from an all-zero pool raises every component.
    EXPECT_TRUE(__prandom_reseed(true));
    EXPECT_TRUE(same(st, warmed({ 2, 8, 16, 128 })));
}

bool nested_result;

TEST(prandom, full_reseed_runs_once_unless_late_and_skips_when_busy)
{
    one_cpu cpus;
    rnd_state &st = per_cpu(net_rand_state, 0);
    host_random_bytes_hook = [](void *buf, int n) {
        static const u32 words[4] = { 1000, 2000, 3000, 4000 };
        memcpy(buf, words, n);
    };
    __prandom_reseed(false);    // the start-up reseed, if no test did it yet
    st = { 5, 50, 500, 5000 };
    EXPECT_FALSE(__prandom_reseed(false));
    EXPECT_TRUE(same(st, (rnd_state){ 5, 50, 500, 5000 }));
    prandom_reseed_late();
    EXPECT_TRUE(same(st, warmed({ 1000, 2000, 3000, 4000 })));

    // A reseed that starts while another holds the lock returns at once.
    host_random_bytes_hook = [](void *buf, int n) {
        nested_result = __prandom_reseed(true);
        memset(buf, 0, n);
    };
    nested_result = true;
    EXPECT_TRUE(__prandom_reseed(true));
    EXPECT_FALSE(nested_result);
}

TEST(prandom, reseed_interval_is_40_to_79_seconds)
{
    one_cpu cpus;
    unsigned long lo = ~0ul, hi = 0;
    for (int i = 0; i < 2000; i++) {
        unsigned long d = prandom::reseed_tick();
        ASSERT_GE(d, 40ul * HZ);
        ASSERT_LE(d, 79ul * HZ);
        ASSERT_EQ(d % HZ, 0ul);
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    EXPECT_EQ(lo, 40ul * HZ);
    EXPECT_EQ(hi, 79ul * HZ);
}

} // namespace
