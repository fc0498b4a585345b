// Affinity changes that wait for the line's next interrupt: chips call these
// at their acknowledge step, where moving the line cannot lose an interrupt.
#include "internals.h"
#include <tovra/bug.h>

extern "C" {

// Line masked, descriptor lock held.
void irq_move_masked_irq(struct irq_data *idata)
{
    struct irq_desc *desc = irq_data_to_desc(idata);
    struct irq_chip *chip = desc->irq_data.chip;

    if (likely(!irqd_is_setaffinity_pending(&desc->irq_data)))
        return;

    // A line that may not be balanced should never have had a move queued;
    // leave the request visible.
    if (!irqd_can_balance(&desc->irq_data)) {
        WARN_ON(1);
        return;
    }

    irqd_clr_move_pending(&desc->irq_data);

    if (unlikely(cpumask_empty(desc->pending_mask)))
        return;
    if (!chip->irq_set_affinity)
        return;

    if (cpumask_any_and(desc->pending_mask, cpu_online_mask) < (unsigned int)nr_cpu_ids)
        (void)irq_do_set_affinity(&desc->irq_data, desc->pending_mask, false);

    cpumask_clear(desc->pending_mask);
}

// Descriptor lock held. A line that is masked already (a one-shot line
// waiting for its thread) stays masked.
void irq_move_irq(struct irq_data *idata)
{
    if (likely(!irqd_is_setaffinity_pending(idata)))
        return;
    if (unlikely(irqd_irq_disabled(idata)))
        return;

    bool masked = irqd_irq_masked(idata);
    if (!masked)
        idata->chip->irq_mask(idata);
    irq_move_masked_irq(idata);
    if (!masked)
        idata->chip->irq_unmask(idata);
}

}
