#pragma once
// Intrusive circular doubly linked lists (struct list_head) and hash-bucket
// lists (struct hlist_head / hlist_node). The nodes are embedded in their
// owners; none of these helpers allocates or locks: callers serialise.
#include <tovra/types.h>
#include <tovra/compiler.h>

// A deleted entry points at these, so a use after list_del faults at an
// address that names the fault instead of walking freed memory.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)
#define HLIST_POISON1 ((struct hlist_node *)0x00100100)
#define HLIST_POISON2 ((struct hlist_node **)0x00200200)

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
                              struct list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    WRITE_ONCE(prev->next, entry);
}

// Inserts after head (stack order).
static inline void list_add(struct list_head *entry, struct list_head *head)
{
    __list_add(entry, head, head->next);
}

// Inserts before head (queue order).
static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
    __list_add(entry, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
}

// The entry is left poisoned: list_empty() on it is not meaningful.
static inline void list_del(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// The replacement takes old's place; old keeps its stale links.
static inline void list_replace(struct list_head *old, struct list_head *entry)
{
    entry->next = old->next;
    entry->next->prev = entry;
    entry->prev = old->prev;
    entry->prev->next = entry;
}

static inline void list_replace_init(struct list_head *old, struct list_head *entry)
{
    list_replace(old, entry);
    INIT_LIST_HEAD(old);
}

static inline void list_move(struct list_head *entry, struct list_head *head)
{
    __list_del_entry(entry);
    list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
    __list_del_entry(entry);
    list_add_tail(entry, head);
}

static inline bool list_is_last(const struct list_head *entry, const struct list_head *head)
{
    return entry->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
    return READ_ONCE(head->next) == head;
}

// Safe against a concurrent list_del_init on another CPU only: both links
// are checked, so a half-finished deletion does not read as empty.
static inline bool list_empty_careful(const struct list_head *head)
{
    struct list_head *next = head->next;
    return next == head && next == head->prev;
}

static inline void list_rotate_left(struct list_head *head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

static inline bool list_is_singular(const struct list_head *head)
{
    return !list_empty(head) && head->next == head->prev;
}

static inline void __list_cut_position(struct list_head *list, struct list_head *head,
                                       struct list_head *entry)
{
    struct list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Moves head's entries up to and including entry to list, which must be
// empty or hold nothing worth keeping. entry == head moves nothing.
static inline void list_cut_position(struct list_head *list, struct list_head *head,
                                     struct list_head *entry)
{
    if (list_empty(head))
        return;
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head)
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next)
{
    struct list_head *first = list->next;
    struct list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// Joins list's entries at the front of head; list itself is left stale.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
    (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) \
    list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) \
    list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) \
    for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) \
    for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
    for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                          \
    for (pos = list_first_entry(head, __typeof__(*pos), member);        \
         &pos->member != (head);                                        \
         pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                  \
    for (pos = list_last_entry(head, __typeof__(*pos), member);         \
         &pos->member != (head);                                        \
         pos = list_prev_entry(pos, member))
// Gives pos a value usable as the start of list_for_each_entry_continue.
#define list_prepare_entry(pos, head, member) \
    ((pos) ? (pos) : list_entry(head, __typeof__(*pos), member))
// Resumes after pos.
#define list_for_each_entry_continue(pos, head, member)                 \
    for (pos = list_next_entry(pos, member);                            \
         &pos->member != (head);                                        \
         pos = list_next_entry(pos, member))
#define list_for_each_entry_continue_reverse(pos, head, member)         \
    for (pos = list_prev_entry(pos, member);                            \
         &pos->member != (head);                                        \
         pos = list_prev_entry(pos, member))
// Resumes at pos itself.
#define list_for_each_entry_from(pos, head, member) \
    for (; &pos->member != (head); pos = list_next_entry(pos, member))

// The _safe forms allow pos to be removed (and freed) in the body.
#define list_for_each_entry_safe(pos, n, head, member)                  \
    for (pos = list_first_entry(head, __typeof__(*pos), member),        \
         n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_continue(pos, n, head, member)         \
    for (pos = list_next_entry(pos, member),                            \
         n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_from(pos, n, head, member)             \
    for (n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)          \
    for (pos = list_last_entry(head, __typeof__(*pos), member),         \
         n = list_prev_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_prev_entry(n, member))
// After dropping the lock inside a _safe walk, n may be stale: refresh it.
#define list_safe_reset_next(pos, n, member) n = list_next_entry(pos, member)

// ---- Hash-bucket lists: a one-word head, nodes linked through next and a
// pointer to the previous link (pprev), so deletion needs no head.

#define HLIST_HEAD_INIT { nullptr }
#define HLIST_HEAD(name) struct hlist_head name = { nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}

static inline bool hlist_unhashed(const struct hlist_node *h)
{
    return !h->pprev;
}

static inline bool hlist_empty(const struct hlist_head *h)
{
    return !READ_ONCE(h->first);
}

static inline void __hlist_del(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
    __hlist_del(n);
    n->next = HLIST_POISON1;
    n->pprev = HLIST_POISON2;
}

// Harmless on a node that is not hashed.
static inline void hlist_del_init(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}

// next must be hashed.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    WRITE_ONCE(*(n->pprev), n);
}

static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    WRITE_ONCE(prev->next, n);
    n->pprev = &prev->next;
    if (n->next)
        n->next->pprev = &n->next;
}
#define hlist_add_after(prev, n) hlist_add_behind((n), (prev))

// A node that points to itself: hlist_unhashed() is false, deleting it
// is harmless. Used for objects that must look hashed without a bucket.
static inline void hlist_add_fake(struct hlist_node *n)
{
    n->pprev = &n->next;
}

// Moves the whole list from old to a new head; old becomes stale.
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *n)
{
    n->first = old->first;
    if (n->first)
        n->first->pprev = &n->first;
    old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member) \
    ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : nullptr; })

#define hlist_for_each(pos, head) \
    for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ({ n = pos->next; 1; }); pos = n)

#define hlist_for_each_entry(pos, head, member)                                   \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member);       \
         pos;                                                                     \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_continue(pos, member)                                \
    for (pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member);  \
         pos;                                                                     \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_from(pos, member) \
    for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// n is a struct hlist_node * scratch cursor; pos may be removed in the body.
#define hlist_for_each_entry_safe(pos, n, head, member)                           \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);         \
         pos && ({ n = pos->member.next; 1; });                                   \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))
