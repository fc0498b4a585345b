// The direct map of low memory and what surrounds it: the page sizes the
// processor allows, the boot pool of page-table pages, the record of mapped
// frames, no-execute, the zone limits and the freeing of start-up memory.
// The start-up parts run once on the boot CPU with interrupts off.
#include <x86/cpufeature.h>
#include <x86/pgtable.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <x86/processor.h>
#include <x86/e820.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <x86/realmode.h>
#include <x86/cacheflush.h>
#include "mm_internal.h"

// Page tables for the first pieces of the direct map, before any mapped
// memory is known to be free: enough for the head of low memory and the
// first step of the top-down mapping without 2 MiB pages.
#define INIT_PGT_BUF_SIZE (6 * PAGE_SIZE)
asm(".pushsection .brk_reservation,\"aw\",@nobits\n"
    ".brk.early_pgt_alloc:\n"
    " .skip " __stringify(INIT_PGT_BUF_SIZE) "\n"
    ".popsection");

extern "C" {
extern char _text[], _etext[], _edata[], __init_begin[], __init_end[], __end_rodata[];

// NX and the global bit become valid once the processor is known to take
// them (x86_configure_nx, probe_page_size_mask).
pteval_t __supported_pte_mask __read_mostly = ~(_PAGE_NX | (pteval_t)_PAGE_GLOBAL);
int disable_nx __initdata;

// Frames covered by the direct map, sorted and merged.
x86_mm::pfn_range pfn_mapped[E820_X_MAX];
int nr_pfn_mapped;
unsigned long max_low_pfn_mapped;
// Lowest frame of mapped memory that may hold new boot page tables.
unsigned long min_pfn_mapped;

unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
int can_use_brk_pgt = 1;
// The page allocator serves page tables from now on.
int after_bootmem;
// Page sizes the processor allows (bits PG_LEVEL_*).
int page_size_mask;
}

namespace {

bool cpu_has_nx(void)
{
    return cpu_has(&boot_cpu_data, X86_FEATURE_NX);
}

void __init probe_page_size_mask(void)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PSE))
        page_size_mask |= 1 << PG_LEVEL_2M;
    // Kernel mappings are global, so that address-space switches keep them.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE)) {
        set_in_cr4(X86_CR4_PGE);
        __supported_pte_mask |= _PAGE_GLOBAL;
    } else {
        __supported_pte_mask &= ~(pteval_t)_PAGE_GLOBAL;
    }
}

void __init add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
    int nr = x86_mm::add_pfn_range(pfn_mapped, nr_pfn_mapped, E820_X_MAX, start_pfn, end_pfn);
    if (nr < 0)
        panic("too many direct-map ranges");
    nr_pfn_mapped = nr;
    max_pfn_mapped = max(max_pfn_mapped, end_pfn);
    if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
        max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

// Maps the memory of [r_start, r_end); returns the bytes of memory mapped.
unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
    unsigned long mapped = 0;
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
        u64 start = clamp_val(PFN_PHYS(start_pfn), (u64)r_start, (u64)r_end);
        u64 end = clamp_val(PFN_PHYS(end_pfn), (u64)r_start, (u64)r_end);
        if (start >= end)
            continue;
        // The break pool may serve only while it lies outside the range
        // being mapped: its pages must already be mapped to be cleared.
        can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
                          min(end, (u64)pgt_buf_top << PAGE_SHIFT);
        init_memory_mapping((unsigned long)start, (unsigned long)end);
        mapped += (unsigned long)(end - start);
    }
    can_use_brk_pgt = 1;
    return mapped;
}

// Each step can hold the page tables of a step this much larger.
unsigned long get_new_step_size(unsigned long step_size)
{
    return step_size << (PMD_SHIFT - PAGE_SHIFT - 1);
}

