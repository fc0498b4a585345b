// A PnP BIOS device node's resource data: the allocated resources, the
// options and the compatible IDs read from it, and the device's resources
// written back over its allocated-resource items.
#include "pnpbios.h"
#include "../base.h"
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <x86/pci_x86.h>

namespace {

struct item {
    unsigned int tag;           // small items by name, large by the whole byte
    unsigned int len;
    u8 *data;
    u8 *next;
};

// The item at p, which must lie wholly before end.
bool read_item(u8 *p, const u8 *end, item *it)
{
    if (p >= end)
        return false;
    if (p[0] & 0x80) {
        if (end - p < 3)
            return false;
        it->tag = p[0];
        it->len = (unsigned int)(p[1] | p[2] << 8);
        it->data = p + 3;
    } else {
        it->tag = (p[0] >> 3) & 0x0f;
        it->len = p[0] & 0x07;
        it->data = p + 1;
    }
    if ((unsigned long)(end - it->data) < it->len)
        return false;
    it->next = it->data + it->len;
    return true;
}

void unknown(struct pnp_dev *dev, const item &it)
{
    dev_err(&dev->dev, "unknown tag %#x length %d\n", it.tag, it.len);
}

void no_end_tag(struct pnp_dev *dev)
{
    dev_err(&dev->dev, "no end tag in resource structure\n");
}

int highest_bit(unsigned int mask)
{
    int bit = -1;
    for (int i = 0; i < 16; i++) {
        if (mask & (1u << i))
            bit = i;
    }
    return bit;
}

void add_irq(struct pnp_dev *dev, int irq)
{
    if (irq < 0) {
        pnp_add_irq_resource(dev, -1, IORESOURCE_DISABLED);
        return;
    }
    pcibios_penalize_isa_irq(irq, 1);
    pnp_add_irq_resource(dev, irq, 0);
}

void add_dma(struct pnp_dev *dev, int dma)
{
    pnp_add_dma_resource(dev, dma, dma < 0 ? IORESOURCE_DISABLED : 0);
}

void add_port(struct pnp_dev *dev, u64 start, s64 len)
{
    u64 end = start + (u64)len - 1;
    int flags = len <= 0 || end >= 0x10003 ? IORESOURCE_DISABLED : 0;
    pnp_add_io_resource(dev, start, end, flags);
}

void add_mem(struct pnp_dev *dev, u64 start, s64 len)
{
    u64 end = start + (u64)len - 1;
    pnp_add_mem_resource(dev, start, end, len <= 0 ? IORESOURCE_DISABLED : 0);
}

u8 *parse_allocated(u8 *p, const u8 *end, struct pnp_dev *dev)
{
    pnp_free_resources(dev);
    item it;
    for (; read_item(p, end, &it); p = it.next) {
        const u8 *d = it.data;
        switch (it.tag) {
        case PNP_ITEM_MEM24:
            if (it.len != 9)
                break;
            add_mem(dev, (u64)get_unaligned_le16(d + 1) << 8,
                    (s64)get_unaligned_le16(d + 7) << 8);
            continue;
        case PNP_ITEM_MEM32:
            if (it.len != 17)
                break;
            add_mem(dev, get_unaligned_le32(d + 1), (s32)get_unaligned_le32(d + 13));
            continue;
        case PNP_ITEM_FIXEDMEM32:
            if (it.len != 9)
                break;
            add_mem(dev, get_unaligned_le32(d + 1), (s32)get_unaligned_le32(d + 5));
            continue;
        case PNP_ITEM_IRQ:
            if (it.len < 2 || it.len > 3)
                break;
            add_irq(dev, highest_bit(get_unaligned_le16(d)));
            continue;
        case PNP_ITEM_DMA:
            if (it.len != 2)
                break;
            add_dma(dev, highest_bit(d[0]));
            continue;
        case PNP_ITEM_IOPORT:
            if (it.len != 7)
                break;
            add_port(dev, get_unaligned_le16(d + 1), d[6]);
            continue;
        case PNP_ITEM_FIXEDIO:
            if (it.len != 3)
                break;
            add_port(dev, get_unaligned_le16(d), d[2]);
            continue;
        case PNP_ITEM_ANSISTR:
        case PNP_ITEM_VENDOR:
        case PNP_ITEM_VENDOR_LARGE:
            continue;
        case PNP_ITEM_END:
            return it.next;
        }
        unknown(dev, it);
    }
    no_end_tag(dev);
    return nullptr;
}

u8 *parse_options(u8 *p, const u8 *end, struct pnp_dev *dev)
{
    unsigned int option_flags = 0;
    item it;
    for (; read_item(p, end, &it); p = it.next) {
        if (it.tag == PNP_ITEM_END)
            return it.next;
        if (it.tag == PNP_ITEM_VENDOR || it.tag == PNP_ITEM_VENDOR_LARGE)
            continue;
        if (pnp_parse_option_item(dev, &option_flags, it.tag, it.data, it.len, 0x01))
            unknown(dev, it);
    }
    no_end_tag(dev);
    return nullptr;
}

u8 *parse_compatible_ids(u8 *p, const u8 *end, struct pnp_dev *dev)
{
    item it;
    for (; read_item(p, end, &it); p = it.next) {
        switch (it.tag) {
        case PNP_ITEM_ANSISTR: {
            unsigned int n = it.len >= PNP_NAME_LEN ? PNP_NAME_LEN - 2 : it.len;
            memcpy(dev->name, it.data, n);
            dev->name[n] = 0;
            continue;
        }
        case PNP_ITEM_COMPATID: {
            if (it.len != 4)
                break;
            char id[PNP_ID_LEN];
            pnp_eisa_id_to_string(get_unaligned_le32(it.data) & PNP_EISA_ID_MASK, id);
            pnp_add_id(dev, id);
            continue;
        }
        case PNP_ITEM_END:
            return it.next;
        }
        unknown(dev, it);
    }
    no_end_tag(dev);
    return nullptr;
}

} // namespace

