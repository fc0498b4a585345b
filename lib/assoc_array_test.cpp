#include <gtest/gtest.h>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "host_doubles.h"
#include <tovra/assoc_array_priv.h>
#include <tovra/errno.h>

namespace {

constexpr int kKeyWords = 4;  // 128-bit keys
using Key = std::array<u32, kKeyWords>;

struct Obj {
    Key key;
    int refs = 1;  // the array's reference, plus one per kept gc copy in flight
};

int g_freed;
std::set<int> g_skip_levels_seen;  // shortcut targets met by check_subtree

unsigned long key_chunk(const Key &k, int level)
{
    int w = level / 32;
    return w < kKeyWords ? k[w] : 0;
}

const struct assoc_array_ops test_ops = {
    .get_key_chunk = [](const void *index_key, int level) {
        return key_chunk(*(const Key *)index_key, level);
    },
    .get_object_key_chunk = [](const void *object, int level) {
        return key_chunk(((const Obj *)object)->key, level);
    },
    .compare_object = [](const void *object, const void *index_key) {
        return ((const Obj *)object)->key == *(const Key *)index_key;
    },
    .diff_objects = [](const void *object, const void *index_key) {
        const Key &a = ((const Obj *)object)->key, &b = *(const Key *)index_key;
        for (int w = 0; w < kKeyWords; w++)
            if (a[w] != b[w])
                return w * 32 + __builtin_ctz(a[w] ^ b[w]);
        return -1;
    },
    .free_object = [](void *object) {
        auto *o = (Obj *)object;
        ASSERT_GT(o->refs, 0) << "object freed twice";
        o->refs--;
        g_freed++;
    },
};

// Checks the shape: back pointers and parent slots, branch counts, every
// metadata pointer in the slot of its keys' segment, shortcut keys equal to
// the keys below them. Returns the leaves below.
unsigned long check_subtree(const struct assoc_array_ptr *ptr, const struct assoc_array_ptr *parent,
                            int parent_slot, int level, std::vector<const Obj *> &leaves)
{
    if (assoc_array_ptr_is_shortcut(ptr)) {
        auto *s = assoc_array_ptr_to_shortcut(ptr);
        EXPECT_EQ(s->back_pointer, parent);
        if (parent) {
            EXPECT_EQ(s->parent_slot, parent_slot);
        }
        EXPECT_GT(s->skip_to_level, level);
        g_skip_levels_seen.insert(s->skip_to_level);
        std::vector<const Obj *> below;
        unsigned long n = check_subtree(s->next_node, ptr, 0, s->skip_to_level, below);
        for (const Obj *o : below) {
            for (int bit = 0; bit < s->skip_to_level; bit++) {
                bool kb = (o->key[bit / 32] >> (bit % 32)) & 1;
                bool sb = (s->index_key[bit / 32] >> (bit % 32)) & 1;
                if (kb != sb) {
                    ADD_FAILURE() << "shortcut key differs at bit " << bit;
                    break;
                }
            }
        }
        leaves.insert(leaves.end(), below.begin(), below.end());
        return n;
    }
    auto *node = assoc_array_ptr_to_node(ptr);
    EXPECT_EQ(node->back_pointer, parent);
    if (parent && assoc_array_ptr_is_node(parent)) {
        EXPECT_EQ(node->parent_slot, parent_slot);
    }
    unsigned long count = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        auto *p = node->slots[i];
        if (!p)
            continue;
        if (assoc_array_ptr_is_leaf(p)) {
            leaves.push_back((const Obj *)p);
            count++;
            continue;
        }
        std::vector<const Obj *> below;
        count += check_subtree(p, ptr, i, level + ASSOC_ARRAY_LEVEL_STEP, below);
        for (const Obj *o : below)
            EXPECT_EQ((key_chunk(o->key, level) >> (level % 32)) & 15, (unsigned long)i)
                << "leaf behind the wrong slot at level " << level;
        leaves.insert(leaves.end(), below.begin(), below.end());
    }
    EXPECT_EQ(node->nr_leaves_on_branch, count) << "level " << level;
    return count;
}

class AssocArrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_skip_levels_seen.clear();
        assoc_array_init(&array);
        host_alloc_fail_countdown = -1;
        g_freed = 0;
    }
    void TearDown() override
    {
        host_alloc_fail_countdown = -1;
        assoc_array_destroy(&array, &test_ops);
        for (auto &o : objs)
            EXPECT_EQ(o->refs, 0) << "object leaked";
    }

    Obj *make(const Key &k)
    {
        objs.push_back(std::make_unique<Obj>());
        objs.back()->key = k;
        return objs.back().get();
    }
    int insert(Obj *o)
    {
        auto *edit = assoc_array_insert(&array, &test_ops, &o->key, o);
        if (IS_ERR(edit))
            return (int)PTR_ERR(edit);
        assoc_array_apply_edit(edit);
        return 0;
    }
    int remove(const Key &k)
    {
        auto *edit = assoc_array_delete(&array, &test_ops, &k);
        if (!edit)
            return -ENOENT;
        if (IS_ERR(edit))
            return (int)PTR_ERR(edit);
        assoc_array_apply_edit(edit);
        return 0;
    }
    void check(const std::map<Key, Obj *> &model)
    {
        std::vector<const Obj *> leaves;
        if (array.root) {
            unsigned long n = check_subtree(array.root, nullptr, 0, 0, leaves);
            EXPECT_EQ(array.nr_leaves_on_tree, n);
        } else {
            EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
        }
        std::set<const Obj *> got(leaves.begin(), leaves.end()), iterated;
        EXPECT_EQ(got.size(), leaves.size());
        assoc_array_iterate(&array, [](const void *o, void *data) {
            ((std::set<const Obj *> *)data)->insert((const Obj *)o);
            return 0;
        }, &iterated);
        std::set<const Obj *> want;
        for (auto &kv : model) {
            want.insert(kv.second);
            EXPECT_EQ(assoc_array_find(&array, &test_ops, &kv.first), kv.second);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(iterated, want);
    }

    struct assoc_array array;
    std::vector<std::unique_ptr<Obj>> objs;
};

Key key_with_nibble(int pos, unsigned v, Key base = {})
{
    base[pos / 8] |= v << ((pos % 8) * 4);
    return base;
}

} // namespace

TEST_F(AssocArrayTest, root_fills_then_splits)
{
    std::map<Key, Obj *> model;
    for (unsigned v = 0; v < 16; v++) {
        Key k = key_with_nibble(0, v);
        ASSERT_EQ(insert(model[k] = make(k)), 0);
    }
    auto *root = assoc_array_ptr_to_node(array.root);
    for (auto *p : root->slots)
        EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
    Key k = key_with_nibble(0, 3, key_with_nibble(1, 1));  // shares segment 3 with one leaf
    ASSERT_EQ(insert(model[k] = make(k)), 0);
    root = assoc_array_ptr_to_node(array.root);
    ASSERT_TRUE(assoc_array_ptr_is_meta(root->slots[3]));
    EXPECT_EQ(assoc_array_ptr_to_node(root->slots[3])->nr_leaves_on_branch, 2UL);
    EXPECT_EQ(array.nr_leaves_on_tree, 17UL);
    check(model);

    // Back to 16: the two nodes collapse into one.
    ASSERT_EQ(remove(k), 0);
    model.erase(k);
    root = assoc_array_ptr_to_node(array.root);
    for (auto *p : root->slots)
        EXPECT_TRUE(!p || assoc_array_ptr_is_leaf(p));
    check(model);
}

