// Softirqs, tasklets and interrupt work on one CPU: where a raised softirq
// runs, the tasklet state machine, and when queued work runs.
#include <tovra/ktest.h>
#include <tovra/jiffies.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>
#include <tovra/hardirq.h>
#include <tovra/irq_work.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/ktest_threads.h>
#include <tovra/spinlock.h>
#include <tovra/kthread.h>
#include <tovra/percpu.h>
#include <tovra/hrtimer.h>
#include <tovra/timer.h>
#include <tovra/timekeeping.h>
#include <tovra/wait.h>
#include <tovra/delay.h>
#include <tovra/cpumask.h>
#include <x86/irqflags.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>

extern "C" {
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
DECLARE_PER_CPU(int, irq_work_raised);
}

namespace {

// What one run of the test softirq saw.
struct softirq_seen {
    int runs;
    struct task_struct *task;
    bool serving;
    bool irqs_off;
    int nestcnt;
};
softirq_seen seen;

void record_softirq(struct softirq_action *)
{
    seen.runs++;
    seen.task = current;
    seen.serving = in_serving_softirq();
    seen.irqs_off = irqs_disabled();
    seen.nestcnt = current->softirq_nestcnt;
}

// Borrows a softirq number nothing in this kernel opens yet.
constexpr unsigned int kTestSoftirq = NET_TX_SOFTIRQ;

class softirq_fixture {
public:
    softirq_fixture()
    {
        saved_ = softirq_vec[kTestSoftirq].action;
        memset(&seen, 0, sizeof(seen));
        open_softirq(kTestSoftirq, record_softirq);
    }
    ~softirq_fixture() { open_softirq(kTestSoftirq, saved_); }

private:
    void (*saved_)(struct softirq_action *);
};

// Lets runnable FIFO threads (ksoftirqd) run until cond holds.
template <typename F> bool wait_until(F cond)
{
    for (int i = 0; i < 1000 && !cond(); i++)
        schedule();
    return cond();
}

// A hard interrupt that raises nr, with the entry's bracket around it.
void raise_in_hardirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    raise_softirq_irqoff(nr);
    irq_exit();
    local_irq_restore(flags);
}

} // namespace

KTEST(softirq, names_cover_every_number)
{
    static const char *const expected[NR_SOFTIRQS] = {
        "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"
    };
    for (int i = 0; i < NR_SOFTIRQS; i++)
        KEXPECT(!strcmp(softirq_to_name[i], expected[i]), "%d is %s", i, softirq_to_name[i]);
}

// Raised inside a section: the raiser runs it when it leaves the outermost
// level, serving, with interrupts on; not at an inner level.
KTEST(softirq, raised_in_section_runs_at_outermost_enable_in_raiser)
{
    softirq_fixture fix;
    local_bh_disable();
    local_bh_disable();
    raise_softirq(kTestSoftirq);
    local_bh_enable();
    KEXPECT_EQ(seen.runs, 0, "ran at the inner level");
    KEXPECT(current->migrate_disable, "the section lets the task migrate");
    local_bh_enable();
    KASSERT(seen.runs == 1, "ran %d times", seen.runs);
    KEXPECT(seen.task == current, "ran in %s", seen.task->comm);
    KEXPECT(seen.serving);
    KEXPECT(!seen.irqs_off);
    KEXPECT_EQ(seen.nestcnt, 1);
    KEXPECT(!in_serving_softirq());
    KEXPECT_EQ(current->softirq_nestcnt, 0);
    KEXPECT(!(local_softirq_pending() & (1u << kTestSoftirq)));
}

// Raised in hard-interrupt context: irq_exit wakes ksoftirqd, which runs
// it; so does a raise from a task outside any section.
KTEST(softirq, raised_in_hardirq_or_outside_section_runs_in_ksoftirqd)
{
    softirq_fixture fix;
    struct task_struct *ksd = this_cpu_read(ksoftirqd);
    KASSERT(ksd, "no ksoftirqd");
    KEXPECT(!strncmp(ksd->comm, "ksoftirqd/", 10), "thread is %s", ksd->comm);
    KEXPECT_EQ(ksd->policy, SCHED_FIFO);

    migrate_disable();
    raise_in_hardirq(kTestSoftirq);
    KEXPECT(wait_until([] { return READ_ONCE(seen.runs) == 1; }), "ran %d times", seen.runs);
    KEXPECT(seen.task == ksd, "ran in %s", seen.task ? seen.task->comm : "nothing");
    KEXPECT(seen.serving);

    raise_softirq(kTestSoftirq);
    KEXPECT(wait_until([] { return READ_ONCE(seen.runs) == 2; }), "ran %d times", seen.runs);
    KEXPECT(seen.task == ksd);
    migrate_enable();
    KEXPECT_EQ(current->softirqs_raised, 0u);
}

