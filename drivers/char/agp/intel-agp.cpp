// The Intel host bridges with an AGP port, 440 through E7505: the one-level
// table through the bridge's aperture, table-base and control registers.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>

namespace {

// Binds to an Intel host bridge, picks the register routines for its chip and hands the bridge to
// the AGP core. Probing tries integrated graphics first and then looks the device ID up in
// intel_agp_chipsets, which leads to a driver made of a size table and its callbacks. The fetch
// callbacks record the row found in the size register, the configure callbacks write the current
// row and the table address, and the cleanup callbacks put the previous row back. These callbacks
// reach the hardware through the global agp_bridge, so it must be set before they run.
constexpr int INTEL_APBASE = 0x10;
constexpr int INTEL_NBXCFG = 0x50;
constexpr int INTEL_APCONT = 0x51;     // 815 aperture control, 820 RDCR
constexpr int INTEL_ERRSTS = 0x92;
constexpr int INTEL_AGPCTRL = 0xB0;
constexpr int INTEL_APSIZE = 0xB4;
constexpr int INTEL_ATTBASE = 0xB8;
constexpr int INTEL_8XX_ERRSTS = 0xC8;
// Selects the three address bits above the 29 that the register can hold. A table at 0x1FFF0000
// passes the check in intel_815_configure, while one at 0x20000000 is refused.
constexpr u32 INTEL_815_ATTBASE_MASK = ~0x1FFFFFFFu;

const struct gatt_mask intel_generic_masks[] = { { 0x00000017, 0 } };

struct pci_dev *bdev() { return agp_bridge->dev; }

void set_bus_addr()
{
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(bdev(), 0);
}

// The cast holds only for drivers declared with U8_APER_SIZE. intel_generic_driver has 16-bit
// rows, so intel_configure reads its row itself.
u8 current_value8()
{
    return ((const struct aper_size_info_8 *)agp_bridge->current_size)->size_value;
}

void or_byte(int where, u8 bits)
{
    u8 v = 0;
    pci_read_config_byte(bdev(), where, &v);
    pci_write_config_byte(bdev(), where, (u8)(v | bits));
}

void or_word(int where, u16 bits)
{
    u16 v = 0;
    pci_read_config_word(bdev(), where, &v);
    pci_write_config_word(bdev(), where, (u16)(v | bits));
}

void clear_word(int where, u16 bits)
{
    u16 v = 0;
    pci_read_config_word(bdev(), where, &v);
    pci_write_config_word(bdev(), where, (u16)(v & ~bits));
}

// What the 8xx configures share: size, aperture, table base, control.
void intel_8xx_common()
{
    // Expects the size row and the table address to be set already. It leaves the control register
    // at 0, so bit 7 stays off until intel_8xx_tlbflush sets it, and the callers switch on the
    // enable bit afterwards.
    pci_write_config_byte(bdev(), INTEL_APSIZE, current_value8());
    set_bus_addr();
    pci_write_config_dword(bdev(), INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0);
}

int intel_8x0_configure(u16 errsts)
{
    intel_8xx_common();
    or_word(INTEL_NBXCFG, 1u << 9);
    pci_write_config_word(bdev(), INTEL_8XX_ERRSTS, errsts);
    return 0;
}

} // namespace

