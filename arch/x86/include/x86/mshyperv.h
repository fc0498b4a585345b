#pragma once
// The Hyper-V guest: features, its reference counter and the VMbus
// callback vector.
#include <tovra/types.h>
#include <tovra/interrupt.h>
#include <x86/irq_vectors.h>

#define HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS 0x40000000
#define HYPERV_CPUID_FEATURES                 0x40000003
#define HYPERV_CPUID_ENLIGHTMENT_INFO         0x40000004
#define HYPERV_CPUID_MIN                      0x40000005
#define HYPERV_CPUID_MAX                      0x4000ffff
#define HV_X64_MSR_TIME_REF_COUNT_AVAILABLE   (1 << 1)
#define HV_X64_MSR_APIC_FREQUENCY_AVAILABLE   (1 << 11)
#define HV_X64_MSR_TIME_REF_COUNT             0x40000020
#define HV_X64_MSR_APIC_FREQUENCY             0x40000023
#define HV_CLOCK_HZ                           10000000

struct pt_regs;
struct clocksource;

extern "C" {
struct ms_hyperv_info {
    u32 features;
    u32 hints;
};
extern struct ms_hyperv_info ms_hyperv;
extern int vmbus_irq;
extern irq_handler_t vmbus_isr;

u32 ms_hyperv_platform(void);
void ms_hyperv_init_platform(void);
u64 read_hv_clock(struct clocksource *cs);
void hv_register_vmbus_handler(int irq, irq_handler_t handler);
void hyperv_vector_handler(struct pt_regs *regs);
}
