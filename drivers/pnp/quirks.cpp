// Repairs of option lists and resources that known cards and boards report
// wrongly, chosen by device ID when a device is added.
#include "base.h"
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/amd_nb.h>

namespace {

struct pnp_option *clone_option(const struct pnp_option *option)
{
    auto *copy = (struct pnp_option *)kmalloc(sizeof(struct pnp_option), GFP_KERNEL);
    if (copy)
        *copy = *option;
    return copy;
}

// Two more places for the wavetable ports, 0x400 and 0x800 above the first.
void quirk_awe32_add_ports(struct pnp_dev *dev, struct pnp_option *option, unsigned int offset)
{
    struct pnp_option *copy = clone_option(option);
    if (!copy) {
        dev_err(&dev->dev, "couldn't add ioport region to option set %d\n",
                pnp_option_set(option));
        return;
    }
    copy->u.port.min += offset;
    copy->u.port.max += offset;
    list_add(&copy->list, &option->list);
    dev_info(&dev->dev, "added ioport region %#llx-%#llx to set %d\n",
             (unsigned long long)copy->u.port.min, (unsigned long long)copy->u.port.max,
             pnp_option_set(option));
}

void quirk_awe32_resources(struct pnp_dev *dev)
{
    struct pnp_option *option;
    unsigned int set = ~0u;
    list_for_each_entry(option, &dev->options, list) {
        if (!pnp_option_is_dependent(option) || pnp_option_set(option) == set)
            continue;
        set = pnp_option_set(option);
        if (option->type != IORESOURCE_IO)
            continue;
        // Inserted right after the first: the 0x400 copy ends up first.
        quirk_awe32_add_ports(dev, option, 0x800);
        quirk_awe32_add_ports(dev, option, 0x400);
    }
}

void quirk_cmi8330_resources(struct pnp_dev *dev)
{
    struct pnp_option *option;
    list_for_each_entry(option, &dev->options, list) {
        if (!pnp_option_is_dependent(option))
            continue;
        if (option->type == IORESOURCE_IRQ) {
            struct pnp_irq *irq = &option->u.irq;
            bitmap_zero(irq->map.bits, PNP_IRQ_NR);
            __set_bit(5, irq->map.bits);
            __set_bit(7, irq->map.bits);
            __set_bit(10, irq->map.bits);
            dev_info(&dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n",
                     pnp_option_set(option));
        } else if (option->type == IORESOURCE_DMA) {
            struct pnp_dma *dma = &option->u.dma;
            if ((dma->flags & IORESOURCE_DMA_TYPE_MASK) == IORESOURCE_DMA_8BIT &&
                dma->map != 0x0a) {
                dev_info(&dev->dev,
                         "changing possible DMA channel mask in option set %d from %#02x to "
                         "0x0A (1, 3)\n",
                         pnp_option_set(option), dma->map);
                dma->map = 0x0a;
            }
        }
    }
}

void quirk_sb16audio_resources(struct pnp_dev *dev)
{
    struct pnp_option *option;
    unsigned int set = ~0u;
    int ports = 0;
    list_for_each_entry(option, &dev->options, list) {
        if (!pnp_option_is_dependent(option))
            continue;
        if (pnp_option_set(option) != set) {
            set = pnp_option_set(option);
            ports = 0;
        }
        if (option->type != IORESOURCE_IO || ++ports != 3)
            continue;
        struct pnp_port *port = &option->u.port;
        if (port->min != port->max)
            continue;
        port->max += 0x70;
        dev_info(&dev->dev, "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
                 (unsigned long long)port->min, (unsigned long long)port->min,
                 (unsigned long long)port->min, (unsigned long long)port->max);
    }
}

void quirk_ad1815_mpu_resources(struct pnp_dev *dev)
{
    struct pnp_option *option, *irq_option = nullptr;
    unsigned int independent_irqs = 0;
    list_for_each_entry(option, &dev->options, list) {
        if (option->type == IORESOURCE_IRQ && !pnp_option_is_dependent(option)) {
            independent_irqs++;
            irq_option = option;
        }
    }
    if (independent_irqs != 1)
        return;
    irq_option->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
    dev_info(&dev->dev, "made independent IRQ optional\n");
}

// The copies go to a list of their own first, so that a failed copy leaves
// the device's options as they were.
bool clone_dependent_set(struct pnp_dev *dev, unsigned int set)
{
    LIST_HEAD(copies);
    unsigned int flags = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_FUNCTIONAL);
    struct pnp_option *option;
    list_for_each_entry(option, &dev->options, list) {
        if (!pnp_option_is_dependent(option) || pnp_option_set(option) != set)
            continue;
        struct pnp_option *copy = clone_option(option);
        if (!copy) {
            struct pnp_option *tmp;
            list_for_each_entry_safe(option, tmp, &copies, list) {
                list_del(&option->list);
                kfree(option);
            }
            dev->num_dependent_sets--;
            return false;
        }
        copy->flags = flags;
        if (copy->type == IORESOURCE_IRQ)
            copy->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
        list_add_tail(&copy->list, &copies);
    }
    list_splice_tail(&copies, &dev->options);
    dev_info(&dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n",
             pnp_option_set(list_last_entry(&dev->options, struct pnp_option, list)), set);
    return true;
}

