// Per-CPU tag allocator: an allocation that waits for a freed tag (the
// rest is tested on the host).
#include <tovra/ktest.h>
#include <tovra/timer.h>
#include <tovra/percpu_ida.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>

namespace {

struct ida_waiter {
    struct percpu_ida *pool;
    atomic_t started;
    int tag;
};

int ida_waiter_fn(void *data)
{
    auto *w = (struct ida_waiter *)data;
    atomic_inc(&w->started);
    w->tag = percpu_ida_alloc(w->pool, TASK_UNINTERRUPTIBLE);
    return wait_for_stop();
}

} // namespace

KTEST(percpu_ida, sleeping_allocation_gets_a_freed_tag)
{
    static struct percpu_ida pool;
    static struct ida_waiter w;

    KASSERT(__percpu_ida_init(&pool, 4, 2, 1) == 0);
    int held[4];
    for (int i = 0; i < 4; i++)
        held[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
    KEXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);

    w.pool = &pool;
    w.tag = -1;
    atomic_set(&w.started, 0);
    struct task_struct *t = ktest_kthread_run_here(ida_waiter_fn, &w, "ida-waiter");
    KASSERT(!IS_ERR(t));
    // On this CPU: a tag freed here stays in this CPU's cache, which a
    // waiter elsewhere steals only once half the tags sit in caches.
    // Until the waiter sleeps in the allocation: a stop before it ran at
    // all would skip its function.
    for (int i = 0; i < 2000 && (!atomic_read(&w.started) || READ_ONCE(t->state) == TASK_RUNNING); i++)
        msleep(1);
    KASSERT(atomic_read(&w.started) && READ_ONCE(t->state) != TASK_RUNNING);
    KEXPECT_EQ(w.tag, -1);

    percpu_ida_free(&pool, (unsigned)held[2]);
    kthread_stop(t);
    KEXPECT_EQ(w.tag, held[2]);
    percpu_ida_destroy(&pool);
}
