/*
 * Checks the region index against hand-computed tables and against plain walks over the same
 * regions. A test_space owns its regions and links them through find_vma_links and __vma_link, so
 * the tree, the list and the gap values are built by the code under test. check_mm then verifies
 * these structures, while lowest_fit and highest_fit work out by a linear walk what the two tree
 * searches have to return.
 */
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>
#include <tovra/errno.h>
#include "../mm/mmap_internal.h"

using mmap_detail::mm_fault;

namespace {

constexpr unsigned long P = 4096;

// A space whose regions are linked exactly as the mapping code links them.
struct test_space {
    struct mm_struct mm {};
    // Held by pointer, so growth of the vector leaves the addresses stored in list and tree
    // unchanged. Removed regions stay here too, until the space goes.
    std::vector<std::unique_ptr<struct vm_area_struct>> owned;

    struct vm_area_struct *add(unsigned long start, unsigned long end)
    {
        struct vm_area_struct *prev;
        struct rb_node **link, *parent;
        // A refusal returns before anything is allocated or linked, so an overlapping range leaves
        // the space as it was.
        if (find_vma_links(&mm, start, end, &prev, &link, &parent))
            return nullptr;
        owned.push_back(std::make_unique<struct vm_area_struct>());
        struct vm_area_struct *vma = owned.back().get();
        vma->vm_start = start;
        vma->vm_end = end;
        vma->vm_mm = &mm;
        __vma_link(&mm, vma, prev, link, parent);
        // Linking does not count regions; check_mm compares this with the length of the list.
        mm.map_count++;
        return vma;
    }

    // Detaches one region the way an unmap does.
    void remove(struct vm_area_struct *vma)
    {
        // The tree goes first and the list after it; the successor's gap can be recomputed only
        // once its vm_prev skips the removed region.
        vma_rb_erase(vma, &mm.mm_rb);
        struct vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
        if (prev)
            prev->vm_next = next;
        else
            mm.mmap = next;
        if (next) {
            next->vm_prev = prev;
            // The hole below the successor now takes in the removed region and the hole below
            // that: without 34-40 between 16-32 and 48-64, its 8 pages become 16.
            vma_gap_update(next);
        } else {
            mm.highest_vm_end = prev ? prev->vm_end : 0;
        }
        // find_vma checks a cached region by its range alone, so a removed one would still be
        // returned.
        mm.mmap_cache = nullptr;
        mm.map_count--;
    }

    // Holes in address order. Touching regions yield none, and the open space above the last
    // region is left to the callers.
    std::vector<std::pair<unsigned long, unsigned long>> gaps() const
    {
        std::vector<std::pair<unsigned long, unsigned long>> g;
        unsigned long end = 0;
        for (struct vm_area_struct *v = mm.mmap; v; v = v->vm_next) {
            if (v->vm_start > end)
                g.push_back({end, v->vm_start});
            end = v->vm_end;
        }
        return g;
    }

    // The searches' contract, by walking every gap.
    unsigned long lowest_fit(const struct vm_unmapped_area_info &i) const
    {
        unsigned long length = i.length + i.align_mask;
        if (length < i.length || i.high_limit < length || i.low_limit > i.high_limit - length)
            return -ENOMEM;
        unsigned long high = i.high_limit - length;
        auto fits = [&](unsigned long gs, unsigned long ge, bool top) {
            unsigned long s = gs > i.low_limit ? gs : i.low_limit;
            // The order of the tests matters: for a gap wholly below the low limit, ge - s would
            // wrap to a huge size.
            return top || (s <= ge && ge - s >= length);
        };
        auto place = [&](unsigned long gs) {
            unsigned long s = gs > i.low_limit ? gs : i.low_limit;
            return s + ((i.align_offset - s) & i.align_mask);
        };
        for (auto [gs, ge] : gaps()) {
            if (gs > high)
                return -ENOMEM;
            if (fits(gs, ge, false))
                return place(gs);
        }
        if (mm.highest_vm_end > high)
            return -ENOMEM;
        return place(mm.highest_vm_end);
    }

