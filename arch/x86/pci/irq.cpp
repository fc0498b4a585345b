// Legacy PCI interrupts without ACPI routing: the firmware's "$PIR" table,
// the chipset router that steers its links to ISA interrupts, the choice
// of an interrupt by penalty, and the IO-APIC routes of the MP table.
#include <x86/pci_x86.h>
#include <x86/pirq.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/io_apic.h>
#include <x86/mpspec.h>
#include <x86/x86_init.h>
#include <acpi/acpi.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/dmi.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>

using namespace pirq_detail;

extern "C" {

// Null when no table was found, and set back to null when the IO-APIC carries PCI interrupts.
// pcibios_lookup_irq gives up early in both cases.
struct irq_routing_table *pirq_table;
// Filled by pirq_find_router. Its get and set may be null: the default router has neither, and the
// BIOS router has only set.
struct irq_router pirq_router;
// Stays null when the BIOS does the routing or when no device exists at the place the table names.
struct pci_dev *pirq_router_dev;

// What using an ISA interrupt for PCI costs: the timer, keyboard and
// cascade never; the usual ISA lines and the IDE and FPU lines dearly.
int pirq_penalty[16] = {
    1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
    0, 0, 0, 0, 1000, 100000, 100000, 100000,
};

// These two flags are raised by the callbacks of pciirq_dmi_table and acted on in
// pcibios_lookup_irq.
int broken_hp_bios_irq9;
int acer_tm360_irqrouting;

int pirq_enable_irq(struct pci_dev *dev);
// A pointer, so that another way of routing can take the place of this one. The legacy way has no
// disable step, so the pointer below starts out null.
int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev);

// Whether the IO-APIC, from the MP table's entries, carries PCI interrupts.
static bool io_apic_assign_pci_irqs(void)
{
    return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs;
}

// ---- Level triggering in the ELCR ----

void eisa_set_level_irq(unsigned int irq)
{
    // Lines already handled, so the ports are touched at most once for each. PCI interrupts are
    // level-triggered and shared; on an edge-triggered line a second device's request could be
    // lost.
    static u16 eisa_irq_mask;
    if (irq >= 16)
        return;
    u16 mask = (u16)(1u << irq);
    if (eisa_irq_mask & mask)
        return;
    eisa_irq_mask |= mask;
    printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
    // Two 8-bit ports cover the 16 lines. IRQ 11 gives port 0x4d0 + 1 = 0x4d1 and bit 1 << 3 =
    // 0x08.
    u16 port = (u16)(0x4d0 + (irq >> 3));
    u8 val = inb(port);
    u8 bit = (u8)(1u << (irq & 7));
    if (!(val & bit))
        outb(val | bit, port);
}

// ---- Finding the table ----

static struct irq_routing_table *pirq_check_routing_table(u8 *addr, unsigned long avail)
{
    // avail is the distance from addr to the 1 MB mark, which lets the check refuse a table that
    // would run past the BIOS area.
    if (!table_valid(addr, avail))
        return nullptr;
    auto *rt = reinterpret_cast<struct irq_routing_table *>(addr);
    printk(KERN_DEBUG "PCI: Interrupt Routing Table found at 0x%lx\n", (unsigned long)__pa(rt));
    return rt;
}

static struct irq_routing_table *pirq_find_routing_table(void)
{
    // An address set beforehand is tried first, and only if it lies in the BIOS area. If no valid
    // table is there, the warning is printed and the full scan still takes place.
    if (pirq_table_addr) {
        if (pirq_table_addr >= 0xf0000 && pirq_table_addr < 0x100000) {
            struct irq_routing_table *rt = pirq_check_routing_table(
                static_cast<u8 *>(__va(pirq_table_addr)), 0x100000 - pirq_table_addr);
            if (rt)
                return rt;
        }
        printk(KERN_WARNING "PCI: PIRQ table NOT found at pirqaddr\n");
    }
    // The table starts on a 16-byte boundary, which leaves 4096 places to try. The first valid one
    // wins.
    for (unsigned long a = 0xf0000; a < 0x100000; a += 16) {
        struct irq_routing_table *rt =
            pirq_check_routing_table(static_cast<u8 *>(__va(a)), 0x100000 - a);
        if (rt)
            return rt;
    }
    return nullptr;
}