TEST_F(AssocArrayTest, common_prefix_makes_a_shortcut)
{
    // 17 keys equal in their first 40 bits.
    const Key base = { 0x12345678u, 0x9au, 0, 0 };
    std::map<Key, Obj *> model;
    for (unsigned v = 0; v < 17; v++) {
        Key k = key_with_nibble(10 + v % 4, v / 4 + 1, base);
        ASSERT_EQ(insert(model[k] = make(k)), 0);
    }
    ASSERT_TRUE(assoc_array_ptr_is_meta(array.root));
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    auto *s = assoc_array_ptr_to_shortcut(array.root);
    EXPECT_EQ(s->skip_to_level, 40);
    auto *n0 = assoc_array_ptr_to_node(s->next_node);
    int metas = 0;
    for (auto *p : n0->slots)
        metas += p && assoc_array_ptr_is_meta(p);
    EXPECT_EQ(metas, 1);
    check(model);

    // A key that leaves the shortcut's path splits it.
    Key other = base;
    other[1] ^= 0x10;  // differs at bit 36
    ASSERT_EQ(insert(model[other] = make(other)), 0);
    check(model);
    Key early = base;
    early[0] ^= 1;  // differs at bit 0: a node replaces the shortcut at the root
    ASSERT_EQ(insert(model[early] = make(early)), 0);
    EXPECT_TRUE(assoc_array_ptr_is_node(array.root));
    check(model);
}

// A root shortcut starts at level 0: a key that leaves it in its second
// nibble splits it at level 4, behind a shortcut over the first nibble, not
// in a node at the root that is indexed as if it sat at level 4.
TEST_F(AssocArrayTest, key_leaving_a_root_shortcut_in_its_second_nibble)
{
    const Key base = { 0x12345678u, 0x9au, 0, 0 };
    for (int bit : { 4, 7 }) {
        std::map<Key, Obj *> model;
        for (unsigned v = 0; v < 17; v++) {
            Key k = key_with_nibble(10 + v % 4, v / 4 + 1, base);
            ASSERT_EQ(insert(model[k] = make(k)), 0);
        }
        ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
        Key mid = base;
        mid[0] ^= 1u << bit;
        ASSERT_EQ(insert(model[mid] = make(mid)), 0);
        check(model);
        ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root)) << "bit " << bit;
        EXPECT_EQ(assoc_array_ptr_to_shortcut(array.root)->skip_to_level, 4);
        assoc_array_destroy(&array, &test_ops);
    }
}

// Keys equal in a whole number of words: the shortcut's last stored word is
// full and must keep every bit.
TEST_F(AssocArrayTest, shortcut_ending_on_a_word_boundary)
{
    std::map<Key, Obj *> model;
    for (int prefix_words : { 1, 2 }) {
        for (unsigned v = 0; v < 17; v++) {
            Key k = { 0xdeadbeefu, 0xcafef00du, 0, 0 };
            if (prefix_words == 1)
                k[1] = 0x100u * (v + 1);
            else
                k[2] = v + 1;
            k[3] = prefix_words;
            ASSERT_EQ(insert(model[k] = make(k)), 0);
        }
    }
    check(model);
    for (auto &kv : model)
        ASSERT_EQ(assoc_array_find(&array, &test_ops, &kv.first), kv.second);
}

