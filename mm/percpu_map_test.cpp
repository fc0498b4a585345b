#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include <cstdlib>
#include "host_doubles.h"
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include "../mm/percpu_internal.h"

using namespace pcpu_detail;

namespace {

constexpr int UNIT = 32768;

// A chunk over one unit whose first `used` bytes are allocated, alone on
// its slot list.
struct test_chunk {
    std::vector<struct list_head> slots;
    std::vector<int> map;
    struct pcpu_chunk *chunk;

    explicit test_chunk(int used, int map_entries = 4096)
        : slots(16), map(map_entries)
    {
        pcpu_unit_size = UNIT;
        pcpu_nr_slots = size_to_slot_raw(UNIT) + 2;
        pcpu_reserved_chunk = nullptr;
        slots.resize(pcpu_nr_slots);
        for (auto &s : slots)
            INIT_LIST_HEAD(&s);
        pcpu_slot = slots.data();
        chunk = (struct pcpu_chunk *)calloc(1, sizeof(*chunk) + sizeof(long));
        INIT_LIST_HEAD(&chunk->list);
        chunk->map = map.data();
        chunk->map_alloc = map_entries;
        if (used)
            chunk->map[chunk->map_used++] = -used;
        chunk->map[chunk->map_used++] = UNIT - used;
        chunk->free_size = chunk->contig_hint = UNIT - used;
        pcpu_chunk_relocate(chunk, -1);
    }
    ~test_chunk() { free(chunk); }

    std::vector<int> entries() const { return { map.begin(), map.begin() + chunk->map_used }; }

