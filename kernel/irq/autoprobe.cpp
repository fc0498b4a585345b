// Autoprobing: a legacy driver learns which line its device uses by
// starting every unused line, making its device interrupt, and seeing
// which line fired. The flow handlers clear IRQS_WAITING when a line fires.
#include "internals.h"
#include "manage_internals.h"
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/async.h>
#include <tovra/irqdesc.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/export.h>

extern "C" {

// Held from probe_irq_on until probe_irq_off or probe_irq_mask.
DEFINE_MUTEX(probing_active);

} // extern "C"

namespace {

// Calls fn(desc) under the lock of every line without handler that may be
// probed, from the highest number down.
template <typename F>
void for_each_candidate_down(F fn)
{
    for (int i = nr_irqs - 1; i >= 0; i--) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        if (!desc)
            continue;
        raw_spin_guard_irqsave g(&desc->lock);
        if (!desc->action && irq_settings_can_probe(desc))
            fn(desc);
    }
}

// Ends the probe of every armed line, in ascending order; calls fired(irq)
// for each that fired.
template <typename F>
void probe_finish(F fired)
{
    for (unsigned int i = 0; i < (unsigned int)nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_guard_irqsave g(&desc->lock);
        unsigned int state = desc->istate;
        if (state & IRQS_AUTODETECT) {
            if (!(state & IRQS_WAITING))
                fired(i);
            desc->istate &= ~IRQS_AUTODETECT;
            irq_shutdown(desc);
        }
    }
    mutex_unlock(&probing_active);
}

} // namespace

extern "C" {

// May sleep (about 120 ms). Returns the candidate lines below 32 as a mask;
// the caller must end the probe with probe_irq_off or probe_irq_mask.
unsigned long probe_irq_on(void)
{
    // Asynchronous probes could claim lines meanwhile.
    async_synchronize_full();
    mutex_lock(&probing_active);

    // Tell the chips, so that a line can fire with whatever it has pending.
    for_each_candidate_down([](struct irq_desc *desc) {
        if (desc->irq_data.chip->irq_set_type)
            desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
        irq_startup(desc, false);
    });
    // Long-pending interrupts fire now and are ignored.
    msleep(20);

    for_each_candidate_down([](struct irq_desc *desc) {
        desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
        if (irq_startup(desc, false))
            desc->istate |= IRQS_PENDING;
    });
    msleep(100);

    // A line that fired although no device was asked to is of no use.
    unsigned long mask = 0;
    for (unsigned int i = 0; i < (unsigned int)nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        raw_spin_guard_irqsave g(&desc->lock);
        if (desc->istate & IRQS_AUTODETECT) {
            if (!(desc->istate & IRQS_WAITING)) {
                desc->istate &= ~IRQS_AUTODETECT;
                irq_shutdown(desc);
            } else if (i < 32) {
                mask |= 1UL << i;
            }
        }
    }
    return mask;
}
EXPORT_SYMBOL(probe_irq_on);

// The lines below 16 that fired, ANDed with val.
unsigned int probe_irq_mask(unsigned long val)
{
    unsigned int mask = 0;
    probe_finish([&](unsigned int i) {
        if (i < 16)
            mask |= 1U << i;
    });
    return mask & (unsigned int)val;
}
EXPORT_SYMBOL(probe_irq_mask);

// The line that fired; 0 if none; the first one negated if several did.
int probe_irq_off(unsigned long val)
{
    (void)val;
    int irq_found = 0, nr_of_irqs = 0;
    probe_finish([&](unsigned int i) {
        if (!nr_of_irqs)
            irq_found = (int)i;
        nr_of_irqs++;
    });
    if (nr_of_irqs > 1)
        irq_found = -irq_found;
    return irq_found;
}
EXPORT_SYMBOL(probe_irq_off);

} // extern "C"
