// Register access for firmware tables: a cache of mappings shared by the
// generic-address users, so that registers mapped beforehand can be read
// and written in atomic context.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpiosxf.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <x86/io.h>
#include <tovra/string.h>
#include <tovra/ioport.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>

namespace {

struct acpi_ioremap {
    struct list_head list;
    void *virt;
    acpi_physical_address phys;    // page aligned
    acpi_size size;                // whole pages
    unsigned long refcount;
};

}  // namespace

extern "C" {

// Writers hold acpi_ioremap_lock; readers that may not sleep walk the list
// under RCU. An entry is freed only after a grace period.
LIST_HEAD(acpi_ioremaps);
DEFINE_MUTEX(acpi_ioremap_lock);

// Under the mutex or RCU.
static struct acpi_ioremap *acpi_map_lookup(u64 phys, u64 size)
{
    struct acpi_ioremap *map;
    list_for_each_entry_rcu(map, &acpi_ioremaps, list)
        if (map->phys <= phys && phys + size <= (u64)map->phys + map->size)
            return map;
    return nullptr;
}

static void *acpi_map_vaddr_lookup(u64 phys, unsigned int size)
{
    struct acpi_ioremap *map = acpi_map_lookup(phys, size);
    return map ? (char *)map->virt + (phys - map->phys) : nullptr;
}

// Ordinary RAM goes through the page mapper (one page at most); anything
// else is a cacheable remap.
static void *acpi_map(acpi_physical_address pg_off, acpi_size pg_sz)
{
    unsigned long pfn = pg_off >> PAGE_SHIFT;
    if (page_is_ram(pfn)) {
        if (pg_sz > PAGE_SIZE)
            return nullptr;
        return kmap(pfn_to_page(pfn));
    }
    return (void *)ioremap_cache(pg_off, pg_sz);
}

static void acpi_unmap(acpi_physical_address pg_off, void *vaddr)
{
    unsigned long pfn = pg_off >> PAGE_SHIFT;
    if (page_is_ram(pfn))
        kunmap(pfn_to_page(pfn));
    else
        iounmap(vaddr);
}

// Under the mutex: drops one reference; the last one unlinks the entry,
// which the caller frees after a grace period.
static bool acpi_os_drop_map_ref(struct acpi_ioremap *map)
{
    if (--map->refcount)
        return false;
    list_del_rcu(&map->list);
    return true;
}

static void acpi_os_map_cleanup(struct acpi_ioremap *map)
{
    synchronize_rcu();
    acpi_unmap(map->phys, map->virt);
    kfree(map);
}

}  // extern "C"

namespace {

// One access through a mapping of its own for an uncached range.
template <typename Fn>
acpi_status with_mapping(u64 phys, u32 width, Fn fn)
{
    unsigned int size = width / 8;
    if (phys + size > (1ULL << 32))
        return AE_BAD_ADDRESS;
    {
        rcu_read_lock();
        void *virt = acpi_map_vaddr_lookup(phys, size);
        if (virt) {
            fn(virt);
            rcu_read_unlock();
            return AE_OK;
        }
        rcu_read_unlock();
    }
    void *virt = (void *)ioremap_cache((resource_size_t)phys, size);
    if (!virt)
        return AE_BAD_ADDRESS;
    fn(virt);
    iounmap(virt);
    return AE_OK;
}

}  // namespace

extern "C" {

// May sleep. NULL if the range cannot be mapped.
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
    if (!size || (u64)phys + size > (1ULL << 32))
        return nullptr;
    mutex_guard g(&acpi_ioremap_lock);
    struct acpi_ioremap *map = acpi_map_lookup(phys, size);
    if (map) {
        map->refcount++;
        return (char *)map->virt + (phys - map->phys);
    }
    map = (struct acpi_ioremap *)kzalloc(sizeof(*map), GFP_KERNEL);
    if (!map)
        return nullptr;
    acpi_physical_address pg_off = phys & PAGE_MASK;
    u64 end = ((u64)phys + size + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    acpi_size pg_sz = (acpi_size)(end - pg_off);
    void *virt = acpi_map(pg_off, pg_sz);
    if (!virt) {
        kfree(map);
        return nullptr;
    }
    map->virt = virt;
    map->phys = pg_off;
    map->size = pg_sz;
    map->refcount = 1;
    list_add_tail_rcu(&map->list, &acpi_ioremaps);
    return (char *)virt + (phys - pg_off);
}
EXPORT_SYMBOL_GPL(acpi_os_map_iomem);

// May sleep. One more user of a range already in the cache; NULL when
// none covers it.
void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size)
{
    mutex_guard g(&acpi_ioremap_lock);
    struct acpi_ioremap *map = acpi_map_lookup(phys, size);
    if (!map)
        return nullptr;
    map->refcount++;
    return (char *)map->virt + (phys - map->phys);
}
EXPORT_SYMBOL_GPL(acpi_os_get_iomem);

