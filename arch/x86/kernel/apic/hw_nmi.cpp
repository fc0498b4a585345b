// The all-CPU backtrace: an NMI to every online CPU, each of which prints
// its registers and stack, and the NMI watchdog's period.
#include <x86/tsc.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>
#include <x86/kdebug.h>
#include <x86/nmi.h>

extern "C" {

// CPUs that still have to print; cleared by each as it finishes.
unsigned long backtrace_mask[BITS_TO_LONGS(NR_CPUS)];
// Bit 0: a request is running.
unsigned long backtrace_flag;

static struct cpumask *bt_mask(void)
{
    return reinterpret_cast<struct cpumask *>(backtrace_mask);
}
static_assert(sizeof(backtrace_mask) == sizeof(struct cpumask));

// Processor cycles in watchdog_thresh seconds.
u64 hw_nmi_get_sample_period(int watchdog_thresh)
{
    return (u64)cpu_khz * 1000 * (u64)watchdog_thresh;
}

void arch_trigger_all_cpu_backtrace(void)
{
    if (test_and_set_bit(0, &backtrace_flag))
        return;

    cpumask_copy(bt_mask(), cpu_online_mask);
    pr_info("sending NMI to all CPUs:\n");
    apic->send_IPI_all(NMI_VECTOR);

    for (int i = 0; i < 10 * 1000; i++) {
        if (cpumask_empty(bt_mask()))
            break;
        mdelay(1);
    }
    // Backtraces made while the log was locked wait in the NMI buffers.
    printk_nmi_flush();
    smp_mb__before_atomic();
    clear_bit(0, &backtrace_flag);
    smp_mb__after_atomic();
}

// NMI context: only a private ticket lock, so that backtraces of several
// CPUs do not interleave. printk never waits for the log's lock in an NMI,
// so a CPU stopped inside it cannot hold up the holder of this one.
static int arch_trigger_all_cpu_backtrace_handler(unsigned int cmd, struct pt_regs *regs)
{
    static arch_spinlock_t lock = __ARCH_SPIN_LOCK_UNLOCKED;
    unsigned int cpu = smp_processor_id();

    if (!cpumask_test_cpu(cpu, bt_mask()))
        return NMI_DONE;

    arch_spin_lock(&lock);
    printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
    show_regs(regs);
    arch_spin_unlock(&lock);
    cpumask_clear_cpu(cpu, bt_mask());
    return NMI_HANDLED;
}

static int __init register_trigger_all_cpu_backtrace(void)
{
    register_nmi_handler(NMI_LOCAL, arch_trigger_all_cpu_backtrace_handler, 0, "arch_bt");
    return 0;
}
early_initcall(register_trigger_all_cpu_backtrace);

}
