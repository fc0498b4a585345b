#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <random>
#include <string>
#include <vector>

#include <tovra/memblock.h>
#include <tovra/mmzone.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/page.h>
#include "host_doubles.h"

namespace {

struct rgn {
    phys_addr_t base, size;
    int nid;
    unsigned long flags;
};

std::string dump(const struct memblock_type *t)
{
    std::string s;
    char buf[96];
    for (unsigned long i = 0; i < t->cnt; i++) {
        snprintf(buf, sizeof(buf), "[%#llx+%#llx n%d f%lu] ",
                 (unsigned long long)t->regions[i].base, (unsigned long long)t->regions[i].size,
                 t->regions[i].nid, t->regions[i].flags);
        s += buf;
    }
    return s;
}

// Compares a type with the expected regions (an empty list: the empty type).
void expect_regions(const struct memblock_type *t, const std::vector<rgn> &want,
                    const char *what)
{
    SCOPED_TRACE(std::string(what) + ": " + dump(t));
    if (want.empty()) {
        EXPECT_EQ(t->cnt, 1u);
        EXPECT_EQ(t->regions[0].size, 0u);
        EXPECT_EQ(t->total_size, 0u);
        return;
    }
    ASSERT_EQ(t->cnt, want.size());
    phys_addr_t total = 0;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(t->regions[i].base, want[i].base) << "region " << i;
        EXPECT_EQ(t->regions[i].size, want[i].size) << "region " << i;
        EXPECT_EQ(t->regions[i].nid, want[i].nid) << "region " << i;
        EXPECT_EQ(t->regions[i].flags, want[i].flags) << "region " << i;
        total += want[i].size;
    }
    EXPECT_EQ(t->total_size, total);
}

class Memblock : public ::testing::Test {
protected:
    void SetUp() override
    {
        memblock_detail::reset();
        host_slab_available = false;
    }
    void TearDown() override
    {
        memblock_detail::reset();
        free(arena_);
    }
    // Host memory that stands for physical memory (the host direct map is
    // the identity), for the paths that write through the direct map.
    phys_addr_t arena(size_t size)
    {
        arena_ = aligned_alloc(0x10000, size);
        memset(arena_, 0xaa, size);
        return __pa(arena_);
    }
    void *arena_ = nullptr;
};

constexpr int ANY = MAX_NUMNODES;
constexpr phys_addr_t MAXA = ~(phys_addr_t)0;

enum class op { add, add_node, remove, reserve, free, set_node, mark_hotplug, clear_hotplug };

struct step {
    op o;
    phys_addr_t base, size;
    int nid;
};

int apply(const step &s)
{
    switch (s.o) {
    case op::add: return memblock_add(s.base, s.size);
    case op::add_node: return memblock_add_node(s.base, s.size, s.nid);
    case op::remove: return memblock_remove(s.base, s.size);
    case op::reserve: return memblock_reserve(s.base, s.size);
    case op::free: return memblock_free(s.base, s.size);
    case op::set_node: return memblock_set_node(s.base, s.size, s.nid);
    case op::mark_hotplug: return memblock_mark_hotplug(s.base, s.size);
    case op::clear_hotplug: return memblock_clear_hotplug(s.base, s.size);
    }
    return -1;
}

