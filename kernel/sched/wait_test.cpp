// Wait-queue and simple-wait-queue wake-ups with sleeping tasks stood in by
// task structures in a sleep state: which are woken, in what order, and
// what stays queued. The scheduler double makes a task in a matching state
// runnable.
#include <gtest/gtest.h>
#include <tovra/wait.h>
#include <tovra/swait.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include "host_doubles.h"

namespace {

struct sleeper {
    struct task_struct task;
    wait_queue_t wait;
};

void sleep_on(wait_queue_head_t *q, struct sleeper *s, bool exclusive, long state)
{
    s->task.state = state;
    init_waitqueue_entry(&s->wait, &s->task);
    s->wait.func = autoremove_wake_function;
    if (exclusive)
        add_wait_queue_exclusive(q, &s->wait);
    else
        add_wait_queue(q, &s->wait);
}

int queue_len(struct list_head *head)
{
    int n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

} // namespace

TEST(wait_queue, exclusive_budget_counts_only_woken_exclusive_sleepers)
{
    // Sleepers 0-2 non-exclusive, 3-4 exclusive; which are woken (bit i).
    static const struct {
        int nr_exclusive;
        unsigned mode;
        long state3;            // state of the first exclusive sleeper
        int woken;
    } cases[] = {
        { 1, TASK_NORMAL, TASK_UNINTERRUPTIBLE, 0x0f },
        { 2, TASK_NORMAL, TASK_UNINTERRUPTIBLE, 0x1f },
        { 0, TASK_NORMAL, TASK_UNINTERRUPTIBLE, 0x1f },
        // Not in a matching state: not woken and not counted.
        { 1, TASK_NORMAL, TASK_RUNNING, 0x17 },
        { 1, TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE, 0x08 },
    };
    for (const auto &c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        struct sleeper s[5];
        for (int i = 0; i < 5; i++)
            sleep_on(&q, &s[i], i >= 3, i == 3 ? c.state3 : TASK_UNINTERRUPTIBLE);
        host_wakeups = 0;
        __wake_up(&q, c.mode, c.nr_exclusive, nullptr);
        int woken = 0;
        for (int i = 0; i < 5; i++) {
            bool runnable = s[i].task.state == TASK_RUNNING;
            // A woken sleeper left the queue; the others are still on it.
            EXPECT_EQ(list_empty(&s[i].wait.task_list), runnable && (i != 3 || c.state3 != TASK_RUNNING))
                << "sleeper " << i << " nr_exclusive " << c.nr_exclusive;
            if (runnable && (i != 3 || c.state3 != TASK_RUNNING))
                woken |= 1 << i;
        }
        EXPECT_EQ(woken, c.woken) << "nr_exclusive " << c.nr_exclusive << " mode " << c.mode;
        EXPECT_EQ(host_wakeups, __builtin_popcount(c.woken));
    }
}

TEST(wait_queue, non_exclusive_sleepers_are_woken_newest_first_before_exclusive_ones)
{
    static int order[4], n;
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_queue_t w[4];
    auto rec = [](wait_queue_t *wait, unsigned, int, void *) -> int {
        order[n++] = (int)(long)wait->private_;
        return 1;
    };
    n = 0;
    for (int i = 0; i < 4; i++) {
        init_waitqueue_func_entry(&w[i], rec);
        w[i].private_ = (void *)(long)i;
    }
    add_wait_queue_exclusive(&q, &w[0]);
    add_wait_queue(&q, &w[1]);
    add_wait_queue_exclusive(&q, &w[2]);
    add_wait_queue(&q, &w[3]);
    __wake_up(&q, TASK_NORMAL, 0, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(order[0], 3);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(order[2], 0);
    EXPECT_EQ(order[3], 2);
}

TEST(wait_queue, aborting_exclusive_waiter_passes_its_wakeup_on)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    struct sleeper a, b;
    sleep_on(&q, &a, true, TASK_UNINTERRUPTIBLE);
    sleep_on(&q, &b, true, TASK_UNINTERRUPTIBLE);

    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(a.task.state, TASK_RUNNING);
    EXPECT_EQ(b.task.state, TASK_UNINTERRUPTIBLE);
    // a was woken and removed, then gives up: b gets the wake-up.
    abort_exclusive_wait(&q, &a.wait, TASK_NORMAL, nullptr);
    EXPECT_EQ(b.task.state, TASK_RUNNING);
    EXPECT_FALSE(waitqueue_active(&q));

    // Still queued when it gives up: it only leaves, nobody is woken.
    sleep_on(&q, &a, true, TASK_UNINTERRUPTIBLE);
    sleep_on(&q, &b, true, TASK_UNINTERRUPTIBLE);
    abort_exclusive_wait(&q, &a.wait, TASK_NORMAL, nullptr);
    EXPECT_TRUE(list_empty(&a.wait.task_list));
    EXPECT_EQ(b.task.state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(queue_len(&q.task_list), 1);
    remove_wait_queue(&q, &b.wait);
    EXPECT_EQ(b.wait.task_list.next, LIST_POISON1);
    EXPECT_EQ(b.wait.task_list.prev, LIST_POISON2);
}

TEST(wait_queue, prepare_queues_once_and_finish_unqueues)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    DEFINE_WAIT(w);

    prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
    prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(queue_len(&q.task_list), 1);
    EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
    finish_wait(&q, &w);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_FALSE(waitqueue_active(&q));

    // A wake-up between prepare and the sleep makes the task runnable and
    // takes the entry off the queue.
    prepare_to_wait_exclusive(&q, &w, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(w.flags, WQ_FLAG_EXCLUSIVE);
    wake_up(&q);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&w.task_list));
    finish_wait(&q, &w);
}