// The event and GPE blocks the SCI path reads, mapped beforehand so that it
// never maps in interrupt context.
acpi_status acpi_os_initialize(void)
{
    (void)acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
    (void)acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
    (void)acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe0_block);
    (void)acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe1_block);
    return AE_OK;
}

// Undoes acpi_os_initialize and the bus's start-up services when the
// interpreter is shut down.
acpi_status acpi_os_terminate(void)
{
    // Refused when no handler is installed.
    (void)acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, nullptr);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe1_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe0_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
    struct workqueue_struct **queues[] = { &kacpid_wq, &kacpi_notify_wq, &kacpi_hotplug_wq };
    for (struct workqueue_struct **wq : queues) {
        if (*wq)
            destroy_workqueue(*wq);
        *wq = nullptr;
    }
    return AE_OK;
}

// May sleep.
bool acpi_os_drop_iomem(void *virt, acpi_size size)
{
    struct acpi_ioremap *found = nullptr;
    {
        mutex_guard g(&acpi_ioremap_lock);
        struct acpi_ioremap *map;
        bool known = false;
        list_for_each_entry(map, &acpi_ioremaps, list) {
            if ((char *)map->virt <= (char *)virt &&
                (char *)virt + size <= (char *)map->virt + map->size) {
                known = true;
                if (acpi_os_drop_map_ref(map))
                    found = map;
                break;
            }
        }
        if (!known)
            return false;
    }
    if (found)
        acpi_os_map_cleanup(found);
    return true;
}

// May sleep.
void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
    WARN(!acpi_os_drop_iomem(virt, size), "ACPI: %s: bad address %p\n", __func__, virt);
}
EXPORT_SYMBOL_GPL(acpi_os_unmap_iomem);

int acpi_os_map_generic_address(struct acpi_generic_address *gas)
{
    if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return 0;
    u64 addr;
    memcpy(&addr, &gas->address, sizeof(addr));
    if (!addr || !gas->bit_width)
        return -EINVAL;
    if (addr >= (1ULL << 32) || !acpi_os_map_iomem((acpi_physical_address)addr, gas->bit_width / 8u ?: 1))
        return -EIO;
    return 0;
}
EXPORT_SYMBOL(acpi_os_map_generic_address);

void acpi_os_unmap_generic_address(struct acpi_generic_address *gas)
{
    if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return;
    u64 addr;
    memcpy(&addr, &gas->address, sizeof(addr));
    if (!addr || !gas->bit_width || addr >= (1ULL << 32))
        return;
    struct acpi_ioremap *found = nullptr;
    {
        mutex_guard g(&acpi_ioremap_lock);
        struct acpi_ioremap *map = acpi_map_lookup(addr, gas->bit_width / 8u ?: 1);
        if (map && acpi_os_drop_map_ref(map))
            found = map;
    }
    if (found)
        acpi_os_map_cleanup(found);
}
EXPORT_SYMBOL(acpi_os_unmap_generic_address);

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
    if (width != 8 && width != 16 && width != 32 && width != 64)
        return AE_BAD_PARAMETER;
    u64 v = 0;
    acpi_status st = with_mapping(phys, width, [&](void *virt) {
        switch (width) {
        case 8: v = readb(virt); break;
        case 16: v = readw(virt); break;
        case 32: v = readl(virt); break;
        default: {
            u64 lo = readl(virt);
            v = lo | (u64)readl((char *)virt + 4) << 32;
        }
        }
    });
    if (st == AE_OK && value) {
        if (width == 64)
            *value = v;
        else
            *value = (*value & ~((1ULL << width) - 1)) | v;
    }
    return st;
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
    if (width != 8 && width != 16 && width != 32 && width != 64)
        return AE_BAD_PARAMETER;
    return with_mapping(phys, width, [&](void *virt) {
        switch (width) {
        case 8: writeb((u8)value, virt); break;
        case 16: writew((u16)value, virt); break;
        case 32: writel((u32)value, virt); break;
        default:
            writel((u32)value, virt);
            writel((u32)(value >> 32), (char *)virt + 4);
        }
    });
}

acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width)
{
    u32 dummy;
    if (!value)
        value = &dummy;
    *value = 0;
    if (width <= 8)
        *value = inb(port);
    else if (width <= 16)
        *value = inw(port);
    else if (width <= 32)
        *value = inl(port);
    else
        return AE_BAD_PARAMETER;
    return AE_OK;
}
EXPORT_SYMBOL(acpi_os_read_port);

acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width)
{
    if (width <= 8)
        outb((u8)value, port);
    else if (width <= 16)
        outw((u16)value, port);
    else if (width <= 32)
        outl(value, port);
    else
        return AE_BAD_PARAMETER;
    return AE_OK;
}
EXPORT_SYMBOL(acpi_os_write_port);

}  // extern "C"
