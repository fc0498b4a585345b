#pragma once
// Changes and walks of nulls-terminated chains (<tovra/list_nulls.h>) that
// lock-free readers walk under RCU while writers hold the chain's lock.
#include <tovra/list_nulls.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/compiler.h>

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)

static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h)
{
    return is_a_nulls(READ_ONCE(h->first));
}

static inline void __hlist_nulls_del(struct hlist_nulls_node *n)
{
    struct hlist_nulls_node *next = n->next;
    struct hlist_nulls_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (!is_a_nulls(next))
        next->pprev = pprev;
}

// A reader standing on n still finds its way on to the chain's end.
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
    if (!hlist_nulls_unhashed(n)) {
        __hlist_nulls_del(n);
        n->pprev = nullptr;
    }
}

static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

// The walk ends on the chain's marker, left in pos for the caller's check.
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                                \
    for (pos = (head)->first;                                                              \
         !is_a_nulls(pos) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
         pos = pos->next)

#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                            \
    for (pos = rcu_dereference_raw((head)->first);                                         \
         !is_a_nulls(pos) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
         pos = rcu_dereference_raw(pos->next))
