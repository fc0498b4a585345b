// Chips and flow handlers: how a line's controller is set up, started,
// masked and acknowledged, and in which order the flow handlers of each kind
// of line drive it around the handler chain.
#include "internals.h"
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/msi.h>
#include <trace/events/irq.h>

namespace {

void irq_state_set_disabled(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED); }
void irq_state_clr_disabled(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED); }
void irq_state_set_masked(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_MASKED); }
void irq_state_clr_masked(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED); }

void mask_ack_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        if (chip->irq_mask)
            chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
    irq_state_set_masked(desc);
}

// Runs fn on irq's descriptor under its lock: 0, or -EINVAL without one.
template <typename Fn>
int with_desc_locked(unsigned int irq, unsigned int check, Fn fn)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, check);
    if (!desc)
        return -EINVAL;
    fn(desc);
    irq_put_desc_unlock(desc, flags);
    return 0;
}

// Calls a chip's per-CPU hook for every line, or only for the enabled ones
// when the chip asks for that.
void for_each_line_cpu_hook(void (*irq_chip::*hook)(struct irq_data *))
{
    unsigned int irq;
    for_each_active_irq(irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        raw_spin_guard_irqsave g(&desc->lock);
        struct irq_chip *chip = desc->irq_data.chip;
        if (chip && chip->*hook &&
            (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
            (chip->*hook)(&desc->irq_data);
    }
}

} // namespace

extern "C" {

// A line found in progress: true when the run in progress was the spurious
// poller's and the line may now be handled here.
static bool irq_check_poll(struct irq_desc *desc)
{
    if (!(desc->istate & IRQS_POLL_INPROGRESS))
        return false;
    return irq_wait_for_poll(desc);
}

// --- Set-up ------------------------------------------------------------------

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
    int ret = with_desc_locked(irq, 0, [chip](struct irq_desc *desc) {
        desc->irq_data.chip = chip ? chip : &no_irq_chip;
    });
    // A line set up by hand counts as used; it usually is already.
    if (!ret)
        (void)irq_reserve_irqs(irq, 1);
    return ret;
}
EXPORT_SYMBOL(irq_set_chip);

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, irq, type & IRQ_TYPE_SENSE_MASK);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}
EXPORT_SYMBOL(irq_set_irq_type);

int irq_set_handler_data(unsigned int irq, void *data)
{
    return with_desc_locked(irq, 0, [data](struct irq_desc *desc) {
        desc->irq_data.handler_data = data;
    });
}
EXPORT_SYMBOL(irq_set_handler_data);

int irq_set_chip_data(unsigned int irq, void *data)
{
    return with_desc_locked(irq, 0, [data](struct irq_desc *desc) {
        desc->irq_data.chip_data = data;
    });
}
EXPORT_SYMBOL(irq_set_chip_data);

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
    return with_desc_locked(irq_base + irq_offset, IRQ_GET_DESC_CHECK_GLOBAL,
                            [=](struct irq_desc *desc) {
                                desc->irq_data.msi_desc = entry;
                                if (entry && !irq_offset)
                                    entry->irq = irq_base;
                            });
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
    return irq_set_msi_desc_off(irq, 0, entry);
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}
EXPORT_SYMBOL_GPL(irq_get_irq_data);

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    (void)with_desc_locked(irq, 0, [clr, set](struct irq_desc *desc) {
        irq_settings_clr_and_set(desc, clr, set);

        struct irq_data *d = &desc->irq_data;
        irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL |
                      IRQD_MOVE_PCNTXT);
        if (irq_settings_has_no_balance_set(desc))
            irqd_set(d, IRQD_NO_BALANCING);
        if (irq_settings_is_per_cpu(desc))
            irqd_set(d, IRQD_PER_CPU);
        if (irq_settings_can_move_pcntxt(desc))
            irqd_set(d, IRQD_MOVE_PCNTXT);
        if (irq_settings_is_level(desc))
            irqd_set(d, IRQD_LEVEL);
        irqd_set(d, irq_settings_get_trigger_mask(desc));
    });
}
EXPORT_SYMBOL_GPL(irq_modify_status);

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;

    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
        // A flow handler drives a chip: a line without one cannot take it.
        irq_put_desc_busunlock(desc, flags);
        return;
    }

    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irq_state_set_disabled(desc);
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;

    if (handle != handle_bad_irq && is_chained) {
        irq_settings_set_noprobe(desc);
        irq_settings_set_norequest(desc);
        irq_settings_set_nothread(desc);
        (void)irq_startup(desc, true);
    }
    irq_put_desc_busunlock(desc, flags);
}
EXPORT_SYMBOL_GPL(__irq_set_handler);

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}
EXPORT_SYMBOL_GPL(irq_set_chip_and_handler_name);

