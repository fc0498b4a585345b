#pragma once
// Klists: lists whose members may be removed while others walk them. Each
// node is reference counted; an iterator holds a reference on the node it
// stands on, so a node deleted meanwhile stays linked (dead, skipped by
// everybody else) until the last iterator leaves it. k_lock is a sleeping
// lock: klists are for process context.
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/spinlock.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;          // guards k_list and every node's n_node
    struct list_head k_list;
    void (*get)(struct klist_node *n);
    void (*put)(struct klist_node *n);
} __aligned(sizeof(void *));    // bit 0 of a klist pointer marks a dead node

struct klist_node {
    void *n_klist;              // owner | dead bit; NULL when detached
    struct list_head n_node;
    struct kref n_ref;
};

struct klist_iter {
    struct klist *i_klist;
    struct klist_node *i_cur;
};

#define KLIST_INIT(_name, _get, _put) \
    { __SPIN_LOCK_UNLOCKED(_name.k_lock), LIST_HEAD_INIT(_name.k_list), _get, _put }
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_after(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
// Marks the node dead and drops the list's reference; it is unlinked when
// the last iterator leaves it.
void klist_del(struct klist_node *n);
// klist_del, then sleeps until the node is really unlinked.
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
// The next live node, with a reference held until the next step or exit.
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
}
