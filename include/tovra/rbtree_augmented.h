#pragma once
// Augmented red-black trees: every node carries a value computed from its
// subtree (a maximum, a sum), kept up to date through three callbacks. Also
// the colour and parent helpers the tree code and its users share.
#include <tovra/rbtree.h>

struct rb_augment_callbacks {
    // Recompute node and its ancestors up to (not including) stop; may end
    // early once a value does not change.
    void (*propagate)(struct rb_node *node, struct rb_node *stop);
    // new_node takes old's place: give it old's value.
    void (*copy)(struct rb_node *old, struct rb_node *new_node);
    // After a rotation in which new_node took old's place: new_node gets
    // old's subtree value, old is recomputed from its new children.
    void (*rotate)(struct rb_node *old, struct rb_node *new_node);
};

extern "C" {
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
}

// Call after rb_link_node, once the values along the descended path include
// the new node.
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                       const struct rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

// Declares the three callbacks and a callbacks struct rbname for a field
// rbaugmented of type rbtype in rbstruct, computed by rbcompute(rbstruct *).
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
    static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop)       \
    {                                                                                      \
        while (rb != stop) {                                                               \
            rbstruct *node = rb_entry(rb, rbstruct, rbfield);                              \
            rbtype augmented = rbcompute(node);                                            \
            if (node->rbaugmented == augmented)                                            \
                break;                                                                     \
            node->rbaugmented = augmented;                                                 \
            rb = rb_parent(&node->rbfield);                                                \
        }                                                                                  \
    }                                                                                      \
    static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new)      \
    {                                                                                      \
        rb_entry(rb_new, rbstruct, rbfield)->rbaugmented =                                 \
            rb_entry(rb_old, rbstruct, rbfield)->rbaugmented;                              \
    }                                                                                      \
    static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)            \
    {                                                                                      \
        rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                               \
        rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield);                              \
        new_->rbaugmented = old->rbaugmented;                                              \
        old->rbaugmented = rbcompute(old);                                                 \
    }                                                                                      \
    rbstatic const struct rb_augment_callbacks rbname = {                                  \
        .propagate = rbname##_propagate,                                                   \
        .copy = rbname##_copy,                                                             \
        .rotate = rbname##_rotate,                                                         \
    };

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->__rb_parent_color = rb_color(rb) | (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
    rb->__rb_parent_color = (unsigned long)p | (unsigned long)color;
}

// Points the slot that held old (in parent, or the root) at new_node.
static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_node,
                                     struct rb_node *parent, struct rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            WRITE_ONCE(parent->rb_left, new_node);
        else
            WRITE_ONCE(parent->rb_right, new_node);
    } else {
        WRITE_ONCE(root->rb_node, new_node);
    }
}

// Unlinks node and fixes the augmented values. Returns the parent at which
// the black height must be repaired, or NULL when no repair is needed.
static __always_inline struct rb_node *
__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                     const struct rb_augment_callbacks *augment)
{
    struct rb_node *child = node->rb_right;
    struct rb_node *left = node->rb_left;
    struct rb_node *parent, *rebalance, *changed;
    unsigned long pc;

    if (!left) {
        // At most one (red) child: it takes node's place and colour.
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        changed = parent;
    } else if (!child) {
        pc = node->__rb_parent_color;
        left->__rb_parent_color = pc;
        parent = __rb_parent(pc);
        __rb_change_child(node, left, parent, root);
        rebalance = nullptr;
        changed = parent;
    } else {
        // Two children: the in-order successor takes node's place.
        struct rb_node *successor = child, *child2;
        struct rb_node *tmp = child->rb_left;
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }
        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        __rb_change_child(node, successor, __rb_parent(pc), root);
        if (child2) {
            successor->__rb_parent_color = pc;
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            unsigned long pc2 = successor->__rb_parent_color;
            successor->__rb_parent_color = pc;
            rebalance = __rb_is_black(pc2) ? parent : nullptr;
        }
        changed = successor;
    }
    augment->propagate(changed, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                               const struct rb_augment_callbacks *augment)
{
    struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}