// Buses the table names that the scan from bus 0 did not reach are roots
// of their own.
static void __init pirq_peer_trick(void)
{
    u8 busmap[256] = {};
    struct irq_routing_table *rt = pirq_table;
    for (unsigned int i = 0; i < table_slots(rt); i++) {
        const struct irq_info *e = &rt->slots[i];
        busmap[e->bus] = 1;
    }
    // Bus 0 has been scanned already, and a bus that pci_find_bus knows was reached through a
    // bridge. If the table names 0, 1 and 2 and bus 1 is behind a bridge, only 2 is scanned. The
    // test is repeated for each number, so buses found by an earlier peer scan are skipped too.
    for (int i = 1; i < 256; i++) {
        if (!busmap[i] || pci_find_bus(0, i))
            continue;
        printk(KERN_INFO "PCI: Discovered primary peer bus %02x [IRQ]\n", i);
        pcibios_scan_root(i);
    }
    pcibios_last_bus = -1;
}

// ---- Routers ----

// PIIX and ICH: each link is a configuration byte of the router holding
// its ISA interrupt, or a value of 16 and up when it is off.
static int pirq_piix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    u8 x;
    pci_read_config_byte(router, pirq, &x);
    return (x < 16) ? x : 0;
}

static int pirq_piix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    // The link value is itself the register number: routing link 0x60 to IRQ 11 writes 0x0b at
    // offset 0x60.
    pci_write_config_byte(router, pirq, (u8)irq);
    return 1;
}

static int intel_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
    // The 440GX host bridge breaks steering through the PIIX4.
    struct pci_dev *gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a0, nullptr);
    if (!gx)
        gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a2, nullptr);
    // Only the presence of the bridge matters, so the reference that pci_get_device took is
    // dropped at once. Returning 0 leaves the router description untouched.
    if (gx) {
        pci_dev_put(gx);
        return 0;
    }
    if (!intel_router_id(device))
        return 0;
    r->name = "PIIX/ICH";
    r->get = pirq_piix_get;
    r->set = pirq_piix_set;
    return 1;
}

// The others keep their links in nybbles of configuration bytes.
static unsigned int read_config_nybble(struct pci_dev *router, unsigned int offset,
                                       unsigned int nr)
{
    u8 x;
    pci_read_config_byte(router, (int)nybble_reg(offset, nr), &x);
    return nybble_get(x, nr);
}

static void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr,
                                unsigned int val)
{
    // Read, change and write back, because the other nybble of the byte belongs to a different
    // link and must survive.
    int reg = (int)nybble_reg(offset, nr);
    u8 x;
    pci_read_config_byte(router, reg, &x);
    pci_write_config_byte(router, reg, nybble_put(x, nr, val));
}

// A link beyond those a router has comes from a faulty table: it is told
// once per router and never reaches the registers.
static bool link_in_range(int pirq, int max, bool *told, const char *router)
{
    // Links count from 1 and max is included, since the callers go on to use pirq - 1 as an index.
    // The get and set of one router share a flag, so the warning appears once for both.
    if (pirq >= 1 && pirq <= max)
        return true;
    if (!*told) {
        *told = true;
        printk(KERN_WARNING "PCI: %s router has no link %d\n", router, pirq);
    }
    return false;
}

// ISA interrupts only: a nybble holds nothing higher.
static bool isa_irq(int irq)
{
    return irq >= 0 && irq < 16;
}

static bool ali_told;

static int pirq_ali_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    if (!link_in_range(pirq, 16, &ali_told, "ALI"))
        return 0;
    // The nybble holds a code of the chip, not an IRQ number. This table turns code into IRQ, and
    // ali_irq_code is used for the way back.
    return ali_code_irq[read_config_nybble(router, 0x48, (unsigned int)pirq - 1)];
}

static int pirq_ali_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!link_in_range(pirq, 16, &ali_told, "ALI") || !isa_irq(irq))
        return 0;
    unsigned int code = ali_irq_code[irq];
    // Code 0 means there is no code for this IRQ. The register is left alone and the caller is
    // told that nothing was routed.
    if (!code)
        return 0;
    write_config_nybble(router, 0x48, (unsigned int)pirq - 1, code);
    return 1;
}

