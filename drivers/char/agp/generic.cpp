// The chipset-independent bridge operations: a one-level table of 32-bit
// entries in uncached memory, uncached pages, binding by writing entries,
// transfer-mode negotiation over the AGP capability, the AGP 3.0 registers.
#include "agp.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/gfp.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/cacheflush.h>
#include <x86/processor.h>

extern "C" {
u32 *agp_gatt_table;

// Rows run from the largest aperture down, because table creation walks forward to find a smaller
// one. The order follows from four bytes per entry: 65536 entries take 256 KiB, which is 64 pages
// of 4 KiB, so order 6.
const struct aper_size_info_16 agp3_generic_sizes[11] = {
    { 4096, 1048576, 10, 0x000 }, { 2048, 524288, 9, 0x800 }, { 1024, 262144, 8, 0xC00 },
    { 512, 131072, 7, 0xE00 },    { 256, 65536, 6, 0xF00 },   { 128, 32768, 5, 0xF20 },
    { 64, 16384, 4, 0xF30 },      { 32, 8192, 3, 0xF38 },     { 16, 4096, 2, 0xF3C },
    { 8, 2048, 1, 0xF3E },        { 4, 1024, 0, 0xF3F },
};
EXPORT_SYMBOL(agp3_generic_sizes);
}

const void *agp_size_row(const struct agp_bridge_driver *drv, int index)
{
    const char *base = (const char *)drv->aperture_sizes;
    switch (drv->size_type) {
    case U8_APER_SIZE: return base + index * sizeof(struct aper_size_info_8);
    case U16_APER_SIZE: return base + index * sizeof(struct aper_size_info_16);
    case U32_APER_SIZE: return base + index * sizeof(struct aper_size_info_32);
    case LVL2_APER_SIZE: return base + index * sizeof(struct aper_size_info_lvl2);
    case FIXED_APER_SIZE: return base + index * sizeof(struct aper_size_info_fixed);
    }
    return nullptr;
}

int agp_row_entries(const struct agp_bridge_driver *, const void *row)
{
    return row ? ((const int *)row)[1] : 0;
}

// Written so that no sum can overflow: count is compared first and only then subtracted from
// entries. With 1024 entries and a count of 16 the last start accepted is 1008; a count of 2000 is
// refused before the subtraction could wrap.
bool agp_range_fits(long pg_start, size_t count, long entries)
{
    if (pg_start < 0 || entries < 0)
        return false;
    return count <= (size_t)entries && (size_t)pg_start <= (size_t)entries - count;
}

int agp_row_order(const struct agp_bridge_driver *drv, const void *row)
{
    if (!row || drv->size_type == LVL2_APER_SIZE)
        return 0;
    // page_order follows size and num_entries in every row type that has it.
    return ((const int *)row)[2];
}

u32 agp_row_value(const struct agp_bridge_driver *drv, const void *row)
{
    switch (drv->size_type) {
    case U8_APER_SIZE: return ((const struct aper_size_info_8 *)row)->size_value;
    case U16_APER_SIZE: return ((const struct aper_size_info_16 *)row)->size_value;
    case U32_APER_SIZE: return ((const struct aper_size_info_32 *)row)->size_value;
    case LVL2_APER_SIZE: return ((const struct aper_size_info_lvl2 *)row)->size_value;
    case FIXED_APER_SIZE: return 0;
    }
    return 0;
}

// Makes the first row with this register value the bridge's current size. The same row becomes
// previous_size, which a driver's cleanup can write back later. With agp3_generic_sizes, 0xF30
// selects index 6 and returns 64. Without a match the result is 0 and the bridge is unchanged.
int agp_fetch_size_by_value(u32 value)
{
    const struct agp_bridge_driver *drv = agp_bridge->driver;
    for (int i = 0; i < drv->num_aperture_sizes; i++) {
        const void *row = agp_size_row(drv, i);
        if (agp_row_value(drv, row) == value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)row;
            agp_bridge->aperture_size_idx = i;
            return ((const int *)row)[0];
        }
    }
    return 0;
}

