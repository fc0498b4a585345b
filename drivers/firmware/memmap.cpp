// The memory map as the firmware handed it over, unchanged by options or
// by the kernel's own amendments: /sys/firmware/memmap/N.
#include <tovra/firmware-map.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/page-flags.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/bug.h>
#include <tovra/errno.h>

namespace {

struct memmap_attribute {
    struct attribute attr;
    ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->start);
}

ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->end);
}

ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", entry->type);
}

memmap_attribute memmap_start_attr = { { "start", 0444 }, start_show };
memmap_attribute memmap_end_attr = { { "end", 0444 }, end_show };
memmap_attribute memmap_type_attr = { { "type", 0444 }, type_show };

struct attribute *def_attrs[] = {
    &memmap_start_attr.attr,
    &memmap_end_attr.attr,
    &memmap_type_attr.attr,
    nullptr,
};

ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *entry = container_of(kobj, struct firmware_map_entry, kobj);
    return container_of(attr, memmap_attribute, attr)->show(entry, buf);
}

const struct sysfs_ops memmap_attr_ops = {
    .show = memmap_attr_show,
    .store = nullptr,
};

} // namespace

extern "C" {

// In the order added; map_entries_lock guards it.
LIST_HEAD(map_entries);
DEFINE_SPINLOCK(map_entries_lock);
// Released entries from boot memory, which cannot be freed: reused by a
// later add of the same range. Guarded by map_entries_bootmem_lock.
LIST_HEAD(map_entries_bootmem);
DEFINE_SPINLOCK(map_entries_bootmem_lock);

static void release_firmware_map_entry(struct kobject *kobj)
{
    auto *entry = container_of(kobj, struct firmware_map_entry, kobj);
    if (PageReserved(virt_to_page(entry))) {
        spin_lock(&map_entries_bootmem_lock);
        list_add(&entry->list, &map_entries_bootmem);
        spin_unlock(&map_entries_bootmem_lock);
        return;
    }
    kfree(entry);
}

static struct kobj_type memmap_ktype = {
    .release = release_firmware_map_entry,
    .sysfs_ops = &memmap_attr_ops,
    .default_attrs = def_attrs,
};

static struct kset *mmap_kset;

static int firmware_map_add_entry(u64 start, u64 end, const char *type,
                                  struct firmware_map_entry *entry)
{
    BUG_ON(start > end);
    entry->start = start;
    entry->end = end - 1;
    entry->type = type;
    INIT_LIST_HEAD(&entry->list);
    kobject_init(&entry->kobj, &memmap_ktype);
    spin_lock(&map_entries_lock);
    list_add_tail(&entry->list, &map_entries);
    spin_unlock(&map_entries_lock);
    return 0;
}

// A directory that cannot be made is left out.
static int add_sysfs_fw_map_entry(struct firmware_map_entry *entry)
{
    static int map_entries_nr;
    if (entry->kobj.state_in_sysfs)
        return -EEXIST;
    if (!mmap_kset) {
        mmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
        if (!mmap_kset)
            return -ENOMEM;
    }
    // A failed add keeps the entry listed but without a directory: a put
    // here would release it while it is still on map_entries.
    entry->kobj.kset = mmap_kset;
    (void)kobject_add(&entry->kobj, nullptr, "%d", map_entries_nr++);
    return 0;
}

static struct firmware_map_entry *firmware_map_find_entry_in_list(u64 start, u64 end,
                                                                 const char *type,
                                                                 struct list_head *list)
{
    struct firmware_map_entry *entry;
    list_for_each_entry(entry, list, list) {
        if (entry->start == start && entry->end == end && !strcmp(entry->type, type))
            return entry;
    }
    return nullptr;
}

int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
    auto *entry = static_cast<struct firmware_map_entry *>(
        memblock_virt_alloc_nopanic(sizeof(struct firmware_map_entry), 0));
    if (WARN_ON(!entry))
        return -ENOMEM;
    return firmware_map_add_entry(start, end, type, entry);
}

int firmware_map_add_hotplug(u64 start, u64 end, const char *type)
{
    struct firmware_map_entry *entry;
    spin_lock(&map_entries_bootmem_lock);
    entry = firmware_map_find_entry_in_list(start, end - 1, type, &map_entries_bootmem);
    if (entry)
        list_del(&entry->list);
    spin_unlock(&map_entries_bootmem_lock);
    if (entry) {
        memset(entry, 0, sizeof(*entry));
    } else {
        entry = static_cast<struct firmware_map_entry *>(kzalloc(sizeof(*entry), GFP_ATOMIC));
        if (!entry)
            return -ENOMEM;
    }
    firmware_map_add_entry(start, end, type, entry);
    add_sysfs_fw_map_entry(entry);
    return 0;
}

int firmware_map_remove(u64 start, u64 end, const char *type)
{
    struct firmware_map_entry *entry;
    spin_lock(&map_entries_lock);
    entry = firmware_map_find_entry_in_list(start, end - 1, type, &map_entries);
    if (!entry) {
        spin_unlock(&map_entries_lock);
        return -EINVAL;
    }
    list_del(&entry->list);
    spin_unlock(&map_entries_lock);
    kobject_put(&entry->kobj);
    return 0;
}

static int __init firmware_memmap_init(void)
{
    struct firmware_map_entry *entry;
    list_for_each_entry(entry, &map_entries, list)
        add_sysfs_fw_map_entry(entry);
    return 0;
}
late_initcall(firmware_memmap_init);

} // extern "C"
