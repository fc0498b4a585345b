// The interrupt routers of the makers QEMU does not emulate, against a
// router function of our own: each link set and read back, the register
// and bits it lands in, every other byte left as it was, and links the
// router does not have refused without a write.
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>

namespace {

struct fake_router {
    u8 cfg[256];
    int writes;
};

fake_router fr;

int fr_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
    if (where < 0 || where + size > 256) {
        *val = ~0u;
        return PCIBIOS_BAD_REGISTER_NUMBER;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)fr.cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int fr_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
    fr.writes++;
    if (where < 0 || where + size > 256)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    for (int i = 0; i < size; i++)
        fr.cfg[where + i] = (u8)(val >> (8 * i));
    return 0;
}

struct pci_ops fr_ops = { .read = fr_read, .write = fr_write };
struct pci_bus fr_bus;
struct pci_dev fr_dev;

u8 pattern(int i)
{
    return (u8)(i * 37 + 0x5a);
}

void reset_router(u16 vendor, u16 device)
{
    for (int i = 0; i < 256; i++)
        fr.cfg[i] = pattern(i);
    fr.writes = 0;
    fr_bus.ops = &fr_ops;
    fr_dev.bus = &fr_bus;
    fr_dev.devfn = PCI_DEVFN(7, 0);
    fr_dev.vendor = vendor;
    fr_dev.device = device;
    fr_dev.dev.init_name = "fake-router";
}

// The router that the table's handler for vendor makes of device.
bool probe(struct irq_router *r, u16 vendor, u16 table_device)
{
    *r = {};
    for (const struct irq_router_handler *h = pirq_routers; h->vendor; h++) {
        if (h->vendor == vendor)
            return h->probe(r, &fr_dev, table_device);
    }
    return false;
}

struct link_case {
    u16 vendor, device;
    int pirq, irq;
    u8 reg, mask, bits;     // where the set lands: bits under mask of reg
};

const link_case link_cases[] = {
    // ALi: nybble link - 1 at 0x48, holding the interrupt's code.
    { PCI_VENDOR_ID_AL, 0x1533, 1, 9, 0x48, 0x0f, 0x01 },
    { PCI_VENDOR_ID_AL, 0x1533, 2, 11, 0x48, 0xf0, 0x90 },
    { PCI_VENDOR_ID_AL, 0x1563, 5, 3, 0x4a, 0x0f, 0x02 },
    { PCI_VENDOR_ID_AL, 0x1563, 16, 15, 0x4f, 0xf0, 0xf0 },
    { PCI_VENDOR_ID_AL, 0x1533, 8, 1, 0x4b, 0xf0, 0x80 },
    // ITE: links 1-4 in nybbles 1, 0, 2, 3 at 0x43.
    { PCI_VENDOR_ID_ITE, 0xe886, 1, 10, 0x43, 0xf0, 0xa0 },
    { PCI_VENDOR_ID_ITE, 0xe886, 2, 5, 0x43, 0x0f, 0x05 },
    { PCI_VENDOR_ID_ITE, 0xe886, 3, 11, 0x44, 0x0f, 0x0b },
    { PCI_VENDOR_ID_ITE, 0xe886, 4, 12, 0x44, 0xf0, 0xc0 },
    // VIA: nybble link at 0x55, link 4 in nybble 5.
    { PCI_VENDOR_ID_VIA, 0x0686, 1, 9, 0x55, 0xf0, 0x90 },
    { PCI_VENDOR_ID_VIA, 0x3227, 2, 10, 0x56, 0x0f, 0x0a },
    { PCI_VENDOR_ID_VIA, 0x8231, 3, 11, 0x56, 0xf0, 0xb0 },
    { PCI_VENDOR_ID_VIA, 0x0596, 4, 5, 0x57, 0xf0, 0x50 },
    // VIA 586: links 1-5 in nybbles 3, 2, 5, 1, 1 at 0x55.
    { PCI_VENDOR_ID_VIA, 0x0586, 1, 9, 0x56, 0xf0, 0x90 },
    { PCI_VENDOR_ID_VIA, 0x0586, 2, 10, 0x56, 0x0f, 0x0a },
    { PCI_VENDOR_ID_VIA, 0x0586, 3, 11, 0x57, 0xf0, 0xb0 },
    { PCI_VENDOR_ID_VIA, 0x0586, 4, 12, 0x55, 0xf0, 0xc0 },
    { PCI_VENDOR_ID_VIA, 0x0586, 5, 3, 0x55, 0xf0, 0x30 },
    // OPTi: nybble link >> 4 at 0xb8.
    { PCI_VENDOR_ID_OPTI, 0xc700, 0x02, 9, 0xb8, 0x0f, 0x09 },
    { PCI_VENDOR_ID_OPTI, 0xc700, 0x12, 10, 0xb8, 0xf0, 0xa0 },
    { PCI_VENDOR_ID_OPTI, 0xc700, 0x22, 11, 0xb9, 0x0f, 0x0b },
    { PCI_VENDOR_ID_OPTI, 0xc700, 0x32, 15, 0xb9, 0xf0, 0xf0 },
    // SiS: links 1-4 are registers 0x41-0x44, others their own register;
    // bit 7 off, bits 4-6 kept.
    { PCI_VENDOR_ID_SI, 0x0008, 1, 9, 0x41, 0x8f, 0x09 },
    { PCI_VENDOR_ID_SI, 0x0008, 4, 15, 0x44, 0x8f, 0x0f },
    { PCI_VENDOR_ID_SI, 0x0008, 0x62, 11, 0x62, 0x8f, 0x0b },
    { PCI_VENDOR_ID_SI, 0x0008, 2, 0, 0x42, 0x8f, 0x80 },
    // Cyrix: nybble (link - 1) ^ 1 at 0x5c.
    { PCI_VENDOR_ID_CYRIX, 0x0002, 1, 9, 0x5c, 0xf0, 0x90 },
    { PCI_VENDOR_ID_CYRIX, 0x0002, 2, 10, 0x5c, 0x0f, 0x0a },
    { PCI_VENDOR_ID_CYRIX, 0x0002, 3, 11, 0x5d, 0xf0, 0xb0 },
    { PCI_VENDOR_ID_CYRIX, 0x0002, 4, 12, 0x5d, 0x0f, 0x0c },
    // VLSI: links 1-8, nybble link - 1 at 0x74.
    { PCI_VENDOR_ID_VLSI, 0x0102, 1, 9, 0x74, 0x0f, 0x09 },
    { PCI_VENDOR_ID_VLSI, 0x0102, 8, 11, 0x77, 0xf0, 0xb0 },
    // AMD: links 1-4, nybble link - 1 at 0x56.
    { PCI_VENDOR_ID_AMD, 0x740b, 1, 9, 0x56, 0x0f, 0x09 },
    { PCI_VENDOR_ID_AMD, 0x7413, 2, 10, 0x56, 0xf0, 0xa0 },
    { PCI_VENDOR_ID_AMD, 0x7443, 4, 11, 0x57, 0xf0, 0xb0 },
};

} // namespace

