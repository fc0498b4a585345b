// Host tests of the slab geometry: slot layout, slab order, thresholds and
// the kmalloc size classes.
#include <gtest/gtest.h>
#include "slab.h"

using namespace slab_geometry;

// Checks the slab geometry functions as plain arithmetic, without building a cache or taking
// memory. Three cases walk tables of inputs and wanted results and print the input on a mismatch,
// so that a failing row can be told from its neighbours; the thresholds and alignments are
// compared one by one. The cases share no state and can run in any order. The wanted numbers
// assume pages of 4096 bytes.
TEST(slab_geometry, order_follows_cpu_count_and_tunables)
{
    struct {
        unsigned long size;
        tunables t;
        int order;
        int objects;
    } cases[] = {
        { 256, { 0, 3, 0, 32 }, 1, 32 },    // min_objects 28
        { 256, { 0, 3, 0, 2 }, 0, 16 },     // min_objects 12
        { 8, { 0, 3, 0, 32 }, 0, 512 },
        { 4096, { 0, 3, 0, 32 }, 3, 8 },
        { 8192, { 0, 3, 0, 32 }, 3, 4 },
        { 256, { 2, 3, 0, 1 }, 2, 64 },     // slub_min_order
        { 256, { 0, 3, 100, 1 }, 3, 128 },  // min_objects beyond max_order's reach
        { 40000, { 0, 3, 0, 32 }, 4, 1 },   // only fits above max_order
    };
    for (const auto &c : cases) {
        int order = calculate_order(c.size, 0, c.t);
        EXPECT_EQ(order, c.order) << "size " << c.size << " cpus " << c.t.nr_cpu_ids;
        // The count follows from the order: 8192 bytes at order 1 hold 32 objects of 256. An
        // object of 40000 does not fit the 32768 bytes of order 3, so order 4 holds just one.
        EXPECT_EQ(oo_objects(oo_make(order, c.size, 0)), c.objects) << "size " << c.size;
    }
    // Nothing up to order 10 holds 5 MiB.
    EXPECT_LT(calculate_order(5UL << 20, 0, { 0, 3, 0, 32 }), 0);
}

TEST(slab_geometry, slot_layout)
{
    struct {
        unsigned long object_size, flags;
        bool ctor;
        unsigned long align;
        // Filled by position as inuse, offset, size. In the plain rows inuse is rounded up to 4
        // bytes and size to align: 100 stays 100 in use but takes 104.
        layout want;
    } cases[] = {
        { 100, 0, false, 8, { 100, 0, 104 } },
        { 126, 0, false, 8, { 128, 0, 128 } },
        { 5, 0, false, 8, { 8, 0, 8 } },
        { 24, 0, true, 8, { 24, 24, 32 } },                          // free pointer after object
        { 24, SLAB_DESTROY_BY_RCU, false, 8, { 24, 24, 32 } },
        { 24, SLAB_RED_ZONE, false, 8, { 28, 0, 32 } },              // red-zone word, padding
        { 24, SLAB_POISON | SLAB_STORE_USER, false, 8, { 24, 24, 192 } },
    };
    for (const auto &c : cases) {
        layout l = slot_layout(c.object_size, c.flags, c.ctor, c.align);
        EXPECT_EQ(l.inuse, c.want.inuse) << c.object_size << " flags " << c.flags;
        EXPECT_EQ(l.offset, c.want.offset) << c.object_size << " flags " << c.flags;
        EXPECT_EQ(l.size, c.want.size) << c.object_size << " flags " << c.flags;
    }
}

TEST(slab_geometry, thresholds_and_alignment)
{
    // These values fit half the base-2 logarithm of the size, held within 5 and 10: 4096 gives 12
    // / 2 = 6, while 2^30 would give 15 and is cut to 10.
    EXPECT_EQ(min_partial_of(32), 5u);
    EXPECT_EQ(min_partial_of(4096), 6u);
    EXPECT_EQ(min_partial_of(16384), 7u);
    EXPECT_EQ(min_partial_of(1UL << 30), 10u);
    EXPECT_EQ(cpu_partial_of(32, 0), 30);
    EXPECT_EQ(cpu_partial_of(256, 0), 13);
    EXPECT_EQ(cpu_partial_of(1024, 0), 6);
    EXPECT_EQ(cpu_partial_of(4096, 0), 2);
    EXPECT_EQ(cpu_partial_of(32, SLAB_POISON), 0);
    EXPECT_EQ(alignment(0, 0, 100, 64), 8u);
    EXPECT_EQ(alignment(SLAB_HWCACHE_ALIGN, 0, 100, 64), 64u);
    EXPECT_EQ(alignment(SLAB_HWCACHE_ALIGN, 0, 20, 64), 32u);    // halves for small objects
    // 64 is halved to 32, 16 and then 8, where the object still fits; 4 would be too small for it.
    EXPECT_EQ(alignment(SLAB_HWCACHE_ALIGN, 0, 8, 64), 8u);
    EXPECT_EQ(alignment(0, 6, 100, 64), 8u);
    // 6 was lifted to the minimum of 8; 18 is above that and is rounded up to a multiple of 4.
    EXPECT_EQ(alignment(0, 18, 100, 64), 20u);
}

TEST(slab_geometry, kmalloc_classes)
{
    struct {
        unsigned long size;
        // The base-2 logarithm of the class size, except for 1 (96 bytes) and 2 (192 bytes): 97 no
        // longer fits 96 and goes to 7, the 128-byte class.
        int index;
    } cases[] = {
        { 1, 3 }, { 8, 3 }, { 9, 4 }, { 64, 6 }, { 65, 1 }, { 96, 1 }, { 97, 7 },
        { 129, 2 }, { 192, 2 }, { 193, 8 }, { 4096, 12 }, { 4097, 13 }, { 8192, 13 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(kmalloc_index(c.size), c.index) << "size " << c.size;
    EXPECT_TRUE(size_classes_tight());
}
