// The switch between the normal and the tracing interrupt table, driven by
// the number of enabled interrupt-vector trace events.
#include <tovra/mutex.h>
#include <tovra/bug.h>
#include <tovra/smp.h>
#include <tovra/cpu.h>
#include <tovra/init.h>
#include <tovra/notifier.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>

extern "C" {

gate_desc trace_idt_table[NR_VECTORS] __aligned(4096);
struct desc_ptr trace_idt_descr = { NR_VECTORS * 8 - 1, (unsigned long)trace_idt_table };
int trace_idt_ctr;
// Enabled interrupt-vector trace events; under irq_vector_mutex.
int trace_irq_vector_refcount;
DEFINE_MUTEX(irq_vector_mutex);

static void set_trace_idt_ctr(int val)
{
    __atomic_store_n(&trace_idt_ctr, val, __ATOMIC_RELAXED);
    // Other CPUs see the new value before they are told to reload.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static void switch_idt(void *arg)
{
    (void)arg;
    irq_guard g;
    load_current_idt();
}

// The other CPUs by a cross call, then this one. Not moved in between: a
// caller that migrated after the cross call would switch a CPU that was
// already told and leave the one it started on with the old table.
static void switch_every_idt(void)
{
    on_each_cpu(switch_idt, nullptr, 0);
}

// A CPU coming up loads its table early in its start, and the switch's
// cross call reaches it only once it is online: a switch in between would
// leave it on the other table. Online, it loads again.
static int trace_idt_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE)
        smp_call_function_single((int)hcpu_to_cpu(hcpu), switch_idt, nullptr, 1);
    return NOTIFY_OK;
}

static struct notifier_block trace_idt_cpu_notifier = { trace_idt_cpu_notify, nullptr, 0 };

static int __init trace_idt_cpu_notifier_init(void)
{
    register_cpu_notifier(&trace_idt_cpu_notifier);
    return 0;
}
early_initcall(trace_idt_cpu_notifier_init);

void trace_irq_vector_regfunc(void)
{
    mutex_guard g(&irq_vector_mutex);
    if (!trace_irq_vector_refcount) {
        set_trace_idt_ctr(1);
        switch_every_idt();
    }
    trace_irq_vector_refcount++;
}

void trace_irq_vector_unregfunc(void)
{
    mutex_guard g(&irq_vector_mutex);
    if (WARN_ON(trace_irq_vector_refcount <= 0))
        return;
    trace_irq_vector_refcount--;
    if (!trace_irq_vector_refcount) {
        set_trace_idt_ctr(0);
        switch_every_idt();
    }
}

}
