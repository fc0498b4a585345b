// Configuration mechanisms 1 and 2 through the ports at 0xcf8, and the
// probe that picks one of them.
#include <tovra/dmi.h>
#include <x86/pci_x86.h>
#include <x86/io.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <x86/irqflags.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

namespace {

// Mechanism 1 address: register bits 8-11 go to address bits 24-27, the
// extended form some chipsets decode.
constexpr u32 conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
    return 0x80000000u | ((u32)(reg & 0xf00) << 16) | (bus << 16) | (devfn << 8) |
           (u32)(reg & 0xfc);
}

} // namespace

extern "C" {

// One configuration access of 1, 2 or 4 bytes at an I/O port.
static u32 conf_port_in(u16 port, int len)
{
    return len == 1 ? inb(port) : len == 2 ? inw(port) : inl(port);
}

static void conf_port_out(u16 port, int len, u32 value)
{
    if (len == 1)
        outb((u8)value, port);
    else if (len == 2)
        outw((u16)value, port);
    else
        outl(value, port);
}

static int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                          int len, u32 *value)
{
    if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
        *value = ~0u;
        return -EINVAL;
    }
    raw_spin_guard_irqsave g(&pci_config_lock);
    outl(conf1_address(bus, devfn, reg), 0xcf8);
    *value = conf_port_in((u16)(0xcfc + (reg & (4 - len))), len);
    return 0;
}

static int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                           int len, u32 value)
{
    if (seg || bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
        return -EINVAL;
    raw_spin_guard_irqsave g(&pci_config_lock);
    outl(conf1_address(bus, devfn, reg), 0xcf8);
    conf_port_out((u16)(0xcfc + (reg & (4 - len))), len, value);
    return 0;
}

const struct pci_raw_ops pci_direct_conf1 = {
    .read = pci_conf1_read,
    .write = pci_conf1_write,
};
EXPORT_SYMBOL(pci_direct_conf1);

// Mechanism 2 maps one bus's devices 0-15 into ports 0xc000-0xcfff while
// the function is selected at 0xcf8.
static int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                          int len, u32 *value)
{
    WARN_ON(seg);
    if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) {
        *value = ~0u;
        return -EINVAL;
    }
    unsigned int dev = PCI_SLOT(devfn);
    unsigned int fn = PCI_FUNC(devfn);
    if (dev & 0x10)
        return PCIBIOS_DEVICE_NOT_FOUND;

    raw_spin_guard_irqsave g(&pci_config_lock);
    outb((u8)(0xf0 | (fn << 1)), 0xcf8);
    outb((u8)bus, 0xcfa);
    u16 port = (u16)(0xc000 | (dev << 8) | (unsigned int)reg);
    *value = conf_port_in(port, len);
    outb(0, 0xcf8);
    return 0;
}

static int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                           int len, u32 value)
{
    WARN_ON(seg);
    if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
        return -EINVAL;
    unsigned int dev = PCI_SLOT(devfn);
    unsigned int fn = PCI_FUNC(devfn);
    if (dev & 0x10)
        return PCIBIOS_DEVICE_NOT_FOUND;

    raw_spin_guard_irqsave g(&pci_config_lock);
    outb((u8)(0xf0 | (fn << 1)), 0xcf8);
    outb((u8)bus, 0xcfa);
    u16 port = (u16)(0xc000 | (dev << 8) | (unsigned int)reg);
    conf_port_out(port, len, value);
    outb(0, 0xcf8);
    return 0;
}

const struct pci_raw_ops pci_direct_conf2 = {
    .read = pci_conf2_read,
    .write = pci_conf2_write,
};
EXPORT_SYMBOL(pci_direct_conf2);

// Some chipsets answer the port probe without being PCI hosts: look for a
// host bridge or a display, or a vendor known to build PCI hosts, on bus 0.
static int __init pci_sanity_check(const struct pci_raw_ops *o)
{
    if (pci_probe & PCI_NO_CHECKS)
        return 1;
    int year;
    if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year >= 2001)
        return 1;
    for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
        u32 x;
        if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
            continue;
        if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
            return 1;
        if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
            continue;
        if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
            return 1;
    }
    pr_debug("PCI: Sanity check failed\n");
    return 0;
}

static int __init pci_check_type1(void)
{
    unsigned long flags;
    int works = 0;

    local_irq_save(flags);
    outb(0x01, 0xcfb);
    u32 tmp = inl(0xcf8);
    outl(0x80000000, 0xcf8);
    if (inl(0xcf8) == 0x80000000 && pci_sanity_check(&pci_direct_conf1))
        works = 1;
    outl(tmp, 0xcf8);
    local_irq_restore(flags);
    return works;
}

static int __init pci_check_type2(void)
{
    unsigned long flags;
    int works = 0;

    local_irq_save(flags);
    outb(0x00, 0xcfb);
    outb(0x00, 0xcf8);
    outb(0x00, 0xcfa);
    if (inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2))
        works = 1;
    local_irq_restore(flags);
    return works;
}

void __init pci_direct_init(int type)
{
    if (type == 0)
        return;
    printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
    if (type == 1) {
        raw_pci_ops = &pci_direct_conf1;
        if (raw_pci_ext_ops)
            return;
        if (!(pci_probe & PCI_HAS_IO_ECS))
            return;
        printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
        raw_pci_ext_ops = &pci_direct_conf1;
        return;
    }
    raw_pci_ops = &pci_direct_conf2;
}

int __init pci_direct_probe(void)
{
    if (pci_probe & PCI_PROBE_CONF1) {
        struct resource *region = request_region(0xcf8, 8, "PCI conf1");
        if (region) {
            if (pci_check_type1()) {
                raw_pci_ops = &pci_direct_conf1;
                port_cf9_safe = true;
                return 1;
            }
            release_resource(region);
            kfree(region);
        }
    }

    if (pci_probe & PCI_PROBE_CONF2) {
        struct resource *region = request_region(0xcf8, 4, "PCI conf2");
        if (!region)
            return 0;
        struct resource *region2 = request_region(0xc000, 0x1000, "PCI conf2");
        if (region2) {
            if (pci_check_type2()) {
                raw_pci_ops = &pci_direct_conf2;
                port_cf9_safe = true;
                return 2;
            }
            release_resource(region2);
            kfree(region2);
        }
        release_resource(region);
        kfree(region);
    }
    return 0;
}

} // extern "C"
