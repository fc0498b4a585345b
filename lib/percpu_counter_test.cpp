#include <gtest/gtest.h>
#include <random>
#include <tovra/percpu_counter.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include "host_doubles.h"
#include "host_cpus.h"

namespace {

s32 &delta(struct percpu_counter *fbc, int cpu) { return *per_cpu_ptr(fbc->counters, cpu); }

TEST(percpu_counter, folds_when_the_local_delta_reaches_the_batch)
{
    host_cpus cpus(2);
    struct percpu_counter c {};
    ASSERT_EQ(percpu_counter_init(&c, 100), 0);

    for (int i = 0; i < 31; i++)
        __percpu_counter_add(&c, 1, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(delta(&c, 0), 31);
    __percpu_counter_add(&c, 1, 32);
    EXPECT_EQ(percpu_counter_read(&c), 132);
    EXPECT_EQ(delta(&c, 0), 0);

    // Downwards the same, and from another CPU only that CPU's delta moves.
    {
        host_on_cpu on(1);
        for (int i = 0; i < 31; i++)
            __percpu_counter_add(&c, -1, 32);
        EXPECT_EQ(delta(&c, 1), -31);
        EXPECT_EQ(delta(&c, 0), 0);
        __percpu_counter_add(&c, -1, 32);
    }
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(delta(&c, 1), 0);

    // One add larger than a batch goes straight into the total, also one
    // whose low word alone would fit in the delta.
    __percpu_counter_add(&c, 5, 32);
    __percpu_counter_add(&c, 1LL << 40, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100 + 5 + (1LL << 40));
    EXPECT_EQ(delta(&c, 0), 0);
    __percpu_counter_add(&c, -(1LL << 40) - 5 + (1LL << 32) + 1, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100 + (1LL << 32) + 1);
    EXPECT_EQ(delta(&c, 0), 0);
    __percpu_counter_add(&c, -(1LL << 32) - 1, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    // A delta near the batch with an amount that wraps 32 bits.
    __percpu_counter_add(&c, 30, 32);
    __percpu_counter_add(&c, INT_MAX, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100 + 30 + (s64)INT_MAX);
    EXPECT_EQ(delta(&c, 0), 0);
    __percpu_counter_add(&c, -30 - (s64)INT_MAX, 32);
    percpu_counter_destroy(&c);
}

// Random adds from random CPUs with random batches against an exact model:
// the sum is always exact and the folded total never lags by a batch per CPU.
TEST(percpu_counter, model_of_sums_reads_and_compares)
{
    constexpr int ncpus = 4;
    host_cpus cpus(ncpus);
    int saved_batch = percpu_counter_batch;
    percpu_counter_batch = 32;
    std::mt19937 rng(7);
    struct percpu_counter c {};
    ASSERT_EQ(percpu_counter_init(&c, -50), 0);
    s64 model = -50;

    for (int step = 0; step < 20000; step++) {
        int cpu = rng() % ncpus;
        // compare() trusts deltas to stay below percpu_counter_batch (32).
        s32 batch = 1 + rng() % 32;
        s64 amount;
        switch (rng() % 8) {
        case 0: amount = (s64)(rng() % 100000) - 50000; break;
        case 1: amount = -(s64)(rng() % 3); break;
        default: amount = rng() % 3; break;
        }
        {
            host_on_cpu on(cpu);
            __percpu_counter_add(&c, amount, batch);
        }
        model += amount;
        ASSERT_EQ(percpu_counter_sum(&c), model) << "step " << step;
        for (int k = 0; k < ncpus; k++)
            ASSERT_LT((std::abs)(delta(&c, k)), 32) << "step " << step << " cpu " << k;
        ASSERT_LE((std::abs)(percpu_counter_read(&c) - model), 31 * ncpus);

        s64 rhs = model + (s64)(rng() % 401) - 200;
        int want = model > rhs ? 1 : model < rhs ? -1 : 0;
        ASSERT_EQ(percpu_counter_compare(&c, rhs), want) << "model " << model << " rhs " << rhs;
        if (step % 5000 == 4999) {
            percpu_counter_set(&c, 7);
            model = 7;
            EXPECT_EQ(percpu_counter_read(&c), 7);
        }
    }
    EXPECT_EQ(percpu_counter_sum_positive(&c), model < 0 ? 0 : model);
    percpu_counter_destroy(&c);
    percpu_counter_batch = saved_batch;
}

// The approximate total decides when it is further from rhs than the deltas
// can reach; the deltas planted here would flip the answer if it summed.
TEST(percpu_counter, compare_sums_only_when_too_close_to_tell)
{
    host_cpus cpus(4);      // slack: batch 32 x 4 online CPUs = 128
    struct {
        s64 count;
        s32 planted;        // on CPU 3
        s64 rhs;
        int want;
    } cases[] = {
        { 1000, -2000, 0, 1 },      // far above: no sum
        { -1000, 2000, 0, -1 },     // far below: no sum
        { 100, -120, 0, -1 },       // within the slack: exact sum -20
        { -100, 130, 0, 1 },        // exact sum 30
        { 50, -50, 0, 0 },          // exact sum 0
        { 129, -500, 0, 1 },        // just beyond the slack
        { 128, -500, 0, -1 },       // just within it
    };
    int saved_batch = percpu_counter_batch;
    percpu_counter_batch = 32;
    for (auto &tc : cases) {
        struct percpu_counter c {};
        ASSERT_EQ(percpu_counter_init(&c, tc.count), 0);
        delta(&c, 3) = tc.planted;
        EXPECT_EQ(percpu_counter_compare(&c, tc.rhs), tc.want)
            << "count " << tc.count << " planted " << tc.planted;
        percpu_counter_destroy(&c);
    }
    percpu_counter_batch = saved_batch;
}

TEST(percpu_counter, dead_cpu_deltas_fold_into_the_total)
{
    host_cpus cpus(4);
    int saved_batch = percpu_counter_batch;
    struct percpu_counter a {}, b {};
    ASSERT_EQ(percpu_counter_init(&a, 10), 0);
    ASSERT_EQ(percpu_counter_init(&b, 0), 0);
    delta(&a, 2) = 5;
    delta(&b, 2) = -3;
    delta(&b, 1) = 7;

    // Other actions only recompute the batch.
    EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, CPU_ONLINE, (void *)2L), NOTIFY_OK);
    EXPECT_EQ(delta(&a, 2), 5);

    set_cpu_online(2, false);
    EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)2L), NOTIFY_OK);
    EXPECT_EQ(percpu_counter_read(&a), 15);
    EXPECT_EQ(delta(&a, 2), 0);
    EXPECT_EQ(percpu_counter_read(&b), -3);
    EXPECT_EQ(delta(&b, 1), 7);
    EXPECT_EQ(percpu_counter_sum(&b), 4);

    delta(&b, 1) = 2;
    set_cpu_online(1, false);
    percpu_counter_hotcpu_callback(nullptr, CPU_DEAD_FROZEN, (void *)1L);
    EXPECT_EQ(percpu_counter_read(&b), -1);

    // The batch follows the online CPUs: at least 32, else twice their number.
    for (int cpu = 0; cpu < 20; cpu++)
        set_cpu_online(cpu, true);
    percpu_counter_hotcpu_callback(nullptr, CPU_ONLINE, (void *)19L);
    EXPECT_EQ(percpu_counter_batch, 40);
    for (int cpu = 4; cpu < 20; cpu++)
        set_cpu_online(cpu, false);
    percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)3L);
    EXPECT_EQ(percpu_counter_batch, 32);

    // A destroyed counter is off the list: folding must not touch it.
    percpu_counter_destroy(&a);
    percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)3L);
    percpu_counter_destroy(&b);
    percpu_counter_batch = saved_batch;
}

TEST(percpu_counter, init_failure_and_repeated_destroy)
{
    struct percpu_counter c {};
    percpu_counter_destroy(&c);     // never initialised: nothing to do
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(percpu_counter_init(&c, 1), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_FALSE(percpu_counter_initialized(&c));

    ASSERT_EQ(percpu_counter_init(&c, 1), 0);
    EXPECT_TRUE(percpu_counter_initialized(&c));
    percpu_counter_destroy(&c);
    percpu_counter_destroy(&c);
    EXPECT_FALSE(percpu_counter_initialized(&c));
}

} // namespace
