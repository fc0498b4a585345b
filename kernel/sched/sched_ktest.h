#pragma once
// What the scheduler's in-kernel suites share.
#include "sched.h"
#include <tovra/smp.h>
#include <tovra/ktest_threads.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/kernel.h>
#include "../ktest/kernel_sysctl.h"

namespace sched_ktest {

// Sets the global real-time bandwidth through its files, which give every
// CPU a fresh share of it (setting one CPU's share alone would drop what it
// had lent or borrowed), and starts a fresh period for this CPU one period
// from now. The two files are written in the order that keeps the run time
// within the period.
inline void set_rt_bandwidth(u64 period, u64 runtime)
{
    struct hrtimer *timer = &def_rt_bandwidth.rt_period_timer;
    hrtimer_cancel(timer);
    hrtimer_set_expires(timer, hrtimer_cb_get_time(timer));
    char period_us[24], runtime_us[24];
    snprintf(period_us, sizeof(period_us), "%llu", (unsigned long long)(period / 1000));
    if (runtime == RUNTIME_INF)
        snprintf(runtime_us, sizeof(runtime_us), "-1");
    else
        snprintf(runtime_us, sizeof(runtime_us), "%llu", (unsigned long long)(runtime / 1000));
    bool runtime_first = runtime == RUNTIME_INF || runtime <= def_rt_bandwidth.rt_period;
    const char *files[2] = { "sched_rt_period_us", "sched_rt_runtime_us" };
    const char *texts[2] = { period_us, runtime_us };
    for (int i = 0; i < 2; i++) {
        int f = runtime_first ? 1 - i : i;
        int ret = ktest_sysctl::write(files[f], texts[f]);
        WARN(ret < 0, "%s: %s refused (%d)\n", files[f], texts[f], ret);
    }
    struct rt_rq *rt_rq = &this_rq()->rt;
    raw_spin_guard_irqsave g(&def_rt_bandwidth.rt_runtime_lock);
    raw_spin_guard q(&rt_rq->rt_runtime_lock);
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
}

// For one scope the real-time tasks of a case run as long as they need: a
// case whose threads take turns for most of a second must not find the
// bandwidth of the period spent by the case before it.
class rt_limit_lifted {
public:
    rt_limit_lifted() : period_(def_rt_bandwidth.rt_period), runtime_(def_rt_bandwidth.rt_runtime)
    {
        set_rt_bandwidth(period_, RUNTIME_INF);
    }
    ~rt_limit_lifted() { set_rt_bandwidth(period_, runtime_); }
    rt_limit_lifted(const rt_limit_lifted &) = delete;
    rt_limit_lifted &operator=(const rt_limit_lifted &) = delete;

private:
    u64 period_, runtime_;
};

// For one scope a case written for one CPU runs on one: the calling task is
// pinned to the CPU it is on, and pin() binds a thread it starts there (call
// it before the thread first runs).
class on_one_cpu {
public:
    on_one_cpu() : saved_(current->cpus_allowed)
    {
        cpu_ = raw_smp_processor_id();
        set_cpus_allowed_ptr(current, cpumask_of(cpu_));
        cpu_ = raw_smp_processor_id();
    }
    ~on_one_cpu() { set_cpus_allowed_ptr(current, &saved_); }
    on_one_cpu(const on_one_cpu &) = delete;
    on_one_cpu &operator=(const on_one_cpu &) = delete;
    int cpu() const { return cpu_; }
    void pin(struct task_struct *t) const { set_cpus_allowed_ptr(t, cpumask_of(cpu_)); }

private:
    struct cpumask saved_;
    int cpu_;
};

// For one scope CPUs lend each other no real-time run time: a case about
// one CPU's limit must not borrow from the others.
class rt_runtime_not_shared {
public:
    rt_runtime_not_shared() : saved_(sysctl_sched_features)
    {
        sched_feat_apply(saved_ & ~(1U << __SCHED_FEAT_RT_RUNTIME_SHARE));
    }
    ~rt_runtime_not_shared() { sched_feat_apply(saved_); }
    rt_runtime_not_shared(const rt_runtime_not_shared &) = delete;
    rt_runtime_not_shared &operator=(const rt_runtime_not_shared &) = delete;

private:
    unsigned int saved_;
};

// A group below the root, online; taken down again at scope end (its tasks
// must have left it).
class test_group {
public:
    explicit test_group(struct task_group *parent = &root_task_group)
    {
        tg_ = sched_create_group(parent);
        if (!IS_ERR(tg_))
            sched_online_group(tg_, parent);
    }
    ~test_group()
    {
        if (IS_ERR(tg_))
            return;
        sched_offline_group(tg_);
        sched_destroy_group(tg_);
    }
    test_group(const test_group &) = delete;
    test_group &operator=(const test_group &) = delete;
    struct task_group *get() const { return tg_; }
    bool ok() const { return !IS_ERR(tg_); }

private:
    struct task_group *tg_;
};

template <typename F> bool wait_for(F cond)
{
    return sleep_until(cond, 5);
}

// A thread that spins until told to stop, noting the CPU it last ran on.
struct spinner {
    struct task_struct *task;
    volatile int cpu = -1;
    volatile int stop;
    volatile int md_enter, md_exit;    // migrate_disable section on request
};

inline int spin_fn(void *data)
{
    auto *s = static_cast<spinner *>(data);
    bool md = false;
    while (!READ_ONCE(s->stop)) {
        if (READ_ONCE(s->md_enter) && !md && !READ_ONCE(s->md_exit)) {
            migrate_disable();
            md = true;
        }
        if (md && READ_ONCE(s->md_exit)) {
            migrate_enable();
            md = false;
        }
        s->cpu = raw_smp_processor_id();
        cpu_relax();
    }
    if (md)
        migrate_enable();
    return locking_ktest::wait_for_stop();
}

// A thread that notes the CPU of every wake-up and sleeps again.
struct recorder {
    struct task_struct *task;
    volatile int cpu = -1;
    atomic_t wakes;
};

inline int record_fn(void *data)
{
    auto *r = static_cast<recorder *>(data);
    for (;;) {
        r->cpu = raw_smp_processor_id();
        atomic_inc(&r->wakes);
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

} // namespace sched_ktest
