#include <gtest/gtest.h>
#include <vector>
#include "host_doubles.h"
#include <tovra/swiotlb.h>
#include <tovra/iommu-helper.h>

namespace {

constexpr size_t SLAB = 1u << IO_TLB_SHIFT;
// No device boundary: 2^21 slabs, the pool at its start.
constexpr unsigned long NO_BOUNDARY = 1UL << 21;

struct pool {
    std::vector<unsigned int> list;
    unsigned int index = 0;
    explicit pool(unsigned long nslabs) : list(nslabs) { swiotlb_slots::reset_list(list.data(), nslabs); }
    long take(size_t size, unsigned long offset = 0, unsigned long max = NO_BOUNDARY)
    {
        return swiotlb_slots::take(list.data(), list.size(), &index, size, offset, max);
    }
    void put(long at, size_t size) { swiotlb_slots::put_back(list.data(), list.size(), at, size); }
    bool fresh() const
    {
        for (size_t i = 0; i < list.size(); i++)
            if (list[i] != IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE)
                return false;
        return true;
    }
};

// Each free slab holds the length of the free run from it to its segment's end.
void expect_consistent(const pool &p)
{
    for (size_t i = 0; i < p.list.size(); i++) {
        bool last_of_segment = i % IO_TLB_SEGSIZE == IO_TLB_SEGSIZE - 1 || i + 1 == p.list.size();
        unsigned int want = 0;
        if (p.list[i] != 0)
            want = last_of_segment || p.list[i + 1] == 0 ? 1 : p.list[i + 1] + 1;
        EXPECT_EQ(p.list[i], want) << "slab " << i;
    }
}

TEST(swiotlb_slots, mappings_over_a_page_start_on_a_page)
{
    struct {
        size_t size;
        unsigned int index;
        long at;
        unsigned long slabs;
    } cases[] = {
        { 1, 1, 1, 1 },
        { SLAB + 1, 1, 1, 2 },
        { 4096, 1, 1, 2 },            // one page: any slab
        { 4097, 1, 2, 3 },            // more: an even slab
        { 4097, 2, 2, 3 },
        { 3 * 4096, 5, 6, 6 },
    };
    for (const auto &c : cases) {
        pool p(256);
        p.index = c.index;
        EXPECT_EQ(p.take(c.size), c.at) << "size " << c.size;
        EXPECT_EQ(p.index, c.at + c.slabs) << "size " << c.size;
        for (unsigned long i = 0; i < c.slabs; i++)
            EXPECT_EQ(p.list[c.at + i], 0u) << "size " << c.size;
        expect_consistent(p);
        p.put(c.at, c.size);
        EXPECT_TRUE(p.fresh()) << "size " << c.size;
    }
}

TEST(swiotlb_slots, runs_stay_in_a_segment_and_a_full_pool_says_so)
{
    pool p(256);
    EXPECT_EQ(p.take(129 * SLAB), -1);              // no segment holds it
    EXPECT_EQ(p.take(100 * SLAB), 0);
    EXPECT_EQ(p.take(100 * SLAB), 128);             // not across the segment end
    EXPECT_EQ(p.take(28 * SLAB), 228);
    EXPECT_EQ(p.index, 0u);                         // the pool's end wraps
    EXPECT_EQ(p.take(28 * SLAB), 100);
    EXPECT_EQ(p.index, 128u);
    EXPECT_EQ(p.take(1), -1);                       // once around, nothing free
    EXPECT_EQ(p.index, 128u);
    expect_consistent(p);

    p.put(128, 100 * SLAB);
    p.index = 250;
    EXPECT_EQ(p.take(64 * SLAB), 128);              // found after wrapping
    EXPECT_EQ(p.index, 192u);
    expect_consistent(p);
}

// A pool that ends inside a segment: no run may reach past its last slab.
TEST(swiotlb_slots, a_pool_ending_inside_a_segment_keeps_runs_inside)
{
    pool p(IO_TLB_SEGSIZE + 2);
    expect_consistent(p);
    EXPECT_EQ(p.take(IO_TLB_SEGSIZE * SLAB), 0);
    EXPECT_EQ(p.take(3 * SLAB), -1);                // only 2 slabs are left
    EXPECT_EQ(p.take(2 * SLAB), IO_TLB_SEGSIZE);
    EXPECT_EQ(p.index, 0u);
    p.put(IO_TLB_SEGSIZE, 2 * SLAB);                // the last slabs of the pool
    expect_consistent(p);
    p.put(0, IO_TLB_SEGSIZE * SLAB);
    expect_consistent(p);
    p.index = IO_TLB_SEGSIZE;
    EXPECT_EQ(p.take(4097), 0);                     // wraps rather than run off the end
}

TEST(swiotlb_slots, frees_merge_with_free_neighbours_in_any_order)
{
    pool p(128);
    EXPECT_EQ(p.take(127 * SLAB), 0);
    EXPECT_EQ(p.list[127], 1u);
    EXPECT_EQ(p.take(SLAB), 127);
    p.put(0, 127 * SLAB);
    p.put(127, SLAB);
    EXPECT_TRUE(p.fresh());

    long a = p.take(2 * SLAB), b = p.take(2 * SLAB), c = p.take(2 * SLAB);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 2);
    ASSERT_EQ(c, 4);
    p.put(b, 2 * SLAB);                             // a hole between used runs
    EXPECT_EQ(p.list[2], 2u);
    EXPECT_EQ(p.list[3], 1u);
    p.put(a, 2 * SLAB);
    EXPECT_EQ(p.list[0], 4u);
    expect_consistent(p);
    p.put(c, 2 * SLAB);
    EXPECT_TRUE(p.fresh());

