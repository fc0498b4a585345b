// Memory set-up of the 32-bit kernel: the split into low and high memory,
// the builder of the direct map, the permanent kernel page tables (kmap
// window, fixmap), and the hand-over of all memory to the page allocator.
#include <tovra/dma-mapping.h>
#include <x86/paravirt.h>
#include <x86/pgtable.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <x86/processor.h>
#include <x86/extable.h>
#include <x86/cacheflush.h>
#include <x86/io.h>
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include "mm_internal.h"

extern "C" {
extern char _text[], _etext[], _edata[], __init_begin[], __init_end[];
extern char empty_zero_page[];

void *high_memory;
unsigned long highstart_pfn, highend_pfn;
pte_t *pkmap_page_table;
pte_t *kmap_pte;
pgprot_t kmap_prot;
bool __vmalloc_start_set;
}

// Pages of high memory asked for with "highmem="; -1 when not given.
extern "C" {
long highmem_pages __initdata = -1;
}

static unsigned long pages_to_mb(unsigned long pages)
{
    return pages >> (20 - PAGE_SHIFT);
}

static int __init parse_highmem(char *arg)
{
    if (!arg)
        return -EINVAL;
    // Without a number it is no size (and not zero, which drops all high
    // memory).
    char *end;
    unsigned long long pages = memparse(arg, &end) >> PAGE_SHIFT;
    if (end == arg)
        return -EINVAL;
    highmem_pages = pages > (unsigned long long)LONG_MAX ? LONG_MAX : (long)pages;
    return 0;
}
early_param("highmem", parse_highmem);

// All memory fits the direct map; "highmem=" may still ask for some.
static void __init lowmem_pfn_init(void)
{
    max_low_pfn = max_pfn;
    if (highmem_pages == -1)
        highmem_pages = 0;
    if ((unsigned long)highmem_pages >= max_pfn) {
        printk(KERN_ERR "highmem size (%luMB) is bigger than pages available (%luMB)!\n",
               pages_to_mb(highmem_pages), pages_to_mb(max_pfn));
        highmem_pages = 0;
    }
    if (highmem_pages) {
        if (max_low_pfn - highmem_pages < (64UL << 20) >> PAGE_SHIFT) {
            printk(KERN_ERR "highmem size (%luMB) results in <64MB lowmem, ignoring it!\n",
                   pages_to_mb(highmem_pages));
            highmem_pages = 0;
        }
        max_low_pfn -= highmem_pages;
    }
}

// More memory than the direct map holds: the rest is high memory.
static void __init highmem_pfn_init(void)
{
    max_low_pfn = MAXMEM_PFN;
    if (highmem_pages == -1)
        highmem_pages = max_pfn - MAXMEM_PFN;
    if (highmem_pages + MAXMEM_PFN < max_pfn)
        max_pfn = MAXMEM_PFN + highmem_pages;
    if (highmem_pages + MAXMEM_PFN > max_pfn) {
        printk(KERN_WARNING "only %luMB highmem pages available, ignoring highmem size of %luMB!\n",
               pages_to_mb(max_pfn - MAXMEM_PFN), pages_to_mb(highmem_pages));
        highmem_pages = 0;
    }
}

extern "C" void __init find_low_pfn_range(void)
{
    if (max_pfn <= MAXMEM_PFN)
        lowmem_pfn_init();
    else
        highmem_pfn_init();
}

