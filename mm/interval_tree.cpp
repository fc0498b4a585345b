// Interval trees of page-offset ranges: the regions mapping a file, and
// the chain entries of an anon_vma. Each node also holds the largest range
// end in its subtree, so that a lookup skips subtrees that end too early.
#include <tovra/mm.h>
#include <tovra/rmap.h>
#include <tovra/rbtree_augmented.h>

namespace {

// One tree shape: T is the node type, Traits gives its rb node, its
// interval and its augmented value.
template <typename T, typename Traits>
struct interval_tree {
    static T *of(struct rb_node *rb) { return rb ? Traits::node(rb) : nullptr; }

    // The stored values of both children must be right already. An own end of 6 with children
    // holding 9 and 24 gives 24.
    static unsigned long compute_last(T *n)
    {
        unsigned long max = Traits::last(n);
        if (T *l = of(Traits::rb(n)->rb_left); l && Traits::sub(l) > max)
            max = Traits::sub(l);
        if (T *r = of(Traits::rb(n)->rb_right); r && Traits::sub(r) > max)
            max = Traits::sub(r);
        return max;
    }

    // Recomputes values from rb upward, as far as the root when stop is null. A value that comes
    // out unchanged ends the climb, since the ancestors depend on this subtree only through it.
    static void propagate(struct rb_node *rb, struct rb_node *stop)
    {
        while (rb != stop) {
            T *n = Traits::node(rb);
            unsigned long v = compute_last(n);
            if (Traits::sub(n) == v)
                break;
            Traits::sub(n) = v;
            rb = rb_parent(rb);
        }
    }
    static void copy(struct rb_node *old, struct rb_node *new_node)
    {
        Traits::sub(Traits::node(new_node)) = Traits::sub(Traits::node(old));
    }
    // new_node now heads the same set of nodes that old headed, so it takes old's maximum as it
    // stands. That copy must come first, because old's value is then recomputed from its new
    // children.
    static void rotate(struct rb_node *old, struct rb_node *new_node)
    {
        T *o = Traits::node(old);
        Traits::sub(Traits::node(new_node)) = Traits::sub(o);
        Traits::sub(o) = compute_last(o);
    }
    static constexpr struct rb_augment_callbacks callbacks = {
        .propagate = propagate, .copy = copy, .rotate = rotate,
    };

    // Sorted by start; a start equal to one already present goes right, behind its equals. The way
    // down raises each ancestor's value to the new end, so only the rebalancing is left to the
    // callbacks.
    static void insert(T *node, struct rb_root *root)
    {
        unsigned long start = Traits::start(node), last = Traits::last(node);
        struct rb_node **link = &root->rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            T *p = Traits::node(parent);
            if (Traits::sub(p) < last)
                Traits::sub(p) = last;
            link = start < Traits::start(p) ? &parent->rb_left : &parent->rb_right;
        }
        Traits::sub(node) = last;
        rb_link_node(Traits::rb(node), parent, link);
        rb_insert_augmented(Traits::rb(node), root, &callbacks);
    }

    // node becomes prev's in-order successor.
    static void insert_after(T *node, T *prev, struct rb_root *root)
    {
        unsigned long last = Traits::last(node);
        struct rb_node **link;
        T *parent;
        // The successor's place is prev's empty right link or else the left link of the leftmost
        // node in prev's right subtree. Starts are not compared, so the caller must pass a node
        // whose start fits between its new neighbours.
        if (!Traits::rb(prev)->rb_right) {
            parent = prev;
            link = &Traits::rb(prev)->rb_right;
        } else {
            parent = Traits::node(Traits::rb(prev)->rb_right);
            while (Traits::rb(parent)->rb_left)
                parent = Traits::node(Traits::rb(parent)->rb_left);
            link = &Traits::rb(parent)->rb_left;
        }
        // Set before propagate runs, which reads it through the parent's new link.
        Traits::sub(node) = last;
        rb_link_node(Traits::rb(node), Traits::rb(parent), link);
        // The new end may exceed every value on the path up from parent.
        propagate(Traits::rb(parent), nullptr);
        rb_insert_augmented(Traits::rb(node), root, &callbacks);
    }

    static void remove(T *node, struct rb_root *root)
    {
        rb_erase_augmented(Traits::rb(node), root, &callbacks);
    }

