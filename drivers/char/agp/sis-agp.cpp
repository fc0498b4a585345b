// The SiS host bridges: the one-level table through the bridge's aperture
// registers, the AGP 3.0 registers on later bridges, and a delayed enable
// for the chipsets that need time after their command is written.
#include "agp.h"
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/printk.h>

namespace {

// Sizes the graphics aperture through PCI config space, points the bridge at its translation table
// and switches the AGP link on. Probe builds a bridge record, picks one of four driver records by
// AGP version and need for a delay, and only then hands the bridge to agp_add_bridge. The SiS
// callbacks work on the global agp_bridge: sis_fetch_size has to run first, because sis_configure
// and sis_cleanup read the size rows it stores there. Resume restores config space and runs the
// chosen configure again.
constexpr int SIS_ATTBASE = 0x90;
constexpr int SIS_APSIZE = 0x94;
constexpr int SIS_TLBCNTRL = 0x97;
constexpr int SIS_TLBFLUSH = 0x98;

} // namespace

extern "C" {

bool agp_sis_force_delay = false;
// 1 forces the AGP 3 records and 0 the SiS register ones; other values, such as the default -1,
// let the version read at probe decide.
int agp_sis_agp_spec = -1;

// Megabytes, table entries, page order and size register value. One entry maps 4 KB, so 64 MB
// takes 16384 entries, which at 4 bytes each fill 16 pages, order 4. Each register value has its
// two low bits set: 99 is 0x63, 3 is 0x03.
extern const struct aper_size_info_8 sis_generic_sizes[7] = {
    { 256, 65536, 6, 99 }, { 128, 32768, 5, 83 }, { 64, 16384, 4, 67 }, { 32, 8192, 3, 51 },
    { 16, 4096, 2, 35 },   { 8, 2048, 1, 19 },    { 4, 1024, 0, 3 },
};

int sis_fetch_size(void)
{
    u8 temp = 0;
    pci_read_config_byte(agp_bridge->dev, SIS_APSIZE, &temp);
    const struct agp_bridge_driver *drv = agp_bridge->driver;
    auto *rows = (const struct aper_size_info_8 *)drv->aperture_sizes;
    for (int i = 0; i < drv->num_aperture_sizes; i++) {
        // The masked test ignores the low three bits, so a value left by sis_cleanup still
        // matches: 0x63 is written back as 0x60, and both mask to 0x60, giving 256 MB.
        if (temp == rows[i].size_value || (temp & 0xf8) == (rows[i].size_value & 0xf8)) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)&rows[i];
            agp_bridge->aperture_size_idx = i;
            return rows[i].size;
        }
    }
    return 0;
}

void sis_tlbflush(struct agp_memory *)
{
    pci_write_config_byte(agp_bridge->dev, SIS_TLBFLUSH, 0x02);
}

int sis_configure(void)
{
    auto *row = (const struct aper_size_info_8 *)agp_bridge->current_size;
    pci_write_config_byte(agp_bridge->dev, SIS_TLBCNTRL, 0x05);
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(agp_bridge->dev, 0);
    pci_write_config_dword(agp_bridge->dev, SIS_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
    // Written after the table address, so the two low bits that sis_cleanup clears are set only
    // once that address is in place.
    pci_write_config_byte(agp_bridge->dev, SIS_APSIZE, row->size_value);
    return 0;
}

void sis_cleanup(void)
{
    auto *prev = (const struct aper_size_info_8 *)agp_bridge->previous_size;
    pci_write_config_byte(agp_bridge->dev, SIS_APSIZE, (u8)(prev->size_value & ~0x03));
}

void sis_delayed_enable(struct agp_bridge_data *bridge, u32 mode)
{
    struct pci_dev *dev = bridge->dev;
    get_agp_version(bridge);
    dev_info(&dev->dev, "AGP %d.%d bridge\n", bridge->major_version, bridge->minor_version);
    u32 command = 0;
    pci_read_config_dword(dev, bridge->capndx + PCI_AGP_STATUS, &command);
    command = agp_collect_device_status(bridge, mode, command);
    // With no command to give, neither the bridge nor a card is written.
    if (!command)
        return;
    command |= AGPSTAT_AGP_ENABLE;
    struct pci_dev *device = nullptr;
    for_each_pci_dev(device) {
        int agp = pci_find_capability(device, PCI_CAP_ID_AGP);
        if (!agp)
            continue;
        // The low three bits count in steps of 4x, so a value of 2 is logged as 8x.
        dev_info(&dev->dev, "putting AGP V3 device at %s into %dx mode\n", pci_name(device),
                 (int)(command & 7) * 4);
        pci_write_config_dword(device, agp + PCI_AGP_COMMAND, command);
        // Compares device IDs, which match when the walk reaches the bridge itself. The sleep
        // falls between the bridge's command and the next device's, so this callback must run
        // where sleeping is allowed.
        if (device->device == dev->device) {
            dev_info(&dev->dev, "SiS delay workaround: giving bridge time to recover\n");
            msleep(10);
        }
    }
}

} // extern "C"