// Sets the mask bits in a config register and polls until the hardware has cleared them all. The
// timeout is in jiffies; once it has passed with a bit still set, the result is -ETIMEDOUT.
int agp_flush_and_wait(struct pci_dev *dev, int where, u32 mask, unsigned long timeout,
                       const char *what)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    pci_write_config_dword(dev, where, v | mask);
    unsigned long end = jiffies + timeout;
    for (;;) {
        pci_read_config_dword(dev, where, &v);
        if (!(v & mask))
            return 0;
        if (time_after(jiffies, end)) {
            WARN(true, "%s", what);
            return -ETIMEDOUT;
        }
        cpu_relax();
    }
}

struct agp_bridge_data *agp_chipset_bridge(struct pci_dev *pdev,
                                           const struct agp_bridge_driver *drv, int capndx)
{
    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return nullptr;
    bridge->dev = pdev;
    bridge->capndx = capndx;
    bridge->driver = drv;
    if (capndx)
        pci_read_config_dword(pdev, capndx + PCI_AGP_STATUS, &bridge->mode);
    return bridge;
}

void agp_chipset_remove(struct pci_dev *pdev)
{
    auto *bridge = (struct agp_bridge_data *)pci_get_drvdata(pdev);
    if (!bridge)
        return;
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
    pci_set_drvdata(pdev, nullptr);
}

int agp_chipset_suspend(struct pci_dev *pdev, pm_message_t state)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, pci_choose_state(pdev, state));
    return 0;
}

namespace {

// The volatile access keeps the compiler from merging or dropping table writes, and preserves the
// read-backs further down whose result is thrown away.
inline void put_entry(u32 *table, long i, u32 v) { *(volatile u32 *)&table[i] = v; }
inline u32 get_entry(u32 *table, long i) { return *(volatile u32 *)&table[i]; }

// Usable entries of the bridge's current row; -EINVAL for two-level tables.
int usable_entries(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->size_type == LVL2_APER_SIZE)
        return -EINVAL;
    int n = agp_row_entries(drv, bridge->current_size);
    // The reserve is in bytes and becomes pages here: 16384 entries with 1 MiB reserved and 4 KiB
    // pages leave 16384 - 256 = 16128. A reserve larger than the table gives 0, so that a negative
    // result can only mean an error.
    n -= agp_memory_reserved / (int)PAGE_SIZE;
    return n < 0 ? 0 : n;
}

} // namespace

extern "C" {

// Builds the table for the current row, or for a smaller one when memory is short, and points its
// entries at the scratch page. On success current_size names the row that was really allocated,
// and agp_generic_free_gatt_table relies on it to find the order again.
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->size_type == LVL2_APER_SIZE)
        return -EINVAL;

    struct page *table = nullptr;
    int order = 0;
    if (drv->size_type == FIXED_APER_SIZE) {
        order = agp_row_order(drv, bridge->current_size);
        table = alloc_pages(GFP_KERNEL | __GFP_ZERO, (unsigned int)order);
    } else {
        // A smaller aperture rather than none when memory is short.
        for (int i = bridge->aperture_size_idx; i < drv->num_aperture_sizes; i++) {
            const void *row = agp_size_row(drv, i);
            order = agp_row_order(drv, row);
            bridge->current_size = (void *)row;
            // The page allocator cannot serve orders of MAX_ORDER or more, so such a row counts as
            // failed without asking. The warning is suppressed because a later row may still
            // succeed.
            table = order < MAX_ORDER
                        ? alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, (unsigned int)order)
                        : nullptr;
            if (table) {
                bridge->aperture_size_idx = i;
                break;
            }
        }
    }
    if (!table)
        return -ENOMEM;

    for (int i = 0; i < (1 << order); i++)
        SetPageReserved(table + i);
    u32 *t = (u32 *)page_address(table);
    bridge->gatt_table_real = t;
    agp_gatt_table = t;
    // Cached lines of the table are written out before the mapping becomes uncached, so that no
    // old line is written back over the entries later. A failed change is logged and set-up goes
    // on.
    drv->cache_flush();
    if (set_memory_uc((unsigned long)t, 1 << order))
        pr_warn("Could not set GATT table memory to UC!\n");
    bridge->gatt_table = t;
    bridge->gatt_bus_addr = (unsigned long)page_to_phys(table);

    int n = agp_row_entries(drv, bridge->current_size);
    for (int i = 0; i < n; i++) {
        put_entry(t, i, (u32)bridge->scratch_page);
        (void)get_entry(t, i);
    }
    return 0;
}
EXPORT_SYMBOL(agp_generic_create_gatt_table);

