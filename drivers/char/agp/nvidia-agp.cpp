// The nForce and nForce2 host bridges: the aperture is decoded by three
// companion functions and the processor's I/O range registers, and the
// one-level table is entered through eight 64 KiB directories.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <x86/io.h>
#include <x86/msr.h>

namespace {

// The digit in a register name tells the function it belongs to: 0 is the bridge itself, and 1 to
// 3 are dev_1 to dev_3.
constexpr int NVIDIA_0_APSIZE = 0x80;
constexpr int NVIDIA_1_WBC = 0xF0;
constexpr int NVIDIA_2_GARTCTRL = 0xD0;
constexpr int NVIDIA_2_APBASE = 0xD8;
constexpr int NVIDIA_2_APLIMIT = 0xDC;
constexpr int NVIDIA_2_ATTBASE0 = 0xE0;
constexpr int NVIDIA_3_APBASE = 0x50;
constexpr int NVIDIA_3_APLIMIT = 0x54;
// Each of the two range registers is a pair of MSRs, base then mask, so pair i is at this number
// plus 2 * i and its mask one further.
constexpr unsigned int MSR_K7_IORR_BASE0 = 0xC0010016;
constexpr unsigned int MSR_K7_SYSCFG = 0xC0010010;
constexpr u32 IORR_MASK_VALID = 0x800;
// How many aperture pages are mapped at configuration and read by each flush; the two must agree,
// or the flush would read past the mapping.
constexpr int AP_PAGES = 33;
constexpr unsigned long FLUSH_TIMEOUT = 3 * HZ;

const struct gatt_mask nvidia_generic_masks[] = { { 0x1, 0 } };

} // namespace

extern "C" {

// State shared by the whole driver. The companion references last from probe to remove, and
// aperture is null whenever nothing is mapped.
struct nvidia_private_data nvidia_private;

// Size in MiB, entries, page order of the table and register value. For 512 MiB, 131072 entries of
// 4 bytes take 512 KiB, which is 2^7 pages.
extern const struct aper_size_info_8 nvidia_generic_sizes[5] = {
    { 512, 131072, 7, 0 }, { 256, 65536, 6, 8 }, { 128, 32768, 5, 12 }, { 64, 16384, 4, 14 },
    // The 32 MiB aperture uses half of a 64 MiB table.
    { 32, 16384, 4, 15 },
};

// Only the low four bits select the size; 12, for instance, belongs to the 128 MiB row.
int nvidia_fetch_size(void)
{
    u8 temp = 0;
    pci_read_config_byte(agp_bridge->dev, NVIDIA_0_APSIZE, &temp);
    return agp_fetch_size_by_value(temp & 0x0f);
}

} // extern "C"

namespace {

// An I/O range register pair covering the aperture, so that the processor
// sends its accesses to the bridge; -EINVAL when none is free.
int nvidia_init_iorr(u32 base, u32 size)
{
    int iorr = -1;
    // A pair that already holds this base is taken at once, so configuring again on resume or
    // cleanup rewrites it and does not use up the second. Otherwise the last pair without the
    // valid bit is chosen, which is pair 1 when both are free.
    for (int i = 0; i < 2; i++) {
        u32 lo, hi;
        if (rdmsr_safe(MSR_K7_IORR_BASE0 + 2 * i, &lo, &hi))
            return -EINVAL;
        if ((lo & 0xfffff000u) == (base & 0xfffff000u)) {
            iorr = i;
            break;
        }
        if (rdmsr_safe(MSR_K7_IORR_BASE0 + 2 * i + 1, &lo, &hi))
            return -EINVAL;
        if (!(lo & IORR_MASK_VALID))
            iorr = i;
    }
    if (iorr < 0)
        return -EINVAL;
    // Negating the size gives the mask: 64 MiB is 0x04000000, its negative 0xFC000000, and with
    // the valid bit the low half becomes 0xFC000800. This works only for sizes that are powers of
    // two.
    if (wrmsr_safe(MSR_K7_IORR_BASE0 + 2 * iorr, (base & ~0xfffu) | 0x18, 0) ||
        wrmsr_safe(MSR_K7_IORR_BASE0 + 2 * iorr + 1, ((0u - size) & 0xfffff000u) | IORR_MASK_VALID,
                   0xf))
        return -EINVAL;
    // The other bits of this register are kept by writing back what was read.
    u32 lo, hi;
    if (rdmsr_safe(MSR_K7_SYSCFG, &lo, &hi) || wrmsr_safe(MSR_K7_SYSCFG, lo | 0x100000, hi))
        return -EINVAL;
    return 0;
}

// The write-back cache of the chipset flushed and the aperture read back.
int nvidia_flush(void)
{
    int err = 0;
    if (nvidia_private.wbc_mask)
        err = agp_flush_and_wait(nvidia_private.dev_1, NVIDIA_1_WBC, nvidia_private.wbc_mask,
                                 FLUSH_TIMEOUT, "agpgart: TLB flush took more than 3 seconds.\n");
    // Done even when the wait above timed out; err still reports the timeout. The pointer counts
    // in u32, so the byte offset is divided by 4 and successive reads are 1024 elements apart.
    if (nvidia_private.aperture) {
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < AP_PAGES; i++)
                (void)readl(nvidia_private.aperture + i * PAGE_SIZE / sizeof(u32));
    }
    return err;
}

} // namespace

