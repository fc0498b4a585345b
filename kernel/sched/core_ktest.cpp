// The scheduler core in thread context: preemption points, the class order
// on wake-up, round-robin turns, migrate-disabled sections, the counter
// checks and the scheduling-while-atomic report.
#include <tovra/ktest.h>
#include <tovra/jiffies.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/debug_locks.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/smp.h>
#include "sched.h"
#include "sched_ktest.h"
#include <tovra/ktest_threads.h>

namespace {

// A real interrupt and its return to kernel code, which preempts on a hard
// request, or on a lazy one the task does not hold off. A self-interrupt on
// the reschedule vector: its handler only counts it, so that nothing else
// (a thread the tick would wake) asks for a switch meanwhile.
void interrupt_and_return(void)
{
    unsigned int n = this_cpu_read(irq_stat.irq_resched_count);
    apic->send_IPI_self(RESCHEDULE_VECTOR);
    while (this_cpu_read(irq_stat.irq_resched_count) == n)
        cpu_relax();
}

// A reschedule request for the running task, as a waker or the tick makes it.
void request_resched(bool lazy)
{
    struct rq *rq = this_rq();
    raw_spin_lock_irq(&rq->lock);
    if (lazy)
        resched_task_lazy(current);
    else
        resched_task(current);
    raw_spin_unlock_irq(&rq->lock);
}

bool lazy_pending(void) { return tif_need_resched_lazy(); }
bool hard_pending(void) { return tif_need_resched(); }

// A lazy request made, then `point` run: true when the request is still
// pending afterwards. A tick in between may wake a real-time thread whose
// hard request switches this task out and clears both flags: then the try
// is repeated.
template <typename F> bool lazy_request_survives(F point)
{
    for (int tries = 0; tries < 8; tries++) {
        unsigned long nivcsw = current->nivcsw;
        request_resched(true);
        point();
        if (current->nivcsw == nivcsw)
            return lazy_pending();
    }
    return false;
}


// The order in which the test and its threads reach their marks.
struct order_log {
    char text[64];
    int len;
    void mark(char c)
    {
        if (len < (int)sizeof(text) - 1)
            text[len++] = c;
        text[len] = '\0';
    }
};

// A kernel thread asleep until woken, with the policy given and a reference
// held by the test (dropped by put_thread) so that it may exit first.
struct task_struct *spawn(int (*fn)(void *), void *arg, int policy, int prio, const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return nullptr;
    get_task_struct(t);
    // On the caller's CPU: the cases are about one CPU (they pin themselves).
    set_cpus_allowed_ptr(t, cpumask_of(raw_smp_processor_id()));
    if (policy != SCHED_NORMAL) {
        struct sched_param sp = { .sched_priority = prio };
        sched_setscheduler_nocheck(t, policy, &sp);
    }
    return t;
}

} // namespace

KTEST(sched_core, preempt_count_checks_refuse_and_warn_once)
{
    KASSERT(preempt_count() == 0, "tests run preemptible");
    struct check {
        const char *what;
        int silent;           // debug_locks_silent
        int enabled;          // debug_locks before the check
        void (*op)(void);
        int delta;            // of preempt_count() across op
        bool fails;           // the check failed (switches lock debugging off)
        bool warns;
    };
    static const check cases[] = {
        { "sub below depth 0", 0, 1, [] { preempt_count_sub(1); }, 0, true, true },
        { "inline enable below depth 0", 0, 1, [] { preempt_enable_no_resched(); }, 0, true, true },
        { "sub more than the count",
          0, 1, [] { preempt_disable(); preempt_count_sub(2); preempt_enable(); }, 0, true, true },
        { "sub of the depth with only soft-interrupt nesting", 0, 1,
          [] { __preempt_count_add(SOFTIRQ_OFFSET); preempt_count_sub(1);
               __preempt_count_sub(SOFTIRQ_OFFSET); }, 0, true, true },
        { "depth 245 warns and still adds", 0, 1,
          [] { preempt_count_add(245); __preempt_count_sub(245); }, 0, true, true },
        { "depth 244 is fine", 0, 1,
          [] { preempt_count_add(244); preempt_count_sub(244); }, 0, false, false },
        { "silenced: refused without a report", 1, 1, [] { preempt_count_sub(1); }, 0, true, false },
        { "already off: refused without a report", 0, 0, [] { preempt_count_sub(1); }, 0, true, false },
    };
    int warnings = 0;
    for (const check &c : cases)
        warnings += c.warns;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, warnings);
    for (const check &c : cases) {
        debug_locks = c.enabled;
        debug_locks_silent = c.silent;
        // A tick inside the op would nest its own levels on top of the depth.
        unsigned long flags;
        local_irq_save(flags);
        int before = preempt_count();
        c.op();
        int delta = preempt_count() - before;
        local_irq_restore(flags);
        KEXPECT_EQ(delta, c.delta, "%s", c.what);
        KEXPECT_EQ(debug_locks, c.fails ? 0 : c.enabled, "%s", c.what);
    }
    debug_locks = 1;
    debug_locks_silent = 0;
}

