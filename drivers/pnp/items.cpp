// The option items of the plug-and-play resource data stream, shared by
// the protocols that read it from firmware memory and from ISA cards.
#include "base.h"
#include <tovra/printk.h>
#include <tovra/unaligned.h>

namespace {

// Values in an item are packed, so one can start at an odd offset such as data + 1. Both helpers
// read little-endian bytes without relying on alignment.
u16 w16(const u8 *p)
{
    return get_unaligned_le16(p);
}

u32 w32(const u8 *p)
{
    return get_unaligned_le32(p);
}

} // namespace

// Returns 0 for a consumed item, -1 when the size does not fit the type, before anything is
// registered, and 1 for a type that is not an option. *option_flags carries state between calls: a
// start item sets it, an end item clears it, and each option in between is registered with it.
extern "C" int pnp_parse_option_item(struct pnp_dev *dev, unsigned int *option_flags,
                                     unsigned int type, const u8 *data, unsigned int size,
                                     unsigned int io_decode_mask)
{
    switch (type) {
    case PNP_ITEM_IRQ: {
        if (size < 2 || size > 3)
            return -1;
        struct pnp_irq_map map = {};
        // Only the first word is filled, so lines from 16 up stay clear: 0x0028 offers IRQ 3 and
        // 5.
        map.bits[0] = w16(data);
        pnp_register_irq_resource(dev, *option_flags, &map,
                                  size == 3 ? data[2] : IORESOURCE_IRQ_HIGHEDGE);
        return 0;
    }
    case PNP_ITEM_DMA:
        if (size != 2)
            return -1;
        pnp_register_dma_resource(dev, *option_flags, data[0], data[1]);
        return 0;
    case PNP_ITEM_STARTDEP: {
        if (size > 1)
            return -1;
        // The priority byte is optional; an empty start item counts as acceptable.
        int priority = size ? data[0] : PNP_RES_PRIORITY_ACCEPTABLE;
        if (priority > PNP_RES_PRIORITY_FUNCTIONAL) {
            dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d", priority,
                     PNP_RES_PRIORITY_INVALID);
            priority = PNP_RES_PRIORITY_INVALID;
        }
        *option_flags = pnp_new_dependent_set(dev, priority);
        return 0;
    }
    case PNP_ITEM_ENDDEP:
        if (size)
            return -1;
        *option_flags = 0;
        return 0;
    case PNP_ITEM_IOPORT:
        if (size != 7)
            return -1;
        // The caller's mask selects which bits of the first byte mean 16-bit decoding.
        pnp_register_port_resource(dev, *option_flags, w16(data + 1), w16(data + 3), data[5],
                                   data[6],
                                   (data[0] & io_decode_mask) ? IORESOURCE_IO_16BIT_ADDR : 0);
        return 0;
    case PNP_ITEM_FIXEDIO: {
        if (size != 3)
            return -1;
        u16 base = w16(data);
        // Minimum equals maximum and the step is zero, which leaves pnp_assign_range a single
        // candidate.
        pnp_register_port_resource(dev, *option_flags, base, base, 0, data[2],
                                   IORESOURCE_IO_FIXED);
        return 0;
    }
    case PNP_ITEM_MEM24:
        if (size != 9)
            return -1;
        // Addresses and length count 256-byte units, while the alignment is passed on unshifted:
        // 0x0d00 becomes address 0xd0000.
        pnp_register_mem_resource(dev, *option_flags, (resource_size_t)w16(data + 1) << 8,
                                  (resource_size_t)w16(data + 3) << 8, w16(data + 5),
                                  (resource_size_t)w16(data + 7) << 8, data[0]);
        return 0;
    case PNP_ITEM_MEM32:
        if (size != 17)
            return -1;
        pnp_register_mem_resource(dev, *option_flags, w32(data + 1), w32(data + 5),
                                  w32(data + 9), w32(data + 13), data[0]);
        return 0;
    case PNP_ITEM_FIXEDMEM32: {
        if (size != 9)
            return -1;
        u32 base = w32(data + 1);
        pnp_register_mem_resource(dev, *option_flags, base, base, 0, w32(data + 5), data[0]);
        return 0;
    }
    default:
        return 1;
    }
}
