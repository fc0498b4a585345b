#pragma once
// The CPU deadline heap of a root domain: the CPUs that run deadline tasks
// in a max-heap keyed by their earliest deadline (the latest of those on
// top), and the CPUs without deadline tasks in a mask. The deadline class
// asks it where a task would preempt at once.
#include <tovra/types.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>

#define IDX_INVALID (-1)

struct cpudl_item {
    u64 dl;      // the CPU's earliest deadline
    int cpu;
};

struct cpudl {
    raw_spinlock_t lock;          // guards the members below; nests inside run queue locks
    int size;                     // elements[0 .. size - 1] are the heap
    int cpu_to_idx[NR_CPUS];      // heap position of each CPU, IDX_INVALID when free
    struct cpudl_item elements[NR_CPUS];
    struct cpumask free_cpus;     // CPUs without deadline tasks
};

// Deadlines compare by signed difference, so that they may wrap.
static inline bool dl_time_before(u64 a, u64 b)
{
    return (s64)(a - b) < 0;
}

struct task_struct;

extern "C" {
// A CPU on which p (its deadline, its allowed CPUs as stored) would preempt
// at once, or -1; later_mask (if given) receives the candidates. Reads
// without the lock: the answer may be stale and callers re-check under the
// run queue locks.
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
// is_valid 1: cpu's earliest deadline is now dl (inserted or updated);
// 0: cpu has no deadline task any more. Called with cpu's run queue lock
// held; takes the heap lock with interrupts saved.
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
}

namespace cpudl_search {
// cpudl_find for a deadline and a mask of allowed CPUs.
int by_deadline(struct cpudl *cp, u64 dl, const struct cpumask *cpus_allowed,
                struct cpumask *later_mask);
} // namespace cpudl_search