// Maps [map_start, map_end) from the top down, in steps that grow as the
// mapped memory grows, so that the page tables of each step come from
// memory mapped by the steps before.
void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
    phys_addr_t addr = memblock_find_in_range(map_start, map_end, PMD_SIZE, PMD_SIZE);
    unsigned long real_end = (unsigned long)addr + PMD_SIZE;
    if (!addr)
        real_end = map_end;
    unsigned long step_size = PMD_SIZE;
    unsigned long mapped_ram_size = 0;
    max_pfn_mapped = 0;
    min_pfn_mapped = real_end >> PAGE_SHIFT;
    unsigned long last_start = real_end;

    while (last_start > map_start) {
        unsigned long start;
        if (last_start > step_size) {
            start = round_down(last_start - 1, step_size);
            if (start < map_start)
                start = map_start;
        } else {
            start = map_start;
        }
        unsigned long new_mapped = init_range_memory_mapping(start, last_start);
        last_start = start;
        min_pfn_mapped = last_start >> PAGE_SHIFT;
        if (new_mapped > mapped_ram_size)
            step_size = get_new_step_size(step_size);
        mapped_ram_size += new_mapped;
    }
    if (real_end < map_end)
        init_range_memory_mapping(real_end, map_end);
}

} // namespace

extern "C" void set_in_cr4(unsigned long mask)
{
    mmu_cr4_features |= mask;
    if (trampoline_cr4_features)
        *trampoline_cr4_features = (u32)mmu_cr4_features;
    write_cr4(read_cr4() | mask);
}

extern "C" void clear_in_cr4(unsigned long mask)
{
    mmu_cr4_features &= ~mask;
    if (trampoline_cr4_features)
        *trampoline_cr4_features = (u32)mmu_cr4_features;
    write_cr4(read_cr4() & ~mask);
}

extern "C" void x86_configure_nx(void)
{
    if (cpu_has_nx() && !disable_nx)
        __supported_pte_mask |= _PAGE_NX;
    else
        __supported_pte_mask &= ~_PAGE_NX;
}

extern "C" void __init x86_report_nx(void)
{
    if (!cpu_has_nx())
        printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
    else if (disable_nx)
        printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
    else
        printk(KERN_INFO "NX (Execute Disable) protection: active\n");
}

static int __init noexec_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strncmp(str, "on", 2))
        disable_nx = 0;
    else if (!strncmp(str, "off", 3))
        disable_nx = 1;
    x86_configure_nx();
    return 0;
}
early_param("noexec", noexec_setup);

extern "C" void __init early_alloc_pgt_buf(void)
{
    unsigned long tables = INIT_PGT_BUF_SIZE;
    phys_addr_t base = __pa(extend_brk(tables, PAGE_SIZE));
    pgt_buf_start = (unsigned long)(base >> PAGE_SHIFT);
    pgt_buf_end = pgt_buf_start;
    pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

extern "C" void *alloc_low_pages(unsigned int num)
{
    if (after_bootmem) {
        unsigned int order = get_order((unsigned long)num << PAGE_SHIFT);
        return (void *)__get_free_pages(GFP_ATOMIC | __GFP_NOTRACK | __GFP_ZERO, order);
    }

    unsigned long pfn;
    if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
        if (min_pfn_mapped >= max_pfn_mapped)
            panic("alloc_low_pages: ran out of memory");
        phys_addr_t ret = memblock_find_in_range(PFN_PHYS(min_pfn_mapped), PFN_PHYS(max_pfn_mapped),
                                                 (phys_addr_t)num << PAGE_SHIFT, PAGE_SIZE);
        if (!ret)
            panic("alloc_low_pages: can not alloc memory");
        memblock_reserve(ret, (phys_addr_t)num << PAGE_SHIFT);
        pfn = (unsigned long)(ret >> PAGE_SHIFT);
    } else {
        pfn = pgt_buf_end;
        pgt_buf_end += num;
        printk(KERN_DEBUG "BRK [%#010lx, %#010lx] PGTABLE\n", pfn << PAGE_SHIFT,
               (pgt_buf_end << PAGE_SHIFT) - 1);
    }
    for (unsigned int i = 0; i < num; i++)
        memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
    return __va(pfn << PAGE_SHIFT);
}

extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
    static const char *const size_names[] = { "4k", "4k", "2M", "1G" };
    printk(KERN_INFO "init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

    // While the boot allocator still knows the memory, a 4 KiB piece whose
    // whole 2 MiB lies in low memory is mapped with a 2 MiB page.
    x86_mm::map_range mr[x86_mm::NR_RANGE_MR];
    int nr = x86_mm::split_mem_range(mr, start, end, page_size_mask, [](u64 lo, u64 hi) {
        return !after_bootmem && (hi >> PAGE_SHIFT) <= max_low_pfn &&
               memblock_is_region_memory(lo, hi - lo);
    });

    unsigned long ret = 0;
    for (int i = 0; i < nr; i++) {
        unsigned int level = mr[i].page_size_mask & (1 << PG_LEVEL_2M) ? PG_LEVEL_2M : PG_LEVEL_4K;
        printk(KERN_DEBUG " [mem %#010lx-%#010lx] page %s\n", (unsigned long)mr[i].start,
               (unsigned long)mr[i].end - 1, size_names[level]);
        ret = kernel_physical_mapping_init((unsigned long)mr[i].start, (unsigned long)mr[i].end,
                                           mr[i].page_size_mask);
    }
    add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
    return ret >> PAGE_SHIFT;
}

extern "C" void __init init_mem_mapping(void)
{
    probe_page_size_mask();
    unsigned long end = max_low_pfn << PAGE_SHIFT;

    // The first megabyte is mapped with 4 KiB pages: it has holes.
    init_memory_mapping(0, ISA_END_ADDRESS);
    memory_map_top_down(ISA_END_ADDRESS, end);
    early_ioremap_page_table_range_init();

    write_cr3(__pa_symbol(swapper_pg_dir));
    __flush_tlb_all();
    early_memtest(0, (phys_addr_t)max_pfn_mapped << PAGE_SHIFT);
}

extern "C" bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
    for (int i = 0; i < nr_pfn_mapped; i++)
        if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Early memory test: patterns written over the free memory and read back.

extern "C" {
unsigned int memtest_pattern __initdata;
}

static const u64 memtest_patterns[] __initconst = {
    0x0000000000000000ULL, 0xffffffffffffffffULL, 0x5555555555555555ULL,
    0xaaaaaaaaaaaaaaaaULL, 0x1111111111111111ULL, 0x2222222222222222ULL,
    0x4444444444444444ULL, 0x8888888888888888ULL, 0x3333333333333333ULL,
    0x6666666666666666ULL, 0x9999999999999999ULL, 0xccccccccccccccccULL,
    0x7777777777777777ULL, 0xbbbbbbbbbbbbbbbbULL, 0xddddddddddddddddULL,
    0xeeeeeeeeeeeeeeeeULL,
    0x7a6c724152564f54ULL,      // "TOVRArlz" in memory order
};

extern "C" void __init reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad)
{
    WARN_ONCE(1, "Bad RAM detected. Use memtest86+ to perform a thorough test\n"
                 "and the memmap= parameter to reserve the bad areas.");
    printk(KERN_INFO "  %016llx bad mem addr %010llx - %010llx reserved\n",
           (unsigned long long)pattern, (unsigned long long)start_bad,
           (unsigned long long)end_bad);
    memblock_reserve(start_bad, end_bad - start_bad);
}

static void __init memtest(u64 pattern, phys_addr_t start_phys, phys_addr_t size)
{
    const phys_addr_t incr = sizeof(u64);
    phys_addr_t addr = ALIGN(start_phys, incr);
    if (addr - start_phys >= size)
        return;
    u64 *start = (u64 *)__va((unsigned long)addr);
    u64 *end = start + (size - (addr - start_phys)) / incr;
    for (u64 *p = start; p < end; p++)
        *(volatile u64 *)p = pattern;

    phys_addr_t start_bad = 0, last_bad = 0;
    for (u64 *p = start; p < end; p++, addr += incr) {
        if (*(volatile u64 *)p == pattern)
            continue;
        if (start_bad && addr == last_bad + incr) {
            last_bad = addr;
            continue;
        }
        if (start_bad)
            reserve_bad_mem(pattern, start_bad, last_bad + incr);
        start_bad = last_bad = addr;
    }
    if (start_bad)
        reserve_bad_mem(pattern, start_bad, last_bad + incr);
}

static void __init memtest_one_pass(u64 pattern, phys_addr_t start, phys_addr_t end)
{
    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        if (this_start >= this_end)
            continue;
        printk(KERN_INFO "  %010llx - %010llx pattern %016llx\n",
               (unsigned long long)this_start, (unsigned long long)this_end,
               (unsigned long long)__builtin_bswap64(pattern));
        memtest(pattern, this_start, this_end - this_start);
    }
}

