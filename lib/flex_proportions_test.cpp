#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <random>
#include <vector>
#include <tovra/flex_proportions.h>
#include <tovra/errno.h>
#include "host_doubles.h"
#include "host_cpus.h"

namespace {

constexpr int ncpus = 4;
// What a folded total may be off by: one batch per CPU.
constexpr s64 global_slack = 32 * ncpus;

// Exact aging: the global count is halved per period at once, a source when
// it is next looked at.
struct model {
    s64 global = 1;
    unsigned int period = 0;
    struct source {
        u64 events = 0;
        unsigned int period = 0;
    };

    bool new_period(int periods)
    {
        if (global <= 1)
            return false;
        global = periods < 64 ? global >> periods : 0;
        period += periods;
        return true;
    }
    void catch_up(source &s)
    {
        unsigned int behind = period - s.period;
        s.events = behind < 32 ? s.events >> behind : 0;
        s.period = period;
    }
    void inc(source &s)
    {
        catch_up(s);
        s.events++;
        global++;
    }
};

struct fixture {
    host_cpus cpus{ ncpus };
    int saved_batch = percpu_counter_batch;
    struct fprop_global p {};

    fixture()
    {
        percpu_counter_batch = 32;
        EXPECT_EQ(fprop_global_init(&p), 0);
    }
    ~fixture()
    {
        fprop_global_destroy(&p);
        percpu_counter_batch = saved_batch;
    }
};

// den is the global count read without summing, so only bounds are exact.
void expect_fraction(unsigned long num, unsigned long den, s64 want_num, s64 global,
                     s64 num_slack, int step)
{
    EXPECT_LE(std::abs((s64)num - want_num), num_slack) << "step " << step;
    EXPECT_GE(den, 1u) << "step " << step;
    EXPECT_GE(den, num) << "step " << step;
    EXPECT_GE((s64)den, std::max<s64>({ (s64)num, 1, global - global_slack })) << "step " << step;
    EXPECT_LE((s64)den, std::max<s64>({ (s64)num, 1, global + global_slack })) << "step " << step;
}

TEST(flex_proportions, single_sources_follow_the_model)
{
    fixture f;
    model m;
    std::vector<fprop_local_single> pl(3);
    std::vector<model::source> ms(3);
    for (auto &l : pl)
        ASSERT_EQ(fprop_local_init_single(&l), 0);
    std::mt19937 rng(11);

    for (int step = 0; step < 20000; step++) {
        unsigned int i = rng() % 3;
        unsigned int op = rng() % 100;
        if (op < 3) {
            // Mostly one period; now and then a long pause.
            int periods = op == 0 ? (int)(rng() % 80) : 1;
            ASSERT_EQ(fprop_new_period(&f.p, periods), m.new_period(periods)) << "step " << step;
            ASSERT_EQ(percpu_counter_sum(&f.p.events), m.global) << "step " << step;
        } else if (op < 80) {
            host_on_cpu on(rng() % ncpus);
            __fprop_inc_single(&f.p, &pl[i]);
            m.inc(ms[i]);
        } else {
            unsigned long num, den;
            fprop_fraction_single(&f.p, &pl[i], &num, &den);
            m.catch_up(ms[i]);
            expect_fraction(num, den, (s64)ms[i].events, m.global, 0, step);
        }
    }
    for (auto &l : pl)
        fprop_local_destroy_single(&l);
}

// A source's per-CPU count is aged from an estimate once it is large, so it
// may drift from the exact model by a few batches.
TEST(flex_proportions, percpu_sources_follow_the_model)
{
    fixture f;
    model m;
    std::vector<fprop_local_percpu> pl(3);
    std::vector<model::source> ms(3);
    for (auto &l : pl)
        ASSERT_EQ(fprop_local_init_percpu(&l), 0);
    const s64 local_slack = 4 * 8 * 3 * ncpus;     // batches 8 x (1 + log2 4)
    std::mt19937 rng(5);

    for (int step = 0; step < 20000; step++) {
        unsigned int i = rng() % 3;
        unsigned int op = rng() % 100;
        if (op < 2) {
            int periods = op == 0 ? (int)(rng() % 40) : 1;
            ASSERT_EQ(fprop_new_period(&f.p, periods), m.new_period(periods)) << "step " << step;
        } else if (op < 85) {
            host_on_cpu on(rng() % ncpus);
            __fprop_inc_percpu(&f.p, &pl[i]);
            m.inc(ms[i]);
        } else {
            unsigned long num, den;
            fprop_fraction_percpu(&f.p, &pl[i], &num, &den);
            m.catch_up(ms[i]);
            ASSERT_LE(std::abs(percpu_counter_sum(&pl[i].events) - (s64)ms[i].events), local_slack)
                << "step " << step;
            expect_fraction(num, den, (s64)ms[i].events, m.global, 2 * local_slack, step);
        }
    }
    for (auto &l : pl)
        fprop_local_destroy_percpu(&l);
}

TEST(flex_proportions, shares_follow_the_event_mix_and_fade_when_a_source_stops)
{
    fixture f;
    fprop_local_percpu a {}, b {};
    ASSERT_EQ(fprop_local_init_percpu(&a), 0);
    ASSERT_EQ(fprop_local_init_percpu(&b), 0);
    auto share = [&](fprop_local_percpu *pl) {
        unsigned long num, den;
        fprop_fraction_percpu(&f.p, pl, &num, &den);
        return (double)num / den;
    };

    // Three events of a for each of b, 4000 events per period.
    for (int period = 0; period < 8; period++) {
        for (int i = 0; i < 4000; i++) {
            host_on_cpu on(i % ncpus);
            __fprop_inc_percpu(&f.p, i % 4 == 3 ? &b : &a);
        }
        EXPECT_TRUE(fprop_new_period(&f.p, 1));
    }
    EXPECT_NEAR(share(&a), 0.75, 0.03);
    EXPECT_NEAR(share(&b), 0.25, 0.03);

    // Only b from now on: a's weight halves with every period.
    double before = share(&a);
    for (int period = 0; period < 3; period++) {
        for (int i = 0; i < 4000; i++)
            __fprop_inc_percpu(&f.p, &b);
        EXPECT_TRUE(fprop_new_period(&f.p, 1));
    }
    EXPECT_LT(share(&a), before / 4);
    EXPECT_GT(share(&b), 0.9);

    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
}

TEST(flex_proportions, new_period_edges)
{
    fixture f;
    // Only the initial event: nothing to age, period unchanged.
    EXPECT_FALSE(fprop_new_period(&f.p, 1));
    EXPECT_EQ(f.p.period, 0u);
    EXPECT_EQ(percpu_counter_sum(&f.p.events), 1);

    fprop_local_single s;
    fprop_local_init_single(&s);
    for (int i = 0; i < 99; i++)
        __fprop_inc_single(&f.p, &s);
    // 100 events: 0 periods keeps them all, 2 keep 25, 64 or more none.
    EXPECT_TRUE(fprop_new_period(&f.p, 0));
    EXPECT_EQ(percpu_counter_sum(&f.p.events), 100);
    EXPECT_TRUE(fprop_new_period(&f.p, 2));
    EXPECT_EQ(percpu_counter_sum(&f.p.events), 25);
    EXPECT_EQ(f.p.period, 2u);
    EXPECT_TRUE(fprop_new_period(&f.p, 70));
    EXPECT_EQ(percpu_counter_sum(&f.p.events), 0);
    EXPECT_EQ(f.p.period, 72u);

    // Nothing left anywhere: the fraction is 0 of a positive whole. (The
    // read total may still hold the unfolded subtraction, so clear it.)
    percpu_counter_set(&f.p.events, 0);
    unsigned long num = 9, den = 9;
    fprop_fraction_single(&f.p, &s, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);
}

// A source that caught up just before the period counter wrapped must still
// age after it (an "is the source ahead" test without wrap-safe arithmetic
// would skip it forever).
TEST(flex_proportions, sources_age_across_the_period_counter_wrap)
{
    fixture f;
    f.p.period = UINT_MAX - 1;
    fprop_local_single s;
    fprop_local_init_single(&s);
    s.period = f.p.period;
    fprop_local_percpu c;
    ASSERT_EQ(fprop_local_init_percpu(&c), 0);
    c.period = f.p.period;
    for (int i = 0; i < 64; i++) {
        __fprop_inc_single(&f.p, &s);
        __fprop_inc_percpu(&f.p, &c);
    }
    EXPECT_TRUE(fprop_new_period(&f.p, 3));     // wraps to 1
    EXPECT_EQ(f.p.period, 1u);

    unsigned long num, den;
    fprop_fraction_single(&f.p, &s, &num, &den);
    EXPECT_EQ(num, 8u);
    fprop_fraction_percpu(&f.p, &c, &num, &den);
    EXPECT_EQ(percpu_counter_sum(&c.events), 8);
    fprop_local_destroy_percpu(&c);
}

TEST(flex_proportions, limited_events_count_only_up_to_the_share)
{
    fixture f;
    fprop_local_percpu a {}, b {};
    ASSERT_EQ(fprop_local_init_percpu(&a), 0);
    ASSERT_EQ(fprop_local_init_percpu(&b), 0);
    std::mt19937 rng(3);

    for (int max_frac : { 0, 256, 512, 1000 }) {
        for (int step = 0; step < 3000; step++) {
            if (rng() % 2) {
                __fprop_inc_percpu(&f.p, &b);
                continue;
            }
            unsigned long num, den;
            fprop_fraction_percpu(&f.p, &a, &num, &den);
            bool counts = (u64)num * 1024 <= (u64)den * max_frac;
            s64 before = percpu_counter_sum(&a.events);
            __fprop_inc_percpu_max(&f.p, &a, max_frac);
            ASSERT_EQ(percpu_counter_sum(&a.events), before + counts)
                << "max_frac " << max_frac << " num " << num << " den " << den;
        }
        fprop_new_period(&f.p, 1);
    }
    // At or above the whole, every event counts.
    unsigned long num, den;
    fprop_fraction_percpu(&f.p, &a, &num, &den);    // catch up with the last period
    s64 before = percpu_counter_sum(&a.events);
    for (int i = 0; i < 100; i++)
        __fprop_inc_percpu_max(&f.p, &a, 1024);
    EXPECT_EQ(percpu_counter_sum(&a.events), before + 100);

    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
}

// den x max_frac passes 2^32 with a few million events; the limit must still
// be computed exactly.
TEST(flex_proportions, limit_holds_with_millions_of_events)
{
    fixture f;
    fprop_local_percpu a {};
    ASSERT_EQ(fprop_local_init_percpu(&a), 0);
    percpu_counter_set(&f.p.events, 5000000);
    percpu_counter_set(&a.events, 3000000);

    // 3M of 5M is 60%: under a 99.9% limit, over a 50% one.
    __fprop_inc_percpu_max(&f.p, &a, 1023);
    EXPECT_EQ(percpu_counter_sum(&a.events), 3000001);
    __fprop_inc_percpu_max(&f.p, &a, 512);
    EXPECT_EQ(percpu_counter_sum(&a.events), 3000001);
    fprop_local_destroy_percpu(&a);
}

TEST(flex_proportions, init_reports_allocation_failure)
{
    struct fprop_global p {};
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(fprop_global_init(&p), -ENOMEM);
    fprop_local_percpu l {};
    EXPECT_EQ(fprop_local_init_percpu(&l), -ENOMEM);
    host_alloc_fail_countdown = -1;
    fprop_global_destroy(&p);
    fprop_local_destroy_percpu(&l);
}

} // namespace
