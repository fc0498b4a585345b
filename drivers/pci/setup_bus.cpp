// Bridge windows: a bottom-up sweep sizes every window to hold what lies
// behind it, a top-down sweep places each bus's resources (largest alignment
// first) and programs the bridges; what does not fit makes the windows above
// it give up their ranges and the whole thing is tried again.
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "setup.h"
#include "setup_bus_calc.h"

using namespace pci_sizing;

extern "C" {

// One resource on a working, optional, failure or save list.
struct pci_dev_resource {
    struct list_head list;
    struct resource *res;
    struct pci_dev *dev;
    resource_size_t start;
    resource_size_t end;
    resource_size_t add_size;
    resource_size_t min_align;
    unsigned long flags;
};

unsigned long pci_cardbus_io_size = DEFAULT_CARDBUS_IO_SIZE;
unsigned long pci_cardbus_mem_size = DEFAULT_CARDBUS_MEM_SIZE;
unsigned long pci_hotplug_io_size = DEFAULT_HOTPLUG_IO_SIZE;
unsigned long pci_hotplug_mem_size = DEFAULT_HOTPLUG_MEM_SIZE;

int pci_realloc_enable = PCI_REALLOC_UNDEFINED;

void __init pci_realloc_get_opt(char *str)
{
    if (!strncmp(str, "off", 3))
        pci_realloc_enable = PCI_REALLOC_USER_DISABLED;
    else if (!strncmp(str, "on", 2))
        pci_realloc_enable = PCI_REALLOC_USER_ENABLED;
}

static void free_list(struct list_head *head)
{
    struct pci_dev_resource *d, *tmp;
    list_for_each_entry_safe(d, tmp, head, list) {
        list_del(&d->list);
        kfree(d);
    }
}

static int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res,
                       resource_size_t add_size, resource_size_t min_align)
{
    struct pci_dev_resource *d = (struct pci_dev_resource *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d) {
        pr_warn("add_to_list: kmalloc() failed!\n");
        return -ENOMEM;
    }
    d->res = res;
    d->dev = dev;
    d->start = res->start;
    d->end = res->end;
    d->flags = res->flags;
    d->add_size = add_size;
    d->min_align = min_align;
    list_add_tail(&d->list, head);
    return 0;
}

static void remove_from_list(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *d, *tmp;
    list_for_each_entry_safe(d, tmp, head, list) {
        if (d->res == res) {
            list_del(&d->list);
            kfree(d);
            return;
        }
    }
}

static struct pci_dev_resource *res_to_dev_res(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *d;
    list_for_each_entry(d, head, list) {
        if (d->res == res)
            return d;
    }
    return nullptr;
}

static resource_size_t get_res_add_size(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *d = res_to_dev_res(head, res);
    if (!d)
        return 0;
    dev_dbg(&d->dev->dev, "res[%d]=%pR get_res_add_size add_size %llx\n",
            (int)(d->res - &d->dev->resource[0]), d->res, (unsigned long long)d->add_size);
    return d->add_size;
}

static int resno_of(const struct pci_dev *dev, const struct resource *res)
{
    return (int)(res - &dev->resource[0]);
}

// Inserts a function's resources into the working list, largest alignment
// first; equal alignments keep their order.
static void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        struct resource *r = &dev->resource[i];
        if ((r->flags & IORESOURCE_PCI_FIXED) || !(r->flags) || r->parent)
            continue;
        resource_size_t r_align = pci_resource_alignment(dev, r);
        if (!r_align) {
            dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
            continue;
        }
        struct pci_dev_resource *tmp = (struct pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);
        if (!tmp)
            panic("pdev_sort_resources(): kmalloc() failed!\n");
        tmp->res = r;
        tmp->dev = dev;

        struct list_head *n = head;
        struct pci_dev_resource *d;
        list_for_each_entry(d, head, list) {
            if (r_align > pci_resource_alignment(d->dev, d->res)) {
                n = &d->list;
                break;
            }
        }
        list_add_tail(&tmp->list, n);
    }
}