extern "C" void __init initmem_init(void)
{
    highstart_pfn = highend_pfn = max_pfn;
    if (max_pfn > max_low_pfn)
        highstart_pfn = max_low_pfn;
    printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", (long)pages_to_mb(highend_pfn - highstart_pfn));
    high_memory = (char *)__va(highstart_pfn * PAGE_SIZE - 1) + 1;
    memblock_set_node(0, ~(phys_addr_t)0, 0);
    // The memory map is flat: there are no memory sections to register.
    max_mapnr = highend_pfn;
    __vmalloc_start_set = true;
    printk(KERN_NOTICE "%ldMB LOWMEM available.\n", (long)pages_to_mb(max_low_pfn));
    printk(KERN_INFO "  mapped low ram: 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);
    printk(KERN_INFO "  low ram: 0 - %08lx\n", max_low_pfn << PAGE_SHIFT);
}

// ---------------------------------------------------------------------------
// Building the kernel's page tables

extern "C" {
// The middle table behind a top-level entry, created when missing. A new
// top-level entry takes effect at the next CR3 load.
static pmd_t *__init one_md_table_init(pgd_t *pgd)
{
    if (!pgd_present(*pgd)) {
        auto *pmd_table = (pmd_t *)alloc_low_page();
        set_pud(pud_offset(pgd, 0), __pud((u64)__pa(pmd_table) | _PAGE_PRESENT));
        BUG_ON(pmd_table != pmd_offset(pud_offset(pgd, 0), 0));
        return pmd_table;
    }
    return pmd_offset(pud_offset(pgd, 0), 0);
}

// The page table behind a middle entry, created when missing.
static pte_t *__init one_page_table_init(pmd_t *pmd)
{
    BUG_ON(pmd_large(*pmd));
    if (!(pmd_val(*pmd) & _PAGE_PRESENT)) {
        auto *page_table = (pte_t *)alloc_low_page();
        pmd_populate_kernel(nullptr, pmd, page_table);
        BUG_ON(page_table != pte_offset_kernel(pmd, 0));
    }
    return pte_offset_kernel(pmd, 0);
}
}

extern "C" pte_t *__init populate_extra_pte(unsigned long vaddr)
{
    pmd_t *pmd = one_md_table_init(swapper_pg_dir + pgd_index(vaddr)) + pmd_index(vaddr);
    return one_page_table_init(pmd) + pte_index(vaddr);
}

extern "C" void __init page_table_range_init(unsigned long start, unsigned long end,
                                             pgd_t *pgd_base)
{
    // The page tables of the whole range come from one allocation.
    unsigned int count = 0;
    for (unsigned long vaddr = start & PMD_MASK; vaddr && vaddr < end; vaddr += PMD_SIZE) {
        pgd_t *pgd = pgd_base + pgd_index(vaddr);
        if (!pgd_present(*pgd) || !pmd_present(*pmd_offset(pud_offset(pgd, vaddr), vaddr)))
            count++;
    }
    auto *tables = count ? (char *)alloc_low_pages(count) : nullptr;

    for (unsigned long vaddr = start & PMD_MASK; vaddr && vaddr < end; vaddr += PMD_SIZE) {
        pgd_t *pgd = pgd_base + pgd_index(vaddr);
        pmd_t *pmd = one_md_table_init(pgd) + pmd_index(vaddr);
        if (pmd_present(*pmd))
            continue;
        BUG_ON(!count--);
        pmd_populate_kernel(nullptr, pmd, (pte_t *)tables);
        tables += PAGE_SIZE;
    }
}

// The page tables of the fixmap, the boot-time ioremap slots included.
extern "C" void __init early_ioremap_page_table_range_init(void)
{
    unsigned long vaddr = __fix_to_virt(__end_of_fixed_addresses - 1) & PMD_MASK;
    unsigned long end = (FIXADDR_TOP + PMD_SIZE - 1) & PMD_MASK;
    page_table_range_init(vaddr, end ? end : ~0UL, swapper_pg_dir);
    early_ioremap_reset();
}

static bool is_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_text && addr <= (unsigned long)__init_end;
}

