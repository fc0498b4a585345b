// AGP on processors whose integrated northbridges translate the aperture:
// the bridge only decodes it, each northbridge's GART is programmed with
// the aperture and the table, and the aperture is checked against memory
// and other claims first.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/mm.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <x86/amd_nb.h>
#include <x86/e820.h>
#include <x86/page.h>

namespace {

constexpr int AMD64_GARTAPERTURECTL = 0x90;
constexpr int AMD64_GARTAPERTUREBASE = 0x94;
constexpr int AMD64_GARTTABLEBASE = 0x98;
constexpr u32 GARTEN = 1u << 0;
constexpr u32 DISGARTCPU = 1u << 4;
constexpr u32 DISGARTIO = 1u << 5;
constexpr u32 DISTLBWALKPRB = 1u << 6;
constexpr int AMD64_APERTURE_SIZE_REG = 0x14;     // from the AGP capability
constexpr u64 MB = 1024 * 1024;
constexpr int NVIDIA_X86_64_1_APBASE1 = 0x50;
constexpr int NVIDIA_X86_64_1_APLIMIT1 = 0x54;
constexpr int NVIDIA_X86_64_1_APSIZE = 0xA8;
constexpr int NVIDIA_X86_64_1_APBASE2 = 0xD8;
constexpr int NVIDIA_X86_64_1_APLIMIT2 = 0xDC;
constexpr int NVIDIA_X86_64_0_APBASE = 0x10;
constexpr int ULI_X86_64_BASE_ADDR = 0x10;
constexpr int ULI_X86_64_ENU_SCR_REG = 0x54;

} // namespace

extern "C" {

struct resource aperture_resource = { .start = 0, .end = 0, .name = "aperture",
                                      .flags = IORESOURCE_MEM };

} // extern "C"

namespace {

bool aperture_claimed;

u32 rd32(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    return v;
}

bool have_gart()
{
    return amd_nb_num() && amd_nb_has_feature(AMD_NB_GART);
}

} // namespace

extern "C" {

bool agp_try_unsupported = true;
int agp_bridges_found;

extern const struct aper_size_info_32 amd64_aperture_sizes[7] = {
    { 32, 8192, 3, 0 },     { 64, 16384, 4, 1 << 1 },   { 128, 32768, 5, 1 << 2 },
    { 256, 65536, 6, 3 << 1 }, { 512, 131072, 7, 1 << 3 }, { 1024, 262144, 8, 5 << 1 },
    { 2048, 524288, 9, 6 << 1 },
};
extern const struct aper_size_info_32 amd_8151_sizes[7] = {
    { 2048, 524288, 9, 0x00000000 }, { 1024, 262144, 8, 0x00000400 },
    { 512, 131072, 7, 0x00000600 },  { 256, 65536, 6, 0x00000700 },
    { 128, 32768, 5, 0x00000720 },   { 64, 16384, 4, 0x00000730 },
    { 32, 8192, 3, 0x00000738 },
};
extern const struct aper_size_info_32 nforce3_sizes[5] = {
    { 512, 131072, 7, 0x00000000 }, { 256, 65536, 6, 0x00000008 },
    { 128, 32768, 5, 0x0000000C },  { 64, 16384, 4, 0x0000000E },
    { 32, 8192, 3, 0x0000000F },
};
extern const struct aper_size_info_32 uli_sizes[7] = {
    { 256, 65536, 6, 10 }, { 128, 32768, 5, 9 }, { 64, 16384, 4, 8 }, { 32, 8192, 3, 7 },
    { 16, 4096, 2, 6 },    { 8, 2048, 1, 4 },    { 4, 1024, 0, 3 },
};

int amd64_fetch_size(void)
{
    struct amd_northbridge *nb = node_to_amd_nb(0);
    if (!nb || !nb->misc)
        return 0;
    u32 temp = rd32(nb->misc, AMD64_GARTAPERTURECTL) & 0xe;
    for (int i = 0; i < 7; i++) {
        if (temp != amd64_aperture_sizes[i].size_value)
            continue;
        // The same size in the driver's own table, which the generic
        // table code indexes.
        for (int j = 0; j < agp_bridge->driver->num_aperture_sizes; j++) {
            if (amd_8151_sizes[j].size == amd64_aperture_sizes[i].size) {
                agp_bridge->previous_size = agp_bridge->current_size =
                    (void *)&amd_8151_sizes[j];
                agp_bridge->aperture_size_idx = j;
                return amd_8151_sizes[j].size;
            }
        }
    }
    return 0;
}

void amd64_tlbflush(struct agp_memory *)
{
    amd_flush_garts();
}

int amd64_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
    if (type != (int)mem->type || mask_type != 0)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (!agp_range_fits(pg_start, mem->page_count, agp_num_entries()))
        return -EINVAL;
    volatile u32 *table = bridge->gatt_table;
    for (size_t j = 0; j < mem->page_count; j++) {
        u32 e = table[pg_start + (long)j];
        if (e && e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    for (size_t j = 0; j < mem->page_count; j++) {
        unsigned long addr = bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[j]),
                                                         mask_type);
        table[pg_start + (long)j] = ((u32)addr & 0xfffff000u) | 3;
    }
    (void)table[pg_start + (long)mem->page_count - 1];
    amd64_tlbflush(mem);
    return 0;
}

