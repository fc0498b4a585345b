#pragma once
// Fixtures of the cross-CPU suites (smp_call, stop_machine, cpu_hotplug):
// the calling task pinned to one CPU, and busy threads on chosen CPUs whose
// counters show whether those CPUs ran anything else.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/atomic.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/timer.h>
#include <tovra/printk.h>
#include <x86/hardirq.h>

namespace cpu_ktest {

// True when at least n CPUs run; else says why the case has nothing to do.
inline bool cpus_online(unsigned int n, const char *what)
{
    if (num_online_cpus() >= n)
        return true;
    printk(KERN_INFO "%s: %u CPUs online, the case needs %u\n", what, num_online_cpus(), n);
    return false;
}

// A possible CPU that is not online, or -1.
inline int offline_possible_cpu(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            return cpu;
    }
    return -1;
}

// For one scope the calling task runs only on `cpu`.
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

template <typename F> bool wait_for(F cond)
{
    return sleep_until(cond, 10);
}

// One busy fair thread per CPU of a mask, each advancing its own counter
// while its CPU lets it run.
struct spinners {
    atomic_t count[NR_CPUS];
    struct task_struct *task[NR_CPUS];
    volatile bool stop;
};

inline int spinner_fn(void *arg)
{
    auto *s = (spinners *)arg;
    int cpu = smp_processor_id();
    while (!s->stop) {
        atomic_inc(&s->count[cpu]);
        cpu_relax();
        cond_resched();
    }
    return wait_for_stop();
}

// Starts the threads; false if one could not be created.
inline bool start_spinners(spinners *s, const struct cpumask *cpus)
{
    *s = {};
    int cpu;
    for_each_cpu(cpu, cpus) {
        struct task_struct *t = kthread_create(spinner_fn, s, "spin%d", cpu);
        if (IS_ERR(t))
            return false;
        kthread_bind(t, cpu);
        get_task_struct(t);
        s->task[cpu] = t;
        wake_up_process(t);
    }
    // Each has run once: its counter moves.
    for_each_cpu(cpu, cpus) {
        if (!wait_for([&] { return atomic_read(&s->count[cpu]) > 0; }))
            return false;
    }
    return true;
}

inline void stop_spinners(spinners *s)
{
    s->stop = true;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (s->task[cpu]) {
            kthread_stop(s->task[cpu]);
            put_task_struct(s->task[cpu]);
            s->task[cpu] = nullptr;
        }
    }
}

// The local timer interrupts each CPU has taken.
inline unsigned int timer_irqs(int cpu)
{
    return READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
}

} // namespace cpu_ktest
