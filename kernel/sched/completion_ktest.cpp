// Completions: counting, the newest waiter first, complete_all, the timed,
// interruptible and killable forms, and a ring of threads handing one event
// round many times.
#include <tovra/ktest.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/errno.h>

namespace {

struct waiter_ctx {
    struct completion *x;
    atomic_t started;
    atomic_t returned;
    int order[8];
};

struct waiter {
    struct waiter_ctx *ctx;
    int id;
};

int waiter_fn(void *data)
{
    auto *w = (struct waiter *)data;
    atomic_inc(&w->ctx->started);
    wait_for_completion(w->ctx->x);
    w->ctx->order[w->id] = atomic_inc_return(&w->ctx->returned);
    return wait_for_stop();
}

} // namespace

KTEST(completion, events_are_counted_without_waiters)
{
    DECLARE_COMPLETION(x);

    KEXPECT(!try_wait_for_completion(&x));
    KEXPECT_EQ(x.done, 0u);
    KEXPECT(!completion_done(&x));
    complete(&x);
    complete(&x);
    KEXPECT(completion_done(&x));
    wait_for_completion(&x);
    KEXPECT(try_wait_for_completion(&x));
    KEXPECT_EQ(x.done, 0u);

    // An event present counts even with a signal pending.
    complete(&x);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    KEXPECT_EQ(x.done, 0u);
    KEXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    KEXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 10), -ERESTARTSYS);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT(!swaitqueue_active(&x.wait));
    KEXPECT_EQ(current->state, TASK_RUNNING);

    // Timed forms: the time left, or 0 once it ran out.
    complete(&x);
    KEXPECT_EQ(wait_for_completion_timeout(&x, 7), 7UL);
    KEXPECT_EQ(wait_for_completion_timeout(&x, 3), 0UL);
    KEXPECT_EQ(wait_for_completion_killable_timeout(&x, 2), 0);
    complete(&x);
    KEXPECT_EQ(wait_for_completion_killable(&x), 0);
    KEXPECT(!swaitqueue_active(&x.wait));

    complete_all(&x);
    for (int i = 0; i < 100; i++)
        wait_for_completion(&x);
    KEXPECT(x.done > 0x7fffffffU - 101, "done=%u", x.done);
}

