// The legacy ROM area at start-up: the video ROM, the system and extension
// ROMs and up to six adapter ROMs between them, registered as busy memory;
// and the lookup of a PCI device's option ROM among the adapter ROMs.
#include <x86/early_quirks.h>
#include <x86/io.h>
#include <x86/page.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
#include <tovra/uaccess.h>

#define ROM_FLAGS (IORESOURCE_BUSY | IORESOURCE_READONLY | IORESOURCE_MEM)

extern "C" {

struct resource system_rom_resource = {0xf0000, 0xfffff, "System ROM", ROM_FLAGS, nullptr, nullptr,
                                       nullptr};
struct resource extension_rom_resource = {0xe0000, 0xeffff, "Extension ROM", ROM_FLAGS, nullptr,
                                          nullptr, nullptr};
struct resource video_rom_resource = {0xc0000, 0xc7fff, "Video ROM", ROM_FLAGS, nullptr, nullptr,
                                      nullptr};
struct resource adapter_rom_resources[6] = {
    {0xc8000, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
    {0, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
    {0, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
    {0, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
    {0, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
    {0, 0, "Adapter ROM", ROM_FLAGS, nullptr, nullptr, nullptr},
};

}  // extern "C"

namespace {

constexpr unsigned long ROM_STEP = 2048;
constexpr u16 ROM_SIGNATURE = 0xaa55;

// ROM bytes through the direct mapping, read so that a hole faults softly:
// false when the read failed.
bool rom_read(unsigned long phys, void *dst, size_t n)
{
    return probe_kernel_read(dst, __va(phys), n) == 0;
}

bool romsignature(unsigned long phys)
{
    u16 sig;
    return rom_read(phys, &sig, sizeof(sig)) && sig == ROM_SIGNATURE;
}

// The bytes' sum modulo 256, four at a time: two 16-bit lanes per mask
// hold the even and the odd bytes (a 256-byte buffer cannot carry a lane
// over). Start-up sums the whole video ROM.
static u8 byte_sum(const u8 *p, size_t n)
{
    u32 even = 0, odd = 0;
    const u8 *end = p + n, *words_end = p + (n & ~(sizeof(u32) - 1));
    for (; p < words_end; p += sizeof(u32)) {
        u32 w = *(const u32 *)p;
        even += w & 0x00ff00ffu;
        odd += (w >> 8) & 0x00ff00ffu;
    }
    u32 sum = even + (even >> 16) + odd + (odd >> 16);
    for (; p < end; p++)
        sum += *p;
    return (u8)sum;
}

bool romchecksum(unsigned long phys, unsigned long length)
{
    u8 sum = 0, buf[256];
    while (length) {
        size_t n = length < sizeof(buf) ? length : sizeof(buf);
        if (!rom_read(phys, buf, n))
            return false;
        sum = (u8)(sum + byte_sum(buf, n));
        phys += n;
        length -= n;
    }
    return !sum;
}

// The length byte in 512-byte units; 0 when unreadable.
unsigned long rom_length(unsigned long phys)
{
    u8 b;
    return rom_read(phys + 2, &b, 1) ? (unsigned long)b * 512 : 0;
}

bool match_id(struct pci_dev *pdev, unsigned short vendor, unsigned short device)
{
    if (pdev->vendor == vendor && pdev->device == device)
        return true;
    struct pci_driver *drv = pdev->driver;
    if (!drv || !drv->id_table)
        return false;
    for (const struct pci_device_id *id = drv->id_table; id->vendor || id->subvendor || id->class_mask;
         id++)
        if (id->vendor == vendor && id->device == device)
            return true;
    return false;
}

// The device list ends at its zero entry or at the ROM's last byte
// (rom_end), whichever comes first: a list without its zero must not walk
// on through the memory after the ROM.
bool probe_list(struct pci_dev *pdev, unsigned short vendor, unsigned long list,
                unsigned long rom_end)
{
    for (; list < rom_end; list += 2) {
        u16 device;
        if (!rom_read(list, &device, sizeof(device)) || !device)
            return false;
        if (match_id(pdev, vendor, device))
            return true;
    }
    return false;
}

// Whether len bytes at phys lie within the ROM r.
bool in_rom(const struct resource &r, unsigned long phys, unsigned long len)
{
    return phys >= r.start && phys <= r.end && len <= r.end - phys + 1;
}

}  // namespace

extern "C" {

// The first adapter ROM whose PCI data structure names the device (or an
// ID its driver serves), directly or in its device list.
static struct resource *find_oprom(struct pci_dev *pdev)
{
    for (struct resource &r : adapter_rom_resources) {
        if (!r.end)
            break;
        u16 offset, vendor, device, list;
        u8 rev;
        unsigned long pcir;
        if (!rom_read(r.start + 0x18, &offset, sizeof(offset)))
            continue;
        // The data structure is read only where it lies inside the ROM.
        pcir = r.start + offset;
        if (!in_rom(r, pcir, 8) || !rom_read(pcir + 4, &vendor, sizeof(vendor)) ||
            !rom_read(pcir + 6, &device, sizeof(device)))
            continue;
        if (match_id(pdev, vendor, device))
            return &r;
        if (in_rom(r, pcir, 0x0d) && rom_read(pcir + 0x0c, &rev, 1) && rev >= 3 &&
            rom_read(pcir + 0x08, &list, sizeof(list)) && list && in_rom(r, pcir + list, 2) &&
            probe_list(pdev, vendor, pcir + list, r.end))
            return &r;
    }
    return nullptr;
}

void __iomem *pci_map_biosrom(struct pci_dev *pdev)
{
    struct resource *oprom = find_oprom(pdev);
    if (!oprom)
        return nullptr;
    return ioremap_nocache(oprom->start, resource_size(oprom));
}
EXPORT_SYMBOL(pci_map_biosrom);

void pci_unmap_biosrom(void __iomem *image)
{
    iounmap(image);
}
EXPORT_SYMBOL(pci_unmap_biosrom);

size_t pci_biosrom_size(struct pci_dev *pdev)
{
    struct resource *oprom = find_oprom(pdev);
    return oprom ? resource_size(oprom) : 0;
}
EXPORT_SYMBOL(pci_biosrom_size);

void __init probe_roms(void)
{
    // The video ROM: the first signature below the adapter area.
    unsigned long start = video_rom_resource.start;
    for (; start < adapter_rom_resources[0].start; start += ROM_STEP) {
        if (!romsignature(start))
            continue;
        video_rom_resource.start = start;
        unsigned long length = rom_length(start);
        if (length && romchecksum(start, length))
            video_rom_resource.end = start + length - 1;
        request_resource(&iomem_resource, &video_rom_resource);
        break;
    }
    start = ALIGN(video_rom_resource.end + 1, ROM_STEP);
    if (start < adapter_rom_resources[0].start)
        start = adapter_rom_resources[0].start;

    request_resource(&iomem_resource, &system_rom_resource);
    unsigned long upper = system_rom_resource.start;

    // The extension ROM's length byte is not to be trusted: its whole
    // 64 KiB must sum to zero.
    if (romsignature(extension_rom_resource.start) &&
        romchecksum(extension_rom_resource.start, resource_size(&extension_rom_resource))) {
        request_resource(&iomem_resource, &extension_rom_resource);
        upper = extension_rom_resource.start;
    }

    for (size_t i = 0; i < ARRAY_SIZE(adapter_rom_resources) && start < upper; start += ROM_STEP) {
        if (!romsignature(start))
            continue;
        unsigned long length = rom_length(start);
        if (!length || start + length > upper || !romchecksum(start, length))
            continue;
        adapter_rom_resources[i].start = start;
        adapter_rom_resources[i].end = start + length - 1;
        request_resource(&iomem_resource, &adapter_rom_resources[i]);
        start = adapter_rom_resources[i++].end & ~(ROM_STEP - 1);
    }
}

}  // extern "C"