// Two passes: first every entry with the boot head's attributes (so a
// mapping in use never changes meaning), then, after a full flush, the
// final protections: global, and non-executable outside the kernel text.
extern "C" unsigned long __init kernel_physical_mapping_init(unsigned long start, unsigned long end,
                                                             unsigned long page_size_mask)
{
    bool use_pse = page_size_mask == (1u << PG_LEVEL_2M) &&
                   (boot_cpu_data.x86_capability[0] & (1u << 3));
    unsigned long start_pfn = start >> PAGE_SHIFT;
    unsigned long end_pfn = end >> PAGE_SHIFT;
    unsigned long last_map_addr = end;

    for (int pass = 1; pass <= 2; pass++) {
        unsigned long pages_2m = 0, pages_4k = 0;
        unsigned long pfn = start_pfn;
        unsigned int pgd_idx = pgd_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
        for (pgd_t *pgd = swapper_pg_dir + pgd_idx; pgd_idx < PTRS_PER_PGD; pgd++, pgd_idx++) {
            pmd_t *pmd = one_md_table_init(pgd);
            if (pfn >= end_pfn)
                continue;
            unsigned int pmd_idx = pmd_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
            pmd += pmd_idx;
            for (; pmd_idx < PTRS_PER_PMD && pfn < end_pfn; pmd++, pmd_idx++) {
                unsigned long addr = pfn * PAGE_SIZE + PAGE_OFFSET;
                if (use_pse) {
                    pfn &= PMD_MASK >> PAGE_SHIFT;
                    unsigned long addr2 = (pfn + PTRS_PER_PTE - 1) * PAGE_SIZE + PAGE_OFFSET +
                                          PAGE_SIZE - 1;
                    pgprot_t prot = PAGE_KERNEL_LARGE;
                    if (is_kernel_text(addr) || is_kernel_text(addr2))
                        prot = PAGE_KERNEL_LARGE_EXEC;
                    if (pass == 1)
                        prot = __pgprot(PTE_IDENT_ATTR | _PAGE_PSE);
                    pages_2m++;
                    set_pmd(pmd, pfn_pmd(pfn, prot));
                    pfn += PTRS_PER_PTE;
                    continue;
                }
                pte_t *pte = one_page_table_init(pmd);
                unsigned int pte_ofs = pte_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
                pte += pte_ofs;
                for (; pte_ofs < PTRS_PER_PTE && pfn < end_pfn;
                     pte++, pfn++, pte_ofs++, addr += PAGE_SIZE) {
                    pgprot_t prot = is_kernel_text(addr) ? PAGE_KERNEL_EXEC : PAGE_KERNEL;
                    if (pass == 1) {
                        prot = __pgprot(PTE_IDENT_ATTR);
                        last_map_addr = (pfn << PAGE_SHIFT) + PAGE_SIZE;
                    }
                    pages_4k++;
                    set_pte(pte, pfn_pte(pfn, prot));
                }
            }
        }
        if (pass == 1) {
            update_page_count(PG_LEVEL_2M, pages_2m);
            update_page_count(PG_LEVEL_4K, pages_4k);
            __flush_tlb_all();
        }
    }
    return last_map_addr;
}

