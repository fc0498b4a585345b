// Tasks between CPUs: wake-ups placed on other CPUs, affinity changes of
// running tasks, and real-time and deadline tasks pushed to CPUs that run
// less urgent work. The cases need CPUs 1 to 3 online (the --smp 4 runs);
// with fewer CPUs they have nothing to check and say so.
#include "sched.h"
#include "classes.h"
#include "sched_ktest.h"
#include <tovra/ktest_threads.h>
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/bottom_half.h>
#include <tovra/delay.h>
#include <tovra/sched_clock.h>
#include <tovra/hrtimer.h>

namespace {

using locking_ktest::make_fifo;
using sched_ktest::wait_for;
using sched_ktest::spinner;
using sched_ktest::spin_fn;
using sched_ktest::recorder;
using sched_ktest::record_fn;

constexpr u64 MS = 1000000;

bool cpus_online(unsigned int n)
{
    if (num_online_cpus() >= n)
        return true;
    printk(KERN_INFO "sched_smp: %u CPUs online, the case needs %u\n", num_online_cpus(), n);
    return false;
}

// For one scope the calling task runs only on `cpu`, out of the way of the
// CPUs a case uses.
class pinned_here {
public:
    explicit pinned_here(int cpu) : saved_(current->cpus_allowed)
    {
        set_cpus_allowed_ptr(current, cpumask_of(cpu));
    }
    ~pinned_here() { set_cpus_allowed_ptr(current, &saved_); }
    pinned_here(const pinned_here &) = delete;
    pinned_here &operator=(const pinned_here &) = delete;

private:
    struct cpumask saved_;
};

struct cpumask mask_of(int a, int b)
{
    struct cpumask m;
    cpumask_clear(&m);
    cpumask_set_cpu(a, &m);
    cpumask_set_cpu(b, &m);
    return m;
}

// Starts s on the CPUs of mask at kernel priority prio (real-time below
// MAX_RT_PRIO, fair otherwise) and waits until it runs on one of them.
// A new thread must run once before kthread_create returns, wherever the
// scheduler puts it: a case whose real-time spinners already hold CPUs
// creates its later spinners before it starts the first.
bool prepare_spinner(struct spinner *s, const struct cpumask &mask, int prio, const char *name)
{
    s->task = kthread_create(spin_fn, s, "%s", name);
    if (IS_ERR(s->task)) {
        s->task = nullptr;
        return false;
    }
    get_task_struct(s->task);
    if (prio < MAX_RT_PRIO)
        make_fifo(s->task, prio);
    set_cpus_allowed_ptr(s->task, &mask);
    return true;
}

bool run_spinner(struct spinner *s)
{
    wake_up_process(s->task);
    return wait_for([&] { return s->cpu >= 0 && cpumask_test_cpu(s->cpu, tsk_cpus_allowed(s->task)); });
}

bool start_spinner(struct spinner *s, const struct cpumask &mask, int prio, const char *name)
{
    return prepare_spinner(s, mask, prio, name) && run_spinner(s);
}

void stop_spinner(struct spinner *s)
{
    if (!s->task)
        return;
    s->stop = 1;
    struct sched_param sp = {};
    sched_setscheduler_nocheck(s->task, SCHED_NORMAL, &sp);
    kthread_stop(s->task);
    put_task_struct(s->task);
    s->task = nullptr;
}

// A recorder that has run once on `cpu` and sleeps there.
bool start_recorder(struct recorder *r, int cpu, int prio, const char *name)
{
    atomic_set(&r->wakes, 0);
    r->task = kthread_create(record_fn, r, "%s", name);
    if (IS_ERR(r->task)) {
        r->task = nullptr;
        return false;
    }
    get_task_struct(r->task);
    if (prio < MAX_RT_PRIO)
        make_fifo(r->task, prio);
    set_cpus_allowed_ptr(r->task, cpumask_of(cpu));
    wake_up_process(r->task);
    if (!wait_for([&] { return atomic_read(&r->wakes) == 1; }))
        return false;
    locking_ktest::wait_until_asleep(r->task);
    return r->cpu == cpu;
}

void stop_recorder(struct recorder *r)
{
    if (!r->task)
        return;
    struct sched_param sp = {};
    sched_setscheduler_nocheck(r->task, SCHED_NORMAL, &sp);
    kthread_stop(r->task);
    put_task_struct(r->task);
    r->task = nullptr;
}

} // namespace

