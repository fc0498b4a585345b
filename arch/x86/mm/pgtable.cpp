// Kernel page-table pages.
// FIXME(#14): pgd_alloc, pgd_free, pgd_list and the user
// page-table allocators arrive with struct mm_struct.
#include <x86/pgalloc.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>

extern "C" pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address)
{
    return (pte_t *)__get_free_page(PGALLOC_GFP);
}

extern "C" void pte_free_kernel(struct mm_struct *mm, pte_t *pte)
{
    BUG_ON((unsigned long)pte & (PAGE_SIZE - 1));
    free_page((unsigned long)pte);
}
