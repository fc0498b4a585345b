// ACPI-based PCI hot-plug: the slots the namespace describes below each
// PCI bridge, and the firmware's notifications on them (bus check, device
// check, eject request) turned into scans, additions and removals.
#define pr_fmt(fmt) "acpiphp_glue: " fmt
#include <tovra/pm_runtime.h>
#include "acpiphp.h"
#include <acpi/acpi.h>
#include <acpi/acpiosxf.h>
#include <tovra/acpi_dock.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/pci_acpi.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include "../pci.h"
#include "../setup.h"

extern "C" {

LIST_HEAD(bridge_list);
DEFINE_MUTEX(bridge_mutex);
DEFINE_MUTEX(acpiphp_context_lock);

static void handle_hotplug_event(acpi_handle handle, u32 type, void *data);
static void acpiphp_sanitize_bus(struct pci_bus *bus);
static void hotplug_event(acpi_handle handle, u32 type, void *data);
static void free_bridge(struct kref *kref);

// The tag of the contexts attached to namespace objects; the context
// outlives its object's deletion only until the bridge drops it.
static void acpiphp_context_handler(acpi_handle handle, void *context) {}

// A new context attached to `handle` (one reference); under the lock.
static struct acpiphp_context *acpiphp_init_context(acpi_handle handle)
{
    auto *context = (struct acpiphp_context *)kzalloc(sizeof(struct acpiphp_context), GFP_KERNEL);
    if (!context)
        return nullptr;
    context->handle = handle;
    context->refcount = 1;
    if (ACPI_FAILURE(acpi_attach_data(handle, acpiphp_context_handler, context))) {
        kfree(context);
        return nullptr;
    }
    return context;
}

// The context of `handle` with a reference taken, or none; under the lock.
static struct acpiphp_context *acpiphp_get_context(acpi_handle handle)
{
    void *data = nullptr;
    if (ACPI_FAILURE(acpi_get_data(handle, acpiphp_context_handler, &data)))
        return nullptr;
    auto *context = (struct acpiphp_context *)data;
    context->refcount++;
    return context;
}

// Under the lock. The last reference detaches and frees the context.
static void acpiphp_put_context(struct acpiphp_context *context)
{
    if (--context->refcount)
        return;
    WARN_ON(context->bridge);
    acpi_detach_data(context->handle, acpiphp_context_handler);
    kfree(context);
}

static inline void get_bridge(struct acpiphp_bridge *bridge)
{
    kref_get(&bridge->ref);
}

static inline void put_bridge(struct acpiphp_bridge *bridge)
{
    kref_put(&bridge->ref, free_bridge);
}

// The record's last reference, with acpiphp_context_lock held: a parent
// freed by this one's going is freed under the same hold.
static void free_bridge_locked(struct kref *kref)
{
    auto *bridge = container_of(kref, struct acpiphp_bridge, ref);
    struct acpiphp_slot *slot, *next;
    list_for_each_entry_safe(slot, next, &bridge->slots, node) {
        struct acpiphp_func *func, *tmp;
        list_for_each_entry_safe(func, tmp, &slot->funcs, sibling)
            acpiphp_put_context(func_to_context(func));
        kfree(slot);
    }
    struct acpiphp_context *context = bridge->context;
    if (context) {
        struct acpiphp_bridge *parent = context->func.parent;
        context->bridge = nullptr;
        acpiphp_put_context(context);
        kref_put(&parent->ref, free_bridge_locked);
    }
    pci_dev_put(bridge->pci_dev);
    pci_bus_put(bridge->pci_bus);
    kfree(bridge);
}

static void free_bridge(struct kref *kref)
{
    mutex_lock(&acpiphp_context_lock);
    free_bridge_locked(kref);
    mutex_unlock(&acpiphp_context_lock);
}

// Dock operations: the bus numbers of the slot bus's bridge set again
// after a dock, which may have cleared them.
static void post_dock_fixups(acpi_handle not_used, u32 event, void *data)
{
    auto *context = (struct acpiphp_context *)data;
    struct pci_bus *bus = context->func.slot->bus;
    if (!bus->self)
        return;
    u32 buses;
    pci_read_config_dword(bus->self, PCI_PRIMARY_BUS, &buses);
    if (((buses >> 8) & 0xff) != bus->number) {
        buses = (buses & 0xff000000) | (u32)bus->primary | ((u32)bus->number << 8) |
                ((u32)bus->busn_res.end << 16);
        pci_write_config_dword(bus->self, PCI_PRIMARY_BUS, buses);
    }
}

static void dock_event(acpi_handle handle, u32 type, void *data)
{
    mutex_lock(&acpiphp_context_lock);
    struct acpiphp_context *context = acpiphp_get_context(handle);
    if (!context || WARN_ON(context->handle != handle) || context->func.parent->is_going_away) {
        if (context)
            acpiphp_put_context(context);
        mutex_unlock(&acpiphp_context_lock);
        return;
    }
    struct acpiphp_bridge *bridge = context->func.parent;
    get_bridge(bridge);
    acpiphp_put_context(context);
    mutex_unlock(&acpiphp_context_lock);
    hotplug_event(handle, type, context);
    put_bridge(bridge);
}

extern const struct acpi_dock_ops acpiphp_dock_ops = {
    .fixup = post_dock_fixups,
    .handler = dock_event,
    .uevent = nullptr,
};

static void acpiphp_dock_init(void *data)
{
    get_bridge(((struct acpiphp_context *)data)->func.parent);
}

static void acpiphp_dock_release(void *data)
{
    put_bridge(((struct acpiphp_context *)data)->func.parent);
}

// A bridge below a PCI Express port whose slot native hot-plug controls
// (the firmware granted it) is not this driver's.
static bool device_is_managed_by_native_pciehp(struct pci_dev *pdev)
{
    if (!pdev || !pci_is_pcie(pdev) || !(pcie_caps_reg(pdev) & PCI_EXP_FLAGS_SLOT))
        return false;
    u32 cap = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &cap);
    if (!(cap & PCI_EXP_SLTCAP_HPC))
        return false;
    struct pci_bus *root = pdev->bus;
    while (root->parent)
        root = root->parent;
    struct acpi_device *companion = root->bridge ? ACPI_COMPANION(root->bridge) : nullptr;
    struct acpi_pci_root *host = companion ? acpi_pci_find_root(companion->handle) : nullptr;
    return host && (host->osc_control_set & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL);
}