int amd_8151_configure(void)
{
    if (!have_gart())
        return 0;
    u32 gatt = (u32)(virt_to_phys(agp_bridge->gatt_table_real) >> 8) & 0xfffffff0u;
    for (u16 i = 0; i < amd_nb_num(); i++) {
        struct pci_dev *misc = node_to_amd_nb(i)->misc;
        pci_write_config_dword(misc, AMD64_GARTTABLEBASE, gatt);
        u32 ctl = rd32(misc, AMD64_GARTAPERTURECTL);
        ctl = (ctl | GARTEN | DISTLBWALKPRB) & ~(DISGARTCPU | DISGARTIO);
        pci_write_config_dword(misc, AMD64_GARTAPERTURECTL, ctl);
        agp_bridge->gart_bus_addr = (unsigned long)rd32(misc, AMD64_GARTAPERTUREBASE) << 25;
    }
    amd_flush_garts();
    return 0;
}

void amd64_cleanup(void)
{
    if (!have_gart())
        return;
    for (u16 i = 0; i < amd_nb_num(); i++) {
        struct pci_dev *misc = node_to_amd_nb(i)->misc;
        pci_write_config_dword(misc, AMD64_GARTAPERTURECTL,
                               rd32(misc, AMD64_GARTAPERTURECTL) & ~GARTEN);
    }
}

bool agp_aperture_valid(u64 aper, u32 size)
{
    if (!aper)
        return false;
    if (aper + size > 0xffffffffull) {
        pr_info("Aperture beyond 4GB. Ignoring.\n");
        return false;
    }
    if (e820_any_mapped(aper, aper + size, E820_RAM)) {
        pr_info("Aperture pointing to e820 RAM. Ignoring.\n");
        return false;
    }
    if (size < 32 * MB) {
        pr_info("Aperture too small (%d MB) than (%d MB)\n", (int)(size / MB), 32);
        return false;
    }
    // Claimed once, for the rest of the boot; inside a bus window it
    // nests, and conflicts only with what something else claimed.
    if (!aperture_claimed) {
        aperture_resource.start = aper;
        aperture_resource.end = aper + size - 1;
        if (insert_resource(&iomem_resource, &aperture_resource)) {
            pr_err("agpgart: Aperture conflicts with PCI mapping.\n");
            return false;
        }
        aperture_claimed = true;
    }
    return true;
}

int fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, u16 cap)
{
    u32 nb_order = (rd32(nb, AMD64_GARTAPERTURECTL) >> 1) & 7;
    u64 nb_aper = (u64)rd32(nb, AMD64_GARTAPERTUREBASE) << 25;
    u16 apsize = 0;
    pci_read_config_word(agp, cap + AMD64_APERTURE_SIZE_REG, &apsize);
    if (apsize == 0xffff) {
        if (agp_aperture_valid(nb_aper, (u32)(32 * MB) << nb_order))
            return 0;
        return -1;
    }
    apsize &= 0xfff;
    // Encodings outside the table: the upper bits forced on.
    if (apsize & 0xff)
        apsize |= 0xf00;
    int order = 7 - __builtin_popcount(apsize);
    u64 aper = pci_resource_start(agp, 0);
    if (order >= 0 && aper + ((u64)32 * MB << order) > (1ull << 32)) {
        dev_info(&agp->dev, "aperture size %u MB is not right, using settings from NB\n",
                 32u << order);
        order = (int)nb_order;
    }
    if ((int)nb_order >= order && agp_aperture_valid(nb_aper, (u32)(32 * MB) << nb_order))
        return 0;
    dev_info(&agp->dev, "aperture from AGP @ %Lx size %u MB\n", (unsigned long long)aper,
             order >= 0 ? 32u << order : 0u);
    if (order < 0 || !agp_aperture_valid(aper, (u32)(32 * MB) << order))
        return -1;
    pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, (u32)order << 1);
    pci_write_config_dword(nb, AMD64_GARTAPERTUREBASE, (u32)(aper >> 25));
    return 0;
}

} // extern "C"