namespace {
struct atomic_sleep {
    struct task_struct *sleeper;
    volatile int ran;
};
int wake_the_sleeper(void *arg)
{
    auto *s = (atomic_sleep *)arg;
    s->ran = 1;
    wake_up_process(s->sleeper);
    return 0;
}
} // namespace

KTEST(sched_core, scheduling_while_atomic_is_reported_and_still_switches)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    atomic_sleep s = { current, 0 };
    struct task_struct *t = spawn(wake_the_sleeper, &s, SCHED_NORMAL, 0, "ktest-waker");
    KASSERT(t);
    char want[80];
    snprintf(want, sizeof(want), "BUG: scheduling while atomic: %s/%d/0x00000002", current->comm,
             current->pid);
    const char *text;
    {
        ktest_console_capture cap;
        preempt_disable();
        set_current_state(TASK_UNINTERRUPTIBLE);
        wake_up_process(t);
        // Only the waker can bring us back: the switch must happen.
        schedule();
        preempt_enable();
        text = cap.finish();
    }
    KEXPECT(s.ran);
    KEXPECT_EQ(current->state, TASK_RUNNING);
    KEXPECT(strstr(text, want), "want \"%s\" in \"%s\"", want, text);
    KEXPECT(strstr(text, "Preemption disabled at:"));
    // A reschedule request that comes while the switch back runs (a tick)
    // makes schedule() pick again, still atomic: one report per pick.
    unsigned int reports = 0;
    for (const char *p = strstr(text, want); p; p = strstr(p + 1, want))
        reports++;
    KEXPECT(reports >= 1 && reports <= 3, "%u reports", reports);
    KTEST_EXPECT_REPORTS(KTEST_TAINT, reports);
    put_task_struct(t);
}

namespace {
int mark_f(void *arg)
{
    ((order_log *)arg)->mark('F');
    return 0;
}
} // namespace

KTEST(sched_core, fifo_wakeup_preempts_a_fair_task_at_once)
{
    sched_ktest::on_one_cpu one;
    order_log log = {};
    struct task_struct *t = spawn(mark_f, &log, SCHED_FIFO, 50, "ktest-fifo");
    KASSERT(t);
    log.mark('a');
    wake_up_process(t);
    log.mark('b');
    KEXPECT(!strcmp(log.text, "aFb"), "order %s", log.text);
    put_task_struct(t);
}

// Above every other task for a test's length: a thread the tick wakes would
// otherwise preempt inside a section and take the request with it.
struct above_other_tasks {
    above_other_tasks()
    {
        struct sched_param sp = { MAX_RT_PRIO - 1 };
        sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
    }
    ~above_other_tasks()
    {
        struct sched_param normal = { 0 };
        sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    }
};