static void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
    u16 cls = dev->class_ >> 8;
    if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
        return;
    // An interrupt controller that already decodes is left where it is.
    if (cls == PCI_CLASS_SYSTEM_PIC) {
        u16 command;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            return;
    }
    pdev_sort_resources(dev, head);
}

static inline void reset_resource(struct resource *res)
{
    res->start = 0;
    res->end = 0;
    res->flags = 0;
}

// The optional sizes of the resources on `head`: added where they fit.
static void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head)
{
    struct pci_dev_resource *add_res, *tmp;
    list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
        struct resource *res = add_res->res;
        if (!res->flags)
            goto out;
        {
            bool found = false;
            struct pci_dev_resource *d;
            list_for_each_entry(d, head, list) {
                if (d->res == res) {
                    found = true;
                    break;
                }
            }
            if (!found)
                continue;       // a later bus's entry
        }
        {
            int idx = resno_of(add_res->dev, res);
            resource_size_t add_size = add_res->add_size;
            if (!resource_size(res)) {
                res->start = add_res->start;
                res->end = res->start + add_size - 1;
                if (pci_assign_resource(add_res->dev, idx))
                    reset_resource(res);
            } else {
                resource_size_t align = add_res->min_align;
                res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
                if (pci_reassign_resource(add_res->dev, idx, add_size, align))
                    dev_dbg(&add_res->dev->dev, "failed to add %llx res[%d]=%pR\n",
                            (unsigned long long)add_size, idx, res);
            }
        }
out:
        list_del(&add_res->list);
        kfree(add_res);
    }
}

// What a sweep left on the optional list: resources of functions it leaves
// alone (no class, a host bridge, a decoding interrupt controller) or for
// which it found no alignment. They stay unplaced, with their whole size.
static void drop_unplaced_optional(struct list_head *realloc_head)
{
    struct pci_dev_resource *d, *tmp;
    list_for_each_entry_safe(d, tmp, realloc_head, list) {
        if (d->res->flags && !d->res->parent && !resource_size(d->res))
            d->res->end = d->res->start + d->add_size - 1;
        list_del(&d->list);
        kfree(d);
    }
}

static void assign_requested_resources_sorted(struct list_head *head,
                                              struct list_head *fail_head)
{
    struct pci_dev_resource *d;
    list_for_each_entry(d, head, list) {
        struct resource *res = d->res;
        int idx = resno_of(d->dev, res);
        if (resource_size(res) && pci_assign_resource(d->dev, idx)) {
            if (fail_head) {
                // A disabled ROM is not worth a retry.
                if (!(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
                    add_to_list(fail_head, d->dev, res, 0, 0);
            }
            reset_resource(res);
        }
    }
}

static unsigned long pci_fail_res_type_mask(struct list_head *fail_head)
{
    struct pci_dev_resource *f;
    unsigned long mask = 0;
    list_for_each_entry(f, fail_head, list)
        mask |= f->flags;
    // A failed prefetchable request also failed in plain memory.
    return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

static bool pci_need_to_release(unsigned long mask, struct resource *res)
{
    if (res->flags & IORESOURCE_IO)
        return !!(mask & IORESOURCE_IO);
    if (res->flags & IORESOURCE_PREFETCH) {
        if (mask & IORESOURCE_PREFETCH)
            return true;
        // Sitting in a plain window, it competes with the failed memory.
        if ((mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH))
            return true;
        return false;
    }
    if (res->flags & IORESOURCE_MEM)
        return !!(mask & IORESOURCE_MEM);
    return false;
}

static void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head,
                                      struct list_head *fail_head)
{
    LIST_HEAD(save_head);
    LIST_HEAD(local_fail_head);
    struct pci_dev_resource *save_res;
    struct pci_dev_resource *dev_res, *tmp_res;
    unsigned long fail_type;

    if (!realloc_head || list_empty(realloc_head))
        goto requested_and_reassign;

    list_for_each_entry(dev_res, head, list) {
        if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
            free_list(&save_head);
            goto requested_and_reassign;
        }
    }

    // Everything with its optional part first.
    list_for_each_entry(dev_res, head, list)
        dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);

