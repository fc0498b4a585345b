#pragma once
// The rt_mutex primitives that the lock types built on it share. All but
// the chain walk need the lock's wait_lock held.
#include <tovra/rtmutex.h>
#include <tovra/sched.h>

// Whether a task that is not the top waiter may take a free lock ahead of
// it: strictly higher priority only, or (sleeping spinlocks) a normal task
// also at equal priority.
enum class rt_steal_mode : u8 { strict, equal_normal };

static inline bool lock_is_stealable(struct task_struct *task, struct task_struct *pendowner,
                                     rt_steal_mode mode)
{
    if (mode == rt_steal_mode::strict || task->prio < MAX_RT_PRIO)
        return task->prio < pendowner->prio;
    return task->prio <= pendowner->prio;
}

static inline bool rt_mutex_dl_prio(int prio) { return prio < 0; }

static inline bool task_has_pi_waiters(struct task_struct *p)
{
    return !RB_EMPTY_ROOT(&p->pi_waiters);
}

static inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
    return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

extern "C" {
int rt_mutex_waiter_less(struct rt_mutex_waiter *left, struct rt_mutex_waiter *right);
void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
// A waiter in no tree is left alone.
void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter);
void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter);
// The lock has waiters; a cached waiter of another lock is fatal.
struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock);
void fixup_rt_mutex_waiters(struct rt_mutex *lock);
int __try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
                           struct rt_mutex_waiter *waiter, rt_steal_mode mode);
int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
                         struct rt_mutex_waiter *waiter);
// Caller holds wait_lock taken with the _irq form (dropped around a walk).
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                            struct task_struct *task, int detect_deadlock);
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
void wakeup_next_waiter(struct rt_mutex *lock);
// The end of a slow unlock that found waiters: hands the lock to the top
// one, releases wait_lock (taken with flags saved) and drops what the
// caller inherited, with no preemption between the hand-off and the deboost.
void rt_mutex_handoff(struct rt_mutex *lock, unsigned long flags);
void rt_mutex_wake_waiter(struct rt_mutex_waiter *waiter);
void rt_mutex_adjust_prio(struct task_struct *task);
int rt_mutex_adjust_prio_chain(struct task_struct *task, int deadlock_detect,
                               struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
                               struct rt_mutex_waiter *orig_waiter,
                               struct task_struct *top_task);
}
