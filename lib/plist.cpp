// Priority-sorted lists.
#include <tovra/plist.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" void plist_add(struct plist_node *node, struct plist_head *head)
{
    struct list_head *node_next = &head->node_list;

    // Both flag a caller bug (node still queued); the node is added anyway
    // so that an uninitialised node is not lost.
    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_list));

    if (!plist_head_empty(head)) {
        struct plist_node *first = plist_first(head);
        struct plist_node *iter = first, *prev = nullptr;
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
        } while (iter != first);

        // A new priority joins the circle before the first greater one
        // (or at its end, which is before first).
        if (!prev || prev->prio != node->prio)
            list_add_tail(&node->prio_list, &iter->prio_list);
    }
    list_add_tail(&node->node_list, node_next);
}
EXPORT_SYMBOL(plist_add);

extern "C" void plist_del(struct plist_node *node, struct plist_head *head)
{
    if (!list_empty(&node->prio_list)) {
        // The next node of the same priority becomes its representative.
        if (node->node_list.next != &head->node_list) {
            struct plist_node *next = list_entry(node->node_list.next, struct plist_node, node_list);
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}
EXPORT_SYMBOL(plist_del);
