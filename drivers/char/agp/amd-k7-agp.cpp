// The AMD Irongate, 761 and 760MP chipsets: a two-level table enabled
// through the register window, with the chipsets' transfer errata.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <x86/io.h>

namespace {

constexpr int AMD_APSIZE = 0xAC;
constexpr int AMD_MODECNTL = 0xB0;
constexpr int AMD_MODECNTL2 = 0xB2;
constexpr int AMD_GARTENABLE = 0x02;   // window, 16 bits
constexpr int AMD_ATTBASE = 0x04;
constexpr int AMD_TLBFLUSH = 0x0C;

// One static instance, so the file serves a single bridge at a time. registers is null until
// amd_irongate_configure maps the window and null again after cleanup; gatt is the one table that
// the create, free, insert and remove wrappers all work on.
struct amd_irongate_private {
    volatile u8 __iomem *registers;
    struct agp_lvl2_table<amd_page_map> gatt;
};
amd_irongate_private amd_irongate_private_data;

const struct gatt_mask amd_irongate_masks[] = { { 0x00000001, 0 } };

} // namespace

extern "C" {

extern constexpr struct agp_device_ids amd_agp_device_ids[] = {
    agp_named_id(0x7006, "Irongate"), agp_named_id(0x700E, "761"), agp_named_id(0x700C, "760MP"),
};

} // extern "C"

namespace {

volatile u8 __iomem *regs() { return amd_irongate_private_data.registers; }

} // namespace

extern "C" {

// Each row gives megabytes, entry count and the size code for AMD_APSIZE. The code sits in bits 1
// to 3 and goes up by 2 per doubling, from 0 for 32 MB to 0xc for 2048 MB. Bit 0 stays clear in
// every row because configure uses it separately.
extern const struct aper_size_info_lvl2 amd_irongate_sizes[7] = {
    { 2048, 524288, 0x0000000c }, { 1024, 262144, 0x0000000a }, { 512, 131072, 0x00000008 },
    { 256, 65536, 0x00000006 },   { 128, 32768, 0x00000004 },   { 64, 16384, 0x00000002 },
    { 32, 8192, 0x00000000 },
};

int amd_irongate_fetch_size(void)
{
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, AMD_APSIZE, &temp);
    // The mask removes bit 0, which configure sets, so a running aperture still matches its row:
    // low bits 0x3 become 2, the 64 MB row.
    return agp_fetch_size_by_value(temp & 0x0000000e);
}

// Needs the window mapped, as there is no null check here. The read back pushes the posted write
// out to the chipset before returning. The memory argument is unused, which is why configure can
// pass null.
void amd_irongate_tlbflush(struct agp_memory *)
{
    writel(1, regs() + AMD_TLBFLUSH);
    (void)readl(regs() + AMD_TLBFLUSH);
}

int amd_irongate_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    // Mapped once: a resume configures again over the same window.
    if (!regs()) {
        amd_irongate_private_data.registers =
            (volatile u8 __iomem *)ioremap(pci_resource_start(dev, 1), 4096);
        if (!regs())
            return -ENOMEM;
    }
    // The table address goes in before the enable bits below, so the chipset doesn't start
    // translating through a stale base. The register takes 32 bits, so the table must lie below 4
    // GB.
    writel((u32)agp_bridge->gatt_bus_addr, regs() + AMD_ATTBASE);
    (void)readl(regs() + AMD_ATTBASE);
    pci_write_config_byte(dev, AMD_MODECNTL, 0x80);
    pci_write_config_byte(dev, AMD_MODECNTL2, 0x00);
    writew((u16)(readw(regs() + AMD_GARTENABLE) | 0x0004), regs() + AMD_GARTENABLE);
    auto *row = (const struct aper_size_info_lvl2 *)agp_bridge->current_size;
    u32 temp = 0;
    pci_read_config_dword(dev, AMD_APSIZE, &temp);
    // Replaces the size code and sets bit 0 in one write, leaving the other bits alone. Going from
    // 512 MB to 64 MB, 0xF0000008 becomes 0xF0000003.
    pci_write_config_dword(dev, AMD_APSIZE, (temp & ~0x0000000eu) | row->size_value | 1);
    amd_irongate_tlbflush(nullptr);
    return 0;
}

// Undoes configure, and copes with a window that was never mapped, for example after a failed
// ioremap. The GART enable bit is cleared first, while the registers can still be reached.
void amd_irongate_cleanup(void)
{
    if (regs())
        writew((u16)(readw(regs() + AMD_GARTENABLE) & ~0x0004), regs() + AMD_GARTENABLE);
    auto *prev = (const struct aper_size_info_lvl2 *)agp_bridge->previous_size;
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, AMD_APSIZE, &temp);
    // The mask is 0xf here, not 0xe as in configure, so bit 0 is cleared along with the size. The
    // rows never carry bit 0, so it stays off.
    pci_write_config_dword(agp_bridge->dev, AMD_APSIZE, (temp & ~0x0000000fu) | prev->size_value);
    if (regs())
        iounmap(regs());
    // The null makes the next configure map the window again and stops a second cleanup from
    // unmapping it twice.
    amd_irongate_private_data.registers = nullptr;
}