    bool on_list_of_its_slot() const
    {
        struct list_head *pos;
        list_for_each(pos, &pcpu_slot[chunk_slot(chunk)])
            if (pos == &chunk->list)
                return true;
        return false;
    }
};

TEST(percpu_map, slots_by_free_size)
{
    test_chunk t(0);
    const struct { int size; int slot; } cases[] = {
        { 1, 1 }, { 15, 1 }, { 16, 2 }, { 31, 2 }, { 32, 3 }, { 4096, 10 },
        { UNIT - 1, 12 }, { UNIT, pcpu_nr_slots - 1 },
    };
    for (auto c : cases)
        EXPECT_EQ(size_to_slot(c.size), c.slot) << c.size;
    EXPECT_EQ(pcpu_nr_slots, 15);
    // A chunk with no room of at least an int is full.
    t.chunk->free_size = 100;
    t.chunk->contig_hint = 3;
    EXPECT_EQ(chunk_slot(t.chunk), 0);
}

TEST(percpu_map, small_heads_and_tails_are_absorbed)
{
    const struct {
        const char *what;
        std::vector<std::pair<int, int>> allocs;    // size, align
        std::vector<int> offsets;
        std::vector<int> map;
    } cases[] = {
        { "exact fits leave one free tail", { { 8, 4 }, { 16, 8 } }, { 16, 24 },
          { -16, -8, -16, UNIT - 40 } },
        // A 2-byte gap before an aligned area goes to the area before it.
        { "tiny head joins the allocated neighbour", { { 6, 2 }, { 8, 8 } }, { 16, 24 },
          { -16, -8, -8, UNIT - 32 } },
        // A gap of 4 or more stays a free entry of its own.
        { "real head stays free", { { 4, 4 }, { 8, 16 } }, { 16, 32 },
          { -16, -4, 12, -8, UNIT - 40 } },
        // A 1..3-byte tail goes with the allocation.
        { "tiny tail joins the allocation", { { UNIT - 16 - 3, 1 } }, { 16 },
          { -16, -(UNIT - 16) } },
    };
    for (auto &c : cases) {
        test_chunk t(16);
        std::vector<int> got;
        for (auto [size, align] : c.allocs)
            got.push_back(pcpu_alloc_area(t.chunk, size, align));
        EXPECT_EQ(got, c.offsets) << c.what;
        EXPECT_EQ(t.entries(), c.map) << c.what;
    }
}

TEST(percpu_map, freed_neighbours_merge_and_a_failed_scan_makes_the_hint_exact)
{
    test_chunk t(16);
    int a = pcpu_alloc_area(t.chunk, 8, 8);     // 16
    int b = pcpu_alloc_area(t.chunk, 8, 8);     // 24
    ASSERT_EQ(pcpu_alloc_area(t.chunk, UNIT - 32, 1), 32);
    pcpu_free_area(t.chunk, a);
    pcpu_free_area(t.chunk, b);
    EXPECT_EQ(t.entries(), (std::vector<int>{ -16, 16, -(UNIT - 32) }));
    // Aligned at 32 inside [16, 32) is impossible; at 8-byte alignment the
    // 16 free bytes fit exactly.
    EXPECT_EQ(pcpu_alloc_area(t.chunk, 16, 32), -1);
    EXPECT_EQ(t.chunk->contig_hint, 16);
    EXPECT_EQ(pcpu_alloc_area(t.chunk, 12, 8), 16);
    EXPECT_EQ(t.chunk->free_size, 4);
    EXPECT_GE(t.chunk->contig_hint, 4);
}

// Random allocations and frees against a model of the live areas; after
// every step the map must describe the unit exactly.
TEST(percpu_map, random_model)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; round++) {
        test_chunk t(5072);
        std::map<int, int> live;    // offset -> size asked for
        for (int step = 0; step < 600; step++) {
            bool do_alloc = live.empty() || rng() % 100 < 60;
            if (do_alloc) {
                int size = 1 + rng() % (rng() % 8 ? 64 : 3000);
                int align = 1 << (rng() % 13);
                // Whether some free entry can hold it, before the call.
                bool fits = false;
                for (int i = 0, off = 0; i < t.chunk->map_used; off += abs(t.map[i++]))
                    if (t.map[i] > 0 && (int)(ALIGN(off, align) - off) + size <= t.map[i])
                        fits = true;
                int off = pcpu_alloc_area(t.chunk, size, align);
                ASSERT_EQ(off >= 0, fits) << "size=" << size << " align=" << align;
                if (off >= 0) {
                    EXPECT_EQ(off % align, 0);
                    ASSERT_EQ(live.count(off), 0u);
                    live[off] = size;
                }
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                pcpu_free_area(t.chunk, it->first);
                live.erase(it);
            }

            int sum = 0, free_sum = 0, largest = 0;
            bool prev_free = false;
            std::map<int, int> allocated;   // offset -> entry size
            for (int i = 0, off = 0; i < t.chunk->map_used; off += abs(t.map[i++])) {
                ASSERT_NE(t.map[i], 0);
                sum += abs(t.map[i]);
                if (t.map[i] > 0) {
                    ASSERT_FALSE(prev_free) << "adjacent free entries at " << off;
                    free_sum += t.map[i];
                    largest = max(largest, t.map[i]);
                } else if (off) {
                    allocated[off] = -t.map[i];
                }
                prev_free = t.map[i] > 0;
            }
            ASSERT_EQ(sum, UNIT);
            // Searches start at the first free entry: none is before it.
            int before = 0;
            for (int i = 0; i < t.chunk->first_free; i++) {
                ASSERT_LT(t.map[i], 0) << "free entry " << i << " before the search start";
                before -= t.map[i];
            }
            ASSERT_EQ(t.chunk->first_free_off, before);
            ASSERT_EQ(t.chunk->free_size, free_sum);
            ASSERT_GE(t.chunk->contig_hint, largest);
            ASSERT_EQ(allocated.size(), live.size());
            for (auto [off, size] : live)
                ASSERT_GE(allocated[off], size) << off;
            ASSERT_TRUE(t.on_list_of_its_slot());
        }
    }
}

TEST(percpu_map, map_grows_by_doubling_before_it_can_overflow)
{
    test_chunk t(16);
    const struct { int used, alloc, want; } cases[] = {
        { 2, 16, 0 }, { 14, 16, 0 }, { 15, 16, 32 }, { 31, 32, 64 }, { 127, 128, 256 },
    };
    for (auto c : cases) {
        t.chunk->map_used = c.used;
        t.chunk->map_alloc = c.alloc;
        EXPECT_EQ(pcpu_need_to_extend(t.chunk), c.want) << c.used << "/" << c.alloc;
    }
}