static bool ite_told;

static int pirq_ite_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    if (!link_in_range(pirq, 4, &ite_told, "ITE"))
        return 0;
    // The nybble comes from a table, as the order of the links need not be that of the register
    // fields.
    return (int)read_config_nybble(router, 0x43, ite_link_nybble[pirq - 1]);
}

static int pirq_ite_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!link_in_range(pirq, 4, &ite_told, "ITE") || !isa_irq(irq))
        return 0;
    write_config_nybble(router, 0x43, ite_link_nybble[pirq - 1], (unsigned int)irq);
    return 1;
}

// Link 4 of the later VIA routers sits in nybble 5.
static unsigned int via_nybble(int pirq)
{
    return pirq == 4 ? 5 : (unsigned int)pirq & 0xff;
}

static int pirq_via_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    // The link number is used without subtracting 1: link 2 is nybble 2, counted from offset 0x55.
    return (int)read_config_nybble(router, 0x55, via_nybble(pirq));
}

static int pirq_via_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!isa_irq(irq))
        return 0;
    write_config_nybble(router, 0x55, via_nybble(pirq), (unsigned int)irq);
    return 1;
}

static bool via586_told;

static int pirq_via586_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    if (!link_in_range(pirq, 5, &via586_told, "VIA"))
        return 0;
    return (int)read_config_nybble(router, 0x55, via586_link_nybble[pirq - 1]);
}

static int pirq_via586_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!link_in_range(pirq, 5, &via586_told, "VIA") || !isa_irq(irq))
        return 0;
    write_config_nybble(router, 0x55, via586_link_nybble[pirq - 1], (unsigned int)irq);
    return 1;
}

static int pirq_opti_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    // The upper half of the link byte selects the nybble: 0x20 >> 4 gives nybble 2. The lower half
    // is ignored.
    return (int)read_config_nybble(router, 0xb8, ((unsigned int)pirq & 0xff) >> 4);
}

static int pirq_opti_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!isa_irq(irq))
        return 0;
    write_config_nybble(router, 0xb8, ((unsigned int)pirq & 0xff) >> 4, (unsigned int)irq);
    return 1;
}

static int pirq_sis_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    u8 x;
    pci_read_config_byte(router, (int)sis_reg(pirq), &x);
    // A disabled link reads as 0, meaning not routed, whatever number its low bits still hold.
    return (x & SIS_IRQ_DISABLE) ? 0 : x & SIS_IRQ_MASK;
}

static int pirq_sis_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!isa_irq(irq))
        return 0;
    int reg = (int)sis_reg(pirq);
    u8 x;
    pci_read_config_byte(router, reg, &x);
    // Clears just the disable bit and the IRQ number and keeps the other bits of the register. IRQ
    // 0 stands for no interrupt, so it sets the disable bit instead of a number.
    x &= (u8)~(SIS_IRQ_DISABLE | SIS_IRQ_MASK);
    x |= irq ? (u8)irq : SIS_IRQ_DISABLE;
    pci_write_config_byte(router, reg, x);
    return 1;
}

// The Cyrix router swaps the two links of each byte.
static unsigned int cyrix_nybble(int pirq)
{
    // Link 1 gives 0 ^ 1 = 1 and link 2 gives 1 ^ 1 = 0. Likewise links 3 and 4 land in nybbles 3
    // and 2.
    return (((unsigned int)pirq - 1) & 0xff) ^ 1;
}

static int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
    return (int)read_config_nybble(router, 0x5c, cyrix_nybble(pirq));
}

static int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
    if (!isa_irq(irq))
        return 0;
    write_config_nybble(router, 0x5c, cyrix_nybble(pirq), (unsigned int)irq);
    return 1;
}

static bool vlsi_told;

static bool vlsi_link(struct pci_dev *dev, int pirq)
{
    if (link_in_range(pirq, 8, &vlsi_told, "VLSI"))
        return true;
    // link_in_range warns only once, so this message names the device on every further attempt.
    dev_info(&dev->dev, "VLSI router PIRQ escape (%d)\n", pirq);
    return false;
}

