#pragma once
// The priority-inheriting mutex: the one sleeping lock every other sleeping
// lock type is built on. While a task waits, the lock's owner (and the
// owners it waits for in turn) runs at least at the waiter's priority.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/rbtree.h>
#include <tovra/spinlock_types.h>
#ifndef TOVRA_HOST
#include <x86/current.h>
#endif

struct task_struct;
struct hrtimer_sleeper;
struct ww_acquire_ctx;

// owner: the owning task with bit 0 set when the release must take the slow
// path (waiters are queued or a locker is in the slow path). 0 free, 1 handed
// off to a woken waiter that has not taken it yet.
struct rt_mutex {
    // First, so that a lock's address is its owner word's: the fast paths'
    // compare-and-exchange needs no address of its own.
    struct task_struct *owner;
    raw_spinlock_t wait_lock;           // guards the tree, leftmost and slow-path owner changes
    struct rb_root waiters;             // by rt_mutex_waiter_less
    struct rb_node *waiters_leftmost;   // the top waiter, NULL when none
    int save_state;                     // stands in for spinlock_t/rwlock_t; nothing reads it
};

#define RT_MUTEX_HAS_WAITERS 1UL

// Lives on the waiting task's stack for the whole wait. tree_entry links it
// into the lock's tree, pi_tree_entry into the owner's pi_waiters while it is
// the lock's top waiter. Both hold their own address when unlinked.
struct rt_mutex_waiter {
    struct rb_node tree_entry;
    struct rb_node pi_tree_entry;
    struct task_struct *task;
    struct rt_mutex *lock;
    bool savestate;                     // woken by wake_up_lock_sleeper
    int prio;                           // the sort key, refreshed by the chain walk
};

// pi_blocked_on markers of the futex requeue code; they are not waiters.
#define PI_BLOCKED_WAKING    ((struct rt_mutex_waiter *)1)
#define PI_BLOCKED_REQUEUING ((struct rt_mutex_waiter *)2)

static inline bool rt_mutex_real_waiter(struct rt_mutex_waiter *w)
{
    return w && w != PI_BLOCKED_WAKING && w != PI_BLOCKED_REQUEUING;
}

#define __RT_MUTEX_INITIALIZER_PLAIN(name, save) \
    { nullptr, __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), { nullptr }, nullptr, save }
#define __RT_MUTEX_INITIALIZER(name) __RT_MUTEX_INITIALIZER_PLAIN(name, 0)
#define __RT_MUTEX_INITIALIZER_SAVE_STATE(name) __RT_MUTEX_INITIALIZER_PLAIN(name, 1)
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

#define rt_mutex_init(l) \
    do { raw_spin_lock_init(&(l)->wait_lock); __rt_mutex_init((l), #l); } while (0)

#ifndef TOVRA_HOST
extern "C" {
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
void rt_mutex_destroy(struct rt_mutex *lock);

// May sleep. No deadlock detection: locking one's own lock warns
// "rtmutex deadlock detected" and parks the task for good.
void rt_mutex_lock(struct rt_mutex *lock);
// May sleep. 0, -EINTR (signal pending) or -EDEADLK (detect_deadlock set).
int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
// May sleep. 0, or -EDEADLK when detect_deadlock is set.
int rt_mutex_lock_killable(struct rt_mutex *lock, int detect_deadlock);
// May sleep, interruptibly. timeout (may be NULL) carries an absolute expiry
// set by the caller. 0, -EINTR, -ETIMEDOUT or -EDEADLK.
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout,
                        int detect_deadlock);
// Never sleeps nor spins: usable from hard-interrupt context. 1 taken, 0 not.
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// The slow paths behind the inline fast paths below.
int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
                      int detect_deadlock, struct ww_acquire_ctx *ww_ctx);
int rt_mutex_slowtrylock(struct rt_mutex *lock);
void rt_mutex_slowunlock(struct rt_mutex *lock);

// Proxy locking for the PI futexes.
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                              struct task_struct *task, int detect_deadlock);
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
                               struct rt_mutex_waiter *waiter, int detect_deadlock);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);
void rt_mutex_adjust_pi(struct task_struct *task);
}
#endif

extern "C" {
void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter, bool savestate);
// Queries of the scheduler while it changes a task's priority; caller holds
// the task's pi_lock.
int rt_mutex_getprio(struct task_struct *task);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
int rt_mutex_check_prio(struct task_struct *task, int newprio);
}

static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
    return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_is_locked(const struct rt_mutex *lock)
{
    return READ_ONCE(lock->owner) != nullptr;
}

static inline bool rt_mutex_has_waiters(const struct rt_mutex *lock)
{
    return lock->waiters.rb_node != nullptr;
}

static __always_inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *old,
                                             struct task_struct *new_owner)
{
    return __atomic_compare_exchange_n(&lock->owner, &old, new_owner, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static __always_inline bool rt_mutex_cmpxchg_release(struct rt_mutex *lock, struct task_struct *old,
                                                     struct task_struct *new_owner)
{
    return __atomic_compare_exchange_n(&lock->owner, &old, new_owner, false,
                                       __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

#ifndef TOVRA_HOST
extern "C" {
// Uncontended lock, trylock and unlock: one compare-and-exchange each. With
// deadlock detection asked for, the slow path runs at once (it does the walk).
static __always_inline int rt_mutex_fastlock(struct rt_mutex *lock, int state, int detect_deadlock)
{
    if (likely(!detect_deadlock) && likely(rt_mutex_cmpxchg(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, state, nullptr, detect_deadlock, nullptr);
}

static __always_inline int rt_mutex_timed_fastlock(struct rt_mutex *lock, int state,
                                                   struct hrtimer_sleeper *timeout,
                                                   int detect_deadlock)
{
    if (likely(!detect_deadlock) && likely(rt_mutex_cmpxchg(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, state, timeout, detect_deadlock, nullptr);
}

static __always_inline int rt_mutex_fasttrylock_inline(struct rt_mutex *lock)
{
    if (likely(rt_mutex_cmpxchg(lock, nullptr, current)))
        return 1;
    return rt_mutex_slowtrylock(lock);
}

static __always_inline void rt_mutex_fastunlock(struct rt_mutex *lock)
{
    if (unlikely(!rt_mutex_cmpxchg_release(lock, current, nullptr)))
        rt_mutex_slowunlock(lock);
}
}

// Whether the calling task owns the lock (for lockdep_assert_held).
static inline bool rt_mutex_owned_by_current(const struct rt_mutex *lock)
{
    return rt_mutex_owner(lock) == current;
}
#endif
