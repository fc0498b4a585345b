// Configuration access through mechanism 1 before the PCI core exists:
// start-up code only, without the configuration lock.
#include <x86/pci_x86.h>
#include <x86/io.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>

namespace {

constexpr u32 early_address(u8 bus, u8 slot, u8 func, u8 offset)
{
    return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset;
}

} // namespace

extern "C" {

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inb((u16)(0xcfc + (offset & 3)));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inw((u16)(0xcfc + (offset & 2)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outb(val, (u16)(0xcfc + (offset & 3)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outw(val, (u16)(0xcfc + (offset & 2)));
}

int early_pci_allowed(void)
{
    return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

void early_dump_pci_device(u8 bus, u8 slot, u8 func)
{
    // A record a line: continuation pieces would let another CPU's line
    // split one.
    printk(KERN_INFO "pci 0000:%02x:%02x.%d config space:\n", bus, slot, func);
    for (int i = 0; i < 256; i += 16) {
        char line[16 * 3 + 1];
        int len = 0;
        for (int j = 0; j < 16; j += 4) {
            u32 val = read_pci_config(bus, slot, func, (u8)(i + j));
            for (int k = 0; k < 4; k++, val >>= 8)
                len += scnprintf(line + len, sizeof(line) - len, " %02x", val & 0xff);
        }
        printk(KERN_INFO "  %02x:%s\n", i, line);
    }
}

void early_dump_pci_devices(void)
{
    if (!early_pci_allowed())
        return;
    for (unsigned int bus = 0; bus < 256; bus++) {
        for (unsigned int slot = 0; slot < 32; slot++) {
            for (unsigned int func = 0; func < 8; func++) {
                u32 klass = read_pci_config((u8)bus, (u8)slot, (u8)func, PCI_CLASS_REVISION);
                if (klass == 0xffffffff)
                    continue;
                early_dump_pci_device((u8)bus, (u8)slot, (u8)func);
                if (func == 0) {
                    u8 type = read_pci_config_byte((u8)bus, (u8)slot, 0, PCI_HEADER_TYPE);
                    if (!(type & PCI_HEADER_TYPE_MULTI))
                        break;
                }
            }
        }
    }
}

} // extern "C"
