// Swap I/O: one page to or from its slot, as a single-page block request,
// or through the file system's own direct I/O and readpage for areas that
// it activated itself.
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/genhd.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/fs_mapping.h>
#include <tovra/uio.h>
#include <tovra/writeback.h>
#include <tovra/vmstat.h>
#include <tovra/kdev_t.h>
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

namespace {

// The device and 512-byte sector of the page's slot, for the error alerts:
// by its completion a bio has moved past the sectors it did, and one of a
// partition names the whole disk.
sector_t swap_slot_sector(struct page *page, struct block_device **bdev)
{
    return map_swap_page(page, bdev) << (PAGE_SHIFT - 9);
}

} // namespace

extern "C" {

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, void (*end_io)(struct bio *, int))
{
    struct bio *bio = bio_alloc_bioset(gfp_flags, 1, fs_bio_set);
    if (!bio)
        return nullptr;
    bio->bi_iter.bi_sector = map_swap_page(page, &bio->bi_bdev);
    bio->bi_iter.bi_sector <<= PAGE_SHIFT - 9;
    bio->bi_io_vec[0].bv_page = page;
    bio->bi_io_vec[0].bv_len = PAGE_SIZE;
    bio->bi_io_vec[0].bv_offset = 0;
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = PAGE_SIZE;
    bio->bi_end_io = end_io;
    return bio;
}

void end_swap_bio_write(struct bio *bio, int err)
{
    struct page *page = bio->bi_io_vec[0].bv_page;
    if (err || !test_bit(BIO_UPTODATE, &bio->bi_flags)) {
        // Kept dirty: reclaim tries again later. Not rotated, so that a
        // failing device is not hammered at once.
        SetPageError(page);
        set_page_dirty(page);
        struct block_device *bdev;
        sector_t sector = swap_slot_sector(page, &bdev);
        printk(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bdev->bd_dev),
               MINOR(bdev->bd_dev), (unsigned long long)sector);
        ClearPageReclaim(page);
    }
    end_page_writeback(page);
    bio_put(bio);
}

void end_swap_bio_read(struct bio *bio, int err)
{
    struct page *page = bio->bi_io_vec[0].bv_page;
    if (err || !test_bit(BIO_UPTODATE, &bio->bi_flags)) {
        SetPageError(page);
        ClearPageUptodate(page);
        struct block_device *bdev;
        sector_t sector = swap_slot_sector(page, &bdev);
        printk(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bdev->bd_dev),
               MINOR(bdev->bd_dev), (unsigned long long)sector);
        goto out;
    }
    SetPageUptodate(page);
    if (likely(PageSwapCache(page))) {
        struct swap_info_struct *sis = page_swap_info(page);
        if (sis->flags & SWP_BLKDEV) {
            struct gendisk *disk = sis->bdev->bd_disk;
            if (disk && disk->fops->swap_slot_free_notify) {
                // A memory-backed device drops its copy now; the page must
                // be written again before it can go.
                swp_entry_t entry;
                entry.val = page_private(page);
                SetPageDirty(page);
                disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(entry));
            }
        }
    }
out:
    unlock_page(page);
    bio_put(bio);
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
    if (try_to_free_swap(page)) {
        // Nobody uses the slot any more: nothing to write.
        unlock_page(page);
        return 0;
    }
    return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc,
                     void (*end_write_func)(struct bio *, int))
{
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        loff_t pos = (loff_t)__page_file_index(page) << PAGE_SHIFT;
        void *addr = kmap(page);
        struct iovec iov;
        iov.iov_base = user_ptr<void>((unsigned long)addr);
        iov.iov_len = PAGE_SIZE;
        struct kiocb kiocb = {};
        kiocb.ki_filp = swap_file;
        kiocb.ki_obj.tsk = current;
        kiocb.ki_pos = pos;
        kiocb.ki_nbytes = PAGE_SIZE;
        __test_set_page_writeback(page, false);
        unlock_page(page);
        ssize_t ret = mapping->a_ops->direct_IO((int)(REQ_WRITE | REQ_KERNEL), &kiocb, &iov,
                                                pos, 1);
        kunmap(page);
        if (ret == PAGE_SIZE) {
            count_vm_event(PSWPOUT);
            ret = 0;
        } else {
            // A transient error: the page stays dirty and is tried again.
            set_page_dirty(page);
            ClearPageReclaim(page);
            if (__ratelimit(&rs))
                printk(KERN_ERR "Write error on dio swapfile (%llu)\n",
                       (unsigned long long)pos);
        }
        end_page_writeback(page);
        return (int)ret;
    }

    struct bio *bio = get_swap_bio(GFP_NOIO, page, end_write_func);
    if (!bio) {
        set_page_dirty(page);
        unlock_page(page);
        return -ENOMEM;
    }
    int rw = WRITE;
    if (wbc && wbc->sync_mode == WB_SYNC_ALL)
        rw |= REQ_SYNC;
    count_vm_event(PSWPOUT);
    test_set_page_writeback(page);
    unlock_page(page);
    submit_bio(rw, bio);
    return 0;
}

int swap_readpage(struct page *page)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(PageUptodate(page));
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        int ret = mapping->a_ops->readpage(swap_file, page);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }
    struct bio *bio = get_swap_bio(GFP_KERNEL, page, end_swap_bio_read);
    if (!bio) {
        unlock_page(page);
        return -ENOMEM;
    }
    count_vm_event(PSWPIN);
    submit_bio(READ, bio);
    return 0;
}

int swap_set_page_dirty(struct page *page)
{
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct address_space *mapping = sis->swap_file->f_mapping;
        return mapping->a_ops->set_page_dirty(page);
    }
    return __set_page_dirty_no_writeback(page);
}

} // extern "C"