KTEST(sched_core, lazy_request_waits_for_its_points)
{
    above_other_tasks guard;
    KASSERT(preempt_count() == 0 && !irqs_disabled());

    // Inside a migrate-disabled section the enable path and the interrupt
    // return leave a lazy request pending; the outermost migrate_enable
    // honours it.
    migrate_disable();
    request_resched(true);
    KEXPECT(lazy_pending() && !hard_pending() && !test_preempt_need_resched(),
            "a lazy request touches neither the hard flag nor the counter");
    KEXPECT(lazy_request_survives([] { preempt_disable(); preempt_enable(); }),
            "honoured at preempt_enable inside the section");
    KEXPECT(lazy_request_survives([] { local_irq_disable(); local_irq_enable(); }),
            "honoured at local_irq_enable inside the section");
    KEXPECT(lazy_request_survives(interrupt_and_return),
            "honoured at the interrupt return inside the section");
    migrate_enable();
    KEXPECT(!lazy_pending(), "not honoured at the outermost migrate_enable");

    // cond_resched honours it whatever the lazy count is.
    migrate_disable();
    request_resched(true);
    KEXPECT_EQ(cond_resched(), 1);
    KEXPECT(!lazy_pending());
    KEXPECT_EQ(cond_resched(), 0, "nothing pending");
    migrate_enable();

    // So does cond_resched_lock, which drops the sleeping spinlock around
    // the switch and holds it again afterwards; without a request it keeps it.
    static DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    KEXPECT_EQ(cond_resched_lock(&lock), 0);
    request_resched(true);
    preempt_disable();
    preempt_enable();
    KEXPECT(lazy_pending(), "a sleeping spinlock holds lazy preemption off");
    KEXPECT_EQ(cond_resched_lock(&lock), 1);
    KEXPECT(!lazy_pending());
    KEXPECT(spin_is_locked(&lock));
    KEXPECT_EQ(MIGRATE_DISABLE_DEPTH(current->migrate_disable), 1);
    spin_unlock(&lock);
    KEXPECT_EQ(current->migrate_disable, 0);

    // Outside the section only the drop to depth 0 honours it.
    preempt_disable();
    preempt_disable();
    request_resched(true);
    preempt_enable();
    KEXPECT(lazy_pending(), "honoured at depth 1");
    preempt_enable();
    KEXPECT(!lazy_pending(), "not honoured at depth 0");

    // And so does the interrupt return to preemptible code.
    preempt_disable();
    request_resched(true);
    preempt_enable_no_resched();
    KEXPECT(lazy_pending());
    interrupt_and_return();
    KEXPECT(!lazy_pending(), "not honoured at the interrupt return");

    // A hard request preempts inside the section at once.
    migrate_disable();
    preempt_disable();
    request_resched(false);
    KEXPECT(hard_pending() && test_preempt_need_resched(), "folded into the counter");
    preempt_enable();
    KEXPECT(!hard_pending() && !test_preempt_need_resched(), "a hard request waited");
    migrate_enable();
}

// The release of a sleeping spinlock (its inline migrate-enable) is a
// preemption point for both kinds of request.
KTEST(sched_core, spinlock_release_honours_requests)
{
    above_other_tasks guard;
    static DEFINE_SPINLOCK(lock);
    KASSERT(preempt_count() == 0 && !irqs_disabled());

    spin_lock(&lock);
    request_resched(true);
    preempt_disable();
    preempt_enable();
    KEXPECT(lazy_pending(), "held off inside the section");
    spin_lock(&current->alloc_lock);
    spin_unlock(&current->alloc_lock);
    KEXPECT(lazy_pending(), "held off by the inner release");
    spin_unlock(&lock);
    KEXPECT(!lazy_pending(), "not honoured at the release");

    // A hard request raised where no preemption point followed. An
    // interrupt's return in between honours it first: try again then.
    bool held = false;
    for (int tries = 0; tries < 100 && !held; tries++) {
        spin_lock(&lock);
        preempt_disable();
        request_resched(false);
        preempt_enable_no_resched();
        held = hard_pending() && test_preempt_need_resched();
        spin_unlock(&lock);
    }
    KEXPECT(held);
    KEXPECT(!hard_pending() && !test_preempt_need_resched(), "not honoured at the release");
    KEXPECT_EQ(current->migrate_disable, 0);
}

KTEST(sched_core, preempted_sleeper_stays_queued)
{
    preempt_disable();
    request_resched(false);
    set_current_state(TASK_INTERRUPTIBLE);
    // Preempted, not sleeping: nothing would wake us if we were dequeued.
    preempt_enable();
    KEXPECT(!hard_pending());
    KEXPECT_EQ(current->state, TASK_INTERRUPTIBLE);
    KEXPECT(current->on_rq);
    __set_current_state(TASK_RUNNING);
}

KTEST(sched_core, pending_signal_cuts_an_interruptible_sleep_short)
{
    set_thread_flag(TIF_SIGPENDING);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    // It stayed queued; another runnable task may still have had a turn.
    KEXPECT_EQ(current->state, TASK_RUNNING);
    KEXPECT(current->on_rq);
    clear_thread_flag(TIF_SIGPENDING);
}

