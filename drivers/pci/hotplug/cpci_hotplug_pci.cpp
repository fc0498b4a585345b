// A CompactPCI board's Hot Swap register (capability 6 of its function 0)
// and the configuration and removal of the board's functions.
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>

#include "cpci_hotplug.h"

namespace {

constexpr int HS_CSR = 0x02;    // offset in the capability

// The register's address in the board's configuration space, or 0.
int hs_csr_at(struct slot *slot)
{
    int cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);
    return cap ? cap + HS_CSR : 0;
}

bool read_hs_csr(struct slot *slot, int at, u16 *value)
{
    return pci_bus_read_config_word(slot->bus, slot->devfn, at, value) == 0;
}

bool write_hs_csr(struct slot *slot, int at, u16 value)
{
    return pci_bus_write_config_word(slot->bus, slot->devfn, at, value) == 0;
}

// The blue LED switched on or off: 0, or -ENODEV.
int set_led(struct slot *slot, bool on)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return -ENODEV;
    if (!!(csr & HS_CSR_LOO) == on)
        return 0;
    csr = on ? (u16)(csr | HS_CSR_LOO) : (u16)(csr & ~HS_CSR_LOO);
    if (!write_hs_csr(slot, at, csr)) {
        if (on)
            cpci_err("Could not set LOO for slot %s\n", hotplug_slot_name(slot->hotplug_slot));
        else
            cpci_err("Could not clear LOO for slot %s\n", hotplug_slot_name(slot->hotplug_slot));
        return -ENODEV;
    }
    return 0;
}

}  // namespace

extern "C" {

u8 cpci_get_attention_status(struct slot *slot)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return 0;
    return csr & HS_CSR_LOO ? 1 : 0;
}

int cpci_set_attention_status(struct slot *slot, int status)
{
    return set_led(slot, status != 0);
}

u16 cpci_get_hs_csr(struct slot *slot)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return 0xffff;
    return csr;
}

int cpci_check_and_clear_ins(struct slot *slot)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return 0;
    if (!(csr & HS_CSR_INS))
        return 0;
    // Writing the bit back clears it.
    return write_hs_csr(slot, at, csr) ? 1 : 0;
}

int cpci_check_ext(struct slot *slot)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return 0;
    return csr & HS_CSR_EXT ? 1 : 0;
}

int cpci_clear_ext(struct slot *slot)
{
    int at = hs_csr_at(slot);
    u16 csr;
    if (!at || !read_hs_csr(slot, at, &csr))
        return -ENODEV;
    if ((csr & HS_CSR_EXT) && !write_hs_csr(slot, at, csr))
        return -ENODEV;
    return 0;
}

int cpci_led_on(struct slot *slot)
{
    return set_led(slot, true);
}

int cpci_led_off(struct slot *slot)
{
    return set_led(slot, false);
}

int cpci_configure_slot(struct slot *slot)
{
    int ret = 0;
    pci_lock_rescan_remove();
    if (!slot->dev) {
        cpci_dbg("pci_dev null, finding %02x:%02x:%x\n", slot->bus->number, PCI_SLOT(slot->devfn),
                 PCI_FUNC(slot->devfn));
        slot->dev = pci_get_slot(slot->bus, slot->devfn);
    }
    if (!slot->dev) {
        cpci_dbg("pci_dev still null\n");
        int n = pci_scan_slot(slot->bus, (int)slot->devfn);
        cpci_dbg("%s: pci_scan_slot returned %d\n", __func__, n);
        slot->dev = pci_get_slot(slot->bus, slot->devfn);
        if (!slot->dev) {
            cpci_err("Could not find PCI device for slot %02x\n", slot->number);
            ret = -ENODEV;
            goto out;
        }
    }
    {
        struct pci_bus *parent = slot->bus;
        struct pci_dev *dev;
        list_for_each_entry(dev, &parent->devices, bus_list) {
            if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
                continue;
            if (pci_is_bridge(dev))
                pci_hp_add_bridge(dev);
        }
        // Slots on a root bus have no bridge above them.
        if (parent->self)
            pci_assign_unassigned_bridge_resources(parent->self);
        else
            pci_assign_unassigned_bus_resources(parent);
        pci_bus_add_devices(parent);
    }
out:
    pci_unlock_rescan_remove();
    return ret;
}

int cpci_unconfigure_slot(struct slot *slot)
{
    if (!slot->dev) {
        cpci_err("No device for slot %02x\n\n", slot->number);
        return -ENODEV;
    }
    pci_lock_rescan_remove();
    struct pci_dev *dev, *temp;
    list_for_each_entry_safe(dev, temp, &slot->bus->devices, bus_list)
        if (PCI_SLOT(dev->devfn) == PCI_SLOT(slot->devfn))
            pci_stop_and_remove_bus_device(dev);
    pci_dev_put(slot->dev);
    slot->dev = nullptr;
    pci_unlock_rescan_remove();
    return 0;
}

}  // extern "C"