// Registers one device object below the bridge as a function of a slot.
static acpi_status acpiphp_add_context(acpi_handle handle, u32 lvl, void *data, void **rv)
{
    auto *bridge = (struct acpiphp_bridge *)data;
    struct pci_bus *pbus = bridge->pci_bus;
    if (device_is_managed_by_native_pciehp(bridge->pci_dev))
        return AE_OK;
    unsigned long long adr;
    acpi_status status = acpi_evaluate_integer(handle, "_ADR", nullptr, &adr);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            acpi_handle_printk(KERN_WARNING, handle, "can't evaluate _ADR (%#x)\n", status);
        return AE_OK;
    }
    // The firmware's word: a device number past the bus's 32 would name
    // another device's functions once cut to a devfn, and an eject meant
    // for it would power that device off under its drivers.
    const unsigned long long adr_device = (adr >> 16) & 0xffff;
    if (adr_device > PCI_SLOT(0xff))
        return AE_OK;
    u8 device = (u8)adr_device;
    u8 function = (u8)(adr & 0xffff);

    mutex_lock(&acpiphp_context_lock);
    struct acpiphp_context *context = acpiphp_init_context(handle);
    if (!context) {
        mutex_unlock(&acpiphp_context_lock);
        acpi_handle_printk(KERN_ERR, handle, "No hotplug context\n");
        return AE_NOT_EXIST;
    }
    struct acpiphp_func *newfunc = &context->func;
    newfunc->function = function;
    newfunc->parent = bridge;
    mutex_unlock(&acpiphp_context_lock);

    if (acpi_has_method(handle, "_EJ0"))
        newfunc->flags = FUNC_HAS_EJ0;
    if (acpi_has_method(handle, "_STA"))
        newfunc->flags |= FUNC_HAS_STA;
    if (acpi_has_method(handle, "_DCK"))
        newfunc->flags |= FUNC_HAS_DCK;

    struct acpiphp_slot *slot = nullptr, *s;
    list_for_each_entry(s, &bridge->slots, node) {
        if (s->device == device) {
            slot = s;
            break;
        }
    }
    if (!slot) {
        slot = (struct acpiphp_slot *)kzalloc(sizeof(struct acpiphp_slot), GFP_KERNEL);
        if (!slot) {
            mutex_lock(&acpiphp_context_lock);
            acpiphp_put_context(context);
            mutex_unlock(&acpiphp_context_lock);
            return AE_NO_MEMORY;
        }
        slot->bus = pbus;
        slot->device = device;
        INIT_LIST_HEAD(&slot->funcs);
        mutex_init(&slot->crit_sect);
        list_add_tail(&slot->node, &bridge->slots);

        if (acpi_pci_check_ejectable(pbus, handle) || is_dock_device(handle)) {
            unsigned long long sun;
            bridge->nr_slots++;
            if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_SUN", nullptr, &sun)))
                sun = (unsigned long long)bridge->nr_slots;
            pr_debug("found ACPI PCI Hotplug slot %llu at PCI %04x:%02x:%02x\n", sun,
                     pci_domain_nr(pbus), pbus->number, device);
            int retval = acpiphp_register_hotplug_slot(slot, (unsigned int)sun);
            if (retval) {
                slot->slot = nullptr;
                bridge->nr_slots--;
                if (retval == -EBUSY)
                    pr_warn("Slot %llu already registered by another hotplug driver\n", sun);
                else
                    pr_warn("acpiphp_register_hotplug_slot failed (err code = 0x%x)\n", retval);
            }
            // Even without the core's slot the notifications keep working.
        }
    }
    newfunc->slot = slot;
    list_add_tail(&newfunc->sibling, &slot->funcs);

    u32 val;
    if (pci_bus_read_dev_vendor_id(pbus, PCI_DEVFN(device, function), &val, 60 * 1000))
        slot->flags |= SLOT_ENABLED;

    if (is_dock_device(handle)) {
        // The dock driver ejects the station.
        newfunc->flags &= ~FUNC_HAS_EJ0;
        if (register_hotplug_dock_device(handle, &acpiphp_dock_ops, context, acpiphp_dock_init,
                                         acpiphp_dock_release))
            pr_debug("failed to register dock device\n");
    }
    // The dock driver gets the station's own notifications.
    if (!(newfunc->flags & FUNC_HAS_DCK)) {
        status = acpi_install_notify_handler(handle, ACPI_SYSTEM_NOTIFY, handle_hotplug_event, context);
        if (ACPI_FAILURE(status))
            acpi_handle_printk(KERN_ERR, handle, "failed to install notify handler\n");
    }
    return AE_OK;
}

