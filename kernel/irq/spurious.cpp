// Spurious-interrupt detection: a line that keeps firing with nobody
// handling it is reported and disabled, then polled so that the devices that
// share it keep working; optionally, unhandled interrupts are offered to the
// handlers of other lines (misrouted interrupts).
#define MODULE_PARAM_PREFIX "spurious."
#include "internals.h"
#include "manage_internals.h"
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/irq_work.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/smp.h>
#include <tovra/atomic.h>
#include <x86/irqflags.h>

// A window of this many interrupts ...
static constexpr unsigned int SPURIOUS_WINDOW = 100000;
// ... of which more than this many went unhandled makes the line stuck.
static constexpr unsigned int SPURIOUS_STUCK = 99900;
// Marks that the verdict on a threaded line's last interrupt is pending.
static constexpr int SPURIOUS_DEFERRED = (int)0x80000000;

extern "C" {

bool noirqdebug __read_mostly;
int irqfixup __read_mostly;
atomic_t irq_poll_active;
int irq_poll_cpu;
// Once armed, it keeps re-arming itself.
struct timer_list poll_spurious_irq_timer = TIMER_INITIALIZER(poll_spurious_irqs, 0, 0);

module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);

} // extern "C"

namespace spurious {
int bad_return_reports_left = 100;
}

extern "C" {

// The flow handler found the line in progress with the poller running it:
// waits until the poller is done. Descriptor locked; true when the caller
// may handle the interrupt now.
bool irq_wait_for_poll(struct irq_desc *desc)
{
    if (WARN_ONCE(irq_poll_cpu == smp_processor_id(),
                  "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(),
                  desc->irq_data.irq))
        return false;

    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        raw_spin_lock(&desc->lock);
    } while (irqd_irq_inprogress(&desc->irq_data));

    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

// Interrupts off. Runs the line's handlers once (more while new interrupts
// arrive); true when one of them handled something.
static bool try_one_irq(int irq, struct irq_desc *desc, bool force)
{
    (void)irq;
    raw_spin_guard g(&desc->lock);

    if (irq_settings_is_per_cpu(desc) || irq_settings_is_nested_thread(desc) ||
        irq_settings_is_polled(desc))
        return false;
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        return false;
    // Only shared lines may be polled: a line of its own has no one else's
    // handler to try, and timers must not run early.
    struct irqaction *action = desc->action;
    if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
        return false;

    // The CPU running it will see the pending bit and run it again.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->istate |= IRQS_PENDING;
        return false;
    }

    bool handled = false;
    desc->istate |= IRQS_POLL_INPROGRESS;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            handled = true;
        action = desc->action;
    } while ((desc->istate & IRQS_PENDING) && action);
    desc->istate &= ~IRQS_POLL_INPROGRESS;
    return handled;
}

// Offers an interrupt of line irq to every other line's handlers; one
// poller at a time in the whole system.
static bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = smp_processor_id();
        for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
            struct irq_desc *desc = irq_to_desc(i);
            if (!desc || i == irq)
                continue;
            // Also reached from a nested line's thread, interrupts on.
            unsigned long flags;
            local_irq_save(flags);
            if (try_one_irq((int)i, desc, false))
                ok = true;
            local_irq_restore(flags);
        }
    }
    atomic_dec(&irq_poll_active);
    return ok;
}

// The poll timer: runs the handlers of lines disabled as spurious, so that
// their other devices keep being served.
void poll_spurious_irqs(unsigned long dummy)
{
    (void)dummy;
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = smp_processor_id();
        for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
            struct irq_desc *desc = irq_to_desc(i);
            if (!desc)
                continue;
            unsigned int state = READ_ONCE(desc->istate);
            if (!(state & IRQS_SPURIOUS_DISABLED))
                continue;
            local_irq_disable();
            try_one_irq((int)i, desc, true);
            local_irq_enable();
        }
    }
    atomic_dec(&irq_poll_active);
    spurious::arm_poll_timer();
}

} // extern "C"

