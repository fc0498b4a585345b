/*
 * Exercises the pool allocator from outside: filling and refilling, the order in which chunks are
 * searched, the two fit strategies, failed set-up and fatal misuse. A randomised test keeps its
 * own map of live ranges and compares it with the pool after each successful step. Each test
 * builds its own pool and returns everything before gen_pool_destroy, which would otherwise stop
 * the program.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "host_doubles.h"
#include <tovra/genalloc.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

// Plain numbers, not real memory: the pool keeps its records outside the range it manages and
// never reads or writes the range itself.
constexpr unsigned long BASE = 0x100000, BASE2 = 0x200000;

TEST(genalloc, serves_units_until_full)
{
    struct gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(gen_pool_add_virt(pool, BASE, 0x5000, 1024, -1), 0);
    EXPECT_EQ(gen_pool_alloc(pool, 0), 0ul);
    // Units are 32 bytes, so every size from 1 to 32 takes exactly one, and 32 of them fill the
    // 1024 bytes.
    for (unsigned long i = 0; i < 32; i++)
        EXPECT_EQ(gen_pool_alloc(pool, i + 1), BASE + i * 32) << i;
    EXPECT_EQ(gen_pool_alloc(pool, 1), 0ul);
    EXPECT_EQ(gen_pool_avail(pool), 0u);
    EXPECT_EQ(gen_pool_size(pool), 1024u);
    EXPECT_EQ(gen_pool_virt_to_phys(pool, BASE + 100), 0x5000ull + 100);
    // One past the last byte already belongs to no chunk.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, BASE + 1024), (phys_addr_t)-1);

    // This unit was allocated with size 3; any size from 1 to 32 rounds to the same single unit.
    // The hole it leaves is the only free one, so the next allocation must land there.
    gen_pool_free(pool, BASE + 64, 10);
    dma_addr_t dma = 0;
    EXPECT_EQ(gen_pool_dma_alloc(pool, 32, &dma), (void *)(BASE + 64));
    EXPECT_EQ(dma, 0x5000ull + 64);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);
    for (unsigned long i = 0; i < 32; i++)
        gen_pool_free(pool, BASE + i * 32, 32);
    EXPECT_EQ(gen_pool_avail(pool), 1024u);
    gen_pool_destroy(pool);
}

TEST(genalloc, newest_chunk_first_then_older)
{
    struct gen_pool *pool = gen_pool_create(4, -1);
    ASSERT_EQ(gen_pool_add(pool, BASE2, 256, -1), 0);
    ASSERT_EQ(gen_pool_add(pool, BASE, 64, -1), 0);         // newest: searched first
    // Takes all four units of the newest chunk, which forces the next request into the older one.
    EXPECT_EQ(gen_pool_alloc(pool, 64), BASE);
    EXPECT_EQ(gen_pool_alloc(pool, 16), BASE2);
    EXPECT_EQ(gen_pool_alloc(pool, 300), 0ul);              // larger than any chunk
    std::vector<unsigned long> seen;
    // The callback is a plain function pointer, so the lambda can capture nothing and gets the
    // vector through the data argument.
    gen_pool_for_each_chunk(pool, [](struct gen_pool *, struct gen_pool_chunk *c, void *d) {
        ((std::vector<unsigned long> *)d)->push_back(c->start_addr);
    }, &seen);
    EXPECT_EQ(seen, (std::vector<unsigned long>{ BASE, BASE2 }));
    gen_pool_free(pool, BASE, 64);
    gen_pool_free(pool, BASE2, 16);
    gen_pool_destroy(pool);
}

TEST(genalloc, best_fit_takes_the_smallest_run)
{
    // Free runs of 3, 5 and 2 bits, everything else in use.
    unsigned long map[2] = { ~0UL, ~0UL };
    auto clear = [&](int from, int n) { for (int i = from; i < from + n; i++) map[i / 32] &= ~(1UL << (i % 32)); };
    clear(0, 3);
    clear(4, 5);
    clear(10, 2);
    // For 2 bits the last run fits exactly, for 3 the first, and for 4 only the run of 5 is long
    // enough. Nothing holds 6, so the map size comes back.
    EXPECT_EQ(gen_pool_best_fit(map, 64, 0, 2, nullptr), 10ul);
    EXPECT_EQ(gen_pool_best_fit(map, 64, 0, 3, nullptr), 0ul);
    EXPECT_EQ(gen_pool_best_fit(map, 64, 0, 4, nullptr), 4ul);
    EXPECT_EQ(gen_pool_best_fit(map, 64, 0, 6, nullptr), 64ul);
    EXPECT_EQ(gen_pool_first_fit(map, 64, 0, 2, nullptr), 0ul);
    // First fit promises only a value not below the size, so the check is looser than for best
    // fit.
    EXPECT_GE(gen_pool_first_fit(map, 64, 0, 6, nullptr), 64ul);

    // Order 0 makes each byte one bit, so the frees below recreate the three runs in a real pool,
    // with bytes 3 and 9 still in use. One allocation may be freed in pieces because the bitmap
    // keeps no record of its borders.
    struct gen_pool *pool = gen_pool_create(0, -1);
    ASSERT_EQ(gen_pool_add(pool, BASE, 12, -1), 0);
    ASSERT_EQ(gen_pool_alloc(pool, 12), BASE);
    gen_pool_free(pool, BASE, 3);
    gen_pool_free(pool, BASE + 4, 5);
    gen_pool_free(pool, BASE + 10, 2);
    gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
    EXPECT_EQ(gen_pool_alloc(pool, 2), BASE + 10);
    gen_pool_set_algo(pool, nullptr, nullptr);
    EXPECT_EQ(pool->algo, gen_pool_first_fit);
    EXPECT_EQ(gen_pool_alloc(pool, 2), BASE);
    // In use now are bytes 0, 1, 3, 9, 10 and 11; each must be returned exactly once.
    gen_pool_free(pool, BASE, 2);
    gen_pool_free(pool, BASE + 3, 1);
    gen_pool_free(pool, BASE + 10, 2);
    gen_pool_free(pool, BASE + 9, 1);
    EXPECT_EQ(gen_pool_avail(pool), 12u);
    gen_pool_destroy(pool);
}

// Random allocations and frees of ranges that straddle bitmap words, checked
// against a map of the ranges handed out.
TEST(genalloc, random_allocations_never_overlap)
{
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(5);
    struct gen_pool *pool = gen_pool_create(2, -1);
    ASSERT_EQ(gen_pool_add(pool, BASE, 1000, -1), 0);
    ASSERT_EQ(gen_pool_add(pool, BASE2, 600, -1), 0);
    std::map<unsigned long, size_t> live;   // address -> rounded size
    size_t used = 0;
    for (int step = 0; step < 4000; step++) {
        // About two steps in three allocate, so the pool fills up and refused requests occur as
        // well.
        if (live.empty() || rng() % 3) {
            // Up to 150 bytes is 38 units of 4, more than a 32-bit bitmap word holds.
            size_t size = 1 + rng() % 150;
            unsigned long a = gen_pool_alloc(pool, size);
            if (!a)
                continue;
            size_t rounded = (size + 3) & ~3u;
            bool in_chunk = (a >= BASE && a + rounded <= BASE + 1000) || (a >= BASE2 && a + rounded <= BASE2 + 600);
            ASSERT_TRUE(in_chunk) << std::hex << a;
            // The live ranges do not overlap one another, so checking the neighbour on each side
            // is enough. An address handed out twice shows up as next and fails the first check.
            auto next = live.lower_bound(a);
            if (next != live.end()) {
                ASSERT_LE(a + rounded, next->first) << "overlap at step " << step;
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, a) << "overlap at step " << step;
            }
            live[a] = rounded;
            used += rounded;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            gen_pool_free(pool, it->first, it->second);
            used -= it->second;
            live.erase(it);
        }
        // 1600 is 1000 + 600. Both are multiples of 4, so no tail is left over and the figures
        // match exactly.
        ASSERT_EQ(gen_pool_avail(pool), 1600 - used);
    }
    for (auto &[a, s] : live)
        gen_pool_free(pool, a, s);
    EXPECT_EQ(gen_pool_avail(pool), 1600u);
    gen_pool_destroy(pool);
}

TEST(genalloc, allocation_failures_and_bad_chunks)
{
    // With the countdown at 0 the next allocation fails; -1 lets allocations succeed again.
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(gen_pool_create(3, -1), nullptr);
    host_alloc_fail_countdown = -1;

    struct gen_pool *pool = gen_pool_create(3, -1);
    ASSERT_NE(pool, nullptr);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(gen_pool_add(pool, BASE, 64, -1), -ENOMEM);
    host_alloc_fail_countdown = -1;
    // A failed add leaves the chunk list as it was, so the pool is still usable and merely empty.
    EXPECT_EQ(gen_pool_size(pool), 0u);
    EXPECT_EQ(gen_pool_alloc(pool, 8), 0ul);
    EXPECT_EQ(gen_pool_add(pool, BASE, 7, -1), -EINVAL);          // less than one unit
    // 0xfffffff0 + 0x1f wraps to 0xf in 32 bits.
    EXPECT_EQ(gen_pool_add(pool, 0xfffffff0, 0x20, -1), -EINVAL); // wraps
    EXPECT_EQ(gen_pool_add(pool, BASE, 64, -1), 0);
    EXPECT_EQ(gen_pool_alloc(pool, 64), BASE);
    gen_pool_free(pool, BASE, 64);
    gen_pool_destroy(pool);
}

TEST(genalloc_death, freeing_what_was_not_allocated_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "fast");     // no re-exec under the 32-bit emulator
    struct gen_pool *pool = gen_pool_create(3, -1);
    ASSERT_EQ(gen_pool_add(pool, BASE, 64, -1), 0);
    // Each death statement runs in a child process, so the pool here is unchanged and can be used
    // by the lines that follow.
    EXPECT_DEATH(gen_pool_free(pool, BASE, 8), "BUG");
    // The address one past the end is in no chunk, a different fatal path from the clear bit
    // above.
    EXPECT_DEATH(gen_pool_free(pool, BASE + 64, 8), "BUG");
    ASSERT_EQ(gen_pool_alloc(pool, 8), BASE);
    EXPECT_DEATH(gen_pool_free(pool, BASE, 16), "BUG");          // half not allocated
    // One unit is still allocated, which destroy refuses.
    EXPECT_DEATH(gen_pool_destroy(pool), "BUG");
    gen_pool_free(pool, BASE, 8);
    gen_pool_destroy(pool);
}

} // namespace
