// The ALi host bridges: the one-level table through the bridge's table
// base and TLB registers; the M1541 keeps its caches coherent through its
// cache-flush register.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/page.h>

namespace {

// Bits 12 to 31 hold the table address and the low four bits the aperture size code. Bits 4 to 11
// are carried over unchanged on each write in this driver.
constexpr int ALI_ATTBASE = 0xB8;
constexpr int ALI_TLBCTRL = 0xC0;
constexpr int ALI_TAGCTRL = 0xC4;
constexpr int ALI_CACHE_FLUSH_CTRL = 0xD0;
constexpr u32 ALI_CACHE_FLUSH_EN = 0x100;
// Config offset of a single byte that agp_ali_probe reads when the device ID is 0x1621, to pick
// the chip name.
constexpr int ALI_M1541_REVISION = 0xFB;

struct pci_dev *bdev() { return agp_bridge->dev; }

u32 rd(int where)
{
    u32 v = 0;
    pci_read_config_dword(bdev(), where, &v);
    return v;
}

// One page written back from the chipset's cache.
void m1541_flush_page(phys_addr_t addr)
{
    pci_write_config_dword(bdev(), ALI_CACHE_FLUSH_CTRL,
                           (rd(ALI_CACHE_FLUSH_CTRL) & 0xfffff000u) | ALI_CACHE_FLUSH_EN |
                               (u32)addr);
}

} // namespace

extern "C" {

// Each row gives the aperture in megabytes, the entry count, the page order of the table and the
// size code for ALI_ATTBASE. With 4 KB pages and 4-byte entries, 64 MB needs 16384 entries, which
// is 64 KB or 16 pages, hence order 4. The codes skip 5, so they can't be computed from the row
// index.
extern const struct aper_size_info_32 ali_generic_sizes[7] = {
    { 256, 65536, 6, 10 }, { 128, 32768, 5, 9 }, { 64, 16384, 4, 8 }, { 32, 8192, 3, 7 },
    { 16, 4096, 2, 6 },    { 8, 2048, 1, 4 },    { 4, 1024, 0, 3 },
};

// The low four bits read here are the same code that ali_configure writes: 8 stands for the 64 MB
// row and 10 for the 256 MB row.
int ali_fetch_size(void)
{
    return agp_fetch_size_by_value(rd(ALI_ATTBASE) & 0xf);
}

void ali_tlbflush(struct agp_memory *)
{
    pci_write_config_dword(bdev(), ALI_TAGCTRL, (rd(ALI_TLBCTRL) & 0xfffffff0u) | 3);
}

void ali_cleanup(void)
{
    auto *prev = (const struct aper_size_info_32 *)agp_bridge->previous_size;
    pci_write_config_dword(bdev(), ALI_TAGCTRL, (rd(ALI_TLBCTRL) & 0xffffff00u) | 3);
    // Dropping bits 12 to 31 detaches the table, and the earlier size code goes back in. With
    // 0x012300A8 in the register and a previous size of 32 MB (code 7), 0x000000A7 is written.
    pci_write_config_dword(bdev(), ALI_ATTBASE, (rd(ALI_ATTBASE) & 0xff0u) | prev->size_value);
}

int ali_configure(void)
{
    auto *row = (const struct aper_size_info_32 *)agp_bridge->current_size;
    // Base and size share one register, so they change in a single write. A table at 0x01230000,
    // old middle bits 0x0A0 and the 64 MB row (code 8) give 0x012300A8. The address is cut to 32
    // bits and rounded down to 4 KB, so the table must lie below 4 GB and be page aligned.
    pci_write_config_dword(bdev(), ALI_ATTBASE,
                           (rd(ALI_ATTBASE) & 0xff0u) |
                               ((u32)agp_bridge->gatt_bus_addr & 0xfffff000u) | row->size_value);
    pci_write_config_dword(bdev(), ALI_TLBCTRL, (rd(ALI_TLBCTRL) & 0xffffff00u) | 0x10);
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(bdev(), 0);
    pci_write_config_dword(bdev(), ALI_TLBCTRL, rd(ALI_TLBCTRL) & ~0x80u);
    return 0;
}

// The general flush runs first, then the table is passed to the chipset one page at a time. The
// page count comes from the current size row: order 4 means 16 calls, the last at table + 15 *
// PAGE_SIZE. current_size and gatt_bus_addr must therefore be set before this runs.
void m1541_cache_flush(void)
{
    global_cache_flush();
    auto *row = (const struct aper_size_info_32 *)agp_bridge->current_size;
    phys_addr_t table = agp_bridge->gatt_bus_addr;
    for (int i = 0; i < (1 << row->page_order); i++)
        m1541_flush_page(table + (phys_addr_t)i * PAGE_SIZE);
}

struct page *m1541_alloc_page(struct agp_bridge_data *bridge)
{
    struct page *page = agp_generic_alloc_page(bridge);
    // A failed allocation has no physical address to flush, so null goes straight back to the
    // caller.
    if (page)
        m1541_flush_page(page_to_phys(page));
    return page;
}

void ali_destroy_page(struct page *page, int flags)
{
    if (page && (flags & AGP_PAGE_DESTROY_UNMAP))
        global_cache_flush();
    agp_generic_destroy_page(page, flags);
}

// Both flushes come before the generic destroy, while the page still belongs to this driver. A
// call without the unmap flag skips them and goes directly to agp_generic_destroy_page.
void m1541_destroy_page(struct page *page, int flags)
{
    if (page && (flags & AGP_PAGE_DESTROY_UNMAP)) {
        global_cache_flush();
        m1541_flush_page(page_to_phys(page));
    }
    agp_generic_destroy_page(page, flags);
}

} // extern "C"

