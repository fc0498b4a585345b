// Function, slot and bus resets: the methods in their fixed order, each
// first asked whether it would work, the save-disable-reset-restore
// wrapper, and the locks that keep probes, power changes and user
// configuration access out while a reset runs.
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/timer.h>
#include "pci.h"

extern "C" {

int pci_wait_for_pending_transaction(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return 1;
    return pci_wait_for_pending(dev, pci_pcie_cap(dev) + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}
EXPORT_SYMBOL(pci_wait_for_pending_transaction);

} // extern "C"

static void pci_report_pending(struct pci_dev *dev)
{
    dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
}

void pcie_do_flr(struct pci_dev *dev)
{
    if (!pci_wait_for_pending_transaction(dev))
        pci_report_pending(dev);
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
    msleep(100);
}

extern "C" {

static int pcie_flr(struct pci_dev *dev, int probe)
{
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
    if (!(cap & PCI_EXP_DEVCAP_FLR))
        return -ENOTTY;
    if (!probe)
        pcie_do_flr(dev);
    return 0;
}

static int pci_af_flr(struct pci_dev *dev, int probe)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
    if (!pos)
        return -ENOTTY;
    u8 cap;
    pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
    if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    // The status byte follows the control byte: one word covers both.
    if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
        pci_report_pending(dev);
    pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
    msleep(100);
    return 0;
}

static int pci_pm_reset(struct pci_dev *dev, int probe)
{
    if (!dev->pm_cap)
        return -ENOTTY;
    u16 csr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
    if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
        return -ENOTTY;
    if (probe)
        return 0;
    if (dev->current_state != PCI_D0)
        return -EINVAL;
    csr &= ~PCI_PM_CTRL_STATE_MASK;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr | PCI_D3hot);
    pci_dev_d3_sleep(dev);
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr | PCI_D0);
    pci_dev_d3_sleep(dev);
    return 0;
}

void pci_reset_bridge_secondary_bus(struct pci_dev *dev)
{
    u16 ctrl;
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl | PCI_BRIDGE_CTL_BUS_RESET);
    // At least 1 ms asserted; then a second for the functions to come back.
    msleep(2);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl & ~PCI_BRIDGE_CTL_BUS_RESET);
    msleep(1000);
}
EXPORT_SYMBOL_GPL(pci_reset_bridge_secondary_bus);

static bool pci_alone_on_bus(struct pci_dev *dev, struct pci_slot *slot)
{
    struct pci_dev *pdev;
    list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
        if (pdev != dev && (!slot || pdev->slot == slot))
            return false;
    }
    return true;
}

static int pci_parent_bus_reset(struct pci_dev *dev, int probe)
{
    if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
        !pci_alone_on_bus(dev, nullptr))
        return -ENOTTY;
    if (!probe)
        pci_reset_bridge_secondary_bus(dev->bus->self);
    return 0;
}

static int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, int probe)
{
    if (!hotplug || !hotplug->ops || !try_module_get(hotplug->ops->owner))
        return -ENOTTY;
    int rc = -ENOTTY;
    if (hotplug->ops->reset_slot)
        rc = hotplug->ops->reset_slot(hotplug, probe);
    module_put(hotplug->ops->owner);
    return rc;
}

static int pci_dev_reset_slot_function(struct pci_dev *dev, int probe)
{
    if (dev->subordinate || !dev->slot || !pci_alone_on_bus(dev, dev->slot))
        return -ENOTTY;
    return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

static int __pci_dev_reset(struct pci_dev *dev, int probe)
{
    using method = int (*)(struct pci_dev *, int);
    static const method methods[] = {
        pci_dev_specific_reset, pcie_flr, pci_af_flr, pci_pm_reset,
        pci_dev_reset_slot_function, pci_parent_bus_reset,
    };
    for (method m : methods) {
        if (int rc = m(dev, probe); rc != -ENOTTY)
            return rc;
    }
    return -ENOTTY;
}

// ---- locks ----

static void pci_dev_lock(struct pci_dev *dev)
{
    pci_cfg_access_lock(dev);
    device_lock(&dev->dev);
}

static int pci_dev_trylock(struct pci_dev *dev)
{
    if (pci_cfg_access_trylock(dev)) {
        if (device_trylock(&dev->dev))
            return 1;
        pci_cfg_access_unlock(dev);
    }
    return 0;
}

static void pci_dev_unlock(struct pci_dev *dev)
{
    device_unlock(&dev->dev);
    pci_cfg_access_unlock(dev);
}

// The walks below go over the functions of a bus, or only those in one of
// its slots, each function before the whole bus behind it.
static bool pci_walked(struct pci_dev *dev, struct pci_slot *only)
{
    return !only || dev->slot == only;
}

static void pci_bus_lock(struct pci_bus *bus, struct pci_slot *only = nullptr)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        pci_dev_lock(dev);
        if (dev->subordinate)
            pci_bus_lock(dev->subordinate);
    }
}

static void pci_bus_unlock(struct pci_bus *bus, struct pci_slot *only = nullptr)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
}

// On the first busy function, everything locked so far is let go, in
// reverse.
static int pci_bus_trylock(struct pci_bus *bus, struct pci_slot *only = nullptr)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        if (!pci_dev_trylock(dev))
            goto unlock;
        if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
            pci_dev_unlock(dev);
            goto unlock;
        }
    }
    return 1;

unlock:
    list_for_each_entry_continue_reverse(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
    return 0;
}

// ---- function resets ----

