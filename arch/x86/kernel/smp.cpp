// Inter-processor interrupts of x86: the reschedule and call-function
// vectors with their handlers, and stopping the other CPUs for reboot or
// panic. All sends go through the current APIC driver.
#include <tovra/reboot.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/delay.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <tovra/hardirq.h>
#include <tovra/interrupt.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/hw_irq.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/nmi.h>
#include <x86/process.h>
#include <x86/smp.h>
#include <trace/events/irq_vectors.h>

extern "C" {

atomic_t stopping_cpu = ATOMIC_INIT(-1);
unsigned char smp_no_nmi_ipi;
// The stop sequence's NMI handler is in the chain / may stop this CPU.
static bool smp_stop_nmi_registered;
static volatile bool smp_stop_nmi_armed;

void native_smp_send_reschedule(int cpu)
{
    if (unlikely(!cpu_online(cpu))) {
        WARN_ON(1);
        return;
    }
    apic->send_IPI_mask(cpumask_of(cpu), RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu)
{
    apic->send_IPI_mask(cpumask_of(cpu), CALL_FUNCTION_SINGLE_VECTOR);
}

void native_send_call_func_ipi(const struct cpumask *mask)
{
    // The all-but-self shortcut would also reach a CPU that is between
    // call-out and online: only when no CPU is.
    int self = smp_processor_id();
    bool all_but_self = cpumask_equal(cpu_online_mask, cpu_callout_mask) &&
                        cpumask_weight(mask) == num_online_cpus() - 1 &&
                        !cpumask_test_cpu(self, mask) && cpumask_subset(mask, cpu_online_mask);
    if (all_but_self)
        apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
    else
        apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void smp_send_reschedule(int cpu)
{
    smp_ops.smp_send_reschedule(cpu);
}

void smp_send_stop(void)
{
    smp_ops.stop_other_cpus(0);
}

// No irq_enter: the scheduler enters interrupt context itself only when it
// has queued wake-ups to run.
void smp_reschedule_interrupt(struct pt_regs *regs)
{
    ack_APIC_irq();
    inc_irq_stat(irq_resched_count);
    scheduler_ipi();
}

void smp_trace_reschedule_interrupt(struct pt_regs *regs)
{
    ack_APIC_irq();
    irq_enter();
    trace_reschedule_entry(RESCHEDULE_VECTOR);
    inc_irq_stat(irq_resched_count);
    scheduler_ipi();
    trace_reschedule_exit(RESCHEDULE_VECTOR);
    irq_exit();
}

// Both call-function vectors run the same queue of this CPU.
static void run_call_function_queue(void)
{
    irq_enter();
    generic_smp_call_function_single_interrupt();
    inc_irq_stat(irq_call_count);
    irq_exit();
}

void smp_call_function_interrupt(struct pt_regs *regs)
{
    ack_APIC_irq();
    run_call_function_queue();
}

void smp_trace_call_function_interrupt(struct pt_regs *regs)
{
    (void)regs;
    ack_APIC_irq();
    irq_enter();
    trace_call_function_entry(CALL_FUNCTION_VECTOR);
    generic_smp_call_function_single_interrupt();
    inc_irq_stat(irq_call_count);
    trace_call_function_exit(CALL_FUNCTION_VECTOR);
    irq_exit();
}

void smp_call_function_single_interrupt(struct pt_regs *regs)
{
    ack_APIC_irq();
    run_call_function_queue();
}

void smp_trace_call_function_single_interrupt(struct pt_regs *regs)
{
    (void)regs;
    ack_APIC_irq();
    irq_enter();
    trace_call_function_single_entry(CALL_FUNCTION_SINGLE_VECTOR);
    generic_smp_call_function_single_interrupt();
    inc_irq_stat(irq_call_count);
    trace_call_function_single_exit(CALL_FUNCTION_SINGLE_VECTOR);
    irq_exit();
}

void smp_reboot_interrupt(struct pt_regs *regs)
{
    ack_APIC_irq();
    irq_enter();
    stop_this_cpu(nullptr);
}

// Registered once at start-up rather than from the stop sequence: that runs
// in panic with interrupts off, where registering (a sleeping lock) could
// block. Claims nothing while no CPU stops the others.
static int smp_stop_nmi_callback(unsigned int type, struct pt_regs *regs)
{
    int stopper = atomic_read(&stopping_cpu);
    if (stopper == -1 || !smp_stop_nmi_armed)
        return NMI_DONE;
    // The stopping CPU itself is not stopped.
    if (raw_smp_processor_id() == stopper)
        return NMI_HANDLED;
    stop_this_cpu(nullptr);
}

static int __init smp_stop_nmi_init(void)
{
    smp_stop_nmi_registered =
        register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST, "smp_stop") == 0;
    return 0;
}
early_initcall(smp_stop_nmi_init);

// Polls every microsecond until only this CPU is online; at most `rounds`
// times unless waiting forever.
static void wait_for_others_to_stop(int wait, unsigned long rounds)
{
    while (num_online_cpus() > 1 && (wait || rounds--))
        udelay(1);
}

void native_stop_other_cpus(int wait)
{
    // "reboot=f": restart without waiting for anybody.
    if (reboot_force)
        return;
    if (num_online_cpus() > 1) {
        if (atomic_cmpxchg(&stopping_cpu, -1, safe_smp_processor_id()) != -1)
            return;
        // The others must see what this CPU wrote before they stop.
        wmb();
        apic->send_IPI_allbutself(REBOOT_VECTOR);
        wait_for_others_to_stop(wait, USEC_PER_SEC);

        if (num_online_cpus() > 1 && !smp_no_nmi_ipi && smp_stop_nmi_registered) {
            smp_stop_nmi_armed = true;
            printk(KERN_EMERG "Shutting down cpus with NMI\n");
            apic->send_IPI_allbutself(NMI_VECTOR);
            wait_for_others_to_stop(wait, 10000);
        }
    }

    irq_guard g;
    disable_local_APIC();
}

static int __init nonmi_ipi_setup(char *str)
{
    smp_no_nmi_ipi = 1;
    return 1;
}

} // extern "C"

__setup("nonmi_ipi", nonmi_ipi_setup);

extern "C" {
struct smp_ops smp_ops = {
    .smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
    .smp_prepare_cpus = native_smp_prepare_cpus,
    .smp_cpus_done = native_smp_cpus_done,
    .stop_other_cpus = native_stop_other_cpus,
    .smp_send_reschedule = native_smp_send_reschedule,
    .cpu_up = native_cpu_up,
    .cpu_disable = native_cpu_disable,
    .cpu_die = native_cpu_die,
    .play_dead = native_play_dead,
    .send_call_func_ipi = native_send_call_func_ipi,
    .send_call_func_single_ipi = native_send_call_func_single_ipi,
};
}
