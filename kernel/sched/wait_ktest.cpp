// Wait queues with sleeping threads: exclusive and non-exclusive wake-ups,
// wait_event, the signal rules of prepare_to_wait_event, and bit and
// atomic-counter waits on the shared hashed heads.
#include <tovra/ktest.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mmzone.h>
#include <tovra/string.h>

// The signal check comes first in prepare_to_wait_event: a refused call returns before it touches
// the queue, so the head must be active exactly when the result is 0.
KTEST(wait, prepare_to_wait_event_honours_pending_signals)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    static const struct {
        int state;
        bool signal;
        long ret;
    } cases[] = {
        { TASK_INTERRUPTIBLE, true, -ERESTARTSYS },
        { TASK_INTERRUPTIBLE, false, 0 },
        { TASK_UNINTERRUPTIBLE, true, 0 },
        // Killable: only a kill signal stops it, and none is pending.
        { TASK_KILLABLE, true, 0 },
    };
    for (const auto &c : cases) {
        wait_queue_t w;
        // Built by hand instead of with DEFINE_WAIT: the call sets private_ and func itself, but
        // it reads the link to see whether the entry is already queued and the flags to choose
        // front or tail.
        INIT_LIST_HEAD(&w.task_list);
        w.flags = 0;
        if (c.signal)
            set_tsk_thread_flag(current, TIF_SIGPENDING);
        long ret = prepare_to_wait_event(&q, &w, c.state);
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
        KEXPECT_EQ(ret, c.ret, "state=%#x signal=%d", c.state, c.signal);
        KEXPECT_EQ(waitqueue_active(&q), ret == 0, "state=%#x signal=%d", c.state, c.signal);
        // Needed before w goes out of scope, or q would keep a link into a dead stack entry. After
        // a refused call the link is still empty, so this only sets the task state.
        finish_wait(&q, &w);
    }
}

// --- With threads ----------------------------------------------------------------

namespace {

struct sleeper_ctx {
    wait_queue_head_t q;
    atomic_t queued;
    atomic_t woken;
    // Indexed by sleeper id: 0 until that sleeper has run again, then its place in the wake order,
    // counting from 1.
    int woken_order[8];
};

struct sleeper {
    struct sleeper_ctx *ctx;
    bool exclusive;
    int id;
};

// Sleeps once, with no condition loop, so every return from schedule() counts as a wake-up and a
// stray one would show in woken.
int sleeper_fn(void *data)
{
    auto *s = (struct sleeper *)data;
    struct sleeper_ctx *ctx = s->ctx;
    DEFINE_WAIT(w);

    if (s->exclusive)
        prepare_to_wait_exclusive(&ctx->q, &w, TASK_UNINTERRUPTIBLE);
    else
        prepare_to_wait(&ctx->q, &w, TASK_UNINTERRUPTIBLE);
    // Raised only once the entry is queued and the state is set. A wake-up that lands before
    // schedule() makes the task runnable again, so it is not lost.
    atomic_inc(&ctx->queued);
    schedule();
    finish_wait(&ctx->q, &w);
    ctx->woken_order[s->id] = atomic_inc_return(&ctx->woken);
    return wait_for_stop();
}

} // namespace

