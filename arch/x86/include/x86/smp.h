#pragma once
// Multiprocessor operations of x86: the operations table the generic CPU
// code calls, the inter-processor interrupts, and the bring-up state of the
// secondary CPUs.
#include <tovra/types.h>
#include <tovra/cpumask.h>
#include <tovra/percpu-defs.h>
#include <tovra/atomic.h>
#include <x86/processor.h>
#include <tovra/pause_point.h>

struct task_struct;

// The operations behind the generic SMP and CPU-hotplug code. Filled with
// the native forms below; a hypervisor's start-up may replace some.
struct smp_ops {
    void (*smp_prepare_boot_cpu)(void);
    void (*smp_prepare_cpus)(unsigned int max_cpus);
    void (*smp_cpus_done)(unsigned int max_cpus);
    void (*stop_other_cpus)(int wait);
    void (*smp_send_reschedule)(int cpu);
    int (*cpu_up)(unsigned int cpu, struct task_struct *tidle);
    int (*cpu_disable)(void);
    void (*cpu_die)(unsigned int cpu);
    void (*play_dead)(void);
    void (*send_call_func_ipi)(const struct cpumask *mask);
    void (*send_call_func_single_ipi)(int cpu);
};

// The value `trampoline_status` holds once a woken CPU ran the trampoline.
#define TRAMPOLINE_STATUS_RAN   0xA5A5A5A5u

extern "C" {
extern struct smp_ops smp_ops;

// "possible_cpus=": how many CPUs to mark possible; -1 when not given.
extern int setup_possible_cpus;
// The most CPUs to bring up ("maxcpus="); kept by the generic SMP start-up.
extern unsigned int setup_max_cpus;
// "nonmi_ipi": stop the other CPUs without an NMI.
extern unsigned char smp_no_nmi_ipi;
// The CPU that runs the stop sequence; -1 while none does.
extern atomic_t stopping_cpu;
// Set by the boot CPU once INIT is de-asserted; a woken CPU waits for it.
extern atomic_t init_deasserted;
// Waking an offlined CPU 0 by NMI: allowed while set; its logical APIC id.
extern int enable_start_cpu0;
extern int cpu0_logical_apicid;

// Bring-up handshake: the boot CPU lets a CPU go on (callout); the CPU
// reports itself (callin); cpu_init ran (initialized); its topology maps
// are built (sibling_setup).
// (cpu_initialized_mask is with cpu_init in <x86/processor.h>.)
extern cpumask_var_t cpu_callout_mask;
extern cpumask_var_t cpu_callin_mask;
extern cpumask_var_t cpu_sibling_setup_mask;

// Each CPU's identification record; cpu_index is nr_cpu_ids until the CPU
// was identified.
DECLARE_PER_CPU_SHARED_ALIGNED(struct cpuinfo_x86, cpu_info);
// The CPU-hotplug state of each CPU as the notifier numbers it
// (CPU_UP_PREPARE, CPU_ONLINE, CPU_DEAD...).
DECLARE_PER_CPU(int, cpu_state);

// Native operations of the table.
void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
void native_stop_other_cpus(int wait);
void native_smp_send_reschedule(int cpu);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
// CPU offline and parking; defined with the offline code.
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);

// Parts of the offline path the native forms share with other drivers.
int common_cpu_die(unsigned int cpu);
void cpu_disable_common(void);
void hlt_play_dead(void);

// Marks CPUs 0 .. possible-1 possible and sets nr_cpu_ids; from the
// architecture set-up, after the firmware's processor tables.
void prefill_possible_map(void);
// After a wake-up through the firmware: holds the other CPUs it started in
// INIT; its STARTUPs may still be pending at them when they come up again.
void smp_firmware_started_cpus(void);
// Copies the boot record into a CPU's record and identifies that CPU.
void smp_store_cpu_info(int id);
void smp_store_boot_cpu_info(void);
// Builds the sibling, core and last-level-cache maps with cpu in them; on
// the CPU itself during its bring-up.
void set_cpu_sibling_map(int cpu);
// The entry of a secondary CPU after the boot head; never returns.
void start_secondary(void *unused);
// Starts a CPU through the trampoline with INIT and STARTUP IPIs (or with
// an NMI for CPU 0). 0 when the CPU called in, -EIO otherwise.
int do_boot_cpu(int apicid, int cpu, struct task_struct *idle);
int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);
// "nosmp" / "maxcpus=0": the machine runs on the boot CPU alone.
void arch_disable_smp_support(void);
// Re-enabling CPUs after suspend: MTRR set-up waits until all are up.
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);
// "x86: Booted up ..." once every CPU is up.
void smp_announce(void);

// Handlers of the inter-processor vectors (hard-irq context).
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_trace_reschedule_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_trace_call_function_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_trace_call_function_single_interrupt(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);

// Reschedule IPI to cpu (see <tovra/sched.h>); stop the other CPUs from
// panic, waiting at most a second for them.
void smp_send_reschedule(int cpu);
void smp_send_stop(void);
}

// Tests only: a new CPU's idle task passes it with its number just before
// the CPU is marked online, interrupts off.
extern pause_point_of<int> ap_online_pause;

#define cpu_data(cpu)   per_cpu(cpu_info, cpu)

// Generic entry points into the table. Hard-irq safe where the operation
// is: the IPIs never sleep.
static inline void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }
static inline void smp_prepare_cpus(unsigned int max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
static inline void smp_cpus_done(unsigned int max_cpus) { smp_ops.smp_cpus_done(max_cpus); }
static inline void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }
static inline int __cpu_up(unsigned int cpu, struct task_struct *tidle)
{
    return smp_ops.cpu_up(cpu, tidle);
}
static inline int __cpu_disable(void) { return smp_ops.cpu_disable(); }
static inline void __cpu_die(unsigned int cpu) { smp_ops.cpu_die(cpu); }
static inline void play_dead(void) { smp_ops.play_dead(); }
static inline void arch_send_call_function_single_ipi(int cpu)
{
    smp_ops.send_call_func_single_ipi(cpu);
}
static inline void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
    smp_ops.send_call_func_ipi(mask);
}
