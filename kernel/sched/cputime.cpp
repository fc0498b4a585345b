// CPU-time accounting. Each tick charges the interrupted task's user or
// system time (or this CPU's idle time) one jiffy and counts it per CPU by
// kind; when user space asks, the tick counts are scaled to the precise
// runtime the scheduling classes keep in nanoseconds.
#include <tovra/tsacct_kern.h>
#include "sched.h"
#include "cputimer.h"
#include <tovra/kernel_stat.h>
#include <tovra/export.h>
#include <tovra/math64.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/sched/signal.h>
#include <tovra/time.h>
#include <x86/paravirt.h>

extern "C" {

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
EXPORT_SYMBOL(kernel_cpustat);

// Only this CPU's tick writes its counts: no lock.
static void cpustat_add(enum cpu_usage_stat index, unsigned long cputime)
{
    __this_cpu_ptr(&kernel_cpustat)->cpustat[index] += cputime;
}

// The system's count and the task's CPU-accounting groups'.
static void task_group_account_field(struct task_struct *p, enum cpu_usage_stat index,
                                     unsigned long cputime)
{
    cpustat_add(index, cputime);
    cpuacct_account_field(p, index, cputime);
}

void __account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
    if (struct thread_group_cputimer *t = cputimer_running(tsk)) {
        raw_spin_guard g(&t->lock);
        t->cputime.sum_exec_runtime += ns;
    }
}

void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled)
{
    p->utime += cputime;
    p->utimescaled += cputime_scaled;
    account_group_user_time(p, cputime);
    task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
    acct_account_cputime(p);
}
EXPORT_SYMBOL(account_user_time);

// A tick that interrupted a virtual CPU's guest code.
static void account_guest_time(struct task_struct *p, unsigned long cputime,
                               unsigned long cputime_scaled)
{
    p->utime += cputime;
    p->utimescaled += cputime_scaled;
    account_group_user_time(p, cputime);
    p->gtime += cputime;
    if (task_nice(p) > 0) {
        cpustat_add(CPUTIME_NICE, cputime);
        cpustat_add(CPUTIME_GUEST_NICE, cputime);
    } else {
        cpustat_add(CPUTIME_USER, cputime);
        cpustat_add(CPUTIME_GUEST, cputime);
    }
}

static void __account_system_time(struct task_struct *p, unsigned long cputime,
                                  unsigned long cputime_scaled, enum cpu_usage_stat index)
{
    p->stime += cputime;
    p->stimescaled += cputime_scaled;
    account_group_system_time(p, cputime);
    task_group_account_field(p, index, cputime);
    acct_account_cputime(p);
}

