// In-kernel suite pageattr: ranges mapped into a separate page table
// (kernel_map_pages_in_pgd), checked entry by entry and through the
// processor itself with the table loaded, then removed again with the
// tables they needed. Without no-execute the request is refused.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <x86/cacheflush.h>
#include <x86/irqflags.h>
#include <x86/pgtable.h>
#include <x86/processor.h>

namespace {

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned int BLOCK_ORDER = 10;       // 4 MiB, so 2 MiB-aligned inside

// One request: where, which frame of the block, how many, with which flags.
struct request {
    unsigned long address;
    unsigned long frame;        // offset into the block
    unsigned int pages;
    pteval_t flags;
    unsigned int large;         // 2 MiB entries expected
};

// The first quarter of the address space of a separate table: a head of
// small pages before a 2 MiB entry (frame and address both aligned), a
// range across the first top-level boundary, and an aligned 2 MiB of
// addresses whose frame is not aligned (small pages only).
constexpr request requests[] = {
    { 0x3fbfe000, 510, 514, 0, 1 },
    { 0x3ffff000, 5, 3, _PAGE_NX, 0 },
    { 0x40200000, 1, 512, 0, 0 },
};

pte_t *entry(pgd_t *pgd, unsigned long address, bool *large)
{
    pgd += pgd_index(address);
    *large = false;
    if (!pgd_present(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    if (!pmd_present(*pmd))
        return nullptr;
    if (pmd_large(*pmd)) {
        *large = true;
        return (pte_t *)pmd;
    }
    pte_t *pte = pte_offset_kernel(pmd, address);
    return pte_present(*pte) ? pte : nullptr;
}

// The word at address as the processor reads it with pgd loaded (and the
// kernel's quarter of swapper_pg_dir in it); ~0 when the read faults.
u32 read_through(pgd_t *pgd, unsigned long address)
{
    u32 v = 0;
    unsigned long flags;
    local_irq_save(flags);
    unsigned long cr3 = read_cr3();
    write_cr3(__pa(pgd));
    long err = probe_kernel_read(&v, (const void *)address, sizeof(v));
    write_cr3(cr3);
    local_irq_restore(flags);
    return err ? ~0u : v;
}

} // namespace

KTEST(pageattr, separate_table_maps_what_the_processor_reads)
{
    pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
    KASSERT(pgd);
    if (!(__supported_pte_mask & _PAGE_NX)) {
        KEXPECT_EQ(kernel_map_pages_in_pgd(pgd, 0, 0x400000, 1, 0), -EINVAL,
                   "refused without no-execute");
        free_page((unsigned long)pgd);
        return;
    }
    struct page *block = alloc_pages(GFP_KERNEL | __GFP_ZERO, BLOCK_ORDER);
    KASSERT(block, "no 4 MiB block");
    unsigned long base = page_to_pfn(block);
    auto *words = (u32 *)page_address(block);
    for (unsigned long i = 0; i < (1ul << BLOCK_ORDER); i++)
        words[i * PG / 4] = 0x51a70000u + (u32)i;
    pgd[KERNEL_PGD_BOUNDARY] = swapper_pg_dir[KERNEL_PGD_BOUNDARY];

    for (const request &r : requests) {
        KEXPECT_EQ(kernel_map_pages_in_pgd(pgd, base + r.frame, r.address, r.pages, r.flags), 0,
                   "at %#lx", r.address);
        unsigned int large = 0;
        for (unsigned int i = 0; i < r.pages; i++) {
            unsigned long va = r.address + i * PG;
            bool is_large;
            pte_t *pte = entry(pgd, va, &is_large);
            KASSERT(pte, "%#lx not mapped", va);
            large += is_large;
            u64 frame = is_large ? (pte_val(*pte) & PMD_PFN_MASK) >> PAGE_SHIFT : pte_pfn(*pte);
            if (is_large)
                frame += (va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
            KEXPECT_EQ(frame, (u64)(base + r.frame + i), "%#lx", va);
            KEXPECT_EQ(pte_val(*pte) & (_PAGE_RW | _PAGE_NX | _PAGE_USER | _PAGE_GLOBAL),
                       (pteval_t)(_PAGE_RW | (r.flags & _PAGE_NX)), "%#lx", va);
            KEXPECT_EQ(read_through(pgd, va + 4 * (i % 8)),
                       i % 8 ? 0u : 0x51a70000u + (u32)(r.frame + i), "%#lx", va);
        }
        KEXPECT_EQ(large, r.large * (unsigned int)PTRS_PER_PTE, "at %#lx", r.address);
    }
    // The page before the first range is no part of any.
    KEXPECT_EQ(read_through(pgd, requests[0].address - PG), ~0u);

    // Removing everything frees the tables: the top-level entries are empty.
    for (const request &r : requests)
        kernel_unmap_pages_in_pgd(pgd, r.address, r.pages);
    for (unsigned int i = 0; i < KERNEL_PGD_BOUNDARY; i++)
        KEXPECT(pgd_none(pgd[i]), "top-level entry %u", i);
    KEXPECT_EQ(read_through(pgd, requests[1].address), ~0u);
    __free_pages(block, BLOCK_ORDER);
    free_page((unsigned long)pgd);
}

KTEST(pageattr, separate_table_refuses_bad_ranges)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return;
    pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
    KASSERT(pgd);
    const struct {
        unsigned long address;
        unsigned int pages;
    } bad[] = { { 0x400100, 1 }, { 0xfffff000, 2 }, { 0x1000, 0x100000 }, { 0, 0x80000000u } };
    for (const auto &b : bad)
        KEXPECT_EQ(kernel_map_pages_in_pgd(pgd, 0x100, b.address, b.pages, 0), -EINVAL,
                   "%#lx + %u pages", b.address, b.pages);
    for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
        KEXPECT(pgd_none(pgd[i]), "top-level entry %u", i);
    // The last page of the address space is a range like any other.
    KEXPECT_EQ(kernel_map_pages_in_pgd(pgd, 0x100, 0xfffff000, 1, 0), 0);
    bool large;
    pte_t *pte = entry(pgd, 0xfffff000, &large);
    KEXPECT(pte && pte_pfn(*pte) == 0x100);
    kernel_unmap_pages_in_pgd(pgd, 0xfffff000, 1);
    for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
        KEXPECT(pgd_none(pgd[i]), "top-level entry %u", i);
    free_page((unsigned long)pgd);
}
