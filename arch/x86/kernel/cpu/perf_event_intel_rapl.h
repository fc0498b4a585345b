#pragma once
// The energy PMU "power": its per-CPU state and the entry points the
// start-up, the hot-plug chain and the tests call.
#include <tovra/hrtimer_types.h>
#include <tovra/list.h>
#include <tovra/notifier.h>
#include <tovra/perf_event.h>
#include <tovra/spinlock_types.h>

struct rapl_pmu {
    // Raw: taken by the PMU operations with interrupts off and by the timer.
    raw_spinlock_t lock;
    int hw_unit;                // the counters count 2^-hw_unit Joule
    int n_active;
    struct list_head active_list;
    struct pmu *pmu;
    ktime_t timer_interval;
    struct hrtimer hrtimer;
};

extern "C" {
extern struct pmu rapl_pmu_class;
extern struct cpumask rapl_cpu_mask;
extern int rapl_cntr_mask;
DECLARE_PER_CPU(struct rapl_pmu *, rapl_pmu);

int rapl_pmu_init(void);
int rapl_cpu_notifier(struct notifier_block *nb, unsigned long action, void *hcpu);
// Unregisters the PMU and the notifier and frees every CPU's state, so a
// test can start the driver again as another model.
void rapl_pmu_exit(void);
}
