// The ServerWorks CNB20 and CNB30 host bridges: a two-level table whose
// unused directory entries point at a page table of scratch entries; the
// AGP port is the companion function's.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/io.h>
#include <x86/page.h>

namespace {

// Drives a two-level translation table through a memory-mapped register window, with the AGP
// capability on a second PCI function. Probe finds that companion and works out which base address
// registers hold the aperture and the window, then stores both in one global record that the
// callbacks share, so one bridge is served at a time. Configure maps the window, and the flush
// routines depend on that mapping until cleanup drops it. The table callbacks build and free a
// directory whose slots are all filled, with real page tables first and a shared scratch table in
// the rest.
constexpr int SVWRKS_GART_CACHE = 0x02;
constexpr int SVWRKS_GATTBASE = 0x04;
constexpr int SVWRKS_COMMAND = 0x04;
constexpr int SVWRKS_DIRFLUSH = 0x0C;
constexpr int SVWRKS_POSTFLUSH = 0x14;
constexpr int SVWRKS_AGP_ENABLE = 0x60;
constexpr int SVWRKS_CACHING = 0x4B;
constexpr int SVWRKS_FEATURE = 0x68;
constexpr unsigned long FLUSH_TIMEOUT = 3 * HZ;

struct serverworks_private {
    // Holds the reference taken by pci_get_slot. Non-null also means a bridge is already bound,
    // which makes probe turn down a second one.
    struct pci_dev *svrwrks_dev;        // the companion, function 1 of slot 0
    // Null except between a successful serverworks_configure and serverworks_cleanup.
    volatile u8 __iomem *registers;
    struct agp_lvl2_table<serverworks_page_map> gatt;
    // One page used as a page table, not as a directory: the unused directory slots share it.
    struct serverworks_page_map scratch_dir;
    // Config space offsets of the aperture and register window base addresses, set by probe. The
    // second depends on whether the first is 64 bits wide.
    int gart_addr_ofs;
    int mm_addr_ofs;
};
serverworks_private serverworks_private_data;

const struct gatt_mask sworks_masks[] = { { 0x00000001, 0 } };

volatile u8 __iomem *regs() { return serverworks_private_data.registers; }

// Polls a flush register until the chipset takes the request; a chipset
// that never does is logged and left.
template <typename T>
void flush_and_poll(int where, const char *message)
{
    volatile T *r = (volatile T *)(regs() + where);
    *r = 1;
    // The wait is bounded because a stuck chipset would otherwise hang the CPU here. The caller
    // gets no error after a timeout, only the log line, and carries on. time_after keeps the
    // comparison right when jiffies wraps.
    unsigned long timeout = jiffies + FLUSH_TIMEOUT;
    while (*r == 1) {
        cpu_relax();
        if (time_after(jiffies, timeout)) {
            dev_err(&agp_bridge->dev->dev, "%s", message);
            break;
        }
    }
}

u32 rd32(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    return v;
}

} // namespace

