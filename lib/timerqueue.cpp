// Timer queues: a red-black tree by expiry with the earliest node cached.
#include <tovra/timerqueue.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" void timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
    struct rb_node **link = &head->head.rb_node;
    struct rb_node *parent = nullptr;

    // A node still queued somewhere would corrupt that other tree.
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

    while (*link) {
        parent = *link;
        auto *ptr = rb_entry(parent, struct timerqueue_node, node);
        link = node->expires.tv64 < ptr->expires.tv64 ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &head->head);

    if (!head->next || node->expires.tv64 < head->next->expires.tv64)
        head->next = node;
}
EXPORT_SYMBOL(timerqueue_add);

extern "C" void timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
    // An empty-marked node is in no tree: erasing it would write through
    // its stale links into whatever tree they still point at.
    if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
        return;

    if (head->next == node) {
        struct rb_node *rbn = rb_next(&node->node);
        head->next = rbn ? rb_entry(rbn, struct timerqueue_node, node) : nullptr;
    }
    rb_erase(&node->node, &head->head);
    RB_CLEAR_NODE(&node->node);
}
EXPORT_SYMBOL(timerqueue_del);

extern "C" struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
    if (!node)
        return nullptr;
    struct rb_node *next = rb_next(&node->node);
    return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}
EXPORT_SYMBOL(timerqueue_iterate_next);
