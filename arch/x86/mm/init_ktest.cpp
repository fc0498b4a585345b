// The kernel's page tables after start-up, on the machine we booted on
// (128 MiB, 1 GiB or 3.5 GiB): the direct map, the protections of the
// image, the fixmap, high memory and the page totals.
#include <tovra/ktest.h>
#include <tovra/cpumask.h>
#include <x86/alternative.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <x86/e820.h>
#include <x86/realmode.h>
#include "mm_internal.h"

extern "C" {
extern char _text[], _etext[], __init_end[], __bss_start[], _end[];
extern x86_mm::pfn_range pfn_mapped[];
extern int nr_pfn_mapped;
}

namespace {

// The entry mapping a kernel address and its level (0 when unmapped).
pteval_t kernel_entry(unsigned long addr, unsigned int *level)
{
    *level = PG_LEVEL_NONE;
    pgd_t *pgd = pgd_offset_k(addr);
    if (!pgd_present(*pgd))
        return 0;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    if (!pmd_present(*pmd))
        return 0;
    if (pmd_large(*pmd)) {
        *level = PG_LEVEL_2M;
        return pmd_val(*pmd);
    }
    *level = PG_LEVEL_4K;
    return pte_val(*pte_offset_kernel(pmd, addr));
}

// The frame an entry maps for addr.
u64 mapped_pfn(pteval_t e, unsigned int level, unsigned long addr)
{
    if (level == PG_LEVEL_2M)
        return ((e & PMD_PFN_MASK) >> PAGE_SHIFT) + pte_index(addr);
    return (e & PTE_PFN_MASK) >> PAGE_SHIFT;
}

} // namespace

KTEST(pgtable, direct_map_covers_all_low_memory)
{
    KEXPECT_EQ(max_pfn_mapped, max_low_pfn);
    KEXPECT_EQ(max_low_pfn_mapped, max_low_pfn);
    KEXPECT_EQ((unsigned long)high_memory, (unsigned long)__va(PFN_PHYS(max_low_pfn)));
    KEXPECT(pfn_range_is_mapped(0, max_low_pfn), "%d ranges, first [%llx, %llx)", nr_pfn_mapped,
            pfn_mapped[0].start, pfn_mapped[0].end);
    KEXPECT(!pfn_range_is_mapped(0, max_low_pfn + 1));

    // Every page of low memory maps its own frame, writable and global; the
    // real-mode image's code and header are read-only.
    unsigned long rm_first = PFN_DOWN(__pa(real_mode_header));
    unsigned long rm_ro_end = PFN_UP(real_mode_header->ro_end);
    unsigned long bad = 0;
    for (unsigned long pfn = 0; pfn < max_low_pfn; pfn++) {
        unsigned long addr = (unsigned long)__va(PFN_PHYS(pfn));
        unsigned int level;
        pteval_t e = kernel_entry(addr, &level);
        bool writable = pfn < rm_first || pfn >= rm_ro_end;
        bool ok = (e & _PAGE_PRESENT) && !(e & _PAGE_RW) == !writable &&
                  mapped_pfn(e, level, addr) == pfn;
        // The first megabyte keeps the boot head's entries.
        if (pfn >= ISA_END_ADDRESS >> PAGE_SHIFT && (__supported_pte_mask & _PAGE_GLOBAL))
            ok = ok && (e & _PAGE_GLOBAL);
        if (!ok && bad++ < 4)
            KEXPECT(ok, "pfn %#lx: entry %#llx level %u", pfn, e, level);
    }
    KEXPECT_EQ(bad, 0UL);

    // The first and last low pages read and write through the direct map.
    phys_addr_t ends[] = { memblock_start_of_DRAM(), PFN_PHYS(max_low_pfn - 1) };
    for (phys_addr_t pa : ends) {
        volatile u32 *p = (volatile u32 *)__va(pa);
        u32 old = p[0];
        p[0] = 0x5aa5c33c;
        KEXPECT_EQ(p[0], 0x5aa5c33cu, "at %#llx", pa);
        p[0] = old;
    }
    // Nothing beyond it: the next middle entry past the end is empty or the
    // tail's page table ends.
    unsigned int level;
    KEXPECT_EQ(kernel_entry((unsigned long)high_memory, &level) & _PAGE_PRESENT, 0ULL);
}

