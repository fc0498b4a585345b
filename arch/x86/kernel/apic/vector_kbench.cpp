// Interrupt round trips: a self-IPI on a dynamic interrupt's vector, through
// the entry code, the edge flow handler and the handler, back to the sender.
// The hard row's handler runs in the interrupt; the threaded row's runs in
// the line's thread, so it adds the wake-up and two context switches.
// Each row's line is set up by its first (warming) call and kept: freeing a
// line waits for a grace period, idle time that is no part of a round trip.
// The benchmark boot has one CPU, so the line's vector is the sender's.
#include <tovra/kbench.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <x86/apic.h>
#include <x86/processor.h>
#include "vector_test_irq.h"

namespace {

volatile unsigned long handled;

irqreturn_t count_handler(int irq, void *dev_id)
{
    handled = handled + 1;
    return IRQ_HANDLED;
}

// The line of a row, made by its first call: 0 until then, -1 when that
// failed.
int make_line(unsigned long flags)
{
    int irq = create_irq();
    if (irq <= 0)
        return -1;
    irq_set_chip_and_handler_name((unsigned int)irq, &vector_ktest::test_vector_chip, handle_edge_irq, "edge");
    if (request_irq((unsigned int)irq, count_handler, flags, "kbench-ipi", (void *)&handled)) {
        destroy_irq((unsigned int)irq);
        return -1;
    }
    return irq;
}

// Sends n self-IPIs, each answered before the next is sent.
void roundtrips(int *line, unsigned long n, unsigned long flags)
{
    if (!*line)
        *line = make_line(flags);
    if (*line < 0)
        return;
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data((unsigned int)*line));
    int vector = cfg->vector;
    handled = 0;
    for (unsigned long i = 0; i < n; i++) {
        apic->send_IPI_self(vector);
        while (handled <= i)
            cpu_relax();
    }
}

} // namespace

KBENCH(irq_selfipi_hard_roundtrip)
{
    static int line;
    roundtrips(&line, n, IRQ_REQ_NO_THREAD);
}

KBENCH(irq_selfipi_threaded_roundtrip)
{
    static int line;
    roundtrips(&line, n, 0);
}
