#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "host_doubles.h"
#include <tovra/idr.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

namespace {

void *tag(int id) { return (void *)(uintptr_t)(((unsigned)id << 1) | 1); }

class IdrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        idr_init_cache();
        idr_init(&idr);
        host_alloc_fail_countdown = -1;
        host_warn_count = 0;
    }
    void TearDown() override
    {
        host_alloc_fail_countdown = -1;
        idr_destroy(&idr);
    }

    // The whole content, through both walks, against the model.
    void expect_contents(const std::map<int, void *> &model)
    {
        std::vector<std::pair<int, void *>> walked, stepped;
        idr_for_each(&idr, [](int id, void *p, void *data) {
            ((std::vector<std::pair<int, void *>> *)data)->push_back({ id, p });
            return 0;
        }, &walked);
        int id = 0;
        while (void *p = idr_get_next(&idr, &id)) {
            stepped.push_back({ id, p });
            if (id == INT_MAX)
                break;
            id++;
        }
        std::vector<std::pair<int, void *>> want(model.begin(), model.end());
        ASSERT_EQ(walked, want);
        ASSERT_EQ(stepped, want);
        if (model.empty()) {
            EXPECT_EQ(idr.layers, 0);
            EXPECT_EQ(idr.top, nullptr);
        }
    }

    struct idr idr;
};

// Lowest free ID of the model in [start, end].
int model_lowest_free(const std::map<int, void *> &m, long long start, long long last)
{
    long long id = start;
    for (auto it = m.lower_bound((int)start); it != m.end() && it->first == id; ++it)
        id++;
    return id <= last ? (int)id : -ENOSPC;
}

} // namespace

TEST_F(IdrTest, first_allocations_and_growth)
{
    EXPECT_EQ(idr_alloc(&idr, tag(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr.layers, 1);
    idr_remove(&idr, 0);
    EXPECT_EQ(idr.layers, 0);

    EXPECT_EQ(idr_alloc(&idr, tag(256), 256, 0, GFP_KERNEL), 256);
    EXPECT_EQ(idr.layers, 2);
    EXPECT_EQ(idr_find(&idr, 256), tag(256));
    EXPECT_EQ(idr_find(&idr, 257), nullptr);
    EXPECT_EQ(idr_find(&idr, 1 << 16), nullptr);  // above the tree's range
    EXPECT_EQ(idr_find(&idr, -1), nullptr);

    EXPECT_EQ(idr_alloc(&idr, tag(INT_MAX), INT_MAX, 0, GFP_KERNEL), INT_MAX);
    EXPECT_EQ(idr.layers, 4);
    EXPECT_EQ(idr_find(&idr, INT_MAX), tag(INT_MAX));
    EXPECT_EQ(idr_find(&idr, 256), tag(256));
    idr_remove(&idr, INT_MAX);
    EXPECT_EQ(idr_find(&idr, 256), tag(256));

    EXPECT_EQ(idr_alloc(&idr, nullptr, -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(host_warn_count, 1);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 5, 5, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 9, 3, GFP_KERNEL), -ENOSPC);
}

TEST_F(IdrTest, full_leaf_is_skipped)
{
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(idr_alloc(&idr, tag(i), 0, 0, GFP_KERNEL), i);
    EXPECT_EQ(idr.layers, 1);
    EXPECT_EQ(idr_alloc(&idr, tag(256), 0, 0, GFP_KERNEL), 256);
    EXPECT_EQ(idr.layers, 2);
    EXPECT_TRUE(test_bit(0, idr.top->bitmap));  // the full leaf is marked in the new top
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 256, GFP_KERNEL), -ENOSPC);
    for (int i = 257; i < 512; i++)
        ASSERT_EQ(idr_alloc(&idr, tag(i), 0, 0, GFP_KERNEL), i);
    EXPECT_TRUE(test_bit(1, idr.top->bitmap));  // filling a leaf marks it in its parent
    idr_remove(&idr, 17);
    EXPECT_FALSE(test_bit(0, idr.top->bitmap));
    EXPECT_EQ(idr_alloc(&idr, tag(17), 0, 0, GFP_KERNEL), 17);
}

