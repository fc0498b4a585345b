// Per-CPU tag allocator with four possible CPUs: batch refills from the top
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

int alloc(struct percpu_ida *pool)
{
    return percpu_ida_alloc(pool, TASK_RUNNING);
}

// What a CPU's own allocations leave behind: n tags off the top of the
// global stack in its cache. (The test runs as CPU 0: the allocator's
// static per-CPU lock has no copies for other simulated CPUs.)
void fill_cache(struct percpu_ida *pool, int cpu, unsigned n)
{
    struct percpu_ida_cpu *c = per_cpu_ptr(pool->tag_cpu, cpu);
    while (n--)
        c->freelist[c->nr_free++] = pool->freelist[--pool->nr_free];
    cpumask_set_cpu(cpu, &pool->cpus_have_tags);
}

} // namespace

TEST(percpu_ida, refills_in_batches_and_spills_a_full_cache)
{
    host_cpus cpus(4);
    struct percpu_ida pool;
    ASSERT_EQ(__percpu_ida_init(&pool, 128, 48, 32), 0);

    // The top of the global stack moved in order, popped from the top.
    EXPECT_EQ(alloc(&pool), 127);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 31u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 96u);
    EXPECT_EQ(free_tags(&pool).size(), 127u);

    std::vector<int> held;
    for (int i = 0; i < 127; i++)
        held.push_back(alloc(&pool));
    EXPECT_EQ(alloc(&pool), -ENOSPC);
    EXPECT_TRUE(free_tags(&pool).empty());

    // 47 frees fill the cache; the 48th spills 32 back.
    for (int i = 0; i < 47; i++)
        percpu_ida_free(&pool, (unsigned)held[i]);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 47u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 0u);
    percpu_ida_free(&pool, (unsigned)held[47]);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 16u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 32u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids + 1), 0u);

    auto seen = free_tags(&pool);
    EXPECT_EQ(seen.size(), 48u);
    EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()).size(), seen.size());
    percpu_ida_destroy(&pool);
}

TEST(percpu_ida, exhausted_pool_steals_caches_worth_stealing)
{
    host_cpus cpus(4);
    struct percpu_ida pool;
    ASSERT_EQ(__percpu_ida_init(&pool, 128, 48, 32), 0);
    for (int cpu = 1; cpu < 4; cpu++)
        fill_cache(&pool, cpu, 31);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 35u);

    // The global stack first, then whole caches from the first CPU after
    // the last one stolen from: while its own (empty) cache and the others
    // number two or more, 2 x 48 > 64 and stealing pays.
    int got = 0;
    while (alloc(&pool) >= 0) {
        got++;
        if (got == 36) {
            EXPECT_EQ(pool.cpu_last_stolen, 1u);
            EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 0u);
            EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 30u);
        }
    }
    EXPECT_EQ(got, 128);
    EXPECT_EQ(pool.cpu_last_stolen, 3u);
    EXPECT_TRUE(free_tags(&pool).empty());
    percpu_ida_destroy(&pool);

    // 256 tags: two caches of 48 are not worth stealing from (96 < 128),
    // so CPU 1's tags stay where they are.
    ASSERT_EQ(__percpu_ida_init(&pool, 256, 48, 32), 0);
    fill_cache(&pool, 1, 31);
    got = 0;
    while (alloc(&pool) >= 0)
        got++;
    EXPECT_EQ(got, 225);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 31u);
    percpu_ida_destroy(&pool);
}

TEST(percpu_ida, sizes_that_cannot_work_are_refused)
{
    struct percpu_ida pool;
    EXPECT_EQ(__percpu_ida_init(&pool, (1UL << 31) + 1, 48, 32), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 1UL << 30, 48, 32), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 16, 32), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 48, 0), -EINVAL);
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 0, 0), -EINVAL);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 48, 32), -ENOMEM);
    host_alloc_fail_countdown = 1;
    EXPECT_EQ(__percpu_ida_init(&pool, 128, 48, 32), -ENOMEM);
    host_alloc_fail_countdown = -1;
}