extern "C" {

// Megabytes, entries and the address mask that an aperture of that size reads back. The mask is
// the negated size in 32 bits: 256 MB is 0x10000000, which gives 0xf0000000.
extern const struct aper_size_info_lvl2 serverworks_sizes[7] = {
    { 2048, 524288, 0x80000000 }, { 1024, 262144, 0xc0000000 }, { 512, 131072, 0xe0000000 },
    { 256, 65536, 0xf0000000 },   { 128, 32768, 0xf8000000 },   { 64, 16384, 0xfc000000 },
    { 32, 8192, 0xfe000000 },
};

int serverworks_fetch_size(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    int ofs = serverworks_private_data.gart_addr_ofs;
    u32 saved = rd32(dev, ofs);
    // Standard base register sizing: write ones, see which bits stick, put the old address back.
    // The aperture has no valid address in between, so the restore must follow at once. Seven
    // writable bits tell the seven sizes apart; if only the top four stick, 0xf0000000 selects 256
    // MB.
    pci_write_config_dword(dev, ofs, 0xfe000000u);
    u32 mask = rd32(dev, ofs);
    pci_write_config_dword(dev, ofs, saved);
    return agp_fetch_size_by_value(mask & 0xfe000000u);
}

// Touches the mapped window, so it must not run before serverworks_configure has succeeded. Each
// of the two requests can wait up to three seconds.
void serverworks_tlbflush(struct agp_memory *)
{
    flush_and_poll<u8>(SVWRKS_POSTFLUSH, "TLB post flush took more than 3 seconds\n");
    flush_and_poll<u32>(SVWRKS_DIRFLUSH, "TLB Dir flush took more than 3 seconds\n");
}

int serverworks_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    serverworks_private &p = serverworks_private_data;
    // The low four bits of a memory base register are flags, not address, and must go before the
    // mapping.
    u32 window = rd32(dev, p.mm_addr_ofs) & ~0xfu;
    p.registers = (volatile u8 __iomem *)ioremap(window, 4096);
    if (!p.registers) {
        dev_err(&dev->dev, "can't ioremap(%#x)\n", window);
        return -ENOMEM;
    }
    writeb(0x0a, p.registers + SVWRKS_GART_CACHE);
    writel((u32)agp_bridge->gatt_bus_addr, p.registers + SVWRKS_GATTBASE);
    u16 cap = readw(p.registers + SVWRKS_COMMAND);
    writew((u16)((cap & ~7u) | 4u), p.registers + SVWRKS_COMMAND);
    u8 enable = 0;
    pci_read_config_byte(p.svrwrks_dev, SVWRKS_AGP_ENABLE, &enable);
    pci_write_config_byte(p.svrwrks_dev, SVWRKS_AGP_ENABLE, (u8)(enable | 1));
    serverworks_tlbflush(nullptr);
    // The capability offset belongs to the companion's config space, so it is only valid together
    // with svrwrks_dev and not with agp_bridge->dev.
    agp_bridge->capndx = pci_find_capability(p.svrwrks_dev, PCI_CAP_ID_AGP);
    if (agp_bridge->capndx)
        pci_read_config_dword(p.svrwrks_dev, agp_bridge->capndx + PCI_AGP_STATUS,
                              &agp_bridge->mode);
    u8 v = 0;
    pci_read_config_byte(dev, SVWRKS_CACHING, &v);
    pci_write_config_byte(dev, SVWRKS_CACHING, (u8)(v & ~3u));
    pci_read_config_byte(dev, SVWRKS_FEATURE, &v);
    pci_write_config_byte(dev, SVWRKS_FEATURE, (u8)(v | (1u << 6)));
    return 0;
}

void serverworks_cleanup(void)
{
    if (regs())
        iounmap(regs());
    // Cleared so that a repeated cleanup does not unmap the window twice.
    serverworks_private_data.registers = nullptr;
}