// Returns 0 when there is no table, so it may follow an earlier free. current_size must still be
// the row used at creation, since the number of pages to release comes from its order.
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->size_type == LVL2_APER_SIZE)
        return -EINVAL;
    if (!bridge->gatt_table_real)
        return 0;
    int order = agp_row_order(drv, bridge->current_size);
    u32 *t = bridge->gatt_table_real;
    // The pages return to write-back caching before they are freed, otherwise their next owner
    // would get uncached memory.
    set_memory_wb((unsigned long)t, 1 << order);
    struct page *table = virt_to_page(t);
    for (int i = 0; i < (1 << order); i++)
        ClearPageReserved(table + i);
    __free_pages(table, (unsigned int)order);
    bridge->gatt_table = nullptr;
    bridge->gatt_table_real = nullptr;
    bridge->gatt_bus_addr = 0;
    agp_gatt_table = nullptr;
    return 0;
}
EXPORT_SYMBOL(agp_generic_free_gatt_table);

// Binds the pages of mem from entry pg_start on. The checks all run before the first write, so an
// error leaves the table as it was. An empty mem succeeds before its type and range are looked at.
int agp_generic_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (!bridge)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    int entries = usable_entries(bridge);
    if (entries < 0)
        return entries;
    if ((u32)type != mem->type || bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
        return -EINVAL;
    if (!agp_range_fits(pg_start, mem->page_count, entries))
        return -EINVAL;
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 e = get_entry(bridge->gatt_table, pg_start + (long)i);
        // An entry is free when it is 0 or holds the scratch page; a single occupied one refuses
        // the whole range.
        if (e != 0 && e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    // Dirty cache lines must reach memory before the device reads the pages through the table. The
    // flag spares later bindings of the same mem another flush.
    if (!mem->is_flushed) {
        bridge->driver->cache_flush();
        mem->is_flushed = true;
    }
    for (size_t i = 0; i < mem->page_count; i++)
        put_entry(bridge->gatt_table, pg_start + (long)i,
                  (u32)bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), type));
    (void)get_entry(bridge->gatt_table, pg_start + (long)mem->page_count - 1);
    bridge->driver->tlb_flush(mem);
    return 0;
}
EXPORT_SYMBOL(agp_generic_insert_memory);

// Writes the scratch page into the entries instead of 0, so a late access through the aperture
// lands there. Only type and range are checked, so the caller must pass the position used for the
// insert.
int agp_generic_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (!bridge)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if ((u32)type != mem->type || !agp_range_fits(pg_start, mem->page_count, agp_num_entries()) ||
        bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
        return -EINVAL;
    for (size_t i = 0; i < mem->page_count; i++)
        put_entry(bridge->gatt_table, pg_start + (long)i, (u32)bridge->scratch_page);
    (void)get_entry(bridge->gatt_table, pg_start + (long)mem->page_count - 1);
    bridge->driver->tlb_flush(mem);
    return 0;
}
EXPORT_SYMBOL(agp_generic_remove_memory);

struct agp_memory *agp_generic_alloc_by_type(size_t, int)
{
    return nullptr;
}
EXPORT_SYMBOL(agp_generic_alloc_by_type);

void agp_generic_free_by_type(struct agp_memory *mem)
{
    agp_free_page_array(mem);
    agp_free_key(mem->key);
    kfree(mem);
}
EXPORT_SYMBOL(agp_generic_free_by_type);

// Creates a descriptor without pages: page_count stays 0 from the zeroed allocation and the array
// slots are null. Each failure path gives back what was taken before it. A page_count of 0 still
// gets a one-slot array.
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type)
{
    if (page_count > 0x1FFFFFFF)
        return nullptr;
    struct agp_memory *mem = (struct agp_memory *)kzalloc(sizeof(*mem), GFP_KERNEL);
    if (!mem)
        return nullptr;
    mem->key = agp_bridge && agp_bridge->key_list ? agp_get_key(agp_bridge) : -1;
    if (mem->key < 0) {
        kfree(mem);
        return nullptr;
    }
    agp_alloc_page_array((page_count ? page_count : 1) * sizeof(struct page *), mem);
    if (!mem->pages) {
        agp_free_key(mem->key);
        kfree(mem);
        return nullptr;
    }
    memset(mem->pages, 0, (page_count ? page_count : 1) * sizeof(struct page *));
    mem->num_scratch_pages = (int)DIV_ROUND_UP(page_count, 1024);
    mem->type = (u32)type;
    INIT_LIST_HEAD(&mem->mapped_list);
    return mem;
}
EXPORT_SYMBOL(agp_generic_alloc_user);

