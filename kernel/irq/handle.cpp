// The handler chain of one interrupt, and the report of an interrupt that
// nobody expected.
#include "internals.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <x86/hardirq.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <trace/events/irq.h>

extern "C" {

static void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->irq_count, desc->irqs_unhandled);
    printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
    printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action)
        printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);

    static const struct {
        unsigned int bit;
        bool state;         // in istate, else in the settings
        const char *name;
    } shown[] = {
        { IRQ_LEVEL, false, "IRQ_LEVEL" },
        { IRQ_PER_CPU, false, "IRQ_PER_CPU" },
        { IRQ_NOPROBE, false, "IRQ_NOPROBE" },
        { IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
        { IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },
        { IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
        { IRQS_AUTODETECT, true, "IRQS_AUTODETECT" },
        { IRQS_REPLAY, true, "IRQS_REPLAY" },
        { IRQS_WAITING, true, "IRQS_WAITING" },
        { IRQS_PENDING, true, "IRQS_PENDING" },
    };
    for (const auto &f : shown) {
        unsigned int word = f.state ? desc->istate : desc->status_use_accessors;
        if (word & f.bit)
            printk("%14s set\n", f.name);
    }
}

// The default flow handler, and what acknowledging a line without a chip
// does: report, count, and let the architecture acknowledge the vector.
void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(irq, desc);
    ack_bad_irq(irq);
}

irqreturn_t no_action(int cpl, void *dev_id)
{
    return IRQ_NONE;
}
EXPORT_SYMBOL_GPL(no_action);

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
    if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
        return;
    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function "
                        "available.\n", irq, action->name);
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
    unsigned int irq = desc->irq_data.irq;
    struct pt_regs *regs = get_irq_regs();
    u64 ip = regs ? regs->ip : 0;
    irqreturn_t retval = IRQ_NONE;

    for (; action; action = action->next) {
        trace_irq_handler_entry((int)irq, action);
        irqreturn_t res = action->handler(irq, action->dev_id);
        trace_irq_handler_exit((int)irq, action, res);

        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
                      action->handler))
            local_irq_disable();

        if (res == IRQ_WAKE_THREAD) {
            if (unlikely(!action->thread_fn))
                warn_no_thread(irq, action);
            else
                __irq_wake_thread(desc, action);
        }
        retval = (irqreturn_t)(retval | res);
    }

    // The handler thread mixes it into the entropy pool.
    desc->random_ip = ip;
    if (!noirqdebug)
        note_interrupt(irq, desc, retval);
    return retval;
}

// Lock held on entry and on return (local interrupts off); dropped while the
// handlers run, so the line's next interrupt may arrive on another CPU
// meanwhile and find it in progress.
irqreturn_t handle_irq_event(struct irq_desc *desc)
{
    struct irqaction *action = desc->action;

    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    do_raw_spin_unlock(&desc->lock);

    irqreturn_t ret = handle_irq_event_percpu(desc, action);

    do_raw_spin_lock(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    return ret;
}

}
