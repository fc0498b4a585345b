// Stand-ins for the handlers of the system vectors that belong to the local
// APIC driver and to SMP: each only counts its vector and acknowledges
// nothing, since no APIC is driven yet.
#include <x86/hardirq.h>
#include <x86/hw_irq.h>

extern "C" {

// FIXME(#13): the scheduler's IPI work and the APIC acknowledgement.
void smp_reschedule_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_resched_count);
}
void smp_trace_reschedule_interrupt(struct pt_regs *regs)
{
    smp_reschedule_interrupt(regs);
}

// FIXME(#13): runs the queued cross-CPU function calls.
void smp_call_function_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_call_count);
}
void smp_trace_call_function_interrupt(struct pt_regs *regs)
{
    smp_call_function_interrupt(regs);
}

// FIXME(#13): runs the queued single-CPU function call.
void smp_call_function_single_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_call_count);
}
void smp_trace_call_function_single_interrupt(struct pt_regs *regs)
{
    smp_call_function_single_interrupt(regs);
}

// FIXME(#13): stops this CPU for a reboot.
void smp_reboot_interrupt(struct pt_regs *regs)
{
}

// FIXME(#11): the local APIC timer's clock event.
void smp_apic_timer_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(apic_timer_irqs);
}
void smp_trace_apic_timer_interrupt(struct pt_regs *regs)
{
    smp_apic_timer_interrupt(regs);
}

// FIXME(#11): reads and reports the APIC's error status.
void smp_error_interrupt(struct pt_regs *regs)
{
    atomic_inc(&irq_err_count);
}
void smp_trace_error_interrupt(struct pt_regs *regs)
{
    smp_error_interrupt(regs);
}

// FIXME(#11): the APIC's spurious-interrupt check and report.
void smp_spurious_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_spurious_count);
}
void smp_trace_spurious_interrupt(struct pt_regs *regs)
{
    smp_spurious_interrupt(regs);
}

// FIXME(#11): the thermal monitor's event handler.
void smp_thermal_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_thermal_count);
}
void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
    smp_thermal_interrupt(regs);
}

// FIXME(#11): the machine-check threshold handler.
void smp_threshold_interrupt(struct pt_regs *regs)
{
    inc_irq_stat(irq_threshold_count);
}
void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
    smp_threshold_interrupt(regs);
}

}
