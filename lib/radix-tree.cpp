// Radix tree. Writers hold the owner's lock; readers may run under RCU, so
// every pointer a reader can reach is published with rcu_assign_pointer and
// a node leaves only after a grace period. Readers take the height from the
// node they reached, never from the root, so that a concurrent grow or
// shrink cannot make them descend the wrong number of levels.
#include <tovra/radix-tree.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

namespace {

constexpr unsigned MAP_SHIFT = RADIX_TREE_MAP_SHIFT;
constexpr unsigned MAP_SIZE = RADIX_TREE_MAP_SIZE;
constexpr unsigned long MAP_MASK = RADIX_TREE_MAP_MASK;
constexpr unsigned MAX_PATH = RADIX_TREE_MAX_PATH;

static_assert(MAX_PATH == 6);
static_assert(__GFP_BITS_SHIFT + RADIX_TREE_MAX_TAGS <= 32);

// Largest index a tree of each height can hold, capped at 2^32 - 1.
constexpr unsigned long maxindex_of(unsigned height)
{
    unsigned width = height * MAP_SHIFT;
    return width >= RADIX_TREE_INDEX_BITS ? ~0UL : (1UL << width) - 1;
}

struct height_table {
    unsigned long v[MAX_PATH + 1];
    constexpr height_table() : v()
    {
        for (unsigned h = 0; h <= MAX_PATH; h++)
            v[h] = maxindex_of(h);
    }
};

} // namespace

extern "C" constexpr height_table height_to_maxindex{};

namespace {

static_assert(height_to_maxindex.v[1] == 63 && height_to_maxindex.v[5] == 1073741823 &&
              height_to_maxindex.v[6] == 4294967295UL);

struct kmem_cache *radix_tree_node_cachep;

inline unsigned long tree_maxindex(unsigned height)
{
    return height_to_maxindex.v[height];
}

inline bool is_indirect(const void *p)
{
    return (unsigned long)p & RADIX_TREE_INDIRECT_PTR;
}

inline struct radix_tree_node *indirect_to_ptr(const void *p)
{
    return (struct radix_tree_node *)((unsigned long)p & ~(unsigned long)RADIX_TREE_INDIRECT_PTR);
}

inline struct radix_tree_node *ptr_to_indirect(struct radix_tree_node *p)
{
    return (struct radix_tree_node *)((unsigned long)p | RADIX_TREE_INDIRECT_PTR);
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
    return root->gfp_mask & __GFP_BITS_MASK;
}

// ---- Tag bits in nodes and in the root.

inline void tag_set(struct radix_tree_node *node, unsigned tag, unsigned offset)
{
    __set_bit(offset, node->tags[tag]);
}

inline void tag_clear(struct radix_tree_node *node, unsigned tag, unsigned offset)
{
    __clear_bit(offset, node->tags[tag]);
}

inline bool tag_get(const struct radix_tree_node *node, unsigned tag, unsigned offset)
{
    return test_bit(offset, node->tags[tag]);
}

inline bool any_tag_set(const struct radix_tree_node *node, unsigned tag)
{
    for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
        if (node->tags[tag][i])
            return true;
    return false;
}

inline gfp_t root_tag_bit(unsigned tag)
{
    return 1u << (tag + __GFP_BITS_SHIFT);
}

inline void root_tag_set(struct radix_tree_root *root, unsigned tag)
{
    root->gfp_mask |= root_tag_bit(tag);
}

inline void root_tag_clear(struct radix_tree_root *root, unsigned tag)
{
    root->gfp_mask &= ~root_tag_bit(tag);
}

inline void root_tag_clear_all(struct radix_tree_root *root)
{
    root->gfp_mask &= __GFP_BITS_MASK;
}

inline bool root_tag_get(const struct radix_tree_root *root, unsigned tag)
{
    return root->gfp_mask & root_tag_bit(tag);
}

// ---- Nodes.

void node_ctor(void *node)
{
    memset(node, 0, sizeof(struct radix_tree_node));
}

struct radix_tree_node *node_alloc(struct radix_tree_root *root)
{
    return (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, root_gfp_mask(root));
}

// Nodes go back to the cache zeroed. An unlinked node can still have slot
// 0, bit 0 of each tag, count, height and the RCU head set: nothing else.
} // namespace

