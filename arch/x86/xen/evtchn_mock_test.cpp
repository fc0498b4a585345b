// The recording event-channel stand-in of the host tests (evtchn_mock.h).
#include <gtest/gtest.h>
#include "evtchn_mock.h"

// Stands in for the event-channel layer by keeping its state in one global record that tests
// script and inspect. VIRQ and IPI binds share one path, which consults the script before
// recording anything; unbinding removes the entry again.
xen_evtchn_mock xen_evtchn;

namespace {

// IRQ numbers are never given twice, so a stale one is seen as such.
int next_irq = 40;

int bind(bool ipi, unsigned what, unsigned cpu, irq_handler_t handler, unsigned long flags,
         const char *name)
{
    xen_evtchn_binding b{ipi, what, cpu, flags, name ? name : "", handler, -1};
    // The script sees the binding with irq still -1. A negative answer leaves before the counter
    // or the records change; zero or a positive answer only permits the bind and is not used as
    // its IRQ.
    if (xen_evtchn.answer) {
        int rc = xen_evtchn.answer(b);
        if (rc < 0)
            return rc;
    }
    b.irq = next_irq++;
    xen_evtchn.bound.push_back(b);
    xen_evtchn.binds++;
    return b.irq;
}

} // namespace

extern "C" {

int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler,
                            unsigned long irqflags, const char *devname, void *)
{
    return bind(false, virq, cpu, handler, irqflags, devname);
}

int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler,
                           unsigned long irqflags, const char *devname, void *)
{
    return bind(true, (unsigned)ipi, cpu, handler, irqflags, devname);
}

void unbind_from_irqhandler(unsigned int irq, void *)
{
    for (auto it = xen_evtchn.bound.begin(); it != xen_evtchn.bound.end(); ++it) {
        // Erasing invalidates the iterator, hence the immediate return. Unbinding the same IRQ
        // twice counts the second time as bad.
        if (it->irq == (int)irq) {
            xen_evtchn.bound.erase(it);
            return;
        }
    }
    xen_evtchn.bad_unbinds++;
}

void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector)
{
    xen_evtchn.ipis.push_back({cpu, (int)vector});
}

irqreturn_t xen_debug_interrupt(int, void *) { return IRQ_HANDLED; }

} // extern "C"