namespace {
// Enough ticks for a task's inherited first slice and two whole ones
// after, and few enough (800 ms) to stay within the real-time bandwidth.
constexpr int RR_TICKS = 100;
struct rr_run {
    char ids[2 * RR_TICKS + 1];
    // At the first tick of each batch a task logged at once: the batch's
    // size. After a host stall one interrupt runs several ticks, and the
    // task that runs next logs them all, its predecessor's last ones too.
    unsigned char batch[2 * RR_TICKS];
    // At the first tick a task logged in a turn of its own: what was left
    // of its slice then.
    unsigned int slice_left[2 * RR_TICKS];
    int n;
    int done;
    unsigned long last_tick;
};
// The CPU's ticks, not jiffies: the slice counts the ticks, and jiffies
// kept by another CPU run on or lag behind them while a loaded host stalls
// one of the two.
unsigned long cpu_ticks()
{
    return READ_ONCE(this_rq()->nr_load_updates);
}
// Each tick is logged once, by the task that sees it first: the one that
// runs after it.
int rr_loop(void *arg, char id)
{
    auto *r = (rr_run *)arg;
    while (READ_ONCE(r->n) < 2 * RR_TICKS) {
        if (cpu_ticks() == READ_ONCE(r->last_tick)) {
            cpu_relax();
            continue;
        }
        local_irq_disable();
        int first = r->n;
        for (; r->last_tick != cpu_ticks() && r->n < 2 * RR_TICKS; r->last_tick++)
            r->ids[r->n++] = id;
        if (r->n > first) {
            r->batch[first] = (unsigned char)min(r->n - first, 255);
            if (first == 0 || r->ids[first - 1] != id)
                r->slice_left[first] = current->rt.time_slice;
        }
        local_irq_enable();
    }
    WRITE_ONCE(r->done, r->done + 1);
    return 0;
}
int rr_a(void *arg) { return rr_loop(arg, 'A'); }
int rr_b(void *arg) { return rr_loop(arg, 'B'); }
} // namespace

KTEST(sched_core, round_robin_tasks_of_equal_priority_take_turns)
{
    sched_ktest::on_one_cpu one;
    sched_ktest::rt_limit_lifted unlimited;
    static rr_run r;
    memset(&r, 0, sizeof(r));
    r.last_tick = cpu_ticks();
    struct task_struct *a = spawn(rr_a, &r, SCHED_RR, 10, "ktest-rr-a");
    struct task_struct *b = spawn(rr_b, &r, SCHED_RR, 10, "ktest-rr-b");
    KASSERT(a && b);
    // Both queued before either runs; they keep the CPU from us until done.
    preempt_disable();
    wake_up_process(a);
    wake_up_process(b);
    preempt_enable();
    KEXPECT_EQ(r.done, 2, "real-time tasks ran before the fair test");
    KASSERT(r.n == 2 * RR_TICKS);

    // Runs of one task: they alternate, and every run but each task's first
    // (its inherited slice) and the last two (cut by the end) is one slice.
    static int runs[2 * RR_TICKS], starts[2 * RR_TICKS];     // off the stack
    int nruns = 0;
    for (int i = 0; i < r.n; i++) {
        if (i == 0 || r.ids[i] != r.ids[i - 1]) {
            starts[nruns] = i;
            runs[nruns++] = 0;
        }
        runs[nruns - 1]++;
    }
    // One turn each way is what every machine shows.
    KEXPECT(nruns >= 3, "%d runs: %s", nruns, r.ids);
    KEXPECT_EQ(r.ids[0], 'A', "queued first, runs first");
    // Which task a tick belongs to is only known to the scheduler: a tick
    // taken by an interrupt thread is nobody's, and after a host stall the
    // ticks of one interrupt burst are logged by whoever runs next. So the
    // slice is checked where the scheduler keeps it: a turn starts with a
    // whole slice, less the ticks of its first batch (the one that ended
    // the other turn is not among them). A stalled host can still delay a
    // switch by a few ticks, which the next turn then misses: most turns
    // start whole, none with less than half, and none is cut to a fraction.
    const unsigned int ts = (unsigned int)sched_rr_timeslice;
    int middle = 0, whole = 0;
    char starts_seen[160] = "";
    for (int i = 2; i < nruns - 2; i++) {
        unsigned int left = r.slice_left[starts[i]];
        unsigned int batch = r.batch[starts[i]];
        middle++;
        whole += left <= ts && left + batch >= ts;
        size_t len = strlen(starts_seen);
        snprintf(starts_seen + len, sizeof(starts_seen) - len, " %u/%u", left, batch);
        KEXPECT(left <= ts && left >= ts / 2, "run %d starts with %u of its slice left in %s", i,
                left, r.ids);
        KEXPECT(runs[i] >= (int)ts / 2, "run %d of %s", i, r.ids);
    }
    KEXPECT(2 * whole >= middle, "turns that start whole: %d of %d (left/first batch:%s)", whole,
            middle, starts_seen);
    put_task_struct(a);
    put_task_struct(b);
}

