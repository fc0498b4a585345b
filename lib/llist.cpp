// Lock-less lists.
#include <tovra/llist.h>
#include <tovra/export.h>

extern "C" bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                                struct llist_head *head)
{
    struct llist_node *first = READ_ONCE(head->first);
    do {
        new_last->next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return !first;
}
EXPORT_SYMBOL(llist_add_batch);

extern "C" struct llist_node *llist_del_first(struct llist_head *head)
{
    struct llist_node *entry = smp_load_acquire(&head->first);
    for (;;) {
        if (!entry)
            return nullptr;
        // Safe only with a single llist_del_first caller: entry cannot be
        // popped and freed by anyone else meanwhile.
        struct llist_node *next = READ_ONCE(entry->next);
        if (__atomic_compare_exchange_n(&head->first, &entry, next, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
            return entry;
    }
}
EXPORT_SYMBOL(llist_del_first);

extern "C" struct llist_node *llist_reverse_order(struct llist_node *head)
{
    struct llist_node *new_head = nullptr;
    while (head) {
        struct llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}
EXPORT_SYMBOL(llist_reverse_order);
