// In-kernel tests of the policy checks that depend on resource limits (no
// system call sets them yet): an unprivileged caller may raise a task to a
// real-time priority up to its limit, and lower its nice level down to its
// limit. Also the kernel-only calls: the directed yield, the reset of
// real-time user threads and the task dump.
#include <tovra/ktest.h>
#include <tovra/sched/signal.h>
#include <tovra/capability.h>
#include "sched_ktest.h"
#include "../../security/cred_sandbox_ktest.h"
#include "classes.h"
#include <tovra/kernel.h>
#include "../../arch/x86/kernel/dumpstack_ktest.h"
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/printk.h>
#include <tovra/ktest_mm.h>
#include <tovra/mman.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>

namespace {

int set_policy(struct task_struct *p, int policy, int prio, bool check)
{
    struct sched_param param = { .sched_priority = prio };
    return check ? sched_setscheduler(p, policy, &param) : sched_setscheduler_nocheck(p, policy, &param);
}

int set_nice(struct task_struct *p, int nice)
{
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    return sched_setattr(p, &attr);
}

} // namespace

KTEST(schedcalls, resource_limits_bound_unprivileged_raises)
{
    struct task_struct *k = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "limits_target");
    KASSERT(!IS_ERR(k));
    KASSERT(k->signal != current->signal, "the target's limits are its own");
    struct rlimit saved_rt = k->signal->rlim[RLIMIT_RTPRIO], saved_nice = k->signal->rlim[RLIMIT_NICE];
    {
        cred_sandbox no_nice([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_NICE); });
        KASSERT(no_nice.ok());

        struct {
            const char *what;
            unsigned long rtprio_limit;
            int from_prio;      // FIFO priority set first (without checks); 0: normal
            int policy, prio;
            int want;
        } cases[] = {
            { "limit 0: no real-time policy", 0, 0, SCHED_FIFO, 1, -EPERM },
            { "limit 10: FIFO 10 from normal", 10, 0, SCHED_FIFO, 10, 0 },
            { "limit 10: FIFO 11 from normal", 10, 0, SCHED_FIFO, 11, -EPERM },
            { "limit 10: RR 5 from normal", 10, 0, SCHED_RR, 5, 0 },
            { "limit 10: lowering FIFO 50 to 40", 10, 50, SCHED_FIFO, 40, 0 },
            { "limit 10: raising FIFO 50 to 51", 10, 50, SCHED_FIFO, 51, -EPERM },
            { "limit 0: lowering FIFO 50 to 40 keeps the policy", 0, 50, SCHED_FIFO, 40, 0 },
            { "limit 0: FIFO 50 to RR 40 changes the policy", 0, 50, SCHED_RR, 40, -EPERM },
            { "limit 0: back to normal", 0, 50, SCHED_NORMAL, 0, 0 },
        };
        for (auto &c : cases) {
            KEXPECT_EQ(set_policy(k, c.from_prio ? SCHED_FIFO : SCHED_NORMAL, c.from_prio, false), 0);
            k->signal->rlim[RLIMIT_RTPRIO].rlim_cur = c.rtprio_limit;
            KEXPECT_EQ(set_policy(k, c.policy, c.prio, true), c.want, "%s", c.what);
            if (!c.want)
                KEXPECT(k->policy == (unsigned)c.policy && k->rt_priority == (unsigned)c.prio, "%s", c.what);
        }
        KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0, false), 0);

        // Nice: 20 - nice must not exceed the limit; raising the nice level
        // is always allowed.
        struct {
            const char *what;
            unsigned long nice_limit;
            int nice;
            int want;
        } nices[] = {
            { "nice limit 20: nice 0", 20, 0, 0 },
            { "nice limit 20: nice -1", 20, -1, -EPERM },
            { "nice limit 30: nice -10", 30, -10, 0 },
            { "nice limit 30: nice -11", 30, -11, -EPERM },
            { "nice limit 0: nice 5 is lower", 0, 5, 0 },
        };
        for (auto &c : nices) {
            set_user_nice(k, 0);
            k->signal->rlim[RLIMIT_NICE].rlim_cur = c.nice_limit;
            KEXPECT_EQ(set_nice(k, c.nice), c.want, "%s", c.what);
            KEXPECT_EQ(task_nice(k), c.want ? 0 : c.nice, "%s", c.what);
        }
        set_user_nice(k, 0);
    }
    k->signal->rlim[RLIMIT_RTPRIO] = saved_rt;
    k->signal->rlim[RLIMIT_NICE] = saved_nice;
    kthread_stop(k);
}

namespace {

// The checked call's target as another caller leaves it between the
// call's checks and its taking of the task's locks (no checks).
struct meanwhile_change {
    struct task_struct *target;
    int policy, prio, nice;
};

void change_meanwhile(void *data)
{
    auto *m = (meanwhile_change *)data;
    set_policy(m->target, m->policy, m->prio, false);
    set_user_nice(m->target, m->nice);
}

} // namespace