KTEST(pgtable, kernel_image_entries_carry_the_expected_bits)
{
    bool nx = __supported_pte_mask & _PAGE_NX;
    struct {
        unsigned long addr;
        bool exec;
        const char *what;
    } cases[] = {
        { (unsigned long)_text, true, "text start" },
        { (unsigned long)_etext - 1, true, "text end" },
        { (unsigned long)__init_end - 1, true, "init end" },
        { (unsigned long)__bss_start, false, "bss" },
        { (unsigned long)__va(PFN_PHYS(max_low_pfn - 1)), false, "last low page" },
    };
    for (const auto &c : cases) {
        unsigned int level;
        pteval_t e = kernel_entry(c.addr, &level);
        KEXPECT(e & _PAGE_PRESENT, "%s %#lx not present", c.what, c.addr);
        KEXPECT(e & _PAGE_RW, "%s %#lx read-only: %#llx", c.what, c.addr, e);
        // bss shares a 2 MiB page with the text when the image is small.
        bool text_page = level == PG_LEVEL_2M &&
                         (c.addr & PMD_MASK) <= (unsigned long)__init_end &&
                         (c.addr | ~PMD_MASK) >= (unsigned long)_text;
        bool want_nx = nx && !c.exec && !text_page;
        KEXPECT_EQ(!!(e & _PAGE_NX), want_nx, "%s %#lx entry %#llx level %u", c.what, c.addr, e,
                   level);
        if (__supported_pte_mask & _PAGE_GLOBAL)
            KEXPECT(e & _PAGE_GLOBAL, "%s %#lx not global", c.what, c.addr);
    }
    if ((boot_cpu_data.x86_capability[0] & (1u << 3)) && max_low_pfn >= PFN_DOWN(34UL << 20)) {
        unsigned int level;
        kernel_entry((unsigned long)__va(32UL << 20), &level);
        KEXPECT_EQ(level, (unsigned)PG_LEVEL_2M, "32 MiB is inside 2 MiB pages");
    }
}

KTEST(pgtable, fixmap_maps_and_remaps)
{
    struct page *a = alloc_page(GFP_KERNEL);
    struct page *b = alloc_page(GFP_KERNEL);
    KASSERT(a && b);
    *(volatile u32 *)page_address(a) = 0xaaaa0001;
    *(volatile u32 *)page_address(b) = 0xbbbb0002;

    const auto idx = FIX_TEXT_POKE0;
    volatile u32 *slot = (volatile u32 *)fix_to_virt(idx);
    set_fixmap(idx, page_to_phys(a));
    KEXPECT_EQ(*slot, 0xaaaa0001u);
    *slot = 0xaaaa0003;
    KEXPECT_EQ(*(volatile u32 *)page_address(a), 0xaaaa0003u, "writes reach the page");

    // A bare entry store followed by the one-page invalidation.
    unsigned long va = (unsigned long)slot;
    pte_t *pte = pte_offset_kernel(pmd_offset(pud_offset(pgd_offset_k(va), va), va), va);
    KEXPECT_EQ(pte_pfn(*pte), page_to_pfn(a));
    set_pte(pte, pfn_pte(page_to_pfn(b), PAGE_KERNEL));
    __flush_tlb_one((unsigned long)slot);
    KEXPECT_EQ(*slot, 0xbbbb0002u, "remap visible after the invalidation");

    set_fixmap(idx, page_to_phys(a));
    KEXPECT_EQ(*slot, 0xaaaa0003u);
    clear_fixmap(idx);
    KEXPECT(pte_none(*pte));
    __free_page(a);
    __free_page(b);

    // The layout's fixed points.
    KEXPECT_EQ(fix_to_virt(FIX_HOLE), 0xfffff000UL);
    KEXPECT_EQ(PKMAP_BASE, 0xffa00000UL);
    KEXPECT_EQ(pte_offset_kernel(pmd_offset(pud_offset(pgd_offset_k(PKMAP_BASE), PKMAP_BASE),
                                            PKMAP_BASE), PKMAP_BASE), pkmap_page_table);
    KEXPECT(VMALLOC_START > (unsigned long)high_memory && VMALLOC_START < VMALLOC_END,
            "vmalloc %#lx-%#lx", VMALLOC_START, VMALLOC_END);
    // The atomic-kmap slots share one page table from slot FIX_KMAP_BEGIN on.
    va = fix_to_virt(FIX_KMAP_BEGIN + 5);
    KEXPECT_EQ(kmap_pte - 5,
               pte_offset_kernel(pmd_offset(pud_offset(pgd_offset_k(va), va), va), va));
}