namespace {

// Starts from the shared one-level setup and then overrides members, so the order matters: for the
// M1541 the second agp_destroy_page assignment replaces the first. Being constexpr, it lets both
// driver tables below be built as constants.
constexpr struct agp_bridge_driver make_ali_driver(bool m1541)
{
    struct agp_bridge_driver d =
        agp_one_level_driver(ali_generic_sizes, 7, U32_APER_SIZE, nullptr, ali_fetch_size,
                             ali_configure, ali_cleanup, ali_tlbflush);
    // Page by page, so that each page passes the chipset's flush.
    d.agp_alloc_pages = nullptr;
    d.agp_destroy_pages = nullptr;
    d.agp_destroy_page = ali_destroy_page;
    if (m1541) {
        d.needs_scratch_page = false;
        d.agp_alloc_page = m1541_alloc_page;
        d.agp_destroy_page = m1541_destroy_page;
        d.cache_flush = m1541_cache_flush;
    }
    return d;
}

} // namespace

extern "C" {
extern const struct agp_bridge_driver ali_generic_bridge = make_ali_driver(false);
extern const struct agp_bridge_driver ali_m1541_bridge = make_ali_driver(true);
}

extern "C" {

extern constexpr struct agp_device_ids ali_agp_device_ids[] = {
    agp_named_id(0x1541, "M1541"), agp_named_id(0x1621, "M1621"), agp_named_id(0x1631, "M1631"),
    agp_named_id(0x1632, "M1632"), agp_named_id(0x1641, "M1641"), agp_named_id(0x1644, "M1644"),
    agp_named_id(0x1647, "M1647"), agp_named_id(0x1651, "M1651"), agp_named_id(0x1671, "M1671"),
    agp_named_id(0x1681, "M1681"), agp_named_id(0x1683, "M1683"),
};

} // extern "C"

namespace {

int agp_ali_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap)
        return -ENODEV;
    // The PCI table accepts every device ID of the vendor, so this lookup is what decides whether
    // a chip is supported.
    const struct agp_device_ids *d = nullptr;
    for (auto &row : ali_agp_device_ids)
        if (row.device_id == pdev->device)
            d = &row;
    if (!d) {
        dev_err(&pdev->dev, "unsupported ALi chipset [%04x/%04x])\n", pdev->vendor,
                pdev->device);
        return -ENODEV;
    }
    const char *name = d->chipset_name;
    const struct agp_bridge_driver *drv = &ali_generic_bridge;
    // The M1541 alone gets the driver with the chipset flushes; all other listed IDs share the
    // generic one.
    if (pdev->device == 0x1541) {
        drv = &ali_m1541_bridge;
    } else if (pdev->device == 0x1621) {
        // One device ID for several chips: the revision register tells.
        u8 hidden = 0;
        pci_read_config_byte(pdev, ALI_M1541_REVISION, &hidden);
        // Only the printed name changes here, not the driver. Device 0x1621 with 0x47 in this byte
        // is reported as M1647, while an unlisted value keeps the M1621 name from the table.
        switch (hidden) {
        case 0x31: name = "M1631"; break;
        case 0x32: name = "M1632"; break;
        case 0x41: name = "M1641"; break;
        case 0x43: name = "M1621"; break;
        case 0x47: name = "M1647"; break;
        case 0x51: name = "M1651"; break;
        default: break;
        }
    }
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, drv, cap);
    if (!bridge)
        return -ENOMEM;
    dev_info(&pdev->dev, "ALi %s chipset\n", name);
    // Set before the bridge is added and cleared again on failure, so a failed probe leaves no
    // bridge pointer on the device.
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    if (err)
        pci_set_drvdata(pdev, nullptr);
    return err;
}

const struct pci_device_id agp_ali_pci_table[] = {
    agp_host_bridge_id(0x10B9, PCI_ANY_ID, 0),
    {},
};

struct pci_driver agp_ali_pci_driver = {
    .name = "agpgart-ali",
    .id_table = agp_ali_pci_table,
    .probe = agp_ali_probe,
    .remove = agp_chipset_remove,
};

} // namespace

extern "C" {

static int agp_ali_init()
{
    // With agp_off set the driver is never registered, so no probe runs.
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_ali_pci_driver);
}

} // extern "C"

device_initcall(agp_ali_init);
