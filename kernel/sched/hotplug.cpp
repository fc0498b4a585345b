// The scheduler's side of CPU hotplug: the run queue follows its CPU on and
// off line, the tasks of a dying CPU move elsewhere, a CPU that would leave
// the admitted deadline bandwidth without room is refused, and a task that
// must not stay on a CPU going down moves itself away.
#include "sched.h"
#include "classes.h"
#include <tovra/sched.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/smp.h>
#include <tovra/stop_machine.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <x86/mmu_context.h>

extern "C" {

// CPUs being taken down; migrate_me keeps tasks off them.
struct cpumask sched_down_cpumask;
DEFINE_MUTEX(sched_down_mutex);    // guards sched_down_cpumask
// Scratch masks of migrate_me, used under the task's queue lock.
DEFINE_PER_CPU(struct cpumask, sched_cpumasks);
// The address space a dead CPU's idle task last borrowed, dropped by the
// CPU_DEAD callback on another CPU.
DEFINE_PER_CPU(struct mm_struct *, idle_last_mm);

void tell_sched_cpu_down_begin(int cpu)
{
    mutex_lock(&sched_down_mutex);
    cpumask_set_cpu(cpu, &sched_down_cpumask);
    mutex_unlock(&sched_down_mutex);
}

void tell_sched_cpu_down_done(int cpu)
{
    mutex_lock(&sched_down_mutex);
    cpumask_clear_cpu(cpu, &sched_down_cpumask);
    mutex_unlock(&sched_down_mutex);
}

int migrate_me(void)
{
    struct task_struct *p = current;
    // A task bound by its creator stays; one that is not running would be
    // woken by the move.
    if ((p->flags & PF_NO_SETAFFINITY) || p->state != TASK_RUNNING)
        return 0;
    mutex_lock(&sched_down_mutex);
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    struct cpumask *cpumask = this_cpu_ptr(&sched_cpumasks);
    cpumask_andnot(cpumask, &p->cpus_allowed, &sched_down_cpumask);
    unsigned int dest_cpu = cpumask_any_and(cpu_active_mask, cpumask);
    if (dest_cpu >= (unsigned int)nr_cpu_ids) {
        task_rq_unlock(rq, p, &flags);
        mutex_unlock(&sched_down_mutex);
        return 0;
    }
    struct migration_arg arg = { p, (int)dest_cpu };
    int cpu = cpu_of(rq);
    task_rq_unlock(rq, p, &flags);
    stop_one_cpu(cpu, migration_cpu_stop, &arg);
    mutex_unlock(&sched_down_mutex);
    return 1;
}

void idle_task_exit(void)
{
    struct mm_struct *mm = current->active_mm;
    BUG_ON(cpu_online(smp_processor_id()));
    if (mm != &init_mm)
        switch_mm(mm, &init_mm, current);
    // Dropped by the CPU-dead notifier on a live CPU.
    this_cpu_write(idle_last_mm, mm);
}

static int migration_call(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    (void)nfb;
    int cpu = (int)(long)hcpu;
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        rq->calc_load_update = calc_load_update;
        // A push asked of this CPU before it went down was dropped with its
        // parked stopper's works, or never queued: nothing will clear the
        // mark but this, and while set no CPU asks it for a push again.
        raw_spin_lock_irqsave(&rq->lock, flags);
        rq->active_balance = 0;
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    case CPU_ONLINE: {
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
            set_rq_online(rq);
        }
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    }
    case CPU_DYING: {
        // On the dying CPU inside stop-machine: interrupts are off.
        sched_ttwu_pending();
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
            set_rq_offline(rq);
        }
        migrate_tasks(cpu);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    }
    case CPU_DEAD:
        atomic_long_add(calc_load_fold_active(rq), &calc_load_tasks);
        if (per_cpu(idle_last_mm, cpu))
            mmdrop(per_cpu(idle_last_mm, cpu));
        per_cpu(idle_last_mm, cpu) = nullptr;
        break;
    }
    update_max_interval();
    return NOTIFY_OK;
}

// Marks the CPU active again when a down operation failed.
static int sched_cpu_active(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    (void)nfb;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_DOWN_FAILED:
        set_cpu_active((unsigned int)(long)hcpu, true);
        return NOTIFY_OK;
    }
    return NOTIFY_DONE;
}

// Marks the CPU inactive before it goes down, and refuses when the CPUs
// left could not carry the admitted deadline bandwidth.
static int sched_cpu_inactive(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    (void)nfb;
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
        set_cpu_active((unsigned int)cpu, false);
        if (action == CPU_DOWN_PREPARE) {
            struct dl_bw *dl_b = dl_bw_of(cpu);
            unsigned long flags;
            raw_spin_lock_irqsave(&dl_b->lock, flags);
            bool overflow = !dl_admission::fits(dl_b->bw, (unsigned int)dl_bw_cpus(cpu),
                                                dl_b->total_bw, 0, 0);
            raw_spin_unlock_irqrestore(&dl_b->lock, flags);
            if (overflow)
                return notifier_from_errno(-EBUSY);
        }
        return NOTIFY_OK;
    }
    return NOTIFY_DONE;
}

// Priorities: the migration callback runs early among the others; the
// active mark is set first on the way up and cleared first on the way down.
static struct notifier_block migration_notifier = { migration_call, nullptr, CPU_PRI_MIGRATION };
static struct notifier_block sched_cpu_active_nb = { sched_cpu_active, nullptr,
                                                     CPU_PRI_SCHED_ACTIVE };
static struct notifier_block sched_cpu_inactive_nb = { sched_cpu_inactive, nullptr,
                                                       CPU_PRI_SCHED_INACTIVE };

static __init int migration_init(void)
{
    void *cpu = (void *)(long)smp_processor_id();
    migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
    migration_call(&migration_notifier, CPU_ONLINE, cpu);
    register_cpu_notifier(&migration_notifier);
    register_cpu_notifier(&sched_cpu_active_nb);
    register_cpu_notifier(&sched_cpu_inactive_nb);
    return 0;
}
early_initcall(migration_init);

} // extern "C"