// The record for a bridge object: through its context, or for a host
// bridge (which has none) the record of its root bus. With a reference.
static struct acpiphp_bridge *acpiphp_handle_to_bridge(acpi_handle handle)
{
    struct acpiphp_bridge *bridge = nullptr;
    mutex_lock(&acpiphp_context_lock);
    struct acpiphp_context *context = acpiphp_get_context(handle);
    if (context) {
        bridge = context->bridge;
        if (bridge)
            get_bridge(bridge);
        acpiphp_put_context(context);
    }
    mutex_unlock(&acpiphp_context_lock);
    if (bridge)
        return bridge;
    mutex_lock(&bridge_mutex);
    struct acpiphp_bridge *b;
    list_for_each_entry(b, &bridge_list, list) {
        if (!b->context && pci_is_root_bus(b->pci_bus) && ACPI_HANDLE(b->pci_bus->bridge) == handle) {
            bridge = b;
            get_bridge(bridge);
            break;
        }
    }
    mutex_unlock(&bridge_mutex);
    return bridge;
}

static void cleanup_bridge(struct acpiphp_bridge *bridge)
{
    struct acpiphp_slot *slot;
    list_for_each_entry(slot, &bridge->slots, node) {
        struct acpiphp_func *func;
        list_for_each_entry(func, &slot->funcs, sibling) {
            acpi_handle handle = func_to_handle(func);
            if (is_dock_device(handle))
                unregister_hotplug_dock_device(handle);
            if (!(func->flags & FUNC_HAS_DCK) &&
                ACPI_FAILURE(acpi_remove_notify_handler(handle, ACPI_SYSTEM_NOTIFY, handle_hotplug_event)))
                pr_err("failed to remove notify handler\n");
        }
        // A power file's writer polling for the locks held here sees it.
        WRITE_ONCE(slot->flags, slot->flags | SLOT_IS_GOING_AWAY);
        if (slot->slot)
            acpiphp_unregister_hotplug_slot(slot);
    }
    mutex_lock(&bridge_mutex);
    list_del(&bridge->list);
    mutex_unlock(&bridge_mutex);
    mutex_lock(&acpiphp_context_lock);
    bridge->is_going_away = true;
    mutex_unlock(&acpiphp_context_lock);
}

