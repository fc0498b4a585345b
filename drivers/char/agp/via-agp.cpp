// The VIA host bridges: the one-level table through the bridge's aperture
// registers, in AGP 2 form and in the AGP 3 form of the later chipsets.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>

namespace {

// Programs a one-level aperture through PCI config space in either of two register layouts, each
// with its own size, configure, cleanup and flush callbacks. Probe starts from the AGP 2 record
// and switches to the AGP 3 one if version and strapping call for it, before agp_add_bridge is
// called. From then on the layout is reached only through bridge->driver, which resume also uses.
// The callbacks themselves work on the global agp_bridge and its stored size rows.
constexpr int VIA_GARTCTRL = 0x80;
constexpr int VIA_APSIZE = 0x84;
constexpr int VIA_ATTBASE = 0x88;
constexpr int VIA_AGP3_GARTCTRL = 0x90;
constexpr int VIA_AGP3_APSIZE = 0x94;
constexpr int VIA_AGP3_ATTBASE = 0x98;
constexpr int VIA_AGPSEL = 0xFD;

void via_set_bus_addr()
{
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(agp_bridge->dev, 0);
}

} // namespace

extern "C" {

// The register value is 256 minus the size in megabytes, kept to one byte: 64 MB gives 0xC0, 1 MB
// gives 0xFF and 256 MB wraps to 0x00. The two smallest tables need less than a page but still
// take a whole one, order 0.
extern const struct aper_size_info_8 via_generic_sizes[9] = {
    { 256, 65536, 6, 0x00 }, { 128, 32768, 5, 0x80 }, { 64, 16384, 4, 0xC0 },
    { 32, 8192, 3, 0xE0 },   { 16, 4096, 2, 0xF0 },   { 8, 2048, 1, 0xF8 },
    { 4, 1024, 0, 0xFC },    { 2, 512, 0, 0xFE },     { 1, 256, 0, 0xFF },
};

int via_fetch_size(void)
{
    u8 temp = 0;
    pci_read_config_byte(agp_bridge->dev, VIA_APSIZE, &temp);
    // An unknown value yields 0, which is logged and passed on to the caller as the failure
    // result.
    int size = agp_fetch_size_by_value(temp);
    if (!size)
        pr_err("agpgart: Unknown aperture size from AGP bridge (0x%x)\n", temp);
    return size;
}

int via_configure(void)
{
    // Relies on a size row having been selected already; a null current_size would be dereferenced
    // here.
    auto *row = (const struct aper_size_info_8 *)agp_bridge->current_size;
    pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, row->size_value);
    via_set_bus_addr();
    pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, 0x0000000f);
    // The table must start on a 4 KB boundary, because the low 12 bits are replaced by control
    // bits: a table at 0x01234000 is written as 0x01234003.
    pci_write_config_dword(agp_bridge->dev, VIA_ATTBASE,
                           ((u32)agp_bridge->gatt_bus_addr & 0xfffff000u) | 3);
    return 0;
}

void via_cleanup(void)
{
    // The row type has to match the table given to via_driver, 8-bit here and 16-bit in the AGP 3
    // version.
    auto *row = (const struct aper_size_info_8 *)agp_bridge->previous_size;
    pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, row->size_value);
}

void via_tlbflush(struct agp_memory *)
{
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, VIA_GARTCTRL, &temp);
    // Flushes by pulsing bit 7 high and then low. With the 0x0f that via_configure writes, the
    // register goes to 0x8f and back to 0x0f.
    pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp | (1u << 7));
    pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp & ~(1u << 7));
}

int via_fetch_size_agp3(void)
{
    u16 temp = 0;
    pci_read_config_word(agp_bridge->dev, VIA_AGP3_APSIZE, &temp);
    // Only the low 12 bits take part in the lookup. Unlike via_fetch_size, an unknown value is not
    // logged here.
    return agp_fetch_size_by_value(temp & 0xfff);
}

int via_configure_agp3(void)
{
    via_set_bus_addr();
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_ATTBASE,
                           (u32)agp_bridge->gatt_bus_addr & 0xfffff000u);
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, &temp);
    // Bit 7 has to stay set in normal running, because via_tlbflush_agp3 works by dropping it for
    // a moment. The other bits are kept as read. The aperture size register is left as it was
    // found.
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp | (1u << 7) | (1u << 8));
    return 0;
}

void via_cleanup_agp3(void)
{
    auto *row = (const struct aper_size_info_16 *)agp_bridge->previous_size;
    pci_write_config_word(agp_bridge->dev, VIA_AGP3_APSIZE, row->size_value);
}

void via_tlbflush_agp3(struct agp_memory *)
{
    u32 temp = 0;
    pci_read_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, &temp);
    // The pulse is the reverse of the AGP 2 one: bit 7 goes low, then the value as read is put
    // back. From 0x180 that is 0x100 and then 0x180. If the bit were already clear, both writes
    // would be the same and there would be no pulse.
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp & ~(1u << 7));
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp);
}

// Offers the first ten rows of the shared AGP 3 size table, so later rows are not available to
// this driver.
extern const struct agp_bridge_driver via_agp3_driver =
    agp_one_level_driver(agp3_generic_sizes, 10, U16_APER_SIZE, nullptr, via_fetch_size_agp3,
                         via_configure_agp3, via_cleanup_agp3, via_tlbflush_agp3);