// GFP_DMA32 keeps the page below 4 GiB, where its address fits a 32-bit table entry. The extra
// reference from get_page is dropped by put_page in the destroy functions, which also lower
// current_memory_agp again.
struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO | GFP_DMA32);
    if (!page)
        return nullptr;
    set_pages_uc(page, 1);
    get_page(page);
    atomic_inc(&bridge->current_memory_agp);
    return page;
}
EXPORT_SYMBOL(agp_generic_alloc_page);

int agp_generic_alloc_pages(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO | GFP_DMA32);
        if (!page) {
            // The pages obtained so far stay in mem and are made uncached too, so
            // agp_generic_destroy_pages can release a partial set like a full one.
            set_pages_array_uc(mem->pages, (int)mem->page_count);
            return -ENOMEM;
        }
        get_page(page);
        mem->pages[mem->page_count++] = page;
        atomic_inc(&bridge->current_memory_agp);
    }
    set_pages_array_uc(mem->pages, (int)mem->page_count);
    return 0;
}
EXPORT_SYMBOL(agp_generic_alloc_pages);

// The two flags allow unmapping and freeing in separate calls. Unmapping has to come first,
// because the page must be cacheable again before the allocator gets it back.
void agp_generic_destroy_page(struct page *page, int flags)
{
    if (!page)
        return;
    if (flags & AGP_PAGE_DESTROY_UNMAP)
        set_pages_wb(page, 1);
    if (flags & AGP_PAGE_DESTROY_FREE) {
        put_page(page);
        __free_page(page);
        if (agp_bridge)
            atomic_dec(&agp_bridge->current_memory_agp);
    }
}
EXPORT_SYMBOL(agp_generic_destroy_page);

void agp_generic_destroy_pages(struct agp_memory *mem)
{
    if (!mem)
        return;
    set_pages_array_wb(mem->pages, (int)mem->page_count);
    for (size_t i = 0; i < mem->page_count; i++) {
        put_page(mem->pages[i]);
        __free_page(mem->pages[i]);
        atomic_dec(&mem->bridge->current_memory_agp);
        mem->pages[i] = nullptr;
    }
}
EXPORT_SYMBOL(agp_generic_destroy_pages);

// Uses the first mask whatever the type, which fits the insert function accepting mask type 0
// alone. With a mask of 0x17 the page at 0x01234000 becomes the entry 0x01234017.
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, phys_addr_t addr, int)
{
    if (bridge->driver->masks)
        return (unsigned long)addr | bridge->driver->masks[0].mask;
    return (unsigned long)addr;
}
EXPORT_SYMBOL(agp_generic_mask_memory);

// User types share mask type 0, so the generic insert accepts them. A lower nonzero type comes
// back as it is and is refused there.
int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type)
{
    return (u32)type >= AGP_USER_TYPES ? 0 : type;
}
EXPORT_SYMBOL(agp_generic_type_to_mask_type);

} // extern "C"

namespace {
void flush_this_cpu(void *) { wbinvd(); }
}

extern "C" {

void global_cache_flush(void)
{
    // The last argument makes the call wait until the other CPUs have flushed. Going on with dirty
    // caches could corrupt memory shared with the device, hence the panic.
    if (on_each_cpu(flush_this_cpu, nullptr, 1) != 0)
        panic("agpgart: timed out waiting for the other CPUs!\n");
}
EXPORT_SYMBOL(global_cache_flush);

// A nonzero major_version means the version is already known, so the register is not read again.
// Bits 20 to 23 hold the major number and bits 16 to 19 the minor: 0x00350002 gives 3.5.
void get_agp_version(struct agp_bridge_data *bridge)
{
    if (bridge->major_version != 0)
        return;
    u32 ncapid = 0;
    pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
    bridge->major_version = (char)((ncapid >> 20) & 0xf);
    bridge->minor_version = (char)((ncapid >> 16) & 0xf);
}
EXPORT_SYMBOL(get_agp_version);

} // extern "C"

