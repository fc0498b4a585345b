// Expansion ROMs: switching the ROM BAR's decoding, mapping the image and
// finding how much of the BAR the image chain really uses.
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/io.h>
#include <x86/page.h>
#include "setup.h"

extern "C" {

int pci_enable_rom(struct pci_dev *pdev)
{
    struct resource *res = pdev->resource + PCI_ROM_RESOURCE;
    struct pci_bus_region region;
    u32 rom_addr;

    if (!res->flags)
        return -1;
    pcibios_resource_to_bus(pdev->bus, &region, res);
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_MASK;
    rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
    return 0;
}

void pci_disable_rom(struct pci_dev *pdev)
{
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size)
{
    const volatile u8 *image = (const volatile u8 *)rom;
    const volatile u8 *end = image + size;
    int last_image;

    // Each image: 0x55 0xaa, a pointer at 0x18 to its "PCIR" structure,
    // the length in 512-byte units at 16 and the last-image bit at 21.
    do {
        if (end - image < 0x1a)
            break;
        if (readb(image) != 0x55) {
            dev_err(&pdev->dev, "Invalid ROM contents\n");
            break;
        }
        if (readb(image + 1) != 0xAA)
            break;
        u16 ptr = (u16)(readb(image + 24) | readb(image + 25) << 8);
        const volatile u8 *pds = image + ptr;
        if (end - pds < 24 || pds < image)
            break;
        if (readb(pds) != 'P' || readb(pds + 1) != 'C' || readb(pds + 2) != 'I' ||
            readb(pds + 3) != 'R')
            break;
        last_image = readb(pds + 21) & 0x80;
        u16 length = (u16)(readb(pds + 16) | readb(pds + 17) << 8);
        // A zero length would walk in place forever.
        if (!length)
            break;
        if ((size_t)(end - image) <= (size_t)length * 512) {
            image = end;
            break;
        }
        image += (size_t)length * 512;
    } while (!last_image);

    return min((size_t)(image - (const volatile u8 *)rom), size);
}

void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    loff_t start;
    void __iomem *rom;

    if (res->flags & IORESOURCE_ROM_SHADOW) {
        // The firmware's copy of the boot video ROM.
        start = (loff_t)0xC0000;
        *size = 0x20000;
    } else {
        if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) {
            *size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
            return (void __iomem *)(unsigned long)pci_resource_start(pdev, PCI_ROM_RESOURCE);
        }
        if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
            return nullptr;
        start = (loff_t)pci_resource_start(pdev, PCI_ROM_RESOURCE);
        *size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
        if (*size == 0)
            return nullptr;
        if (pci_enable_rom(pdev))
            return nullptr;
    }

    rom = ioremap((resource_size_t)start, *size);
    if (!rom) {
        if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW |
                            IORESOURCE_ROM_COPY)))
            pci_disable_rom(pdev);
        return nullptr;
    }
    *size = pci_get_rom_size(pdev, rom, *size);
    return rom;
}
EXPORT_SYMBOL(pci_map_rom);

void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];

    if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY))
        return;
    iounmap(rom);
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
        pci_disable_rom(pdev);
}
EXPORT_SYMBOL(pci_unmap_rom);

void pci_cleanup_rom(struct pci_dev *pdev)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & IORESOURCE_ROM_COPY) {
        kfree((void *)(unsigned long)res->start);
        res->flags &= ~IORESOURCE_ROM_COPY;
        res->start = 0;
        res->end = 0;
    }
}

void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size)
{
    if (pdev->rom && pdev->romlen) {
        *size = pdev->romlen;
        return phys_to_virt((phys_addr_t)pdev->rom);
    }
    return nullptr;
}
EXPORT_SYMBOL(pci_platform_rom);

} // extern "C"