KTEST(sched_core, migrate_disable_keeps_the_task_on_its_cpu)
{
    struct cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    sched_ktest::on_one_cpu one;
    int cpu = one.cpu();
    int other = cpu == 1 ? 2 : 1;
    // Another CPU that is not up counts as active only for a moment below.
    bool other_up = cpu_active(other);

    // A mask without an active CPU is refused and changes nothing.
    struct cpumask none;
    cpumask_clear(&none);
    KEXPECT_EQ(set_cpus_allowed_ptr(current, other_up ? &none : cpumask_of(other)), -EINVAL);
    KEXPECT(cpumask_equal(&current->cpus_allowed, cpumask_of(cpu)));

    migrate_disable();
    KEXPECT_EQ(current_thread_info()->preempt_lazy_count, 1);
    // Another active CPU: the task is not moved, the mask is recorded, and
    // the classes see only the current CPU.
    preempt_disable();
    if (!other_up)
        set_cpu_active(other, true);
    int ret = set_cpus_allowed_ptr(current, cpumask_of(other));
    if (!other_up)
        set_cpu_active(other, false);
    preempt_enable();
    KEXPECT_EQ(ret, 0);
    KEXPECT_EQ(smp_processor_id(), cpu);
    KEXPECT(cpumask_equal(&current->cpus_allowed, cpumask_of(other)));
    KEXPECT(cpumask_equal(tsk_cpus_allowed(current), cpumask_of(cpu)));
    migrate_enable();
    KEXPECT_EQ(current_thread_info()->preempt_lazy_count, 0);
    KEXPECT_EQ(smp_processor_id(), cpu, "moves only at a later wake-up");
    KEXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);
    KEXPECT(cpumask_equal(&current->cpus_allowed, cpumask_of(cpu)));
    KEXPECT_EQ(current->nr_cpus_allowed, 1);
}

namespace {
int wake_arg_task(void *arg)
{
    wake_up_process((struct task_struct *)arg);
    return 0;
}
} // namespace

KTEST(sched_core, blocking_inside_migrate_disable_restricts_the_classes_view)
{
    struct task_struct *t = spawn(wake_arg_task, current, SCHED_NORMAL, 0, "ktest-waker");
    KASSERT(t);
    migrate_disable();
    migrate_disable();
    set_current_state(TASK_UNINTERRUPTIBLE);
    wake_up_process(t);
    schedule();
    KEXPECT(current->migrate_disable & MIGRATE_DISABLE_MARKER, "marked by __schedule");
    KEXPECT_EQ(current->migrate_disable & ~MIGRATE_DISABLE_MARKER, 2);
    KEXPECT_EQ(current->nr_cpus_allowed, 1);
    migrate_enable();
    KEXPECT(current->migrate_disable & MIGRATE_DISABLE_MARKER, "kept until the outermost");
    migrate_enable();
    KEXPECT_EQ(current->migrate_disable, 0);
    KEXPECT_EQ(current->nr_cpus_allowed, (int)cpumask_weight(&current->cpus_allowed));
    put_task_struct(t);
}

KTEST(sched_core, migrate_disable_in_atomic_context_only_counts)
{
    preempt_disable();
    migrate_disable();
    KEXPECT_EQ(current->migrate_disable_atomic, 1);
    KEXPECT_EQ(current->migrate_disable, 0);
    KEXPECT_EQ(current_thread_info()->preempt_lazy_count, 0);
    migrate_enable();
    KEXPECT_EQ(current->migrate_disable_atomic, 0);
    preempt_enable();
}