// The highest bus number in use below the bus.
static unsigned char acpiphp_max_busnr(struct pci_bus *bus)
{
    unsigned char max = bus->number;
    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        if (child->busn_res.end > max)
            max = (unsigned char)child->busn_res.end;
    }
    return max;
}

static void acpiphp_set_acpi_region(struct acpiphp_slot *slot)
{
    union acpi_object params[2];
    params[0].type = ACPI_TYPE_INTEGER;
    params[0].integer.value = ACPI_ADR_SPACE_PCI_CONFIG;
    params[1].type = ACPI_TYPE_INTEGER;
    params[1].integer.value = 1;  // connected
    struct acpi_object_list arg_list = {2, params};
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        // A missing or failing _REG changes nothing here.
        acpi_evaluate_object(func_to_handle(func), "_REG", &arg_list, nullptr);
    }
}

static void check_hotplug_bridge(struct acpiphp_slot *slot, struct pci_dev *dev)
{
    if (dev->is_hotplug_bridge)
        return;
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        if (PCI_FUNC(dev->devfn) == func->function) {
            dev->is_hotplug_bridge = 1;
            break;
        }
    }
}

static void acpiphp_bus_trim(acpi_handle handle)
{
    struct acpi_device *adev = nullptr;
    if (!acpi_bus_get_device(handle, &adev))
        acpi_bus_trim(adev);
}

// The namespace objects of the slot's functions scanned (and powered),
// then the slot's functions: how many were found.
static int acpiphp_rescan_slot(struct acpiphp_slot *slot)
{
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        acpi_handle handle = func_to_handle(func);
        struct acpi_device *adev = nullptr;
        acpi_bus_scan(handle);
        if (!acpi_bus_get_device(handle, &adev) && adev->flags.initialized && adev->flags.visited)
            acpi_device_set_power(adev, ACPI_STATE_D0);
    }
    return pci_scan_slot(slot->bus, PCI_DEVFN(slot->device, 0));
}