static int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
    if (!vlsi_link(dev, pirq))
        return 0;
    return (int)read_config_nybble(router, 0x74, (unsigned int)pirq - 1);
}

static int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
    if (!vlsi_link(dev, pirq) || !isa_irq(irq))
        return 0;
    write_config_nybble(router, 0x74, (unsigned int)pirq - 1, (unsigned int)irq);
    return 1;
}

// ServerWorks: an index port and a data port.
static int pirq_serverworks_get(struct pci_dev *, struct pci_dev *, int pirq)
{
    // The index port has to be written first: it selects the link that the data port then refers
    // to.
    outb((u8)pirq, 0xc00);
    return inb(0xc01) & 0xf;
}

static int pirq_serverworks_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
    outb((u8)pirq, 0xc00);
    outb((u8)irq, 0xc01);
    return 1;
}

// AMD: links 1-4; the others read as none and take nothing.
static int pirq_amd756_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
    // Stays 0 for a link outside 1-4, which pcibios_lookup_irq takes as nothing routed yet.
    int irq = 0;
    if (pirq >= 1 && pirq <= 4)
        irq = (int)read_config_nybble(router, 0x56, (unsigned int)pirq - 1);
    dev_dbg(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor,
            dev->device, pirq, irq);
    return irq;
}

static int pirq_amd756_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
    dev_dbg(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor,
            dev->device, pirq, irq);
    if (!isa_irq(irq))
        return 0;
    if (pirq >= 1 && pirq <= 4)
        write_config_nybble(router, 0x56, (unsigned int)pirq - 1, (unsigned int)irq);
    return 1;
}

// PicoPower: an index port and a data port, two links a byte.
static int pirq_pico_get(struct pci_dev *, struct pci_dev *, int pirq)
{
    if (pirq < 1)
        return 0;
    outb(picopower_index(pirq), 0x24);
    return (int)nybble_get(inb(0x26), (unsigned int)pirq - 1);
}

static int pirq_pico_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
    if (pirq < 1 || !isa_irq(irq))
        return 0;
    outb(picopower_index(pirq), 0x24);
    u8 x = inb(0x26);
    // The byte holds two links, so it was read first, and only this link's half is replaced. The
    // index written above still selects it.
    outb(nybble_put(x, (unsigned int)pirq - 1, (unsigned int)irq), 0x26);
    return 1;
}

// Fills the router of a probe that knows its device; returns 1.
static int take_router(struct irq_router *r, const char *name,
                       int (*get)(struct pci_dev *, struct pci_dev *, int),
                       int (*set)(struct pci_dev *, struct pci_dev *, int, int))
{
    r->name = name;
    r->get = get;
    r->set = set;
    return 1;
}

static int ali_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    // take_router runs only when the ID matches, so a probe that fails leaves the router
    // description as it was. The other one-line probes work the same way.
    return (device == 0x1533 || device == 0x1563) &&
           take_router(r, "ALI", pirq_ali_get, pirq_ali_set);
}

static int ite_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return device == 0xe886 && take_router(r, "ITE", pirq_ite_get, pirq_ite_set);
}

static int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
    // Tables that name the 586 on the later routers mean the router itself.
    if (device == 0x0586 &&
        (router->device == 0x3177 || router->device == 0x3227 || router->device == 0x0686))
        device = router->device;
    // The 586 has a link layout of its own, while the later chips share another. If the table says
    // 0x0586 but the router is a 0x0686, the ID was replaced above and the later layout is used.
    switch (device) {
    case 0x0586:
        return take_router(r, "VIA", pirq_via586_get, pirq_via586_set);
    case 0x0596:
    case 0x0686:
    case 0x3147:
    case 0x3177:
    case 0x3227:
    case 0x8231:
        return take_router(r, "VIA", pirq_via_get, pirq_via_set);
    }
    return 0;
}

static int opti_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return device == 0xc700 && take_router(r, "OPTI", pirq_opti_get, pirq_opti_set);
}

static int sis_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return device == 0x0008 && take_router(r, "SIS", pirq_sis_get, pirq_sis_set);
}

static int cyrix_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return device == 0x0002 && take_router(r, "NatSemi", pirq_cyrix_get, pirq_cyrix_set);
}

