// The firmware's NVS ranges as the memory map lists them, and the same
// ranges cut at page boundaries for saving them across sleep.
#include <tovra/acpi_nvs.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/page.h>

extern "C" {

// Both lists grow only during start-up, in its one thread.
LIST_HEAD(nvs_region_list);
LIST_HEAD(nvs_list);

static void suspend_nvs_unregister_pages(void)
{
    struct nvs_page *entry, *next;
    list_for_each_entry_safe(entry, next, &nvs_list, node) {
        list_del(&entry->node);
        kfree(entry);
    }
}

static int suspend_nvs_register(unsigned long start, unsigned long size)
{
    pr_info("PM: Registering ACPI NVS region [mem %#010lx-%#010lx] (%ld bytes)\n", start,
            start + size - 1, (long)size);
    while (size > 0) {
        auto *entry = (struct nvs_page *)kzalloc(sizeof(struct nvs_page), GFP_KERNEL);
        if (!entry) {
            suspend_nvs_unregister_pages();
            return -ENOMEM;
        }
        list_add_tail(&entry->node, &nvs_list);
        entry->phys_start = start;
        unsigned long to_page = PAGE_SIZE - (start & ~PAGE_MASK);
        entry->size = (unsigned int)(size < to_page ? size : to_page);
        start += entry->size;
        size -= entry->size;
    }
    return 0;
}

int acpi_nvs_register(__u64 start, __u64 size)
{
    if (!size)
        return 0;
    // The pieces keep addresses in unsigned long: a range that reaches past
    // 4 GiB cannot be saved and is not recorded.
    constexpr __u64 reach = 1ULL << 32;
    if (start >= reach || size >= reach || size > reach - start) {
        pr_warn("PM: ACPI NVS region [mem %#llx+%#llx] out of reach, ignored\n",
                (unsigned long long)start, (unsigned long long)size);
        return -EINVAL;
    }
    auto *region = (struct nvs_region *)kmalloc(sizeof(struct nvs_region), GFP_KERNEL);
    if (!region)
        return -ENOMEM;
    region->phys_start = start;
    region->size = size;
    list_add_tail(&region->node, &nvs_region_list);
    return suspend_nvs_register((unsigned long)start, (unsigned long)size);
}

int acpi_nvs_for_each_region(int (*func)(__u64 start, __u64 size, void *data), void *data)
{
    struct nvs_region *region;
    list_for_each_entry(region, &nvs_region_list, node) {
        if (int rc = func(region->phys_start, region->size, data); rc)
            return rc;
    }
    return 0;
}

}  // extern "C"
