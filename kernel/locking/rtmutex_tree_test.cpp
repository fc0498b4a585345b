#include <gtest/gtest.h>
#include <vector>
#include "rtmutex_common.h"

namespace {

// Tasks and waiters with the fields the trees read, and a lock to queue on.
class waiter_tree : public ::testing::Test {
protected:
    static constexpr int N = 6;
    struct task_struct *task[N];
    struct rt_mutex_waiter w[N];
    struct rt_mutex lock = {};

    void SetUp() override
    {
        for (int i = 0; i < N; i++) {
            task[i] = new struct task_struct();
            task[i]->pi_waiters = RB_ROOT;
            task[i]->normal_prio = task[i]->prio = 120;
            rt_mutex_init_waiter(&w[i], false);
            w[i].task = task[i];
            w[i].lock = &lock;
        }
    }
    void TearDown() override
    {
        for (int i = 0; i < N; i++)
            delete task[i];
    }

    // Queues waiter i at priority prio (and deadline dl).
    void queue(int i, int prio, u64 dl = 0)
    {
        w[i].prio = prio;
        task[i]->dl.deadline = dl;
        rt_mutex_enqueue(&lock, &w[i]);
    }

    // The waiters' indices from the top waiter on, emptying the tree.
    std::vector<int> drain()
    {
        std::vector<int> order;
        while (rt_mutex_has_waiters(&lock)) {
            struct rt_mutex_waiter *top = rt_mutex_top_waiter(&lock);
            order.push_back((int)(top - w));
            rt_mutex_dequeue(&lock, top);
        }
        EXPECT_EQ(lock.waiters_leftmost, nullptr);
        return order;
    }
};

TEST_F(waiter_tree, equal_priorities_keep_arrival_order)
{
    for (int i = 0; i < N; i++)
        queue(i, 50);
    EXPECT_EQ(drain(), (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));
}

TEST_F(waiter_tree, lower_priority_number_goes_first_then_arrival)
{
    const int prio[N] = { 120, 10, 50, 10, 120, -1 };
    for (int i = 0; i < N; i++)
        queue(i, prio[i]);
    EXPECT_EQ(drain(), (std::vector<int>{ 5, 1, 3, 2, 0, 4 }));
}

TEST_F(waiter_tree, deadline_waiters_go_by_earlier_deadline)
{
    queue(0, -1, 3000);
    queue(1, -1, 1000);
    queue(2, -1, 2000);
    queue(3, -1, 1000);     // equal deadline: after the earlier arrival
    queue(4, 0, 1);         // a real-time priority is no deadline
    EXPECT_EQ(drain(), (std::vector<int>{ 1, 3, 2, 0, 4 }));
}

TEST_F(waiter_tree, removing_any_waiter_keeps_the_cached_top_right)
{
    for (int i = 0; i < N; i++)
        queue(i, 100 - i);              // the last one is the top waiter
    rt_mutex_dequeue(&lock, &w[5]);     // the cached top
    rt_mutex_dequeue(&lock, &w[2]);     // one inside
    rt_mutex_dequeue(&lock, &w[2]);     // not queued any more: nothing happens
    EXPECT_TRUE(RB_EMPTY_NODE(&w[2].tree_entry));
    EXPECT_EQ(rt_mutex_top_waiter(&lock), &w[4]);
    EXPECT_EQ(drain(), (std::vector<int>{ 4, 3, 1, 0 }));
}

TEST_F(waiter_tree, owner_priority_is_its_own_or_its_top_pi_waiters)
{
    struct task_struct *owner = task[0];
    owner->normal_prio = owner->prio = 120;
    EXPECT_EQ(rt_mutex_getprio(owner), 120);
    EXPECT_EQ(rt_mutex_get_top_task(owner), nullptr);
    EXPECT_EQ(rt_mutex_check_prio(owner, 100), 0);

    struct rt_mutex_waiter *pw[] = { &w[1], &w[2], &w[3] };
    const int prio[] = { 130, 40, 40 };
    for (int i = 0; i < 3; i++) {
        pw[i]->prio = prio[i];
        task[i + 1]->prio = prio[i];
        rt_mutex_enqueue_pi(owner, pw[i]);
    }
    EXPECT_EQ(rt_mutex_getprio(owner), 40);
    EXPECT_EQ(rt_mutex_get_top_task(owner), task[2]);
    EXPECT_EQ(rt_mutex_check_prio(owner, 40), 1);
    EXPECT_EQ(rt_mutex_check_prio(owner, 39), 0);

    rt_mutex_dequeue_pi(owner, &w[2]);
    EXPECT_EQ(rt_mutex_get_top_task(owner), task[3]);
    rt_mutex_dequeue_pi(owner, &w[3]);
    // A lower waiter does not lower the owner.
    EXPECT_EQ(rt_mutex_getprio(owner), 120);
    owner->normal_prio = 140;
    EXPECT_EQ(rt_mutex_getprio(owner), 130);
    rt_mutex_dequeue_pi(owner, &w[1]);
    EXPECT_EQ(owner->pi_waiters_leftmost, nullptr);
    EXPECT_EQ(rt_mutex_getprio(owner), 140);
}

} // namespace
