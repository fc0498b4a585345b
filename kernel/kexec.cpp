// Loading a new kernel image while this one runs: the image's page list
// that the relocation code walks after the jump, its control pages, and
// the load and start calls.
#include <tovra/kexec.h>
#include <tovra/reboot.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/page-flags.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include "kexec_internal.h"

extern "C" {

struct kimage *kexec_image;
struct kimage *kexec_crash_image;
bool kexec_in_progress;
int kexec_load_disabled;

// Only ever try-locked: a panic must never wait for a loader.
DEFINE_MUTEX(kexec_mutex);

} // extern "C"

namespace {

bool ranges_overlap(unsigned long a, unsigned long a_end, unsigned long b, unsigned long b_end)
{
    return a < b_end && b < a_end;
}

// Whether [start, end) meets some segment's destination.
bool overlaps_segment(const struct kimage *image, unsigned long start, unsigned long end)
{
    for (unsigned long i = 0; i < image->nr_segments; i++) {
        unsigned long mstart = image->segment[i].mem;
        if (ranges_overlap(start, end, mstart, mstart + image->segment[i].memsz))
            return true;
    }
    return false;
}

// The segment table from user memory, checked.
int copy_and_check_segments(struct kimage *image, unsigned long nr_segments,
                            user_ptr<const struct kexec_segment> segments)
{
    image->nr_segments = nr_segments;
    if (copy_from_user(image->segment, segments, nr_segments * sizeof(struct kexec_segment)))
        return -EFAULT;

    for (unsigned long i = 0; i < nr_segments; i++) {
        unsigned long mstart = image->segment[i].mem;
        size_t memsz = image->segment[i].memsz;
        unsigned long mend = mstart + memsz;
        // The end must not wrap, nor touch the very last byte's page.
        if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK) || mend < mstart ||
            (mend == 0 && memsz) || mend >= KEXEC_DESTINATION_MEMORY_LIMIT)
            return -EADDRNOTAVAIL;
    }
    for (unsigned long i = 0; i < nr_segments; i++) {
        unsigned long a = image->segment[i].mem, a_end = a + image->segment[i].memsz;
        for (unsigned long j = 0; j < i; j++) {
            unsigned long b = image->segment[j].mem, b_end = b + image->segment[j].memsz;
            if (ranges_overlap(a, a_end, b, b_end))
                return -EINVAL;
        }
    }
    for (unsigned long i = 0; i < nr_segments; i++)
        if (image->segment[i].bufsz > image->segment[i].memsz)
            return -EINVAL;
    return 0;
}

struct page *kimage_alloc_pages(gfp_t gfp, unsigned int order)
{
    struct page *pages = alloc_pages(gfp, order);
    if (pages) {
        set_page_private(pages, order);
        for (unsigned int i = 0; i < (1u << order); i++)
            SetPageReserved(pages + i);
    }
    return pages;
}

void kimage_free_pages(struct page *page)
{
    unsigned int order = (unsigned int)page_private(page);
    for (unsigned int i = 0; i < (1u << order); i++)
        ClearPageReserved(page + i);
    set_page_private(page, 0);
    __free_pages(page, order);
}

void kimage_free_page_list(struct list_head *list)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, list, lru) {
        list_del(&page->lru);
        kimage_free_pages(page);
    }
}

// A block of 2^order pages that no segment is copied over and that the
// relocation code can reach with paging off.
struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
    LIST_HEAD(extra_pages);
    struct page *pages = nullptr;
    const unsigned long count = 1ul << order;
    for (;;) {
        struct page *p = kimage_alloc_pages(GFP_KERNEL, order);
        if (!p)
            break;
        unsigned long pfn = page_to_pfn(p);
        unsigned long long addr = (unsigned long long)pfn << PAGE_SHIFT;
        unsigned long long eaddr = addr + (count << PAGE_SHIFT);
        if (eaddr > KEXEC_CONTROL_MEMORY_LIMIT ||
            overlaps_segment(image, (unsigned long)addr, (unsigned long)eaddr)) {
            list_add(&p->lru, &extra_pages);
            continue;
        }
        pages = p;
        break;
    }
    if (pages)
        list_add(&pages->lru, &image->control_pages);
    kimage_free_page_list(&extra_pages);
    return pages;
}