TEST_F(Memblock, RegionArithmetic)
{
    struct tcase {
        const char *name;
        std::vector<step> steps;
        std::vector<rgn> memory, reserved;
    } cases[] = {
        { "touching reservations merge",
          { { op::reserve, 0x1000, 0x1000 }, { op::reserve, 0x2000, 0x1000 } },
          {}, { { 0x1000, 0x2000, ANY } } },
        { "reservations out of order are sorted",
          { { op::reserve, 0x8000, 0x1000 }, { op::reserve, 0x1000, 0x1000 },
            { op::reserve, 0x4000, 0x1000 } },
          {}, { { 0x1000, 0x1000, ANY }, { 0x4000, 0x1000, ANY }, { 0x8000, 0x1000, ANY } } },
        { "overlapping add fills only the holes and keeps the node",
          { { op::add_node, 0x1000, 0x1000, 0 }, { op::add_node, 0x3000, 0x1000, 0 },
            { op::add, 0x0, 0x5000 } },
          { { 0x0, 0x1000, ANY }, { 0x1000, 0x1000, 0 }, { 0x2000, 0x1000, ANY },
            { 0x3000, 0x1000, 0 }, { 0x4000, 0x1000, ANY } }, {} },
        { "an add bridging two regions merges all three",
          { { op::add, 0x1000, 0x1000 }, { op::add, 0x3000, 0x1000 }, { op::add, 0x1800, 0x2000 } },
          { { 0x1000, 0x3000, ANY } }, {} },
        { "add inside an existing region changes nothing",
          { { op::add, 0x1000, 0x4000 }, { op::add, 0x2000, 0x1000 } },
          { { 0x1000, 0x4000, ANY } }, {} },
        { "size 0 is ignored",
          { { op::add, 0x1000, 0 }, { op::reserve, 0x5000, 0 } }, {}, {} },
        { "the end is capped at the top of the address space",
          { { op::add, MAXA - 0xfff, 0x10000 } }, { { MAXA - 0xfff, 0xfff, ANY } }, {} },
        { "removing the middle splits a region",
          { { op::add, 0x0, 0x10000 }, { op::remove, 0x4000, 0x4000 } },
          { { 0x0, 0x4000, ANY }, { 0x8000, 0x8000, ANY } }, {} },
        { "removing across regions trims both and drops the inner one",
          { { op::add, 0x1000, 0x1000 }, { op::add, 0x3000, 0x1000 }, { op::add, 0x5000, 0x1000 },
            { op::remove, 0x1800, 0x4000 } },
          { { 0x1000, 0x800, ANY }, { 0x5800, 0x800, ANY } }, {} },
        { "removing everything leaves the empty type",
          { { op::add, 0x1000, 0x1000 }, { op::add, 0x3000, 0x1000 }, { op::remove, 0, MAXA } },
          {}, {} },
        { "removing a hole does nothing",
          { { op::add, 0x1000, 0x1000 }, { op::remove, 0x2000, 0x1000 } },
          { { 0x1000, 0x1000, ANY } }, {} },
        { "free across reserved regions",
          { { op::reserve, 0x1000, 0x2000 }, { op::reserve, 0x4000, 0x2000 },
            { op::free, 0x2000, 0x3000 } },
          {}, { { 0x1000, 0x1000, ANY }, { 0x5000, 0x1000, ANY } } },
        { "set_node splits at the ends and merges equal neighbours",
          { { op::add_node, 0x0, 0x4000, 1 }, { op::add_node, 0x4000, 0x4000, 2 },
            { op::set_node, 0x2000, 0x4000, 0 }, { op::set_node, 0x0, 0x2000, 0 } },
          { { 0x0, 0x6000, 0 }, { 0x6000, 0x2000, 2 } }, {} },
        { "hotplug flag set and cleared on part of a region",
          { { op::add, 0x0, 0x8000 }, { op::mark_hotplug, 0x2000, 0x2000 },
            { op::mark_hotplug, 0x6000, 0x1000 }, { op::clear_hotplug, 0x6000, 0x1000 } },
          { { 0x0, 0x2000, ANY }, { 0x2000, 0x2000, ANY, MEMBLOCK_HOTPLUG },
            { 0x4000, 0x4000, ANY } }, {} },
    };
    for (const auto &c : cases) {
        memblock_detail::reset();
        for (const auto &s : c.steps)
            ASSERT_EQ(apply(s), 0) << c.name;
        expect_regions(&memblock.memory, c.memory, c.name);
        expect_regions(&memblock.reserved, c.reserved, c.name);
    }
}