    // The leftmost overlap with [first, last]. The caller has checked that some end in node's
    // subtree reaches first.
    static T *subtree_search(T *node, unsigned long first, unsigned long last)
    {
        for (;;) {
            // Going left is final: some node there ends at or past first. If that one starts after
            // last, so does everything to its right, and there is no match at all.
            if (T *l = of(Traits::rb(node)->rb_left); l && Traits::sub(l) >= first) {
                node = l;
                continue;
            }
            if (Traits::start(node) > last)
                return nullptr;
            if (Traits::last(node) >= first)
                return node;
            // With [5, 6] above [0, 9] and [20, 24], a search for 10 to 19 skips the left child (9
            // < 10), passes the node (6 < 10), goes right (24 >= 10) and stops, as 20 > 19.
            T *r = of(Traits::rb(node)->rb_right);
            if (!r || Traits::sub(r) < first)
                return nullptr;
            node = r;
        }
    }

    static T *iter_first(struct rb_root *root, unsigned long first, unsigned long last)
    {
        T *node = of(root->rb_node);
        if (!node || Traits::sub(node) < first)
            return nullptr;
        return subtree_search(node, first, last);
    }

    // node must still be linked, and the range must be the one that found it.
    static T *iter_next(T *node, unsigned long first, unsigned long last)
    {
        struct rb_node *rb = Traits::rb(node)->rb_right;
        for (;;) {
            // Everything in the right subtree starts at or after node.
            if (T *r = of(rb); r && Traits::sub(r) >= first)
                return subtree_search(r, first, last);
            // Up until we come from a left child.
            struct rb_node *prev;
            // A parent reached from its right child was passed before; one reached from its left
            // child is next in order. Running out of parents ends the walk.
            do {
                rb = rb_parent(Traits::rb(node));
                if (!rb)
                    return nullptr;
                prev = Traits::rb(node);
                node = Traits::node(rb);
                rb = Traits::rb(node)->rb_right;
            } while (prev == rb);
            if (Traits::start(node) > last)
                return nullptr;
            if (Traits::last(node) >= first)
                return node;
        }
    }
};

struct vma_traits {
    static struct vm_area_struct *node(struct rb_node *rb)
    {
        return rb_entry(rb, struct vm_area_struct, shared.linear.rb);
    }
    static struct rb_node *rb(struct vm_area_struct *v) { return &v->shared.linear.rb; }
    static unsigned long start(struct vm_area_struct *v) { return v->vm_pgoff; }
    // Inclusive: offset 5 with 2 pages ends at 6, so a region needs at least one page.
    static unsigned long last(struct vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }
    static unsigned long &sub(struct vm_area_struct *v) { return v->shared.linear.rb_subtree_last; }
};
using vma_tree = interval_tree<struct vm_area_struct, vma_traits>;

// A chain entry covers the page-index range of its region.
struct avc_traits {
    static struct anon_vma_chain *node(struct rb_node *rb)
    {
        return rb_entry(rb, struct anon_vma_chain, rb);
    }
    static struct rb_node *rb(struct anon_vma_chain *c) { return &c->rb; }
    // Read through c->vma at each call, not copied, so c->vma must be set before the entry is
    // inserted.
    static unsigned long start(struct anon_vma_chain *c) { return c->vma->vm_pgoff; }
    static unsigned long last(struct anon_vma_chain *c)
    {
        return c->vma->vm_pgoff + vma_pages(c->vma) - 1;
    }
    static unsigned long &sub(struct anon_vma_chain *c) { return c->rb_subtree_last; }
};
using avc_tree = interval_tree<struct anon_vma_chain, avc_traits>;

} // namespace

extern "C" {

// No function here takes a lock; callers must keep the tree from changing under a walk.
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root)
{
    vma_tree::insert(node, root);
}

void vma_interval_tree_insert_after(struct vm_area_struct *node,
                                    struct vm_area_struct *prev, struct rb_root *root)
{
    vma_tree::insert_after(node, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root)
{
    vma_tree::remove(node, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root,
                                                    unsigned long first, unsigned long last)
{
    return vma_tree::iter_first(root, first, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
                                                   unsigned long first, unsigned long last)
{
    return vma_tree::iter_next(node, first, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
    avc_tree::insert(node, root);
}

// Take the entry out before its region's range changes and insert it again afterwards, or the
// order and the stored ends no longer match.
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
    avc_tree::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root,
                                                         unsigned long first,
                                                         unsigned long last)
{
    return avc_tree::iter_first(root, first, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
                                                        unsigned long first,
                                                        unsigned long last)
{
    return avc_tree::iter_next(node, first, last);
}

} // extern "C"
