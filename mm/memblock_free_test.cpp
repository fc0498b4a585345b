#include <gtest/gtest.h>
#include <random>
#include <vector>

#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <x86/page.h>
#include "host_doubles.h"

// The page allocator's side of the hand-over, for the host: one node whose
// zones the reset walks, and a record of every block handed over.
namespace {
struct freed_block {
    unsigned long pfn;
    unsigned int order;
};
std::vector<freed_block> freed;
} // namespace

extern "C" {
struct pglist_data contig_page_data;
unsigned long totalram_pages;
DEFINE_SPINLOCK(managed_page_count_lock);
struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
struct zone *next_zone(struct zone *zone)
{
    return zone + 1 < contig_page_data.node_zones + MAX_NR_ZONES ? zone + 1 : nullptr;
}
void __free_pages_bootmem(struct page *page, unsigned int order)
{
    freed.push_back({ page_to_pfn(page), order });
}
}

namespace {

class memblock_free : public ::testing::Test {
protected:
    void SetUp() override
    {
        memblock_detail::reset();
        freed.clear();
        totalram_pages = 0;
        for (auto &z : contig_page_data.node_zones)
            z.managed_pages = 1234;
    }
    void TearDown() override { memblock_detail::reset(); }
};

// Every block is naturally aligned and at most MAX_ORDER - 1; together they
// are exactly the free frames below max_low_pfn, each once.
TEST_F(memblock_free, hands_over_free_low_memory_in_aligned_blocks)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 40; round++) {
        SetUp();
        const unsigned long mem_pfns = 0x9000;
        ASSERT_EQ(memblock_add(0x1000, PFN_PHYS(mem_pfns) - 0x1800), 0);  // ends mid-page
        std::vector<bool> free_pfn(mem_pfns, false);
        for (unsigned long p = 1; p < mem_pfns - 1; p++)
            free_pfn[p] = true;
        for (int r = 0; r < 12; r++) {
            phys_addr_t base = rng() % PFN_PHYS(mem_pfns);
            phys_addr_t size = 1 + rng() % 0x80000;
            ASSERT_EQ(memblock_reserve(base, size), 0);
            for (unsigned long p = PFN_DOWN(base); p < PFN_UP(base + size) && p < mem_pfns; p++)
                free_pfn[p] = false;
        }
        max_low_pfn = 0x4000 + rng() % 0x4000;

        unsigned long handed = free_all_bootmem();

        std::vector<int> seen(mem_pfns, 0);
        unsigned long total = 0;
        for (const auto &b : freed) {
            SCOPED_TRACE(testing::Message() << "block pfn " << std::hex << b.pfn << " order "
                                            << b.order << " round " << std::dec << round);
            ASSERT_LT(b.order, (unsigned)MAX_ORDER);
            EXPECT_EQ(b.pfn & ((1UL << b.order) - 1), 0UL);
            for (unsigned long p = b.pfn; p < b.pfn + (1UL << b.order); p++) {
                ASSERT_LT(p, max_low_pfn);
                seen[p]++;
            }
            total += 1UL << b.order;
        }
        for (unsigned long p = 0; p < mem_pfns; p++)
            ASSERT_EQ(seen[p], (p < max_low_pfn && free_pfn[p]) ? 1 : 0)
                << "pfn " << std::hex << p << " round " << std::dec << round;
        EXPECT_EQ(handed, total);
        EXPECT_EQ(totalram_pages, total);
    }
}

// The managed counts restart from zero once: the high pages handed over
// before the low ones keep their count.
TEST_F(memblock_free, managed_counts_reset_only_once)
{
    reset_all_zones_managed_pages();
    for (auto &z : contig_page_data.node_zones)
        EXPECT_EQ(z.managed_pages, 0UL);
    contig_page_data.node_zones[ZONE_HIGHMEM].managed_pages = 77;
    ASSERT_EQ(memblock_add(0x100000, 0x100000), 0);
    max_low_pfn = 0x1000;
    EXPECT_EQ(free_all_bootmem(), 0x100UL);
    EXPECT_EQ(contig_page_data.node_zones[ZONE_HIGHMEM].managed_pages, 77UL);
}

TEST_F(memblock_free, late_free_gives_whole_pages_one_by_one)
{
    __memblock_free_late(0x10800, 0x3000);     // whole pages 0x11 and 0x12 only
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].pfn, 0x11UL);
    EXPECT_EQ(freed[1].pfn, 0x12UL);
    EXPECT_EQ(freed[0].order + freed[1].order, 0u);
    EXPECT_EQ(totalram_pages, 2UL);
}

} // namespace