static int vlsi_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return device == 0x0102 && take_router(r, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set);
}

static int serverworks_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    return (device == 0x0200 || device == 0x0201) &&
           take_router(r, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set);
}

static int amd_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    // The three chips differ only in the name that is logged; their registers are driven by the
    // same functions.
    switch (device) {
    case 0x740b:
        return take_router(r, "AMD756", pirq_amd756_get, pirq_amd756_set);
    case 0x7413:
        return take_router(r, "AMD766", pirq_amd756_get, pirq_amd756_set);
    case 0x7443:
        return take_router(r, "AMD768", pirq_amd756_get, pirq_amd756_set);
    }
    return 0;
}

static int pico_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
    switch (device) {
    case 0x0002:
        return take_router(r, "PicoPower PT86C523", pirq_pico_get, pirq_pico_set);
    case 0x8002:
        return take_router(r, "PicoPower PT86C523 rev. BB+", pirq_pico_get, pirq_pico_set);
    }
    return 0;
}

// pirq_find_router walks this up to the entry with vendor 0. A new router needs a row here and a
// probe that fills the description and returns 1 only for devices it knows.
const struct irq_router_handler pirq_routers[] = {
    { PCI_VENDOR_ID_INTEL, intel_router_probe },
    { PCI_VENDOR_ID_AL, ali_router_probe },
    { PCI_VENDOR_ID_ITE, ite_router_probe },
    { PCI_VENDOR_ID_VIA, via_router_probe },
    { PCI_VENDOR_ID_OPTI, opti_router_probe },
    { PCI_VENDOR_ID_SI, sis_router_probe },
    { PCI_VENDOR_ID_CYRIX, cyrix_router_probe },
    { PCI_VENDOR_ID_VLSI, vlsi_router_probe },
    { PCI_VENDOR_ID_SERVERWORKS, serverworks_router_probe },
    { PCI_VENDOR_ID_AMD, amd_router_probe },
    { PCI_VENDOR_ID_PICOPOWER, pico_router_probe },
    { 0, nullptr },
};

// The firmware steers the pin as seen on the root bus the device sits under.
static int pirq_bios_set(struct pci_dev *, struct pci_dev *dev, int, int irq)
{
    struct pci_dev *bridge;
    int pin = pci_get_interrupt_pin(dev, &bridge);
    if (pin < 1)
        return 0;
    // bridge is the device on the root bus whose pin carries the interrupt. Pins count from 1 in
    // the header but from 0 in the BIOS call.
    return pcibios_set_irq_routing(bridge, pin - 1, irq);
}

void __init pirq_find_router(struct irq_router *r)
{
    struct irq_routing_table *rt = pirq_table;
    // These defaults remain when no handler matches. pcibios_lookup_irq can then still use a
    // hardwired link, or guess when the mask leaves a single line.
    r->name = "default";
    r->get = nullptr;
    r->set = nullptr;

    // A table the PCI BIOS returned has no signature and no router.
    if (!rt->signature) {
        printk(KERN_INFO "PCI: Using BIOS for IRQ routing\n");
        r->name = "BIOS";
        r->set = pirq_bios_set;
        return;
    }

    // The reference taken here is kept, because the later get and set calls use the device.
    pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
    if (!pirq_router_dev) {
        printk(KERN_DEBUG "PCI: Interrupt router not found at %02x:%02x\n", rt->rtr_bus,
               rt->rtr_devfn);
        return;
    }
    // Each handler gets up to two tries: first with the device ID from the table, then with the ID
    // of the device really found there. The first success ends the search with the description
    // filled in.
    for (const struct irq_router_handler *h = pirq_routers; h->vendor; h++) {
        // The table's IDs name a compatible router, but only a device of
        // that maker is driven by its registers: firmware tables copied
        // from another chipset point at unrelated functions.
        if (rt->rtr_vendor == h->vendor && pirq_router_dev->vendor == h->vendor &&
            h->probe(r, pirq_router_dev, rt->rtr_device))
            break;
        if (pirq_router_dev->vendor == h->vendor &&
            h->probe(r, pirq_router_dev, pirq_router_dev->device))
            break;
    }
    dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", r->name,
             pirq_router_dev->vendor, pirq_router_dev->device);
}

