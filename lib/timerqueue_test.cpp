#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <tovra/timerqueue.h>
#include "host_doubles.h"

namespace {

struct timer {
    struct timerqueue_node node;
    int id;
};

std::vector<int> order(struct timerqueue_head *head)
{
    std::vector<int> ids;
    for (auto *n = timerqueue_getnext(head); n; n = timerqueue_iterate_next(n))
        ids.push_back(container_of(n, timer, node)->id);
    return ids;
}

} // namespace

TEST(timerqueue, random_adds_and_deletes_match_stable_expiry_order)
{
    std::mt19937 rng(11);
    std::vector<timer> pool(200);
    std::vector<timer *> model;   // sorted by expiry, ties in arrival order
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    for (size_t i = 0; i < pool.size(); i++) {
        pool[i].id = (int)i;
        timerqueue_init(&pool[i].node);
    }
    for (int step = 0; step < 4000; step++) {
        timer *t = &pool[rng() % pool.size()];
        if (RB_EMPTY_NODE(&t->node.node)) {
            // Negative and huge expiries included: the key is signed 64-bit.
            t->node.expires.tv64 = (s64)(rng() % 50) * 1000000007LL - 20000000000LL;
            timerqueue_add(&head, &t->node);
            auto pos = model.begin();
            while (pos != model.end() && (*pos)->node.expires.tv64 <= t->node.expires.tv64)
                ++pos;
            model.insert(pos, t);
        } else {
            timerqueue_del(&head, &t->node);
            EXPECT_TRUE(RB_EMPTY_NODE(&t->node.node));
            model.erase(std::find(model.begin(), model.end(), t));
        }
        std::vector<int> want;
        for (timer *m : model)
            want.push_back(m->id);
        ASSERT_EQ(order(&head), want) << "step " << step;
        ASSERT_EQ(timerqueue_getnext(&head), model.empty() ? nullptr : &model[0]->node);
    }
}

TEST(timerqueue, misuse_warns_and_deleting_an_idle_node_changes_nothing)
{
    struct timerqueue_head head;
    timerqueue_init_head(&head);
    timer a{}, b{};
    timerqueue_init(&a.node);
    timerqueue_init(&b.node);
    a.node.expires.tv64 = 5;
    b.node.expires.tv64 = 5;
    timerqueue_add(&head, &a.node);
    timerqueue_add(&head, &b.node);
    EXPECT_EQ(timerqueue_getnext(&head), &a.node);  // equal expiry: first stays next
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    timerqueue_del(&head, &a.node);
    EXPECT_EQ(timerqueue_getnext(&head), &b.node);
    int warns = host_warn_count;
    // a still holds stale child links; deleting it again must not touch the tree.
    timerqueue_del(&head, &a.node);
    EXPECT_EQ(host_warn_count, warns + 1);
    EXPECT_EQ(timerqueue_getnext(&head), &b.node);
    EXPECT_EQ(head.head.rb_node, &b.node.node);

    timerqueue_del(&head, &b.node);
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&head.head));
}
