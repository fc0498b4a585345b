// Requesting and freeing interrupt lines, the handler threads, and the
// disable/enable and wake-source nesting of a line.
//
// Every handler that is not marked otherwise runs in a thread of its own:
// the hard part only wakes it, and the line stays masked until each woken
// thread of the line has finished (one-shot). The hard-interrupt path walks
// the action chain without the descriptor lock, so an action is unlinked
// under the lock and freed only after synchronize_irq.
#include <tovra/task_work.h>
#include "internals.h"
#include "manage_internals.h"
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/bottom_half.h>
#include <tovra/hardirq.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/smp.h>
#include <tovra/random.h>
#include <tovra/hrtimer.h>

extern "C" {

// Returns when no hard handler of the line runs and every woken handler
// thread of it has finished. May sleep.
void synchronize_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;

    // A nested line is in progress while its handler runs in the parent's
    // thread, which may sleep or be preempted: a waiter that spun could keep
    // that thread off its CPU for good. Hard handlers end without help.
    bool chill = irq_settings_is_nested_thread(desc) && preemptible();
    bool inprogress;
    do {
        while (irqd_irq_inprogress(&desc->irq_data)) {
            if (chill)
                cpu_chill();
            else
                cpu_relax();
        }
        // The flag may have been set again between the spin and here.
        raw_spin_guard_irqsave g(&desc->lock);
        inprogress = irqd_irq_inprogress(&desc->irq_data);
    } while (inprogress);

    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}
EXPORT_SYMBOL(synchronize_irq);

// Looked at in the order an interrupt passes the stages: delivery (ended by
// the hard flow after it woke the threads), the hard handler (left after
// its wake-ups), the threads. A stage found over was followed by the next
// before it ended, so no interrupt slips between the looks.
bool irq_handling_pending(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return false;
    struct irq_chip *chip = desc->irq_data.chip;
    if (irq_settings_is_level(desc) && chip && chip->irq_in_flight &&
        chip->irq_in_flight(&desc->irq_data))
        return true;
    if (irqd_irq_inprogress(&desc->irq_data))
        return true;
    smp_rmb();
    return atomic_read(&desc->threads_active) != 0;
}

// The hard handler of a thread-only request: the thread does the work.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
    (void)irq;
    (void)dev_id;
    return IRQ_WAKE_THREAD;
}

// A nested line's handler runs from its parent's thread, never from here.
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
    (void)dev_id;
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

// Hard-interrupt context, from the handler chain, descriptor unlocked but the
// line in progress (which keeps irq_finalize_oneshot away from
// threads_oneshot).
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
    // A thread on its way out is not woken again; its exit hook cleans up.
    if (action->thread->flags & PF_EXITING)
        return;
    // Already asked to run: this interrupt is served by that run, and the
    // spurious check must not judge it before that run ends.
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_coalesced = true;
        return;
    }
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

// Most runs have nobody waiting: the queue's lock is taken only for a
// waiter. The decrement is a full barrier, pairing with the waiter's queueing
// before it tests threads_active.
static void wake_threads_waitq(struct irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active) && waitqueue_active(&desc->wait_for_threads))
        wake_up_all(&desc->wait_for_threads);
}

// Unmasks a one-shot line once the last of its woken threads is done.
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
    if (!(desc->istate & IRQS_ONESHOT))
        return;
again:
    chip_bus_lock(desc);
    raw_spin_lock_irq(&desc->lock);
    // A hard handler on another CPU may be about to set our bit again.
    if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
        raw_spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        cpu_relax();
        goto again;
    }
    // A new interrupt asked for another run: the line stays masked for it.
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
    }
    raw_spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    return ret;
}

// A handler written for hard-interrupt context runs with bottom halves off,
// as it would there; what it raised runs when the section ends, unless the
// line leaves softirqs to others.
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    local_bh_disable();
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    if (irq_settings_no_softirq_call(desc))
        _local_bh_enable();
    else
        local_bh_enable();
    return ret;
}