    pool q(256);
    EXPECT_EQ(q.take(IO_TLB_SEGSIZE * SLAB), 0);
    q.put(0, IO_TLB_SEGSIZE * SLAB);                // the next segment's run is not counted on
    EXPECT_TRUE(q.fresh());
}

// The device's segment boundary, given in slabs with the pool's own place
// within it.
TEST(swiotlb_slots, runs_never_cross_the_device_boundary)
{
    struct {
        unsigned long offset, max;
        size_t size;
        long at;
    } cases[] = {
        { 0, 4, 2 * SLAB, 0 },
        { 3, 4, 2 * SLAB, 1 },          // the pool starts late in a window
        { 3, 4, 3 * SLAB, 2 },          // over a page: even slabs only
        { 2, 4, 3 * SLAB, 2 },
        { 0, 4, 4 * SLAB, 0 },
        { 0, 1, 2 * SLAB, -1 },         // larger than the boundary: never
    };
    for (const auto &c : cases) {
        pool p(128);
        EXPECT_EQ(p.take(c.size, c.offset, c.max), c.at) << "offset " << c.offset << " max "
                                                        << c.max;
    }
    // Later candidates skip windows too.
    pool p(128);
    p.index = 2;
    EXPECT_EQ(p.take(3 * SLAB, 0, 4), 4);
}

TEST(swiotlb_slots, option_values)
{
    struct {
        const char *value;
        unsigned long nslabs;
        int force;
    } cases[] = {
        { "1000", 1024, 0 },
        { ",force", 77, 1 },
        { "65536,force", 65536, 1 },
        { "force", 77, 1 },
        { "0x100", 256, 0 },
        { "010", 128, 0 },
        { "1000,forced", 1024, 0 },
        { "", 77, 0 },
        { "abc", 77, 0 },
        { "99999999999", (0xffffffffUL >> IO_TLB_SHIFT) & ~(IO_TLB_SEGSIZE - 1UL), 0 },
    };
    for (const auto &c : cases) {
        unsigned long nslabs = 77;
        int force = 0;
        swiotlb_slots::parse_option(c.value, &nslabs, &force);
        EXPECT_EQ(nslabs, c.nslabs) << c.value;
        EXPECT_EQ(force, c.force) << c.value;
    }
}

TEST(iommu_helper, span_boundary_and_area_allocation)
{
    struct {
        unsigned int index, nr;
        unsigned long shift, boundary;
        int crosses;
    } spans[] = {
        { 60, 8, 0, 64, 1 }, { 56, 8, 0, 64, 0 }, { 0, 1, 63, 64, 0 }, { 0, 2, 63, 64, 1 },
        { 64, 64, 0, 64, 0 },
    };
    for (const auto &s : spans)
        EXPECT_EQ(iommu_is_span_boundary(s.index, s.nr, s.shift, s.boundary), s.crosses)
            << s.index << "+" << s.nr << " shift " << s.shift;

    unsigned long map[2] = {};
    EXPECT_EQ(iommu_area_alloc(map, 64, 0, 4, 0, 16, 3), 0ul);
    EXPECT_EQ(iommu_area_alloc(map, 64, 0, 4, 0, 16, 3), 4ul);
    EXPECT_EQ(iommu_area_alloc(map, 64, 12, 8, 0, 16, 0), 16ul);   // 12..19 crosses 16
    EXPECT_EQ(map[0], 0x00ff00ffUL);
    EXPECT_EQ(iommu_area_alloc(map, 64, 0, 40, 0, 64, 0), ~0UL);
    EXPECT_EQ(iommu_area_alloc(map, 64, 24, 39, 0, 64, 0), 24ul);  // the last bit stays free
    EXPECT_EQ(iommu_area_alloc(map, 64, 0, 1, 0, 64, 0), 8ul);
}

} // namespace