KTEST(pci_router, links_land_in_their_bits_and_read_back)
{
    for (const link_case &c : link_cases) {
        reset_router(c.vendor, c.device);
        struct irq_router r;
        KASSERT(probe(&r, c.vendor, c.device), "%04x:%04x", c.vendor, c.device);
        KEXPECT_EQ(r.set(&fr_dev, &fr_dev, c.pirq, c.irq), 1, "%s link %#x irq %d", r.name,
                   c.pirq, c.irq);
        for (int i = 0; i < 256; i++) {
            u8 want = i == c.reg ? (u8)((pattern(i) & ~c.mask) | c.bits) : pattern(i);
            KEXPECT_EQ(fr.cfg[i], want, "%s link %#x irq %d: register %#x", r.name, c.pirq,
                       c.irq, i);
        }
        KEXPECT_EQ(r.get(&fr_dev, &fr_dev, c.pirq), c.irq, "%s link %#x", r.name, c.pirq);
    }
}

KTEST(pci_router, links_a_router_lacks_are_refused_without_a_write)
{
    struct {
        u16 vendor, device;
        int pirq, irq;
        int set_result;     // what set returns; no write either way
    } cases[] = {
        { PCI_VENDOR_ID_AL, 0x1533, 17, 9, 0 },
        { PCI_VENDOR_ID_AL, 0x1533, 0, 9, 0 },
        // Interrupts without a code in the ALi register.
        { PCI_VENDOR_ID_AL, 0x1533, 1, 2, 0 },
        { PCI_VENDOR_ID_AL, 0x1533, 1, 13, 0 },
        { PCI_VENDOR_ID_AL, 0x1533, 1, 16, 0 },
        { PCI_VENDOR_ID_ITE, 0xe886, 5, 9, 0 },
        { PCI_VENDOR_ID_VIA, 0x0586, 6, 9, 0 },
        { PCI_VENDOR_ID_VLSI, 0x0102, 9, 9, 0 },
        { PCI_VENDOR_ID_VLSI, 0x0102, 0x59, 9, 0 },
        // AMD: other links read as none and take nothing, but succeed.
        { PCI_VENDOR_ID_AMD, 0x740b, 5, 9, 1 },
        // No nybble holds an interrupt above 15.
        { PCI_VENDOR_ID_VIA, 0x0686, 1, 16, 0 },
        { PCI_VENDOR_ID_SI, 0x0008, 1, 24, 0 },
    };
    for (auto &c : cases) {
        reset_router(c.vendor, c.device);
        struct irq_router r;
        KASSERT(probe(&r, c.vendor, c.device));
        KEXPECT_EQ(r.set(&fr_dev, &fr_dev, c.pirq, c.irq), c.set_result, "%s link %#x irq %d",
                   r.name, c.pirq, c.irq);
        KEXPECT_EQ(fr.writes, 0, "%s link %#x irq %d", r.name, c.pirq, c.irq);
        if (c.irq < 16 && c.pirq != 1)
            KEXPECT_EQ(r.get(&fr_dev, &fr_dev, c.pirq), 0, "%s link %#x", r.name, c.pirq);
    }
}

