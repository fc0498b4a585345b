// The priority-inheriting mutex: waiter trees, priority inheritance along
// the chain of blocked owners, the mutex-style slow paths and proxy locking.
//
// Lock order: a lock's wait_lock, then a task's pi_lock; never two of either.
// The chain walk, which needs the next wait_lock while it holds a pi_lock,
// only tries it and backs off. Both are raw spinlocks held with interrupts
// disabled: hard-interrupt code try-locks wait_lock (rt_mutex_trylock), and
// an interrupt on the holder's CPU must not find it taken by the task it
// interrupted. Paths that may sleep run with interrupts on and use the _irq
// forms; release and trylock paths save the interrupt state.
#include <tovra/kernel.h>
#include <tovra/rtmutex.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/hrtimer.h>
#include <tovra/ww_mutex.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include "rtmutex_common.h"

extern "C" {
// The most locks one chain walk visits (sysctl "max_lock_depth").
int max_lock_depth = 1024;
}


extern "C" {

static void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
    unsigned long val = (unsigned long)owner;
    if (rt_mutex_has_waiters(lock))
        val |= RT_MUTEX_HAS_WAITERS;
    WRITE_ONCE(lock->owner, (struct task_struct *)val);
}

static inline void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
    WRITE_ONCE(lock->owner, (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS));
}

void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
    if (!rt_mutex_has_waiters(lock))
        clear_rt_mutex_waiters(lock);
}

// Sets the has-waiters bit so that the owner's fast unlock fails.
static void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
    unsigned long owner = (unsigned long)READ_ONCE(lock->owner);
    while (!__atomic_compare_exchange_n((unsigned long *)&lock->owner, &owner,
                                        owner | RT_MUTEX_HAS_WAITERS, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        ;
}

// Releases with the owner word cleared only after wait_lock is dropped, so
// that a fast-path locker cannot take, release and free the lock while we
// still touch wait_lock. False when a slow-path locker came in meanwhile.
static bool unlock_rt_mutex_safe(struct rt_mutex *lock, unsigned long flags)
{
    struct task_struct *owner = rt_mutex_owner(lock);
    WRITE_ONCE(lock->owner, owner);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return rt_mutex_cmpxchg_release(lock, owner, nullptr);
}

// Caller holds task->pi_lock.
static void __rt_mutex_adjust_prio(struct task_struct *task)
{
    int prio = rt_mutex_getprio(task);
    if (task->prio != prio || rt_mutex_dl_prio(prio))
        rt_mutex_setprio(task, prio);
}

void rt_mutex_adjust_prio(struct task_struct *task)
{
    raw_spin_guard_irqsave g(&task->pi_lock);
    __rt_mutex_adjust_prio(task);
}

void rt_mutex_wake_waiter(struct rt_mutex_waiter *waiter)
{
    if (waiter->savestate)
        wake_up_lock_sleeper(waiter->task);
    else
        wake_up_process(waiter->task);
}

// The lock this task is blocked on; caller holds its pi_lock.
static struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
    return rt_mutex_real_waiter(p->pi_blocked_on) ? p->pi_blocked_on->lock : nullptr;
}

// Walks the chain of owners from task (on which the caller holds a
// reference, dropped here) and requeues each waiter at its task's new
// priority, boosting or deboosting each owner. Entered without locks held.
// 0, or -EDEADLK for a cycle or a chain longer than max_lock_depth.
int rt_mutex_adjust_prio_chain(struct task_struct *task, int deadlock_detect,
                               struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
                               struct rt_mutex_waiter *orig_waiter,
                               struct task_struct *top_task)
{
    static int prev_max;
    struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
    int depth = 0;
    unsigned long flags;
    int ret = 0;

again:
    if (++depth > max_lock_depth) {
        if (prev_max != max_lock_depth) {
            prev_max = max_lock_depth;
            printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n",
                   max_lock_depth, top_task->comm, top_task->pid);
        }
        put_task_struct(task);
        return -EDEADLK;
    }