KTEST(sched_smp, wakeup_from_another_cpu_runs_the_task_on_its_cpu)
{
    if (!cpus_online(4))
        return;
    pinned_here here(0);
    // Directly through the destination's queue lock, and through its wake
    // list and the reschedule interrupt (only used towards a CPU with another
    // last-level cache: CPU 3 is given one for the case). CPU 3 idles:
    // without the interrupt it would sleep on.
    const bool queued[] = { false, true };
    for (bool q : queued) {
        unsigned int saved = sysctl_sched_features;
        int saved_llc = per_cpu(sd_llc_id, 3);
        if (q) {
            sched_feat_apply(saved | 1U << __SCHED_FEAT_TTWU_QUEUE);
            per_cpu(sd_llc_id, 3) = -1;
        }
        static recorder r;
        r = {};
        KASSERT(start_recorder(&r, 3, MAX_RT_PRIO, "wake3"), "queued=%d", q);
        for (int i = 2; i <= 20; i++) {
            wake_up_process(r.task);
            KEXPECT(wait_for([&] { return atomic_read(&r.wakes) == i; }), "queued=%d wake %d", q, i);
            KEXPECT_EQ(r.cpu, 3, "queued=%d wake %d", q, i);
            locking_ktest::wait_until_asleep(r.task);
        }
        sched_feat_apply(saved);
        per_cpu(sd_llc_id, 3) = saved_llc;
        stop_recorder(&r);
    }
}

// A sleeper allowed on one CPU only whose mask alone changed (its CPU stays
// the old one): the wake-up may not take the one allowed CPU for its own.
KTEST(sched_smp, bound_sleeper_whose_only_cpu_changed_wakes_on_the_new_one)
{
    if (!cpus_online(4))
        return;
    pinned_here here(0);
    static recorder r;
    r = {};
    KASSERT(start_recorder(&r, 3, MAX_RT_PRIO, "rebound"));
    unsigned long flags;
    struct rq *rq = task_rq_lock(r.task, &flags);
    do_set_cpus_allowed(r.task, cpumask_of(2));
    task_rq_unlock(rq, r.task, &flags);
    KEXPECT_EQ(r.task->nr_cpus_allowed, 1);
    KEXPECT_EQ(task_cpu(r.task), 3u);
    wake_up_process(r.task);
    KEXPECT(wait_for([&] { return atomic_read(&r.wakes) == 2; }));
    KEXPECT_EQ(r.cpu, 2);
    locking_ktest::wait_until_asleep(r.task);
    stop_recorder(&r);
}

KTEST(sched_smp, set_cpus_allowed_ptr_moves_a_running_task)
{
    if (!cpus_online(4))
        return;
    pinned_here here(0);
    struct { int prio; const char *what; } cases[] = {
        { MAX_RT_PRIO, "fair" },
        { 40, "fifo" },
    };
    for (auto &c : cases) {
        static spinner s;
        s = {};
        KASSERT(start_spinner(&s, *cpumask_of(1), c.prio, "mover"), "%s", c.what);
        // The stopper has moved it when the call returns.
        KEXPECT_EQ(set_cpus_allowed_ptr(s.task, cpumask_of(3)), 0, "%s", c.what);
        KEXPECT_EQ(task_cpu(s.task), 3u, "%s", c.what);
        KEXPECT(wait_for([&] { return s.cpu == 3; }), "%s ran on %d", c.what, s.cpu);
        // No active CPU in the mask: refused, the affinity unchanged.
        struct cpumask none;
        cpumask_clear(&none);
        KEXPECT_EQ(set_cpus_allowed_ptr(s.task, &none), -EINVAL, "%s", c.what);
        KEXPECT(cpumask_equal(&s.task->cpus_allowed, cpumask_of(3)), "%s", c.what);
        stop_spinner(&s);
    }
}

