// The check behind smp_processor_id() in debugging builds: a CPU number read
// where the task may move to another CPU is stale at once.
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/irqflags.h>

extern "C" int debug_smp_processor_id(void)
{
    int this_cpu = raw_smp_processor_id();

    if (likely(preempt_count()))
        return this_cpu;
    if (irqs_disabled())
        return this_cpu;
    // Bound to this CPU, by its affinity or a migrate-disabled section.
    if (cpumask_equal(tsk_cpus_allowed(current), cpumask_of(this_cpu)))
        return this_cpu;
    // Start-up runs on one CPU.
    if (system_state != SYSTEM_RUNNING)
        return this_cpu;

    preempt_disable_notrace();
    if (printk_ratelimit()) {
        printk(KERN_ERR "BUG: using smp_processor_id() in preemptible [%08x %08x] code: %s/%d\n",
               preempt_count() - 1, current->migrate_disable, current->comm, current->pid);
        printk(KERN_ERR "caller is %pS\n", __builtin_return_address(0));
        dump_stack();
    }
    preempt_enable_no_resched();
    return this_cpu;
}
EXPORT_SYMBOL(debug_smp_processor_id);
