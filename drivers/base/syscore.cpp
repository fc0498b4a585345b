// System-core operations: state of no device (interrupt controllers, clocks,
// processor registers) saved and restored around system sleep and quiesced
// at shutdown.
#include <tovra/syscore_ops.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <x86/irqflags.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/bug.h>

extern "C" {

// Registration order. Changed under syscore_ops_lock; suspend and resume
// walk it without the lock: one CPU, interrupts off, nothing registers.
static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(struct syscore_ops *ops)
{
    mutex_guard g(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
}
EXPORT_SYMBOL_GPL(register_syscore_ops);

void unregister_syscore_ops(struct syscore_ops *ops)
{
    mutex_guard g(&syscore_ops_lock);
    list_del(&ops->node);
}
EXPORT_SYMBOL_GPL(unregister_syscore_ops);

int syscore_suspend(void)
{
    struct syscore_ops *ops;
    int ret = 0;

    pr_debug("Checking wakeup interrupts\n");
    ret = check_wakeup_irqs();
    if (ret)
        return ret;

    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (!ops->suspend)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", (void *)ops->suspend);
        ret = ops->suspend();
        if (ret) {
            pr_err("PM: System core suspend callback %pF failed.\n", (void *)ops->suspend);
            // Those after it in the list were suspended before it: undo them.
            list_for_each_entry_continue(ops, &syscore_ops_list, node) {
                if (ops->resume)
                    ops->resume();
            }
            return ret;
        }
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->suspend);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(syscore_suspend);

void syscore_resume(void)
{
    struct syscore_ops *ops;

    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");

    list_for_each_entry(ops, &syscore_ops_list, node) {
        if (!ops->resume)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", (void *)ops->resume);
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->resume);
    }
}
EXPORT_SYMBOL_GPL(syscore_resume);

void syscore_shutdown(void)
{
    struct syscore_ops *ops;

    mutex_guard g(&syscore_ops_lock);
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (!ops->shutdown)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", (void *)ops->shutdown);
        ops->shutdown();
    }
}

} // extern "C"
