#pragma once
// Intrusive red-black trees. The caller embeds a struct rb_node in its
// object, searches from the root with its own keys, links the new node at
// the leaf it reached (rb_link_node) and then calls rb_insert_color. Nothing
// here allocates or locks: the caller serialises all changes to one tree.
#include <tovra/types.h>
#include <tovra/compiler.h>

// The parent's address and the colour (bit 0: 0 red, 1 black) share one word.
struct rb_node {
    unsigned long __rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
    struct rb_node *rb_node;
};

static_assert(sizeof(struct rb_node) == 3 * sizeof(long));

#define RB_RED   0
#define RB_BLACK 1

#define RB_ROOT (rb_root{ nullptr })
#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) \
    ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : nullptr; })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// A node in no tree carries its own address as parent: the empty mark.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

extern "C" {
void rb_insert_color(struct rb_node *node, struct rb_root *root);
// Leaves node's own fields as they were; RB_CLEAR_NODE afterwards if wanted.
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
// Post-order: each node comes after both its subtrees, so the visitor may free it.
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);
// No rebalancing: the caller guarantees that new_node sorts where victim did.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
}

extern "C" {
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}
}

// Visits every entry in post-order; pos may be freed in the body.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                          \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);           \
         pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
         pos = n)

// Trees that cache their first node (run queues, waiter trees). `less(a, b)`
// compares the nodes' keys; equal keys go right, after the nodes already
// there, so equal keys keep their arrival order.
template <typename Less>
static inline void rb_insert_leftmost(struct rb_node *node, struct rb_root *root,
                                      struct rb_node **leftmost, Less less)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    bool first = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            first = false;
        }
    }
    if (first)
        *leftmost = node;
    rb_link_node(node, parent, link);
    // The cases small queues meet most need no rebalancing: the first node
    // only turns black, and a red leaf under a black parent breaks nothing.
    if (!parent)
        node->__rb_parent_color = RB_BLACK;
    else if (!(parent->__rb_parent_color & RB_BLACK))
        rb_insert_color(node, root);
}

// Erases a node of such a tree; the cache moves on to the next node.
static inline void rb_erase_leftmost(struct rb_node *node, struct rb_root *root,
                                     struct rb_node **leftmost)
{
    if (*leftmost == node) {
        // The first node has no left child: its successor is the first of
        // its right subtree, else its parent.
        struct rb_node *next = node->rb_right;
        if (next) {
            while (next->rb_left)
                next = next->rb_left;
        } else {
            next = rb_parent(node);
        }
        *leftmost = next;
    }
    // A leaf that is red or the root leaves without rebalancing: only the
    // link to it goes. A node with a right child only is black and its child
    // a red leaf: the child takes its place and colour (the two-entry queue).
    unsigned long pc = node->__rb_parent_color;
    struct rb_node *parent = (struct rb_node *)(pc & ~3UL);
    struct rb_node *child = node->rb_right;
    if (!node->rb_left && (child || !parent || !(pc & RB_BLACK))) {
        if (child)
            child->__rb_parent_color = pc;
        if (!parent)
            root->rb_node = child;
        else if (parent->rb_left == node)
            parent->rb_left = child;
        else
            parent->rb_right = child;
        return;
    }
    rb_erase(node, root);
}
