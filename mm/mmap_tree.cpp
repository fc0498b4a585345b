// The index of a space's regions: the address-ordered list and the tree
// whose nodes also know the largest free gap below any region of their
// subtree, so that free ranges are found in logarithmic time.
#include "mmap_internal.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>

extern "C" {

// The larger of the region's own gap, from the predecessor's end (or address 0) up to vm_start,
// and the values stored in its two children. It reads vm_prev and the children as they stand, so
// those must be current first. A region at page 34 after one ending at 32 has a gap of 2 pages;
// with a child storing 16 the result is 16.
static unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
    unsigned long max = vma->vm_start;
    if (vma->vm_prev)
        max -= vma->vm_prev->vm_end;
    if (vma->vm_rb.rb_left) {
        unsigned long g = rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    if (vma->vm_rb.rb_right) {
        unsigned long g = rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    return max;
}

RB_DECLARE_CALLBACKS(static, vma_gap_callbacks, struct vm_area_struct, vm_rb,
                     unsigned long, rb_subtree_gap, vma_compute_subtree_gap)

void vma_gap_update(struct vm_area_struct *vma)
{
    // Recomputes from this node towards the root. It is needed after vm_start or the predecessor's
    // vm_end changes; when a region's own end moves, the node to update is its successor.
    vma_gap_callbacks_propagate(&vma->vm_rb, nullptr);
}

static void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

// Leaves the list alone: the caller still has to relink the neighbours and then call
// vma_gap_update on the successor, whose gap has grown.
void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

// Finds the lowest region that ends above addr, which need not contain addr: in a hole it is the
// region above, past the last one it is null.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    // Read once, so that the test and the return use the same pointer. A cached region is taken
    // only if it contains addr; otherwise a lower one might be the answer.
    struct vm_area_struct *vma = READ_ONCE(mm->mmap_cache);
    if (vma && vma->vm_start <= addr && addr < vma->vm_end)
        return vma;

    struct rb_node *node = mm->mm_rb.rb_node;
    vma = nullptr;
    while (node) {
        struct vm_area_struct *v = rb_entry(node, struct vm_area_struct, vm_rb);
        if (v->vm_end > addr) {
            vma = v;
            if (v->vm_start <= addr)
                break;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    if (vma)
        WRITE_ONCE(mm->mmap_cache, vma);
    return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
                                     struct vm_area_struct **pprev)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        struct rb_node *rb = rb_last(&mm->mm_rb);
        *pprev = rb ? rb_entry(rb, struct vm_area_struct, vm_rb) : nullptr;
    }
    return vma;
}

// Finds where [addr, end) would hang in the tree; prev is the last node left by its right side,
// thus the predecessor. Touching is allowed: beside 10-20, the range 20-21 goes right and 9-10
// goes left, while 19-21 gives -ENOMEM. The outputs are written on success only and hold until the
// tree changes.
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
                   struct vm_area_struct **pprev, struct rb_node ***rb_link,
                   struct rb_node **rb_parent)
{
    struct rb_node **link = &mm->mm_rb.rb_node;
    struct rb_node *parent = nullptr, *prev = nullptr;
    while (*link) {
        parent = *link;
        struct vm_area_struct *v = rb_entry(parent, struct vm_area_struct, vm_rb);
        if (v->vm_end > addr) {
            if (v->vm_start < end)
                return -ENOMEM;
            link = &parent->rb_left;
        } else {
            prev = parent;
            link = &parent->rb_right;
        }
    }
    *pprev = prev ? rb_entry(prev, struct vm_area_struct, vm_rb) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma,
                     struct vm_area_struct *prev, struct rb_node *rb_parent)
{
    struct vm_area_struct *next;
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        mm->mmap = vma;
        // Without a predecessor the new region is leftmost: its tree parent
        // is the region that follows it.
        next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma,
                   struct rb_node **rb_link, struct rb_node *rb_parent)
{
    // The successor's gap now ends at this region.
    if (vma->vm_next)
        vma_gap_update(vma->vm_next);
    else
        mm->highest_vm_end = vma->vm_end;
    rb_link_node(&vma->vm_rb, rb_parent, rb_link);
    // A zero gap adds nothing to what the ancestors store; the update then carries the real gap
    // up. Rebalancing comes last, because it rearranges nodes whose values must already be right.
    vma->rb_subtree_gap = 0;
    vma_gap_update(vma);
    vma_rb_insert(vma, &mm->mm_rb);
}

void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma,
                struct vm_area_struct *prev, struct rb_node **rb_link,
                struct rb_node *rb_parent)
{
    // The list goes first: the gap computation in the second step reads vm_prev of the new region
    // and of its successor.
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
}

} // extern "C"