// Carved from the reservation: the first aligned hole above control_page
// that no segment uses.
struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
    const unsigned long size = (1ul << order) << PAGE_SHIFT;
    unsigned long hole_start = ALIGN(image->control_page, size);
    for (;;) {
        unsigned long hole_end = hole_start + size - 1;
        if (hole_end < hole_start || hole_end > crashk_res.end ||
            hole_end > KEXEC_CONTROL_MEMORY_LIMIT - 1)
            return nullptr;
        bool clash = false;
        for (unsigned long i = 0; i < image->nr_segments; i++) {
            unsigned long mstart = image->segment[i].mem;
            unsigned long mend = mstart + image->segment[i].memsz - 1;
            if (image->segment[i].memsz && hole_end >= mstart && hole_start <= mend) {
                hole_start = ALIGN(mend + 1, size);
                clash = true;
                break;
            }
        }
        if (!clash) {
            image->control_page = hole_end + 1;
            return pfn_to_page(hole_start >> PAGE_SHIFT);
        }
    }
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
    if (*image->entry != 0)
        image->entry++;
    if (image->entry == image->last_entry) {
        // The last slot continues the list in a new entry page.
        struct page *page = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);
        if (!page)
            return -ENOMEM;
        kimage_entry_t *ind_page = (kimage_entry_t *)page_address(page);
        *image->entry = (kimage_entry_t)page_to_phys(page) | IND_INDIRECTION;
        image->entry = ind_page;
        image->last_entry = ind_page + (PAGE_SIZE / sizeof(kimage_entry_t)) - 1;
    }
    *image->entry = entry;
    image->entry++;
    *image->entry = 0;
    return 0;
}

int kimage_set_destination(struct kimage *image, unsigned long destination)
{
    destination &= PAGE_MASK;
    int ret = kimage_add_entry(image, destination | IND_DESTINATION);
    if (!ret)
        image->destination = destination;
    return ret;
}

int kimage_add_page(struct kimage *image, unsigned long page)
{
    page &= PAGE_MASK;
    int ret = kimage_add_entry(image, page | IND_SOURCE);
    if (!ret)
        image->destination += PAGE_SIZE;
    return ret;
}

void kimage_terminate(struct kimage *image)
{
    if (*image->entry != 0)
        image->entry++;
    *image->entry = IND_DONE;
}

#define for_each_kimage_entry(image, ptr, entry)                                       \
    for (ptr = &image->head; (entry = *ptr) && !(entry & IND_DONE);                     \
         ptr = (entry & IND_INDIRECTION) ? (kimage_entry_t *)phys_to_virt(entry & PAGE_MASK) \
                                         : ptr + 1)

void kimage_free_entry(kimage_entry_t entry)
{
    kimage_free_pages(pfn_to_page(entry >> PAGE_SHIFT));
}

// The entry that copies a page to `page`'s address, if any.
kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
    kimage_entry_t *ptr, entry;
    unsigned long destination = 0;
    for_each_kimage_entry(image, ptr, entry) {
        if (entry & IND_DESTINATION) {
            destination = entry & PAGE_MASK;
        } else if (entry & IND_SOURCE) {
            if (page == destination)
                return ptr;
            destination += PAGE_SIZE;
        }
    }
    return nullptr;
}

// The segment's pages: fresh source pages recorded in the entry list for a
// normal image, the reserved region's own pages for a crash image. The
// destinations are whole pages; beyond the data each is zero-filled.
int kimage_load_segment(struct kimage *image, const struct kexec_segment *segment)
{
    const bool crash = image->type == KEXEC_TYPE_CRASH;
    unsigned long maddr = segment->mem;
    size_t ubytes = segment->bufsz;
    size_t mbytes = segment->memsz;
    user_ptr<const char> buf = user_ptr_cast<const char>(segment->buf);

    if (crash) {
        image->destination = maddr;
    } else if (int ret = kimage_set_destination(image, maddr); ret < 0) {
        return ret;
    }
    while (mbytes) {
        struct page *page;
        if (crash) {
            page = pfn_to_page(maddr >> PAGE_SHIFT);
        } else {
            page = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
            if (!page)
                return -ENOMEM;
            // Not yet in the entry list, so the image's free would miss it.
            if (int ret = kimage_add_page(image, (unsigned long)page_to_phys(page)); ret < 0) {
                kimage_free_pages(page);
                return ret;
            }
        }
        char *ptr = (char *)kmap(page);
        size_t chunk = min_t(size_t, mbytes, PAGE_SIZE);
        size_t uchunk = min_t(size_t, ubytes, chunk);
        memset(ptr + uchunk, 0, PAGE_SIZE - uchunk);
        bool fault = uchunk && copy_from_user(ptr, buf, uchunk);
        kunmap(page);
        if (fault)
            return -EFAULT;
        ubytes -= uchunk;
        maddr += chunk;
        buf += (long)chunk;
        mbytes -= chunk;
    }
    return 0;
}

} // namespace

