// File access advice: fadvise64 and fadvise64_64.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/swap.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fadvise.h>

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

    // Inclusive end; to the end of the file for len 0 or on overflow.
    if (len == 0 ||
        (unsigned long long)offset + (unsigned long long)len < (unsigned long long)len)
        endbyte = -1;
    else
        endbyte = offset + len - 1;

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
        start_index = (pgoff_t)(offset >> PAGE_CACHE_SHIFT);
        end_index = (pgoff_t)((unsigned long long)endbyte >> PAGE_CACHE_SHIFT);
        if (endbyte == -1)
            end_index = ~0UL;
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
        // Whole pages only.
        start_index = (pgoff_t)((offset + (PAGE_CACHE_SIZE - 1)) >> PAGE_CACHE_SHIFT);
        end_index = endbyte == -1 ? ~0UL : (pgoff_t)(endbyte >> PAGE_CACHE_SHIFT);
        if (endbyte != -1 && ((endbyte + 1) & (PAGE_CACHE_SIZE - 1))) {
            // The last page is partial.
            if (end_index == 0)
                break;
            end_index--;
        }
        if (end_index >= start_index) {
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
