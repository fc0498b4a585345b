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

struct irq_router_handler {
    u16 vendor;
    int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

struct irq_routing_table *pirq_table;
struct irq_router pirq_router;
struct pci_dev *pirq_router_dev;

// What using an ISA interrupt for PCI costs: the timer, keyboard and
// cascade never; the usual ISA lines and the IDE and FPU lines dearly.
int pirq_penalty[16] = {
    1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
    0, 0, 0, 0, 1000, 100000, 100000, 100000,
};

int broken_hp_bios_irq9;
int acer_tm360_irqrouting;

int pirq_enable_irq(struct pci_dev *dev);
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
    static u16 eisa_irq_mask;
    if (irq >= 16)
        return;
    u16 mask = (u16)(1u << irq);
    if (eisa_irq_mask & mask)
        return;
    eisa_irq_mask |= mask;
    printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
    u16 port = (u16)(0x4d0 + (irq >> 3));
    u8 val = inb(port);
    u8 bit = (u8)(1u << (irq & 7));
    if (!(val & bit))
        outb(val | bit, port);
}

// ---- Finding the table ----

static struct irq_routing_table *pirq_check_routing_table(u8 *addr, unsigned long avail)
{
    if (!table_valid(addr, avail))
        return nullptr;
    auto *rt = reinterpret_cast<struct irq_routing_table *>(addr);
    printk(KERN_DEBUG "PCI: Interrupt Routing Table found at 0x%lx\n", (unsigned long)__pa(rt));
    return rt;
}

static struct irq_routing_table *pirq_find_routing_table(void)
{
    if (pirq_table_addr) {
        if (pirq_table_addr >= 0xf0000 && pirq_table_addr < 0x100000) {
            struct irq_routing_table *rt = pirq_check_routing_table(
                static_cast<u8 *>(__va(pirq_table_addr)), 0x100000 - pirq_table_addr);
            if (rt)
                return rt;
        }
        printk(KERN_WARNING "PCI: PIRQ table NOT found at pirqaddr\n");
    }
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
    pci_write_config_byte(router, pirq, (u8)irq);
    return 1;
}

static int intel_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
    // The 440GX host bridge breaks steering through the PIIX4.
    struct pci_dev *gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a0, nullptr);
    if (!gx)
        gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a2, nullptr);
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

// FIXME(#39): the routers of the other makers (ALi, ITE, VIA, OPTi, SiS,
// Cyrix, VLSI, ServerWorks, AMD, PicoPower), which QEMU does not emulate.
static const struct irq_router_handler pirq_routers[] = {
    { PCI_VENDOR_ID_INTEL, intel_router_probe },
    { 0, nullptr },
};