extern "C" {

extern const struct aper_size_info_16 intel_generic_sizes[7] = {
    { 256, 65536, 6, 0x00 }, { 128, 32768, 5, 0x20 }, { 64, 16384, 4, 0x30 },
    { 32, 8192, 3, 0x38 },   { 16, 4096, 2, 0x3C },   { 8, 2048, 1, 0x3E },
    { 4, 1024, 0, 0x3F },
};
extern const struct aper_size_info_8 intel_8xx_sizes[7] = {
    { 256, 65536, 6, 0x00 }, { 128, 32768, 5, 0x20 }, { 64, 16384, 4, 0x30 },
    { 32, 8192, 3, 0x38 },   { 16, 4096, 2, 0x3C },   { 8, 2048, 1, 0x3E },
    { 4, 1024, 0, 0x3F },
};
// The two values differ in bit 3 alone, which is why intel_815_fetch_size masks the register with
// 0x08. A reading of 0x38 becomes 0x08 and selects 32; 0x30 becomes 0 and selects 64.
extern const struct aper_size_info_8 intel_815_sizes[2] = {
    { 64, 16384, 4, 0x00 }, { 32, 8192, 3, 0x08 },
};
extern const struct aper_size_info_8 intel_830mp_sizes[4] = {
    { 256, 65536, 6, 0x00 }, { 128, 32768, 5, 0x20 }, { 64, 16384, 4, 0x30 },
    { 32, 8192, 3, 0x38 },
};

int intel_fetch_size(void)
{
    u16 temp = 0;
    pci_read_config_word(bdev(), INTEL_APSIZE, &temp);
    return agp_fetch_size_by_value(temp);
}

int intel_8xx_fetch_size(void)
{
    u8 temp = 0;
    pci_read_config_byte(bdev(), INTEL_APSIZE, &temp);
    return agp_fetch_size_by_value(temp);
}

int intel_815_fetch_size(void)
{
    u8 temp = 0;
    pci_read_config_byte(bdev(), INTEL_APSIZE, &temp);
    return agp_fetch_size_by_value(temp & 0x08);
}

// The two values differ in bit 7, which goes off and on again. Nothing is read first, because
// 0x2280 is also the full value that intel_configure writes.
void intel_tlbflush(struct agp_memory *)
{
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0x2200);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0x2280);
}

void intel_8xx_tlbflush(struct agp_memory *)
{
    u32 temp = 0;
    pci_read_config_dword(bdev(), INTEL_AGPCTRL, &temp);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, temp & ~(1u << 7));
    pci_read_config_dword(bdev(), INTEL_AGPCTRL, &temp);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, temp | (1u << 7));
}

// Does nothing, but has to exist: the generic insert and remove functions call tlb_flush without
// testing for null.
void intel_820_tlbflush(struct agp_memory *) {}

void intel_cleanup(void)
{
    clear_word(INTEL_NBXCFG, 1u << 9);
    auto *prev = (const struct aper_size_info_16 *)agp_bridge->previous_size;
    pci_write_config_word(bdev(), INTEL_APSIZE, prev->size_value);
}

void intel_8xx_cleanup(void)
{
    // Bit 9 of the word at 0x50 is bit 1 of the byte at 0x51. This line therefore also undoes the
    // enable bit that the 815 and 845 configure functions set through INTEL_APCONT.
    clear_word(INTEL_NBXCFG, 1u << 9);
    auto *prev = (const struct aper_size_info_8 *)agp_bridge->previous_size;
    pci_write_config_byte(bdev(), INTEL_APSIZE, prev->size_value);
}

void intel_820_cleanup(void)
{
    u8 v = 0;
    pci_read_config_byte(bdev(), INTEL_APCONT, &v);
    pci_write_config_byte(bdev(), INTEL_APCONT, (u8)(v & ~(1u << 1)));
    auto *prev = (const struct aper_size_info_8 *)agp_bridge->previous_size;
    pci_write_config_byte(bdev(), INTEL_APSIZE, prev->size_value);
}

int intel_configure(void)
{
    auto *row = (const struct aper_size_info_16 *)agp_bridge->current_size;
    pci_write_config_word(bdev(), INTEL_APSIZE, row->size_value);
    set_bus_addr();
    pci_write_config_dword(bdev(), INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0x2280);
    u16 v = 0;
    pci_read_config_word(bdev(), INTEL_NBXCFG, &v);
    // Clears bits 9 and 10 and then sets bit 9 alone, leaving the others as they were: 0x0C00
    // becomes 0x0A00.
    pci_write_config_word(bdev(), INTEL_NBXCFG, (u16)((v & ~0x0600u) | 0x0200u));
    pci_write_config_byte(bdev(), INTEL_ERRSTS, 7);
    return 0;
}

