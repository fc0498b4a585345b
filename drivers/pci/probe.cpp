// Discovery: root buses and host bridges, the walk over device numbers and
// functions, header set-up and BAR sizing, registration of new functions.
#include <tovra/pci.h>
#include <tovra/pci_aspm.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include "iov.h"
#include "pci.h"

namespace pci_detail {
// pci_device_add calls this with each slot it visits while it holds pci_bus_sem for writing, so
// time spent in the call also holds up other users of that semaphore.
pause_point_of<struct pci_slot *> slot_walk_pause;
}

extern "C" {

// The full range of bus numbers, 0 to 255. pci_scan_bus_windows offers it as the bus window for
// callers that bring no windows of their own.
struct resource busn_resource = {
    .start = 0,
    .end = 255,
    .name = "PCI busn",
    .flags = IORESOURCE_BUS,
};

LIST_HEAD(pci_root_buses);
EXPORT_SYMBOL(pci_root_buses);
// Taken for writing where a root bus joins pci_root_buses and where a function joins its bus's
// device list. A walker holding it for reading sees neither list change.
DECLARE_RWSEM(pci_bus_sem);
EXPORT_SYMBOL_GPL(pci_bus_sem);

unsigned int pci_flags;
EXPORT_SYMBOL_GPL(pci_flags);

// ---- buses ----

static void release_pcibus_dev(struct device *dev)
{
    struct pci_bus *pci_bus = to_pci_bus(dev);
    // Drops the reference pci_create_root_bus took on the host bridge, so the bridge outlives the
    // bus device that points to it.
    put_device(pci_bus->bridge);
    pci_bus_remove_resources(pci_bus);
    kfree(pci_bus);
}

struct class_ pcibus_class = {
    .name = "pci_bus",
    .dev_groups = pcibus_groups,
    .dev_release = release_pcibus_dev,
};

static int __init pcibus_class_init(void)
{
    return class_register(&pcibus_class);
}
// The class has to be registered before the first root bus is, since pci_create_root_bus puts its
// bus device in it; postcore calls run ahead of the device-level ones.
postcore_initcall(pcibus_class_init);

// Returns a zeroed bus with its lists empty and its speeds unknown, or null without memory. The
// embedded device is not registered yet, so until then a caller discards the bus with plain kfree.
struct pci_bus *pci_alloc_bus(void)
{
    auto *b = (struct pci_bus *)kzalloc(sizeof(struct pci_bus), GFP_KERNEL);
    if (!b)
        return nullptr;
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->max_bus_speed = PCI_SPEED_UNKNOWN;
    b->cur_bus_speed = PCI_SPEED_UNKNOWN;
    return b;
}

// Runs when the last reference to the host bridge goes. The owner's release_fn comes first, while
// the windows are still on the list; the windows moved here by pci_create_root_bus are freed next,
// and the bridge itself last.
static void pci_release_host_bridge_dev(struct device *dev)
{
    struct pci_host_bridge *bridge = to_pci_host_bridge(dev);
    if (bridge->release_fn)
        bridge->release_fn(bridge);
    struct pci_host_bridge_window *window, *n;
    list_for_each_entry_safe(window, n, &bridge->windows, list) {
        list_del(&window->list);
        kfree(window);
    }
    kfree(bridge);
}

static struct pci_host_bridge *pci_alloc_host_bridge(struct pci_bus *b)
{
    auto *bridge = (struct pci_host_bridge *)kzalloc(sizeof(struct pci_host_bridge), GFP_KERNEL);
    if (!bridge)
        return nullptr;
    INIT_LIST_HEAD(&bridge->windows);
    bridge->bus = b;
    return bridge;
}

// Builds a host bridge and its root bus, registers both and takes over the entries of the
// resources list. On failure it returns null before touching that list, so the caller still owns
// the windows; on success the list is left empty and the bridge frees them.
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops,
                                    void *sysdata, struct list_head *resources)
{
    struct pci_bus *b = pci_alloc_bus();
    if (!b)
        return nullptr;
    b->sysdata = sysdata;
    b->ops = ops;
    b->number = (unsigned char)bus;
    b->busn_res.start = (resource_size_t)bus;

    // A bus number may exist once per domain. The new bus is not registered at this point, so
    // freeing it is all the clean-up a duplicate needs.
    if (struct pci_bus *b2 = pci_find_bus(pci_domain_nr(b), bus)) {
        dev_dbg(&b2->dev, "bus already known\n");
        kfree(b);
        return nullptr;
    }

    struct pci_host_bridge *bridge = pci_alloc_host_bridge(b);
    if (!bridge) {
        kfree(b);
        return nullptr;
    }
    bridge->dev.parent = parent;
    bridge->dev.release = pci_release_host_bridge_dev;
    dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
    if (pcibios_root_bridge_prepare(bridge)) {
        kfree(bridge);
        kfree(b);
        return nullptr;
    }
    // Once device_register has been called, a failure is undone by put_device, whose release
    // callback frees the bridge. Freeing the bridge directly as well would free it twice; the bus
    // still needs its own kfree.
    if (device_register(&bridge->dev)) {
        put_device(&bridge->dev);
        kfree(b);
        return nullptr;
    }
    // This reference belongs to the bus and is dropped in release_pcibus_dev.
    b->bridge = get_device(&bridge->dev);
    // Host bridges suspend in parallel with each other; one a suspend is
    // already preparing keeps the mode it was prepared in.
    if (!b->bridge->power.is_prepared)
        b->bridge->power.async_suspend = 1;

    b->dev.class_ = &pcibus_class;
    b->dev.parent = b->bridge;
    dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
    if (device_register(&b->dev)) {
        put_device(b->bridge);
        device_unregister(&bridge->dev);
        // The bus device's release would free b and drop the bridge again.
        b->dev.class_ = nullptr;
        kfree(b);
        return nullptr;
    }

    pcibios_add_bus(b);

    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
    else
        printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

    struct pci_host_bridge_window *window, *n;
    // The safe form of the walk is needed because each window is moved off the list being walked.
    list_for_each_entry_safe(window, n, resources, list) {
        list_move_tail(&window->list, &bridge->windows);
        struct resource *res = window->res;
        resource_size_t offset = window->offset;
        if (res->flags & IORESOURCE_BUS) {
            // The bus range starts at the root bus's own number, not at the window's start: bus
            // 0x40 with a window ending at 0x7f gets 40-7f.
            pci_bus_insert_busn_res(b, bus, (int)res->end);
        } else {
            pci_bus_add_resource(b, res, 0);
        }
        char bus_addr[64];
        bus_addr[0] = 0;
        // A non-zero offset means CPU and bus addresses differ, and the bus address is the CPU
        // address less the offset. A window at 0xe0000000 with offset 0x80000000 is reported as
        // bus address 0x60000000.
        if (offset) {
            if (resource_type(res) == IORESOURCE_IO)
                snprintf(bus_addr, sizeof(bus_addr), " (bus address [%#06llx-%#06llx])",
                         (unsigned long long)(res->start - offset),
                         (unsigned long long)(res->end - offset));
            else
                snprintf(bus_addr, sizeof(bus_addr), " (bus address [%#010llx-%#010llx])",
                         (unsigned long long)(res->start - offset),
                         (unsigned long long)(res->end - offset));
        }
        dev_info(&b->dev, "root bus resource %pR%s\n", res, bus_addr);
    }

    // The bus becomes reachable through the root list only here, with its bridge, device and
    // windows already in place.
    down_write(&pci_bus_sem);
    list_add_tail(&b->node, &pci_root_buses);
    up_write(&pci_bus_sem);
    return b;
}
EXPORT_SYMBOL_GPL(pci_create_root_bus);

