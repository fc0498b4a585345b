// Taking a CPU offline: it leaves the topology and online maps and hands
// its interrupts on (cpu_disable, on the dying CPU inside stop-machine),
// another CPU waits for it to report itself dead (cpu_die), and the dead
// CPU parks in the deepest halt it has (play_dead) until a start-up IPI
// (or, for CPU 0, an NMI) brings it back.
#define pr_fmt(fmt) "smpboot: " fmt

#include <x86/cpu.h>
#include <x86/smp.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/process.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/tlbflush.h>
#include <x86/topology.h>
#include <x86/irqflags.h>
#include <tovra/cpu.h>
#include <tovra/cpuidle.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/timer.h>

namespace {

struct cpumask *sibling_mask(unsigned int cpu) { return per_cpu(cpu_sibling_map, cpu); }
struct cpumask *core_mask(unsigned int cpu) { return per_cpu(cpu_core_map, cpu); }
struct cpumask *llc_mask(unsigned int cpu) { return per_cpu(cpu_llc_shared_map, cpu); }

// Undoes set_cpu_sibling_map for cpu.
void remove_siblinginfo(unsigned int cpu)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    bool last_thread = cpumask_weight(sibling_mask(cpu)) == 1;
    unsigned int sibling;
    for_each_cpu(sibling, core_mask(cpu)) {
        cpumask_clear_cpu(cpu, core_mask(sibling));
        // The last thread of its core takes the core with it.
        if (last_thread)
            cpu_data(sibling).booted_cores--;
    }
    for_each_cpu(sibling, sibling_mask(cpu))
        cpumask_clear_cpu(cpu, sibling_mask(sibling));
    // The shared-cache map is rebuilt from scratch when the CPU returns.
    for_each_cpu(sibling, llc_mask(cpu))
        cpumask_clear_cpu(cpu, llc_mask(sibling));
    cpumask_clear(sibling_mask(cpu));
    cpumask_clear(core_mask(cpu));
    cpumask_clear(llc_mask(cpu));
    c->phys_proc_id = 0;
    c->cpu_core_id = 0;
    cpumask_clear_cpu(cpu, cpu_sibling_setup_mask);
}

// Parks with MONITOR/MWAIT on this thread's flags word; returns at once
// when the CPU cannot.
void mwait_play_dead(void)
{
    const struct cpuinfo_x86 *c = &cpu_data(smp_processor_id());
    if (!cpu_has(c, X86_FEATURE_MWAIT) || !cpu_has(c, X86_FEATURE_CLFLUSH) ||
        c->cpuid_level < 5)
        return;
    unsigned int eax = 5, ebx, ecx = 0, edx;
    native_cpuid(&eax, &ebx, &ecx, &edx);
    unsigned int hint = mwait_play_dead_hint(ecx, edx);

    // Dirty lines must not wait in a cache that may lose power.
    wbinvd();
    void *mwait_ptr = &current_thread_info()->flags;
    for (;;) {
        // Some processors miss the monitored write unless the line was
        // flushed first.
        mb();
        asm volatile("clflush (%0)" : : "r"(mwait_ptr) : "memory");
        mb();
        asm volatile("monitor" : : "a"(mwait_ptr), "c"(0), "d"(0));
        mb();
        asm volatile("mwait" : : "a"(hint), "c"(0));
        if (smp_processor_id() == 0 && enable_start_cpu0)
            start_cpu0();
    }
}

} // namespace

extern "C" {

unsigned int mwait_play_dead_hint(u32 ecx, u32 edx)
{
    if (!(ecx & 1))     // no sub-state enumeration
        return 0;
    unsigned int cstate = 0, substates = 0;
    edx >>= 4;          // past C0
    for (unsigned int i = 0; i < 7 && edx; i++, edx >>= 4) {
        if (edx & 0xf) {
            cstate = i;
            substates = edx & 0xf;
        }
    }
    // No state listed: the plain C1 hint.
    return substates ? cstate << 4 | (substates - 1) : 0;
}

void remove_cpu_from_maps(int cpu)
{
    set_cpu_online((unsigned int)cpu, false);
    cpumask_clear_cpu((unsigned int)cpu, cpu_callout_mask);
    cpumask_clear_cpu((unsigned int)cpu, cpu_callin_mask);
    cpumask_clear_cpu((unsigned int)cpu, cpu_initialized_mask);
}

void cpu_disable_common(void)
{
    int cpu = smp_processor_id();
    remove_siblinginfo((unsigned int)cpu);
    // Vector assignment must never see the CPU half removed.
    lock_vector_lock();
    remove_cpu_from_maps(cpu);
    unlock_vector_lock();
    fixup_irqs();
}

int native_cpu_disable(void)
{
    if (int ret = check_irq_vectors_for_cpu_disable(); ret)
        return ret;
    clear_local_APIC();
    cpu_disable_common();
    return 0;
}

// 0 once the CPU reported itself dead, -1 after about a second without.
int common_cpu_die(unsigned int cpu)
{
    for (int i = 0; i < 10; i++) {
        if (READ_ONCE(per_cpu(cpu_state, cpu)) == CPU_DEAD)
            return 0;
        msleep(100);
    }
    pr_err("CPU %u didn't die...\n", cpu);
    return -1;
}

void native_cpu_die(unsigned int cpu)
{
    if (common_cpu_die(cpu) == 0 && system_state == SYSTEM_RUNNING)
        pr_info("CPU %u is now offline\n", cpu);
}

void play_dead_common(void)
{
    idle_task_exit();
    reset_lazy_tlbstate();
    amd_e400_remove_cpu(smp_processor_id());
    // Everything above is visible before the waiting CPU sees "dead".
    mb();
    __this_cpu_write(cpu_state, CPU_DEAD);
    local_irq_disable();
}

// Interrupts stay off: only an INIT (or NMI for CPU 0) ends the halt.
void hlt_play_dead(void)
{
    if (boot_cpu_data.x86 >= 4)
        wbinvd();
    for (;;) {
        native_halt();
        if (smp_processor_id() == 0 && enable_start_cpu0)
            start_cpu0();
    }
}

void native_play_dead(void)
{
    play_dead_common();
    mwait_play_dead();
    // A state that parks the CPU returns only if it could not.
    cpuidle_play_dead();
    hlt_play_dead();
}

} // extern "C"