extern "C" {

int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    u8 *p = node->data;
    const u8 *end = (const u8 *)node + node->size;
    p = parse_allocated(p, end, dev);
    if (!p)
        return -EIO;
    p = parse_options(p, end, dev);
    if (!p)
        return -EIO;
    p = parse_compatible_ids(p, end, dev);
    if (!p)
        return -EIO;
    return 0;
}

int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    return parse_allocated(node->data, (const u8 *)node + node->size, dev) ? 0 : -EIO;
}

int pnpbios_zero_allocated_stream(struct pnp_bios_node *node)
{
    u8 *p = node->data;
    const u8 *end = (const u8 *)node + node->size;
    item it;
    for (; read_item(p, end, &it); p = it.next) {
        if (it.tag == PNP_ITEM_END)
            return 0;
        memset(it.data, 0, it.len);
    }
    return -EINVAL;
}

int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    u8 *p = node->data;
    const u8 *end = (const u8 *)node + node->size;
    unsigned int port = 0, irq = 0, dma = 0, mem = 0;
    auto usable = [](struct resource *res) {
        return res && !(res->flags & IORESOURCE_DISABLED);
    };
    item it;
    for (; read_item(p, end, &it); p = it.next) {
        u8 *d = it.data;
        switch (it.tag) {
        case PNP_ITEM_MEM24: {
            if (it.len != 9)
                break;
            struct resource *res = pnp_get_resource(dev, IORESOURCE_MEM, mem++);
            u32 base = usable(res) ? (u32)(res->start >> 8) : 0;
            u32 len = usable(res) ? (u32)(resource_size(res) >> 8) : 0;
            put_unaligned_le16((u16)base, d + 1);
            put_unaligned_le16((u16)base, d + 3);
            put_unaligned_le16((u16)len, d + 7);
            continue;
        }
        case PNP_ITEM_MEM32:
        case PNP_ITEM_FIXEDMEM32: {
            bool fixed = it.tag == PNP_ITEM_FIXEDMEM32;
            if (it.len != (fixed ? 9u : 17u))
                break;
            struct resource *res = pnp_get_resource(dev, IORESOURCE_MEM, mem++);
            u32 base = usable(res) ? (u32)res->start : 0;
            u32 len = usable(res) ? (u32)resource_size(res) : 0;
            put_unaligned_le32(base, d + 1);
            if (fixed) {
                put_unaligned_le32(len, d + 5);
            } else {
                put_unaligned_le32(base, d + 5);
                put_unaligned_le32(len, d + 13);
            }
            continue;
        }
        case PNP_ITEM_IRQ: {
            if (it.len < 2 || it.len > 3)
                break;
            struct resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, irq++);
            u32 mask = usable(res) && res->start < 16 ? 1u << res->start : 0;
            put_unaligned_le16((u16)mask, d);
            continue;
        }
        case PNP_ITEM_DMA: {
            if (it.len != 2)
                break;
            struct resource *res = pnp_get_resource(dev, IORESOURCE_DMA, dma++);
            d[0] = usable(res) && res->start < 8 ? (u8)(1u << res->start) : 0;
            continue;
        }
        case PNP_ITEM_IOPORT:
        case PNP_ITEM_FIXEDIO: {
            bool fixed = it.tag == PNP_ITEM_FIXEDIO;
            if (it.len != (fixed ? 3u : 7u))
                break;
            struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, port++);
            u32 base = usable(res) ? (u32)res->start : 0;
            u8 len = usable(res) ? (u8)resource_size(res) : 0;
            if (fixed) {
                put_unaligned_le16((u16)base, d);
                d[2] = len;
            } else {
                put_unaligned_le16((u16)base, d + 1);
                put_unaligned_le16((u16)base, d + 3);
                d[6] = len;
            }
            continue;
        }
        case PNP_ITEM_VENDOR:
        case PNP_ITEM_VENDOR_LARGE:
            continue;
        case PNP_ITEM_END:
            return 0;
        }
        unknown(dev, it);
    }
    no_end_tag(dev);
    return -EINVAL;
}

} // extern "C"