// Creates a root bus, scans everything below it and adds the devices found. On a null return the
// caller still owns the windows in resources.
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops,
                                  void *sysdata, struct list_head *resources)
{
    bool found = false;
    struct pci_host_bridge_window *window;
    // This look for a bus window must come before pci_create_root_bus, which empties the list.
    list_for_each_entry(window, resources, list) {
        if (window->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    }

    struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
    if (!b)
        return nullptr;
    if (!found) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
        // With no range given, the scan starts with numbers up to 255 at its disposal. Afterwards
        // the end is pulled in to the highest number in use: a scan from bus 0 that returns 3
        // leaves the range 00-03.
        pci_bus_insert_busn_res(b, bus, 255);
    }
    unsigned int max = pci_scan_child_bus(b);
    if (!found)
        pci_bus_update_busn_res_end(b, (int)max);
    pci_bus_add_devices(b);
    return b;
}
EXPORT_SYMBOL(pci_scan_root_bus);

// Creates and scans a root bus with the whole I/O, memory and bus-number ranges as its windows.
// With add false the functions are found and registered, but pci_bus_add_devices is left to the
// caller.
static struct pci_bus *pci_scan_bus_windows(struct device *parent, int bus, struct pci_ops *ops,
                                            void *sysdata, bool add)
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &busn_resource);
    struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, &resources);
    if (!b) {
        // A failed creation has not taken the windows over, so they are freed here. After a
        // success they belong to the host bridge.
        pci_free_resource_list(&resources);
        return nullptr;
    }
    pci_scan_child_bus(b);
    if (add)
        pci_bus_add_devices(b);
    return b;
}

struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops,
                                      void *sysdata)
{
    return pci_scan_bus_windows(parent, bus, ops, sysdata, false);
}
EXPORT_SYMBOL(pci_scan_bus_parented);

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
    return pci_scan_bus_windows(nullptr, bus, ops, sysdata, true);
}
EXPORT_SYMBOL(pci_scan_bus);

// ---- functions ----

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout)
{
    // The wait doubles from 1 ms. With the 60000 ms limit pci_scan_device passes, the sleeps run
    // 1, 2, 4 up to 32768 ms, about 65 seconds in all, before the next delay of 65536 exceeds the
    // limit.
    int delay = 1;
    if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
        return false;
    // All ones is what a read returns when no function answers. The other patterns, with an ID
    // half of all zeros or all ones, are treated as an empty slot too.
    if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
        return false;
    // Configuration Request Retry Status: the function is still starting.
    while (*l == 0xffff0001) {
        // A zero timeout asks for a single try: a function that is still starting then counts as
        // absent.
        if (!crs_timeout)
            return false;
        msleep((unsigned int)delay);
        delay *= 2;
        if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
            return false;
        if (delay > crs_timeout) {
            printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus),
                   bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
            return false;
        }
    }
    return true;
}
EXPORT_SYMBOL(pci_bus_read_dev_vendor_id);

// Release callback for a function's last reference. It frees what hangs off the function before
// the function itself, and gives back the bus reference taken in pci_alloc_dev.
void pci_release_dev(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (pci_dev->vpd && pci_dev->vpd->ops && pci_dev->vpd->ops->release)
        pci_dev->vpd->ops->release(pci_dev);
    pci_free_cap_save_buffers(pci_dev);
    pci_iov_release(pci_dev);
    pcibios_release_device(pci_dev);
    pci_bus_put(pci_dev->bus);
    kfree(pci_dev);
}

// Returns a zeroed function that holds a reference on its bus. Its embedded device has no
// reference count until pci_device_add initialises it, so before that it is discarded with
// pci_bus_put and kfree.
struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
    auto *dev = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    INIT_LIST_HEAD(&dev->msi_list);
    dev->dev.type = &pci_dev_type;
    dev->bus = pci_bus_get(bus);
    return dev;
}
EXPORT_SYMBOL(pci_alloc_dev);

// Whether the register after a BAR of the standard header is a BAR too. A
// 64-bit BAR in the header's last slot would take the next register as its
// upper half: on a bridge that is the bus-number register, which placing
// the BAR would then overwrite.
static bool pci_bar_has_upper_half(struct pci_dev *dev, unsigned int pos)
{
    // Registers past the last standard BAR are not judged by header type. Within the header a
    // bridge has two BARs, so only the first can be 64 bits wide; a CardBus bridge has one, so
    // none can; a normal header has six, so the first five can.
    if (pos > PCI_BASE_ADDRESS_5)
        return true;
    switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_BRIDGE:
        return pos < PCI_BASE_ADDRESS_1;
    case PCI_HEADER_TYPE_CARDBUS:
        return false;
    default:
        return pos < PCI_BASE_ADDRESS_5;
    }
}

