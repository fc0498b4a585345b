// FIXME(memory issue): the architecture's zone sizing and memory start-up and
// the boot allocator's hand-over belong with the architecture set-up and the
// boot allocator; they live here until those land there.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/memblock.h>
#include <tovra/init.h>
#include <asm/processor.h>

extern "C" {
void zone_sizes_init(void);
unsigned long free_all_bootmem(void);
void mem_init(void);
}

// DMA below 16 MiB, Normal up to the end of low memory, the rest high.
extern "C" void __init zone_sizes_init(void)
{
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    max_zone_pfns[ZONE_DMA] = min((16UL << 20) >> PAGE_SHIFT, max_low_pfn);
    max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
    max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
    free_area_init_nodes(max_zone_pfns);
}

// Frees [start, end) in the largest naturally aligned blocks.
static unsigned long __init free_range(unsigned long start, unsigned long end)
{
    unsigned long count = 0;
    while (start < end) {
        unsigned int order = start ? min((unsigned int)__ffs(start), MAX_ORDER - 1u) : MAX_ORDER - 1;
        while (start + (1UL << order) > end)
            order--;
        __free_pages_bootmem(pfn_to_page(start), order);
        start += 1UL << order;
        count += 1UL << order;
    }
    return count;
}

// Hands the free low memory to the buddy allocator. Only frames the direct
// map covers are handed over: the others would have no kernel address.
extern "C" unsigned long __init free_all_bootmem(void)
{
    static bool reset_done __initdata;
    if (!reset_done) {
        struct zone *z;
        for_each_zone(z)
            z->managed_pages = 0;
        reset_done = true;
    }
    unsigned long limit = min(max_low_pfn, max_pfn_mapped);
    unsigned long pages = 0;
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
        unsigned long s = PFN_UP(start);
        unsigned long e = min(PFN_DOWN(end), limit);
        if (s < e)
            pages += free_range(s, e);
    }
    totalram_pages += pages;
    return pages;
}

static void __init set_highmem_pages_init(void)
{
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
        unsigned long s = max(PFN_UP(start), max_low_pfn);
        unsigned long e = min(PFN_DOWN(end), max_pfn);
        for (unsigned long pfn = s; pfn < e; pfn++)
            free_highmem_page(pfn_to_page(pfn));
    }
}

extern "C" void __init mem_init(void)
{
    free_all_bootmem();
    set_highmem_pages_init();
    mem_init_print_info(nullptr);
}
