#pragma once
// The CPU priority map of a root domain: for every CPU the level of what it
// runs, so that the real-time class finds, without taking other CPUs' run
// queue locks, the CPUs on which a task would run at once.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>

// Levels from least to most urgent: idle, fair, then real-time priority 99
// (level 2) up to priority 0 (level 101).
#define CPUPRI_NR_PRIORITIES 102
#define CPUPRI_INVALID       (-1)
#define CPUPRI_IDLE          0
#define CPUPRI_NORMAL        1

// Kernel priority numbers the map converts (MAX_RT_PRIO and MAX_PRIO of
// the scheduler); the map itself is portable and does not see tasks.
#define CPUPRI_MAX_RT_PRIO   100
#define CPUPRI_IDLE_PRIO     140

struct task_struct;

struct cpupri_vec {
    atomic_t count;          // CPUs at this level; raised after the bit is set
    struct cpumask mask;     // the CPUs at this level
};

// No lock: each CPU's entry is written only by the owner of that CPU's run
// queue (under its raw lock); any CPU reads.
struct cpupri {
    struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int cpu_to_pri[NR_CPUS];   // a CPU's level, CPUPRI_INVALID when not in the map
};

extern "C" {
// The level of kernel priority number prio: CPUPRI_INVALID for -1,
// CPUPRI_NR_PRIORITIES (no level) for numbers outside 0..140.
int convert_prio(int prio);
// Nonzero when a CPU of p's allowed CPUs (cpus_allowed as stored, not
// narrowed by a migrate-disabled section) runs at a lower level than p's
// priority; then lowest_mask (if given) holds the allowed CPUs of the lowest
// such level. May return a CPU that has just changed level: callers
// re-check under the run queue locks. Never sleeps, takes no lock.
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
// Moves cpu to the level of priority newpri (-1 takes it out of the map).
// Called by the owner of cpu's run queue with its lock held.
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
}

namespace cpupri_search {
// cpupri_find for a priority and a mask of allowed CPUs.
int by_prio(struct cpupri *cp, int prio, const struct cpumask *cpus_allowed,
            struct cpumask *lowest_mask);
} // namespace cpupri_search