// ---- Routing a device ----

static const struct irq_info *pirq_get_info(struct pci_dev *dev)
{
    return find_slot(pirq_table, dev->bus->number, (u8)dev->devfn);
}

static bool use_pirq_mask(void)
{
    return pci_probe & PCI_USE_PIRQ_MASK;
}

// Finds the interrupt of a device's pin and shares it with the functions on the same link. It
// prefers a hardwired link, then what the router already holds, then programming the router with
// the device's own or a chosen line, and last a guess. Only with assign set is a new line chosen.
// Returns 1 when an interrupt was found, and 0 without a pin, table entry or link, or when the
// IO-APIC is in charge.
int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
    u8 pin;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    if (!pin) {
        dev_dbg(&dev->dev, "no interrupt pin\n");
        return 0;
    }
    if (io_apic_assign_pci_irqs() || !pirq_table)
        return 0;

    struct irq_router *r = &pirq_router;
    const struct irq_info *info = pirq_get_info(dev);
    if (!info) {
        dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", 'A' + pin - 1);
        return 0;
    }
    u8 link;
    u16 mask;
    if (!slot_pin_link(info, pin, &link, &mask)) {
        dev_dbg(&dev->dev, "invalid interrupt pin %u\n", pin);
        return 0;
    }
    int pirq = link;
    if (!pirq) {
        dev_dbg(&dev->dev, "PCI INT %c not routed\n", 'A' + pin - 1);
        return 0;
    }
    dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", 'A' + pin - 1, pirq,
            mask, pirq_table->exclusive_irqs);
    // Bit n stands for IRQ n, so this removes the lines that the global mask does not permit.
    mask &= (u16)pcibios_irq_mask;

    // On the listed HP notebook, IRQ 9 on link 0x59 is replaced by 11 in three places together, so
    // that the device structure, the header and the router agree.
    if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
        dev->irq = 11;
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
        r->set(pirq_router_dev, dev, pirq, 11);
    }
    // On the listed Acer notebook, the table's link and mask for the O2 device are replaced. 0x400
    // is 1 << 10, a mask that holds IRQ 10 alone, and the device's interrupt is read back from the
    // router.
    if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == PCI_VENDOR_ID_O2) {
        pirq = 0x68;
        mask = 0x400;
        dev->irq = (unsigned int)r->get(pirq_router_dev, dev, pirq);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
    }

    // The interrupt the device already has is preferred. With IRQ 9 and mask 0x0c00, 0x200 &
    // 0x0c00 is 0, a mismatch: under pci=usepirqmask the number is dropped, otherwise it is kept
    // with a warning.
    unsigned int newirq = dev->irq;
    if (newirq && !((1u << newirq) & mask)) {
        if (use_pirq_mask())
            newirq = 0;
        else
            dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
                     newirq, mask);
    }
    // The choice goes by pirq_penalty among the lines in the mask, and the callback turns away
    // lines that cannot be shared. A result of 0 counts as no choice in the steps below.
    if (!newirq && assign) {
        newirq = choose_irq(pirq_penalty, mask, [](unsigned int i) {
            return can_request_irq(i, IRQ_REQ_SHARED) != 0;
        });
    }
    dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", 'A' + pin - 1, newirq);

    const char *msg = nullptr;
    int irq;
    // A hardwired link carries its IRQ in the low nybble, so one ending in 0xb means IRQ 11. The
    // router is neither asked nor changed.
    if (link_hardwired((u8)pirq)) {
        irq = pirq & 0xf;
        msg = "hardcoded";
    } else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
               (!use_pirq_mask() || ((1u << irq) & mask))) {
        msg = "found";
        eisa_set_level_irq((unsigned int)irq);
    } else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
        // set may refuse the link or the line. msg then stays null and the guess below gets its
        // chance. Display controllers never come here, so no line is programmed for them.
        if (r->set(pirq_router_dev, dev, pirq, (int)newirq)) {
            eisa_set_level_irq(newirq);
            msg = "assigned";
            irq = (int)newirq;
        }
    }
    if (!msg) {
        // With mask 0x0800 and newirq 11, the table allows the pin no other line, so that line is
        // taken even though the router could not be read or set.
        if (newirq && mask == (1u << newirq)) {
            msg = "guessed";
            irq = (int)newirq;
        } else {
            dev_dbg(&dev->dev, "can't route interrupt\n");
            return 0;
        }
    }
    dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, 'A' + pin - 1, irq);

    // Every function on the same link gets the same interrupt.
    struct pci_dev *dev2 = nullptr;
    // The walk takes in dev itself, which receives its interrupt here like the others. pin is
    // overwritten from here on, so it no longer describes dev.
    for_each_pci_dev(dev2) {
        pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin);
        if (!pin)
            continue;
        const struct irq_info *info2 = pirq_get_info(dev2);
        u8 link2;
        u16 mask2;
        if (!info2 || !slot_pin_link(info2, pin, &link2, &mask2))
            continue;
        if (link2 == pirq) {
            // A function already elsewhere (within the mask, when that is
            // enforced) keeps what it has.
            if (dev2->irq && dev2->irq != (unsigned int)irq &&
                (!use_pirq_mask() || ((1u << dev2->irq) & mask)))
                continue;
            dev2->irq = (unsigned int)irq;
            // Each function put on a line makes it dearer, which steers later choices towards less
            // used lines.
            pirq_penalty[irq]++;
            if (dev != dev2)
                dev_info(&dev2->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev));
        }
    }
    return 1;
}

