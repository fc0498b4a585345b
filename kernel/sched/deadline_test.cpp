#include <gtest/gtest.h>
#include <random>
#include "u128.h"
#include "deadline.h"

namespace {

// r is floor(runtime * 2^20 / period): r * period <= runtime << 20 < (r + 1) * period.
bool is_exact_ratio(u64 r, u64 period, u64 runtime)
{
    u128 scaled = shl_128({ 0, runtime }, 20);
    u128 lower = mul_64x64(r, period);
    u128 upper = add_128(lower, { 0, period });
    return !less_128(scaled, lower) && less_128(scaled, upper);
}

TEST(dl_bandwidth, ratio_is_exact_for_any_reservation)
{
    const struct { u64 period, runtime, ratio; } cases[] = {
        { 1000000000, 950000000, 996147 },       // the default real-time share
        { 100000000, 10000000, 104857 },
        { 1024, 1024, 1 << 20 },
        { 7, 0, 0 },
        { 0, 5, 0 },
        { 5, ~0ULL, 1 << 20 },                   // unlimited
        // Run times from 2^44 ns on: shifting first would wrap to a tiny share.
        { 1ULL << 44, 1ULL << 44, 1 << 20 },
        { (1ULL << 45) + 2, (1ULL << 44) + 1, 1 << 19 },
        { (1ULL << 45) + 3, (1ULL << 44) + 1, (1 << 19) - 1 },
        { 0x7fffffffffffffffULL, 0x7fffffffffffffffULL, 1 << 20 },
        { 1ULL << 63, 1ULL << 62, 1 << 19 },
        { 1, 1ULL << 43, 1ULL << 63 },
        { 1, 1ULL << 44, ~0ULL },                // does not fit: saturates
        { 3, ~0ULL - 1, ~0ULL },
    };
    for (auto c : cases)
        EXPECT_EQ(to_ratio(c.period, c.runtime), c.ratio)
            << "period " << c.period << " runtime " << c.runtime;

    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; i++) {
        u64 period = rng() >> (rng() % 64);
        u64 runtime = rng() >> (rng() % 64);
        if (!period || runtime == ~0ULL || (runtime / period) >> 44)
            continue;
        u64 r = to_ratio(period, runtime);
        ASSERT_TRUE(is_exact_ratio(r, period, runtime))
            << "period " << period << " runtime " << runtime << " gave " << r;
    }
}

TEST(dl_bandwidth, admission_refuses_just_past_the_capacity)
{
    const u64 bw = 996147;
    const struct { unsigned cpus; u64 total, old_bw, new_bw; bool fits; } cases[] = {
        { 1, 0, 0, bw, true },
        { 1, 0, 0, bw + 1, false },
        { 4, 3 * bw, 0, bw, true },
        { 4, 3 * bw, 0, bw + 1, false },
        { 4, 4 * bw, bw, bw, true },             // the same reservation again
        { 4, 4 * bw, bw, bw + 1, false },
        { 4, 4 * bw, bw, 0, true },
        { 0, 0, 0, 1, false },
        { 2, 2 * bw, 0, ~0ULL, false },          // the sum would wrap
        { 1, 0, 0, ~0ULL, false },
        // A root domain rebuilt under running deadline tasks counts less
        // than they hold: the old bandwidth leaves at most all of it.
        { 1, bw / 2, bw, bw, true },
        { 4, 0, bw, 0, true },
    };
    for (auto c : cases)
        EXPECT_EQ(dl_admission::fits(bw, c.cpus, c.total, c.old_bw, c.new_bw), c.fits)
            << "cpus " << c.cpus << " total " << c.total << " old " << c.old_bw << " new " << c.new_bw;
    EXPECT_TRUE(dl_admission::fits(~0ULL, 1, ~0ULL - 1, 0, ~0ULL));    // unlimited
    EXPECT_TRUE(dl_admission::fits(1ULL << 62, 8, 1ULL << 62, 0, 1ULL << 63));  // capacity past 2^64
}

TEST(dl_bandwidth, whole_cpu_reservation_of_hours_is_refused)
{
    // Run time = deadline = 2^44 ns asks for a whole CPU; more than the
    // default 95 % per CPU.
    u64 r = to_ratio(1ULL << 44, 1ULL << 44);
    EXPECT_FALSE(dl_admission::fits(to_ratio(1000000000, 950000000), 1, 0, 0, r));
}

TEST(dl_overflow, wakeup_keeps_the_instance_only_within_the_rate)
{
    const u64 ms = 1000000, now = 5000 * ms;
    const struct { u64 dl_runtime, dl_period; s64 runtime; u64 deadline; bool overflow; } cases[] = {
        // 8 ms left with 10 ms to go exceeds 10/100; with 90 ms to go it fits.
        { 10 * ms, 100 * ms, 8 * (s64)ms, now + 10 * ms, true },
        { 10 * ms, 100 * ms, 8 * (s64)ms, now + 90 * ms, false },
        { 10 * ms, 100 * ms, 10 * (s64)ms, now + 100 * ms, false },   // exactly the rate
        { 10 * ms, 100 * ms, 0, now + 1 * ms, false },
        { 10 * ms, 100 * ms, -5 * (s64)ms, now + 1 * ms, false },
        // Periods and times of hours: the microsecond products pass 2^64
        // and a wrapped comparison gives the opposite answer.
        { 1ULL << 50, 1ULL << 52, (s64)(1ULL << 50), now + (1ULL << 51), true },
        { 1ULL << 50, 1ULL << 52, (s64)(1ULL << 49), now + (1ULL << 52), false },
        { 1ULL << 40, 1ULL << 62, (s64)(1ULL << 60), now + (1ULL << 62), true },
    };
    for (auto c : cases)
        EXPECT_EQ(dl_arith::entity_overflow(c.dl_runtime, c.dl_period, c.runtime, c.deadline, now),
                  c.overflow)
            << "runtime " << c.dl_runtime << " period " << c.dl_period << " left " << c.runtime
            << " deadline in " << c.deadline - now;

    // Against the exact 128-bit comparison, across the clock's wrap too.
    std::mt19937_64 rng(25);
    for (int i = 0; i < 20000; i++) {
        u64 period = rng() >> (rng() % 64), dl_runtime = rng() >> (rng() % 64);
        s64 runtime = (s64)(rng() >> (1 + rng() % 63));
        u64 t_now = rng(), to_go = rng() >> (1 + rng() % 63);
        u128 left = mul_64x64(period >> 10, (u64)runtime >> 10);
        u128 right = mul_64x64(to_go >> 10, dl_runtime >> 10);
        bool want = runtime > 0 && less_128(right, left);
        ASSERT_EQ(dl_arith::entity_overflow(dl_runtime, period, runtime, t_now + to_go, t_now), want)
            << "runtime " << dl_runtime << " period " << period << " left " << runtime
            << " to go " << to_go;
    }
}

}  // namespace