KTEST(pci_router, probes_know_their_ids_in_maker_order)
{
    static const u16 order[] = {
        PCI_VENDOR_ID_INTEL, PCI_VENDOR_ID_AL,   PCI_VENDOR_ID_ITE,
        PCI_VENDOR_ID_VIA,   PCI_VENDOR_ID_OPTI, PCI_VENDOR_ID_SI,
        PCI_VENDOR_ID_CYRIX, PCI_VENDOR_ID_VLSI, PCI_VENDOR_ID_SERVERWORKS,
        PCI_VENDOR_ID_AMD,   PCI_VENDOR_ID_PICOPOWER, 0,
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(order); i++)
        KEXPECT_EQ(pirq_routers[i].vendor, order[i], "handler %u", i);

    struct {
        u16 vendor, device;
        const char *name;       // nullptr: refused
    } cases[] = {
        { PCI_VENDOR_ID_AL, 0x1533, "ALI" },
        { PCI_VENDOR_ID_AL, 0x1543, nullptr },
        { PCI_VENDOR_ID_ITE, 0xe886, "ITE" },
        { PCI_VENDOR_ID_VIA, 0x3147, "VIA" },
        { PCI_VENDOR_ID_VIA, 0x3149, nullptr },
        { PCI_VENDOR_ID_OPTI, 0xc700, "OPTI" },
        { PCI_VENDOR_ID_SI, 0x0008, "SIS" },
        { PCI_VENDOR_ID_SI, 0x0018, nullptr },
        { PCI_VENDOR_ID_CYRIX, 0x0002, "NatSemi" },
        { PCI_VENDOR_ID_VLSI, 0x0102, "VLSI 82C534" },
        { PCI_VENDOR_ID_SERVERWORKS, 0x0200, "ServerWorks" },
        { PCI_VENDOR_ID_SERVERWORKS, 0x0201, "ServerWorks" },
        { PCI_VENDOR_ID_SERVERWORKS, 0x0203, nullptr },
        { PCI_VENDOR_ID_AMD, 0x740b, "AMD756" },
        { PCI_VENDOR_ID_AMD, 0x7413, "AMD766" },
        { PCI_VENDOR_ID_AMD, 0x7443, "AMD768" },
        { PCI_VENDOR_ID_AMD, 0x7440, nullptr },
        { PCI_VENDOR_ID_PICOPOWER, 0x0002, "PicoPower PT86C523" },
        { PCI_VENDOR_ID_PICOPOWER, 0x8002, "PicoPower PT86C523 rev. BB+" },
        { PCI_VENDOR_ID_PICOPOWER, 0x0001, nullptr },
    };
    for (auto &c : cases) {
        reset_router(c.vendor, c.device);
        struct irq_router r;
        bool ok = probe(&r, c.vendor, c.device);
        KEXPECT_EQ(ok, c.name != nullptr, "%04x:%04x", c.vendor, c.device);
        if (ok && c.name) {
            KEXPECT(!strcmp(r.name, c.name), "%04x:%04x named %s", c.vendor, c.device, r.name);
            KEXPECT(r.get && r.set, "%04x:%04x", c.vendor, c.device);
        }
    }
}

// Tables that name the 586 on a later VIA router mean the router itself:
// its links sit where the later layout puts them.
KTEST(pci_router, via_586_in_the_table_of_a_later_router)
{
    struct {
        u16 router;
        u8 reg, mask;       // where link 1 lands
    } cases[] = {
        { 0x0586, 0x56, 0xf0 },
        { 0x0686, 0x55, 0xf0 },
        { 0x3177, 0x55, 0xf0 },
        { 0x3227, 0x55, 0xf0 },
    };
    for (auto &c : cases) {
        reset_router(PCI_VENDOR_ID_VIA, c.router);
        struct irq_router r;
        KASSERT(probe(&r, PCI_VENDOR_ID_VIA, 0x0586));
        KEXPECT_EQ(r.set(&fr_dev, &fr_dev, 1, 9), 1);
        KEXPECT_EQ(fr.cfg[c.reg] & c.mask, 0x90 & c.mask, "router %04x", c.router);
    }
}
