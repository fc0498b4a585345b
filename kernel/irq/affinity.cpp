// Which CPUs a line's interrupts go to: the first choice when a line gets
// its first handler, changes on request, the handler threads following
// their line, and the listeners told of changes by the "affinity-cb"
// thread.
#include "internals.h"
#include "manage_internals.h"
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/memblock.h>

extern "C" {

// Notifiers waiting for the "affinity-cb" thread, each queued at most once
// and holding one reference while queued. Guarded by affinity_list_lock,
// which nests inside the descriptor lock.
LIST_HEAD(affinity_list);
DEFINE_RAW_SPINLOCK(affinity_list_lock);

} // extern "C"

namespace affinity {

// The "affinity-cb" thread; NULL until a notifier is first registered, and
// again after its creation failed (the next registration retries).
struct task_struct *notify_task;
DEFINE_MUTEX(notify_task_mutex);    // serialises its creation
struct task_struct *create_fails_for;

// "irqaffinity=": applied over the start-up default by an init call, before
// drivers request their lines.
cpumask_t boot_mask;
bool boot_mask_set;

// The CPUs of memory node `node`. One node holds every CPU on this
// machine, so restricting to it never narrows a choice.
const struct cpumask *node_cpus(int node)
{
    (void)node;
    return cpu_possible_mask;
}

} // namespace affinity

extern "C" {

int irq_can_set_affinity(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irqd_can_balance(&desc->irq_data) || !desc->irq_data.chip ||
        !desc->irq_data.chip->irq_set_affinity)
        return 0;
    return 1;
}

// Descriptor locked. Makes every handler thread of the line move to the
// line's CPUs before its next run.
void irq_set_thread_affinity(struct irq_desc *desc)
{
    for (struct irqaction *action = desc->action; action; action = action->next)
        if (action->thread)
            set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

// Descriptor locked.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_data_to_desc(data);
    struct irq_chip *chip = data->chip;

    int ret = chip->irq_set_affinity(data, mask, force);
    switch (ret) {
    case IRQ_SET_MASK_OK:
        cpumask_copy(data->affinity, mask);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        irq_set_thread_affinity(desc);
        ret = 0;
        break;
    default:
        break;
    }
    return ret;
}

// Descriptor locked.
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_chip *chip = data->chip;
    struct irq_desc *desc = irq_data_to_desc(data);
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;

    int ret = 0;
    if (irqd_can_move_in_process_context(data)) {
        ret = irq_do_set_affinity(data, mask, force);
    } else {
        // The chip moves it at the next interrupt, with the line masked.
        irqd_set(data, IRQD_SETAFFINITY_PENDING);
        cpumask_copy(desc->pending_mask, mask);
    }

    if (struct irq_affinity_notify *notify = desc->affinity_notify) {
        raw_spin_guard g(&affinity_list_lock);
        // Without the thread nobody would deliver it or drop the
        // reference: the change goes untold.
        if (affinity::notify_task && list_empty(&notify->list)) {
            kref_get(&notify->kref);
            list_add_tail(&notify->list, &affinity_list);
            wake_up_process(affinity::notify_task);
        }
    }
    irqd_set(data, IRQD_AFFINITY_SET);
    return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    raw_spin_guard_irqsave g(&desc->lock);
    return irq_set_affinity_locked(&desc->irq_data, mask, force);
}
EXPORT_SYMBOL_GPL(__irq_set_affinity);

// m stays the driver's; it is only shown to the administrator.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_hint);

// Descriptor locked; mask is scratch. The first choice of a line's CPUs:
// the user's earlier choice while one of its CPUs is online, else the
// default.
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask)
{
    if (!irq_can_set_affinity(irq))
        return 0;

    const struct cpumask *set = &irq_default_affinity;
    if (irqd_affinity_was_set(&desc->irq_data)) {
        if (cpumask_intersects(desc->irq_data.affinity, cpu_online_mask))
            set = desc->irq_data.affinity;
        else
            irqd_clear(&desc->irq_data, IRQD_AFFINITY_SET);
    }

    cpumask_and(mask, cpu_online_mask, set);
    int node = (int)desc->irq_data.node;
    if (node != NUMA_NO_NODE) {
        const struct cpumask *nodemask = affinity::node_cpus(node);
        if (cpumask_intersects(mask, nodemask))
            cpumask_and(mask, mask, nodemask);
    }
    irq_do_set_affinity(&desc->irq_data, mask, false);
    return 0;
}

// For a written mask without an online CPU: back to the automatic choice.
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    raw_spin_guard_irqsave g(&desc->lock);
    return setup_affinity(irq, desc, mask);
}