extern "C" {

// Programs the size, the aperture's bounds in two companions and the directory addresses, and only
// then sets the enable bits. The mapping and the processor's range register come last. It runs at
// first set-up and again on resume.
int nvidia_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    auto *row = (const struct aper_size_info_8 *)agp_bridge->current_size;
    u8 apsize = 0;
    pci_read_config_byte(dev, NVIDIA_0_APSIZE, &apsize);
    pci_write_config_byte(dev, NVIDIA_0_APSIZE, (u8)((apsize & ~0x0fu) | row->size_value));

    u32 apbase = (u32)pci_resource_start(dev, 0);
    agp_bridge->gart_bus_addr = apbase;
    u32 size = (u32)row->size << 20;
    // The limit is the last byte inside the aperture: 64 MiB at 0xE0000000 ends at 0xE3FFFFFF.
    u32 aplimit = apbase + size - 1;
    pci_write_config_dword(nvidia_private.dev_2, NVIDIA_2_APBASE, apbase);
    pci_write_config_dword(nvidia_private.dev_2, NVIDIA_2_APLIMIT, aplimit);
    pci_write_config_dword(nvidia_private.dev_3, NVIDIA_3_APBASE, apbase);
    pci_write_config_dword(nvidia_private.dev_3, NVIDIA_3_APLIMIT, aplimit);
    // One 64 KiB directory per 64 MiB; a smaller aperture uses the part
    // of one directory its place in the 64 MiB window selects.
    int num_dirs = row->size / 64;
    // For 32 MiB at 0xE2000000 the division gives 0, so one directory is used. The active entries
    // are 16384 / 2 = 8192, and the base lies 0x02000000 into its 64 MiB window, so pg_offset is
    // 8192 and the upper half of the table serves.
    if (num_dirs == 0) {
        num_dirs = 1;
        nvidia_private.num_active_entries = row->num_entries / (64 / row->size);
        nvidia_private.pg_offset =
            (long)((apbase & (64 * 1024 * 1024 - 1) & ~(size - 1)) / PAGE_SIZE);
    } else {
        nvidia_private.num_active_entries = row->num_entries;
        nvidia_private.pg_offset = 0;
    }
    // All eight registers are filled, the directories repeating when there are fewer: 128 MiB has
    // two, giving 0, 1, 0, 1 and so on.
    for (int i = 0; i < 8; i++)
        pci_write_config_dword(nvidia_private.dev_2, NVIDIA_2_ATTBASE0 + 4 * i,
                               ((u32)agp_bridge->gatt_bus_addr + (u32)(i % num_dirs) * 64 * 1024) |
                                   1);
    u32 temp = 0;
    pci_read_config_dword(nvidia_private.dev_2, NVIDIA_2_GARTCTRL, &temp);
    pci_write_config_dword(nvidia_private.dev_2, NVIDIA_2_GARTCTRL, temp | 0x11);
    // Read afresh as a dword, so that the size written above as a byte is kept while bit 8 is
    // added.
    pci_read_config_dword(dev, NVIDIA_0_APSIZE, &temp);
    pci_write_config_dword(dev, NVIDIA_0_APSIZE, temp | 0x100);

    // A resume configures again over the mapping made at registration.
    if (!nvidia_private.aperture)
        nvidia_private.aperture =
            (volatile u32 __iomem *)ioremap(apbase, AP_PAGES * PAGE_SIZE);
    if (!nvidia_private.aperture)
        return -ENOMEM;
    // If this fails the mapping is undone, and the null pointer makes nvidia_flush skip its reads.
    int err = nvidia_init_iorr(apbase, size);
    if (err) {
        dev_err(&dev->dev, "no free I/O range register for the aperture\n");
        iounmap(nvidia_private.aperture);
        nvidia_private.aperture = nullptr;
    }
    return err;
}