// A raise whose pending bit another task already consumed runs nothing.
KTEST(softirq, raise_already_run_elsewhere_is_skipped)
{
    softirq_fixture fix;
    local_bh_disable();
    raise_softirq(kTestSoftirq);
    local_irq_disable();
    this_cpu_and(irq_stat.__softirq_pending, ~(1u << kTestSoftirq));
    local_irq_enable();
    local_bh_enable();
    KEXPECT_EQ(seen.runs, 0);
}

KTEST(softirq, unbalanced_enable_warns_and_changes_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    int migrate = current->migrate_disable;
    local_bh_enable();
    KEXPECT_EQ(current->softirq_nestcnt, 0);
    KEXPECT_EQ(current->migrate_disable, migrate);
}

// --- Tasklets --------------------------------------------------------------------

namespace {

struct tasklet_probe {
    struct tasklet_struct t;
    int calls;
    int reschedule;         // schedule itself again this many times
    struct task_struct *task;
};

void probe_func(unsigned long data)
{
    auto *p = (tasklet_probe *)data;
    p->calls++;
    p->task = current;
    if (p->reschedule > 0) {
        p->reschedule--;
        tasklet_schedule(&p->t);
    }
}

void probe_init(tasklet_probe *p)
{
    memset(p, 0, sizeof(*p));
    tasklet_init(&p->t, probe_func, (unsigned long)p);
}

// Schedules inside a section, so the caller runs it when the section ends.
void schedule_in_section(tasklet_probe *p, int times, bool hi = false)
{
    local_bh_disable();
    for (int i = 0; i < times; i++) {
        if (hi)
            tasklet_hi_schedule(&p->t);
        else
            tasklet_schedule(&p->t);
    }
    local_bh_enable();
}

} // namespace

KTEST(tasklet, runs_once_however_often_scheduled)
{
    for (int hi = 0; hi < 2; hi++) {
        tasklet_probe p;
        probe_init(&p);
        schedule_in_section(&p, 3, hi);
        KEXPECT_EQ(p.calls, 1, "hi %d", hi);
        KEXPECT(p.task == current, "hi %d", hi);
        KEXPECT_EQ(p.t.state, 0ul, "hi %d", hi);
        schedule_in_section(&p, 1, hi);
        KEXPECT_EQ(p.calls, 2, "hi %d: a second schedule after the run", hi);
    }
}

KTEST(tasklet, rescheduled_while_running_runs_again_at_once)
{
    tasklet_probe p;
    probe_init(&p);
    p.reschedule = 2;
    schedule_in_section(&p, 1);
    KEXPECT_EQ(p.calls, 3);
    KEXPECT_EQ(p.t.state, 0ul);
}

// Disabled while queued: not called, parked as pending; only the enable
// that brings the count to zero queues it again.
KTEST(tasklet, disable_nests_and_last_enable_requeues)
{
    tasklet_probe p;
    probe_init(&p);
    tasklet_disable(&p.t);
    tasklet_disable(&p.t);
    schedule_in_section(&p, 1);
    KEXPECT_EQ(p.calls, 0);
    KEXPECT_EQ(p.t.state, 1ul << TASKLET_STATE_PENDING);

    local_bh_disable();
    tasklet_enable(&p.t);
    KEXPECT_EQ(p.t.state, 1ul << TASKLET_STATE_PENDING, "requeued by the inner enable");
    tasklet_enable(&p.t);
    local_bh_enable();
    KEXPECT_EQ(p.calls, 1);
    KEXPECT_EQ(p.t.state, 0ul);
    KEXPECT_EQ(atomic_read(&p.t.count), 0);
}

// Scheduled from a task outside a section, it is ksoftirqd's: kill waits
// for that run and leaves the tasklet idle.
KTEST(tasklet, kill_waits_for_scheduled_run)
{
    tasklet_probe p;
    probe_init(&p);
    migrate_disable();
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    tasklet_schedule(&p.t);
    irq_exit();
    local_irq_restore(flags);
    tasklet_kill(&p.t);
    KEXPECT_EQ(p.calls, 1);
    KEXPECT(p.task == this_cpu_read(ksoftirqd));
    KEXPECT_EQ(p.t.state, 0ul);
    migrate_enable();

    // An idle tasklet: kill returns at once and leaves it usable.
    tasklet_kill(&p.t);
    schedule_in_section(&p, 1);
    KEXPECT_EQ(p.calls, 2);
}

