#pragma once
// The PC's restart, halt, power-off and crash entry points.
#include <tovra/types.h>

struct pt_regs;

// The native entries stop the CPUs and the interrupt hardware; a
// hypervisor's guest code may replace them.
struct machine_ops {
    void (*restart)(char *cmd);
    void (*halt)(void);
    void (*power_off)(void);
    void (*shutdown)(void);
    void (*crash_shutdown)(struct pt_regs *regs);
    void (*emergency_restart)(void);
};

typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);

extern "C" {
extern struct machine_ops machine_ops;
extern int reboot_emergency;
extern bool port_cf9_safe;

// Stops every other CPU with an NMI, running callback on each first; gives
// up waiting after a second. Interrupts off; the CPUs never come back.
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void native_machine_crash_shutdown(struct pt_regs *regs);
// Leaves VMX operation on this CPU, if it is in it: a processor in VMX
// operation ignores INIT, which resets and the next kernel rely on.
void cpu_emergency_vmxoff(void);

// machine_real_restart's type: the BIOS's reset code, or the APM BIOS's
// power-off first.
#define MRR_BIOS        0
#define MRR_APM         1
// Back to real mode through the real-mode image and into the BIOS;
// interrupts off. Comes back only if the BIOS does.
void machine_real_restart(unsigned int type);
}