TEST_F(IdrTest, top_of_the_id_space)
{
    const int base = INT_MAX - 255;  // the last leaf
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(idr_alloc(&idr, tag(base + i), base, 0, GFP_KERNEL), base + i);
    EXPECT_EQ(idr_alloc(&idr, nullptr, base, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, nullptr, INT_MAX, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, tag(3), 3, 0, GFP_KERNEL), 3);
    idr_remove(&idr, base + 100);
    EXPECT_EQ(idr_alloc(&idr, tag(base + 100), base, 0, GFP_KERNEL), base + 100);

    // The cursor passes 2^31 - 1 and wraps to the start.
    idr.cur = INT_MAX;
    idr_remove(&idr, INT_MAX);
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(INT_MAX), 0, 0, GFP_KERNEL), INT_MAX);
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(1), 0, 0, GFP_KERNEL), 1);

    int id = base - 5;
    EXPECT_EQ(idr_get_next(&idr, &id), tag(base));
    EXPECT_EQ(id, base);
}

TEST_F(IdrTest, cyclic_cursor_and_wrap)
{
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(idr_alloc_cyclic(&idr, tag(i), 0, 10, GFP_KERNEL), i);
    idr_remove(&idr, 3);
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(6), 0, 10, GFP_KERNEL), 6);  // 3 is free but behind
    for (int i = 7; i < 10; i++)
        ASSERT_EQ(idr_alloc_cyclic(&idr, tag(i), 0, 10, GFP_KERNEL), i);
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(3), 0, 10, GFP_KERNEL), 3);  // wrapped
    EXPECT_EQ(idr.cur, 4);
    EXPECT_EQ(idr_alloc_cyclic(&idr, nullptr, 0, 10, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr.cur, 4);
    // A start above the cursor wins.
    EXPECT_EQ(idr_alloc_cyclic(&idr, tag(500), 500, 0, GFP_KERNEL), 500);
}

TEST_F(IdrTest, replace_remove_and_walks)
{
    EXPECT_EQ(PTR_ERR(idr_replace(&idr, tag(1), 0)), -EINVAL);  // empty tree
    for (int id : { 2, 7, 300, 70000 })
        ASSERT_EQ(idr_alloc(&idr, tag(id), id, 0, GFP_KERNEL), id);
    EXPECT_EQ(idr_replace(&idr, tag(1000), 7), tag(7));
    EXPECT_EQ(idr_find(&idr, 7), tag(1000));
    EXPECT_EQ(PTR_ERR(idr_replace(&idr, tag(1), 8)), -ENOENT);
    EXPECT_EQ(PTR_ERR(idr_replace(&idr, tag(1), 1 << 30)), -EINVAL);
    EXPECT_EQ(PTR_ERR(idr_replace(&idr, tag(1), -4)), -EINVAL);

    idr_remove(&idr, 300);
    EXPECT_EQ(host_warn_count, 0);
    idr_remove(&idr, 300);
    EXPECT_EQ(host_warn_count, 1);
    idr_remove(&idr, -3);  // ignored
    EXPECT_EQ(host_warn_count, 1);
    // An ID above the tree's range must not hit the ID with the same low bits.
    int layers = idr.layers;
    idr_remove(&idr, 2 + (1 << (8 * layers)));
    EXPECT_EQ(host_warn_count, 2);
    EXPECT_EQ(idr_find(&idr, 2), tag(2));

    // A non-zero return stops the walk and is passed back.
    std::vector<int> seen;
    int ret = idr_for_each(&idr, [](int id, void *, void *data) {
        ((std::vector<int> *)data)->push_back(id);
        return id == 7 ? 42 : 0;
    }, &seen);
    EXPECT_EQ(ret, 42);
    EXPECT_EQ(seen, (std::vector<int>{ 2, 7 }));

    // Unaligned starts in missing subtrees.
    int id = 8;
    EXPECT_EQ(idr_get_next(&idr, &id), tag(70000));
    EXPECT_EQ(id, 70000);
    id = 70001;
    EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
    id = -5;
    EXPECT_EQ(idr_get_next(&idr, &id), nullptr);

    // The tree shrinks at the top when only slot 0 is left.
    idr_remove(&idr, 70000);
    EXPECT_EQ(idr.layers, 2);
    idr_remove(&idr, 2);
    idr_remove(&idr, 7);
    EXPECT_EQ(idr.layers, 0);
    EXPECT_EQ(idr.hint, nullptr);
    EXPECT_EQ(idr_find(&idr, 7), nullptr);
}

