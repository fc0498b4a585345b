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

// ---- User page tables ----
#include <tovra/spinlock_types.h>
#include <tovra/list.h>
#include <tovra/mm.h>

struct mmu_gather;

// The user's three middle tables are allocated with the directory; the
// kernel's quarter (top-level entry 3) is shared with swapper_pg_dir unless
// the hypervisor layer says it may not be (pv_info.shared_kernel_pmd): then
// every directory gets its own copy of the kernel's middle table, is listed
// on pgd_list, and changes of kernel middle entries are copied into it.

extern "C" {
// Directories that do not share the kernel's middle tables, for updates of
// kernel mappings; guarded by pgd_lock. Empty when the tables are shared.
extern spinlock_t pgd_lock;
extern struct list_head pgd_list;
// Flags of user page tables: PGALLOC_GFP plus high memory unless
// "userpte=nohigh", or unless start-up found that the processor does not
// walk page tables above 4 GiB while RAM lies there.
extern gfp_t __userpte_alloc_gfp;

// A new top-level table with its user middle tables, or NULL.
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
// The address space recorded in a directory's page.
struct mm_struct *pgd_page_get_mm(struct page *page);
// A user page table, constructed (split lock, NR_PAGETABLE), or NULL.
struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
void pte_free(struct mm_struct *mm, struct page *pte);
// A middle table with its split lock, or NULL.
pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long address);
void pmd_free(struct mm_struct *mm, pmd_t *pmd);
// Queue a table page on the gather, freed after the flush.
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
// Installs a middle table in a top-level entry and flushes the space: a
// changed top-level entry takes effect only at a CR3 load.
void pud_populate(struct mm_struct *mm, pud_t *pud, pmd_t *pmd);
}

#define pte_free_tlb(tlb, ptep, address) ___pte_free_tlb(tlb, ptep)
#define pmd_free_tlb(tlb, pmdp, address) ___pmd_free_tlb(tlb, pmdp)

// Points a user middle entry at a page table.
static inline void pmd_populate(struct mm_struct *mm, pmd_t *pmd, struct page *pte)
{
    set_pmd(pmd, __pmd(((u64)page_to_pfn(pte) << PAGE_SHIFT) | _PAGE_TABLE));
}
