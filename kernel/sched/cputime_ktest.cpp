// In-kernel tests of CPU-time accounting: where a tick's charge lands, the
// scaling of tick counts to the precise runtime, real threads that spin or
// sleep under the running tick, the thread group's running timer and what a
// parent is charged for its reaped child.
#include <tovra/ktest.h>
#include <tovra/kernel_stat.h>
#include <tovra/sched/signal.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/time.h>
#include <tovra/posix-timers.h>
#include <tovra/completion.h>
#include <tovra/pid.h>
#include <tovra/syscalls.h>
#include <tovra/init.h>
#include "sched_ktest.h"

namespace {

bool cputime_exact;

int __init cputime_exact_setup(char *)
{
    cputime_exact = true;
    return 1;
}
__setup("sched_cputime_exact", cputime_exact_setup);

u64 stat_of(enum cpu_usage_stat index)
{
    return __this_cpu_ptr(&kernel_cpustat)->cpustat[index];
}

// A task of the test alone for the scaling cases: only its times and
// runtime are read, and its CPU (0), whose run-queue lock guards the runtime.
// Freed with kfree.
struct fake_task_mem {
    struct task_struct task;
    struct thread_info info;
};

struct task_struct *fake_task()
{
    auto *f = (fake_task_mem *)kzalloc(sizeof(fake_task_mem), GFP_KERNEL);
    if (!f)
        return nullptr;
    f->task.stack = &f->info;
    return &f->task;
}

} // namespace

KTEST(sched_cputime, charges_land_by_kind)
{
    using sched_ktest::on_one_cpu;
    on_one_cpu pin;
    struct task_struct *me = current;
    unsigned long utime = me->utime, stime = me->stime;
    long nice = task_nice(me);

    struct {
        const char *what;
        long nice;
        int user;           // 1: account_user_time, 0: account_system_time
        int hardirq_offset;
        enum cpu_usage_stat index;
    } cases[] = {
        { "user tick at nice 0", 0, 1, 0, CPUTIME_USER },
        { "user tick at nice 5", 5, 1, 0, CPUTIME_NICE },
        { "user tick at nice -5", -5, 1, 0, CPUTIME_USER },
        // Process context: no hard interrupt is running.
        { "system time outside interrupts", 0, 0, 0, CPUTIME_SYSTEM },
        { "system time with an unexpected interrupt count", 0, 0, (int)HARDIRQ_OFFSET, CPUTIME_IRQ },
    };
    for (auto &c : cases) {
        set_user_nice(me, c.nice);
        u64 grew[NR_STATS];
        unsigned long u = me->utime, s = me->stime;
        preempt_disable();
        for (int i = 0; i < NR_STATS; i++)
            grew[i] = stat_of((enum cpu_usage_stat)i);
        if (c.user)
            account_user_time(me, 3, 3);
        else
            account_system_time(me, c.hardirq_offset, 3, 3);
        for (int i = 0; i < NR_STATS; i++)
            grew[i] = stat_of((enum cpu_usage_stat)i) - grew[i];
        preempt_enable();
        // The tick may land on this CPU meanwhile, with one jiffy.
        for (int i = 0; i < NR_STATS; i++)
            KEXPECT(i == c.index ? grew[i] >= 3 : grew[i] < 3, "%s", c.what);
        if (c.user)
            KEXPECT(me->utime - u >= 3 && me->stime - s < 3, "%s", c.what);
        else
            KEXPECT(me->stime - s >= 3 && me->utime - u < 3, "%s", c.what);
    }
    set_user_nice(me, nice);
    me->utime = utime;
    me->stime = stime;
}

KTEST(sched_cputime, idle_time_is_iowait_while_a_task_waits_for_io)
{
    using sched_ktest::on_one_cpu;
    on_one_cpu pin;
    // Counted with preemption off so that the tick's own idle charges of
    // this CPU cannot come in between (this CPU is busy running us).
    preempt_disable();
    u64 idle = stat_of(CPUTIME_IDLE), iowait = stat_of(CPUTIME_IOWAIT);
    account_idle_time(2);
    u64 idle_grew = stat_of(CPUTIME_IDLE) - idle, iowait_grew = stat_of(CPUTIME_IOWAIT) - iowait;
    atomic_inc(&this_rq()->nr_iowait);
    account_idle_ticks(5);
    atomic_dec(&this_rq()->nr_iowait);
    u64 iowait_grew2 = stat_of(CPUTIME_IOWAIT) - iowait, idle_grew2 = stat_of(CPUTIME_IDLE) - idle;
    preempt_enable();
    KEXPECT_EQ(idle_grew, 2ULL);
    KEXPECT_EQ(iowait_grew, 0ULL);
    KEXPECT_EQ(iowait_grew2, 5ULL);
    KEXPECT_EQ(idle_grew2, 2ULL);
}

