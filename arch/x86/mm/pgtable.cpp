// Page-table pages: kernel tables, the top-level table of each address
// space with its preallocated middle tables, user page tables and the
// gather-deferred freeing of table pages; entry helpers that need a flush.
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/spinlock.h>
#include <tovra/bitops.h>
#include <x86/paravirt.h>

// The hypervisor layer hears of every page that stops being a table
// (natively nothing): plain calls through the table, off the hot paths.
static void release_pte(struct page *pte)
{
    pv_mmu_ops.release_pte(page_to_pfn(pte));
}

static void release_pmd(pmd_t *pmd)
{
    pv_mmu_ops.release_pmd(__pa(pmd) >> PAGE_SHIFT);
}

extern "C" {

DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);
gfp_t __userpte_alloc_gfp = PGALLOC_GFP | __GFP_HIGHMEM;

// "userpte=nohigh" keeps user page tables in low memory.
static int __init setup_userpte(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp(arg, "nohigh") == 0)
        __userpte_alloc_gfp &= ~__GFP_HIGHMEM;
    else
        return -EINVAL;
    return 0;
}
early_param("userpte", setup_userpte);

pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address)
{
    return (pte_t *)__get_free_page(PGALLOC_GFP);
}

void pte_free_kernel(struct mm_struct *mm, pte_t *pte)
{
    BUG_ON((unsigned long)pte & (PAGE_SIZE - 1));
    free_page((unsigned long)pte);
}

struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address)
{
    struct page *pte = alloc_pages(__userpte_alloc_gfp, 0);
    if (!pte)
        return nullptr;
    if (!pgtable_page_ctor(pte)) {
        __free_pages(pte, 0);
        return nullptr;
    }
    return pte;
}

void pte_free(struct mm_struct *mm, struct page *pte)
{
    pgtable_page_dtor(pte);
    __free_pages(pte, 0);
}

pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long address)
{
    pmd_t *pmd = (pmd_t *)__get_free_page(PGALLOC_GFP);
    if (!pmd)
        return nullptr;
    if (!ptlock_alloc(virt_to_page(pmd))) {
        free_page((unsigned long)pmd);
        return nullptr;
    }
    return pmd;
}

void pmd_free(struct mm_struct *mm, pmd_t *pmd)
{
    BUG_ON((unsigned long)pmd & (PAGE_SIZE - 1));
    ptlock_free(virt_to_page(pmd));
    free_page((unsigned long)pmd);
}

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
    pgtable_page_dtor(pte);
    release_pte(pte);
    tlb->need_flush = 1;
    tlb_remove_page(tlb, pte);
}

// Under PAE a changed top-level entry is read again only at a CR3 load:
// the gather must flush the whole space.
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
    struct page *page = virt_to_page(pmd);
    release_pmd(pmd);
    tlb->need_flush_all = 1;
    tlb->need_flush = 1;
    ptlock_free(page);
    tlb_remove_page(tlb, page);
}

void pud_populate(struct mm_struct *mm, pud_t *pud, pmd_t *pmd)
{
    paravirt_alloc_pmd(mm, __pa(pmd) >> PAGE_SHIFT);
    set_pud(pud, __pud((u64)__pa(pmd) | _PAGE_PRESENT));
    flush_tlb_mm(mm);
}

struct mm_struct *pgd_page_get_mm(struct page *page)
{
    return (struct mm_struct *)page->index;
}

static void pgd_set_mm(pgd_t *pgd, struct mm_struct *mm)
{
    virt_to_page(pgd)->index = (unsigned long)mm;
}

// Whether a directory keeps its own copy of the kernel's middle table;
// asked once per directory, when it is made.
static bool kernel_pmd_shared()
{
    return pv_info.shared_kernel_pmd != 0;
}

// A directory with a middle table of its own for the kernel's quarter: its
// entry differs from swapper_pg_dir's. Decided by the directory itself, not
// by the setting now, so that a directory goes the way it came.
static bool own_kernel_pmd(const pgd_t *pgd)
{
    return pgd_val(pgd[KERNEL_PGD_BOUNDARY]) != pgd_val(swapper_pg_dir[KERNEL_PGD_BOUNDARY]);
}