// Sizes one BAR; returns 1 when it is 64 bits wide and used the next register too.
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res,
                    unsigned int pos)
{
    u32 l, sz, mask;
    u64 l64, sz64, mask64;
    u16 orig_cmd = 0;
    struct pci_bus_region region, inverted_region;
    bool bar_invalid = false;

    // The ROM mask leaves out the enable bit, so writing the sizing pattern does not switch a
    // disabled ROM on.
    mask = type ? PCI_ROM_ADDRESS_MASK : ~0u;

    // Turning decoding off keeps the half-sized BAR from catching cycles.
    if (!dev->mmio_always_on) {
        pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
        if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            pci_write_config_word(dev, PCI_COMMAND,
                                  (u16)(orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    }

    res->name = pci_name(dev);

    // Address bits the function does not decode read back as zero after ones are written, which
    // gives the size. The old value is put back at once, before any check can leave the function.
    pci_read_config_dword(dev, (int)pos, &l);
    pci_write_config_dword(dev, (int)pos, l | mask);
    pci_read_config_dword(dev, (int)pos, &sz);
    pci_write_config_dword(dev, (int)pos, l);

    // Zero means no writable bit, so no BAR; all ones means the read was not answered with a
    // usable value.
    if (!sz || sz == 0xffffffff)
        goto fail;
    if (l == 0xffffffff)
        l = 0;

    if (type == pci_bar_unknown) {
        if (l & PCI_BASE_ADDRESS_SPACE_IO) {
            res->flags = (l & 3) | IORESOURCE_IO;
            l &= (u32)PCI_BASE_ADDRESS_IO_MASK;
            // I/O sizes are worked out in 16 bits, because a function may leave the upper half
            // zero. Reading back 0xffe1 or 0xffffffe1 both give 0xffe0 under this mask, hence 32
            // ports.
            mask = (u32)PCI_BASE_ADDRESS_IO_MASK & 0xffff;
        } else {
            res->flags = (l & 0xf) | IORESOURCE_MEM;
            if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
                res->flags |= IORESOURCE_PREFETCH;
            if ((l & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64 &&
                pci_bar_has_upper_half(dev, pos))
                res->flags |= IORESOURCE_MEM_64;
            l &= (u32)PCI_BASE_ADDRESS_MEM_MASK;
            mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
        }
        res->flags |= IORESOURCE_SIZEALIGN;
    } else {
        // The enable bit is added to flags that pci_read_bases set beforehand; unlike in the
        // branch above, the resource's type does not come from the register.
        res->flags |= (l & IORESOURCE_ROM_ENABLE);
        l &= (u32)PCI_ROM_ADDRESS_MASK;
        mask = (u32)PCI_ROM_ADDRESS_MASK;
    }

    l64 = l;
    sz64 = sz;
    mask64 = mask;
    // The next register holds the upper 32 address bits. It is sized the same way and joined on
    // before the size is computed, so BARs of 4 GiB and more work out too.
    if (res->flags & IORESOURCE_MEM_64) {
        u32 lh, szh;
        pci_read_config_dword(dev, (int)pos + 4, &lh);
        pci_write_config_dword(dev, (int)pos + 4, ~0u);
        pci_read_config_dword(dev, (int)pos + 4, &szh);
        pci_write_config_dword(dev, (int)pos + 4, lh);
        l64 |= (u64)lh << 32;
        sz64 |= (u64)szh << 32;
        mask64 |= (u64)0xffffffff << 32;
    }

    {
        // The span minus one: the lowest writable address bit minus one.
        u64 masked = mask64 & sz64;
        // Isolates the lowest set bit. A read-back of 0xfffe0000 has 0x20000 as its lowest bit, so
        // size is 0x1ffff and a BAR at 0xfe000000 ends at 0xfe01ffff.
        u64 size = masked ? (masked & ~(masked - 1)) - 1 : 0;
        // A BAR that did not change under the all-ones write is not there,
        // unless it already held all ones.
        if (l64 == sz64 && (l64 | size) != mask64)
            size = 0;
        if (!size)
            goto fail;
        region.start = l64;
        region.end = l64 + size;
    }

    pcibios_bus_to_resource(dev->bus, res, &region);
    pcibios_resource_to_bus(dev->bus, &inverted_region, res);
    // An address that does not come back the same from bus to CPU and back cannot be used where it
    // is. The resource keeps its length but loses its place: a 128 KiB BAR becomes 0-0x1ffff,
    // marked unset for later assignment.
    if (inverted_region.start != region.start) {
        bar_invalid = true;
        res->flags |= IORESOURCE_UNSET;
        res->end -= res->start;
        res->start = 0;
    }
    goto out;

fail:
    // Zero flags mark the resource as not present. The command register below is still restored on
    // this path.
    res->flags = 0;
out:
    // Decoding is switched back on only if it was switched off above; orig_cmd stays 0 when the
    // register was never read.
    if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
        pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
    if (bar_invalid)
        dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid; forcing reassignment\n",
                 pos, (unsigned long long)region.start);
    if (res->flags)
        dev_dbg(&dev->dev, "reg 0x%x: %pR\n", pos, res);
    return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

static void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
    // A 64-bit BAR returns 1 and so skips the register it used as its upper half. If BAR 0 at 0x10
    // is 64 bits wide, the next one read is BAR 2 at 0x18, and resource 1 stays empty.
    for (unsigned int pos = 0; pos < howmany; pos++) {
        struct resource *res = &dev->resource[pos];
        unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
        pos += (unsigned int)__pci_read_base(dev, pci_bar_unknown, res, reg);
    }
    // A rom of 0 means the header has no ROM register to size, as the CardBus case passes. The
    // flags must be set before the call, which only adds to them.
    if (rom) {
        struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
        dev->rom_base_reg = (u8)rom;
        res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY |
                     IORESOURCE_CACHEABLE | IORESOURCE_SIZEALIGN;
        __pci_read_base(dev, pci_bar_mem32, res, (unsigned int)rom);
    }
}

static void pci_read_irq(struct pci_dev *dev)
{
    u8 irq;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
    dev->pin = irq;
    // Pin 0 means the function uses no interrupt pin. The line register is then not read and
    // dev->irq becomes 0.
    if (irq)
        pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    dev->irq = irq;
}

// Records the PCI Express capability's position, flags and largest payload. Without the capability
// the fields stay zero from allocation, which is how later code tells a conventional function.
static void set_pcie_port_type(struct pci_dev *pdev)
{
    int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    pdev->pcie_cap = (u8)pos;
    u16 reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
    pdev->pcie_flags_reg = reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_DEVCAP, &reg16);
    // The code's low bits stand for a power of two: 2 means payloads up to 128 << 2, or 512 bytes.
    pdev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
}

static void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
    u32 reg32;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
    if (reg32 & PCI_EXP_SLTCAP_HPC)
        pdev->is_hotplug_bridge = 1;
}