KTEST(sched_cputime, adjusted_times_follow_the_runtime_and_never_go_back)
{
    struct task_struct *p = fake_task();
    KASSERT(p);
    constexpr u64 MS = 1000000ULL;
    // Each step: the tick counts and the precise runtime the task has then,
    // and the adjusted pair expected; steps run in order on one task.
    struct {
        const char *what;
        unsigned long utime, stime;
        u64 runtime;
        unsigned long want_ut, want_st;
    } steps[] = {
        { "no user tick, 10 ms: all system, whole jiffies", 0, 0, 10 * MS, 0, 2 },
        { "no system tick: all user", 3, 0, 20 * MS, 5, 2 },
        { "3:1 split of 40 ms", 3, 1, 40 * MS, 8, 2 },
        { "1:3 split of 44 ms: neither field shrinks", 1, 3, 44 * MS, 8, 8 },
        { "runtime below what was reported: unchanged", 9, 9, 48 * MS, 8, 8 },
        { "user only, 100 ms: user grows to the rest", 20, 0, 100 * MS, 25, 8 },
        // A thread group's counts whose sum passes 32 bits: the split still
        // follows their ratio (2:15 of 4 s), and user time does not wrap.
        { "tick sum above 32 bits", 0xf0000000UL, 0x20000000UL, 4000 * MS, 883, 117 },
    };
    for (auto &s : steps) {
        p->utime = s.utime;
        p->stime = s.stime;
        p->se.sum_exec_runtime = s.runtime;
        unsigned long ut = ~0UL, st = ~0UL;
        task_cputime_adjusted(p, &ut, &st);
        KEXPECT_EQ(ut, s.want_ut, "%s", s.what);
        KEXPECT_EQ(st, s.want_st, "%s", s.what);
    }
    kfree(p);

    // Large counts: the product needs 64 bits.
    KEXPECT_EQ(scale_stime(0x80000000u, 0xfffffffeu, 0xffffffffu),
               (unsigned long)((0x80000000ULL * 0xfffffffeULL) / 0xffffffffULL));
    KEXPECT_EQ(scale_stime(7, 100, 7), 100UL);
}

namespace {

// The second reader: the task has run on by then, and its split is stored
// while the first reader's, worked out from an earlier report, waits.
struct second_read {
    struct task_struct *p;
    unsigned long ut, st;
};

void read_meanwhile(void *data)
{
    auto *r = (second_read *)data;
    r->p->se.sum_exec_runtime = 80 * 1000000ULL;
    task_cputime_adjusted(r->p, &r->ut, &r->st);
}

} // namespace

// Two readers of one task's times at once (two threads reading its stat
// file): the one that stores last does not take back a larger split the
// other stored.
KTEST(sched_cputime, adjusted_times_of_two_readers_at_once_never_go_back)
{
    struct task_struct *p = fake_task();
    KASSERT(p);
    unsigned long ut, st;
    // 3:1 of 40 ms first, then of 60 ms for the first reader, of 80 ms for
    // the second.
    p->utime = 3;
    p->stime = 1;
    p->se.sum_exec_runtime = 40 * 1000000ULL;
    task_cputime_adjusted(p, &ut, &st);
    KEXPECT(ut == 8 && st == 2, "%lu %lu", ut, st);
    second_read r = { p, 0, 0 };
    sched_detail::cputime_adjust_pause.fn = read_meanwhile;
    sched_detail::cputime_adjust_pause.data = &r;
    WRITE_ONCE(sched_detail::cputime_adjust_pause.task, current);
    p->se.sum_exec_runtime = 60 * 1000000ULL;
    task_cputime_adjusted(p, &ut, &st);
    KEXPECT(!READ_ONCE(sched_detail::cputime_adjust_pause.task), "no second reader");
    WRITE_ONCE(sched_detail::cputime_adjust_pause.task, nullptr);
    KEXPECT(r.ut == 15 && r.st == 5, "the second reader: %lu %lu", r.ut, r.st);
    KEXPECT(ut == 15 && st == 5, "the first reader: %lu %lu", ut, st);
    KEXPECT(p->prev_cputime.utime == 15 && p->prev_cputime.stime == 5, "kept %lu %lu",
            p->prev_cputime.utime, p->prev_cputime.stime);
    kfree(p);
}