namespace {

u32 keep_highest_v2(u32 stat)
{
    if (stat & AGPSTAT2_4X)
        stat &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
    if (stat & AGPSTAT2_2X)
        stat &= ~AGPSTAT2_1X;
    return stat;
}

// Errata override what was negotiated, so this runs on the finished mode. AGP_ERRATA_1X replaces
// the rate by the slowest one of the version, which is x4 for AGP 3.0 and x1 for AGP 2.
u32 apply_errata(struct agp_bridge_data *bridge, u32 stat, bool v3)
{
    if (bridge->flags & AGP_ERRATA_FASTWRITES)
        stat &= ~AGPSTAT_FW;
    if (bridge->flags & AGP_ERRATA_SBA)
        stat &= ~AGPSTAT_SBA;
    if (bridge->flags & AGP_ERRATA_1X) {
        stat &= ~(AGPSTAT2_1X | AGPSTAT2_2X | AGPSTAT2_4X);
        stat |= v3 ? AGPSTAT3_4X : AGPSTAT2_1X;
    }
    return stat;
}

// Reduces the bridge status to what bridge, card and request share. With rate bits 7 for both
// bridge and card and a request of 3, the request is cut to 2 and x2 is the one rate left.
u32 parse_agp2(struct agp_bridge_data *bridge, u32 stat, u32 vga, u32 req)
{
    if (req & AGPSTAT2_RSVD_MASK) {
        pr_info("agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n",
                req & AGPSTAT2_RSVD_MASK, req);
        req &= ~AGPSTAT2_RSVD_MASK;
    }
    switch (stat & 7) {
    case AGPSTAT2_4X:
        stat |= AGPSTAT2_2X | AGPSTAT2_1X;
        pr_info("agpgart: BIOS bug. AGP bridge claims to only support x4 rate. "
                "Fixing up support for x2 & x1\n");
        break;
    case AGPSTAT2_2X:
        stat |= AGPSTAT2_1X;
        pr_info("agpgart: BIOS bug. AGP bridge claims to only support x2 rate. "
                "Fixing up support for x1\n");
        break;
    default:
        break;
    }
    // A request may name several rates and is cut down to the fastest. Zero would match nothing
    // further down, so it becomes x1.
    switch (req & 7) {
    case 0:
        pr_info("agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", current->comm);
        req |= AGPSTAT2_1X;
        break;
    case 3:
        req &= ~AGPSTAT2_1X;
        break;
    case 5:
    case 6:
    case 7:
        req &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
        break;
    default:
        break;
    }
    constexpr u32 common[] = { AGPSTAT_SBA, AGPSTAT2_4X, AGPSTAT2_2X, AGPSTAT2_1X };
    for (u32 bit : common) {
        if (!(stat & vga & req & bit))
            stat &= ~bit;
    }
    stat = keep_highest_v2(stat);
    stat = apply_errata(bridge, stat, false);
    // This has to follow the errata, which can force x1; fast writes are dropped at that rate.
    if (stat & AGPSTAT2_1X)
        stat &= ~AGPSTAT_FW;
    return stat;
}

u32 set_rate(u32 stat, u32 rate) { return (stat & ~7u) | rate; }

// Here the low bits mean other rates than in AGP 2: 1 is x4 and 2 is x8. An x8 request that either
// end cannot meet is logged and becomes x4 instead of failing.
u32 parse_agp3(struct agp_bridge_data *bridge, u32 stat, u32 vga, u32 req)
{
    u32 orig_stat = stat, orig_vga = vga;
    if (req & AGPSTAT3_RSVD_MASK) {
        pr_info("agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n",
                req & AGPSTAT3_RSVD_MASK, req);
        req &= ~AGPSTAT3_RSVD_MASK;
    }
    u32 rate = req & 7;
    if (rate == 0) {
        pr_info("agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", current->comm);
        req |= AGPSTAT3_4X;
    }
    if (rate >= 3) {
        pr_info("agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", current->comm,
                (int)(rate * 4));
        req = set_rate(req, AGPSTAT3_8X);
    }
    // The larger ARQSZ field and the smaller CAL field win. Both sides are masked alike, so the
    // fields can be compared without shifting.
    u32 arq = max((stat & AGPSTAT_ARQSZ), (vga & AGPSTAT_ARQSZ));
    stat = (stat & ~AGPSTAT_ARQSZ) | arq;
    u32 cal = min((stat & AGPSTAT_CAL_MASK), (vga & AGPSTAT_CAL_MASK));
    stat = (stat & ~AGPSTAT_CAL_MASK) | cal;
    stat |= AGPSTAT_SBA;

    // A request without the 3.0 flag carries AGP 2 rate bits, where 2 means x2 and not x8. Its
    // rate is therefore replaced by x4 and not interpreted.
    if (req & AGPSTAT_MODE_3_0) {
        if (req & AGPSTAT3_RSVD) {
            pr_info("agpgart: %s passes broken AGP3 flags (%x). Fixed.\n", current->comm, req);
            req = (req & ~AGPSTAT3_RSVD) | AGPSTAT3_4X;
        }
    } else {
        pr_info("agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", current->comm,
                req);
        req = set_rate(req, AGPSTAT3_4X);
    }

    if (req & AGPSTAT3_8X) {
        if (!(stat & AGPSTAT3_8X)) {
            pr_info("agpgart: %s requested AGPx8 but bridge not capable.\n", current->comm);
            return set_rate(stat, AGPSTAT3_4X);
        }
        if (!(vga & AGPSTAT3_8X)) {
            pr_info("agpgart: %s requested AGPx8 but graphic card not capable.\n", current->comm);
            return set_rate(stat, AGPSTAT3_4X);
        }
        stat = set_rate(stat, AGPSTAT3_8X);
    } else if (req & AGPSTAT3_4X) {
        stat = set_rate(stat, AGPSTAT3_4X);
    } else if ((stat & AGPSTAT3_8X) && (vga & AGPSTAT3_8X)) {
        pr_info("agpgart: No AGP mode specified. Setting to highest mode supported by bridge & "
                "card (x8).\n");
        stat = set_rate(stat, AGPSTAT3_8X);
    } else {
        pr_info("agpgart: Fell back to AGPx4 mode because ");
        if (!(stat & AGPSTAT3_8X))
            pr_info("agpgart: bridge couldn't do x8. bridge_agpstat:%x (orig=%x)\n", stat,
                    orig_stat);
        if (!(vga & AGPSTAT3_8X))
            pr_info("agpgart: graphics card couldn't do x8. vga_agpstat:%x (orig=%x)\n", vga,
                    orig_vga);
        stat = set_rate(stat, AGPSTAT3_4X);
    }
    return apply_errata(bridge, stat, true);
}

} // namespace