// The page table entry of a fixmap or kmap address.
static pte_t *kernel_pte(unsigned long vaddr)
{
    pgd_t *pgd = pgd_offset_k(vaddr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
    return pte_offset_kernel(pmd, vaddr);
}

static void __init permanent_kmaps_init(pgd_t *pgd_base)
{
    page_table_range_init(PKMAP_BASE, PKMAP_BASE + PAGE_SIZE * LAST_PKMAP, pgd_base);
    pkmap_page_table = kernel_pte(PKMAP_BASE);
}

static void __init kmap_init(void)
{
    kmap_pte = kernel_pte(__fix_to_virt(FIX_KMAP_BEGIN));
    kmap_prot = PAGE_KERNEL;
}

extern "C" void __init paging_init(void)
{
    permanent_kmaps_init(swapper_pg_dir);
    __flush_tlb_all();
    kmap_init();
    zone_sizes_init();
}

// The boot head may have mapped RAM above the end of low memory; those
// entries go before the page tables become permanent.
extern "C" void __init native_pagetable_init(void)
{
    for (unsigned long pfn = max_low_pfn; pfn < (1UL << (32 - PAGE_SHIFT)); pfn++) {
        unsigned long va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
        pgd_t *pgd = swapper_pg_dir + pgd_index(va);
        if (!pgd_present(*pgd))
            break;
        pmd_t *pmd = pmd_offset(pud_offset(pgd, va), va);
        if (!pmd_present(*pmd))
            break;
        if (pmd_large(*pmd)) {
            pr_warn("try to clear pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx, but pmd is big page and is not using pte !\n",
                    pfn, (void *)pmd, (unsigned long)__pa(pmd));
            BUG();
        }
        pte_t *pte = pte_offset_kernel(pmd, va);
        if (!pte_present(*pte))
            break;
        printk(KERN_DEBUG "clearing pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx pte: %p pte phys: %lx\n",
               pfn, (void *)pmd, (unsigned long)__pa(pmd), (void *)pte, (unsigned long)__pa(pte));
        pte_clear(nullptr, va, pte);
    }
    paravirt_alloc_pmd(&init_mm, __pa(swapper_pg_dir) >> PAGE_SHIFT);
    paging_init();
}

// ---------------------------------------------------------------------------
// Handing memory to the page allocator

extern "C" void __init set_highmem_pages_init(void)
{
    // High pages go first, so the once-only reset of the managed counts
    // must happen before them.
    reset_all_zones_managed_pages();
    struct zone *zone;
    for_each_zone(zone) {
        if (!is_highmem(zone))
            continue;
        unsigned long zone_start = zone->zone_start_pfn;
        unsigned long zone_end = zone_start + zone->spanned_pages;
        u64 i;
        phys_addr_t start, end;
        for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
            unsigned long s = max(PFN_UP(start), zone_start);
            unsigned long e = min(min(PFN_DOWN(end), zone_end), max_mapnr);
            if (s >= e)
                continue;
            // What free_highmem_page does page by page, in whole blocks.
            unsigned long pages = memblock_detail::free_pages_core(s, e);
            totalram_pages += pages;
            totalhigh_pages += pages;
        }
    }
}

// 1 when a supervisor write to a read-only page faults.
extern "C" noinline int do_test_wp_bit(void)
{
    char tmp;
    int flag;
    asm volatile("    movb %0, %1\n"
                 "1:  movb %1, %0\n"
                 "    xorl %2, %2\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+m"(*(char *)fix_to_virt(FIX_WP_TEST)), "=q"(tmp), "=r"(flag)
                 : "2"(1)
                 : "memory");
    return flag;
}

static void __init test_wp_bit(void)
{
    printk(KERN_INFO "Checking if this processor honours the WP bit even in supervisor mode...");
    __set_fixmap(FIX_WP_TEST, __pa_symbol(empty_zero_page), PAGE_KERNEL_RO);
    boot_cpu_data.wp_works_ok = (char)do_test_wp_bit();
    clear_fixmap(FIX_WP_TEST);
    if (!boot_cpu_data.wp_works_ok) {
        printk(KERN_CONT "No.\n");
        panic("Tovra doesn't support CPUs with broken WP.");
    }
    printk(KERN_CONT "Ok.\n");
}

