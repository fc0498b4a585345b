#pragma once
// Priority-sorted lists. All nodes sit on node_list in ascending priority,
// equal priorities in arrival order; prio_list links only the first node of
// each priority, so an insertion walks distinct priorities, not all nodes.
// The owner's lock guards every call.
#include <tovra/list.h>

struct plist_head {
    struct list_head node_list;
};

struct plist_node {
    int prio;                       // lower value = earlier
    struct list_head prio_list;     // empty unless first of its priority
    struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) { LIST_HEAD_INIT((head).node_list) }
#define PLIST_HEAD(head) struct plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, p) \
    { .prio = (p), .prio_list = LIST_HEAD_INIT((node).prio_list), \
      .node_list = LIST_HEAD_INIT((node).node_list) }

static inline void plist_head_init(struct plist_head *head)
{
    INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
    node->prio = prio;
    INIT_LIST_HEAD(&node->prio_list);
    INIT_LIST_HEAD(&node->node_list);
}

extern "C" {
// The node goes behind all nodes of equal priority.
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
}

static inline bool plist_head_empty(const struct plist_head *head)
{
    return list_empty(&head->node_list);
}

static inline bool plist_node_empty(const struct plist_node *node)
{
    return list_empty(&node->node_list);
}

#define plist_first_entry(head, type, member) \
    container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member) \
    container_of(plist_last(head), type, member)
#define plist_next(pos) list_next_entry(pos, node_list)
#define plist_prev(pos) list_prev_entry(pos, node_list)

extern "C" {
// Only on a non-empty list.
static inline struct plist_node *plist_first(const struct plist_head *head)
{
    return list_entry(head->node_list.next, struct plist_node, node_list);
}
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
    return list_entry(head->node_list.prev, struct plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) \
    list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) \
    list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_safe(pos, n, head, m) \
    list_for_each_entry_safe(pos, n, &(head)->node_list, m.node_list)