extern "C" {
static void radix_tree_node_rcu_free(struct rcu_head *head)
{
    auto *node = container_of(head, struct radix_tree_node, rcu_head);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        tag_clear(node, tag, 0);
    node->slots[0] = nullptr;
    node->count = 0;
    node->height = 0;
    // The RCU head shares its words with parent: a stale value there would
    // give the next user of this object a parent that is not its own.
    node->rcu_head.next = nullptr;
    node->rcu_head.func = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
}
}

namespace {

void node_free(struct radix_tree_node *node)
{
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Adds levels on top until index fits. An empty tree only records the
// height; its nodes are made on the way down.
int extend(struct radix_tree_root *root, unsigned long index)
{
    unsigned height = root->height + 1;
    while (index > tree_maxindex(height))
        height++;

    if (!root->rnode) {
        root->height = height;
        return 0;
    }
    do {
        unsigned newheight = root->height + 1;
        struct radix_tree_node *node = node_alloc(root);
        if (!node)
            return -ENOMEM;
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);

        node->height = newheight;
        node->count = 1;
        node->parent = nullptr;
        void *slot = root->rnode;
        if (newheight > 1) {
            struct radix_tree_node *old_top = indirect_to_ptr(slot);
            old_top->parent = node;
            slot = old_top;
        }
        node->slots[0] = slot;
        rcu_assign_pointer(root->rnode, ptr_to_indirect(node));
        root->height = newheight;
    } while (height > root->height);
    return 0;
}

// After a deletion left the top in use: drop top levels whose only entry
// is slot 0.
void shrink(struct radix_tree_root *root)
{
    while (root->height > 0) {
        struct radix_tree_node *to_free = indirect_to_ptr(root->rnode);
        if (to_free->count != 1 || !to_free->slots[0])
            break;

        void *newptr = to_free->slots[0];
        if (root->height > 1) {
            struct radix_tree_node *child = (struct radix_tree_node *)newptr;
            child->parent = nullptr;
            newptr = ptr_to_indirect(child);
        }
        rcu_assign_pointer(root->rnode, (struct radix_tree_node *)newptr);
        root->height--;
        // A reader that still holds &to_free->slots[0] for index 0 would
        // otherwise keep using a slot the tree no longer has: mark it retry.
        if (root->height == 0)
            *((unsigned long *)&to_free->slots[0]) |= RADIX_TREE_INDIRECT_PTR;
        node_free(to_free);
    }
}

// Reader-side descent. Returns the item (retry mark included) and its slot.
void *lookup_element(struct radix_tree_root *root, unsigned long index, void ***slotp)
{
    struct radix_tree_node *node = rcu_dereference_raw(root->rnode);
    if (!node)
        return nullptr;
    if (!is_indirect(node)) {
        if (index > 0)
            return nullptr;
        if (slotp)
            *slotp = (void **)&root->rnode;
        return node;
    }
    node = indirect_to_ptr(node);

    unsigned height = node->height;
    if (index > tree_maxindex(height))
        return nullptr;
    unsigned shift = (height - 1) * MAP_SHIFT;
    void **slot;
    void *entry;
    for (;;) {
        slot = &node->slots[(index >> shift) & MAP_MASK];
        entry = rcu_dereference_raw(*slot);
        if (!entry)
            return nullptr;
        if (--height == 0)
            break;
        node = (struct radix_tree_node *)entry;
        shift -= MAP_SHIFT;
    }
    if (slotp)
        *slotp = slot;
    return entry;
}

} // namespace

// Start-up calls it once the allocator works; a second call does nothing.
extern "C" void __init radix_tree_init(void)
{
    if (radix_tree_node_cachep)
        return;
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node),
                                               0, SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
}

// Until start_kernel calls radix_tree_init itself, the early init calls
// make the cache before any user can insert.
static int __init radix_tree_init_call(void)
{
    radix_tree_init();
    return 0;
}
early_initcall(radix_tree_init_call);

extern "C" int radix_tree_preload(gfp_t)
{
    return 0;
}
EXPORT_SYMBOL(radix_tree_preload);

extern "C" int radix_tree_maybe_preload(gfp_t)
{
    return 0;
}
EXPORT_SYMBOL(radix_tree_maybe_preload);

