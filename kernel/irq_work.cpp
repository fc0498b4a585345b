// Interrupt work: queueing is lock-free and safe from NMIs; each CPU runs
// only its own lists. Normal work runs in task context, hard-interrupt work
// in hard interrupts, never the other way round.
#include <tovra/irq_work.h>
#include <tovra/interrupt.h>
#include <tovra/hardirq.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/export.h>
#include <x86/irqflags.h>
#include "time/tick-sched.h"
#include <x86/processor.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>

extern "C" {

DEFINE_PER_CPU(struct llist_head, irq_work_list);
DEFINE_PER_CPU(struct llist_head, hirq_work_list);
DEFINE_PER_CPU(int, irq_work_raised);

// Sets pending and busy unless pending already is. A work whose callback
// runs (busy alone) may be claimed again.
static bool irq_work_claim(struct irq_work *work)
{
    unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = flags | IRQ_WORK_FLAGS;
        unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
        if (oflags == flags)
            return true;
        if (oflags & IRQ_WORK_PENDING)
            return false;
        flags = oflags;
        cpu_relax();
    }
}

// Whether this CPU may sleep before anything looks at its lists: its tick
// is stopped, or an NMI came into the idle loop, whose stop attempt may have
// looked already, and no interrupt exit follows an NMI to look again.
static bool irq_work_tick_may_not_come(void)
{
    const struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    return ts->tick_stopped || (in_nmi() && ts->inidle);
}

// Elsewhere queued work waits for the next tick or timer softirq. Where no
// tick may come, a self-interrupt: its exit keeps the tick for the work.
void arch_irq_work_raise(void)
{
    if (irq_work_tick_may_not_come())
        apic->send_IPI_self(IRQ_WORK_VECTOR);
}

bool irq_work_queue(struct irq_work *work)
{
    if (!irq_work_claim(work))
        return false;

    preempt_disable();
    // A CPU past its dying step runs no list again (its interrupts still
    // come until it stops: a message printed there queues the console's
    // work): an online CPU takes the work, woken for it.
    if (unlikely(!cpu_online(smp_processor_id()))) {
        int target = (int)cpumask_first(cpu_online_mask);
        if (target < nr_cpu_ids) {
            llist_add(&work->llnode, (work->flags & IRQ_WORK_HARD_IRQ)
                                         ? &per_cpu(hirq_work_list, target)
                                         : &per_cpu(irq_work_list, target));
            apic->send_IPI_mask(cpumask_of(target), IRQ_WORK_VECTOR);
            preempt_enable();
            return true;
        }
    }
    if (work->flags & IRQ_WORK_HARD_IRQ)
        llist_add(&work->llnode, this_cpu_ptr(&hirq_work_list));
    else
        llist_add(&work->llnode, this_cpu_ptr(&irq_work_list));
    // Lazy work waits for the next tick, unless none may come.
    if (!(work->flags & IRQ_WORK_LAZY) || irq_work_tick_may_not_come()) {
        if (this_cpu_cmpxchg(irq_work_raised, 0, 1) == 0)
            arch_irq_work_raise();
    }
    preempt_enable();
    return true;
}
EXPORT_SYMBOL(irq_work_queue);

bool irq_work_needs_cpu(void)
{
    if (llist_empty(this_cpu_ptr(&irq_work_list)))
        return false;
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    return true;
}

static void __irq_work_run(void)
{
    // Before the list: work added from here on asks for a raise again.
    __this_cpu_write(irq_work_raised, 0);
    barrier();

    struct llist_head *list = in_irq() ? this_cpu_ptr(&hirq_work_list) : this_cpu_ptr(&irq_work_list);
    if (llist_empty(list))
        return;

    struct llist_node *node = llist_del_all(list);
    while (node) {
        struct irq_work *work = container_of(node, struct irq_work, llnode);
        node = node->next;

        // From here on it may be queued again.
        unsigned long flags = xchg(&work->flags, work->flags & ~IRQ_WORK_PENDING) & ~IRQ_WORK_PENDING;
        work->func(work);
        // Queued again meanwhile: it stays busy.
        cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

void irq_work_run(void)
{
    __irq_work_run();
}
EXPORT_SYMBOL(irq_work_run);

void irq_work_sync(struct irq_work *work)
{
    WARN_ON_ONCE(irqs_disabled());
    // A normal work runs in task context (the timer softirq): a caller of
    // higher priority that spun on its CPU would never let it finish. Hard
    // work runs in interrupt context, which no spinning task holds off.
    bool chill = !(work->flags & IRQ_WORK_HARD_IRQ) && preemptible();
    while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY) {
        if (chill)
            cpu_chill();
        else
            cpu_relax();
    }
}
EXPORT_SYMBOL(irq_work_sync);

static int irq_work_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    if (action == CPU_DYING) {
        if (WARN_ON_ONCE((int)cpu != smp_processor_id()))
            return NOTIFY_OK;
        __irq_work_run();
    }
    return NOTIFY_OK;
}

static struct notifier_block irq_work_cpu_nb = { irq_work_cpu_notify, nullptr, 0 };

static int __init irq_work_init_cpu_notifier(void)
{
    register_cpu_notifier(&irq_work_cpu_nb);
    return 0;
}
device_initcall(irq_work_init_cpu_notifier);

} // extern "C"
