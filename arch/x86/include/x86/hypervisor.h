#pragma once
// The hypervisors the kernel knows, their detection and the hooks of the one
// found below it.
#include <tovra/types.h>

struct cpuinfo_x86;

extern "C" {

struct hypervisor_x86 {
    const char *name;
    // 0: absent; else a priority (the CPUID base it answered at, or 1).
    u32 (*detect)(void);
    void (*set_cpu_features)(struct cpuinfo_x86 *c);
    void (*init_platform)(void);
    bool (*x2apic_available)(void);
};

extern const struct hypervisor_x86 x86_hyper_xen_hvm;
extern const struct hypervisor_x86 x86_hyper_vmware;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern const struct hypervisor_x86 x86_hyper_qeb;
// The selected one; chosen once during start-up, NULL when none answered.
extern const struct hypervisor_x86 *x86_hyper;

void init_hypervisor_platform(void);
void init_hypervisor(struct cpuinfo_x86 *c);
bool hypervisor_x2apic_available(void);

// The detection over a given table (the start-up one passes its own).
const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *table,
                                                      unsigned int n);
}
