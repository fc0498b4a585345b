// The run-queue side of the load average: folding a queue's count once per
// window and the global samples, with the idle slot and the catch-up after a
// long tickless idle.
#include <tovra/ktest.h>
#include <tovra/string.h>
#include "sched.h"

namespace {

// The global load-average state, saved and restored around a case that
// drives it with its own clock.
struct loadavg_state {
    unsigned long avg[3], update, jiffies_;
    long tasks, idle[2];
    int idx;
    void save()
    {
        memcpy(avg, avenrun, sizeof(avg));
        update = calc_load_update;
        jiffies_ = jiffies;
        tasks = atomic_long_read(&calc_load_tasks);
        idle[0] = atomic_long_read(&calc_load_idle[0]);
        idle[1] = atomic_long_read(&calc_load_idle[1]);
        idx = calc_load_idx;
    }
    void restore()
    {
        memcpy(avenrun, avg, sizeof(avg));
        calc_load_update = update;
        jiffies = jiffies_;
        atomic_long_set(&calc_load_tasks, tasks);
        atomic_long_set(&calc_load_idle[0], idle[0]);
        atomic_long_set(&calc_load_idle[1], idle[1]);
        calc_load_idx = idx;
    }
};

} // namespace

KTEST(sched_loadavg, a_queue_folds_its_count_once_per_window)
{
    static struct rq rq;
    memset(&rq, 0, sizeof(rq));
    // Other CPUs fold their queues into the same globals and move jiffies.
    ktest_other_cpus_parked park;
    loadavg_state saved;
    // Interrupts off: the tick advances the jiffies these cases set.
    local_irq_disable();
    saved.save();
    rq.nr_running = 2;
    rq.nr_uninterruptible = (unsigned long)-1;    // one more woke here than slept here
    rq.cfs.runnable_load_avg = 10;
    rq.calc_load_update = jiffies;
    long before = atomic_long_read(&calc_load_tasks);
    update_cpu_load_active(&rq);
    KEXPECT_EQ(atomic_long_read(&calc_load_tasks) - before, 1, "2 running - 1 woken elsewhere");
    KEXPECT_EQ(rq.calc_load_active, 1);
    KEXPECT_EQ(rq.calc_load_update, saved.jiffies_ + LOADAVG_INTERVAL);
    KEXPECT_EQ(rq.cpu_load[0], 10u);
    KEXPECT_EQ(rq.nr_load_updates, 1u);
    KEXPECT_EQ(rq.last_load_update_tick, saved.jiffies_);
    // Within the window nothing more is folded, whatever the queue holds.
    rq.nr_running = 5;
    update_cpu_load_active(&rq);
    KEXPECT_EQ(atomic_long_read(&calc_load_tasks) - before, 1);
    // The next window folds only the change.
    jiffies = rq.calc_load_update;
    update_cpu_load_active(&rq);
    KEXPECT_EQ(atomic_long_read(&calc_load_tasks) - before, 4);
    KEXPECT_EQ(rq.calc_load_active, 4);
    saved.restore();
    local_irq_enable();
}

KTEST(sched_loadavg, samples_follow_one_runnable_task_and_catch_up_in_one_step)
{
    // Other CPUs fold their queues into the same globals and move jiffies.
    ktest_other_cpus_parked park;
    loadavg_state saved;
    // Interrupts off: the tick advances the jiffies these cases set.
    local_irq_disable();
    saved.save();
    memset(avenrun, 0, sizeof(avenrun));
    atomic_long_set(&calc_load_tasks, 1);
    atomic_long_set(&calc_load_idle[0], 0);
    atomic_long_set(&calc_load_idle[1], 0);
    calc_load_update = jiffies;

    // Not before the grace ticks have passed.
    jiffies = calc_load_update + LOADAVG_GRACE - 1;
    calc_global_load(0);
    KEXPECT_EQ(avenrun[0], 0u);

    // One minute of samples: 1 - 1/e of the way to 1.00.
    unsigned long want[3] = {};
    const unsigned long exp[3] = { LOADAVG_EXP_1, LOADAVG_EXP_5, LOADAVG_EXP_15 };
    for (int i = 0; i < 12; i++) {
        unsigned long due = calc_load_update;
        jiffies = due + LOADAVG_GRACE;
        calc_global_load(0);
        KEXPECT_EQ(calc_load_update, due + LOADAVG_INTERVAL, "sample %d", i);
        for (int j = 0; j < 3; j++)
            want[j] = loadavg::sample(want[j], exp[j], LOADAVG_ONE);
    }
    for (int j = 0; j < 3; j++)
        KEXPECT_EQ(avenrun[j], want[j], "average %d", j);
    KEXPECT(avenrun[0] > 1280 && avenrun[0] < 1310, "1-minute average %lu", avenrun[0]);

    // Ten idle minutes without a tick: every missed sample in one step, and
    // the idle slot's -1 brings the count to 0.
    atomic_long_set(&calc_load_idle[calc_load_idx & 1], -1);
    unsigned long due = calc_load_update;
    const unsigned long missed = 120;
    jiffies = due + LOADAVG_GRACE + (missed - 1) * LOADAVG_INTERVAL;
    calc_global_load(0);
    KEXPECT_EQ(atomic_long_read(&calc_load_tasks), 0);
    KEXPECT_EQ(calc_load_update, due + missed * LOADAVG_INTERVAL);
    for (int j = 0; j < 3; j++) {
        unsigned long w = loadavg::sample(want[j], exp[j], 0);
        w = loadavg::sample_n(w, exp[j], 0, missed - 1);
        KEXPECT_EQ(avenrun[j], w, "average %d", j);
    }
    KEXPECT(avenrun[0] < 10, "after ten idle minutes %lu", avenrun[0]);
    saved.restore();
    local_irq_enable();
}