namespace {

// A charge of a task's runtime that its CPU has stored one half of, and a
// reader of the task's times on another CPU.
struct half_charge {
    struct task_struct *p;
    struct completion at_window;
    bool go, done;
    unsigned long ut, st;
};

// In the reader, before it reads the runtime: until the charge is half
// stored, with interrupts off so that nothing keeps the reader from its
// read while the charging CPU waits for it.
void hold_before_read(void *data)
{
    auto *h = (half_charge *)data;
    local_irq_disable();
    complete(&h->at_window);
    while (!READ_ONCE(h->go))
        cpu_relax();
}

int read_times(void *data)
{
    auto *h = (half_charge *)data;
    task_cputime_adjusted(h->p, &h->ut, &h->st);
    local_irq_enable();
    smp_store_release(&h->done, true);
    return wait_for_stop();
}

} // namespace

// The runtime is 64 bits, which a charge stores in two halves under the
// run-queue lock: a reader of another task's times (its stat file) that
// reads it meanwhile sees the carry into the high half without the low half
// that goes with it, and reports 4 s too much.
KTEST(sched_cputime, a_runtime_charge_under_way_is_not_read_half_done)
{
    if (num_online_cpus() < 2) {
        printk(KERN_INFO "sched_cputime: the half-charge race needs 2 CPUs\n");
        return;
    }
    // The charge is the case's own CPU's: the reader, whose interrupts are
    // off at the window, holds up neither the case nor that lock.
    sched_ktest::on_one_cpu one;
    unsigned int reader_cpu = (unsigned int)cpumask_any_but(cpu_online_mask, one.cpu());
    struct task_struct *p = fake_task();
    KASSERT(p);
    task_thread_info(p)->cpu = (u32)one.cpu();
    constexpr u64 before = 0xfffff000ULL, after = 0x100001000ULL;
    p->se.sum_exec_runtime = before;
    half_charge h = { p, {}, false, false, 0, 0 };
    init_completion(&h.at_window);
    struct task_struct *r = kthread_create(read_times, &h, "cputime_read");
    KASSERT(!IS_ERR(r));
    kthread_bind(r, reader_cpu);
    sched_detail::cputime_read_pause.data = &h;
    {
        pause_point_arm arm(sched_detail::cputime_read_pause, hold_before_read, r);
        wake_up_process(r);
        wait_for_completion(&h.at_window);
        task_rq_guard g(p);
        auto *halves = (volatile u32 *)&p->se.sum_exec_runtime;
        halves[1] = (u32)(after >> 32);
        WRITE_ONCE(h.go, true);
        // Until the reader read, or waits for the lock the charge holds.
        while (!smp_load_acquire(&h.done) && locking_ktest::ticket_waiters(&p->pi_lock) == 0)
            cpu_relax();
        halves[0] = (u32)after;
    }
    kthread_stop(r);
    KEXPECT_EQ(h.ut, 0UL);
    KEXPECT_EQ(h.st, nsecs_to_jiffies(after), "read %lu jiffies", h.st);
    kfree(p);
}

namespace {

struct spin_arg {
    unsigned long ms;
    bool sleep;
};

int spin_or_sleep(void *data)
{
    auto *a = (spin_arg *)data;
    if (a->sleep) {
        msleep(a->ms);
    } else {
        // Until half the ticks of ms landed, or 3 s: a loaded host drops
        // ticks, and a spinner that never gets any still ends.
        u64 end = local_clock() + 3000 * 1000000ULL;
        unsigned long want = a->ms * HZ / 1000 / 2;
        while (current->utime + current->stime < want && local_clock() < end)
            cpu_relax();
    }
    return wait_for_stop();
}

} // namespace

// The real tick: a thread that spins for 200 ms is charged about 50 ticks of
// system time; one that sleeps as long is charged next to nothing beyond the
// time it ran.
KTEST(sched_cputime, a_spinning_thread_is_charged_a_sleeping_one_is_not)
{
    spin_arg spin = { 200, false }, sleep = { 200, true };
    struct task_struct *s = kthread_run(spin_or_sleep, &spin, "cputime_spin");
    KASSERT(!IS_ERR(s));
    get_task_struct(s);
    struct task_struct *z = kthread_run(spin_or_sleep, &sleep, "cputime_sleep");
    KASSERT(!IS_ERR(z));
    get_task_struct(z);
    msleep(400);
    wait_until_asleep(s);
    wait_until_asleep(z);

    unsigned long spin_ticks = s->utime + s->stime, sleep_ticks = z->utime + z->stime;
    KEXPECT(spin_ticks >= 200 * HZ / 1000 / 2, "the spinner got its ticks");
    KEXPECT_EQ(s->utime, 0UL, "a kernel thread has no user time");
    // Only ticks that land while it runs: a host that stops the machine
    // while the sleeper runs stretches that run, its clock with it.
    unsigned long ran = nsecs_to_jiffies(z->se.sum_exec_runtime);
    KEXPECT(sleep_ticks <= ran + 2, "the sleeper got (almost) none: %lu ticks, ran %lu", sleep_ticks, ran);
    unsigned long ut, st;
    task_cputime_adjusted(s, &ut, &st);
    KEXPECT_EQ(ut, 0UL);
    KEXPECT_EQ(st, nsecs_to_jiffies(s->se.sum_exec_runtime), "all of the precise runtime is system time");

    // A thread group of one: its totals are its own.
    struct task_cputime group;
    thread_group_cputime(s, &group);
    KEXPECT(group.stime >= s->stime && group.sum_exec_runtime >= s->se.sum_exec_runtime);
    kthread_stop(s);
    kthread_stop(z);
    put_task_struct(s);
    put_task_struct(z);
}

