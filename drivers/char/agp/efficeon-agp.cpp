// The Efficeon host bridge: page tables the chipset is told of one by
// one, with no directory in memory; entries reach the chipset through
// flushed cache lines.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/cacheflush.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>

namespace {

constexpr int INTEL_NBXCFG = 0x50;
constexpr int INTEL_ERRSTS = 0x92;
constexpr int INTEL_AGPCTRL = 0xB0;
constexpr int INTEL_APSIZE = 0xB4;
constexpr int EFFICEON_ATTPAGE = 0xB8;
constexpr u32 EFFICEON_PRESENT = 1u << 8;
constexpr int EFFICEON_L1_SIZE = 64;

struct efficeon_private {
    unsigned long l1_table[EFFICEON_L1_SIZE];
};
efficeon_private efficeon_private_data;

const struct gatt_mask efficeon_generic_masks[] = { { 0x00000001, 0 } };

unsigned int line_size()
{
    return boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
}

// Lines written back to memory, which the chipset reads; without the
// line flush the whole cache.
void flush_lines(void *addr, unsigned int size)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_CLFLUSH))
        clflush_cache_range(addr, size);
    else
        global_cache_flush();
}

} // namespace

extern "C" {

extern const struct aper_size_info_lvl2 efficeon_generic_sizes[4] = {
    { 256, 65536, 0 }, { 128, 32768, 32 }, { 64, 16384, 48 }, { 32, 8192, 56 },
};

int efficeon_fetch_size(void)
{
    u16 temp = 0;
    pci_read_config_word(agp_bridge->dev, INTEL_APSIZE, &temp);
    return agp_fetch_size_by_value(temp);
}

void efficeon_tlbflush(struct agp_memory *)
{
    pr_debug("agpgart: efficeon_tlbflush()\n");
    pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2200);
    pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2280);
}

void efficeon_cleanup(void)
{
    pr_debug("agpgart: efficeon_cleanup()\n");
    u16 temp = 0;
    pci_read_config_word(agp_bridge->dev, INTEL_NBXCFG, &temp);
    pci_write_config_word(agp_bridge->dev, INTEL_NBXCFG, (u16)(temp & ~(1u << 9)));
    auto *prev = (const struct aper_size_info_lvl2 *)agp_bridge->previous_size;
    pci_write_config_word(agp_bridge->dev, INTEL_APSIZE, (u16)prev->size_value);
}

int efficeon_configure(void)
{
    pr_debug("agpgart: efficeon_configure()\n");
    struct pci_dev *dev = agp_bridge->dev;
    auto *row = (const struct aper_size_info_lvl2 *)agp_bridge->current_size;
    pci_write_config_word(dev, INTEL_APSIZE, (u16)row->size_value);
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(dev, 0);
    pci_write_config_dword(dev, INTEL_AGPCTRL, 0x2280);
    u16 temp = 0;
    pci_read_config_word(dev, INTEL_NBXCFG, &temp);
    pci_write_config_word(dev, INTEL_NBXCFG, (u16)((temp & ~(1u << 10)) | (1u << 9) | (1u << 11)));
    pci_write_config_byte(dev, INTEL_ERRSTS, 7);
    return 0;
}

int efficeon_free_gatt_table(struct agp_bridge_data *bridge)
{
    int freed = 0;
    for (int index = 0; index < EFFICEON_L1_SIZE; index++) {
        unsigned long page = efficeon_private_data.l1_table[index];
        if (page) {
            pci_write_config_dword(bridge->dev, EFFICEON_ATTPAGE, (u32)index);
            ClearPageReserved(virt_to_page((void *)page));
            free_page(page);
            efficeon_private_data.l1_table[index] = 0;
            freed++;
        } else {
            pci_write_config_dword(bridge->dev, EFFICEON_ATTPAGE, (u32)index);
        }
    }
    pr_debug("agpgart: efficeon_free_gatt_table() freed %d pages\n", freed);
    return 0;
}

int efficeon_create_gatt_table(struct agp_bridge_data *bridge)
{
    auto *row = (const struct aper_size_info_lvl2 *)bridge->current_size;
    int num_entries = row->num_entries;
    pr_debug("agpgart: efficeon_create_gatt_table(%d)\n", num_entries);
    // One table per 1024 entries; more than the chipset's 64 cannot be told.
    if (num_entries & 0x3ff || num_entries / 1024 > EFFICEON_L1_SIZE) {
        pr_err("agpgart: efficeon: bad aperture of %d entries\n", num_entries);
        return -EINVAL;
    }
    for (int index = 0; index < num_entries / 1024; index++) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page) {
            efficeon_free_gatt_table(bridge);
            return -ENOMEM;
        }
        SetPageReserved(virt_to_page((void *)page));
        flush_lines((void *)page, PAGE_SIZE);
        efficeon_private_data.l1_table[index] = page;
        u32 value = (u32)virt_to_phys((void *)page) | EFFICEON_PRESENT | (u32)index;
        pci_write_config_dword(bridge->dev, EFFICEON_ATTPAGE, value);
    }
    return 0;
}

