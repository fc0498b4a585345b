#pragma once
// Radix tree: maps a 32-bit index to a pointer, with three tag bits per item
// summarised up the tree. One writer at a time under the owner's lock;
// lookups, tag reads, gang lookups and iteration may run under
// rcu_read_lock(). Removed nodes are freed after a grace period.
//
// Low bits of stored pointers: items must have bit 0 clear. Bit 0 set in
// rnode marks a node; in an item slot it is the retry mark (the reader
// restarts from the root). Bit 1 set marks an exceptional entry (a value,
// not a pointer), stored and returned like any item.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/bug.h>
#include <tovra/rcupdate.h>
#include <tovra/bitops.h>

#define RADIX_TREE_INDIRECT_PTR       1
#define RADIX_TREE_EXCEPTIONAL_ENTRY  2
#define RADIX_TREE_EXCEPTIONAL_SHIFT  2

#define RADIX_TREE_MAP_SHIFT    6
#define RADIX_TREE_MAP_SIZE     (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK     (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS     3
#define RADIX_TREE_TAG_LONGS    ((RADIX_TREE_MAP_SIZE + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define RADIX_TREE_INDEX_BITS   (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH \
    ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)

// Iteration flags: tag number in the low byte.
#define RADIX_TREE_ITER_TAG_MASK  0x00FF
#define RADIX_TREE_ITER_TAGGED    0x0100
#define RADIX_TREE_ITER_CONTIG    0x0200

struct radix_tree_node {
    unsigned int height;    // 1 for a bottom node
    unsigned int count;     // non-NULL slots
    union {
        struct radix_tree_node *parent;     // NULL at the top
        struct rcu_head rcu_head;           // once unlinked
    };
    void __rcu *slots[RADIX_TREE_MAP_SIZE];
    unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

// gfp_mask: allocation flags in the low __GFP_BITS_SHIFT bits, the root's
// summary of tag t in bit __GFP_BITS_SHIFT + t.
struct radix_tree_root {
    unsigned int height;
    gfp_t gfp_mask;
    struct radix_tree_node __rcu *rnode;
};

#define RADIX_TREE_INIT(mask) { 0, (mask), nullptr }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask) \
    do { (root)->height = 0; (root)->gfp_mask = (mask); (root)->rnode = nullptr; } while (0)

struct radix_tree_iter {
    unsigned long index;        // index of the current slot
    unsigned long next_index;   // one past the last index of the chunk
    unsigned long tags;         // tagged walk: chunk tag bits, bit 0 = current slot
};

extern "C" {
void radix_tree_init(void);
// 0, -EEXIST (index occupied) or -ENOMEM (nodes already added stay).
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
// The item must exist; returns it.
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
// Under RCU only a hint: may be 1 for an item just deleted.
int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                         unsigned long *indices, unsigned long first_index,
                                         unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                             unsigned flags);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
                                             unsigned long *first_indexp, unsigned long last_index,
                                             unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag);
unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index,
                                   unsigned long max_scan);
unsigned long radix_tree_prev_hole(struct radix_tree_root *root, unsigned long index,
                                   unsigned long max_scan);
// All ones when absent. May sleep between bottom nodes: process context.
unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item);
// Nodes are allocated when needed with the root's flags: preloading is a no-op.
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
}

static inline void radix_tree_preload_end(void) {}

static inline int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
    return (root->gfp_mask & (1u << (tag + __GFP_BITS_SHIFT))) != 0;
}

static inline void *radix_tree_deref_slot(void **pslot)
{
    return rcu_dereference(*pslot);
}

// For the writer, under the owner's lock.
static inline void *radix_tree_deref_slot_protected(void **pslot)
{
    return rcu_dereference_protected(*pslot, true);
}

static inline bool radix_tree_deref_retry(void *arg)
{
    return unlikely((unsigned long)arg & RADIX_TREE_INDIRECT_PTR);
}

static inline bool radix_tree_exceptional_entry(void *arg)
{
    return (unsigned long)arg & RADIX_TREE_EXCEPTIONAL_ENTRY;
}

static inline bool radix_tree_exception(void *arg)
{
    return unlikely((unsigned long)arg & (RADIX_TREE_INDIRECT_PTR | RADIX_TREE_EXCEPTIONAL_ENTRY));
}

// Publishes a new item in a slot found by a lookup, under the owner's lock.
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
    BUG_ON((unsigned long)item & RADIX_TREE_INDIRECT_PTR);
    rcu_assign_pointer(*pslot, item);
}

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter,
                                                  unsigned long start)
{
    // index 0 with next_index 0 is a fresh walk, not a wrapped one.
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

static __always_inline unsigned radix_tree_chunk_size(struct radix_tree_iter *iter)
{
    return (unsigned)(iter->next_index - iter->index);
}

// Next slot of the current chunk, or NULL when the chunk is used up.
static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
                                                  unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (likely(iter->tags & 1ul)) {
            iter->index++;
            return slot + 1;
        }
        if (flags & RADIX_TREE_ITER_CONTIG) {
            // An untagged slot inside the chunk ends a contiguous walk. The
            // index moves onto it, as in an untagged walk: next_index 0 with
            // index 0 would read as a fresh walk and start over at 0.
            if (iter->index + 1 != iter->next_index) {
                iter->index++;
                iter->next_index = 0;
            }
        } else if (likely(iter->tags)) {
            unsigned offset = __ffs(iter->tags);
            iter->tags >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        unsigned size = radix_tree_chunk_size(iter) - 1;
        while (size--) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_chunk(slot, root, iter, start, flags)               \
    for (slot = radix_tree_iter_init(iter, start);                              \
         (slot = radix_tree_next_chunk(root, iter, flags));)
#define radix_tree_for_each_chunk_slot(slot, iter, flags) \
    for (; slot; slot = radix_tree_next_slot(slot, iter, flags))
#define radix_tree_for_each_slot(slot, root, iter, start)                       \
    for (slot = radix_tree_iter_init(iter, start);                              \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));                 \
         slot = radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_contig(slot, root, iter, start)                     \
    for (slot = radix_tree_iter_init(iter, start);                              \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                \
    for (slot = radix_tree_iter_init(iter, start);                              \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