// Configures and adds the slot's functions (and whatever bridges among
// them lead to); under the slot's crit_sect.
static void enable_slot(struct acpiphp_slot *slot)
{
    struct pci_bus *bus = slot->bus;
    struct pci_dev *dev;
    LIST_HEAD(add_list);
    acpiphp_rescan_slot(slot);
    int max = acpiphp_max_busnr(bus);
    for (int pass = 0; pass < 2; pass++) {
        list_for_each_entry(dev, &bus->devices, bus_list) {
            if (PCI_SLOT(dev->devfn) != slot->device || !pci_is_bridge(dev))
                continue;
            max = pci_scan_bridge(bus, dev, max, pass);
            if (pass && dev->subordinate) {
                check_hotplug_bridge(slot, dev);
                pcibios_resource_survey_bus(dev->subordinate);
                __pci_bus_size_bridges(dev->subordinate, &add_list);
            }
        }
    }
    __pci_bus_assign_resources(bus, &add_list, nullptr);
    acpiphp_sanitize_bus(bus);
    // The settings the firmware would have given them at start-up.
    list_for_each_entry(dev, &bus->devices, bus_list)
        pci_configure_slot(dev);
    acpiphp_set_acpi_region(slot);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        // Just found: in D0, whatever the scan assumed.
        if (!dev->is_added)
            dev->current_state = PCI_D0;
    }
    pci_bus_add_devices(bus);

    slot->flags |= SLOT_ENABLED;
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        dev = pci_get_slot(bus, PCI_DEVFN(slot->device, func->function));
        if (!dev) {
            // Not every function answered.
            slot->flags &= ~SLOT_ENABLED;
            continue;
        }
        pci_dev_put(dev);
    }
}

// A function of the slot, with a reference, or none.
static struct pci_dev *dev_in_slot(struct acpiphp_slot *slot)
{
    struct pci_dev *dev, *found = nullptr;
    down_read(&pci_bus_sem);
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (PCI_SLOT(dev->devfn) == slot->device) {
            found = pci_dev_get(dev);
            break;
        }
    }
    up_read(&pci_bus_sem);
    return found;
}

// Every function of the slot goes, with or without ACPI objects of its
// own (the scan found them all); under the slot's crit_sect.
static void disable_slot(struct acpiphp_slot *slot)
{
    while (struct pci_dev *pdev = dev_in_slot(slot)) {
        pci_stop_and_remove_bus_device(pdev);
        pci_dev_put(pdev);
    }
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling)
        acpiphp_bus_trim(func_to_handle(func));
    slot->flags &= ~SLOT_ENABLED;
}

static bool slot_no_hotplug(struct acpiphp_slot *slot)
{
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        struct acpi_device *adev = nullptr;
        if (!acpi_bus_get_device(func_to_handle(func), &adev) && adev->flags.no_hotplug)
            return true;
    }
    return false;
}

// The first non-zero _STA of the slot's functions (0xf for a function
// without one whose vendor ID reads), else the last _STA read, else 0.
static unsigned int get_slot_status(struct acpiphp_slot *slot)
{
    unsigned long long sta = 0;
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        if (func->flags & FUNC_HAS_STA) {
            unsigned long long v;
            if (ACPI_SUCCESS(acpi_evaluate_integer(func_to_handle(func), "_STA", nullptr, &v))) {
                sta = v;
                if (sta)
                    break;
            }
        } else {
            u32 dvid = ~0u;
            pci_bus_read_config_dword(slot->bus, PCI_DEVFN(slot->device, func->function),
                                      PCI_VENDOR_ID, &dvid);
            if (dvid != ~0u) {
                sta = ACPI_STA_ALL;
                break;
            }
        }
    }
    return (unsigned int)sta;
}

static bool status_valid(unsigned long long sta)
{
    return (sta & ACPI_STA_ENABLED_FUNCTIONING) == ACPI_STA_ENABLED_FUNCTIONING;
}

// A device no longer there is removed with its namespace objects; below
// a live bridge the same question is asked of every device.
static void trim_stale_devices(struct pci_dev *dev)
{
    // A VF's vendor ID reads all ones by design, and it lives and goes
    // with its physical function, whose SR-IOV code removes it.
    if (dev->is_virtfn)
        return;
    struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
    bool alive = false;
    if (adev) {
        unsigned long long sta;
        alive = (ACPI_SUCCESS(acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta)) &&
                 status_valid(sta)) ||
                adev->flags.no_hotplug;
    }
    if (!alive) {
        u32 v;
        alive = pci_bus_read_dev_vendor_id(dev->bus, dev->devfn, &v, 0);
    }
    if (!alive) {
        pci_stop_and_remove_bus_device(dev);
        if (adev)
            acpi_bus_trim(adev);
    } else if (struct pci_bus *bus = dev->subordinate) {
        // The bridge stays up while the devices below are checked.
        pm_runtime_get_sync(&dev->dev);
        struct pci_dev *child, *tmp;
        list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
            trim_stale_devices(child);
        pm_runtime_put(&dev->dev);
    }
}