// A CPU whose only task sleeps is charged idle time for the sleep, whether
// its tick keeps running or stops and catches up when the CPU wakes. Only
// under icount ("sched_cputime_exact"), where no processor lags, is the
// charge exact: on a loaded host a running tick that the host delays
// charges one tick for the jiffies it skipped, and while the host holds
// back the CPU that keeps jiffies, this CPU's own idle ticks go on while
// jiffies stand still, and the stopped period counted from that stale
// jiffy charges them again.
KTEST(sched_cputime, a_sleeping_cpu_counts_idle_time)
{
    using sched_ktest::on_one_cpu;
    on_one_cpu pin;
    struct kernel_cpustat *stat = per_cpu_ptr(&kernel_cpustat, pin.cpu());
    struct sample {
        unsigned long jiffies;
        u64 idle;
    };
    // With interrupts off: no tick between the jiffy and the counts.
    auto take = [stat] {
        sample s;
        unsigned long flags;
        local_irq_save(flags);
        s.jiffies = jiffies;
        s.idle = stat->cpustat[CPUTIME_IDLE] + stat->cpustat[CPUTIME_IOWAIT];
        local_irq_restore(flags);
        return s;
    };
    sample before = take();
    msleep(200);
    sample after = take();
    u64 grew = after.idle - before.idle;
    unsigned long passed = after.jiffies - before.jiffies;
    KEXPECT(passed >= 200 * HZ / 1000, "%lu jiffies in 200 ms", passed);
    // One jiffy more: with several CPUs another one keeps the time.
    if (cputime_exact)
        KEXPECT(grew <= passed + 1, "%llu idle ticks in %lu jiffies", grew, passed);
    // The ticks around the sleep may be this task's; the waking tick at
    // least lands on the idle CPU.
    KEXPECT(grew >= (cputime_exact ? passed - 2 : 1), "%llu idle ticks in %lu jiffies", grew, passed);
}

namespace {

constexpr int GROUP_THREADS = 4;
constexpr u64 GROUP_SPIN_NS = 40 * 1000000ULL;

// A thread group of kernel threads, each pinned to its own CPU (as far as
// there are CPUs), that run together once told to: two fair ones, a FIFO
// one and a deadline one, so that every class charges the group.
struct group_case {
    atomic_t ready, done;
    int policy_error;
    struct completion go, finish;
    struct task_struct *task[GROUP_THREADS];
    int cpu[GROUP_THREADS];
    atomic_t next_index;
};

int group_member(void *arg)
{
    auto *c = (struct group_case *)arg;
    int i = atomic_inc_return(&c->next_index) - 1;
    int err = 0;
    if (i == 2) {
        // Admitted only with the whole root domain allowed: before pinning.
        set_cpus_allowed_ptr(current, cpu_online_mask);
        struct sched_attr attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_runtime = 10 * 1000000ULL;
        attr.sched_deadline = attr.sched_period = 20 * 1000000ULL;
        err = sched_setattr(current, &attr);
    }
    set_cpus_allowed_ptr(current, cpumask_of(i % num_online_cpus()));
    if (i == 1) {
        struct sched_param sp = { 1 };
        err = sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
    }
    if (err)
        c->policy_error = err;
    get_task_struct(current);
    c->task[i] = current;
    atomic_inc(&c->ready);
    wait_for_completion(&c->go);
    // Runtime, not wall time: on one CPU the threads take turns.
    u64 end = task_sched_runtime(current) + GROUP_SPIN_NS;
    while (task_sched_runtime(current) < end)
        cpu_relax();
    c->cpu[i] = raw_smp_processor_id();
    atomic_inc(&c->done);
    wait_for_completion(&c->finish);
    return 0;
}

int group_leader(void *arg)
{
    for (int i = 1; i < GROUP_THREADS; i++)
        if (kernel_thread(group_member, arg, CLONE_THREAD | CLONE_SIGHAND) < 0)
            return 1;
    return group_member(arg);
}

long reap(pid_t pid)
{
    return sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>());
}


} // namespace