retry:
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    waiter = task->pi_blocked_on;
    // Each check revalidates: the chain may have changed while we ran
    // preemptibly between two steps.
    if (!rt_mutex_real_waiter(waiter))
        goto out_unlock_pi;
    if (orig_waiter && !rt_mutex_owner(orig_lock))
        goto out_unlock_pi;
    if (next_lock != waiter->lock)
        goto out_unlock_pi;
    if (top_waiter) {
        if (!task_has_pi_waiters(task))
            goto out_unlock_pi;
        if (top_waiter != task_top_pi_waiter(task) && !deadlock_detect)
            goto out_unlock_pi;
    }
    if (!deadlock_detect && waiter->prio == task->prio)
        goto out_unlock_pi;

    {
        struct rt_mutex *lock = waiter->lock;
        if (!raw_spin_trylock(&lock->wait_lock)) {
            raw_spin_unlock_irqrestore(&task->pi_lock, flags);
            cpu_relax();
            goto retry;
        }
        if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
            raw_spin_unlock(&lock->wait_lock);
            ret = -EDEADLK;
            goto out_unlock_pi;
        }

        top_waiter = rt_mutex_top_waiter(lock);
        rt_mutex_dequeue(lock, waiter);
        waiter->prio = task->prio;
        rt_mutex_enqueue(lock, waiter);
        raw_spin_unlock(&task->pi_lock);

        if (!rt_mutex_owner(lock)) {
            // Released and handed to a woken waiter: make sure the new top
            // waiter runs and takes it.
            if (top_waiter != rt_mutex_top_waiter(lock))
                rt_mutex_wake_waiter(rt_mutex_top_waiter(lock));
            raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
            put_task_struct(task);
            return 0;
        }

        put_task_struct(task);
        task = rt_mutex_owner(lock);
        get_task_struct(task);
        raw_spin_lock(&task->pi_lock);

        if (waiter == rt_mutex_top_waiter(lock)) {
            // Boost the owner.
            rt_mutex_dequeue_pi(task, top_waiter);
            rt_mutex_enqueue_pi(task, waiter);
            __rt_mutex_adjust_prio(task);
        } else if (top_waiter == waiter) {
            // The waiter lost the top place: deboost the owner.
            rt_mutex_dequeue_pi(task, waiter);
            waiter = rt_mutex_top_waiter(lock);
            rt_mutex_enqueue_pi(task, waiter);
            __rt_mutex_adjust_prio(task);
        }
        next_lock = task_blocked_on_lock(task);
        raw_spin_unlock(&task->pi_lock);
        top_waiter = rt_mutex_top_waiter(lock);
        raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

        if (!next_lock)
            goto out_put_task;
        if (!deadlock_detect && waiter != top_waiter)
            goto out_put_task;
        goto again;
    }

out_unlock_pi:
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
    put_task_struct(task);
    return ret;
}

// Takes the lock for task if it is free and task may have it. Caller holds
// wait_lock; waiter is task's queued waiter or NULL. 1 taken, 0 not.
int __try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
                                  struct rt_mutex_waiter *waiter, enum rt_steal_mode mode)
{
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;

    if (rt_mutex_has_waiters(lock)) {
        struct task_struct *pown = rt_mutex_top_waiter(lock)->task;
        if (task != pown && !lock_is_stealable(task, pown, mode))
            return 0;
    }

    if (waiter || rt_mutex_has_waiters(lock)) {
        raw_spin_guard_irqsave g(&task->pi_lock);
        if (waiter) {
            rt_mutex_dequeue(lock, waiter);
            task->pi_blocked_on = nullptr;
        }
        // The new owner carries the top waiter's priority from now on.
        if (rt_mutex_has_waiters(lock))
            rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
    }

    rt_mutex_set_owner(lock, task);
    return 1;
}

int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
                         struct rt_mutex_waiter *waiter)
{
    return __try_to_take_rt_mutex(lock, task, waiter, rt_steal_mode::strict);
}