// --- Simple wait queues and completions ------------------------------------

namespace {

struct swait_sleeper {
    struct task_struct task;
    struct swaiter w;
};

// As swait_prepare_locked does for the current task.
void swait_sleep_on(struct swait_head *head, struct swait_sleeper *s, long state)
{
    s->task.state = state;
    s->w.task = &s->task;
    INIT_LIST_HEAD(&s->w.node);
    list_add(&s->w.node, &head->list);
}

} // namespace

TEST(swait, complete_wakes_the_newest_sleeper_and_skips_running_ones)
{
    DECLARE_COMPLETION(x);
    struct swait_sleeper s[3];
    for (int i = 0; i < 3; i++)
        swait_sleep_on(&x.wait, &s[i], TASK_UNINTERRUPTIBLE);

    complete(&x);
    EXPECT_EQ(x.done, 1u);
    EXPECT_EQ(s[2].task.state, TASK_RUNNING);
    EXPECT_EQ(s[2].w.task, nullptr);            // the waker is done with it
    EXPECT_TRUE(list_empty(&s[2].w.node));
    EXPECT_EQ(s[1].task.state, TASK_UNINTERRUPTIBLE);

    // Woken by something else and not yet back: skipped, stays queued.
    s[1].task.state = TASK_RUNNING;
    complete(&x);
    EXPECT_EQ(s[0].task.state, TASK_RUNNING);
    EXPECT_EQ(s[1].w.task, &s[1].task);
    EXPECT_FALSE(list_empty(&s[1].w.node));
    EXPECT_EQ(x.done, 2u);

    s[1].task.state = TASK_INTERRUPTIBLE;
    complete_all(&x);
    EXPECT_EQ(s[1].task.state, TASK_RUNNING);
    EXPECT_FALSE(swaitqueue_active(&x.wait));
    EXPECT_EQ(x.done, 2u + 0x7fffffffU);
}

TEST(swait, wake_counts_and_limits)
{
    DEFINE_SWAIT_HEAD(head);
    struct swait_sleeper s[4];
    for (int i = 0; i < 4; i++)
        swait_sleep_on(&head, &s[i], i == 1 ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(__swait_wake(&head, TASK_INTERRUPTIBLE, 0), 1u);
    EXPECT_EQ(s[1].task.state, TASK_RUNNING);
    EXPECT_EQ(__swait_wake(&head, TASK_NORMAL, 2), 2u);
    EXPECT_EQ(s[3].task.state, TASK_RUNNING);
    EXPECT_EQ(s[2].task.state, TASK_RUNNING);
    EXPECT_EQ(s[0].task.state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(__swait_wake(&head, TASK_NORMAL, 0), 1u);
    EXPECT_EQ(__swait_wake(&head, TASK_NORMAL, 0), 0u);

    // The current task's own entry: finish unlinks it only while queued.
    struct swaiter w = { nullptr, LIST_HEAD_INIT(w.node) };
    swait_prepare(&head, &w, TASK_UNINTERRUPTIBLE);
    swait_prepare(&head, &w, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(queue_len(&head.list), 1);
    swait_finish(&head, &w);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_FALSE(swaitqueue_active(&head));
}

TEST(swait, completion_counts_without_sleeping)
{
    DECLARE_COMPLETION(x);
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(completion_done(&x));
    complete(&x);
    complete(&x);
    EXPECT_TRUE(completion_done(&x));
    wait_for_completion(&x);
    EXPECT_TRUE(try_wait_for_completion(&x));
    EXPECT_EQ(x.done, 0u);
    complete(&x);
    EXPECT_EQ(wait_for_completion_timeout(&x, 9), 9ul);
    EXPECT_EQ(x.done, 0u);
}

TEST(swait, completion_released_twice_stays_released)
{
    DECLARE_COMPLETION(x);
    complete_all(&x);
    EXPECT_EQ(x.done, 0x7fffffffU);
    complete_all(&x);
    complete(&x);
    complete(&x);
    EXPECT_TRUE(completion_done(&x));
    EXPECT_TRUE(try_wait_for_completion(&x));
    EXPECT_GE(x.done, 0x7fffffffU);
}

TEST(swait, event_arriving_as_the_time_runs_out_counts)
{
    static DECLARE_COMPLETION(x);
    // One jiffy passes in the sleep, and the event arrives in it.
    host_schedule_hook = [] { complete(&x); };
    EXPECT_EQ(wait_for_completion_timeout(&x, 1), 1ul);
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(swaitqueue_active(&x.wait));

    // No event: 0 once the time is used up, nothing left queued.
    EXPECT_EQ(wait_for_completion_timeout(&x, 3), 0ul);
    EXPECT_FALSE(swaitqueue_active(&x.wait));
    EXPECT_EQ(current->state, TASK_RUNNING);
}