KTEST(sched_core, migrate_disable_in_atomic_context_inside_a_section_only_counts)
{
    // A preemption inside the section marks it (and may pin it); only the
    // depth is this test's concern.
    migrate_disable();
    preempt_disable();
    migrate_disable();
    KEXPECT_EQ(current->migrate_disable_atomic, 1);
    KEXPECT_EQ(MIGRATE_DISABLE_DEPTH(current->migrate_disable), 1);
    migrate_enable();
    KEXPECT_EQ(current->migrate_disable_atomic, 0);
    KEXPECT_EQ(MIGRATE_DISABLE_DEPTH(current->migrate_disable), 1);
    preempt_enable();
    migrate_disable();
    KEXPECT_EQ(MIGRATE_DISABLE_DEPTH(current->migrate_disable), 2);
    KEXPECT_EQ(current_thread_info()->preempt_lazy_count, 1, "only the outermost counts");
    migrate_enable();
    migrate_enable();
    KEXPECT_EQ(current->migrate_disable, 0);
    KEXPECT_EQ(current_thread_info()->preempt_lazy_count, 0);
}

KTEST(sched_wakeup, saved_state_takes_wakeups_of_a_lock_sleeper)
{
    struct wake {
        const char *what;
        long saved;
        int (*fn)(struct task_struct *);
        int ret;
        long saved_after;
    };
    static const wake cases[] = {
        { "normal wake-up of a saved interruptible sleep", TASK_INTERRUPTIBLE,
          [](struct task_struct *p) { return wake_up_process(p); }, 1, TASK_RUNNING },
        { "lock-sleeper wake-up leaves the saved state", TASK_INTERRUPTIBLE,
          [](struct task_struct *p) { return wake_up_lock_sleeper(p); }, 0, TASK_INTERRUPTIBLE },
        { "state mismatch", TASK_UNINTERRUPTIBLE,
          [](struct task_struct *p) { return wake_up_state(p, TASK_INTERRUPTIBLE); }, 0,
          TASK_UNINTERRUPTIBLE },
        { "nothing saved", TASK_RUNNING,
          [](struct task_struct *p) { return wake_up_process(p); }, 0, TASK_RUNNING },
    };
    // The running test task stands for one blocked on a lock: its state
    // (running) matches no wake-up, so only saved_state can change.
    for (const wake &c : cases) {
        current->saved_state = c.saved;
        KEXPECT_EQ(c.fn(current), c.ret, "%s", c.what);
        KEXPECT_EQ(current->saved_state, c.saved_after, "%s", c.what);
        KEXPECT_EQ(current->state, TASK_RUNNING, "%s", c.what);
    }
    current->saved_state = TASK_RUNNING;
}

namespace {
struct lock_sleeper {
    int released;         // the "lock" the waiter blocks on
    long state_after;
    int done;
};
// Blocks the way the sleeping-spinlock code does: the interruptible sleep it
// was in is saved, it waits uninterruptibly until the lock is free (any
// other wake-up is spurious), then restores the saved state.
int block_like_a_lock_waiter(void *arg)
{
    auto *l = (lock_sleeper *)arg;
    {
        raw_spin_guard_irqsave g(&current->pi_lock);
        current->saved_state = TASK_INTERRUPTIBLE;
        current->state = TASK_UNINTERRUPTIBLE;
    }
    while (!READ_ONCE(l->released)) {
        schedule();
        raw_spin_guard_irqsave g(&current->pi_lock);
        current->state = TASK_UNINTERRUPTIBLE;
    }
    {
        raw_spin_guard_irqsave g(&current->pi_lock);
        current->state = current->saved_state;
        current->saved_state = TASK_RUNNING;
    }
    WRITE_ONCE(l->state_after, current->state);
    __set_current_state(TASK_RUNNING);
    WRITE_ONCE(l->done, 1);
    return 0;
}
} // namespace

KTEST(sched_wakeup, normal_wakeup_during_a_lock_sleep_is_not_lost)
{
    // Without a wake-up meanwhile, the waiter goes back to its saved sleep;
    // with one, it continues running.
    sched_ktest::on_one_cpu one;
    for (int woken = 0; woken < 2; woken++) {
        static lock_sleeper l;
        memset(&l, 0, sizeof(l));
        l.state_after = -1;
        struct task_struct *t = spawn(block_like_a_lock_waiter, &l, SCHED_FIFO, 20, "ktest-sleeper");
        KASSERT(t);
        wake_up_process(t);    // runs at once and blocks
        KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
        KEXPECT_EQ(t->saved_state, TASK_INTERRUPTIBLE);
        if (woken) {
            KEXPECT_EQ(wake_up_process(t), 1, "the wake-up is taken");
            KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE, "still blocked on the lock");
            KEXPECT_EQ(t->saved_state, TASK_RUNNING);
            KEXPECT(!t->on_rq);
        }
        WRITE_ONCE(l.released, 1);
        KEXPECT_EQ(wake_up_lock_sleeper(t), 1);
        KEXPECT(l.done);
        KEXPECT_EQ(l.state_after, woken ? TASK_RUNNING : TASK_INTERRUPTIBLE, "woken=%d", woken);
        put_task_struct(t);
    }
}

