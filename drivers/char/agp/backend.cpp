// The AGP core: the bridge registry, exclusive use, memory accounting and
// keys, and the allocation and binding of blocks into the aperture.
#include "agp.h"
#include <tovra/bitops.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

extern "C" {

extern constexpr struct agp_version agp_current_version = { 0, 103 };

} // extern "C"

pause_point_of<struct agp_bridge_data *> agp_remove_pause;
pause_point_of<struct agp_bridge_data *> agp_put_pause;

namespace {
constexpr unsigned long KEY_BITMAP_BYTES = AGP_MAX_KEYS / 8;

} // namespace

extern "C" {

// System memory (MiB) to AGP memory limit (MiB).
extern constexpr int maxes_table[9][2] = {
    { 0, 0 }, { 32, 4 }, { 64, 28 }, { 128, 96 }, { 256, 204 },
    { 512, 440 }, { 1024, 942 }, { 2048, 1920 }, { 4096, 3932 },
};

LIST_HEAD(agp_bridges);
struct agp_bridge_data *agp_bridge;
struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *) = agp_generic_find_bridge;
int agp_off;
int agp_try_unsupported_boot;
int agp_memory_reserved;
EXPORT_SYMBOL(agp_bridges);
EXPORT_SYMBOL(agp_bridge);
EXPORT_SYMBOL(agp_find_bridge);
EXPORT_SYMBOL(agp_off);
EXPORT_SYMBOL(agp_try_unsupported_boot);
EXPORT_SYMBOL(agp_memory_reserved);

struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *)
{
    if (list_empty(&agp_bridges))
        return nullptr;
    return agp_bridge;
}

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev)
{
    struct agp_bridge_data *bridge = agp_find_bridge(pdev);
    if (!bridge)
        return nullptr;
    // One holder: the increment that finds 0 wins.
    if (atomic_cmpxchg(&bridge->agp_in_use, 0, 1) != 0)
        return nullptr;
    return bridge;
}
EXPORT_SYMBOL(agp_backend_acquire);

void agp_backend_release(struct agp_bridge_data *bridge)
{
    if (bridge)
        atomic_dec(&bridge->agp_in_use);
}
EXPORT_SYMBOL(agp_backend_release);
} // extern "C"

// Exported for the tests: the limit for a given amount of RAM, in pages.
int agp_memory_limit_pages(unsigned long ram_pages)
{
    long memory = (long)(ram_pages >> (20 - PAGE_SHIFT));
    int index = 1;
    while (memory > maxes_table[index][0] && index < 8)
        index++;
    long m0 = maxes_table[index - 1][0], m1 = maxes_table[index][0];
    long a0 = maxes_table[index - 1][1], a1 = maxes_table[index][1];
    long result = a0 + (memory - m0) * (a1 - a0) / (m1 - m0);
    return (int)(result << (20 - PAGE_SHIFT));
}

namespace {

void destroy_scratch(struct agp_bridge_data *bridge)
{
    if (!bridge->scratch_page_page)
        return;
    bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_UNMAP);
    bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_FREE);
    bridge->scratch_page_page = nullptr;
}

int agp_backend_initialize(struct agp_bridge_data *bridge)
{
    struct device *dev = &bridge->dev->dev;
    int err;
    bool gatt = false;

    bridge->max_memory_agp = agp_memory_limit_pages(totalram_pages);
    bridge->version = &agp_current_version;

    if (bridge->driver->needs_scratch_page) {
        struct page *page = bridge->driver->agp_alloc_page(bridge);
        if (!page) {
            dev_err(dev, "can't get memory for scratch page\n");
            return -ENOMEM;
        }
        bridge->scratch_page_page = page;
        bridge->scratch_page_dma = page_to_phys(page);
        bridge->scratch_page = bridge->driver->mask_memory(bridge, bridge->scratch_page_dma, 0);
    }

    if (bridge->driver->fetch_size() == 0) {
        dev_err(dev, "can't determine aperture size\n");
        err = -EINVAL;
        goto fail;
    }
    if (bridge->driver->create_gatt_table(bridge)) {
        dev_err(dev, "can't get memory for graphics translation table\n");
        err = -ENOMEM;
        goto fail;
    }
    gatt = true;
    bridge->key_list = (unsigned long *)vzalloc(KEY_BITMAP_BYTES);
    if (!bridge->key_list) {
        dev_err(dev, "can't allocate memory for key lists\n");
        err = -ENOMEM;
        goto fail;
    }
    if (bridge->driver->configure()) {
        dev_err(dev, "error configuring host chipset\n");
        err = -EINVAL;
        goto fail;
    }
    INIT_LIST_HEAD(&bridge->mapped_list);
    spin_lock_init(&bridge->mapped_lock);
    return 0;

fail:
    destroy_scratch(bridge);
    if (gatt)
        bridge->driver->free_gatt_table(bridge);
    vfree(bridge->key_list);
    bridge->key_list = nullptr;
    return err;
}

} // namespace