// Works in two walks: the first counts how the firmware's settings use each line, and only then
// does the second look up devices left without an interrupt, so the lookups add to complete
// counts.
void __init pcibios_fixup_irqs(void)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        // Whatever the firmware wrote above 15 is no ISA interrupt.
        if (dev->irq >= 16) {
            dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
            dev->irq = 0;
        }
        // A line PCI already uses is no longer merely an ISA line.
        if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
            pirq_penalty[dev->irq] = 0;
        // IRQ 3 starts at 1000, is reset to 0 by its first PCI user and then counts 1. IRQ 0,
        // meaning none, is counted too, but its 1000000 lies above the range that is reset, so it
        // stays prohibitive.
        pirq_penalty[dev->irq]++;
    }
    if (io_apic_assign_pci_irqs())
        return;
    dev = nullptr;
    for_each_pci_dev(dev) {
        u8 pin;
        pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
        // With assign 0 only existing or hardwired routes are taken over. Choosing a new line
        // waits until pirq_enable_irq is called for the device.
        if (pin && !dev->irq)
            pcibios_lookup_irq(dev, 0);
    }
}

static int fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
    // The flag is tested so that the message appears once. Returning 0 lets the table walk
    // continue.
    if (!broken_hp_bios_irq9) {
        broken_hp_bios_irq9 = 1;
        printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
    }
    return 0;
}

static int fix_acer_tm360_irqrouting(const struct dmi_system_id *d)
{
    if (!acer_tm360_irqrouting) {
        acer_tm360_irqrouting = 1;
        printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
    }
    return 0;
}

