// CPU deadline heap: a binary max-heap in an array, the parent of position
// i at (i - 1) / 2, with each CPU's position kept beside it so that a CPU's
// key can change in O(log n).
#include "cpudeadline.h"
#include <tovra/bug.h>
#include <tovra/string.h>
#ifndef TOVRA_HOST
#include <tovra/sched.h>
#endif

extern "C" {

static inline int parent(int i) { return (i - 1) >> 1; }
static inline int left_child(int i) { return (i << 1) + 1; }
static inline int right_child(int i) { return (i << 1) + 2; }

// Heap lock held.
static void cpudl_exchange(struct cpudl *cp, int a, int b)
{
    int cpu_a = cp->elements[a].cpu, cpu_b = cp->elements[b].cpu;
    struct cpudl_item tmp = cp->elements[a];
    cp->elements[a] = cp->elements[b];
    cp->elements[b] = tmp;
    cp->cpu_to_idx[cpu_a] = b;
    cp->cpu_to_idx[cpu_b] = a;
}

// Sinks the element at position idx below every later child. Heap lock held.
static void cpudl_heapify(struct cpudl *cp, int idx)
{
    for (;;) {
        int l = left_child(idx), r = right_child(idx), largest = idx;
        if (l < cp->size && dl_time_before(cp->elements[idx].dl, cp->elements[l].dl))
            largest = l;
        if (r < cp->size && dl_time_before(cp->elements[largest].dl, cp->elements[r].dl))
            largest = r;
        if (largest == idx)
            return;
        cpudl_exchange(cp, largest, idx);
        idx = largest;
    }
}

// Raises the element at idx above every parent with an earlier key. Heap lock held.
static void cpudl_sift_up(struct cpudl *cp, int idx)
{
    while (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) {
        cpudl_exchange(cp, idx, parent(idx));
        idx = parent(idx);
    }
}

// Heap lock held.
static void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl)
{
    if (WARN_ON(idx == IDX_INVALID || idx >= cp->size))
        return;
    if (dl_time_before(new_dl, cp->elements[idx].dl)) {
        cp->elements[idx].dl = new_dl;
        cpudl_heapify(cp, idx);
    } else {
        cp->elements[idx].dl = new_dl;
        cpudl_sift_up(cp, idx);
    }
}

} // extern "C"

int cpudl_search::by_deadline(struct cpudl *cp, u64 dl, const struct cpumask *cpus_allowed,
                               struct cpumask *later_mask)
{
    int best_cpu = -1;
    if (later_mask && cpumask_and(later_mask, &cp->free_cpus, cpus_allowed) &&
        cpumask_and(later_mask, later_mask, cpu_active_mask)) {
        best_cpu = cpumask_any(later_mask);
    } else if (READ_ONCE(cp->size) > 0) {
        // An empty heap keeps a stale root: only a filled one is consulted.
        // The unlocked reads may tear or be stale; callers re-check.
        int root_cpu = READ_ONCE(cp->elements[0].cpu);
        if (cpumask_test_cpu(root_cpu, cpus_allowed) &&
            dl_time_before(dl, READ_ONCE(cp->elements[0].dl))) {
            best_cpu = root_cpu;
            if (later_mask)
                cpumask_set_cpu(best_cpu, later_mask);
        }
    }
    WARN_ON(best_cpu != -1 && !cpu_present(best_cpu));
    return best_cpu;
}

extern "C" {

#ifndef TOVRA_HOST
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
    return cpudl_search::by_deadline(cp, p->dl.deadline, &p->cpus_allowed, later_mask);
}
#endif

void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
    if (WARN_ON((unsigned int)cpu >= NR_CPUS))
        return;
    WARN_ON(!cpu_present(cpu));

    raw_spin_guard_irqsave guard(&cp->lock);
    int old_idx = cp->cpu_to_idx[cpu];
    if (!is_valid) {
        if (old_idx == IDX_INVALID)
            return;
        int last = --cp->size;
        cp->cpu_to_idx[cpu] = IDX_INVALID;
        cpumask_set_cpu(cpu, &cp->free_cpus);
        // The last element itself left: nothing moves.
        if (old_idx == last)
            return;
        int moved = cp->elements[last].cpu;
        cp->elements[old_idx] = cp->elements[last];
        cp->cpu_to_idx[moved] = old_idx;
        cpudl_sift_up(cp, old_idx);
        cpudl_heapify(cp, cp->cpu_to_idx[moved]);
        return;
    }
    if (old_idx == IDX_INVALID) {
        // Appended with its own key, not with 0 and a key change: a deadline
        // that compares before 0 would otherwise stay at the bottom.
        int idx = cp->size++;
        cp->elements[idx].dl = dl;
        cp->elements[idx].cpu = cpu;
        cp->cpu_to_idx[cpu] = idx;
        cpudl_sift_up(cp, idx);
        cpumask_clear_cpu(cpu, &cp->free_cpus);
    } else {
        cpudl_change_key(cp, old_idx, dl);
    }
}

int cpudl_init(struct cpudl *cp)
{
    memset(cp, 0, sizeof(*cp));
    raw_spin_lock_init(&cp->lock);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        cp->cpu_to_idx[cpu] = IDX_INVALID;
    cpumask_setall(&cp->free_cpus);
    return 0;
}

// Everything lives inside the structure: nothing to release.
void cpudl_cleanup(struct cpudl *cp)
{
    (void)cp;
}

} // extern "C"
