// Red-black tree rebalancing and walks. Every walk is iterative through the
// parent links. The left and right cases are one piece of code over a
// direction, so that the mirrored case cannot drift from the original.
//
// Readers under RCU may walk the tree while it changes: every child pointer
// is stored with WRITE_ONCE and always names a valid node or NULL.
#include <tovra/rbtree_augmented.h>
#include <tovra/export.h>

namespace {

enum dir : int { LEFT = 0, RIGHT = 1 };

inline struct rb_node *child(const struct rb_node *n, int d)
{
    return d == LEFT ? n->rb_left : n->rb_right;
}

inline void set_child(struct rb_node *n, int d, struct rb_node *c)
{
    if (d == LEFT)
        WRITE_ONCE(n->rb_left, c);
    else
        WRITE_ONCE(n->rb_right, c);
}

// A red node's parent word is the plain address.
inline struct rb_node *red_parent(const struct rb_node *red)
{
    return (struct rb_node *)red->__rb_parent_color;
}

inline void set_black(struct rb_node *rb)
{
    rb->__rb_parent_color |= RB_BLACK;
}

// new_node takes old's place and colour; old becomes its child with color.
inline void rotate_set_parents(struct rb_node *old, struct rb_node *new_node,
                               struct rb_root *root, int color)
{
    struct rb_node *parent = rb_parent(old);
    new_node->__rb_parent_color = old->__rb_parent_color;
    rb_set_parent_color(old, new_node, color);
    __rb_change_child(old, new_node, parent, root);
}

template <typename Rotate>
__always_inline void insert_fixup(struct rb_node *node, struct rb_root *root, Rotate rotate)
{
    struct rb_node *parent = red_parent(node);

    for (;;) {
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent))
            return;

        // A red parent is never the root, so the grandparent exists.
        struct rb_node *gparent = red_parent(parent);
        const int side = parent == gparent->rb_left ? LEFT : RIGHT;
        struct rb_node *uncle = child(gparent, !side);

        if (uncle && rb_is_red(uncle)) {
            rb_set_parent_color(uncle, gparent, RB_BLACK);
            rb_set_parent_color(parent, gparent, RB_BLACK);
            node = gparent;
            parent = rb_parent(node);
            rb_set_parent_color(node, parent, RB_RED);
            continue;
        }

        if (node == child(parent, !side)) {
            // Inner child: rotate at parent so that it becomes the outer one.
            struct rb_node *moved = child(node, side);
            set_child(parent, !side, moved);
            set_child(node, side, parent);
            if (moved)
                rb_set_parent_color(moved, parent, RB_BLACK);
            rb_set_parent_color(parent, node, RB_RED);
            rotate(parent, node);
            parent = node;
        }

        // Rotate at the grandparent: parent takes its place, black.
        struct rb_node *moved = child(parent, !side);
        set_child(gparent, side, moved);
        set_child(parent, !side, gparent);
        if (moved)
            rb_set_parent_color(moved, gparent, RB_BLACK);
        rotate_set_parents(gparent, parent, root, RB_RED);
        rotate(gparent, parent);
        return;
    }
}

