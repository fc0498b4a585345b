// Two-level translation tables shared by the chipsets that walk a page
// directory: uncached page maps, their creation and release, and binding
// through them.
#include "agp.h"
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/cacheflush.h>
#include <x86/page.h>

namespace {

// Makes one page of 1024 entries, each set to fill. The page comes from below 4 GiB because its
// physical address must fit a 32-bit directory entry. Failing to make it uncached only warns; on
// -ENOMEM the map is left untouched.
int create_page_map(struct agp_page_map *m, u32 fill)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO | GFP_DMA32);
    if (!page)
        return -ENOMEM;
    SetPageReserved(page);
    auto *p = (u32 *)page_address(page);
    // Cached lines of the zeroed page are written back before its mapping turns uncached.
    global_cache_flush();
    if (set_memory_uc((unsigned long)p, 1))
        pr_warn("agpgart: could not set a page table uncached\n");
    m->real = m->remapped = p;
    // 1024 entries of 4 bytes fill the 4 KiB page exactly. Each is read back so that the write has
    // reached memory before the next.
    for (int i = 0; i < 1024; i++) {
        ((volatile u32 *)p)[i] = fill;
        (void)((volatile u32 *)p)[i];
    }
    return 0;
}

// Does nothing for a map never made or already freed, since real is cleared at the end; cleaning
// up twice is therefore harmless.
void free_page_map(struct agp_page_map *m)
{
    if (!m->real)
        return;
    // The page must be write-back again before the allocator can hand it to someone else.
    set_memory_wb((unsigned long)m->real, 1);
    struct page *page = virt_to_page(m->real);
    ClearPageReserved(page);
    __free_page(page);
    m->real = m->remapped = nullptr;
}

// The entry of aperture page i of an aperture at gart_bus_addr; nullptr
// when no page table holds it (an aperture not on a 4 MiB boundary).
template <typename Map>
volatile u32 *entry_of(struct agp_lvl2_table<Map> *t, unsigned long gart_bus_addr, long i)
{
    unsigned long addr = gart_bus_addr + (unsigned long)i * PAGE_SIZE;
    // Tables are counted from the one holding the aperture's base, while the slot within a table
    // comes from the bus address itself. With the base at 0xE0000000, page 1500 lies at
    // 0xE05DC000: directory index 0x381 less 0x380 is table 1, slot 0x1DC, or 476.
    long table = (long)(addr >> 22) - (long)(gart_bus_addr >> 22);
    if (table < 0 || table >= t->num_tables)
        return nullptr;
    return &t->tables[table].remapped[(addr >> 12) & 0x3ff];
}

} // namespace

// The range is held against the entries of the aperture size now in use, not against the number of
// tables allocated.
bool agp_lvl2_fits(const struct agp_bridge_data *bridge, long pg_start, size_t count)
{
    return agp_range_fits(pg_start, count,
                          agp_row_entries(bridge->driver, bridge->current_size));
}

// Builds the directory first and then the tables, all filled with the same value. The tables are
// not linked into the directory here. On failure everything already made is released.
template <typename Map>
int agp_lvl2_create(struct agp_lvl2_table<Map> *t, int num_tables, u32 fill)
{
    t->num_tables = 0;
    t->tables = nullptr;
    // The directory is one page of 1024 entries, so it can point to no more tables than that.
    if (num_tables <= 0 || num_tables > 1024)
        return -EINVAL;
    if (create_page_map(&t->dir, fill))
        return -ENOMEM;
    t->tables = (Map *)kcalloc((size_t)num_tables, sizeof(*t->tables), GFP_KERNEL);
    if (!t->tables) {
        free_page_map(&t->dir);
        return -ENOMEM;
    }
    for (int i = 0; i < num_tables; i++) {
        if (create_page_map(&t->tables[i], fill)) {
            // Tells agp_lvl2_free how many maps are complete: if the fourth fails, i is 3 and
            // tables 0 to 2 are released.
            t->num_tables = i;
            agp_lvl2_free(t);
            return -ENOMEM;
        }
    }
    t->num_tables = num_tables;
    return 0;
}

// Releases the tables, their array and then the directory. The fields are reset, so a second call
// finds nothing to do.
template <typename Map>
void agp_lvl2_free(struct agp_lvl2_table<Map> *t)
{
    for (int i = 0; t->tables && i < t->num_tables; i++)
        free_page_map(&t->tables[i]);
    kfree(t->tables);
    t->tables = nullptr;
    t->num_tables = 0;
    free_page_map(&t->dir);
}

// The bridge is given the directory alone; the tables stay reachable only through t.
template <typename Map>
void agp_lvl2_attach(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge)
{
    bridge->gatt_table_real = t->dir.real;
    bridge->gatt_table = t->dir.remapped;
    bridge->gatt_bus_addr = (unsigned long)virt_to_phys(t->dir.real);
}