// Process context, from the handler thread itself.
void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;

    cpumask_var_t mask;
    if (!alloc_cpumask_var(&mask, GFP_KERNEL)) {
        set_bit(IRQTF_AFFINITY, &action->thread_flags);
        return;
    }
    {
        raw_spin_guard_irqsave g(&desc->lock);
        cpumask_copy(mask, desc->irq_data.affinity);
    }
    set_cpus_allowed_ptr(current, mask);
    free_cpumask_var(mask);
}

// Process context, no lock held: tells the listener the line's CPUs (the
// pending ones while a move waits) and drops the queued reference.
static void _irq_affinity_notify(struct irq_affinity_notify *notify)
{
    struct irq_desc *desc = irq_to_desc(notify->irq);
    cpumask_var_t cpumask;
    if (desc && alloc_cpumask_var(&cpumask, GFP_KERNEL)) {
        {
            raw_spin_guard_irqsave g(&desc->lock);
            if (irqd_is_setaffinity_pending(&desc->irq_data))
                cpumask_copy(cpumask, desc->pending_mask);
            else
                cpumask_copy(cpumask, desc->irq_data.affinity);
        }
        notify->notify(notify, cpumask);
        free_cpumask_var(cpumask);
    }
    kref_put(&notify->kref, notify->release);
}

// The work item's function: the same delivery as the thread's.
static void irq_affinity_notify(struct work_struct *work)
{
    _irq_affinity_notify(container_of(work, struct irq_affinity_notify, work));
}

static int set_affinity_thread(void *unused)
{
    (void)unused;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        bool empty;
        {
            raw_spin_guard_irqsave g(&affinity_list_lock);
            empty = list_empty(&affinity_list);
        }
        if (empty)
            schedule();
        if (kthread_should_stop())
            break;
        __set_current_state(TASK_RUNNING);

        for (;;) {
            struct irq_affinity_notify *notify;
            {
                raw_spin_guard_irqsave g(&affinity_list_lock);
                if (list_empty(&affinity_list))
                    break;
                notify = list_first_entry(&affinity_list, struct irq_affinity_notify, list);
                // Unlinked first, so that a new change queues it again.
                list_del_init(&notify->list);
            }
            _irq_affinity_notify(notify);
        }
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// May sleep.
static void start_affinity_thread(void)
{
    mutex_lock(&affinity::notify_task_mutex);
    if (!affinity::notify_task) {
        struct task_struct *t;
        if (unlikely(READ_ONCE(affinity::create_fails_for) == current)) {
            WRITE_ONCE(affinity::create_fails_for, nullptr);
            t = (struct task_struct *)ERR_PTR(-ENOMEM);
        } else {
            t = kthread_run(set_affinity_thread, nullptr, "affinity-cb");
        }
        if (WARN(IS_ERR(t), "affinity-cb: cannot create the thread (%ld)\n", PTR_ERR(t)))
            t = nullptr;
        raw_spin_lock_irq(&affinity_list_lock);
        affinity::notify_task = t;
        raw_spin_unlock_irq(&affinity_list_lock);
    }
    mutex_unlock(&affinity::notify_task_mutex);
}

// May sleep. Installs notify (NULL removes) as the line's notifier; the
// previous one loses the line's reference.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;

    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify);
        INIT_LIST_HEAD(&notify->list);
        start_affinity_thread();
    }

    struct irq_affinity_notify *old_notify;
    {
        raw_spin_guard_irqsave g(&desc->lock);
        old_notify = desc->affinity_notify;
        desc->affinity_notify = notify;
    }
    if (old_notify)
        kref_put(&old_notify->kref, old_notify->release);
    return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_notifier);

} // extern "C"

namespace affinity {

bool parse_boot_list(const char *str, struct cpumask *mask)
{
    cpumask_t parsed;
    if (cpulist_parse(str, &parsed) || !cpumask_intersects(&parsed, cpu_possible_mask))
        return false;
    cpumask_and(mask, &parsed, cpu_possible_mask);
    return true;
}

} // namespace affinity

extern "C" {

// "irqaffinity=LIST": the CPUs that lines go to unless told otherwise.
static int __init irq_affinity_setup(char *str)
{
    if (!affinity::parse_boot_list(str, &affinity::boot_mask)) {
        pr_warn("irqaffinity=%s: no usable CPU in the list, ignored\n", str);
        return 1;
    }
    affinity::boot_mask_set = true;
    return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

// A default without an online CPU would leave new lines nowhere to go.
static int __init irq_affinity_apply_boot_mask(void)
{
    if (!affinity::boot_mask_set)
        return 0;
    if (!cpumask_intersects(&affinity::boot_mask, cpu_online_mask)) {
        pr_warn("irqaffinity=: no listed CPU is online, all CPUs kept\n");
        return 0;
    }
    cpumask_copy(&irq_default_affinity, &affinity::boot_mask);
    return 0;
}
core_initcall(irq_affinity_apply_boot_mask);

} // extern "C"
