// Re-raising an interrupt that arrived while its line was disabled.
#include "internals.h"

extern "C" {

// Descriptor lock held; called whenever a line is enabled again. Only the
// chip can raise the interrupt again: there is no software re-send.
void check_irq_resend(struct irq_desc *desc, unsigned int irq)
{
    // The hardware keeps asserting a level line until it is served.
    if (irq_settings_is_level(desc)) {
        desc->istate &= ~IRQS_PENDING;
        return;
    }
    if (desc->istate & IRQS_REPLAY)
        return;
    if (desc->istate & IRQS_PENDING) {
        desc->istate &= ~IRQS_PENDING;
        desc->istate |= IRQS_REPLAY;
        struct irq_chip *chip = desc->irq_data.chip;
        if (chip->irq_retrigger)
            chip->irq_retrigger(&desc->irq_data);
    }
}

}
