// The words of "pci=" that the core owns beyond window sizing, and the
// per-device resource alignment that the option and the bus-type file
// "resource_alignment" ask for.
#include <tovra/aer.h>
#include <tovra/pci.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/export.h>
#include <tovra/bitops.h>
#include "pci.h"
#include "setup.h"

extern "C" {

// Stays false unless "noari" is given.
bool pcie_ari_disabled;
// Domains count as supported until "nodomains" clears this.
int pci_domains_supported = 1;

// Counts the terminator, so the list holds at most 2047 characters.
constexpr size_t RESOURCE_ALIGNMENT_PARAM_SIZE = 2048;
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
// Guards the text above: a write through sysfs may replace it while another thread parses or
// prints it.
DEFINE_SPINLOCK(resource_alignment_lock);

// Shared by the boot option and the sysfs file. The input need not be terminated, since count
// bounds the copy. For 3000 bytes count becomes 2047 and the terminator lands in the last element.
static ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
    if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
        count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
    spin_lock(&resource_alignment_lock);
    memcpy(resource_alignment_param, buf, count);
    resource_alignment_param[count] = 0;
    spin_unlock(&resource_alignment_lock);
    return (ssize_t)count;
}

// The alignment the list asks for dev, or 0.
static resource_size_t pci_specified_resource_alignment(struct pci_dev *dev)
{
    resource_size_t align = 0;
    spin_lock(&resource_alignment_lock);
    const char *p = resource_alignment_param;
    // Entries are tried in order and the first one naming the device decides. With
    // "20@0000:02:00.0;03:00.0", device 02:00.0 gets 1 << 20, or 1 MiB, and 03:00.0 gets PAGE_SIZE
    // because it has no order. An empty list gives 0.
    while (*p) {
        int count = 0, order = -1;
        // An order counts only if an at sign follows its digits. For "03:00.0" the scan reads 3
        // but stops at a colon, so order returns to -1 and p stays where the address begins.
        if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@')
            p += count + 1;
        else
            order = -1;
        unsigned int seg, bus, slot, func;
        // The form with a domain is tried first. "02:00.0" fills just two of its four fields, so
        // the shorter form is tried next with domain 0.
        if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
            seg = 0;
            if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
                printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
                break;
            }
        }
        p += count;
        if (seg == (unsigned int)pci_domain_nr(dev->bus) && bus == dev->bus->number &&
            slot == PCI_SLOT(dev->devfn) && func == PCI_FUNC(dev->devfn)) {
            // Orders past the width of an address mean nothing: ignored.
            // A negative one written before the at sign counts as none.
            if (order < 0)
                align = PAGE_SIZE;
            else if (order < 32)
                align = (resource_size_t)1 << order;
            break;
        }
        // Anything but a separator ends the list, including the newline that a shell's echo
        // appends.
        if (*p != ';' && *p != ',')
            break;
        p++;
    }
    spin_unlock(&resource_alignment_lock);
    return align;
}

// Strips the device's memory resources of their addresses and enlarges the small ones, so that a
// later assignment places them with the requested alignment. Devices the list does not name are
// left untouched.
void pci_reassigndev_resource_alignment(struct pci_dev *dev)
{
    resource_size_t align = pci_specified_resource_alignment(dev);
    if (!align)
        return;
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL &&
        (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
        dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
        return;
    }
    dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
    // Decoding goes off before the resources change, so the function does not keep claiming
    // addresses that are no longer recorded as its own.
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    command &= ~PCI_COMMAND_MEMORY;
    pci_write_config_word(dev, PCI_COMMAND, command);

    auto unassign = [&](int i, bool report) {
        struct resource *r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            return;
        // Memory BARs are aligned to their size, so raising the size raises the alignment. With
        // align 4096, a 256-byte BAR becomes 0 to 0xfff, while a 64 KiB one keeps its size and
        // becomes 0 to 0xffff.
        resource_size_t size = resource_size(r);
        if (size < align) {
            if (report)
                dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i,
                         (unsigned long long)align);
            size = align;
        }
        r->start = 0;
        r->end = size - 1;
    };
    for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++)
        unassign(i, true);
    // The windows of a PCI-to-PCI bridge lose their addresses as well, without a message for each.
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++)
            unassign(i, false);
        pci_disable_bridge_window(dev);
    }
}