    assign_requested_resources_sorted(head, &local_fail_head);
    if (list_empty(&local_fail_head)) {
        list_for_each_entry(dev_res, head, list)
            remove_from_list(realloc_head, dev_res->res);
        free_list(&save_head);
        free_list(head);
        return;
    }

    fail_type = pci_fail_res_type_mask(&local_fail_head);
    list_for_each_entry_safe(dev_res, tmp_res, head, list) {
        if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
            remove_from_list(realloc_head, dev_res->res);
            remove_from_list(&save_head, dev_res->res);
            list_del(&dev_res->list);
            kfree(dev_res);
        }
    }
    free_list(&local_fail_head);

    list_for_each_entry(dev_res, head, list)
        if (dev_res->res->parent)
            release_resource(dev_res->res);
    list_for_each_entry(save_res, &save_head, list) {
        struct resource *res = save_res->res;
        res->start = save_res->start;
        res->end = save_res->end;
        res->flags = save_res->flags;
    }
    free_list(&save_head);

requested_and_reassign:
    assign_requested_resources_sorted(head, fail_head);
    if (realloc_head)
        reassign_resources_sorted(realloc_head, head);
    free_list(head);
}

static void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head,
                                         struct list_head *fail_head)
{
    LIST_HEAD(head);
    __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, add_head, fail_head);
}

static void pbus_assign_resources_sorted(const struct pci_bus *bus,
                                         struct list_head *realloc_head,
                                         struct list_head *fail_head)
{
    struct pci_dev *dev;
    LIST_HEAD(head);
    list_for_each_entry(dev, &bus->devices, bus_list)
        __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, realloc_head, fail_head);
}

// ---- Programming bridges ----------------------------------------------------------------

void pci_setup_cardbus(struct pci_bus *bus)
{
    static const struct { int win; int base; int limit; unsigned long type; } regs[] = {
        { 0, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, IORESOURCE_IO },
        { 1, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, IORESOURCE_IO },
        { 2, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, IORESOURCE_MEM },
        { 3, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, IORESOURCE_MEM },
    };
    struct pci_dev *bridge = bus->self;
    struct pci_bus_region region;

    dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
    for (const auto &r : regs) {
        struct resource *res = bus->resource[r.win];
        if (!(res->flags & r.type))
            continue;
        pcibios_resource_to_bus(bridge->bus, &region, res);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
        pci_write_config_dword(bridge, r.base, (u32)region.start);
        pci_write_config_dword(bridge, r.limit, (u32)region.end);
    }
}
EXPORT_SYMBOL(pci_setup_cardbus);