// The address check comes before the first register write, so -EINVAL leaves the bridge untouched.
// The enable bit is set last, once size and table base are in place.
int intel_815_configure(void)
{
    // The table base register holds 29 address bits.
    if (agp_bridge->gatt_bus_addr & INTEL_815_ATTBASE_MASK) {
        dev_emerg(&bdev()->dev, "gatt bus addr too high");
        return -EINVAL;
    }
    pci_write_config_byte(bdev(), INTEL_APSIZE, current_value8());
    set_bus_addr();
    u32 addr = 0;
    pci_read_config_dword(bdev(), INTEL_ATTBASE, &addr);
    // The top three bits belong to the register and are kept. With 0xA0000000 read back and a
    // table at 0x01230000, the value written is 0xA1230000.
    addr = (addr & INTEL_815_ATTBASE_MASK) | (u32)agp_bridge->gatt_bus_addr;
    pci_write_config_dword(bdev(), INTEL_ATTBASE, addr);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0);
    or_byte(INTEL_APCONT, 1u << 1);
    return 0;
}

int intel_820_configure(void)
{
    intel_8xx_common();
    or_byte(INTEL_APCONT, 1u << 1);
    pci_write_config_word(bdev(), INTEL_8XX_ERRSTS, 0x001c);
    return 0;
}

int intel_830mp_configure(void)
{
    intel_8xx_common();
    or_word(INTEL_NBXCFG, 1u << 9);
    pci_write_config_word(bdev(), INTEL_ERRSTS, 0x001c);
    return 0;
}

int intel_840_configure(void) { return intel_8x0_configure(0xc000); }
int intel_850_configure(void) { return intel_8x0_configure(0x001c); }
int intel_860_configure(void) { return intel_8x0_configure(0xf700); }

