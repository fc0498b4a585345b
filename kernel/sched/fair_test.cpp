#include <gtest/gtest.h>
#include <random>
#include <cmath>
#include <vector>
#include "u128.h"
#include "fair.h"

namespace {

// Exact big-number check that m == floor(a * y^k) with y = 2^(-1/32):
// m^32 * 2^k <= a^32 < (m + 1)^32 * 2^k. Limbs of 16 bits in 64-bit words
// keep every product below 2^64.
using big = std::vector<u64>;

big mul(big x, u64 f)            // f < 2^40
{
    u64 carry = 0;
    for (u64 &l : x) {
        u64 v = l * f + carry;
        l = v & 0xffff;
        carry = v >> 16;
    }
    while (carry) {
        x.push_back(carry & 0xffff);
        carry >>= 16;
    }
    return x;
}

big pow32_shl(u64 a, unsigned k)
{
    big x{1};
    for (int i = 0; i < 32; i++)
        x = mul(x, a);
    for (; k >= 16; k -= 16)
        x = mul(x, 1u << 16);
    return mul(x, 1u << k);
}

int cmp(big x, big y)
{
    while (x.size() > 1 && !x.back()) x.pop_back();
    while (y.size() > 1 && !y.back()) y.pop_back();
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    for (size_t i = x.size(); i-- > 0;)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

bool is_floor_of_y_pow(u64 m, u64 a, unsigned k)
{
    big a32 = pow32_shl(a, 0);
    return cmp(pow32_shl(m, k), a32) <= 0 && cmp(a32, pow32_shl(m + 1, k)) < 0;
}

long double exact_decay(u64 v, u64 n) { return v * powl(2.0L, -(long double)n / 32); }

TEST(load_avg, tables_and_limit_match_their_definition)
{
    for (unsigned n = 0; n < LOAD_AVG_PERIOD; n++)
        EXPECT_TRUE(is_floor_of_y_pow(runnable_avg_yN_inv[n], 0xffffffffu, n)) << "inv[" << n << "]";
    // Each period adds 1024 units and the whole decays by y, truncated.
    EXPECT_EQ(runnable_avg_yN_sum[0], 0u);
    for (unsigned n = 1; n <= LOAD_AVG_PERIOD; n++)
        EXPECT_TRUE(is_floor_of_y_pow(runnable_avg_yN_sum[n], runnable_avg_yN_sum[n - 1] + 1024, 1))
            << "sum[" << n << "]";
    // LOAD_AVG_MAX: where a sum that gains 1024 units a period stops growing.
    u64 s = 0;
    for (int i = 0; i < 1000; i++) {
        u64 next = decay_load(s, 1) + 1024;
        ASSERT_TRUE(is_floor_of_y_pow(next - 1024, s, 1)) << "s=" << s;
        s = next;
    }
    EXPECT_EQ(s, (u64)LOAD_AVG_MAX);
}

TEST(load_avg, decay_load_follows_y_pow_n)
{
    const u64 vals[] = { 0, 1, 1023, 1024, 47742, 88761, 0xffffffffu, 1ull << 40, ~0ull };
    for (u64 v : vals) {
        EXPECT_EQ(decay_load(v, 0), v);
        // Half-lives: a shift, then the first entry, which is 2^32 less one.
        u64 half = decay_load(v, LOAD_AVG_PERIOD);
        EXPECT_LE(half, v / 2) << "v=" << v;
        EXPECT_GE(half + 1 + (v >> 33), v / 2) << "v=" << v;
        u64 stepwise = v;
        for (u64 n = 1; n <= 400; n++) {
            stepwise = decay_load(stepwise, 1);
            u64 direct = decay_load(v, n);
            long double exact = exact_decay(v, n);
            // A multiplier falls short of 2^32 y^r by less than 2^-30 of
            // itself, and each product is truncated once.
            EXPECT_LE((long double)direct, exact) << "v=" << v << " n=" << n;
            EXPECT_GE((long double)direct, exact * (1 - 0x1p-30L) - 2) << "v=" << v << " n=" << n;
            long double diff = (long double)stepwise - (long double)direct;
            EXPECT_LE(fabsl(diff), n + 2 + exact * n * 0x1p-30L) << "v=" << v << " n=" << n;
        }
        const u64 gone[] = { 63 * LOAD_AVG_PERIOD + 1, 1ull << 32, (1ull << 32) + 1, ~0ull };
        for (u64 n : gone)
            EXPECT_EQ(decay_load(v, n), 0u) << "v=" << v << " n=" << n;
    }
}

TEST(load_avg, runnable_contrib_sums_whole_periods)
{
    u32 prev = 0;
    for (u64 n = 0; n < LOAD_AVG_MAX_N; n++) {
        u32 c = __compute_runnable_contrib(n);
        long double exact = 0;
        for (u64 k = 1; k <= n; k++)
            exact += exact_decay(1024, k);
        // The sum table loses under a unit per period it covers; the
        // half-life sum counts at most twice over the halvings, the
        // remainder's entry once, and each halving and the decay lose one.
        EXPECT_LE(c, exact) << "n=" << n;
        EXPECT_GE(c, exact - 3 * LOAD_AVG_PERIOD - 12) << "n=" << n;
        EXPECT_GE(c, prev) << "n=" << n;
        prev = c;
    }
    const u64 capped[] = { LOAD_AVG_MAX_N, LOAD_AVG_MAX_N + 1, 2017, 1ull << 32, (1ull << 32) + 5, ~0ull };
    for (u64 n : capped)
        EXPECT_EQ(__compute_runnable_contrib(n), (u32)LOAD_AVG_MAX) << "n=" << n;
}

// Updates closer than LOAD_AVG_MAX_N periods keep the total within the
// full sum (the tables round down; a few units of slack). Beyond that the
// whole-period sum is LOAD_AVG_MAX itself, so the current period's units and
// what is left of the old history may come on top.
constexpr u32 kTickBound = LOAD_AVG_MAX + LOAD_AVG_PERIOD;
constexpr u32 kSumBound = LOAD_AVG_MAX + 1024 + LOAD_AVG_MAX / 1024;

struct pattern {
    const char *name;
    u64 tick_ns;      // time between updates
    u64 on_ns, cycle_ns;   // runnable for on_ns of every cycle_ns
    double ratio;
};

TEST(load_avg, history_converges_to_the_runnable_fraction)
{
    const pattern cases[] = {
        { "always, 1 ms ticks", 1000000, 1, 1, 1.0 },
        { "always, 1 period ticks", 1 << 20, 1, 1, 1.0 },
        { "always, 4 ms ticks", 4000000, 1, 1, 1.0 },
        // Regression: with the period position taken from the decayed total,
        // frequent updates closed periods early and the total stayed near 15000.
        { "always, 333 us ticks", 333000, 1, 1, 1.0 },
        { "always, 50 us ticks", 50000, 1, 1, 1.0 },
        { "half, 1 ms ticks, 10 ms cycle", 1000000, 5000000, 10000000, 0.5 },
        { "half, 1 ms ticks, 2 ms cycle", 1000000, 1000000, 2000000, 0.5 },
        { "quarter, 1 ms ticks, 8 ms cycle", 1000000, 2000000, 8000000, 0.25 },
    };
    for (const auto &c : cases) {
        struct sched_avg sa{};
        u64 now = 0;
        while (now < 3000000000ull) {
            int runnable = c.cycle_ns == 1 || now % c.cycle_ns < c.on_ns;
            now += c.tick_ns;
            __update_entity_runnable_avg(now, &sa, runnable);
            ASSERT_LE(sa.runnable_avg_sum, sa.runnable_avg_period) << c.name << " at " << now;
            ASSERT_LE(sa.runnable_avg_period, kTickBound) << c.name << " at " << now;
        }
        EXPECT_GE(sa.runnable_avg_period, LOAD_AVG_MAX - 1024) << c.name;
        double r = (double)sa.runnable_avg_sum / sa.runnable_avg_period;
        EXPECT_NEAR(r, c.ratio, 0.05) << c.name;
        if (c.ratio == 1.0) {
            EXPECT_EQ(sa.runnable_avg_sum, sa.runnable_avg_period) << c.name;
        }
    }
}


TEST(load_avg, short_steps_agree_with_the_whole_update)
{
    // Steps from nothing to seconds, across stamps near the 32-bit boundary
    // of the clock, and the clock going back now and then.
    std::mt19937_64 rng(121);
    for (int run = 0; run < 200; run++) {
        struct sched_avg a{}, b{};
        u64 now = rng() >> (rng() % 64);
        a.last_runnable_update = b.last_runnable_update = now;
        for (int i = 0; i < 500; i++) {
            u64 step = rng() >> (20 + rng() % 44);
            if (rng() % 50 == 0)
                now -= step;
            else
                now += step;
            int runnable = (int)(rng() & 1);
            int ra = __update_entity_runnable_avg(now, &a, runnable);
            int rb = fair_arith::runnable_avg_full(now, &b, runnable);
            ASSERT_EQ(ra, rb) << "run " << run << " step " << i << " now " << now;
            ASSERT_EQ(a.runnable_avg_sum, b.runnable_avg_sum) << "run " << run << " step " << i;
            ASSERT_EQ(a.runnable_avg_period, b.runnable_avg_period) << "run " << run << " step " << i;
            ASSERT_EQ(a.last_runnable_update, b.last_runnable_update) << "run " << run << " step " << i;
        }
    }
}

TEST(load_avg, clock_going_back_or_standing_still_counts_nothing)
{
    struct sched_avg sa{};
    sa.runnable_avg_sum = 20000;
    sa.runnable_avg_period = 30000;
    sa.last_runnable_update = 5000000;
    const struct { u64 now; u64 last_after; } cases[] = {
        { 5000000, 5000000 },           // no time
        { 5000000 + 1023, 5000000 },    // less than a unit: left for later
        { 4999999, 4999999 },           // backwards: only the stamp moves
        { 0, 0 },
    };
    for (const auto &c : cases) {
        struct sched_avg t = sa;
        EXPECT_EQ(__update_entity_runnable_avg(c.now, &t, 1), 0) << "now=" << c.now;
        EXPECT_EQ(t.runnable_avg_sum, 20000u) << "now=" << c.now;
        EXPECT_EQ(t.runnable_avg_period, 30000u) << "now=" << c.now;
        EXPECT_EQ(t.last_runnable_update, c.last_after) << "now=" << c.now;
    }
    // Time below a unit is never lost: neither by a skipped update nor as
    // the remainder of a counted one.
    struct sched_avg t = sa;
    const u64 steps[] = { 1023, 2047, 3071, 3072 };
    const u32 counted[] = { 0, 1, 2, 3 };
    for (int i = 0; i < 4; i++) {
        __update_entity_runnable_avg(5000000 + steps[i], &t, 1);
        EXPECT_EQ(t.runnable_avg_sum, 20000u + counted[i]) << "+" << steps[i];
        EXPECT_EQ(t.runnable_avg_period, 30000u + counted[i]) << "+" << steps[i];
        EXPECT_EQ(t.last_runnable_update, 5000000u + 1024 * counted[i]) << "+" << steps[i];
    }
}

TEST(load_avg, long_gaps_forget_the_old_history)
{
    // A converged, always-runnable history.
    struct sched_avg full{};
    u64 now = 0;
    while (now < 2000000000ull)
        __update_entity_runnable_avg(now += 1000000, &full, 1);
    // Units of the current period already counted: periods follow the clock.
    u64 w = (full.last_runnable_update >> 10) % 1024;
    auto gap_units = [&](u64 periods, u64 extra) { return (1024 - w + periods * 1024 + extra) << 10; };
    const struct { const char *name; u64 gap_ns; } cases[] = {
        { "LOAD_AVG_MAX_N periods", gap_units(LOAD_AVG_MAX_N, 0) },
        { "2017 periods and a part", gap_units(2017, 500) },
        { "2^32 - 1 periods", gap_units(0xffffffffull, 0) },
        { "2^32 periods and a part", gap_units(1ull << 32, 1023) },
        { "2^62 ns", 1ull << 62 },
        { "2^63 - 1 ns", (1ull << 63) - 1 },
    };
    for (const auto &c : cases) {
        for (int runnable = 0; runnable <= 1; runnable++) {
            struct sched_avg sa = full;
            EXPECT_EQ(__update_entity_runnable_avg(full.last_runnable_update + c.gap_ns, &sa, runnable), 1)
                << c.name;
            EXPECT_EQ(sa.last_runnable_update, full.last_runnable_update + (c.gap_ns & ~1023ull)) << c.name;
            EXPECT_GE(sa.runnable_avg_period, (u32)LOAD_AVG_MAX - 1024) << c.name;
            EXPECT_LE(sa.runnable_avg_period, kSumBound) << c.name;
            if (runnable) {
                EXPECT_EQ(sa.runnable_avg_sum, sa.runnable_avg_period) << c.name;
            } else if (c.gap_ns > gap_units(63 * LOAD_AVG_PERIOD, 0)) {
                EXPECT_EQ(sa.runnable_avg_sum, 0u) << c.name;
            } else {
                EXPECT_LE(sa.runnable_avg_sum, full.runnable_avg_sum >> 10) << c.name;
            }
        }
    }
}


using load_weights::of_nice;
using load_weights::inv_of_nice;

TEST(load_weight, nice_tables_are_powers_of_1_25_with_matching_inverses)
{
    for (int i = 0; i < load_weights::NICE_LEVELS; i++) {
        int nice = i - 20;
        double ideal = 1024.0 * pow(1.25, -nice);
        EXPECT_NEAR(of_nice[i], ideal, ideal * 0.025) << "nice " << nice;
        if (i + 1 < load_weights::NICE_LEVELS) {
            double step = (double)of_nice[i] / of_nice[i + 1];
            EXPECT_TRUE(step >= 1.19 && step <= 1.28) << "nice " << nice << " step " << step;
        }
        // The inverse is 2^32 / weight rounded either way.
        s64 err = (s64)((u64)of_nice[i] * inv_of_nice[i]) - (s64)(1ULL << 32);
        EXPECT_LT(err < 0 ? -err : err, (s64)of_nice[i]) << "nice " << nice;
    }
    EXPECT_EQ((u64)load_weights::IDLE_POLICY_WEIGHT * load_weights::IDLE_POLICY_INV_WEIGHT,
              0xffffffffULL);
}

// (delta * fact) >> shift over 128 bits, fact and shift chosen as the
// weighted delta chooses them, truncated to 64 bits.
u64 reference_calc_delta(u64 delta, u32 weight, u32 inv)
{
    u64 fact = (u64)weight * inv;
    unsigned shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    return shr_128(mul_64x64(delta, fact), shift).lo;
}

TEST(load_weight, weighted_delta_matches_exact_arithmetic)
{
    const u64 deltas[] = {
        0, 1, 2, 1023, 1024, 999999, 6000000, 0x7fffffff, 0xffffffff, 0x100000000ULL,
        0x100000001ULL, 0x123456789abcULL, 1ULL << 52, 0x7fffffffffffffffULL, ~0ULL,
    };
    std::vector<u32> queue_weights(of_nice, of_nice + load_weights::NICE_LEVELS);
    for (u32 w : { 0u, 1u, 2u, 3u, 9u * 1024, 40u * 88761, 0x7fffffffu, 0xffffffffu })
        queue_weights.push_back(w);
    for (u32 qw : queue_weights) {
        for (u32 w : { 1u, 3u, 15u, 1024u, 88761u, qw, 0xffffffffu }) {
            u32 inv = qw ? 0xffffffffu / qw : 0xffffffffu;
            for (u64 delta : deltas) {
                struct load_weight lw = { qw, 0 };
                u64 got = __calc_delta(delta, w, &lw);
                ASSERT_EQ(lw.inv_weight, inv) << "queue weight " << qw;
                ASSERT_EQ(got, reference_calc_delta(delta, w, inv))
                    << "delta " << delta << " weight " << w << " queue weight " << qw;
                // Never above the exact quotient and close to it: the
                // inverse and the halving each lose a little.
                u128 prod = mul_64x64(delta, w);
                if (qw && w <= qw && prod.hi == 0) {
                    u64 exact = prod.lo / qw;
                    EXPECT_LE(got, exact) << "delta " << delta << " weight " << w << " queue weight " << qw;
                    EXPECT_LE((double)(exact - got), (double)exact * ((double)qw + 2) / 2147483648.0 + 1)
                        << "delta " << delta << " weight " << w << " queue weight " << qw;
                }
            }
        }
    }
}

TEST(load_weight, weighted_delta_uses_a_cached_inverse)
{
    // The table's inverse of nice 0 is exactly 2^32 / 1024: real time
    // passes unchanged.
    for (u64 delta : { 1ULL, 12345678ULL, 0xfedcba9876543210ULL }) {
        struct load_weight lw = { 1024, 4194304 };
        EXPECT_EQ(__calc_delta(delta, 1024, &lw), delta);
        EXPECT_EQ(lw.inv_weight, 4194304u);
    }
    // A stale cached inverse is used as it stands, never recomputed.
    struct load_weight lw = { 2048, 4194304 };
    EXPECT_EQ(__calc_delta(1000, 1024, &lw), 1000u);
    // A nice 19 task's 1 ms of wake-up lead is about 68 ms of its virtual time.
    struct load_weight nice19 = { 15, 0 };
    EXPECT_EQ(__calc_delta(1000000, 1024, &nice19), reference_calc_delta(1000000, 1024, 0xffffffffu / 15));
    EXPECT_NEAR((double)__calc_delta(1000000, 1024, &nice19), 1000000.0 * 1024 / 15, 2.0);
}

TEST(load_weight, period_stretches_past_the_latency_task_count)
{
    const struct { unsigned long nr; u64 period; } cases[] = {
        { 0, 6000000 }, { 1, 6000000 }, { 8, 6000000 }, { 9, 6750000 }, { 10, 7500000 },
        { 100000, 75000000000ULL }, { 0xffffffffUL, 750000ULL * 0xffffffffULL },
    };
    for (auto c : cases)
        EXPECT_EQ(__sched_period(c.nr), c.period) << "nr_running " << c.nr;
    // Nine equal tasks each get the minimum granularity, less what the
    // truncated inverse of the queue weight loses.
    struct load_weight queue = { 9 * 1024, 0 };
    EXPECT_NEAR((double)__calc_delta(__sched_period(9), 1024, &queue), 750000.0, 3.0);
}

TEST(fair_load, heavy_task_contribution_does_not_wrap)
{
    const struct { u32 sum, period; unsigned long weight, contrib; } cases[] = {
        { LOAD_AVG_MAX, LOAD_AVG_MAX, 1024, 1023 },          // always runnable, nice 0
        { LOAD_AVG_MAX, LOAD_AVG_MAX, 88761, 88759 },        // nice -20
        { LOAD_AVG_MAX, LOAD_AVG_MAX, 262144, 262138 },      // a group's largest weight
        { LOAD_AVG_MAX / 2, LOAD_AVG_MAX, 1024, 511 },
        { 0, LOAD_AVG_MAX, 88761, 0 },
        { 0, 0, 1024, 0 },
    };
    for (auto c : cases) {
        struct sched_avg sa = {};
        sa.runnable_avg_sum = c.sum;
        sa.runnable_avg_period = c.period;
        EXPECT_EQ(fair_arith::task_contrib(&sa, c.weight), c.contrib)
            << "sum " << c.sum << " period " << c.period << " weight " << c.weight;
    }
}

// Fork and exec placement compares group loads: heavy groups must neither
// wrap their average nor the margin products into a light-looking one.
TEST(fair_placement, heavy_group_loads_compare_without_wrapping)
{
    const u64 nice_m20 = 88761;
    const struct { u64 sum; unsigned long power; u64 avg; } avgs[] = {
        { 1024, 1024, 1024 },
        { 48 * nice_m20, 1024, 48 * nice_m20 },              // past 2^32 / 1024
        { 16 * 8 * nice_m20, 16 * 1024, 8 * nice_m20 },      // sixteen CPUs, eight each
        { 3 * 1024, 2048, 1536 },
        { 5, 0, 5 * 1024 },                                  // no power yet
    };
    for (auto c : avgs)
        EXPECT_EQ(fair_arith::group_avg_load(c.sum, c.power), c.avg)
            << "sum " << c.sum << " power " << c.power;

    const struct { u64 local, idlest; unsigned pct; bool stays; } picks[] = {
        { 1024, 48 * nice_m20, 125, true },          // the other group is loaded
        { 48 * nice_m20, 1024, 125, false },
        { 1100, 1024, 125, true },                   // within the 12 % margin
        { 1200, 1024, 125, false },
        { 42000000, 45000000, 125, true },           // 100 x local fits, the margin product not
        { 43000000, 39000000, 117, false },          // 100 x local wraps alone
        { 0, 0, 125, false },                        // equal and idle: the other one
    };
    for (auto c : picks)
        EXPECT_EQ(fair_arith::local_group_lighter(c.local, c.idlest, c.pct), c.stays)
            << "local " << c.local << " idlest " << c.idlest << " pct " << c.pct;
}

// The balancer's decisions from group statistics: heavy groups, and groups
// on CPUs whose power real-time work has eaten (down to 1), carry averages
// and products past 32 bits; none of them may wrap into a light-looking
// group or a wrong amount to move.
TEST(fair_balance_arith, heavy_groups_weigh_without_wrapping)
{
    const u64 nice_m20 = 88761;
    const struct { u64 busiest, local; unsigned pct; bool balanced; } margins[] = {
        { 1100, 1000, 125, true },
        { 1300, 1000, 125, false },
        { 50000000, 10000000, 125, false },          // 100 x busiest wraps
        { 40000000, 35000000, 125, true },           // pct x local wraps
        { 48 * nice_m20 * 1024, 1024, 110, false },  // one starved CPU's average
        { 0, 0, 125, true },
    };
    for (auto c : margins)
        EXPECT_EQ(fair_arith::busiest_within_margin(c.busiest, c.local, c.pct), c.balanced)
            << "busiest " << c.busiest << " local " << c.local << " pct " << c.pct;

    const struct { u64 avg; unsigned long power; long load; } totals[] = {
        { 1000, 1024, 1000 },
        { 3, 512, 2 },                                       // rounded
        { 48 * nice_m20, 1024, 48 * nice_m20 },
        { 8 * nice_m20, 16 * 1024, 128 * nice_m20 },         // sixteen CPUs, eight each
        { 1ULL << 40, 1 << 15, LONG_MAX },                   // saturated
    };
    for (auto c : totals)
        EXPECT_EQ(fair_arith::group_total_load(c.avg, c.power), c.load)
            << "avg " << c.avg << " power " << c.power;

    // Pull towards the domain's average: the busiest group's excess, capped
    // by what its tasks beyond capacity carry unless it is marked
    // imbalanced, against the local group's deficit.
    struct sg_lb_stats busiest = {}, local = {};
    const struct {
        u64 busiest_avg; unsigned long busiest_power; unsigned nr, capacity; int imb;
        u64 local_avg; unsigned long local_power; u64 avg; long pull;
    } pulls[] = {
        { 4096, 1024, 4, 1, 0, 0, 1024, 2048, 2048 },                 // four tasks on one of two CPUs
        { 48 * nice_m20, 1024, 48, 1, 0, 0, 1024, 24 * nice_m20, 47 * 1024 },
        { 48 * nice_m20, 1024, 48, 1, 1, 0, 1024, 24 * nice_m20, 24 * nice_m20 },
        // A CPU with power 1 holding 48 heavy tasks beside an idle one.
        { 48 * nice_m20 * 1024, 1, 48, 1, 1, 0, 1024, 48 * nice_m20 * 1024 / 1025,
          (long)(48 * nice_m20 * 1024 / 1025) },
    };
    for (auto c : pulls) {
        busiest.avg_load = c.busiest_avg;
        busiest.group_power = c.busiest_power;
        busiest.sum_nr_running = c.nr;
        busiest.group_capacity = c.capacity;
        busiest.group_imb = c.imb;
        local.avg_load = c.local_avg;
        local.group_power = c.local_power;
        EXPECT_EQ(fair_arith::pull_imbalance(&busiest, &local, c.avg), c.pull)
            << "busiest " << c.busiest_avg << "/" << c.busiest_power << " local " << c.local_avg
            << "/" << c.local_power << " avg " << c.avg;
    }

    // Near-balanced groups: one busiest task moves when that narrows the gap
    // or raises the throughput, else the imbalance stays.
    const struct {
        u64 busiest_avg; unsigned long busiest_power, busiest_per_task;
        u64 local_avg; unsigned long local_power, local_per_task; unsigned local_nr;
        unsigned long dst_per_task; long before, after;
    } smalls[] = {
        { 2048, 1024, 1024, 0, 1024, 0, 0, 0, 0, 1024 },            // two tasks beside an idle CPU
        { 2048, 1024, 1024, 1024, 1024, 1024, 1, 1024, 0, 1024 },   // a task's load apart
        { 1024, 1024, 1024, 1024, 1024, 1024, 1, 1024, 7, 7 },
        { 3 * 1024, 1024, 1536, 1024, 1024, 1024, 1, 1024, 0, 1536 }, // a heavier task leaves a lighter one
        // A CPU of power 1 holding 48 heavy tasks beside an idle group.
        { 48 * nice_m20 * 1024, 1, nice_m20, 0, 1024, 0, 0, 0, 0, nice_m20 },
    };
    for (auto c : smalls) {
        busiest = {};
        local = {};
        busiest.avg_load = c.busiest_avg;
        busiest.group_power = c.busiest_power;
        busiest.load_per_task = c.busiest_per_task;
        local.avg_load = c.local_avg;
        local.group_power = c.local_power;
        local.load_per_task = c.local_per_task;
        local.sum_nr_running = c.local_nr;
        EXPECT_EQ(fair_arith::small_imbalance(&busiest, &local, c.dst_per_task, c.before), c.after)
            << "busiest " << c.busiest_avg << "/" << c.busiest_per_task << " local " << c.local_avg
            << "/" << c.local_per_task;
    }
}

TEST(fair_tunables, scaling_factor_by_cpu_count)
{
    const struct { unsigned scaling, cpus, factor; } cases[] = {
        { 1, 1, 1 }, { 1, 2, 2 }, { 1, 3, 2 }, { 1, 4, 3 }, { 1, 7, 3 }, { 1, 8, 4 }, { 1, 32, 4 },
        { 0, 8, 1 }, { 2, 1, 1 }, { 2, 5, 5 }, { 2, 32, 8 }, { 7, 4, 3 },
    };
    for (auto c : cases)
        EXPECT_EQ(fair_arith::sysctl_factor(c.scaling, c.cpus), c.factor)
            << "scaling " << c.scaling << " cpus " << c.cpus;
}

// Values written while one CPU was online, scaled when more came up: the
// product saturates instead of wrapping (536870912 x 8 would wrap to 0).
TEST(fair_tunables, scaled_values_saturate)
{
    const struct { unsigned normalized, factor, effective; } cases[] = {
        { 6000000, 1, 6000000 }, { 6000000, 4, 24000000 }, { 750000, 8, 6000000 },
        { 1000000000, 4, 4000000000u }, { 536870912, 8, 0xffffffffu },
        { 1000000000, 5, 0xffffffffu }, { 1000000000, 8, 0xffffffffu }, { 0, 8, 0 },
    };
    for (auto c : cases)
        EXPECT_EQ(fair_arith::scaled_tunable(c.normalized, c.factor), c.effective)
            << "normalized " << c.normalized << " factor " << c.factor;
}

// Effective values scaled up by the CPU count and then used in a write: the
// rounding sum of two large ones passes 32 bits and must not wrap to a count
// of 0 (0xffffffff and 0xffffffff would give 0, 4e9 and 1e9 would give 0).
TEST(fair_tunables, latency_task_count_rounds_up_without_wrapping)
{
    const struct { unsigned latency, min_gran, nr; } cases[] = {
        { 6000000, 750000, 8 }, { 6000001, 750000, 9 }, { 100000, 1000000000, 1 },
        { 4000000000u, 1000000000, 4 }, { 0xffffffffu, 0xffffffffu, 1 },
        { 0xffffffffu, 100000, 42950 }, { 0xffffffffu, 3000000000u, 2 },
    };
    for (auto c : cases)
        EXPECT_EQ(fair_arith::nr_latency(c.latency, c.min_gran), c.nr)
            << "latency " << c.latency << " min_gran " << c.min_gran;
}

}  // namespace
