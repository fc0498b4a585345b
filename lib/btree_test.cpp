/*
 * Drives the btree calls on small trees and compares the results with a std::map that holds the
 * pairs the tree should contain. Tree pairs a btree head with that map: its insert and remove
 * change both, and check() walks the raw nodes to prove order, bounds and contents. Tests that
 * call btree_update, btree_merge or btree_grim_visitor directly must bring the map up to date by
 * hand before the next check(). The fixed cases pin down single edge cases, and run_model mixes
 * operations from a seeded generator.
 */
#include <gtest/gtest.h>
#include <array>
#include <map>
#include <random>
#include <vector>
#include "host_doubles.h"
#include <tovra/btree.h>
#include <tovra/errno.h>
#include <tovra/mempool.h>

namespace {

// A zero value slot marks the end of a node's pairs, so a stored value must never be null: the low
// 2 keeps even val_of(0) at 2, and val_of(5) is 22.
void *val_of(unsigned long n) { return (void *)((n << 2) | 2); }

// KeyLen is the key length in unsigned longs and must match the geometry passed in. std::array
// compares from word 0 on, so the first word is the most significant one.
template <int KeyLen>
struct Tree {
    using Key = std::array<unsigned long, KeyLen>;
    struct btree_geo *geo;
    struct btree_head head;
    std::map<Key, void *> model;

    explicit Tree(struct btree_geo *g) : geo(g) { EXPECT_EQ(btree_init(&head), 0); }
    ~Tree()
    {
        // Empties the tree first, so that btree_destroy gets a head without nodes.
        btree_grim_visitor(&head, geo, 0, nullptr, nullptr);
        btree_destroy(&head);
    }

    int insert(Key k, void *v, gfp_t gfp = GFP_KERNEL)
    {
        // The map changes only when the insert succeeds. After -ENOMEM, check() therefore demands
        // exactly the old pairs.
        int err = btree_insert(&head, geo, k.data(), v, gfp);
        if (!err)
            model[k] = v;
        return err;
    }
    // The key is taken by value because a caller may pass a key that lives inside the map, as
    // model.begin()->first does; a reference would dangle after the erase.
    void *remove(Key k)
    {
        model.erase(k);
        return btree_remove(&head, geo, k.data());
    }

    // Descending keys in every node, each inner bound at most every key of
    // its child, all leaves at the same depth. Returns the pairs in order.
    void check_node(unsigned long *node, int height, const Key *bound,
                    std::vector<std::pair<Key, void *>> &out)
    {
        // A node holds its keys in the first no_longs words and its values after them, so the
        // pairs in use are counted by the leading non-zero values.
        int fill = 0;
        while (fill < geo->no_pairs && node[geo->no_longs + fill])
            fill++;
        EXPECT_GT(fill, 0) << "empty node at height " << height;
        for (int i = fill; i < geo->no_pairs; i++)
            EXPECT_EQ(node[geo->no_longs + i], 0UL) << "gap in node";
        for (int i = 0; i < fill; i++) {
            Key k;
            for (int w = 0; w < KeyLen; w++)
                k[w] = node[i * KeyLen + w];
            // The root has no parent and so no bound. Equality is allowed, and a bound may also
            // lie below its child's smallest key, as it does once that key is removed.
            if (bound) {
                EXPECT_LE(*bound, k) << "key below its subtree's bound";
            }
            // The comparison is strict, so a duplicate key within a node fails too.
            if (i > 0) {
                Key prev;
                for (int w = 0; w < KeyLen; w++)
                    prev[w] = node[(i - 1) * KeyLen + w];
                EXPECT_LT(k, prev) << "node not in descending order";
            }
            void *v = (void *)node[geo->no_longs + i];
            // Above height 1 the value slot holds the child node, and this pair's key is the bound
            // for that child.
            if (height > 1)
                check_node((unsigned long *)v, height - 1, &k, out);
            else
                out.push_back({ k, v });
        }
    }

    void check()
    {
        // The map is read backwards because the walk collects pairs from the largest key down.
        std::vector<std::pair<Key, void *>> pairs, want(model.rbegin(), model.rend());
        if (head.node)
            check_node(head.node, head.height, nullptr, pairs);
        else
            EXPECT_EQ(head.height, 0);
        // A fatal failure only leaves check() itself; callers that must stop as well wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(pairs, want);
        EXPECT_EQ(btree_visitor(&head, geo, 0, nullptr, nullptr), model.size());
    }
};

} // namespace