// Every slot of the bridge brought in line with its status; under the
// rescan-and-remove lock.
static void acpiphp_check_bridge(struct acpiphp_bridge *bridge)
{
    if (bridge->is_going_away)
        return;
    struct acpiphp_slot *slot;
    list_for_each_entry(slot, &bridge->slots, node) {
        struct pci_bus *bus = slot->bus;
        mutex_lock(&slot->crit_sect);
        if (slot_no_hotplug(slot)) {
            // Left to whoever marked it.
        } else if (status_valid(get_slot_status(slot))) {
            struct pci_dev *dev, *tmp;
            list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list) {
                if (PCI_SLOT(dev->devfn) == slot->device)
                    trim_stale_devices(dev);
            }
            enable_slot(slot);
        } else {
            disable_slot(slot);
        }
        mutex_unlock(&slot->crit_sect);
    }
}

// Devices whose memory or I/O could not be placed are not added.
static void acpiphp_sanitize_bus(struct pci_bus *bus)
{
    const unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM;
    struct pci_dev *dev, *tmp;
    list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
            struct resource *res = &dev->resource[i];
            if ((res->flags & type_mask) && !res->start && res->end) {
                pci_stop_and_remove_bus_device(dev);
                break;
            }
        }
    }
}

// A notification's work: in the hot-plug work queue (or the dock's), under
// the ACPI scan lock.
static void hotplug_event(acpi_handle handle, u32 type, void *data)
{
    auto *context = (struct acpiphp_context *)data;
    struct acpiphp_func *func = &context->func;
    mutex_lock(&acpiphp_context_lock);
    struct acpiphp_bridge *bridge = context->bridge;
    if (bridge)
        get_bridge(bridge);
    mutex_unlock(&acpiphp_context_lock);

    pci_lock_rescan_remove();
    char objname[64];
    struct acpi_buffer buffer = {sizeof(objname), objname};
    if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
        objname[0] = 0;
    struct acpiphp_slot *slot = func->slot;
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
        pr_debug("%s: Bus check notify on %s\n", __func__, objname);
        pr_debug("%s: re-enumerating slots under %s\n", __func__, objname);
        if (bridge) {
            acpiphp_check_bridge(bridge);
        } else if (!(slot->flags & SLOT_IS_GOING_AWAY)) {
            mutex_lock(&slot->crit_sect);
            enable_slot(slot);
            mutex_unlock(&slot->crit_sect);
        }
        break;
    case ACPI_NOTIFY_DEVICE_CHECK:
        pr_debug("%s: Device check notify on %s\n", __func__, objname);
        if (bridge) {
            acpiphp_check_bridge(bridge);
        } else if (!(slot->flags & SLOT_IS_GOING_AWAY)) {
            mutex_lock(&slot->crit_sect);
            int found = acpiphp_rescan_slot(slot);
            mutex_unlock(&slot->crit_sect);
            // Something new: the whole bridge is brought in line.
            if (found)
                acpiphp_check_bridge(func->parent);
        }
        break;
    case ACPI_NOTIFY_EJECT_REQUEST:
        pr_debug("%s: Device eject notify on %s\n", __func__, objname);
        acpiphp_disable_and_eject_slot(slot);
        break;
    }
    pci_unlock_rescan_remove();
    if (bridge)
        put_bridge(bridge);
}

static void hotplug_event_work(void *data, u32 type)
{
    auto *context = (struct acpiphp_context *)data;
    acpi_handle handle = context->handle;
    acpi_scan_lock_acquire();
    hotplug_event(handle, type, context);
    acpi_scan_lock_release();
    acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_SUCCESS, nullptr);
    put_bridge(context->func.parent);
}

