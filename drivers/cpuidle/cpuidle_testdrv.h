#pragma once
// An idle driver of the test and benchmark images: a real halt, and a halt
// that stops the local timer (the broadcast timer must end it), counted per
// CPU. No emulator offers idle states of its own.
#include <tovra/atomic.h>
#include <tovra/cpuidle.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/tick.h>
#include <tovra/clockchips.h>
#include <x86/irqflags.h>
#include <x86/smp.h>

namespace cpuidle_test {

enum : int { POLL = 0, HALT = 1, STOP = 2, FAIL = 3 };

struct cpu_counts {
    atomic_t halts;
    atomic_t stops;
    atomic_t stops_outside_broadcast;   // the local timer not handed to the broadcast
    atomic_t parked;
};
inline struct cpu_counts counts[NR_CPUS];

// Interrupts off on entry: a pending interrupt is taken only once the halt
// has begun, and ends it.
inline int halt_enter(struct cpuidle_device *dev, struct cpuidle_driver *, int index)
{
    atomic_inc(&counts[dev->cpu].halts);
    arch_safe_halt();
    return index;
}

inline int stop_enter(struct cpuidle_device *dev, struct cpuidle_driver *, int index)
{
    atomic_inc(&counts[dev->cpu].stops);
    // Counted apart from stops: comparing two counters read one after the
    // other would race with an entry in progress.
    if (!cpumask_test_cpu((int)dev->cpu, tick_get_broadcast_oneshot_mask()))
        atomic_inc(&counts[dev->cpu].stops_outside_broadcast);
    arch_safe_halt();
    return index;
}

inline int fail_enter(struct cpuidle_device *, struct cpuidle_driver *, int)
{
    return -EIO;
}

// An offlined CPU halts here until it is started again.
inline int park_enter_dead(struct cpuidle_device *dev, int)
{
    atomic_inc(&counts[dev->cpu].parked);
    hlt_play_dead();
    return -ENODEV;
}

inline void set_state(struct cpuidle_state *s, const char *name, const char *desc,
                      unsigned int flags, unsigned int latency, unsigned int residency,
                      int (*enter)(struct cpuidle_device *, struct cpuidle_driver *, int))
{
    memset(s, 0, sizeof(*s));
    strlcpy(s->name, name, sizeof(s->name));
    strlcpy(s->desc, desc, sizeof(s->desc));
    s->flags = flags;
    s->exit_latency = latency;
    s->target_residency = residency;
    s->power_usage = 100;
    s->enter = enter;
}

// The driver "ktest_idle" over the online CPUs; with_fail adds a state that
// only a test governor picks (it is disabled for the others).
inline void fill_driver(struct cpuidle_driver *drv, struct cpumask *mask, bool with_fail)
{
    memset(drv, 0, sizeof(*drv));
    drv->name = "ktest_idle";
    set_state(&drv->states[HALT], "HALT", "ktest sti;hlt", CPUIDLE_FLAG_TIME_VALID, 1, 1,
              halt_enter);
    set_state(&drv->states[STOP], "STOP", "ktest hlt, timer stopped",
              CPUIDLE_FLAG_TIME_VALID | CPUIDLE_FLAG_TIMER_STOP, 20, 40, stop_enter);
    drv->states[STOP].enter_dead = park_enter_dead;
    drv->state_count = 3;
    if (with_fail) {
        set_state(&drv->states[FAIL], "FAIL", "ktest failing entry", 0, 1, 1, fail_enter);
        drv->states[FAIL].disabled = true;
        drv->state_count = 4;
    }
    cpumask_copy(mask, cpu_online_mask);
    drv->cpumask = mask;
}

} // namespace cpuidle_test
