// The task freezer's per-task side: the decision, the refrigerator, the
// request that makes a task notice and the wake-up on thaw.
#include <tovra/freezer.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/kthread.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
EXPORT_SYMBOL(system_freezing_cnt);
bool pm_freezing;
bool pm_nosig_freezing;

// Orders PF_FROZEN changes (by the task itself) against requests and thaws.
DEFINE_SPINLOCK(freezer_lock);

bool freezing_slow_path(struct task_struct *p)
{
    if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
        return false;
    if (pm_nosig_freezing || cgroup_freezing(p))
        return true;
    if (pm_freezing && !(p->flags & PF_KTHREAD))
        return true;
    return false;
}
EXPORT_SYMBOL(freezing_slow_path);

bool __refrigerator(bool check_kthr_stop)
{
    bool was_frozen = false;
    long save = current->state;
    pr_debug("%s entered refrigerator\n", current->comm);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock(&freezer_lock);
        current->flags |= PF_FROZEN;
        if (!freezing(current) || (check_kthr_stop && kthread_should_stop()))
            current->flags &= ~PF_FROZEN;
        spin_unlock(&freezer_lock);
        if (!(current->flags & PF_FROZEN))
            break;
        was_frozen = true;
        schedule();
    }
    pr_debug("%s left refrigerator\n", current->comm);
    set_current_state(save);
    return was_frozen;
}
EXPORT_SYMBOL(__refrigerator);

static void fake_signal_wake_up(struct task_struct *p)
{
    unsigned long flags;
    if (lock_task_sighand(p, &flags)) {
        signal_wake_up_state(p, 0);
        unlock_task_sighand(p, &flags);
    }
}

bool freeze_task(struct task_struct *p)
{
    // The task sleeps where it cannot do harm and will check on waking.
    if (freezer_should_skip(p))
        return false;
    spin_guard g(&freezer_lock);
    if (!freezing(p) || frozen(p))
        return false;
    if (!(p->flags & PF_KTHREAD))
        fake_signal_wake_up(p);
    else
        wake_up_state(p, TASK_INTERRUPTIBLE);
    return true;
}

void __thaw_task(struct task_struct *p)
{
    spin_guard g(&freezer_lock);
    if (frozen(p))
        wake_up_process(p);
}

bool set_freezable(void)
{
    spin_lock(&freezer_lock);
    current->flags &= ~PF_NOFREEZE;
    spin_unlock(&freezer_lock);
    return try_to_freeze();
}
EXPORT_SYMBOL(set_freezable);

} // extern "C"