// The notification handler: queues the work with a reference on the
// slot's bridge; only events it cannot queue are answered here.
static void handle_hotplug_event(acpi_handle handle, u32 type, void *data)
{
    u32 ost_code = ACPI_OST_SC_SUCCESS;
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
    case ACPI_NOTIFY_DEVICE_CHECK:
        break;
    case ACPI_NOTIFY_EJECT_REQUEST:
        ost_code = ACPI_OST_SC_EJECT_IN_PROGRESS;
        acpi_evaluate_hotplug_ost(handle, type, ost_code, nullptr);
        break;
    case ACPI_NOTIFY_DEVICE_WAKE:
        return;
    case ACPI_NOTIFY_FREQUENCY_MISMATCH:
        acpi_handle_printk(KERN_ERR, handle, "Device cannot be configured due to a frequency mismatch\n");
        acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_SUCCESS, nullptr);
        return;
    case ACPI_NOTIFY_BUS_MODE_MISMATCH:
        acpi_handle_printk(KERN_ERR, handle, "Device cannot be configured due to a bus mode mismatch\n");
        acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_SUCCESS, nullptr);
        return;
    case ACPI_NOTIFY_POWER_FAULT:
        acpi_handle_printk(KERN_ERR, handle, "Device has suffered a power fault\n");
        acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_SUCCESS, nullptr);
        return;
    default:
        acpi_handle_printk(KERN_WARNING, handle, "Unsupported event type 0x%x\n", type);
        acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_UNRECOGNIZED_NOTIFY, nullptr);
        return;
    }

    mutex_lock(&acpiphp_context_lock);
    struct acpiphp_context *context = acpiphp_get_context(handle);
    bool queued = false;
    if (context && !WARN_ON(context->handle != handle) && !context->func.parent->is_going_away) {
        struct acpiphp_bridge *bridge = context->func.parent;
        get_bridge(bridge);
        // The bridge's reference keeps the context (its slot holds it).
        queued = ACPI_SUCCESS(acpi_hotplug_execute(hotplug_event_work, context, type));
        if (!queued)
            put_bridge(bridge);
    }
    if (context)
        acpiphp_put_context(context);
    mutex_unlock(&acpiphp_context_lock);
    if (!queued)
        acpi_evaluate_hotplug_ost(handle, type, ACPI_OST_SC_NON_SPECIFIC_FAILURE, nullptr);
}

void acpiphp_enumerate_slots(struct pci_bus *bus)
{
    if (acpiphp_disabled || !bus->bridge)
        return;
    acpi_handle handle = ACPI_HANDLE(bus->bridge);
    if (!handle)
        return;
    auto *bridge = (struct acpiphp_bridge *)kzalloc(sizeof(struct acpiphp_bridge), GFP_KERNEL);
    if (!bridge) {
        acpi_handle_printk(KERN_ERR, handle, "No memory for bridge object\n");
        return;
    }
    INIT_LIST_HEAD(&bridge->slots);
    kref_init(&bridge->ref);
    bridge->pci_dev = bus->self ? pci_dev_get(bus->self) : nullptr;
    bridge->pci_bus = pci_bus_get(bus);

    if (!pci_is_root_bus(bus)) {
        // A child bus's bridge is a function of a slot of the bus above.
        mutex_lock(&acpiphp_context_lock);
        struct acpiphp_context *context = acpiphp_get_context(handle);
        if (!context) {
            mutex_unlock(&acpiphp_context_lock);
            pci_dev_put(bridge->pci_dev);
            pci_bus_put(bridge->pci_bus);
            kfree(bridge);
            return;
        }
        bridge->context = context;
        context->bridge = bridge;
        get_bridge(context->func.parent);
        mutex_unlock(&acpiphp_context_lock);
    }

    mutex_lock(&bridge_mutex);
    list_add(&bridge->list, &bridge_list);
    mutex_unlock(&bridge_mutex);

    acpi_status status = acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, acpiphp_add_context, nullptr,
                                             bridge, nullptr);
    if (ACPI_FAILURE(status)) {
        acpi_handle_printk(KERN_ERR, handle, "failed to register slots\n");
        cleanup_bridge(bridge);
        put_bridge(bridge);
    }
}