void irq_cpu_online(void)
{
    for_each_line_cpu_hook(&irq_chip::irq_cpu_online);
}

void irq_cpu_offline(void)
{
    for_each_line_cpu_hook(&irq_chip::irq_cpu_offline);
}

// --- Line primitives (descriptor lock held) ----------------------------------

unsigned int irq_startup(struct irq_desc *desc, bool resend)
{
    struct irq_chip *chip = desc->irq_data.chip;
    unsigned int ret = 0;

    irq_state_clr_disabled(desc);
    desc->depth = 0;
    if (chip->irq_startup) {
        ret = chip->irq_startup(&desc->irq_data);
        irq_state_clr_masked(desc);
    } else {
        irq_enable(desc);
    }
    if (resend)
        check_irq_resend(desc, desc->irq_data.irq);
    return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    irq_state_set_disabled(desc);
    desc->depth = 1;
    if (chip->irq_shutdown)
        chip->irq_shutdown(&desc->irq_data);
    else if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    irq_state_set_masked(desc);
}

void irq_enable(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    irq_state_clr_disabled(desc);
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    irq_state_clr_masked(desc);
}

// Without a chip operation the line stays unmasked (lazy disable): its next
// interrupt finds it disabled, and the flow handler masks it then and marks
// it pending, so nothing is lost and no hardware access is spent now.
void irq_disable(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    irq_state_set_disabled(desc);
    if (chip->irq_disable) {
        chip->irq_disable(&desc->irq_data);
        irq_state_set_masked(desc);
    }
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
    struct irq_chip *chip = desc->irq_data.chip;

    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
    struct irq_chip *chip = desc->irq_data.chip;

    if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask) {
        chip->irq_mask(&desc->irq_data);
        irq_state_set_masked(desc);
    }
}

void unmask_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_unmask) {
        chip->irq_unmask(&desc->irq_data);
        irq_state_clr_masked(desc);
    }
}

void cond_unmask_irq(struct irq_desc *desc)
{
    // A one-shot line stays masked until the last of its threads has run.
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
        !desc->threads_oneshot)
        unmask_irq(desc);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irq_data *d = &desc->irq_data;

    if (!chip || !chip->irq_set_type) {
        printk(KERN_DEBUG "genirq: No set_type function for IRQ %d (%s)\n", irq,
               chip && chip->name ? chip->name : "unknown");
        return 0;
    }

    flags &= IRQ_TYPE_SENSE_MASK;
    bool unmask = false;
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(d))
            mask_irq(desc);
        if (!irqd_irq_disabled(d))
            unmask = true;
    }

    int ret = chip->irq_set_type(d, flags);
    switch (ret) {
    case IRQ_SET_MASK_OK:
        irqd_clear(d, IRQD_TRIGGER_MASK);
        irqd_set(d, flags);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        flags = irqd_get_trigger_type(d);
        irq_settings_set_trigger_mask(desc, flags);
        irqd_clear(d, IRQD_LEVEL);
        irq_settings_clr_level(desc);
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            irq_settings_set_level(desc);
            irqd_set(d, IRQD_LEVEL);
        }
        ret = 0;
        break;
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
               chip->irq_set_type);
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