// 0 when the thread must run once more, -1 when it is told to stop.
static int irq_wait_for_interrupt(struct irqaction *action)
{
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

// The exit hook of a handler thread: a thread that dies while its line
// waits for it must not leave the line masked or synchronize_irq waiting.
// Registered as task work of the thread, cancelled when it ends normally.
void irq_thread_dtor(struct callback_head *unused)
{
    (void)unused;
    struct task_struct *tsk = current;
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;

    auto *action = (struct irqaction *)kthread_data(tsk);
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n",
           tsk->comm, tsk->pid, action->irq);

    struct irq_desc *desc = irq_to_desc(action->irq);
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

// The handler thread, one per threaded action.
static int irq_thread(void *data)
{
    auto *action = (struct irqaction *)data;
    struct irq_desc *desc = irq_to_desc(action->irq);
    irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) =
        test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
                                                              : irq_thread_fn;
    struct callback_head on_exit_work;
    init_task_work(&on_exit_work, irq_thread_dtor);
    task_work_add(current, &on_exit_work, false);

    irq_thread_check_affinity(desc, action);

    while (!irq_wait_for_interrupt(action)) {
        // A plain test first: the change is rare, the atomic clear is not free.
        if (test_bit(IRQTF_AFFINITY, &action->thread_flags))
            irq_thread_check_affinity(desc, action);

        irqreturn_t ret = handler_fn(desc, action);
        if (ret == IRQ_HANDLED)
            atomic_inc(&desc->threads_handled);

        spin_lock_migrate_disable();
        // Without flags: the thread runs when it is scheduled, not at the
        // interrupt, so its sample is never treated as a timer's.
        add_interrupt_randomness(action->irq, 0, desc->random_ip ^ (unsigned long)action);
        spin_lock_migrate_enable();

        wake_threads_waitq(desc);
    }
    task_work_cancel(current, irq_thread_dtor);
    return 0;
}

// The real-time build threads every handler that may be threaded.
static void irq_setup_forced_threading(struct irqaction *act)
{
    if (act->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
        return;
    act->flags |= IRQ_REQ_ONESHOT;
    if (!act->thread_fn) {
        set_bit(IRQTF_FORCED_THREAD, &act->thread_flags);
        act->thread_fn = act->handler;
        act->handler = irq_default_primary_handler;
    }
}

// "threadirqs": threading is always forced in this build.
static int __init setup_forced_irqthreads(char *arg)
{
    (void)arg;
    return 1;
}
__setup("threadirqs", setup_forced_irqthreads);

// Process context; the caller holds the chip's bus lock. Installs act on the
// line; on failure the line is as it was and act is the caller's again.
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    if (!try_module_get(desc->owner))
        return -ENODEV;

    int ret = 0;
    bool nested = irq_settings_is_nested_thread(desc);
    if (nested) {
        // The parent's thread calls thread_fn; there is no hard part.
        if (!act->thread_fn) {
            module_put(desc->owner);
            return -EINVAL;
        }
        act->handler = irq_nested_primary_handler;
    } else if (irq_settings_can_thread(desc)) {
        irq_setup_forced_threading(act);
    }

    if (act->thread_fn && !nested) {
        struct task_struct *t = kthread_create(irq_thread, act, "irq/%d-%s", irq, act->name);
        if (IS_ERR(t)) {
            module_put(desc->owner);
            return (int)PTR_ERR(t);
        }
        struct sched_param param = { IRQ_THREAD_PRIORITY };
        sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
        // The action keeps the task while it may still wake it.
        get_task_struct(t);
        act->thread = t;
        set_bit(IRQTF_AFFINITY, &act->thread_flags);
    }

    if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
        act->flags &= ~IRQ_REQ_ONESHOT;

    cpumask_var_t mask;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);

    struct irqaction **old_ptr = &desc->action;
    struct irqaction *old = *old_ptr;
    unsigned long thread_mask = 0;
    bool shared = false;
    if (old) {
        // Sharers must all agree to share and agree on how the line works.
        if (!(old->flags & act->flags & IRQ_REQ_SHARED) ||
            ((old->flags ^ act->flags) &
             (IRQ_TYPE_SENSE_MASK | IRQ_REQ_ONESHOT | IRQ_REQ_PERCPU))) {
            if (!(act->flags & IRQ_REQ_PROBE_SHARED))
                pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
                       act->flags, act->name, old->flags, old->name);
            ret = -EBUSY;
            goto out_unlock;
        }
        do {
            thread_mask |= old->thread_mask;
            old_ptr = &old->next;
            old = *old_ptr;
        } while (old);
        shared = true;
    }

    if (act->flags & IRQ_REQ_ONESHOT) {
        // One bit of threads_oneshot per thread: a word's worth at most.
        if (thread_mask == ~0UL) {
            ret = -EBUSY;
            goto out_unlock;
        }
        act->thread_mask = 1UL << ffz(thread_mask);
    } else if (act->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
        // A level line would fire again at once and the thread would
        // never get to run.
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n",
               irq);
        ret = -EINVAL;
        goto out_unlock;
    }

    if (!shared) {
        // wait_for_threads was set up with the descriptor and is not set up
        // again: a free of the line's last action may still sleep on it in
        // synchronize_irq, and would never hear its thread end.

        if (act->flags & IRQ_TYPE_SENSE_MASK) {
            ret = __irq_set_trigger(desc, irq, act->flags & IRQ_TYPE_SENSE_MASK);
            if (ret)
                goto out_unlock;
        }

        desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT |
                          IRQS_WAITING);
        irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);

        if (act->flags & IRQ_REQ_PERCPU) {
            irqd_set(&desc->irq_data, IRQD_PER_CPU);
            irq_settings_set_per_cpu(desc);
        }
        if (act->flags & IRQ_REQ_ONESHOT)
            desc->istate |= IRQS_ONESHOT;

        if (irq_settings_can_autoenable(desc))
            irq_startup(desc, true);
        else
            desc->depth = 1;    // stays disabled until enable_irq

        if (act->flags & IRQ_REQ_NOBALANCING) {
            irq_settings_set_no_balancing(desc);
            irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
        }
        if (act->flags & IRQ_REQ_NO_SOFTIRQ_CALL)
            irq_settings_set_no_softirq_call(desc);

        setup_affinity(irq, desc, mask);
    } else if (act->flags & IRQ_TYPE_SENSE_MASK) {
        unsigned int nmsk = act->flags & IRQ_TYPE_SENSE_MASK;
        unsigned int omsk = irq_settings_get_trigger_mask(desc);
        if (nmsk != omsk)
            pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    act->irq = irq;
    *old_ptr = act;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;

    // A new sharer may be the device that kept the line busy.
    if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
        desc->istate &= ~IRQS_SPURIOUS_DISABLED;
        __enable_irq(desc, irq, false);
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    // It goes to sleep at once and waits for its first interrupt.
    if (act->thread)
        wake_up_process(act->thread);

    register_irq_proc(irq, desc);
    act->dir = nullptr;
    register_handler_proc(irq, act);
    return 0;

out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (act->thread) {
        struct task_struct *t = act->thread;
        act->thread = nullptr;
        kthread_stop(t);
        put_task_struct(t);
    }
    module_put(desc->owner);
    return ret;
}

} // extern "C"