// "memtest" alone runs every pattern once; "memtest=N" runs N passes.
static int __init parse_memtest(char *arg)
{
    if (!arg) {
        memtest_pattern = ARRAY_SIZE(memtest_patterns);
        return 0;
    }
    unsigned int n;
    if (kstrtouint(arg, 0, &n))
        return -EINVAL;
    memtest_pattern = n;
    return 0;
}
early_param("memtest", parse_memtest);

extern "C" void __init early_memtest(phys_addr_t start, phys_addr_t end)
{
    if (!memtest_pattern)
        return;
    printk(KERN_INFO "early_memtest: # of tests: %d\n", (int)memtest_pattern);
    for (unsigned int i = memtest_pattern; i-- > 0;)
        memtest_one_pass(memtest_patterns[i % ARRAY_SIZE(memtest_patterns)], start, end);
}

// DMA below 16 MiB, Normal up to the end of low memory, the rest high.
extern "C" void __init zone_sizes_init(void)
{
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    max_zone_pfns[ZONE_DMA] = min(MAX_DMA_PFN, max_low_pfn);
    max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
    max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
    free_area_init_nodes(max_zone_pfns);
}

extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
    unsigned long begin_aligned = PAGE_ALIGN(begin);
    unsigned long end_aligned = end & PAGE_MASK;
    if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
        begin = begin_aligned;
        end = end_aligned;
    }
    if (begin >= end)
        return;
    // Start-up code becomes ordinary data for its next owner.
    int pages = (int)((end - begin) >> PAGE_SHIFT);
    set_memory_nx(begin, pages);
    set_memory_rw(begin, pages);
    free_reserved_area((void *)begin, (void *)end, POISON_FREE_INITMEM, what);
}

int kernel_set_to_readonly;

// Code patching after boot goes through its own mappings (text_poke); these
// are for whoever must write the text in place.
extern "C" void set_kernel_text_rw(void)
{
    if (!kernel_set_to_readonly)
        return;
    unsigned long start = PFN_ALIGN(_text);
    unsigned long size = PFN_ALIGN(_etext) - start;
    printk(KERN_DEBUG "Set kernel text: %lx - %lx for read write\n", start, start + size);
    set_pages_rw(virt_to_page((void *)start), (int)(size >> PAGE_SHIFT));
}

extern "C" void set_kernel_text_ro(void)
{
    if (!kernel_set_to_readonly)
        return;
    unsigned long start = PFN_ALIGN(_text);
    unsigned long size = PFN_ALIGN(_etext) - start;
    printk(KERN_DEBUG "Set kernel text: %lx - %lx for read only\n", start, start + size);
    set_pages_ro(virt_to_page((void *)start), (int)(size >> PAGE_SHIFT));
}

extern "C" void mark_rodata_ro(void)
{
    unsigned long start = PFN_ALIGN(_text);
    unsigned long size = PFN_ALIGN(_etext) - start;
    set_pages_ro(virt_to_page((void *)start), (int)(size >> PAGE_SHIFT));
    printk(KERN_INFO "Write protecting the kernel text: %luk\n", size >> 10);
    kernel_set_to_readonly = 1;

    start += size;
    size = PFN_ALIGN(__end_rodata) - start;
    set_pages_ro(virt_to_page((void *)start), (int)(size >> PAGE_SHIFT));
    printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", size >> 10);

    // Everything after the text, to the end of its last large page.
    unsigned long nx_start = PFN_ALIGN(_etext);
    unsigned long nx_end = ALIGN((unsigned long)__init_end, PMD_SIZE);
    set_memory_nx(nx_start, (int)((nx_end - nx_start) >> PAGE_SHIFT));
    if (__supported_pte_mask & _PAGE_NX)
        printk(KERN_INFO "NX-protecting the kernel data: %luk\n", (nx_end - nx_start) >> 10);
}

extern "C" void free_initmem(void)
{
    // The lock-prefix table goes, when unneeded, in alternative_instructions.
    free_init_pages("unused kernel", (unsigned long)__init_begin, (unsigned long)__init_end);
}