KTEST(sched_smp, migrate_disabled_task_keeps_its_cpu_when_its_mask_excludes_it)
{
    if (!cpus_online(4))
        return;
    pinned_here here(0);
    static spinner s;
    s = {};
    KASSERT(start_spinner(&s, *cpumask_of(2), MAX_RT_PRIO, "pinned"));
    s.md_enter = 1;
    KASSERT(wait_for([&] { return READ_ONCE(s.task->migrate_disable) != 0; }));
    // Recorded at once, no move: the section keeps it where it is.
    KEXPECT_EQ(set_cpus_allowed_ptr(s.task, cpumask_of(3)), 0);
    KEXPECT(cpumask_equal(&s.task->cpus_allowed, cpumask_of(3)));
    msleep(50);
    KEXPECT_EQ(task_cpu(s.task), 2u);
    KEXPECT_EQ(s.cpu, 2);
    // Outside the section the next affinity change moves it.
    s.md_exit = 1;
    KASSERT(wait_for([&] { return READ_ONCE(s.task->migrate_disable) == 0; }));
    KEXPECT_EQ(set_cpus_allowed_ptr(s.task, cpumask_of(1)), 0);
    KEXPECT(wait_for([&] { return s.cpu == 1; }), "ran on %d", s.cpu);
    stop_spinner(&s);
}

// A task three sections deep that sleeps there, so that __schedule marks the
// section, takes a lock inside a bottom-half section, then ends its
// sections one at a time, noting what each end leaves.
struct nested_section {
    struct task_struct *task;
    volatile int inside, go, done;
    int inner_md;
    struct { int cpu, md, nr; } after[3];
    int cpu_after_wake;
};

DEFINE_SPINLOCK(nested_lock);

int nested_fn(void *data)
{
    auto *n = static_cast<nested_section *>(data);
    for (int i = 0; i < 3; i++)
        migrate_disable();
    WRITE_ONCE(n->inside, 1);
    while (!READ_ONCE(n->go))
        msleep(1);
    // Marked now: a lock inside a bottom-half section nests two deeper and
    // leaves the mark alone.
    local_bh_disable();
    spin_lock(&nested_lock);
    n->inner_md = READ_ONCE(current->migrate_disable);
    spin_unlock(&nested_lock);
    local_bh_enable();
    for (int i = 0; i < 3; i++) {
        migrate_enable();
        n->after[i] = { raw_smp_processor_id(), READ_ONCE(current->migrate_disable),
                        current->nr_cpus_allowed };
    }
    // The next wake-up places it by its new mask.
    msleep(1);
    n->cpu_after_wake = raw_smp_processor_id();
    WRITE_ONCE(n->done, 1);
    return locking_ktest::wait_for_stop();
}

KTEST(sched_smp, nested_sections_keep_the_cpu_until_the_outermost_end)
{
    if (!cpus_online(4))
        return;
    pinned_here here(0);
    static nested_section n;
    n = {};
    n.task = kthread_create(nested_fn, &n, "nested-md");
    KASSERT(!IS_ERR(n.task));
    get_task_struct(n.task);
    set_cpus_allowed_ptr(n.task, cpumask_of(2));
    wake_up_process(n.task);
    KASSERT(wait_for([&] { return READ_ONCE(n.inside) != 0; }));
    // Recorded, no move: the section keeps it on CPU 2.
    const struct cpumask away = mask_of(1, 3);
    KEXPECT_EQ(set_cpus_allowed_ptr(n.task, &away), 0);
    KEXPECT_EQ(task_cpu(n.task), 2u);
    WRITE_ONCE(n.go, 1);
    KASSERT(wait_for([&] { return READ_ONCE(n.done) != 0; }));
    KEXPECT_EQ(n.inner_md, MIGRATE_DISABLE_MARKER | 5);
    const struct { int md, nr; } want[3] = {
        { MIGRATE_DISABLE_MARKER | 2, 1 },
        { MIGRATE_DISABLE_MARKER | 1, 1 },
        { 0, 2 },
    };
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(n.after[i].cpu, 2, "end %d", i);
        KEXPECT_EQ(n.after[i].md, want[i].md, "end %d", i);
        KEXPECT_EQ(n.after[i].nr, want[i].nr, "end %d", i);
    }
    KEXPECT(n.cpu_after_wake == 1 || n.cpu_after_wake == 3, "woke on %d", n.cpu_after_wake);
    kthread_stop(n.task);
    put_task_struct(n.task);
}

