#pragma once
// The firmware's table of PCI interrupt wiring ("$PIR") and the pure parts
// of routing with it: the table check, the slot search and the choice of
// an ISA interrupt by penalty. Shared by the router code and host tests.
#include <tovra/types.h>

extern "C" {

struct irq_info {
    u8 bus;
    u8 devfn;                   // only the device number counts
    struct {
        u8 link;                // 0 not wired; 0xF0-0xFF hard-wired to link & 0xF
        u16 bitmap;             // the ISA interrupts the link can take
    } __attribute__((packed)) irq[4];
    u8 slot;
    u8 rfu;
} __attribute__((packed));
static_assert(sizeof(struct irq_info) == 16);

struct irq_routing_table {
    u32 signature;              // "$PIR"
    u16 version;                // 0x0100
    u16 size;                   // whole table, a multiple of 16, at least 32
    u8 rtr_bus;
    u8 rtr_devfn;
    u16 exclusive_irqs;         // ISA interrupts kept for PCI
    u16 rtr_vendor;
    u16 rtr_device;
    u32 miniport_data;
    u8 rfu[11];
    u8 checksum;                // all bytes sum to 0
    struct irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(struct irq_routing_table) == 32);

}

namespace pirq_detail {

constexpr u32 PIRQ_SIGNATURE = '$' | 'P' << 8 | 'I' << 16 | 'R' << 24;
constexpr u16 PIRQ_VERSION = 0x0100;

// A table at p with avail readable bytes: signature, version, a size that
// is a multiple of 16, at least 32 and within avail, and a zero sum.
inline bool table_valid(const u8 *p, unsigned long avail)
{
    if (avail < sizeof(struct irq_routing_table))
        return false;
    auto *rt = reinterpret_cast<const struct irq_routing_table *>(p);
    if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION)
        return false;
    if (rt->size % 16 || rt->size < sizeof(struct irq_routing_table) || rt->size > avail)
        return false;
    u8 sum = 0;
    for (unsigned int i = 0; i < rt->size; i++)
        sum = (u8)(sum + p[i]);
    return sum == 0;
}

inline unsigned int table_slots(const struct irq_routing_table *rt)
{
    return (rt->size - sizeof(struct irq_routing_table)) / sizeof(struct irq_info);
}

// The entry of a device by bus and device number, or nullptr.
inline const struct irq_info *find_slot(const struct irq_routing_table *rt, u8 bus, u8 devfn)
{
    for (unsigned int i = 0; i < table_slots(rt); i++) {
        const struct irq_info *info = &rt->slots[i];
        if (info->bus == bus && (info->devfn >> 3) == (devfn >> 3))
            return info;
    }
    return nullptr;
}

// A link wired to one interrupt whatever the router says.
inline bool link_hardwired(u8 link)
{
    return (link & 0xf0) == 0xf0;
}

// Among the interrupts of mask, in ascending order, each that costs less
// than the choice so far (starting from IRQ 0's cost) and that can_use
// allows. 0 when none does.
template <class CanUse>
unsigned int choose_irq(const int penalty[16], u16 mask, CanUse can_use)
{
    unsigned int newirq = 0;
    for (unsigned int i = 0; i < 16; i++) {
        if (!(mask & (1u << i)))
            continue;
        if (penalty[i] < penalty[newirq] && can_use(i))
            newirq = i;
    }
    return newirq;
}

// The PIIX and ICH routers' device IDs (vendor 0x8086).
inline bool intel_router_id(u16 device)
{
    static constexpr u16 ids[] = {
        0x122e, 0x1234, 0x1d40, 0x1d41, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480,
        0x248c, 0x24c0, 0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8, 0x27b9,
        0x27bc, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2910, 0x2912, 0x2913,
        0x2914, 0x2917, 0x2919, 0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000, 0x7110,
        0x7198,
    };
    for (u16 id : ids) {
        if (id == device)
            return true;
    }
    return (device >= 0x1c41 && device <= 0x1c5f) || (device >= 0x1e40 && device <= 0x1e5f) ||
           (device >= 0x2310 && device <= 0x231f) || (device >= 0x3b00 && device <= 0x3b1f);
}

}
