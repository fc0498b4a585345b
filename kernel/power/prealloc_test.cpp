// The image preallocation's choices over a memory manager of the test's
// making: what is asked of normal and high memory, in which order, how much
// is reclaimed and what is kept.
#include <gtest/gtest.h>
#include <vector>
#include <tovra/errno.h>
#include "prealloc.h"

namespace {

constexpr unsigned long MiB = 1024 * 1024;

// Frames the allocator can still give; reclaim turns reclaimable saveable
// normal pages into free ones.
struct fake_mm {
    unsigned long normal_left, high_left;
    unsigned long saveable_n, saveable_h;
    unsigned long min_image, reclaimable;
    unsigned long reclaim_asked = 0;
    unsigned long released_n = 0, released_h = 0;
    unsigned long held_n = 0, held_h = 0;
    std::vector<unsigned long> normal_asks, high_asks;

    static fake_mm &of(void *ctx) { return *static_cast<fake_mm *>(ctx); }
    static unsigned long take(unsigned long nr, unsigned long &left, unsigned long &held,
                              std::vector<unsigned long> &asks)
    {
        asks.push_back(nr);
        unsigned long got = nr < left ? nr : left;
        left -= got;
        held += got;
        return got;
    }
    static unsigned long alloc_normal(void *c, unsigned long nr)
    {
        return take(nr, of(c).normal_left, of(c).held_n, of(c).normal_asks);
    }
    static unsigned long alloc_highmem(void *c, unsigned long nr)
    {
        return take(nr, of(c).high_left, of(c).held_h, of(c).high_asks);
    }
    static unsigned long minimum(void *c, unsigned long) { return of(c).min_image; }
    static void reclaim(void *c, unsigned long nr)
    {
        fake_mm &m = of(c);
        m.reclaim_asked += nr;
        unsigned long dropped = nr < m.reclaimable ? nr : m.reclaimable;
        m.reclaimable -= dropped;
        m.saveable_n -= dropped;
        m.normal_left += dropped;
    }
    static void count(void *c, unsigned long *n, unsigned long *h)
    {
        *n = of(c).saveable_n;
        *h = of(c).saveable_h;
    }
    static void release(void *c, unsigned long n, unsigned long h)
    {
        of(c).released_n += n;
        of(c).released_h += h;
        of(c).normal_left += n;
        of(c).high_left += h;
        of(c).held_n -= n;
        of(c).held_h -= h;
    }
};

struct prealloc_case {
    const char *what;
    // The machine.
    unsigned long saveable_n, saveable_h, free_n, free_h, totalreserve, meta;
    unsigned long image_size, reserved_size, min_image, reclaimable;
    // What the preallocation does.
    int error;
    unsigned long size, reclaim, alloc_n, alloc_h, released_n, released_h;
    std::vector<unsigned long> normal_asks, high_asks;
};

// Expected figures worked out by hand from the formula, e.g. for "shrinks":
// count = 40000 + 20000 - 1000 = 59000, max = (59000 - 1034) / 2 - 2 * 256
// = 28471; the target 10000 is below the minimum 15000; 59000 - 28471 =
// 30529 frames first, then 28471 - 15000 = 13471 more; 44000 - 15000 given back.
const prealloc_case cases[] = {
    { "everything fits: a copy per saveable page",
      10000, 0, 50000, 0, 1000, 10, 26000 * 4096, MiB, 0, 0,
      0, 26000, 0, 10000, 0, 0, 0, { 10000 }, {} },
    { "a huge image_size is the largest image, not a wrapped small one",
      10000, 0, 50000, 0, 1000, 10, ~0ul, MiB, 0, 0,
      0, 28471, 0, 10000, 0, 0, 0, { 10000 }, {} },
    { "shrinks to the minimum image above the target",
      40000, 0, 20000, 0, 1000, 10, 10000 * 4096, MiB, 15000, 30000,
      0, 15000, 25000, 15000, 0, 29000, 0, { 30529, 13471 }, {} },
    { "image_size 0 aims at the smallest image",
      40000, 0, 20000, 0, 1000, 10, 0, MiB, 5000, 30000,
      0, 5000, 35000, 10000, 0, 40000, 0, { 30529, 23471 }, { 4000 } },
    { "a minimum above the largest image and no high memory to make up",
      50000, 0, 10000, 0, 1000, 10, 20000 * 4096, MiB, 45000, 5000,
      -ENOMEM, 0, 21529, 15000, 0, 0, 0, { 15000 }, { 15529 } },
    // count = 327000, max = 162456, highmem 210000: half of high memory,
    // 327000 - 162456 - 105000 normal, high memory's share
    // 132456 * 210000 / 327000 = 85063 (past 32 bits before the division).
    { "high memory takes half of itself, then its share down to the target",
      30000, 10000, 90000, 200000, 3000, 40, 30000 * 4096, MiB, 20000, 10000,
      0, 30000, 10000, 20000, 10000, 80000, 187000, { 59544, 40456 }, { 105000, 85063, 6937 } },
    // max = 78466; normal memory gives 15000 of 30534: high memory the rest
    // and then (159000 - 80534) - 45000; high copies stand in for normal pages.
    { "normal memory short: high memory makes it up",
      50000, 0, 10000, 100000, 1000, 20, 20000 * 4096, MiB, 45000, 5000,
      0, 45000, 5000, 15000, 30000, 0, 69000, { 15000 }, { 50000, 15534, 33466 } },
    { "too small a machine for any image",
      100, 0, 1000, 0, 100, 2, 0, 0, 0, 0,
      -ENOMEM, 0, 0, 0, 0, 0, 0, {}, {} },
    { "a reserve larger than memory",
      10000, 0, 50000, 0, 1000, 10, 0, ~0ul, 0, 0,
      -ENOMEM, 0, 0, 0, 0, 0, 0, {}, {} },
};

TEST(HibernatePrealloc, SizesChosenForGivenCounts)
{
    for (const auto &c : cases) {
        fake_mm m;
        m.normal_left = c.free_n;
        m.high_left = c.free_h;
        m.saveable_n = c.saveable_n;
        m.saveable_h = c.saveable_h;
        m.min_image = c.min_image;
        m.reclaimable = c.reclaimable;
        struct hib_prealloc_counts counts = { c.saveable_n, c.saveable_h, c.free_n, c.free_h,
                                              c.totalreserve, c.meta, c.image_size, c.reserved_size };
        struct hib_prealloc_ops ops = { &m, fake_mm::alloc_normal, fake_mm::alloc_highmem,
                                        fake_mm::minimum, fake_mm::reclaim, fake_mm::count,
                                        fake_mm::release };
        struct hib_prealloc_result r = hib_preallocate(&counts, &ops);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(m.reclaim_asked, c.reclaim) << c.what;
        EXPECT_EQ(m.normal_asks, c.normal_asks) << c.what;
        EXPECT_EQ(m.high_asks, c.high_asks) << c.what;
        // On failure the caller frees what was taken: it must know all of it.
        EXPECT_EQ(r.alloc_normal, m.held_n) << c.what;
        EXPECT_EQ(r.alloc_highmem, m.held_h) << c.what;
        if (c.error)
            continue;
        EXPECT_EQ(r.size, c.size) << c.what;
        EXPECT_EQ(r.alloc_normal, c.alloc_n) << c.what;
        EXPECT_EQ(r.alloc_highmem, c.alloc_h) << c.what;
        EXPECT_EQ(m.released_n, c.released_n) << c.what;
        EXPECT_EQ(m.released_h, c.released_h) << c.what;
        // What is kept covers the image counted after the reclaim.
        EXPECT_GE(r.alloc_normal + r.alloc_highmem, m.saveable_n + m.saveable_h) << c.what;
    }
}

} // namespace