extern "C" {

static struct kimage *do_kimage_alloc(unsigned long entry, unsigned long nr_segments,
                                      user_ptr<const struct kexec_segment> segments, int *ret)
{
    struct kimage *image = (struct kimage *)kzalloc(sizeof(*image), GFP_KERNEL);
    if (!image) {
        *ret = -ENOMEM;
        return nullptr;
    }
    image->head = 0;
    image->entry = &image->head;
    image->last_entry = &image->head;
    image->start = entry;
    INIT_LIST_HEAD(&image->control_pages);
    INIT_LIST_HEAD(&image->dest_pages);
    INIT_LIST_HEAD(&image->unuseable_pages);
    *ret = copy_and_check_segments(image, nr_segments, segments);
    if (*ret) {
        kfree(image);
        return nullptr;
    }
    return image;
}

} // extern "C"

namespace {

struct kimage *kimage_normal_alloc(unsigned long entry, unsigned long nr_segments,
                                   user_ptr<const struct kexec_segment> segments, int *ret)
{
    struct kimage *image = do_kimage_alloc(entry, nr_segments, segments, ret);
    if (!image)
        return nullptr;
    image->type = KEXEC_TYPE_DEFAULT;
    image->control_code_page = kimage_alloc_control_pages(image, 0);
    if (!image->control_code_page) {
        printk(KERN_ERR "Could not allocate control_code_buffer\n");
        goto fail;
    }
    image->swap_page = kimage_alloc_control_pages(image, 0);
    if (!image->swap_page) {
        printk(KERN_ERR "Could not allocate swap buffer\n");
        goto fail;
    }
    return image;
fail:
    kimage_free_page_list(&image->control_pages);
    kfree(image);
    *ret = -ENOMEM;
    return nullptr;
}

struct kimage *kimage_crash_alloc(unsigned long entry, unsigned long nr_segments,
                                  user_ptr<const struct kexec_segment> segments, int *ret)
{
    if (entry < crashk_res.start || entry > crashk_res.end) {
        *ret = -EADDRNOTAVAIL;
        return nullptr;
    }
    struct kimage *image = do_kimage_alloc(entry, nr_segments, segments, ret);
    if (!image)
        return nullptr;
    image->control_page = crashk_res.start;
    image->type = KEXEC_TYPE_CRASH;
    for (unsigned long i = 0; i < image->nr_segments; i++) {
        unsigned long mstart = image->segment[i].mem;
        unsigned long mend = mstart + image->segment[i].memsz - 1;
        if (mstart < crashk_res.start || mend > crashk_res.end) {
            kfree(image);
            *ret = -EADDRNOTAVAIL;
            return nullptr;
        }
    }
    image->control_code_page = kimage_alloc_control_pages(image, 0);
    if (!image->control_code_page) {
        printk(KERN_ERR "Could not allocate control_code_buffer\n");
        kfree(image);
        *ret = -ENOMEM;
        return nullptr;
    }
    return image;
}

} // namespace

extern "C" {

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
    return image->type == KEXEC_TYPE_DEFAULT ? kimage_alloc_normal_control_pages(image, order)
                                             : kimage_alloc_crash_control_pages(image, order);
}

