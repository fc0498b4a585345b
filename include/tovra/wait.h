#pragma once
// Wait queues: where tasks sleep until a condition holds. The head's lock is
// a sleeping spinlock, so wake-ups are issued from task context (threaded
// handlers included), never from hard-interrupt context: that is what the
// simple wait queues of <tovra/swait.h> are for.
//
// The wait_event forms expand to task-state and scheduler calls: their users
// include <tovra/sched.h>.
//
// The waiting protocol: queue the entry and set the task state
// (prepare_to_wait*), re-test the condition, schedule() only if it is still
// false, loop; finally finish_wait. The waker changes the condition before it
// calls the wake-up, so a wake-up between test and schedule() is not lost.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>

struct task_struct;

typedef struct __wait_queue wait_queue_t;
// Called with the head's lock held; non-zero when it woke the task.
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WF_SYNC           0x01  // the waker is about to sleep

// One sleeper, usually on its stack. The design's `private` is a C++
// keyword, hence private_.
struct __wait_queue {
    unsigned int flags;
    void *private_;             // the task to wake
    wait_queue_func_t func;
    struct list_head task_list; // self-linked while on no list
};

struct __wait_queue_head {
    spinlock_t lock;            // guards task_list and every entry's link
    struct list_head task_list; // non-exclusive entries first, exclusive last
};
typedef struct __wait_queue_head wait_queue_head_t;

struct wait_bit_key {
    void *flags;                // the word that holds the bit, or the counter
    int bit_nr;                 // -1 for an atomic-counter wait
};

struct wait_bit_queue {
    struct wait_bit_key key;
    wait_queue_t wait;
};

#define __WAITQUEUE_INITIALIZER(name, tsk) \
    { 0, tsk, default_wake_function, { &(name).task_list, &(name).task_list } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
    { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { word, bit }
#define __WAIT_ATOMIC_T_KEY_INITIALIZER(p) { p, -1 }

struct lock_class_key;

extern "C" {
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, struct lock_class_key *key);

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// 0, or -ERESTARTSYS (nothing queued) when a signal that matters for state
// is pending.
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);

// nr_exclusive 0 wakes every entry; non-exclusive entries never count.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// The caller holds q->lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

// Bit and atomic-counter waits on the hashed per-zone heads.
wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *p);
int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *),
                  unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *),
                       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode);
}

#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
    q->flags = 0;
    q->private_ = p;
    q->func = default_wake_function;
    INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
    q->flags = 0;
    q->private_ = nullptr;
    q->func = func;
    INIT_LIST_HEAD(&q->task_list);
}

// Peeks without the lock: only sound after the caller changed the condition
// the waiters test (see the protocol above).
static inline int waitqueue_active(wait_queue_head_t *q)
{
    return !list_empty(&q->task_list);
}

// The caller holds q->lock.
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n)
{
    list_add(&n->task_list, &head->task_list);
}

static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n)
{
    list_add_tail(&n->task_list, &head->task_list);
}

static inline void __add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue(q, wait);
}

static inline void __add_wait_queue_tail_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(q, wait);
}

static inline void __remove_wait_queue(wait_queue_head_t *head, wait_queue_t *old)
{
    list_del(&old->task_list);
}

#define DEFINE_WAIT_FUNC(name, function)                                    \
    wait_queue_t name = { 0, current, function,                             \
                          { &(name).task_list, &(name).task_list } }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

#define DEFINE_WAIT_BIT(name, word, bit)                                    \
    struct wait_bit_queue name = {                                          \
        __WAIT_BIT_KEY_INITIALIZER(word, bit),                              \
        { 0, current, wake_bit_function,                                    \
          { &(name).wait.task_list, &(name).wait.task_list } } }

#define wake_up(x)                       __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr)                __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x)                   __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x)                __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x)            __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x)         __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr)  __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x)     __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x)    __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m)               __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) \
    __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) \
    __wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))

