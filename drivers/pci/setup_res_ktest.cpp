// Resources of the emulator's Q35 machine with a switch and bridges: what
// the survey kept, a subtree whose assignments are wiped and given again,
// and an expansion ROM read through its BAR. Run only when named: the boot
// gives the machine (cmake/tests.cmake).
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/io.h>
#include "setup.h"

namespace {

constexpr u16 testdev_vendor = 0x1b36;
constexpr u16 testdev_device = 0x0005;

int depth_of(const struct pci_dev *dev)
{
    int n = 0;
    for (const struct pci_bus *b = dev->bus; b->self; b = b->parent)
        n++;
    return n;
}

bool overlaps_ram(const struct resource *r)
{
    for (const struct resource *p = iomem_resource.child; p; p = p->sibling)
        if (p->name && !strcmp(p->name, "System RAM") && p->start <= r->end &&
            r->start <= p->end)
            return true;
    return false;
}

// Whether a function's assigned resources sit in a window of its bus,
// nowhere near RAM, with the BAR registers saying the same.
void check_function(struct ktest *__kt, struct pci_dev *dev)
{
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        struct resource *r = &dev->resource[i];
        if (!r->flags || !resource_size(r))
            continue;
        KEXPECT(r->parent, "%s BAR %d %pR unassigned", pci_name(dev), i, r);
        if (!r->parent)
            continue;
        KEXPECT(r->start >= r->parent->start && r->end <= r->parent->end,
                "%s BAR %d %pR outside %pR", pci_name(dev), i, r, r->parent);
        if (r->flags & IORESOURCE_MEM)
            KEXPECT(!overlaps_ram(r), "%s BAR %d %pR", pci_name(dev), i, r);
        if (!dev->bus->self)
            continue;
        // Behind a bridge the parent is one of the bridge's windows.
        bool in_window = false;
        for (int w = PCI_BRIDGE_RESOURCES; w <= PCI_BRIDGE_RESOURCE_END; w++)
            in_window |= r->parent == &dev->bus->self->resource[w];
        KEXPECT(in_window, "%s BAR %d %pR under %s %pR", pci_name(dev), i, r,
                r->parent->name, r->parent);
        if (i == PCI_ROM_RESOURCE)
            continue;
        u32 lo;
        pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i, &lo);
        u32 mask = (r->flags & IORESOURCE_IO) ? ~3u : ~15u;
        KEXPECT_EQ(lo & mask, (u32)r->start & mask, "%s BAR %d", pci_name(dev), i);
        if (r->flags & IORESOURCE_MEM_64) {
            u32 hi;
            pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i + 4, &hi);
            KEXPECT_EQ(hi, (u32)(r->start >> 32), "%s BAR %d", pci_name(dev), i);
        }
    }
}

// The test device with a 64-bit prefetchable BAR deepest in the tree.
struct pci_dev *deep_testdev(bool with_rom)
{
    struct pci_dev *dev = nullptr, *best = nullptr;
    while ((dev = pci_get_device(testdev_vendor, testdev_device, dev)) != nullptr) {
        bool rom = dev->resource[PCI_ROM_RESOURCE].flags != 0;
        bool pref64 = (dev->resource[2].flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) ==
                      (IORESOURCE_PREFETCH | IORESOURCE_MEM_64);
        if (rom != with_rom || (!with_rom && !pref64))
            continue;
        if (!best || depth_of(dev) > depth_of(best)) {
            pci_dev_put(best);
            best = pci_dev_get(dev);
        }
    }
    return best;
}

// The bridge on the root bus whose subtree holds `dev`.
struct pci_dev *root_port_above(struct pci_dev *dev)
{
    struct pci_bus *b = dev->bus;
    while (b->parent && b->parent->self)
        b = b->parent;
    return b->self;
}

int check_walk(struct pci_dev *dev, void *data)
{
    check_function((struct ktest *)data, dev);
    return 0;
}

// Forgets every address below the bridge, as firmware that assigned
// nothing would have left them: resources unset at 0, BARs and windows
// closed in the hardware, decoding off.
int wipe_function(struct pci_dev *dev, void *)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
    int nbars = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? 2 : 6;
    for (int i = 0; i < nbars; i++)
        pci_write_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i, 0);
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        struct resource *r = &dev->resource[i];
        if (!r->flags)
            continue;
        r->end = resource_size(r) - 1;
        r->start = 0;
        r->flags |= IORESOURCE_UNSET;
    }
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        pci_disable_bridge_window(dev);
        pci_write_config_dword(dev, PCI_IO_BASE_UPPER16, 0);
        pci_write_config_word(dev, PCI_IO_BASE, 0x00f0);
    }
    return 0;
}