void acpiphp_remove_slots(struct pci_bus *bus)
{
    if (acpiphp_disabled)
        return;
    struct acpiphp_bridge *bridge, *found = nullptr;
    mutex_lock(&bridge_mutex);
    list_for_each_entry(bridge, &bridge_list, list) {
        if (bridge->pci_bus == bus) {
            found = bridge;
            break;
        }
    }
    mutex_unlock(&bridge_mutex);
    if (!found)
        return;
    cleanup_bridge(found);
    put_bridge(found);
}

void acpiphp_check_host_bridge(acpi_handle handle)
{
    if (acpiphp_disabled)
        return;
    struct acpiphp_bridge *bridge = acpiphp_handle_to_bridge(handle);
    if (!bridge)
        return;
    pci_lock_rescan_remove();
    acpiphp_check_bridge(bridge);
    pci_unlock_rescan_remove();
    put_bridge(bridge);
}

// The power file's requests scan and trim namespace objects like the
// notifications' work, so they take the ACPI scan lock first as it does,
// then the rescan lock. Whoever removes the slot's bus (the work ejecting
// its bridge holds both) deregisters the slot with them held, and that
// waits for the writers in the slot's files: a writer polls for each lock
// and gives up once its slot is going away.
static bool lock_for_power_file(struct acpiphp_slot *slot)
{
    auto going = [slot] { return (READ_ONCE(slot->flags) & SLOT_IS_GOING_AWAY) != 0; };
    if (!poll_lock_unless(acpi_scan_lock_tryacquire, acpi_scan_lock_release, going))
        return false;
    if (poll_lock_unless(pci_trylock_rescan_remove, pci_unlock_rescan_remove, going))
        return true;
    acpi_scan_lock_release();
    return false;
}

int acpiphp_enable_slot(struct acpiphp_slot *slot)
{
    if (!lock_for_power_file(slot))
        return -ENODEV;
    int ret = 0;
    if (slot->flags & SLOT_IS_GOING_AWAY) {
        ret = -ENODEV;
    } else {
        mutex_lock(&slot->crit_sect);
        if (!(slot->flags & SLOT_ENABLED))
            enable_slot(slot);
        mutex_unlock(&slot->crit_sect);
    }
    pci_unlock_rescan_remove();
    acpi_scan_lock_release();
    return ret;
}

// Under the rescan-and-remove lock. Only the first function with _EJ0
// ejects: one eject takes the whole slot.
int acpiphp_disable_and_eject_slot(struct acpiphp_slot *slot)
{
    if (slot->flags & SLOT_IS_GOING_AWAY)
        return -ENODEV;
    mutex_lock(&slot->crit_sect);
    disable_slot(slot);
    struct acpiphp_func *func;
    list_for_each_entry(func, &slot->funcs, sibling) {
        if (func->flags & FUNC_HAS_EJ0) {
            acpi_handle handle = func_to_handle(func);
            if (ACPI_FAILURE(acpi_evaluate_ej0(handle)))
                acpi_handle_printk(KERN_ERR, handle, "_EJ0 failed\n");
            break;
        }
    }
    mutex_unlock(&slot->crit_sect);
    return 0;
}

int acpiphp_disable_slot(struct acpiphp_slot *slot)
{
    if (!lock_for_power_file(slot))
        return -ENODEV;
    int ret = acpiphp_disable_and_eject_slot(slot);
    pci_unlock_rescan_remove();
    acpi_scan_lock_release();
    return ret;
}

u8 acpiphp_get_power_status(struct acpiphp_slot *slot)
{
    return (slot->flags & SLOT_ENABLED) ? 1 : 0;
}

u8 acpiphp_get_latch_status(struct acpiphp_slot *slot)
{
    return (get_slot_status(slot) & ACPI_STA_DEVICE_UI) ? 0 : 1;
}

u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot)
{
    return get_slot_status(slot) ? 1 : 0;
}

}  // extern "C"
