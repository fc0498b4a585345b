#pragma once
// The VMware guest: its backdoor I/O-port call and the TSC frequency it
// reports.
#include <tovra/types.h>

struct cpuinfo_x86;

#define VMWARE_HYPERVISOR_MAGIC  0x564D5868
#define VMWARE_HYPERVISOR_PORT   0x5658
#define VMWARE_PORT_CMD_GETVERSION 10
#define VMWARE_PORT_CMD_GETHZ      45
#define VMWARE_PORT_CMD_GETVCPU_INFO 68

extern "C" {
struct vmware_regs {
    u32 eax, ebx, ecx, edx;
};
// The backdoor call, through a hook that tests may replace.
extern void (*vmware_port_call)(u32 cmd, struct vmware_regs *out);
void vmware_port_native(u32 cmd, struct vmware_regs *out);

u32 vmware_platform(void);
void vmware_set_cpu_features(struct cpuinfo_x86 *c);
void vmware_platform_setup(void);
unsigned long vmware_get_tsc_khz(void);
bool vmware_legacy_x2apic_available(void);
}