int intel_845_configure(void)
{
    pci_write_config_byte(bdev(), INTEL_APSIZE, current_value8());
    // The aperture base is remembered once, so that a resume restores it.
    if (agp_bridge->apbase_config != 0) {
        pci_write_config_dword(bdev(), INTEL_APBASE, agp_bridge->apbase_config);
    } else {
        // Zero means that no base has been saved yet. The first configure call takes this path,
        // and later ones write the saved value back before set_bus_addr runs.
        pci_read_config_dword(bdev(), INTEL_APBASE, &agp_bridge->apbase_config);
    }
    set_bus_addr();
    pci_write_config_dword(bdev(), INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
    pci_write_config_dword(bdev(), INTEL_AGPCTRL, 0);
    or_byte(INTEL_APCONT, 1u << 1);
    pci_write_config_word(bdev(), INTEL_8XX_ERRSTS, 0x001c);
    return 0;
}

int intel_7505_configure(void)
{
    intel_8xx_common();
    or_word(INTEL_NBXCFG, 1u << 9);
    return 0;
}

extern const struct agp_bridge_driver intel_generic_driver =
    agp_one_level_driver(intel_generic_sizes, 7, U16_APER_SIZE, intel_generic_masks,
                         intel_fetch_size, intel_configure, intel_cleanup, intel_tlbflush);
extern const struct agp_bridge_driver intel_815_driver =
    agp_one_level_driver(intel_815_sizes, 2, U8_APER_SIZE, intel_generic_masks,
                         intel_815_fetch_size, intel_815_configure, intel_8xx_cleanup,
                         intel_8xx_tlbflush);
extern const struct agp_bridge_driver intel_820_driver =
    agp_one_level_driver(intel_8xx_sizes, 7, U8_APER_SIZE, intel_generic_masks,
                         intel_8xx_fetch_size, intel_820_configure, intel_820_cleanup,
                         intel_820_tlbflush);
extern const struct agp_bridge_driver intel_830mp_driver =
    agp_one_level_driver(intel_830mp_sizes, 4, U8_APER_SIZE, intel_generic_masks,
                         intel_8xx_fetch_size, intel_830mp_configure, intel_8xx_cleanup,
                         intel_8xx_tlbflush);
// These chips share size table, fetch, cleanup and flush, so the configure function is the one
// thing that varies.
#define INTEL_8XX_DRIVER(name, configure)                                                   \
    extern const struct agp_bridge_driver name =                                            \
        agp_one_level_driver(intel_8xx_sizes, 7, U8_APER_SIZE, intel_generic_masks,         \
                             intel_8xx_fetch_size, configure, intel_8xx_cleanup,            \
                             intel_8xx_tlbflush)
INTEL_8XX_DRIVER(intel_840_driver, intel_840_configure);
INTEL_8XX_DRIVER(intel_845_driver, intel_845_configure);
INTEL_8XX_DRIVER(intel_850_driver, intel_850_configure);
INTEL_8XX_DRIVER(intel_860_driver, intel_860_configure);
INTEL_8XX_DRIVER(intel_7505_driver, intel_7505_configure);
#undef INTEL_8XX_DRIVER

// The row with a null name ends the search in agp_intel_probe and has to stay last.
extern const struct intel_agp_driver_description intel_agp_chipsets[] = {
    { 0x7180, "440LX", &intel_generic_driver },
    { 0x7190, "440BX", &intel_generic_driver },
    { 0x71A0, "440GX", &intel_generic_driver },
    { 0x1130, "i815", &intel_815_driver },
    { 0x2500, "i820", &intel_820_driver },
    { 0x2501, "i820", &intel_820_driver },
    { 0x3575, "830M", &intel_830mp_driver },
    { 0x1A21, "i840", &intel_840_driver },
    { 0x1A30, "i845", &intel_845_driver },
    { 0x2560, "845G", &intel_845_driver },
    { 0x358C, "854", &intel_845_driver },
    { 0x3340, "855PM", &intel_845_driver },
    { 0x3580, "855GM", &intel_845_driver },
    { 0x2570, "865", &intel_845_driver },
    { 0x2578, "i875", &intel_845_driver },
    { 0x2530, "i850", &intel_850_driver },
    { 0x2531, "i860", &intel_860_driver },
    { 0x2550, "E7505", &intel_7505_driver },
    { 0x255D, "E7205", &intel_7505_driver },
    { 0, nullptr, nullptr },
};

} // extern "C"

namespace {

// Holds more IDs than intel_agp_chipsets. Those without a row there, such as 0x7120, get a driver
// through intel_gmch_probe or end in -ENODEV. A new chipset row needs its ID here too, or probe is
// not called for it.
constexpr u16 intel_bridge_ids[] = {
    0x1237, 0x7180, 0x7190, 0x71A0, 0x7120, 0x7122, 0x7124, 0x1130, 0x2500, 0x2501, 0x3575,
    0x1A21, 0x1A30, 0x2560, 0x2530, 0x358C, 0x3340, 0x3580, 0x2531, 0x2570, 0x2578, 0x2550,
    0x255D, 0x2588, 0x2580, 0x2590, 0x2770, 0x27A0, 0x27AC, 0xA010, 0xA000, 0x2970, 0x2980,
    0x2990, 0x29A0, 0x2A00, 0x2A10, 0x29C0, 0x29B0, 0x29D0, 0x2A40, 0x2E00, 0x2E10, 0x2E20,
    0x2E30, 0x2E40, 0x2E90, 0x0040, 0x0069, 0x0044, 0x0062, 0x006A,
};
constexpr int INTEL_NR = sizeof(intel_bridge_ids) / sizeof(intel_bridge_ids[0]);

struct intel_table {
    // The extra row stays zeroed and marks the end of the table for the PCI core.
    struct pci_device_id rows[INTEL_NR + 1];
};

constexpr struct intel_table make_intel_table()
{
    struct intel_table t = {};
    for (int i = 0; i < INTEL_NR; i++)
        t.rows[i] = agp_host_bridge_id(PCI_VENDOR_ID_INTEL, intel_bridge_ids[i], 0);
    return t;
}

} // namespace

