// The Hyper-V guest: detection, its features, the APIC timer frequency and
// the 100 ns reference counter as clock source, and the VMbus callback
// vector.
#include <tovra/clocksource.h>
#include <tovra/efi.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/irqdesc.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/hypervisor.h>
#include <x86/i8259.h>
#include <x86/io_apic.h>
#include <x86/irq_regs.h>
#include <x86/msr.h>
#include <x86/mshyperv.h>
#include <x86/processor.h>

extern "C" {
// The callback vector's entry stubs (entry_32.S).
void hyperv_callback_vector(void);
}

extern "C" {

struct ms_hyperv_info ms_hyperv;
EXPORT_SYMBOL(ms_hyperv);
int vmbus_irq = -1;
irq_handler_t vmbus_isr;

u64 read_hv_clock(struct clocksource *)
{
    u64 v = 0;
    // A read the host refuses gives 0 rather than a fault.
    (void)rdmsrl_safe(HV_X64_MSR_TIME_REF_COUNT, &v);
    return v;
}

static struct clocksource hyperv_cs = {
    .read = read_hv_clock,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "hyperv_clocksource",
    .rating = 400,
    .flags = 0,
};

u32 ms_hyperv_platform(void)
{
    if (!(cpuid_ecx(1) & (1u << 31)))
        return 0;
    unsigned int eax, sig[3];
    cpuid(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, &eax, &sig[0], &sig[1], &sig[2]);
    if (eax >= HYPERV_CPUID_MIN && eax <= HYPERV_CPUID_MAX && !memcmp(sig, "Microsoft Hv", 12))
        return HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS;
    return 0;
}

void ms_hyperv_init_platform(void)
{
    ms_hyperv.features = cpuid_eax(HYPERV_CPUID_FEATURES);
    ms_hyperv.hints = cpuid_eax(HYPERV_CPUID_ENLIGHTMENT_INFO);
    printk(KERN_INFO "HyperV: features 0x%x, hints 0x%x\n", ms_hyperv.features, ms_hyperv.hints);
    if (ms_hyperv.features & HV_X64_MSR_APIC_FREQUENCY_AVAILABLE) {
        u64 hz = 0;
        // A frequency the host does not give (or gives as 0) leaves the
        // APIC timer to calibration.
        if (!rdmsrl_safe(HV_X64_MSR_APIC_FREQUENCY, &hz) && hz >= HZ) {
            u64 per_tick = div_u64(hz, HZ);
            lapic_timer_frequency = per_tick > 0xffffffffULL ? 0 : (unsigned int)per_tick;
            printk(KERN_INFO "HyperV: LAPIC Timer Frequency: %#x\n", lapic_timer_frequency);
        }
        if (efi_enabled(EFI_BOOT)) {
            printk(KERN_INFO "HyperV: Using null_legacy_pic\n");
            legacy_pic = &null_legacy_pic;
        }
    }
    if (ms_hyperv.features & HV_X64_MSR_TIME_REF_COUNT_AVAILABLE)
        clocksource_register_hz(&hyperv_cs, HV_CLOCK_HZ);
    no_timer_check = 1;
}

void hv_register_vmbus_handler(int irq, irq_handler_t handler)
{
    BUG_ON(test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
    set_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors);
    if (first_system_vector > HYPERVISOR_CALLBACK_VECTOR)
        first_system_vector = HYPERVISOR_CALLBACK_VECTOR;
    set_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)hyperv_callback_vector);
    vmbus_irq = irq;
    vmbus_isr = handler;
}
EXPORT_SYMBOL_GPL(hv_register_vmbus_handler);

void hyperv_vector_handler(struct pt_regs *regs)
{
    struct pt_regs *old = set_irq_regs(regs);
    irq_enter();
    struct irq_desc *desc = irq_to_desc(vmbus_irq);
    if (desc)
        generic_handle_irq_desc(vmbus_irq, desc);
    irq_exit();
    set_irq_regs(old);
}

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
    .name = "Microsoft HyperV",
    .detect = ms_hyperv_platform,
    .set_cpu_features = nullptr,
    .init_platform = ms_hyperv_init_platform,
    .x2apic_available = nullptr,
};
EXPORT_SYMBOL(x86_hyper_ms_hyperv);

}