namespace mmap_detail {

static inline struct vm_area_struct *vma_of(struct rb_node *rb)
{
    return rb_entry(rb, struct vm_area_struct, vm_rb);
}

// Lowest fit by an in-order walk that skips subtrees whose largest gap is too small. Failure is
// -ENOMEM converted to the unsigned return type.
unsigned long unmapped_area_in(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
    // Padded for the largest alignment shift, so that a gap of this size fits wherever it starts.
    // One page with mask 0x3000 asks for four pages.
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    unsigned long high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    // The limits are now bounds on the gap itself: it must start at or below high_limit and end at
    // or above low_limit. Two pages from page 33 up need an end of at least 35, so a gap at 32-34
    // is refused. The sum cannot wrap, as the test above keeps it within info->high_limit.
    unsigned long low_limit = info->low_limit + length;

    unsigned long gap_start, gap_end;
    struct vm_area_struct *vma;
    if (RB_EMPTY_ROOT(&mm->mm_rb))
        goto check_highest;
    vma = vma_of(mm->mm_rb.rb_node);
    if (vma->rb_subtree_gap < length)
        goto check_highest;

    for (;;) {
        // Lowest gap first: the left subtree if it can hold one.
        gap_end = vma->vm_start;
        if (gap_end >= low_limit && vma->vm_rb.rb_left) {
            struct vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
    check_current:
        // Later gaps start higher still, so the search is over.
        if (gap_start > high_limit)
            return -ENOMEM;
        if (gap_end >= low_limit && gap_end - gap_start >= length)
            goto found;
        if (vma->vm_rb.rb_right) {
            struct vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
        // Up until we come from a left child: that parent is next in order.
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                goto check_highest;
            vma = vma_of(rb_parent(prev));
            if (prev == vma->vm_rb.rb_left) {
                // A node with a left child has a predecessor, so no null test is needed.
                gap_start = vma->vm_prev->vm_end;
                gap_end = vma->vm_start;
                goto check_current;
            }
        }
    }

check_highest:
    // The space above the last region is stored in no node; with no regions it starts at 0.
    gap_start = mm->highest_vm_end;
    if (gap_start > high_limit)
        return -ENOMEM;
found:
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    // Moves up to the next address that matches align_offset under the mask, by at most
    // align_mask, which the padding covers: from 0, offset 0x1000 and mask 0x3000 give 0x1000.
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

unsigned long unmapped_area_topdown_in(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    unsigned long gap_end = info->high_limit;
    if (gap_end < length)
        return -ENOMEM;
    unsigned long high_limit = gap_end - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    unsigned long low_limit = info->low_limit + length;

    // The gap above the last region is not in the tree.
    unsigned long gap_start = mm->highest_vm_end;
    struct vm_area_struct *vma;
    // gap_end is still info->high_limit here, so the clamp at found can be skipped.
    if (gap_start <= high_limit)
        goto found_highest;
    if (RB_EMPTY_ROOT(&mm->mm_rb))
        return -ENOMEM;
    vma = vma_of(mm->mm_rb.rb_node);
    if (vma->rb_subtree_gap < length)
        return -ENOMEM;

    for (;;) {
        // Highest gap first: the right subtree if it can hold one.
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
        if (gap_start <= high_limit && vma->vm_rb.rb_right) {
            struct vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
    check_current:
        gap_end = vma->vm_start;
        if (gap_end < low_limit)
            return -ENOMEM;
        if (gap_start <= high_limit && gap_end - gap_start >= length)
            goto found;
        if (vma->vm_rb.rb_left) {
            struct vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                return -ENOMEM;
            vma = vma_of(rb_parent(prev));
            if (prev == vma->vm_rb.rb_right) {
                // Reached from a right child, the parent may be the first region, so here vm_prev
                // can be null.
                gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
                goto check_current;
            }
        }
    }

found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    // Takes off the real length, then rounds down within the padding: one page with mask 0x3000 in
    // a gap ending at page 48 gives 47, then 44.
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

// Largest gap of a subtree, recomputed from scratch.
static unsigned long subtree_gap_slow(struct rb_node *rb, bool *stale)
{
    if (!rb)
        return 0;
    struct vm_area_struct *vma = vma_of(rb);
    unsigned long max = vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
    unsigned long l = subtree_gap_slow(rb->rb_left, stale);
    unsigned long r = subtree_gap_slow(rb->rb_right, stale);
    if (l > max)
        max = l;
    if (r > max)
        max = r;
    // Compared with a maximum built from recomputed children, so a wrong value further down does
    // not hide one here.
    if (vma->rb_subtree_gap != max)
        *stale = true;
    return max;
}

// Returns the first broken rule it meets. The address order is proved before the gaps are
// recomputed, so those subtractions cannot wrap.
mm_fault check_mm(struct mm_struct *mm)
{
    int count = 0;
    unsigned long last_end = 0;
    struct vm_area_struct *prev = nullptr;
    struct rb_node *rb = rb_first(&mm->mm_rb);
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->vm_start >= vma->vm_end || vma->vm_start < last_end)
            return mm_fault::list_order;
        if (vma->vm_prev != prev)
            return mm_fault::list_links;
        if (vma->vm_mm != mm)
            return mm_fault::mm_pointer;
        // List and tree are walked in step; a node left over after the loop is a mismatch as well.
        if (!rb || vma_of(rb) != vma)
            return mm_fault::tree_mismatch;
        rb = rb_next(rb);
        last_end = vma->vm_end;
        prev = vma;
        count++;
    }
    if (rb)
        return mm_fault::tree_mismatch;
    if (count != mm->map_count)
        return mm_fault::map_count;
    if (mm->highest_vm_end != (prev ? prev->vm_end : 0))
        return mm_fault::highest_vm_end;
    bool stale = false;
    subtree_gap_slow(mm->mm_rb.rb_node, &stale);
    if (stale)
        return mm_fault::gap_value;
    return mm_fault::none;
}

} // namespace mmap_detail
