// Bridges found by the scan: bus numbers behind them (kept from firmware
// when sane, handed out otherwise), child buses, bus-number ranges as
// resources, bridge windows and bus speeds.
#include <tovra/pci.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "pci.h"

extern "C" {

enum pcie_bus_config_types pcie_bus_config = PCIE_BUS_TUNE_OFF;

// ---- bus-number ranges ----

struct pci_domain_busn_res {
    struct list_head list;
    struct resource res;
    int domain_nr;
};

// Created on first use, never freed; changed under pci_bus_sem or at scan.
LIST_HEAD(pci_domain_busn_res_list);

static struct resource *get_pci_domain_busn_res(int domain_nr)
{
    struct pci_domain_busn_res *r;
    list_for_each_entry(r, &pci_domain_busn_res_list, list) {
        if (r->domain_nr == domain_nr)
            return &r->res;
    }
    r = (struct pci_domain_busn_res *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return nullptr;
    r->domain_nr = domain_nr;
    r->res.start = 0;
    r->res.end = 0xff;
    r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    list_add_tail(&r->list, &pci_domain_busn_res_list);
    return &r->res;
}

int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
    struct resource *res = &b->busn_res;
    struct resource *parent_res;
    res->start = (resource_size_t)bus;
    res->end = (resource_size_t)bus_max;
    res->flags = IORESOURCE_BUS;
    if (!pci_is_root_bus(b)) {
        parent_res = &b->parent->busn_res;
    } else {
        parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
        res->flags |= IORESOURCE_PCI_FIXED;
    }
    if (!parent_res)
        return 0;
    struct resource *conflict = insert_resource_conflict(parent_res, res);
    if (conflict)
        dev_dbg(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n",
                res, pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
    return conflict == nullptr;
}

int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
    struct resource *res = &b->busn_res;
    if ((resource_size_t)bus_max < res->start)
        return -EINVAL;
    struct resource old_res = *res;
    resource_size_t size = (resource_size_t)bus_max - res->start + 1;
    int ret = res->parent ? adjust_resource(res, res->start, size) : 0;
    if (!res->parent)
        res->end = (resource_size_t)bus_max;
    dev_dbg(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res,
            ret ? "can not be" : "is", bus_max);
    if (!ret && !res->parent)
        pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
    return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
    struct resource *res = &b->busn_res;
    if (!res->flags || !res->parent)
        return;
    int ret = release_resource(res);
    dev_dbg(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

// ---- bus speeds ----

extern const unsigned char pcix_bus_speed[] = {
    PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX, PCI_SPEED_100MHz_PCIX, PCI_SPEED_133MHz_PCIX,
    PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_ECC, PCI_SPEED_100MHz_PCIX_ECC,
    PCI_SPEED_133MHz_PCIX_ECC, PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_266,
    PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266, PCI_SPEED_UNKNOWN,
    PCI_SPEED_66MHz_PCIX_533, PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};
static_assert(sizeof(pcix_bus_speed) == 16);

extern const unsigned char pcie_link_speed[] = {
    PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};
static_assert(sizeof(pcie_link_speed) == 16);

extern const unsigned char agp_speeds[] = { AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X };

void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
    bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}
EXPORT_SYMBOL_GPL(pcie_update_link_speed);

static unsigned char agp_speed(int agp3, int agpstat)
{
    int index = 0;
    if (agpstat & 4)
        index = 3;
    else if (agpstat & 2)
        index = 2;
    else if (agpstat & 1)
        index = 1;
    if (agp3) {
        index += 2;
        if (index == 5)
            index = 0;
    }
    return agp_speeds[index];
}

static void pci_set_bus_speed(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
    if (!pos)
        pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
    if (pos) {
        u32 agpstat, agpcmd;
        pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
        bus->max_bus_speed = agp_speed(agpstat & 8, (int)(agpstat & 7));
        pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
        bus->cur_bus_speed = agp_speed(agpstat & 8, (int)(agpcmd & 7));
    }

    pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u16 status;
        unsigned char max;
        pci_read_config_word(bridge, pos + PCI_X_BRIDGE_SSTATUS, &status);
        if (status & PCI_X_SSTATUS_533MHZ)
            max = PCI_SPEED_133MHz_PCIX_533;
        else if (status & PCI_X_SSTATUS_266MHZ)
            max = PCI_SPEED_133MHz_PCIX_266;
        else if (!(status & PCI_X_SSTATUS_133MHZ))
            max = PCI_SPEED_66MHz_PCIX;
        else if ((status & PCI_X_SSTATUS_VERS) == PCI_X_SSTATUS_V2)
            max = PCI_SPEED_133MHz_PCIX_ECC;
        else
            max = PCI_SPEED_133MHz_PCIX;
        bus->max_bus_speed = max;
        bus->cur_bus_speed = pcix_bus_speed[(status & PCI_X_SSTATUS_FREQ) >> 6];
        return;
    }

    if (pci_is_pcie(bridge)) {
        u32 linkcap;
        u16 linksta;
        pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
        bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
        pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

// ---- child buses ----

static struct pci_bus *pci_alloc_child_bus(struct pci_bus *parent, struct pci_dev *bridge,
                                           int busnr)
{
    struct pci_bus *child = pci_alloc_bus();
    if (!child)
        return nullptr;
    child->parent = parent;
    child->ops = parent->ops;
    child->msi = parent->msi;
    child->sysdata = parent->sysdata;
    child->bus_flags = parent->bus_flags;
    child->dev.class_ = &pcibus_class;
    dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);

    child->number = (unsigned char)busnr;
    child->busn_res.start = (resource_size_t)busnr;
    child->primary = parent->number;
    child->busn_res.end = 0xff;

    if (!bridge) {
        child->dev.parent = parent->bridge;
    } else {
        child->self = bridge;
        child->bridge = get_device(&bridge->dev);
        child->dev.parent = child->bridge;
        pci_set_bus_speed(child);
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
            child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
            child->resource[i]->name = child->name;
        }
        bridge->subordinate = child;
    }

    int ret = device_register(&child->dev);
    WARN_ON(ret < 0);
    pcibios_add_bus(child);
    return child;
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
    struct pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
    if (child) {
        down_write(&pci_bus_sem);
        list_add_tail(&child->node, &parent->children);
        up_write(&pci_bus_sem);
    }
    return child;
}
EXPORT_SYMBOL(pci_add_new_bus);

// Raises the subordinate numbers of the bridges above child to max; only
// when all bus numbers are handed out anew.
static void pci_fixup_parent_subordinate_busnr(struct pci_bus *child, int max)
{
    struct pci_bus *parent = child->parent;
    if (!pcibios_assign_all_busses())
        return;
    while (parent->parent && parent->busn_res.end < (resource_size_t)max) {
        parent->busn_res.end = (resource_size_t)max;
        pci_write_config_byte(parent->self, PCI_SUBORDINATE_BUS, (u8)max);
        parent = parent->parent;
    }
}

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
    struct pci_bus *child;
    int is_cardbus = (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS);
    u32 buses;
    u16 bctl;
    bool broken = false;

    pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    unsigned int primary = buses & 0xff;
    unsigned int secondary = (buses >> 8) & 0xff;
    unsigned int subordinate = (buses >> 16) & 0xff;

    dev_dbg(&dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary,
            subordinate, pass);

    if (!primary && primary != bus->number && secondary && subordinate) {
        dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
        primary = bus->number;
    }

    // Firmware that left numbers which cannot be right: hand out new ones.
    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n",
                 secondary, subordinate);
        broken = true;
    }

    // Master aborts behind an unnumbered bridge must not become errors.
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, (u16)(bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT));

    if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
        if (pass)
            goto out;
        child = pci_find_bus(pci_domain_nr(bus), (int)secondary);
        if (!child) {
            child = pci_add_new_bus(bus, dev, (int)secondary);
            if (!child)
                goto out;
            child->primary = (unsigned char)primary;
            pci_bus_insert_busn_res(child, (int)secondary, (int)subordinate);
            child->bridge_ctl = bctl;
        }
        unsigned int cmax = pci_scan_child_bus(child);
        if (cmax > (unsigned int)max)
            max = (int)cmax;
        if (child->busn_res.end > (resource_size_t)max)
            max = (int)child->busn_res.end;
    } else {
        if (!pass) {
            if (pcibios_assign_all_busses() || broken)
                // Clear the numbers, keep the latency byte.
                pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
            goto out;
        }

        // Firmware may have given away every number up to ff: a bus past
        // it would wrap to 00 in the registers and in the bus's number.
        if (max >= 0xff) {
            dev_err(&dev->dev, "no bus number left for the bus behind this bridge\n");
            goto out;
        }

        pci_write_config_word(dev, PCI_STATUS, 0xffff);

        child = pci_find_bus(pci_domain_nr(bus), max + 1);
        if (!child) {
            child = pci_add_new_bus(bus, dev, max + 1);
            if (!child)
                goto out;
            pci_bus_insert_busn_res(child, max + 1, 0xff);
        }
        max++;
        buses = (buses & 0xff000000) | ((u32)child->primary << 0) |
                ((u32)child->busn_res.start << 8) | ((u32)child->busn_res.end << 16);
        if (is_cardbus) {
            buses &= ~0xff000000u;
            buses |= (u32)176 << 24;
        }
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

        if (!is_cardbus) {
            child->bridge_ctl = bctl;
            pci_fixup_parent_subordinate_busnr(child, max);
            max = (int)pci_scan_child_bus(child);
            pci_fixup_parent_subordinate_busnr(child, max);
        } else {
            // Room for the buses behind the card's own bridges.
            int i;
            for (i = 0; i < 3; i++) {
                if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
                    break;
                bool stop = false;
                for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
                    if (!pcibios_assign_all_busses() &&
                        parent->busn_res.end > (resource_size_t)max &&
                        parent->busn_res.end <= (resource_size_t)(max + i)) {
                        stop = true;
                    }
                }
                if (stop) {
                    i /= 2;
                    break;
                }
            }
            max += i;
            pci_fixup_parent_subordinate_busnr(child, max);
        }
        pci_bus_update_busn_res_end(child, max);
        pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
    }

    snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" :
                                                            "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);

    // Say so when the child's numbers lie outside a bridge above.
    for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
        resource_size_t cend = child->busn_res.end, cnum = child->number;
        resource_size_t pend = parent->busn_res.end, pnum = parent->number;
        if (cend > pend || cnum > pend || cnum < pnum || cend < pnum) {
            dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
                     (cnum > pend || cend < pnum) ? "wholly" : "partially",
                     parent->self->transparent ? " transparent" : "", dev_name(&parent->dev),
                     &parent->busn_res);
        }
    }