namespace {

constexpr struct agp_bridge_driver make_amd_8151_driver()
{
    struct agp_bridge_driver d =
        agp_one_level_driver(amd_8151_sizes, 7, U32_APER_SIZE, nullptr, amd64_fetch_size,
                             amd_8151_configure, amd64_cleanup, amd64_tlbflush);
    d.insert_memory = amd64_insert_memory;
    return d;
}

} // namespace

extern "C" const struct agp_bridge_driver amd_8151_driver = make_amd_8151_driver();

namespace {

int cache_nbs(struct pci_dev *pdev, u16 cap)
{
    if (amd_cache_northbridges() < 0 || !have_gart())
        return 0;
    for (u16 i = 0; i < amd_nb_num(); i++) {
        struct pci_dev *dev = node_to_amd_nb(i)->misc;
        if (fix_northbridge(dev, pdev, cap) < 0) {
            dev_err(&dev->dev, "no usable aperture found\n");
            return -1;
        }
    }
    return 0;
}

// The row of a chipset's table for the northbridge's aperture size.
const struct aper_size_info_32 *size_row(const struct aper_size_info_32 *rows, int n, int mib)
{
    for (int i = 0; i < n; i++)
        if (rows[i].size == mib)
            return &rows[i];
    return nullptr;
}

} // namespace

extern "C" {

static int nforce3_agp_init(struct pci_dev *pdev)
{
    int size = amd64_fetch_size();
    dev_info(&pdev->dev, "setting up Nforce3 AGP\n");
    struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(11, 0));
    if (!dev1) {
        dev_info(&pdev->dev, "can't find Nforce3 secondary device\n");
        return -ENODEV;
    }
    int err = 0;
    const struct aper_size_info_32 *row = size_row(nforce3_sizes, 5, size);
    struct amd_northbridge *nb = node_to_amd_nb(0);
    if (!row) {
        dev_info(&pdev->dev, "no NForce3 size found for %d\n", size);
        err = -ENODEV;
    } else if (!nb) {
        err = -ENODEV;
    } else {
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APSIZE,
                               (rd32(dev1, NVIDIA_X86_64_1_APSIZE) & ~0xfu) | row->size_value);
        u32 base = rd32(nb->misc, AMD64_GARTAPERTUREBASE);
        if (base & 0x7f80) {
            dev_info(&pdev->dev, "aperture base > 4G\n");
            err = -ENODEV;
        } else {
            base <<= 25;
            pci_write_config_dword(pdev, NVIDIA_X86_64_0_APBASE,
                                   (rd32(pdev, NVIDIA_X86_64_0_APBASE) & 0xf) | base);
            u32 limit = base + (u32)size * (u32)MB - 1;
            pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE1, base);
            pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT1, limit);
            pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE2, base);
            pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT2, limit);
        }
    }
    pci_dev_put(dev1);
    return err;
}

} // extern "C"

namespace {

int uli_agp_init(struct pci_dev *pdev)
{
    int size = amd64_fetch_size();
    dev_info(&pdev->dev, "setting up ULi AGP\n");
    struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
    if (!dev1) {
        dev_info(&pdev->dev, "can't find ULi secondary device\n");
        return -ENODEV;
    }
    int err = 0;
    const struct aper_size_info_32 *row = size_row(uli_sizes, 7, size);
    struct amd_northbridge *nb = node_to_amd_nb(0);
    if (!row) {
        dev_info(&pdev->dev, "no ULi size found for %d\n", size);
        err = -ENODEV;
    } else if (!nb || (rd32(nb->misc, AMD64_GARTAPERTUREBASE) & 0x7f80)) {
        err = -ENODEV;
    } else {
        u32 base = rd32(nb->misc, AMD64_GARTAPERTUREBASE) << 25;
        pci_write_config_dword(pdev, ULI_X86_64_BASE_ADDR,
                               (rd32(pdev, ULI_X86_64_BASE_ADDR) & 0xf) | base);
        pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG - 4, base);
        pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG, base + (u32)size * (u32)MB - 1);
    }
    pci_dev_put(dev1);
    return err;
}

const char *amd8151_revision(u8 rev)
{
    switch (rev) {
    case 0x01: return "A0";
    case 0x02: return "A1";
    case 0x11: return "B0";
    case 0x12: return "B1";
    case 0x13: return "B2";
    case 0x14: return "B3";
    default: return "??";
    }
}

// AGP 3.0 for the revisions that report 3.5.
const struct agp_version amd8151_version = { 3, 0 };

} // namespace