extern "C" {

static void agp_backend_cleanup(struct agp_bridge_data *bridge)
{
    if (bridge->driver->cleanup)
        bridge->driver->cleanup();
    if (bridge->driver->free_gatt_table)
        bridge->driver->free_gatt_table(bridge);
    vfree(bridge->key_list);
    bridge->key_list = nullptr;
    if (bridge->driver->agp_destroy_page && bridge->driver->needs_scratch_page)
        destroy_scratch(bridge);
}

int agp_get_key(struct agp_bridge_data *bridge)
{
    for (;;) {
        unsigned long bit = find_first_zero_bit(bridge->key_list, AGP_MAX_KEYS);
        if (bit >= AGP_MAX_KEYS)
            return -1;
        if (!test_and_set_bit((long)bit, bridge->key_list))
            return (int)bit;
    }
}

struct agp_bridge_data *agp_alloc_bridge(void)
{
    struct agp_bridge_data *bridge = (struct agp_bridge_data *)kzalloc(sizeof(*bridge), GFP_KERNEL);
    if (!bridge)
        return nullptr;
    atomic_set(&bridge->agp_in_use, 0);
    atomic_set(&bridge->current_memory_agp, 0);
    INIT_LIST_HEAD(&bridge->list);
    if (list_empty(&agp_bridges))
        agp_bridge = bridge;
    return bridge;
}
EXPORT_SYMBOL(agp_alloc_bridge);

void agp_put_bridge(struct agp_bridge_data *bridge)
{
    // The device file's bridge is never left pointing at a freed record,
    // not even for the moment before the record goes.
    if (list_empty(&agp_bridges))
        WRITE_ONCE(agp_bridge, nullptr);
    else if (agp_bridge == bridge)
        WRITE_ONCE(agp_bridge, list_first_entry(&agp_bridges, struct agp_bridge_data, list));
    agp_put_pause.reached(bridge);
    kfree(bridge);
}
EXPORT_SYMBOL(agp_put_bridge);

int agp_add_bridge(struct agp_bridge_data *bridge)
{
    int err;
    if (agp_off) {
        err = -ENODEV;
        goto put;
    }
    if (!bridge->dev) {
        pr_debug("agpgart: Erk, registering with no pci_dev!\n");
        err = -EINVAL;
        goto put;
    }
    if (!try_module_get(bridge->driver->owner)) {
        dev_info(&bridge->dev->dev, "can't lock chipset driver\n");
        err = -EINVAL;
        goto put;
    }
    err = agp_backend_initialize(bridge);
    if (err) {
        dev_info(&bridge->dev->dev, "agp_backend_initialize() failed\n");
        goto module;
    }
    if (list_empty(&agp_bridges)) {
        err = agp_frontend_initialize();
        if (err) {
            dev_info(&bridge->dev->dev, "agp_frontend_initialize() failed\n");
            agp_backend_cleanup(bridge);
            goto module;
        }
        dev_info(&bridge->dev->dev, "AGP aperture is %dM @ 0x%lx\n",
                 bridge->driver->fetch_size(), bridge->gart_bus_addr);
    }
    list_add(&bridge->list, &agp_bridges);
    return 0;

module:
    module_put(bridge->driver->owner);
put:
    agp_put_bridge(bridge);
    return err;
}
EXPORT_SYMBOL(agp_add_bridge);

void agp_remove_bridge(struct agp_bridge_data *bridge)
{
    // Open files' blocks are bound in this bridge's table: freed while
    // the table and the driver still exist.
    agp_frontend_drop_bridge(bridge);
    agp_remove_pause.reached(bridge);
    agp_backend_cleanup(bridge);
    list_del(&bridge->list);
    if (list_empty(&agp_bridges))
        agp_frontend_cleanup();
    module_put(bridge->driver->owner);
}
EXPORT_SYMBOL(agp_remove_bridge);

// A key given back to the bridge whose bitmap it came from.
static void agp_free_bridge_key(struct agp_bridge_data *bridge, int key)
{
    if (key < 0 || key >= AGP_MAX_KEYS || !bridge || !bridge->key_list)
        return;
    clear_bit(key, bridge->key_list);
}

void agp_free_key(int key)
{
    agp_free_bridge_key(agp_bridge, key);
}
EXPORT_SYMBOL(agp_free_key);

void agp_alloc_page_array(size_t size, struct agp_memory *mem)
{
    mem->pages = nullptr;
    if (size <= 2 * PAGE_SIZE)
        mem->pages = (struct page **)kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    if (!mem->pages)
        mem->pages = (struct page **)vmalloc(size);
}
EXPORT_SYMBOL(agp_alloc_page_array);

void agp_free_page_array(struct agp_memory *mem)
{
    if (is_vmalloc_addr(mem->pages))
        vfree(mem->pages);
    else
        kfree(mem->pages);
    mem->pages = nullptr;
}
EXPORT_SYMBOL(agp_free_page_array);

} // extern "C"

