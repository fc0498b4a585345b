// Reading the crashed kernel's memory in the capture kernel: each old frame
// through an atomic mapping; user copies through a bounce page, since the
// mapping forbids the faults a user copy may take.
#include <tovra/crash_dump.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <x86/processor.h>

extern "C" {
char *kdump_buf_page;
}
// The one bounce page: two readers at once would overwrite each other's
// bytes between the fill and the user copy.
static DEFINE_MUTEX(kdump_buf_lock);

// A frame the page tables can name: past the processor's physical address
// width an entry would carry reserved bits.
static bool old_pfn_mappable(unsigned long pfn)
{
    unsigned int bits = boot_cpu_data.x86_phys_bits ? boot_cpu_data.x86_phys_bits : 32;
    return (u64)pfn < (1ULL << (bits - PAGE_SHIFT));
}

extern "C" ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize,
                                    unsigned long offset, int userbuf)
{
    if (!csize)
        return 0;
    if (offset >= PAGE_SIZE || csize > PAGE_SIZE - offset || !old_pfn_mappable(pfn))
        return -EFAULT;
    if (!userbuf) {
        char *vaddr = (char *)kmap_atomic_pfn(pfn);
        memcpy(buf, vaddr + offset, csize);
        kunmap_atomic(vaddr);
        return (ssize_t)csize;
    }
    if (!kdump_buf_page) {
        pr_warn("Kdump: Kdump buffer page not allocated\n");
        return -EFAULT;
    }
    mutex_guard g(&kdump_buf_lock);
    char *vaddr = (char *)kmap_atomic_pfn(pfn);
    memcpy(kdump_buf_page, vaddr, PAGE_SIZE);
    kunmap_atomic(vaddr);
    // The caller's buffer is a user address.
    if (copy_to_user(user_ptr<char>((unsigned long)buf), kdump_buf_page + offset, csize))
        return -EFAULT;
    return (ssize_t)csize;
}
EXPORT_SYMBOL_GPL(copy_oldmem_page);

// Checks the frames a mapping of old memory would name.
bool oldmem_range_mappable(unsigned long pfn, unsigned long pages)
{
    return pages == 0 || (old_pfn_mappable(pfn) && old_pfn_mappable(pfn + pages - 1) &&
                          pfn + pages - 1 >= pfn);
}

extern "C" int __init kdump_buf_page_init(void)
{
    kdump_buf_page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!kdump_buf_page) {
        pr_warn("Kdump: Failed to allocate kdump buffer page\n");
        return -ENOMEM;
    }
    return 0;
}
core_initcall(kdump_buf_page_init);