// Random allocations, cyclic allocations, removals and replacements against
// a map, over three regions of the ID space so that the tree grows and
// shrinks through every height.
TEST_F(IdrTest, randomized_against_model)
{
    std::mt19937 rng(12345);
    std::map<int, void *> model;
    int cur = 0;
    const long long regions[] = { 0, 65536 - 300, (1LL << 24) - 200, INT_MAX - 700LL };
    for (int step = 0; step < 6000; step++) {
        long long base = regions[rng() % 4];
        long long start = base + rng() % 600;
        if (start > INT_MAX)
            start = INT_MAX;
        int op = rng() % 10;
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " start " +
                     std::to_string(start));
        if (op < 4) {
            long long end = rng() % 3 == 0 ? 0 : start + rng() % 50;
            long long last = end > 0 ? end - 1 : INT_MAX;
            int want = model_lowest_free(model, start, last);
            void *p = tag((int)start);
            int got = idr_alloc(&idr, p, (int)start, (int)end, GFP_KERNEL);
            ASSERT_EQ(got, want);
            if (got >= 0)
                model[got] = p;
        } else if (op < 5) {
            long long end = rng() % 2 ? 0 : start + rng() % 200;
            long long last = end > 0 ? end - 1 : INT_MAX;
            long long from = start > cur ? start : cur;
            int want = from <= last ? model_lowest_free(model, from, last) : -ENOSPC;
            if (want == -ENOSPC)
                want = model_lowest_free(model, start, last);
            void *p = tag(step);
            int got = idr_alloc_cyclic(&idr, p, (int)start, (int)end, GFP_KERNEL);
            ASSERT_EQ(got, want);
            if (got >= 0) {
                model[got] = p;
                cur = (int)((unsigned)got + 1);
            }
        } else if (op < 8 && !model.empty()) {
            auto it = model.lower_bound((int)start);
            if (it == model.end())
                it = model.begin();
            idr_remove(&idr, it->first);
            model.erase(it);
        } else if (op < 9 && !model.empty()) {
            auto it = model.lower_bound((int)start);
            if (it == model.end())
                it = std::prev(it);
            void *p = tag(step);
            ASSERT_EQ(idr_replace(&idr, p, it->first), it->second);
            it->second = p;
        } else {
            int warns = host_warn_count;
            bool present = model.count((int)start);
            if (!present)
                idr_remove(&idr, (int)start);
            EXPECT_EQ(host_warn_count, warns + (present ? 0 : 1));
        }
        for (int probe : { (int)start, (int)start + 1, (int)base })
            ASSERT_EQ(idr_find(&idr, probe), model.count(probe) ? model[probe] : nullptr) << probe;
        ASSERT_NO_FATAL_FAILURE(expect_contents(model));
        // Now and then empty it completely: the tree must collapse.
        if (step % 1500 == 1499) {
            for (auto &kv : model)
                idr_remove(&idr, kv.first);
            model.clear();
            ASSERT_NO_FATAL_FAILURE(expect_contents(model));
        }
    }
}