KTEST(sched_core, idle_cpu_and_idle_task)
{
    int cpu = smp_processor_id();
    KEXPECT_EQ(idle_cpu(cpu), 0, "the test runs here");
    KEXPECT(idle_task(cpu) != current);
    KEXPECT(idle_task(cpu)->sched_class == &idle_sched_class);
    KEXPECT(!strncmp(idle_task(cpu)->comm, "swapper/", 8), "%s", idle_task(cpu)->comm);
}

namespace {
int idle_until_stopped(void *)
{
    return wait_for_stop();
}
} // namespace

KTEST(sched_core, replacing_the_stop_task_hands_the_old_one_back)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *saved = rq->stop;
    struct task_struct *a = spawn(idle_until_stopped, nullptr, SCHED_NORMAL, 0, "ktest-stop-a");
    struct task_struct *b = spawn(idle_until_stopped, nullptr, SCHED_NORMAL, 0, "ktest-stop-b");
    KASSERT(a && b);
    // Asleep in the stop class: never picked while not queued.
    sched_set_stop_task(cpu, a);
    KEXPECT(rq->stop == a && a->sched_class == &stop_sched_class);
    KEXPECT_EQ(a->policy, SCHED_FIFO);
    KEXPECT_EQ(a->rt_priority, MAX_RT_PRIO - 1);
    sched_set_stop_task(cpu, b);
    KEXPECT(rq->stop == b && b->sched_class == &stop_sched_class);
    KEXPECT(a->sched_class == &rt_sched_class, "the old stop task can exit as a real-time task");
    sched_set_stop_task(cpu, saved);
    KEXPECT(b->sched_class == &rt_sched_class);
    KEXPECT(rq->stop == saved);
    // Never woken before: they end without running their function.
    KEXPECT_EQ(kthread_stop(a), -EINTR);
    KEXPECT_EQ(kthread_stop(b), -EINTR);
    put_task_struct(a);
    put_task_struct(b);
}

namespace {
struct sleeper_queue {
    wait_queue_head_t q;
    int woke;
};
// Wakes the queue once the sleeper is on it (five seconds at most, then
// anyway, so that a sleeper that never queued does not hang the run).
int wake_the_queue(void *arg)
{
    auto *s = (sleeper_queue *)arg;
    for (int i = 0; i < 5000 && !waitqueue_active(&s->q); i++)
        msleep(1);
    s->woke = waitqueue_active(&s->q);
    wake_up(&s->q);
    return wait_for_stop();
}
} // namespace

KTEST(sched_core, sleep_on_sleeps_until_woken_and_leaves_the_queue)
{
    static sleeper_queue s;
    init_waitqueue_head(&s.q);
    s.woke = 0;
    struct task_struct *t = spawn(wake_the_queue, &s, SCHED_NORMAL, 0, "ktest-wake-q");
    KASSERT(t);
    wake_up_process(t);
    sleep_on(&s.q);
    KEXPECT(s.woke, "we were queued when the waker ran");
    KEXPECT(!waitqueue_active(&s.q));
    KEXPECT_EQ(current->state, TASK_RUNNING);
    // A timed sleep that nobody ends returns with time left over or none,
    // and leaves the queue too.
    long left = interruptible_sleep_on_timeout(&s.q, 5);
    KEXPECT(left >= 0 && left < 5, "left %ld", left);
    KEXPECT(!waitqueue_active(&s.q));
    KEXPECT_EQ(kthread_stop(t), 0);
    put_task_struct(t);
}

KTEST(sched_core, sleeping_functions_are_told_apart)
{
    const struct {
        const char *name;
        void *addr;
        int want;
    } cases[] = {
        { "schedule", (void *)schedule, 1 },
        { "io_schedule", (void *)io_schedule, 1 },
        { "yield", (void *)yield, 1 },
        { "_raw_spin_lock", (void *)_raw_spin_lock, 1 },
        { "wake_up_process", (void *)wake_up_process, 0 },
        { "scheduler_tick", (void *)scheduler_tick, 0 },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(in_sched_functions((unsigned long)c.addr), c.want, "%s", c.name);
}