// An unprivileged change is checked against the task as it is when the
// change is made: another caller that lowers the task meanwhile does not
// let it be raised back past the caller's limits.
KTEST(schedcalls, a_change_made_meanwhile_is_checked_again)
{
    struct task_struct *k = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "recheck_target");
    KASSERT(!IS_ERR(k));
    wait_until_asleep(k);
    struct rlimit saved_rt = k->signal->rlim[RLIMIT_RTPRIO], saved_nice = k->signal->rlim[RLIMIT_NICE];
    k->signal->rlim[RLIMIT_RTPRIO].rlim_cur = 10;
    k->signal->rlim[RLIMIT_NICE].rlim_cur = 20;
    {
        cred_sandbox no_nice([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_NICE); });
        KASSERT(no_nice.ok());
        struct {
            const char *what;
            int from_policy, from_prio, from_nice;   // set first, without checks
            meanwhile_change meanwhile;
            int policy, prio, nice;                  // the checked call
            int want;
            int want_policy, want_prio, want_nice;
            bool want_reset_on_fork;
        } cases[] = {
            { "FIFO 50 lowered to 40 while it went to normal", SCHED_FIFO, 50, 0,
              { k, SCHED_NORMAL, 0, 0 }, SCHED_FIFO, 40, 0, -EPERM, SCHED_NORMAL, 0, 0, false },
            { "FIFO 50 lowered to 40 while it went to FIFO 45", SCHED_FIFO, 50, 0,
              { k, SCHED_FIFO, 45, 0 }, SCHED_FIFO, 40, 0, 0, SCHED_FIFO, 40, 0, false },
            { "nice -10 raised to -5 while it went to 0", SCHED_NORMAL, 0, -10,
              { k, SCHED_NORMAL, 0, 0 }, SCHED_NORMAL, 0, -5, -EPERM, SCHED_NORMAL, 0, 0, false },
            { "FIFO 50 lowered to 10 while reset-on-fork was set", SCHED_FIFO, 50, 0,
              { k, SCHED_FIFO | SCHED_RESET_ON_FORK, 20, 0 }, SCHED_FIFO, 10, 0, -EPERM,
              SCHED_FIFO, 20, 0, true },
        };
        for (auto &c : cases) {
            KEXPECT_EQ(set_policy(k, c.from_policy, c.from_prio, false), 0, "%s", c.what);
            set_user_nice(k, c.from_nice);
            sched_detail::setscheduler_checked_pause.fn = change_meanwhile;
            sched_detail::setscheduler_checked_pause.data = &c.meanwhile;
            WRITE_ONCE(sched_detail::setscheduler_checked_pause.task, current);
            struct sched_attr attr = {};
            attr.sched_policy = (u32)c.policy;
            attr.sched_priority = (u32)c.prio;
            attr.sched_nice = c.nice;
            KEXPECT_EQ(sched_setattr(k, &attr), c.want, "%s", c.what);
            KEXPECT(!READ_ONCE(sched_detail::setscheduler_checked_pause.task), "%s: no pause", c.what);
            WRITE_ONCE(sched_detail::setscheduler_checked_pause.task, nullptr);
            KEXPECT_EQ((int)k->policy, c.want_policy, "%s", c.what);
            KEXPECT_EQ((int)k->rt_priority, c.want_prio, "%s", c.what);
            KEXPECT_EQ(task_nice(k), c.want_nice, "%s", c.what);
            KEXPECT_EQ((int)k->sched_reset_on_fork, (int)c.want_reset_on_fork, "%s", c.what);
        }
    }
    // A real change: it also clears reset-on-fork.
    KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0, false), 0);
    set_user_nice(k, 0);
    k->signal->rlim[RLIMIT_RTPRIO] = saved_rt;
    k->signal->rlim[RLIMIT_NICE] = saved_nice;
    kthread_stop(k);
}

// ---- Directed yield, the policy reset and the task dump ----

namespace {

struct spin_state {
    atomic_t runs;
    bool quit;
};

// A runnable task that counts its turns until stopped, or until told to
// quit: then it sleeps until stopped. Two FIFO spinners of one priority on
// one CPU are stopped by telling both to quit first, since the one that
// waits behind the other never runs to see its own stop.
int spin(void *arg)
{
    auto *st = static_cast<spin_state *>(arg);
    while (!kthread_should_stop() && !READ_ONCE(st->quit)) {
        atomic_inc(&st->runs);
        cpu_relax();
    }
    return wait_for_stop();
}

struct task_struct *start_on(int (*fn)(void *), void *arg, int cpu, int fifo_prio, const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return t;
    kthread_bind(t, cpu);
    if (fifo_prio >= 0)
        locking_ktest::make_fifo(t, fifo_prio);
    wake_up_process(t);
    return t;
}

} // namespace