extern "C" int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    BUG_ON(is_indirect(item));

    if (index > tree_maxindex(root->height)) {
        if (int err = extend(root, index); err < 0)
            return err;
    }

    struct radix_tree_node *node = nullptr;
    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    unsigned height = root->height;
    unsigned shift = height ? (height - 1) * MAP_SHIFT : 0;
    unsigned offset = 0;

    while (height > 0) {
        if (!slot) {
            slot = node_alloc(root);
            if (!slot)
                return -ENOMEM;
            slot->height = height;
            slot->parent = node;
            if (node) {
                rcu_assign_pointer(node->slots[offset], (void *)slot);
                node->count++;
            } else {
                rcu_assign_pointer(root->rnode, ptr_to_indirect(slot));
            }
        }
        offset = (index >> shift) & MAP_MASK;
        node = slot;
        slot = (struct radix_tree_node *)node->slots[offset];
        shift -= MAP_SHIFT;
        height--;
    }

    if (slot)
        return -EEXIST;

    if (node) {
        BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset));
        node->count++;
        rcu_assign_pointer(node->slots[offset], item);
    } else {
        BUG_ON(root_tag_get(root, 0) || root_tag_get(root, 1));
        rcu_assign_pointer(root->rnode, (struct radix_tree_node *)item);
    }
    return 0;
}
EXPORT_SYMBOL(radix_tree_insert);

extern "C" void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
    // A stale slot may carry the retry mark; the item behind it is the same.
    return indirect_to_ptr(lookup_element(root, index, nullptr));
}
EXPORT_SYMBOL(radix_tree_lookup);

extern "C" void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
    void **slot = nullptr;
    return lookup_element(root, index, &slot) ? slot : nullptr;
}
EXPORT_SYMBOL(radix_tree_lookup_slot);

extern "C" void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index,
                                    unsigned int tag)
{
    unsigned height = root->height;
    BUG_ON(index > tree_maxindex(height));

    void *slot = indirect_to_ptr(root->rnode);
    BUG_ON(!slot);
    unsigned shift = height ? (height - 1) * MAP_SHIFT : 0;
    while (height > 0) {
        auto *node = (struct radix_tree_node *)slot;
        unsigned offset = (index >> shift) & MAP_MASK;
        if (!tag_get(node, tag, offset))
            tag_set(node, tag, offset);
        slot = node->slots[offset];
        BUG_ON(!slot);
        shift -= MAP_SHIFT;
        height--;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return slot;
}
EXPORT_SYMBOL(radix_tree_tag_set);

extern "C" void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index,
                                      unsigned int tag)
{
    unsigned height = root->height;
    if (index > tree_maxindex(height))
        return nullptr;

    struct radix_tree_node *node = nullptr;
    void *slot = indirect_to_ptr(root->rnode);
    unsigned shift = height * MAP_SHIFT;
    unsigned offset = 0;
    while (shift) {
        if (!slot)
            return nullptr;
        shift -= MAP_SHIFT;
        offset = (index >> shift) & MAP_MASK;
        node = (struct radix_tree_node *)slot;
        slot = node->slots[offset];
    }
    if (!slot)
        return nullptr;

    while (node) {
        if (!tag_get(node, tag, offset))
            return slot;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return slot;
        index >>= MAP_SHIFT;
        offset = index & MAP_MASK;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
    return slot;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

extern "C" int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index,
                                  unsigned int tag)
{
    if (!root_tag_get(root, tag))
        return 0;
    struct radix_tree_node *node = rcu_dereference_raw(root->rnode);
    if (!node)
        return 0;
    if (!is_indirect(node))
        return index == 0;
    node = indirect_to_ptr(node);

    unsigned height = node->height;
    if (index > tree_maxindex(height))
        return 0;
    unsigned shift = (height - 1) * MAP_SHIFT;
    for (;;) {
        if (!node)
            return 0;
        unsigned offset = (index >> shift) & MAP_MASK;
        if (!tag_get(node, tag, offset))
            return 0;
        if (height == 1)
            return 1;
        node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
        shift -= MAP_SHIFT;
        height--;
    }
}
EXPORT_SYMBOL(radix_tree_tag_get);

extern "C" void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
    unsigned height = root->height;
    if (index > tree_maxindex(height))
        return nullptr;

    void *top = root->rnode;
    if (!is_indirect(top)) {
        // A single item at index 0, or a tree whose height was raised
        // before an insertion failed to add its first node.
        if (index != 0 || !top)
            return nullptr;
        root_tag_clear_all(root);
        root->height = 0;
        root->rnode = nullptr;
        return top;
    }

    struct radix_tree_node *node = nullptr;
    void *slot = indirect_to_ptr(top);
    unsigned shift = height * MAP_SHIFT;
    unsigned offset = 0;
    do {
        if (!slot)
            return nullptr;
        shift -= MAP_SHIFT;
        offset = (index >> shift) & MAP_MASK;
        node = (struct radix_tree_node *)slot;
        slot = node->slots[offset];
    } while (shift);
    if (!slot)
        return nullptr;
    void *item = slot;

    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(node, tag, offset))
            radix_tree_tag_clear(root, index, tag);

    struct radix_tree_node *to_free = nullptr;
    while (node) {
        node->slots[offset] = nullptr;
        node->count--;
        if (to_free)
            node_free(to_free);
        if (node->count) {
            if (node == indirect_to_ptr(root->rnode))
                shrink(root);
            return item;
        }
        to_free = node;
        index >>= MAP_SHIFT;
        offset = index & MAP_MASK;
        node = node->parent;
    }

    root_tag_clear_all(root);
    root->height = 0;
    root->rnode = nullptr;
    if (to_free)
        node_free(to_free);
    return item;
}
EXPORT_SYMBOL(radix_tree_delete);

