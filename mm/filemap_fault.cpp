// Faults of file mappings through the page cache, with read-around, and
// the mmap operation of files that use it.
#include <tovra/memcontrol.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/writeback.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/bug.h>

// Read-around stops after this many faults that missed the cache without
// hits in between; counting stops at MMAP_LOTSAMISS * 10.
static constexpr unsigned int MMAP_LOTSAMISS = 100;

// A new page for index, read with readpage. 0 or a negative error;
// -EEXIST (someone else added it) counts as success.
static int page_cache_read(struct file *file, pgoff_t offset)
{
    struct address_space *mapping = file->f_mapping;
    int ret;
    // Each pass takes a fresh page, because AOP_TRUNCATED_PAGE means the one just tried has left
    // the mapping.
    do {
        struct page *page = alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD, 0);
        if (!page)
            return -ENOMEM;
        ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
        if (ret == 0)
            ret = mapping->a_ops->readpage(file, page);
        else if (ret == -EEXIST)
            ret = 0;
        // Drops only the reference from the allocation; a page that was added stays alive through
        // the cache's own, and the caller finds it by a new lookup.
        put_page(page);
    } while (ret == AOP_TRUNCATED_PAGE);
    return ret;
}

static void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra,
                                   struct file *file, pgoff_t offset)
{
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_RAND_READ)
        return;
    if (!ra->ra_pages)
        return;
    if (vma->vm_flags & VM_SEQ_READ) {
        page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
        return;
    }
    // The miss is counted before the test, and the cap bounds the way back: from 1000 it takes 901
    // hits before the next miss reads around again.
    if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
        ra->mmap_miss++;
    if (ra->mmap_miss > MMAP_LOTSAMISS)
        return;
    unsigned long ra_pages = max_sane_readahead(ra->ra_pages);
    // Centres the window on the fault. With 32 pages, offset 100 gives start 84 and covers 84 to
    // 115; offset 10 is clamped to start 0, as the unsigned subtraction would wrap.
    ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
    ra->size = (unsigned int)ra_pages;
    ra->async_size = (unsigned int)(ra_pages / 4);
    ra_submit(ra, mapping, file);
}

static void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra,
                                    struct file *file, struct page *page, pgoff_t offset)
{
    if (vma->vm_flags & VM_RAND_READ)
        return;
    // A hit pays back one miss, so a file whose faults mostly hit gets its read-around back.
    if (ra->mmap_miss > 0)
        ra->mmap_miss--;
    if (PageReadahead(page))
        page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

extern "C" int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    struct file_ra_state *ra = &file->f_ra;
    struct inode *inode = mapping->host;
    pgoff_t offset = vmf->pgoff;
    struct page *page;
    pgoff_t size;
    int ret = 0;
    int error;

    // Rounds up, so a partly filled last page can still be mapped. Size 0 gives 0 pages and every
    // offset fails.
    size = (pgoff_t)((i_size_read(inode) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    if (offset >= size)
        return VM_FAULT_SIGBUS;

    page = find_get_page(mapping, offset);
    // A retried fault that finds its page takes neither branch: it goes straight to the lock and
    // is not counted as a second hit.
    if (likely(page) && !(vmf->flags & FAULT_FLAG_TRIED)) {
        do_async_mmap_readahead(vma, ra, file, page, offset);
    } else if (!page) {
        do_sync_mmap_readahead(vma, ra, file, offset);
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
        ret = VM_FAULT_MAJOR;
    // Later jumps land here, past the read-around and the event counts, so one fault is counted as
    // major at most once.
    retry_find:
        page = find_get_page(mapping, offset);
        if (!page)
            goto no_cached_page;
    }

    if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
        put_page(page);
        return ret | VM_FAULT_RETRY;
    }
    // Truncated while this fault slept for the lock.
    if (unlikely(page->mapping != mapping)) {
        unlock_page(page);
        put_page(page);
        goto retry_find;
    }
    // Cannot differ once the lock is held and the mapping matched.
    BUG_ON(page->index != offset);
    if (unlikely(!PageUptodate(page)))
        goto page_not_uptodate;

    // The size again, under the page lock: the file may have shrunk.
    size = (pgoff_t)((i_size_read(inode) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    if (unlikely(offset >= size)) {
        unlock_page(page);
        put_page(page);
        return VM_FAULT_SIGBUS;
    }
    vmf->page = page;
    // The page goes back locked and with the reference from the lookup; the caller has to release
    // both.
    return ret | VM_FAULT_LOCKED;

no_cached_page:
    error = page_cache_read(file, offset);
    // The read may still be running. The next lookup finds the page, and taking its lock waits for
    // the read to end.
    if (error >= 0)
        goto retry_find;
    if (error == -ENOMEM)
        return VM_FAULT_OOM;
    return VM_FAULT_SIGBUS;

page_not_uptodate:
    // Forgets the error of an earlier read, so that only this attempt decides.
    ClearPageError(page);
    error = mapping->a_ops->readpage(file, page);
    if (!error) {
        wait_on_page_locked(page);
        if (!PageUptodate(page))
            error = -EIO;
    }
    put_page(page);
    // After a good read too, the page is looked up again: readpage gave up the lock, so the page
    // may have been truncated since.
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;
    // Shrinks later read-around for this open file after an I/O error: 32 becomes 8, then 2, then
    // 0, which turns it off.
    ra->ra_pages /= 4;
    return VM_FAULT_SIGBUS;
}
EXPORT_SYMBOL(filemap_fault);

extern "C" int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    int ret = VM_FAULT_LOCKED;

    sb_start_pagefault(inode->i_sb);
    vma_do_file_update_time(vma);
    lock_page(page);
    // Truncated before the lock was taken. VM_FAULT_NOPAGE goes back with the page unlocked,
    // whereas success returns it locked.
    if (page->mapping != inode->i_mapping) {
        unlock_page(page);
        ret = VM_FAULT_NOPAGE;
        goto out;
    }
    // Dirty before returning: writeback during a freeze then sees the page
    // and write-protects it again.
    set_page_dirty(page);
    wait_for_stable_page(page);
out:
    sb_end_pagefault(inode->i_sb);
    return ret;
}
EXPORT_SYMBOL(filemap_page_mkwrite);

const struct vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .remap_pages = generic_file_remap_pages,
};

extern "C" int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct address_space *mapping = file->f_mapping;
    // filemap_fault calls readpage without a check, so a mapping lacking it is refused here.
    if (!mapping->a_ops || !mapping->a_ops->readpage)
        return -ENOEXEC;
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}
EXPORT_SYMBOL(generic_file_mmap);

extern "C" int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
    // Tests VM_MAYWRITE and not VM_WRITE, since mprotect could add write access later. Private
    // mappings pass, as their writes go to copies.
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}
EXPORT_SYMBOL(generic_file_readonly_mmap);
