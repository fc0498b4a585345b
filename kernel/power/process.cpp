// Freezing and thawing every task for system sleep: user tasks first,
// then freezable kernel threads and work queues, with a time limit.
#include <tovra/freezer.h>
#include <tovra/pm_wakeup.h>
#include <tovra/sched.h>
#include <tovra/kmod.h>
#include <tovra/oom.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include "power_internal.h"

namespace freezer_detail {
pause_point_of<> freezing_ended_pause;
}

extern "C" {

unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;

static int try_to_freeze_tasks(bool user_only)
{
    struct task_struct *g, *p;
    unsigned int todo;
    bool wq_busy = false;
    bool wakeup = false;
    unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
    unsigned int sleep_usecs = USEC_PER_MSEC;
    s64 start = ktime_to_ns(ktime_get());

    if (!user_only)
        freeze_workqueues_begin();
    for (;;) {
        todo = 0;
        read_lock(&tasklist_lock);
        do_each_thread(g, p) {
            if (p == current || !freeze_task(p))
                continue;
            if (!freezer_should_skip(p))
                todo++;
        } while_each_thread(g, p);
        read_unlock(&tasklist_lock);
        if (!user_only) {
            wq_busy = freeze_workqueues_busy();
            todo += wq_busy;
        }
        if (!todo || time_after(jiffies, end_time))
            break;
        if (pm_wakeup_pending()) {
            wakeup = true;
            break;
        }
        usleep_range(sleep_usecs / 2, sleep_usecs);
        if (sleep_usecs < 8 * USEC_PER_MSEC)
            sleep_usecs *= 2;
    }

    unsigned int elapsed_msecs = (unsigned int)((ktime_to_ns(ktime_get()) - start) / NSEC_PER_MSEC);
    if (!todo) {
        pr_cont("(elapsed %d.%03d seconds) ", elapsed_msecs / 1000, elapsed_msecs % 1000);
        return 0;
    }
    pr_cont("\n");
    pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
           wakeup ? "aborted" : "failed", elapsed_msecs / 1000, elapsed_msecs % 1000,
           todo - wq_busy, wq_busy);
    if (wakeup)
        return -EBUSY;
    read_lock(&tasklist_lock);
    do_each_thread(g, p) {
        if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p))
            sched_show_task(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    return -EBUSY;
}

int freeze_processes(void)
{
    int error = __usermodehelper_disable(UMH_FREEZING);
    if (error)
        return error;
    // The task that freezes the others never freezes itself.
    current->flags |= PF_SUSPEND_TASK;
    if (!pm_freezing)
        atomic_inc(&system_freezing_cnt);
    pr_info("Freezing user space processes ... ");
    pm_freezing = true;
    error = try_to_freeze_tasks(true);
    if (!error) {
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        pr_cont("done.");
        oom_killer_disabled = true;
    }
    pr_cont("\n");
    if (error)
        thaw_processes();
    return error;
}

int freeze_kernel_threads(void)
{
    pr_info("Freezing remaining freezable tasks ... ");
    pm_nosig_freezing = true;
    int error = try_to_freeze_tasks(false);
    if (!error)
        pr_cont("done.");
    pr_cont("\n");
    if (error)
        thaw_kernel_threads();
    return error;
}

void thaw_processes(void)
{
    struct task_struct *g, *p;
    struct task_struct *curr = current;
    // Helpers wait again before the freezing modes end: a frozen task woken
    // early (a wake-up already queued) leaves the refrigerator once they
    // end, and would find the helpers still disabled and fail its wait.
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    if (pm_freezing)
        atomic_dec(&system_freezing_cnt);
    pm_freezing = false;
    pm_nosig_freezing = false;
    freezer_detail::freezing_ended_pause.reached();
    oom_killer_disabled = false;
    pr_info("Restarting tasks ... ");
    thaw_workqueues();
    read_lock(&tasklist_lock);
    do_each_thread(g, p) {
        // Only one task may run a suspend.
        WARN_ON(p != curr && (p->flags & PF_SUSPEND_TASK));
        __thaw_task(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
    curr->flags &= ~PF_SUSPEND_TASK;
    usermodehelper_enable();
    schedule();
    pr_cont("done.\n");
}

void thaw_kernel_threads(void)
{
    struct task_struct *g, *p;
    pm_nosig_freezing = false;
    pr_info("Restarting kernel threads ... ");
    thaw_workqueues();
    read_lock(&tasklist_lock);
    do_each_thread(g, p) {
        if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
            __thaw_task(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    schedule();
    pr_cont("done.\n");
}

} // extern "C"