KTEST(sched_smp, preempted_rt_task_is_pushed_to_a_cpu_running_fair_work)
{
    if (!cpus_online(3))
        return;
    pinned_here here(0);
    static spinner fair, low, high;
    fair = {};
    low = {};
    high = {};
    const struct cpumask both = mask_of(1, 2);
    KASSERT(prepare_spinner(&high, *cpumask_of(1), 10, "high"));
    KASSERT(start_spinner(&fair, *cpumask_of(2), MAX_RT_PRIO, "fair2"));
    // The less urgent task runs on CPU 1 and may also use CPU 2. Both are
    // more urgent than the interrupt threads, so that nothing but the fair
    // task is in the way on CPU 2.
    KASSERT(start_spinner(&low, *cpumask_of(1), 20, "low"));
    KEXPECT_EQ(set_cpus_allowed_ptr(low.task, &both), 0);
    KEXPECT_EQ(task_cpu(low.task), 1u);
    // A more urgent task bound to CPU 1 takes it; the preempted one is pushed
    // to CPU 2, where only a fair task runs, at the switch (before the new
    // task runs: a later pull by CPU 2 would not count).
    KASSERT(run_spinner(&high));
    KEXPECT_EQ(task_cpu(low.task), 2u);
    KEXPECT(wait_for([&] { return low.cpu == 2; }), "low ran on %d", low.cpu);
    KEXPECT_EQ(high.cpu, 1);
    KEXPECT_EQ(task_cpu(high.task), 1u);
    stop_spinner(&high);
    stop_spinner(&low);
    stop_spinner(&fair);
}

KTEST(sched_smp, rt_wakeup_on_a_busy_cpu_goes_where_it_can_run)
{
    if (!cpus_online(3))
        return;
    pinned_here here(0);
    // The recorder last ran on CPU 1, where a more urgent task now spins.
    // Allowed on CPU 2 too, it runs there at once; bound to CPU 1 it waits.
    struct { bool wide; int expect_cpu; } cases[] = {
        { true, 2 },
        { false, 1 },
    };
    for (auto &c : cases) {
        static spinner fair, high;
        static recorder r;
        fair = {};
        high = {};
        r = {};
        KASSERT(start_spinner(&fair, *cpumask_of(2), MAX_RT_PRIO, "fair2"), "wide=%d", c.wide);
        KASSERT(start_recorder(&r, 1, 20, "rtwake"), "wide=%d", c.wide);
        const struct cpumask both = mask_of(1, 2);
        if (c.wide)
            KEXPECT_EQ(set_cpus_allowed_ptr(r.task, &both), 0);
        KASSERT(start_spinner(&high, *cpumask_of(1), 10, "high"), "wide=%d", c.wide);
        wake_up_process(r.task);
        // Placed by the wake-up itself, not by a later pull.
        KEXPECT_EQ(task_cpu(r.task), (unsigned int)c.expect_cpu, "wide=%d", c.wide);
        if (c.wide) {
            KEXPECT(wait_for([&] { return atomic_read(&r.wakes) == 2; }), "wide");
        } else {
            msleep(50);
            KEXPECT_EQ(atomic_read(&r.wakes), 1, "a pinned task ran elsewhere");
            KEXPECT_EQ(task_cpu(r.task), 1u);
            high.stop = 1;
            KEXPECT(wait_for([&] { return atomic_read(&r.wakes) == 2; }), "pinned");
        }
        KEXPECT_EQ(r.cpu, c.expect_cpu, "wide=%d", c.wide);
        stop_spinner(&high);
        stop_recorder(&r);
        stop_spinner(&fair);
    }
}