// Queues waiter for task and boosts the owner chain. Caller holds
// wait_lock with interrupts disabled from an enabled state (it is dropped
// and retaken around a chain walk). 0, -EDEADLK or -EAGAIN.
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                            struct task_struct *task, int detect_deadlock)
{
    struct task_struct *owner = rt_mutex_owner(lock);
    struct rt_mutex_waiter *top_waiter = waiter;
    struct rt_mutex *next_lock;
    bool chain_walk = false;

    // Filled first: remove_waiter finds the task through it even when the
    // waiter was never queued.
    waiter->task = task;
    waiter->lock = lock;
    if (owner == task)
        return -EDEADLK;

    {
        raw_spin_guard_irqsave g(&task->pi_lock);
        if (task != current && task->pi_blocked_on == PI_BLOCKED_WAKING)
            return -EAGAIN;
        BUG_ON(rt_mutex_real_waiter(task->pi_blocked_on));
        __rt_mutex_adjust_prio(task);
        waiter->prio = task->prio;
        if (rt_mutex_has_waiters(lock))
            top_waiter = rt_mutex_top_waiter(lock);
        rt_mutex_enqueue(lock, waiter);
        task->pi_blocked_on = waiter;
    }

    if (!owner)
        return 0;

    {
        raw_spin_guard_irqsave g(&owner->pi_lock);
        if (waiter == rt_mutex_top_waiter(lock)) {
            rt_mutex_dequeue_pi(owner, top_waiter);
            rt_mutex_enqueue_pi(owner, waiter);
            __rt_mutex_adjust_prio(owner);
            if (rt_mutex_real_waiter(owner->pi_blocked_on))
                chain_walk = true;
        } else if (detect_deadlock) {
            chain_walk = true;
        }
        next_lock = task_blocked_on_lock(owner);
    }

    if (!chain_walk || !next_lock)
        return 0;

    // The walk drops this reference.
    get_task_struct(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, next_lock, waiter, task);
    raw_spin_lock_irq(&lock->wait_lock);
    return res;
}

// Hands the lock to the top waiter: no owner, waiters queued (owner word 1),
// so nobody of lower priority than the woken waiter can steal it. Caller
// holds wait_lock and owns the lock.
void wakeup_next_waiter(struct rt_mutex *lock)
{
    struct rt_mutex_waiter *waiter;
    {
        raw_spin_guard_irqsave g(&current->pi_lock);
        waiter = rt_mutex_top_waiter(lock);
        rt_mutex_dequeue_pi(current, waiter);
        WRITE_ONCE(lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS);
    }
    // The waiter stays queued, and wait_lock keeps it valid, until it takes
    // the lock in its own loop.
    rt_mutex_wake_waiter(waiter);
}

void rt_mutex_handoff(struct rt_mutex *lock, unsigned long flags)
{
    // Between the hand-off and the deboost we are still boosted but no
    // longer by the waiter: boosted into the deadline class, a reservation
    // that runs out there takes us off every queue, and only our own
    // deboost puts us back. A preemption in between (the woken waiter's)
    // would leave us runnable on no queue for good.
    preempt_disable();
    wakeup_next_waiter(lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    // Drop what we inherited through this lock only now, after the wake-up
    // went out at the boosted priority.
    rt_mutex_adjust_prio(current);
    preempt_enable();
}

// Dequeues a waiter that gave up and deboosts the owner chain. Caller holds
// wait_lock as for task_blocks_on_rt_mutex.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    bool first = rt_mutex_has_waiters(lock) && waiter == rt_mutex_top_waiter(lock);
    struct task_struct *owner = rt_mutex_owner(lock);
    struct rt_mutex *next_lock = nullptr;

    {
        raw_spin_guard_irqsave g(&waiter->task->pi_lock);
        rt_mutex_dequeue(lock, waiter);
        waiter->task->pi_blocked_on = nullptr;
    }

    if (!owner || !first)
        return;

    {
        raw_spin_guard_irqsave g(&owner->pi_lock);
        rt_mutex_dequeue_pi(owner, waiter);
        if (rt_mutex_has_waiters(lock))
            rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
        __rt_mutex_adjust_prio(owner);
        next_lock = task_blocked_on_lock(owner);
    }

    if (!next_lock)
        return;
    get_task_struct(owner);
    raw_spin_unlock_irq(&lock->wait_lock);
    rt_mutex_adjust_prio_chain(owner, 0, lock, next_lock, nullptr, current);
    raw_spin_lock_irq(&lock->wait_lock);
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
    struct rt_mutex *next_lock;
    unsigned long flags;

    raw_spin_lock_irqsave(&task->pi_lock, flags);
    struct rt_mutex_waiter *waiter = task->pi_blocked_on;
    if (!rt_mutex_real_waiter(waiter) ||
        (waiter->prio == task->prio && !rt_mutex_dl_prio(task->prio))) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);

    get_task_struct(task);
    rt_mutex_adjust_prio_chain(task, 0, nullptr, next_lock, nullptr, task);
}