// Every allocation that fails midway leaves the tree as it was and usable.
TEST_F(IdrTest, allocation_failure_leaves_tree_intact)
{
    std::map<int, void *> model;
    for (int id : { 1, 300, 5000 }) {
        ASSERT_EQ(idr_alloc(&idr, tag(id), id, 0, GFP_KERNEL), id);
        model[id] = tag(id);
    }
    const int targets[] = { 1 << 24, 70000, 2, INT_MAX };
    for (int target : targets) {
        for (int fail_after = 0;; fail_after++) {
            host_alloc_fail_countdown = fail_after;
            int got = idr_alloc(&idr, tag(target), target, 0, GFP_KERNEL);
            host_alloc_fail_countdown = -1;
            if (got == -ENOMEM) {
                ASSERT_NO_FATAL_FAILURE(expect_contents(model));
                continue;
            }
            ASSERT_EQ(got, target) << "fail_after " << fail_after;
            model[target] = tag(target);
            ASSERT_NO_FATAL_FAILURE(expect_contents(model));
            break;
        }
    }
    for (auto &kv : model)
        idr_remove(&idr, kv.first);
    model.clear();
    ASSERT_NO_FATAL_FAILURE(expect_contents(model));
}

TEST_F(IdrTest, preload_serves_allocations_when_memory_is_short)
{
    idr_preload(GFP_KERNEL);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(idr_alloc(&idr, tag(1 << 24), 1 << 24, 0, GFP_NOWAIT), 1 << 24);
    EXPECT_EQ(idr_alloc(&idr, tag(5), 5, 0, GFP_NOWAIT), 5);
    host_alloc_fail_countdown = -1;
    idr_preload_end();
    EXPECT_EQ(idr_find(&idr, 1 << 24), tag(1 << 24));

    // Nested preloads pair up.
    idr_preload(GFP_KERNEL);
    idr_preload(GFP_KERNEL);
    idr_preload_end();
    idr_preload_end();
}

// In interrupt context the preload cache is not used, but the second
// allocation, the one that may report its failure, still is.
TEST_F(IdrTest, interrupt_context_gets_the_second_allocation)
{
    __preempt_count_add(HARDIRQ_OFFSET);
    host_alloc_fail_next = 1;
    int got = idr_alloc(&idr, tag(7), 7, 0, GFP_ATOMIC);
    host_alloc_fail_next = 0;
    __preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(idr_find(&idr, 7), tag(7));
}

TEST_F(IdrTest, old_interface_takes_layers_only_from_spare_list)
{
    int id = -1;
    EXPECT_EQ(__idr_get_new_above(&idr, tag(1), 0, &id), -EAGAIN);
    ASSERT_EQ(__idr_pre_get(&idr, GFP_KERNEL), 1);
    EXPECT_EQ(idr.id_free_cnt, (int)MAX_IDR_FREE);
    ASSERT_EQ(__idr_get_new_above(&idr, tag(1), 1000, &id), 0);
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(idr_find(&idr, 1000), tag(1));
    EXPECT_EQ(__idr_get_new_above(&idr, tag(1), -1, &id), -EINVAL);

    ASSERT_EQ(__idr_get_new_above(&idr, tag(2), 1 << 24, &id), 0);  // uses spares
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(__idr_pre_get(&idr, GFP_KERNEL), 0);
    host_alloc_fail_countdown = -1;
    // Removal trims the spare list below its limit.
    idr_remove(&idr, 1000);
    EXPECT_LT(idr.id_free_cnt, (int)MAX_IDR_FREE);
}