KTEST(pgtable, high_memory_is_in_the_highmem_zone)
{
    struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
    if (max_pfn <= max_low_pfn) {
        KEXPECT_EQ(high->present_pages, 0UL);
        KEXPECT_EQ(totalhigh_pages, 0UL);
        return;
    }
    KEXPECT_EQ(high->zone_start_pfn, max_low_pfn);
    KEXPECT(PageHighMem(pfn_to_page(max_low_pfn)));
    KEXPECT(!PageHighMem(pfn_to_page(max_low_pfn - 1)));
    KEXPECT(PageHighMem(pfn_to_page(max_pfn - 1)));
    KEXPECT_EQ(totalhigh_pages, high->managed_pages);
    KEXPECT(totalhigh_pages > 0);

    // High pages are reachable through the fixmap, also above 4 GiB where
    // the frame needs the entry's upper half.
    unsigned long pfns[] = { max_low_pfn, max_pfn - 1 };
    const auto idx = FIX_TEXT_POKE1;
    volatile u32 *slot = (volatile u32 *)fix_to_virt(idx);
    for (unsigned long pfn : pfns) {
        if (!memblock_is_memory(PFN_PHYS(pfn)))
            continue;
        set_fixmap(idx, PFN_PHYS(pfn));
        u32 old = *slot;
        *slot = 0x600d0000 | (pfn & 0xffff);
        KEXPECT_EQ(*slot, 0x600d0000u | (pfn & 0xffff), "pfn %#lx", pfn);
        *slot = old;
        clear_fixmap(idx);
    }

    // Highmem allocations reach above low memory. The fair zone policy
    // spreads them over the zones in batches, so one alone may come from
    // low memory: hold a run of them and look for one above.
    LIST_HEAD(held);
    bool above = false;
    for (int i = 0; i < 4096 && !above; i++) {
        struct page *p = alloc_page(GFP_HIGHUSER);
        KASSERT(p);
        above = page_to_pfn(p) >= max_low_pfn;
        list_add(&p->lru, &held);
    }
    KEXPECT(above, "no highmem page in 4096 allocations");
    while (!list_empty(&held)) {
        struct page *p = list_first_entry(&held, struct page, lru);
        list_del(&p->lru);
        __free_page(p);
    }
}

// The banner's totals: every present page is either handed to the page
// allocator or reserved, and the handed-over ones are exactly the free
// memory of the boot allocator.
KTEST(pgtable, page_totals_match_the_memory_map)
{
    unsigned long present = 0, managed = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        present += contig_page_data.node_zones[i].present_pages;
        managed += contig_page_data.node_zones[i].managed_pages;
    }
    KEXPECT_EQ(PFN_PHYS(present), memblock_phys_mem_size(), "present pages = RAM of the map");
    KEXPECT_EQ(managed, totalram_pages);

    unsigned long free_pages = 0;
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) {
        if (PFN_DOWN(end) > PFN_UP(start))
            free_pages += PFN_DOWN(end) - PFN_UP(start);
    }
    // Start-up hands the lock-prefix table's pages over when no CPU will
    // need it patched again, after the boot allocator let go of memory. A
    // later switch to SMP code keeps them: their pages tell.
    unsigned long b = PAGE_ALIGN((unsigned long)__smp_locks);
    unsigned long e = (unsigned long)__smp_locks_end & PAGE_MASK;
    if (e > b && !PageReserved(virt_to_page((void *)b)))
        free_pages += (e - b) >> PAGE_SHIFT;
    KEXPECT_EQ(totalram_pages, free_pages);
    // Beside the kernel image (which grows with the kernel), at most a
    // thirty-second of memory and 4 MiB stay reserved.
    unsigned long image = PFN_UP(__pa(_end)) - PFN_DOWN(__pa(_text));
    KEXPECT(totalram_pages < present && present - totalram_pages < image + (present >> 5) + 1024,
            "%lu of %lu pages reserved (image %lu)", present - totalram_pages, present, image);
}

KTEST(pgtable, virt_addr_valid_only_for_the_direct_map)
{
    struct {
        unsigned long addr;
        bool valid;
    } cases[] = {
        { PAGE_OFFSET - 1, false },
        { PAGE_OFFSET, true },
        { (unsigned long)_text, true },
        { (unsigned long)high_memory - 1, true },
        { VMALLOC_START, false },
        { VMALLOC_END - 1, false },
        { FIXADDR_START, false },
        { 0xffffffffUL, false },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(__virt_addr_valid(c.addr), c.valid, "%#lx", c.addr);
}

KTEST(pgtable, free_init_pages_frees_only_whole_pages)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);    // both ranges are not page aligned
    struct page *page = alloc_pages(GFP_KERNEL, 1);
    KASSERT(page);
    unsigned long addr = (unsigned long)page_address(page);
    unsigned long before = totalram_pages;
    // Two pages given, the end short of the second: one page goes back.
    free_init_pages("test", addr, addr + 2 * PAGE_SIZE - 64);
    KEXPECT_EQ(totalram_pages, before + 1);
    adjust_managed_page_count(page, -1);        // it was counted already
    set_page_count(page + 1, 1);
    __free_page(page + 1);
    // An empty range after rounding frees nothing.
    before = totalram_pages;
    free_init_pages("test", addr + 64, addr + PAGE_SIZE - 64);
    KEXPECT_EQ(totalram_pages, before);
}