static int pci_dev_reset(struct pci_dev *dev, int probe)
{
    if (!probe)
        pci_dev_lock(dev);
    int rc = __pci_dev_reset(dev, probe);
    if (!probe)
        pci_dev_unlock(dev);
    return rc;
}

// Command 0x0400: no decoding, no bus mastering (so no MSI writes either),
// no INTx.
static void pci_dev_save_and_disable(struct pci_dev *dev)
{
    pci_set_power_state(dev, PCI_D0);
    pci_save_state(dev);
    pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

static void pci_dev_restore(struct pci_dev *dev)
{
    pci_restore_state(dev);
}

int __pci_reset_function(struct pci_dev *dev)
{
    return pci_dev_reset(dev, 0);
}
EXPORT_SYMBOL_GPL(__pci_reset_function);

int __pci_reset_function_locked(struct pci_dev *dev)
{
    return __pci_dev_reset(dev, 0);
}
EXPORT_SYMBOL_GPL(__pci_reset_function_locked);

int pci_probe_reset_function(struct pci_dev *dev)
{
    return pci_dev_reset(dev, 1);
}

// The save, the reset and the restore all run under the device locks: a
// second reset saving in between would keep the disabled or reset header
// as the one to restore, and a probing driver would see its settings
// overwritten.
int pci_reset_function(struct pci_dev *dev)
{
    if (int rc = pci_dev_reset(dev, 1))
        return rc;
    pci_dev_lock(dev);
    pci_dev_save_and_disable(dev);
    int rc = __pci_dev_reset(dev, 0);
    pci_dev_restore(dev);
    pci_dev_unlock(dev);
    return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_function);

// A busy function is left exactly as it is.
int pci_try_reset_function(struct pci_dev *dev)
{
    if (int rc = pci_dev_reset(dev, 1))
        return rc;
    if (!pci_dev_trylock(dev))
        return -EAGAIN;
    pci_dev_save_and_disable(dev);
    int rc = __pci_dev_reset(dev, 0);
    pci_dev_restore(dev);
    pci_dev_unlock(dev);
    return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_function);

// ---- slot and bus resets ----

static void pci_bus_save_and_disable(struct pci_bus *bus, struct pci_slot *only = nullptr)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        pci_dev_save_and_disable(dev);
        if (dev->subordinate)
            pci_bus_save_and_disable(dev->subordinate);
    }
}

static void pci_bus_restore(struct pci_bus *bus, struct pci_slot *only = nullptr)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!pci_walked(dev, only))
            continue;
        pci_dev_restore(dev);
        if (dev->subordinate)
            pci_bus_restore(dev->subordinate);
    }
}

// The slot's hot-plug reset, or the secondary reset of the bus's bridge.
static int pci_reset_below(struct pci_bus *bus, struct pci_slot *only, int probe)
{
    if (only)
        return pci_reset_hotplug_slot(only->hotplug, probe);
    if (!bus->self)
        return -ENOTTY;
    if (!probe)
        pci_reset_bridge_secondary_bus(bus->self);
    return 0;
}

// Probe; lock every function concerned (a try gives -EAGAIN when one is
// busy, touching nothing); save and disable them all, reset, restore them
// all, unlock.
static int pci_reset_with_state(struct pci_bus *bus, struct pci_slot *only, bool try_lock)
{
    if (int rc = pci_reset_below(bus, only, 1))
        return rc;
    if (try_lock) {
        if (!pci_bus_trylock(bus, only))
            return -EAGAIN;
    } else {
        pci_bus_lock(bus, only);
    }
    pci_bus_save_and_disable(bus, only);
    int rc = pci_reset_below(bus, only, 0);
    pci_bus_restore(bus, only);
    pci_bus_unlock(bus, only);
    return rc;
}

int pci_slot_reset(struct pci_slot *slot, int probe)
{
    if (!slot)
        return -ENOTTY;
    return probe ? pci_reset_below(slot->bus, slot, 1)
                 : pci_reset_with_state(slot->bus, slot, false);
}

int pci_probe_reset_slot(struct pci_slot *slot)
{
    return pci_slot_reset(slot, 1);
}
EXPORT_SYMBOL_GPL(pci_probe_reset_slot);

int pci_reset_slot(struct pci_slot *slot)
{
    return pci_slot_reset(slot, 0);
}
EXPORT_SYMBOL_GPL(pci_reset_slot);

int pci_try_reset_slot(struct pci_slot *slot)
{
    return slot ? pci_reset_with_state(slot->bus, slot, true) : -ENOTTY;
}
EXPORT_SYMBOL_GPL(pci_try_reset_slot);

int pci_bus_reset(struct pci_bus *bus, int probe)
{
    return probe ? pci_reset_below(bus, nullptr, 1) : pci_reset_with_state(bus, nullptr, false);
}

int pci_probe_reset_bus(struct pci_bus *bus)
{
    return pci_bus_reset(bus, 1);
}
EXPORT_SYMBOL_GPL(pci_probe_reset_bus);

int pci_reset_bus(struct pci_bus *bus)
{
    return pci_bus_reset(bus, 0);
}
EXPORT_SYMBOL_GPL(pci_reset_bus);

int pci_try_reset_bus(struct pci_bus *bus)
{
    return pci_reset_with_state(bus, nullptr, true);
}
EXPORT_SYMBOL_GPL(pci_try_reset_bus);


// ---- fundamental reset ----

__weak int pcibios_set_pcie_reset_state(struct pci_dev *, enum pcie_reset_state)
{
    return -EINVAL;
}

int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state)
{
    return pcibios_set_pcie_reset_state(dev, state);
}
EXPORT_SYMBOL_GPL(pci_set_pcie_reset_state);

} // extern "C"
