// Deferred I/O: user mappings of a RAM-backed frame buffer whose first
// write to each page in a cycle is caught and recorded; a delayed flush
// hands the driver the sorted list of touched pages and write-protects
// them again.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/printk.h>
#include <tovra/rmap.h>
#include <tovra/vmalloc.h>
#include <tovra/workqueue.h>

namespace {

// Both the fault handler and cleanup come here, each with offs below smem_len. A vmalloc buffer is
// contiguous only in virtual addresses, so its pages are looked up one by one.
struct page *fb_deferred_io_page(struct fb_info *info, unsigned long offs)
{
    void *screen_base = info->screen_base;
    if (is_vmalloc_addr((char *)screen_base + offs))
        return vmalloc_to_page((char *)screen_base + offs);
    // With 4 KiB pages, smem_start 0x10000000 and offs 0x3000 give frame 0x10003.
    return pfn_to_page((info->fix.smem_start + offs) >> PAGE_SHIFT);
}

int fb_deferred_io_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *info = (struct fb_info *)vma->vm_private_data;
    // The page offset comes from the caller's mmap: shifted in 32 bits, an
    // offset of 4 GiB or more would wrap onto the start of the screen.
    u64 offset = (u64)vmf->pgoff << PAGE_SHIFT;
    // On a screen of eight pages, pgoff 7 is the last one accepted and pgoff 8 gets a bus error.
    if (offset >= info->fix.smem_len)
        return VM_FAULT_SIGBUS;
    struct page *page = fb_deferred_io_page(info, (unsigned long)offset);
    if (!page)
        return VM_FAULT_SIGBUS;
    // This reference goes to the mapping on success; the failure branch below has to drop it.
    get_page(page);
    if (vma->vm_file) {
        // page_mkclean() finds the user mappings through mapping and index, so the flush depends
        // on both being set here.
        page->mapping = vma->vm_file->f_mapping;
    } else {
        printk(KERN_ERR "no mapping available\n");
        put_page(page);
        return VM_FAULT_SIGBUS;
    }
    page->index = vmf->pgoff;
    vmf->page = page;
    return 0;
}

int fb_deferred_io_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    auto *info = (struct fb_info *)vma->vm_private_data;
    struct fb_deferred_io *fbdefio = info->fbdefio;

    if (vma->vm_file)
        file_update_time(vma->vm_file);

    mutex_lock(&fbdefio->lock);
    // An empty list marks the start of a cycle, so this test has to come before the page is
    // inserted.
    if (fbdefio->first_io && list_empty(&fbdefio->pagelist))
        fbdefio->first_io(info);
    // Locked until the writable entry is in, so the flush cannot
    // write-protect the page in between.
    lock_page(page);
    // Inserting before the list head appends. With pages 2 and 5 listed, page 3 goes before 5 and
    // page 7 at the end.
    struct list_head *pos = &fbdefio->pagelist;
    bool listed = false;
    struct page *cur;
    list_for_each_entry(cur, &fbdefio->pagelist, lru) {
        // A second mapping can fault on a page already recorded; linking its lru twice would
        // corrupt the list.
        if (cur == page) {
            listed = true;
            break;
        }
        if (cur->index > page->index) {
            pos = &cur->lru;
            break;
        }
    }
    if (!listed)
        list_add_tail(&page->lru, pos);
    mutex_unlock(&fbdefio->lock);

    // Does nothing while the work is pending, so later writes do not push the flush back.
    schedule_delayed_work(&info->deferred_work, fbdefio->delay);
    return VM_FAULT_LOCKED;
}

const struct vm_operations_struct fb_deferred_io_vm_ops = {
    .fault = fb_deferred_io_fault,
    .page_mkwrite = fb_deferred_io_mkwrite,
};

int fb_deferred_io_set_page_dirty(struct page *page)
{
    if (!PageDirty(page))
        SetPageDirty(page);
    return 0;
}

const struct address_space_operations fb_deferred_io_aops = {
    .set_page_dirty = fb_deferred_io_set_page_dirty,
};

// Pages are write-protected before the driver callback runs. A write during the callback faults
// again, waits in mkwrite for the lock held here, and is recorded for the next cycle.
void fb_deferred_io_work(struct work_struct *work)
{
    struct fb_info *info = container_of(work, struct fb_info, deferred_work.work);
    struct fb_deferred_io *fbdefio = info->fbdefio;
    mutex_guard g(&fbdefio->lock);
    struct page *cur;
    list_for_each_entry(cur, &fbdefio->pagelist, lru) {
        lock_page(cur);
        page_mkclean(cur);
        unlock_page(cur);
    }
    fbdefio->deferred_io(info, &fbdefio->pagelist);
    struct page *n;
    // Unlinks entries while walking, hence the safe variant; the emptied list lets first_io fire
    // again.
    list_for_each_entry_safe(cur, n, &fbdefio->pagelist, lru)
        list_del_init(&cur->lru);
}

} // namespace

int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
    vma->vm_ops = &fb_deferred_io_vm_ops;
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    if (!(info->flags & FBI_VIRTFB))
        vma->vm_flags |= VM_IO;
    vma->vm_private_data = info;
    return 0;
}
EXPORT_SYMBOL(fb_deferred_io_mmap);

void fb_deferred_io_init(struct fb_info *info)
{
    struct fb_deferred_io *fbdefio = info->fbdefio;
    if (WARN_ON(!fbdefio))
        return;
    mutex_init(&fbdefio->lock);
    info->fbops->fb_mmap = fb_deferred_io_mmap;
    INIT_DELAYED_WORK(&info->deferred_work, fb_deferred_io_work);
    INIT_LIST_HEAD(&fbdefio->pagelist);
    // The default is written back into the driver's own structure.
    if (!fbdefio->delay)
        fbdefio->delay = FB_DEFIO_DELAY;
}
EXPORT_SYMBOL(fb_deferred_io_init);

void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file)
{
    // The fault handler stores this same f_mapping in each page, which routes their dirtying to
    // the flag-only handler above.
    file->f_mapping->a_ops = &fb_deferred_io_aops;
}
EXPORT_SYMBOL(fb_deferred_io_open);

int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    auto *info = (struct fb_info *)file->private_data;
    struct inode *inode = file_inode(file);
    if (int err = filemap_write_and_wait_range(inode->i_mapping, start, end); err)
        return err;
    if (!info || !info->fbdefio)
        return 0;
    mutex_lock(&inode->i_mutex);
    // Work still pending would keep its old delay, so it is cancelled first. The new flush is
    // queued, not waited for.
    cancel_delayed_work_sync(&info->deferred_work);
    // Run the flush at once; 0, as every other fsync reports success.
    schedule_delayed_work(&info->deferred_work, 0);
    mutex_unlock(&inode->i_mutex);
    return 0;
}
EXPORT_SYMBOL(fb_deferred_io_fsync);

void fb_deferred_io_cleanup(struct fb_info *info)
{
    struct fb_deferred_io *fbdefio = info->fbdefio;
    // The flush uses the page mappings and the lock, so it must be stopped before either is torn
    // down.
    cancel_delayed_work_sync(&info->deferred_work);
    for (unsigned long i = 0; i < info->fix.smem_len; i += PAGE_SIZE) {
        struct page *page = fb_deferred_io_page(info, i);
        page->mapping = nullptr;
    }
    info->fbops->fb_mmap = nullptr;
    mutex_destroy(&fbdefio->lock);
}
EXPORT_SYMBOL(fb_deferred_io_cleanup);
