#pragma once
// Internal layout of the associative array, for its implementation and
// tests only.
#include <tovra/assoc_array.h>
#include <tovra/rcupdate.h>

#define ASSOC_ARRAY_FAN_OUT         16
#define ASSOC_ARRAY_FAN_MASK        (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP      4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE  32
#define ASSOC_ARRAY_KEY_CHUNK_MASK  (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5

struct assoc_array_node {
    struct assoc_array_ptr *back_pointer;  // parent node or shortcut, NULL at the top
    u8 parent_slot;                        // 0 under a shortcut
    struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
    struct assoc_array_ptr *back_pointer;
    int parent_slot;
    int skip_to_level;                     // level of the node it leads to
    struct assoc_array_ptr *next_node;
    // Key bits 0 .. skip_to_level - 1, in whole words; the bits from
    // skip_to_level on in the last word are clear.
    unsigned long index_key[];
};

struct assoc_array_edit {
    struct callback_head rcu;
    struct assoc_array *array;
    const struct assoc_array_ops *ops;
    const struct assoc_array_ops *ops_for_excised_subtree;  // NULL keeps the leaves
    struct assoc_array_ptr *leaf;
    struct assoc_array_ptr **leaf_p;
    struct assoc_array_ptr *dead_leaf;
    struct assoc_array_ptr *new_meta[3];
    struct assoc_array_ptr *excised_meta[1];
    struct assoc_array_ptr *excised_subtree;
    struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    struct assoc_array_ptr *set_backpointers_to;
    struct assoc_array_node *adjust_count_on;
    long adjust_count_by;
    struct {
        struct assoc_array_ptr **ptr;
        struct assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

// Pointer tags in the two low bits: 0 = leaf, 1 = node, 3 = shortcut.
#define ASSOC_ARRAY_PTR_TYPE_MASK       0x1UL
#define ASSOC_ARRAY_PTR_LEAF_TYPE       0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE       0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK    0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE    0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_meta(x);
}
// Only for metadata pointers.
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_shortcut(x);
}
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
    return (void *)x;
}
static inline unsigned long __assoc_array_ptr_to_meta(const struct assoc_array_ptr *x)
{
    return (unsigned long)x & ~(ASSOC_ARRAY_PTR_SUBTYPE_MASK | ASSOC_ARRAY_PTR_TYPE_MASK);
}
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_node *)__assoc_array_ptr_to_meta(x);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_shortcut *)__assoc_array_ptr_to_meta(x);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_LEAF_TYPE);
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
                                      ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
                                      ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