// A source page for `destination`. A page that happens to be some
// segment's destination must not be overwritten before its own copy is
// made: it takes over the data already recorded for that address, or is
// put aside until that address comes.
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp, unsigned long destination)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, &image->dest_pages, lru) {
        if ((unsigned long)page_to_phys(page) == destination) {
            list_del(&page->lru);
            return page;
        }
    }
    for (;;) {
        page = kimage_alloc_pages(gfp, 0);
        if (!page)
            return nullptr;
        if (page_to_pfn(page) > (KEXEC_SOURCE_MEMORY_LIMIT >> PAGE_SHIFT)) {
            list_add(&page->lru, &image->unuseable_pages);
            continue;
        }
        unsigned long addr = (unsigned long)page_to_phys(page);
        if (addr == destination)
            return page;
        if (!overlaps_segment(image, addr, addr + PAGE_SIZE))
            return page;
        // The page is a destination: has its data been recorded already?
        if (kimage_entry_t *old = kimage_dst_used(image, addr)) {
            unsigned long old_addr = *old & PAGE_MASK;
            struct page *old_page = pfn_to_page(old_addr >> PAGE_SHIFT);
            copy_highpage(page, old_page);
            *old = addr | (*old & ~PAGE_MASK);
            // The old source page was no destination: it serves now.
            if (!(gfp & __GFP_HIGHMEM) && PageHighMem(old_page)) {
                kimage_free_pages(old_page);
                continue;
            }
            return old_page;
        }
        list_add(&page->lru, &image->dest_pages);
    }
}

void kimage_free(struct kimage *image)
{
    if (!image)
        return;
    kimage_entry_t *ptr, entry, ind = 0;
    for_each_kimage_entry(image, ptr, entry) {
        if (entry & IND_INDIRECTION) {
            // The page that held this entry goes once its entries are freed.
            if (ind & IND_INDIRECTION)
                kimage_free_entry(ind);
            ind = entry;
        } else if (entry & IND_SOURCE) {
            kimage_free_entry(entry);
        }
    }
    if (ind & IND_INDIRECTION)
        kimage_free_entry(ind);
    machine_kexec_cleanup(image);
    kimage_free_page_list(&image->control_pages);
    kimage_free_page_list(&image->dest_pages);
    kimage_free_page_list(&image->unuseable_pages);
    kfree(image);
}

long sys_kexec_load(unsigned long entry, unsigned long nr_segments,
                    user_ptr<struct kexec_segment> segments, unsigned long flags)
{
    if (!capable(CAP_SYS_BOOT) || kexec_load_disabled)
        return -EPERM;
    if ((flags & ~KEXEC_ARCH_MASK) & ~(unsigned long)KEXEC_ON_CRASH)
        return -EINVAL;
    if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT &&
        (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_386)
        return -EINVAL;
    if (nr_segments > KEXEC_SEGMENT_MAX)
        return -EINVAL;
    if (!mutex_trylock(&kexec_mutex))
        return -EBUSY;

    struct kimage **dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;
    struct kimage *image = nullptr;
    int ret = 0;
    if (nr_segments == 0) {
        kimage_free(__atomic_exchange_n(dest_image, nullptr, __ATOMIC_SEQ_CST));
        mutex_unlock(&kexec_mutex);
        return 0;
    }
    if (flags & KEXEC_ON_CRASH) {
        // The old crash image goes first: its reservation is reused.
        kimage_free(__atomic_exchange_n(&kexec_crash_image, nullptr, __ATOMIC_SEQ_CST));
        image = kimage_crash_alloc(entry, nr_segments, segments, &ret);
        if (image)
            crash_map_reserved_pages();
    } else {
        image = kimage_normal_alloc(entry, nr_segments, segments, &ret);
    }
    if (image) {
        ret = machine_kexec_prepare(image);
        for (unsigned long i = 0; !ret && i < nr_segments; i++)
            ret = kimage_load_segment(image, &image->segment[i]);
        if (!ret)
            kimage_terminate(image);
        if (flags & KEXEC_ON_CRASH)
            crash_unmap_reserved_pages();
    }
    if (!ret)
        image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
    mutex_unlock(&kexec_mutex);
    kimage_free(image);
    return ret;
}

int kernel_kexec(void)
{
    if (!mutex_trylock(&kexec_mutex))
        return -EBUSY;
    if (!kexec_image) {
        mutex_unlock(&kexec_mutex);
        return -EINVAL;
    }
    kexec_in_progress = true;
    kernel_restart_prepare(nullptr);
    migrate_to_reboot_cpu();
    // The reboot CPU is chosen: the new kernel starts the others itself.
    cpu_hotplug_enable();
    printk(KERN_EMERG "Starting new kernel\n");
    machine_shutdown();
    machine_kexec(kexec_image);
}

} // extern "C"