KTEST(schedcalls, yield_to_hands_the_turn_to_a_queued_fair_task_here)
{
    sched_ktest::on_one_cpu one;
    spin_state st = {};
    struct task_struct *t = start_on(spin, &st, one.cpu(), -1, "yield_target");
    KASSERT(!IS_ERR(t));
    struct task_struct *sleeper = start_on([](void *) { return wait_for_stop(); }, nullptr,
                                           one.cpu(), -1, "yield_sleeper");
    KASSERT(!IS_ERR(sleeper));
    wait_until_asleep(sleeper);

    // The class's hook: the target becomes the next buddy, the caller the
    // one to skip; a task off the queue is refused.
    {
        irq_guard g;
        struct rq *rq = this_rq();
        raw_spin_guard l(&rq->lock);
        KEXPECT(!fair_sched_class.yield_to_task(rq, sleeper, false));
        KEXPECT(fair_sched_class.yield_to_task(rq, t, false));
        KEXPECT(rq->cfs.next == &t->se);
        KEXPECT(rq->cfs.skip == &current->se);
    }

    // The target runs before the caller gets the CPU back, once it is not
    // too far ahead of the caller in virtual run time. However far ahead a
    // loaded host left it, a refused target stands still while the caller's
    // busy waits close the gap: the tries go on until the target is well
    // behind the caller, where any pick takes it (the count only guards
    // against a hang).
    bool ran = false;
    s64 ahead = 0;
    for (int i = 0; i < 100000 && !ran; i++) {
        int before = atomic_read(&st.runs);
        KEXPECT(yield_to(t, true));
        ran = atomic_read(&st.runs) != before;
        // Our virtual time as the yield charged it.
        ahead = (s64)(READ_ONCE(t->se.vruntime) - READ_ONCE(current->se.vruntime));
        if (ahead < -(s64)sysctl_sched_latency)
            break;
        udelay(100);
    }
    KEXPECT(ran, "the target never ran (%lld ns ahead of the caller)", (long long)ahead);

    KEXPECT(!yield_to(sleeper, true), "a sleeping task");
    KEXPECT(!yield_to(current, true), "the caller itself");
    // A real-time caller has no directed yield.
    KEXPECT_EQ(locking_ktest::make_fifo(current, 50), 0);
    int before = atomic_read(&st.runs);
    KEXPECT(!yield_to(t, true), "from a FIFO caller");
    KEXPECT_EQ(atomic_read(&st.runs), before, "a FIFO caller gave up the CPU");
    struct sched_param normal = {};
    KEXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal), 0);

    kthread_stop(t);
    kthread_stop(sleeper);
}

KTEST(schedcalls, yield_to_another_cpu_needs_a_queued_task_of_the_callers_class)
{
    if (num_online_cpus() < 2)
        return;
    sched_ktest::on_one_cpu one;
    int other = cpumask_any_but(cpu_online_mask, one.cpu());
    spin_state a = {}, b = {};

    // Two fair tasks share the other CPU: the one waiting can be nominated,
    // the one running cannot.
    struct task_struct *ta = start_on(spin, &a, other, -1, "yield_a");
    struct task_struct *tb = start_on(spin, &b, other, -1, "yield_b");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
    bool queued_ok = false, running_refused = false;
    for (int i = 0; i < 200 && !(queued_ok && running_refused); i++) {
        struct task_struct *waiting = READ_ONCE(ta->on_cpu) ? tb : ta;
        struct task_struct *running = waiting == ta ? tb : ta;
        // Only a refusal of a task that kept running counts.
        if (!yield_to(running, true) && READ_ONCE(running->on_cpu))
            running_refused = true;
        if (yield_to(waiting, true))
            queued_ok = true;
        msleep(1);
    }
    KEXPECT(queued_ok, "a waiting task on another CPU was never nominated");
    KEXPECT(running_refused);
    kthread_stop(ta);
    kthread_stop(tb);

    // Two FIFO tasks of one priority there: the waiting one is of another
    // class than the caller.
    a = {};
    b = {};
    ta = start_on(spin, &a, other, 60, "yield_fifo_a");
    tb = start_on(spin, &b, other, 60, "yield_fifo_b");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
    for (int i = 0; i < 20; i++) {
        struct task_struct *waiting = READ_ONCE(ta->on_cpu) ? tb : ta;
        KEXPECT(!yield_to(waiting, true), "a FIFO task from a fair caller");
    }
    WRITE_ONCE(a.quit, true);
    WRITE_ONCE(b.quit, true);
    kthread_stop(ta);
    kthread_stop(tb);
}