// Converts a legacy IDE channel's fixed ports through the host bridge.
static void pci_set_legacy_ide_port(struct pci_dev *dev, int index, resource_size_t start,
                                    resource_size_t end)
{
    struct pci_bus_region region = { start, end };
    struct resource *res = &dev->resource[index];
    // The fixed flag says these ports must not be moved: a channel in legacy mode answers at them
    // whatever its BARs say.
    res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
    res->name = pci_name(dev);
    pcibios_bus_to_resource(dev->bus, res, &region);
}

// Tests whether configuration space beyond the first 256 bytes can be reached, by reading the
// first dword there. A failed read or all ones gives 256, anything else 4096.
int pci_cfg_space_size_ext(struct pci_dev *dev)
{
    u32 status;
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL)
        return PCI_CFG_SPACE_SIZE;
    if (status == 0xffffffff)
        return PCI_CFG_SPACE_SIZE;
    return PCI_CFG_SPACE_EXP_SIZE;
}

int pci_cfg_space_size(struct pci_dev *dev)
{
    // Host bridges are tested directly, without asking for a capability. Other functions need PCI
    // Express, or PCI-X at 266 or 533 MHz, before the extended space is tried.
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
        return pci_cfg_space_size_ext(dev);
    if (!pci_is_pcie(dev)) {
        int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
        if (!pos)
            return PCI_CFG_SPACE_SIZE;
        u32 status;
        pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
        if (!(status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)))
            return PCI_CFG_SPACE_SIZE;
    }
    return pci_cfg_space_size_ext(dev);
}