    unsigned long highest_fit(const struct vm_unmapped_area_info &i) const
    {
        unsigned long length = i.length + i.align_mask;
        if (length < i.length || i.high_limit < length || i.low_limit > i.high_limit - length)
            return -ENOMEM;
        unsigned long high = i.high_limit - length, low = i.low_limit + length;
        auto place = [&](unsigned long ge) {
            // The hole is cut at the high limit and the real length taken off before rounding
            // down: 3 pages under a limit of 47 in the hole 40-48 give 44.
            unsigned long e = (ge < i.high_limit ? ge : i.high_limit) - i.length;
            return e - ((e - i.align_offset) & i.align_mask);
        };
        if (mm.highest_vm_end <= high)
            return place(i.high_limit);
        auto g = gaps();
        for (auto it = g.rbegin(); it != g.rend(); ++it) {
            auto [gs, ge] = *it;
            if (ge < low)
                return -ENOMEM;
            if (gs <= high && ge - gs >= length)
                return place(ge);
        }
        return -ENOMEM;
    }
};

TEST(mmap_tree, find_vma_cases)
{
    test_space s;
    s.add(10 * P, 20 * P);
    s.add(30 * P, 31 * P);
    s.add(40 * P, 50 * P);
    ASSERT_EQ(mmap_detail::check_mm(&s.mm), mm_fault::none);

    struct {
        unsigned long addr;
        long want_start;    // -1: none
        long want_prev;     // -1: none
    } cases[] = {
        {0, 10 * P, -1},            // below everything: the first region
        {10 * P, 10 * P, -1},
        {20 * P - 1, 10 * P, -1},
        {20 * P, 30 * P, 10 * P},   // in a hole: the region above it
        {31 * P, 40 * P, 30 * P},
        {49 * P, 40 * P, 30 * P},
        {50 * P, -1, 40 * P},       // above the last: none, prev the last
        {~0UL, -1, 40 * P},
    };
    for (auto &c : cases) {
        // A junk pointer that is not null: where no predecessor is expected, the call itself has
        // to write the null.
        struct vm_area_struct *prev = reinterpret_cast<struct vm_area_struct *>(1);
        struct vm_area_struct *v = find_vma_prev(&s.mm, c.addr, &prev);
        EXPECT_EQ(v ? (long)v->vm_start : -1L, c.want_start) << "addr " << c.addr;
        EXPECT_EQ(prev ? (long)prev->vm_start : -1L, c.want_prev) << "addr " << c.addr;
        // A second lookup may be served by the cache; it must agree.
        struct vm_area_struct *again = find_vma(&s.mm, c.addr);
        EXPECT_EQ(again, v) << "addr " << c.addr;
    }
}

TEST(mmap_tree, stale_cache_entry_is_not_returned_for_a_hole)
{
    test_space s;
    s.add(10 * P, 20 * P);
    struct vm_area_struct *high = s.add(30 * P, 40 * P);
    EXPECT_EQ(find_vma(&s.mm, 35 * P), high);
    // The cached region does not contain the address: the tree answers.
    EXPECT_EQ(find_vma(&s.mm, 15 * P)->vm_start, 10 * P);
    // Now the lower region is cached, but page 25 lies past its end, so the tree gives the region
    // above the hole.
    EXPECT_EQ(find_vma(&s.mm, 25 * P), high);
}

TEST(mmap_tree, empty_space)
{
    test_space s;
    struct vm_area_struct *prev = reinterpret_cast<struct vm_area_struct *>(1);
    EXPECT_EQ(find_vma_prev(&s.mm, 0, &prev), nullptr);
    EXPECT_EQ(prev, nullptr);
    struct vm_unmapped_area_info i = {0, 4 * P, P, 0xC0000000UL, 0, 0};
    EXPECT_EQ(mmap_detail::unmapped_area_in(&s.mm, &i), P);
    i.flags = VM_UNMAPPED_AREA_TOPDOWN;
    EXPECT_EQ(mmap_detail::unmapped_area_topdown_in(&s.mm, &i), 0xC0000000UL - 4 * P);
}

TEST(mmap_tree, overlapping_insert_is_refused)
{
    test_space s;
    s.add(10 * P, 20 * P);
    // One overlap across the start, one across the end, one inside the region and one that covers
    // it whole.
    const std::pair<unsigned long, unsigned long> bad[] = {
        {9 * P, 11 * P}, {19 * P, 21 * P}, {12 * P, 13 * P}, {5 * P, 25 * P},
    };
    for (auto [a, b] : bad)
        EXPECT_EQ(s.add(a, b), nullptr) << a << "-" << b;
    EXPECT_NE(s.add(20 * P, 21 * P), nullptr);   // touching is fine
    EXPECT_NE(s.add(9 * P, 10 * P), nullptr);
    EXPECT_EQ(mmap_detail::check_mm(&s.mm), mm_fault::none);
}

TEST(mmap_tree, search_table)
{
    test_space s;
    s.add(16 * P, 32 * P);
    s.add(34 * P, 40 * P);      // 2-page hole below
    s.add(48 * P, 64 * P);      // 8-page hole below
    // 16-page hole at the bottom, open space above 64.
    struct {
        // flags picks the search in the loop below, 0 for bottom-up and 1 for top-down. The holes
        // are pages 0-16, 32-34 and 40-48. For 9 pages from 16 up none qualifies, so the answer is
        // 64, above the last region; top-down, 17 pages below 64 fail because the largest hole has
        // 16.
        unsigned long flags, length, low, high, mask, offset;
        unsigned long want;
    } cases[] = {
        {0, 2 * P, 0, 1024 * P, 0, 0, 0},
        {0, 2 * P, 16 * P, 1024 * P, 0, 0, 32 * P},
        {0, 3 * P, 16 * P, 1024 * P, 0, 0, 40 * P},
        {0, 9 * P, 16 * P, 1024 * P, 0, 0, 64 * P},
        {0, 2 * P, 33 * P, 1024 * P, 0, 0, 40 * P},    // low limit inside a gap
        {0, 8 * P, 16 * P, 47 * P, 0, 0, (unsigned long)-ENOMEM},
        {0, 4 * P, 16 * P, 1024 * P, 4 * P - 1 - (P - 1), 0, 40 * P}, // 16 KiB aligned
        {0, P, 0, 1024 * P, 0x3000, 0x1000, 0x1000},
        {0, 17 * P, 0, 1024 * P, 0, 0, 64 * P},
        {0, ~0UL - P, 0, ~0UL, P, 0, (unsigned long)-ENOMEM},   // length + mask wraps
        {1, 2 * P, 0, 1024 * P, 0, 0, 1022 * P},
        {1, 2 * P, 0, 64 * P, 0, 0, 46 * P},
        {1, 3 * P, 0, 48 * P, 0, 0, 45 * P},
        {1, 3 * P, 0, 47 * P, 0, 0, 44 * P},   // high limit inside a gap
        {1, 17 * P, 0, 64 * P, 0, 0, (unsigned long)-ENOMEM},
        {1, 2 * P, 20 * P, 40 * P, 0, 0, 32 * P},
        {1, 2 * P, 33 * P, 40 * P, 0, 0, (unsigned long)-ENOMEM},
        {1, P, 0, 63 * P, 0x3000, 0, 44 * P},
    };
    for (auto &c : cases) {
        struct vm_unmapped_area_info i = {c.flags, c.length, c.low, c.high, c.mask, c.offset};
        unsigned long got = c.flags ? mmap_detail::unmapped_area_topdown_in(&s.mm, &i)
                                    : mmap_detail::unmapped_area_in(&s.mm, &i);
        EXPECT_EQ(got, c.want) << "flags " << c.flags << " len " << c.length << " low "
                               << c.low << " high " << c.high << " mask " << c.mask;
    }
}

// Many random spaces: after every insertion and removal the invariants
// hold, and both searches agree with a walk over every gap.
TEST(mmap_tree, random_spaces_keep_invariants_and_searches_agree)
{
    // A fixed seed, so that a failing round and step can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; round++) {
        test_space s;
        std::vector<struct vm_area_struct *> live;
        for (int step = 0; step < 150; step++) {
            // About one step in three removes a region once some are live; the others try an
            // insertion, which may be refused for overlap and then changes nothing.
            if (!live.empty() && rng() % 3 == 0) {
                size_t k = rng() % live.size();
                s.remove(live[k]);
                live.erase(live.begin() + k);
            } else {
                unsigned long start = (rng() % 512) * P, len = (1 + rng() % 8) * P;
                if (struct vm_area_struct *v = s.add(start, start + len))
                    live.push_back(v);
            }
            ASSERT_EQ(mmap_detail::check_mm(&s.mm), mm_fault::none)
                << "round " << round << " step " << step;
            for (int q = 0; q < 4; q++) {
                unsigned long masks[] = {0, P, 3 * P, 7 * P};
                struct vm_unmapped_area_info i = {};
                i.length = (1 + rng() % 12) * P;
                i.low_limit = (rng() % 256) * P;
                // The range can be empty, and then both searches must fail. Limits up to page 854
                // reach well past the highest possible region end, page 519.
                i.high_limit = i.low_limit + (rng() % 600) * P;
                i.align_mask = masks[rng() % 4];
                i.align_offset = (rng() % 4) * P;
                unsigned long lo = mmap_detail::unmapped_area_in(&s.mm, &i);
                ASSERT_EQ(lo, s.lowest_fit(i)) << "round " << round << " step " << step
                    << " len " << i.length << " low " << i.low_limit << " high " << i.high_limit
                    << " mask " << i.align_mask;
                unsigned long hi = mmap_detail::unmapped_area_topdown_in(&s.mm, &i);
                ASSERT_EQ(hi, s.highest_fit(i)) << "round " << round << " step " << step
                    << " len " << i.length << " low " << i.low_limit << " high " << i.high_limit
                    << " mask " << i.align_mask;
                // On failure lo holds an error number, not an address, so the range checks apply
                // to successes only.
                if (!IS_ERR_VALUE(lo)) {
                    // What was found really is free and in range.
                    EXPECT_GE(lo, i.low_limit);
                    EXPECT_LE(lo + i.length, i.high_limit);
                    // This is the lowest region ending above lo, so if it begins at or past the
                    // end of the found range, nothing overlaps that range.
                    struct vm_area_struct *v = find_vma(&s.mm, lo);
                    EXPECT_TRUE(!v || v->vm_start >= lo + i.length);
                }
            }
        }
    }
}

TEST(mmap_tree, gap_values_follow_a_moved_end)
{
    test_space s;
    std::vector<struct vm_area_struct *> v;
    // Region k covers pages 4k to 4k+2, which leaves holes of 2 pages.
    for (unsigned long k = 0; k < 32; k++)
        v.push_back(s.add(k * 4 * P, k * 4 * P + 2 * P));
    // Shrinking one region widens the gap below its successor only.
    v[10]->vm_end -= P;
    // Region 10 now ends at page 41 and region 11 starts at 44, so the gap is 3 pages while the
    // tree still stores 2.
    EXPECT_EQ(mmap_detail::check_mm(&s.mm), mm_fault::gap_value);
    // The gap is kept with the region above it, hence v[11] and not v[10]; the update also
    // corrects the ancestors.
    vma_gap_update(v[11]);
    EXPECT_EQ(mmap_detail::check_mm(&s.mm), mm_fault::none);
    struct vm_unmapped_area_info i = {0, 3 * P, 0, 1024 * P, 0, 0};
    // The one hole of 3 pages is 41-44.
    EXPECT_EQ(mmap_detail::unmapped_area_in(&s.mm, &i), 41 * P);
}

} // namespace