extern const struct dmi_system_id pciirq_dmi_table[] = {
    { fix_broken_hp_bios_irq9, "HP Pavilion N5400 Series Laptop",
      { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
        DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
        DMI_MATCH(DMI_BOARD_NAME, "OmniBook N32N-736") } },
    { fix_acer_tm360_irqrouting, "Acer TravelMate 36x Laptop",
      { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") } },
    {},
};

// The order matters: the quirk flags are set before any lookup, peer buses are scanned before the
// router is sought, since it may sit on one of them, and the penalties are adjusted before the
// interrupts are fixed up.
void __init pcibios_irq_init(void)
{
    if (raw_pci_ops == nullptr)
        return;
    dmi_check_system(pciirq_dmi_table);
    pirq_table = pirq_find_routing_table();
    // The PCI BIOS is asked only when the memory scan found nothing and PCI_BIOS_IRQ_SCAN is set.
    // A table from there has no signature, by which pirq_find_router recognises it.
    if (!pirq_table && (pci_probe & PCI_BIOS_IRQ_SCAN))
        pirq_table = pcibios_get_irq_routing_table();
    if (pirq_table) {
        pirq_peer_trick();
        pirq_find_router(&pirq_router);
        if (pirq_table->exclusive_irqs) {
            for (int i = 0; i < 16; i++) {
                // Lines the firmware did not set aside for PCI cost 100 more. With exclusive_irqs
                // 0x0c00, IRQs 10 and 11 stay at 0 while IRQ 9 rises to 100, so the exclusive ones
                // are preferred.
                if (!(pirq_table->exclusive_irqs & (1 << i)))
                    pirq_penalty[i] += 100;
            }
        }
        // The IO-APIC routes of the MP table win over the 8259's links.
        if (io_apic_assign_pci_irqs())
            pirq_table = nullptr;
    }

    // Runs after the table has been kept or dropped, because pcibios_lookup_irq depends on that
    // and on the penalties set above.
    x86_init.pci.fixup_irqs();

    if (io_apic_assign_pci_irqs() && pci_routeirq) {
        printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" "
                         "specified\n");
        struct pci_dev *dev = nullptr;
        for_each_pci_dev(dev)
            pirq_enable_irq(dev);
    }
}

// The legacy wish of plug-and-play: ISA devices use these lines.
void pcibios_penalize_isa_irq(int irq, int active)
{
    // Unless ACPI routing is switched off, the penalty is handed to the ACPI code and pirq_penalty
    // stays unchanged.
    if (!acpi_noirq) {
        acpi_penalize_isa_irq(irq, active);
        return;
    }
    // A line in active use costs 1000, one that is merely possible 100. Numbers outside 0-15 are
    // ignored, as the array has 16 entries.
    if (irq >= 0 && irq < 16)
        pirq_penalty[irq] += active ? 1000 : 100;
}

// Returns 0 on every path, even when no interrupt is found: the failure is only logged, so it does
// not keep the device from being enabled.
int pirq_enable_irq(struct pci_dev *dev)
{
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    // A pin register above INTD names no wire to route.
    if (!pin || pin > 4 || pcibios_lookup_irq(dev, 1))
        return 0;

    const char *msg = "";
    if (io_apic_assign_pci_irqs()) {
        // The climb below moves dev up to the bridges, so the device asked for is remembered here.
        struct pci_dev *temp_dev = dev;
        struct io_apic_irq_attr irq_attr;
        u8 p = (u8)(pin - 1);
        // The MP table is searched by bus, slot and a pin counted from 0, so INTA is 0. A negative
        // result means it has no entry.
        int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->devfn), p,
                                             &irq_attr);
        // Behind bridges the pin swizzles on the way up to a slot the MP
        // table knows.
        while (irq < 0 && dev->bus->parent) {
            struct pci_dev *bridge = dev->bus->self;
            // Has to use the device below the bridge, so it comes before dev moves up. By the
            // usual rule, INTB of a device in slot 5 becomes (2 - 1 + 5) % 4 + 1 = 3, INTC of the
            // bridge.
            pin = pci_swizzle_interrupt_pin(dev, pin);
            p = (u8)(pin - 1);
            irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->devfn),
                                             p, &irq_attr);
            if (irq >= 0)
                dev_warn(&dev->dev, "using bridge %s INT %c to get IRQ %d\n",
                         pci_name(bridge), 'A' + p, irq);
            dev = bridge;
        }
        dev = temp_dev;
        if (irq >= 0) {
            // Sets up the IO-APIC entry with the trigger and polarity data gathered during the
            // lookup, and only then is the number stored for drivers to use.
            io_apic_set_pci_routing(&dev->dev, irq, &irq_attr);
            dev->irq = (unsigned int)irq;
            dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + p, irq);
            return 0;
        }
        msg = "; probably buggy MP table";
    } else if (dev->irq) {
        // The lookup found no route, but the number the device already has is accepted as it
        // stands.
        return 0;
    } else if (pci_probe & PCI_BIOS_IRQ_SCAN) {
        msg = "";
    } else {
        msg = "; please try using pci=biosirq";
    }

    // Legacy IDE controllers use the fixed ISA lines.
    if (dev->class_ >> 8 == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
        return 0;
    dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin - 1, msg);
    return 0;
}

} // extern "C"
