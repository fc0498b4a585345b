/*
 * Runs the radix tree through random and hand-picked operations and compares it with a reference
 * model built from plain standard containers. In the random runs an operation goes to the tree
 * and, where it changes something, to the model; its result is compared, and then check_tree walks
 * the nodes directly and matches contents, parents, counts and tag bits with the model. model_gang
 * and model_iterate work out from the model alone what the bulk readers should return. The tests
 * with fixed indices pin down heights, the two ends of the index space and where contiguous walks
 * stop. Each test calls init_once first and builds its own root, so tests can run singly or in any
 * order.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <tovra/radix-tree.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

using model_t = std::map<unsigned long, void *>;

// An index may be in a tag set only while it is also in items. Deleting therefore erases it from
// the tag sets too, and tagging skips absent indices; check_tree relies on this when it takes a
// non-empty tag set to mean a tagged root.
struct model {
    model_t items;
    std::set<unsigned long> tags[RADIX_TREE_MAX_TAGS];
};

void init_once()
{
    // Function-local static, so it lasts for the whole process: later tests find it set and do not
    // run radix_tree_init again.
    static bool done;
    if (!done) {
        radix_tree_init();
        done = true;
    }
}

// Tells a marked node pointer from an item stored directly in the root. It works only because
// make_item leaves bit 0 of its items clear.
bool is_node(void *p) { return (unsigned long)p & RADIX_TREE_INDIRECT_PTR; }
// Clears the mark in bit 0. The result may be dereferenced only when is_node held for p; child
// pointers inside nodes are used without this step.
struct radix_tree_node *node_of(void *p)
{
    return (struct radix_tree_node *)((unsigned long)p & ~1UL);
}

// Walks the whole tree and checks heights, parents, counts and that every
// tag bit is exactly the summary of what lies below. Collects the items.
// Nodes left empty by a failed insertion are allowed only if asked.
void check_node(struct radix_tree_node *node, unsigned height, struct radix_tree_node *parent,
                unsigned long base, bool allow_empty, model_t &seen, bool below_tag[3])
{
    // Heights count down to 1 at the leaves. A failed ASSERT returns from this call only, so
    // callers have to test HasFatalFailure before they go on.
    ASSERT_EQ(node->height, height);
    ASSERT_EQ(node->parent, parent);
    unsigned count = 0;
    for (int t = 0; t < 3; t++)
        below_tag[t] = false;
    // Number of index bits resolved below this level. With six bits a level, slot 3 of a height 2
    // node with base 0 covers indices from 3 << 6 = 192, while at height 1 the shift is 0 and
    // slots map to single indices.
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        void *s = node->slots[i];
        bool child_tag[3] = {false, false, false};
        if (s) {
            count++;
            unsigned long idx = base + ((unsigned long)i << shift);
            if (height == 1) {
                // At height 1 the slots hold items, whose bit 0 is clear, so a marked pointer here
                // cannot be an item.
                EXPECT_FALSE(is_node(s)) << "retry mark left in a live slot";
                seen[idx] = s;
                // A leaf has nothing beneath it to derive tags from, so its own bits are taken as
                // the truth and passed up. Whether they are the right bits for the item is settled
                // in check_tree through radix_tree_tag_get.
                for (int t = 0; t < 3; t++)
                    child_tag[t] = test_bit(i, node->tags[t]);
            } else {
                check_node((struct radix_tree_node *)s, height - 1, node, idx, allow_empty, seen,
                           child_tag);
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
        // For an empty slot child_tag stays false, so a tag bit left behind by a removed item
        // fails here. For an inner slot the bit has to equal the OR of the child's bits, neither
        // missing nor stale.
        for (int t = 0; t < 3; t++) {
            EXPECT_EQ(test_bit(i, node->tags[t]), child_tag[t])
                << "tag " << t << " slot " << i << " height " << height << " base " << base;
            below_tag[t] |= child_tag[t];
        }
    }
    EXPECT_EQ(node->count, count);
    if (!allow_empty) {
        EXPECT_NE(count, 0u) << "empty node left in the tree";
    }
}

void check_tree(struct radix_tree_root *root, const model &m, bool allow_empty = false)
{
    model_t seen;
    bool tag_below[3] = {false, false, false};
    void *top = root->rnode;
    // The root has three forms: a marked node, a bare item that can only be index 0, or null. With
    // null, seen stays empty and the comparison below demands an empty model.
    if (is_node(top)) {
        ASSERT_GT(root->height, 0u);
        check_node(node_of(top), root->height, nullptr, 0, allow_empty, seen, tag_below);
        if (testing::Test::HasFatalFailure())
            return;
    } else if (top) {
        ASSERT_EQ(root->height, 0u);
        seen[0] = top;
        // A bare item has no node to carry tag bits, so this takes the model's answer for index 0.
        // The tree's own tags are still tested by the two radix_tree_tagged and radix_tree_tag_get
        // checks below.
        for (int t = 0; t < 3; t++)
            tag_below[t] = m.tags[t].count(0);
    }
    // Compares indices and item pointers in one go, so a lost, extra or misplaced item shows up
    // alike. It is fatal because the tag checks below make sense only for matching contents.
    ASSERT_EQ(seen, m.items);
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(radix_tree_tagged(root, t) != 0, !m.tags[t].empty()) << "tag " << t;
        EXPECT_EQ(tag_below[t], !m.tags[t].empty()) << "tag " << t;
    }
    // Tag bits per item, through the reader interface.
    for (auto &kv : m.items)
        for (int t = 0; t < 3; t++)
            ASSERT_EQ(radix_tree_tag_get(root, kv.first, t), (int)m.tags[t].count(kv.first))
                << "index " << kv.first << " tag " << t;
}

// Indices drawn to hit every level and both ends of the index space.
unsigned long random_index(std::mt19937 &rng)
{
    // The ranges straddle node borders: 70 passes the first leaf's 64 slots, 262100 to 262299
    // passes 64 * 64 * 64 = 262144, and the shifted case gives small multiples of 64, 4096 and so
    // on, the first index of a subtree.
    switch (rng() % 6) {
    case 0: return rng() % 70;
    case 1: return rng() % 5000;
    case 2: return 0xffffffffUL - rng() % 130;
    case 3: return (rng() % 8) << (6 * (1 + rng() % 5));
    case 4: return rng();
    default: return 262100 + rng() % 200;
    }
}

// Reference answer of a gang lookup.
std::vector<void *> model_gang(const model &m, unsigned long first, unsigned max, int tag)
{
    // A negative tag means no filter. Otherwise untagged items are skipped and do not count
    // towards max.
    std::vector<void *> out;
    for (auto it = m.items.lower_bound(first); it != m.items.end() && out.size() < max; ++it)
        if (tag < 0 || m.tags[tag].count(it->first))
            out.push_back(it->second);
    return out;
}

// Iteration through the chunk interface with any flags.
std::vector<unsigned long> iterate(struct radix_tree_root *root, unsigned long start, unsigned flags)
{
    std::vector<unsigned long> out;
    struct radix_tree_iter iter;
    void **slot;
    // The outer loop moves from chunk to chunk and the inner one through the slots of a chunk. The
    // same flags go to both, since both take part in skipping or stopping.
    radix_tree_for_each_chunk(slot, root, &iter, start, flags) {
        radix_tree_for_each_chunk_slot(slot, &iter, flags) {
            EXPECT_NE(*slot, nullptr);
            out.push_back(iter.index);
            // Stops a walk that never ends. The models here hold far fewer items, so a result cut
            // off at this size cannot equal the expected one.
            if (out.size() > 100000)
                return out;
        }
    }
    return out;
}

std::vector<unsigned long> model_iterate(const model &m, unsigned long start, unsigned flags)
{
    std::vector<unsigned long> out;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;
    bool contig = flags & RADIX_TREE_ITER_CONTIG;
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    // The next index a contiguous walk may accept. It begins at start, so a hole at start itself
    // gives an empty result: from 41 with the next item at 64, the loop breaks at once.
    unsigned long expect = start;
    for (auto it = m.items.lower_bound(start); it != m.items.end(); ++it) {
        bool has = !tagged || m.tags[tag].count(it->first);
        if (contig && (it->first != expect || !has))
            break;
        if (has)
            out.push_back(it->first);
        expect = it->first + 1;
    }
    return out;
}

// Adding 1 keeps the pointer non-null and the shift leaves bit 0 clear. Serial 0 gives (1 << 2) |
// 2 = 6 and serial 1 gives 8, so the value 4 is never made, which the failed search in random_ops
// counts on.
void *make_item(unsigned serial)
{
    // Some exceptional entries (bit 1) among plain pointers.
    return (void *)(uintptr_t)(((serial + 1) << 2) | (serial % 7 == 0 ? 2 : 0));
}

// allow_empty: a failed insertion may have left empty nodes behind.
void random_ops(struct radix_tree_root *root, model &m, std::mt19937 &rng, int steps,
                bool inject_failures, bool allow_empty)
{
    // Shared by all calls, so a second run on the same tree does not reuse the pointers of items
    // still in it. radix_tree_locate_item finds an item by its pointer and needs them distinct to
    // give one answer.
    static unsigned serial;
    for (int step = 0; step < steps; step++) {
        int op = rng() % 16;
        unsigned long index = random_index(rng);
        if (!m.items.empty() && rng() % 2) {
            // Often act on an existing item.
            auto it = m.items.begin();
            std::advance(it, rng() % m.items.size());
            index = it->first;
        }
        // Taken before the operation changes anything. It also guards the uses of m.items[index],
        // which would add a null entry to the model for an absent index.
        bool present = m.items.count(index);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " index " << index);
        switch (op) {
        case 0: case 1: case 2: case 3: case 4: {
            void *item = make_item(serial++);
            if (inject_failures)
                host_alloc_fail_countdown = rng() % 4;
            int err = radix_tree_insert(root, index, item);
            // Switched off straight after the insertion, so that the injected failure cannot reach
            // the other operations.
            host_alloc_fail_countdown = -1;
            // An occupied index has to report -EEXIST even with failures being injected, and the
            // model keeps the old item.
            if (present) {
                EXPECT_EQ(err, -EEXIST);
            } else if (err == 0) {
                m.items[index] = item;
            } else {
                // On failure the model is left alone, so check_tree at the end of the step proves
                // that the failed insertion changed no item or tag.
                EXPECT_TRUE(inject_failures);
                EXPECT_EQ(err, -ENOMEM);
            }
            break;
        }
        case 5: case 6: case 7: {
            void *want = present ? m.items[index] : nullptr;
            EXPECT_EQ(radix_tree_delete(root, index), want);
            m.items.erase(index);
            // Tags go with the item: if the index is filled again later, the new item has to start
            // untagged.
            for (auto &t : m.tags)
                t.erase(index);
            break;
        }
        case 8: case 9: {
            unsigned tag = rng() % 3;
            if (present) {
                EXPECT_EQ(radix_tree_tag_set(root, index, tag), m.items[index]);
                m.tags[tag].insert(index);
            }
            break;
        }
        case 10: {
            unsigned tag = rng() % 3;
            // The item is returned whenever it is present, whether or not the tag was set; null
            // means only that the index is empty.
            void *want = present ? m.items[index] : nullptr;
            EXPECT_EQ(radix_tree_tag_clear(root, index, tag), want);
            m.tags[tag].erase(index);
            break;
        }
        case 11: {
            unsigned max = 1 + rng() % 80;
            // Gives -1 to 2, where -1 selects the lookup without a tag.
            int tag = (int)(rng() % 4) - 1;
            std::vector<void *> got(max);
            unsigned n = tag < 0 ? radix_tree_gang_lookup(root, got.data(), index, max)
                                 : radix_tree_gang_lookup_tag(root, got.data(), index, max, tag);
            // Cut to the returned number, so the comparison covers count and order as well as the
            // items.
            got.resize(n);
            EXPECT_EQ(got, model_gang(m, index, max, tag)) << "tag " << tag;
            if (tag < 0) {
                std::vector<void **> slots(max);
                std::vector<unsigned long> idx(max);
                n = radix_tree_gang_lookup_slot(root, slots.data(), idx.data(), index, max);
                auto it = m.items.lower_bound(index);
                for (unsigned i = 0; i < n; i++, ++it) {
                    ASSERT_NE(it, m.items.end());
                    EXPECT_EQ(idx[i], it->first);
                    EXPECT_EQ(*slots[i], it->second);
                    // Both interfaces have to give the address of the same slot, not merely equal
                    // contents.
                    EXPECT_EQ(radix_tree_lookup_slot(root, it->first), slots[i]);
                }
            }
            break;
        }
        case 12: {
            // One walk in four is untagged. In the others the tag number sits in the low bits of
            // flags, where model_iterate reads it back through the mask.
            unsigned flags = rng() % 4 == 0 ? 0 : (RADIX_TREE_ITER_TAGGED | (rng() % 3));
            if (rng() % 2)
                flags |= RADIX_TREE_ITER_CONTIG;
            EXPECT_EQ(iterate(root, index, flags), model_iterate(m, index, flags))
                << "flags " << std::hex << flags;
            break;
        }
        case 13: {
            unsigned iftag = rng() % 3, settag = rng() % 3;
            unsigned long last = index + rng() % 20000;
            // index + up to 19999 can wrap near the top of the index space; the range then runs to
            // the last index.
            if (last < index)
                last = ~0UL;
            unsigned long nr = 1 + rng() % 40, first = index;
            // first goes in as the start and comes back as the place to resume, with 0 standing
            // for a wrap past the last index. Starting at 100 and resuming at 151 with last at 200
            // means that 100 to 150 were handled, and the model is tagged over just that stretch.
            unsigned long n = radix_tree_range_tag_if_tagged(root, &first, last, nr, iftag, settag);
            // Everything carrying iftag in [index, resume) got settag.
            unsigned long end = first == 0 ? ~0UL : std::min(first - 1, last);
            unsigned long count = 0;
            if (end >= index)
                for (auto it = m.items.lower_bound(index); it != m.items.end() && it->first <= end; ++it)
                    if (m.tags[iftag].count(it->first)) {
                        m.tags[settag].insert(it->first);
                        count++;
                    }
            EXPECT_EQ(n, count) << "first " << index << " last " << last << " resume " << first;
            EXPECT_LE(n, nr);
            // Fewer than nr tagged means the limit did not stop the call, so it must have passed
            // either last or the highest item.
            if (n < nr && first != 0) {
                EXPECT_GT(first, std::min(last, m.items.empty() ? 0 : m.items.rbegin()->first));
            }
            break;
        }
        case 14: {
            unsigned long scan = rng() % 5;
            unsigned long want = index;
            // At most scan steps are taken, so the answer may be an occupied index: with 5, 6 and
            // 7 present, a scan of 2 from 5 gives 7. A scan of 0 gives index itself, and wrapping
            // to 0 ends the search.
            for (unsigned long i = 0; i < scan && m.items.count(want); i++)
                if (++want == 0)
                    break;
            EXPECT_EQ(radix_tree_next_hole(root, index, scan), want);
            want = index;
            // The same search downwards; stepping below 0 gives ~0UL and ends it.
            for (unsigned long i = 0; i < scan && m.items.count(want); i++)
                if (--want == ~0UL)
                    break;
            EXPECT_EQ(radix_tree_prev_hole(root, index, scan), want);
            break;
        }
        default: {
            EXPECT_EQ(radix_tree_lookup(root, index), present ? m.items[index] : nullptr);
            if (present) {
                EXPECT_EQ(radix_tree_locate_item(root, m.items[index]), index);
            }
            EXPECT_EQ(radix_tree_locate_item(root, (void *)0x4), ~0UL);
            break;
        }
        }
        check_tree(root, m, allow_empty);
        // Stops at the first bad step, since tree and model may differ from there on and later
        // reports would only repeat it.
        if (testing::Test::HasFailure())
            return;
    }
}

} // namespace

TEST(radix_tree, random_model)
{
    init_once();
    // A fixed seed makes the sequence, and so a failing step number, repeatable.
    std::mt19937 rng(21);
    RADIX_TREE(root, GFP_KERNEL);
    model m;
    random_ops(&root, m, rng, 5000, false, false);
    // Emptying the tree brings it back to its first state.
    for (auto &kv : model_t(m.items))
        EXPECT_EQ(radix_tree_delete(&root, kv.first), kv.second);
    EXPECT_EQ(root.height, 0u);
    EXPECT_EQ(root.rnode, nullptr);
    // Nothing that tagging or other operations may have put in gfp_mask can remain once the tree
    // is empty.
    EXPECT_EQ(root.gfp_mask, GFP_KERNEL);
}

TEST(radix_tree, allocation_failure_leaves_tree_usable)
{
    init_once();
    std::mt19937 rng(22);
    RADIX_TREE(root, GFP_KERNEL);
    model m;
    // Empty nodes left by this run may still be there in the next one, so allow_empty stays true
    // for both even though the second injects no failures.
    random_ops(&root, m, rng, 3000, true, true);
    // Without failures the same tree goes on working.
    random_ops(&root, m, rng, 1000, false, true);
    for (auto &kv : model_t(m.items))
        EXPECT_EQ(radix_tree_delete(&root, kv.first), kv.second);
    EXPECT_EQ(radix_tree_lookup(&root, 0), nullptr);
}

TEST(radix_tree, grows_and_shrinks_at_the_top)
{
    init_once();
    RADIX_TREE(root, GFP_KERNEL);
    void *a = make_item(1), *b = make_item(2), *c = make_item(3);
    // Each index is the first here to need its height: 1 no longer fits in the bare root, 64 lies
    // past a single node's 0 to 63, and 0xffffffff has 32 bits, which takes six levels as five
    // cover only 30.
    struct {
        unsigned long index;
        void *item;
        unsigned height;
    } steps[] = {
        {0, a, 0},              // a single item lives in rnode itself
        {1, b, 1},
        {64, c, 2},
        {0xffffffffUL, make_item(4), 6},
    };
    for (auto &s : steps) {
        ASSERT_EQ(radix_tree_insert(&root, s.index, s.item), 0) << s.index;
        EXPECT_EQ(root.height, s.height) << s.index;
    }
    EXPECT_EQ(radix_tree_insert(&root, 64, a), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 64), c);

    radix_tree_tag_set(&root, 1, 1);
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_clear(&root, 1, 1), b);
    EXPECT_FALSE(radix_tree_tagged(&root, 1));

    radix_tree_delete(&root, 0xffffffffUL);
    // Removing one item drops four levels at once, as 64 is now the highest index and needs just
    // two.
    EXPECT_EQ(root.height, 2u);
    radix_tree_delete(&root, 64);
    radix_tree_delete(&root, 1);
    EXPECT_EQ(root.height, 0u);
    // With only index 0 left the item moves back into the root unmarked, so its slot is the rnode
    // field itself.
    EXPECT_EQ((void *)root.rnode, a);
    EXPECT_EQ(radix_tree_lookup_slot(&root, 0), (void **)&root.rnode);
    EXPECT_EQ(radix_tree_delete(&root, 0), a);
    EXPECT_EQ(root.rnode, nullptr);
}

TEST(radix_tree, edges_of_the_index_space)
{
    init_once();
    RADIX_TREE(root, GFP_KERNEL);
    void *top = make_item(8), *zero = make_item(9);
    ASSERT_EQ(radix_tree_insert(&root, 0xffffffffUL, top), 0);
    ASSERT_EQ(radix_tree_insert(&root, 0, zero), 0);
    void *res[4];
    // No wrap to index 0 past the end.
    EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0xffffffffUL, 4), 1u);
    EXPECT_EQ(res[0], top);
    // Index 0 is occupied at this point, so the 0 returned here reports the wrap and not a hole.
    // The downward search below likewise returns the occupied last index.
    EXPECT_EQ(radix_tree_next_hole(&root, 0xffffffffUL, 2), 0u);
    EXPECT_EQ(radix_tree_prev_hole(&root, 0, 2), 0xffffffffUL);
    EXPECT_EQ(radix_tree_locate_item(&root, top), 0xffffffffUL);
    EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0, 0), 0u);
    radix_tree_delete(&root, 0);
    radix_tree_delete(&root, 0xffffffffUL);
}

TEST(radix_tree, contiguous_walks_stop_at_the_first_hole)
{
    init_once();
    RADIX_TREE(root, GFP_KERNEL);
    model m;
    // 0-5 tagged, 6 present but untagged, 8-40 tagged, 64-70 tagged.
    auto add = [&](unsigned long i, bool tag) {
        m.items[i] = make_item(i);
        ASSERT_EQ(radix_tree_insert(&root, i, m.items[i]), 0);
        if (tag) {
            radix_tree_tag_set(&root, i, 0);
            m.tags[0].insert(i);
        }
    };
    // Leaves holes at 7 and at 41 to 63, the latter reaching up to the end of the first leaf, so
    // that 64 starts a new node.
    for (unsigned long i = 0; i <= 70; i++)
        if (i <= 6 || (i >= 8 && i <= 40) || i >= 64)
            add(i, i != 6);
    const unsigned tagged_contig = RADIX_TREE_ITER_TAGGED | RADIX_TREE_ITER_CONTIG;
    // By the model, the tagged contiguous walks give 0-5, 8-40, 30-40 and nothing from 6. The
    // plain contiguous ones give 0-6, 9-40 and nothing from 41, while the tagged walk from 3 jumps
    // the gaps: 3-5, 8-40, 64-70.
    struct {
        unsigned long start;
        unsigned flags;
    } cases[] = {
        {0, tagged_contig}, {8, tagged_contig}, {30, tagged_contig}, {6, tagged_contig},
        {0, RADIX_TREE_ITER_CONTIG}, {9, RADIX_TREE_ITER_CONTIG}, {41, RADIX_TREE_ITER_CONTIG},
        {3, RADIX_TREE_ITER_TAGGED}, {0, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(iterate(&root, c.start, c.flags), model_iterate(m, c.start, c.flags))
            << "start " << c.start << " flags " << std::hex << c.flags;
    for (auto &kv : model_t(m.items))
        radix_tree_delete(&root, kv.first);

    // A tagged walk from 0 whose first untagged slot is 1 ends there; it
    // must not start over at 0.
    model small;
    RADIX_TREE(root2, GFP_KERNEL);
    for (unsigned long i = 0; i <= 2; i++) {
        small.items[i] = make_item(i);
        ASSERT_EQ(radix_tree_insert(&root2, i, small.items[i]), 0);
        if (i != 1) {
            radix_tree_tag_set(&root2, i, 0);
            small.tags[0].insert(i);
        }
    }
    // The expected result is index 0 alone: 1 is present but untagged, so 2 must not be reached
    // although it is tagged.
    EXPECT_EQ(iterate(&root2, 0, tagged_contig), model_iterate(small, 0, tagged_contig));
    for (unsigned long i = 0; i <= 2; i++)
        radix_tree_delete(&root2, i);
}