int serverworks_create_gatt_table(struct agp_bridge_data *bridge)
{
    serverworks_private &p = serverworks_private_data;
    auto *row = (const struct aper_size_info_lvl2 *)bridge->current_size;
    // A page table holds 1024 entries and covers 4 MB, so a 64 MB aperture with 16384 entries
    // needs 16 tables.
    if (agp_lvl2_create(&p.gatt, row->num_entries / 1024, (u32)bridge->scratch_page))
        return -ENOMEM;
    struct agp_lvl2_table<serverworks_page_map> scratch = {};
    if (agp_lvl2_create(&scratch, 1, (u32)bridge->scratch_page)) {
        agp_lvl2_free(&p.gatt);
        return -ENOMEM;
    }
    // Only the directory page of this one is wanted: the scratch table.
    p.scratch_dir = scratch.dir;
    // Ownership of the page has moved to scratch_dir. Blanking it here makes the free below
    // release only the rest of the temporary table; otherwise the directory would point at a freed
    // page.
    scratch.dir = {};
    agp_lvl2_free(&scratch);

    u32 *dir = p.gatt.dir.remapped;
    // Fill all 1024 slots with the scratch table first, then overwrite the leading ones. At 64 MB,
    // slots 0 to 15 get real tables and 16 to 1023 keep the scratch one. Table pages are page
    // aligned, which leaves bit 0 free for the flag.
    for (int i = 0; i < 1024; i++)
        ((volatile u32 *)dir)[i] = (u32)virt_to_phys(p.scratch_dir.real) | 1;
    bridge->gart_bus_addr = rd32(bridge->dev, p.gart_addr_ofs) & ~0xfu;
    for (int j = 0; j < p.gatt.num_tables; j++)
        ((volatile u32 *)dir)[j] = (u32)virt_to_phys(p.gatt.tables[j].real) | 1;
    agp_lvl2_attach(&p.gatt, bridge);
    return 0;
}

int serverworks_free_gatt_table(struct agp_bridge_data *bridge)
{
    serverworks_private &p = serverworks_private_data;
    struct agp_lvl2_table<serverworks_page_map> scratch = {};
    // Wraps the saved page in an otherwise empty table, so the common free routine releases that
    // page and nothing else. It undoes the ownership move made at creation.
    scratch.dir = p.scratch_dir;
    agp_lvl2_free(&scratch);
    p.scratch_dir = {};
    return agp_lvl2_free_bridge_table(&p.gatt, bridge);
}

int serverworks_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    // Only plain memory is accepted: both the requested type and the type of the block must be 0.
    if (type != 0 || mem->type != 0)
        return -EINVAL;
    return agp_lvl2_insert(&serverworks_private_data.gatt, mem, pg_start, type);
}

int serverworks_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    if (type != 0 || mem->type != 0)
        return -EINVAL;
    global_cache_flush();
    serverworks_tlbflush(mem);
    return agp_lvl2_remove(&serverworks_private_data.gatt, mem, pg_start, type);
}

void serverworks_agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
    struct pci_dev *companion = serverworks_private_data.svrwrks_dev;
    u32 command = 0;
    pci_read_config_dword(companion, bridge->capndx + PCI_AGP_STATUS, &command);
    command = agp_collect_device_status(bridge, mode, command);
    command &= ~0x10u;     // fast writes
    // Starting from low bits 0x1b, the two masks leave 0x03, so the rate bits survive.
    command &= ~0x08u;
    command |= AGPSTAT_AGP_ENABLE;
    // The companion gets the command before the cards do, and both receive the same value.
    pci_write_config_dword(companion, bridge->capndx + PCI_AGP_COMMAND, command);
    agp_device_command(command, false);
}

} // extern "C"

namespace {

constexpr struct agp_bridge_driver make_sworks_driver()
{
    struct agp_bridge_driver d = agp_two_level_driver(
        serverworks_sizes, 7, sworks_masks, false, serverworks_fetch_size,
        serverworks_configure, serverworks_cleanup, serverworks_tlbflush,
        serverworks_create_gatt_table, serverworks_free_gatt_table, serverworks_insert_memory,
        serverworks_remove_memory);
    d.agp_enable = serverworks_agp_enable;
    return d;
}

} // namespace

extern "C" const struct agp_bridge_driver sworks_driver = make_sworks_driver();

