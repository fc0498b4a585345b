// Interrupt gates at start-up: the system vectors, the external stubs and
// the map from the boot CPU's legacy vectors to interrupts 0-15.
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/i8259.h>
#include <x86/x86_init.h>
#include <x86/acpi.h>
#include <x86/apic.h>

extern "C" {

DECLARE_BITMAP(used_vectors, NR_VECTORS);
int first_system_vector = NR_VECTORS;

void alloc_system_vector(int vector)
{
    if (test_bit(vector, used_vectors))
        BUG();
    set_bit(vector, used_vectors);
    if (first_system_vector > vector)
        first_system_vector = vector;
}

int vector_used_by_percpu_irq(unsigned int vector)
{
    int cpu;
    for_each_online_cpu(cpu) {
        if (per_cpu(vector_irq, cpu)[vector] > VECTOR_UNDEFINED)
            return 1;
    }
    return 0;
}

}

namespace {

// A system vector: reserved, its stub in both tables, and in the tracing
// table its tracing stub when it has one.
void __init alloc_intr_gate(unsigned int vector, void (*stub)(void), void (*trace_stub)(void))
{
    alloc_system_vector(vector);
    set_intr_gate(vector, (const void *)stub);
    if (trace_stub)
        _trace_set_gate(vector, GATE_INTERRUPT, (const void *)trace_stub, 0, __KERNEL_CS);
}

void __init smp_intr_init(void)
{
    alloc_intr_gate(RESCHEDULE_VECTOR, reschedule_interrupt, trace_reschedule_interrupt);
    alloc_intr_gate(CALL_FUNCTION_VECTOR, call_function_interrupt,
                    trace_call_function_interrupt);
    alloc_intr_gate(CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt,
                    trace_call_function_single_interrupt);
    // The first external vector: reserved, but not a system vector.
    set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, (const void *)irq_move_cleanup_interrupt);
    set_bit(IRQ_MOVE_CLEANUP_VECTOR, used_vectors);
    alloc_intr_gate(REBOOT_VECTOR, reboot_interrupt, nullptr);
}

void __init apic_intr_init(void)
{
    smp_intr_init();
    alloc_intr_gate(THERMAL_APIC_VECTOR, thermal_interrupt, trace_thermal_interrupt);
    alloc_intr_gate(THRESHOLD_APIC_VECTOR, threshold_interrupt, trace_threshold_interrupt);
    alloc_intr_gate(LOCAL_TIMER_VECTOR, apic_timer_interrupt, trace_apic_timer_interrupt);
    alloc_intr_gate(X86_PLATFORM_IPI_VECTOR, x86_platform_ipi, trace_x86_platform_ipi);
    alloc_intr_gate(POSTED_INTR_VECTOR, qeb_posted_intr_ipi, nullptr);
    alloc_intr_gate(SPURIOUS_APIC_VECTOR, spurious_interrupt, trace_spurious_interrupt);
    alloc_intr_gate(ERROR_APIC_VECTOR, error_interrupt, trace_error_interrupt);
    alloc_intr_gate(IRQ_WORK_VECTOR, irq_work_interrupt, trace_irq_work_interrupt);
}

// Gates the boot code wrote before the tracing table existed (the early
// handlers, vectors no one claims) are copied, so that loading the tracing
// table never exposes an absent gate.
void __init fill_trace_idt_gaps(void)
{
    for (int v = 0; v < NR_VECTORS; v++) {
        if (!(trace_idt_table[v].b & 0x8000))
            trace_idt_table[v] = idt_table[v];
    }
}

// The slave 8259's line on the master: claimed so that nobody requests it.
struct irqaction irq2 = {
    .handler = no_action,
    .flags = IRQ_REQ_NO_THREAD,
    .name = "cascade",
};

} // namespace

extern "C" {

void __init init_ISA_irqs(void)
{
    struct irq_chip *chip = legacy_pic->chip;
    init_bsp_APIC();
    legacy_pic->init(0);
    for (int i = 0; i < legacy_pic->nr_legacy_irqs; i++)
        irq_set_chip_and_handler_name(i, chip, handle_level_irq, chip->name);
}

void __init native_init_IRQ(void)
{
    x86_init.irqs.pre_vector_init();
    apic_intr_init();

    for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
        if (!test_bit(v, used_vectors))
            set_intr_gate(v, (const void *)interrupt[v - FIRST_EXTERNAL_VECTOR]);
    }
    fill_trace_idt_gaps();

    // Under an IO-APIC that ACPI describes, IRQ 2 is a line of its own
    // (usually the timer's pin), not the slave 8259's input.
    if (!acpi_ioapic && legacy_pic->nr_legacy_irqs)
        setup_irq(2, &irq2);
    irq_ctx_init(smp_processor_id());
}

void __init init_IRQ(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int v = 0; v < NR_VECTORS; v++)
            per_cpu(vector_irq, cpu)[v] = VECTOR_UNDEFINED;
    }
    for (int i = 0; i < legacy_pic->nr_legacy_irqs; i++)
        per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = i;
    x86_init.irqs.intr_init();
}

}