// Lookups under RCU see a top and its height change without the caller's
// lock: the height they use must belong to the top they read.
TEST_F(IdrTest, walks_under_rcu_take_the_height_from_the_top)
{
    for (int id : { 5, 300 })
        ASSERT_EQ(idr_alloc(&idr, tag(id), id, 0, GFP_KERNEL), id);
    // A walk that reads the new top of a grown tree with the old count.
    idr.layers = 1;
    ASSERT_NO_FATAL_FAILURE(expect_contents({ { 5, tag(5) }, { 300, tag(300) } }));
    idr.layers = 2;

    // A top left empty by a failed allocation is published: growing the
    // tree must not make it taller under a lookup that holds it.
    idr_destroy(&idr);
    idr_init(&idr);
    host_alloc_fail_countdown = 1;
    EXPECT_EQ(__idr_pre_get(&idr, GFP_KERNEL), 0);
    host_alloc_fail_countdown = -1;
    ASSERT_EQ(idr.id_free_cnt, 1);
    int id = -1;
    ASSERT_EQ(__idr_get_new_above(&idr, tag(256), 256, &id), -EAGAIN);
    struct idr_layer *old = idr.top;
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->count, 0);
    int height = old->layer;
    ASSERT_EQ(__idr_pre_get(&idr, GFP_KERNEL), 1);
    ASSERT_EQ(__idr_get_new_above(&idr, tag(1 << 16), 1 << 16, &id), 0);
    EXPECT_EQ(id, 1 << 16);
    EXPECT_EQ(old->layer, height);
    EXPECT_EQ(idr_find(&idr, 1), nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_contents({ { 1 << 16, tag(1 << 16) } }));
    idr_remove(&idr, 1 << 16);
}

TEST_F(IdrTest, destroy_leaves_an_empty_reusable_idr)
{
    for (int id : { 0, 999, 1 << 20, INT_MAX })
        ASSERT_EQ(idr_alloc(&idr, tag(id), id, 0, GFP_KERNEL), id);
    ASSERT_EQ(__idr_pre_get(&idr, GFP_KERNEL), 1);
    idr_destroy(&idr);
    EXPECT_EQ(idr.layers, 0);
    EXPECT_EQ(idr.top, nullptr);
    EXPECT_EQ(idr.hint, nullptr);
    EXPECT_EQ(idr.id_free_cnt, 0);
    EXPECT_EQ(idr_find(&idr, 999), nullptr);
    EXPECT_EQ(idr_alloc(&idr, tag(4), 4, 0, GFP_KERNEL), 4);
}

// ---- ida ------------------------------------------------------------------------

class IdaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        idr_init_cache();
        ida_init(&ida);
        host_alloc_fail_countdown = -1;
        host_warn_count = 0;
    }
    void TearDown() override
    {
        host_alloc_fail_countdown = -1;
        ida_destroy(&ida);
    }
    struct ida ida;
};

TEST_F(IdaTest, sequence_reuse_and_chunks)
{
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
    ida_simple_remove(&ida, 1);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(ida_simple_get(&ida, 992, 0, GFP_KERNEL), 992);
    EXPECT_NE(idr_find(&ida.idr, 1), nullptr);  // the second chunk
    ida_simple_remove(&ida, 992);
    EXPECT_EQ(idr_find(&ida.idr, 1), nullptr);

    struct ida one;
    ida_init(&one);
    EXPECT_EQ(ida_simple_get(&one, 0, 1, GFP_KERNEL), 0);
    EXPECT_EQ(ida_simple_get(&one, 0, 1, GFP_KERNEL), -ENOSPC);
    ida_destroy(&one);

    ida_remove(&ida, 500);
    EXPECT_EQ(host_warn_count, 1);
    ida_remove(&ida, 5000000);  // chunk does not exist
    EXPECT_EQ(host_warn_count, 2);
    ida_remove(&ida, -1);
    EXPECT_EQ(host_warn_count, 3);

    int id;
    EXPECT_EQ(ida_get_new_above(&ida, -1, &id), -EINVAL);
    EXPECT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), INT_MAX);
    EXPECT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_simple_get(&ida, INT_MAX - 1, 0, GFP_KERNEL), INT_MAX - 1);
}

