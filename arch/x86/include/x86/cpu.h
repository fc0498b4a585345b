#pragma once
// Taking a CPU offline on the x86 side, parking it once dead, and the
// per-CPU devices that say whether a CPU may go offline.
#include <tovra/types.h>
#include <tovra/cpu.h>
#include <tovra/percpu-defs.h>
#include <x86/smp.h>

// The device of each CPU.
struct x86_cpu {
    struct cpu cpu;
};

extern "C" {
DECLARE_PER_CPU(struct x86_cpu, cpu_devices);

// "cpu0_hotplug": CPU 0 may be taken offline (only offered on Intel and
// when no legacy PIC interrupt depends on it).
extern int cpu0_hotpluggable;

// On the CPU going down, inside stop-machine with interrupts off: 0, or
// -ERANGE when the other CPUs lack free vectors for its interrupts.
int native_cpu_disable(void);
// Marks the CPU offline and clears it from the start-up handshake masks;
// vector_lock held.
void remove_cpu_from_maps(int cpu);
// On another CPU, may sleep: waits up to about a second for the dying CPU
// to report itself dead.
void native_cpu_die(unsigned int cpu);
// The dead CPU's last steps before it parks: leaves the scheduler's and
// the TLB's books and reports itself dead; interrupts off after it.
void play_dead_common(void);

// The boot head's restart path of an offlined CPU 0; never returns.
void start_cpu0(void);

// Start-up (topology_init) and processor hot-add/removal. 0 or an errno.
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);

// The MWAIT hint of the deepest C-state that CPUID leaf 5 (ecx, edx)
// enumerates; 0 without sub-state enumeration.
unsigned int mwait_play_dead_hint(u32 ecx, u32 edx);
}
