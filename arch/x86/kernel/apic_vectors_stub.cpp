// Stand-ins for the handlers of the system vectors that belong to the
// machine-check code: each ends the interrupt at the local APIC and counts
// its vector.
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/hw_irq.h>
#include <tovra/hardirq.h>

extern "C" {

// FIXME(#38): the thermal monitor's event handler.
void smp_thermal_interrupt(struct pt_regs *regs)
{
    irq_enter();
    inc_irq_stat(irq_thermal_count);
    irq_exit();
    ack_APIC_irq();
}
void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
    smp_thermal_interrupt(regs);
}

// FIXME(#38): the machine-check threshold handler.
void smp_threshold_interrupt(struct pt_regs *regs)
{
    irq_enter();
    inc_irq_stat(irq_threshold_count);
    irq_exit();
    ack_APIC_irq();
}
void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
    smp_threshold_interrupt(regs);
}

}