#define ___wait_is_interruptible(state) \
    ((state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE)

// The loop behind every wait_event form. cmd sleeps (usually schedule or
// schedule_timeout); the form's result is ret as cmd leaves it, or
// -ERESTARTSYS when an interruptible wait saw a signal. An exclusive waiter
// that gives up passes on a wake-up it may have consumed.
#define ___wait_event(wq, condition, state, exclusive, ret, cmd)            \
    ({                                                                      \
        wait_queue_t __wait;                                                \
        long __ret = ret;                                                   \
        bool __aborted = false;                                             \
        INIT_LIST_HEAD(&__wait.task_list);                                  \
        __wait.flags = (exclusive) ? WQ_FLAG_EXCLUSIVE : 0;                 \
        for (;;) {                                                          \
            long __int = prepare_to_wait_event(&(wq), &__wait, state);      \
            if (condition)                                                  \
                break;                                                      \
            if (___wait_is_interruptible(state) && __int) {                 \
                __ret = __int;                                              \
                if (exclusive) {                                            \
                    abort_exclusive_wait(&(wq), &__wait, state, nullptr);   \
                    __aborted = true;                                       \
                }                                                           \
                break;                                                      \
            }                                                               \
            cmd;                                                            \
        }                                                                   \
        if (!__aborted)                                                     \
            finish_wait(&(wq), &__wait);                                    \
        __ret;                                                              \
    })

// Sleeps uninterruptibly until condition is true.
#define wait_event(wq, condition)                                           \
    do {                                                                    \
        if (condition)                                                      \
            break;                                                          \
        (void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
    } while (0)

#define wait_event_cmd(wq, condition, cmd1, cmd2)                           \
    do {                                                                    \
        if (condition)                                                      \
            break;                                                          \
        (void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0,      \
                            cmd1; schedule(); cmd2);                        \
    } while (0)

// A condition that became true as the time ran out still counts: at least 1.
#define ___wait_cond_timeout(condition)                                     \
    ({                                                                      \
        bool __cond = (condition);                                          \
        if (__cond && !__ret)                                               \
            __ret = 1;                                                      \
        __cond || !__ret;                                                   \
    })

// 0 when the time ran out with condition false, else the jiffies left (>= 1).
#define wait_event_timeout(wq, condition, timeout)                          \
    ({                                                                      \
        long __ret = timeout;                                               \
        if (!___wait_cond_timeout(condition))                               \
            __ret = ___wait_event(wq, ___wait_cond_timeout(condition),      \
                                  TASK_UNINTERRUPTIBLE, 0, timeout,         \
                                  __ret = schedule_timeout(__ret));         \
        __ret;                                                              \
    })

// 0, or -ERESTARTSYS when a signal arrived first.
#define wait_event_interruptible(wq, condition)                             \
    ({                                                                      \
        int __ret = 0;                                                      \
        if (!(condition))                                                   \
            __ret = (int)___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
        __ret;                                                              \
    })

#define wait_event_interruptible_exclusive(wq, condition)                   \
    ({                                                                      \
        int __ret = 0;                                                      \
        if (!(condition))                                                   \
            __ret = (int)___wait_event(wq, condition, TASK_INTERRUPTIBLE, 1, 0, schedule()); \
        __ret;                                                              \
    })

// -ERESTARTSYS, 0 on timeout, or the jiffies left (>= 1).
#define wait_event_interruptible_timeout(wq, condition, timeout)            \
    ({                                                                      \
        long __ret = timeout;                                               \
        if (!___wait_cond_timeout(condition))                               \
            __ret = ___wait_event(wq, ___wait_cond_timeout(condition),      \
                                  TASK_INTERRUPTIBLE, 0, timeout,           \
                                  __ret = schedule_timeout(__ret));         \
        __ret;                                                              \
    })

// 0, or -ERESTARTSYS when a kill signal arrived first.
#define wait_event_killable(wq, condition)                                  \
    ({                                                                      \
        int __ret = 0;                                                      \
        if (!(condition))                                                   \
            __ret = (int)___wait_event(wq, condition, TASK_KILLABLE, 0, 0, schedule()); \
        __ret;                                                              \
    })

// The caller holds wq.lock (a spinlock_t); it is dropped around the sleep.
#define wait_event_lock_irq(wq, condition, lock)                            \
    do {                                                                    \
        if (condition)                                                      \
            break;                                                          \
        (void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0,      \
                            spin_unlock_irq(&lock); schedule(); spin_lock_irq(&lock)); \
    } while (0)

// Sleeps until the bit is clear; action sleeps (normally by schedule()) and
// returns non-zero to give up, which is returned.
static inline int wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
    if (!test_bit(bit, (unsigned long *)word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, action, mode);
}

// Sleeps until it sets the bit itself (a bit lock); 0, or action's result.
static inline int wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
    if (!test_and_set_bit(bit, (unsigned long *)word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}

// Sleeps until the counter is 0; action sleeps and returns non-zero to give up.
static inline int wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned mode)
{
    if (atomic_read(val) == 0)
        return 0;
    return out_of_line_wait_on_atomic_t(val, action, mode);
}
