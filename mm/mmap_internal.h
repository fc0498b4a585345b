#pragma once
// Shared between the region tree, the mapping code and their tests.
#include <tovra/mm.h>
#include <tovra/rbtree_augmented.h>

extern "C" {
// Recompute vma's subtree gap and its ancestors' after its vm_start or its
// predecessor's vm_end changed.
void vma_gap_update(struct vm_area_struct *vma);
void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root);
// Insertion point for [addr, end): -ENOMEM when a region overlaps it.
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
                   struct vm_area_struct **pprev, struct rb_node ***rb_link,
                   struct rb_node **rb_parent);
void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma,
                struct vm_area_struct *prev, struct rb_node **rb_link,
                struct rb_node *rb_parent);
}

namespace mmap_detail {

// The gap searches over any space (the named ones use current's).
unsigned long unmapped_area_in(struct mm_struct *mm, struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown_in(struct mm_struct *mm,
                                       struct vm_unmapped_area_info *info);

// What check_mm found wrong.
enum class mm_fault : int {
    none,
    list_order,         // regions out of order, overlapping or empty
    list_links,         // vm_prev does not point back
    tree_mismatch,      // tree and list differ
    gap_value,          // an rb_subtree_gap is stale
    map_count,
    highest_vm_end,
    mm_pointer,         // vm_mm is not the space
};
// Checks every invariant of the region set; for tests and debugging.
mm_fault check_mm(struct mm_struct *mm);

} // namespace mmap_detail