TEST(btree, growth_bounds_and_shrinking)
{
    Tree<1> t(&btree_geo32);
    unsigned long zero = 0;
    EXPECT_EQ(btree_get_prev(&t.head, t.geo, &zero), nullptr);
    // Keys 100 to 115 are 16 pairs and still fit in one leaf; the 17th, 116, forces the split.
    for (unsigned long k = 100; k < 116; k++)
        ASSERT_EQ(t.insert({ k }, val_of(k)), 0);
    EXPECT_EQ(t.head.height, 1);
    ASSERT_EQ(t.insert({ 116 }, val_of(116)), 0);
    EXPECT_EQ(t.head.height, 2);  // the root leaf split under a new root
    t.check();

    // A key below every bound lowers the smallest bound on its path.
    ASSERT_EQ(t.insert({ 3 }, val_of(3)), 0);
    unsigned long *root = t.head.node;
    int fill = 0;
    while (fill < t.geo->no_pairs && root[t.geo->no_longs + fill])
        fill++;
    // Keys descend within a node, so the last slot in use holds the smallest bound.
    EXPECT_EQ(root[fill - 1], 3UL);
    t.check();

    unsigned long key = 1000;
    EXPECT_EQ(btree_last(&t.head, t.geo, &key), val_of(116));
    EXPECT_EQ(key, 116UL);
    // The key is both input and output: 100 goes in, and 3, the next smaller key, comes back and
    // serves the update below.
    key = 100;
    EXPECT_EQ(btree_get_prev(&t.head, t.geo, &key), val_of(3));
    EXPECT_EQ(key, 3UL);
    EXPECT_EQ(btree_update(&t.head, t.geo, &key, val_of(333)), 0);
    t.model[{ 3 }] = val_of(333);
    // 4 lies between the stored keys 3 and 100, so the search passes the lowest bound and must
    // still miss.
    key = 4;
    EXPECT_EQ(btree_update(&t.head, t.geo, &key, val_of(4)), -ENOENT);

    // Removing down to one leaf shrinks the tree; the last key empties it.
    for (unsigned long k = 100; k < 110; k++)
        EXPECT_EQ(t.remove({ k }), val_of(k));
    // Of the 18 keys, 3 and 110 to 116 remain: 8 pairs, few enough for a single leaf.
    EXPECT_EQ(t.head.height, 1);
    t.check();
    while (!t.model.empty())
        t.remove(t.model.begin()->first);
    EXPECT_EQ(t.head.height, 0);
    EXPECT_EQ(t.head.node, nullptr);
}

TEST(btree, absent_keys_change_nothing)
{
    Tree<1> t(&btree_geo32);
    ASSERT_EQ(t.insert({ 5 }, val_of(5)), 0);
    ASSERT_EQ(t.insert({ 6 }, val_of(6)), 0);
    unsigned long zero = 0, seven = 7;
    // Key 0 matches the zeroed key of an empty pair: it must not remove the
    // pair before it.
    EXPECT_EQ(btree_remove(&t.head, t.geo, &zero), nullptr);
    EXPECT_EQ(btree_remove(&t.head, t.geo, &seven), nullptr);
    EXPECT_EQ(btree_lookup(&t.head, t.geo, &zero), nullptr);
    t.check();
}

// A bound of 0 left behind by a removed key 0: nothing lies below it, and the
// retry must not wrap round to the largest key.
TEST(btree, get_prev_below_a_zero_bound)
{
    Tree<1> t(&btree_geo32);
    ASSERT_EQ(t.insert({ 0 }, val_of(0)), 0);
    for (unsigned long k : { 5UL, 6UL })
        ASSERT_EQ(t.insert({ k }, val_of(k)), 0);
    for (unsigned long k = 100; k < 120; k++)
        ASSERT_EQ(t.insert({ k }, val_of(k)), 0);
    ASSERT_GE(t.head.height, 2);
    EXPECT_EQ(t.remove({ 0 }), val_of(0));
    // 3 is above the stale bound 0 but below 5, the smallest key left, so there is no predecessor
    // and the key must stay untouched.
    unsigned long key = 3;
    EXPECT_EQ(btree_get_prev(&t.head, t.geo, &key), nullptr);
    EXPECT_EQ(key, 3UL);
    t.check();
}

