#include <gtest/gtest.h>
#include <random>
#include <vector>

#include <tovra/kernel.h>
#include "mm_internal.h"

namespace {

using x86_mm::map_range;
constexpr u64 MiB = 1 << 20;
constexpr unsigned int BIG = 1u << PG_LEVEL_2M;

std::vector<map_range> split(u64 start, u64 end, unsigned int mask, bool widen_ok)
{
    map_range mr[x86_mm::NR_RANGE_MR];
    int n = x86_mm::split_mem_range(mr, start, end, mask,
                                    [&](u64, u64) { return widen_ok; });
    return std::vector<map_range>(mr, mr + n);
}

TEST(direct_map, split_into_head_body_and_tail)
{
    struct {
        u64 start, end;
        unsigned int mask;
        bool widen;
        std::vector<map_range> want;
    } cases[] = {
        // From 0 the first 2 MiB is always a 4 KiB head.
        { 0, 8 * MiB, BIG, false, { { 0, 2 * MiB, 0 }, { 2 * MiB, 8 * MiB, BIG } } },
        { 0, 1 * MiB, BIG, false, { { 0, 1 * MiB, 0 } } },
        // Unaligned at both ends.
        { 1 * MiB, 9 * MiB + 4096, BIG, false,
          { { 1 * MiB, 2 * MiB, 0 }, { 2 * MiB, 8 * MiB, BIG }, { 8 * MiB, 9 * MiB + 4096, 0 } } },
        // No 2 MiB pages: the three pieces merge into one.
        { 1 * MiB, 9 * MiB + 4096, 0, true, { { 1 * MiB, 9 * MiB + 4096, 0 } } },
        // Head and tail widened: everything is one 2 MiB piece.
        { 1 * MiB, 9 * MiB + 4096, BIG, true, { { 1 * MiB, 9 * MiB + 4096, BIG } } },
        // Within one 2 MiB: a single 4 KiB piece.
        { 3 * MiB, 3 * MiB + 8192, BIG, false, { { 3 * MiB, 3 * MiB + 8192, 0 } } },
        { 4 * MiB, 4 * MiB, BIG, false, {} },
    };
    for (const auto &c : cases) {
        auto got = split(c.start, c.end, c.mask, c.widen);
        SCOPED_TRACE(testing::Message() << std::hex << "[" << c.start << ", " << c.end
                                        << ") mask " << c.mask << " widen " << c.widen);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.want[i].start) << "piece " << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << "piece " << i;
            EXPECT_EQ(got[i].page_size_mask, c.want[i].page_size_mask) << "piece " << i;
        }
    }
}

// Random ranges: the pieces tile the range in order, 2 MiB pieces are
// 2 MiB aligned unless widened, and neighbours never share a page size.
TEST(direct_map, split_pieces_tile_the_range)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; i++) {
        u64 start = (u64)(rng() % 0x40000) << PAGE_SHIFT;
        u64 end = start + ((u64)(rng() % 0x4000) << PAGE_SHIFT);
        bool widen = rng() & 1;
        auto got = split(start, end, BIG, widen);
        SCOPED_TRACE(testing::Message() << std::hex << start << "-" << end << " widen " << widen);
        u64 pos = start;
        for (size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(got[k].start, pos);
            EXPECT_LT(got[k].start, got[k].end);
            if (got[k].page_size_mask && !widen) {
                EXPECT_EQ(got[k].start % (2 * MiB), 0u);
                EXPECT_EQ(got[k].end % (2 * MiB), 0u);
            }
            if (k) {
                EXPECT_NE(got[k].page_size_mask, got[k - 1].page_size_mask);
            }
            pos = got[k].end;
        }
        EXPECT_EQ(pos, end);
    }
}

// The mapped-range record against a bitmap model: sorted, disjoint,
// merged with touching neighbours, refusing only when truly full.
TEST(direct_map, mapped_ranges_merge_like_a_set)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        constexpr int CAP = 6;
        x86_mm::pfn_range r[CAP];
        int nr = 0;
        std::vector<bool> model(256, false);
        for (int step = 0; step < 30; step++) {
            u64 s = rng() % 256, e = s + rng() % 24;
            if (e > 256)
                e = 256;
            int got = x86_mm::add_pfn_range(r, nr, CAP, s, e);
            std::vector<bool> next = model;
            for (u64 p = s; p < e; p++)
                next[p] = true;
            std::vector<std::pair<u64, u64>> want;
            for (u64 p = 0; p < 256; p++) {
                if (!next[p])
                    continue;
                if (!want.empty() && want.back().second == p)
                    want.back().second++;
                else
                    want.push_back({ p, p + 1 });
            }
            if (got < 0) {
                // Refused only when the result needs more slots than exist.
                EXPECT_GT(want.size(), (size_t)CAP) << "round " << round << " step " << step;
                continue;
            }
            nr = got;
            model = next;
            ASSERT_EQ((size_t)nr, want.size()) << "round " << round << " step " << step;
            for (int k = 0; k < nr; k++) {
                EXPECT_EQ(r[k].start, want[k].first);
                EXPECT_EQ(r[k].end, want[k].second);
            }
        }
    }
}

} // namespace
