// Inter-processor interrupts as event channels, the per-CPU IPI bindings,
// and the HVM guest's SMP operations: native bring-up with Xen IPIs.
#include "xen-ops.h"
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/irq_work.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/xen/events.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/xen.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include <x86/smp.h>

extern "C" {
DEFINE_PER_CPU(struct xen_common_irq, xen_resched_irq) = { .irq = -1, .name = nullptr };
DEFINE_PER_CPU(struct xen_common_irq, xen_callfunc_irq) = { .irq = -1, .name = nullptr };
DEFINE_PER_CPU(struct xen_common_irq, xen_callfuncsingle_irq) = { .irq = -1, .name = nullptr };
DEFINE_PER_CPU(struct xen_common_irq, xen_irq_work) = { .irq = -1, .name = nullptr };
DEFINE_PER_CPU(struct xen_common_irq, xen_debug_irq) = { .irq = -1, .name = nullptr };
}

namespace {

// Sleeps of 25 jiffies while a dying vCPU is still up: ten seconds.
constexpr int CPU_DIE_ROUNDS = 100;

constexpr unsigned long IPI_FLAGS = IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING;
static_assert(IPI_FLAGS == 0xc00);

irqreturn_t xen_reschedule_interrupt(int, void *)
{
    inc_irq_stat(irq_resched_count);
    scheduler_ipi();
    return IRQ_HANDLED;
}

irqreturn_t xen_call_function_interrupt(int, void *)
{
    irq_enter();
    generic_smp_call_function_interrupt();
    inc_irq_stat(irq_call_count);
    irq_exit();
    return IRQ_HANDLED;
}

irqreturn_t xen_call_function_single_interrupt(int, void *)
{
    irq_enter();
    generic_smp_call_function_single_interrupt();
    inc_irq_stat(irq_call_count);
    irq_exit();
    return IRQ_HANDLED;
}

irqreturn_t xen_irq_work_interrupt(int, void *)
{
    irq_enter();
    irq_work_run();
    inc_irq_stat(apic_irq_work_irqs);
    irq_exit();
    return IRQ_HANDLED;
}

void free_one(struct xen_common_irq &c)
{
    if (c.irq >= 0) {
        unbind_from_irqhandler((unsigned)c.irq, nullptr);
        c.irq = -1;
    }
    kfree(c.name);
    c.name = nullptr;
}

void xen_hvm_smp_prepare_cpus(unsigned int max_cpus)
{
    native_smp_prepare_cpus(max_cpus);
    WARN_ON(xen_smp_intr_init(0));
}

} // namespace

extern "C" {

int xen_hvm_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
    // The IPIs exist before the CPU is marked online.
    int rc = xen_smp_intr_init(cpu);
    if (WARN_ON(rc)) {
        xen_teardown_timer((int)cpu);
        return rc;
    }
    rc = native_cpu_up(cpu, tidle);
    // A CPU that did not come up has no use for them, nor for the timer
    // its up-prepare notice bound: the next try would find that one
    // still allocated.
    if (rc) {
        xen_smp_intr_free(cpu);
        xen_teardown_timer((int)cpu);
    }
    return rc;
}

void xen_hvm_cpu_die(unsigned int cpu)
{
    xen_cpu_die(cpu);
    native_cpu_die(cpu);
}

void __xen_send_IPI_mask(const struct cpumask *mask, enum ipi_vector vector)
{
    unsigned cpu;
    for_each_cpu_and(cpu, mask, cpu_online_mask)
        xen_send_IPI_one(cpu, vector);
}

void xen_smp_send_reschedule(int cpu)
{
    xen_send_IPI_one((unsigned)cpu, XEN_RESCHEDULE_VECTOR);
}

// A target the hypervisor keeps runnable without a processor gets one
// sooner when this vCPU yields.
void xen_smp_send_call_function_ipi(const struct cpumask *mask)
{
    __xen_send_IPI_mask(mask, XEN_CALL_FUNCTION_VECTOR);
    unsigned cpu;
    for_each_cpu(cpu, mask) {
        if (xen_vcpu_stolen((int)cpu)) {
            HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
            break;
        }
    }
}