TEST_F(IdaTest, chunks_full_past_the_start_are_passed_over)
{
    // One ida through a run of steps: "fill" gets from the start until the
    // ID before want, each the next in turn; "get" gets from the start;
    // "put" removes.
    enum op : u8 { fill, get, put };
    constexpr int c = IDA_BITMAP_BITS;
    const struct {
        op o;
        int arg, want;
    } steps[] = {
        { fill, 1, 2000 },                  // IDs from 1: chunk 0 keeps 0 free
        { get, 0, 0 },
        { put, 500, 0 }, { put, 1500, 0 },
        { get, 1, 500 }, { get, 1, 1500 }, { get, 1, 2000 },
        { put, 3, 0 }, { put, 20, 0 },      // free bits below and above the start
        { get, 10, 20 }, { get, 10, 2001 }, { get, 0, 3 },
        { get, 255 * c + 990, 255 * c + 990 },  // the last chunk of the first leaf
        { get, 255 * c + 990, 255 * c + 991 },
        { get, 255 * c + 990, 256 * c },        // on in the next leaf
        { get, 254 * c + 991, 254 * c + 991 },
        { get, 254 * c + 991, 255 * c },        // the next chunk, free below the start
        { get, 255 * c + 1, 255 * c + 1 },
        { get, 256 * c + 991, 256 * c + 991 },  // within the second leaf
        { get, 256 * c + 991, 257 * c },
        { put, 40, 0 },                         // the only free bit, below a start
        { get, 50, 2002 },                      // past the first word
        { get, 1, 40 },
    };
    for (const auto &st : steps) {
        if (st.o == put) {
            ida_simple_remove(&ida, st.arg);
            continue;
        }
        int first = st.o == fill ? st.arg : st.want;
        int n = st.o == fill ? st.want - st.arg : 1;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(ida_simple_get(&ida, st.arg, 0, GFP_KERNEL), first + i) << "from " << st.arg;
    }
    EXPECT_EQ(host_warn_count, 0);
}

// IDs counted up come from the last one's chunk without a walk of the tree:
// a chunk that was emptied and freed (kept as the spare) must not be used
// for them, nor one that took other IDs meanwhile.
TEST_F(IdaTest, ids_in_order_after_their_chunk_went)
{
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
    ida_simple_remove(&ida, 0);
    EXPECT_EQ(idr_find(&ida.idr, 0), nullptr);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
    EXPECT_NE(idr_find(&ida.idr, 0), nullptr);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
    ida_simple_remove(&ida, 0);
    ida_simple_remove(&ida, 1);
    EXPECT_EQ(ida_simple_get(&ida, IDA_BITMAP_BITS, 0, GFP_KERNEL), IDA_BITMAP_BITS);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
    ida_simple_remove(&ida, 0);
    ida_simple_remove(&ida, 1);
    ida_simple_remove(&ida, IDA_BITMAP_BITS);
    EXPECT_EQ(idr_find(&ida.idr, 0), nullptr);
    EXPECT_EQ(idr_find(&ida.idr, 1), nullptr);
    EXPECT_EQ(host_warn_count, 0);
}

TEST_F(IdaTest, get_new_needs_preloading)
{
    int id;
    EXPECT_EQ(ida_get_new_above(&ida, 0, &id), -EAGAIN);
    ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
    ASSERT_EQ(ida_get_new_above(&ida, 10, &id), 0);
    EXPECT_EQ(id, 10);
    // The first chunk exists now: no more memory needed inside it.
    ASSERT_EQ(ida_get_new(&ida, &id), 0);
    EXPECT_EQ(id, 0);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(ida_pre_get(&ida, GFP_KERNEL), 0);
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
}

