// Associative array: a 16-way trie over index keys with shortcuts.
//
// Every change is prepared as an edit script that holds all the memory the
// change needs, then applied in one step that cannot fail. The stores of an
// edit are ordered so that a reader never sees a pointer before what it points
// to is complete; what becomes unreachable is freed after a grace period.
#include <tovra/assoc_array_priv.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// ---- Iteration ----------------------------------------------------------------

// Walks the subtree under root: at each node first the leaves, then the
// metadata slots in order; on the way up it continues after the slot it came
// from, and stops when the parent is `stop`.
int subtree_iterate(const struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
                    int (*iterator)(const void *leaf, void *iterator_data), void *iterator_data)
{
    const struct assoc_array_ptr *cursor = root, *ptr, *parent;
    const struct assoc_array_node *node;
    int slot;

begin_node:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
    node = assoc_array_ptr_to_node(cursor);
    {
        // First pass: the leaves, so that none is missed if a racing insert
        // replaces this node.
        unsigned long has_meta = 0;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            ptr = READ_ONCE(node->slots[slot]);
            has_meta |= (unsigned long)ptr;
            if (ptr && assoc_array_ptr_is_leaf(ptr)) {
                if (int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                    return ret;
            }
        }
        if (!(has_meta & ASSOC_ARRAY_PTR_META_TYPE))
            goto finished_node;
    }
    slot = 0;

continue_node:
    node = assoc_array_ptr_to_node(cursor);
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = READ_ONCE(node->slots[slot]);
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }

finished_node:
    parent = READ_ONCE(node->back_pointer);
    slot = node->parent_slot;
    if (parent == stop)
        return 0;
    if (assoc_array_ptr_is_shortcut(parent)) {
        const struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
        parent = READ_ONCE(shortcut->back_pointer);
        slot = shortcut->parent_slot;
        if (parent == stop)
            return 0;
    }
    cursor = parent;
    slot++;
    goto continue_node;
}

// ---- Walk ---------------------------------------------------------------------

enum class walk_status : u8 { tree_empty, found_terminal_node, found_wrong_shortcut };