static void pci_setup_bridge_io(struct pci_dev *bridge)
{
    struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
    struct pci_bus_region region;
    u32 io_mask = bridge->io_window_1k ? 0xfc : 0xf0;
    u32 l, io_upper16;

    pcibios_resource_to_bus(bridge->bus, &region, res);
    if (res->flags & IORESOURCE_IO) {
        l = ((u32)(region.end >> 8) & io_mask) << 8 | ((u32)(region.start >> 8) & io_mask);
        io_upper16 = (u32)((region.end & 0xffff0000) | (region.start >> 16));
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x00f0;
        io_upper16 = 0;
    }
    // The upper half first covers nothing while the lower half changes.
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
    pci_write_config_word(bridge, PCI_IO_BASE, (u16)l);
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

static void pci_setup_bridge_mmio(struct pci_dev *bridge)
{
    struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
    struct pci_bus_region region;
    u32 l;

    pcibios_resource_to_bus(bridge->bus, &region, res);
    if (res->flags & IORESOURCE_MEM) {
        l = (u32)(((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000));
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

static void pci_setup_bridge_mmio_pref(struct pci_dev *bridge)
{
    struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
    struct pci_bus_region region;
    u32 l, bu = 0, lu = 0;

    // The upper limit at 0 keeps the window closed while the rest changes.
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    pcibios_resource_to_bus(bridge->bus, &region, res);
    if (res->flags & IORESOURCE_PREFETCH) {
        l = (u32)(((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000));
        if (res->flags & IORESOURCE_MEM_64) {
            bu = (u32)(region.start >> 32);
            lu = (u32)(region.end >> 32);
        }
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

static void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
    struct pci_dev *bridge = bus->self;

    dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
    if (type & IORESOURCE_IO)
        pci_setup_bridge_io(bridge);
    if (type & IORESOURCE_MEM)
        pci_setup_bridge_mmio(bridge);
    if (type & IORESOURCE_PREFETCH)
        pci_setup_bridge_mmio_pref(bridge);
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_setup_bridge(struct pci_bus *bus)
{
    __pci_setup_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}
EXPORT_SYMBOL(pci_setup_bridge);

// Which windows the bridge implements: writes to an absent window's
// registers read back as 0.
static void pci_bridge_check_ranges(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    u16 io;
    u32 pmem;

    b_res[1].flags |= IORESOURCE_MEM;

    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    if (!io) {
        pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
        pci_read_config_word(bridge, PCI_IO_BASE, &io);
        pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
    }
    if (io)
        b_res[0].flags |= IORESOURCE_IO;

    // This bridge loses data behind a prefetchable window.
    if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == PCI_DEVICE_ID_DEC_BRIDGE)
        return;

    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    if (!pmem) {
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
        pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
    }
    if (pmem) {
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
            b_res[2].flags |= IORESOURCE_MEM_64;
            b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
        }
    }

    // A 64-bit type whose upper base does not latch is 32-bit after all.
    if (b_res[2].flags & IORESOURCE_MEM_64) {
        u32 mem_base_hi, tmp;
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
        if (!tmp)
            b_res[2].flags &= ~IORESOURCE_MEM_64;
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
    }
}

// The bus window of exactly this type that still needs sizing.
static struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type)
{
    struct resource *r;
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    int i;
    pci_bus_for_each_resource(bus, r, i) {
        if (r == &ioport_resource || r == &iomem_resource)
            continue;
        if (r && (r->flags & type_mask) == type && !r->parent)
            return r;
    }
    return nullptr;
}


static resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
    resource_size_t align = 1, arch_align;
    if (type & IORESOURCE_MEM)
        align = PCI_P2P_MEM_GRANULARITY;
    else if (type & IORESOURCE_IO)
        align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
    arch_align = pcibios_window_alignment(bus, type);
    return max(align, arch_align);
}

static resource_size_t get_res_children_add(struct list_head *realloc_head, struct resource *r)
{
    return realloc_head ? get_res_add_size(realloc_head, r) : 0;
}

static void pbus_size_io(struct pci_bus *bus, resource_size_t min_size,
                         resource_size_t add_size, struct list_head *realloc_head)
{
    struct pci_dev *dev;
    struct resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO);
    resource_size_t size = 0, size0 = 0, size1 = 0;
    resource_size_t children_add_size = 0;
    resource_size_t min_align, align;

    if (!b_res)
        return;

    min_align = window_alignment(bus, IORESOURCE_IO);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *r = &dev->resource[i];
            if (r->parent || !(r->flags & IORESOURCE_IO))
                continue;
            resource_size_t r_size = resource_size(r);
            if (r_size < 0x400)
                size += r_size;         // may share an ISA alias range
            else
                size1 += r_size;
            align = pci_resource_alignment(dev, r);
            if (align > min_align)
                min_align = align;
            children_add_size += get_res_children_add(realloc_head, r);
        }
    }

    size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
    if (children_add_size > add_size)
        add_size = children_add_size;
    size1 = (!realloc_head || (realloc_head && !add_size)) ? size0 :
        calculate_iosize(size, min_size, add_size + size1, resource_size(b_res), min_align);
    if (!size0 && !size1) {
        if (b_res->start || b_res->end)
            dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n",
                     b_res, &bus->busn_res);
        b_res->flags = 0;
        return;
    }

    b_res->start = min_align;
    b_res->end = b_res->start + size0 - 1;
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res,
                &bus->busn_res, (unsigned long long)(size1 - size0));
    }
}