namespace {

int setup_irq_bus_locked(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return ret;
}

// Installs an action the request allocated; frees it when that fails.
int setup_allocated_action(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
    int ret = setup_irq_bus_locked(irq, desc, act);
    if (ret)
        kfree(act);
    return ret;
}

} // namespace

extern "C" {

// Early boot users own act.
int setup_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;
    return setup_irq_bus_locked(irq, desc, act);
}
EXPORT_SYMBOL_GPL(setup_irq);

// Process context. Unlinks the action of dev_id and returns it for the
// caller to free, once no handler of it can run any more.
static struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    if (!desc)
        return nullptr;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction **action_ptr = &desc->action;
    struct irqaction *action;
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }
    *action_ptr = action->next;

    if (!desc->action)
        irq_shutdown(desc);

    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);

    // A hard handler or a thread may still be running the action.
    synchronize_irq(irq);

    if (action->thread) {
        kthread_stop(action->thread);
        put_task_struct(action->thread);
    }
    module_put(desc->owner);
    return action;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        __free_irq(irq, act->dev_id);
}
EXPORT_SYMBOL_GPL(remove_irq);

// Process context; may sleep. Frees what request_threaded_irq allocated.
void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return;

    // The driver forgot its notifier: the line's reference goes with it.
    if (WARN_ON(desc->affinity_notify))
        irq_set_affinity_notifier(irq, nullptr);

    chip_bus_lock(desc);
    kfree(__free_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}
