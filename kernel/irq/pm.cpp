// Interrupt lines across system suspend: device lines are disabled before
// the machine sleeps and enabled again after; a wake-up line that fired
// meanwhile aborts the suspend.
#include "internals.h"
#include "manage_internals.h"
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/syscore_ops.h>

namespace {

template <typename F>
void for_each_desc(F fn)
{
    for (unsigned int i = 0; i < (unsigned int)nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (desc)
            fn(i, desc);
    }
}

} // namespace

extern "C" {

// Process context. Lines whose first action has IRQ_REQ_NO_SUSPEND, and
// lines without action, stay as they are.
void suspend_device_irqs(void)
{
    for_each_desc([](unsigned int irq, struct irq_desc *desc) {
        raw_spin_guard_irqsave g(&desc->lock);
        __disable_irq(desc, irq, true);
    });
    for_each_desc([](unsigned int irq, struct irq_desc *desc) {
        if (desc->istate & IRQS_SUSPENDED)
            synchronize_irq(irq);
    });
}
EXPORT_SYMBOL_GPL(suspend_device_irqs);

static void resume_irqs(bool want_early)
{
    for_each_desc([want_early](unsigned int irq, struct irq_desc *desc) {
        // The handler is read under the lock that a request or free changes
        // it under.
        raw_spin_guard_irqsave g(&desc->lock);
        bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
        if (want_early && !is_early)
            return;
        __enable_irq(desc, irq, true);
    });
}

// The system-core resume step, interrupts still off: only the lines that
// must work before the devices resume.
void irq_pm_syscore_resume(void)
{
    resume_irqs(true);
}

static struct syscore_ops irq_pm_syscore_ops = {
    .node = LIST_HEAD_INIT(irq_pm_syscore_ops.node),
    .suspend = nullptr,
    .resume = irq_pm_syscore_resume,
    .shutdown = nullptr,
};

static int __init irq_pm_init_ops(void)
{
    register_syscore_ops(&irq_pm_syscore_ops);
    return 0;
}
device_initcall(irq_pm_init_ops);

// Lines restored early are skipped: they are no longer suspended.
void resume_device_irqs(void)
{
    resume_irqs(false);
}
EXPORT_SYMBOL_GPL(resume_device_irqs);

// The last step before sleeping: -EBUSY when a wake-up line fired while
// suspended. Masks the suspended lines of chips that cannot pick wake-up
// sources themselves.
int check_wakeup_irqs(void)
{
    int ret = 0;
    for_each_desc([&ret](unsigned int, struct irq_desc *desc) {
        if (ret)
            return;
        raw_spin_guard_irqsave g(&desc->lock);
        if (irqd_is_wakeup_set(&desc->irq_data)) {
            if (desc->depth == 1 && (desc->istate & IRQS_PENDING))
                ret = -EBUSY;
            return;
        }
        if ((desc->istate & IRQS_SUSPENDED) &&
            (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND))
            mask_irq(desc);
    });
    return ret;
}

} // extern "C"
