// The run-queue side of the load average: folding a queue's count once per
// window and the global samples, with the idle slot and the catch-up after a
// long tickless idle; and on a machine with nothing to do, no sleeping task
// counts as load.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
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

namespace {

// The tasks that sleep off their run queue counted as load, taken with the
// other CPUs parked and interrupts off here: nobody goes to sleep or wakes
// meanwhile, so the queues' counts must add up to the tasks found.
struct load_census {
    static constexpr int MAX = 8;
    int sleepers;
    long counted;                   // the queues' uninterruptible counts summed
    struct {
        pid_t pid;
        unsigned long switches;
        char comm[TASK_COMM_LEN];
    } who[MAX];

    void take()
    {
        *this = {};
        ktest_other_cpus_parked park;
        local_irq_disable();
        struct task_struct *g, *t;
        rcu_read_lock();
        do_each_thread(g, t) {
            if (t == current || READ_ONCE(t->on_rq))
                continue;
            // One being woken has left its state; its queue learns at activation.
            bool load = READ_ONCE(t->state) == TASK_WAKING ? t->sched_contributes_to_load
                                                           : task_contributes_to_load(t);
            if (!load)
                continue;
            if (sleepers < MAX) {
                who[sleepers].pid = t->pid;
                who[sleepers].switches = t->nvcsw + t->nivcsw;
                memcpy(who[sleepers].comm, t->comm, TASK_COMM_LEN);
            }
            sleepers++;
        } while_each_thread(g, t);
        rcu_read_unlock();
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            counted += (long)cpu_rq(cpu)->nr_uninterruptible;
        local_irq_enable();
    }

    // Whether this census saw the task asleep without a switch since.
    bool has(pid_t pid, unsigned long switches) const
    {
        for (int i = 0; i < min(sleepers, MAX); i++)
            if (who[i].pid == pid && who[i].switches == switches)
                return true;
        return false;
    }
};

struct d_sleeper {
    volatile bool release;
};

int sleep_uninterruptibly(void *arg)
{
    auto *s = static_cast<d_sleeper *>(arg);
    set_current_state(TASK_UNINTERRUPTIBLE);
    while (!s->release) {
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return wait_for_stop();
}

} // namespace

KTEST(sched_loadavg, an_idle_machine_has_no_task_counted_as_load)
{
    static load_census before, after;
    // The census sees a task that does sleep uninterruptibly, and the
    // queues count it.
    static d_sleeper sleeper;
    sleeper = {};
    struct task_struct *t = kthread_run(sleep_uninterruptibly, &sleeper, "ktload_d");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    before.take();
    KEXPECT(before.has(t->pid, t->nvcsw + t->nivcsw), "a task in D is not found");
    KEXPECT_EQ(before.counted, (long)before.sleepers, "queues' count against the tasks in D");
    sleeper.release = true;
    wake_up_process(t);
    kthread_stop(t);

    // Work that start-up and earlier cases deferred ends; what then still
    // sleeps uninterruptibly without having run waits for work that is not
    // coming, and an idle thread must not count as load.
    before.take();
    rcu_barrier();
    flush_scheduled_work();
    after.take();
    KEXPECT_EQ(after.counted, (long)after.sleepers, "queues' count against the tasks in D");
    for (int i = 0; i < min(after.sleepers, load_census::MAX); i++)
        KEXPECT(!before.has(after.who[i].pid, after.who[i].switches),
                "%s (pid %d) idles in uninterruptible sleep", after.who[i].comm,
                after.who[i].pid);
}

// The real-time average ages by halves of the window, however long ago the
// last ageing was; a window of 0 ms (which the tunable takes) keeps nothing
// instead of stepping by 0 forever.
KTEST(sched_loadavg, real_time_average_ages_also_with_a_zero_window)
{
    auto *rq = (struct rq *)kzalloc(sizeof(struct rq), GFP_KERNEL);
    KASSERT(rq);
    const unsigned int saved = sysctl_sched_time_avg;
    static const struct {
        unsigned int window_ms;
        u64 clock, age_stamp, rt_avg;
        u64 want_age_stamp, want_rt_avg;
    } cases[] = {
        // 1.2 s past with a 500 ms half window: two halvings.
        { 1000, 1200000000ULL, 0, 4000, 1000000000ULL, 1000 },
        { 1000, 400000000ULL, 0, 4000, 0, 4000 },
        { 0, 1200000000ULL, 0, 4000, 1200000000ULL, 0 },
        { 0, 5, 5, 4000, 5, 0 },
        // Exactly two halves past: one halving, the stamp a half behind.
        { 1000, 1000000000ULL, 0, 4000, 500000000ULL, 2000 },
        { 1000, 1000000001ULL, 0, 4000, 1000000000ULL, 1000 },
        // A queue idle for weeks with a 1 ms window: every halving at once.
        { 1, (1ULL << 62) + 7, 7, 4000, 7 + ((1ULL << 62) - 1) / 500000 * 500000, 0 },
        // Sixty-three halves keep a large average's top bit.
        { 1000, 64 * 500000000ULL, 0, 1ULL << 63, 63 * 500000000ULL, 1 },
    };
    for (const auto &c : cases) {
        rq->clock = c.clock;
        rq->age_stamp = c.age_stamp;
        rq->rt_avg = c.rt_avg;
        WRITE_ONCE(sysctl_sched_time_avg, c.window_ms);
        sched_avg_update(rq);
        KEXPECT_EQ(rq->age_stamp, c.want_age_stamp, "window %u", c.window_ms);
        KEXPECT_EQ(rq->rt_avg, c.want_rt_avg, "window %u", c.window_ms);
    }
    WRITE_ONCE(sysctl_sched_time_avg, saved);
    kfree(rq);
}