// pgd_lock held.
static void pgd_ctor(struct mm_struct *mm, pgd_t *pgd, bool shared)
{
    if (shared) {
        // The kernel's quarter: the same middle table in every space.
        memcpy(pgd + KERNEL_PGD_BOUNDARY, swapper_pg_dir + KERNEL_PGD_BOUNDARY,
               KERNEL_PGD_PTRS * sizeof(pgd_t));
    } else {
        pgd_set_mm(pgd, mm);
        list_add(&virt_to_page(pgd)->lru, &pgd_list);
    }
}

static void pgd_dtor(pgd_t *pgd)
{
    spin_lock(&pgd_lock);
    list_del(&virt_to_page(pgd)->lru);
    spin_unlock(&pgd_lock);
}

static void free_pmds(pmd_t *pmds[], unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        if (pmds[i])
            pmd_free(nullptr, pmds[i]);
}

static int preallocate_pmds(pmd_t *pmds[], unsigned int n)
{
    bool failed = false;
    for (unsigned int i = 0; i < n; i++) {
        pmds[i] = pmd_alloc_one(nullptr, 0);
        if (!pmds[i])
            failed = true;
    }
    if (failed) {
        free_pmds(pmds, n);
        return -ENOMEM;
    }
    return 0;
}

// pgd_lock held.
static void pgd_prepopulate_pmd(struct mm_struct *mm, pgd_t *pgd, pmd_t *pmds[], unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        pmd_t *pmd = pmds[i];
        if (i >= KERNEL_PGD_BOUNDARY)
            memcpy(pmd, (pmd_t *)pud_page_vaddr(*(pud_t *)(swapper_pg_dir + i)), PAGE_SIZE);
        pud_populate(mm, (pud_t *)(pgd + i), pmd);
    }
}

pgd_t *pgd_alloc(struct mm_struct *mm)
{
    const bool shared = kernel_pmd_shared();
    const unsigned int n = shared ? KERNEL_PGD_BOUNDARY : PTRS_PER_PGD;
    pmd_t *pmds[PTRS_PER_PGD];
    pgd_t *pgd = (pgd_t *)__get_free_page(PGALLOC_GFP);
    if (!pgd)
        return nullptr;
    mm->pgd = pgd;
    if (preallocate_pmds(pmds, n) != 0) {
        free_page((unsigned long)pgd);
        return nullptr;
    }
    if (pv_mmu_ops.pgd_alloc(mm) != 0) {
        free_pmds(pmds, n);
        free_page((unsigned long)pgd);
        return nullptr;
    }
    spin_lock(&pgd_lock);
    pgd_ctor(mm, pgd, shared);
    pgd_prepopulate_pmd(mm, pgd, pmds, n);
    spin_unlock(&pgd_lock);
    return pgd;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
    const bool own = own_kernel_pmd(pgd);
    const unsigned int n = own ? PTRS_PER_PGD : KERNEL_PGD_BOUNDARY;
    // Off the list before its kernel middle table goes: the list's walkers
    // write kernel entries into every listed directory.
    if (own)
        pgd_dtor(pgd);
    for (unsigned int i = 0; i < n; i++) {
        pgd_t entry = pgd[i];
        if (pgd_val(entry)) {
            pmd_t *pmd = (pmd_t *)pud_page_vaddr(*(pud_t *)&entry);
            pgd[i] = __pgd(0);
            release_pmd(pmd);
            pmd_free(mm, pmd);
        }
    }
    pv_mmu_ops.pgd_free(mm, (u64 *)pgd);
    free_page((unsigned long)pgd);
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
                          pte_t entry, int dirty)
{
    int changed = !pte_same(*ptep, entry);
    if (changed && dirty) {
        set_pte(ptep, entry);
        pv_mmu_ops.pte_update_defer(vma->vm_mm, address, (u64 *)&ptep->pte);
    }
    return changed;
}

// The processor sets the accessed bit concurrently: a locked clear.
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    if (!pte_young(*ptep))
        return 0;
    int ret = test_and_clear_bit(_PAGE_BIT_ACCESSED, (unsigned long *)&ptep->pte);
    if (ret)
        pv_mmu_ops.pte_update(vma->vm_mm, addr, (u64 *)&ptep->pte);
    return ret;
}

int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    int young = ptep_test_and_clear_young(vma, address, ptep);
    if (young)
        flush_tlb_page(vma, address);
    return young;
}

} // extern "C"