namespace {
void stuck_func(unsigned long data)
{
    auto *t = (struct tasklet_struct *)data;
    // Neither unlockable, nor disabled, nor scheduled again.
    set_bit(TASKLET_STATE_PENDING, &t->state);
}
} // namespace

KTEST(tasklet, unlock_gives_up_after_retry_budget)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct tasklet_struct t;
    tasklet_init(&t, stuck_func, (unsigned long)&t);
    ktest_console_capture cap;
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    const char *out = cap.finish();
    KEXPECT(strstr(out, "hm, tasklet state: 00000006"), "console: %s", out);
    KEXPECT_EQ(t.state, 1ul << TASKLET_STATE_PENDING, "the run lock is dropped");
}

namespace {

// A run that finds its tasklet disabled parks it as pending; an enable on
// another CPU may bring the count to zero in the moment between the run's
// look at the count and that store. Here the tasklet's function schedules
// it again and disables it, and tells the enabler, which enables it after
// a delay that sweeps across the run's steps after the call from round to
// round.
constexpr int kRaceRounds = 40000;
constexpr int kRaceSpin = 32;
struct enable_race {
    struct tasklet_struct t;
    bool hi;
    atomic_t calls;
    atomic_t armed;         // the round whose first call is to race
    atomic_t go;            // the round whose first call has disabled it
    atomic_t served;        // the last round the enabler has served
    bool stop;
    int lost;               // rounds left pending although enabled
    int rounds;
    bool hung;
    struct completion done[2];
};
enable_race race;

void race_func(unsigned long)
{
    atomic_inc(&race.calls);
    int r = atomic_read(&race.armed);
    if (atomic_read(&race.go) == r)
        return;
    // Runs again once enabled.
    if (race.hi)
        tasklet_hi_schedule(&race.t);
    else
        tasklet_schedule(&race.t);
    tasklet_disable_nosync(&race.t);
    atomic_set(&race.go, r);
    for (int i = kRaceSpin; i > 0; i--)
        barrier();
}

// Spins until cond holds; the time only guards against a hang.
template <typename F> bool spin_until(F cond)
{
    unsigned long guard = jiffies + msecs_to_jiffies(20000);
    while (!cond()) {
        if (time_after(jiffies, guard))
            return false;
        // ksoftirqd woken on this CPU runs at once.
        cond_resched();
        cpu_relax();
    }
    return true;
}

int race_enabler(void *)
{
    for (int r = 1; r <= race.rounds; r++) {
        unsigned long guard = jiffies + msecs_to_jiffies(20000);
        while (atomic_read(&race.go) < r && !READ_ONCE(race.stop) && time_before(jiffies, guard))
            cpu_relax();
        if (atomic_read(&race.go) < r)
            break;
        for (int i = r % (2 * kRaceSpin); i > 0; i--)
            barrier();
        if (race.hi)
            tasklet_hi_enable(&race.t);
        else
            tasklet_enable(&race.t);
        atomic_set(&race.served, r);
        // A tasklet the enable queued here runs in ksoftirqd now.
        cond_resched();
    }
    complete(&race.done[1]);
    return wait_for_stop();
}

int race_runner(void *)
{
    for (int r = 1; r <= race.rounds; r++) {
        // Each round waits for the other CPU twice: on a host that runs
        // the two vCPUs by turns the rounds take minutes, and the runner
        // takes a long silence for a hang.
        if (r % 5000 == 0)
            pr_info("ktest: tasklet enable race, round %d of %d\n", r, race.rounds);
        int before = atomic_read(&race.calls);
        atomic_set(&race.armed, r);
        local_bh_disable();
        if (race.hi)
            tasklet_hi_schedule(&race.t);
        else
            tasklet_schedule(&race.t);
        local_bh_enable();
        if (!spin_until([&] { return atomic_read(&race.served) >= r; })) {
            race.hung = true;
            break;
        }
        // Enabled, and the run that raced is over (it ran in this thread):
        // a pending tasklet now has nobody left to queue it.
        if (READ_ONCE(race.t.state) == 1ul << TASKLET_STATE_PENDING &&
            !atomic_read(&race.t.count)) {
            race.lost++;
            clear_bit(TASKLET_STATE_PENDING, &race.t.state);
            tasklet_schedule(&race.t);
        }
        // The second call: here, or queued by the enable on the enabler's
        // CPU (or by the recovery above); the next round starts from an
        // idle tasklet.
        if (!spin_until([&] {
                return atomic_read(&race.calls) == before + 2 && !READ_ONCE(race.t.state);
            })) {
            race.hung = true;
            break;
        }
    }
    WRITE_ONCE(race.stop, true);
    complete(&race.done[0]);
    return wait_for_stop();
}

} // namespace