namespace {

int agp_serverworks_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    serverworks_private &p = serverworks_private_data;
    int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    // The PCI table matches every device ID of this vendor, so the choice of supported bridges is
    // made here. Unknown ones are logged only if they have an AGP capability; the others are
    // passed over silently.
    switch (pdev->device) {
    case 0x0006:
        dev_err(&pdev->dev, "ServerWorks CNB20HE is unsupported due to lack of documentation\n");
        return -ENODEV;
    case 0x0007:
    case 0x0008:
    case 0x0009:
        break;
    default:
        if (cap)
            dev_err(&pdev->dev, "unsupported Serverworks chipset [%04x/%04x]\n", pdev->vendor,
                    pdev->device);
        return -ENODEV;
    }
    // One bridge: the companion is the driver's only link to it.
    if (p.svrwrks_dev)
        return -ENODEV;
    // Takes a reference, which each failure path below has to drop.
    struct pci_dev *bridge_dev = pci_get_slot(pdev->bus, PCI_DEVFN(0, 1));
    if (!bridge_dev) {
        dev_info(&pdev->dev, "can't find secondary device\n");
        return -ENODEV;
    }
    p.gart_addr_ofs = 0x10;
    u32 temp = rd32(pdev, 0x10);
    if (temp & PCI_BASE_ADDRESS_MEM_TYPE_64) {
        // A 64-bit base address fills 0x10 and 0x14, which pushes the register window to 0x18; a
        // 32-bit one leaves it at 0x14. The driver uses only the low halves, so an address above 4
        // GB is refused.
        if (rd32(pdev, 0x14)) {
            dev_info(&pdev->dev, "64 bit aperture address, but top bits are not zero; "
                                 "disabling AGP\n");
            pci_dev_put(bridge_dev);
            return -ENODEV;
        }
        p.mm_addr_ofs = 0x18;
    } else {
        p.mm_addr_ofs = 0x14;
    }
    temp = rd32(pdev, p.mm_addr_ofs);
    if (temp & PCI_BASE_ADDRESS_MEM_TYPE_64) {
        if (rd32(pdev, p.mm_addr_ofs + 4)) {
            dev_info(&pdev->dev, "64 bit MMIO address, but top bits are not zero; "
                                 "disabling AGP\n");
            pci_dev_put(bridge_dev);
            return -ENODEV;
        }
    }
    // Capability offset 0, because the real one is on the companion and is filled in below.
    struct agp_bridge_data *bridge = agp_chipset_bridge(pdev, &sworks_driver, 0);
    if (!bridge) {
        pci_dev_put(bridge_dev);
        return -ENOMEM;
    }
    // Must be set before agp_add_bridge, since the driver callbacks reach the companion through
    // this field.
    p.svrwrks_dev = bridge_dev;
    bridge->dev = pci_dev_get(pdev);
    bridge->capndx = pci_find_capability(bridge_dev, PCI_CAP_ID_AGP);
    if (bridge->capndx)
        pci_read_config_dword(bridge_dev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    int err = agp_add_bridge(bridge);
    // Undo in full: clearing svrwrks_dev also lets a later probe get past the one-bridge check.
    if (err) {
        pci_set_drvdata(pdev, nullptr);
        pci_dev_put(pdev);
        pci_dev_put(bridge_dev);
        p.svrwrks_dev = nullptr;
    }
    return err;
}

void agp_serverworks_remove(struct pci_dev *pdev)
{
    // Without a bridge record this device holds no references, so there is nothing to drop.
    if (!pci_get_drvdata(pdev))
        return;
    agp_chipset_remove(pdev);
    pci_dev_put(pdev);
    // The references go last, so both devices stay held while agp_chipset_remove runs.
    pci_dev_put(serverworks_private_data.svrwrks_dev);
    serverworks_private_data.svrwrks_dev = nullptr;
}

const struct pci_device_id agp_serverworks_pci_table[] = {
    agp_host_bridge_id(0x1166, PCI_ANY_ID, 0),
    {},
};

struct pci_driver agp_serverworks_pci_driver = {
    .name = "agpgart-serverworks",
    .id_table = agp_serverworks_pci_table,
    .probe = agp_serverworks_probe,
    .remove = agp_serverworks_remove,
};

int agp_serverworks_init()
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_serverworks_pci_driver);
}

} // namespace

device_initcall(agp_serverworks_init);
