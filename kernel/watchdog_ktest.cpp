// The soft-lockup detector with a one-second threshold (two for the soft
// report): a CPU held with preemption off is reported once, however long it
// stays held; touching the detector keeps it quiet; the threshold setting
// starts and stops the per-CPU threads.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/watchdog.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include "ktest/kernel_sysctl.h"

DECLARE_PER_CPU(bool, soft_watchdog_warn);
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts);
DECLARE_PER_CPU(struct task_struct *, softlockup_watchdog);

namespace {


// The detector's timer interrupts on `cpu` so far.
unsigned long samples(unsigned int cpu)
{
    return READ_ONCE(per_cpu(hrtimer_interrupts, cpu));
}

// Until the timer of `cpu` fired once more: armed with the new period
// (restarted at once, or by its thread's first run after a start).
bool next_sample(unsigned int cpu)
{
    const unsigned long seen = samples(cpu);
    return sleep_until([&] { return samples(cpu) != seen; }, 60);
}

// Until the timer of every online CPU fired `n` times more. The CPUs are
// waited for together: one after the other, each could take a whole
// sample period of its own while the others' CPUs are kept busy.
bool next_samples_everywhere(unsigned long n)
{
    unsigned long seen[NR_CPUS];
    unsigned int cpu;
    for_each_online_cpu(cpu)
        seen[cpu] = samples(cpu);
    return sleep_until([&] {
        unsigned int c;
        for_each_online_cpu(c)
            if (samples(c) - seen[c] < n)
                return false;
        return true;
    }, 60);
}

// For the case's lifetime: the caller stays on its CPU, the threshold is
// one second (the default comes back after), and the timer runs with it.
struct short_threshold_here {
    unsigned int cpu;
    bool ready;
    short_threshold_here()
    {
        migrate_disable();
        cpu = smp_processor_id();
        ready = ktest_sysctl::write("watchdog_thresh", "1") == 0 && next_sample(cpu);
    }
    ~short_threshold_here()
    {
        ktest_sysctl::write("watchdog_thresh", "10");
        migrate_enable();
    }
};

int count(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, what)); p++)
        n++;
    return n;
}

} // namespace

KTEST(watchdog, held_cpu_is_reported_once)
{
    short_threshold_here here;
    const unsigned int cpu = here.cpu;
    KASSERT(here.ready);
    ktest_console_capture cap;
    preempt_disable();
    // The report comes from this CPU's timer interrupt.
    bool reported = spin_until([&] { return READ_ONCE(per_cpu(soft_watchdog_warn, cpu)); }, 60);
    // Held for two more thresholds: still one report.
    const unsigned long seen = samples(cpu);
    bool held = spin_until([&] { return samples(cpu) - seen >= 10; }, 60);
    preempt_enable();
    KEXPECT(reported, "no soft lockup reported on CPU %u", cpu);
    KEXPECT(held, "the detector's timer stopped on CPU %u", cpu);

    // Reports of the holder only: a host that stops the virtual CPU for the
    // threshold before the hold makes the detector report whatever ran
    // (the idle task), which is right.
    const char *text = cap.finish();
    char task[40];
    snprintf(task, sizeof task, "s! [%s:%d]", current->comm, current->pid);
    KEXPECT_EQ(count(text, task), 1, "the holder %s is reported once: %s", task, text);
    char line[64];
    snprintf(line, sizeof line, "BUG: soft lockup - CPU#%u stuck for ", cpu);
    KEXPECT(count(text, line) >= 1, "%s", text);
}

KTEST(watchdog, touching_keeps_it_quiet)
{
    short_threshold_here here;
    const unsigned int cpu = here.cpu;
    KASSERT(here.ready);
    ktest_console_capture cap;
    preempt_disable();
    const unsigned long seen = samples(cpu);
    // Eight samples: more than three seconds, past the two of the threshold.
    bool held = spin_until([&] {
        touch_softlockup_watchdog();
        return samples(cpu) - seen >= 8;
    }, 60);
    bool warned = READ_ONCE(per_cpu(soft_watchdog_warn, cpu));
    preempt_enable();
    KEXPECT(held);
    KEXPECT(!warned);
    KEXPECT(!strstr(cap.finish(), "BUG: soft lockup"));
}

KTEST(watchdog, threshold_setting)
{
    const struct {
        const char *text;
        int err;
        int thresh;
        bool threads;
    } rows[] = {
        { "61", -EINVAL, 10, true },
        { "-1", -EINVAL, 10, true },
        { "0", 0, 0, false },
        { "10", 0, 10, true },
        { "60", 0, 60, true },
        { "10", 0, 10, true },
    };
    for (const auto &r : rows) {
        KEXPECT_EQ(ktest_sysctl::write("watchdog_thresh", r.text), r.err, "%s", r.text);
        KEXPECT_EQ(watchdog_thresh, r.thresh, "%s", r.text);
        unsigned int cpu;
        for_each_online_cpu(cpu)
            KEXPECT_EQ(per_cpu(softlockup_watchdog, cpu) != nullptr, r.threads, "%s cpu %u",
                       r.text, cpu);
    }
    // The enable switch stops and starts them too.
    KEXPECT_EQ(ktest_sysctl::write("watchdog", "0"), 0);
    KEXPECT(per_cpu(softlockup_watchdog, 0) == nullptr);
    KEXPECT_EQ(ktest_sysctl::write("watchdog", "2"), -EINVAL);
    KEXPECT_EQ(ktest_sysctl::write("watchdog", "1"), 0);
    KEXPECT(per_cpu(softlockup_watchdog, 0) != nullptr);
}

// Keeps its CPU from idling (waking from idle touches the detector) while
// leaving it free to schedule: the detector's thread preempts it at once.
int busy_fn(void *)
{
    while (!kthread_should_stop())
        cond_resched();
    return 0;
}

// A new threshold judges only stamps taken under it: with every CPU free to
// schedule, lowering the threshold reports nothing, however old the stamps
// the longer one left behind.
KTEST(watchdog, lowering_the_threshold_reports_nothing)
{
    struct task_struct *busy[2 * NR_CPUS];
    int n = locking_ktest::make_bound_per_cpu(busy, 2 * NR_CPUS, 2, [](int, int cpu) {
        return kthread_create(busy_fn, nullptr, "wd_busy/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(busy, n);
    // Their CPUs left idle, which touched the detector: a sample on each
    // takes a stamp again (under the short threshold's period, not the
    // default's four seconds of busy CPUs).
    KEXPECT_EQ(ktest_sysctl::write("watchdog_thresh", "1"), 0);
    KEXPECT(next_samples_everywhere(1));
    ktest_console_capture cap;
    // A sample period of 24 s: no stamp is renewed while they age past the
    // two seconds of the short threshold.
    KEXPECT_EQ(ktest_sysctl::write("watchdog_thresh", "60"), 0);
    msleep(3500);
    KEXPECT_EQ(ktest_sysctl::write("watchdog_thresh", "1"), 0);
    KEXPECT(next_samples_everywhere(2));
    KEXPECT_EQ(ktest_sysctl::write("watchdog_thresh", "10"), 0);
    for (int i = 0; i < n; i++)
        kthread_stop(busy[i]);
    const char *text = cap.finish();
    KEXPECT(!strstr(text, "BUG: soft lockup"), "%s", text);
}
