// Tickless idle on the secondary CPUs: a timer-wheel timeout armed by a
// thread on another CPU, which then idles with its tick stopped, still
// wakes the thread. Run with several CPUs, after the switch to a clock
// source that allows one-shot ticks.
#include "tick-sched.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>

namespace {

struct sleeper {
    int started;
    int rounds_done;
};

int sleeper_fn(void *p)
{
    auto *s = (sleeper *)p;
    WRITE_ONCE(s->started, 1);
    for (int i = 0; i < 5; i++) {
        msleep(2);
        WRITE_ONCE(s->rounds_done, i + 1);
    }
    return wait_for_stop();
}

struct timer_regs {
    u32 lvtt, tmict, tmcct, tpr, isr7, irr7, isr6;
};

void read_timer_regs(void *p)
{
    auto *r = (timer_regs *)p;
    r->lvtt = apic_read(APIC_LVTT);
    r->tmict = apic_read(APIC_TMICT);
    r->tmcct = apic_read(APIC_TMCCT);
    r->tpr = apic_read(APIC_TASKPRI);
    r->isr7 = apic_read(APIC_ISR + 0x70);
    r->isr6 = apic_read(APIC_ISR + 0x60);
    r->irr7 = apic_read(APIC_IRR + 0x70);
}

} // namespace

KTEST(tick_sched_smp, timeouts_wake_threads_on_idle_secondary_cpus)
{
    // The CPUs leave periodic ticks once the clock source allows one-shot
    // ones; wait for that switch (the refined calibration's) first.
    for (int i = 0; i < 1000 && !timekeeping_valid_for_hres(); i++)
        msleep(10);
    msleep(100);
    while (jiffies - INITIAL_JIFFIES < 4 * HZ)
        msleep(50);
    int here = raw_smp_processor_id();
    static sleeper s[NR_CPUS];
    static struct task_struct *t[NR_CPUS];
    int cpu;
    for_each_online_cpu(cpu) {
        t[cpu] = nullptr;
        if (cpu == here)
            continue;
        s[cpu].rounds_done = 0;
        s[cpu].started = 0;
        struct task_struct *k = kthread_create(sleeper_fn, &s[cpu], "tick_sleeper/%d", cpu);
        KASSERT(!IS_ERR(k));
        get_task_struct(k);
        kthread_bind(k, cpu);
        wake_up_process(k);
        t[cpu] = k;
    }
    // Five 2 ms sleeps take a few jiffies; allow two seconds.
    unsigned long end = jiffies + 2 * HZ;
    bool all;
    do {
        msleep(10);
        all = true;
        for_each_online_cpu(cpu)
            if (t[cpu] && READ_ONCE(s[cpu].rounds_done) < 5)
                all = false;
    } while (!all && time_before(jiffies, end));
    for_each_online_cpu(cpu) {
        if (!t[cpu])
            continue;
        // Not even started: the wake-up never reached the CPU.
        KEXPECT(READ_ONCE(s[cpu].started), "cpu %d", cpu);
        timer_regs r = {};
        smp_call_function_single(cpu, read_timer_regs, &r, 1);
        KEXPECT_EQ(READ_ONCE(s[cpu].rounds_done), 5,
                   "cpu %d lvtt %#x tmict %#x tmcct %#x tpr %#x isr[e0-ff] %#x isr[c0-df] %#x "
                   "irr[e0-ff] %#x", cpu, r.lvtt, r.tmict, r.tmcct, r.tpr, r.isr7, r.isr6, r.irr7);
        struct tick_sched *ts = tick_get_tick_sched(cpu);
        KEXPECT(ts->nohz_mode != NOHZ_MODE_INACTIVE || !tick_nohz_enabled, "cpu %d mode %d", cpu,
                (int)ts->nohz_mode);
        // A stuck sleeper is left behind rather than hang the suite.
        if (READ_ONCE(s[cpu].rounds_done) == 5)
            kthread_stop(t[cpu]);
        put_task_struct(t[cpu]);
    }
}
