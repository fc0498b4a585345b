// The priority-inheriting mutex with real tasks: waiter order, boosting
// along a chain of owners and back, deadlock and depth detection, timeouts.
// One CPU runs: a FIFO task woken by a fair one runs at once.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/rtmutex.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/errno.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched_clock.h>
#include "rtmutex_common.h"

using namespace locking_ktest;

namespace {

constexpr int NORMAL_PRIO = 120;

// ---- order ----

struct order_test {
    struct rt_mutex lock;
    int seq[3];
    int n;
};
struct order_arg {
    struct order_test *o;
    int id;
};

int order_fn(void *data)
{
    auto *a = (struct order_arg *)data;
    rt_mutex_lock(&a->o->lock);
    a->o->seq[a->o->n++] = a->id;
    rt_mutex_unlock(&a->o->lock);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, equal_priority_waiters_get_the_lock_in_arrival_order)
{
    static struct order_test o;
    o = {};
    rt_mutex_init(&o.lock);
    struct order_arg args[3];
    struct task_struct *t[3];

    rt_mutex_lock(&o.lock);
    for (int i = 0; i < 3; i++) {
        args[i] = { &o, i };
        t[i] = run_fifo(order_fn, &args[i], 50, "order");
        KASSERT(!IS_ERR(t[i]));
        wait_until_blocked(t[i]);
    }
    KEXPECT_EQ(rt_mutex_next_owner(&o.lock), t[0]);
    wait_for_prio(current, 50);
    KEXPECT_EQ(current->prio, 50, "the owner inherits its waiters' priority");
    rt_mutex_unlock(&o.lock);
    KEXPECT_EQ(current->prio, NORMAL_PRIO);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(kthread_stop(t[i]), 0);
    KEXPECT_EQ(o.n, 3);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(o.seq[i], i, "place %d", i);
    KEXPECT(!rt_mutex_is_locked(&o.lock));
}

namespace {

// T1 (the test, 120) holds l1; T2 (120) holds l2 and waits for l1; T3 waits
// for l2.
struct chain_test {
    struct rt_mutex l1, l2;
    struct completion t3_done;
    int t3_ret;
};

int chain_t2(void *data)
{
    auto *c = (struct chain_test *)data;
    rt_mutex_lock(&c->l2);
    rt_mutex_lock(&c->l1);
    rt_mutex_unlock(&c->l1);
    rt_mutex_unlock(&c->l2);
    return wait_for_stop();
}

int chain_t3(void *data)
{
    auto *c = (struct chain_test *)data;
    c->t3_ret = rt_mutex_lock_interruptible(&c->l2, 0);
    if (!c->t3_ret)
        rt_mutex_unlock(&c->l2);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    complete(&c->t3_done);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, chain_boosts_every_owner_and_an_interrupted_waiter_unboosts_them)
{
    static struct chain_test c;
    c = {};
    rt_mutex_init(&c.l1);
    rt_mutex_init(&c.l2);
    init_completion(&c.t3_done);

    rt_mutex_lock(&c.l1);
    struct task_struct *t2 = ktest_kthread_run_here(chain_t2, &c, "chain_t2");
    KASSERT(!IS_ERR(t2));
    wait_until_blocked(t2);
    KEXPECT_EQ(current->prio, NORMAL_PRIO);

    struct task_struct *t3 = run_fifo(chain_t3, &c, 10, "chain_t3");
    KASSERT(!IS_ERR(t3));
    wait_until_blocked(t3);
    // On another CPU the boost walks the chain after t3 has queued itself.
    wait_for_prio(current, 10);
    KEXPECT_EQ(t2->prio, 10);
    KEXPECT_EQ(current->prio, 10, "the boost reaches the end of the chain");
    KEXPECT_EQ(rt_mutex_get_top_task(current), t2);

    // A pending signal as the wait sees it: the thread flag.
    set_tsk_thread_flag(t3, TIF_SIGPENDING);
    wake_up_process(t3);
    wait_for_completion(&c.t3_done);
    KEXPECT_EQ(c.t3_ret, -EINTR);
    KEXPECT_EQ(t2->prio, NORMAL_PRIO);
    KEXPECT_EQ(current->prio, NORMAL_PRIO);
    KEXPECT(!rt_mutex_has_waiters(&c.l2));

    rt_mutex_unlock(&c.l1);
    KEXPECT_EQ(kthread_stop(t2), 0);
    KEXPECT_EQ(kthread_stop(t3), 0);
    KEXPECT(!rt_mutex_is_locked(&c.l1) && !rt_mutex_is_locked(&c.l2));
}

namespace {

struct deadlock_test {
    struct rt_mutex l1, l2;
    int t2_ret;
};

int deadlock_t2(void *data)
{
    auto *d = (struct deadlock_test *)data;
    rt_mutex_lock(&d->l2);
    d->t2_ret = rt_mutex_lock_interruptible(&d->l1, 1);
    if (!d->t2_ret)
        rt_mutex_unlock(&d->l1);
    rt_mutex_unlock(&d->l2);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, deadlock_between_two_tasks_is_refused_and_leaves_nothing_queued)
{
    static struct deadlock_test d;
    d = {};
    rt_mutex_init(&d.l1);
    rt_mutex_init(&d.l2);

    rt_mutex_lock(&d.l1);
    struct task_struct *t2 = run_fifo(deadlock_t2, &d, 50, "deadlock_t2");
    KASSERT(!IS_ERR(t2));
    wait_until_blocked(t2);

    KEXPECT_EQ(rt_mutex_lock_interruptible(&d.l2, 1), -EDEADLK);
    KEXPECT(current->pi_blocked_on == nullptr);
    KEXPECT(!rt_mutex_has_waiters(&d.l2));
    KEXPECT_EQ((unsigned long)d.l2.owner, (unsigned long)t2, "no has-waiters bit left");
    KEXPECT_EQ(rt_mutex_next_owner(&d.l1), t2);

    rt_mutex_unlock(&d.l1);
    KEXPECT_EQ(kthread_stop(t2), 0);
    KEXPECT_EQ(d.t2_ret, 0);
    KEXPECT_EQ(current->prio, NORMAL_PRIO);
}

KTEST(rtmutex, own_lock_is_a_deadlock_also_for_a_proxy_waiter)
{
    struct rt_mutex l;
    struct rt_mutex_waiter w;
    rt_mutex_init(&l);
    rt_mutex_init_waiter(&w, false);
    rt_mutex_lock(&l);
    KEXPECT_EQ(rt_mutex_lock_interruptible(&l, 1), -EDEADLK);
    KEXPECT_EQ(rt_mutex_start_proxy_lock(&l, &w, current, 0), -EDEADLK);
    KEXPECT(current->pi_blocked_on == nullptr);
    KEXPECT(!rt_mutex_has_waiters(&l));
    KEXPECT_EQ(rt_mutex_trylock(&l), 0);
    rt_mutex_unlock(&l);
    KEXPECT(!rt_mutex_is_locked(&l));
}

namespace {

// The test holds l3; A holds l2 and waits for l3; B holds l1 and waits for
// l2; H (high priority) then waits for l1.
struct depth_test {
    struct rt_mutex l1, l2, l3;
    struct completion h_done;
    int h_ret;
};

int depth_a(void *data)
{
    auto *d = (struct depth_test *)data;
    rt_mutex_lock(&d->l2);
    rt_mutex_lock(&d->l3);
    rt_mutex_unlock(&d->l3);
    rt_mutex_unlock(&d->l2);
    return wait_for_stop();
}

int depth_b(void *data)
{
    auto *d = (struct depth_test *)data;
    rt_mutex_lock(&d->l1);
    rt_mutex_lock(&d->l2);
    rt_mutex_unlock(&d->l2);
    rt_mutex_unlock(&d->l1);
    return wait_for_stop();
}

int depth_h(void *data)
{
    auto *d = (struct depth_test *)data;
    d->h_ret = rt_mutex_lock_interruptible(&d->l1, 1);
    if (!d->h_ret)
        rt_mutex_unlock(&d->l1);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    complete(&d->h_done);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, chain_longer_than_max_lock_depth_is_a_deadlock)
{
    static struct depth_test d;
    // Depth 1 refuses the walk's second step; the default boosts all three
    // owners, and the interrupted waiter gives the boost back.
    const struct {
        int depth;
        int h_ret;
        int test_prio_while_h_waits;
    } cases[] = {
        { 1, -EDEADLK, NORMAL_PRIO },
        { 1024, -EINTR, 10 },
    };
    int saved = max_lock_depth;

    for (const auto &tc : cases) {
        d = {};
        rt_mutex_init(&d.l1);
        rt_mutex_init(&d.l2);
        rt_mutex_init(&d.l3);
        init_completion(&d.h_done);
        max_lock_depth = tc.depth;

        rt_mutex_lock(&d.l3);
        struct task_struct *a = ktest_kthread_run_here(depth_a, &d, "depth_a");
        KASSERT(!IS_ERR(a));
        wait_until_blocked(a);
        struct task_struct *b = ktest_kthread_run_here(depth_b, &d, "depth_b");
        KASSERT(!IS_ERR(b));
        wait_until_blocked(b);

        struct task_struct *h = run_fifo(depth_h, &d, 10, "depth_h");
        KASSERT(!IS_ERR(h));
        if (tc.h_ret == -EINTR) {
            wait_until_blocked(h);
            KEXPECT_EQ(current->prio, tc.test_prio_while_h_waits, "depth %d", tc.depth);
            KEXPECT_EQ(a->prio, 10);
            set_tsk_thread_flag(h, TIF_SIGPENDING);     // a pending signal, as the wait sees it
            wake_up_process(h);
        }
        wait_for_completion(&d.h_done);
        KEXPECT_EQ(d.h_ret, tc.h_ret, "depth %d", tc.depth);
        KEXPECT_EQ(a->prio, NORMAL_PRIO, "depth %d", tc.depth);
        KEXPECT_EQ(b->prio, NORMAL_PRIO, "depth %d", tc.depth);
        KEXPECT_EQ(current->prio, NORMAL_PRIO, "depth %d", tc.depth);
        KEXPECT(!rt_mutex_has_waiters(&d.l1), "depth %d", tc.depth);

        max_lock_depth = saved;
        rt_mutex_unlock(&d.l3);
        KEXPECT_EQ(kthread_stop(b), 0);
        KEXPECT_EQ(kthread_stop(a), 0);
        KEXPECT_EQ(kthread_stop(h), 0);
    }
}

namespace {

struct holder_test {
    struct rt_mutex lock;
    struct completion locked, release;
};

int holder_fn(void *data)
{
    auto *h = (struct holder_test *)data;
    rt_mutex_lock(&h->lock);
    complete(&h->locked);
    wait_for_completion(&h->release);
    rt_mutex_unlock(&h->lock);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, timed_lock_times_out_at_its_expiry_only_when_held)
{
    static struct holder_test h;
    struct hrtimer_sleeper to;
    // Held: a past expiry times out at once, a future one when its timer
    // fires and not before.
    const s64 offsets_ns[] = { -1, 6 * NSEC_PER_MSEC };
    struct task_struct *t = nullptr;
    for (s64 offset : offsets_ns) {
        h = {};
        rt_mutex_init(&h.lock);
        init_completion(&h.locked);
        init_completion(&h.release);

        t = ktest_kthread_run_here(holder_fn, &h, "holder");
        KASSERT(!IS_ERR(t));
        wait_for_completion(&h.locked);

        hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(&to, current);
        ktime_t start = ktime_get();
        hrtimer_set_expires(&to.timer, ktime_add_ns(start, offset));
        KEXPECT_EQ(rt_mutex_timed_lock(&h.lock, &to, 0), -ETIMEDOUT, "offset %lld", offset);
        s64 waited = ktime_to_ns(ktime_sub(ktime_get(), start));
        KEXPECT(waited >= offset && waited < NSEC_PER_SEC, "offset %lld waited %lld", offset, waited);
        KEXPECT(!hrtimer_active(&to.timer));
        KEXPECT(current->pi_blocked_on == nullptr);
        KEXPECT(!rt_mutex_has_waiters(&h.lock));
        KEXPECT_EQ(current->state, TASK_RUNNING);
        KEXPECT_EQ((unsigned long)h.lock.owner, (unsigned long)t);

        complete(&h.release);
        KEXPECT_EQ(kthread_stop(t), 0);
    }

    hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(&to, current);
    hrtimer_set_expires(&to.timer, ktime_sub_ns(ktime_get(), 1));
    KEXPECT_EQ(rt_mutex_timed_lock(&h.lock, &to, 0), 0);
    rt_mutex_unlock(&h.lock);
}

namespace {

struct steal_test {
    struct rt_mutex mutex;
    spinlock_t spin;
};

int steal_mutex_fn(void *data)
{
    auto *s = (struct steal_test *)data;
    rt_mutex_lock(&s->mutex);
    rt_mutex_unlock(&s->mutex);
    return wait_for_stop();
}

int steal_spin_fn(void *data)
{
    auto *s = (struct steal_test *)data;
    spin_lock(&s->spin);
    spin_unlock(&s->spin);
    return wait_for_stop();
}

} // namespace

// The woken waiter does not run before the test looks (preemption is off),
// so the lock stays handed off (owner word 1) meanwhile.
KTEST(rtmutex, handed_off_lock_is_stolen_only_by_an_equal_normal_spinlock_taker)
{
    static struct steal_test s;
    s = {};
    rt_mutex_init(&s.mutex);
    spin_lock_init(&s.spin);

    rt_mutex_lock(&s.mutex);
    struct task_struct *t = ktest_kthread_run_here(steal_mutex_fn, &s, "steal_mutex");
    KASSERT(!IS_ERR(t));
    wait_until_blocked(t);
    preempt_disable();
    rt_mutex_unlock(&s.mutex);
    KEXPECT_EQ((unsigned long)s.mutex.owner, RT_MUTEX_HAS_WAITERS);
    KEXPECT_EQ(rt_mutex_trylock(&s.mutex), 0, "the mutex path does not steal at equal priority");
    preempt_enable();
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(!rt_mutex_is_locked(&s.mutex));

    spin_lock(&s.spin);
    t = ktest_kthread_run_here(steal_spin_fn, &s, "steal_spin");
    KASSERT(!IS_ERR(t));
    wait_until_blocked(t);
    // The migrate-disable bracket of spin_lock stays around the section.
    preempt_disable();
    rt_spin_unlock(&s.spin);
    KEXPECT_EQ((unsigned long)s.spin.lock.owner, RT_MUTEX_HAS_WAITERS);
    rt_spin_lock(&s.spin);
    KEXPECT(lock_is_held(&s.spin), "a normal spinlock taker steals at equal priority");
    KEXPECT_EQ(rt_mutex_next_owner(&s.spin.lock), t, "the waiter stays queued");
    rt_spin_unlock(&s.spin);
    preempt_enable();
    migrate_enable();
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(!spin_is_locked(&s.spin));
}

namespace {

// A FIFO owner boosted by a deadline waiter runs on the waiter's reservation;
// should that run out after the hand-off, while the owner still holds the
// boost but no longer the waiter that lent it, the owner is taken off the
// deadline queue and only its own deboost puts it back in its class. The
// owner spins past a replenishment and then past the whole reservation, so
// that the wake-up of the waiter, which preempts it, finds it used up.
constexpr u64 HANDOFF_RUNTIME = 1000000, HANDOFF_PERIOD = 100000000;

struct handoff_test {
    struct rt_mutex mutex;
    spinlock_t spin;
    bool use_spin;
    struct task_struct *waiter;
    int boosted_prio;
    // The waiter as the owner saw it then, for a failure's report.
    long w_state;
    int w_on_rq, w_cpu, o_cpu, w_blocked, w_dl, w_throttled;
    bool replenished;
    bool owner_done;
    struct completion waiter_done, owner_finished;
};

void handoff_lock(struct handoff_test *h)
{
    if (h->use_spin)
        spin_lock(&h->spin);
    else
        rt_mutex_lock(&h->mutex);
}

void handoff_unlock(struct handoff_test *h)
{
    if (h->use_spin)
        spin_unlock(&h->spin);
    else
        rt_mutex_unlock(&h->mutex);
}

int handoff_owner_fn(void *data)
{
    auto *h = (struct handoff_test *)data;
    handoff_lock(h);
    // The deadline waiter preempts us, blocks and boosts us.
    wake_up_process(h->waiter);
    // A host stall charged to the waiter's first run may use up its
    // reservation before it blocks: its next instance blocks then.
    struct task_struct *w = h->waiter;
    spin_until([&] { return READ_ONCE(w->pi_blocked_on) != nullptr; }, 10);
    h->boosted_prio = current->prio;
    h->w_state = READ_ONCE(w->state);
    h->w_on_rq = READ_ONCE(w->on_rq);
    h->w_cpu = (int)task_cpu(w);
    h->o_cpu = raw_smp_processor_id();
    h->w_blocked = READ_ONCE(w->pi_blocked_on) != nullptr;
    h->w_dl = dl_task(w);
    h->w_throttled = w->dl.dl_throttled;
    // A tick that finds the reservation spent replenishes it and moves the
    // deadline; the next tick is a period away, further than the spin.
    u64 d0 = READ_ONCE(current->dl.deadline);
    h->replenished = spin_until([&] { return READ_ONCE(current->dl.deadline) != d0; }, 10);
    u64 start = sched_clock();
    while (sched_clock() - start < HANDOFF_RUNTIME + HANDOFF_RUNTIME / 2)
        cpu_relax();
    handoff_unlock(h);
    WRITE_ONCE(h->owner_done, true);
    complete(&h->owner_finished);
    return wait_for_stop();
}

int handoff_waiter_fn(void *data)
{
    auto *h = (struct handoff_test *)data;
    handoff_lock(h);
    handoff_unlock(h);
    complete(&h->waiter_done);
    return wait_for_stop();
}

} // namespace

KTEST(rtmutex, owner_boosted_into_deadline_runs_again_after_its_handoff)
{
    static struct handoff_test h;
    // Both threads are bound to the CPU this one is on: it must not move
    // between the two bindings, or the owner reads its priority while the
    // waiter, on another CPU, has not blocked on it yet.
    struct pinned_here {
        struct cpumask saved;
        pinned_here() : saved(current->cpus_allowed)
        {
            set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
        }
        ~pinned_here() { set_cpus_allowed_ptr(current, &saved); }
    } pin;
    const bool kinds[] = { false, true };
    for (bool use_spin : kinds) {
        for (int round = 0; round < 3; round++) {
            h = {};
            rt_mutex_init(&h.mutex);
            spin_lock_init(&h.spin);
            h.use_spin = use_spin;
            init_completion(&h.waiter_done);
            init_completion(&h.owner_finished);

            struct task_struct *w = kthread_create(handoff_waiter_fn, &h, "handoff_w");
            KASSERT(!IS_ERR(w));
            // A deadline task may span no less than its root domain, but a
            // kernel thread that has not run yet may still be bound.
            struct sched_attr attr = {};
            attr.size = sizeof(attr);
            attr.sched_policy = SCHED_DEADLINE;
            attr.sched_runtime = HANDOFF_RUNTIME;
            attr.sched_deadline = attr.sched_period = HANDOFF_PERIOD;
            KASSERT(sched_setattr(w, &attr) == 0);
            kthread_bind(w, raw_smp_processor_id());
            h.waiter = w;
            struct task_struct *o = run_fifo(handoff_owner_fn, &h, 50, "handoff_o");
            KASSERT(!IS_ERR(o));

            // Both run on this CPU ahead of us: once the waiter is through,
            // a FIFO owner that is queued anywhere has run too.
            wait_for_completion(&h.waiter_done);
            KEXPECT(dl_prio(h.boosted_prio),
                    "spin %d round %d: owner prio %d (waiter state %ld on_rq %d cpu %d, owner cpu %d,"
                    " blocked %d, deadline %d, throttled %d)",
                    use_spin, round, h.boosted_prio, h.w_state, h.w_on_rq, h.w_cpu, h.o_cpu,
                    h.w_blocked, h.w_dl, h.w_throttled);
            KEXPECT(h.replenished, "spin %d round %d: no tick replenished the owner", use_spin,
                    round);
            KEXPECT(READ_ONCE(h.owner_done), "spin %d round %d: the owner never ran again",
                    use_spin, round);
            // Put a lost owner back into its class so that the run goes on.
            if (!READ_ONCE(h.owner_done))
                rt_mutex_adjust_prio(o);
            wait_for_completion(&h.owner_finished);
            KEXPECT_EQ(o->prio, 50, "spin %d round %d", use_spin, round);
            KEXPECT_EQ(kthread_stop(w), 0);
            KEXPECT_EQ(kthread_stop(o), 0);
        }
    }
}