static int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type,
                         resource_size_t min_size, resource_size_t add_size,
                         struct list_head *realloc_head)
{
    struct pci_dev *dev;
    resource_size_t min_align, align, size, size0, size1;
    resource_size_t aligns[mem_align_orders] = {};
    int order, max_order;
    struct resource *b_res = find_free_bus_resource(bus, type);
    unsigned long mem64_mask = 0;
    resource_size_t children_add_size = 0;

    if (!b_res)
        return 0;

    max_order = 0;
    size = 0;
    mem64_mask = b_res->flags & IORESOURCE_MEM_64;
    b_res->flags &= ~IORESOURCE_MEM_64;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *r = &dev->resource[i];
            resource_size_t r_size;
            if (r->parent || (r->flags & mask) != type)
                continue;
            r_size = resource_size(r);
            if (realloc_head && i >= PCI_IOV_RESOURCES && i <= PCI_IOV_RESOURCE_END) {
                // Optional: sized now, placed only if room is left.
                r->end = r->start - 1;
                add_to_list(realloc_head, dev, r, r_size, 0);
                children_add_size += r_size;
                continue;
            }
            align = pci_resource_alignment(dev, r);
            u32 align_lo = (u32)align;
            order = align_lo ? (int)__ffs(align_lo) - 20 : 12;
            if (order >= mem_align_orders) {
                dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
                         (unsigned long long)align);
                r->flags = 0;
                continue;
            }
            size += r_size;
            if (order < 0)
                order = 0;
            // A window larger than its alignment leaves no gap to fill.
            if (r_size == align)
                aligns[order] += align;
            if (order > max_order)
                max_order = order;
            mem64_mask &= r->flags & IORESOURCE_MEM_64;
            if (realloc_head)
                children_add_size += get_res_add_size(realloc_head, r);
        }
    }

    min_align = calculate_mem_align(aligns, max_order);
    min_align = max(min_align, window_alignment(bus, b_res->flags));
    size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
    if (children_add_size > add_size)
        add_size = children_add_size;
    size1 = (!realloc_head || (realloc_head && !add_size)) ? size0 :
        calculate_memsize(size, min_size, add_size, resource_size(b_res), min_align);
    if (!size0 && !size1) {
        if (b_res->start || b_res->end)
            dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n",
                     b_res, &bus->busn_res);
        b_res->flags = 0;
        return 1;
    }
    b_res->start = min_align;
    b_res->end = size0 + min_align - 1;
    b_res->flags |= IORESOURCE_STARTALIGN | mem64_mask;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res,
                &bus->busn_res, (unsigned long long)(size1 - size0));
    }
    return 1;
}

unsigned long pci_cardbus_resource_alignment(struct resource *res)
{
    if (res->flags & IORESOURCE_IO)
        return pci_cardbus_io_size;
    if (res->flags & IORESOURCE_MEM)
        return pci_cardbus_mem_size;
    return 0;
}

