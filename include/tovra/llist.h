#pragma once
// Lock-less lists: a singly linked stack. Any number of producers push with
// one compare-and-exchange; the consumer takes the whole list at once with
// llist_del_all, or pops with llist_del_first when it is the only caller of
// llist_del_first on that list (a node popped and pushed again by others in
// between would otherwise look unchanged).
#include <tovra/types.h>
#include <tovra/atomic.h>

struct llist_node {
    struct llist_node *next;
};

struct llist_head {
    struct llist_node *first;   // newest node
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

extern "C" {
// Pushes the chain new_first..new_last; true when the list was empty before.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
// Reverses a detached chain (newest first becomes oldest first).
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline void init_llist_head(struct llist_head *list)
{
    list->first = nullptr;
}

static inline bool llist_empty(const struct llist_head *head)
{
    return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
    return node->next;
}

static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
    return llist_add_batch(node, node, head);
}

extern "C" {
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
    return xchg(&head->first, (struct llist_node *)nullptr);
}
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
// The cursor is the node pointer, not &pos->member: the compiler may take
// the address of a member as never NULL.
#define llist_for_each_entry(pos, node, member)                                           \
    for (struct llist_node *__ln = (node);                                                \
         __ln && ((pos) = llist_entry(__ln, __typeof__(*(pos)), member), true);           \
         __ln = (pos)->member.next)
// pos may be freed in the body; n is the next entry or NULL.
#define llist_for_each_entry_safe(pos, n, node, member)                                   \
    for (struct llist_node *__ln = (node), *__nx;                                          \
         __ln && (__nx = __ln->next, (pos) = llist_entry(__ln, __typeof__(*(pos)), member), \
                  (n) = __nx ? llist_entry(__nx, __typeof__(*(n)), member) : nullptr, true); \
         __ln = __nx)
