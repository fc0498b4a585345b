#pragma once
// B+ tree mapping fixed-length keys of 1, 2 or 4 words to non-NULL pointers,
// all values in the leaves. Nodes come from a memory pool so that a caller
// can guarantee forward progress. The caller serialises every operation.
//
// A node is 128 bytes: the keys of no_pairs pairs, then their values, sorted
// by key in descending order and filled from pair 0. Keys compare word by
// word from the first word in memory, each word unsigned.
#include <tovra/types.h>
#include <tovra/gfp.h>

struct mempool_s;

struct btree_head {
    unsigned long *node;       // the root, NULL when empty
    struct mempool_s *mempool;
    int height;                // 0 when empty; leaves are level 1
};

struct btree_geo {
    int keylen;    // words per key
    int no_pairs;
    int no_longs;  // keylen * no_pairs
};

#define BTREE_MAX_KEYLEN 4

extern "C" {
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

// The node pool's element functions (objects of the "btree_node" cache).
void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);

// 0 or -ENOMEM.
int btree_init(struct btree_head *head);
void btree_init_mempool(struct btree_head *head, struct mempool_s *mempool);
// The tree must be empty.
void btree_destroy(struct btree_head *head);

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
// 0, or -ENOENT when the key is absent.
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
// val must not be NULL and the key must not be present. 0 or -ENOMEM (the
// tree stays valid).
int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
                 gfp_t gfp);
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
// The value with the largest key, its key copied to key; NULL when empty.
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
// The value with the largest key below key, that key copied back; NULL when none.
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
// Moves every pair of victim into target. 0, or the insertion error with the
// pairs moved so far in target.
int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo,
                gfp_t gfp);

// func(value, opaque, key, index, func2) for every pair in descending key
// order; returns the count. Nothing is called when func2 is NULL.
size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
                     void (*func)(void *elem, unsigned long opaque, unsigned long *key,
                                  size_t index, void *func2),
                     void *func2);
// The same, freeing every node after its pairs; leaves the tree empty.
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
                          void (*func)(void *elem, unsigned long opaque, unsigned long *key,
                                       size_t index, void *func2),
                          void *func2);

// Adapters for func: call func2(value, opaque, key, index) with the key as
// one word, a 32-bit value, a 64-bit value (first word low) or two 64-bit values.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
}
