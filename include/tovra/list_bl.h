#pragma once
// Hash buckets whose writers serialise on a raw spinlock kept beside the head.
// Bit 0 of `first` is set while a writer holds the bucket so that a reader can
// tell; readers walk the chain under RCU without the lock and mask the bit.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>

struct hlist_bl_node {
    struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
    struct hlist_bl_node *first;    // bit 0: a writer holds `lock`
    raw_spinlock_t lock;            // guards the chain for writers
};

#define LIST_BL_LOCKMASK 1UL
#define HLIST_BL_HEAD_INIT(name) { nullptr, __RAW_SPIN_LOCK_UNLOCKED(name.lock) }

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h)
{
    h->first = nullptr;
    raw_spin_lock_init(&h->lock);
}

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *n)
{
    n->next = nullptr;
    n->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *n)
{
    return !n->pprev;
}

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
    return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline bool hlist_bl_empty(const struct hlist_bl_head *h)
{
    return !((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

// Writer side: the bucket's raw lock with bit 0 of `first` set while held.
static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
    raw_spin_lock(&b->lock);
    WRITE_ONCE(b->first, (struct hlist_bl_node *)((unsigned long)b->first | LIST_BL_LOCKMASK));
}

static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
    WRITE_ONCE(b->first, (struct hlist_bl_node *)((unsigned long)b->first & ~LIST_BL_LOCKMASK));
    raw_spin_unlock(&b->lock);
}

static inline bool hlist_bl_is_locked(struct hlist_bl_head *b)
{
    return (unsigned long)READ_ONCE(b->first) & LIST_BL_LOCKMASK;
}

// Keeps the lock bit of the head as it is.
static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
    unsigned long bit = (unsigned long)h->first & LIST_BL_LOCKMASK;
    WRITE_ONCE(h->first, (struct hlist_bl_node *)((unsigned long)n | bit));
}

static inline void hlist_bl_set_first_rcu(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
    unsigned long bit = (unsigned long)h->first & LIST_BL_LOCKMASK;
    __atomic_store_n(&h->first, (struct hlist_bl_node *)((unsigned long)n | bit), __ATOMIC_RELEASE);
}

static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    hlist_bl_set_first(h, n);
}

// The node becomes visible to RCU readers only once its links are complete.
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    hlist_bl_set_first_rcu(h, n);
}

// The previous link may be the head's `first`, whose lock bit is kept.
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
    struct hlist_bl_node *next = n->next;
    struct hlist_bl_node **pprev = n->pprev;
    unsigned long bit = (unsigned long)*pprev & LIST_BL_LOCKMASK;
    WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next | bit));
    if (next)
        next->pprev = pprev;
}

// `next` stays valid so that an RCU reader standing on n walks on.
static inline void hlist_bl_del_rcu(struct hlist_bl_node *n)
{
    __hlist_bl_del(n);
    n->pprev = nullptr;
}

static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
    if (!hlist_bl_unhashed(n)) {
        __hlist_bl_del(n);
        INIT_HLIST_BL_NODE(n);
    }
}

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)

#define hlist_bl_for_each_entry(tpos, pos, head, member)                      \
    for (pos = hlist_bl_first(head);                                          \
         pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
         pos = pos->next)

#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                  \
    for (pos = hlist_bl_first(head);                                          \
         pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
         pos = READ_ONCE(pos->next))
