// The suspend sequence: freezing tasks, suspending devices in their phases,
// taking the other CPUs down and entering the sleep state, through the
// platform's operations or, for suspend to idle, by waiting for a wake-up
// event; every stage that succeeded is undone in reverse order.
#include <tovra/suspend.h>
#include <tovra/pm.h>
#include <tovra/pm_wakeup.h>
#include <tovra/freezer.h>
#include <tovra/console.h>
#include <tovra/cpu.h>
#include <tovra/syscore_ops.h>
#include <tovra/syscalls.h>
#include <tovra/gfp.h>
#include <tovra/wait.h>
#include <tovra/delay.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <x86/irqflags.h>
#include <trace/events/power.h>

extern "C" {

// Takes a requested sleep state through its stages and back. pm_suspend checks the range and keeps
// the statistics; enter_state takes pm_mutex, syncs, freezes tasks and calls
// suspend_devices_and_enter, which suspends devices and repeats suspend_enter while the platform
// asks for it. A stage that fails, or at which pm_test_level stops, jumps to the label that undoes
// what came before. The registered suspend_ops supply the platform steps; suspend to idle uses
// none of them and waits on suspend_freeze_wake instead.
const char *const pm_states[PM_SUSPEND_MAX] = {
    [PM_SUSPEND_ON] = nullptr,
    [PM_SUSPEND_FREEZE] = "freeze",
    [PM_SUSPEND_STANDBY] = "standby",
    [PM_SUSPEND_MEM] = "mem",
};

const struct platform_suspend_ops *suspend_ops;
bool suspend_freeze_wake;
DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

// Sets the flag before waking the queue, because the waiter tests the flag again when it runs. It
// may be called from a timer callback, so it must not sleep.
void freeze_wake(void)
{
    WRITE_ONCE(suspend_freeze_wake, true);
    wake_up(&suspend_freeze_wait_head);
}
EXPORT_SYMBOL_GPL(freeze_wake);

void suspend_set_ops(const struct platform_suspend_ops *ops)
{
    // Held so that the operations do not change in the middle of a transition.
    lock_system_sleep();
    suspend_ops = ops;
    unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

bool suspend_valid_only_mem(suspend_state_t state)
{
    return state == PM_SUSPEND_MEM;
}
EXPORT_SYMBOL_GPL(suspend_valid_only_mem);

bool valid_state(suspend_state_t state)
{
    if (state == PM_SUSPEND_FREEZE) {
        // Processors and the core stay up in suspend to idle: nothing to test there.
        if (pm_test_level == TEST_CORE || pm_test_level == TEST_CPUS) {
            pr_warn("Unsupported pm_test mode for freeze state, please choose "
                    "none/freezer/devices/platform.\n");
            return false;
        }
        return true;
    }
    const struct platform_suspend_ops *ops = suspend_ops;
    return ops && ops->valid && ops->valid(state);
}

// Returns 1 after the wait when the sequence has to stop at this level. The caller then unwinds
// with error still 0, so pm_suspend counts a test run as a success.
int suspend_test(int level)
{
    if (pm_test_level != level)
        return 0;
    pr_info("suspend debug: Waiting for 5 seconds.\n");
    // A busy wait: at the "core" level interrupts are off and nothing may sleep.
    for (int i = 0; i < 5000; i++)
        mdelay(1);
    return 1;
}

} // extern "C"

namespace {

bool platform_state(suspend_state_t state)
{
    return state != PM_SUSPEND_FREEZE;
}

void freeze_enter(void)
{
    // No timeout: only the flag ends the wait. If it was set while devices were suspending, this
    // returns at once.
    wait_event(suspend_freeze_wait_head, READ_ONCE(suspend_freeze_wake));
}

// *wakeup is written only once syscore_suspend has succeeded, so the caller must initialise it.
int suspend_enter(suspend_state_t state, bool *wakeup)
{
    const struct platform_suspend_ops *ops = suspend_ops;
    bool p = platform_state(state);
    int error = 0;

    if (p && ops->prepare) {
        error = ops->prepare();
        if (error)
            goto platform_finish;
    }
    // A failure here skips dpm_resume_start, so dpm_suspend_end has to bring back by itself the
    // devices it had already taken down.
    error = dpm_suspend_end(PMSG_SUSPEND);
    if (error) {
        pr_err("PM: Some devices failed to power down\n");
        goto platform_finish;
    }
    if (p && ops->prepare_late) {
        error = ops->prepare_late();
        if (error)
            goto platform_wake;
    }
    if (suspend_test(TEST_PLATFORM))
        goto platform_wake;

    if (state == PM_SUSPEND_FREEZE) {
        freeze_enter();
        goto platform_wake;
    }

    error = disable_nonboot_cpus();
    if (error || suspend_test(TEST_CPUS))
        goto enable_cpus;

    local_irq_disable();
    BUG_ON(!irqs_disabled());
    system_state = SYSTEM_SUSPEND;
    error = syscore_suspend();
    if (!error) {
        *wakeup = pm_wakeup_pending();
        // A pending wake-up skips the entry but leaves error at 0; *wakeup is what then stops the
        // caller's loop.
        if (!(suspend_test(TEST_CORE) || *wakeup)) {
            error = ops->enter(state);
            events_check_enabled = false;
        }
        syscore_resume();
    }
    system_state = SYSTEM_RUNNING;
    local_irq_enable();
    BUG_ON(irqs_disabled());

enable_cpus:
    // Also reached when disable_nonboot_cpus failed, to bring back CPUs that went down before the
    // failure.
    enable_nonboot_cpus();
platform_wake:
    if (p && ops->wake)
        ops->wake();
    dpm_resume_start(PMSG_RESUME);
platform_finish:
    if (p && ops->finish)
        ops->finish();
    return error;
}

} // namespace

extern "C" {

int suspend_devices_and_enter(suspend_state_t state)
{
    const struct platform_suspend_ops *ops = suspend_ops;
    bool p = platform_state(state);
    bool wakeup = false;
    int error = 0;

    // The operations may be null for suspend to idle, which is why p is tested before each use of
    // them. The enter operation is not tested here; enter_state does that beforehand.
    if (p && !ops)
        return -ENOSYS;
    trace_machine_suspend(state);
    if (p && ops->begin) {
        error = ops->begin(state);
        // A failed begin is still followed by end, but the console and devices are left alone.
        if (error)
            goto close;
    }
    suspend_console();
    error = dpm_suspend_start(PMSG_SUSPEND);
    if (error) {
        pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
        goto recover;
    }
    if (suspend_test(TEST_DEVICES))
        goto recover;
    do {
        // Each round resumes only what suspend_enter took down; tasks stay frozen and the
        // dpm_suspend_start phases stay in force. Suspend to idle runs one round.
        error = suspend_enter(state, &wakeup);
    } while (!error && !wakeup && p && ops->suspend_again && ops->suspend_again());

resume_devices:
    dpm_resume_end(PMSG_RESUME);
    resume_console();
close:
    if (p && ops->end)
        ops->end();
    trace_machine_suspend(PWR_EVENT_EXIT);
    return error;

recover:
    if (p && ops->recover)
        ops->recover();
    goto resume_devices;
}
EXPORT_SYMBOL_GPL(suspend_devices_and_enter);

} // extern "C"

namespace {

int suspend_prepare(suspend_state_t state)
{
    pm_prepare_console();
    int error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
    // A veto returns before any task is frozen and is not counted as a failed freeze. enter_state
    // still sends PM_POST_SUSPEND and restores the console.
    if (error)
        return error;
    error = freeze_processes();
    if (!error) {
        // enter_state thaws only after success, so user tasks already frozen must be thawed here
        // if the kernel threads fail to freeze.
        error = freeze_kernel_threads();
        if (error)
            thaw_processes();
    }
    if (error) {
        suspend_stats.failed_freeze++;
        dpm_save_failed_step(SUSPEND_FREEZE);
    }
    return error;
}

int enter_state(suspend_state_t state)
{
    if (!valid_state(state))
        return -ENODEV;
    // Does not wait: a second request during a transition gets -EBUSY.
    if (!mutex_trylock(&pm_mutex))
        return -EBUSY;
    // Cleared under the mutex and before the sync and freezing, so a wake-up arriving in any later
    // stage is kept for freeze_enter.
    if (state == PM_SUSPEND_FREEZE)
        WRITE_ONCE(suspend_freeze_wake, false);

    pr_info("PM: Syncing filesystems ... ");
    sys_sync();
    pr_cont("done.\n");
    pr_debug("PM: Preparing system for %s sleep\n", pm_states[state]);

    // A platform that cannot enter the state: nothing was prepared, so the
    // console is not switched back nor the chain told of an end.
    if (platform_state(state) && (!suspend_ops || !suspend_ops->enter)) {
        mutex_unlock(&pm_mutex);
        return -EPERM;
    }
    int error = suspend_prepare(state);
    if (!error) {
        if (!suspend_test(TEST_FREEZER)) {
            pr_debug("PM: Entering %s sleep\n", pm_states[state]);
            pm_restrict_gfp_mask();
            error = suspend_devices_and_enter(state);
            // Lifted before tasks are thawed, once the devices are back.
            pm_restore_gfp_mask();
        }
        pr_debug("PM: Finishing wakeup.\n");
        thaw_processes();
    }
    pm_notifier_call_chain(PM_POST_SUSPEND);
    pm_restore_console();
    mutex_unlock(&pm_mutex);
    return error;
}

} // namespace

extern "C" {

int pm_suspend(suspend_state_t state)
{
    // Refused before the statistics are touched and before state can index pm_states.
    if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
        return -EINVAL;
    int error = enter_state(state);
    if (error) {
        suspend_stats.fail++;
        dpm_save_failed_errno(error);
    } else {
        suspend_stats.success++;
    }
    return error;
}
EXPORT_SYMBOL(pm_suspend);

} // extern "C"
