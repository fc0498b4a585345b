// FIXME(#11): no interrupt line has a descriptor yet, so there is
// nothing to attach a notifier to.
#include <tovra/interrupt.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    (void)irq;
    (void)notify;
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_notifier);