EXPORT_SYMBOL(free_irq);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long irqflags, const char *devname, void *dev_id)
{
    // A shared line's actions are told apart by dev_id.
    if ((irqflags & IRQ_REQ_SHARED) && !dev_id)
        return -EINVAL;

    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (!irq_settings_can_request(desc) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;

    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }

    auto *action = (struct irqaction *)kzalloc(sizeof(struct irqaction), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = (unsigned int)irqflags;
    action->name = devname;
    action->dev_id = dev_id;
    return setup_allocated_action(irq, desc, action);
}
EXPORT_SYMBOL(request_threaded_irq);

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char *name, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;

    if (irq_settings_is_nested_thread(desc)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : IRQC_IS_NESTED;
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return ret ? ret : IRQC_IS_HARDIRQ;
}
EXPORT_SYMBOL_GPL(request_any_context_irq);

// Descriptor locked.
void __disable_irq(struct irq_desc *desc, unsigned int irq, bool suspend)
{
    (void)irq;
    if (suspend) {
        if (!desc->action || (desc->action->flags & IRQ_REQ_NO_SUSPEND))
            return;
        desc->istate |= IRQS_SUSPENDED;
    }
    if (!desc->depth++)
        irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    __disable_irq(desc, irq, false);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

// Nests with enable_irq; does not wait for running handlers.
void disable_irq_nosync(unsigned int irq)
{
    __disable_irq_nosync(irq);
}
EXPORT_SYMBOL(disable_irq_nosync);

// May sleep: also waits for running handlers and threads of the line.
void disable_irq(unsigned int irq)
{
    if (!__disable_irq_nosync(irq))
        synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

// Descriptor locked.
void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume)
{
    if (resume) {
        if (!(desc->istate & IRQS_SUSPENDED)) {
            if (!desc->action || !(desc->action->flags & IRQ_REQ_FORCE_RESUME))
                return;
            // Forced: treated as if suspend had disabled it.
            desc->depth++;
        }
        desc->istate &= ~IRQS_SUSPENDED;
    }

    switch (desc->depth) {
    case 0:
        WARN(1, "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        if (desc->istate & IRQS_SUSPENDED) {
            WARN(1, "Unbalanced enable for IRQ %d\n", irq);
            break;
        }
        // Probing would take a line that had users for a free one.
        irq_settings_set_noprobe(desc);
        irq_enable(desc);
        check_irq_resend(desc, irq);
        desc->depth--;
        break;
    default:
        desc->depth--;
        break;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n",
             irq)) {
        irq_put_desc_busunlock(desc, flags);
        return;
    }
    __enable_irq(desc, irq, false);
    irq_put_desc_busunlock(desc, flags);
}
EXPORT_SYMBOL(enable_irq);

// Descriptor locked.
static int set_irq_wake_real(unsigned int irq, unsigned int on)
{
    struct irq_desc *desc = irq_to_desc(irq);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (!chip->irq_set_wake)
        return -ENXIO;
    return chip->irq_set_wake(&desc->irq_data, on);
}

// Nests: the chip hears of the first enable and the last disable only.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;

    int ret = 0;
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(irq, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
        }
    } else if (desc->wake_depth == 0) {
        WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
    } else if (--desc->wake_depth == 0) {
        ret = set_irq_wake_real(irq, on);
        if (ret)
            desc->wake_depth = 1;
        else
            irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}
EXPORT_SYMBOL(irq_set_irq_wake);

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return 0;
    int can = 0;
    if (irq_settings_can_request(desc)) {
        if (!desc->action || (irqflags & desc->action->flags & IRQ_REQ_SHARED))
            can = 1;
    }
    irq_put_desc_unlock(desc, flags);
    return can;
}

// --- Per-CPU-device-id lines ---------------------------------------------------

// On the calling CPU, which the caller keeps (preemption or migration off).
void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;

    type &= IRQ_TYPE_SENSE_MASK;
    if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, irq, type)) {
        WARN(1, "failed to set type for IRQ%d\n", irq);
    } else {
        irq_percpu_enable(desc, (unsigned int)smp_processor_id());
    }
    irq_put_desc_unlock(desc, flags);
}
EXPORT_SYMBOL_GPL(enable_percpu_irq);

void disable_percpu_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, (unsigned int)smp_processor_id());
    irq_put_desc_unlock(desc, flags);
}
EXPORT_SYMBOL_GPL(disable_percpu_irq);

static struct irqaction *__free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    if (!desc)
        return nullptr;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
             cpumask_first(desc->percpu_enabled));
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    desc->action = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);
    module_put(desc->owner);
    return action;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && irq_settings_is_per_cpu_devid(desc))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

// Every CPU must have disabled the line first.
void free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return;
    chip_bus_lock(desc);
    kfree(__free_percpu_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}
EXPORT_SYMBOL_GPL(free_percpu_irq);

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;
    return setup_irq_bus_locked(irq, desc, act);
}

// The line starts disabled on every CPU: each enables it with
// enable_percpu_irq.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
                       void __percpu *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;

    auto *action = (struct irqaction *)kzalloc(sizeof(struct irqaction), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = dev_id;
    return setup_allocated_action(irq, desc, action);
}
EXPORT_SYMBOL_GPL(request_percpu_irq);

} // extern "C"
