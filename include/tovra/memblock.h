#pragma once
// Boot-time memory allocator: two sorted lists of physical ranges, the memory
// that exists and the memory that is reserved. Start-up only: the boot CPU
// uses it before the page allocator exists, without locks.
#include <tovra/types.h>

struct pglist_data;

#define INIT_MEMBLOCK_REGIONS       128
#define MEMBLOCK_ALLOC_ANYWHERE     (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE   0
#define MEMBLOCK_HOTPLUG            0x1UL

#ifndef MAX_NUMNODES
#define MAX_NUMNODES 1
#endif
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned long flags;
    int nid;
};

// Sorted by base, never overlapping; neighbours with equal nid and flags are
// merged; total_size is the sum of the sizes. An empty type holds one region
// of size 0.
struct memblock_type {
    unsigned long cnt;
    unsigned long max;
    phys_addr_t total_size;
    struct memblock_region *regions;
};

struct memblock {
    bool bottom_up;
    phys_addr_t current_limit;
    struct memblock_type memory;
    struct memblock_type reserved;
};

extern "C" {
extern struct memblock memblock;
// Page-frame bounds of memory: the highest frame, the end of low memory,
// the first frame the page allocator may use.
extern unsigned long max_pfn, max_low_pfn, min_low_pfn;
extern int memblock_debug;

// 0 or a negative errno (-ENOMEM when a region array cannot grow).
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize(void);

// Highest free, aligned address of a block of `size` inside [start, end),
// never in the first page; 0 when there is none. end 0 means current_limit.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
                                        phys_addr_t start, phys_addr_t end, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end,
                                   phys_addr_t size, phys_addr_t align);
// Find and reserve; 0 on failure.
phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align,
                                    phys_addr_t max_addr, int nid);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
// Find and reserve; these stop the boot on failure.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);

// Zeroed memory at its direct-map address.
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
                                          phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align,
                                  phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);

// Bootmem calling style: direct-map addresses, zeroed; goal is a preferred
// lowest physical address.
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void free_bootmem(unsigned long addr, unsigned long size);
// Node forms: the node's memory first, then any.
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size,
                           unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
                                   unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size,
                                unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size,
                               unsigned long align, unsigned long goal);
void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
int memblock_is_memory(phys_addr_t addr);
int memblock_is_reserved(phys_addr_t addr);
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);

// Iteration state of the free-range walks: start with 0 (forwards) or
// ULLONG_MAX (backwards); ULLONG_MAX afterwards means done.
void __next_free_mem_range(u64 *idx, int nid, phys_addr_t *out_start,
                           phys_addr_t *out_end, int *out_nid);
void __next_free_mem_range_rev(u64 *idx, int nid, phys_addr_t *out_start,
                               phys_addr_t *out_end, int *out_nid);
// Memory regions as page-frame ranges (start rounded up, end rounded down,
// empty ones skipped); *idx -1 starts and ends the walk.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid);

void __memblock_dump_all(void);

// Hand-over to the page allocator. free_all_bootmem gives it every free
// page of low memory (below max_low_pfn) in naturally aligned blocks and
// returns their number; the managed counts of all zones restart from zero
// once, at the first of free_all_bootmem and reset_all_zones_managed_pages.
unsigned long free_all_bootmem(void);
void reset_all_zones_managed_pages(void);
// After the hand-over: every whole page of the range goes to the page
// allocator.
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void free_bootmem_late(phys_addr_t physaddr, phys_addr_t size);
}

static inline void *memblock_virt_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_virt_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
static inline void *memblock_virt_alloc_nopanic(phys_addr_t size, phys_addr_t align)
{
    return memblock_virt_alloc_try_nid_nopanic(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                               NUMA_NO_NODE);
}
static inline void memblock_dump_all(void)
{
    if (memblock_debug)
        __memblock_dump_all();
}
static inline bool memblock_bottom_up(void) { return memblock.bottom_up; }

// Free ranges (memory minus reserved) of node nid (NUMA_NO_NODE: any); the
// out pointers may be NULL.
#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                     \
    for (i = 0, __next_free_mem_range(&i, nid, p_start, p_end, p_nid);          \
         i != (u64)~0ULL; __next_free_mem_range(&i, nid, p_start, p_end, p_nid))
#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)             \
    for (i = (u64)~0ULL, __next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid); \
         i != (u64)~0ULL; __next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid))
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                      \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid);          \
         i >= 0; __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_memblock(type_name, region)                                       \
    for (region = memblock.type_name.regions;                                      \
         region < (memblock.type_name.regions + memblock.type_name.cnt); region++)

namespace memblock_detail {
// Hands frames [start, end) of one zone to the page allocator in the
// largest naturally aligned blocks; returns their number. Start-up only.
unsigned long free_pages_core(unsigned long start, unsigned long end);
// Back to the state at boot: empty types in the static arrays, no limit,
// resizing not allowed. For the host tests.
void reset(void);
} // namespace memblock_detail