// --- Flow handlers (hard-interrupt context, local interrupts off) -----------

// What the level and simple flow handlers share, descriptor locked: false
// when the interrupt only left its mark (busy elsewhere, no action, or
// disabled) and no handler ran.
static inline bool run_locked_flow(unsigned int irq, struct irq_desc *desc)
{
    if (unlikely(irqd_irq_inprogress(&desc->irq_data)) && !irq_check_poll(desc))
        return false;

    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        return false;
    }
    handle_irq_event(desc);
    return true;
}

// Level lines stay asserted while the handlers run: masked and acknowledged
// first, unmasked when the handlers (and one-shot threads) are done.
void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
    desc_irqoff_guard g(desc);
    mask_ack_irq(desc);
    if (run_locked_flow(irq, desc))
        cond_unmask_irq(desc);
}
EXPORT_SYMBOL_GPL(handle_level_irq);

// For lines whose controller needs nothing: demultiplexed children and
// software lines.
void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
    desc_irqoff_guard g(desc);
    run_locked_flow(irq, desc);
}
EXPORT_SYMBOL_GPL(handle_simple_irq);

// Controllers that need only an end-of-interrupt after the handlers; a
// one-shot line is masked around them.
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    desc_irqoff_guard g(desc);

    if (unlikely(irqd_irq_inprogress(&desc->irq_data)) && !irq_check_poll(desc))
        goto out;

    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }

    if (desc->istate & IRQS_ONESHOT)
        mask_irq(desc);
    handle_irq_event(desc);
    if (desc->istate & IRQS_ONESHOT)
        cond_unmask_irq(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    return;

out:
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED) && chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}
EXPORT_SYMBOL_GPL(handle_fasteoi_irq);

// An edge is a one-time event: one that arrives while the line is busy on
// another CPU is recorded as pending (and the line masked there), and the
// CPU running the handlers runs them again, so no edge is lost.
void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    desc_irqoff_guard g(desc);

    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);

    if (unlikely(irqd_irq_disabled(&desc->irq_data) || irqd_irq_inprogress(&desc->irq_data) ||
                 !desc->action)) {
        if (!irq_check_poll(desc)) {
            desc->istate |= IRQS_PENDING;
            mask_ack_irq(desc);
            return;
        }
    }

    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);

    do {
        if (unlikely(!desc->action)) {
            mask_irq(desc);
            return;
        }
        // Masked by another CPU that found the line busy: this CPU takes
        // its edge now, so the line can be opened again.
        if (unlikely(desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
}
EXPORT_SYMBOL(handle_edge_irq);

// Lines private to each CPU: no lock and no in-progress state, since a CPU
// cannot race with itself.
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;

    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc, desc->action);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

// As per-CPU, but the one action is called with this CPU's instance of its
// device id.
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    struct irqaction *action = desc->action;

    kstat_incr_irqs_this_cpu(irq, desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    // A line enabled before its request has nothing to call yet.
    if (likely(action)) {
        trace_irq_handler_entry((int)irq, action);
        irqreturn_t res = action->handler(irq, raw_cpu_ptr(action->percpu_dev_id));
        trace_irq_handler_exit((int)irq, action, res);
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

// From a parent line's handler thread, for the lines of a controller on a
// slow bus: the child's thread handler runs right here. May sleep.
void handle_nested_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;

    raw_spin_lock_irq(&desc->lock);
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    struct irqaction *action = desc->action;
    if (unlikely(!action || irqd_irq_disabled(&desc->irq_data))) {
        desc->istate |= IRQS_PENDING;
        raw_spin_unlock_irq(&desc->lock);
        return;
    }

    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);

    irqreturn_t action_ret = action->thread_fn(irq, action->dev_id);
    if (!noirqdebug)
        note_interrupt(irq, desc, action_ret);

    raw_spin_lock_irq(&desc->lock);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);
}
EXPORT_SYMBOL_GPL(handle_nested_irq);

}
