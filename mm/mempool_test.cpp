#include <gtest/gtest.h>
#include <vector>
#include "host_doubles.h"
#include <tovra/mempool.h>
#include <tovra/slab.h>

namespace {

// The reserve carries allocations through a failing allocator, refills
// from frees, and never holds more than its size.
TEST(mempool, reserve_serves_when_the_allocator_fails)
{
    mempool_t *pool = mempool_create_kmalloc_pool(3, 64);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->curr_nr, 3);

    host_alloc_fail_countdown = 0;
    std::vector<void *> got;
    for (int i = 0; i < 3; i++) {
        void *p = mempool_alloc(pool, GFP_ATOMIC);
        ASSERT_NE(p, nullptr);
        got.push_back(p);
    }
    EXPECT_EQ(pool->curr_nr, 0);
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);    // no sleeping allowed
    host_alloc_fail_countdown = -1;

    void *extra = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(extra, nullptr);
    for (void *p : got)
        mempool_free(p, pool);
    EXPECT_EQ(pool->curr_nr, 3);
    mempool_free(extra, pool);                              // reserve full: back to kfree
    EXPECT_EQ(pool->curr_nr, 3);
    mempool_free(nullptr, pool);
    mempool_destroy(pool);
}

TEST(mempool, create_fails_cleanly_and_resize_moves_the_reserve)
{
    host_alloc_fail_countdown = 3;      // pool, array, one element, then fail
    EXPECT_EQ(mempool_create_kmalloc_pool(4, 32), nullptr);
    host_alloc_fail_countdown = -1;

    mempool_t *pool = mempool_create_kmalloc_pool(2, 32);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mempool_resize(pool, 5, GFP_KERNEL), 0);
    EXPECT_EQ(pool->min_nr, 5);
    EXPECT_EQ(pool->curr_nr, 5);
    EXPECT_EQ(mempool_resize(pool, 1, GFP_KERNEL), 0);
    EXPECT_EQ(pool->min_nr, 1);
    EXPECT_EQ(pool->curr_nr, 1);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(mempool_resize(pool, 8, GFP_KERNEL), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(pool->min_nr, 1);
    mempool_destroy(pool);
}

}  // namespace
