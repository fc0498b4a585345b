// The two chips that need no hardware: "none", which every new descriptor
// points at, and "dummy", for lines whose controller needs no action.
#include "internals.h"
#include <tovra/export.h>
#include <x86/hardirq.h>

extern "C" {

// Acknowledging a line that has no chip: the interrupt was not expected.
static void ack_bad(struct irq_data *data)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    handle_bad_irq(data->irq, desc);
}

static void noop(struct irq_data *data) {}

static unsigned int noop_ret(struct irq_data *data)
{
    return 0;
}

struct irq_chip no_irq_chip = {
    .name         = "none",
    .irq_startup  = noop_ret,
    .irq_shutdown = noop,
    .irq_enable   = noop,
    .irq_disable  = noop,
    .irq_ack      = ack_bad,
};

struct irq_chip dummy_irq_chip = {
    .name         = "dummy",
    .irq_startup  = noop_ret,
    .irq_shutdown = noop,
    .irq_enable   = noop,
    .irq_disable  = noop,
    .irq_ack      = noop,
    .irq_mask     = noop,
    .irq_unmask   = noop,
};
EXPORT_SYMBOL_GPL(dummy_irq_chip);

}