TEST_F(AssocArrayTest, replace_delete_clear)
{
    Key k = { 7, 0, 0, 0 };
    Obj *a = make(k), *b = make(k);
    ASSERT_EQ(insert(a), 0);
    ASSERT_EQ(insert(b), 0);
    EXPECT_EQ(a->refs, 0);  // released after the grace period
    EXPECT_EQ(b->refs, 1);
    EXPECT_EQ(array.nr_leaves_on_tree, 1UL);
    EXPECT_EQ(assoc_array_find(&array, &test_ops, &k), b);

    Key absent = { 8, 0, 0, 0 };
    EXPECT_EQ(assoc_array_delete(&array, &test_ops, &absent), nullptr);
    ASSERT_EQ(remove(k), 0);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
    EXPECT_EQ(b->refs, 0);
    EXPECT_EQ(assoc_array_delete(&array, &test_ops, &k), nullptr);
    EXPECT_EQ(assoc_array_clear(&array, &test_ops), nullptr);

    // An object set after preparing; a cancelled edit changes nothing.
    Obj *c = make(absent);
    auto *edit = assoc_array_insert(&array, &test_ops, &absent, nullptr);
    ASSERT_FALSE(IS_ERR(edit));
    assoc_array_insert_set_object(edit, c);
    assoc_array_apply_edit(edit);
    EXPECT_EQ(assoc_array_find(&array, &test_ops, &absent), c);
    Obj *d = make(k);
    edit = assoc_array_insert(&array, &test_ops, &k, d);
    assoc_array_cancel_edit(edit);
    d->refs = 0;
    EXPECT_EQ(assoc_array_find(&array, &test_ops, &k), nullptr);

    edit = assoc_array_clear(&array, &test_ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_apply_edit(edit);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(c->refs, 0);
}

TEST_F(AssocArrayTest, gc_keeping_nothing_leaves_an_empty_top_node)
{
    std::map<Key, Obj *> model;
    std::mt19937 rng(5);
    for (int i = 0; i < 100; i++) {
        Key k = { (u32)rng(), (u32)rng(), 0, 0 };
        ASSERT_EQ(insert(model[k] = make(k)), 0);
    }
    ASSERT_EQ(assoc_array_gc(&array, &test_ops, [](void *, void *) { return false; }, nullptr), 0);
    ASSERT_NE(array.root, nullptr);
    EXPECT_TRUE(assoc_array_ptr_is_node(array.root));
    EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
    for (auto &kv : model)
        EXPECT_EQ(kv.second->refs, 0);
    model.clear();
    check(model);
    Key k = { 1, 2, 3, 4 };
    ASSERT_EQ(insert(model[k] = make(k)), 0);
    check(model);
}

// Random inserts, replacements, deletions, clears and collections against a
// map, with keys drawn from a few families that share long prefixes, and
// memory running out now and then while an edit is prepared.
TEST_F(AssocArrayTest, randomized_against_model)
{
    std::mt19937 rng(2024);
    std::map<Key, Obj *> model;
    Key families[4];
    for (auto &f : families)
        for (auto &w : f)
            w = rng();
    families[3] = {};  // zero keys: shortcuts over whole zero words

    // Family f shares its first prefix[f] nibbles and varies the next three,
    // so that its keys cluster and shortcuts end in every key word; other
    // keys change a few random nibbles of a family's base.
    const int prefix[4] = { 3, 10, 17, 27 };
    auto random_key = [&]() {
        int f = rng() % 4;
        Key k = families[f];
        if (f == 3 || rng() % 4) {
            for (int n = prefix[f]; n < prefix[f] + 3; n++) {
                k[n / 8] &= ~(15u << ((n % 8) * 4));
                k[n / 8] |= (u32)(rng() % 16) << ((n % 8) * 4);
            }
            return k;
        }
        int changes = 1 + rng() % 3;
        for (int c = 0; c < changes; c++) {
            int nibble = rng() % 32;
            k[nibble / 8] ^= (u32)(1 + rng() % 15) << ((nibble % 8) * 4);
        }
        return k;
    };

    for (int step = 0; step < 5000; step++) {
        int op = rng() % 20;
        bool fail = rng() % 10 == 0;
        if (op >= 11 && op < 18 && step % 1000 < 500)
            op = 0;  // grow for a while, then shrink
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if (op < 11) {
            Key k = random_key();
            Obj *o = make(k);
            if (fail)
                host_alloc_fail_countdown = rng() % 3;
            int err = insert(o);
            host_alloc_fail_countdown = -1;
            if (err) {
                ASSERT_EQ(err, -ENOMEM);
                o->refs = 0;
            } else {
                model[k] = o;
            }
        } else if (op < 18) {
            Key k;
            if (!model.empty() && rng() % 4) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                k = it->first;
            } else {
                k = random_key();
            }
            if (fail)
                host_alloc_fail_countdown = rng() % 2;
            int err = remove(k);
            host_alloc_fail_countdown = -1;
            if (err == 0)
                ASSERT_EQ(model.erase(k), 1u);
            else if (err == -ENOENT)
                ASSERT_EQ(model.count(k), 0u);
            else
                ASSERT_EQ(err, -ENOMEM);
        } else if (op < 19) {
            // Keep a random half; the iterator takes a reference for each
            // kept object, released when the old tree goes.
            std::set<Obj *> keep;
            for (auto &kv : model)
                if (rng() % 2)
                    keep.insert(kv.second);
            if (fail)
                host_alloc_fail_countdown = rng() % 4;
            int err = assoc_array_gc(&array, &test_ops, [](void *o, void *data) {
                auto *keep = (std::set<Obj *> *)data;
                if (!keep->count((Obj *)o))
                    return false;
                ((Obj *)o)->refs++;
                return true;
            }, &keep);
            host_alloc_fail_countdown = -1;
            if (err == 0) {
                for (auto it = model.begin(); it != model.end();)
                    it = keep.count(it->second) ? std::next(it) : model.erase(it);
            } else {
                // Unchanged; the references taken for the partial copy were
                // released with it.
                ASSERT_EQ(err, -ENOMEM);
            }
        } else if (rng() % 8 == 0) {
            auto *edit = assoc_array_clear(&array, &test_ops);
            if (edit) {
                ASSERT_FALSE(IS_ERR(edit));
                assoc_array_apply_edit(edit);
            }
            model.clear();
        }
        ASSERT_NO_FATAL_FAILURE(check(model));
        for (auto &kv : model)
            ASSERT_EQ(kv.second->refs, 1) << "refs of a stored object";
    }
    // The run must have met shortcuts ending in every key word.
    std::set<int> words;
    for (int skip : g_skip_levels_seen)
        words.insert((skip - 1) / 32);
    std::string seen;
    for (int skip : g_skip_levels_seen)
        seen += std::to_string(skip) + " ";
    EXPECT_EQ(words.size(), 4u) << seen;
}

