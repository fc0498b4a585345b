#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>
#include <tovra/plist.h>
#include "host_doubles.h"

namespace {

struct waiter {
    struct plist_node pn;
    int id;
};

// node_list holds the model's order; prio_list links exactly the first
// node of each priority, ascending; every other node's prio_list is empty.
// With one distinct priority the circle is the first node alone, which
// reads as empty.
void check(struct plist_head *head, const std::vector<waiter *> &model)
{
    size_t distinct = 0;
    for (size_t i = 0; i < model.size(); i++)
        distinct += i == 0 || model[i - 1]->pn.prio != model[i]->pn.prio;
    std::vector<waiter *> got;
    waiter *w;
    plist_for_each_entry(w, head, pn)
        got.push_back(w);
    ASSERT_EQ(got, model);

    std::vector<struct plist_node *> firsts;
    for (size_t i = 0; i < model.size(); i++) {
        bool first = i == 0 || model[i - 1]->pn.prio != model[i]->pn.prio;
        EXPECT_EQ(!list_empty(&model[i]->pn.prio_list), first && distinct > 1) << "index " << i;
        if (first)
            firsts.push_back(&model[i]->pn);
    }
    if (firsts.empty())
        return;
    struct plist_node *p = firsts[0];
    for (size_t i = 0; i < firsts.size(); i++) {
        ASSERT_EQ(p, firsts[i]);
        p = list_entry(p->prio_list.next, struct plist_node, prio_list);
    }
    EXPECT_EQ(p, firsts[0]);  // a closed circle, without the head
}

} // namespace

TEST(plist, equal_priorities_keep_arrival_order)
{
    PLIST_HEAD(head);
    waiter w[4];
    int prios[] = {5, 3, 5, 1};
    for (int i = 0; i < 4; i++) {
        w[i].id = i;
        plist_node_init(&w[i].pn, prios[i]);
        plist_add(&w[i].pn, &head);
    }
    check(&head, {&w[3], &w[1], &w[0], &w[2]});
    EXPECT_EQ(plist_first(&head), &w[3].pn);
    EXPECT_EQ(plist_last(&head), &w[2].pn);
    plist_del(&w[0].pn, &head);     // the second 5 takes the circle place
    check(&head, {&w[3], &w[1], &w[2]});
    EXPECT_TRUE(plist_node_empty(&w[0].pn) && list_empty(&w[0].pn.prio_list));
}

TEST(plist, random_model)
{
    std::mt19937 rng(5);
    std::vector<waiter> pool(120);
    std::vector<waiter *> model;
    PLIST_HEAD(head);
    for (size_t i = 0; i < pool.size(); i++) {
        pool[i].id = (int)i;
        plist_node_init(&pool[i].pn, 0);
    }
    int warns = host_warn_count;
    for (int step = 0; step < 3000; step++) {
        waiter *w = &pool[rng() % pool.size()];
        if (plist_node_empty(&w->pn)) {
            w->pn.prio = (int)(rng() % 12) - 6;
            plist_add(&w->pn, &head);
            auto pos = std::upper_bound(model.begin(), model.end(), w,
                [](waiter *a, waiter *b) { return a->pn.prio < b->pn.prio; });
            model.insert(pos, w);
        } else {
            plist_del(&w->pn, &head);
            model.erase(std::find(model.begin(), model.end(), w));
        }
        check(&head, model);
        if (testing::Test::HasFailure())
            FAIL() << "step " << step;
    }
    EXPECT_EQ(host_warn_count, warns);
}

TEST(plist, adding_a_queued_node_warns)
{
    PLIST_HEAD(head);
    waiter w, v;
    plist_node_init(&v.pn, 0);
    plist_node_init(&w.pn, 1);
    plist_add(&v.pn, &head);
    plist_add(&w.pn, &head);
    int warns = host_warn_count;
    PLIST_HEAD(other);
    plist_add(&w.pn, &other);   // both the node and its priority link are in use
    EXPECT_EQ(host_warn_count, warns + 2);
}