struct walk_result {
    struct {
        struct assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        struct assoc_array_shortcut *shortcut;
        int level;
        int sc_level;
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

int slot_at(unsigned long chunk, int level)
{
    return (int)((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

// Navigates by the key's 4-bit segments until a slot holds no metadata (a
// terminal node) or a shortcut's key departs from the index key.
walk_status walk(const struct assoc_array *array, const struct assoc_array_ops *ops,
                 const void *index_key, struct walk_result *result)
{
    struct assoc_array_ptr *cursor = READ_ONCE(array->root), *ptr;
    struct assoc_array_node *node;
    unsigned long segments;
    int level = 0, slot;

    if (!cursor)
        return walk_status::tree_empty;

jumped:
    segments = ops->get_key_chunk(index_key, level);
    if (assoc_array_ptr_is_shortcut(cursor))
        goto follow_shortcut;

consider_node:
    node = assoc_array_ptr_to_node(cursor);
    slot = slot_at(segments, level);
    ptr = READ_ONCE(node->slots[slot]);
    if (!assoc_array_ptr_is_meta(ptr)) {
        result->terminal_node.node = node;
        result->terminal_node.level = level;
        result->terminal_node.slot = slot;
        return walk_status::found_terminal_node;
    }
    if (assoc_array_ptr_is_node(ptr)) {
        cursor = ptr;
        level += ASSOC_ARRAY_LEVEL_STEP;
        if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
            goto consider_node;
        goto jumped;
    }
    cursor = ptr;

follow_shortcut:
    {
        // Compare a word at a time; the shortcut holds the key from the root.
        struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
        BUG_ON(sc_level > shortcut->skip_to_level);
        do {
            int next_sc_level;
            if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                segments = ops->get_key_chunk(index_key, sc_level);
            unsigned long sc_segments =
                shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
            unsigned long dissimilarity = segments ^ sc_segments;
            int word_end = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) +
                           ASSOC_ARRAY_KEY_CHUNK_SIZE;
            if (word_end >= shortcut->skip_to_level) {
                // The last word: only the bits below the skip level count
                // (all of them when the skip level ends the word).
                int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
                if (shift)
                    dissimilarity &= ~(ULONG_MAX << shift);
                next_sc_level = shortcut->skip_to_level;
            } else {
                next_sc_level = word_end;
            }
            if (dissimilarity != 0) {
                result->wrong_shortcut.shortcut = shortcut;
                result->wrong_shortcut.level = level;
                result->wrong_shortcut.sc_level = sc_level;
                result->wrong_shortcut.sc_segments = sc_segments;
                result->wrong_shortcut.dissimilarity = dissimilarity;
                return walk_status::found_wrong_shortcut;
            }
            sc_level = next_sc_level;
        } while (sc_level < shortcut->skip_to_level);

        cursor = READ_ONCE(shortcut->next_node);
        bool new_chunk = ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0;
        level = sc_level;
        if (new_chunk)
            goto jumped;
        goto consider_node;
    }
}

// ---- Destruction --------------------------------------------------------------

// Depth first in slot order. `ops` NULL keeps the leaves. The subtree root's
// back pointer must be NULL (it is cut from its parent first).
void destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
    struct assoc_array_ptr *cursor = root, *parent = nullptr;
    struct assoc_array_node *node;
    int slot = -1;

    if (!cursor)
        return;

move_to_meta:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(shortcut->back_pointer != parent);
        BUG_ON(slot != -1 && shortcut->parent_slot != slot);
        parent = cursor;
        cursor = shortcut->next_node;
        slot = -1;
        if (!cursor) {
            cursor = parent;  // a partial copy may end in a bare shortcut
            goto up_from_shortcut;
        }
        BUG_ON(!assoc_array_ptr_is_node(cursor));
    }
    node = assoc_array_ptr_to_node(cursor);
    BUG_ON(node->back_pointer != parent);
    BUG_ON(slot != -1 && node->parent_slot != slot);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        struct assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            parent = cursor;
            cursor = ptr;
            goto move_to_meta;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }
    parent = node->back_pointer;
    slot = node->parent_slot;
    kfree(node);
    if (!parent)
        return;
    if (assoc_array_ptr_is_shortcut(parent)) {
        cursor = parent;
    up_from_shortcut:
        struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
        parent = shortcut->back_pointer;
        slot = shortcut->parent_slot;
        kfree(shortcut);
        if (!parent)
            return;
        BUG_ON(!assoc_array_ptr_is_node(parent));
    }
    cursor = parent;
    node = assoc_array_ptr_to_node(cursor);
    slot++;
    goto continue_node;
}

// ---- Edits --------------------------------------------------------------------

struct assoc_array_node *new_node()
{
    return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

size_t shortcut_words(int skip_to_level)
{
    return round_up(skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

struct assoc_array_shortcut *new_shortcut(int skip_to_level)
{
    size_t words = shortcut_words(skip_to_level);
    return (struct assoc_array_shortcut *)kzalloc(
        sizeof(struct assoc_array_shortcut) + words * sizeof(unsigned long), GFP_KERNEL);
}

// Clears the key bits from `level` on in the last stored word. A level on a
// word boundary fills its last word completely: nothing to clear there.
void trim_shortcut_key(struct assoc_array_shortcut *s, int level)
{
    size_t words = shortcut_words(level);
    if (words && (level & ASSOC_ARRAY_KEY_CHUNK_MASK))
        s->index_key[words - 1] &= ~(ULONG_MAX << (level & ASSOC_ARRAY_KEY_CHUNK_MASK));
}

// Where the pointer that leads to a node or shortcut with this back pointer
// and parent slot is stored.
struct assoc_array_ptr **pointer_to(struct assoc_array *array, struct assoc_array_ptr *back,
                                    int parent_slot)
{
    if (!back)
        return &array->root;
    if (assoc_array_ptr_is_node(back))
        return &assoc_array_ptr_to_node(back)->slots[parent_slot];
    return &assoc_array_ptr_to_shortcut(back)->next_node;
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    auto *edit = (struct assoc_array_edit *)kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL);
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

void rcu_cleanup(struct callback_head *head)
{
    auto *edit = container_of(head, struct assoc_array_edit, rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (auto *meta : edit->excised_meta)
        if (meta)
            kfree(assoc_array_ptr_to_node(meta));
    if (struct assoc_array_ptr *sub = edit->excised_subtree) {
        BUG_ON(assoc_array_ptr_is_leaf(sub));
        if (assoc_array_ptr_is_node(sub))
            assoc_array_ptr_to_node(sub)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(sub)->back_pointer = nullptr;
        destroy_subtree(sub, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

bool insert_in_empty_tree(struct assoc_array_edit *edit)
{
    struct assoc_array_node *n0 = new_node();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    edit->leaf_p = &n0->slots[0];
    edit->adjust_count_on = n0;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(n0);
    return true;
}

unsigned long leaf_segment(const struct assoc_array_ops *ops, struct assoc_array_ptr *ptr,
                           int level)
{
    return slot_at(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
}

// N is full: split it into n0 (which takes its place) and n1 (hung under n0
// at the first slot index that two of the 17 leaves share). segment_cache
// holds each slot's index (0xff for metadata) and the new key's at [16].
void split_node(struct assoc_array_edit *edit, struct assoc_array_node *node,
                struct assoc_array_node *n0, struct assoc_array_node *n1)
{
    int i, j, slot = 0;
    u8 *seg = edit->segment_cache;

    n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    n1->nr_leaves_on_branch = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        slot = seg[i];
        if (slot != 0xff)
            for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
                if (seg[j] == slot)
                    goto found;
    }
found:
    // Any leaf matching a metadata slot lies behind that pointer, so 16
    // slots hold at most 15 distinct leaf indexes for 17 leaves: a pair exists.
    BUG_ON(i >= ASSOC_ARRAY_FAN_OUT || slot >= ASSOC_ARRAY_FAN_OUT);
    n1->parent_slot = slot;

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    BUG_ON(n0->slots[slot] != nullptr);
    n0->slots[slot] = assoc_array_node_to_ptr(n1);

    int free_slot = -1, next_slot = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (assoc_array_ptr_is_meta(node->slots[i]))
            continue;
        if (seg[i] == slot) {
            n1->slots[next_slot++] = node->slots[i];
            n1->nr_leaves_on_branch++;
        } else {
            do {
                free_slot++;
            } while (n0->slots[free_slot] != nullptr);
            n0->slots[free_slot] = node->slots[i];
        }
    }
    if (seg[ASSOC_ARRAY_FAN_OUT] != slot) {
        do {
            free_slot++;
        } while (n0->slots[free_slot] != nullptr);
        edit->leaf_p = &n0->slots[free_slot];
        edit->adjust_count_on = n0;
    } else {
        edit->leaf_p = &n1->slots[next_slot++];
        edit->adjust_count_on = n1;
    }
    BUG_ON(next_slot <= 1);

    // Children that move from N to n0 get their back pointers redirected.
    edit->set_backpointers_to = assoc_array_node_to_ptr(n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (seg[i] != 0xff)
            continue;
        struct assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_node(ptr))
            edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
        else
            edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
    }
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
                               const void *index_key, struct walk_result *result)
{
    struct assoc_array_node *node = result->terminal_node.node;
    int level = result->terminal_node.level;
    u8 *seg = edit->segment_cache;
    int free_slot = -1, i;

    seg[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

    // The same key already here: replace in place. Else the last free slot.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) &&
            ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = node->slots[i];
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // Full: two new nodes at least.
    struct assoc_array_node *n0 = new_node();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    struct assoc_array_node *n1 = new_node();
    if (!n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(n1);

    bool have_meta = false;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        struct assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            seg[i] = 0xff;
            have_meta = true;
            continue;
        }
        seg[i] = (u8)leaf_segment(ops, ptr, level);
    }
    edit->set[0].ptr = pointer_to(edit->array, node->back_pointer, node->parent_slot);

    unsigned long dissimilarity = 0;
    if (!have_meta)
        for (i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
            dissimilarity |= seg[i] ^ seg[0];

    if (have_meta || dissimilarity) {
        edit->set[0].to = assoc_array_node_to_ptr(n0);
        n0->back_pointer = node->back_pointer;
        n0->parent_slot = node->parent_slot;
        n1->back_pointer = assoc_array_node_to_ptr(n0);
        split_node(edit, node, n0, n1);
        return true;
    }

    if (seg[ASSOC_ARRAY_FAN_OUT] != seg[0]) {
        // The old leaves cluster in one slot, the new one does not: n1 takes
        // all old leaves under that slot of n0, the new leaf its own slot.
        n0->back_pointer = node->back_pointer;
        n0->parent_slot = node->parent_slot;
        n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
        n1->back_pointer = assoc_array_node_to_ptr(n0);
        n1->parent_slot = seg[0];
        n1->nr_leaves_on_branch = node->nr_leaves_on_branch;
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            n1->slots[i] = node->slots[i];
        n0->slots[seg[0]] = assoc_array_node_to_ptr(n1);
        edit->leaf_p = &n0->slots[seg[ASSOC_ARRAY_FAN_OUT]];
        edit->adjust_count_on = n0;
        edit->set[0].to = assoc_array_node_to_ptr(n0);
        edit->excised_meta[0] = assoc_array_node_to_ptr(node);
        return true;
    }

    // All 17 keys share this segment: a shortcut skips to where they first
    // differ, and the split happens there.
    int diff = INT_MAX;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        if (x < diff) {
            BUG_ON(x < 0);
            diff = x;
        }
    }
    BUG_ON(diff == INT_MAX);
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

    int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    struct assoc_array_shortcut *s0 = new_shortcut(skip);
    if (!s0)
        return false;
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(s0);
    edit->set[0].to = assoc_array_shortcut_to_ptr(s0);
    s0->back_pointer = node->back_pointer;
    s0->parent_slot = node->parent_slot;
    s0->next_node = assoc_array_node_to_ptr(n0);
    s0->skip_to_level = skip;
    n0->back_pointer = assoc_array_shortcut_to_ptr(s0);
    n0->parent_slot = 0;
    n1->back_pointer = assoc_array_node_to_ptr(n0);
    for (size_t w = 0; w < shortcut_words(skip); w++)
        s0->index_key[w] = ops->get_key_chunk(index_key, (int)w * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    trim_shortcut_key(s0, skip);

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        seg[i] = (u8)leaf_segment(ops, node->slots[i], skip);
    seg[ASSOC_ARRAY_FAN_OUT] = (u8)slot_at(ops->get_key_chunk(index_key, skip), skip);
    split_node(edit, node, n0, n1);
    return true;
}

// The key leaves a shortcut's path at level `diff`: a new node there, with
// shortcuts before and after it for the parts of the old path that remain.
bool insert_mid_shortcut(struct assoc_array_edit *edit, struct walk_result *result)
{
    struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    unsigned long sc_segments = result->wrong_shortcut.sc_segments;
    unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

    int diff = (int)__ffs(dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

    BUG_ON(shortcut->back_pointer && assoc_array_ptr_is_shortcut(shortcut->back_pointer));
    edit->set[0].ptr = pointer_to(edit->array, shortcut->back_pointer, shortcut->parent_slot);
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

    struct assoc_array_node *n0 = new_node();
    if (!n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    edit->adjust_count_on = n0;

    // The level of a node in the shortcut's place: one below the parent
    // node, or 0 for a shortcut at the root, whose key is compared from bit
    // 0 on. Hung at the root, a node for a split at level 4 would be indexed
    // by the wrong nibble and lose every key behind it.
    level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
    if (diff > level) {
        struct assoc_array_shortcut *s0 = new_shortcut(diff);
        if (!s0)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(s0);
        edit->set[0].to = assoc_array_shortcut_to_ptr(s0);
        s0->back_pointer = shortcut->back_pointer;
        s0->parent_slot = shortcut->parent_slot;
        s0->next_node = assoc_array_node_to_ptr(n0);
        s0->skip_to_level = diff;
        n0->back_pointer = assoc_array_shortcut_to_ptr(s0);
        n0->parent_slot = 0;
        memcpy(s0->index_key, shortcut->index_key, shortcut_words(diff) * sizeof(unsigned long));
        trim_shortcut_key(s0, diff);
    } else {
        edit->set[0].to = assoc_array_node_to_ptr(n0);
        n0->back_pointer = shortcut->back_pointer;
        n0->parent_slot = shortcut->parent_slot;
    }

    struct assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
    n0->nr_leaves_on_branch = side->nr_leaves_on_branch;
    int sc_slot = slot_at(sc_segments, diff);

    level = diff + ASSOC_ARRAY_LEVEL_STEP;
    if (level < shortcut->skip_to_level) {
        struct assoc_array_shortcut *s1 = new_shortcut(shortcut->skip_to_level);
        if (!s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(s1);
        s1->back_pointer = assoc_array_node_to_ptr(n0);
        s1->parent_slot = sc_slot;
        s1->next_node = shortcut->next_node;
        s1->skip_to_level = shortcut->skip_to_level;
        memcpy(s1->index_key, shortcut->index_key,
               shortcut_words(shortcut->skip_to_level) * sizeof(unsigned long));
        n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(s1);
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_shortcut_to_ptr(s1);
    } else {
        // The old target hangs straight under n0; its parent slot changes
        // before its back pointer does.
        n0->slots[sc_slot] = shortcut->next_node;
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = (u8)sc_slot;
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_node_to_ptr(n0);
    }
    edit->leaf_p = &n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

struct collapse_context {
    struct assoc_array_node *node;
    const void *skip_leaf;
    int slot;
};

int collapse_iterator(const void *leaf, void *data)
{
    auto *collapse = (struct collapse_context *)data;
    if (leaf == collapse->skip_leaf)
        return 0;
    BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
    collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

} // namespace

extern "C" int assoc_array_iterate(const struct assoc_array *array,
                                   int (*iterator)(const void *object, void *iterator_data),
                                   void *iterator_data)
{
    struct assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return subtree_iterate(root, nullptr, iterator, iterator_data);
}
EXPORT_SYMBOL(assoc_array_iterate);

extern "C" void *assoc_array_find(const struct assoc_array *array,
                                  const struct assoc_array_ops *ops, const void *index_key)
{
    struct walk_result result;
    if (walk(array, ops, index_key, &result) != walk_status::found_terminal_node)
        return nullptr;
    const struct assoc_array_node *node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            const void *leaf = assoc_array_ptr_to_leaf(ptr);
            if (ops->compare_object(leaf, index_key))
                return (void *)leaf;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(assoc_array_find);

extern "C" void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}
EXPORT_SYMBOL(assoc_array_destroy);

extern "C" struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
                                                       const struct assoc_array_ops *ops,
                                                       const void *index_key, void *object)
{
    // Bit 0 tags metadata: an object pointer must not have it.
    BUG_ON(assoc_array_ptr_is_meta((const struct assoc_array_ptr *)object));

    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    struct walk_result result;
    bool ok = false;
    switch (walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case walk_status::found_terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_status::found_wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    return edit;
}
EXPORT_SYMBOL(assoc_array_insert);

extern "C" void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}
EXPORT_SYMBOL(assoc_array_insert_set_object);

extern "C" struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
                                                       const struct assoc_array_ops *ops,
                                                       const void *index_key)
{
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->adjust_count_by = -1;

    struct walk_result result;
    struct assoc_array_node *node = nullptr;
    int slot = ASSOC_ARRAY_FAN_OUT;
    if (walk(array, ops, index_key, &result) == walk_status::found_terminal_node) {
        node = result.terminal_node.node;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            struct assoc_array_ptr *ptr = node->slots[slot];
            if (ptr && assoc_array_ptr_is_leaf(ptr) &&
                ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
                break;
        }
    }
    if (slot == ASSOC_ARRAY_FAN_OUT) {
        assoc_array_cancel_edit(edit);
        return nullptr;
    }

    BUG_ON(array->nr_leaves_on_tree == 0);
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    if (array->nr_leaves_on_tree == 1) {
        // The last object: the whole tree goes.
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
        return edit;

    // Collapse into one node the highest ancestor whose subtree will hold
    // at most 16 leaves, if that removes any metadata.
    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        has_meta |= assoc_array_ptr_is_meta(node->slots[i]);
    struct assoc_array_node *top = node;
    for (;;) {
        struct assoc_array_ptr *ptr = top->back_pointer;
        if (ptr && assoc_array_ptr_is_shortcut(ptr))
            ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
        if (!ptr)
            break;
        struct assoc_array_node *up = assoc_array_ptr_to_node(ptr);
        if (up->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
            break;
        top = up;
    }
    if (!has_meta && top == node)
        return edit;

    struct assoc_array_node *n0 = new_node();
    if (!n0) {
        assoc_array_cancel_edit(edit);
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    n0->back_pointer = top->back_pointer;
    n0->parent_slot = top->parent_slot;
    n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
    edit->adjust_count_on = n0;

    struct collapse_context collapse = { n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0 };
    subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer, collapse_iterator, &collapse);
    BUG_ON((unsigned long)collapse.slot != n0->nr_leaves_on_branch - 1);

    edit->set[1].ptr = pointer_to(array, top->back_pointer, top->parent_slot);
    edit->set[1].to = assoc_array_node_to_ptr(n0);
    edit->excised_subtree = assoc_array_node_to_ptr(top);
    return edit;
}
EXPORT_SYMBOL(assoc_array_delete);

extern "C" struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
                                                      const struct assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}
EXPORT_SYMBOL(assoc_array_clear);

extern "C" void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
    smp_wmb();
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    smp_wmb();
    for (auto &sp : edit->set_parent_slot)
        if (sp.p)
            WRITE_ONCE(*sp.p, sp.to);
    smp_wmb();
    for (auto *bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    smp_wmb();
    for (auto &s : edit->set)
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);

    if (!edit->array->root) {
        edit->array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        struct assoc_array_node *node = edit->adjust_count_on;
        for (;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            struct assoc_array_ptr *ptr = node->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            node = assoc_array_ptr_to_node(ptr);
        }
        edit->array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu(&edit->rcu, rcu_cleanup);
}
EXPORT_SYMBOL(assoc_array_apply_edit);

extern "C" void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
    for (auto *ptr : edit->new_meta)
        if (ptr)
            kfree(assoc_array_ptr_to_node(ptr));
    kfree(edit);
}
EXPORT_SYMBOL(assoc_array_cancel_edit);

// Copies the tree top-down into new memory, keeping the objects the iterator
// wants, folding small children into their parents and dropping shortcuts
// that no longer skip anything, then switches the root in one edit.
extern "C" int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                              bool (*iterator)(void *object, void *iterator_data),
                              void *iterator_data)
{
    struct assoc_array_shortcut *shortcut, *new_s;
    struct assoc_array_node *node, *new_n;
    struct assoc_array_ptr *cursor, *ptr;
    struct assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp;
    unsigned long nr_leaves_on_tree = 0;
    int slot, nr_free, next_slot, i;

    if (!array->root)
        return 0;
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return -ENOMEM;
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;

    new_ptr_pp = &new_root;
    cursor = array->root;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        new_s = new_shortcut(shortcut->skip_to_level);
        if (!new_s)
            goto enomem;
        memcpy(new_s, shortcut, sizeof(struct assoc_array_shortcut) +
                                shortcut_words(shortcut->skip_to_level) * sizeof(unsigned long));
        new_s->back_pointer = new_parent;
        // Never the old target: a failed copy is destroyed through this.
        new_s->next_node = nullptr;
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }
    node = assoc_array_ptr_to_node(cursor);
    new_n = new_node();
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    // The copy of this node is complete: count, then fold small children.
    // A fold frees a slot, in which a child passed over before may now fit:
    // go on until none does. So a node of at most 16 objects keeps no child,
    // which both a dropped shortcut and a fold into its parent rely on.
    new_n->nr_leaves_on_branch = 0;
    nr_free = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr) {
            nr_free++;
        } else if (assoc_array_ptr_is_leaf(ptr)) {
            new_n->nr_leaves_on_branch++;
        } else {
            if (assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
            new_n->nr_leaves_on_branch += assoc_array_ptr_to_node(ptr)->nr_leaves_on_branch;
        }
    }
    for (bool folded = true; folded;) {
        folded = false;
        next_slot = 0;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            ptr = new_n->slots[slot];
            if (!ptr || assoc_array_ptr_is_leaf(ptr))
                continue;
            struct assoc_array_shortcut *s = nullptr;
            if (assoc_array_ptr_is_shortcut(ptr)) {
                s = assoc_array_ptr_to_shortcut(ptr);
                ptr = s->next_node;
            }
            struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
            if (child->nr_leaves_on_branch > (unsigned long)nr_free + 1)
                continue;
            // A shortcut before a child this small was dropped on the way up.
            BUG_ON(s);
            new_n->slots[slot] = nullptr;
            nr_free++;
            if (slot < next_slot)
                next_slot = slot;
            for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
                struct assoc_array_ptr *p = child->slots[i];
                if (!p)
                    continue;
                BUG_ON(assoc_array_ptr_is_meta(p));
                while (new_n->slots[next_slot])
                    next_slot++;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                new_n->slots[next_slot++] = p;
                nr_free--;
            }
            kfree(child);
            folded = true;
        }
    }
    nr_leaves_on_tree = new_n->nr_leaves_on_branch;

    // A node holding nothing but one shortcut gives way to that shortcut
    // (and so does a shortcut in front of it).
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
            if ((ptr = new_n->slots[slot]))
                break;
        if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
            new_s = assoc_array_ptr_to_shortcut(ptr);
            new_parent = new_n->back_pointer;
            slot = new_n->parent_slot;
            kfree(new_n);
            if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
                struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
                new_parent = s->back_pointer;
                slot = s->parent_slot;
                kfree(s);
            }
            new_s->back_pointer = new_parent;
            new_s->parent_slot = new_parent ? slot : 0;
            if (!new_parent) {
                new_root = ptr;
                goto gc_complete;
            }
            new_n = assoc_array_ptr_to_node(new_parent);
            new_n->slots[slot] = ptr;
            goto ascend_old_tree;
        }
    }