static void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head)
{
    struct pci_dev *bridge = bus->self;
    struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
    u16 ctrl;

    if (b_res[0].parent)
        goto handle_b_res_1;
    b_res[0].start = pci_cardbus_io_size;
    b_res[0].end = b_res[0].start + pci_cardbus_io_size - 1;
    b_res[0].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
    if (realloc_head) {
        b_res[0].end -= pci_cardbus_io_size;
        add_to_list(realloc_head, bridge, b_res, pci_cardbus_io_size, pci_cardbus_io_size);
    }

handle_b_res_1:
    if (b_res[1].parent)
        goto handle_b_res_2;
    b_res[1].start = pci_cardbus_io_size;
    b_res[1].end = b_res[1].start + pci_cardbus_io_size - 1;
    b_res[1].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
    if (realloc_head) {
        b_res[1].end -= pci_cardbus_io_size;
        add_to_list(realloc_head, bridge, b_res + 1, pci_cardbus_io_size, pci_cardbus_io_size);
    }

handle_b_res_2:
    // Window 0 prefetchable, window 1 not, if the bridge lets us.
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
        ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }
    if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }

    if (b_res[2].parent)
        goto handle_b_res_3;
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
        b_res[2].start = pci_cardbus_mem_size;
        b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[2].end -= pci_cardbus_mem_size;
            add_to_list(realloc_head, bridge, b_res + 2, pci_cardbus_mem_size,
                        pci_cardbus_mem_size);
        }
        b_res_3_size = pci_cardbus_mem_size;
    }

handle_b_res_3:
    if (b_res[3].parent)
        return;
    b_res[3].start = pci_cardbus_mem_size;
    b_res[3].end = b_res[3].start + b_res_3_size - 1;
    b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    if (realloc_head) {
        b_res[3].end -= b_res_3_size;
        add_to_list(realloc_head, bridge, b_res + 3, b_res_3_size, pci_cardbus_mem_size);
    }
}

void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head)
{
    struct pci_dev *dev;
    unsigned long mask, prefmask;
    resource_size_t additional_mem_size = 0, additional_io_size = 0;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        switch (dev->class_ >> 8) {
        case PCI_CLASS_BRIDGE_CARDBUS:
            pci_bus_size_cardbus(b, realloc_head);
            break;
        case PCI_CLASS_BRIDGE_PCI:
        default:
            __pci_bus_size_bridges(b, realloc_head);
            break;
        }
    }

    if (pci_is_root_bus(bus))
        return;

    switch (bus->self->class_ >> 8) {
    case PCI_CLASS_BRIDGE_CARDBUS:
        return;         // sized as a whole above
    case PCI_CLASS_BRIDGE_PCI:
        pci_bridge_check_ranges(bus);
        if (bus->self->is_hotplug_bridge) {
            additional_io_size = pci_hotplug_io_size;
            additional_mem_size = pci_hotplug_mem_size;
        }
        [[fallthrough]];
    default:
        pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size,
                     realloc_head);
        // Prefetchable memory first; what is left goes to the plain window,
        // which takes everything when there is no prefetchable one.
        mask = IORESOURCE_MEM;
        prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if (pbus_size_mem(bus, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
                          additional_mem_size, realloc_head))
            mask = prefmask;
        else
            additional_mem_size += additional_mem_size;
        pbus_size_mem(bus, mask, IORESOURCE_MEM, realloc_head ? 0 : additional_mem_size,
                      additional_mem_size, realloc_head);
        break;
    }
}

void pci_bus_size_bridges(struct pci_bus *bus)
{
    __pci_bus_size_bridges(bus, nullptr);
}
EXPORT_SYMBOL(pci_bus_size_bridges);

// Writes the windows into the bridge leading to its subordinate bus; an
// enabled PCI-to-PCI bridge keeps its windows unless `always`.
static void program_bridge(struct pci_dev *bridge, bool always)
{
    struct pci_bus *b = bridge->subordinate;
    switch (bridge->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
        if (always || !pci_is_enabled(bridge))
            pci_setup_bridge(b);
        break;
    case PCI_CLASS_BRIDGE_CARDBUS:
        pci_setup_cardbus(b);
        break;
    default:
        dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n",
                 pci_domain_nr(b), b->number);
        break;
    }
}

void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
                                struct list_head *fail_head)
{
    struct pci_bus *b;
    struct pci_dev *dev;