out:
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
    return max;
}
EXPORT_SYMBOL(pci_scan_bridge);

// ---- bridge windows ----

static void pci_read_bridge_io(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    u8 io_base_lo, io_limit_lo;
    unsigned long io_mask = PCI_IO_RANGE_MASK, io_granularity = 0x1000;
    if (dev->io_window_1k) {
        io_mask = PCI_IO_1K_RANGE_MASK;
        io_granularity = 0x400;
    }
    struct resource *res = child->resource[0];
    pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
    pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
    unsigned long base = (io_base_lo & io_mask) << 8;
    unsigned long limit = (io_limit_lo & io_mask) << 8;

    if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
        u16 io_base_hi, io_limit_hi;
        pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
        pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
        base |= (unsigned long)io_base_hi << 16;
        limit |= (unsigned long)io_limit_hi << 16;
    }
    if (base <= limit) {
        res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
        struct pci_bus_region region = { base, limit + io_granularity - 1 };
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

static void pci_read_bridge_mmio(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    u16 mem_base_lo, mem_limit_lo;
    struct resource *res = child->resource[1];
    pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
    unsigned long base = ((unsigned long)mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
    unsigned long limit = ((unsigned long)mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
    if (base <= limit) {
        res->flags = (mem_base_lo & PCI_MEMORY_RANGE_TYPE_MASK) | IORESOURCE_MEM;
        struct pci_bus_region region = { base, (dma_addr_t)limit + 0xfffff };
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

static void pci_read_bridge_mmio_pref(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    u16 mem_base_lo, mem_limit_lo;
    struct resource *res = child->resource[2];
    pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
    u64 base = ((u64)mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
    u64 limit = ((u64)mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;

    if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
        u32 mem_base_hi, mem_limit_hi;
        pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
        if (mem_base_hi <= mem_limit_hi && (mem_base_hi || mem_limit_hi)) {
            dev_err(&dev->dev, "can't handle 64-bit address space for bridge\n");
            return;
        }
    }
    if (base <= limit) {
        res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM |
                     IORESOURCE_PREFETCH;
        if (res->flags & PCI_PREF_RANGE_TYPE_64)
            res->flags |= IORESOURCE_MEM_64;
        struct pci_bus_region region = { base, limit + 0xfffff };
        pcibios_bus_to_resource(dev->bus, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_bases(struct pci_bus *child)
{
    struct pci_dev *dev = child->self;
    if (pci_is_root_bus(child))
        return;
    dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res,
             dev->transparent ? " (subtractive decode)" : "");

    pci_bus_remove_resources(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

    pci_read_bridge_io(child);
    pci_read_bridge_mmio(child);
    pci_read_bridge_mmio_pref(child);

    if (dev->transparent) {
        struct resource *res;
        int i;
        pci_bus_for_each_resource(child->parent, res, i) {
            if (res && res->flags) {
                pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
                dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n",
                           res);
            }
        }
    }
}

// ---- hot-added bridges ----

int pci_hp_add_bridge(struct pci_dev *dev)
{
    struct pci_bus *parent = dev->bus;
    int busnr;
    int start = (int)parent->busn_res.start;
    int end = (int)parent->busn_res.end;
    for (busnr = start; busnr <= end; busnr++) {
        if (!pci_find_bus(pci_domain_nr(parent), busnr))
            break;
    }
    if (busnr-- > end) {
        printk(KERN_ERR "No bus number available for hot-added bridge %s\n", pci_name(dev));
        return -1;
    }
    for (int pass = 0; pass < 2; pass++)
        busnr = pci_scan_bridge(parent, dev, busnr, pass);
    if (!dev->subordinate)
        return -1;
    return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_add_bridge);

// ---- PCI Express payload sizes ----

namespace {

constexpr bool payload_size_ok(int v)
{
    return v >= 128 && v <= 4096 && !(v & (v - 1));
}

constexpr int payload_code(int v)
{
    return __builtin_ctz((unsigned int)v) - 7;
}

} // namespace

int pcie_get_mps(struct pci_dev *dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}
EXPORT_SYMBOL(pcie_get_mps);

int pcie_set_mps(struct pci_dev *dev, int mps)
{
    if (!payload_size_ok(mps) || payload_code(mps) > dev->pcie_mpss)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD,
                                              (u16)(payload_code(mps) << 5));
}
EXPORT_SYMBOL(pcie_set_mps);

int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed,
                          enum pcie_link_width *width)
{
    *speed = PCI_SPEED_UNKNOWN;
    *width = PCIE_LNK_WIDTH_UNKNOWN;
    for (; dev; dev = dev->bus->self) {
        u16 lnksta;
        if (int ret = pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta))
            return ret;
        auto next_speed = (enum pci_bus_speed)pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS];
        auto next_width = (enum pcie_link_width)((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
        if (next_speed < *speed)
            *speed = next_speed;
        if (next_width < *width)
            *width = next_width;
    }
    return 0;
}
EXPORT_SYMBOL(pcie_get_minimum_link);

int pcie_get_readrq(struct pci_dev *dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}
EXPORT_SYMBOL(pcie_get_readrq);

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
    if (!payload_size_ok(rq))
        return -EINVAL;
    // Requests larger than the payload size only split up again.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        int mps = pcie_get_mps(dev);
        if (mps < rq)
            rq = mps;
    }
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ,
                                              (u16)(payload_code(rq) << 12));
}
EXPORT_SYMBOL(pcie_set_readrq);

static int pcie_find_smpss(struct pci_dev *dev, void *data)
{
    auto *smpss = (u8 *)data;
    if (!pci_is_pcie(dev))
        return 0;
    // A hot-plug slot below a switch may later hold a device that can do
    // no more than the least.
    if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        *smpss = 0;
    if (*smpss > dev->pcie_mpss)
        *smpss = dev->pcie_mpss;
    return 0;
}

static void pcie_write_mps(struct pci_dev *dev, int mps)
{
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        mps = 128 << dev->pcie_mpss;
        if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
            // Not above what the link above this function carries.
            mps = min(mps, pcie_get_mps(dev->bus->self));
    }
    if (pcie_set_mps(dev, mps))
        dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

static void pcie_write_mrrs(struct pci_dev *dev)
{
    if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
        return;
    int mrrs = pcie_get_mps(dev);
    while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
        if (!pcie_set_readrq(dev, mrrs))
            break;
        dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
        mrrs /= 2;
    }
    if (mrrs < 128)
        dev_err(&dev->dev, "MRRS was unable to be configured with a safe value.  If problems "
                           "are experienced, try running with pci=pcie_bus_safe.\n");
}

static int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
    if (!pci_is_pcie(dev))
        return 0;
    if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
        struct pci_dev *bridge = dev->bus->self;
        if (bridge && pci_is_pcie(bridge) && pcie_get_mps(dev) != pcie_get_mps(bridge))
            dev_warn(&dev->dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, "
                                "use \"pci=pcie_bus_safe\" and report a bug\n",
                     pcie_get_mps(dev), pci_name(bridge), pcie_get_mps(bridge));
        return 0;
    }
    int mps = 128 << *(u8 *)data;
    int orig_mps = pcie_get_mps(dev);
    pcie_write_mps(dev, mps);
    pcie_write_mrrs(dev);
    dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n",
             pcie_get_mps(dev), 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
    return 0;
}

void pcie_bus_configure_settings(struct pci_bus *bus)
{
    if (!bus->self || !pci_is_pcie(bus->self))
        return;
    u8 smpss = 0;
    if (pcie_bus_config == PCIE_BUS_SAFE) {
        smpss = bus->self->pcie_mpss;
        pcie_find_smpss(bus->self, &smpss);
        pci_walk_bus(bus, pcie_find_smpss, &smpss);
    }
    pcie_bus_configure_set(bus->self, &smpss);
    pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}
EXPORT_SYMBOL_GPL(pcie_bus_configure_settings);

} // extern "C"
