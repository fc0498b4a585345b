/*
 * Checks the fixed-point arithmetic of the load averages and of the per-CPU load indices on the
 * host, without a run queue. Results are compared with floating-point powers, with the same work
 * done one step at a time, and with values worked out by hand. Where rounding makes exact equality
 * impossible, the tolerance is derived from the number of roundings, so a change in the rounding
 * of the tested code needs these bounds worked out again. The functions get local arrays, except
 * in the get_avenrun case, which borrows the global averages and puts them back.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <tovra/string.h>
#include "loadavg.h"

namespace {

const unsigned long kFactors[] = { LOADAVG_EXP_1, LOADAVG_EXP_5, LOADAVG_EXP_15 };

// Repeated rounding to nearest stops moving once one sample's step is below
// half a unit: a constant load is reached to within this many units.
unsigned long stuck_band(unsigned long factor)
{
    // In units of 1/2048 this gives 1024 / 164 = 6 for the 1-minute factor, 1024 / 34 = 30 for the
    // 5-minute one and 1024 / 11 = 93 for the 15-minute one.
    return (LOADAVG_ONE / 2) / (LOADAVG_ONE - factor);
}

double exact_pow(unsigned long factor, unsigned long n)
{
    // Multiplies n times in double without rounding to units in between, as the reference for
    // factor_pow. The result is scaled by LOADAVG_ONE to compare directly.
    double r = 1.0;
    for (unsigned long i = 0; i < n; i++)
        r *= (double)factor / LOADAVG_ONE;
    return r * LOADAVG_ONE;
}

unsigned long distance(unsigned long a, unsigned long b)
{
    // The operands are unsigned, so the smaller is subtracted from the larger; a plain a - b could
    // wrap.
    return a > b ? a - b : b - a;
}

// A step from `from` to `to` that passes target (landing on it is fine).
bool crosses(unsigned long from, unsigned long to, unsigned long target)
{
    // Starting on the target is never a crossing; the distance check next to each use catches a
    // value that leaves its target.
    return (from < target && to > target) || (from > target && to < target);
}

TEST(loadavg, sample_approaches_a_constant_load_and_never_passes_it)
{
    // 5000 tasks: products of a 32-bit long would wrap from about 1,024 tasks on.
    const long targets[] = { 0, 1, 3, 5000 };
    const long starts[] = { 0, 1, 2, 40, 5000 };
    for (unsigned long f : kFactors)
        for (long target : targets)
            for (long start : starts) {
                unsigned long active = loadavg::active(target);
                unsigned long load = loadavg::active(start);
                // The slowest case is 5000 tasks at the 15-minute factor: 10,240,000 units shrink
                // by 2037/2048 a sample and need roughly 2,160 samples to come within 93 units.
                for (int i = 0; i < 3000; i++) {
                    unsigned long next = loadavg::sample(load, f, active);
                    // Not strictly less: inside the stuck band a sample leaves the load where it
                    // is.
                    ASSERT_LE(distance(next, active), distance(load, active))
                        << "factor " << f << " target " << target << " start " << start << " i " << i;
                    ASSERT_FALSE(crosses(load, next, active))
                        << "factor " << f << " target " << target << " start " << start << " i " << i;
                    load = next;
                }
                EXPECT_LE(distance(load, active), stuck_band(f))
                    << "factor " << f << " target " << target << " start " << start;
            }
}

TEST(loadavg, one_runnable_task_gives_about_0_63_after_a_minute)
{
    unsigned long load = 0;
    for (int i = 0; i < 12; i++)    // 12 samples of 5 s
        load = loadavg::sample(load, LOADAVG_EXP_1, loadavg::active(1));
    // Twelve samples leave about 1/e of the gap, so the load is near 1,295 of 2,048. The bounds
    // work out to 1269 and 1310.
    EXPECT_GE(load, 62 * LOADAVG_ONE / 100);
    EXPECT_LE(load, 64 * LOADAVG_ONE / 100);
}

TEST(loadavg, active_counts_only_a_positive_total)
{
    // A negative total must give 0; cast straight to unsigned it would become a huge load.
    EXPECT_EQ(loadavg::active(-3), 0UL);
    EXPECT_EQ(loadavg::active(0), 0UL);
    EXPECT_EQ(loadavg::active(2), 2 * LOADAVG_ONE);
    // One CPU at -2 uninterruptible, another with 3 runnable and 1 blocked.
    EXPECT_EQ(loadavg::active(-2 + 3 + 1), 2 * LOADAVG_ONE);
}

TEST(loadavg, factor_pow_matches_the_real_power)
{
    for (unsigned long f : kFactors) {
        EXPECT_EQ(loadavg::factor_pow(f, 0), LOADAVG_ONE) << f;
        EXPECT_EQ(loadavg::factor_pow(f, 1), f) << f;
        EXPECT_EQ(loadavg::factor_pow(f, 2), (f * f + LOADAVG_ONE / 2) >> LOADAVG_FRAC_BITS) << f;
        // Each squaring and each multiplication rounds, but below 3000 there are at most a dozen
        // of each, so one fixed tolerance of 8 units serves for every n.
        for (unsigned long n = 0; n < 3000; n++)
            ASSERT_NEAR((double)loadavg::factor_pow(f, n), exact_pow(f, n), 8.0)
                << "factor " << f << " n " << n;
        // Days without ticks: decays to nothing, without looping n times.
        EXPECT_EQ(loadavg::factor_pow(f, 0xffffffffUL), 0UL) << f;
    }
}

TEST(loadavg, sample_n_equals_n_single_samples_up_to_rounding)
{
    // Each value serves as start and as target, so rises, falls and loads already at their target
    // are all covered.
    const unsigned long loads[] = { 0, LOADAVG_ONE, 7 * LOADAVG_ONE + 100, 3000 * LOADAVG_ONE };
    for (unsigned long f : kFactors)
        for (unsigned long load : loads)
            for (unsigned long active : loads) {
                // factor^0 is LOADAVG_ONE, which gives active no weight and returns the load
                // unchanged.
                EXPECT_EQ(loadavg::sample_n(load, f, active, 0), load);
                unsigned long stepped = load;
                for (unsigned long n = 1; n < 400; n++) {
                    stepped = loadavg::sample(stepped, f, active);
                    unsigned long once = loadavg::sample_n(load, f, active, n);
                    if (n == 1) {
                        // One step must match exactly, since factor_pow returns the factor itself
                        // for n = 1.
                        ASSERT_EQ(once, stepped) << "factor " << f << " load " << load;
                    }
                    // The stuck band of the single steps, plus factor^n's error
                    // (8 units of ONE) over the distance covered.
                    unsigned long tol = stuck_band(f) + 1 +
                                        (unsigned long)((double)distance(load, active) * 8 / LOADAVG_ONE);
                    // Between 0 and 3000 tasks the second part of the tolerance is 3000 x 8 =
                    // 24,000 units, about 12 tasks.
                    ASSERT_LE(distance(once, stepped), tol)
                        << "factor " << f << " load " << load << " active " << active << " n " << n;
                }
            }
}

TEST(loadavg, samples_due_counts_missed_intervals)
{
    const unsigned long t = 100000;
    // Adding the grace of 10 ticks wraps to 5, so a plain comparison of now with the due time
    // would go wrong here.
    const unsigned long wrap = 0UL - 5;    // the sample stamp just before jiffies wraps
    const struct { unsigned long now, next, due; } cases[] = {
        { t - 1000, t, 0 },
        { t, t, 0 },
        { t + LOADAVG_GRACE - 1, t, 0 },
        { t + LOADAVG_GRACE, t, 1 },
        { t + LOADAVG_GRACE + LOADAVG_INTERVAL - 1, t, 1 },
        { t + LOADAVG_GRACE + LOADAVG_INTERVAL, t, 2 },
        // Ten minutes without ticks.
        { t + LOADAVG_GRACE + 600 * HZ, t, 1 + 600 * HZ / LOADAVG_INTERVAL },
        { wrap + LOADAVG_GRACE - 1, wrap, 0 },
        { wrap + LOADAVG_GRACE, wrap, 1 },
        { wrap + LOADAVG_GRACE + 3 * LOADAVG_INTERVAL, wrap, 4 },
    };
    // Holds for HZ = 250. The ten-minute case is then 150,000 / 1251 = 119 further intervals, 120
    // samples in all.
    EXPECT_EQ(LOADAVG_INTERVAL, 1251);
    for (const auto &c : cases)
        EXPECT_EQ(loadavg::samples_due(c.now, c.next), c.due) << "now " << c.now << " next " << c.next;
}

TEST(loadavg, update_takes_missed_samples_in_one_step)
{
    for (unsigned long samples : { 1UL, 2UL, 120UL }) {
        for (unsigned long active : { 0UL, 3 * LOADAVG_ONE }) {
            // Three different starting values, so that an average updated with another one's
            // factor shows up.
            unsigned long avg[3] = { LOADAVG_ONE, 2 * LOADAVG_ONE, 5 * LOADAVG_ONE };
            unsigned long want[3];
            for (int i = 0; i < 3; i++) {
                // Same order as in update(): one ordinary sample, then the rest in one step. Both
                // functions have their own tests above.
                want[i] = loadavg::sample(avg[i], kFactors[i], active);
                if (samples > 1)
                    want[i] = loadavg::sample_n(want[i], kFactors[i], active, samples - 1);
            }
            loadavg::update(avg, active, samples);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(avg[i], want[i]) << "samples " << samples << " active " << active << " i " << i;
        }
    }
    // Ten idle minutes from a load of 1: the 1-minute average is gone, the
    // others decayed by 120 factors.
    unsigned long avg[3] = { LOADAVG_ONE, LOADAVG_ONE, LOADAVG_ONE };
    // About 275 units should remain of the 5-minute average and 1,073 of the 15-minute one.
    loadavg::update(avg, 0, 120);
    EXPECT_LE(avg[0], 1UL);
    for (int i = 1; i < 3; i++)
        EXPECT_NEAR((double)avg[i], exact_pow(kFactors[i], 120), 9.0) << i;
}

TEST(loadavg, get_avenrun_adds_offset_then_shifts)
{
    // avenrun is a global. The checks below are EXPECTs, which do not leave the function, so the
    // copy back at the end is reached even after a failure.
    const unsigned long saved[3] = { avenrun[0], avenrun[1], avenrun[2] };
    avenrun[0] = 2048;
    avenrun[1] = 1295;
    avenrun[2] = 93;
    // The offset goes in before the shift: (93 + 10) << 5 = 3296, whereas shifting first would
    // give 2986.
    const struct { unsigned long offset; int shift; unsigned long want[3]; } cases[] = {
        { 0, 0, { 2048, 1295, 93 } },
        { 10, 0, { 2058, 1305, 103 } },          // what /proc/loadavg prints from
        { 0, 5, { 65536, 41440, 2976 } },        // 16 fraction bits for sysinfo
        { 10, 5, { 65856, 41760, 3296 } },
    };
    for (const auto &c : cases) {
        unsigned long loads[3];
        get_avenrun(loads, c.offset, c.shift);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(loads[i], c.want[i]) << "offset " << c.offset << " shift " << c.shift << " i " << i;
    }
    memcpy(avenrun, saved, sizeof(saved));
}

TEST(cpu_load, decay_table_is_the_per_tick_decay_raised_to_powers_of_two)
{
    for (int i = 0; i < CPU_LOAD_NR_IDX; i++) {
        double per_tick = (double)((1 << i) - 1) / (1 << i);
        double f = per_tick;
        // Squaring f after each column gives the decay over 1, 2, 4 ... 128 ticks. For index 2:
        // 0.75 x 128 = 96, then 0.5625 x 128 = 72, then 40.5, stored as 40. Row 0 starts from 0
        // and stays there.
        for (int j = 0; j < 8; j++, f *= f)
            EXPECT_EQ(cpu_load::decay_factor[i][j], (unsigned)std::floor(f * 128)) << "i " << i << " j " << j;
    }
}

TEST(cpu_load, decay_missed_edges)
{
    const unsigned long big = 1UL << 30;    // products need more than 32 bits
    // The cases sit on both sides of each zero_after limit. For index 1, 7 missed ticks give 1000
    // >> 7 = 7, while 8 give 0 although the shift alone would leave 3. With nothing missed even
    // index 0 keeps its load.
    const struct { unsigned long load, missed; int idx; unsigned long want; } cases[] = {
        { 1000, 0, 0, 1000 }, { 1000, 0, 1, 1000 }, { 1000, 0, 4, 1000 },
        { 1000, 1, 0, 0 },
        { 1000, 1, 1, 500 }, { 1000, 7, 1, 7 }, { 1000, 8, 1, 0 },
        { 1000, 1, 2, 750 }, { 1000, 3, 2, 421 },            // 1000 x 96/128 x 72/128, rounded down at each step
        { big, 31, 2, 103680 },                              // 2^30 x 96 x 72 x 40 x 12 x 1 / 128^5
        { 1UL << 24, 16, 2, (1UL << 24) / 128 }, { big, 32, 2, 0 },
        { 1000, 63, 3, 0 }, { big, 48, 3, 983040 },          // 2^30 x 15 x 1 / 128^2
        { 1000, 64, 3, 0 },
        { big, 1, 4, big / 128 * 120 },
        { big, 127, 4, 274935 },                             // 2^30 x 120 x 112 x 98 x 76 x 45 x 16 x 2 / 128^7
        { big, 64, 4, big / 128 * 2 },
        { big, 128, 4, 0 }, { big, 200, 4, 0 }, { big, ~0UL, 4, 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(cpu_load::decay_missed(c.load, c.missed, c.idx), c.want)
            << "load " << c.load << " missed " << c.missed << " idx " << c.idx;
}

TEST(cpu_load, decay_missed_follows_the_per_tick_decay)
{
    const unsigned long load = 1000000;
    for (int i = 1; i < CPU_LOAD_NR_IDX; i++) {
        double per_tick = (double)((1 << i) - 1) / (1 << i);
        double exact = load;
        for (unsigned long m = 1; m < cpu_load::zero_after[i]; m++) {
            exact *= per_tick;
            // Each set bit of m costs at most 1/128 of the load and one unit.
            unsigned long bits = __builtin_popcountl(m);
            unsigned long got = cpu_load::decay_missed(load, m, i);
            // The table entries and the shifts both round down, so the result can't exceed the
            // real decay.
            ASSERT_LE((double)got, exact) << "idx " << i << " missed " << m;
            // With 5 missed ticks two bits are set, which allows 1000000 x 2 / 128 + 2 = 15,627
            // below the real value.
            ASSERT_GE((double)got, exact - (double)load * bits / 128 - bits) << "idx " << i << " missed " << m;
        }
    }
}

TEST(cpu_load, update_reaches_a_constant_load_and_never_passes_it)
{
    // 400 tasks at the heaviest weight: the load itself needs 25 bits.
    const unsigned long targets[] = { 0, 1, 10, 1024, 400 * 88761UL };
    const unsigned long starts[] = { 0, 9, 11, 5000, 400 * 88761UL };
    for (unsigned long target : targets)
        for (unsigned long start : starts) {
            unsigned long load[CPU_LOAD_NR_IDX] = { start, start, start, start, start };
            for (int tick = 0; tick < 2000; tick++) {
                unsigned long before[CPU_LOAD_NR_IDX];
                // update() works in place, so the old indices are copied first to judge each step.
                memcpy(before, load, sizeof(load));
                cpu_load::update(load, target, 1);
                // Index 0 is left out because it takes the new load at once.
                for (int i = 1; i < CPU_LOAD_NR_IDX; i++) {
                    ASSERT_LE(distance(load[i], target), distance(before[i], target))
                        << "target " << target << " start " << start << " idx " << i;
                    ASSERT_FALSE(crosses(before[i], load[i], target))
                        << "target " << target << " start " << start << " idx " << i;
                }
            }
            // Exact, unlike the load averages, because increases round up. Index 4 at 9 with
            // target 10 gives (9 x 15 + 10 + 15) >> 4 = 10; without the added 15 it would stay at
            // 9.
            for (int i = 0; i < CPU_LOAD_NR_IDX; i++)
                EXPECT_EQ(load[i], target) << "target " << target << " start " << start << " idx " << i;
        }
}

TEST(cpu_load, missed_ticks_decay_like_idle_ticks)
{
    const unsigned long start = 1000000;
    for (unsigned long pending : { 1UL, 2UL, 3UL, 5UL, 8UL, 9UL, 17UL, 40UL, 100UL }) {
        unsigned long once[CPU_LOAD_NR_IDX] = { start, start, start, start, start };
        unsigned long ticked[CPU_LOAD_NR_IDX];
        memcpy(ticked, once, sizeof(once));
        // One call covers all pending ticks: pending - 1 decay through the table, then one
        // ordinary update towards 0. The loop below takes the same ticks singly.
        cpu_load::update(once, 0, pending);
        for (unsigned long t = 0; t < pending; t++)
            cpu_load::update(ticked, 0, 1);
        EXPECT_EQ(once[0], 0UL);
        // Halving is exact until the index counts as emptied.
        if (pending - 1 < cpu_load::zero_after[1])
            EXPECT_EQ(once[1], ticked[1]) << "pending " << pending;
        else
            EXPECT_EQ(once[1], 0UL) << "pending " << pending;
        // The tolerance allows 1/128 of the start and one unit per table step, plus 2^i for the
        // single ticks, whose rounding losses of under one unit each decay in turn and add up to
        // less than that.
        unsigned long bits = __builtin_popcountl(pending - 1);
        for (int i = 2; i < CPU_LOAD_NR_IDX; i++)
            EXPECT_LE(distance(once[i], ticked[i]), start * bits / 128 + bits + (1UL << i))
                << "pending " << pending << " idx " << i;
    }
    // Eight missed ticks empty index 1; 200 empty them all, and the new load counts.
    unsigned long load[CPU_LOAD_NR_IDX] = { 7, 4000, 4000, 4000, 4000 };
    // With 9 pending, 8 are missed and index 1 drops to 0 before the new load moves it: (0 + 100 +
    // 1) >> 1 = 50.
    cpu_load::update(load, 100, 9);
    EXPECT_EQ(load[1], (0 + 100 + 1) / 2UL);
    cpu_load::update(load, 0, 201);
    for (int i = 0; i < CPU_LOAD_NR_IDX; i++)
        EXPECT_EQ(load[i], 0UL) << "idx " << i;
}

} // namespace
