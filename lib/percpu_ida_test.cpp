// Per-CPU tag allocator on four simulated CPUs: batch refills from the top
// of the global stack, spills of full caches, stealing of other CPUs'
// caches, and that every tag is always either free exactly once or held.
#include <gtest/gtest.h>
#include <set>
#include <vector>
#include <tovra/percpu_ida.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include "host_cpus.h"

namespace {

std::multiset<unsigned> free_tags(struct percpu_ida *pool)
{
    static std::multiset<unsigned> seen;
    seen.clear();
    EXPECT_EQ(percpu_ida_for_each_free(pool, [](unsigned tag, void *) {
        seen.insert(tag);
        return 0;
    }, nullptr), 0);
    return seen;
}

int alloc_on(struct percpu_ida *pool, int cpu)
{
    host_this_cpu = cpu;
    int tag = percpu_ida_alloc(pool, TASK_RUNNING);
    host_this_cpu = 0;
    return tag;
}

void free_on(struct percpu_ida *pool, int cpu, unsigned tag)
{
    host_this_cpu = cpu;
    percpu_ida_free(pool, tag);
    host_this_cpu = 0;
}

} // namespace

TEST(percpu_ida, refills_in_batches_and_spills_a_full_cache)
{
    host_cpus cpus(4);
    struct percpu_ida pool;
    ASSERT_EQ(__percpu_ida_init(&pool, 128, 48, 32), 0);

    // The top of the global stack moved in order, popped from the top.
    EXPECT_EQ(alloc_on(&pool, 0), 127);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 31u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 96u);
    EXPECT_EQ(alloc_on(&pool, 2), 95);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 2), 31u);
    EXPECT_EQ(free_tags(&pool).size(), 126u);

    // CPU 1 frees 48 tags into its cache: the 48th spills 32 back.
    std::vector<int> held;
    for (int i = 0; i < 48; i++)
        held.push_back(alloc_on(&pool, 3));
    for (int i = 0; i < 47; i++)
        free_on(&pool, 1, (unsigned)held[i]);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 47u);
    unsigned global = percpu_ida_free_tags(&pool, nr_cpu_ids);
    free_on(&pool, 1, (unsigned)held[47]);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 16u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), global + 32);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids + 1), 0u);

    auto seen = free_tags(&pool);
    EXPECT_EQ(seen.size(), 126u);
    EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()).size(), seen.size());
    percpu_ida_destroy(&pool);
}

TEST(percpu_ida, exhausted_pool_steals_caches_worth_stealing)
{
    host_cpus cpus(4);
    struct percpu_ida pool;
    ASSERT_EQ(__percpu_ida_init(&pool, 128, 48, 32), 0);

    // Four caches take a batch each: the global stack is empty and every
    // cache holds 31 (4 x 48 > 64: stealing pays).
    for (int cpu = 0; cpu < 4; cpu++)
        EXPECT_GE(alloc_on(&pool, cpu), 0);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 0u);
    for (int i = 0; i < 31; i++)
        EXPECT_GE(alloc_on(&pool, 0), 0);

    // CPU 0 is empty: the first CPU after the last one stolen from (0)
    // gives its whole cache.
    EXPECT_GE(alloc_on(&pool, 0), 0);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 0u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 30u);
    EXPECT_EQ(pool.cpu_last_stolen, 1u);

    // Draining from CPU 0 steals CPU 2's, then CPU 3's cache: its own
    // (empty) cache still counts, so two caches are worth it.
    int got = 0;
    while (alloc_on(&pool, 0) >= 0)
        got++;
    EXPECT_EQ(got, 30 + 31 + 31);
    EXPECT_EQ(pool.cpu_last_stolen, 3u);
    EXPECT_TRUE(free_tags(&pool).empty());
    percpu_ida_destroy(&pool);

    // 256 tags: two caches of 48 are not worth stealing from (96 < 128),
    // so CPU 1's tags stay where they are.
    ASSERT_EQ(__percpu_ida_init(&pool, 256, 48, 32), 0);
    EXPECT_EQ(alloc_on(&pool, 1), 255);
    got = 0;
    while (alloc_on(&pool, 0) >= 0)
        got++;
    EXPECT_EQ(got, 224);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 31u);
    EXPECT_EQ(alloc_on(&pool, 0), -ENOSPC);
    percpu_ida_destroy(&pool);
}

TEST(percpu_ida, sizes_that_cannot_work_are_refused)
{
    struct percpu_ida pool;
    EXPECT_EQ(__percpu_ida_init(&pool, (1UL << 31) + 1, 48, 32), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 1UL << 30, 48, 32), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 16, 32), -EINVAL);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 48, 32), -ENOMEM);
    host_alloc_fail_countdown = 1;
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 48, 32), -ENOMEM);
    host_alloc_fail_countdown = -1;
}
