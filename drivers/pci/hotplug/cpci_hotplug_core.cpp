// The CompactPCI hot-swap core: one controller, its slots registered with
// the hot-plug core, and a thread that follows ENUM# (by interrupt or by
// polling) to configure inserted boards and mark boards whose extraction
// was asked for, which user space then removes through the power file.
#include <tovra/atomic.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/interrupt.h>
#include <tovra/kthread.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

#include "cpci_hotplug.h"

bool cpci_debug;
pause_point_of<struct slot *> cpci_unconfigured_pause;
pause_point_of<> cpci_irq_on_pause;

extern "C" {

// slot_list and slots are guarded by list_rwsem: read for checks and
// start-up, write for registration changes and while a board is removed.
static struct list_head slot_list __local_c_name(slot_list) = LIST_HEAD_INIT(slot_list);
DECLARE_RWSEM(list_rwsem);
int slots;
atomic_t extracting;
struct cpci_hp_controller *controller;
struct task_struct *cpci_thread;
int thread_finished = 1;

}  // extern "C"

namespace {

// Set by the interrupt, taken by the event thread: no wake-up is lost
// between the thread's check and its sleep.
atomic_t enum_pending;
bool first_start = true;

const char *slot_name(struct slot *slot)
{
    return hotplug_slot_name(slot->hotplug_slot);
}

struct slot *slot_of(struct hotplug_slot *hotplug_slot)
{
    return (struct slot *)hotplug_slot->private_;
}

int update_status(struct hotplug_slot *hotplug_slot, u8 hotplug_slot_info::*field, u8 value)
{
    struct hotplug_slot_info info = *hotplug_slot->info;
    info.*field = value;
    return pci_hp_change_slot_info(hotplug_slot, &info);
}

void update_latch_status(struct slot *slot, u8 value)
{
    if (update_status(slot->hotplug_slot, &hotplug_slot_info::latch_status, value))
        cpci_warn("failure to update latch file\n");
}

void update_adapter_status(struct slot *slot, u8 value)
{
    if (update_status(slot->hotplug_slot, &hotplug_slot_info::adapter_status, value))
        cpci_warn("failure to update adapter file\n");
}

// Outside the slot list's lock the controller is read once: it may be
// forgotten meanwhile, but stays until its slots' files are left.
u8 cpci_get_power_status(struct slot *slot)
{
    struct cpci_hp_controller *c = READ_ONCE(controller);
    return c && c->ops->get_power ? c->ops->get_power(slot) : 1;
}

int enable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = slot_of(hotplug_slot);
    cpci_dbg("%s - physical_slot = %s\n", __func__, slot_name(slot));
    struct cpci_hp_controller *c = READ_ONCE(controller);
    if (c && c->ops->set_power)
        return c->ops->set_power(slot, 1);
    return 0;
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = slot_of(hotplug_slot);
    int retval;
    down_write(&list_rwsem);
    cpci_dbg("%s - unconfiguring slot %s\n", __func__, slot_name(slot));
    retval = cpci_unconfigure_slot(slot);
    if (retval) {
        cpci_err("%s - could not unconfigure slot %s\n", __func__, slot_name(slot));
        goto out;
    }
    cpci_dbg("%s - finished unconfiguring slot %s\n", __func__, slot_name(slot));
    cpci_unconfigured_pause.reached(slot);
    if (cpci_clear_ext(slot)) {
        cpci_err("%s - could not clear EXT for slot %s\n", __func__, slot_name(slot));
        retval = -ENODEV;
        goto out;
    }
    cpci_led_on(slot);
    if (controller && controller->ops->set_power) {
        retval = controller->ops->set_power(slot, 0);
        if (retval)
            goto out;
    }
    update_adapter_status(slot, 0);
    if (slot->extracting) {
        slot->extracting = 0;
        atomic_dec(&extracting);
    }
out:
    up_write(&list_rwsem);
    return retval;
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
    return cpci_set_attention_status(slot_of(hotplug_slot), status);
}

int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    *value = cpci_get_power_status(slot_of(hotplug_slot));
    return 0;
}

int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    *value = cpci_get_attention_status(slot_of(hotplug_slot));
    return 0;
}

int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    *value = hotplug_slot->info->adapter_status;
    return 0;
}

int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    *value = hotplug_slot->info->latch_status;
    return 0;
}