// ida_simple_get may skip a top-up whose layer a success hands straight
// back: IDs and spares must still end as preloading and allocating by hand
// leaves them, step by step, also when the ID space runs out.
TEST_F(IdaTest, simple_get_leaves_spares_as_preload_and_get)
{
    struct ida by_hand;
    ida_init(&by_hand);
    auto get_by_hand = [&](unsigned int start, unsigned int end) {
        unsigned int max = end ? end - 1 : 0x80000000u;
        for (;;) {
            if (!ida_pre_get(&by_hand, GFP_KERNEL))
                return -ENOMEM;
            int id, ret = ida_get_new_above(&by_hand, (int)start, &id);
            if (!ret && (unsigned int)id > max) {
                ida_remove(&by_hand, id);
                ret = -ENOSPC;
            } else if (!ret) {
                ret = id;
            }
            if (ret != -EAGAIN)
                return ret;
        }
    };
    std::mt19937 rng(7);
    std::vector<int> held;
    for (int step = 0; step < 3000; step++) {
        unsigned int r = rng() % 16, start = 0, end = 0;
        if (r < 2 && !held.empty()) {
            size_t i = rng() % held.size();
            ida_simple_remove(&ida, held[i]);
            ida_simple_remove(&by_hand, held[i]);
            held[i] = held.back();
            held.pop_back();
            continue;
        }
        if (r == 2)
            start = INT_MAX - rng() % 2;        // the last IDs, then none
        else if (r == 3)
            start = rng() % 300000;             // new leaves and layers
        else if (r == 4)
            end = start + 1 + rng() % 3;        // mostly full: -ENOSPC
        int want = get_by_hand(start, end);
        ASSERT_EQ(ida_simple_get(&ida, start, end, GFP_KERNEL), want) << "step " << step;
        if (want >= 0)
            held.push_back(want);
        ASSERT_EQ(ida.idr.id_free_cnt, by_hand.idr.id_free_cnt) << "step " << step;
        ASSERT_EQ(!ida.free_bitmap, !by_hand.free_bitmap) << "step " << step;
        ASSERT_EQ(ida.idr.layers, by_hand.idr.layers) << "step " << step;
    }
    EXPECT_EQ(host_warn_count, 0);
    ida_destroy(&by_hand);
}

TEST_F(IdaTest, randomized_against_model)
{
    std::mt19937 rng(99);
    std::set<int> model;
    for (int step = 0; step < 8000; step++) {
        int op = rng() % 8;
        unsigned int start = rng() % 3 == 0 ? rng() % 4000 : 0;
        if (op < 5) {
            unsigned int end = rng() % 4 == 0 ? start + 1 + rng() % 100 : 0;
            int want = start;
            while (model.count(want))
                want++;
            if (end && (unsigned)want >= end)
                want = -ENOSPC;
            if (rng() % 16 == 0) {
                // Memory runs out somewhere inside: nothing may change.
                host_alloc_fail_countdown = rng() % 3;
                int got = ida_simple_get(&ida, start, end, GFP_KERNEL);
                host_alloc_fail_countdown = -1;
                if (got == -ENOMEM)
                    continue;
                ASSERT_EQ(got, want) << "step " << step;
                if (got >= 0)
                    model.insert(got);
                continue;
            }
            int got = ida_simple_get(&ida, start, end, GFP_KERNEL);
            ASSERT_EQ(got, want) << "step " << step << " start " << start << " end " << end;
            if (got >= 0)
                model.insert(got);
        } else if (!model.empty()) {
            auto it = model.lower_bound(rng() % 4000);
            if (it == model.end())
                it = model.begin();
            ida_simple_remove(&ida, *it);
            model.erase(it);
        }
        if (step % 64 == 0) {
            // Every ID of the model is taken, and the first free ID is next.
            int first_free = 0;
            while (model.count(first_free))
                first_free++;
            int got = ida_simple_get(&ida, 0, 0, GFP_KERNEL);
            ASSERT_EQ(got, first_free) << "step " << step;
            ida_simple_remove(&ida, got);
        }
    }
    EXPECT_EQ(host_warn_count, 0);
    for (int id : model)
        ida_simple_remove(&ida, id);
    EXPECT_EQ(host_warn_count, 0);
    EXPECT_EQ(ida.idr.layers, 0);
}