// Random adds, removals and node changes over 256 pages against a per-page
// model; the invariants (sorted, disjoint, merged, total) checked each step.
TEST_F(Memblock, RandomModel)
{
    std::mt19937 rng(1234);
    constexpr int PAGES = 256;
    constexpr int NONE = -2;
    memblock_allow_resize();    // never needed: at most 128 regions fit in 256 pages
    for (int round = 0; round < 20; round++) {
        memblock_detail::reset();
        std::vector<int> model(PAGES, NONE);
        for (int stepno = 0; stepno < 200; stepno++) {
            int a = rng() % PAGES, len = 1 + rng() % 24;
            int b = a + len > PAGES ? PAGES : a + len;
            int nid = rng() % 3;
            int kind = rng() % 4;
            phys_addr_t base = (phys_addr_t)a << 12, size = (phys_addr_t)(b - a) << 12;
            switch (kind) {
            case 0:
            case 1:
                ASSERT_EQ(memblock_add_node(base, size, nid), 0);
                for (int p = a; p < b; p++)
                    if (model[p] == NONE)
                        model[p] = nid;
                break;
            case 2:
                ASSERT_EQ(memblock_remove(base, size), 0);
                for (int p = a; p < b; p++)
                    model[p] = NONE;
                break;
            case 3:
                ASSERT_EQ(memblock_set_node(base, size, nid), 0);
                for (int p = a; p < b; p++)
                    if (model[p] != NONE)
                        model[p] = nid;
                break;
            }
            // The expected regions: maximal runs of one node.
            std::vector<rgn> want;
            for (int p = 0; p < PAGES; p++) {
                if (model[p] == NONE)
                    continue;
                if (!want.empty() && want.back().base + want.back().size == (phys_addr_t)p << 12 &&
                    want.back().nid == model[p])
                    want.back().size += 0x1000;
                else
                    want.push_back({ (phys_addr_t)p << 12, 0x1000, model[p] });
            }
            expect_regions(&memblock.memory, want, "model");
            if (HasFailure())
                return;
        }
    }
}

TEST_F(Memblock, FindInRange)
{
    struct tcase {
        const char *name;
        std::vector<step> setup;
        phys_addr_t limit;
        phys_addr_t start, end, size, align;
        phys_addr_t want;
    } cases[] = {
        { "top of memory", { { op::add, 0x100000, 0x3f00000 } }, MAXA,
          0, MEMBLOCK_ALLOC_ACCESSIBLE, 0x1000, 0x1000, 0x4000000 - 0x1000 },
        { "below current_limit", { { op::add, 0x100000, 0x3f00000 } }, 0x2000000,
          0, MEMBLOCK_ALLOC_ACCESSIBLE, 0x1000, 0x1000, 0x2000000 - 0x1000 },
        { "anywhere ignores the limit", { { op::add, 0x100000, 0x3f00000 } }, 0x2000000,
          0, MEMBLOCK_ALLOC_ANYWHERE, 0x1000, 0x1000, 0x4000000 - 0x1000 },
        { "never page 0", { { op::add, 0x0, 0x10000 } }, MAXA, 0, 0, 0x10000, 0x1000, 0 },
        { "lowest possible is 4096", { { op::add, 0x0, 0x10000 } }, MAXA, 0, 0, 0xf000, 0x1000,
          0x1000 },
        { "skips reserved at the top",
          { { op::add, 0x100000, 0x100000 }, { op::reserve, 0x1f0000, 0x10000 } }, MAXA,
          0, 0, 0x1000, 0x1000, 0x1ef000 },
        { "hole too small: next range down",
          { { op::add, 0x100000, 0x100000 }, { op::reserve, 0x180000, 0x7f000 } }, MAXA,
          0, 0, 0x2000, 0x1000, 0x17e000 },
        { "alignment rounds down inside the range", { { op::add, 0x1000, 0x4800 } }, MAXA,
          0, 0, 0x1000, 0x2000, 0x4000 },
        { "alignment that leaves the range fails", { { op::add, 0x3000, 0x1800 } }, MAXA,
          0, 0, 0x1000, 0x4000, 0 },
        { "start bound", { { op::add, 0x100000, 0x100000 } }, MAXA, 0x1c0000, 0x1d0000,
          0x10000, 0x1000, 0x1c0000 },
        { "end below start finds nothing", { { op::add, 0x100000, 0x100000 } }, MAXA,
          0x1c0000, 0x110000, 0x1000, 0x1000, 0 },
        { "larger than any range", { { op::add, 0x100000, 0x100000 } }, MAXA, 0, 0, 0x200000,
          0x1000, 0 },
        { "no memory", {}, MAXA, 0, 0, 0x1000, 0x1000, 0 },
    };
    for (const auto &c : cases) {
        memblock_detail::reset();
        for (const auto &s : c.setup)
            ASSERT_EQ(apply(s), 0);
        memblock_set_current_limit(c.limit);
        EXPECT_EQ(memblock_find_in_range(c.start, c.end, c.size, c.align), c.want) << c.name;
    }
}

