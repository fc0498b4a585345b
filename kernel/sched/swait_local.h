#pragma once
// The locked steps of simple wait queues, inline for the completions, whose
// hand-overs between two threads run them on every round.
#include <tovra/swait.h>
#include <tovra/sched.h>

// The barrier pairs with the one in __swait_wake: either the caller's next
// test sees the waker's condition, or the waker sees this entry queued.
static __always_inline void __swait_prepare_locked(struct swait_head *head, struct swaiter *w)
{
    w->task = current;
    if (list_empty(&w->node))
        list_add(&w->node, &head->list);
    smp_mb();
}

static __always_inline void __swait_finish_locked(struct swait_head *, struct swaiter *w)
{
    __set_current_state(TASK_RUNNING);
    if (w->task)
        list_del_init(&w->node);
}

static __always_inline unsigned int __swait_wake_locked_inline(struct swait_head *head,
                                                               unsigned int state,
                                                               unsigned int num)
{
    struct swaiter *curr, *next;
    unsigned int woken = 0;

    list_for_each_entry_safe(curr, next, &head->list, node) {
        if (!try_to_wake_up(curr->task, state, 0))
            continue;       // not asleep in a matching state: stays queued
        list_del_init(&curr->node);
        // Last store to the entry: it belongs to the waiter from here on.
        __atomic_store_n(&curr->task, nullptr, __ATOMIC_RELEASE);
        if (++woken == num)
            break;
    }
    return woken;
}