namespace {

// One record per combination, so that one bridge's needs never change
// how another is driven.
constexpr struct agp_bridge_driver make_sis_driver(bool agp3, bool delayed)
{
    struct agp_bridge_driver d =
        agp3 ? agp_one_level_driver(agp3_generic_sizes, 11, U16_APER_SIZE, nullptr,
                                    agp3_generic_fetch_size, agp3_generic_configure,
                                    agp3_generic_cleanup, agp3_generic_tlbflush)
             : agp_one_level_driver(sis_generic_sizes, 7, U8_APER_SIZE, nullptr, sis_fetch_size,
                                    sis_configure, sis_cleanup, sis_tlbflush);
    if (delayed)
        d.agp_enable = sis_delayed_enable;
    return d;
}

// Indexed as [agp3][delayed]; the order of the rows and columns has to match the flags that probe
// computes.
const struct agp_bridge_driver sis_drivers[2][2] = {
    { make_sis_driver(false, false), make_sis_driver(false, true) },
    { make_sis_driver(true, false), make_sis_driver(true, true) },
};

constexpr u16 sis_broken_chipsets[] = { 0x0648, 0x0746 };

constexpr u16 sis_ids[] = {
    0x5591, 0x0530, 0x0540, 0x0550, 0x0620, 0x0630, 0x0635, 0x0645, 0x0646, 0x0648, 0x0650,
    0x0651, 0x0655, 0x0661, 0x0662, 0x0671, 0x0730, 0x0735, 0x0740, 0x0741, 0x0745, 0x0746,
};
constexpr int SIS_NR = sizeof(sis_ids) / sizeof(sis_ids[0]);

struct sis_table {
    // The extra row stays zeroed and ends the table for the PCI core: 22 IDs make 23 rows.
    struct pci_device_id rows[SIS_NR + 1];
};

constexpr struct sis_table make_sis_table()
{
    struct sis_table t = {};
    for (int i = 0; i < SIS_NR; i++)
        t.rows[i] = agp_host_bridge_id(0x1039, sis_ids[i], 0);
    return t;
}

constexpr struct sis_table agp_sis_pci_table = make_sis_table();

int agp_sis_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    dev_info(&pdev->dev, "SiS chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
    // The [0][0] record only fills the slot until the version is known; the final choice must be
    // made before agp_add_bridge.
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &sis_drivers[0][0], cap);
    if (!bridge)
        return -ENOMEM;
    get_agp_version(bridge);
    bool delayed = agp_sis_force_delay;
    for (u16 id : sis_broken_chipsets)
        delayed |= pdev->device == id;
    // With the default setting, version 3.5 selects an AGP 3 record while 3.0 keeps the SiS
    // registers.
    bool agp3 = agp_sis_agp_spec == 1 ||
                (agp_sis_agp_spec != 0 &&
                 (bridge->major_version > 3 ||
                  (bridge->major_version == 3 && bridge->minor_version >= 5)));
    bridge->driver = &sis_drivers[agp3][delayed];
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

int agp_sis_resume(struct pci_dev *pdev)
{
    auto *bridge = (struct agp_bridge_data *)pci_get_drvdata(pdev);
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    // Runs after power and config space are back, through the record probe chose. A device without
    // a bridge record just reports success.
    return bridge ? bridge->driver->configure() : 0;
}

struct pci_driver agp_sis_pci_driver = {
    .name = "agpgart-sis",
    .id_table = agp_sis_pci_table.rows,
    .probe = agp_sis_probe,
    .remove = agp_chipset_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_sis_resume,
};

} // namespace

extern "C" {

static int agp_sis_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_sis_pci_driver);
}

} // extern "C"

module_param(agp_sis_force_delay, bool, 0);
module_param(agp_sis_agp_spec, int, 0);
device_initcall(agp_sis_init);