// Fills in a function from its configuration header. pci_scan_device must have set bus, devfn,
// vendor and device first. A negative return makes it drop the function; a class that contradicts
// the header type is not an error, the function is kept with an undefined class.
int pci_setup_device(struct pci_dev *dev)
{
    u8 hdr_type;
    if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
        return -EIO;

    dev->sysdata = dev->bus->sysdata;
    dev->dev.parent = dev->bus->bridge;
    dev->dev.bus = &pci_bus_type;
    // Bit 7 is the multifunction flag and the rest the layout: 0x81 is a bridge header on a
    // multifunction device.
    dev->hdr_type = hdr_type & 0x7f;
    dev->multifunction = !!(hdr_type & PCI_HEADER_TYPE_MULTI);
    dev->error_state = pci_channel_io_normal;
    // Has to come before pci_cfg_space_size below, which asks whether the function is PCI Express.
    set_pcie_port_type(dev);

    dev->dma_mask = 0xffffffff;
    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
                 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

    u32 klass;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &klass);
    // The register holds the class in its upper 24 bits: 0x06040002 is revision 0x02 and class
    // 0x060400, so class16 below is 0x0604, a PCI-to-PCI bridge.
    dev->revision = (u8)(klass & 0xff);
    dev->class_ = klass >> 8;
    dev_dbg(&dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
            dev->hdr_type, dev->class_);

    dev->cfg_size = pci_cfg_space_size(dev);
    dev->current_state = PCI_UNKNOWN;

    pci_fixup_device(pci_fixup_early, dev);
    // Taken after the early fixups, which may have corrected the class that the checks below rely
    // on.
    unsigned int class16 = dev->class_ >> 8;

    switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
        if (class16 == PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        if (class16 == PCI_CLASS_STORAGE_IDE) {
            u8 progif;
            pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
            // Bits 0 and 2 of the programming interface tell whether the first and second channel
            // run in native mode. A clear bit means legacy mode, so the resources just read from
            // the BARs are replaced by the fixed ports.
            if ((progif & 1) == 0) {
                pci_set_legacy_ide_port(dev, 0, 0x1f0, 0x1f7);
                pci_set_legacy_ide_port(dev, 1, 0x3f6, 0x3f6);
            }
            if ((progif & 4) == 0) {
                pci_set_legacy_ide_port(dev, 2, 0x170, 0x177);
                pci_set_legacy_ide_port(dev, 3, 0x376, 0x376);
            }
        }
        break;

    case PCI_HEADER_TYPE_BRIDGE:
        if (class16 != PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        dev->transparent = ((dev->class_ & 0xff) == 1);
        pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
        set_pcie_hotplug_bridge(dev);
        // A bridge header has no subsystem fields of its own; the IDs come from a capability, and
        // without it they stay 0.
        if (int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID)) {
            pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
            pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
        }
        break;

    case PCI_HEADER_TYPE_CARDBUS:
        if (class16 != PCI_CLASS_BRIDGE_CARDBUS)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 1, 0);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
        break;

    default:
        dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
        return -EIO;

    bad:
        // Reached only by the jumps above. The resources and interrupt were not read for such a
        // function, and it still returns success.
        dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_,
                dev->hdr_type);
        dev->class_ = PCI_CLASS_NOT_DEFINED;
    }
    return 0;
}

// Turns a set-up function into a registered device and puts it on the bus's list. From
// device_initialize on, the function is reference counted and goes away through pci_release_dev,
// not kfree.
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
    device_initialize(&dev->dev);
    dev->dev.release = pci_release_dev;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.dma_parms = &dev->dma_parms;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    dev->dma_parms.max_segment_size = 65536;
    dev->dma_parms.segment_boundary_mask = 0xffffffff;

    // The header fixups run after the BARs are sized and before the capabilities are initialised,
    // so corrections they make are in place for the steps below.
    pci_fixup_device(pci_fixup_header, dev);
    pci_reassigndev_resource_alignment(dev);
    dev->state_saved = 0;

    pci_msi_init_pci_dev(dev);
    pci_allocate_cap_save_buffers(dev);
    pci_pm_init(dev);
    pci_vpd_pci22_init(dev);
    pci_configure_ari(dev);
    pci_iov_init(dev);
    pci_enable_acs(dev);

    // The slot is found where the function joins the bus, under the
    // semaphore slots come and go by: a slot's last reference unlinks and
    // frees it, and clears the pointers of only the functions listed.
    down_write(&pci_bus_sem);
    struct pci_slot *slot;
    list_for_each_entry(slot, &bus->slots, list) {
        pci_detail::slot_walk_pause.reached(slot);
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = slot;
    }
    list_add_tail(&dev->bus_list, &bus->devices);
    up_write(&pci_bus_sem);

    int ret = pcibios_add_device(dev);
    WARN_ON(ret < 0);

    // Must be cleared before device_add, as adding a device is what has the driver core look for a
    // driver.
    dev->match_driver = false;
    ret = device_add(&dev->dev);
    WARN_ON(ret < 0);
}

