#pragma once
// Helpers of the in-kernel tests that run threads: on one CPU, where a
// FIFO task woken by a fair one runs at once, or spread over every CPU.
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/errno.h>
#include <tovra/atomic.h>
#include <tovra/slab.h>
#include <tovra/sched_clock.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/cpumask.h>
#include <tovra/console.h>
#include <tovra/completion.h>

namespace locking_ktest {

// The highest online CPU other than CPU 0, which hotplug cases take down and
// bring back; nr_cpu_ids when CPU 0 runs alone.
inline unsigned int last_cpu_but_boot()
{
    unsigned int cpu = (unsigned int)nr_cpu_ids, c;
    for_each_online_cpu(c)
        if (c != 0)
            cpu = c;
    return cpu;
}

// Up to max threads, rounds of one for each online CPU, made by
// make(n, cpu) and bound to that CPU but not woken: how many, or -1 when
// one could not be made.
template <typename Make>
inline int make_bound_per_cpu(struct task_struct **tasks, int max, int rounds, Make make)
{
    int n = 0;
    int cpu;
    for (int round = 0; round < rounds; round++)
        for_each_online_cpu(cpu) {
            if (n == max)
                break;
            struct task_struct *t = make(n, cpu);
            if (IS_ERR(t))
                return -1;
            kthread_bind(t, (unsigned int)cpu);
            tasks[n++] = t;
        }
    return n;
}

inline void wake_all(struct task_struct **tasks, int n)
{
    for (int i = 0; i < n; i++)
        wake_up_process(tasks[i]);
}

// A thread started on the first online CPU other than the caller's (which
// keeps its own from changing, e.g. with migration disabled): for a case
// whose pause holds the caller's CPU while the thread goes through.
inline struct task_struct *run_on_another_cpu(int (*fn)(void *), void *arg, const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return t;
    int here = raw_smp_processor_id();
    int other = cpumask_next(-1, cpu_online_mask);
    if (other == here)
        other = cpumask_next(here, cpu_online_mask);
    kthread_bind(t, (unsigned int)other);
    wake_up_process(t);
    return t;
}

// Makes t a FIFO task of kernel priority prio (lower is higher).
inline int make_fifo(struct task_struct *t, int prio)
{
    struct sched_param sp = { MAX_RT_PRIO - 1 - prio };
    return sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
}

// A FIFO thread of priority prio bound to the caller's CPU, not started
// yet: for a thread that is to find a lock held, which the caller takes
// after making it (making a thread sleeps) and before wake_up_process.
inline struct task_struct *make_fifo_thread(int (*fn)(void *), void *arg, int prio,
                                            const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return t;
    kthread_bind(t, raw_smp_processor_id());
    make_fifo(t, prio);
    return t;
}

// A FIFO thread of priority prio that starts at once on the caller's CPU.
inline struct task_struct *run_fifo(int (*fn)(void *), void *arg, int prio, const char *name)
{
    struct task_struct *t = make_fifo_thread(fn, arg, prio, name);
    if (!IS_ERR(t))
        wake_up_process(t);
    return t;
}

// The running task's preemption and migrate-disable depths, compared
// around calls that must leave them as they were.
struct task_depths {
    int preempt;
    int migrate;
    static task_depths now() { return { preempt_count(), current->migrate_disable }; }
    bool operator==(const task_depths &) const = default;
};

// Waiters queued behind the holder of a ticket lock.
inline int ticket_waiters(raw_spinlock_t *lock)
{
    u16 ht = READ_ONCE(lock->raw_lock.head_tail);
    struct __raw_tickets t;
    __builtin_memcpy(&t, &ht, sizeof(t));
    return (u8)(t.tail - t.head) - 1;
}

// A thread's end: it stays until kthread_stop, so that its task is still
// there when the test stops it.
inline int wait_for_stop()
{
    return kthread_wait_for_stop();
}

// A thread that takes the console lock, tells locked, and holds it until
// release: printing meanwhile finds the console owned.
struct console_holder {
    struct completion locked;
    struct completion release;
};

inline int console_holder_fn(void *data)
{
    auto *h = (struct console_holder *)data;
    console_lock();
    complete(&h->locked);
    wait_for_completion(&h->release);
    console_unlock();
    return wait_for_stop();
}

// Starts the holder and returns once it holds the lock (or the error).
inline struct task_struct *start_console_holder(struct console_holder *h, const char *name)
{
    init_completion(&h->locked);
    init_completion(&h->release);
    struct task_struct *t = kthread_run(console_holder_fn, h, "%s", name);
    if (!IS_ERR(t))
        wait_for_completion(&h->locked);
    return t;
}

// Lets other tasks run until t waits on an rt_mutex.
inline void wait_until_blocked(struct task_struct *t)
{
    while (!rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on)))
        yield();
}