extern "C" void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                                        unsigned flags)
{
    const unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    const bool tagged = flags & RADIX_TREE_ITER_TAGGED;

    if (tagged && !root_tag_get(root, tag))
        return nullptr;

    // next_index 0 after a non-zero index: the walk wrapped past 2^32 - 1.
    unsigned long index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

    struct radix_tree_node *rnode = rcu_dereference_raw(root->rnode);
    if (!is_indirect(rnode)) {
        if (rnode && !index) {
            iter->index = 0;
            iter->next_index = 1;
            iter->tags = 1;
            return (void **)&root->rnode;
        }
        return nullptr;
    }
    rnode = indirect_to_ptr(rnode);

    struct radix_tree_node *node;
    unsigned shift, offset;
restart:
    shift = (rnode->height - 1) * MAP_SHIFT;
    offset = index >> shift;
    if (offset >= MAP_SIZE)
        return nullptr;
    node = rnode;
    for (;;) {
        bool hole = tagged ? !tag_get(node, tag, offset) : !node->slots[offset];
        if (hole) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (tagged) {
                offset = find_next_bit(node->tags[tag], MAP_SIZE, offset + 1);
            } else {
                while (++offset < MAP_SIZE)
                    if (node->slots[offset])
                        break;
            }
            // First index of that slot (unsigned wrap at the top level).
            index &= ~((MAP_SIZE << shift) - 1);
            index += (unsigned long)offset << shift;
            if (!index)
                return nullptr;
            if (offset == MAP_SIZE)
                goto restart;
        }
        if (!shift)
            break;
        node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
        if (!node)
            goto restart;
        shift -= MAP_SHIFT;
        offset = (index >> shift) & MAP_MASK;
    }

    iter->index = index;
    iter->next_index = (index | MAP_MASK) + 1;
    if (tagged) {
        unsigned tag_long = offset / BITS_PER_LONG;
        unsigned tag_bit = offset % BITS_PER_LONG;
        iter->tags = node->tags[tag][tag_long] >> tag_bit;
        if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
            // Take one word's worth from here on, across the word boundary.
            if (tag_bit)
                iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
            iter->next_index = index + BITS_PER_LONG;
        }
    }
    return node->slots + offset;
}
EXPORT_SYMBOL(radix_tree_next_chunk);

extern "C" unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                               unsigned long first_index, unsigned int max_items)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup);

extern "C" unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                                    unsigned long *indices,
                                                    unsigned long first_index,
                                                    unsigned int max_items)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = slot;
        if (indices)
            indices[ret] = iter.index;
        if (++ret == max_items)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup_slot);

extern "C" unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                                   unsigned long first_index,
                                                   unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

