// Per-CPU references on four simulated CPUs: gets and puts on any CPU while
// live, the fold at kill, and release exactly once at the last put.
#include <gtest/gtest.h>
#include <tovra/percpu-refcount.h>
#include "host_cpus.h"

namespace {

int released, confirmed, count_at_confirm;

void ref_release(struct percpu_ref *) { released++; }

void ref_confirm(struct percpu_ref *ref)
{
    confirmed++;
    count_at_confirm = atomic_read(&ref->count);
}

void on_cpu(int cpu, void (*op)(struct percpu_ref *), struct percpu_ref *ref, int times)
{
    host_this_cpu = cpu;
    for (int i = 0; i < times; i++)
        op(ref);
    host_this_cpu = 0;
}

} // namespace

TEST(percpu_ref, kill_folds_every_cpus_count_and_last_put_releases)
{
    host_cpus cpus(4);
    struct percpu_ref ref;
    released = confirmed = 0;
    ASSERT_EQ(percpu_ref_init(&ref, ref_release), 0);

    // Gets on some CPUs, puts on others: single counters go below zero.
    on_cpu(0, percpu_ref_get, &ref, 5);
    on_cpu(1, percpu_ref_get, &ref, 2);
    on_cpu(2, percpu_ref_put, &ref, 4);
    on_cpu(3, percpu_ref_get, &ref, 1);
    EXPECT_EQ(atomic_read(&ref.count), (int)(1 + PCPU_COUNT_BIAS));
    EXPECT_EQ(*per_cpu_ptr(ref.pcpu_count, 2), (unsigned)-4);

    percpu_ref_kill_and_confirm(&ref, ref_confirm);
    EXPECT_EQ(confirmed, 1);
    // The initial reference and the 4 outstanding gets, before the
    // initial one is dropped.
    EXPECT_EQ(count_at_confirm, 5);
    EXPECT_EQ(atomic_read(&ref.count), 4);

    // Dead: counting on the atomic count, from any CPU.
    on_cpu(2, percpu_ref_get, &ref, 1);
    EXPECT_EQ(atomic_read(&ref.count), 5);
    on_cpu(1, percpu_ref_put, &ref, 4);
    EXPECT_EQ(released, 0);
    on_cpu(3, percpu_ref_put, &ref, 1);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(host_warn_count, 0);
}

TEST(percpu_ref, second_kill_is_reported_and_ignored)
{
    host_cpus cpus(2);
    struct percpu_ref ref;
    released = confirmed = 0;
    ASSERT_EQ(percpu_ref_init(&ref, ref_release), 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    int warns = host_warn_count;
    percpu_ref_kill_and_confirm(&ref, ref_confirm);
    EXPECT_EQ(host_warn_count, warns + 1);
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(atomic_read(&ref.count), 1);
    percpu_ref_put(&ref);
    EXPECT_EQ(released, 1);
    host_warn_count = warns;
}

TEST(percpu_ref, cancel_of_an_unused_reference)
{
    host_cpus cpus(2);
    struct percpu_ref ref;
    int warns = host_warn_count;
    ASSERT_EQ(percpu_ref_init(&ref, ref_release), 0);
    percpu_ref_cancel_init(&ref);
    EXPECT_EQ(ref.pcpu_count, nullptr);
    EXPECT_EQ(host_warn_count, warns);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(percpu_ref_init(&ref, ref_release), -ENOMEM);
    host_alloc_fail_countdown = -1;
}
