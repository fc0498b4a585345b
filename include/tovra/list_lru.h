#pragma once
// Per-node lists of reclaimable objects (unused dentries and inodes), with a
// count per node. The build has one node: one list.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mmzone.h>

struct list_lru_node {
    spinlock_t lock;            // guards list and nr_items
    struct list_head list;      // oldest at the head
    long nr_items;
};

struct list_lru {
    struct list_lru_node *node; // one per possible node
    nodemask_t active_nodes;    // nodes with items
};

enum lru_status {
    LRU_REMOVED = 0,            // the callback took the item off the list
    LRU_ROTATE = 1,             // move to the tail
    LRU_SKIP = 2,
    LRU_RETRY = 3,              // the lock was dropped: restart from the head
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, spinlock_t *lock,
                                            void *cb_arg);

extern "C" {
[[nodiscard]] int list_lru_init(struct list_lru *lru);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
                                 void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_count(struct list_lru *lru);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                            unsigned long nr_to_walk);
}
