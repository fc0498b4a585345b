// Interrupt round trips: a self-IPI on a dynamic interrupt's vector, through
// the entry code, the edge flow handler and the handler, back to the sender.
// The hard row's handler runs in the interrupt; the threaded row's runs in
// the line's thread, so it adds the wake-up and two context switches.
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

// Sends n self-IPIs, each answered before the next is sent.
void roundtrips(unsigned long n, unsigned long flags)
{
    vector_ktest::test_irq t(handle_edge_irq);
    if (!t.irq() || request_irq(t.irq(), count_handler, flags, "kbench-ipi", (void *)&handled))
        return;
    int vector = t.vector();
    handled = 0;
    for (unsigned long i = 0; i < n; i++) {
        apic->send_IPI_self(vector);
        while (handled <= i)
            cpu_relax();
    }
    free_irq(t.irq(), (void *)&handled);
}

} // namespace

KBENCH(irq_selfipi_hard_roundtrip)
{
    roundtrips(n, IRQ_REQ_NO_THREAD);
}

KBENCH(irq_selfipi_threaded_roundtrip)
{
    roundtrips(n, 0);
}