KTEST(tasklet, enable_racing_a_disabled_run_loses_no_tasklet)
{
    if (num_online_cpus() < 2)
        return;
    for (int hi = 0; hi < 2; hi++) {
        memset(&race, 0, sizeof(race));
        race.hi = hi;
        race.rounds = kRaceRounds;
        tasklet_init(&race.t, race_func, 0);
        init_completion(&race.done[0]);
        init_completion(&race.done[1]);
        int first = (int)cpumask_first(cpu_online_mask);
        struct task_struct *runner = kthread_create(race_runner, nullptr, "ktest-trun");
        KASSERT(!IS_ERR(runner));
        struct task_struct *enabler = kthread_create(race_enabler, nullptr, "ktest-tena");
        if (IS_ERR(enabler)) {
            kthread_stop(runner);
            KASSERT(false, "no enabler");
        }
        kthread_bind(runner, (unsigned)first);
        kthread_bind(enabler, cpumask_next(first, cpu_online_mask));
        wake_up_process(enabler);
        wake_up_process(runner);
        wait_for_completion(&race.done[0]);
        wait_for_completion(&race.done[1]);
        kthread_stop(runner);
        kthread_stop(enabler);
        tasklet_kill(&race.t);
        KEXPECT(!race.hung, "hi %d", hi);
        KEXPECT_EQ(race.lost, 0, "hi %d: tasklets left pending while enabled", hi);
        KEXPECT_EQ(atomic_read(&race.calls), 2 * kRaceRounds, "hi %d: two calls a round", hi);
    }
}

// --- Tasklet-driven high-resolution timers ------------------------------------