KTEST(schedcalls, normalize_rt_tasks_resets_user_threads_only)
{
    struct mm_struct *mm = mm_alloc();
    KASSERT(mm);
    struct dl_bw *dl_b = dl_bw_of(raw_smp_processor_id());
    u64 total_before = dl_b->total_bw;

    struct {
        const char *what;
        bool user;
        int policy, prio, nice;
        // What is left after the reset.
        int want_policy, want_rt_priority, want_nice;
        struct task_struct *t;
    } cases[] = {
        { "user FIFO 10", true, SCHED_FIFO, 10, 0, SCHED_NORMAL, 0, 0, nullptr },
        { "user RR 5 at nice -3", true, SCHED_RR, 5, -3, SCHED_NORMAL, 0, 0, nullptr },
        { "user deadline", true, SCHED_DEADLINE, 0, 0, SCHED_NORMAL, 0, 0, nullptr },
        { "user nice -5", true, SCHED_NORMAL, 0, -5, SCHED_NORMAL, 0, 0, nullptr },
        { "user nice 7", true, SCHED_NORMAL, 0, 7, SCHED_NORMAL, 0, 7, nullptr },
        { "kernel FIFO 10", false, SCHED_FIFO, 10, 0, SCHED_FIFO, 10, 0, nullptr },
        { "kernel nice -5", false, SCHED_NORMAL, 0, -5, SCHED_NORMAL, 0, -5, nullptr },
    };
    for (auto &c : cases) {
        c.t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "normalize");
        KASSERT(!IS_ERR(c.t));
        wait_until_asleep(c.t);
        set_user_nice(c.t, c.nice);
        struct sched_attr attr = {};
        attr.sched_policy = (u32)c.policy;
        attr.sched_priority = (u32)c.prio;
        attr.sched_nice = c.nice;
        if (c.policy == SCHED_DEADLINE) {
            attr.sched_runtime = 1000000;
            attr.sched_deadline = attr.sched_period = 10000000;
        }
        KEXPECT_EQ(sched_setattr(c.t, &attr), 0, "%s", c.what);
        // Sleeping, the thread never runs on the borrowed address space.
        if (c.user)
            c.t->mm = mm;
    }
    KEXPECT(dl_b->total_bw != total_before, "the deadline task holds bandwidth");

    normalize_rt_tasks();

    for (auto &c : cases) {
        KEXPECT_EQ((int)c.t->policy, c.want_policy, "%s", c.what);
        KEXPECT_EQ((int)c.t->rt_priority, c.want_rt_priority, "%s", c.what);
        KEXPECT_EQ(task_nice(c.t), c.want_nice, "%s", c.what);
        KEXPECT_EQ(c.t->prio, c.t->normal_prio, "%s", c.what);
        if (c.want_policy == SCHED_NORMAL)
            KEXPECT(c.t->sched_class == &fair_sched_class, "%s", c.what);
        else
            KEXPECT(c.t->sched_class == &rt_sched_class, "%s", c.what);
        c.t->mm = nullptr;
    }
    KEXPECT_EQ(dl_b->total_bw, total_before, "the deadline bandwidth went back");
    for (auto &c : cases)
        kthread_stop(c.t);
    mmput(mm);
}

// The admitted deadline bandwidth follows a task in and out of the policy,
// also when it comes back with the parameters it left with, and goes back
// once when the task ends.
KTEST(schedcalls, deadline_bandwidth_follows_policy_round_trips)
{
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_trips");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    struct dl_bw *dl_b = dl_bw_of(task_cpu(t));
    const u64 base = dl_b->total_bw;
    const u64 one = to_ratio(10000000, 1000000), two = to_ratio(10000000, 2000000);
    struct {
        const char *what;
        int policy;
        u64 runtime;
        u64 want;     // admitted on top of base afterwards
    } steps[] = {
        { "enter with 1 ms of 10", SCHED_DEADLINE, 1000000, one },
        { "leave for normal", SCHED_NORMAL, 0, 0 },
        { "come back with the same", SCHED_DEADLINE, 1000000, one },
        { "the same again", SCHED_DEADLINE, 1000000, one },
        { "change to 2 ms", SCHED_DEADLINE, 2000000, two },
        { "leave for FIFO", SCHED_FIFO, 0, 0 },
        { "come back with 2 ms", SCHED_DEADLINE, 2000000, two },
        { "leave for idle", SCHED_IDLE, 0, 0 },
        { "leave again, from idle", SCHED_NORMAL, 0, 0 },
        { "come back once more", SCHED_DEADLINE, 2000000, two },
    };
    for (auto &s : steps) {
        struct sched_attr attr = {};
        attr.sched_policy = (u32)s.policy;
        attr.sched_priority = s.policy == SCHED_FIFO ? 10 : 0;
        if (s.policy == SCHED_DEADLINE) {
            attr.sched_runtime = s.runtime;
            attr.sched_deadline = attr.sched_period = 10000000;
        }
        KEXPECT_EQ(sched_setattr(t, &attr), 0, "%s", s.what);
        KEXPECT_EQ(dl_b->total_bw - base, s.want, "%s", s.what);
    }
    // Ending as a deadline task gives its bandwidth back once.
    get_task_struct(t);
    kthread_stop(t);
    // The scheduler's reference goes after the class let go of the task.
    while (atomic_read(&t->usage) > 1)
        schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(dl_b->total_bw, base, "after the end");
    put_task_struct(t);
}

