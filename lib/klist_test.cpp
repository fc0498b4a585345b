/*
 * Runs the klist code on the host under gtest, with a second thread where sleeping matters. Nodes
 * are embedded in obj, whose get and put callbacks count their calls, so the two counters agree
 * once a node has left its lists as often as it joined them. The single-threaded tests compare
 * walks and attachment with expected results while iterators hold, skip or release nodes. The
 * random test steps a plain model of the list in parallel with the real one, and the last test
 * keeps klist_remove blocked until an iterator moves on.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include <tovra/klist.h>
#include "host_doubles.h"

namespace {

// With the callbacks below installed, gets goes up once per add and puts once per release.
// Iterator references touch neither.
struct obj {
    struct klist_node kn;
    int id;
    int gets;
    int puts;
};

obj *to_obj(struct klist_node *n) { return container_of(n, obj, kn); }
void obj_get(struct klist_node *n) { to_obj(n)->gets++; }
void obj_put(struct klist_node *n) { to_obj(n)->puts++; }

std::vector<int> walk(struct klist *k)
{
    std::vector<int> ids;
    struct klist_iter it;
    klist_iter_init(k, &it);
    while (struct klist_node *n = klist_next(&it))
        ids.push_back(to_obj(n)->id);
    // The loop ended on null, so the iterator holds no node by now and this has nothing to drop.
    klist_iter_exit(&it);
    return ids;
}

} // namespace

TEST(klist, deleting_the_node_an_iterator_holds)
{
    struct klist k;
    klist_init(&k, obj_get, obj_put);
    // In an empty list the head points at itself, so the first step already returns null.
    EXPECT_EQ(walk(&k), std::vector<int>{});
    obj o[5] = {};
    for (int i = 0; i < 5; i++) {
        o[i].id = i;
        klist_add_tail(&o[i].kn, &k);
        EXPECT_EQ(o[i].gets, 1);
    }
    struct klist_iter it;
    klist_iter_init(&k, &it);
    EXPECT_EQ(klist_next(&it), &o[0].kn);
    EXPECT_EQ(klist_next(&it), &o[1].kn);

    // The count goes from 2 (list and iterator) to 1, so put has to wait for the iterator.
    klist_del(&o[1].kn);                // held: stays linked, dead
    EXPECT_TRUE(klist_node_attached(&o[1].kn));
    EXPECT_EQ(o[1].puts, 0);
    klist_del(&o[2].kn);                // not held: gone at once
    EXPECT_FALSE(klist_node_attached(&o[2].kn));
    EXPECT_EQ(o[2].puts, 1);
    EXPECT_EQ(walk(&k), (std::vector<int>{0, 3, 4}));  // others skip the dead node

    EXPECT_EQ(klist_next(&it), &o[3].kn);   // the step releases o[1]
    EXPECT_FALSE(klist_node_attached(&o[1].kn));
    EXPECT_EQ(o[1].puts, 1);
    klist_iter_exit(&it);
    EXPECT_EQ(it.i_cur, nullptr);

    // Starting at a node, and adding around one.
    obj a = {}, b = {};
    a.id = 10;
    b.id = 11;
    // The list is 0, 3, 4 here. Node 10 goes before 3, 11 after it, and the released node 2 is
    // reused at the head.
    klist_add_before(&a.kn, &o[3].kn);
    klist_add_after(&b.kn, &o[3].kn);
    klist_add_head(&o[2].kn, &k);
    EXPECT_EQ(walk(&k), (std::vector<int>{2, 0, 10, 3, 11, 4}));
    // The start node is a position, not a result: the first step returns its successor.
    klist_iter_init_node(&k, &it, &o[3].kn);
    EXPECT_EQ(klist_next(&it), &b.kn);
    klist_iter_exit(&it);
    for (obj *p : {&o[0], &o[2], &o[3], &o[4], &a, &b})
        klist_del(&p->kn);
    EXPECT_EQ(walk(&k), std::vector<int>{});
    for (obj *p : {&o[0], &o[3], &a})
        EXPECT_EQ(p->gets, p->puts) << p->id;
}

// A walk asked to start at a node the caller still holds: one that was
// deleted (and released, or re-added elsewhere) meanwhile is no position in
// the list any more, and the walk starts at the head; one that is dead but
// still held by another iterator is still in place.
TEST(klist, starting_at_a_node_that_left_the_list)
{
    struct klist k, other;
    klist_init(&k, obj_get, obj_put);
    klist_init(&other, obj_get, obj_put);
    obj o[4] = {};
    for (int i = 0; i < 4; i++) {
        o[i].id = i;
        klist_add_tail(&o[i].kn, &k);
    }
    int warns = host_warn_count;
    // The result shows where the walk began: an accepted start node is left out of it, while a
    // fallback to the head lists every live node.
    auto walk_from = [](struct klist *l, struct klist_node *start) {
        std::vector<int> ids;
        struct klist_iter it;
        klist_iter_init_node(l, &it, start);
        while (struct klist_node *n = klist_next(&it))
            ids.push_back(to_obj(n)->id);
        klist_iter_exit(&it);
        return ids;
    };

    klist_del(&o[1].kn);                // released at once
    // The release cleared the node's owner, so it no longer matches k.
    EXPECT_EQ(walk_from(&k, &o[1].kn), (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(klist_node_attached(&o[1].kn));
    EXPECT_EQ(o[1].puts, 1);

    klist_add_tail(&o[1].kn, &other);   // the same node, now on another list
    EXPECT_EQ(walk_from(&k, &o[1].kn), (std::vector<int>{0, 2, 3}));
    // Node 1 is alone on this list and accepted as the start, so nothing follows. A fallback to
    // the head would have given {1}.
    EXPECT_EQ(walk_from(&other, &o[1].kn), std::vector<int>{});

    struct klist_iter holder;
    klist_iter_init_node(&k, &holder, &o[2].kn);
    klist_del(&o[2].kn);                // dead, kept linked by holder
    // The walk takes a second reference on the dead node, follows its intact links to 3 and leaves
    // the holder's reference in place.
    EXPECT_EQ(walk_from(&k, &o[2].kn), std::vector<int>{3});
    klist_iter_exit(&holder);
    EXPECT_FALSE(klist_node_attached(&o[2].kn));
    EXPECT_EQ(host_warn_count, warns);

    for (int i : {0, 3})
        klist_del(&o[i].kn);
    // This one sits on the other list; klist_del finds the list through the node.
    klist_del(&o[1].kn);
    for (obj &p : o)
        EXPECT_EQ(p.gets, p.puts) << p.id;
}

// Several iterators stepping while nodes come and go, against a model of
// the linked nodes (live and dead) and their reference counts.
TEST(klist, random_model_with_several_iterators)
{
    // A fixed seed makes a failure repeatable, and the step number in the message locates it.
    std::mt19937 rng(31);
    struct klist k;
    klist_init(&k, obj_get, obj_put);
    std::vector<obj> pool(60);
    for (size_t i = 0; i < pool.size(); i++)
        pool[i].id = (int)i;
    std::vector<obj *> linked;          // list order, dead ones included
    std::vector<bool> dead(pool.size());
    // One for the list while the node is live, plus one for each iterator standing on it.
    std::vector<int> refs(pool.size());
    struct klist_iter iters[3];
    for (auto &it : iters)
        klist_iter_init(&k, &it);
    auto pos_of = [&](obj *o) { return std::find(linked.begin(), linked.end(), o); };
    // Mirrors kref_put: the node leaves the model's list only with its last reference.
    auto drop = [&](obj *o) {
        if (--refs[o->id] == 0)
            linked.erase(pos_of(o));
    };

    for (int step = 0; step < 4000; step++) {
        int op = rng() % 4;
        obj *o = &pool[rng() % pool.size()];
        bool on_list = pos_of(o) != linked.end();
        // A dead node still held counts as on the list. Adding it again would reset its links and
        // count under the iterator.
        if (op == 0 && !on_list) {
            dead[o->id] = false;
            refs[o->id] = 1;
            if (!linked.empty() && rng() % 2) {
                obj *at = linked[rng() % linked.size()];
                if (!dead[at->id]) {
                    klist_add_after(&o->kn, &at->kn);
                    linked.insert(pos_of(at) + 1, o);
                    continue;
                }
            }
            klist_add_tail(&o->kn, &k);
            linked.push_back(o);
        } else if (op == 1 && on_list && !dead[o->id]) {
            klist_del(&o->kn);
            dead[o->id] = true;
            drop(o);
        } else if (op == 2) {
            struct klist_iter &it = iters[rng() % 3];
            obj *cur = it.i_cur ? to_obj(it.i_cur) : nullptr;
            // Looked up before any drop, since erasing from the vector would invalidate the
            // position.
            auto from = cur ? pos_of(cur) + 1 : linked.begin();
            obj *want = nullptr;
            for (auto p = from; p != linked.end(); ++p)
                if (!dead[(*p)->id]) {
                    want = *p;
                    break;
                }
            if (want)
                refs[want->id]++;
            if (cur)
                drop(cur);
            struct klist_node *got = klist_next(&it);
            ASSERT_EQ(got ? to_obj(got) : nullptr, want) << "step " << step;
        } else if (op == 3) {
            struct klist_iter &it = iters[rng() % 3];
            // Must come before the exit, which clears i_cur.
            if (it.i_cur)
                drop(to_obj(it.i_cur));
            klist_iter_exit(&it);
        }
        // Every node is attached exactly while the model has it linked.
        for (auto &p : pool)
            ASSERT_EQ(klist_node_attached(&p.kn) != 0, pos_of(&p) != linked.end())
                << "step " << step << " node " << p.id;
    }
    for (auto &it : iters)
        klist_iter_exit(&it);
    // With the iterators gone no dead node has a reference left, so whatever is still attached is
    // live and takes exactly one delete.
    for (auto &p : pool)
        if (klist_node_attached(&p.kn))
            klist_del(&p.kn);
    for (auto &p : pool)
        EXPECT_EQ(p.gets, p.puts) << p.id;
}

TEST(klist, remove_waits_for_the_iterator_to_move_on)
{
    struct klist k;
    klist_init(&k, nullptr, nullptr);
    obj o[2] = {};
    klist_add_tail(&o[0].kn, &k);
    klist_add_tail(&o[1].kn, &k);
    struct klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(klist_next(&it), &o[0].kn);

    std::atomic<bool> returned{false};
    std::thread remover([&] {
        klist_remove(&o[0].kn);
        returned = true;
    });
    // The pause gives a klist_remove that returns too early time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    // Stepping off drops the last reference on the first node, which wakes the remover.
    EXPECT_EQ(klist_next(&it), &o[1].kn);
    remover.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(klist_node_attached(&o[0].kn));
    klist_iter_exit(&it);
    // The delete inside releases the node and sets the woken flag before it is first tested, so
    // there is no sleep.
    klist_remove(&o[1].kn);     // not held: returns at once
    EXPECT_FALSE(klist_node_attached(&o[1].kn));
}
