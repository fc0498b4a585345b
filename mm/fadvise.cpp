// File access advice: fadvise64 and fadvise64_64.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/swap.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fadvise.h>

// The pages of bytes [start, end] (inclusive; end -1: to the end of the
// file) that page indices reach; only those wholly inside with whole. False
// when no page is left, also for a negative start.
static bool advice_pages(loff_t start, loff_t end, bool whole, pgoff_t *first, pgoff_t *last)
{
    if (end == -1 || end >= pagecache_reach)
        end = pagecache_reach - 1;
    if (start < 0 || start > end)
        return false;
    loff_t f = whole ? (start + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT : start >> PAGE_CACHE_SHIFT;
    loff_t l = whole ? ((end + 1) >> PAGE_CACHE_SHIFT) - 1 : end >> PAGE_CACHE_SHIFT;
    if (f > l)
        return false;
    *first = (pgoff_t)f;
    *last = (pgoff_t)l;
    return true;
}

extern "C" long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    long ret = 0;
    struct inode *inode = file_inode(f.file);
    struct address_space *mapping = f.file->f_mapping;
    struct backing_dev_info *bdi;
    loff_t endbyte;
    pgoff_t start_index, end_index;

    if (S_ISFIFO(inode->i_mode)) {
        ret = -ESPIPE;
        goto out;
    }
    if (!mapping || len < 0) {
        ret = -EINVAL;
        goto out;
    }
    if (mapping->a_ops && mapping->a_ops->get_xip_mem) {
        // Execute-in-place memory has no cache to advise.
        if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
            ret = -EINVAL;
        goto out;
    }

    // Inclusive end; to the end of the file for len 0 or when the sum
    // overflows (added unsigned, compared signed).
    endbyte = (loff_t)((unsigned long long)offset + (unsigned long long)len);
    if (len == 0 || endbyte < len)
        endbyte = -1;
    else
        endbyte--;

    bdi = mapping->backing_dev_info;
    switch (advice) {
    case POSIX_FADV_NORMAL:
        f.file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
        spin_lock(&f.file->f_lock);
        f.file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_RANDOM:
        spin_lock(&f.file->f_lock);
        f.file->f_mode |= FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_SEQUENTIAL:
        f.file->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
        spin_lock(&f.file->f_lock);
        f.file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_WILLNEED: {
        // Partial pages at both ends are included.
        if (!advice_pages(offset, endbyte, false, &start_index, &end_index))
            break;
        unsigned long nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        (void)force_page_cache_readahead(mapping, f.file, start_index, nrpages);
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED:
        if (!bdi_write_congested(bdi))
            (void)__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
        // Whole pages only: a partial page at either end stays.
        if (advice_pages(offset, endbyte, true, &start_index, &end_index)) {
            unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
            // Pages still in per-CPU LRU vectors cannot be dropped: drain them
            // and try once more.
            if (count < end_index - start_index + 1) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    default:
        ret = -EINVAL;
    }
out:
    fdput(f);
    return ret;
}

extern "C" long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
    return sys_fadvise64_64(fd, offset, (loff_t)len, advice);
}