void wipe_subtree(struct pci_dev *bridge)
{
    for (int w = PCI_BRIDGE_RESOURCES; w <= PCI_BRIDGE_RESOURCE_END; w++) {
        struct resource *win = &bridge->resource[w];
        if (!win->parent)
            continue;
        release_child_resources(win);
        release_resource(win);
        win->end = resource_size(win) - 1;
        win->start = 0;
    }
    pci_walk_bus(bridge->subordinate, wipe_function, nullptr);
    pci_disable_bridge_window(bridge);
}

} // namespace

KTEST(pci_res_q35, survey_kept_every_bar_inside_its_windows)
{
    int n = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        check_function(__kt, dev);
        n++;
    }
    KEXPECT(n >= 8, "%d functions", n);
    struct pci_dev *deep = deep_testdev(false);
    KASSERT(deep, "no test device with a 64-bit prefetchable BAR");
    KEXPECT(depth_of(deep) >= 3, "%s at depth %d", pci_name(deep), depth_of(deep));
    pci_dev_put(deep);
}

KTEST(pci_res_q35, wiped_subtrees_get_addresses_again)
{
    struct pci_dev *deep = deep_testdev(false);
    KASSERT(deep);
    struct pci_dev *nic = pci_get_device(0x8086, 0x100e, nullptr);
    KASSERT(nic);
    KEXPECT(depth_of(deep) >= 3);
    KEXPECT(depth_of(nic) >= 2);
    struct pci_dev *ports[] = { root_port_above(deep), root_port_above(nic) };
    KASSERT(ports[0] && ports[1] && ports[0] != ports[1]);

    pci_lock_rescan_remove();
    for (struct pci_dev *port : ports)
        wipe_subtree(port);
    KEXPECT(!deep->resource[2].parent);
    KEXPECT(!nic->resource[0].parent);
    for (struct pci_dev *port : ports)
        pci_assign_unassigned_bridge_resources(port);
    pci_unlock_rescan_remove();

    for (struct pci_dev *port : ports) {
        pci_walk_bus(port->subordinate, check_walk, __kt);
        check_function(__kt, port);
    }
    struct resource *bar = &deep->resource[2];
    KASSERT(bar->parent, "%pR", bar);
    // Every bridge on the way has a prefetchable window around the BAR.
    for (struct pci_bus *b = deep->bus; b->self; b = b->parent) {
        struct resource *pw = &b->self->resource[PCI_BRIDGE_RESOURCES + 2];
        KEXPECT(pw->parent && pw->start <= bar->start && pw->end >= bar->end,
                "%s %pR", pci_name(b->self), pw);
    }
    // The network card answers at its new address: its control register
    // is neither the nothing of an undecoded range nor all ones.
    // Enabling turns the bridges above on as well (the wipe turned them off).
    KASSERT(pci_enable_device_mem(nic) == 0);
    void __iomem *regs = ioremap(pci_resource_start(nic, 0), pci_resource_len(nic, 0));
    KASSERT(regs);
    u32 ctrl = readl(regs);
    KEXPECT(ctrl != 0 && ctrl != 0xffffffff, "%08x", ctrl);
    iounmap(regs);
    pci_disable_device(nic);
    pci_dev_put(nic);
    pci_dev_put(deep);
}

KTEST(pci_res_q35, expansion_rom_is_read_through_its_bar)
{
    struct pci_dev *dev = deep_testdev(true);
    KASSERT(dev, "no test device with a ROM");
    KEXPECT(depth_of(dev) >= 2, "%s", pci_name(dev));
    struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
    size_t size = 0;
    void __iomem *rom = pci_map_rom(dev, &size);
    KASSERT(rom, "%pR", res);
    // Two images of 512 bytes and 1 KiB in a BAR of 2 KiB.
    KEXPECT_EQ(resource_size(res), 2048);
    KEXPECT_EQ(size, 1536);
    KEXPECT_EQ(readb(rom), 0x55);
    KEXPECT_EQ(readb((u8 __iomem *)rom + 1), 0xaa);
    KEXPECT_EQ(readb((u8 __iomem *)rom + 512), 0x55);
    pci_unmap_rom(dev, rom);
    // Unmapped, the ROM stops decoding again.
    u32 reg;
    pci_read_config_dword(dev, dev->rom_base_reg, &reg);
    KEXPECT_EQ(reg & PCI_ROM_ADDRESS_ENABLE, 0);
    pci_dev_put(dev);
}

KTEST(pci_res_q35, realloc_option_reaches_the_sizing)
{
    bool asked = strstr(saved_command_line, "pci=realloc") != nullptr;
    KEXPECT_EQ(pci_realloc_enable, asked ? PCI_REALLOC_USER_ENABLED : PCI_REALLOC_UNDEFINED);
}