static void __init pirq_find_router(struct irq_router *r)
{
    struct irq_routing_table *rt = pirq_table;
    r->name = "default";
    r->get = nullptr;
    r->set = nullptr;

    pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
    if (!pirq_router_dev) {
        printk(KERN_DEBUG "PCI: Interrupt router not found at %02x:%02x\n", rt->rtr_bus,
               rt->rtr_devfn);
        return;
    }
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
    int pirq = info->irq[pin - 1].link;
    u16 mask = info->irq[pin - 1].bitmap;
    if (!pirq) {
        dev_dbg(&dev->dev, "PCI INT %c not routed\n", 'A' + pin - 1);
        return 0;
    }
    dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", 'A' + pin - 1, pirq,
            mask, pirq_table->exclusive_irqs);
    mask &= (u16)pcibios_irq_mask;

    if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
        dev->irq = 11;
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
        r->set(pirq_router_dev, dev, pirq, 11);
    }
    if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == PCI_VENDOR_ID_O2) {
        pirq = 0x68;
        mask = 0x400;
        dev->irq = (unsigned int)r->get(pirq_router_dev, dev, pirq);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
    }

    unsigned int newirq = dev->irq;
    if (newirq && !((1u << newirq) & mask)) {
        if (use_pirq_mask())
            newirq = 0;
        else
            dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
                     newirq, mask);
    }
    if (!newirq && assign) {
        newirq = choose_irq(pirq_penalty, mask, [](unsigned int i) {
            return can_request_irq(i, IRQ_REQ_SHARED) != 0;
        });
    }
    dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", 'A' + pin - 1, newirq);

    const char *msg = nullptr;
    int irq;
    if (link_hardwired((u8)pirq)) {
        irq = pirq & 0xf;
        msg = "hardcoded";
    } else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
               (!use_pirq_mask() || ((1u << irq) & mask))) {
        msg = "found";
        eisa_set_level_irq((unsigned int)irq);
    } else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
        if (r->set(pirq_router_dev, dev, pirq, (int)newirq)) {
            eisa_set_level_irq(newirq);
            msg = "assigned";
            irq = (int)newirq;
        }
    }
    if (!msg) {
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
    for_each_pci_dev(dev2) {
        pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin);
        if (!pin)
            continue;
        const struct irq_info *info2 = pirq_get_info(dev2);
        if (!info2)
            continue;
        if (info2->irq[pin - 1].link == pirq) {
            // A function already elsewhere (within the mask, when that is
            // enforced) keeps what it has.
            if (dev2->irq && dev2->irq != (unsigned int)irq &&
                (!use_pirq_mask() || ((1u << dev2->irq) & mask)))
                continue;
            dev2->irq = (unsigned int)irq;
            pirq_penalty[irq]++;
            if (dev != dev2)
                dev_info(&dev2->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev));
        }
    }
    return 1;
}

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
        pirq_penalty[dev->irq]++;
    }
    if (io_apic_assign_pci_irqs())
        return;
    dev = nullptr;
    for_each_pci_dev(dev) {
        u8 pin;
        pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
        if (pin && !dev->irq)
            pcibios_lookup_irq(dev, 0);
    }
}

static int fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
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

void __init pcibios_irq_init(void)
{
    if (raw_pci_ops == nullptr)
        return;
    dmi_check_system(pciirq_dmi_table);
    pirq_table = pirq_find_routing_table();
    // FIXME(#39): without a table and with "pci=biosirq", the PCI BIOS's
    // table and its "BIOS" router, once the PCI BIOS is reached.
    if (pirq_table) {
        pirq_peer_trick();
        pirq_find_router(&pirq_router);
        if (pirq_table->exclusive_irqs) {
            for (int i = 0; i < 16; i++) {
                if (!(pirq_table->exclusive_irqs & (1 << i)))
                    pirq_penalty[i] += 100;
            }
        }
        // The IO-APIC routes of the MP table win over the 8259's links.
        if (io_apic_assign_pci_irqs())
            pirq_table = nullptr;
    }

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
    // FIXME(#40): with ACPI interrupt routing on, acpi_penalize_isa_irq
    // takes these instead.
    if (irq >= 0 && irq < 16)
        pirq_penalty[irq] += active ? 1000 : 100;
}

int pirq_enable_irq(struct pci_dev *dev)
{
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    if (!pin || pcibios_lookup_irq(dev, 1))
        return 0;

    const char *msg = "";
    if (io_apic_assign_pci_irqs()) {
        struct pci_dev *temp_dev = dev;
        struct io_apic_irq_attr irq_attr;
        u8 p = (u8)(pin - 1);
        int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->devfn), p,
                                             &irq_attr);
        // Behind bridges the pin swizzles on the way up to a slot the MP
        // table knows.
        while (irq < 0 && dev->bus->parent) {
            struct pci_dev *bridge = dev->bus->self;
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
            io_apic_set_pci_routing(&dev->dev, irq, &irq_attr);
            dev->irq = (unsigned int)irq;
            dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + p, irq);
            return 0;
        }
        msg = "; probably buggy MP table";
    } else if (dev->irq) {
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
