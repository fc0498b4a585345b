// CPU priority map. Readers take no lock: a CPU that changes level is added
// to its new level before it leaves the old one, and each level's count is
// raised after its bit appears and lowered before the bit goes, so a search
// sees the CPU at one level or at both, never at none.
#include "cpupri.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#ifndef TOVRA_HOST
#include <tovra/sched.h>
#endif

extern "C" {

int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio == CPUPRI_IDLE_PRIO)
        return CPUPRI_IDLE;
    if (prio >= CPUPRI_MAX_RT_PRIO && prio < CPUPRI_IDLE_PRIO)
        return CPUPRI_NORMAL;
    if (prio >= 0 && prio < CPUPRI_MAX_RT_PRIO)
        return CPUPRI_MAX_RT_PRIO + 1 - prio;
    return CPUPRI_NR_PRIORITIES;
}

} // extern "C"

int cpupri_search::by_prio(struct cpupri *cp, int prio, const struct cpumask *cpus_allowed,
                           struct cpumask *lowest_mask)
{
    int task_pri = convert_prio(prio);
    BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
    // Deadline (-1) and idle tasks find nothing: the loop below does not run.
    for (int idx = 0; idx < task_pri; idx++) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
        // The count is read before the mask: a CPU counted here has its bit set.
        if (!atomic_read(&vec->count))
            continue;
        smp_rmb();
        if (!cpumask_intersects(cpus_allowed, &vec->mask))
            continue;
        // The level may have emptied since the test above.
        if (lowest_mask && !cpumask_and(lowest_mask, cpus_allowed, &vec->mask))
            continue;
        return 1;
    }
    return 0;
}

extern "C" {

#ifndef TOVRA_HOST
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
    return cpupri_search::by_prio(cp, p->prio, &p->cpus_allowed, lowest_mask);
}
#endif

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
    BUG_ON((unsigned int)cpu >= NR_CPUS);
    int *currpri = &cp->cpu_to_pri[cpu];
    int oldpri = *currpri;
    newpri = convert_prio(newpri);
    BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
    if (newpri == oldpri)
        return;
    // set_bit and the atomic counters are locked instructions: full barriers.
    if (newpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu(cpu, &vec->mask);
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        atomic_dec(&vec->count);
        cpumask_clear_cpu(cpu, &vec->mask);
    }
    *currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
    memset(cp, 0, sizeof(*cp));
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
    return 0;
}

// The masks live inside the structure: nothing to release.
void cpupri_cleanup(struct cpupri *cp)
{
    (void)cp;
}

} // extern "C"