// Non-exclusive entries go to the front and exclusive ones to the tail, so the queue reads 2, 1,
// 0, 3, 4. wake_up allows one exclusive wake-up: the walk wakes 2, 1 and 0 for free, then 3 uses
// up the count and ends it before 4.
KTEST(wait, threads_exclusive_and_non_exclusive_wakeups)
{
    static struct sleeper_ctx ctx;
    static struct sleeper s[5];
    struct task_struct *t[5];

    init_waitqueue_head(&ctx.q);
    atomic_set(&ctx.queued, 0);
    atomic_set(&ctx.woken, 0);
    // Started one at a time so that the queue order is known.
    for (int i = 0; i < 5; i++) {
        s[i] = { &ctx, i >= 3, i };
        ctx.woken_order[i] = 0;
        t[i] = kthread_run(sleeper_fn, &s[i], "wq-sleeper/%d", i);
        KASSERT(!IS_ERR(t[i]));
        KASSERT(yield_until(&ctx.queued, i + 1), "thread %d never queued", i);
    }

    wake_up(&ctx.q);
    KEXPECT(yield_until(&ctx.woken, 4));
    // Gives a wrongly woken fifth sleeper time to run and count itself before the total is
    // checked.
    for (int i = 0; i < 5; i++)
        yield();
    KEXPECT_EQ(atomic_read(&ctx.woken), 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_NE(ctx.woken_order[i], 0, "thread %d", i);
    KEXPECT_EQ(ctx.woken_order[4], 0);

    // Only sleeper 4 is still queued: the wake function unlinked the other four as it woke them.
    wake_up_all(&ctx.q);
    KEXPECT(yield_until(&ctx.woken, 5));
    for (int i = 0; i < 5; i++)
        KEXPECT_EQ(kthread_stop(t[i]), 0);
}

namespace {

struct event_ctx {
    wait_queue_head_t q;
    int value;
    atomic_t done;
};

int event_waiter_fn(void *data)
{
    auto *ctx = (struct event_ctx *)data;
    wait_event(ctx->q, READ_ONCE(ctx->value) >= 3);
    atomic_inc(&ctx->done);
    return wait_for_stop();
}

} // namespace

// Each round first checks the effect of the one before: at v = 3 the waiters have already been
// woken with the value at 2 and must still be waiting. Only the store of 3 lets all six through.
KTEST(wait, wait_event_sleeps_until_the_condition_holds)
{
    static struct event_ctx ctx;
    struct task_struct *t[6];

    init_waitqueue_head(&ctx.q);
    ctx.value = 0;
    atomic_set(&ctx.done, 0);
    for (int i = 0; i < 6; i++) {
        t[i] = kthread_run(event_waiter_fn, &ctx, "wq-event/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    // Wake-ups with the condition still false put them back to sleep.
    for (int v = 1; v <= 3; v++) {
        for (int i = 0; i < 10; i++)
            yield();
        KEXPECT_EQ(atomic_read(&ctx.done), 0, "value=%d", v - 1);
        // Stored before the wake-up: in the other order a waiter could recheck the old value,
        // sleep again and miss the change.
        WRITE_ONCE(ctx.value, v);
        wake_up_all(&ctx.q);
    }
    KEXPECT(yield_until(&ctx.done, 6));
    for (int i = 0; i < 6; i++)
        kthread_stop(t[i]);

    // Timed and interruptible forms with the condition already true or
    // a signal pending do not sleep.
    KEXPECT_EQ(wait_event_timeout(ctx.q, true, 5), 5);
    // The false condition makes this one wait out its 3 ticks; 0 means that time ran out.
    KEXPECT_EQ(wait_event_timeout(ctx.q, false, 3), 0);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(wait_event_interruptible(ctx.q, false), -ERESTARTSYS);
    // The condition is tested before the signal, so a true one wins even with a signal pending.
    KEXPECT_EQ(wait_event_interruptible(ctx.q, true), 0);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT(!waitqueue_active(&ctx.q));
}

// --- Bit and atomic-counter waits ----------------------------------------------------

namespace {

// Sleeps of the waiter of watched_word: each wake-up of it is one more.
void *watched_word;
atomic_t watched_sleeps;

// Returning 0 sends __wait_on_bit back to test the bit again; any other value would end the wait
// with that result. The count rises before schedule(), so a waiter in its first sleep already
// shows 1.
int bit_sleep(void *word)
{
    if (word == watched_word)
        atomic_inc(&watched_sleeps);
    schedule();
    return 0;
}

int atomic_sleep(atomic_t *p)
{
    schedule();
    return 0;
}

struct bit_ctx {
    unsigned long *word;
    int bit;
    atomic_t started;
    atomic_t returned;
    atomic_t holders;           // inside the bit lock
    // A plain int is enough, since it is updated only while holding the bit lock.
    int max_holders;
};

int bit_waiter_fn(void *data)
{
    auto *c = (struct bit_ctx *)data;
    atomic_inc(&c->started);
    wait_on_bit(c->word, c->bit, bit_sleep, TASK_UNINTERRUPTIBLE);
    atomic_inc(&c->returned);
    return wait_for_stop();
}

int bit_locker_fn(void *data)
{
    auto *c = (struct bit_ctx *)data;
    atomic_inc(&c->started);
    wait_on_bit_lock(c->word, c->bit, bit_sleep, TASK_UNINTERRUPTIBLE);
    int h = atomic_inc_return(&c->holders);
    if (h > c->max_holders)
        c->max_holders = h;
    // Yields while holding the lock, so that another locker let in by mistake would raise holders
    // to 2.
    for (int i = 0; i < 5; i++)
        yield();
    // Must come before the bit is cleared, or the next owner could count itself while this one is
    // still included.
    atomic_dec(&c->holders);
    atomic_inc(&c->returned);
    clear_bit_unlock(c->bit, c->word);
    // __wake_up_bit peeks at the queue without its lock. The barrier keeps that peek after the
    // clear, so a waiter that saw the bit set is not overlooked.
    smp_mb();
    wake_up_bit(c->word, c->bit);
    return wait_for_stop();
}

} // namespace

KTEST(wait, bit_waits_on_a_shared_head_wake_only_their_bit)
{
    // Two words whose bit 5 hash to the same head: among more words than
    // a zone has heads (4096 at most) two always do, wherever the block lies.
    constexpr unsigned int ORDER = 3, NR_WORDS = (PAGE_SIZE << ORDER) / sizeof(long);
    static_assert(NR_WORDS > 4096);
    auto *words = (unsigned long *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, ORDER);
    KASSERT(words);
    static unsigned short first_at[4096];      // word index + 1 by head
    memset(first_at, 0, sizeof(first_at));
    const wait_queue_head_t *table = page_zone(virt_to_page(words))->wait_table;
    unsigned long *w1 = nullptr, *w2 = nullptr;
    for (unsigned int i = 0; i < NR_WORDS && !w2; i++) {
        auto head = (unsigned int)(bit_waitqueue(&words[i], 5) - table);
        // Zero means no word has used this head yet, hence the index plus one. If words 7 and 300
        // collide, the slot holds 8 when i is 300, giving w1 = &words[7] and w2 = &words[300].
        if (first_at[head]) {
            w1 = &words[first_at[head] - 1];
            w2 = &words[i];
        } else {
            first_at[head] = (unsigned short)(i + 1);
        }
    }
    if (!w2) {
        free_pages((unsigned long)words, ORDER);
        KASSERT(false, "no two words share a head");
    }
    KEXPECT_EQ(wait_on_bit(w1, 5, bit_sleep, TASK_UNINTERRUPTIBLE), 0);   // clear: no sleep

    static struct bit_ctx c1, c2;
    c1 = {};
    c2 = {};
    c1.word = w1;
    c2.word = w2;
    c1.bit = c2.bit = 5;
    watched_word = w1;
    atomic_set(&watched_sleeps, 0);
    // Set before the threads start, or the waiters would find the bits clear and return without
    // sleeping.
    set_bit(5, w1);
    set_bit(5, w2);
    struct task_struct *t1 = kthread_run(bit_waiter_fn, &c1, "bitwait/1");
    struct task_struct *t2 = kthread_run(bit_waiter_fn, &c2, "bitwait/2");
    KASSERT(!IS_ERR(t1) && !IS_ERR(t2));
    KEXPECT(yield_until(&c1.started, 1) && yield_until(&c2.started, 1));
    // The started count is raised before the wait begins, so it does not prove that a thread is
    // queued. Both must be asleep for the next wake-up to meet both entries.
    wait_until_asleep(t1);
    wait_until_asleep(t2);

    clear_bit(5, w2);
    smp_mb();
    // The walk can reach both entries, but wake_bit_function returns 0 for the one whose key holds
    // the address of w1, leaving that thread asleep.
    wake_up_bit(w2, 5);
    KEXPECT(yield_until(&c2.returned, 1));
    yield_some();
    KEXPECT_EQ(atomic_read(&c1.returned), 0);
    // Not even woken to look: the key told the wake-ups apart.
    KEXPECT_EQ(atomic_read(&watched_sleeps), 1);

    clear_bit(5, w1);
    smp_mb();
    wake_up_bit(w1, 5);
    KEXPECT(yield_until(&c1.returned, 1));
    kthread_stop(t1);
    kthread_stop(t2);
    free_pages((unsigned long)words, ORDER);
}

// The test's single release starts a chain: lockers wait exclusively, so each wake-up rouses one,
// which takes the bit, releases it and wakes the next. After four turns the word is back to 0.
KTEST(wait, bit_lock_admits_one_holder_at_a_time)
{
    static unsigned long word;
    static struct bit_ctx c;
    struct task_struct *t[4];

    c = {};
    c.word = &word;
    c.bit = 0;
    word = 1;                   // held by the test
    for (int i = 0; i < 4; i++) {
        t[i] = kthread_run(bit_locker_fn, &c, "bitlock/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(yield_until(&c.started, 4));
    for (int i = 0; i < 10; i++)
        yield();
    KEXPECT_EQ(atomic_read(&c.returned), 0);

    clear_bit_unlock(0, &word);
    smp_mb();
    wake_up_bit(&word, 0);
    KEXPECT(yield_until(&c.returned, 4));
    KEXPECT_EQ(c.max_holders, 1);
    KEXPECT_EQ(word, 0UL);
    for (int i = 0; i < 4; i++)
        kthread_stop(t[i]);
}

namespace {

struct atomic_ctx {
    atomic_t counter;
    atomic_t started;
    atomic_t returned;
};

// The address of the counter serves as the wait key, with -1 in place of a bit number, and
// wake_up_atomic_t must be given the same address.
int atomic_waiter_fn(void *data)
{
    auto *c = (struct atomic_ctx *)data;
    atomic_inc(&c->started);
    wait_on_atomic_t(&c->counter, atomic_sleep, TASK_UNINTERRUPTIBLE);
    atomic_inc(&c->returned);
    return wait_for_stop();
}

} // namespace

// From 2, the first decrement leaves 1, and the wake function refuses each waiter because the
// counter is not zero. The second leaves 0, and one call wakes all three, since they wait
// non-exclusively and do not use up the limit of one.
KTEST(wait, atomic_counter_wakes_its_waiters_only_at_zero)
{
    static struct atomic_ctx c;
    struct task_struct *t[3];

    atomic_set(&c.counter, 2);
    atomic_set(&c.started, 0);
    atomic_set(&c.returned, 0);
    for (int i = 0; i < 3; i++) {
        t[i] = kthread_run(atomic_waiter_fn, &c, "atomicwait/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    KEXPECT(yield_until(&c.started, 3));
    atomic_dec(&c.counter);
    wake_up_atomic_t(&c.counter);
    for (int i = 0; i < 20; i++)
        yield();
    KEXPECT_EQ(atomic_read(&c.returned), 0);

    atomic_dec(&c.counter);
    wake_up_atomic_t(&c.counter);
    KEXPECT(yield_until(&c.returned, 3));
    for (int i = 0; i < 3; i++)
        kthread_stop(t[i]);
}