TEST_F(Memblock, AllocReservesAndFailsCleanly)
{
    ASSERT_EQ(memblock_add(0x100000, 0x3f00000), 0);
    phys_addr_t a = memblock_alloc(0x1000, 0x1000);
    EXPECT_EQ(a, 0x4000000u - 0x1000);
    EXPECT_TRUE(memblock_is_reserved(a));
    phys_addr_t b = memblock_alloc(0x1000, 0x1000);
    EXPECT_EQ(b, a - 0x1000);
    expect_regions(&memblock.reserved, { { b, 0x2000, ANY } }, "two allocations merge");

    EXPECT_EQ(__memblock_alloc_base(0x1000, 0x1000, 0x100000), 0u) << "nothing below 1 MiB";
    EXPECT_EQ(memblock_alloc_base_nid(0x8000000, 0x1000, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE),
              0u) << "too large";
    EXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, 0), 0u) << "no memory on node 0";
    EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, 0), b - 0x1000) << "falls back to any node";
    EXPECT_EQ(memblock.reserved.total_size, 0x3000u);
}

TEST_F(Memblock, VirtAllocZeroesAndFallsBack)
{
    phys_addr_t base = arena(0x40000);
    ASSERT_EQ(memblock_add(base, 0x40000), 0);

    auto *p = (unsigned char *)memblock_virt_alloc_try_nid_nopanic(100, 0, 0,
                                                                   MEMBLOCK_ALLOC_ACCESSIBLE,
                                                                   NUMA_NO_NODE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(__pa(p) % 64, 0u) << "align 0 means a cache line";
    EXPECT_EQ(__pa(p) + 100, base + 0x40000 - 28) << "highest fitting cache line";
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_TRUE(memblock_is_region_reserved(__pa(p), 100));

    // A minimum above all memory is dropped rather than failing.
    void *q = memblock_virt_alloc_try_nid_nopanic(0x1000, 0x1000, base + 0x100000, MAXA, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_LT(__pa(q), base + 0x40000);

    EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(0x80000, 0x1000, 0, MAXA, NUMA_NO_NODE),
              nullptr);
    // The bootmem style retries without its goal.
    EXPECT_NE(__alloc_bootmem_nopanic(0x1000, 0x1000, (unsigned long)(base + 0x100000)), nullptr);

    // Once the slab allocator runs, requests go there.
    host_slab_available = true;
    void *s = memblock_virt_alloc_nopanic(32, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(memblock_is_region_reserved(__pa(s), 32));
    kfree(s);
}

// The node forms look on their node first, then anywhere, and drop a goal
// that cannot be met; the low forms stay below 4 GB.
TEST_F(Memblock, BootmemNodeForms)
{
    phys_addr_t base = arena(0x40000);
    ASSERT_EQ(memblock_add_node(base, 0x20000, 0), 0);
    ASSERT_EQ(memblock_add_node(base + 0x20000, 0x20000, 1), 0);
    static pg_data_t node0, node1, node2;
    node0.node_id = 0;
    node1.node_id = 1;
    node2.node_id = 2;
    const struct {
        pg_data_t *pgdat;
        unsigned long goal;
        phys_addr_t want;
        const char *what;
    } cases[] = {
        { &node0, 0, base + 0x20000 - 0x1000, "top of node 0" },
        { &node1, 0, base + 0x40000 - 0x1000, "top of node 1" },
        { &node2, 0, base + 0x40000 - 0x2000, "no memory on node 2: any node" },
        { &node0, (unsigned long)(base + 0x100000), base + 0x20000 - 0x2000, "goal dropped" },
    };
    for (auto &c : cases) {
        auto *p = (unsigned char *)__alloc_bootmem_node_nopanic(c.pgdat, 0x1000, 0x1000, c.goal);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(__pa(p), c.want) << c.what;
        EXPECT_EQ(p[0] | p[0xfff], 0) << c.what;
        EXPECT_TRUE(memblock_is_region_reserved(__pa(p), 0x1000)) << c.what;
    }
    void *p = __alloc_bootmem_node(&node1, 0x1000, 0x1000, 0);
    void *q = __alloc_bootmem_node_high(&node1, 0x1000, 0x1000, 0);
    void *r = __alloc_bootmem_low_node(&node1, 0x1000, 0x1000, 0);
    EXPECT_EQ(__pa(p), base + 0x40000 - 0x3000);
    EXPECT_EQ(__pa(q), base + 0x40000 - 0x4000);
    EXPECT_EQ(__pa(r), base + 0x40000 - 0x5000);
    EXPECT_EQ(__alloc_bootmem_node_nopanic(&node0, 0x80000, 0x1000, 0), nullptr);
    free_bootmem_node(&node1, (unsigned long)__pa(q), 0x1000);
    EXPECT_FALSE(memblock_is_region_reserved(__pa(q), 0x1000));
    EXPECT_TRUE(memblock_is_region_reserved(__pa(p), 0x1000));
}

// The 129th region: refused before memblock_allow_resize, then the array
// doubles into boot memory, which becomes reserved.
TEST_F(Memblock, ArrayDoubling)
{
    phys_addr_t base = arena(0x200000);
    ASSERT_EQ(memblock_add(base + 0x100000, 0x100000), 0);
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(memblock_add(base + i * 0x200, 0x100), 0) << i;
    ASSERT_EQ(memblock.memory.cnt, 128u);
    EXPECT_EQ(memblock_add(base + 127 * 0x200, 0x100), -ENOMEM);
    EXPECT_EQ(memblock.memory.cnt, 128u);
    EXPECT_EQ(memblock.memory.total_size, 0x100000u + 127 * 0x100);

    memblock_allow_resize();
    ASSERT_EQ(memblock_add(base + 127 * 0x200, 0x100), 0);
    EXPECT_EQ(memblock.memory.cnt, 129u);
    EXPECT_EQ(memblock.memory.max, 256u);
    phys_addr_t arr = __pa(memblock.memory.regions);
    EXPECT_GE(arr, base + 0x100000);
    EXPECT_LT(arr, base + 0x200000);
    EXPECT_TRUE(memblock_is_region_reserved(arr, 256 * sizeof(struct memblock_region)));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(memblock.memory.regions[i].base, base + i * 0x200) << i;

    // The reserved array: nothing fits above the range being reserved when it
    // fills, so its new home is found below that range, never over it.
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(memblock_reserve(base + 0x1fd000 - i * 0x200, 0x100), 0) << i;
    EXPECT_EQ(memblock.reserved.max, 256u);
    phys_addr_t rarr = __pa(memblock.reserved.regions);
    EXPECT_TRUE(memblock_is_reserved(rarr));
    for (int i = 0; i < 128; i++) {
        phys_addr_t r = base + 0x1fd000 - i * 0x200;
        EXPECT_TRUE(rarr + 0x2000 <= r || r + 0x100 <= rarr) << i;
    }

    // A third doubling releases the previous boot-memory array.
    memblock_detail::reset();
    base = __pa(arena_);
    memblock_allow_resize();
    ASSERT_EQ(memblock_add(base + 0x100000, 0x100000), 0);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(memblock_add(base + i * 0x200, 0x100), 0) << i;
    EXPECT_EQ(memblock.memory.max, 512u);
    expect_regions(&memblock.reserved,
                   { { __pa(memblock.memory.regions), 0x3000, ANY } }, "only the live array");
}

TEST_F(Memblock, DoublingFailureReportsNoMemory)
{
    memblock_allow_resize();
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(memblock_reserve(0x10000 + i * 0x2000, 0x1000), 0);
    // No memory at all to take a bigger array from.
    EXPECT_EQ(memblock_reserve(0x8000000, 0x1000), -ENOMEM);
    EXPECT_EQ(memblock.reserved.cnt, 128u);
    EXPECT_EQ(memblock.reserved.max, 128u);
    // Removal needs two spare slots, too.
    EXPECT_EQ(memblock_free(0x10800, 0x100), -ENOMEM);
}

TEST_F(Memblock, Queries)
{
    ASSERT_EQ(memblock_add(0x1000, 0x9e000), 0);
    ASSERT_EQ(memblock_add_node(0x100000, 0x7f00000, 0), 0);
    ASSERT_EQ(memblock_add(0x9000800, 0x400), 0);    // inside one page
    ASSERT_EQ(memblock_reserve(0x100000, 0x200000), 0);

    EXPECT_EQ(memblock_start_of_DRAM(), 0x1000u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x9000c00u);
    EXPECT_EQ(memblock_phys_mem_size(), 0x9e000u + 0x7f00000 + 0x400);
    EXPECT_EQ(memblock_mem_size(0x200), 0x9e000u + 0x100000) << "limit at 2 MiB";
    EXPECT_EQ(memblock_mem_size(~0UL), 0x9e000u + 0x7f00000) << "sub-page region has no pages";

    struct { phys_addr_t addr; int mem, rsv; } points[] = {
        { 0x0, 0, 0 }, { 0x1000, 1, 0 }, { 0x9efff, 1, 0 }, { 0x9f000, 0, 0 },
        { 0x100000, 1, 1 }, { 0x2fffff, 1, 1 }, { 0x300000, 1, 0 }, { 0x8000000, 0, 0 },
        { 0x9000bff, 1, 0 }, { MAXA, 0, 0 },
    };
    for (const auto &p : points) {
        EXPECT_EQ(memblock_is_memory(p.addr), p.mem) << std::hex << p.addr;
        EXPECT_EQ(memblock_is_reserved(p.addr), p.rsv) << std::hex << p.addr;
    }
    EXPECT_TRUE(memblock_is_region_memory(0x1000, 0x9e000));
    EXPECT_FALSE(memblock_is_region_memory(0x1000, 0x9f000)) << "runs past the region";
    EXPECT_FALSE(memblock_is_region_memory(0x0, 0x2000)) << "starts in a hole";
    EXPECT_TRUE(memblock_is_region_reserved(0xff000, 0x2000));
    EXPECT_FALSE(memblock_is_region_reserved(0xff000, 0x1000)) << "touches only";
    EXPECT_FALSE(memblock_is_region_reserved(0x300000, MAXA)) << "capped, nothing above";

    unsigned long s = 0, e = 0;
    EXPECT_EQ(memblock_search_pfn_nid(0x150, &s, &e), 0);
    EXPECT_EQ(s, 0x100u);
    EXPECT_EQ(e, 0x8000u);
    EXPECT_EQ(memblock_search_pfn_nid(0x5, &s, &e), MAX_NUMNODES);
    EXPECT_EQ(memblock_search_pfn_nid(0x9f, &s, &e), -1);

    // Page-frame ranges skip the sub-page region.
    std::vector<std::pair<unsigned long, unsigned long>> pfns;
    int i, nid;
    unsigned long ps, pe;
    for_each_mem_pfn_range(i, NUMA_NO_NODE, &ps, &pe, &nid)
        pfns.push_back({ ps, pe });
    EXPECT_EQ(pfns, (std::vector<std::pair<unsigned long, unsigned long>>{
                        { 0x1, 0x9f }, { 0x100, 0x8000 } }));
    pfns.clear();
    for_each_mem_pfn_range(i, 0, &ps, &pe, &nid)
        pfns.push_back({ ps, pe });
    EXPECT_EQ(pfns.size(), 1u);
}

// Free ranges forwards and backwards, against the regions minus the holes.
TEST_F(Memblock, FreeRangeIteration)
{
    ASSERT_EQ(memblock_add(0x1000, 0x9e000), 0);
    ASSERT_EQ(memblock_add(0x100000, 0x100000), 0);
    ASSERT_EQ(memblock_add(0x400000, 0x1000), 0);
    ASSERT_EQ(memblock_reserve(0x0, 0x2000), 0);        // covers the start of region 1
    ASSERT_EQ(memblock_reserve(0x9e000, 0x70000), 0);    // covers across two regions
    ASSERT_EQ(memblock_reserve(0x180000, 0x1000), 0);
    ASSERT_EQ(memblock_reserve(0x400000, 0x1000), 0);    // all of region 3

    using R = std::vector<std::pair<phys_addr_t, phys_addr_t>>;
    const R want = { { 0x2000, 0x9e000 }, { 0x10e000, 0x180000 }, { 0x181000, 0x200000 } };
    R fwd, rev;
    u64 idx;
    phys_addr_t s, e;
    for_each_free_mem_range(idx, NUMA_NO_NODE, &s, &e, nullptr)
        fwd.push_back({ s, e });
    for_each_free_mem_range_reverse(idx, NUMA_NO_NODE, &s, &e, nullptr)
        rev.insert(rev.begin(), { s, e });
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(rev, want);

    memblock_detail::reset();
    fwd.clear();
    for_each_free_mem_range_reverse(idx, NUMA_NO_NODE, &s, &e, nullptr)
        fwd.push_back({ s, e });
    EXPECT_TRUE(fwd.empty()) << "no memory";
}

TEST_F(Memblock, TrimAndLimit)
{
    ASSERT_EQ(memblock_add(0x800, 0x2000), 0);        // [0x800, 0x2800) -> [0x1000, 0x2000)
    ASSERT_EQ(memblock_add(0x3100, 0x800), 0);        // inside one page: dropped
    ASSERT_EQ(memblock_add(0x5000, 0x3000), 0);       // aligned: kept
    ASSERT_EQ(memblock_add(MAXA - 0x7ff, 0x1000), 0);   // rounding up would wrap: dropped
    memblock_trim_memory(0x1000);
    expect_regions(&memblock.memory, { { 0x1000, 0x1000, ANY }, { 0x5000, 0x3000, ANY } },
                   "trimmed");

    ASSERT_EQ(memblock_reserve(0x6000, 0x4000), 0);
    memblock_enforce_memory_limit(0x2000);            // all of region 1, 0x1000 of region 2
    expect_regions(&memblock.memory, { { 0x1000, 0x1000, ANY }, { 0x5000, 0x1000, ANY } },
                   "limited");
    expect_regions(&memblock.reserved, {}, "reservations above the limit go too");
    memblock_enforce_memory_limit(0);
    EXPECT_EQ(memblock.memory.total_size, 0x2000u) << "limit 0 changes nothing";
}

} // namespace
