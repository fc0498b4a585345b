// Dispatch of external vectors to interrupts, the platform-IPI, posted-
// interrupt and irq-work vectors, and the architecture's interrupt counts.
#include <tovra/irq_work.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqnr.h>
#include <tovra/delay.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/hardirq.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/seq_file.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/export.h>
#include <x86/hardirq.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/mce.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <trace/events/irq_vectors.h>

extern "C" {

atomic_t irq_err_count;
atomic_t irq_mis_count;
DEFINE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
EXPORT_PER_CPU_SYMBOL(irq_stat);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
EXPORT_PER_CPU_SYMBOL(irq_regs);
void (*x86_platform_ipi_callback)(void);

}

namespace irq_detail {
DEFINE_RATELIMIT_STATE(no_handler_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

namespace {

const irq_cpustat_t *irq_stats(unsigned int cpu)
{
    return &per_cpu(irq_stat, cpu);
}

// One row of the listing: the label, a value per online CPU, the text.
template <typename Value>
void show_row(struct seq_file *p, int prec, const char *label, Value value, const char *text)
{
    unsigned int cpu;
    seq_printf(p, "%*s: ", prec, label);
    for_each_online_cpu(cpu)
        seq_printf(p, "%10u ", (unsigned int)value(cpu));
    seq_puts(p, text);
}

// A row of one of the irq_stat counts.
template <typename Count>
void show_stat_row(struct seq_file *p, int prec, const char *label, Count count, const char *text)
{
    show_row(p, prec, label, [count](unsigned int cpu) { return count(irq_stats(cpu)); }, text);
}

} // namespace

extern "C" {

void ack_bad_irq(unsigned int irq)
{
    if (printk_ratelimit())
        pr_err("unexpected IRQ trap at vector %02x\n", irq);
    irq_detail::ack_apic_irq();
}

// The rows after the per-interrupt lines of /proc/interrupts (show_interrupts
// at position nr_irqs), with its first-column width.
int arch_show_interrupts(struct seq_file *p, int prec)
{
    show_stat_row(p, prec, "NMI", [](auto s) { return s->__nmi_count; },
                  "  Non-maskable interrupts\n");
    show_stat_row(p, prec, "LOC", [](auto s) { return s->apic_timer_irqs; },
                  "  Local timer interrupts\n");
    show_stat_row(p, prec, "SPU", [](auto s) { return s->irq_spurious_count; },
                  "  Spurious interrupts\n");
    show_stat_row(p, prec, "PMI", [](auto s) { return s->apic_perf_irqs; },
                  "  Performance monitoring interrupts\n");
    show_stat_row(p, prec, "IWI", [](auto s) { return s->apic_irq_work_irqs; },
                  "  IRQ work interrupts\n");
    show_stat_row(p, prec, "RTR", [](auto s) { return s->icr_read_retry_count; },
                  "  APIC ICR read retries\n");
    if (x86_platform_ipi_callback)
        show_stat_row(p, prec, "PLT", [](auto s) { return s->x86_platform_ipis; },
                      "  Platform interrupts\n");
    show_stat_row(p, prec, "RES", [](auto s) { return s->irq_resched_count; },
                  "  Rescheduling interrupts\n");
    show_stat_row(p, prec, "CAL", [](auto s) { return s->irq_call_count - s->irq_tlb_count; },
                  "  Function call interrupts\n");
    show_stat_row(p, prec, "TLB", [](auto s) { return s->irq_tlb_count; }, "  TLB shootdowns\n");
    show_stat_row(p, prec, "TRM", [](auto s) { return s->irq_thermal_count; },
                  "  Thermal event interrupts\n");
    show_stat_row(p, prec, "THR", [](auto s) { return s->irq_threshold_count; },
                  "  Threshold APIC interrupts\n");
    show_row(p, prec, "MCE", [](unsigned int cpu) { return per_cpu(mce_exception_count, cpu); },
             "  Machine check exceptions\n");
    show_row(p, prec, "MCP", [](unsigned int cpu) { return per_cpu(mce_poll_count, cpu); },
             "  Machine check polls\n");
    seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
    seq_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)atomic_read(&irq_mis_count));
    return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
    const irq_cpustat_t *s = irq_stats(cpu);
    u64 sum = s->__nmi_count;
    sum += s->apic_timer_irqs;
    sum += s->irq_spurious_count;
    sum += s->apic_perf_irqs;
    sum += s->apic_irq_work_irqs;
    sum += s->icr_read_retry_count;
    if (x86_platform_ipi_callback)
        sum += s->x86_platform_ipis;
    sum += s->irq_resched_count;
    sum += s->irq_call_count;
    sum += s->irq_thermal_count;
    sum += s->irq_threshold_count;
    sum += per_cpu(mce_exception_count, cpu);
    sum += per_cpu(mce_poll_count, cpu);
    return sum;
}

u64 arch_irq_stat(void)
{
    return atomic_read(&irq_err_count);
}

// Entered from common_interrupt with interrupts disabled; orig_ax holds
// the vector's complement.
unsigned int do_IRQ(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    unsigned int vector = ~regs->orig_ax & 0xff;

    irq_enter();
    int irq = this_cpu_read(vector_irq[vector]);
    if (!handle_irq(irq, regs)) {
        ack_APIC_irq();
        if (irq == VECTOR_RETRIGGERED)
            this_cpu_write(vector_irq[vector], VECTOR_UNDEFINED);
        else if (__ratelimit(&irq_detail::no_handler_ratelimit))
            printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n", __func__,
                   smp_processor_id(), vector, irq);
    }
    irq_exit();
    set_irq_regs(old_regs);
    return 1;
}

