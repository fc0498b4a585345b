// The Hyper-V guest under the simulator's Hyper-V host (boot option
// "hvsim=hyperv", named-only suite hvsim_hyperv), and the VMware backdoor
// that QEMU itself answers, in the same boot.
#include "../hvsim_ktest.h"
#include <tovra/clocksource.h>
#include <tovra/atomic.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/ktest.h>
#include <tovra/sched_clock.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/hypervisor.h>
#include <x86/io_apic.h>
#include <x86/mshyperv.h>

// Detection by the signature and a maximum leaf in range; the features the
// host gives decide what the guest takes on.
KTEST(hvsim_hyperv, detected_with_the_host_features)
{
    KASSERT(hvsim::active_mode() == hvsim::mode::hyperv);
    KEXPECT(x86_hyper == &x86_hyper_ms_hyperv, "%s", x86_hyper ? x86_hyper->name : "none");
    KEXPECT_EQ(ms_hyperv_platform(), 0x40000000u);
    KEXPECT_EQ(ms_hyperv.features,
               (u32)(HV_X64_MSR_TIME_REF_COUNT_AVAILABLE | HV_X64_MSR_APIC_FREQUENCY_AVAILABLE));
    KEXPECT(no_timer_check == 1);
    KEXPECT(!hypervisor_x2apic_available());
}

// The reference counter is the clock source and runs at 10 MHz against the
// kernel's own time; the APIC timer frequency is the host's, not measured.
KTEST(hvsim_hyperv, reference_counter_clock_and_apic_frequency)
{
    KEXPECT(curr_clocksource && !strcmp(curr_clocksource->name, "hyperv_clocksource"), "%s",
            curr_clocksource ? curr_clocksource->name : "none");
    KEXPECT_EQ(lapic_timer_frequency, (unsigned int)(hvsim::hyperv_apic_hz() / HZ));
    u64 c0 = read_hv_clock(nullptr);
    u64 t0 = local_clock();
    msleep(200);
    u64 c1 = read_hv_clock(nullptr);
    u64 t1 = local_clock();
    u64 counted_ns = (c1 - c0) * 100, passed = t1 - t0;
    KEXPECT(counted_ns > passed - passed / 10 && counted_ns < passed + passed / 10,
            "counter %llu ns, clock %llu ns", (unsigned long long)counted_ns,
            (unsigned long long)passed);
}

namespace {

atomic_t vmbus_hits;

irqreturn_t vmbus_test_isr(int, void *)
{
    atomic_inc(&vmbus_hits);
    // The callback vector has no chip that ends it: the driver does.
    ack_APIC_irq();
    return IRQ_HANDLED;
}

} // namespace

// The callback vector, once claimed, takes the host's interrupt to the
// driver's line; the vector is marked used and the system vectors start
// at it. (Claimed once per boot: a second claim stops the kernel.)
KTEST(hvsim_hyperv, callback_vector_reaches_the_vmbus_line)
{
    int irq = irq_alloc_desc(0);
    KASSERT(irq > 0, "%d", irq);
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    KASSERT(request_irq(irq, vmbus_test_isr, IRQ_REQ_NO_THREAD, "hv_vmbus_test", nullptr) == 0);
    hv_register_vmbus_handler(irq, vmbus_test_isr);
    KEXPECT(test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
    KEXPECT(first_system_vector <= HYPERVISOR_CALLBACK_VECTOR, "%#x", first_system_vector);
    KEXPECT_EQ(vmbus_irq, irq);
    atomic_set(&vmbus_hits, 0);
    for (int i = 0; i < 3; i++) {
        unsigned long flags;
        local_irq_save(flags);
        apic->send_IPI_self(HYPERVISOR_CALLBACK_VECTOR);
        local_irq_enable();
        asm volatile("nop; nop" ::: "memory");
        local_irq_restore(flags);
    }
    KEXPECT_EQ(atomic_read(&vmbus_hits), 3);
}