namespace {
struct agp_memory *create_memory_for(struct agp_bridge_data *bridge, int scratch_pages)
{
    struct agp_memory *mem = (struct agp_memory *)kzalloc(sizeof(*mem), GFP_KERNEL);
    if (!mem)
        return nullptr;
    mem->key = bridge && bridge->key_list ? agp_get_key(bridge) : -1;
    if (mem->key < 0) {
        kfree(mem);
        return nullptr;
    }
    agp_alloc_page_array((size_t)scratch_pages * PAGE_SIZE, mem);
    if (!mem->pages) {
        clear_bit(mem->key, bridge->key_list);
        kfree(mem);
        return nullptr;
    }
    mem->num_scratch_pages = scratch_pages;
    mem->type = 0;
    INIT_LIST_HEAD(&mem->mapped_list);
    return mem;
}
} // namespace

extern "C" {

struct agp_memory *agp_create_memory(int scratch_pages)
{
    if (scratch_pages <= 0)
        return nullptr;
    return create_memory_for(agp_bridge, scratch_pages);
}
EXPORT_SYMBOL(agp_create_memory);

void agp_free_memory(struct agp_memory *mem)
{
    if (!mem)
        return;
    if (mem->is_bound)
        agp_unbind_memory(mem);
    struct agp_bridge_data *bridge = mem->bridge;
    if (mem->type >= AGP_USER_TYPES) {
        agp_generic_free_by_type(mem);
        return;
    }
    if (mem->type != 0) {
        bridge->driver->free_by_type(mem);
        return;
    }
    if (mem->page_count) {
        if (bridge->driver->agp_destroy_pages) {
            bridge->driver->agp_destroy_pages(mem);
        } else {
            // Every page's caching back before any page is freed.
            for (size_t i = 0; i < mem->page_count; i++)
                bridge->driver->agp_destroy_page(mem->pages[i], AGP_PAGE_DESTROY_UNMAP);
            for (size_t i = 0; i < mem->page_count; i++)
                bridge->driver->agp_destroy_page(mem->pages[i], AGP_PAGE_DESTROY_FREE);
        }
    }
    // The key came from the block's own bridge, which need not be the
    // first one.
    agp_free_bridge_key(bridge, mem->key);
    agp_free_page_array(mem);
    kfree(mem);
}
EXPORT_SYMBOL(agp_free_memory);

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type)
{
    if (!bridge)
        return nullptr;
    size_t cur = (size_t)atomic_read(&bridge->current_memory_agp);
    if (page_count > (size_t)bridge->max_memory_agp ||
        cur + page_count > (size_t)bridge->max_memory_agp)
        return nullptr;

    struct agp_memory *mem;
    if (type >= AGP_USER_TYPES) {
        mem = agp_generic_alloc_user(page_count, (int)type);
        if (mem)
            mem->bridge = bridge;
        return mem;
    }
    if (type != 0) {
        if (!bridge->driver->alloc_by_type)
            return nullptr;
        mem = bridge->driver->alloc_by_type(page_count, (int)type);
        if (mem)
            mem->bridge = bridge;
        return mem;
    }
    if (page_count == 0)
        return nullptr;
    mem = create_memory_for(bridge, (int)DIV_ROUND_UP(page_count, 1024));
    if (!mem)
        return nullptr;
    mem->bridge = bridge;
    if (bridge->driver->agp_alloc_pages) {
        if (bridge->driver->agp_alloc_pages(bridge, mem, page_count)) {
            agp_free_memory(mem);
            return nullptr;
        }
        return mem;
    }
    for (size_t i = 0; i < page_count; i++) {
        struct page *page = bridge->driver->agp_alloc_page(bridge);
        if (!page) {
            agp_free_memory(mem);
            return nullptr;
        }
        mem->pages[i] = page;
        mem->page_count++;
    }
    return mem;
}
EXPORT_SYMBOL(agp_allocate_memory);

