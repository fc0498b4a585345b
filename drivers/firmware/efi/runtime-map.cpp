// The run-time regions the firmware was told about when it entered
// virtual mode, and the lookup of a physical address in them.
#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

struct efi_runtime_map_entry {
    struct efi_memory_desc_t md;
    struct kobject kobj;
};

extern "C" {

void *efi_runtime_map;

int nr_efi_runtime_map;

u32 efi_memdesc_size;

} // extern "C"

namespace {
struct kset *map_kset;
struct efi_runtime_map_entry **map_entries;

struct map_attribute {
    struct attribute attr;
    ssize_t (*show)(const struct efi_memory_desc_t *md, char *buf);
};

ssize_t type_show(const struct efi_memory_desc_t *md, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%x\n", md->type);
}

ssize_t phys_addr_show(const struct efi_memory_desc_t *md, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", md->phys_addr);
}

ssize_t virt_addr_show(const struct efi_memory_desc_t *md, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", md->virt_addr);
}

ssize_t num_pages_show(const struct efi_memory_desc_t *md, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", md->num_pages);
}

ssize_t attribute_show(const struct efi_memory_desc_t *md, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", md->attribute);
}

map_attribute map_type_attr = { { "type", 0444 }, type_show };
map_attribute map_phys_addr_attr = { { "phys_addr", 0444 }, phys_addr_show };
map_attribute map_virt_addr_attr = { { "virt_addr", 0444 }, virt_addr_show };
map_attribute map_num_pages_attr = { { "num_pages", 0444 }, num_pages_show };
map_attribute map_attribute_attr = { { "attribute", 0444 }, attribute_show };

struct attribute *def_attrs[] = {
    &map_type_attr.attr,      &map_phys_addr_attr.attr, &map_virt_addr_attr.attr,
    &map_num_pages_attr.attr, &map_attribute_attr.attr, nullptr,
};

ssize_t map_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *entry = container_of(kobj, struct efi_runtime_map_entry, kobj);
    return container_of(attr, map_attribute, attr)->show(&entry->md, buf);
}

const struct sysfs_ops map_attr_ops = {
    .show = map_attr_show,
    .store = nullptr,
};

void map_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct efi_runtime_map_entry, kobj));
}

struct kobj_type map_ktype = {
    .release = map_release,
    .sysfs_ops = &map_attr_ops,
    .default_attrs = def_attrs,
};

struct efi_runtime_map_entry *add_sysfs_runtime_map_entry(int nr)
{
    auto *entry = static_cast<struct efi_runtime_map_entry *>(kzalloc(sizeof(struct efi_runtime_map_entry), GFP_KERNEL));
    if (!entry)
        return static_cast<struct efi_runtime_map_entry *>(ERR_PTR(-ENOMEM));
    memcpy(&entry->md, static_cast<u8 *>(efi_runtime_map) + nr * efi_memdesc_size,
           sizeof(entry->md));
    kobject_init(&entry->kobj, &map_ktype);
    entry->kobj.kset = map_kset;
    int ret = kobject_add(&entry->kobj, nullptr, "%d", nr);
    if (ret) {
        kobject_put(&entry->kobj);
        return static_cast<struct efi_runtime_map_entry *>(ERR_PTR(ret));
    }
    return entry;
}

} // namespace

extern "C" {

void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size)
{
    efi_runtime_map = map;
    nr_efi_runtime_map = nr_entries;
    efi_memdesc_size = desc_size;
}

// /sys/firmware/efi/runtime-map/N, one directory per saved descriptor;
// nothing when no map was saved. Any failure removes what was made.
int efi_runtime_map_init(struct kobject *efi_kobj)
{
    if (!efi_runtime_map || nr_efi_runtime_map <= 0 || efi_memdesc_size < sizeof(struct efi_memory_desc_t))
        return 0;
    map_entries = static_cast<struct efi_runtime_map_entry **>(
        kcalloc(nr_efi_runtime_map, sizeof(*map_entries), GFP_KERNEL));
    if (!map_entries)
        return -ENOMEM;
    map_kset = kset_create_and_add("runtime-map", nullptr, efi_kobj);
    int ret = map_kset ? 0 : -ENOMEM;
    int i = 0;
    for (; !ret && i < nr_efi_runtime_map; i++) {
        struct efi_runtime_map_entry *entry = add_sysfs_runtime_map_entry(i);
        if (IS_ERR(entry))
            ret = PTR_ERR(entry);
        else
            map_entries[i] = entry;
    }
    if (!ret)
        return 0;
    while (--i >= 0)
        if (map_entries[i])
            kobject_put(&map_entries[i]->kobj);
    if (map_kset)
        kset_unregister(map_kset);
    map_kset = nullptr;
    kfree(map_entries);
    map_entries = nullptr;
    return ret;
}

void *efi_lookup_mapped_addr(u64 phys_addr)
{
    struct efi_memory_map *map = efi.memmap;
    if (!map || !map->map)
        return nullptr;
    if (WARN_ON(map->map == map->map_end))
        return nullptr;
    for (u8 *p = static_cast<u8 *>(map->map); p < map->map_end; p += map->desc_size) {
        auto *md = reinterpret_cast<struct efi_memory_desc_t *>(p);
        u64 size = md->num_pages << EFI_PAGE_SHIFT;
        if (!(md->attribute & EFI_MEMORY_RUNTIME) && md->type != EFI_BOOT_SERVICES_CODE &&
            md->type != EFI_BOOT_SERVICES_DATA)
            continue;
        if (!md->virt_addr)
            continue;
        if (phys_addr >= md->phys_addr && phys_addr < md->phys_addr + size)
            return reinterpret_cast<void *>((unsigned long)(md->virt_addr + (phys_addr - md->phys_addr)));
    }
    return nullptr;
}
EXPORT_SYMBOL(efi_lookup_mapped_addr);

} // extern "C"