int amd_create_gatt_table(struct agp_bridge_data *bridge)
{
    return agp_lvl2_create_bridge_table(&amd_irongate_private_data.gatt, bridge);
}

int amd_free_gatt_table(struct agp_bridge_data *bridge)
{
    return agp_lvl2_free_bridge_table(&amd_irongate_private_data.gatt, bridge);
}

int amd_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    return agp_lvl2_insert(&amd_irongate_private_data.gatt, mem, pg_start, type);
}

int amd_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    return agp_lvl2_remove(&amd_irongate_private_data.gatt, mem, pg_start, type);
}

extern const struct agp_bridge_driver amd_irongate_driver =
    agp_two_level_driver(amd_irongate_sizes, 7, amd_irongate_masks, true, amd_irongate_fetch_size,
                         amd_irongate_configure, amd_irongate_cleanup, amd_irongate_tlbflush,
                         amd_create_gatt_table, amd_free_gatt_table, amd_insert_memory,
                         amd_remove_memory);

} // extern "C"

namespace {

int agp_amdk7_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    // driver_data is the row index into amd_agp_device_ids, so the PCI table and that array must
    // keep the same order: 0x700C carries 2, which is 760MP. The bounds check covers an entry
    // whose index has no row.
    unsigned long j = ent->driver_data;
    if (j >= sizeof(amd_agp_device_ids) / sizeof(amd_agp_device_ids[0]))
        return -ENODEV;
    dev_info(&pdev->dev, "AMD %s chipset\n", amd_agp_device_ids[j].chipset_name);
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &amd_irongate_driver, cap);
    if (!bridge)
        return -ENOMEM;

    if (pdev->device == 0x7006) {
        struct pci_dev *gfxcard = nullptr;
        // pci_get_class drops the reference on the device passed in and takes one on the device it
        // returns. Breaking out therefore leaves gfxcard with a reference that must be put below,
        // while running to the end leaves null and nothing to release.
        while ((gfxcard = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, gfxcard)) != nullptr)
            if (pci_find_capability(gfxcard, PCI_CAP_ID_AGP))
                break;
        if (!gfxcard) {
            dev_info(&pdev->dev, "no AGP VGA controller\n");
            // The bridge was already allocated but not yet added, so it is released here before
            // giving up.
            agp_put_bridge(bridge);
            return -ENODEV;
        }
        if (gfxcard->vendor == PCI_VENDOR_ID_NVIDIA) {
            dev_info(&pdev->dev, "AMD 751 chipset with NVidia GeForce; forcing 1X due to "
                                 "errata\n");
            bridge->flags |= AGP_ERRATA_1X;
        }
        pci_dev_put(gfxcard);
    }
    // Limited to revisions 0x10 and 0x11 of the 761; other revisions get no extra flags.
    if (pdev->device == 0x700E && (pdev->revision == 0x10 || pdev->revision == 0x11)) {
        dev_info(&pdev->dev, "AMD 761 chipset with errata; disabling AGP fast writes & SBA "
                             "and forcing to 1X\n");
        bridge->flags |= AGP_ERRATA_FASTWRITES | AGP_ERRATA_SBA | AGP_ERRATA_1X;
    }
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

// Power comes first, since the device must be in D0 before its config space is restored. That
// restore doesn't cover registers inside the memory window, such as the table base and the GART
// enable bit, so configure writes them again. Without a bridge in the driver data there is nothing
// to set up and 0 is returned.
int agp_amdk7_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return pci_get_drvdata(pdev) ? amd_irongate_configure() : 0;
}

// The last argument is the index that agp_amdk7_probe uses to find the chipset name. The empty
// entry ends the list.
const struct pci_device_id agp_amdk7_pci_table[] = {
    agp_host_bridge_id(0x1022, 0x7006, 0),
    agp_host_bridge_id(0x1022, 0x700E, 1),
    agp_host_bridge_id(0x1022, 0x700C, 2),
    {},
};

struct pci_driver agp_amdk7_pci_driver = {
    .name = "agpgart-amdk7",
    .id_table = agp_amdk7_pci_table,
    .probe = agp_amdk7_probe,
    .remove = agp_chipset_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_amdk7_resume,
};

int agp_amdk7_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_amdk7_pci_driver);
}

} // namespace

device_initcall(agp_amdk7_init);
