// The run-queue side of the load average and of the CPU load indices: each
// CPU folds its count of runnable and uninterruptible tasks in once per
// sample window, idle CPUs through a two-slot accumulator, and the CPU that
// keeps time takes the global sample (the arithmetic is in loadavg.cpp).
#include "sched.h"
#include <tovra/export.h>
#include <tovra/smp.h>
#include <tovra/math64.h>

extern "C" {

// When the next global sample is due (jiffies).
unsigned long calc_load_update;
// The sum of every CPU's folded contribution.
atomic_long_t calc_load_tasks;
// What idle CPUs folded, by the low bit of calc_load_idx.
atomic_long_t calc_load_idle[2];
int calc_load_idx;

long calc_load_fold_active(struct rq *rq)
{
    long nr_active = (long)rq->nr_running + (long)rq->nr_uninterruptible;
    long delta = nr_active - rq->calc_load_active;
    rq->calc_load_active = nr_active;
    return delta;
}

// The slot an idle CPU adds to: once the sample window has opened, its
// delta belongs to the next sample, which reads the other slot.
static int calc_load_write_idx(void)
{
    int idx = READ_ONCE(calc_load_idx);
    smp_rmb();    // pairs with the barrier before the index flips
    if (!time_before(jiffies, READ_ONCE(calc_load_update)))
        idx++;
    return idx & 1;
}

void calc_load_enter_idle(void)
{
    long delta = calc_load_fold_active(this_rq());
    if (delta)
        atomic_long_add(delta, &calc_load_idle[calc_load_write_idx()]);
}

void calc_load_exit_idle(void)
{
    struct rq *rq = this_rq();
    if (time_before(jiffies, rq->calc_load_update))
        return;
    // This CPU's part of the open window already went through the idle slot.
    rq->calc_load_update = READ_ONCE(calc_load_update);
    if (time_before(jiffies, rq->calc_load_update + LOADAVG_GRACE))
        rq->calc_load_update += LOADAVG_INTERVAL;
}

void calc_global_load(unsigned long ticks)
{
    (void)ticks;
    unsigned long samples = loadavg::samples_due(jiffies, calc_load_update);
    if (!samples)
        return;
    long idle = atomic_xchg(&calc_load_idle[calc_load_idx & 1], 0);
    if (idle)
        atomic_long_add(idle, &calc_load_tasks);
    loadavg::update(avenrun, loadavg::active(atomic_long_read(&calc_load_tasks)), samples);
    WRITE_ONCE(calc_load_update, calc_load_update + samples * LOADAVG_INTERVAL);
    smp_wmb();    // a CPU that sees the new index also sees the new time
    WRITE_ONCE(calc_load_idx, calc_load_idx + 1);
}

// Queue lock held.
static void __update_cpu_load(struct rq *rq, unsigned long this_load, unsigned long pending)
{
    rq->nr_load_updates++;
    cpu_load::update(rq->cpu_load, this_load, pending);
    sched_avg_update(rq);
}

// The tick's update. Queue lock held.
void update_cpu_load_active(struct rq *rq)
{
    rq->last_load_update_tick = jiffies;
    __update_cpu_load(rq, rq->cfs.runnable_load_avg, 1);
    if (time_before(jiffies, rq->calc_load_update))
        return;
    if (long delta = calc_load_fold_active(rq))
        atomic_long_add(delta, &calc_load_tasks);
    rq->calc_load_update += LOADAVG_INTERVAL;
}

// An idle CPU catching up on the ticks it missed. Queue lock held.
void update_idle_cpu_load(struct rq *rq)
{
    unsigned long curr_jiffies = READ_ONCE(jiffies);
    if (rq->cfs.runnable_load_avg || rq->last_load_update_tick == curr_jiffies)
        return;
    unsigned long pending = curr_jiffies - rq->last_load_update_tick;
    rq->last_load_update_tick = curr_jiffies;
    __update_cpu_load(rq, 0, pending);
}

void update_cpu_load_nohz(void)
{
    struct rq *rq = this_rq();
    unsigned long curr_jiffies = READ_ONCE(jiffies);
    if (curr_jiffies == rq->last_load_update_tick)
        return;
    raw_spin_guard g(&rq->lock);
    unsigned long pending = curr_jiffies - rq->last_load_update_tick;
    if (pending) {
        rq->last_load_update_tick = curr_jiffies;
        // The CPU was idle: its load was 0 all along.
        __update_cpu_load(rq, 0, pending);
    }
}

unsigned long this_cpu_load(void)
{
    return this_rq()->cpu_load[0];
}

void sched_avg_update(struct rq *rq)
{
    s64 period = (s64)sysctl_sched_time_avg * (1000000 / 2);
    // A window of 0 ms (the tunable allows it) keeps no history: stepping
    // by 0 would never catch up with the clock.
    if (!period) {
        rq->age_stamp = rq->clock;
        rq->rt_avg = 0;
        return;
    }
    s64 delta = (s64)(rq->clock - rq->age_stamp);
    if (delta <= period)
        return;
    // All the periods passed in one step: a CPU idle for hours, with a
    // window of a millisecond, would otherwise halve billions of times
    // under its queue lock.
    u64 periods = div64_u64((u64)delta - 1, (u64)period);
    rq->age_stamp += periods * (u64)period;
    rq->rt_avg = periods < 64 ? rq->rt_avg >> periods : 0;
}

} // extern "C"
