// Per-CPU reference counts: the kill side. Gets and puts are inline in
// <tovra/percpu-refcount.h>.
#include <tovra/percpu-refcount.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/bug.h>

static unsigned int *pcpu_count_ptr(struct percpu_ref *ref)
{
    return (unsigned int *)((unsigned long)ref->pcpu_count & ~PCPU_STATUS_MASK);
}

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release)
{
    atomic_set(&ref->count, (int)(1 + PCPU_COUNT_BIAS));
    ref->pcpu_count = (unsigned int *)__alloc_percpu(sizeof(unsigned int), sizeof(unsigned int));
    if (!ref->pcpu_count)
        return -ENOMEM;
    ref->release = release;
    ref->confirm_kill = nullptr;
    return 0;
}
EXPORT_SYMBOL_GPL(percpu_ref_init);

void percpu_ref_cancel_init(struct percpu_ref *ref)
{
    unsigned int *pcpu_count = pcpu_count_ptr(ref);
    unsigned int cpu;

    if (!pcpu_count)
        return;
    for_each_possible_cpu(cpu)
        WARN_ON_ONCE(*per_cpu_ptr(pcpu_count, cpu));
    WARN_ON_ONCE(atomic_read(&ref->count) != (int)(1 + PCPU_COUNT_BIAS));
    free_percpu(pcpu_count);
    ref->pcpu_count = nullptr;
}
EXPORT_SYMBOL_GPL(percpu_ref_cancel_init);

// After the grace period no CPU still counts per CPU: fold the counters
// into count in one step, so that it never passes through 0 early.
static void percpu_ref_kill_rcu(struct callback_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    unsigned int *pcpu_count = pcpu_count_ptr(ref);
    unsigned int count = 0;
    unsigned int cpu;

    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(pcpu_count, cpu);
    free_percpu(pcpu_count);

    pr_debug("%s: global %i pcpu %i\n", __func__, atomic_read(&ref->count), (int)count);
    int total = atomic_add_return((int)(count - PCPU_COUNT_BIAS), &ref->count);
    WARN_ONCE(total <= 0, "percpu ref <= 0 (%i)", total);

    if (ref->confirm_kill)
        ref->confirm_kill(ref);
    // The initial reference: the last put calls release.
    percpu_ref_put(ref);
}

// A second kill is only reported: queuing the fold twice would free the
// counters twice.
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    if (WARN_ONCE((unsigned long)ref->pcpu_count & PCPU_REF_DEAD,
                  "percpu_ref_kill() called more than once!\n"))
        return;
    WRITE_ONCE(ref->pcpu_count,
               (unsigned int *)((unsigned long)ref->pcpu_count | PCPU_REF_DEAD));
    ref->confirm_kill = confirm_kill;
    call_rcu_sched(&ref->rcu, percpu_ref_kill_rcu);
}
EXPORT_SYMBOL_GPL(percpu_ref_kill_and_confirm);

} // extern "C"