int agp_bind_memory(struct agp_memory *mem, long pg_start)
{
    if (!mem)
        return -EINVAL;
    if (mem->is_bound) {
        pr_info("agpgart: memory %p is already bound!\n", mem);
        return -EINVAL;
    }
    struct agp_bridge_data *bridge = mem->bridge;
    if (!mem->is_flushed) {
        bridge->driver->cache_flush();
        mem->is_flushed = true;
    }
    int ret = bridge->driver->insert_memory(mem, pg_start, (int)mem->type);
    if (ret)
        return ret;
    mem->is_bound = true;
    mem->pg_start = pg_start;
    spin_lock(&bridge->mapped_lock);
    list_add(&mem->mapped_list, &bridge->mapped_list);
    spin_unlock(&bridge->mapped_lock);
    return 0;
}
EXPORT_SYMBOL(agp_bind_memory);

int agp_unbind_memory(struct agp_memory *mem)
{
    if (!mem)
        return -EINVAL;
    if (!mem->is_bound) {
        pr_info("agpgart: memory %p was not bound!\n", mem);
        return -EINVAL;
    }
    struct agp_bridge_data *bridge = mem->bridge;
    int ret = bridge->driver->remove_memory(mem, mem->pg_start, (int)mem->type);
    if (ret)
        return ret;
    mem->is_bound = false;
    mem->pg_start = 0;
    spin_lock(&bridge->mapped_lock);
    list_del_init(&mem->mapped_list);
    spin_unlock(&bridge->mapped_lock);
    return 0;
}
EXPORT_SYMBOL(agp_unbind_memory);

int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
    memset(info, 0, sizeof(*info));
    if (!bridge) {
        info->chipset = NOT_SUPPORTED;
        return -EIO;
    }
    info->version = *bridge->version;
    info->device = bridge->dev;
    info->chipset = SUPPORTED;
    info->mode = bridge->mode & ~((bridge->mode & AGPSTAT_MODE_3_0) ? AGPSTAT3_RSVD_MASK
                                                                     : AGPSTAT2_RSVD_MASK);
    info->aper_base = bridge->gart_bus_addr;
    int size = bridge->current_size ? *(const int *)bridge->current_size : 0;
    int reserved = agp_memory_reserved / 0x100000;
    info->aper_size = size > reserved ? (size_t)(size - reserved) : 0;
    info->max_memory = bridge->max_memory_agp;
    info->current_memory = atomic_read(&bridge->current_memory_agp);
    info->cant_use_aperture = bridge->driver->cant_use_aperture;
    info->vm_ops = bridge->vm_ops;
    info->page_mask = ~0ul;
    return 0;
}
EXPORT_SYMBOL(agp_copy_info);

int agp_num_entries(void)
{
    if (!agp_bridge || !agp_bridge->current_size)
        return 0;
    int entries;
    switch (agp_bridge->driver->size_type) {
    case U8_APER_SIZE:
    case U16_APER_SIZE:
    case U32_APER_SIZE:
    case FIXED_APER_SIZE:
        // Every row type starts with size and num_entries.
        entries = ((const int *)agp_bridge->current_size)[1];
        break;
    case LVL2_APER_SIZE:
        // Two-level drivers bound their binds by their own row.
    default:
        entries = 0;
        break;
    }
    entries -= agp_memory_reserved / (int)PAGE_SIZE;
    return entries < 0 ? 0 : entries;
}
EXPORT_SYMBOL(agp_num_entries);

void agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
    if (bridge)
        bridge->driver->agp_enable(bridge, mode);
}
EXPORT_SYMBOL(agp_enable);

} // extern "C"

namespace {
int agp_setup(char *s)
{
    if (!strcmp(s, "off"))
        agp_off = 1;
    if (!strcmp(s, "try_unsupported"))
        agp_try_unsupported_boot = 1;
    return 1;
}

} // namespace

extern "C" {

static int agp_init()
{
    if (!agp_off)
        pr_info("Tovra agpgart interface v%d.%d\n", agp_current_version.major,
                agp_current_version.minor);
    return 0;
}

} // extern "C"

__setup("agp=", agp_setup);
device_initcall(agp_init);