namespace {

// One policy or affinity call on the target, made when told to go, by a
// thread on a CPU of its own.
struct queued_call {
    struct task_struct *target;
    bool deadline;          // sched_setattr to deadline; else sched_setaffinity to one CPU
    int cpu;
    u64 runtime;            // ns of every 10 ms, for the deadline
    bool go;
    atomic_t done;
    long ret;
};

// The racing threads spin for their start: a sleep would need the timer
// softirq's thread, which the lowered bandwidth may throttle.
void wait_for_go(const bool *go)
{
    while (!READ_ONCE(*go))
        cpu_relax();
}

int make_queued_call(void *arg)
{
    auto *c = (queued_call *)arg;
    wait_for_go(&c->go);
    if (c->deadline) {
        struct sched_attr attr = {};
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_runtime = c->runtime;
        attr.sched_deadline = attr.sched_period = 10000000;
        c->ret = sched_setattr(c->target, &attr);
    } else {
        c->ret = sched_setaffinity(c->target->pid, cpumask_of(c->cpu));
    }
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A task that becomes a deadline task while an affinity change for it is on
// its way is either admitted with the mask it ends up with or keeps the
// whole root domain: the affinity call reads the policy under the task's
// locks. Both calls queue on the task's pi_lock, the policy change first.
KTEST(schedcalls, affinity_change_racing_a_move_to_deadline_keeps_the_root_domain)
{
    if (num_online_cpus() < 3) {
        printk(KERN_INFO "schedcalls: the affinity race needs 3 CPUs\n");
        return;
    }
    sched_ktest::on_one_cpu one;
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_target");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    int cpus[2], n = 0, cpu;
    for_each_online_cpu(cpu)
        if (cpu != one.cpu() && n < 2)
            cpus[n++] = cpu;
    queued_call to_dl = { t, true, 0, 1000000, false, ATOMIC_INIT(0), 0 };
    queued_call narrow = { t, false, cpus[1], 0, false, ATOMIC_INIT(0), 0 };
    struct task_struct *callers[2];
    queued_call *calls[2] = { &to_dl, &narrow };
    for (int i = 0; i < 2; i++) {
        callers[i] = kthread_create(make_queued_call, calls[i], "dl_race%d", i);
        KASSERT(!IS_ERR(callers[i]));
        kthread_bind(callers[i], cpus[i]);
        locking_ktest::make_fifo(callers[i], 10);
        wake_up_process(callers[i]);
    }
    {
        raw_spin_guard_irqsave held(&t->pi_lock);
        for (int i = 0; i < 2; i++) {
            WRITE_ONCE(calls[i]->go, true);
            while (locking_ktest::ticket_waiters(&t->pi_lock) < i + 1 &&
                   !atomic_read(&calls[i]->done))
                cpu_relax();
        }
    }
    for (int i = 0; i < 2; i++) {
        while (!atomic_read(&calls[i]->done))
            schedule_timeout_uninterruptible(1);
        kthread_stop(callers[i]);
    }
    KEXPECT_EQ(to_dl.ret, 0, "the move to deadline");
    KEXPECT_EQ(narrow.ret, -EBUSY, "the affinity of a deadline task");
    {
        raw_spin_guard_irqsave g(&t->pi_lock);
        KEXPECT(!task_has_dl_policy(t) || cpumask_subset(&task_rq(t)->rd->span, &t->cpus_allowed),
                "a deadline task left part of its root domain");
    }
    struct sched_attr normal = {};
    KEXPECT_EQ(sched_setattr(t, &normal), 0);
    kthread_stop(t);
}

namespace {

struct runtime_write {
    const char *text;
    bool go;
    atomic_t done;
    int ret;
};

int write_rt_runtime(void *arg)
{
    auto *w = (runtime_write *)arg;
    wait_for_go(&w->go);
    w->ret = ktest_sysctl::write("sched_rt_runtime_us", w->text);
    atomic_set(&w->done, 1);
    return wait_for_stop();
}

} // namespace

// A lower real-time run time and a deadline admission at the same time:
// either the admission fits the new bandwidth or one of them is refused,
// never both accepted beyond it. The write is held on its way, after its
// check of the admitted bandwidth, while the admission is made.
KTEST(schedcalls, lower_rt_runtime_racing_an_admission_keeps_the_domain_within_bounds)
{
    if (num_online_cpus() < 3) {
        printk(KERN_INFO "schedcalls: the run-time race needs 3 CPUs\n");
        return;
    }
    sched_ktest::on_one_cpu one;
    const u64 period = def_rt_bandwidth.rt_period, runtime = def_rt_bandwidth.rt_runtime;
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_admit");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    int cpus[2], n = 0, cpu;
    for_each_online_cpu(cpu)
        if (cpu != one.cpu() && n < 2)
            cpus[n++] = cpu;
    // Half a CPU fits the default bandwidth of every CPU, not a tenth of it.
    queued_call admit = { t, true, 0, 5000000, false, ATOMIC_INIT(0), 0 };
    runtime_write lower = { "100000", false, ATOMIC_INIT(0), 0 };
    struct task_struct *threads[2] = {
        kthread_create(make_queued_call, &admit, "dl_admit_call"),
        kthread_create(write_rt_runtime, &lower, "rt_runtime_write"),
    };
    // The admission is a fair task: under the lowered bandwidth a real-time
    // one is throttled by a charge a stalled host inflated, and the throttle
    // lifts only by a timer that a CPU spinning for the lock may hold off.
    for (int i = 0; i < 2; i++) {
        KASSERT(!IS_ERR(threads[i]));
        kthread_bind(threads[i], cpus[i]);
        if (threads[i] != threads[0])
            locking_ktest::make_fifo(threads[i], 10);
        wake_up_process(threads[i]);
    }
    {
        // The write takes this lock last, after it has checked the admitted
        // bandwidth; the admission does not take it. No interrupt takes it:
        // held with interrupts on, this CPU's timers go on meanwhile.
        raw_spin_guard held(&def_dl_bandwidth.dl_runtime_lock);
        WRITE_ONCE(lower.go, true);
        while (locking_ktest::ticket_waiters(&def_dl_bandwidth.dl_runtime_lock) < 1 &&
               !atomic_read(&lower.done))
            cpu_relax();
        WRITE_ONCE(admit.go, true);
        // A hang guard only: on a stalled host the lowered bandwidth can
        // throttle the threads the admission needs (the timer softirq's
        // among them) until a period timer that the writer, spinning for
        // this lock with interrupts off, may hold. Let go then: an
        // admission after the write must be refused all the same.
        u64 end = sched_clock() + 10ULL * NSEC_PER_SEC;
        while (!atomic_read(&admit.done) && sched_clock() < end)
            cpu_relax();
    }
    while (!atomic_read(&admit.done))
        schedule_timeout_uninterruptible(1);
    while (!atomic_read(&lower.done))
        schedule_timeout_uninterruptible(1);
    for (auto *th : threads)
        kthread_stop(th);
    struct dl_bw *dl_b = dl_bw_of(task_cpu(t));
    {
        raw_spin_guard_irqsave g(&dl_b->lock);
        KEXPECT(dl_admission::fits(dl_b->bw, (unsigned int)dl_bw_cpus(task_cpu(t)), dl_b->total_bw, 0, 0),
                "admitted %llu beyond %llu a CPU", (unsigned long long)dl_b->total_bw,
                (unsigned long long)dl_b->bw);
    }
    KEXPECT(lower.ret < 0 || admit.ret == -EBUSY, "write %d, admission %ld", lower.ret, admit.ret);
    struct sched_attr normal = {};
    KEXPECT_EQ(sched_setattr(t, &normal), 0);
    kthread_stop(t);
    sched_ktest::set_rt_bandwidth(period, runtime);
}

namespace {

// An affinity change made while a write of the real-time run time is on
// its way.
struct narrow_meanwhile_arg {
    struct task_struct *t;
    int cpu;
    long ret;
};

void narrow_meanwhile(void *data)
{
    auto *n = (narrow_meanwhile_arg *)data;
    n->ret = sched_setaffinity(n->t->pid, cpumask_of(n->cpu));
}

} // namespace

// A run time that is refused is never in force: while a write of -5 is on
// its way the bandwidth limit stays on, and a deadline task may not leave
// part of its root domain meanwhile.
KTEST(schedcalls, a_refused_rt_runtime_is_never_in_force)
{
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_wide");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 1000000;
    attr.sched_deadline = attr.sched_period = 10000000;
    KASSERT(sched_setattr(t, &attr) == 0);
    struct cpumask span;
    {
        raw_spin_guard_irqsave g(&t->pi_lock);
        cpumask_copy(&span, &task_rq(t)->rd->span);
    }
    if (cpumask_weight(&span) < 2) {
        printk(KERN_INFO "schedcalls: a root domain of one CPU has nothing to leave\n");
    } else {
        const int runtime = sysctl_sched_rt_runtime;
        narrow_meanwhile_arg n = { t, (int)cpumask_first(&span), 1 };
        sched_detail::rt_handler_parsed_pause.fn = narrow_meanwhile;
        sched_detail::rt_handler_parsed_pause.data = &n;
        WRITE_ONCE(sched_detail::rt_handler_parsed_pause.task, current);
        KEXPECT_EQ(ktest_sysctl::write("sched_rt_runtime_us", "-5"), -EINVAL);
        KEXPECT(!READ_ONCE(sched_detail::rt_handler_parsed_pause.task), "no pause");
        WRITE_ONCE(sched_detail::rt_handler_parsed_pause.task, nullptr);
        KEXPECT_EQ(sysctl_sched_rt_runtime, runtime);
        KEXPECT_EQ(n.ret, -EBUSY, "a deadline task left part of its root domain");
        KEXPECT(cpumask_subset(&span, &t->cpus_allowed));
    }
    struct sched_attr normal = {};
    KEXPECT_EQ(sched_setattr(t, &normal), 0);
    kthread_stop(t);
}

namespace {

// Deadline tasks of 55 % each admitted while a write of the real-time run
// time is on its way, until one is refused.
struct admit_meanwhile_arg {
    struct task_struct *tasks[NR_CPUS];
    int n, admitted;
};

void admit_meanwhile(void *data)
{
    auto *a = (admit_meanwhile_arg *)data;
    for (int i = 0; i < a->n; i++) {
        struct sched_attr attr = {};
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_runtime = 5500000;
        attr.sched_deadline = attr.sched_period = 10000000;
        if (sched_setattr(a->tasks[i], &attr))
            break;
        a->admitted++;
    }
}

} // namespace

// A raise of the run time admits nothing beyond the bandwidth that stays in
// force: the root domain passed first does not take the higher one before
// every domain has passed. From half a CPU to 60 %, with tasks of 55 %
// admitted meanwhile: with more than 60 % of one CPU in, the write fails at
// the domain's next CPU and half a CPU stays.
KTEST(schedcalls, a_refused_raise_of_the_rt_runtime_admits_nothing_beyond_the_old_one)
{
    const int cpus = dl_bw_cpus(raw_smp_processor_id());
    if (cpus < 2) {
        printk(KERN_INFO "schedcalls: the refused raise needs a root domain of 2 CPUs\n");
        return;
    }
    const u64 period = def_rt_bandwidth.rt_period, runtime = def_rt_bandwidth.rt_runtime;
    sched_ktest::set_rt_bandwidth(1000000000ULL, 500000000ULL);
    KASSERT(sysctl_sched_rt_runtime == 500000);
    admit_meanwhile_arg a = {};
    a.n = cpus < NR_CPUS ? cpus : NR_CPUS;
    for (int i = 0; i < a.n; i++) {
        a.tasks[i] = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_raise%d", i);
        KASSERT(!IS_ERR(a.tasks[i]));
        wait_until_asleep(a.tasks[i]);
    }
    sched_detail::rt_handler_domain_pause.fn = admit_meanwhile;
    sched_detail::rt_handler_domain_pause.data = &a;
    WRITE_ONCE(sched_detail::rt_handler_domain_pause.task, current);
    // Refused when more than 60 % came in (the domain's next CPU sees it),
    // else accepted; either way what came in fits the bandwidth in force.
    int ret = ktest_sysctl::write("sched_rt_runtime_us", "600000");
    KEXPECT(ret == 0 || ret == -EBUSY, "%d", ret);
    KEXPECT(!READ_ONCE(sched_detail::rt_handler_domain_pause.task), "no pause");
    WRITE_ONCE(sched_detail::rt_handler_domain_pause.task, nullptr);
    KEXPECT_EQ(sysctl_sched_rt_runtime, ret ? 500000 : 600000);
    KEXPECT(a.admitted >= 1, "nothing admitted");
    struct dl_bw *dl_b = dl_bw_of(raw_smp_processor_id());
    {
        raw_spin_guard_irqsave g(&dl_b->lock);
        KEXPECT(dl_admission::fits(dl_b->bw, (unsigned int)dl_bw_cpus(raw_smp_processor_id()),
                                   dl_b->total_bw, 0, 0),
                "%d tasks admitted: %llu beyond %llu a CPU", a.admitted,
                (unsigned long long)dl_b->total_bw, (unsigned long long)dl_b->bw);
    }
    for (int i = 0; i < a.n; i++) {
        struct sched_attr normal = {};
        KEXPECT_EQ(sched_setattr(a.tasks[i], &normal), 0);
        kthread_stop(a.tasks[i]);
    }
    sched_ktest::set_rt_bandwidth(period, runtime);
}

KTEST(schedcalls, task_dump_lines)
{
    struct task_struct *sleeper = kthread_run([](void *) { return wait_for_stop(); }, nullptr,
                                              "dump_sleeper_long_name");
    KASSERT(!IS_ERR(sleeper));
    wait_until_asleep(sleeper);
    char want_sleeper[128], want_self[128];
    snprintf(want_sleeper, sizeof(want_sleeper), "dump_sleeper_lo S %08lx     0 %5d %6d 0x%08lx",
             sleeper->thread.ip, sleeper->pid, sleeper->real_parent->pid,
             (unsigned long)task_thread_info(sleeper)->flags);
    snprintf(want_self, sizeof(want_self), "%-15.15s R running      0 %5d %6d 0x%08lx",
             current->comm, current->pid, current->real_parent->pid,
             (unsigned long)task_thread_info(current)->flags);

    {
        ktest_console_capture cap;
        sched_show_task(sleeper);
        sched_show_task(current);
        report_cursor c(cap.finish());
        KASSERT(c.next("dump_sleeper_lo "));
        KEXPECT(!strcmp(c.line, want_sleeper), "'%s' vs '%s'", c.line, want_sleeper);
        // The stack follows the line.
        KEXPECT(c.next("Call Trace:"), "no stack after the line");
        report_cursor s(cap.finish());
        KASSERT(s.next(want_self), "no line for the caller, want '%s'", want_self);
        KEXPECT(!strcmp(s.line, want_self), "'%s' vs '%s'", s.line, want_self);
    }

    // The letters of the states, '?' past the table.
    struct {
        long state;
        char letter;
    } states[] = {
        { TASK_UNINTERRUPTIBLE, 'D' }, { __TASK_STOPPED, 'T' }, { __TASK_TRACED, 't' },
        { EXIT_ZOMBIE, 'Z' }, { TASK_DEAD, 'x' }, { TASK_WAKEKILL | TASK_UNINTERRUPTIBLE, 'D' },
        { TASK_PARKED, 'P' }, { TASK_STATE_MAX, '?' },
    };
    for (auto &st : states) {
        long saved = sleeper->state;
        ktest_console_capture cap;
        // Only the printed letter depends on the field; the thread sleeps on.
        sleeper->state = st.state;
        sched_show_task(sleeper);
        sleeper->state = saved;
        report_cursor c(cap.finish());
        KASSERT(c.next("dump_sleeper_lo "));
        KEXPECT(c.line[16] == st.letter, "state %#lx: '%s', want %c", st.state, c.line, st.letter);
    }

    // The whole dump filtered by state: the header, the sleeper, not the
    // caller. A state no other task is in keeps the text short.
    {
        long saved = sleeper->state;
        ktest_console_capture cap;
        sleeper->state = __TASK_STOPPED;
        show_state_filter(__TASK_STOPPED);
        sleeper->state = saved;
        report_cursor c(cap.finish());
        KEXPECT(c.next("  task                PC stack   pid father"));
        KEXPECT(c.next("dump_sleeper_lo T "));
        // Then the scheduler's state of every CPU.
        KEXPECT(c.next("Sched Debug Version: "), "no scheduler debug state after the tasks");
        report_cursor self(cap.finish());
        char self_prefix[24];
        snprintf(self_prefix, sizeof(self_prefix), "%-15.15s R", current->comm);
        KEXPECT(!self.next(self_prefix), "a running task matched a sleeping filter");
    }
    kthread_stop(sleeper);
}

KTEST(schedcalls, yield_leaves_a_caller_about_to_sleep_runnable)
{
    // Should yield() sleep, the timer ends the sleep a second later.
    struct timer_list wake;
    setup_timer_on_stack(&wake, [](unsigned long t) { wake_up_process((struct task_struct *)t); },
                         (unsigned long)current);
    unsigned long start = jiffies;
    mod_timer(&wake, start + HZ);
    set_current_state(TASK_INTERRUPTIBLE);
    yield();
    KEXPECT_EQ(current->state, (long)TASK_RUNNING);
    KEXPECT(time_before(jiffies, start + HZ / 2), "yield() slept %lu jiffies", jiffies - start);
    del_timer_sync(&wake);
    destroy_timer_on_stack(&wake);
}

namespace {

// A new setting of a deadline task's parameters, made from another CPU.
struct dl_change {
    struct task_struct *target;
    struct task_struct *setter;
    atomic_t done;
    int ret;
};

int change_dl_params(void *arg)
{
    auto *c = (dl_change *)arg;
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 2000000;
    attr.sched_deadline = attr.sched_period = 20000000;
    c->ret = sched_setattr(c->target, &attr);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

// Runs between two of getattr's reads: the change goes through unless the
// reader holds it off, when it waits for the target's pi_lock.
void change_between_reads(void *arg)
{
    auto *c = (dl_change *)arg;
    wake_up_process(c->setter);
    // Spinning: getattr holds pi_lock with interrupts off.
    spin_until([c] { return atomic_read(&c->done) || locking_ktest::ticket_waiters(&c->target->pi_lock) >= 1; },
               30);
}

} // namespace

// sched_getattr of a deadline task reports one setting of its parameters,
// the one before a change made meanwhile or the one after, never the run
// time of one with the deadline and period of the other.
KTEST(schedcalls, getattr_of_a_deadline_task_reads_one_setting)
{
    if (num_online_cpus() < 2) {
        printk(KERN_INFO "schedcalls: the getattr race needs 2 CPUs\n");
        return;
    }
    sched_ktest::on_one_cpu one;
    ktest_mm::test_space space;
    KASSERT(space.mm());
    unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(addr));
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "dl_read");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    struct sched_attr dl = {};
    dl.sched_policy = SCHED_DEADLINE;
    dl.sched_runtime = 1000000;
    dl.sched_deadline = dl.sched_period = 10000000;
    KASSERT(sched_setattr(t, &dl) == 0);

    dl_change c = { t, nullptr, ATOMIC_INIT(0), 0 };
    c.setter = kthread_create(change_dl_params, &c, "dl_change");
    KASSERT(!IS_ERR(c.setter));
    kthread_bind(c.setter, cpumask_any_but(cpu_online_mask, (unsigned int)one.cpu()));
    locking_ktest::make_fifo(c.setter, 10);
    sched_detail::getattr_fill_pause.fn = change_between_reads;
    sched_detail::getattr_fill_pause.data = &c;
    WRITE_ONCE(sched_detail::getattr_fill_pause.task, current);
    KEXPECT_EQ(sys_sched_getattr(t->pid, user_ptr<struct sched_attr>(addr), SCHED_ATTR_SIZE_VER0, 0),
               0L);
    KEXPECT(!READ_ONCE(sched_detail::getattr_fill_pause.task), "no pause");
    WRITE_ONCE(sched_detail::getattr_fill_pause.task, nullptr);
    if (!atomic_read(&c.done))
        wake_up_process(c.setter);      // not woken by the pause
    KEXPECT(sleep_until([&] { return atomic_read(&c.done) != 0; }, 30), "the change never ended");
    kthread_stop(c.setter);
    KEXPECT_EQ(c.ret, 0);

    struct sched_attr got = {};
    KASSERT(!copy_from_user(&got, user_ptr<const struct sched_attr>(addr), SCHED_ATTR_SIZE_VER0));
    const bool before = got.sched_runtime == 1000000 && got.sched_deadline == 10000000 &&
                        got.sched_period == 10000000;
    const bool after = got.sched_runtime == 2000000 && got.sched_deadline == 20000000 &&
                       got.sched_period == 20000000;
    KEXPECT(before || after, "run time %llu, deadline %llu, period %llu",
            (unsigned long long)got.sched_runtime, (unsigned long long)got.sched_deadline,
            (unsigned long long)got.sched_period);
    struct sched_attr normal = {};
    KEXPECT_EQ(sched_setattr(t, &normal), 0);
    kthread_stop(t);
    vm_munmap(addr, PAGE_SIZE);
}