namespace spurious {

// The wheel's lock sleeps: a line disabled from hard-interrupt context arms
// the timer through interrupt work, which runs in task context.
static void arm_poll_timer_work(struct irq_work *)
{
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static DEFINE_IRQ_WORK(arm_work, arm_poll_timer_work);

void arm_poll_timer()
{
    if (in_irq())
        irq_work_queue(&arm_work);
    else
        arm_poll_timer_work(nullptr);
}

} // namespace spurious

extern "C" {

static bool bad_action_ret(irqreturn_t action_ret)
{
    return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

static void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if (bad_action_ret(action_ret))
        pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    pr_err("handlers:\n");

    // The chain must not change while it is printed.
    raw_spin_guard_irqsave g(&desc->lock);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %pf", (void *)action->handler, (void *)action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %pf", (void *)action->thread_fn,
                   (void *)action->thread_fn);
        printk(KERN_CONT "\n");
    }
}

static void report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    // Taken one at a time: CPUs reporting at once must not pass the budget.
    int left = __atomic_load_n(&spurious::bad_return_reports_left, __ATOMIC_RELAXED);
    while (left > 0 && !__atomic_compare_exchange_n(&spurious::bad_return_reports_left, &left,
                                                    left - 1, false, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED)) {
    }
    if (left > 0)
        __report_bad_irq(irq, desc, action_ret);
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_NONE)
        return true;
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    // Without the lock: the flow handler keeps the line in progress.
    struct irqaction *action = READ_ONCE(desc->action);
    return action && (action->flags & IRQ_REQ_IRQPOLL);
}

// Descriptor unlocked, line in progress: called by the flow handlers with
// the combined result of the line's hard handlers, in hard-interrupt context
// (or in a nested line's parent thread).
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_is_polled(desc))
        return;

    if (bad_action_ret(action_ret)) {
        report_bad_irq(irq, desc, action_ret);
        return;
    }

    // A woken thread tells whether it handled the interrupt only later, so
    // the verdict on a threaded line comes one interrupt late.
    if (action_ret & IRQ_WAKE_THREAD) {
        // Interrupts that pile up while the thread is still busy (an edge
        // line under a flood) are served by its next run: no verdict yet,
        // or a busy line would look stuck and be disabled.
        if (desc->threads_coalesced) {
            desc->threads_coalesced = false;
            if (action_ret == IRQ_WAKE_THREAD)
                return;
        }
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            // A hard handler handled it: nothing is pending any more.
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
        }
    }

    if (unlikely(action_ret == IRQ_NONE)) {
        // Occasional strays more than a poll interval apart never add up.
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
        bool ok = misrouted_irq(irq);
        if (action_ret == IRQ_NONE && ok)
            desc->irqs_unhandled -= 1;
    }

    desc->irq_count++;
    if (likely(desc->irq_count < SPURIOUS_WINDOW))
        return;

    desc->irq_count = 0;
    if (unlikely(desc->irqs_unhandled > SPURIOUS_STUCK)) {
        __report_bad_irq(irq, desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        {
            // Nested lines come here from their parent's thread.
            raw_spin_guard_irqsave g(&desc->lock);
            desc->istate |= IRQS_SPURIOUS_DISABLED;
            desc->depth++;
            irq_disable(desc);
        }
        spurious::arm_poll_timer();
    }
    desc->irqs_unhandled = 0;
}

// "noirqdebug"; also called by quirks of chipsets whose interrupts look
// spurious.
int noirqdebug_setup(char *str)
{
    (void)str;
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);

// Misrouted-interrupt recovery runs handlers from hard-interrupt context,
// which the threaded handlers of this build cannot allow.
static int __init irqfixup_setup(char *str)
{
    (void)str;
    pr_warn("irqfixup boot option not supported w/ CONFIG_PREEMPT_RT_BASE\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
    (void)str;
    pr_warn("irqpoll boot option not supported w/ CONFIG_PREEMPT_RT_BASE\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);

} // extern "C"