// A full node with two children, one of which a collection empties: folding
// that one frees a slot, and then the other child fits too. A node left at
// 16 objects with a child would have its shortcut dropped, or be folded
// into its parent, and that child's objects would end behind a slot of the
// wrong level.
TEST_F(AssocArrayTest, gc_folds_until_no_child_fits)
{
    struct {
        int nibble;    // where the group's keys first differ
        bool outlier;  // a key outside the group that the collection drops
    } cases[] = {
        { 10, false },  // the group's node is behind a shortcut from the root
        { 1, true },    // the group's node hangs under the root node
    };
    for (auto c : cases) {
        SCOPED_TRACE("nibble " + std::to_string(c.nibble));
        std::map<Key, Obj *> model;
        std::set<Obj *> keep;
        auto add = [&](Key k, bool kept) {
            Obj *o = make(k);
            ASSERT_EQ(insert(o), 0);
            model[k] = o;
            if (kept)
                keep.insert(o);
        };
        auto group_key = [&](unsigned v, unsigned w) {
            return key_with_nibble(c.nibble, v, key_with_nibble(c.nibble + 1, w));
        };
        if (c.outlier)
            add(key_with_nibble(0, 5), false);
        for (unsigned v = 0; v < 16; v++)
            if (v != 1 && v != 2)
                add(group_key(v, 0), true);
        add(group_key(1, 1), true);
        add(group_key(1, 2), true);
        add(group_key(2, 1), false);
        add(group_key(2, 2), false);
        ASSERT_NO_FATAL_FAILURE(check(model));

        // The group's node: 14 objects and two children of two each.
        auto *group = array.root;
        if (assoc_array_ptr_is_shortcut(group))
            group = assoc_array_ptr_to_shortcut(group)->next_node;
        if (c.outlier)
            group = assoc_array_ptr_to_node(group)->slots[0];
        ASSERT_TRUE(assoc_array_ptr_is_node(group));
        int children = 0;
        for (auto *p : assoc_array_ptr_to_node(group)->slots)
            children += p && assoc_array_ptr_is_meta(p);
        ASSERT_EQ(children, 2);

        ASSERT_EQ(assoc_array_gc(&array, &test_ops, [](void *o, void *data) {
            if (!((std::set<Obj *> *)data)->count((Obj *)o))
                return false;
            ((Obj *)o)->refs++;
            return true;
        }, &keep), 0);
        for (auto it = model.begin(); it != model.end();)
            it = keep.count(it->second) ? std::next(it) : model.erase(it);
        ASSERT_NO_FATAL_FAILURE(check(model));
        // 16 objects: one node holds them all.
        ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
        for (auto *p : assoc_array_ptr_to_node(array.root)->slots)
            EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));

        assoc_array_destroy(&array, &test_ops);
    }
}