// Whether the timeout's sleeper saw its expiry.
static bool rt_mutex_timed_out(struct hrtimer_sleeper *timeout)
{
    return timeout && !timeout->task;
}


// The lock a wait/wound mutex is built on, and its holder's context.
static struct ww_mutex *ww_mutex_of(struct rt_mutex *lock)
{
    return container_of(container_of(lock, struct mutex, lock), struct ww_mutex, base);
}

// Whether ww_ctx must back off from a lock held under another context.
// Caller holds wait_lock. 0 to keep waiting, -EALREADY or -EDEADLK.
static int __mutex_lock_check_stamp(struct rt_mutex *lock, struct ww_acquire_ctx *ctx)
{
    struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww_mutex_of(lock)->ctx);
    if (!hold_ctx)
        return 0;
    if (unlikely(ctx == hold_ctx))
        return -EALREADY;
    // The younger (or, at equal stamps, the higher-addressed) context yields.
    if ((long)(ctx->stamp - hold_ctx->stamp) >= 0 &&
        (ctx->stamp != hold_ctx->stamp || ctx > hold_ctx))
        return -EDEADLK;
    return 0;
}

// Records ww_ctx as the holder of a lock just taken and wakes every waiter
// so that each checks its stamp against the new holder. Caller holds
// wait_lock.
static void ww_mutex_account_lock(struct rt_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    struct rt_mutex_waiter *waiter, *n;
    ww_ctx->acquired++;
    ww_mutex_of(lock)->ctx = ww_ctx;
    rbtree_postorder_for_each_entry_safe(waiter, n, &lock->waiters, tree_entry) {
        BUG_ON(waiter->lock != lock);
        rt_mutex_wake_waiter(waiter);
    }
}

// The wait loop. Called and returns with wait_lock held (interrupts
// disabled) and the task state set. 0 once the lock is held, else the
// error that ended the wait.
static int __rt_mutex_slowlock(struct rt_mutex *lock, int state,
                               struct hrtimer_sleeper *timeout,
                               struct rt_mutex_waiter *waiter,
                               struct ww_acquire_ctx *ww_ctx)
{
    for (;;) {
        if (try_to_take_rt_mutex(lock, current, waiter))
            return 0;
        if (state == TASK_INTERRUPTIBLE) {
            int ret = 0;
            if (signal_pending_flag(current))
                ret = -EINTR;
            if (rt_mutex_timed_out(timeout))
                ret = -ETIMEDOUT;
            if (ret)
                return ret;
        }
        if (ww_ctx && ww_ctx->acquired > 0) {
            int ret = __mutex_lock_check_stamp(lock, ww_ctx);
            if (ret)
                return ret;
        }
        raw_spin_unlock_irq(&lock->wait_lock);
        schedule();
        raw_spin_lock_irq(&lock->wait_lock);
        set_current_state(state);
    }
}

// A deadlock the caller did not ask to detect: report it and park the task
// for good, so that the locks it holds stay as they are.
static void rt_mutex_handle_deadlock(int res, int detect_deadlock)
{
    if (res != -EDEADLK || detect_deadlock)
        return;
    WARN(1, "rtmutex deadlock detected\n");
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
}

int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
                      int detect_deadlock, struct ww_acquire_ctx *ww_ctx)
{
    struct rt_mutex_waiter waiter;
    int ret = 0;
    rt_mutex_init_waiter(&waiter, false);

    raw_spin_lock_irq(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, current, nullptr)) {
        if (ww_ctx)
            ww_mutex_account_lock(lock, ww_ctx);
        raw_spin_unlock_irq(&lock->wait_lock);
        return 0;
    }

    set_current_state(state);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }

    ret = task_blocks_on_rt_mutex(lock, &waiter, current, detect_deadlock);
    if (likely(!ret))
        ret = __rt_mutex_slowlock(lock, state, timeout, &waiter, ww_ctx);

    __set_current_state(TASK_RUNNING);

    if (unlikely(ret)) {
        remove_waiter(lock, &waiter);
        if (ret == -EDEADLK && !detect_deadlock) {
            fixup_rt_mutex_waiters(lock);
            raw_spin_unlock_irq(&lock->wait_lock);
            rt_mutex_handle_deadlock(ret, detect_deadlock);
        }
    } else if (ww_ctx) {
        ww_mutex_account_lock(lock, ww_ctx);
    }

    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    return ret;
}