// Reads the IDs at devfn and builds a function from them, waiting up to about a minute for one
// that is still starting. The result is not on any list yet; null covers an empty slot, lack of
// memory and a failed set-up.
static struct pci_dev *pci_scan_device(struct pci_bus *bus, int devfn)
{
    u32 l;
    if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
        return nullptr;
    struct pci_dev *dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = (unsigned int)devfn;
    dev->vendor = (unsigned short)(l & 0xffff);
    dev->device = (unsigned short)((l >> 16) & 0xffff);
    if (pci_setup_device(dev)) {
        // The device is not initialised yet, so pci_release_dev cannot run and its bus reference
        // is returned by hand.
        pci_bus_put(dev->bus);
        kfree(dev);
        return nullptr;
    }
    return dev;
}

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
    struct pci_dev *dev = pci_get_slot(bus, (unsigned int)devfn);
    if (dev) {
        // A function already known is returned as it is, which makes a rescan harmless for it. The
        // look-up's reference is dropped, so in both cases the caller gets a pointer without a
        // reference of its own.
        pci_dev_put(dev);
        return dev;
    }
    dev = pci_scan_device(bus, devfn);
    if (!dev)
        return nullptr;
    pci_device_add(dev, bus);
    return dev;
}
EXPORT_SYMBOL(pci_scan_single_device);

// Gives the function number to try after fn, or 0 to end the walk. With ARI each function names
// its successor; otherwise numbers run to 7, and the step from 7 wraps to 0.
static unsigned int next_fn(struct pci_bus *bus, struct pci_dev *dev, unsigned int fn)
{
    if (bus->self && bus->self->ari_enabled) {
        if (!dev)
            return 0;
        int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
        if (!pos)
            return 0;
        u16 cap;
        pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
        unsigned int next = PCI_ARI_CAP_NFN(cap);
        // The next number has to grow, otherwise a function whose chain points back at an earlier
        // one would keep pci_scan_slot looping.
        if (next <= fn)
            return 0;
        return next;
    }
    // A null dev is a gap in the numbering and does not end the walk, since function 3 may exist
    // without function 2.
    if (!dev || dev->multifunction)
        return (fn + 1) % 8;
    return 0;
}

// Tells whether the link above the bus leads to device 0 alone, so other device numbers need no
// probing. PCI_SCAN_ALL_PCIE_DEVS lifts this for downstream ports but not for root ports.
static bool only_one_child(struct pci_bus *bus)
{
    struct pci_dev *parent = bus->self;
    if (!parent || !pci_is_pcie(parent))
        return false;
    if (pci_pcie_type(parent) == PCI_EXP_TYPE_ROOT_PORT)
        return true;
    if (pci_pcie_type(parent) == PCI_EXP_TYPE_DOWNSTREAM && !pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS))
        return true;
    return false;
}

// Scans the functions of one device, with devfn at its function 0, and returns how many are new.
// Without function 0 the rest are not tried; known functions are walked but not counted.
int pci_scan_slot(struct pci_bus *bus, int devfn)
{
    if (only_one_child(bus) && devfn > 0)
        return 0;
    struct pci_dev *dev = pci_scan_single_device(bus, devfn);
    if (!dev)
        return 0;
    int nr = 0;
    if (!dev->is_added)
        nr++;
    for (unsigned int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
        dev = pci_scan_single_device(bus, devfn + (int)fn);
        if (dev) {
            if (!dev->is_added)
                nr++;
            // Finding a second function proves the device is multifunction, whatever this
            // function's own header says.
            dev->multifunction = 1;
        }
    }
    // Link power management is set up from the port above once the functions below it are known,
    // and only if something new turned up.
    if (bus->self && nr)
        pcie_aspm_init_link_state(bus->self);
    return nr;
}
EXPORT_SYMBOL(pci_scan_slot);