namespace {

struct ttimer_probe {
    struct tasklet_hrtimer tt;
    int calls;
    int restarts;           // return HRTIMER_RESTART this many times
    bool forever;           // always restart
    bool wrong_context;     // a call outside its tasklet, or in hard-interrupt context
    ktime_t expiry[4];      // the soft expiry each call saw
    ktime_t now[4];         // its clock at each call
};

enum hrtimer_restart ttimer_fn(struct hrtimer *timer)
{
    auto *p = container_of(timer, ttimer_probe, tt.timer);
    if (in_irq() || !in_serving_softirq() || !test_bit(TASKLET_STATE_RUN, &p->tt.tasklet.state))
        p->wrong_context = true;
    if (p->calls < 4) {
        p->expiry[p->calls] = hrtimer_get_softexpires(timer);
        p->now[p->calls] = hrtimer_cb_get_time(timer);
    }
    WRITE_ONCE(p->calls, p->calls + 1);
    if (!p->forever && p->restarts-- <= 0)
        return HRTIMER_NORESTART;
    hrtimer_forward_now(timer, ns_to_ktime(NSEC_PER_MSEC));
    return HRTIMER_RESTART;
}

void ttimer_probe_init(ttimer_probe *p)
{
    memset(p, 0, sizeof(*p));
    tasklet_hrtimer_init(&p->tt, ttimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
}

// Sleeps in 1 ms steps until p->calls reaches n; the bound only guards
// against a hang.
bool wait_calls(const ttimer_probe *p, int n)
{
    for (int i = 0; i < 5000 && READ_ONCE(p->calls) < n; i++)
        msleep(1);
    return READ_ONCE(p->calls) >= n;
}

} // namespace

// The callback runs in the timer's tasklet, not at the interrupt, never
// before the expiry; one that asks for a restart runs again at the expiry
// it moved forward, until it stops asking.
KTEST(tasklet, hrtimer_fires_in_tasklet_and_restarts)
{
    ttimer_probe p;
    ttimer_probe_init(&p);
    p.restarts = 2;
    ktime_t start = ktime_get();
    hrtimer_start(&p.tt.timer, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL);
    KASSERT(wait_calls(&p, 3), "called %d times", p.calls);
    tasklet_hrtimer_cancel(&p.tt);
    KEXPECT_EQ(p.calls, 3, "called after it stopped asking for restarts");
    KEXPECT(!p.wrong_context);
    KEXPECT(ktime_to_ns(p.expiry[0]) >= ktime_to_ns(start) + NSEC_PER_MSEC);
    for (int i = 0; i < 3; i++)
        KEXPECT(ktime_to_ns(p.now[i]) >= ktime_to_ns(p.expiry[i]), "call %d ran early", i);
    for (int i = 1; i < 3; i++)
        KEXPECT(ktime_to_ns(p.expiry[i]) > ktime_to_ns(p.expiry[i - 1]), "call %d: expiry not moved", i);
    KEXPECT(!hrtimer_active(&p.tt.timer));
    KEXPECT_EQ(p.tt.tasklet.state, 0ul);
}

// Cancelled before it fires, it never runs; cancelled while it keeps
// restarting itself, it is idle afterwards and runs no more.
KTEST(tasklet, hrtimer_cancel_stops_it)
{
    ttimer_probe p;
    ttimer_probe_init(&p);
    hrtimer_start(&p.tt.timer, ns_to_ktime(3600LL * NSEC_PER_SEC), HRTIMER_MODE_REL);
    KEXPECT(hrtimer_active(&p.tt.timer));
    tasklet_hrtimer_cancel(&p.tt);
    KEXPECT(!hrtimer_active(&p.tt.timer));
    KEXPECT_EQ(p.calls, 0);

    p.forever = true;
    hrtimer_start(&p.tt.timer, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL);
    KASSERT(wait_calls(&p, 3), "called %d times", p.calls);
    tasklet_hrtimer_cancel(&p.tt);
    KEXPECT(!hrtimer_active(&p.tt.timer), "restarted after the cancel");
    KEXPECT_EQ(p.tt.tasklet.state, 0ul);
    int calls = READ_ONCE(p.calls);
    msleep(5);
    KEXPECT_EQ(READ_ONCE(p.calls), calls, "ran after the cancel");
    KEXPECT(!p.wrong_context);
}

// --- Interrupt work --------------------------------------------------------------

namespace {

struct work_probe {
    struct irq_work work;
    int calls;
    bool in_hardirq;
    int requeue;
    bool requeued;
};

void work_func(struct irq_work *w)
{
    auto *p = container_of(w, work_probe, work);
    p->calls++;
    p->in_hardirq = in_irq();
    if (p->requeue > 0) {
        p->requeue--;
        p->requeued = irq_work_queue(w);
    }
}

} // namespace

KTEST(irq_work, queued_twice_runs_once_in_task_context)
{
    work_probe p = {};
    init_irq_work(&p.work, work_func);
    irq_work_sync(&p.work);     // idle: returns at once
    {
        // Interrupts off: the tick runs the lists too and would run it first.
        irq_guard g;
        KEXPECT(irq_work_queue(&p.work));
        KEXPECT(!irq_work_queue(&p.work), "a pending work queued again");
        KEXPECT_EQ(p.work.flags, IRQ_WORK_FLAGS);
        KEXPECT(irq_work_needs_cpu());
        irq_work_run();
        KEXPECT_EQ(p.calls, 1);
        KEXPECT(!p.in_hardirq);
        KEXPECT_EQ(p.work.flags, 0ul);
        KEXPECT(!irq_work_needs_cpu());
    }
    irq_work_sync(&p.work);
    irq_work_run();
    KEXPECT_EQ(p.calls, 1, "ran again without a queue");
}

KTEST(irq_work, queued_from_own_callback_runs_at_next_run)
{
    work_probe p = {};
    init_irq_work(&p.work, work_func);
    p.requeue = 1;
    {
        irq_guard g;
        irq_work_queue(&p.work);
        irq_work_run();
        KEXPECT_EQ(p.calls, 1);
        KEXPECT(p.requeued);
        KEXPECT_EQ(p.work.flags, IRQ_WORK_FLAGS, "busy and pending after the callback");
        irq_work_run();
    }
    KEXPECT_EQ(p.calls, 2);
    KEXPECT_EQ(p.work.flags, 0ul);
}

// Hard-interrupt work waits for a hard interrupt: the next tick, or the
// interrupt-work vector; a task's run leaves it alone, and it does not keep
// the tick.
KTEST(irq_work, hard_work_runs_only_in_hard_interrupt)
{
    work_probe p = {};
    init_irq_work(&p.work, work_func);
    p.work.flags = IRQ_WORK_HARD_IRQ;
    migrate_disable();
    // Interrupts off until the tick below: a tick would run it first.
    unsigned long flags;
    local_irq_save(flags);
    irq_work_queue(&p.work);
    KEXPECT(!irq_work_needs_cpu());
    irq_work_run();
    KEXPECT_EQ(p.calls, 0);
    local_irq_restore(flags);
    // Another CPU may move jiffies before this CPU's tick: wait for the
    // call itself (the bound only guards against a hang).
    unsigned long j = jiffies;
    while (!READ_ONCE(p.calls) && time_before(jiffies, j + 10 * HZ))
        cpu_relax();
    KEXPECT_EQ(p.calls, 1, "the tick ran it");
    KEXPECT(p.in_hardirq);
    KEXPECT_EQ(p.work.flags, IRQ_WORK_HARD_IRQ);

    irq_work_queue(&p.work);
    asm volatile("int %0" : : "i"(IRQ_WORK_VECTOR) : "memory");
    KEXPECT_EQ(p.calls, 2, "the interrupt-work vector ran it");
    migrate_enable();
}

// Lazy work does not ask for a raise; normal work asks once until a run.
KTEST(irq_work, raise_requested_once_and_not_for_lazy)
{
    work_probe a = {}, b = {}, lazy = {};
    init_irq_work(&a.work, work_func);
    init_irq_work(&b.work, work_func);
    init_irq_work(&lazy.work, work_func);
    lazy.work.flags = IRQ_WORK_LAZY;
    // Interrupts off: the tick runs the lists too and would clear the flag.
    migrate_disable();
    local_irq_disable();
    irq_work_run();
    irq_work_queue(&lazy.work);
    KEXPECT_EQ(this_cpu_read(irq_work_raised), 0);
    irq_work_queue(&a.work);
    KEXPECT_EQ(this_cpu_read(irq_work_raised), 1);
    irq_work_run();
    KEXPECT_EQ(this_cpu_read(irq_work_raised), 0);
    KEXPECT(a.calls == 1 && lazy.calls == 1);
    irq_work_queue(&b.work);
    KEXPECT_EQ(this_cpu_read(irq_work_raised), 1);
    irq_work_run();
    local_irq_enable();
    migrate_enable();
}

namespace {

// A work whose callback stays inside until the waiting thread is seen
// asleep (or a hang guard ends it).
struct sync_race {
    struct irq_work work;
    struct completion in_callback, synced;
    struct task_struct *syncer;
    atomic_t syncing;
    bool ran, saw_sleeper;
};

void hold_until_syncer_sleeps(struct irq_work *w)
{
    auto *r = container_of(w, sync_race, work);
    complete(&r->in_callback);
    unsigned long guard = jiffies + msecs_to_jiffies(10000);
    while (time_before(jiffies, guard)) {
        if (atomic_read(&r->syncing) && READ_ONCE(r->syncer->state) != TASK_RUNNING) {
            r->saw_sleeper = true;
            break;
        }
        cpu_relax();
    }
}

int queue_race_work(void *data)
{
    irq_work_queue(&((sync_race *)data)->work);
    return locking_ktest::wait_for_stop();
}

int sync_race_work(void *data)
{
    auto *r = (sync_race *)data;
    if (wait_for_completion_timeout(&r->in_callback, msecs_to_jiffies(15000)) > 0) {
        r->ran = true;
        atomic_set(&r->syncing, 1);
        irq_work_sync(&r->work);
    }
    complete(&r->synced);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Waiting for a normal work whose callback runs (in task context, from the
// timer softirq) sleeps between looks rather than spinning: a spinner of a
// higher priority on the callback's CPU would never let it end. The work
// runs on one CPU, the waiter on another.
KTEST(irq_work, sync_sleeps_while_a_normal_work_runs)
{
    if (num_online_cpus() < 2)
        return;
    static sync_race r;
    r = {};
    init_irq_work(&r.work, hold_until_syncer_sleeps);
    init_completion(&r.in_callback);
    init_completion(&r.synced);
    struct task_struct *queuer = kthread_create(queue_race_work, &r, "work-queue");
    KASSERT(!IS_ERR(queuer));
    r.syncer = kthread_create(sync_race_work, &r, "work-sync");
    if (IS_ERR(r.syncer)) {
        kthread_stop(queuer);
        KASSERT(false, "no waiting thread");
    }
    int first = (int)cpumask_first(cpu_online_mask);
    kthread_bind(queuer, (unsigned)first);
    kthread_bind(r.syncer, cpumask_next(first, cpu_online_mask));
    wake_up_process(r.syncer);
    wake_up_process(queuer);

    KASSERT(wait_for_completion_timeout(&r.synced, msecs_to_jiffies(60000)) > 0,
            "the wait never returned");
    KEXPECT(r.ran, "the work never ran");
    KEXPECT(r.saw_sleeper, "the waiter never slept while the work ran");
    KEXPECT_EQ(r.work.flags, 0ul);
    kthread_stop(queuer);
    kthread_stop(r.syncer);
}

// Pending softirqs nobody is running are reported when idle wants to stop
// the tick, ten times over the system's life at most; RCU's is not.
KTEST(softirq, idle_pending_report_is_limited_to_ten)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 10);
    // Idle entries earlier in the boot may have used some of the ten.
    softirq_idle_reports = 0;
    migrate_disable();
    local_irq_disable();
    unsigned int saved = local_softirq_pending();
    this_cpu_or(irq_stat.__softirq_pending, (1u << RCU_SOFTIRQ));
    softirq_check_pending_idle();
    this_cpu_or(irq_stat.__softirq_pending, (1u << kTestSoftirq));
    local_irq_enable();
    ktest_console_capture cap;
    for (int i = 0; i < 12; i++)
        softirq_check_pending_idle();
    const char *out = cap.finish();
    local_irq_disable();
    this_cpu_write(irq_stat.__softirq_pending, saved);
    local_irq_enable();
    migrate_enable();
    int reports = 0;
    for (const char *p = out; (p = strstr(p, "NOHZ: local_softirq_pending 04")); p++)
        reports++;
    KEXPECT_EQ(reports, 10, "console: %s", out);
    KEXPECT(!strstr(out, "pending 204"));
}

// The bits of every idle report in a capture: other bits may belong to
// whatever else runs on the CPU.
static unsigned long reported_lost(const char *out)
{
    static const char prefix[] = "NOHZ: local_softirq_pending ";
    unsigned long bits = 0;
    for (const char *p = out; (p = strstr(p, prefix)); p++)
        bits |= simple_strtoul(p + sizeof(prefix) - 1, nullptr, 16);
    return bits;
}

// The softirq thread woken for a raised softirq but kept off the CPU (here
// by a higher real-time priority, on an idle CPU by throttling) runs it
// later: the idle check must not call it lost. The report's other bits
// belong to whatever else runs here.
KTEST(softirq, idle_check_leaves_what_a_runnable_ksoftirqd_holds)
{
    softirq_fixture fix;
    softirq_idle_reports = 0;
    struct sched_param fifo = { 50 }, normal = { 0 };
    KASSERT(!sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo));
    migrate_disable();
    ktest_console_capture cap;
    local_irq_disable();
    raise_softirq_irqoff(kTestSoftirq);
    struct task_struct *ksd = __this_cpu_read(ksoftirqd);
    bool runnable = ksd && ksd->state == TASK_RUNNING && (ksd->softirqs_raised & (1u << kTestSoftirq));
    softirq_check_pending_idle();
    local_irq_enable();
    const char *out = cap.finish();
    migrate_enable();
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    KEXPECT(runnable, "ksoftirqd was not woken with the softirq");
    KEXPECT(!(reported_lost(out) & (1u << kTestSoftirq)), "reported as lost: %s", out);
    KEXPECT(wait_until([] { return seen.runs == 1; }), "ksoftirqd never ran the softirq");
    KEXPECT(seen.task == ksd);
}

namespace {
DEFINE_SPINLOCK(holder_lock);
atomic_t holder_done;

// Raises inside its bottom-half section, then waits there for a lock.
int bh_holder(void *)
{
    local_bh_disable();
    raise_softirq(kTestSoftirq);
    spin_lock(&holder_lock);
    spin_unlock(&holder_lock);
    local_bh_enable();
    atomic_set(&holder_done, 1);
    return locking_ktest::wait_for_stop();
}
} // namespace

// A task that raised a softirq in its bottom-half section and blocks there
// runs it when the section ends: the CPU may idle meanwhile without the
// idle check calling it lost.
KTEST(softirq, idle_check_leaves_what_a_blocked_section_holds)
{
    softirq_fixture fix;
    softirq_idle_reports = 0;
    atomic_set(&holder_done, 0);
    migrate_disable();
    spin_lock(&holder_lock);
    struct task_struct *t = locking_ktest::make_fifo_thread(bh_holder, nullptr, 10, "bh_holder");
    KASSERT(!IS_ERR(t));
    wake_up_process(t);
    locking_ktest::wait_until_blocked(t);
    ktest_console_capture cap;
    local_irq_disable();
    bool held = t->softirqs_raised & (1u << kTestSoftirq);
    softirq_check_pending_idle();
    local_irq_enable();
    const char *out = cap.finish();
    spin_unlock(&holder_lock);
    migrate_enable();
    KEXPECT(held, "the holder's section does not hold the softirq");
    KEXPECT(!(reported_lost(out) & (1u << kTestSoftirq)), "reported as lost: %s", out);
    KEXPECT(wait_until([] { return atomic_read(&holder_done) == 1; }), "the holder never finished");
    KEXPECT_EQ(seen.runs, 1);
    KEXPECT(seen.task == t, "run by %s", seen.task ? seen.task->comm : "nobody");
    kthread_stop(t);
}

namespace {
// A second number for the case below: its handler sleeps until the case
// opens the gate (a wait, not a lock: the case must not inherit the
// runner's priority), then does the number's own work.
constexpr unsigned int kBlockingSoftirq = BLOCK_IOPOLL_SOFTIRQ;
DECLARE_WAIT_QUEUE_HEAD(gate_wq);
atomic_t gate_open, in_handler, blocking_done;
void (*blocking_saved)(struct softirq_action *);

void blocking_softirq(struct softirq_action *h)
{
    atomic_set(&in_handler, 1);
    wait_event(gate_wq, atomic_read(&gate_open));
    if (blocking_saved)
        blocking_saved(h);
}

// Runs the blocking number in its own section and stays in its handler.
int blocking_runner(void *)
{
    local_bh_disable();
    raise_softirq(kBlockingSoftirq);
    local_bh_enable();
    atomic_set(&blocking_done, 1);
    return locking_ktest::wait_for_stop();
}
} // namespace

// ksoftirqd given a number whose lock another task holds (that task blocked
// in the handler) waits for the lock, then runs the rest of what it holds:
// a softirq raised for it meanwhile is not lost while the CPU idles.
KTEST(softirq, idle_check_leaves_what_a_lock_blocked_ksoftirqd_holds)
{
    softirq_fixture fix;
    softirq_idle_reports = 0;
    atomic_set(&blocking_done, 0);
    atomic_set(&gate_open, 0);
    atomic_set(&in_handler, 0);
    blocking_saved = softirq_vec[kBlockingSoftirq].action;
    open_softirq(kBlockingSoftirq, blocking_softirq);
    migrate_disable();
    struct task_struct *ksd = __this_cpu_read(ksoftirqd);
    KASSERT(ksd);
    struct task_struct *t = locking_ktest::make_fifo_thread(blocking_runner, nullptr, 10, "bh_blocked");
    KASSERT(!IS_ERR(t));
    wake_up_process(t);
    KASSERT(wait_until([] { return atomic_read(&in_handler) == 1; }));
    // ksoftirqd's turn at the same number: it waits for t's lock.
    raise_in_hardirq(kBlockingSoftirq);
    locking_ktest::wait_until_blocked(ksd);
    ktest_console_capture cap;
    raise_in_hardirq(kTestSoftirq);
    // The raise's wake-up lets it look at the lock again; it goes back to
    // waiting.
    bool waits = wait_until([ksd] { return READ_ONCE(ksd->state) != TASK_RUNNING; });
    local_irq_disable();
    bool held = ksd->softirqs_raised & (1u << kTestSoftirq);
    softirq_check_pending_idle();
    local_irq_enable();
    const char *out = cap.finish();
    atomic_set(&gate_open, 1);
    wake_up(&gate_wq);
    KEXPECT(waits, "ksoftirqd does not wait for the lock");
    KEXPECT(held, "ksoftirqd does not hold the softirq");
    KEXPECT(!(reported_lost(out) & (1u << kTestSoftirq)), "reported as lost: %s", out);
    KEXPECT(wait_until([] { return READ_ONCE(seen.runs) == 1 && atomic_read(&blocking_done); }),
            "ran %d times", seen.runs);
    KEXPECT(seen.task == ksd, "run by %s", seen.task ? seen.task->comm : "nobody");
    migrate_enable();
    kthread_stop(t);
    open_softirq(kBlockingSoftirq, blocking_saved);
}

namespace {
void raise_test_softirq(struct irq_work *)
{
    raise_softirq(kTestSoftirq);
}
} // namespace

// Through the real entry: the interrupt-work vector's handler raises, and
// its irq_exit hands the softirq to ksoftirqd.
KTEST(softirq, raised_by_interrupt_handler_runs_in_ksoftirqd)
{
    softirq_fixture fix;
    struct irq_work w;
    init_irq_work(&w, raise_test_softirq);
    w.flags = IRQ_WORK_HARD_IRQ;
    migrate_disable();
    irq_work_queue(&w);
    asm volatile("int %0" : : "i"(IRQ_WORK_VECTOR) : "memory");
    KEXPECT(wait_until([] { return READ_ONCE(seen.runs) == 1; }), "ran %d times", seen.runs);
    KEXPECT(seen.task == this_cpu_read(ksoftirqd), "ran in %s", seen.task ? seen.task->comm : "nothing");
    migrate_enable();
}
