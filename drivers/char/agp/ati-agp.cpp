// The ATI integrated-graphics chipsets: a two-level table whose directory
// the chipset finds through its register window.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/io.h>

namespace {

constexpr int ATI_RS100_APSIZE = 0xAC;
constexpr int ATI_RS100_IG_AGPMODE = 0xB0;
constexpr int ATI_RS300_APSIZE = 0xF8;
constexpr int ATI_RS300_IG_AGPMODE = 0xFC;
constexpr int ATI_GART_FEATURE_ID = 0x00;
constexpr int ATI_GART_BASE = 0x04;
constexpr int ATI_GART_CACHE_CNTRL = 0x0C;

struct ati_private {
    volatile u8 __iomem *registers;
    struct agp_lvl2_table<ati_page_map> gatt;
};
ati_private ati_generic_private;

const struct gatt_mask ati_generic_masks[] = { { 0x00000001, 0 } };

} // namespace

extern "C" {

extern constexpr struct agp_device_ids ati_agp_device_ids[] = {
    agp_named_id(0xCAB0, "IGP320/M"), agp_named_id(0xCAB2, "IGP330/340/345/350/M"),
    agp_named_id(0xCBB2, "IGP345M"), agp_named_id(0xCAB3, "IGP7000/M"),
    agp_named_id(0x5830, "IGP9100/M"), agp_named_id(0x5831, "IGP9100/M"),
    agp_named_id(0x5832, "IGP9100/M"), agp_named_id(0x5833, "IGP9100/M"),
    agp_named_id(0x7833, "IGP9100/M"), agp_named_id(0x7831, "IGP9000/M"),
};

} // extern "C"

namespace {

// The first four are the R200 parts with their registers lower down.
bool is_r200()
{
    u16 d = agp_bridge->dev->device;
    return d == 0xCAB0 || d == 0xCAB2 || d == 0xCBB2 || d == 0xCAB3;
}

int apsize_reg() { return is_r200() ? ATI_RS100_APSIZE : ATI_RS300_APSIZE; }

void wreg(int where, u32 v)
{
    writel(v, ati_generic_private.registers + where);
    (void)readl(ati_generic_private.registers + where);
}

} // namespace

extern "C" {

extern const struct aper_size_info_lvl2 ati_generic_sizes[7] = {
    { 2048, 524288, 0x0000000c }, { 1024, 262144, 0x0000000a }, { 512, 131072, 0x00000008 },
    { 256, 65536, 0x00000006 },   { 128, 32768, 0x00000004 },   { 64, 16384, 0x00000002 },
    { 32, 8192, 0x00000000 },
};

int ati_fetch_size(void)
{
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, apsize_reg(), &temp);
    return agp_fetch_size_by_value(temp & 0x0000000e);
}

void ati_tlbflush(struct agp_memory *)
{
    wreg(ATI_GART_CACHE_CNTRL, 1);
}

void ati_cleanup(void)
{
    auto *prev = (const struct aper_size_info_lvl2 *)agp_bridge->previous_size;
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, apsize_reg(), &temp);
    pci_write_config_dword(agp_bridge->dev, apsize_reg(), (temp & ~0x0000000fu) | prev->size_value);
    if (ati_generic_private.registers)
        iounmap(ati_generic_private.registers);
    ati_generic_private.registers = nullptr;
}

int ati_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    // Mapped once: each resume configures again over the same window.
    if (!ati_generic_private.registers) {
        auto *regs = (volatile u8 __iomem *)ioremap(pci_resource_start(dev, 1), 4096);
        if (!regs)
            return -ENOMEM;
        ati_generic_private.registers = regs;
    }
    pci_write_config_dword(dev, is_r200() ? ATI_RS100_IG_AGPMODE : ATI_RS300_IG_AGPMODE,
                           0x00020000);
    wreg(ATI_GART_FEATURE_ID, 0x00060000);
    u32 temp = 0;
    pci_read_config_dword(dev, 4, &temp);
    pci_write_config_dword(dev, 4, temp | (1u << 14));
    wreg(ATI_GART_BASE, (u32)agp_bridge->gatt_bus_addr);
    return 0;
}

int ati_create_gatt_table(struct agp_bridge_data *bridge)
{
    if (agp_lvl2_create_bridge_table(&ati_generic_private.gatt, bridge))
        return -ENOMEM;
    auto *row = (const struct aper_size_info_lvl2 *)bridge->current_size;
    int reg = apsize_reg();
    u32 temp = 0;
    pci_read_config_dword(bridge->dev, reg, &temp);
    pci_write_config_dword(bridge->dev, reg, (temp & ~0x0000000eu) | row->size_value | 1);
    pci_read_config_dword(bridge->dev, reg, &temp);
    return 0;
}

int ati_free_gatt_table(struct agp_bridge_data *bridge)
{
    return agp_lvl2_free_bridge_table(&ati_generic_private.gatt, bridge);
}

int ati_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    return agp_lvl2_insert(&ati_generic_private.gatt, mem, pg_start, type);
}

int ati_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    return agp_lvl2_remove(&ati_generic_private.gatt, mem, pg_start, type);
}

extern const struct agp_bridge_driver ati_generic_bridge =
    agp_two_level_driver(ati_generic_sizes, 7, ati_generic_masks, true, ati_fetch_size,
                         ati_configure, ati_cleanup, ati_tlbflush, ati_create_gatt_table,
                         ati_free_gatt_table, ati_insert_memory, ati_remove_memory);

} // extern "C"

namespace {

int agp_ati_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    const struct agp_device_ids *d = nullptr;
    for (auto &row : ati_agp_device_ids)
        if (row.device_id == pdev->device)
            d = &row;
    if (!d) {
        dev_err(&pdev->dev, "unsupported Ati chipset [%04x/%04x])\n", pdev->vendor,
                pdev->device);
        return -ENODEV;
    }
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &ati_generic_bridge, cap);
    if (!bridge)
        return -ENOMEM;
    dev_info(&pdev->dev, "Ati %s chipset\n", d->chipset_name);
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

int agp_ati_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return pci_get_drvdata(pdev) ? ati_configure() : 0;
}

const struct pci_device_id agp_ati_pci_table[] = {
    agp_host_bridge_id(0x1002, PCI_ANY_ID, 0),
    {},
};

struct pci_driver agp_ati_pci_driver = {
    .name = "agpgart-ati",
    .id_table = agp_ati_pci_table,
    .probe = agp_ati_probe,
    .remove = agp_chipset_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_ati_resume,
};

int agp_ati_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_ati_pci_driver);
}

} // namespace

device_initcall(agp_ati_init);