// Scans the bus and, through its bridges, the buses below, and returns the highest bus number
// used.
unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
    unsigned int max = bus->number;
    dev_dbg(&bus->dev, "scanning bus\n");
    // devfn holds the device number above three function bits, so steps of 8 visit the 32 possible
    // devices.
    for (int devfn = 0; devfn < 0x100; devfn += 8)
        pci_scan_slot(bus, devfn);
    // Sets aside the bus numbers virtual functions may need, before bridges are given numbers
    // after max.
    max += (unsigned int)pci_iov_bus_range(bus);

    // The platform's fixups run once per bus; a rescan finds is_added set and skips them.
    if (!bus->is_added) {
        dev_dbg(&bus->dev, "fixups for bus\n");
        pcibios_fixup_bus(bus);
        bus->is_added = 1;
    }

    struct pci_dev *dev;
    // Bridges that already have usable bus numbers are handled in the first pass and the others
    // numbered in the second, so new numbers do not collide with those in use. max carries the
    // highest number from bridge to bridge.
    for (int pass = 0; pass < 2; pass++) {
        list_for_each_entry(dev, &bus->devices, bus_list) {
            if (pci_is_bridge(dev))
                max = (unsigned int)pci_scan_bridge(bus, dev, (int)max, pass);
        }
    }
    dev_dbg(&bus->dev, "bus scan returning with max=%02x\n", max);
    return max;
}
EXPORT_SYMBOL_GPL(pci_scan_child_bus);

// ---- rescan and removal serialisation ----

DEFINE_MUTEX(pci_rescan_remove_lock);

void pci_lock_rescan_remove(void)
{
    mutex_lock(&pci_rescan_remove_lock);
}
EXPORT_SYMBOL_GPL(pci_lock_rescan_remove);

void pci_unlock_rescan_remove(void)
{
    mutex_unlock(&pci_rescan_remove_lock);
}
EXPORT_SYMBOL_GPL(pci_unlock_rescan_remove);

bool pci_trylock_rescan_remove(void)
{
    return mutex_trylock(&pci_rescan_remove_lock);
}

// For a writer of one of dev's files: the remover of dev holds the lock
// while it waits for those writers to leave.
bool pci_lock_rescan_remove_unless_stopped(struct pci_dev *dev)
{
    // Polls instead of blocking, because waiting in mutex_lock for a remover that waits for this
    // writer would deadlock. It gives up once is_added is clear; a null dev has no such stop and
    // waits for the lock.
    return poll_lock_unless(pci_trylock_rescan_remove, pci_unlock_rescan_remove,
                            [dev] { return dev && !dev->is_added; });
}

// Finds new functions, assigns resources to them and only then adds them, so a driver does not
// meet a function whose BARs have no place. Takes no lock itself.
unsigned int pci_rescan_bus(struct pci_bus *bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_bus_add_devices(bus);
    return max;
}
EXPORT_SYMBOL_GPL(pci_rescan_bus);

unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
    // The bridge must have a bus below it; the pointer is used unchecked. Unlike pci_rescan_bus,
    // resources are assigned starting from the bridge, so its own windows can change.
    struct pci_bus *bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}

static int count_device(struct device *dev, void *data)
{
    // A non-zero return ends the walk at the first device, so no_pci_devices sees 1 if there is
    // any and 0 for an empty bus.
    return 1;
}

int no_pci_devices(void)
{
    return !bus_for_each_dev(&pci_bus_type, nullptr, nullptr, count_device);
}
EXPORT_SYMBOL(no_pci_devices);

// Orders functions by domain, then bus number, then devfn: 0000:00:1f.0 sorts before 0000:01:00.0.
static int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
    const struct pci_dev *a = container_of(d_a, const struct pci_dev, dev);
    const struct pci_dev *b = container_of(d_b, const struct pci_dev, dev);
    if (pci_domain_nr(a->bus) < pci_domain_nr(b->bus))
        return -1;
    if (pci_domain_nr(a->bus) > pci_domain_nr(b->bus))
        return 1;
    if (a->bus->number < b->bus->number)
        return -1;
    if (a->bus->number > b->bus->number)
        return 1;
    if (a->devfn < b->devfn)
        return -1;
    if (a->devfn > b->devfn)
        return 1;
    return 0;
}

void __init pci_sort_breadthfirst(void)
{
    bus_sort_breadthfirst(&pci_bus_type, &pci_sort_bf_cmp);
}

} // extern "C"