// Clears the bits that nvidia_configure set, unmaps the aperture and then puts back the earlier
// size.
void nvidia_cleanup(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    u32 temp = 0;
    pci_read_config_dword(dev, NVIDIA_0_APSIZE, &temp);
    pci_write_config_dword(dev, NVIDIA_0_APSIZE, temp & ~0x100u);
    pci_read_config_dword(nvidia_private.dev_2, NVIDIA_2_GARTCTRL, &temp);
    pci_write_config_dword(nvidia_private.dev_2, NVIDIA_2_GARTCTRL, temp & ~0x11u);
    if (nvidia_private.aperture)
        iounmap(nvidia_private.aperture);
    // Cleared so that a later nvidia_configure maps the aperture anew and does not use a dead
    // mapping.
    nvidia_private.aperture = nullptr;
    auto *prev = (const struct aper_size_info_8 *)agp_bridge->previous_size;
    u8 apsize = 0;
    pci_read_config_byte(dev, NVIDIA_0_APSIZE, &apsize);
    pci_write_config_byte(dev, NVIDIA_0_APSIZE, (u8)((apsize & ~0x0fu) | prev->size_value));
    // The base is unchanged, so the pair already in use is found again and only its mask changes
    // to the earlier size.
    nvidia_init_iorr((u32)pci_resource_start(dev, 0), (u32)prev->size << 20);
}

// This callback returns nothing, so a timeout is lost here; nvidia_insert_memory calls
// nvidia_flush itself in order to see it.
void nvidia_tlbflush(struct agp_memory *)
{
    nvidia_flush();
}

} // extern "C"

namespace {

// The usable window of the table: start and count within the active
// entries less the reserved ones, checked without overflow.
bool nvidia_range_ok(const struct agp_memory *mem, long pg_start)
{
    // Subtracting the start from the limit avoids a sum that could overflow. With a limit of 8192,
    // two pages at 8190 fit and three do not. A negative limit refuses every start.
    long limit = nvidia_private.num_active_entries - agp_memory_reserved / (long)PAGE_SIZE;
    return pg_start >= 0 && pg_start <= limit && (long)mem->page_count <= limit - pg_start;
}

} // namespace

extern "C" {

// Refuses a type other than the memory's own, and accepts an empty block without touching the
// table. Every entry is tested before the first is written, so -EBUSY changes nothing.
int nvidia_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    int mask_type = agp_generic_type_to_mask_type(mem->bridge, type);
    if (mask_type != 0 || type != (int)mem->type)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (!nvidia_range_ok(mem, pg_start))
        return -EINVAL;
    // Callers count pages from the start of the aperture; pg_offset moves that to the part of the
    // directory a small aperture uses. Removal must apply the same shift.
    u32 *table = agp_bridge->gatt_table + nvidia_private.pg_offset;
    for (size_t j = 0; j < mem->page_count; j++) {
        u32 e = *(volatile u32 *)&table[pg_start + (long)j];
        if (e && e != (u32)agp_bridge->scratch_page)
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        // Data still in the processor's caches must be in memory before the entries make the pages
        // reachable.
        global_cache_flush();
        mem->is_flushed = true;
    }
    for (size_t j = 0; j < mem->page_count; j++)
        *(volatile u32 *)&table[pg_start + (long)j] = (u32)agp_bridge->driver->mask_memory(
            agp_bridge, page_to_phys(mem->pages[j]), mask_type);
    (void)*(volatile u32 *)&table[pg_start + (long)mem->page_count - 1];
    int err = nvidia_flush();
    if (err) {
        // Not bound: the pages must not stay reachable through the table.
        for (size_t j = 0; j < mem->page_count; j++)
            *(volatile u32 *)&table[pg_start + (long)j] = (u32)agp_bridge->scratch_page;
    }
    return err;
}

// Makes the same checks as insertion, then points every entry of the range at the scratch page,
// whatever it held.
int nvidia_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    int mask_type = agp_generic_type_to_mask_type(mem->bridge, type);
    if (mask_type != 0 || type != (int)mem->type)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (!nvidia_range_ok(mem, pg_start))
        return -EINVAL;
    u32 *table = agp_bridge->gatt_table + nvidia_private.pg_offset;
    for (size_t i = 0; i < mem->page_count; i++)
        *(volatile u32 *)&table[pg_start + (long)i] = (u32)agp_bridge->scratch_page;
    // The entries are gone either way; a flush that timed out has warned.
    nvidia_flush();
    return 0;
}

} // extern "C"

