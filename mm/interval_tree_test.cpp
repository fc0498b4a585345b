/*
 * Checks both interval trees through their public functions, using regions that exist only as
 * offset and length. Queries walk from the first match to the last and are compared with a
 * hand-written table or with a linear scan of the live regions. The random test also recomputes
 * every stored subtree end after each step, so a bad value shows up even when no query trips over
 * it. The remaining tests pin down where insert_after places a node and that chain entries follow
 * their region's range.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>
#include <tovra/mm.h>
#include <tovra/rmap.h>

namespace {

// Has to equal the page size that vma_pages divides by, or the ranges get other lengths than the
// tests ask for.
constexpr unsigned long P = 4096;

// Owns the regions through pointers, so growing the vector does not move a region that the tree
// links to. Regions taken out of the tree stay allocated until the set goes.
struct vma_set {
    struct rb_root root = RB_ROOT;
    std::vector<std::unique_ptr<struct vm_area_struct>> owned;

    // Does not insert the region. All of them share one vm_start, as the tree looks only at
    // vm_pgoff and the page count.
    struct vm_area_struct *make(unsigned long pgoff, unsigned long pages)
    {
        owned.push_back(std::make_unique<struct vm_area_struct>());
        struct vm_area_struct *v = owned.back().get();
        v->vm_start = 0x10000000UL;
        v->vm_end = v->vm_start + pages * P;
        v->vm_pgoff = pgoff;
        return v;
    }

    std::vector<struct vm_area_struct *> query(unsigned long first, unsigned long last)
    {
        std::vector<struct vm_area_struct *> out;
        for (auto *v = vma_interval_tree_iter_first(&root, first, last); v;
             v = vma_interval_tree_iter_next(v, first, last))
            out.push_back(v);
        return out;
    }
};

unsigned long last_of(const struct vm_area_struct *v)
{
    return v->vm_pgoff + vma_pages(v) - 1;
}

// The augmented value of every node is the largest end below it.
unsigned long check_subtree(struct rb_node *rb, bool *ok)
{
    if (!rb)
        return 0;
    auto *v = rb_entry(rb, struct vm_area_struct, shared.linear.rb);
    unsigned long m = last_of(v);
    m = std::max(m, check_subtree(rb->rb_left, ok));
    m = std::max(m, check_subtree(rb->rb_right, ok));
    // Compares with the recomputed maximum and returns that, so a wrong stored value does not
    // spread into the checks above it. ok is only ever cleared; the caller sets it to true first.
    if (v->shared.linear.rb_subtree_last != m)
        *ok = false;
    return m;
}

TEST(vma_interval_tree, overlap_table)
{
    vma_set s;
    struct vm_area_struct *a = s.make(0, 10);    // [0, 9]
    struct vm_area_struct *b = s.make(5, 2);     // [5, 6]
    struct vm_area_struct *c = s.make(20, 5);    // [20, 24]
    for (auto *v : {c, a, b})
        vma_interval_tree_insert(v, &s.root);
    // Both ends are inclusive: 10 to 19 falls in the gap between a and c, while 9 to 20 touches
    // the last page of a and the first of c.
    struct {
        unsigned long first, last;
        std::vector<struct vm_area_struct *> want;
    } cases[] = {
        {0, 0, {a}},
        {6, 6, {a, b}},         // a starts before first: still reported, in start order
        {7, 19, {a}},
        {10, 19, {}},
        {9, 20, {a, c}},
        {24, 100, {c}},
        {25, 100, {}},
        {0, ~0UL, {a, b, c}},
    };
    for (auto &cs : cases)
        EXPECT_EQ(s.query(cs.first, cs.last), cs.want) << cs.first << ".." << cs.last;
}

TEST(vma_interval_tree, random_against_a_scan)
{
    // The fixed seed makes the reported round and step useful for repeating a failure.
    std::mt19937 rng(99);
    for (int round = 0; round < 20; round++) {
        vma_set s;
        std::vector<struct vm_area_struct *> live;
        for (int step = 0; step < 200; step++) {
            if (!live.empty() && rng() % 4 == 0) {
                size_t k = rng() % live.size();
                vma_interval_tree_remove(live[k], &s.root);
                live.erase(live.begin() + k);
            } else if (!live.empty() && rng() % 4 == 0) {
                // A fork-style copy placed right after its original, maybe longer.
                struct vm_area_struct *orig = live[rng() % live.size()];
                // The same offset keeps the order valid, and up to 39 extra pages force new maxima
                // up the path.
                struct vm_area_struct *copy = s.make(orig->vm_pgoff, vma_pages(orig) + rng() % 40);
                vma_interval_tree_insert_after(copy, orig, &s.root);
                live.push_back(copy);
            } else {
                struct vm_area_struct *v = s.make(rng() % 200, 1 + rng() % 30);
                vma_interval_tree_insert(v, &s.root);
                live.push_back(v);
            }
            bool ok = true;
            check_subtree(s.root.rb_node, &ok);
            ASSERT_TRUE(ok) << "round " << round << " step " << step;
            unsigned long first = rng() % 250, last = first + rng() % 40;
            std::vector<struct vm_area_struct *> got = s.query(first, last);
            std::vector<struct vm_area_struct *> want;
            for (auto *v : live)
                if (v->vm_pgoff <= last && last_of(v) >= first)
                    want.push_back(v);
            ASSERT_EQ(got.size(), want.size()) << "round " << round << " step " << step;
            // Equal offsets are allowed, so neighbours may tie.
            for (size_t k = 1; k < got.size(); k++)
                ASSERT_LE(got[k - 1]->vm_pgoff, got[k]->vm_pgoff);
            // Compared as sets, because a copy sits right behind its original in the tree but at
            // the end of live. The size check above keeps this call within want.
            ASSERT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin()))
                << "round " << round << " step " << step;
        }
    }
}

TEST(vma_interval_tree, insert_after_is_the_successor)
{
    vma_set s;
    std::vector<struct vm_area_struct *> v;
    for (int k = 0; k < 16; k++) {
        v.push_back(s.make(7, 3));
        vma_interval_tree_insert(v.back(), &s.root);
    }
    struct vm_area_struct *copy = s.make(7, 3);
    // All 16 ranges are equal, so only the position tells them apart; a plain insert would put the
    // copy behind v[15].
    vma_interval_tree_insert_after(copy, v[5], &s.root);
    struct rb_node *next = rb_next(&v[5]->shared.linear.rb);
    EXPECT_EQ(next, &copy->shared.linear.rb);
}

// Chain entries take their range from their region, also after the
// region changed while out of the tree.
TEST(anon_vma_interval_tree, ranges_follow_the_region)
{
    vma_set s;
    // The ranges are [0, 3], [10, 13] and [2, 21]; s only owns these regions, its own tree stays
    // empty.
    struct vm_area_struct *r[3] = {s.make(0, 4), s.make(10, 4), s.make(2, 20)};
    struct anon_vma_chain c[3] = {};
    struct rb_root root = RB_ROOT;
    for (int k = 0; k < 3; k++) {
        c[k].vma = r[k];
        anon_vma_interval_tree_insert(&c[k], &root);
    }
    auto query = [&](unsigned long first, unsigned long last) {
        std::vector<struct anon_vma_chain *> out;
        for (auto *a = anon_vma_interval_tree_iter_first(&root, first, last); a;
             a = anon_vma_interval_tree_iter_next(a, first, last))
            out.push_back(a);
        return out;
    };
    EXPECT_EQ(query(3, 3), (std::vector<struct anon_vma_chain *>{&c[0], &c[2]}));
    EXPECT_EQ(query(22, 30), (std::vector<struct anon_vma_chain *>{}));
    EXPECT_EQ(query(21, 21), (std::vector<struct anon_vma_chain *>{&c[2]}));
    // The region grows down (stack growth): out, change, back in.
    anon_vma_interval_tree_remove(&c[1], &root);
    r[1]->vm_pgoff = 30;
    // 4 + 8 pages from offset 30 give [30, 41].
    r[1]->vm_end += 8 * P;
    anon_vma_interval_tree_insert(&c[1], &root);
    EXPECT_EQ(query(40, 41), (std::vector<struct anon_vma_chain *>{&c[1]}));
    EXPECT_EQ(query(10, 13), (std::vector<struct anon_vma_chain *>{&c[2]}));
}

} // namespace
