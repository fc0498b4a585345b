#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <random>
#include <vector>
#include <tovra/prio_heap.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include "host_doubles.h"

namespace {

int num_gt(void *a, void *b)
{
    return (uintptr_t)a > (uintptr_t)b;
}

void *num(uintptr_t v) { return (void *)v; }

std::vector<uintptr_t> sorted_copy(const std::vector<uintptr_t> &v)
{
    std::multiset<uintptr_t> s(v.begin(), v.end());
    return std::vector<uintptr_t>(s.begin(), s.end());
}

} // namespace

TEST(prio_heap, keeps_the_smallest_and_drops_the_largest)
{
    struct ptr_heap heap;
    ASSERT_EQ(heap_init(&heap, 2 * sizeof(void *), GFP_KERNEL, num_gt), 0);
    EXPECT_EQ(heap.max, 2);
    EXPECT_EQ(heap_insert(&heap, num(7)), nullptr);
    EXPECT_EQ(heap_insert(&heap, num(3)), nullptr);
    EXPECT_EQ(heap_insert(&heap, num(9)), num(9));
    EXPECT_EQ(heap_insert(&heap, num(1)), num(7));
    EXPECT_EQ(heap.ptrs[0], num(3));
    heap_free(&heap);
}

TEST(prio_heap, random_model_and_heap_order)
{
    std::mt19937 rng(9);
    for (int max : {1, 2, 3, 7, 64}) {
        struct ptr_heap heap;
        ASSERT_EQ(heap_init(&heap, max * sizeof(void *) + 3, GFP_KERNEL, num_gt), 0);
        ASSERT_EQ(heap.max, max);
        std::vector<uintptr_t> seen;
        for (int i = 0; i < 500; i++) {
            uintptr_t v = rng() % 1000 + 1;
            seen.push_back(v);
            void *dropped = heap_insert(&heap, num(v));
            std::vector<uintptr_t> sorted = sorted_copy(seen);
            if ((int)seen.size() <= max) {
                EXPECT_EQ(dropped, nullptr);
            } else {
                // The dropped one is the largest of the max + 1 candidates.
                ASSERT_NE(dropped, nullptr);
                seen.erase(std::find(seen.begin(), seen.end(), (uintptr_t)dropped));
                EXPECT_EQ(sorted_copy(seen), std::vector<uintptr_t>(sorted.begin(), sorted.begin() + max));
            }
            std::vector<uintptr_t> content;
            for (int k = 0; k < heap.size; k++)
                content.push_back((uintptr_t)heap.ptrs[k]);
            ASSERT_EQ(sorted_copy(content), sorted_copy(seen)) << "max " << max << " step " << i;
            for (int k = 1; k < heap.size; k++)
                ASSERT_FALSE(num_gt(heap.ptrs[k], heap.ptrs[(k - 1) / 2])) << "index " << k;
        }
        heap_free(&heap);
    }
}

TEST(prio_heap, no_room_and_allocation_failure)
{
    struct ptr_heap heap;
    // Smaller than one pointer: nothing fits and nothing is read out of bounds.
    ASSERT_EQ(heap_init(&heap, 2, GFP_KERNEL, num_gt), 0);
    EXPECT_EQ(heap.max, 0);
    EXPECT_EQ(heap_insert(&heap, num(4)), num(4));
    heap_free(&heap);

    host_alloc_fail_countdown = 0;
    EXPECT_EQ(heap_init(&heap, 4096, GFP_KERNEL, num_gt), -ENOMEM);
    host_alloc_fail_countdown = -1;
}