// Allocates one table per 1024 entries of the current size and links them into the directory.
// Every failure of the creation is reported as -ENOMEM.
template <typename Map>
int agp_lvl2_create_bridge_table(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge)
{
    auto *row = (const struct aper_size_info_lvl2 *)bridge->current_size;
    if (agp_lvl2_create(t, row->num_entries / 1024, (u32)bridge->scratch_page))
        return -ENOMEM;
    bridge->gart_bus_addr = (unsigned long)pci_resource_start(bridge->dev, 0);
    for (int j = 0; j < t->num_tables; j++) {
        // Each table covers 1024 pages of 4 KiB, hence the 4 MiB step. The directory slot follows
        // from the bus address, not from j: with the base at 0xE0000000, table 1 goes into slot
        // 897.
        unsigned long addr = bridge->gart_bus_addr + (unsigned long)j * (4u << 20);
        volatile u32 *d = &t->dir.remapped[(addr >> 22) & 0x3ff];
        *d = (u32)virt_to_phys(t->tables[j].real) | 1;
        (void)*d;
    }
    agp_lvl2_attach(t, bridge);
    return 0;
}

template <typename Map>
int agp_lvl2_free_bridge_table(struct agp_lvl2_table<Map> *t, struct agp_bridge_data *bridge)
{
    agp_lvl2_free(t);
    bridge->gatt_table_real = bridge->gatt_table = nullptr;
    bridge->gatt_bus_addr = 0;
    return 0;
}

// Checks every entry before writing any, so an -EINVAL or -EBUSY leaves the table as it was. An
// entry counts as free when it is zero or holds the scratch page.
template <typename Map>
int agp_lvl2_insert(struct agp_lvl2_table<Map> *t, struct agp_memory *mem, long pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
    if (mask_type != 0 || (u32)type != mem->type)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (!agp_lvl2_fits(bridge, pg_start, mem->page_count))
        return -EINVAL;
    for (size_t j = 0; j < mem->page_count; j++) {
        volatile u32 *e = entry_of(t, bridge->gart_bus_addr, pg_start + (long)j);
        if (!e)
            return -EINVAL;
        if (*e && *e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    // The processor's cached data must reach memory before the device can read the pages through
    // the table. The flag spares a later binding of the same memory the flush.
    if (!mem->is_flushed) {
        bridge->driver->cache_flush();
        mem->is_flushed = true;
    }
    // No null test is needed here, as the first pass found an entry for each of these pages.
    for (size_t j = 0; j < mem->page_count; j++) {
        volatile u32 *e = entry_of(t, bridge->gart_bus_addr, pg_start + (long)j);
        *e = (u32)bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[j]), mask_type);
        (void)*e;
    }
    bridge->driver->tlb_flush(mem);
    return 0;
}

// Points the entries back at the scratch page, then flushes so that no stale translation is used.
// Unlike insertion it passes over a page that has no entry.
template <typename Map>
int agp_lvl2_remove(struct agp_lvl2_table<Map> *t, struct agp_memory *mem, long pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (bridge->driver->agp_type_to_mask_type(bridge, type) != 0 || (u32)type != mem->type)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (!agp_lvl2_fits(bridge, pg_start, mem->page_count))
        return -EINVAL;
    for (size_t j = 0; j < mem->page_count; j++) {
        volatile u32 *e = entry_of(t, bridge->gart_bus_addr, pg_start + (long)j);
        if (e) {
            *e = (u32)bridge->scratch_page;
            (void)*e;
        }
    }
    bridge->driver->tlb_flush(mem);
    return 0;
}

// The template bodies are in this source file, so other sources can link only against the map
// types instantiated here; a further map type needs its own line below.
#define AGP_LVL2_FOR(Map)                                                                       \
    template int agp_lvl2_create(struct agp_lvl2_table<Map> *, int, u32);                       \
    template void agp_lvl2_free(struct agp_lvl2_table<Map> *);                                  \
    template void agp_lvl2_attach(struct agp_lvl2_table<Map> *, struct agp_bridge_data *);      \
    template int agp_lvl2_create_bridge_table(struct agp_lvl2_table<Map> *,                     \
                                              struct agp_bridge_data *);                        \
    template int agp_lvl2_free_bridge_table(struct agp_lvl2_table<Map> *,                       \
                                            struct agp_bridge_data *);                          \
    template int agp_lvl2_insert(struct agp_lvl2_table<Map> *, struct agp_memory *, long, int); \
    template int agp_lvl2_remove(struct agp_lvl2_table<Map> *, struct agp_memory *, long, int);
AGP_LVL2_FOR(ati_page_map)
AGP_LVL2_FOR(amd_page_map)
AGP_LVL2_FOR(serverworks_page_map)
#undef AGP_LVL2_FOR