struct cpuset {
    struct cpumask mask{};
    explicit cpuset(std::initializer_list<int> cpus)
    {
        for (int c : cpus)
            cpumask_set_cpu(c, &mask);
    }
};

std::vector<void *> info_blocks;
struct pcpu_alloc_info *host_alloc_info(int nr_groups, int nr_units)
{
    void *mem = calloc(1, alloc_info_size(nr_groups, nr_units));
    info_blocks.push_back(mem);
    return init_alloc_info(mem, nr_groups, nr_units);
}

int odd_even_distance(unsigned int a, unsigned int b) { return (a ^ b) & 1 ? 20 : LOCAL_DISTANCE; }

TEST(percpu_layout, units_groups_and_padding)
{
    const struct {
        const char *what;
        std::initializer_list<int> cpus;
        size_t atom;
        pcpu_fc_cpu_distance_fn_t *distance;
        size_t unit_size;
        size_t dyn_size;
        std::vector<std::vector<int>> groups;     // CPU of each unit; -1 unused
    } cases[] = {
        { "one CPU", { 0 }, 4096, nullptr, 32768, 23600, { { 0 } } },
        { "four CPUs, page atoms", { 0, 1, 2, 3 }, 4096, nullptr, 32768, 23600,
          { { 0, 1, 2, 3 } } },
        { "four CPUs share one 1 MiB atom", { 0, 1, 2, 3 }, 1 << 20, nullptr, 1 << 18, 23600,
          { { 0, 1, 2, 3 } } },
        // Four per atom would waste 3 units of 5; two per atom wastes one.
        { "five CPUs pad to pairs", { 0, 1, 2, 3, 4 }, 1 << 20, nullptr, 1 << 19, 23600,
          { { 0, 1, 2, 3, 4, -1 } } },
        { "sparse possible mask", { 0, 5 }, 4096, nullptr, 32768, 23600, { { 0, 5 } } },
        { "distant CPUs form groups", { 0, 1, 2, 3 }, 4096, odd_even_distance, 32768, 23600,
          { { 0, 2 }, { 1, 3 } } },
    };
    for (auto &c : cases) {
        cpuset possible(c.cpus);
        struct pcpu_alloc_info *ai = pcpu_build_alloc_info(5072, &possible.mask, 0, 20480, c.atom,
                                                      c.distance, host_alloc_info);
        ASSERT_FALSE(IS_ERR(ai)) << c.what;
        EXPECT_EQ(ai->static_size, 5072u) << c.what;
        EXPECT_EQ(ai->dyn_size, c.dyn_size) << c.what;
        EXPECT_EQ(ai->unit_size, c.unit_size) << c.what;
        EXPECT_EQ(ai->alloc_size % ai->unit_size, 0u) << c.what;
        ASSERT_EQ(ai->nr_groups, (int)c.groups.size()) << c.what;
        unsigned long base = 0;
        for (int g = 0; g < ai->nr_groups; g++) {
            const struct pcpu_group_info *gi = &ai->groups[g];
            std::vector<int> units;
            for (int u = 0; u < gi->nr_units; u++)
                units.push_back(gi->cpu_map[u] == NR_CPUS ? -1 : (int)gi->cpu_map[u]);
            EXPECT_EQ(units, c.groups[g]) << c.what << " group " << g;
            EXPECT_EQ(gi->base_offset, base) << c.what << " group " << g;
            base += gi->nr_units * ai->unit_size;
        }
    }
    for (void *p : info_blocks)
        free(p);
    info_blocks.clear();
}

TEST(percpu_layout, dynamic_room_is_at_least_the_early_minimum)
{
    cpuset possible({ 0 });
    // A large static section and a small request: the dynamic area still
    // gets 12 KiB, and the unit grows past 32 KiB in whole pages.
    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(30000, &possible.mask, 0, 1024, 4096, nullptr,
                                                  host_alloc_info);
    EXPECT_EQ(ai->static_size + ai->reserved_size + ai->dyn_size, 45056u);
    EXPECT_GE(ai->dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE);
    EXPECT_EQ(ai->unit_size, 45056u);
    for (void *p : info_blocks)
        free(p);
    info_blocks.clear();
}

} // namespace