// Lets other tasks run until t waits on an rt_mutex or *done is set: a
// thread that should block on a held lock, or went past it.
inline void wait_until_blocked_or_done(struct task_struct *t, const atomic_t *done)
{
    while (!rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on)) && !atomic_read(done))
        yield();
}

// The same for the locks that match(lock) picks, not for some other lock
// t meets on the way.
template <typename Match>
inline void wait_until_blocked_where_or_done(struct task_struct *t, Match match, const atomic_t *done)
{
    for (;;) {
        struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
        // The waiter lives on t's stack, which stays while t does.
        if ((rt_mutex_real_waiter(w) && match(READ_ONCE(w->lock))) || atomic_read(done))
            return;
        yield();
    }
}

// t waits on lock, or *done is set. A case holding lock learns whether t's
// change waits for it.
inline void wait_until_blocked_on_or_done(struct task_struct *t, const struct rt_mutex *lock,
                                          const atomic_t *done)
{
    wait_until_blocked_where_or_done(t, [lock](const struct rt_mutex *l) { return l == lock; }, done);
}

// t waits on a lock that owner holds, or *done is set: for a case whose
// thread holds a lock the case cannot name.
inline void wait_until_blocked_by_or_done(struct task_struct *t, struct task_struct *owner,
                                          const atomic_t *done)
{
    wait_until_blocked_where_or_done(
        t, [owner](const struct rt_mutex *l) { return rt_mutex_owner(l) == owner; }, done);
}

// Lets other tasks run until t sleeps off the run queue.
inline void wait_until_asleep(struct task_struct *t)
{
    while (READ_ONCE(t->state) == TASK_RUNNING || READ_ONCE(t->on_rq))
        yield();
}

} // namespace locking_ktest

// kthread_run on the caller's CPU, for cases that choreograph their threads
// as one CPU interleaves them (the caller is pinned).
#define ktest_kthread_run_here(threadfn, data, namefmt, ...)                             \
    ({                                                                                  \
        struct task_struct *k__ = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(k__)) {                                                             \
            kthread_bind(k__, raw_smp_processor_id());                                  \
            wake_up_process(k__);                                                       \
        }                                                                               \
        k__;                                                                            \
    })

using locking_ktest::wait_for_stop;
using locking_ktest::wait_until_asleep;

// Polls cond every poll_ms until it holds, for up to `seconds` of guest
// time: the bound only tells a hang from a loaded host. Sleeping needs the
// tick, so never while some CPU is held with interrupts off (it may be the
// one that advances jiffies): spin_until is for that.
template <typename F>
inline bool sleep_until(F cond, unsigned int seconds, unsigned int poll_ms = 1)
{
    unsigned long end = jiffies + seconds * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return cond();
        msleep(poll_ms);
    }
    return true;
}

// Spins until cond holds, for up to `seconds` by the scheduler clock.
template <typename F> inline bool spin_until(F cond, unsigned int seconds)
{
    unsigned long long start = sched_clock();
    while (!cond()) {
        if (sched_clock() - start > seconds * 1000000000ULL)
            return cond();
        cpu_relax();
    }
    return true;
}

// Holds this CPU until its clock has moved: time charged to the running
// task (or its group) then grows. The clock may stand for a while: an
// unstable counter is held at one tick past the last tick until the next
// one comes, and a loaded host delays ticks.
inline void hold_cpu_until_clock_moves()
{
    preempt_disable();
    u64 from = local_clock();
    while (local_clock() == from)
        cpu_relax();
    preempt_enable();
}

// Lets the other threads run until *v reaches n; false if it never does.
// Also for five seconds at least: threads on other CPUs wait for the host.
static inline bool yield_until(atomic_t *v, int n)
{
    unsigned long long end = sched_clock() + 5000000000ULL;
    for (int i = 0; i < 100000 || sched_clock() < end; i++) {
        if (atomic_read(v) >= n)
            return true;
        yield();
    }
    return atomic_read(v) >= n;
}

// Lets the other threads run until cond holds, for up to `seconds` by the
// scheduler clock: a thread on another CPU waits for the host to run it.
template <typename F> inline bool yield_until(F cond, unsigned int seconds)
{
    unsigned long long end = sched_clock() + seconds * 1000000000ULL;
    while (!cond()) {
        if (sched_clock() > end)
            return cond();
        yield();
    }
    return true;
}

