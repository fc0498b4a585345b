#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <tovra/rbtree_augmented.h>

namespace {

// Keys may repeat; equal keys go right, so in-order equals insertion order.
struct item {
    struct rb_node rb;
    int key;
    int id;
    int subtree_max;   // augmented: largest key in the subtree
};

item *to_item(struct rb_node *n) { return rb_entry(n, item, rb); }

int compute_max(item *it)
{
    int m = it->key;
    if (it->rb.rb_left)
        m = std::max(m, to_item(it->rb.rb_left)->subtree_max);
    if (it->rb.rb_right)
        m = std::max(m, to_item(it->rb.rb_right)->subtree_max);
    return m;
}

RB_DECLARE_CALLBACKS(static, max_callbacks, item, rb, int, subtree_max, compute_max)

struct link_point {
    struct rb_node *parent = nullptr;
    struct rb_node **link;
};

link_point find_link(struct rb_root *root, int key, bool augmented, int new_max)
{
    link_point lp;
    lp.link = &root->rb_node;
    while (*lp.link) {
        lp.parent = *lp.link;
        item *it = to_item(lp.parent);
        if (augmented && it->subtree_max < new_max)
            it->subtree_max = new_max;
        lp.link = key < it->key ? &lp.parent->rb_left : &lp.parent->rb_right;
    }
    return lp;
}

void insert(struct rb_root *root, item *it)
{
    link_point lp = find_link(root, it->key, false, 0);
    rb_link_node(&it->rb, lp.parent, lp.link);
    rb_insert_color(&it->rb, root);
}

void insert_augmented(struct rb_root *root, item *it)
{
    it->subtree_max = it->key;
    link_point lp = find_link(root, it->key, true, it->key);
    rb_link_node(&it->rb, lp.parent, lp.link);
    rb_insert_augmented(&it->rb, root, &max_callbacks);
}

// Checks the whole tree and returns its black height: the root is black, no
// red node has a red child, every path has the same number of black nodes,
// parent links agree with child links, keys are in order, and (if asked) the
// augmented values are right.
int check_subtree(struct rb_node *n, struct rb_node *parent, bool augmented, int *count)
{
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    EXPECT_EQ(n->__rb_parent_color & 2, 0u);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left));
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right));
    }
    if (n->rb_left) {
        EXPECT_LE(to_item(n->rb_left)->key, to_item(n)->key);
    }
    if (n->rb_right) {
        EXPECT_GE(to_item(n->rb_right)->key, to_item(n)->key);
    }
    int lh = check_subtree(n->rb_left, n, augmented, count);
    int rh = check_subtree(n->rb_right, n, augmented, count);
    EXPECT_EQ(lh, rh);
    if (augmented) {
        EXPECT_EQ(to_item(n)->subtree_max, compute_max(to_item(n)));
    }
    ++*count;
    return lh + (rb_is_black(n) ? 1 : 0);
}

void check_tree(struct rb_root *root, const std::vector<item *> &model, bool augmented)
{
    if (root->rb_node) {
        EXPECT_EQ(root->rb_node->__rb_parent_color, (unsigned long)RB_BLACK);
    }
    int count = 0;
    check_subtree(root->rb_node, nullptr, augmented, &count);
    ASSERT_EQ((size_t)count, model.size());
    // Forward and backward walks give the model's order.
    size_t i = 0;
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n), i++)
        ASSERT_EQ(to_item(n), model[i]) << "position " << i;
    EXPECT_EQ(i, model.size());
    for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
        ASSERT_EQ(to_item(n), model[--i]);
}

// Model: items in key order, equal keys in insertion order.
void model_insert(std::vector<item *> &model, item *it)
{
    auto pos = std::upper_bound(model.begin(), model.end(), it,
                                [](item *a, item *b) { return a->key < b->key; });
    model.insert(pos, it);
}

void random_model_run(bool augmented, unsigned seed)
{
    std::mt19937 rng(seed);
    constexpr int N = 600;
    std::vector<item> pool(N);
    std::vector<item *> model, free_items;
    for (int i = 0; i < N; i++) {
        pool[i].id = i;
        free_items.push_back(&pool[i]);
    }
    struct rb_root root = RB_ROOT;

    for (int step = 0; step < 6000; step++) {
        int op = rng() % 10;
        if (op < 5 && !free_items.empty()) {
            size_t k = rng() % free_items.size();
            item *it = free_items[k];
            free_items.erase(free_items.begin() + k);
            it->key = rng() % 200;          // plenty of equal keys
            if (augmented)
                insert_augmented(&root, it);
            else
                insert(&root, it);
            model_insert(model, it);
        } else if (op < 9 && !model.empty()) {
            size_t k = rng() % model.size();
            item *it = model[k];
            if (augmented)
                rb_erase_augmented(&it->rb, &root, &max_callbacks);
            else
                rb_erase(&it->rb, &root);
            model.erase(model.begin() + k);
            free_items.push_back(it);
        } else if (!model.empty() && !free_items.empty()) {
            // Replace a node with a fresh one of the same key.
            size_t k = rng() % model.size();
            item *old = model[k];
            item *it = free_items.back();
            free_items.pop_back();
            it->key = old->key;
            it->subtree_max = old->subtree_max;
            rb_replace_node(&old->rb, &it->rb, &root);
            model[k] = it;
            free_items.push_back(old);
        }
        check_tree(&root, model, augmented);
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "seed " << seed << " step " << step << " op " << op;
            return;
        }
    }
}

} // namespace

TEST(rbtree, random_operations_keep_invariants)
{
    random_model_run(false, 1);
}

