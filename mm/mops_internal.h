#pragma once
// Helpers shared by the protection, remapping, locking and pinning code.
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>
#include <x86/pgtable.h>

namespace mops {

// A moved entry counts as changed for the soft-dirty tracker, in the form
// its kind carries the mark.
static inline pte_t move_soft_dirty_pte(pte_t pte)
{
    if (pte_present(pte))
        return pte_mksoft_dirty(pte);
    return pte_set_flags(pte, _PAGE_SWP_SOFT_DIRTY);
}

// Makes [start, end) of *vmap a region of its own for newflags: merged with
// a neighbour when the flags allow, else split off. *vmap becomes that
// region and *prev the one to continue from, also on failure.
static inline int merge_or_split(struct mm_struct *mm, struct vm_area_struct **vmap,
                                 struct vm_area_struct **prev, unsigned long start,
                                 unsigned long end, unsigned long newflags)
{
    struct vm_area_struct *vma = *vmap;
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    *prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
    if (*prev) {
        *vmap = *prev;
        return 0;
    }
    *prev = vma;
    if (start != vma->vm_start) {
        if (int err = split_vma(mm, vma, start, 1))
            return err;
    }
    if (end != vma->vm_end)
        return split_vma(mm, vma, end, 0);
    return 0;
}

static inline struct page *entry_page(pte_t pte)
{
    return pfn_to_page(pte_pfn(pte));
}

} // namespace mops