// Removing the keys of a subtree's smallest leaf leaves an inner node whose
// bounds all lie above the bound its parent holds for it: a predecessor
// query then misses in that node again after its first retry, and the key
// it wants lies in the parent's next subtree.
TEST(btree, get_prev_past_an_emptied_leaf)
{
    Tree<4> t(&btree_geo128);
    // A positive number inserts that key and a negative one removes it, so -49 takes out 49. The
    // order matters, since it decides how the nodes split and merge.
    const long ops[] = { 66, 74, 72, 100, 97, 64, 59, 56, 43, 54, 60, 45, 41, 14,  3,  99,
                         49, 118, 52, 40,  57, 23, 10, 47, 79, 103, 38, 48, 2,  22, 39, 7,
                         30, 26,  15, -49, -47, -43, -45, -48 };
    for (long op : ops) {
        typename Tree<4>::Key k = { 0, 0, 0, (unsigned long)(op > 0 ? op : -op) };
        if (op > 0)
            ASSERT_EQ(t.insert(k, val_of(k[3])), 0);
        else
            ASSERT_EQ(t.remove(k), val_of(k[3]));
    }
    ASSERT_NO_FATAL_FAILURE(t.check());
    ASSERT_GE(t.head.height, 3);
    for (unsigned long q = 0; q <= 120; q++) {
        SCOPED_TRACE("below " + std::to_string(q));
        typename Tree<4>::Key key = { 0, 0, 0, q };
        // lower_bound finds the first key not below q, so the entry before it is the expected
        // answer. With 43, 45, 47, 48 and 49 removed, every q from 42 to 52 must give 41.
        auto it = t.model.lower_bound(key);
        bool none = it == t.model.begin();
        EXPECT_EQ(btree_get_prev(&t.head, t.geo, key.data()), none ? nullptr : std::prev(it)->second);
        if (!none) {
            EXPECT_EQ(key, std::prev(it)->first);
        }
    }
}

TEST(btree, merge_visitors_and_adapters)
{
    Tree<2> a(&btree_geo64), b(&btree_geo64);
    for (unsigned long k = 0; k < 30; k++)
        ASSERT_EQ(b.insert({ k % 3, k }, val_of(k)), 0);
    unsigned long *nodes = b.head.node;
    ASSERT_EQ(btree_merge(&a.head, &b.head, a.geo, GFP_KERNEL), 0);
    EXPECT_EQ(a.head.node, nodes);  // taken over, not copied
    EXPECT_EQ(b.head.node, nullptr);
    a.model = b.model;
    b.model.clear();
    a.check();

    // The first word 7 keeps these keys apart from those already in the target, whose first word
    // is 0 to 2.
    for (unsigned long k = 100; k < 130; k++)
        ASSERT_EQ(b.insert({ 7, k }, val_of(k)), 0);
    ASSERT_EQ(btree_merge(&a.head, &b.head, a.geo, GFP_KERNEL), 0);
    a.model.insert(b.model.begin(), b.model.end());
    b.model.clear();
    a.check();
    b.check();

    // visitor64 joins the two words first word low; indexes count from 0
    // in descending key order.
    static std::vector<std::pair<u64, size_t>> seen;
    // The vector is static so that a lambda without captures, which converts to a plain function
    // pointer, can reach it. It outlives the test body, hence the clear.
    seen.clear();
    void (*f64)(void *, unsigned long, u64, size_t) = [](void *, unsigned long opaque, u64 key,
                                                        size_t index) {
        EXPECT_EQ(opaque, 42UL);
        seen.push_back({ key, index });
    };
    EXPECT_EQ(btree_visitor(&a.head, a.geo, 42, visitor64, (void *)f64), 60u);
    ASSERT_EQ(seen.size(), 60u);
    // The largest key is { 7, 129 }, so it comes first, with 7 in the low half and 129 in the high
    // half.
    EXPECT_EQ(seen[0], (std::pair<u64, size_t>{ 7 | (129ULL << 32), 0 }));
    EXPECT_EQ(seen[59].second, 59u);

    EXPECT_EQ(btree_grim_visitor(&a.head, a.geo, 0, nullptr, nullptr), 60u);
    EXPECT_EQ(a.head.node, nullptr);
    a.model.clear();
}