namespace {

// Takes the one-level defaults and replaces insertion and removal, because these must apply
// pg_offset and check against num_active_entries.
constexpr struct agp_bridge_driver make_nvidia_driver()
{
    struct agp_bridge_driver d =
        agp_one_level_driver(nvidia_generic_sizes, 5, U8_APER_SIZE, nvidia_generic_masks,
                             nvidia_fetch_size, nvidia_configure, nvidia_cleanup, nvidia_tlbflush);
    d.insert_memory = nvidia_insert_memory;
    d.remove_memory = nvidia_remove_memory;
    return d;
}

} // namespace

extern "C" const struct agp_bridge_driver nvidia_driver = make_nvidia_driver();

namespace {

// Accepts null pointers, so it also serves when only some companions were found. Clearing dev_1 is
// what lets a later probe go ahead.
void put_companions()
{
    pci_dev_put(nvidia_private.dev_1);
    pci_dev_put(nvidia_private.dev_2);
    pci_dev_put(nvidia_private.dev_3);
    nvidia_private.dev_1 = nvidia_private.dev_2 = nvidia_private.dev_3 = nullptr;
}

int agp_nvidia_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    // One bridge: the companions are the driver's only state.
    if (nvidia_private.dev_1)
        return -ENODEV;
    // Each lookup returns a counted reference, so every failure from here on has to go through
    // put_companions.
    nvidia_private.dev_1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 1));
    nvidia_private.dev_2 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 2));
    nvidia_private.dev_3 = pci_get_slot(pdev->bus, PCI_DEVFN(30, 0));
    if (!nvidia_private.dev_1 || !nvidia_private.dev_2 || !nvidia_private.dev_3) {
        pr_info("agpgart: Detected an NVIDIA nForce/nForce2 chipset, but could not find the "
                "secondary devices.\n");
        put_companions();
        return -ENODEV;
    }
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap) {
        put_companions();
        return -ENODEV;
    }
    // The mask is the bit nvidia_flush passes to agp_flush_and_wait on dev_1, and it differs
    // between the two chipsets.
    switch (pdev->device) {
    case 0x01A4:
        pr_info("agpgart: Detected NVIDIA nForce chipset\n");
        nvidia_private.wbc_mask = 0x00010000;
        break;
    case 0x01E0:
        pr_info("agpgart: Detected NVIDIA nForce2 chipset\n");
        nvidia_private.wbc_mask = 0x80000000;
        break;
    default:
        pr_err("agpgart: Unsupported NVIDIA chipset (device id: %04x)\n", pdev->device);
        put_companions();
        return -ENODEV;
    }
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &nvidia_driver, cap);
    if (!bridge) {
        put_companions();
        return -ENOMEM;
    }
    // Resume takes this pointer as the sign of a configured bridge, so it is cleared again when
    // registration fails.
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err) {
        pci_set_drvdata(pdev, nullptr);
        put_companions();
    }
    return err;
}

// The companions go last, since nvidia_cleanup and nvidia_flush access registers through them.
void agp_nvidia_remove(struct pci_dev *pdev)
{
    agp_chipset_remove(pdev);
    put_companions();
}

// Configuration space must be powered and restored before nvidia_configure reads and modifies it.
// Without a bridge there is nothing to configure, and 0 is returned.
int agp_nvidia_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return pci_get_drvdata(pdev) ? nvidia_configure() : 0;
}

// A device id added here also needs a case in agp_nvidia_probe, which otherwise refuses it as
// unsupported.
const struct pci_device_id agp_nvidia_pci_table[] = {
    agp_host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x01A4, 0),
    agp_host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x01E0, 0),
    {},
};

struct pci_driver agp_nvidia_pci_driver = {
    .name = "agpgart-nvidia",
    .id_table = agp_nvidia_pci_table,
    .probe = agp_nvidia_probe,
    .remove = agp_nvidia_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_nvidia_resume,
};

} // namespace

extern "C" {

// With AGP switched off the driver is not registered at all, so no probe can run.
static int agp_nvidia_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_nvidia_pci_driver);
}

} // extern "C"

device_initcall(agp_nvidia_init);