    pbus_assign_resources_sorted(bus, realloc_head, fail_head);

    list_for_each_entry(dev, &bus->devices, bus_list) {
        b = dev->subordinate;
        if (!b)
            continue;
        __pci_bus_assign_resources(b, realloc_head, fail_head);
        program_bridge(dev, false);
    }
}

void pci_bus_assign_resources(const struct pci_bus *bus)
{
    __pci_bus_assign_resources(bus, nullptr, nullptr);
}
EXPORT_SYMBOL(pci_bus_assign_resources);

static void __pci_bridge_assign_resources(struct pci_dev *bridge,
                                          struct list_head *add_head,
                                          struct list_head *fail_head)
{
    struct pci_bus *b;

    pdev_assign_resources_sorted(bridge, add_head, fail_head);
    b = bridge->subordinate;
    if (!b)
        return;
    __pci_bus_assign_resources(b, add_head, fail_head);
    program_bridge(bridge, true);
}

// Gives back the bridge's windows of one type, keeping their sizes.
static void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
    struct pci_dev *dev = bus->self;
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    bool changed = false;

    struct resource *r = &dev->resource[PCI_BRIDGE_RESOURCES];
    for (int idx = PCI_BRIDGE_RESOURCES; idx <= PCI_BRIDGE_RESOURCE_END; idx++, r++) {
        if ((r->flags & type_mask) != type)
            continue;
        if (!r->parent)
            continue;
        release_child_resources(r);
        if (!release_resource(r)) {
            dev_dbg(&dev->dev, "resource %d %pR released\n", idx, r);
            r->end = resource_size(r) - 1;
            r->start = 0;
            r->flags = 0;
            changed = true;
        }
    }
    if (changed) {
        // A prefetchable type reprograms only that window.
        if (type & IORESOURCE_PREFETCH)
            type = IORESOURCE_PREFETCH;
        __pci_setup_bridge(bus, type);
    }
}

void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type,
                                      enum release_type rel_type)
{
    struct pci_dev *dev;
    bool is_leaf_bridge = true;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        is_leaf_bridge = false;
        if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (rel_type == whole_subtree)
            pci_bus_release_bridge_resources(b, type, whole_subtree);
    }

    if (pci_is_root_bus(bus))
        return;
    if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
        return;
    if (rel_type == whole_subtree || is_leaf_bridge)
        pci_bridge_release_resources(bus, type);
}

static void pci_bus_dump_res(struct pci_bus *bus)
{
    struct resource *res;
    int i;
    pci_bus_for_each_resource(bus, res, i) {
        if (!res || !res->end || !res->flags)
            continue;
        dev_dbg(&bus->dev, "resource %d %pR\n", i, res);
    }
}

static void pci_bus_dump_resources(struct pci_bus *bus)
{
    struct pci_dev *dev;
    pci_bus_dump_res(bus);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            pci_bus_dump_resources(dev->subordinate);
    }
}

int pci_bus_get_depth(struct pci_bus *bus)
{
    int depth = 0;
    struct pci_bus *child_bus;
    list_for_each_entry(child_bus, &bus->children, node) {
        int ret = pci_bus_get_depth(child_bus);
        if (ret + 1 > depth)
            depth = ret + 1;
    }
    return depth;
}

static bool pci_realloc_enabled(int enable_local)
{
    return enable_local >= PCI_REALLOC_USER_ENABLED;
}

// An SR-IOV BAR the firmware left at 0 asks for reallocation by itself.
static int iov_resources_unassigned(struct pci_dev *dev, void *data)
{
    bool *unassigned = (bool *)data;
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
        struct resource *r = &dev->resource[i];
        struct pci_bus_region region;
        if (!r->flags)
            continue;
        pcibios_resource_to_bus(dev->bus, &region, r);
        if (!region.start) {
            *unassigned = true;
            return 1;
        }
    }
    return 0;
}