// Once started, the group's running timer sums what the tick and the
// scheduler charge to each thread, on every CPU: it ends equal to the sum
// over the threads, read while all of them sleep.
KTEST(sched_cputime, the_group_timer_sums_every_thread_on_every_cpu)
{
    struct group_case c = {};
    init_completion(&c.go);
    init_completion(&c.finish);
    pid_t pid = kernel_thread(group_leader, &c, SIGCHLD);
    KASSERT(pid > 0);
    struct task_struct *leader = find_get_task_by_vpid(pid);
    KASSERT(leader);
    KASSERT(yield_until(&c.ready, GROUP_THREADS), "the threads started");
    KEXPECT_EQ(c.policy_error, 0);
    for (struct task_struct *t : c.task)
        wait_until_asleep(t);

    struct task_cputime start, timer, sum;
    thread_group_cputimer(leader, &start);
    KEXPECT_EQ(leader->signal->cputimer.running, 1, "started by the first sample");
    complete_all(&c.go);
    KEXPECT(yield_until(&c.done, GROUP_THREADS), "the threads ran");
    for (struct task_struct *t : c.task)
        wait_until_asleep(t);

    thread_group_cputimer(leader, &timer);
    thread_group_cputime(leader, &sum);
    KEXPECT_EQ(timer.sum_exec_runtime, sum.sum_exec_runtime, "runtime charged by the classes");
    KEXPECT_EQ(timer.stime, sum.stime, "system ticks");
    KEXPECT_EQ(timer.utime, sum.utime);
    KEXPECT(timer.sum_exec_runtime - start.sum_exec_runtime >= GROUP_THREADS * GROUP_SPIN_NS,
            "grew by %llu ns", timer.sum_exec_runtime - start.sum_exec_runtime);
    // A loaded host drops ticks: only that some landed.
    KEXPECT(timer.stime > start.stime, "system ticks were charged");
    int cpus = 0;
    for (int i = 0; i < GROUP_THREADS; i++) {
        bool seen = false;
        for (int j = 0; j < i; j++)
            seen |= c.cpu[j] == c.cpu[i];
        cpus += !seen;
    }
    KEXPECT_EQ(cpus, min(GROUP_THREADS, (int)num_online_cpus()), "the threads ran apart");

    complete_all(&c.finish);
    KEXPECT_EQ(reap(pid), (long)pid);
    for (struct task_struct *t : c.task)
        put_task_struct(t);
    put_task_struct(leader);
}

namespace {

struct fake_ticks_case {
    unsigned long utime;
};

// Runs for a while, then claims tick counts far above its runtime.
int run_then_fake_ticks(void *arg)
{
    u64 end = task_sched_runtime(current) + 20 * 1000000ULL;
    while (task_sched_runtime(current) < end)
        cpu_relax();
    current->utime = ((struct fake_ticks_case *)arg)->utime;
    current->stime = 0;
    return 0;
}

} // namespace

// The parent is charged its reaped child's tick counts scaled to the
// child's precise runtime, not the raw counts.
KTEST(sched_cputime, a_reaped_child_adds_its_adjusted_times)
{
    struct fake_ticks_case c = { 1000 };
    struct signal_struct *psig = current->signal;
    unsigned long cutime = psig->cutime, cstime = psig->cstime;
    pid_t pid = kernel_thread(run_then_fake_ticks, &c, SIGCHLD);
    KASSERT(pid > 0);
    struct task_struct *p = find_get_task_by_vpid(pid);
    KASSERT(p);
    // A zombie still runs until it switches away for the last time, and
    // that runtime comes after what the reaping charges: reaped only once
    // it no longer runs, its runtime is the one the parent was charged.
    while (READ_ONCE(p->exit_state) != EXIT_ZOMBIE || READ_ONCE(p->on_cpu))
        yield();
    KEXPECT_EQ(reap(pid), (long)pid);
    unsigned long rtime = nsecs_to_jiffies(p->se.sum_exec_runtime);
    unsigned long du = psig->cutime - cutime, ds = psig->cstime - cstime;
    KEXPECT_EQ(du + ds, rtime, "user %lu + system %lu", du, ds);
    KEXPECT(du >= ds, "the user ticks dominate: %lu, %lu", du, ds);
    KEXPECT(rtime >= 4 && rtime < 1000, "%lu", rtime);
    put_task_struct(p);
}
