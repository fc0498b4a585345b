#pragma once
// Associative array: objects stored under index keys of any length in a
// 16-way trie that consumes 4 key bits per level, with shortcuts over runs of
// levels in which all keys agree. The array never interprets keys: the user's
// operations table does.
//
// One writer at a time, under the user's lock, from preparing an edit to
// applying or cancelling it. Readers (find, iterate) take no lock and rely on
// RCU: memory that an edit makes unreachable is freed after a grace period.
#include <tovra/types.h>

struct assoc_array_ptr;  // tagged: leaf, node or shortcut

struct assoc_array {
    struct assoc_array_ptr *root;      // NULL when empty
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
    // The 32-bit chunk of the key that holds bit `level` (chunk level / 32);
    // chunks past the end of a key read as 0.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    // First bit in which the keys differ, -1 when they are equal.
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

extern "C" {
int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
                       const void *index_key);
// Frees everything at once, calling free_object on every object; no reader
// may be active.
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
// Each prepares an edit (all memory allocated here; ERR_PTR(-ENOMEM) leaves
// the array untouched) to be applied, which cannot fail, or cancelled.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
// NULL when no object has the key.
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key);
// NULL when the array is empty.
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
                                           const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
// Keeps the objects for which iterator returns true (it takes any reference a
// kept object needs) and rebuilds the tree compactly. 0, or -ENOMEM with the
// array unchanged.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
}
