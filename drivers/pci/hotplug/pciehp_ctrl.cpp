// The slot's events and its state machine: the attention button's grace
// period, surprise insertion and removal, power faults, and enabling and
// disabling the slot on request.
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include "pciehp.h"

extern "C" {

namespace {

struct power_work_info {
    struct slot *p_slot;
    struct work_struct work;
};

void pciehp_power_thread(struct work_struct *work)
{
    struct power_work_info *info = container_of(work, struct power_work_info, work);
    struct slot *p_slot = info->p_slot;
    struct pci_bus *bus = ctrl_dev(p_slot->ctrl)->subordinate;

    mutex_lock(&p_slot->lock);
    switch (p_slot->state) {
    case POWEROFF_STATE:
        mutex_unlock(&p_slot->lock);
        ctrl_dbg(p_slot->ctrl, "Disabling domain:bus:device=%04x:%02x:00\n", pci_domain_nr(bus),
                 bus->number);
        pciehp_disable_slot(p_slot);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        break;
    case POWERON_STATE:
        mutex_unlock(&p_slot->lock);
        if (pciehp_enable_slot(p_slot))
            pciehp_green_led_off(p_slot);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        break;
    default:
        break;
    }
    mutex_unlock(&p_slot->lock);
    kfree(info);
}

struct power_work_info *new_power_work(struct slot *p_slot, const char *func)
{
    struct power_work_info *info = (struct power_work_info *)kmalloc(sizeof(*info), GFP_KERNEL);
    if (!info) {
        ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", func);
        return nullptr;
    }
    info->p_slot = p_slot;
    INIT_WORK(&info->work, pciehp_power_thread);
    return info;
}

// Under the slot's lock.
void handle_button_press_event(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    u8 getstatus = 0;

    switch (p_slot->state) {
    case STATIC_STATE:
        pciehp_get_power_status(p_slot, &getstatus);
        if (getstatus) {
            p_slot->state = BLINKINGOFF_STATE;
            ctrl_info(ctrl, "PCI slot #%s - powering off due to button press.\n", slot_name(p_slot));
        } else {
            p_slot->state = BLINKINGON_STATE;
            ctrl_info(ctrl, "PCI slot #%s - powering on due to button press.\n", slot_name(p_slot));
        }
        pciehp_green_led_blink(p_slot);
        pciehp_set_attention_status(p_slot, 0);
        queue_delayed_work(p_slot->wq, &p_slot->work, 5 * HZ);
        break;
    case BLINKINGOFF_STATE:
    case BLINKINGON_STATE:
        // A second press within the grace period takes the first back.
        ctrl_info(ctrl, "Button cancel on Slot(%s)\n", slot_name(p_slot));
        cancel_delayed_work(&p_slot->work);
        if (p_slot->state == BLINKINGOFF_STATE)
            pciehp_green_led_on(p_slot);
        else
            pciehp_green_led_off(p_slot);
        pciehp_set_attention_status(p_slot, 0);
        ctrl_info(ctrl, "PCI slot #%s - action canceled due to button press\n", slot_name(p_slot));
        p_slot->state = STATIC_STATE;
        break;
    case POWEROFF_STATE:
    case POWERON_STATE:
        ctrl_info(ctrl, "Button ignore on Slot(%s)\n", slot_name(p_slot));
        break;
    default:
        ctrl_warn(ctrl, "Not a valid state\n");
        break;
    }
}

// Under the slot's lock.
void handle_surprise_event(struct slot *p_slot)
{
    struct power_work_info *info = new_power_work(p_slot, "handle_surprise_event");
    if (!info)
        return;
    // A press's grace period ends with it: left running, it would cut
    // short the period of the next press.
    if (p_slot->state == BLINKINGON_STATE || p_slot->state == BLINKINGOFF_STATE)
        cancel_delayed_work(&p_slot->work);
    u8 getstatus = 0;
    pciehp_get_adapter_status(p_slot, &getstatus);
    p_slot->state = getstatus ? POWERON_STATE : POWEROFF_STATE;
    queue_work(p_slot->wq, &info->work);
}

void interrupt_event_handler(struct work_struct *work)
{
    struct event_info *info = container_of(work, struct event_info, work);
    struct slot *p_slot = info->p_slot;
    struct controller *ctrl = p_slot->ctrl;

    mutex_lock(&p_slot->lock);
    switch (info->event_type) {
    case INT_BUTTON_PRESS:
        handle_button_press_event(p_slot);
        break;
    case INT_POWER_FAULT:
        if (!POWER_CTRL(ctrl))
            break;
        pciehp_set_attention_status(p_slot, 1);
        pciehp_green_led_off(p_slot);
        break;
    case INT_PRESENCE_ON:
    case INT_PRESENCE_OFF:
        if (!HP_SUPR_RM(ctrl))
            break;
        ctrl_dbg(ctrl, "Surprise Removal\n");
        handle_surprise_event(p_slot);
        break;
    default:
        break;
    }
    mutex_unlock(&p_slot->lock);
    kfree(info);
}

// From the interrupt handler: no sleeping allocation, and a lost event
// is only lost.
void queue_interrupt_event(struct slot *p_slot, u32 event_type)
{
    struct event_info *info = (struct event_info *)kmalloc(sizeof(*info), GFP_ATOMIC);
    if (!info)
        return;
    info->event_type = event_type;
    info->p_slot = p_slot;
    INIT_WORK(&info->work, interrupt_event_handler);
    queue_work(p_slot->wq, &info->work);
}

// After power-on failed part of the way: power off again and say so.
void set_slot_off(struct controller *ctrl, struct slot *p_slot)
{
    if (POWER_CTRL(ctrl)) {
        pciehp_power_off_slot(p_slot);
        // The card's power must be off for a while before it may come back.
        msleep(1000);
    }
    pciehp_green_led_off(p_slot);
    pciehp_set_attention_status(p_slot, 1);
}

int board_added(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    struct pci_bus *parent = ctrl_dev(ctrl)->subordinate;
    int retval;

    if (POWER_CTRL(ctrl)) {
        retval = pciehp_power_on_slot(p_slot);
        if (retval)
            return retval;
    }
    pciehp_green_led_blink(p_slot);

    retval = pciehp_check_link_status(ctrl);
    if (retval) {
        ctrl_err(ctrl, "Failed to check link status\n");
        goto err_exit;
    }
    if (ctrl->power_fault_detected || pciehp_query_power_fault(p_slot)) {
        ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
        retval = -EIO;
        goto err_exit;
    }
    retval = pciehp_configure_device(p_slot);
    if (retval) {
        ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", pci_domain_nr(parent), parent->number);
        goto err_exit;
    }
    pciehp_green_led_on(p_slot);
    return 0;

err_exit:
    set_slot_off(ctrl, p_slot);
    return retval;
}

int remove_board(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    int retval = pciehp_unconfigure_device(p_slot);
    if (retval)
        return retval;
    if (POWER_CTRL(ctrl)) {
        pciehp_power_off_slot(p_slot);
        msleep(1000);
    }
    pciehp_green_led_off(p_slot);
    return 0;
}

// Before a power change: the card is there (when asked), the latch is
// closed, and the power is not already as wanted.
int check_slot(struct slot *p_slot, bool need_card, bool powered, const char *already)
{
    struct controller *ctrl = p_slot->ctrl;
    u8 status = 0;

    if (need_card) {
        pciehp_get_adapter_status(p_slot, &status);
        if (!status) {
            ctrl_info(ctrl, "No adapter on slot(%s)\n", slot_name(p_slot));
            return -ENODEV;
        }
    }
    if (MRL_SENS(ctrl)) {
        pciehp_get_latch_status(p_slot, &status);
        if (status) {
            ctrl_info(ctrl, "Latch open on slot(%s)\n", slot_name(p_slot));
            return -ENODEV;
        }
    }
    if (POWER_CTRL(ctrl)) {
        pciehp_get_power_status(p_slot, &status);
        if (!!status != powered) {
            ctrl_info(ctrl, already, slot_name(p_slot));
            return -EINVAL;
        }
    }
    return 0;
}

void report_and_queue(struct slot *p_slot, const char *fmt, u32 event_type)
{
    ctrl_info(p_slot->ctrl, fmt, slot_name(p_slot));
    queue_interrupt_event(p_slot, event_type);
}

}  // namespace

void pciehp_handle_attention_button(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    ctrl_dbg(ctrl, "Attention button interrupt received\n");
    report_and_queue(p_slot, "Button pressed on Slot(%s)\n", INT_BUTTON_PRESS);
}

void pciehp_handle_switch_change(struct slot *p_slot)
{
    u8 open = 0;
    ctrl_dbg(p_slot->ctrl, "Switch interrupt received\n");
    pciehp_get_latch_status(p_slot, &open);
    report_and_queue(p_slot, open ? "Latch open on Slot(%s)\n" : "Latch close on Slot(%s)\n",
                     open ? INT_SWITCH_OPEN : INT_SWITCH_CLOSE);
}

void pciehp_handle_presence_change(struct slot *p_slot)
{
    u8 present = 0;
    ctrl_dbg(p_slot->ctrl, "Presence/Notify input change\n");
    pciehp_get_adapter_status(p_slot, &present);
    report_and_queue(p_slot, present ? "Card present on Slot(%s)\n" : "Card not present on Slot(%s)\n",
                     present ? INT_PRESENCE_ON : INT_PRESENCE_OFF);
}

void pciehp_handle_power_fault(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    ctrl_dbg(ctrl, "Power fault interrupt received\n");
    ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
    ctrl_info(ctrl, "Power fault bit %x set\n", 0);
    queue_interrupt_event(p_slot, INT_POWER_FAULT);
}

void pciehp_queue_pushbutton_work(struct work_struct *work)
{
    struct slot *p_slot = container_of(work, struct slot, work.work);
    struct power_work_info *info = new_power_work(p_slot, "pciehp_queue_pushbutton_work");
    if (!info)
        return;
    mutex_lock(&p_slot->lock);
    switch (p_slot->state) {
    case BLINKINGOFF_STATE:
        p_slot->state = POWEROFF_STATE;
        break;
    case BLINKINGON_STATE:
        p_slot->state = POWERON_STATE;
        break;
    default:
        // The press was taken back.
        kfree(info);
        info = nullptr;
        break;
    }
    if (info)
        queue_work(p_slot->wq, &info->work);
    mutex_unlock(&p_slot->lock);
}

int pciehp_enable_slot(struct slot *p_slot)
{
    if (int err = check_slot(p_slot, true, false, "Already enabled on slot(%s)\n"))
        return err;
    return board_added(p_slot);
}

int pciehp_disable_slot(struct slot *p_slot)
{
    if (!p_slot->ctrl)
        return 1;
    // A surprise port's card may be gone already; its functions still go.
    if (int err = check_slot(p_slot, !HP_SUPR_RM(p_slot->ctrl), true, "Already disabled on slot(%s)\n"))
        return err;
    return remove_board(p_slot);
}

namespace {

// One direction of a request through the power file.
struct sysfs_request {
    u8 blinking;        // the press this request overtakes
    u8 busy;            // the transition it starts
    u8 opposite_blinking, opposite_busy;
    int (*act)(struct slot *p_slot);
    const char *busy_msg, *refused_msg;
};

const sysfs_request enable_request = {
    BLINKINGON_STATE, POWERON_STATE, BLINKINGOFF_STATE, POWEROFF_STATE, pciehp_enable_slot,
    "Slot %s is already in powering on state\n", "Already enabled on slot %s\n",
};

const sysfs_request disable_request = {
    BLINKINGOFF_STATE, POWEROFF_STATE, BLINKINGON_STATE, POWERON_STATE, pciehp_disable_slot,
    "Slot %s is already in powering off state\n", "Already disabled on slot %s\n",
};

int sysfs_slot_request(struct slot *p_slot, const sysfs_request &r)
{
    struct controller *ctrl = p_slot->ctrl;
    int retval = -ENODEV;

    mutex_lock(&p_slot->lock);
    const u8 state = p_slot->state;
    if (state == r.blinking || state == STATIC_STATE) {
        if (state == r.blinking)
            cancel_delayed_work(&p_slot->work);
        // The busy state keeps other requests out while the lock is free.
        p_slot->state = r.busy;
        mutex_unlock(&p_slot->lock);
        retval = r.act(p_slot);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
    } else if (state == r.busy) {
        ctrl_info(ctrl, r.busy_msg, slot_name(p_slot));
    } else if (state == r.opposite_blinking || state == r.opposite_busy) {
        ctrl_info(ctrl, r.refused_msg, slot_name(p_slot));
    } else {
        ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
    }
    mutex_unlock(&p_slot->lock);
    return retval;
}

}  // namespace

int pciehp_sysfs_enable_slot(struct slot *p_slot)
{
    return sysfs_slot_request(p_slot, enable_request);
}

int pciehp_sysfs_disable_slot(struct slot *p_slot)
{
    return sysfs_slot_request(p_slot, disable_request);
}

}  // extern "C"
