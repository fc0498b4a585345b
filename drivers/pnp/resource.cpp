// Plug-and-play resource lists and resource options of a device.
#include "base.h"
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>

extern "C" {

// Keeps two linked lists for a device: the resources assigned to it and the options it could be
// configured with. The add functions append a zeroed entry and fill it in, so list order is call
// order, and pnp_get_resource finds entries by type and position. The register functions do the
// same for options, whose type tells pnp_possible_config which union member to read. Entries
// belong to the device's lists until a free or clean function unlinks and frees them.
static struct pnp_resource *pnp_new_resource(struct pnp_dev *dev)
{
    auto *pnp_res = (struct pnp_resource *)kzalloc(sizeof(struct pnp_resource), GFP_KERNEL);
    if (!pnp_res)
        return nullptr;
    list_add_tail(&pnp_res->list, &dev->resources);
    return pnp_res;
}

// Shared by the typed add functions, which put their IORESOURCE_ type bit into flags. It logs no
// error itself: each caller prints a message that fits its type and passes the null on.
static struct pnp_resource *pnp_add_filled(struct pnp_dev *dev, resource_size_t start,
                                           resource_size_t end, unsigned long flags)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res)
        return nullptr;
    struct resource *res = &pnp_res->res;
    res->flags = flags;
    res->start = start;
    res->end = end;
    // The name is borrowed from the device, not copied, so it has to outlive the entry.
    res->name = dev_name(&dev->dev);
    pr_debug("pnp %s: %pR\n", dev_name(&dev->dev), res);
    return pnp_res;
}

struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res) {
        pr_err("pnp %s: can't add resource %pR\n", dev_name(&dev->dev), res);
        return nullptr;
    }
    // The whole struct is copied, so the caller keeps its own res. The name is then replaced,
    // because the copied pointer is the caller's.
    pnp_res->res = *res;
    pnp_res->res.name = dev_name(&dev->dev);
    pr_debug("pnp %s: %pR\n", dev_name(&dev->dev), res);
    return pnp_res;
}

struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags)
{
    // An IRQ is a range of one number: IRQ 4 is stored with start 4 and end 4.
    auto *r = pnp_add_filled(dev, irq, irq, (unsigned long)flags | IORESOURCE_IRQ);
    if (!r)
        pr_err("pnp %s: can't add resource for IRQ %d\n", dev_name(&dev->dev), irq);
    return r;
}

struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags)
{
    auto *r = pnp_add_filled(dev, dma, dma, (unsigned long)flags | IORESOURCE_DMA);
    if (!r)
        pr_err("pnp %s: can't add resource for DMA %d\n", dev_name(&dev->dev), dma);
    return r;
}

struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start,
                                         resource_size_t end, int flags)
{
    auto *r = pnp_add_filled(dev, start, end, (unsigned long)flags | IORESOURCE_IO);
    if (!r)
        pr_err("pnp %s: can't add resource for IO %#llx-%#llx\n", dev_name(&dev->dev),
               (unsigned long long)start, (unsigned long long)end);
    return r;
}

struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start,
                                          resource_size_t end, int flags)
{
    auto *r = pnp_add_filled(dev, start, end, (unsigned long)flags | IORESOURCE_MEM);
    if (!r)
        pr_err("pnp %s: can't add resource for MEM %#llx-%#llx\n", dev_name(&dev->dev),
               (unsigned long long)start, (unsigned long long)end);
    return r;
}

struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start,
                                          resource_size_t end)
{
    auto *r = pnp_add_filled(dev, start, end, IORESOURCE_BUS);
    if (!r)
        pr_err("pnp %s: can't add resource for BUS %#llx-%#llx\n", dev_name(&dev->dev),
               (unsigned long long)start, (unsigned long long)end);
    return r;
}

// Returns the entry itself, not a copy, so the pointer is good only while the entry stays on the
// list. A caller can visit all entries of a type by raising num from 0 until null comes back.
// Disabled entries are returned too, so callers that care must test the flag.
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
    if (!dev)
        return nullptr;
    struct pnp_resource *pnp_res;
    list_for_each_entry(pnp_res, &dev->resources, list) {
        // num drops only when the type matches, because && skips its right side otherwise. With
        // the list io, irq, io and num 1, the first io lowers num to 0, the irq leaves it alone
        // and the second io is returned. type must hold bare type bits, since an extra flag would
        // make the comparison fail.
        if ((pnp_res->res.flags & IORESOURCE_TYPE_BITS) == type && num-- == 0)
            return &pnp_res->res;
    }
    return nullptr;
}