static void __smp_x86_platform_ipi(void)
{
    inc_irq_stat(x86_platform_ipis);
    if (x86_platform_ipi_callback)
        x86_platform_ipi_callback();
}

void smp_x86_platform_ipi(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_detail::ack_apic_irq();
    irq_enter();
    __smp_x86_platform_ipi();
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_trace_x86_platform_ipi(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_detail::ack_apic_irq();
    irq_enter();
    trace_x86_platform_ipi_entry(X86_PLATFORM_IPI_VECTOR);
    __smp_x86_platform_ipi();
    trace_x86_platform_ipi_exit(X86_PLATFORM_IPI_VECTOR);
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_qeb_posted_intr_ipi(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_detail::ack_apic_irq();
    irq_enter();
    inc_irq_stat(qeb_posted_intr_ipis);
    irq_exit();
    set_irq_regs(old_regs);
}

static void __smp_irq_work_interrupt(void)
{
    inc_irq_stat(apic_irq_work_irqs);
    irq_work_run();
}

void smp_irq_work_interrupt(struct pt_regs *regs)
{
    irq_enter();
    irq_detail::ack_apic_irq();
    __smp_irq_work_interrupt();
    irq_exit();
}

void smp_trace_irq_work_interrupt(struct pt_regs *regs)
{
    (void)regs;
    irq_enter();
    irq_detail::ack_apic_irq();
    trace_irq_work_entry(IRQ_WORK_VECTOR);
    __smp_irq_work_interrupt();
    trace_irq_work_exit(IRQ_WORK_VECTOR);
    irq_exit();
}

// Both run on the CPU going down with every other CPU held in stop-machine,
// so these scratch masks need no lock.
static struct cpumask offline_affinity_new;
static struct cpumask offline_online_new;

// A vector the allocator could hand out: below the system vectors and not
// reserved.
static bool vector_allocatable(int vector)
{
    return vector < first_system_vector && !test_bit(vector, used_vectors);
}

int check_irq_vectors_for_cpu_disable(void)
{
    unsigned int this_cpu = (unsigned int)smp_processor_id();
    cpumask_copy(&offline_online_new, cpu_online_mask);
    cpumask_clear_cpu(this_cpu, &offline_online_new);

    unsigned int this_count = 0;
    for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        int irq = __this_cpu_read(vector_irq[vector]);
        if (irq < 0)
            continue;
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (!desc || !desc->action || irqd_is_per_cpu(&desc->irq_data))
            continue;
        cpumask_copy(&offline_affinity_new, desc->irq_data.affinity);
        cpumask_clear_cpu(this_cpu, &offline_affinity_new);
        // Only lines that would lose every CPU of their affinity need a
        // vector elsewhere.
        if (cpumask_empty(&offline_affinity_new) ||
            !cpumask_subset(&offline_affinity_new, &offline_online_new))
            this_count++;
    }

    // The free vectors of the other CPUs; the reserved and system vectors
    // never hold an interrupt, so they do not count as room.
    unsigned int count = 0;
    unsigned int cpu;
    for_each_cpu(cpu, &offline_online_new)
        for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++)
            if (vector_allocatable(vector) && per_cpu(vector_irq, cpu)[vector] < 0)
                count++;

    if (count < this_count) {
        pr_warn("CPU %d disable failed: CPU has %u vectors assigned and there are only %u available.\n",
                this_cpu, this_count, count);
        return -ERANGE;
    }
    return 0;
}