KTEST(completion, two_events_release_two_of_three_waiters)
{
    static struct completion x;
    static struct waiter_ctx ctx;
    static struct waiter w[3];
    struct task_struct *t[3];

    init_completion(&x);
    ctx = {};
    ctx.x = &x;
    for (int i = 0; i < 3; i++) {
        w[i] = { &ctx, i };
        t[i] = ktest_kthread_run_here(waiter_fn, &w[i], "compl/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(yield_until(&ctx.started, 3));
    yield_some();
    complete(&x);
    complete(&x);
    KEXPECT(yield_until(&ctx.returned, 2));
    yield_some();
    KEXPECT_EQ(atomic_read(&ctx.returned), 2);
    KEXPECT_EQ(x.done, 0u);

    complete(&x);
    KEXPECT(yield_until(&ctx.returned, 3));
    for (int i = 0; i < 3; i++)
        kthread_stop(t[i]);
}

// A woken waiter that finds its event taken by a caller that never slept
// waits again, and the next event still reaches it.
KTEST(completion, a_waiter_whose_event_was_taken_sleeps_again_and_is_woken)
{
    static struct completion x;
    static struct waiter_ctx ctx;
    static struct waiter w;

    init_completion(&x);
    ctx = {};
    ctx.x = &x;
    w = { &ctx, 0 };
    struct task_struct *t = ktest_kthread_run_here(waiter_fn, &w, "compl-taken");
    KASSERT(!IS_ERR(t));
    KEXPECT(yield_until(&ctx.started, 1));
    wait_until_asleep(t);
    // Woken, but the event is gone before it runs (both on this CPU).
    preempt_disable();
    complete(&x);
    KEXPECT(try_wait_for_completion(&x));
    preempt_enable();
    wait_until_asleep(t);
    KEXPECT_EQ(atomic_read(&ctx.returned), 0);
    complete(&x);
    KEXPECT(yield_until(&ctx.returned, 1), "the second event was lost");
    KEXPECT_EQ(x.done, 0u);
    if (!atomic_read(&ctx.returned)) {
        // Let a lost waiter go, so that the case can end.
        complete_all(&x);
        wake_up_process(t);
        yield_until(&ctx.returned, 1);
    }
    kthread_stop(t);
}

KTEST(completion, complete_wakes_the_newest_waiter_first)
{
    static struct completion x;
    static struct waiter_ctx ctx;
    static struct waiter w[4];
    struct task_struct *t[4];

    init_completion(&x);
    ctx = {};
    ctx.x = &x;
    // One at a time, each asleep before the next starts waiting.
    for (int i = 0; i < 4; i++) {
        w[i] = { &ctx, i };
        t[i] = ktest_kthread_run_here(waiter_fn, &w[i], "compl-order/%d", i);
        KASSERT(!IS_ERR(t[i]));
        KEXPECT(yield_until(&ctx.started, i + 1));
        wait_until_asleep(t[i]);
    }
    for (int n = 1; n <= 4; n++) {
        complete(&x);
        KEXPECT(yield_until(&ctx.returned, n));
    }
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(ctx.order[i], 4 - i, "waiter %d", i);
    for (int i = 0; i < 4; i++)
        kthread_stop(t[i]);
}

KTEST(completion, complete_all_releases_present_and_future_waiters)
{
    static struct completion x;
    static struct waiter_ctx ctx;
    static struct waiter w[6];
    struct task_struct *t[6];

    init_completion(&x);
    ctx = {};
    ctx.x = &x;
    for (int i = 0; i < 3; i++) {
        w[i] = { &ctx, i };
        t[i] = ktest_kthread_run_here(waiter_fn, &w[i], "compl-all/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(yield_until(&ctx.started, 3));
    yield_some();
    complete_all(&x);
    for (int i = 3; i < 6; i++) {
        w[i] = { &ctx, i };
        t[i] = ktest_kthread_run_here(waiter_fn, &w[i], "compl-all/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(yield_until(&ctx.returned, 6));
    KEXPECT(completion_done(&x));
    for (int i = 0; i < 6; i++)
        kthread_stop(t[i]);
}

namespace {

// A ring of threads: each waits for its own completion, then completes the
// next one's, for a number of rounds.
constexpr int RING = 8;
constexpr int ROUNDS = 200;

struct ring_ctx {
    struct completion c[RING];
    atomic_t finished;
};

struct ring_member {
    struct ring_ctx *ctx;
    int id;
};

int ring_fn(void *data)
{
    auto *m = (struct ring_member *)data;
    struct ring_ctx *ctx = m->ctx;
    for (int r = 0; r < ROUNDS; r++) {
        wait_for_completion(&ctx->c[m->id]);
        complete(&ctx->c[(m->id + 1) % RING]);
    }
    atomic_inc(&ctx->finished);
    return wait_for_stop();
}

} // namespace

KTEST(completion, ring_of_threads_hands_one_event_round)
{
    static struct ring_ctx ctx;
    static struct ring_member m[RING];
    struct task_struct *t[RING];

    for (int i = 0; i < RING; i++)
        init_completion(&ctx.c[i]);
    atomic_set(&ctx.finished, 0);
    for (int i = 0; i < RING; i++) {
        m[i] = { &ctx, i };
        t[i] = ktest_kthread_run_here(ring_fn, &m[i], "compl-ring/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    complete(&ctx.c[0]);
    KEXPECT(yield_until(&ctx.finished, RING));
    // The last hand-over of the last thread is left in the first one's.
    KEXPECT_EQ(ctx.c[0].done, 1u);
    for (int i = 1; i < RING; i++)
        KEXPECT_EQ(ctx.c[i].done, 0u, "completion %d", i);
    for (int i = 0; i < RING; i++)
        kthread_stop(t[i]);
}