// Never spins on wait_lock, so that hard-interrupt code may call it.
int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
    unsigned long flags;
    if (!raw_spin_trylock_irqsave(&lock->wait_lock, flags))
        return 0;
    int ret = 0;
    if (likely(rt_mutex_owner(lock) != current)) {
        ret = try_to_take_rt_mutex(lock, current, nullptr);
        fixup_rt_mutex_waiters(lock);
    }
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}
EXPORT_SYMBOL(rt_mutex_slowtrylock);

void rt_mutex_slowunlock(struct rt_mutex *lock)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    while (!rt_mutex_has_waiters(lock)) {
        if (unlock_rt_mutex_safe(lock, flags))
            return;
        // A slow-path locker set the bit meanwhile: hand the lock to it.
        raw_spin_lock_irqsave(&lock->wait_lock, flags);
    }
    rt_mutex_handoff(lock, flags);
}

void rt_mutex_lock(struct rt_mutex *lock)
{
    rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE, 0);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock);

int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock)
{
    return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock_interruptible);

// A fatal signal wakes the waiter but does not end the wait; the call
// returns once the lock is held, as the wait loop checks signals only for
// interruptible sleeps.
int rt_mutex_lock_killable(struct rt_mutex *lock, int detect_deadlock)
{
    return rt_mutex_fastlock(lock, TASK_KILLABLE, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_lock_killable);

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout,
                        int detect_deadlock)
{
    return rt_mutex_timed_fastlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}
EXPORT_SYMBOL_GPL(rt_mutex_timed_lock);

int rt_mutex_trylock(struct rt_mutex *lock)
{
    return rt_mutex_fasttrylock_inline(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_trylock);

void rt_mutex_unlock(struct rt_mutex *lock)
{
    rt_mutex_fastunlock(lock);
}
EXPORT_SYMBOL_GPL(rt_mutex_unlock);

void rt_mutex_destroy(struct rt_mutex *lock)
{
    WARN_ON(rt_mutex_is_locked(lock));
}
EXPORT_SYMBOL_GPL(rt_mutex_destroy);

// wait_lock is initialised by the caller.
void __rt_mutex_init(struct rt_mutex *lock, const char *name)
{
    lock->owner = nullptr;
    lock->waiters = RB_ROOT;
    lock->waiters_leftmost = nullptr;
}
EXPORT_SYMBOL_GPL(__rt_mutex_init);

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    rt_mutex_init(lock);
    rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    rt_mutex_set_owner(lock, nullptr);
}

// Queues waiter for task, which sleeps elsewhere (the futex requeue). 1 when
// task got the lock at once, 0 when queued, -EAGAIN or -EDEADLK.
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                              struct task_struct *task, int detect_deadlock)
{
    int ret;
    raw_spin_lock_irq(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, task, nullptr)) {
        raw_spin_unlock_irq(&lock->wait_lock);
        return 1;
    }

    // Woken by a signal or timeout and on its way out, or blocked elsewhere:
    // leave it alone.
    raw_spin_lock(&task->pi_lock);
    if (task->pi_blocked_on) {
        raw_spin_unlock(&task->pi_lock);
        raw_spin_unlock_irq(&lock->wait_lock);
        return -EAGAIN;
    }
    task->pi_blocked_on = PI_BLOCKED_REQUEUING;
    raw_spin_unlock(&task->pi_lock);

    ret = task_blocks_on_rt_mutex(lock, waiter, task, 1);
    if (ret && !rt_mutex_owner(lock)) {
        // The owner released it during the walk; the waiter sorts it out
        // when it runs.
        ret = 0;
    }
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

// Run by the task queued by rt_mutex_start_proxy_lock once woken; the
// timeout's timer was started by the caller. 0 (lock held), -EINTR or
// -ETIMEDOUT (waiter removed).
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
                               struct rt_mutex_waiter *waiter, int detect_deadlock)
{
    raw_spin_lock_irq(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter, nullptr);
    __set_current_state(TASK_RUNNING);
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock_irq(&lock->wait_lock);
    return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
    if (!rt_mutex_has_waiters(lock))
        return nullptr;
    return rt_mutex_top_waiter(lock)->task;
}
}