extern "C" {

extern constexpr struct intel_table agp_intel_pci_table = make_intel_table();

} // extern "C"

namespace {

// A bridge given up before registration, with the table's reference.
void intel_put_bridge(struct agp_bridge_data *bridge)
{
    // The driver pointer tells which path probe took. With the integrated graphics driver the
    // table set-up has to be undone as well, before the reference to the bridge is dropped.
    if (bridge->driver == &intel_fake_agp_driver) {
        intel_gtt_cleanup();
        intel_gmch_remove();
    }
    agp_put_bridge(bridge);
}

// Sets up a bridge and registers it with the core. A device without an AGP capability is not
// turned away, since integrated graphics can do without one. Until agp_add_bridge is called, each
// failure has to release the bridge here.
int agp_intel_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->capndx = cap;
    // Integrated graphics first: its table stands in for an AGP port.
    if (!intel_gmch_probe(pdev, nullptr, bridge)) {
        const struct intel_agp_driver_description *d = intel_agp_chipsets;
        while (d->name && d->chip_id != pdev->device)
            d++;
        if (!d->name) {
            // A bridge without an AGP port is no surprise, so it is refused without a warning.
            if (cap)
                dev_warn(&pdev->dev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor,
                         pdev->device);
            agp_put_bridge(bridge);
            return -ENODEV;
        }
        bridge->driver = d->driver;
        bridge->dev = pdev;
        bridge->dev_private_data = nullptr;
        dev_info(&pdev->dev, "Intel %s Chipset\n", d->name);
    }

    struct resource *r = &pdev->resource[0];
    // A start of 0 with a nonzero end means the aperture has a size but no address yet. It is
    // assigned one before the device is enabled.
    if (!r->start && r->end) {
        if (pci_assign_resource(pdev, 0)) {
            dev_err(&pdev->dev, "can't assign resource 0\n");
            intel_put_bridge(bridge);
            return -ENODEV;
        }
    }
    if (pci_enable_device(pdev)) {
        dev_err(&pdev->dev, "can't enable PCI device\n");
        intel_put_bridge(bridge);
        return -ENODEV;
    }
    if (cap)
        pci_read_config_dword(pdev, cap + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    // Worked out before agp_add_bridge, because the bridge may no longer be read once that call
    // has failed.
    bool gtt = bridge->driver == &intel_fake_agp_driver;
    int err = agp_add_bridge(bridge);
    if (err) {
        pci_set_drvdata(pdev, nullptr);
        // The core freed the bridge; the table's set-up is undone here.
        if (gtt) {
            intel_gtt_cleanup();
            intel_gmch_remove();
        }
    }
    return err;
}

// The driver is looked at first, since agp_chipset_remove gives up the bridge. With no bridge
// attached, gtt is false and nothing is torn down.
void agp_intel_remove(struct pci_dev *pdev)
{
    auto *bridge = (struct agp_bridge_data *)pci_get_drvdata(pdev);
    bool gtt = bridge && bridge->driver == &intel_fake_agp_driver;
    agp_chipset_remove(pdev);
    if (gtt)
        intel_gmch_remove();
}

// Runs the driver's configure function again, which rewrites the registers from the remembered
// size row and table address. The table itself is not rebuilt. Without a bridge it reports
// success.
int agp_intel_resume(struct pci_dev *pdev)
{
    auto *bridge = (struct agp_bridge_data *)pci_get_drvdata(pdev);
    return bridge ? bridge->driver->configure() : 0;
}

struct pci_driver agp_intel_pci_driver = {
    .name = "agpgart-intel",
    .id_table = agp_intel_pci_table.rows,
    .probe = agp_intel_probe,
    .remove = agp_intel_remove,
    .resume = agp_intel_resume,
};

} // namespace

extern "C" {

// With agp_off set the driver is not registered at all, so no bridge gets probed.
static int agp_intel_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_intel_pci_driver);
}

} // extern "C"

device_initcall(agp_intel_init);