extern "C" {

u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode,
                              u32 bridge_agpstat)
{
    struct pci_dev *vga = nullptr;
    int cap = 0;
    // pci_get_class drops the reference on the device passed in and takes one on the device
    // returned. Leaving by break keeps that reference until pci_dev_put at the end.
    while ((vga = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, vga)) != nullptr) {
        cap = pci_find_capability(vga, PCI_CAP_ID_AGP);
        if (cap)
            break;
    }
    if (!vga) {
        pr_info("agpgart: Couldn't find an AGP VGA controller.\n");
        return 0;
    }
    u32 vga_agpstat = 0;
    pci_read_config_dword(vga, cap + PCI_AGP_STATUS, &vga_agpstat);

    u32 depth = min(requested_mode & AGPSTAT_RQ_DEPTH,
                    min(bridge_agpstat & AGPSTAT_RQ_DEPTH, vga_agpstat & AGPSTAT_RQ_DEPTH));
    bridge_agpstat = (bridge_agpstat & ~AGPSTAT_RQ_DEPTH) | depth;
    if (!(bridge_agpstat & vga_agpstat & requested_mode & AGPSTAT_FW))
        bridge_agpstat &= ~AGPSTAT_FW;

    if (bridge->mode & AGPSTAT_MODE_3_0)
        bridge_agpstat = parse_agp3(bridge, bridge_agpstat, vga_agpstat, requested_mode);
    else
        bridge_agpstat = parse_agp2(bridge, bridge_agpstat, vga_agpstat, requested_mode);
    pci_dev_put(vga);
    return bridge_agpstat;
}
EXPORT_SYMBOL(agp_collect_device_status);