namespace {

int dl_set(struct task_struct *p, u64 runtime, u64 deadline, u64 period)
{
    struct sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    return sched_setattr(p, &attr);
}

// A spinner made a deadline task (admission needs every CPU in its mask),
// then narrowed to mask and started.
bool prepare_dl_spinner(struct spinner *s, const struct cpumask &mask, u64 runtime, u64 deadline,
                        const char *name)
{
    s->task = kthread_create(spin_fn, s, "%s", name);
    if (IS_ERR(s->task)) {
        s->task = nullptr;
        return false;
    }
    get_task_struct(s->task);
    if (dl_set(s->task, runtime, deadline, 1000 * MS))
        return false;
    set_cpus_allowed_ptr(s->task, &mask);
    return true;
}

bool start_dl_spinner(struct spinner *s, const struct cpumask &mask, u64 runtime, u64 deadline,
                      const char *name)
{
    return prepare_dl_spinner(s, mask, runtime, deadline, name) && run_spinner(s);
}

} // namespace

KTEST(sched_smp, preempted_deadline_task_is_pushed_to_a_cpu_without_one)
{
    if (!cpus_online(3))
        return;
    pinned_here here(0);
    static spinner fair, late, early;
    fair = {};
    late = {};
    early = {};
    KASSERT(prepare_dl_spinner(&early, *cpumask_of(1), 100 * MS, 200 * MS, "dl_early"));
    KASSERT(start_spinner(&fair, *cpumask_of(2), MAX_RT_PRIO, "fair2"));
    // A far deadline on CPU 1, allowed on CPU 2 too; its runtime must not
    // run out (throttled, it would not be pushed) however slow the host.
    KASSERT(start_dl_spinner(&late, *cpumask_of(1), 900 * MS, 1000 * MS, "dl_late"));
    const struct cpumask both = mask_of(1, 2);
    KEXPECT_EQ(set_cpus_allowed_ptr(late.task, &both), 0);
    KEXPECT_EQ(task_cpu(late.task), 1u);
    // An earlier deadline bound to CPU 1 preempts it; it is pushed to CPU 2.
    KASSERT(run_spinner(&early));
    KEXPECT(wait_for([&] { return late.cpu == 2; }), "late ran on %d", late.cpu);
    KEXPECT_EQ(task_cpu(early.task), 1u);
    stop_spinner(&early);
    stop_spinner(&late);
    stop_spinner(&fair);
}

KTEST(sched_smp, hrtick_of_another_cpu_is_armed_there)
{
    if (!cpus_online(3))
        return;
    pinned_here here(0);
    static spinner s;
    s = {};
    KASSERT(start_spinner(&s, *cpumask_of(2), MAX_RT_PRIO, "hrtick2"));
    struct rq *rq = cpu_rq(2);
    // Far enough that it is still queued when looked at; a second request
    // while the first call is on its way sends no second call.
    {
        raw_spin_guard_irqsave g(&rq->lock);
        hrtick_start(rq, 1000 * MS);
        hrtick_start(rq, 2000 * MS);
    }
    KEXPECT(wait_for([&] { return READ_ONCE(rq->hrtick_csd_pending) == 0; }));
    KEXPECT(hrtimer_active(&rq->hrtick_timer));
    KEXPECT(rq->hrtick_timer.base->cpu_base == &per_cpu(hrtimer_bases, 2));
    hrtimer_cancel(&rq->hrtick_timer);
    stop_spinner(&s);
}