// Every path through the child of parent on the side being repaired (NULL
// in the first pass) has one black node too few.
template <typename Rotate>
__always_inline void erase_fixup(struct rb_node *parent, struct rb_root *root, Rotate rotate)
{
    struct rb_node *node = nullptr;

    for (;;) {
        const int side = node == parent->rb_left ? LEFT : RIGHT;
        // The short side had black height >= 1 before, so a sibling exists.
        struct rb_node *sibling = child(parent, !side);

        if (rb_is_red(sibling)) {
            struct rb_node *inner = child(sibling, side);
            set_child(parent, !side, inner);
            set_child(sibling, side, parent);
            rb_set_parent_color(inner, parent, RB_BLACK);
            rotate_set_parents(parent, sibling, root, RB_RED);
            rotate(parent, sibling);
            sibling = inner;
        }

        struct rb_node *outer = child(sibling, !side);
        if (!outer || rb_is_black(outer)) {
            struct rb_node *inner = child(sibling, side);
            if (!inner || rb_is_black(inner)) {
                rb_set_parent_color(sibling, parent, RB_RED);
                if (rb_is_red(parent)) {
                    set_black(parent);
                } else {
                    node = parent;
                    parent = rb_parent(node);
                    if (parent)
                        continue;
                }
                return;
            }
            // The red inner nephew takes the sibling's place.
            struct rb_node *moved = child(inner, !side);
            set_child(sibling, side, moved);
            set_child(inner, !side, sibling);
            set_child(parent, !side, inner);
            if (moved)
                rb_set_parent_color(moved, sibling, RB_BLACK);
            rotate(sibling, inner);
            outer = sibling;
            sibling = inner;
        }

        struct rb_node *moved = child(sibling, side);
        set_child(parent, !side, moved);
        set_child(sibling, side, parent);
        rb_set_parent_color(outer, sibling, RB_BLACK);
        if (moved)
            rb_set_parent(moved, parent);
        rotate_set_parents(parent, sibling, root, RB_BLACK);
        rotate(parent, sibling);
        return;
    }
}

inline void no_rotate(struct rb_node *, struct rb_node *) {}
void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {
    .propagate = dummy_propagate,
    .copy = dummy_copy,
    .rotate = dummy_rotate,
};

struct rb_node *left_deepest(const struct rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return (struct rb_node *)node;
    }
}

} // namespace

extern "C" void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
    insert_fixup(node, root, no_rotate);
}
EXPORT_SYMBOL(rb_insert_color);

extern "C" void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                      void (*augment_rotate)(struct rb_node *, struct rb_node *))
{
    insert_fixup(node, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_insert_augmented);

extern "C" void rb_erase(struct rb_node *node, struct rb_root *root)
{
    struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        erase_fixup(rebalance, root, no_rotate);
}
EXPORT_SYMBOL(rb_erase);

extern "C" void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                                 void (*augment_rotate)(struct rb_node *, struct rb_node *))
{
    erase_fixup(parent, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_erase_color);

extern "C" struct rb_node *rb_first(const struct rb_root *root)
{
    struct rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}
EXPORT_SYMBOL(rb_first);

extern "C" struct rb_node *rb_last(const struct rb_root *root)
{
    struct rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}
EXPORT_SYMBOL(rb_last);

namespace {
struct rb_node *step(const struct rb_node *node, int d)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (struct rb_node *n = child(node, d)) {
        while (child(n, !d))
            n = child(n, !d);
        return n;
    }
    // Climb while we are the child on side d; that parent is done already.
    struct rb_node *parent;
    while ((parent = rb_parent(node)) && node == child(parent, d))
        node = parent;
    return parent;
}
} // namespace

extern "C" struct rb_node *rb_next(const struct rb_node *node)
{
    return step(node, RIGHT);
}
EXPORT_SYMBOL(rb_next);

extern "C" struct rb_node *rb_prev(const struct rb_node *node)
{
    return step(node, LEFT);
}
EXPORT_SYMBOL(rb_prev);

extern "C" void rb_replace_node(struct rb_node *victim, struct rb_node *new_node,
                                struct rb_root *root)
{
    struct rb_node *parent = rb_parent(victim);

    *new_node = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, new_node);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, new_node);
    __rb_change_child(victim, new_node, parent, root);
}
EXPORT_SYMBOL(rb_replace_node);

extern "C" struct rb_node *rb_first_postorder(const struct rb_root *root)
{
    return root->rb_node ? left_deepest(root->rb_node) : nullptr;
}
EXPORT_SYMBOL(rb_first_postorder);

extern "C" struct rb_node *rb_next_postorder(const struct rb_node *node)
{
    if (!node)
        return nullptr;
    struct rb_node *parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return left_deepest(parent->rb_right);
    return parent;
}
EXPORT_SYMBOL(rb_next_postorder);