extern "C" unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root,
                                                        void ***results,
                                                        unsigned long first_index,
                                                        unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag_slot);

extern "C" unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
                                                        unsigned long *first_indexp,
                                                        unsigned long last_index,
                                                        unsigned long nr_to_tag,
                                                        unsigned int iftag, unsigned int settag)
{
    unsigned height = root->height;
    unsigned long index = *first_indexp;
    unsigned long tagged = 0;

    last_index = min(last_index, tree_maxindex(height));
    if (index > last_index || !nr_to_tag)
        return 0;
    if (!root_tag_get(root, iftag)) {
        *first_indexp = last_index + 1;
        return 0;
    }
    if (height == 0) {
        *first_indexp = last_index + 1;
        root_tag_set(root, settag);
        return 1;
    }

    unsigned shift = (height - 1) * MAP_SHIFT;
    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    for (;;) {
        unsigned offset = (index >> shift) & MAP_MASK;
        if (slot->slots[offset] && tag_get(slot, iftag, offset)) {
            if (shift) {
                slot = (struct radix_tree_node *)slot->slots[offset];
                shift -= MAP_SHIFT;
                continue;
            }
            tagged++;
            tag_set(slot, settag, offset);
            // Up the tree until an ancestor already has the bit.
            unsigned long upindex = index;
            for (struct radix_tree_node *node = slot->parent; node; node = node->parent) {
                upindex >>= MAP_SHIFT;
                unsigned up = upindex & MAP_MASK;
                if (tag_get(node, settag, up))
                    break;
                tag_set(node, settag, up);
            }
        }
        // The next slot at this level; climb past a node's last slot.
        index = ((index >> shift) + 1) << shift;
        if (index > last_index || !index || tagged >= nr_to_tag)
            break;
        while (((index >> shift) & MAP_MASK) == 0) {
            slot = slot->parent;
            shift += MAP_SHIFT;
        }
    }
    if (tagged)
        root_tag_set(root, settag);
    *first_indexp = index;
    return tagged;
}
EXPORT_SYMBOL(radix_tree_range_tag_if_tagged);

extern "C" unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index,
                                              unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index++;
        if (index == 0)
            break;
    }
    return index;
}
EXPORT_SYMBOL(radix_tree_next_hole);

extern "C" unsigned long radix_tree_prev_hole(struct radix_tree_root *root, unsigned long index,
                                              unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index--;
        if (index == ~0UL)
            break;
    }
    return index;
}
EXPORT_SYMBOL(radix_tree_prev_hole);

namespace {
// Searches the first non-empty bottom node at or after index. Returns the
// index to resume at: 0 when found (*found set) or when the walk wrapped.
unsigned long locate_in(struct radix_tree_node *node, void *item, unsigned long index,
                        unsigned long *found)
{
    unsigned shift = (node->height - 1) * MAP_SHIFT;
    while (node->height > 1) {
        unsigned i = (index >> shift) & MAP_MASK;
        while (!node->slots[i]) {
            // Skip this subtree: on to the first index of the next slot.
            index &= ~((1UL << shift) - 1);
            index += 1UL << shift;
            if (index == 0 || ++i == MAP_SIZE)
                return index;
        }
        node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[i]);
        if (!node)
            return index;
        shift -= MAP_SHIFT;
    }
    index &= ~MAP_MASK;
    for (unsigned i = 0; i < MAP_SIZE; i++) {
        if (node->slots[i] == item) {
            *found = index + i;
            return 0;
        }
    }
    return index + MAP_SIZE;
}
} // namespace

extern "C" unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
    unsigned long found = ~0UL;
    unsigned long cur = 0, max_index;

    do {
        rcu_read_lock();
        struct radix_tree_node *node = rcu_dereference_raw(root->rnode);
        if (!is_indirect(node)) {
            rcu_read_unlock();
            if (node && node == item)
                found = 0;
            break;
        }
        node = indirect_to_ptr(node);
        max_index = tree_maxindex(node->height);
        if (cur > max_index) {
            rcu_read_unlock();
            break;
        }
        cur = locate_in(node, item, cur, &found);
        rcu_read_unlock();
        cond_resched();
    } while (cur != 0 && cur <= max_index);
    return found;
}
EXPORT_SYMBOL(radix_tree_locate_item);