void release_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = slot_of(hotplug_slot);
    kfree(hotplug_slot->info);
    kfree(hotplug_slot);
    if (slot->dev)
        pci_dev_put(slot->dev);
    kfree(slot);
}

}  // namespace

extern "C" {

// Written by the hot-plug core at registration (owner, module name).
struct hotplug_slot_ops cpci_hotplug_slot_ops = {
    .enable_slot = enable_slot,
    .disable_slot = disable_slot,
    .set_attention_status = set_attention_status,
    .get_power_status = get_power_status,
    .get_attention_status = get_attention_status,
    .get_latch_status = get_latch_status,
    .get_adapter_status = get_adapter_status,
};

}  // extern "C"

namespace {

// Frees what one slot's registration allocated.
void free_slot_parts(struct slot *slot, struct hotplug_slot *hotplug_slot, struct hotplug_slot_info *info)
{
    kfree(info);
    kfree(hotplug_slot);
    kfree(slot);
}

int init_slots(bool clear_ins)
{
    down_read(&list_rwsem);
    if (!slots) {
        up_read(&list_rwsem);
        return -1;
    }
    struct slot *slot;
    list_for_each_entry(slot, &slot_list, slot_list) {
        cpci_dbg("%s - looking at slot %s\n", __func__, slot_name(slot));
        if (clear_ins && cpci_check_and_clear_ins(slot))
            cpci_dbg("%s - cleared INS for slot %s\n", __func__, slot_name(slot));
        if (slot->dev)
            continue;
        struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
        if (dev) {
            update_adapter_status(slot, 1);
            update_latch_status(slot, 1);
            slot->dev = dev;
        }
    }
    up_read(&list_rwsem);
    return 0;
}

// The number of extractions seen if anything was inserted or extracted;
// else 0 while some slot is still extracting, -1 when nothing explains
// the ENUM#. again: a check repeated because an extraction was in
// progress; the power file may have finished it since (under the lock
// this waits for), and then there is no ENUM# to explain.
int check_slots(bool again)
{
    int extracted = 0, inserted = 0;
    down_read(&list_rwsem);
    if (!slots) {
        up_read(&list_rwsem);
        cpci_err("no slots registered, shutting down\n");
        return -1;
    }
    if (again && !atomic_read(&extracting)) {
        up_read(&list_rwsem);
        return 0;
    }
    struct slot *slot;
    list_for_each_entry(slot, &slot_list, slot_list) {
        cpci_dbg("%s - looking at slot %s\n", __func__, slot_name(slot));
        if (cpci_check_and_clear_ins(slot)) {
            // A second ENUM# for the same insertion.
            if (slot->dev) {
                cpci_warn("slot %s already inserted\n", slot_name(slot));
                inserted++;
                continue;
            }
            cpci_dbg("%s - slot %s inserted\n", __func__, slot_name(slot));
            cpci_dbg("%s - slot %s HS_CSR (1) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
            if (cpci_configure_slot(slot)) {
                cpci_err("%s - could not configure slot %s\n", __func__, slot_name(slot));
                continue;
            }
            cpci_dbg("%s - slot %s HS_CSR (2) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
            update_latch_status(slot, 1);
            update_adapter_status(slot, 1);
            cpci_led_off(slot);
            cpci_dbg("%s - slot %s HS_CSR (3) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
            inserted++;
        } else if (cpci_check_ext(slot)) {
            cpci_dbg("%s - slot %s extracted\n", __func__, slot_name(slot));
            cpci_dbg("%s - slot %s HS_CSR = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
            if (!slot->extracting) {
                update_latch_status(slot, 0);
                slot->extracting = 1;
                atomic_inc(&extracting);
            }
            extracted++;
        } else if (slot->extracting && cpci_get_hs_csr(slot) == 0xffff) {
            // The board left without being unconfigured.
            cpci_err("card in slot %s was improperly removed\n", slot_name(slot));
            update_adapter_status(slot, 0);
            slot->extracting = 0;
            atomic_dec(&extracting);
        }
    }
    up_read(&list_rwsem);
    cpci_dbg("inserted=%d, extracted=%d, extracting=%d\n", inserted, extracted, atomic_read(&extracting));
    if (inserted || extracted)
        return extracted;
    if (atomic_read(&extracting))
        return 0;
    cpci_err("cannot find ENUM# source, shutting down\n");
    return -1;
}

// Checks until no extraction is pending: false when the thread must end.
bool check_until_settled(void)
{
    bool again = false;
    do {
        int rc = check_slots(again);
        again = true;
        if (rc > 0) {
            msleep(500);
        } else if (rc < 0) {
            cpci_dbg("%s - error checking slots\n", __func__);
            thread_finished = 1;
            return false;
        }
    } while (atomic_read(&extracting) && !kthread_should_stop());
    return true;
}

int event_thread(void *)
{
    for (;;) {
        cpci_dbg("event thread sleeping\n");
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (kthread_should_stop() || atomic_xchg(&enum_pending, 0))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        if (kthread_should_stop())
            return 0;
        // A thread that gave up does nothing more, but stays until stopped.
        if (!check_until_settled())
            return kthread_wait_for_stop();
        if (kthread_should_stop())
            return 0;
        cpci_irq_on_pause.reached();
        cpci_dbg("%s - re-enabling irq\n", __func__);
        controller->ops->enable_irq();
    }
}

}  // namespace

extern "C" {

static int poll_thread(void *)
{
    while (!kthread_should_stop() && !signal_pending_flag(current)) {
        if (controller->ops->query_enum() && !check_until_settled())
            return kthread_wait_for_stop();
        msleep(100);
    }
    return 0;
}

static irqreturn_t cpci_hp_intr(int irq, void *data)
{
    cpci_dbg("entered cpci_hp_intr\n");
    if ((controller->irq_flags & IRQ_REQ_SHARED) && !controller->ops->check_irq(controller->dev_id)) {
        cpci_dbg("exited cpci_hp_intr, not our interrupt\n");
        return IRQ_NONE;
    }
    controller->ops->disable_irq();
    atomic_set(&enum_pending, 1);
    if (struct task_struct *t = READ_ONCE(cpci_thread))
        wake_up_process(t);
    return IRQ_HANDLED;
}

}  // extern "C"

namespace {

void cpci_stop_thread(void)
{
    if (struct task_struct *t = cpci_thread) {
        // No interrupt wakes the thread once it may be freed.
        WRITE_ONCE(cpci_thread, nullptr);
        if (controller->irq)
            synchronize_irq(controller->irq);
        kthread_stop(t);
    }
    thread_finished = 1;
}

// Takes the first slot of bus (any bus when null) off the list, or null.
// Deregistering waits for the slot's files to be left, and a power file
// write in them may wait for the list's lock: a slot is deregistered
// after that lock is dropped.
struct slot *unlink_slot(const struct pci_bus *bus)
{
    down_write(&list_rwsem);
    struct slot *slot;
    list_for_each_entry(slot, &slot_list, slot_list) {
        if (bus && slot->bus != bus)
            continue;
        list_del(&slot->slot_list);
        slots--;
        up_write(&list_rwsem);
        return slot;
    }
    up_write(&list_rwsem);
    return nullptr;
}

void cleanup_slots(void)
{
    while (struct slot *slot = unlink_slot(nullptr))
        pci_hp_deregister(slot->hotplug_slot);
}

}  // namespace

extern "C" {

int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last)
{
    if (!controller || !bus)
        return -ENODEV;
    // An int counter: a range ending at 0xff ends.
    for (int i = first; i <= last; i++) {
        auto *slot = (struct slot *)kzalloc(sizeof(struct slot), GFP_KERNEL);
        auto *hotplug_slot = (struct hotplug_slot *)kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL);
        auto *info = (struct hotplug_slot_info *)kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL);
        if (!slot || !hotplug_slot || !info) {
            free_slot_parts(slot, hotplug_slot, info);
            return -ENOMEM;
        }
        hotplug_slot->info = info;
        slot->bus = bus;
        slot->number = (u8)i;
        slot->devfn = PCI_DEVFN(i, 0);
        char name[8];
        snprintf(name, sizeof(name), "%02x:%02x", bus->number, i);
        hotplug_slot->private_ = slot;
        hotplug_slot->release = release_slot;
        hotplug_slot->ops = &cpci_hotplug_slot_ops;
        slot->hotplug_slot = hotplug_slot;
        cpci_dbg("initializing slot %s\n", name);
        info->power_status = cpci_get_power_status(slot);
        info->attention_status = cpci_get_attention_status(slot);
        cpci_dbg("registering slot %s\n", name);
        int status = pci_hp_register(hotplug_slot, bus, i, name);
        if (status) {
            cpci_err("pci_hp_register failed with error %d\n", status);
            free_slot_parts(slot, hotplug_slot, info);
            return status;
        }
        cpci_dbg("slot registered with name: %s\n", slot_name(slot));
        down_write(&list_rwsem);
        list_add(&slot->slot_list, &slot_list);
        slots++;
        up_write(&list_rwsem);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_bus);

int cpci_hp_unregister_bus(struct pci_bus *bus)
{
    {
        down_read(&list_rwsem);
        const bool none = !slots;
        up_read(&list_rwsem);
        if (none)
            return -1;
    }
    while (struct slot *slot = unlink_slot(bus)) {
        cpci_dbg("deregistering slot %s\n", slot_name(slot));
        if (int status = pci_hp_deregister(slot->hotplug_slot); status) {
            cpci_err("pci_hp_deregister failed with error %d\n", status);
            return status;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_bus);

int cpci_hp_register_controller(struct cpci_hp_controller *new_controller)
{
    if (controller)
        return -1;
    if (!new_controller || !new_controller->ops)
        return -EINVAL;
    const struct cpci_hp_controller_ops *ops = new_controller->ops;
    if (new_controller->irq) {
        // The handler needs both switches, and a shared line its own test.
        if (!ops->enable_irq || !ops->disable_irq)
            return -EINVAL;
        if ((new_controller->irq_flags & IRQ_REQ_SHARED) && !ops->check_irq)
            return -EINVAL;
        controller = new_controller;
        if (request_irq(new_controller->irq, cpci_hp_intr, new_controller->irq_flags, CPCI_MY_NAME,
                        new_controller->dev_id)) {
            controller = nullptr;
            cpci_err("Can't get irq %d for the hotplug cPCI controller\n", new_controller->irq);
            return -ENODEV;
        }
        cpci_dbg("%s - acquired controller irq %d\n", __func__, new_controller->irq);
    } else if (!ops->query_enum) {
        // Polling needs the line's state.
        return -EINVAL;
    }
    controller = new_controller;
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_controller);

int cpci_hp_unregister_controller(struct cpci_hp_controller *old_controller)
{
    if (!controller)
        return -ENODEV;
    if (!thread_finished || cpci_thread)
        cpci_stop_thread();
    if (controller->irq)
        free_irq(controller->irq, controller->dev_id);
    // A power-off under way keeps the controller it began with, so that
    // the board it unconfigured is still powered off.
    down_write(&list_rwsem);
    WRITE_ONCE(controller, nullptr);
    up_write(&list_rwsem);
    cleanup_slots();
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_controller);

int cpci_hp_start(void)
{
    if (!controller)
        return -ENODEV;
    down_read(&list_rwsem);
    bool empty = list_empty(&slot_list);
    up_read(&list_rwsem);
    if (empty)
        return -ENODEV;
    if (cpci_thread) {
        if (!READ_ONCE(thread_finished))
            return 0;
        // A thread that gave up watches nothing: it is replaced.
        cpci_stop_thread();
    }
    if (init_slots(first_start))
        return -1;
    first_start = false;
    thread_finished = 0;
    atomic_set(&enum_pending, 0);
    struct task_struct *t = controller->irq ? kthread_run(event_thread, nullptr, "cpci_hp_eventd")
                                            : kthread_run(poll_thread, nullptr, "cpci_hp_polld");
    if (IS_ERR(t)) {
        thread_finished = 1;
        cpci_err("Can't start up our thread\n");
        return (int)PTR_ERR(t);
    }
    cpci_thread = t;
    if (controller->irq)
        controller->ops->enable_irq();
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_start);

int cpci_hp_stop(void)
{
    if (!controller)
        return -ENODEV;
    // The thread re-enables ENUM# until it is stopped: disabled after.
    cpci_stop_thread();
    if (controller->irq)
        controller->ops->disable_irq();
    return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_stop);

int cpci_hotplug_init(int debug)
{
    cpci_debug = debug;
    return 0;
}

void cpci_hotplug_exit(void)
{
    cpci_hp_stop();
    cpci_hp_unregister_controller(controller);
}

}  // extern "C"