extern "C" {

static int agp_amd64_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    // One bridge for the whole system: the northbridges are shared.
    if (agp_bridges_found)
        return -ENODEV;
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &amd_8151_driver, cap);
    if (!bridge)
        return -ENOMEM;
    if (pdev->vendor == PCI_VENDOR_ID_AMD && pdev->device == 0x7454) {
        dev_info(&pdev->dev, "AMD 8151 AGP Bridge rev %s\n", amd8151_revision(pdev->revision));
        if (pdev->revision <= 0x12) {
            dev_info(&pdev->dev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
            bridge->major_version = 3;
            bridge->minor_version = 0;
            bridge->version = &amd8151_version;
        }
    } else {
        dev_info(&pdev->dev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);
    }
    if (cache_nbs(pdev, (u16)cap) < 0) {
        agp_put_bridge(bridge);
        return -ENODEV;
    }
    int err = 0;
    if (pdev->vendor == PCI_VENDOR_ID_NVIDIA)
        err = nforce3_agp_init(pdev);
    else if (pdev->vendor == 0x10B9)
        err = uli_agp_init(pdev);
    if (err) {
        agp_put_bridge(bridge);
        return err;
    }
    pci_set_drvdata(pdev, bridge);
    err = agp_add_bridge(bridge);
    if (err) {
        pci_set_drvdata(pdev, nullptr);
        return err;
    }
    agp_bridges_found++;
    return 0;
}

static void agp_amd64_remove(struct pci_dev *pdev)
{
    if (!pci_get_drvdata(pdev))
        return;
    agp_chipset_remove(pdev);
    agp_bridges_found--;
}

} // extern "C"

namespace {

int agp_amd64_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    if (!pci_get_drvdata(pdev))
        return 0;
    if (pdev->vendor == PCI_VENDOR_ID_NVIDIA)
        nforce3_agp_init(pdev);
    return amd_8151_configure();
}

} // namespace

extern "C" {

extern const struct pci_device_id agp_amd64_pci_table[] = {
    agp_host_bridge_id(PCI_VENDOR_ID_AMD, 0x7454, 0),
    agp_host_bridge_id(0x10B9, 0x1689, 0),
    agp_host_bridge_id(0x10B9, 0x1695, 0),
    agp_host_bridge_id(0x1106, 0x0282, 0),
    agp_host_bridge_id(0x1106, 0x3188, 0),
    agp_host_bridge_id(0x1106, 0x0204, 0),
    agp_host_bridge_id(0x1106, 0x0336, 0),
    agp_host_bridge_id(0x1106, 0x0238, 0),
    agp_host_bridge_id(0x1106, 0xB188, 0),
    agp_host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x00D1, 0),
    agp_host_bridge_id(PCI_VENDOR_ID_NVIDIA, 0x00E1, 0),
    agp_host_bridge_id(0x1039, 0x0755, 0),
    agp_host_bridge_id(0x1039, 0x0760, 0),
    {},
};

// Any device of any class, for "agp=try_unsupported".
extern const struct pci_device_id agp_amd64_pci_promisc_table[] = {
    { .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID,
      .subdevice = PCI_ANY_ID, .class_ = 0, .class_mask = 0, .driver_data = 0 },
    {},
};

} // extern "C"

namespace {

struct pci_driver agp_amd64_pci_driver = {
    .name = "agpgart-amd64",
    .id_table = agp_amd64_pci_table,
    .probe = agp_amd64_probe,
    .remove = agp_amd64_remove,
    .suspend = agp_chipset_suspend,
    .resume = agp_amd64_resume,
};

} // namespace

extern "C" int agp_amd64_init(void)
{
    if (agp_off)
        return -EINVAL;
    int err = pci_register_driver(&agp_amd64_pci_driver);
    if (err < 0)
        return err;
    if (agp_bridges_found)
        return 0;
    if (!agp_try_unsupported && !agp_try_unsupported_boot) {
        pr_info("agpgart: No supported AGP bridge found.\n");
        pr_info("agpgart: You can boot with agp=try_unsupported\n");
        pci_unregister_driver(&agp_amd64_pci_driver);
        return -ENODEV;
    }
    // Any bridge, but only where there are northbridges to program.
    if (amd_cache_northbridges() < 0 || !amd_nb_num()) {
        pci_unregister_driver(&agp_amd64_pci_driver);
        return -ENODEV;
    }
    agp_amd64_pci_driver.id_table = agp_amd64_pci_promisc_table;
    err = driver_attach(&agp_amd64_pci_driver.driver);
    if (err == 0 && agp_bridges_found == 0)
        err = -ENODEV;
    if (err) {
        pci_unregister_driver(&agp_amd64_pci_driver);
        agp_amd64_pci_driver.id_table = agp_amd64_pci_table;
    }
    return err;
}

module_param(agp_try_unsupported, bool, 0);
device_initcall(agp_amd64_init);
