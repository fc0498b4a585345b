#pragma once
// Allocation of page-table pages.
#include <x86/pgtable.h>
#include <tovra/gfp.h>

// Flags of kernel page-table pages: a normal kernel allocation, zeroed,
// retried hard, not tracked by the memory checker.
#define PGALLOC_GFP (GFP_KERNEL | __GFP_NOTRACK | __GFP_REPEAT | __GFP_ZERO)

extern "C" {
// A zeroed low-memory page for a kernel page table, or NULL.
pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
void pte_free_kernel(struct mm_struct *mm, pte_t *pte);
// num zeroed pages for boot-time page tables, at their direct-map address.
void *alloc_low_pages(unsigned int num);
}

static inline void *alloc_low_page(void)
{
    return alloc_low_pages(1);
}

// Points a kernel middle entry at a page table.
static inline void pmd_populate_kernel(struct mm_struct *mm, pmd_t *pmd, pte_t *pte)
{
    set_pmd(pmd, __pmd((u64)__pa(pte) | _PAGE_TABLE));
}
