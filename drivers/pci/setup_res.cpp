// Single resources of a single function: claiming what firmware programmed,
// finding a new range, writing it into the BAR, growing it, and turning on
// decoding for what a driver asks for.
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <x86/e820.h>
#include "iov.h"
#include "setup.h"

extern "C" {

// Gives single resources of a function an address range and puts that range into hardware.
// Assignment works out an alignment, tries the windows of the function's bus, climbs through
// transparent bridges and falls back to the firmware's address. A BAR is written as soon as it has
// its range, while bridge windows are left for later. Claiming instead keeps the range a resource
// already has and enters it into the tree of its window. The struct resource is the shared state:
// its flags steer the steps, and its parent tells whether it holds a place.
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
    int resno = (int)(res - dev->resource);
    if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
        return pci_sriov_resource_alignment(dev, resno);
    if (dev->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS)
        return pci_cardbus_resource_alignment(res);
    return resource_alignment(res);
}

// Writes the range into the register, low half first, and clears IORESOURCE_UNSET at the end. The
// early returns, such as for a fixed resource or a ROM that is not enabled, leave both register
// and flag as they were.
void pci_update_resource(struct pci_dev *dev, int resno)
{
    struct pci_bus_region region;
    bool disable;
    u16 cmd;
    u32 new_, check, mask;
    int reg;
    enum pci_bar_type type;
    struct resource *res = dev->resource + resno;

    if (!res->flags)
        return;
    if (res->flags & IORESOURCE_PCI_FIXED)
        return;

    pcibios_resource_to_bus(dev->bus, &region, res);
    // The register takes the bus address plus the type bits kept in the flags: a 64-bit
    // prefetchable BAR at bus address 0x100800000 gets 0x0080000c here and 1 in the next register.
    new_ = (u32)region.start | (u32)(res->flags & PCI_REGION_FLAG_MASK);
    if (res->flags & IORESOURCE_IO)
        mask = (u32)PCI_BASE_ADDRESS_IO_MASK;
    else
        mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;

    reg = pci_resource_bar(dev, resno, &type);
    if (!reg)
        return;
    if (resno == PCI_ROM_RESOURCE) {
        if (!(res->flags & IORESOURCE_ROM_ENABLE))
            return;
        new_ |= PCI_ROM_ADDRESS_ENABLE;
    }

    // Half of a 64-bit address must never decode on its own.
    disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
    if (disable) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
    }

    pci_write_config_dword(dev, reg, new_);
    pci_read_config_dword(dev, reg, &check);
    // Type bits are read-only in a BAR, so the mask keeps them out: reading back 0xd0400008 for
    // 0xd040000c is no error, while a differing address bit is logged.
    if ((new_ ^ check) & mask)
        dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, new_, check);

    if (res->flags & IORESOURCE_MEM_64) {
        new_ = (u32)(region.start >> 32);
        pci_write_config_dword(dev, reg + 4, new_);
        pci_read_config_dword(dev, reg + 4, &check);
        if (check != new_)
            dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno,
                    new_, check);
    }

    if (disable)
        pci_write_config_word(dev, PCI_COMMAND, cmd);

    res->flags &= ~IORESOURCE_UNSET;
    dev_dbg(&dev->dev, "BAR %d: set to %pR (PCI address [%#llx-%#llx])\n", resno, res,
            (unsigned long long)region.start, (unsigned long long)region.end);
}

// Enters the range as it stands into the window's tree and writes no register. It fails with
// -EINVAL when no window fits and -EBUSY when another resource holds part of the range, as with
// two BARs at one address.
int pci_claim_resource(struct pci_dev *dev, int resource)
{
    struct resource *res = &dev->resource[resource];
    struct resource *root, *conflict;

    root = pci_find_parent_resource(dev, res);
    if (!root) {
        dev_info(&dev->dev, "no compatible bridge window for %pR\n", res);
        return -EINVAL;
    }
    conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "address space collision: %pR conflicts with %s %pR\n", res,
                 conflict->name, conflict);
        return -EBUSY;
    }
    return 0;
}
EXPORT_SYMBOL(pci_claim_resource);