void quirk_add_irq_optional_dependent_sets(struct pnp_dev *dev)
{
    unsigned int sets = dev->num_dependent_sets;
    if (!sets) {
        dev_info(&dev->dev, "no dependent option sets\n");
        return;
    }
    for (unsigned int i = 0; i < sets; i++) {
        if (!clone_dependent_set(dev, i)) {
            dev_err(&dev->dev, "couldn't clone dependent set %d\n", i);
            return;
        }
    }
}

// A motherboard range that cuts through a PCI BAR would keep the BAR's
// driver from claiming it: such a range is given up.
void quirk_system_pci_resources(struct pnp_dev *dev)
{
    struct pci_dev *pdev = nullptr;
    for_each_pci_dev(pdev) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *bar = &pdev->resource[i];
            unsigned long type = resource_type(bar);
            if ((type != IORESOURCE_IO && type != IORESOURCE_MEM) || !resource_size(bar))
                continue;
            struct pnp_resource *pnp_res;
            list_for_each_entry(pnp_res, &dev->resources, list) {
                struct resource *res = &pnp_res->res;
                if (resource_type(res) != type || res->end < res->start ||
                    (res->flags & IORESOURCE_DISABLED))
                    continue;
                if (res->start > bar->end || res->end < bar->start)
                    continue;
                if (res->start <= bar->start && res->end >= bar->end)
                    continue;
                dev_warn(&dev->dev, "disabling %pR because it overlaps %s BAR %d %pR\n", res,
                         pci_name(pdev), i, bar);
                res->flags |= IORESOURCE_DISABLED;
            }
        }
    }
}

void quirk_amd_mmconfig_area(struct pnp_dev *dev)
{
    struct resource mmconfig = {};
    if (!amd_get_mmconfig_range(&mmconfig))
        return;
    struct pnp_resource *pnp_res;
    list_for_each_entry(pnp_res, &dev->resources, list) {
        struct resource *res = &pnp_res->res;
        if (res->end < mmconfig.start || res->start > mmconfig.end ||
            (res->start == mmconfig.start && res->end == mmconfig.end))
            continue;
        dev_info(&dev->dev,
                 "[Firmware Bug]: %pR covers only part of AMD MMCONFIG area %pR; adding more "
                 "reservations\n",
                 res, &mmconfig);
        resource_size_t start = res->start, end = res->end;
        if (mmconfig.start < start)
            pnp_add_mem_resource(dev, mmconfig.start, start - 1, 0);
        if (mmconfig.end > end)
            pnp_add_mem_resource(dev, end + 1, mmconfig.end, 0);
        return;
    }
}

struct pnp_fixup {
    char id[PNP_ID_LEN];
    void (*quirk_function)(struct pnp_dev *dev);
};

constexpr pnp_fixup pnp_fixups[] = {
    { "CTL0021", quirk_awe32_resources },
    { "CTL0022", quirk_awe32_resources },
    { "CTL0023", quirk_awe32_resources },
    { "@X@0001", quirk_cmi8330_resources },
    { "CTL0001", quirk_sb16audio_resources },
    { "CTL0031", quirk_sb16audio_resources },
    { "CTL0041", quirk_sb16audio_resources },
    { "CTL0042", quirk_sb16audio_resources },
    { "CTL0043", quirk_sb16audio_resources },
    { "CTL0044", quirk_sb16audio_resources },
    { "CTL0045", quirk_sb16audio_resources },
    { "ADS7151", quirk_ad1815_mpu_resources },
    { "ADS7181", quirk_add_irq_optional_dependent_sets },
    { "AZT0002", quirk_add_irq_optional_dependent_sets },
    { "PNP0c01", quirk_system_pci_resources },
    { "PNP0c02", quirk_system_pci_resources },
    { "PNP0c01", quirk_amd_mmconfig_area },
};

} // namespace

extern "C" void pnp_fixup_device(struct pnp_dev *dev)
{
    for (const pnp_fixup &f : pnp_fixups) {
        if (compare_pnp_id(dev->id, f.id))
            f.quirk_function(dev);
    }
}