void xen_smp_send_call_function_single_ipi(int cpu)
{
    __xen_send_IPI_mask(cpumask_of((unsigned)cpu), XEN_CALL_FUNCTION_SINGLE_VECTOR);
}

void xen_smp_prepare_boot_cpu(void)
{
    BUG_ON(smp_processor_id() != 0);
    native_smp_prepare_boot_cpu();
    if (xen_pv_domain())
        xen_pv_smp_prepare_boot_cpu();
}

// Only a vCPU the hypervisor reports up (1) is waited for: an error means
// there is none. One that stays up keeps its interrupts, still in use.
void xen_cpu_die(unsigned int cpu)
{
    for (int round = 0; xen_pv_domain() && HYPERVISOR_vcpu_op(VCPUOP_is_up, (int)cpu, nullptr) > 0;
         round++) {
        if (round == CPU_DIE_ROUNDS) {
            printk(KERN_ERR "xen: CPU%u did not go down\n", cpu);
            return;
        }
        schedule_timeout_uninterruptible(25);
    }
    xen_smp_intr_free(cpu);
    xen_teardown_timer((int)cpu);
}

int xen_smp_intr_init(unsigned int cpu)
{
    struct binding {
        struct xen_common_irq *slot;
        const char *fmt;
        int ipi;            // -1: the debug VIRQ
        irq_handler_t fn;
    } bindings[] = {
        { &per_cpu(xen_resched_irq, cpu), "resched%d", XEN_RESCHEDULE_VECTOR,
          xen_reschedule_interrupt },
        { &per_cpu(xen_callfunc_irq, cpu), "callfunc%d", XEN_CALL_FUNCTION_VECTOR,
          xen_call_function_interrupt },
        { &per_cpu(xen_debug_irq, cpu), "debug%d", -1, xen_debug_interrupt },
        { &per_cpu(xen_callfuncsingle_irq, cpu), "callfuncsingle%d",
          XEN_CALL_FUNCTION_SINGLE_VECTOR, xen_call_function_single_interrupt },
        { &per_cpu(xen_irq_work, cpu), "irqwork%d", XEN_IRQ_WORK_VECTOR, xen_irq_work_interrupt },
    };
    for (auto &b : bindings) {
        // The HVM guest's IRQ work keeps the native vector.
        if (b.ipi == XEN_IRQ_WORK_VECTOR && !xen_pv_domain())
            continue;
        if (b.slot->irq >= 0)
            continue;
        char *name = kasprintf(GFP_KERNEL, b.fmt, cpu);
        int rc = -ENOMEM;
        if (name)
            rc = b.ipi >= 0 ? bind_ipi_to_irqhandler((enum ipi_vector)b.ipi, cpu, b.fn, IPI_FLAGS,
                                                     name, nullptr)
                            : bind_virq_to_irqhandler(VIRQ_DEBUG, cpu, b.fn, IPI_FLAGS, name,
                                                      nullptr);
        if (rc < 0) {
            kfree(name);
            xen_smp_intr_free(cpu);
            return rc;
        }
        b.slot->irq = rc;
        b.slot->name = name;
    }
    return 0;
}

void xen_smp_intr_free(unsigned int cpu)
{
    free_one(per_cpu(xen_resched_irq, cpu));
    free_one(per_cpu(xen_callfunc_irq, cpu));
    free_one(per_cpu(xen_debug_irq, cpu));
    free_one(per_cpu(xen_callfuncsingle_irq, cpu));
    if (xen_pv_domain())
        free_one(per_cpu(xen_irq_work, cpu));
}

void __init xen_hvm_smp_init(void)
{
    if (!xen_have_vector_callback)
        return;
    smp_ops.smp_prepare_cpus = xen_hvm_smp_prepare_cpus;
    smp_ops.smp_send_reschedule = xen_smp_send_reschedule;
    smp_ops.cpu_up = xen_hvm_cpu_up;
    smp_ops.cpu_die = xen_hvm_cpu_die;
    smp_ops.send_call_func_ipi = xen_smp_send_call_function_ipi;
    smp_ops.send_call_func_single_ipi = xen_smp_send_call_function_single_ipi;
    smp_ops.smp_prepare_boot_cpu = xen_smp_prepare_boot_cpu;
}

} // extern "C"