void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled)
{
    if ((p->flags & PF_VCPU) && irq_count() == (unsigned)hardirq_offset) {
        account_guest_time(p, cputime, cputime_scaled);
        return;
    }
    enum cpu_usage_stat index;
    if (hardirq_count() != (unsigned)hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    __account_system_time(p, cputime, cputime_scaled, index);
}
EXPORT_SYMBOL(account_system_time);

void account_steal_time(unsigned long cputime)
{
    cpustat_add(CPUTIME_STEAL, cputime);
}
EXPORT_SYMBOL(account_steal_time);

void account_idle_time(unsigned long cputime)
{
    if (atomic_read(&this_rq()->nr_iowait) > 0)
        cpustat_add(CPUTIME_IOWAIT, cputime);
    else
        cpustat_add(CPUTIME_IDLE, cputime);
}
EXPORT_SYMBOL(account_idle_time);

void account_steal_ticks(unsigned long ticks)
{
    account_steal_time(ticks);
}

void account_idle_ticks(unsigned long ticks)
{
    account_idle_time(ticks);
}

// Whole ticks a hypervisor stole from this CPU since the last look, charged
// as steal time; the remainder waits for the next tick. A steal clock that
// went backwards (the host's area was set up again, or the host is wrong)
// charges nothing and is followed from its new value.
static unsigned long steal_account_process_tick(void)
{
    if (!static_key_false(&paravirt_steal_enabled))
        return 0;
    struct rq *rq = this_rq();
    u64 steal = paravirt_steal_clock(smp_processor_id());
    if ((s64)(steal - rq->prev_steal_time) < 0) {
        rq->prev_steal_time = steal;
        return 0;
    }
    u64 rest;
    u64 ticks = div64_u64_rem(steal - rq->prev_steal_time, TICK_NSEC, &rest);
    if (!ticks)
        return 0;
    rq->prev_steal_time += ticks * TICK_NSEC;
    account_steal_time((unsigned long)ticks);
    return (unsigned long)ticks;
}

// A tick the hypervisor stole is not charged to the task as well.
void account_process_tick(struct task_struct *p, int user_tick)
{
    if (steal_account_process_tick())
        return;
    if (user_tick)
        account_user_time(p, 1, 1);
    else if (p == this_rq()->idle && irq_count() == HARDIRQ_OFFSET)
        account_idle_time(1);
    else
        account_system_time(p, HARDIRQ_OFFSET, 1, 1);
}

// A thread's charged runtime, read whole (64 bits) under its run-queue lock.
static u64 charged_runtime(struct task_struct *t)
{
    task_rq_guard g(t);
    return t->se.sum_exec_runtime;
}

static void group_cputime_sum(struct task_struct *tsk, struct task_cputime *times, bool pending)
{
    struct signal_struct *sig = tsk->signal;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;

    rcu_read_lock();
    // An unhashed task's thread list is no longer walked safely.
    if (pid_alive(tsk)) {
        struct task_struct *t = tsk;
        do {
            times->utime += t->utime;
            times->stime += t->stime;
            times->sum_exec_runtime += pending ? task_sched_runtime(t) : charged_runtime(t);
        } while_each_thread(tsk, t);
    }
    rcu_read_unlock();
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
    group_cputime_sum(tsk, times, true);
}

void thread_group_cputime_charged(struct task_struct *tsk, struct task_cputime *times)
{
    group_cputime_sum(tsk, times, false);
}

unsigned long scale_stime(u32 stime, u32 rtime, u32 total)
{
    // stime <= total, so the quotient fits.
    return (unsigned long)div_u64((u64)stime * rtime, total);
}

// Raises a reported field from old to val, unless another reader raised it
// further meanwhile: readers of one task or thread group do not exclude
// each other, and a plain store of a split worked out from an older report
// would take back a larger one stored in between.
static void cputime_advance(unsigned long *prev, unsigned long old, unsigned long val)
{
    while (val > old) {
        unsigned long seen = cmpxchg(prev, old, val);
        if (seen == old)
            break;
        old = seen;
    }
}

// Splits the precise runtime in the ratio of the tick counts, and never
// reports less than before in either field.
static void cputime_adjust(const struct task_cputime *curr, unsigned long *prev_utime,
                           unsigned long *prev_stime, unsigned long *ut, unsigned long *st)
{
    unsigned long rtime = nsecs_to_jiffies(curr->sum_exec_runtime);
    unsigned long prev_u = READ_ONCE(*prev_utime), prev_s = READ_ONCE(*prev_stime);
    // A larger rtime reported earlier (by a racing reader): keep it.
    if (prev_s + prev_u >= rtime)
        goto out;
    {
        unsigned long utime = curr->utime, stime = curr->stime;
        if (utime == 0) {
            stime = rtime;
        } else if (stime == 0) {
            utime = rtime;
        } else {
            // A thread group's counts may add up past 32 bits: the wrapped
            // sum would make stime exceed rtime and utime wrap below zero,
            // kept for good as the largest value reported. Halving both
            // keeps their ratio and brings the sum back into range.
            if (stime + utime < stime) {
                stime >>= 1;
                utime >>= 1;
            }
            u32 total = (u32)(stime + utime);
            stime = scale_stime((u32)stime, (u32)rtime, total);
            utime = rtime - stime;
        }
        sched_detail::test_pause(sched_detail::cputime_adjust_pause);
        cputime_advance(prev_utime, prev_u, utime);
        cputime_advance(prev_stime, prev_s, stime);
    }
out:
    *ut = READ_ONCE(*prev_utime);
    *st = READ_ONCE(*prev_stime);
}

void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    sched_detail::test_pause(sched_detail::cputime_read_pause);
    // Its CPU stores the 64-bit runtime in two halves: a carry caught
    // half-way would report 4 s too much, and stand as the largest report.
    struct task_cputime cputime = { p->utime, p->stime, charged_runtime(p) };
    cputime_adjust(&cputime, &p->prev_cputime.utime, &p->prev_cputime.stime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    struct task_cputime cputime;
    thread_group_cputime(p, &cputime);
    struct signal_struct *sig = p->signal;
    cputime_adjust(&cputime, &sig->prev_cputime.utime, &sig->prev_cputime.stime, ut, st);
}

} // extern "C"

sched_detail::pause_point sched_detail::cputime_adjust_pause;
sched_detail::pause_point sched_detail::cputime_read_pause;
