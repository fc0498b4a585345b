#pragma once
// The MWAIT idle code's reach into the processor (the native idle driver's
// and the ACPI functional-fixed-hardware C-states'), as one table: the
// normal image fills it with the real instructions; a test image may point
// it at a processor of its own (no emulator has MWAIT idle states).
#include <tovra/types.h>
#include <tovra/pause_point.h>

struct cpuinfo_x86;
struct cpuidle_state;
struct cpuidle_device;

struct intel_idle_hw {
    const struct cpuinfo_x86 *(*boot_cpu)(void);
    void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
    u64 (*read_msr)(u32 msr);              // on the calling CPU
    void (*write_msr)(u32 msr, u64 val);
    void (*monitor)(const void *addr);     // extensions and hints 0
    void (*mwait)(u32 eax, u32 ecx);
    void (*mark_tsc_unstable)(const char *reason);
};

// MWAIT(eax, ecx) on the current thread's flag word, unless a reschedule
// is pending; a pending one is folded into the preemption count after.
// Interrupts off.
void mwait_on_thread_flags(u32 eax, u32 ecx);

// Tests only: a CPU's online notification, its device storage just found.
extern pause_point_of<int> intel_idle_online_pause;

extern "C" {
extern const struct intel_idle_hw *intel_idle_hw;
extern int max_cstate;
extern unsigned int lapic_timer_reliable_states;
extern struct cpuidle_device *intel_idle_cpuidle_devices;   // per CPU

int intel_idle_init(void);
void intel_idle_exit(void);
int intel_idle_cpu_init(int cpu);
void intel_idle_cpuidle_devices_uninit(void);
}