namespace {

// A dying deadline task and its replenishment callback, held on another CPU
// until the death's cancel found it running twice (it waits for it) or
// returned (it did not).
struct dead_dl_run {
    struct task_struct *task;
    atomic_t held;
    volatile int guard_expired;
    atomic_t waits;
    volatile int done, running_at_done;
};
dead_dl_run dead_run;

void hold_dl_callback(struct task_struct *p)
{
    // The first callback only, and never on the case's own CPU, which must
    // go on to end the task: another one would hold a CPU the case needs.
    if (p != READ_ONCE(dead_run.task) || raw_smp_processor_id() == 0 ||
        atomic_xchg(&dead_run.held, 1))
        return;
    // In the hard interrupt: a hang guard of its own, counted in passes
    // (the local clock does not move on while this CPU takes no tick).
    for (u64 n = 0; atomic_read(&dead_run.waits) < 2 && !READ_ONCE(dead_run.done); n++) {
        if (n > (1ULL << 33)) {
            WRITE_ONCE(dead_run.guard_expired, 1);
            break;
        }
        cpu_relax();
    }
}

void note_dl_cancel(struct task_struct *p, bool waiting)
{
    if (p != READ_ONCE(dead_run.task))
        return;
    if (waiting) {
        atomic_inc(&dead_run.waits);
        return;
    }
    dead_run.running_at_done = hrtimer_callback_running(&p->dl.dl_timer);
    WRITE_ONCE(dead_run.done, 1);
}

// On the timer's CPU: expire in a millisecond instead of at the deadline.
// Pinned: started unpinned, an idle CPU's timer moves to a busy one, and
// the callback came on the case's own CPU.
void fire_dl_timer_soon(void *data)
{
    struct hrtimer *timer = &static_cast<struct task_struct *>(data)->dl.dl_timer;
    hrtimer_start(timer, ktime_add_ns(hrtimer_cb_get_time(timer), MS), HRTIMER_MODE_ABS_PINNED);
}

} // namespace

// A deadline task dies while its replenishment callback runs on another
// CPU: the death waits for the callback, which uses the task (and may arm
// its timer again) where the task's last reference could already go.
KTEST(sched_smp, deadline_task_death_waits_for_its_running_replenishment)
{
    if (!cpus_online(3))
        return;
    pinned_here here(0);
    static spinner s;
    s = {};
    dead_run = {};
    s.task = kthread_create(spin_fn, &s, "dl_dead");
    KASSERT(!IS_ERR(s.task));
    get_task_struct(s.task);
    // Throttled on CPU 1 after a millisecond (or a host stall), until a
    // deadline far away.
    KASSERT(dl_set(s.task, 1 * MS, 10000 * MS, 10000 * MS) == 0);
    set_cpus_allowed_ptr(s.task, cpumask_of(1));
    wake_up_process(s.task);
    KASSERT(wait_for([&] { return READ_ONCE(s.task->dl.dl_throttled) != 0; }));
    // The task moves to CPU 2, its timer stays on CPU 1 and fires there.
    set_cpus_allowed_ptr(s.task, cpumask_of(2));
    KEXPECT_EQ(task_cpu(s.task), 2u);
    WRITE_ONCE(dead_run.task, s.task);
    WRITE_ONCE(dl_task_timer_hook, hold_dl_callback);
    WRITE_ONCE(task_dead_dl_hook, note_dl_cancel);
    smp_call_function_single(1, fire_dl_timer_soon, s.task, 1);
    bool held = wait_for([&] { return atomic_read(&dead_run.held) != 0; });
    if (!held) {
        WRITE_ONCE(dl_task_timer_hook, nullptr);
        WRITE_ONCE(task_dead_dl_hook, nullptr);
    }
    KASSERT(held, "the timer's callback never came");
    // New parameters end the throttle while the callback is held; the task
    // then ends on CPU 2, still a deadline task (admission wants every CPU
    // in its mask; CPU 2 is one, so it stays there). Their runtime outlasts
    // any host stall: throttled again, the task would wait for its timer,
    // which a re-arm leaves on CPU 1 under the held callback.
    s.stop = 1;
    set_cpus_allowed_ptr(s.task, cpu_possible_mask);
    KEXPECT_EQ(dl_set(s.task, 9000 * MS, 10000 * MS, 10000 * MS), 0);
    kthread_stop(s.task);
    KEXPECT(wait_for([&] { return READ_ONCE(dead_run.done) != 0; }));
    WRITE_ONCE(dl_task_timer_hook, nullptr);
    WRITE_ONCE(task_dead_dl_hook, nullptr);
    KEXPECT(!dead_run.guard_expired);
    KEXPECT(!dead_run.running_at_done, "the death returned while its timer's callback ran");
    KEXPECT(wait_for([&] { return !hrtimer_callback_running(&s.task->dl.dl_timer); }));
    put_task_struct(s.task);
}
