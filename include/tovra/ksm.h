#pragma once
// Same-page merging: identical anonymous pages of regions marked mergeable
// become one write-protected shared page; a write breaks the sharing by the
// ordinary copy-on-write fault.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/mm_types.h>
#include <tovra/rmap.h>

struct stable_node;
struct rmap_walk_control;

extern "C" {
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
                unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
// The page itself when it may be mapped at address unchanged, else a locked
// private copy (NULL without memory).
struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma,
                                    unsigned long address);
// The page is locked.
int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
void ksm_migrate_page(struct page *newpage, struct page *oldpage);
}

// A fork of a registered mm is registered too.
static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
    if (test_bit(MMF_VM_MERGEABLE, &oldmm->flags))
        return __ksm_enter(mm);
    return 0;
}

static inline void ksm_exit(struct mm_struct *mm)
{
    if (test_bit(MMF_VM_MERGEABLE, &mm->flags))
        __ksm_exit(mm);
}

// NULL for a KSM page without a node yet (mapping word exactly 3).
static inline struct stable_node *page_stable_node(struct page *page)
{
    if (!PageKsm(page))
        return nullptr;
    return (struct stable_node *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS);
}

static inline void set_page_stable_node(struct page *page, struct stable_node *stable_node)
{
    page->mapping = (struct address_space *)((unsigned long)stable_node | PAGE_MAPPING_ANON |
                                             PAGE_MAPPING_KSM);
}