extern const struct agp_bridge_driver via_driver =
    agp_one_level_driver(via_generic_sizes, 9, U8_APER_SIZE, nullptr, via_fetch_size,
                         via_configure, via_cleanup, via_tlbflush);

// The PCI table below lists the same devices in the same order.
extern constexpr struct agp_device_ids via_agp_device_ids[] = {
    agp_named_id(0x0597, "Apollo VP3"), agp_named_id(0x0598, "Apollo MVP3"),
    agp_named_id(0x0501, "Apollo MVP4"), agp_named_id(0x0601, "Apollo ProMedia/PLE133Ta"),
    agp_named_id(0x0691, "Apollo Pro 133"), agp_named_id(0x0391, "KX133"),
    agp_named_id(0x3091, "Pro 266"), agp_named_id(0x3156, "Apollo Pro266"),
    agp_named_id(0x3112, "KLE133"), agp_named_id(0x0305, "Twister-K/KT133x/KM133"),
    agp_named_id(0x3128, "P4X266"), agp_named_id(0x3099, "KT266/KY266x/KT333"),
    agp_named_id(0x3101, "Pro266T"), agp_named_id(0x3116, "PM266/KM266"),
    agp_named_id(0x3123, "CLE266"), agp_named_id(0x3189, "KT400/KT400A/KT600"),
    agp_named_id(0x0605, "ProSavage PM133/PL133/PN133"), agp_named_id(0x3148, "P4M266x/P4N266"),
    agp_named_id(0x3168, "PT800"), agp_named_id(0x0198, "P4X600"),
    agp_named_id(0x3205, "KM400/KM400A"), agp_named_id(0x0258, "PT880"),
    agp_named_id(0x0308, "PT880 Ultra"), agp_named_id(0x3208, "PT890"),
    agp_named_id(0x0259, "PM800/PN800/PM880/PN880"), agp_named_id(0x0269, "KT880"),
    agp_named_id(0xB198, "VT83xx/VT87xx/KTxxx/Px8xx"), agp_named_id(0x0296, "P4M800"),
    agp_named_id(0x0314, "VT3314"), agp_named_id(0x0324, "CX700"), agp_named_id(0x0327, "P4M890"),
    agp_named_id(0x0364, "P4M900"),
};

} // extern "C"

namespace {

constexpr int VIA_NR = sizeof(via_agp_device_ids) / sizeof(via_agp_device_ids[0]);

struct via_table {
    // One spare zeroed row at the end, which terminates the table for the PCI core.
    struct pci_device_id rows[VIA_NR + 1];
};

constexpr struct via_table make_via_table()
{
    struct via_table t = {};
    // The position in the name list travels as driver_data, so probe can find the chipset name
    // without a search: 0x3189 carries 15. Building one table from the other keeps the two in
    // step.
    for (int i = 0; i < VIA_NR; i++)
        t.rows[i] = agp_host_bridge_id(PCI_VENDOR_ID_VIA, via_agp_device_ids[i].device_id,
                                       (unsigned long)i);
    return t;
}

constexpr struct via_table agp_via_pci_table = make_via_table();

// AGP 3 mode is chosen by strapping: bit 1 of the select register clear.
void check_via_agp3(struct agp_bridge_data *bridge)
{
    get_agp_version(bridge);
    if (bridge->major_version < 3)
        return;
    u8 reg = 0;
    pci_read_config_byte(bridge->dev, VIA_AGPSEL, &reg);
    // A version 3 bridge with this bit set, such as a register value of 0x02, runs in AGP 2 mode
    // and keeps via_driver.
    if (!(reg & (1u << 1)))
        bridge->driver = &via_agp3_driver;
}

int agp_via_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    unsigned long j = ent->driver_data;
    // Checked before use because the value indexes the name array directly.
    if (j >= (unsigned long)VIA_NR)
        return -ENODEV;
    dev_info(&pdev->dev, "agpgart: Detected VIA %s chipset\n", via_agp_device_ids[j].chipset_name);
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &via_driver, cap);
    if (!bridge)
        return -ENOMEM;
    // Affects the log only; the layout still follows from the version and the strapping.
    if (pdev->device == 0x3099 && pdev->subsystem_device == 0x3189)
        dev_info(&pdev->dev, "agpgart: Found KT400 in disguise as a KT266.\n");
    check_via_agp3(bridge);
    // Stored before the bridge is added and cleared on failure, so resume never configures a
    // bridge that was not accepted.
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

int agp_via_resume(struct pci_dev *pdev)
{
    auto *bridge = (struct agp_bridge_data *)pci_get_drvdata(pdev);
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    // Comes after power and config space are restored, and calls the configure of whichever layout
    // probe selected.
    return bridge ? bridge->driver->configure() : 0;
}

struct pci_driver agp_via_pci_driver = {
    .name = "agpgart-via",
    .id_table = agp_via_pci_table.rows,
    .probe = agp_via_probe,
    .remove = agp_chipset_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_via_resume,
};

} // namespace

extern "C" {

static int agp_via_init()
{
    // With AGP switched off the driver is not registered, so no device is ever probed.
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_via_pci_driver);
}

} // extern "C"

device_initcall(agp_via_init);