TEST(rbtree, augmented_random_operations_keep_subtree_values)
{
    random_model_run(true, 2);
}

TEST(rbtree, augmented_max_guides_search)
{
    // Find the leftmost item with key >= bound using only subtree maxima.
    std::mt19937 rng(3);
    std::vector<item> pool(300);
    struct rb_root root = RB_ROOT;
    std::multiset<int> keys;
    for (auto &it : pool) {
        it.key = rng() % 1000;
        insert_augmented(&root, &it);
        keys.insert(it.key);
    }
    for (int bound = 0; bound < 1100; bound += 7) {
        struct rb_node *n = root.rb_node, *best = nullptr;
        while (n) {
            if (n->rb_left && to_item(n->rb_left)->subtree_max >= bound) {
                n = n->rb_left;
            } else if (to_item(n)->key >= bound) {
                best = n;
                break;
            } else if (n->rb_right && to_item(n->rb_right)->subtree_max >= bound) {
                n = n->rb_right;
            } else {
                break;
            }
        }
        // Not the smallest key >= bound: the first in key order whose key is >= bound.
        struct rb_node *expect = nullptr;
        for (struct rb_node *m = rb_first(&root); m; m = rb_next(m))
            if (to_item(m)->key >= bound) {
                expect = m;
                break;
            }
        EXPECT_EQ(best, expect) << "bound " << bound;
    }
}

TEST(rbtree, first_insert_makes_black_root_and_walks_end_with_null)
{
    struct rb_root root = RB_ROOT;
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

    item a{}, b{}, detached{};
    a.key = 1;
    insert(&root, &a);
    EXPECT_EQ(a.rb.__rb_parent_color, 1u);
    b.key = 2;
    insert(&root, &b);
    EXPECT_EQ(rb_prev(&a.rb), nullptr);
    EXPECT_EQ(rb_next(&b.rb), nullptr);
    EXPECT_EQ(rb_next(&a.rb), &b.rb);

    RB_CLEAR_NODE(&detached.rb);
    EXPECT_TRUE(RB_EMPTY_NODE(&detached.rb));
    EXPECT_EQ(rb_next(&detached.rb), nullptr);
    EXPECT_EQ(rb_prev(&detached.rb), nullptr);

    // Erasing leaves the node's own fields alone.
    unsigned long pc = b.rb.__rb_parent_color;
    rb_erase(&b.rb, &root);
    EXPECT_EQ(b.rb.__rb_parent_color, pc);
    EXPECT_EQ(rb_next(&a.rb), nullptr);
}

TEST(rbtree, postorder_visits_children_first_and_allows_freeing)
{
    for (int n : {1, 2, 3, 10, 257}) {
        std::vector<item *> items;
        struct rb_root root = RB_ROOT;
        for (int i = 0; i < n; i++) {
            item *it = new item{};
            it->key = (i * 37) % n;
            it->id = i;
            insert(&root, it);
        }
        std::set<item *> visited;
        item *pos, *next;
        rbtree_postorder_for_each_entry_safe(pos, next, &root, rb) {
            // Both children were visited (and may be gone) already.
            if (pos->rb.rb_left) {
                EXPECT_TRUE(visited.count(to_item(pos->rb.rb_left)));
            }
            if (pos->rb.rb_right) {
                EXPECT_TRUE(visited.count(to_item(pos->rb.rb_right)));
            }
            EXPECT_TRUE(visited.insert(pos).second) << "visited twice, n=" << n;
        }
        EXPECT_EQ(visited.size(), (size_t)n);
        // Free in a second walk, as users do, to catch reads of freed nodes.
        rbtree_postorder_for_each_entry_safe(pos, next, &root, rb)
            delete pos;
    }
}

// The cached first node follows every insertion and erasure, and the tree
// stays sound through the shortcuts for leaves: taking the
// first node over and over (as a scheduler picks) and erasing anywhere.
TEST(rbtree, leftmost_cache_follows_inserts_and_erasures)
{
    std::mt19937 rng(7);
    std::vector<item> items(300);
    struct rb_root root = RB_ROOT;
    struct rb_node *leftmost = nullptr;
    std::vector<item *> in_tree, model;
    auto less = [](struct rb_node *a, struct rb_node *b) { return to_item(a)->key < to_item(b)->key; };
    for (int round = 0; round < 4000; round++) {
        unsigned op = rng() % 3;
        if (in_tree.size() < items.size() && (op == 0 || in_tree.empty())) {
            // A free item: keys repeat, so equal keys meet the cache too.
            item *it = nullptr;
            for (item &cand : items) {
                if (std::find(in_tree.begin(), in_tree.end(), &cand) == in_tree.end()) {
                    it = &cand;
                    break;
                }
            }
            it->key = (int)(rng() % 50);
            rb_insert_leftmost(&it->rb, &root, &leftmost, less);
            in_tree.push_back(it);
            model_insert(model, it);
        } else {
            item *victim = op == 1 ? to_item(leftmost) : in_tree[rng() % in_tree.size()];
            rb_erase_leftmost(&victim->rb, &root, &leftmost);
            in_tree.erase(std::find(in_tree.begin(), in_tree.end(), victim));
            model.erase(std::find(model.begin(), model.end(), victim));
        }
        ASSERT_EQ(leftmost, rb_first(&root)) << "round " << round;
        // The shortcuts for leaves keep colours, links and order sound.
        check_tree(&root, model, false);
        ASSERT_FALSE(testing::Test::HasFailure()) << "round " << round;
    }
}
