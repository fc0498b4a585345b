#pragma once
// Per-node lists of unused, reclaimable objects (dentries, inodes). The item
// is a list_head inside the owner's object; it is on a list exactly when that
// list_head is not empty.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/mmzone.h>

enum lru_status {
    LRU_REMOVED = 0,    // the callback unlinked the item
    LRU_ROTATE = 1,     // keep it, move it to the tail
    LRU_SKIP = 2,       // keep it where it is
    LRU_RETRY = 3,      // the callback dropped the lock: restart from the head
};

struct list_lru_node {
    spinlock_t lock;            // guards list and nr_items
    struct list_head list;      // oldest first
    long nr_items;
};

struct list_lru {
    struct list_lru_node *node;     // one per possible node
    nodemask_t active_nodes;        // nodes with nr_items > 0
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, spinlock_t *lock, void *cb_arg);

extern "C" {
// 0 or -ENOMEM. May sleep.
int list_lru_init(struct list_lru *lru);
void list_lru_destroy(struct list_lru *lru);
// True when the item was added (false: it was already on a list).
bool list_lru_add(struct list_lru *lru, struct list_head *item);
// True when the item was removed (false: it was on no list).
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_count(struct list_lru *lru);
// The callback runs with the node lock held; returns the number removed.
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
                                 void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                            unsigned long nr_to_walk);
}