// Whether this processor walks a page table that lies above 4 GiB: the
// emulator's walker keeps only the low 32 bits of a table's address and
// reads the table's alias below 4 GiB instead. The probe's table lies above
// 4 GiB and maps its own alias page, whose first entry is empty: a walker
// that reads the alias faults, one that reads the table finds the mark.
// Runs before the page allocator takes the memory; false when there is no
// free pair of pages for it.
static bool __init page_tables_walked_above_4g(void)
{
    constexpr phys_addr_t four_gib = 1ULL << 32;
    constexpr u32 mark = 0x5ca1ab1e;
    phys_addr_t low_end = PFN_PHYS(max_low_pfn), alias = 0;
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
        if (end <= four_gib)
            continue;
        start = max(start, four_gib);
        if (start - four_gib >= low_end)
            continue;
        alias = memblock_find_in_range(start - four_gib, min(end - four_gib, low_end),
                                       PAGE_SIZE, PAGE_SIZE);
        if (alias)
            break;
    }
    if (!alias)
        return false;
    phys_addr_t table = alias + four_gib;
    memblock_reserve(alias, PAGE_SIZE);
    memblock_reserve(table, PAGE_SIZE);
    phys_addr_t dir = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
    phys_addr_t mid = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

    u32 *probe_page = (u32 *)__va(alias);
    memset(probe_page, 0, PAGE_SIZE);
    probe_page[2] = mark;
    pte_t *pte = (pte_t *)kmap_atomic_pfn(PFN_DOWN(table));
    memset(pte, 0, PAGE_SIZE);
    pte[0] = __pte(alias | _KERNPG_TABLE);
    kunmap_atomic(pte);
    pmd_t *pmd = (pmd_t *)__va(mid);
    memset(pmd, 0, PAGE_SIZE);
    pmd[0] = __pmd(table | _KERNPG_TABLE);
    // The kernel's quarter as everywhere; the first quarter reaches the
    // probe's table. Its entries are not global: the reload drops them.
    pgd_t *pgd = (pgd_t *)__va(dir);
    memcpy(pgd, swapper_pg_dir, PTRS_PER_PGD * sizeof(pgd_t));
    pgd[0] = __pgd(mid | _PAGE_PRESENT);

    u32 seen = 0;
    unsigned long flags;
    local_irq_save(flags);
    unsigned long cr3 = read_cr3();
    write_cr3((unsigned long)dir);
    long err = probe_kernel_read(&seen, (const void *)(2 * sizeof(u32)), sizeof(seen));
    write_cr3(cr3);
    local_irq_restore(flags);

    const phys_addr_t used[] = { alias, table, dir, mid };
    for (phys_addr_t p : used)
        memblock_free(p, PAGE_SIZE);
    return !err && seen == mark;
}

extern "C" void __init mem_init(void)
{
    pci_iommu_alloc();
    if (max_pfn > PFN_DOWN(1ULL << 32) && (__userpte_alloc_gfp & __GFP_HIGHMEM) &&
        !page_tables_walked_above_4g()) {
        __userpte_alloc_gfp &= ~__GFP_HIGHMEM;
        printk(KERN_INFO "This processor does not walk page tables above 4 GiB: user page tables come from low memory\n");
    }
    set_highmem_pages_init();
    free_all_bootmem();
    after_bootmem = 1;
    mem_init_print_info(nullptr);

    unsigned long lowmem_start = (unsigned long)__va(0);
    printk(KERN_INFO "virtual kernel memory layout:\n"
           "    fixmap  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
           "    pkmap   : 0x%08lx - 0x%08lx   (%4ld kB)\n"
           "    vmalloc : 0x%08lx - 0x%08lx   (%4ld MB)\n"
           "    lowmem  : 0x%08lx - 0x%08lx   (%4ld MB)\n"
           "      .init : 0x%08lx - 0x%08lx   (%4ld kB)\n"
           "      .data : 0x%08lx - 0x%08lx   (%4ld kB)\n"
           "      .text : 0x%08lx - 0x%08lx   (%4ld kB)\n",
           FIXADDR_START, FIXADDR_TOP, (long)((FIXADDR_TOP - FIXADDR_START) >> 10),
           PKMAP_BASE, PKMAP_BASE + LAST_PKMAP * PAGE_SIZE, (long)((LAST_PKMAP * PAGE_SIZE) >> 10),
           VMALLOC_START, VMALLOC_END, (long)((VMALLOC_END - VMALLOC_START) >> 20),
           lowmem_start, (unsigned long)high_memory,
           (long)(((unsigned long)high_memory - lowmem_start) >> 20),
           (unsigned long)__init_begin, (unsigned long)__init_end,
           (long)((__init_end - __init_begin) >> 10),
           (unsigned long)_etext, (unsigned long)_edata, (long)((_edata - _etext) >> 10),
           (unsigned long)_text, (unsigned long)_etext, (long)((_etext - _text) >> 10));
    BUG_ON(VMALLOC_START >= VMALLOC_END);
    BUG_ON((unsigned long)high_memory > VMALLOC_START);

    if (boot_cpu_data.wp_works_ok < 0)
        test_wp_bit();
}

namespace init32_detail {
void reset_highmem_option(void) { highmem_pages = -1; }
} // namespace init32_detail