// Re-targets one line whose affinity holds an offline CPU. Returns whether
// its affinity had to be widened to every online CPU and the chip took the
// wider one; *no_op is set when the chip cannot move it.
static bool fixup_one_irq(unsigned int irq, struct irq_desc *desc, bool *no_op)
{
    struct irq_data *data = &desc->irq_data;
    raw_spin_guard g(&desc->lock);
    if (!desc->action || irqd_is_per_cpu(data) || cpumask_subset(data->affinity, cpu_online_mask))
        return false;

    irq_force_complete_move((int)irq);
    const struct cpumask *affinity = data->affinity;
    bool broken = false;
    if (cpumask_any_and(affinity, cpu_online_mask) >= (unsigned int)nr_cpu_ids) {
        broken = true;
        affinity = cpu_online_mask;
    }
    struct irq_chip *chip = data->chip;
    bool mask_it = !irqd_can_move_in_process_context(data);
    if (mask_it && chip->irq_mask)
        chip->irq_mask(data);
    bool moved = false;
    if (chip->irq_set_affinity) {
        int ret = chip->irq_set_affinity(data, affinity, true);
        moved = ret >= 0;
        if (ret == IRQ_SET_MASK_OK)
            cpumask_copy(data->affinity, affinity);
    } else {
        *no_op = true;
    }
    if (mask_it && !irqd_irq_disabled(data) && chip->irq_unmask)
        chip->irq_unmask(data);
    return broken && moved;
}

void fixup_irqs(void)
{
    static bool warned;
    unsigned int irq;
    for_each_active_irq(irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (irq == 2 || !desc)
            continue;
        bool no_op = false;
        bool broken = fixup_one_irq(irq, desc, &no_op);
        if (no_op) {
            if (!warned) {
                warned = true;
                pr_notice("Cannot set affinity for irq %i\n", irq);
            }
        } else if (broken) {
            pr_notice("Broke affinity for irq %i\n", irq);
        }
    }

    // A request that reached this CPU before the move is sent again to the
    // line's new CPUs; give any in flight time to land in IRR first.
    mdelay(1);

    for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        int irq_v = __this_cpu_read(vector_irq[vector]);
        if (irq_v <= VECTOR_UNDEFINED)
            continue;
        u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);
        if (irr & (1u << (vector % 32))) {
            struct irq_desc *desc = irq_to_desc((unsigned int)irq_v);
            if (desc) {
                raw_spin_guard g(&desc->lock);
                struct irq_data *data = &desc->irq_data;
                if (data->chip->irq_retrigger) {
                    data->chip->irq_retrigger(data);
                    __this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
                }
            }
        }
        if (__this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
            __this_cpu_write(vector_irq[vector], VECTOR_UNDEFINED);
    }
}

}