// Waits a bounded while for t's priority to become prio: a waiter on
// another CPU boosts the chain after it has queued itself.
inline bool wait_for_prio(struct task_struct *t, int prio)
{
    return yield_until([=] { return READ_ONCE(t->prio) == prio; }, 30);
}

// Tells threads that a loaded host runs slowly from stuck ones: stuck()
// only once the count they move as they work has stood still for a minute.
// A guard against a hang, not a time limit.
class ktest_stall_guard {
public:
    explicit ktest_stall_guard(const atomic_t *progress)
        : progress_(progress), last_(atomic_read(progress)), since_(sched_clock())
    {
    }
    bool stuck()
    {
        int now = atomic_read(progress_);
        if (now != last_) {
            last_ = now;
            since_ = sched_clock();
            return false;
        }
        return sched_clock() - since_ > 60000000000ULL;
    }

private:
    const atomic_t *progress_;
    int last_;
    unsigned long long since_;
};

namespace ktest_detail {
// Waits until *v reaches n, stepping between looks; false only when the
// others got stuck on the way (*progress stood still, see ktest_stall_guard).
template <typename Step> inline bool until_done(atomic_t *v, int n, const atomic_t *progress, Step step)
{
    ktest_stall_guard guard(progress);
    while (atomic_read(v) < n) {
        if (guard.stuck())
            return atomic_read(v) >= n;
        step();
    }
    return true;
}
} // namespace ktest_detail

// Lets the other threads run until *v reaches n, sleeping a millisecond
// between looks. A waiter that only yielded would take its CPU's queue lock
// twice a turn, and on a busy host the threads that wake tasks on that CPU
// would spend their turns waiting for it.
static inline bool sleep_until_done(atomic_t *v, int n, const atomic_t *progress)
{
    return ktest_detail::until_done(v, n, progress, [] { msleep(1); });
}

static inline void yield_some(void)
{
    for (int i = 0; i < 20; i++)
        yield();
}


// How a function run by ktest_run_in_thread ended.
struct ktest_thread_end {
    bool ended;         // false: the thread was still alive when the wait gave up
    bool returned;      // fn returned; false: the thread died inside it (an oops)
    int ret;            // fn's result when it returned
    int exit_code;      // the thread's exit code (the signal that killed it)
};

namespace ktest_detail {
struct thread_call {
    int (*fn)(void *);
    void *arg;
    bool returned;
    int ret;
};

inline int thread_call_trampoline(void *p)
{
    auto *c = (thread_call *)p;
    c->ret = c->fn(c->arg);
    c->returned = true;
    return c->ret;
}
} // namespace ktest_detail

// Runs fn(arg) in a throw-away kernel thread and waits until the thread is
// gone, whether fn returned or the thread died in it (an oops kills it). The
// thread is FIFO on the caller's CPUs so that it runs to its end at once. 0, or the
// error of the thread's creation.
inline int ktest_run_in_thread(int (*fn)(void *), void *arg, const char *name,
                               struct ktest_thread_end *end)
{
    *end = {};
    // Left allocated if the thread outlives the wait: it may still write.
    auto *call = (ktest_detail::thread_call *)kzalloc(sizeof(ktest_detail::thread_call),
                                                       GFP_KERNEL);
    if (!call)
        return -ENOMEM;
    call->fn = fn;
    call->arg = arg;
    struct task_struct *t = kthread_create(ktest_detail::thread_call_trampoline, call, "%s", name);
    if (IS_ERR(t)) {
        kfree(call);
        return PTR_ERR(t);
    }
    get_task_struct(t);
    // Where the caller may run (the case's CPU): there it preempts the
    // caller, and reports name the CPU the case expects.
    set_cpus_allowed_ptr(t, tsk_cpus_allowed(current));
    locking_ktest::make_fifo(t, 1);
    wake_up_process(t);
    // The thread may run on another of the caller's CPUs, which the host can
    // hold up for a long while: the wait ends at its exit, and only a hang
    // (a minute without it) gives up.
    unsigned long long since = sched_clock();
    while (!(READ_ONCE(t->flags) & PF_EXITPIDONE) && sched_clock() - since < 60000000000ULL)
        yield();
    end->ended = READ_ONCE(t->flags) & PF_EXITPIDONE;
    end->returned = call->returned;
    end->ret = call->ret;
    end->exit_code = t->exit_code;
    put_task_struct(t);
    if (end->ended)
        kfree(call);
    return 0;
}