void pci_disable_bridge_window(struct pci_dev *dev)
{
    dev_info(&dev->dev, "disabling bridge mem windows\n");
    pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    // Clearing the upper limit first means the range can shrink but not grow between the writes.
    // The next write puts the base, 0xfff00000, above the limit, 0x000fffff, and the last one
    // moves it higher still.
    pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

// The firmware's own address, when the platform still knows it.
static int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno,
                                 resource_size_t size)
{
    struct resource *root, *conflict;
    resource_size_t fw_addr, start, end;

    fw_addr = pcibios_retrieve_fw_addr(dev, resno);
    if (!fw_addr)
        return 1;

    // The range is overwritten in place before the request, so the old one is kept here and put
    // back on a conflict.
    start = res->start;
    end = res->end;
    res->start = fw_addr;
    res->end = res->start + size - 1;

    root = pci_find_parent_resource(dev, res);
    if (!root) {
        if (res->flags & IORESOURCE_IO)
            root = &ioport_resource;
        else
            root = &iomem_resource;
    }

    dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
    conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res,
                 conflict->name, conflict);
        res->start = start;
        res->end = end;
        return 1;
    }
    return 0;
}

static int __pci_assign_resource(struct pci_bus *bus, struct pci_dev *dev, int resno,
                                 resource_size_t size, resource_size_t align)
{
    struct resource *res = dev->resource + resno;
    resource_size_t min;
    int ret;

    min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;

    // A prefetchable BAR goes to a prefetchable window if it can.
    ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH,
                                 pcibios_align_resource, dev);
    // The second try drops the prefetch condition, so such a BAR may use a plain memory window.
    // For other BARs the first answer is final.
    if (ret < 0 && (res->flags & IORESOURCE_PREFETCH))
        ret = pci_bus_alloc_resource(bus, res, size, align, min, 0,
                                     pcibios_align_resource, dev);
    return ret;
}

static int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size,
                                resource_size_t min_align)
{
    struct resource *res = dev->resource + resno;
    struct pci_bus *bus = dev->bus;
    int ret;

    // The loop ends at the first success or at a bridge that is not transparent. The parent is
    // tested before self, since a root bus may have no bridge device.
    while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
        // A subtractive-decode bridge forwards what its windows do not take.
        if (!bus->parent || !bus->self->transparent)
            break;
        bus = bus->parent;
    }
    if (ret) {
        const char *type;
        if (res->flags & IORESOURCE_MEM)
            type = (res->flags & IORESOURCE_PREFETCH) ? "mem pref" : "mem";
        else if (res->flags & IORESOURCE_IO)
            type = "io";
        else
            type = "unknown";
        dev_info(&dev->dev, "BAR %d: can't assign %s (size %#llx)\n", resno, type,
                 (unsigned long long)resource_size(res));
    }
    return ret;
}

// A BAR has its range: into its register (bridge windows are programmed
// with the whole bridge later).
static void placed(struct pci_dev *dev, int resno, const char *how)
{
    struct resource *res = dev->resource + resno;
    res->flags &= ~IORESOURCE_STARTALIGN;
    dev_info(&dev->dev, "BAR %d: %s %pR\n", resno, how, res);
    if (resno < PCI_BRIDGE_RESOURCES)
        pci_update_resource(dev, resno);
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
    struct resource *res = dev->resource + resno;
    resource_size_t align, size;
    int ret;

    align = pci_resource_alignment(dev, res);
    if (!align) {
        dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
        return -EINVAL;
    }
    size = resource_size(res);
    ret = _pci_assign_resource(dev, resno, size, align);
    // A failed fallback replaces the errno with 1, so callers must test for nonzero, not for a
    // negative value.
    if (ret < 0)
        ret = pci_revert_fw_address(res, dev, resno, size);
    if (!ret)
        placed(dev, resno, "assigned");
    return ret;
}
EXPORT_SYMBOL(pci_assign_resource);

int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize,
                          resource_size_t min_align)
{
    struct resource *res = dev->resource + resno;
    resource_size_t new_size;
    int ret;

    if (!res->parent) {
        dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR \n", resno,
                 res);
        return -EINVAL;
    }
    // The resource grows from its present size, and the caller supplies the alignment: 1 MiB with
    // an addsize of 2 MiB asks for 3 MiB. There is no firmware fallback here.
    new_size = resource_size(res) + addsize;
    ret = _pci_assign_resource(dev, resno, new_size, min_align);
    if (!ret)
        placed(dev, resno, "reassigned");
    return ret;
}

} // extern "C"
