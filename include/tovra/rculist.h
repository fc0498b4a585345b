#pragma once
// List updates that readers walking under rcu_read_lock() may see at any
// moment. Updaters still serialise among themselves with their own lock; a
// removed entry is freed only after a grace period (call_rcu / synchronize_rcu).
// The entry is published with rcu_assign_pointer, so its contents are
// visible before it is.
#include <tovra/list.h>
#include <tovra/rcupdate.h>

#define list_next_rcu(list) (*((struct list_head __rcu **)(&(list)->next)))
#define hlist_first_rcu(head) (*((struct hlist_node __rcu **)(&(head)->first)))
#define hlist_next_rcu(node) (*((struct hlist_node __rcu **)(&(node)->next)))
#define hlist_pprev_rcu(node) (*((struct hlist_node __rcu **)((node)->pprev)))

// Unlike INIT_LIST_HEAD, safe on a list that readers may still walk.
static inline void INIT_LIST_HEAD_RCU(struct list_head *list)
{
    WRITE_ONCE(list->next, list);
    WRITE_ONCE(list->prev, list);
}

static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev,
                                  struct list_head *next)
{
    entry->next = next;
    entry->prev = prev;
    rcu_assign_pointer(list_next_rcu(prev), entry);
    next->prev = entry;
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
    __list_add_rcu(entry, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
    __list_add_rcu(entry, head->prev, head);
}

// The entry's next link stays valid so that a reader standing on it can go
// on; only prev is poisoned. Free it after a grace period.
static inline void list_del_rcu(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->prev = LIST_POISON2;
}

static inline void list_replace_rcu(struct list_head *old, struct list_head *entry)
{
    entry->next = old->next;
    entry->prev = old->prev;
    rcu_assign_pointer(list_next_rcu(entry->prev), entry);
    entry->next->prev = entry;
    old->prev = LIST_POISON2;
}

// Splices list in after head. sync must wait for a grace period
// (synchronize_rcu): readers that were on list must be gone before its last
// entry is pointed into head. list is left empty.
static inline void list_splice_init_rcu(struct list_head *list, struct list_head *head,
                                        void (*sync)(void))
{
    struct list_head *first = list->next;
    struct list_head *last = list->prev;
    struct list_head *at = head->next;

    if (list_empty(list))
        return;
    INIT_LIST_HEAD_RCU(list);
    sync();
    last->next = at;
    rcu_assign_pointer(list_next_rcu(head), first);
    first->prev = head;
    at->prev = last;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)
#define list_first_or_null_rcu(ptr, type, member)                              \
    ({ struct list_head *__ptr = (ptr);                                        \
       struct list_head *__next = READ_ONCE(__ptr->next);                      \
       __ptr != __next ? list_entry_rcu(__next, type, member) : nullptr; })

#define list_for_each_entry_rcu(pos, head, member)                             \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);         \
         &pos->member != (head);                                               \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_continue_rcu(pos, head, member)                    \
    for (pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member);     \
         &pos->member != (head);                                               \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

// ---- Hash-bucket lists.

// The node's next link stays valid for readers standing on it.
static inline void hlist_del_rcu(struct hlist_node *n)
{
    __hlist_del(n);
    n->pprev = HLIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->pprev = nullptr;
    }
}

static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
    struct hlist_node *next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    rcu_assign_pointer(*(struct hlist_node __rcu **)n->pprev, n);
    if (next)
        next->pprev = &n->next;
    old->pprev = HLIST_POISON2;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(hlist_first_rcu(h), n);
    if (first)
        first->pprev = &n->next;
}

static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    rcu_assign_pointer(hlist_pprev_rcu(n), n);
    next->pprev = &n->next;
}

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    rcu_assign_pointer(hlist_next_rcu(prev), n);
    if (n->next)
        n->next->pprev = &n->next;
}
#define hlist_add_after_rcu(prev, n) hlist_add_behind_rcu((n), (prev))

// Writers serialised by the caller; readers may walk the chain meanwhile.
static inline void hlist_add_tail_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *last = h->first;
    if (!last) {
        hlist_add_head_rcu(n, h);
        return;
    }
    while (last->next)
        last = last->next;
    hlist_add_behind_rcu(n, last);
}

#define __hlist_for_each_rcu(pos, head) \
    for (pos = READ_ONCE((head)->first); pos; pos = READ_ONCE(pos->next))

#define hlist_for_each_entry_rcu(pos, head, member)                                    \
    for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); \
         pos;                                                                          \
         pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
#define hlist_for_each_entry_continue_rcu(pos, member)                                 \
    for (pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member); \
         pos;                                                                          \
         pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
#define hlist_for_each_entry_from_rcu(pos, member) \
    for (; pos; pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
