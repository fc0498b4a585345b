#pragma once
// Simple wait queues: a raw lock taken with interrupts off and a wake-up
// that only wakes tasks (no callbacks, no exclusive budget, no keys), so
// that they can be woken from any context, hard-interrupt handlers included.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>

struct task_struct;

struct swait_head {
    raw_spinlock_t lock;        // taken with interrupts off; guards list
    struct list_head list;      // of struct swaiter, newest first
};

// One sleeper, on its stack.
struct swaiter {
    // The waiting task while queued; the waker clears it last, after which
    // it never touches the entry again.
    struct task_struct *task;
    struct list_head node;
};

#define SWAIT_HEAD_INITIALIZER(name) \
    { __RAW_SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).list) }
#define DEFINE_SWAIT_HEAD(name) struct swait_head name = SWAIT_HEAD_INITIALIZER(name)
#define DEFINE_SWAITER(name) struct swaiter name = { current, LIST_HEAD_INIT((name).node) }

struct lock_class_key;

extern "C" {
void __init_swait_head(struct swait_head *head, struct lock_class_key *key);
// The caller holds head->lock.
void swait_prepare_locked(struct swait_head *head, struct swaiter *w);
void swait_prepare(struct swait_head *head, struct swaiter *w, int state);
void swait_finish_locked(struct swait_head *head, struct swaiter *w);
void swait_finish(struct swait_head *head, struct swaiter *w);
// Wakes up to num sleepers in state (0: all) from the newest; the number woken.
unsigned int __swait_wake_locked(struct swait_head *head, unsigned int state, unsigned int num);
unsigned int __swait_wake(struct swait_head *head, unsigned int state, unsigned int num);
}

#define init_swait_head(head) __init_swait_head((head), nullptr)

// Peeks without the lock: see the barrier pairing in __swait_wake.
static inline bool swaitqueue_active(struct swait_head *head)
{
    return !list_empty(&head->list);
}

#define swait_wake(head)                 __swait_wake((head), TASK_NORMAL, 1)
#define swait_wake_interruptible(head)   __swait_wake((head), TASK_INTERRUPTIBLE, 1)
#define swait_wake_all(head)             __swait_wake((head), TASK_NORMAL, 0)
#define swait_wake_all_interruptible(head) __swait_wake((head), TASK_INTERRUPTIBLE, 0)

// Sleeps uninterruptibly until condition is true.
#define swait_event(wq, condition)                                          \
    do {                                                                    \
        if (condition)                                                      \
            break;                                                          \
        DEFINE_SWAITER(__wait);                                             \
        for (;;) {                                                          \
            swait_prepare(&(wq), &__wait, TASK_UNINTERRUPTIBLE);            \
            if (condition)                                                  \
                break;                                                      \
            schedule();                                                     \
        }                                                                   \
        swait_finish(&(wq), &__wait);                                       \
    } while (0)
