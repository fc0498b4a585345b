// A timer interrupt with nothing due: a self-IPI on the local timer vector,
// through the entry code, the tick device's handler (which finds no expired
// timer and programs the next event) and the interrupt exit, back to the
// sender.
#include <tovra/kbench.h>
#include <tovra/percpu.h>
#include <tovra/tick.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>
#include <x86/hardirq.h>
#include <x86/processor.h>

KBENCH(tick_interrupt_empty)
{
    // Only the local APIC timer answers on that vector: without it as the
    // tick device (no interrupt line, this CPU's alone) the row stays out.
    struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
    if (!dev || dev->irq >= 0 || !cpumask_equal(dev->cpumask, cpumask_of(smp_processor_id())))
        return;
    for (unsigned long i = 0; i < n; i++) {
        unsigned int seen = this_cpu_read(irq_stat.apic_timer_irqs);
        apic->send_IPI_self(LOCAL_TIMER_VECTOR);
        while (this_cpu_read(irq_stat.apic_timer_irqs) == seen)
            cpu_relax();
    }
}