// Writes the same command to every PCI device with an AGP capability, the bridge included. The
// shift serves the log message alone: AGP 3.0 rate bits 1 and 2 print as 4x and 8x.
void agp_device_command(u32 bridge_agpstat, bool agp_v3)
{
    struct pci_dev *dev = nullptr;
    u32 rate = bridge_agpstat & 7;
    if (agp_v3)
        rate <<= 2;
    for_each_pci_dev(dev) {
        int cap = pci_find_capability(dev, PCI_CAP_ID_AGP);
        if (!cap)
            continue;
        dev_info(&dev->dev, "putting AGP V%d device into %dx mode\n", agp_v3 ? 3 : 2, (int)rate);
        pci_write_config_dword(dev, cap + PCI_AGP_COMMAND, bridge_agpstat);
    }
}
EXPORT_SYMBOL(agp_device_command);

void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode)
{
    get_agp_version(bridge);
    dev_info(&bridge->dev->dev, "AGP %d.%d bridge\n", bridge->major_version,
             bridge->minor_version);
    u32 stat = 0;
    pci_read_config_dword(bridge->dev, bridge->capndx + PCI_AGP_STATUS, &stat);
    stat = agp_collect_device_status(bridge, requested_mode, stat);
    if (stat == 0)
        return;
    stat |= AGPSTAT_AGP_ENABLE;
    if (bridge->major_version >= 3) {
        // The version alone does not decide, since a version 3 bridge can run in the older mode.
        // For 3.5 and up, agp_3_5_enable runs before the command goes out.
        if (bridge->mode & AGPSTAT_MODE_3_0) {
            if (bridge->minor_version >= 5)
                agp_3_5_enable(bridge);
            agp_device_command(stat, true);
            return;
        }
        // The devices get an AGP 2 command from here on, so the CAL field is cleared and the
        // bridge is put into legacy mode first.
        stat &= ~AGPSTAT_CAL_MASK;
        u32 ctrl = 0;
        pci_read_config_dword(bridge->dev, bridge->capndx + AGPCTRL, &ctrl);
        pci_write_config_dword(bridge->dev, bridge->capndx + AGPCTRL, ctrl | AGPCTRL_LEGACY);
        dev_info(&bridge->dev->dev, "bridge is in legacy mode, falling back to 2.x\n");
    }
    agp_device_command(stat, false);
}
EXPORT_SYMBOL(agp_generic_enable);

int agp3_generic_fetch_size(void)
{
    u16 temp = 0;
    pci_read_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, &temp);
    return agp_fetch_size_by_value(temp);
}
EXPORT_SYMBOL(agp3_generic_fetch_size);

// Needs current_size and gatt_bus_addr, so the size must be fetched and the table created before.
// The enable bits are set last, when aperture size and table base are already in place.
int agp3_generic_configure(void)
{
    auto *row = (const struct aper_size_info_16 *)agp_bridge->current_size;
    agp_bridge->gart_bus_addr = (unsigned long)pci_resource_start(agp_bridge->dev, 0);
    pci_write_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, row->size_value);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPGARTLO,
                           (u32)agp_bridge->gatt_bus_addr);
    u32 ctrl = 0;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL,
                           ctrl | AGPCTRL_APERENB | AGPCTRL_GTLBEN);
    return 0;
}
EXPORT_SYMBOL(agp3_generic_configure);

// Turning GTLBEN off and then writing the old value back makes the bridge drop its cached
// translations. If the bit was off before, it stays off.
void agp3_generic_tlbflush(struct agp_memory *)
{
    u32 ctrl = 0;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_GTLBEN);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl);
}
EXPORT_SYMBOL(agp3_generic_tlbflush);

void agp3_generic_cleanup(void)
{
    u32 ctrl = 0;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_APERENB);
}
EXPORT_SYMBOL(agp3_generic_cleanup);

} // extern "C"