static ssize_t resource_alignment_show(struct bus_type *, char *buf)
{
    spin_lock(&resource_alignment_lock);
    ssize_t n = sprintf(buf, "%s", resource_alignment_param);
    spin_unlock(&resource_alignment_lock);
    return n;
}

static ssize_t resource_alignment_store(struct bus_type *, const char *buf, size_t count)
{
    return pci_set_resource_alignment_param(buf, count);
}

static BUS_ATTR(resource_alignment, 0644, resource_alignment_show, resource_alignment_store);

static int __init pci_resource_alignment_sysfs_init(void)
{
    return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
// The late level runs after the earlier initcalls, as the file needs the PCI bus type to be
// registered already.
late_initcall(pci_resource_alignment_sysfs_init);

// The core's words of "pci="; false for any other.
bool __init pci_setup_core_word(char *str)
{
    // Matched by prefix. No entry is a prefix of another, so their order does not matter.
    static const struct {
        const char *prefix;
        enum pcie_bus_config_types config;
    } tuning[] = {
        { "pcie_bus_tune_off", PCIE_BUS_TUNE_OFF },
        { "pcie_bus_safe", PCIE_BUS_SAFE },
        { "pcie_bus_perf", PCIE_BUS_PERFORMANCE },
        { "pcie_bus_peer2peer", PCIE_BUS_PEER2PEER },
    };
    if (!strcmp(str, "nodomains")) {
        pci_domains_supported = 0;
    } else if (!strcmp(str, "noaer")) {
        pci_no_aer();
    } else if (!strncmp(str, "noari", 5)) {
        pcie_ari_disabled = true;
    } else if (!strncmp(str, "resource_alignment=", 19)) {
        // 19 is the length of "resource_alignment=", so the text after the equals sign is stored.
        pci_set_resource_alignment_param(str + 19, strlen(str + 19));
    } else if (!strncmp(str, "ecrc=", 5)) {
        // No ECRC policy to set: accepted and ignored.
    } else if (!strncmp(str, "pcie_scan_all", 13)) {
        pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
    } else {
        for (const auto &t : tuning) {
            if (!strncmp(str, t.prefix, strlen(t.prefix))) {
                pcie_bus_config = t.config;
                return true;
            }
        }
        return false;
    }
    return true;
}

} // extern "C"

// ---- the PCI-X read byte count ----

extern "C" {

// True for a power of two within lo and hi. 1024 & 1023 is 0 and passes; 1536 & 1535 is 1024 and
// fails. Zero would pass the bit test, so lo has to be positive.
static bool valid_size(int v, int lo, int hi)
{
    return v >= lo && v <= hi && !(v & (v - 1));
}

int pcix_get_max_mmrbc(struct pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    // The two-bit field counts doublings of 512 bytes: 0 means 512, 2 means 2048 and 3 means 4096.
    return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}
EXPORT_SYMBOL(pcix_get_max_mmrbc);

// The byte count now in force, from the command register; the status register read above holds the
// limit instead.
int pcix_get_mmrbc(struct pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u16 cmd;
    if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}
EXPORT_SYMBOL(pcix_get_mmrbc);

int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
    if (!valid_size(mmrbc, 512, 4096))
        return -EINVAL;
    // Turns bytes into the field's encoding: ffs(512) is 10 and gives 0, ffs(4096) is 13 and gives
    // 3.
    int v = ffs(mmrbc) - 10;
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    u16 cmd;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    if (v > (int)((stat & PCI_X_STATUS_MAX_READ) >> 21))
        return -E2BIG;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    int o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
    if (o == v)
        return 0;
    // The bus flag forbids raising the count but still lets it be lowered.
    if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
        return -EIO;
    // Replaces the field alone and keeps the other command bits; 4096 puts 3 << 2, or 0xc, into
    // it.
    cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
    if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
        return -EIO;
    return 0;
}
EXPORT_SYMBOL(pcix_set_mmrbc);

} // extern "C"