int efficeon_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    pr_debug("agpgart: efficeon_insert_memory(%lx, %d)\n", pg_start, (int)mem->page_count);
    if (!agp_lvl2_fits(mem->bridge, pg_start, mem->page_count) || type != 0 || mem->type != 0)
        return -EINVAL;
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    unsigned long last_line = 0;
    unsigned int line = line_size();
    for (size_t i = 0; i < mem->page_count; i++, pg_start++) {
        unsigned long page = efficeon_private_data.l1_table[pg_start >> 10];
        if (!page)
            continue;
        auto *entry = (volatile u32 *)page + (pg_start & 0x3ff);
        *entry = (u32)page_to_phys(mem->pages[i]) | 1;
        unsigned long this_line = (unsigned long)entry & ~(unsigned long)(line - 1);
        if (this_line != last_line) {
            if (last_line)
                flush_lines((void *)last_line, 1);
            last_line = this_line;
        }
    }
    if (last_line)
        flush_lines((void *)last_line, 1);
    agp_bridge->driver->tlb_flush(mem);
    return 0;
}

int efficeon_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    pr_debug("agpgart: efficeon_remove_memory(%lx, %d)\n", pg_start, (int)mem->page_count);
    if (!agp_lvl2_fits(mem->bridge, pg_start, mem->page_count) || type != 0 || mem->type != 0)
        return -EINVAL;
    for (size_t i = 0; i < mem->page_count; i++, pg_start++) {
        unsigned long page = efficeon_private_data.l1_table[pg_start >> 10];
        if (page)
            ((volatile u32 *)page)[pg_start & 0x3ff] = 0;
    }
    agp_bridge->driver->tlb_flush(mem);
    return 0;
}

extern const struct agp_bridge_driver efficeon_driver =
    agp_two_level_driver(efficeon_generic_sizes, 4, efficeon_generic_masks, false,
                         efficeon_fetch_size, efficeon_configure, efficeon_cleanup,
                         efficeon_tlbflush, efficeon_create_gatt_table, efficeon_free_gatt_table,
                         efficeon_insert_memory, efficeon_remove_memory);

} // extern "C"

namespace {

int agp_efficeon_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    if (pdev->device != 0x0060) {
        pr_err("agpgart: Unsupported Efficeon chipset (device id: %04x)\n", pdev->device);
        return -ENODEV;
    }
    pr_info("agpgart: Detected Transmeta Efficeon TM8000 series chipset\n");
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &efficeon_driver, cap);
    if (!bridge)
        return -ENOMEM;
    if (pci_enable_device(pdev)) {
        pr_err("agpgart: Unable to Enable PCI device\n");
        agp_put_bridge(bridge);
        return -ENODEV;
    }
    struct resource *r = &pdev->resource[0];
    if (!r->start && r->end) {
        if (pci_assign_resource(pdev, 0)) {
            pr_err("agpgart: could not assign resource 0\n");
            agp_put_bridge(bridge);
            return -ENODEV;
        }
    }
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

int agp_efficeon_suspend(struct pci_dev *, pm_message_t)
{
    return 0;
}

int agp_efficeon_resume(struct pci_dev *pdev)
{
    pr_debug("agpgart: agp_efficeon_resume()\n");
    return pci_get_drvdata(pdev) ? efficeon_configure() : 0;
}

const struct pci_device_id agp_efficeon_pci_table[] = {
    agp_host_bridge_id(0x1279, PCI_ANY_ID, 0),
    {},
};

struct pci_driver agp_efficeon_pci_driver = {
    .name = "agpgart-efficeon",
    .id_table = agp_efficeon_pci_table,
    .probe = agp_efficeon_probe,
    .remove = agp_chipset_remove,
    .suspend = agp_efficeon_suspend,
    .resume = agp_efficeon_resume,
};

int agp_efficeon_init()
{
    static bool agp_initialised;
    if (agp_off)
        return -EINVAL;
    if (agp_initialised)
        return 0;
    agp_initialised = true;
    return pci_register_driver(&agp_efficeon_pci_driver);
}

} // namespace

device_initcall(agp_efficeon_init);
