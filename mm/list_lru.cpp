// Per-node lists of unused, reclaimable objects. One memory node in this
// build, but the interface and the active-node mask are per node.
#include <tovra/list_lru.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/bitops.h>
#include <tovra/mm.h>
#include <tovra/export.h>

namespace {

constexpr int NR_LRU_NODES = 1;

// The node of the page that holds the item.
inline int item_node(const struct list_head *item)
{
    (void)item;
    return 0;
}

inline void node_count_dec(struct list_lru *lru, int nid, struct list_lru_node *nlru)
{
    nlru->nr_items--;
    WARN_ON_ONCE(nlru->nr_items < 0);
    if (nlru->nr_items <= 0)
        clear_bit(nid, lru->active_nodes.bits);
}

} // namespace

extern "C" {

int list_lru_init(struct list_lru *lru)
{
    lru->node = (struct list_lru_node *)kzalloc(NR_LRU_NODES * sizeof(*lru->node), GFP_KERNEL);
    if (!lru->node)
        return -ENOMEM;
    lru->active_nodes.bits[0] = 0;
    for (int i = 0; i < NR_LRU_NODES; i++) {
        spin_lock_init(&lru->node[i].lock);
        INIT_LIST_HEAD(&lru->node[i].list);
        lru->node[i].nr_items = 0;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(list_lru_init);

void list_lru_destroy(struct list_lru *lru)
{
    kfree(lru->node);
    lru->node = nullptr;
}
EXPORT_SYMBOL_GPL(list_lru_destroy);

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
    int nid = item_node(item);
    struct list_lru_node *nlru = &lru->node[nid];
    spin_guard g(&nlru->lock);
    if (!list_empty(item))
        return false;
    list_add_tail(item, &nlru->list);
    if (nlru->nr_items++ == 0)
        set_bit(nid, lru->active_nodes.bits);
    return true;
}
EXPORT_SYMBOL_GPL(list_lru_add);

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
    int nid = item_node(item);
    struct list_lru_node *nlru = &lru->node[nid];
    spin_guard g(&nlru->lock);
    if (list_empty(item))
        return false;
    list_del_init(item);
    node_count_dec(lru, nid, nlru);
    return true;
}
EXPORT_SYMBOL_GPL(list_lru_del);

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
    struct list_lru_node *nlru = &lru->node[nid];
    spin_guard g(&nlru->lock);
    WARN_ON_ONCE(nlru->nr_items < 0);
    return nlru->nr_items > 0 ? nlru->nr_items : 0;
}
EXPORT_SYMBOL_GPL(list_lru_count_node);

unsigned long list_lru_count(struct list_lru *lru)
{
    unsigned long count = 0;
    for (int nid = 0; nid < NR_LRU_NODES; nid++)
        if (test_bit(nid, lru->active_nodes.bits))
            count += list_lru_count_node(lru, nid);
    return count;
}
EXPORT_SYMBOL_GPL(list_lru_count);

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
                                 void *cb_arg, unsigned long *nr_to_walk)
{
    struct list_lru_node *nlru = &lru->node[nid];
    unsigned long isolated = 0;

    spin_lock(&nlru->lock);
restart:
    for (struct list_head *item = nlru->list.next, *n = item->next; item != &nlru->list;
         item = n, n = item->next) {
        // Counted before the call, so that items that keep asking for a
        // retry still use up the budget.
        if (!*nr_to_walk)
            break;
        --*nr_to_walk;

        switch (isolate(item, &nlru->lock, cb_arg)) {
        case LRU_REMOVED:
            node_count_dec(lru, nid, nlru);
            isolated++;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &nlru->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            goto restart;
        default:
            BUG();
        }
    }
    spin_unlock(&nlru->lock);
    return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk_node);

unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                            unsigned long nr_to_walk)
{
    unsigned long isolated = 0;
    for (int nid = 0; nid < NR_LRU_NODES && nr_to_walk > 0; nid++)
        if (test_bit(nid, lru->active_nodes.bits))
            isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
    return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk);

} // extern "C"