void pnp_free_resources(struct pnp_dev *dev)
{
    struct pnp_resource *pnp_res, *tmp;
    // The safe iterator keeps the next entry in tmp, since pnp_res is freed inside the loop. The
    // list ends up empty but usable, so resources can be added again.
    list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
        list_del(&pnp_res->list);
        kfree(pnp_res);
    }
}

void pnp_clean_resource_table(struct pnp_dev *dev)
{
    struct pnp_resource *pnp_res, *tmp;
    list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list) {
        // Entries without the AUTO flag stay on the list in their old order.
        if (pnp_res->res.flags & IORESOURCE_AUTO) {
            list_del(&pnp_res->list);
            kfree(pnp_res);
        }
    }
}

// Links the option before its union is filled, so the caller must complete the member that belongs
// to type. option_flags is 0 for an independent option, or the value from pnp_new_dependent_set
// for one in a set.
static struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type,
                                           unsigned int option_flags)
{
    auto *option = (struct pnp_option *)kzalloc(sizeof(struct pnp_option), GFP_KERNEL);
    if (!option)
        return nullptr;
    option->flags = option_flags;
    option->type = type;
    list_add_tail(&option->list, &dev->options);
    return option;
}

int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags,
                              struct pnp_irq_map *map, unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, IORESOURCE_IRQ, option_flags);
    if (!option)
        return -ENOMEM;
    // The map is copied, so the caller's may be a temporary.
    option->u.irq.map = *map;
    option->u.irq.flags = flags;
    // Keep PCI devices off the IRQs that ISA devices may need.
    for (int i = 0; i < 16; i++) {
        // Only IRQs 0 to 15 are considered; higher bits stay in the stored map but are not
        // penalized.
        if (test_bit(i, map->bits))
            pcibios_penalize_isa_irq(i, 0);
    }
    return 0;
}

int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags,
                              unsigned char map, unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, IORESOURCE_DMA, option_flags);
    if (!option)
        return -ENOMEM;
    // One bit per channel: 0x0a offers channels 1 and 3.
    option->u.dma.map = map;
    option->u.dma.flags = flags;
    return 0;
}

static int register_range(struct pnp_dev *dev, unsigned long type, unsigned int option_flags,
                          resource_size_t min, resource_size_t max, resource_size_t align,
                          resource_size_t size, unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, type, option_flags);
    if (!option)
        return -ENOMEM;
    // Ports and memory share one layout.
    struct pnp_port *r = &option->u.port;
    r->min = min;
    r->max = max;
    r->align = align;
    r->size = size;
    r->flags = flags;
    return 0;
}

int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags,
                               resource_size_t min, resource_size_t max,
                               resource_size_t align, resource_size_t size, unsigned char flags)
{
    return register_range(dev, IORESOURCE_IO, option_flags, min, max, align, size, flags);
}

int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags,
                              resource_size_t min, resource_size_t max,
                              resource_size_t align, resource_size_t size, unsigned char flags)
{
    return register_range(dev, IORESOURCE_MEM, option_flags, min, max, align, size, flags);
}

void pnp_free_options(struct pnp_dev *dev)
{
    struct pnp_option *option, *tmp;
    list_for_each_entry_safe(option, tmp, &dev->options, list) {
        list_del(&option->list);
        kfree(option);
    }
}

// Returns 1 if some registered option allows the setting, otherwise 0. The option's flags are not
// looked at, so a match in any dependent set counts. size matters only for ranges; for IRQ and
// DMA, start is the number itself.
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start,
                        resource_size_t size)
{
    struct pnp_option *option;
    list_for_each_entry(option, &dev->options, list) {
        if (option->type != (unsigned long)type)
            continue;
        switch (option->type) {
        case IORESOURCE_IO:
        case IORESOURCE_MEM:
            // The start must equal min and the size must be the same; max and align play no part.
            // For an option 0x220-0x280 of size 16, start 0x220 matches and 0x240 does not.
            if (option->u.port.min == start && option->u.port.size == size)
                return 1;
            break;
        case IORESOURCE_IRQ:
            // The bound is tested first, so a large start is never used as a bit index.
            if (start < PNP_IRQ_NR && test_bit((long)start, option->u.irq.map.bits))
                return 1;
            break;
        case IORESOURCE_DMA:
            // The bound also keeps the shift within the eight channels. With map 0x0a, channel 3
            // tests 8 and matches, while channel 2 tests 4 and does not.
            if (start < 8 && (option->u.dma.map & (1 << start)))
                return 1;
            break;
        }
    }
    return 0;
}

} // extern "C"

// register_range and pnp_possible_config go through u.port for memory options too, so the build
// stops if flags sits at different offsets in the two structs.
static_assert(offsetof(struct pnp_port, flags) == offsetof(struct pnp_mem, flags),
              "ports and memory share the range layout");