    // A shortcut leading to a node that holds only leaves is dropped.
    ptr = new_n->back_pointer;
    if (!ptr)
        goto gc_complete;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        new_s = assoc_array_ptr_to_shortcut(ptr);
        new_parent = new_s->back_pointer;
        slot = new_s->parent_slot;
        if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
            new_n->back_pointer = new_parent;
            new_n->parent_slot = new_parent ? slot : 0;
            kfree(new_s);
            if (!new_parent) {
                new_root = assoc_array_node_to_ptr(new_n);
                goto gc_complete;
            }
            assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
        }
    } else {
        new_parent = ptr;
    }
    new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
    ptr = node->back_pointer;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        shortcut = assoc_array_ptr_to_shortcut(ptr);
        slot = shortcut->parent_slot;
        cursor = shortcut->back_pointer;
        if (!cursor)
            goto gc_complete;
    } else {
        slot = node->parent_slot;
        cursor = ptr;
    }
    BUG_ON(!cursor);
    node = assoc_array_ptr_to_node(cursor);
    slot++;
    goto continue_node;

gc_complete:
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    array->nr_leaves_on_tree = nr_leaves_on_tree;
    return 0;

enomem:
    // The copied objects' references were taken by the iterator: release
    // them with the partial copy.
    destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
EXPORT_SYMBOL(assoc_array_gc);
