#include <gtest/gtest.h>
#include <tovra/string.h>
#include "clocksource_calc.h"

namespace {

struct mult_shift_case {
    const char *what;
    u32 from, to, maxsec;
    u32 mult, shift;
};

// Worked by hand: the shift is the largest for which maxsec seconds of
// input times mult stay within 64 bits (and mult within 32).
const mult_shift_case mult_shift_cases[] = {
    // 600 s at 1 GHz need 40 bits of cycles: 24 remain, 2^23 < 2^24.
    { "1 GHz", 1000000000, 1000000000, 600, 1u << 23, 23 },
    // 838.1 ns a cycle: the largest power of two keeping 838.1 * 2^s
    // below 2^32 is 2^22.
    { "PIT", 1193182, 1000000000, 3149, 3515225674u, 22 },
    // 279.4 ns a cycle: 2^23.
    { "PM timer", 3579545, 1000000000, 4, 2343484437u, 23 },
    // 30517.6 ns a cycle: 2^17, and 2^17 * 10^9 / 2^15 is exact.
    { "32 kHz", 32768, 1000000000, 114688, 4000000000u, 17 },
    // A ratio above 2^31 leaves no fraction bit: shift 0 with its own factor.
    { "no fraction bit", 1, 3000000000u, 1, 3000000000u, 0 },
};

TEST(clocksource_calc, mult_shift_takes_the_most_precise_factor_that_fits)
{
    for (const auto &c : mult_shift_cases) {
        u32 mult = 0, shift = 0;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        EXPECT_EQ(mult, c.mult) << c.what;
        EXPECT_EQ(shift, c.shift) << c.what;
        // maxsec seconds of cycles still convert without overflow.
        u64 cycles = (u64)c.maxsec * c.from;
        EXPECT_LE(cycles, ~0ULL / mult) << c.what;
    }
}

TEST(clocksource_calc, max_nsecs_limits_cycles_by_the_factor_and_the_mask)
{
    struct {
        const char *what;
        u32 mult, shift, maxadj;
        u64 mask, max_ns;
    } cases[] = {
        // mult + maxadj < 2^24: 2^(62-23) cycles at (mult - maxadj) >> 23.
        { "1 GHz, 64 bits", 1u << 23, 23, 922746, ~0ULL, (1ULL << 16) * (8388608 - 922746) },
        // The 24-bit mask is the shorter limit.
        { "1 GHz, 24 bits", 1u << 23, 23, 922746, 0xffffff, (0xffffffULL * (8388608 - 922746)) >> 23 },
        // jiffies: 2^(62-30) cycles, cut to the 32-bit mask.
        { "jiffies", 1024000000, 8, 112640000, 0xffffffff, (0xffffffffULL * 911360000) >> 8 },
        // A factor and allowance summing past 32 bits shorten the span
        // instead of wrapping to a tiny sum.
        { "sum past 32 bits", 0xf0000000u, 30, 0x1a666666, ~0ULL,
          ((1ULL << 30) * (0xf0000000ULL - 0x1a666666)) >> 30 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(clocks_calc_max_nsecs(c.mult, c.shift, c.maxadj, c.mask), c.max_ns) << c.what;
}

TEST(clocksource_calc, updatefreq_sets_factors_allowance_and_idle_limit)
{
    // A 32-bit PIT-rate counter: 3149 s of span, factors as computed above.
    struct clocksource pit = {};
    pit.mask = 0xffffffff;
    __clocksource_updatefreq_scale(&pit, 1, 1193182);
    EXPECT_EQ(pit.mult, 3515225674u);
    EXPECT_EQ(pit.shift, 22u);
    EXPECT_EQ(pit.maxadj, 386674824u);      // 11 %
    u64 max_ns = clocks_calc_max_nsecs(pit.mult, pit.shift, pit.maxadj, pit.mask);
    EXPECT_EQ(pit.max_idle_ns, max_ns - max_ns / 8);

    // A 64-bit counter is limited to 600 s; kHz scale gives the same factor.
    struct clocksource tsc = {}, tsc_khz = {};
    tsc.mask = tsc_khz.mask = ~0ULL;
    __clocksource_updatefreq_scale(&tsc, 1, 2000000000);
    __clocksource_updatefreq_scale(&tsc_khz, 1000, 2000000);
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 2000000000, 1000000000, 600);
    EXPECT_EQ(tsc.mult, mult);
    EXPECT_EQ(tsc.shift, shift);
    EXPECT_EQ(tsc_khz.mult, mult);
    EXPECT_EQ(tsc_khz.shift, shift);

    // A 32 kHz counter's factor 4e9 plus 11 % overflows: halved once.
    struct clocksource slow = {};
    slow.mask = 0xffffffff;
    __clocksource_updatefreq_scale(&slow, 1, 32768);
    EXPECT_EQ(slow.mult, 2000000000u);
    EXPECT_EQ(slow.shift, 16u);
    EXPECT_EQ(slow.maxadj, 220000000u);

    // No frequency: nothing computed (and no division by zero).
    struct clocksource none = {};
    none.mask = 0xffffffff;
    none.mult = 7;
    __clocksource_updatefreq_scale(&none, 1, 0);
    EXPECT_EQ(none.mult, 7u);
}

// A 16-bit counter whose value the test sets; 1 cycle = 4 ns.
struct fake_cc {
    struct cyclecounter cc;
    u64 now;
};

fake_cc *fake_of(const struct cyclecounter *cc) { return (fake_cc *)cc; }

cycle_t fake_read(const struct cyclecounter *cc)
{
    return fake_of(cc)->now & 0xffff;
}

TEST(clocksource_calc, timecounter_extends_a_wrapping_counter)
{
    fake_cc f = { { fake_read, 0xffff, 4 << 8, 8 }, 0xfff0 };
    struct timecounter tc;
    timecounter_init(&tc, &f.cc, 1000);
    EXPECT_EQ(tc.cycle_last, 0xfff0u);
    f.now = 0xfff0 + 0x20;    // wraps past 0xffff
    EXPECT_EQ(timecounter_read(&tc), 1000u + 0x20 * 4);
    f.now += 0x8000;
    EXPECT_EQ(timecounter_read(&tc), 1000u + (0x20 + 0x8000) * 4);
}

TEST(clocksource_calc, cyc2time_takes_old_stamps_as_the_past)
{
    fake_cc f = { { fake_read, 0xffff, 4 << 8, 8 }, 0x0010 };
    struct timecounter tc;
    timecounter_init(&tc, &f.cc, 1000000);
    // Slightly older than the last read, across the wrap: before nsec.
    EXPECT_EQ(timecounter_cyc2time(&tc, 0xfff0), 1000000u - 0x20 * 4);
    EXPECT_EQ(timecounter_cyc2time(&tc, 0x0008), 1000000u - 8 * 4);
    // Newer: after it.
    EXPECT_EQ(timecounter_cyc2time(&tc, 0x0110), 1000000u + 0x100 * 4);
}

TEST(clocksource_calc, refined_jiffies_follow_the_tick_source_rate)
{
    // PIT: 4773 cycles a tick; 63996 / 256 ticks a second; 4000250 ns a tick.
    EXPECT_EQ(clocksource_calc::refined_jiffies_mult(1193182), 4000250u << 8);
    // A source ticking exactly at HZ keeps the nominal tick.
    EXPECT_EQ(clocksource_calc::refined_jiffies_mult(1000000), 4000000u << 8);
    // No whole cycle per tick: no factor.
    EXPECT_EQ(clocksource_calc::refined_jiffies_mult(124), 0u);
}

TEST(clocksource_calc, sysfs_names_are_one_to_31_bytes)
{
    struct {
        const char *in;
        size_t count;
        ssize_t ret;
        const char *name;
    } cases[] = {
        { "hpet\n", 5, 4, "hpet" },
        { "hpet", 4, 4, "hpet" },
        { "123456789012345678901234567890\n", 31, 30, "123456789012345678901234567890" },
        { "1234567890123456789012345678901", 31, 31, "1234567890123456789012345678901" },
        { "1234567890123456789012345678901\n", 32, -EINVAL, nullptr },
        { "", 0, -EINVAL, nullptr },
        { "\n", 1, 0, "" },
    };
    for (const auto &c : cases) {
        char dst[CS_NAME_LEN];
        memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(clocksource_calc::sysfs_get_uname(c.in, dst, c.count), c.ret) << c.in;
        if (c.name) {
            EXPECT_STREQ(dst, c.name) << c.in;
        }
    }
}

} // namespace