TEST(btree, allocation_failure_keeps_tree_valid)
{
    Tree<4> t(&btree_geo128);
    std::mt19937 rng(11);
    for (int i = 0; i < 400; i++) {
        typename Tree<4>::Key k = { rng() % 4, rng() % 50, 0, rng() % 1000 };
        if (t.model.count(k))
            continue;
        // About one insert in three runs with a countdown of 0, 1 or 2, so failures can strike at
        // different allocations of the same insert; the others run with -1.
        host_alloc_fail_countdown = rng() % 3 == 0 ? (int)(rng() % 3) : -1;
        int err = t.insert(k, val_of(i), GFP_ATOMIC);
        // Reset at once, because an insert that needed few allocations may leave the countdown
        // armed for later ones.
        host_alloc_fail_countdown = -1;
        ASSERT_TRUE(err == 0 || err == -ENOMEM) << err;
        ASSERT_NO_FATAL_FAILURE(t.check());
    }
    EXPECT_GT(t.model.size(), 50u);
}

// Random inserts, removals, lookups, updates and predecessor queries against
// a map, for every geometry.
template <int KeyLen>
void run_model(struct btree_geo *geo, unsigned seed)
{
    using Key = typename Tree<KeyLen>::Key;
    Tree<KeyLen> t(geo);
    std::mt19937 rng(seed);
    // Small ranges make keys collide and share leading words; about one key in 50 gets a last word
    // within 2 of the maximum, to exercise the upper end.
    auto random_key = [&]() {
        Key k{};
        for (int w = 0; w < KeyLen; w++)
            k[w] = w == KeyLen - 1 ? rng() % 600 : rng() % 3;
        if (rng() % 50 == 0)
            k[KeyLen - 1] = ~0UL - rng() % 3;
        return k;
    };
    for (int step = 0; step < 4000; step++) {
        Key k = random_key();
        int op = rng() % 10;
        // Each 2000 steps grow the tree for 1200, with 60% inserts and 20% removals, then shrink
        // it for 800, with 30% and 50%.
        bool grow = step % 2000 < 1200;
        SCOPED_TRACE("step " + std::to_string(step));
        if (op < (grow ? 6 : 3)) {
            if (!t.model.count(k)) {
                ASSERT_EQ(t.insert(k, val_of(step)), 0);
            }
        } else if (op < 8) {
            // Two times in three the key is swapped for a stored one, since a random key would
            // often be absent.
            if (!t.model.empty() && rng() % 3) {
                auto it = t.model.begin();
                std::advance(it, rng() % t.model.size());
                k = it->first;
            }
            // Read before the removal, which erases the key from the map.
            void *want = t.model.count(k) ? t.model[k] : nullptr;
            ASSERT_EQ(t.remove(k), want);
        } else if (op < 9) {
            void *v = val_of(step + 100000);
            int err = btree_update(&t.head, geo, k.data(), v);
            ASSERT_EQ(err, t.model.count(k) ? 0 : -ENOENT);
            if (!err)
                t.model[k] = v;
        } else {
            // The query overwrites its key, so it works on a copy; k is still needed for the
            // lookup below.
            Key q = k;
            auto it = t.model.lower_bound(k);
            void *want = it == t.model.begin() ? nullptr : std::prev(it)->second;
            void *got = btree_get_prev(&t.head, geo, q.data());
            ASSERT_EQ(got, want);
            if (want) {
                ASSERT_EQ(q, std::prev(it)->first);
            }
        }
        ASSERT_EQ(btree_lookup(&t.head, geo, k.data()), t.model.count(k) ? t.model[k] : nullptr);
        ASSERT_NO_FATAL_FAILURE(t.check());
        Key last;
        void *lv = btree_last(&t.head, geo, last.data());
        ASSERT_EQ(lv, t.model.empty() ? nullptr : t.model.rbegin()->second);
    }
}

TEST(btree, randomized_against_model)
{
    run_model<1>(&btree_geo32, 1);
    run_model<2>(&btree_geo64, 2);
    run_model<4>(&btree_geo128, 3);
}
