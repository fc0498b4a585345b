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

// The link and the interrupts it can take of a slot's pin (1-4 for INTA to
// INTD). A pin register holding anything else names none of the four
// records, and is not looked up beyond them.
inline bool slot_pin_link(const struct irq_info *info, u8 pin, u8 *link, u16 *bitmap)
{
    if (pin < 1 || pin > 4)
        return false;
    *link = info->irq[pin - 1].link;
    *bitmap = info->irq[pin - 1].bitmap;
    return true;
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

// Link registers kept two to a byte: nybble nr of the block at offset is
// in byte offset + nr / 2, the low half for even nr.
constexpr unsigned int nybble_reg(unsigned int offset, unsigned int nr)
{
    return offset + (nr >> 1);
}

constexpr unsigned int nybble_get(u8 x, unsigned int nr)
{
    return (nr & 1) ? x >> 4 : x & 0xf;
}

// Only the nybble changes, whatever val holds above its low four bits.
constexpr u8 nybble_put(u8 x, unsigned int nr, unsigned int val)
{
    unsigned int shift = (nr & 1) ? 4 : 0;
    return (u8)((x & ~(0xfu << shift)) | ((val & 0xf) << shift));
}

// ALi: the ISA interrupt of each register code, and the code of each
// interrupt (0: the interrupt cannot be routed).
constexpr u8 ali_code_irq[16] = { 0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15 };
constexpr u8 ali_irq_code[16] = { 0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15 };
// The nybble of each link of the ITE router and of the VIA 586.
constexpr u8 ite_link_nybble[4] = { 1, 0, 2, 3 };
constexpr u8 via586_link_nybble[5] = { 3, 2, 5, 1, 1 };

// SiS: links 1-4 stand for registers 0x41-0x44, the others name their
// register. Bit 7 of it turns the link off.
constexpr unsigned int sis_reg(int pirq)
{
    return (pirq >= 1 && pirq <= 4) ? (unsigned int)pirq + 0x40 : (unsigned int)pirq & 0xff;
}
constexpr u8 SIS_IRQ_DISABLE = 0x80;
constexpr u8 SIS_IRQ_MASK = 0x0f;

// PicoPower: the index of a link's byte behind port 0x24.
constexpr u8 picopower_index(int pirq)
{
    return (u8)(0x10 + (pirq - 1) / 2);
}

}