static int pci_realloc_detect(struct pci_bus *bus, int enable_local)
{
    bool unassigned = false;
    if (enable_local != PCI_REALLOC_UNDEFINED)
        return enable_local;
    pci_walk_bus(bus, iov_resources_unassigned, &unassigned);
    return unassigned ? PCI_REALLOC_AUTO_ENABLED : enable_local;
}

// Releases the windows above each failed resource, restores the failed
// resources' requests and empties the list.
static void release_after_failure(struct list_head *fail_head, enum release_type rel_type)
{
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    struct pci_dev_resource *fail_res;

    list_for_each_entry(fail_res, fail_head, list)
        pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask,
                                         rel_type);
    list_for_each_entry(fail_res, fail_head, list) {
        struct resource *res = fail_res->res;
        res->start = fail_res->start;
        res->end = fail_res->end;
        res->flags = fail_res->flags;
        if (fail_res->dev->subordinate)
            res->flags = 0;
    }
    free_list(fail_head);
}

void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
    LIST_HEAD(realloc_head);
    struct list_head *add_list = nullptr;
    int tried_times = 0;
    enum release_type rel_type = leaf_only;
    LIST_HEAD(fail_head);
    int pci_try_num = 1;
    int enable_local = pci_realloc_enable;

    enable_local = pci_realloc_detect(bus, enable_local);
    if (pci_realloc_enabled(enable_local)) {
        int max_depth = pci_bus_get_depth(bus);
        pci_try_num = max_depth + 1;
        dev_dbg(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
    }

again:
    // Only the last try treats the extra sizes as optional.
    if (tried_times + 1 == pci_try_num)
        add_list = &realloc_head;
    __pci_bus_size_bridges(bus, add_list);
    __pci_bus_assign_resources(bus, add_list, &fail_head);
    if (add_list)
        drop_unplaced_optional(add_list);
    tried_times++;

    if (list_empty(&fail_head))
        goto dump;

    if (tried_times >= pci_try_num) {
        if (enable_local == PCI_REALLOC_UNDEFINED)
            dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
        else if (enable_local == PCI_REALLOC_AUTO_ENABLED)
            dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, try booting with pci=realloc=off\n");
        free_list(&fail_head);
        goto dump;
    }

    dev_dbg(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
    if ((tried_times + 1) > 2)
        rel_type = whole_subtree;
    release_after_failure(&fail_head, rel_type);
    goto again;

dump:
    pci_bus_dump_resources(bus);
}

void __init pci_assign_unassigned_resources(void)
{
    struct pci_bus *root_bus;
    list_for_each_entry(root_bus, &pci_root_buses, node)
        pci_assign_unassigned_root_bus_resources(root_bus);
}

void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
    struct pci_bus *parent = bridge->subordinate;
    LIST_HEAD(add_list);
    int tried_times = 0;
    LIST_HEAD(fail_head);
    int retval;

again:
    __pci_bus_size_bridges(parent, &add_list);
    __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
    drop_unplaced_optional(&add_list);
    tried_times++;

    if (list_empty(&fail_head))
        goto enable_all;
    if (tried_times >= 2) {
        free_list(&fail_head);
        goto enable_all;
    }
    pr_debug("PCI: No. %d try to assign unassigned res\n", tried_times + 1);
    release_after_failure(&fail_head, whole_subtree);
    goto again;

enable_all:
    retval = pci_reenable_device(bridge);
    if (retval)
        dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
    pci_set_master(bridge);
}
EXPORT_SYMBOL_GPL(pci_assign_unassigned_bridge_resources);

void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
    struct pci_dev *dev;
    LIST_HEAD(add_list);

    down_read(&pci_bus_sem);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (pci_is_bridge(dev) && dev->subordinate)
            __pci_bus_size_bridges(dev->subordinate, &add_list);
    }
    up_read(&pci_bus_sem);
    __pci_bus_assign_resources(bus, &add_list, nullptr);
    drop_unplaced_optional(&add_list);
}

} // extern "C"
