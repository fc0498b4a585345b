// The generic file paths over the page cache: buffered (and direct) read
// and write of an iovec, single pages read through a filler, and the fault
// handler of file mappings.
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <uapi/tovra/resource.h>
#include <tovra/export.h>
#include <tovra/bug.h>

// Largest offset of a file opened without O_LARGEFILE.
static constexpr loff_t max_non_lfs = 0x7fffffff;

static void file_accessed_if_atime(struct file *file)
{
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
}

// ---------------------------------------------------------------------------
// iovec helpers

extern "C" int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs,
                                      size_t *count, int access_flags)
{
    // The total is built locally, so both error returns leave *count and *nr_segs as the caller
    // set them.
    size_t cnt = 0;
    for (unsigned long seg = 0; seg < *nr_segs; seg++) {
        const struct iovec *iv = &iov[seg];
        cnt += iv->iov_len;
        // One sign test covers a single length beyond the ssize_t range and a total that grows
        // past it. The old total and an accepted length are each at most the ssize_t maximum, so
        // their sum cannot wrap to a small number unnoticed.
        if (unlikely((ssize_t)(cnt | iv->iov_len) < 0))
            return -EINVAL;
        if (access_ok(access_flags, iv->iov_base, iv->iov_len))
            continue;
        // With an inaccessible first segment nothing can be transferred, so that is an error. A
        // later one only shortens the request.
        if (seg == 0)
            return -EFAULT;
        // The list ends before the first inaccessible segment.
        *nr_segs = seg;
        // The rejected segment was already added above. With lengths 100, 200 and 50 and the last
        // one inaccessible, cnt goes from 350 back to 300 and *nr_segs becomes 2.
        cnt -= iv->iov_len;
        break;
    }
    *count = cnt;
    return 0;
}
EXPORT_SYMBOL(generic_segment_checks);

extern "C" int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
    user_ptr<const char> buf = user_ptr_cast<const char>(i->iov->iov_base) + (long)i->iov_offset;
    // Only the rest of the current segment is probed. Success says nothing about later segments,
    // which is why generic_perform_write retries with a single segment after a copy that got
    // nowhere.
    bytes = min(bytes, i->iov->iov_len - i->iov_offset);
    if (!bytes)
        return 0;
    char c;
    if (get_user(c, buf))
        return -EFAULT;
    user_ptr<const char> last = buf + (long)(bytes - 1);
    // The masked XOR is non-zero only when the first and last byte lie on different pages. With
    // 4096-byte pages, 32 bytes at 0x1ff0 end at 0x200f, so the second page is probed too. Two
    // probes are enough for ranges of up to one page.
    if (((buf.addr() ^ last.addr()) & PAGE_MASK) && get_user(c, last))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(iov_iter_fault_in_readable);

extern "C" size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    if (i->nr_segs == 1)
        return i->count;
    // The total may reach over several segments, so the rest of the current one caps it: count 500
    // with a segment of 300 at offset 100 gives 200.
    return min(i->count, i->iov->iov_len - i->iov_offset);
}
EXPORT_SYMBOL(iov_iter_single_seg_count);

static size_t __iovec_copy_from_user(char *vaddr, const struct iovec *iov, size_t base,
                                     size_t bytes, bool atomic)
{
    size_t copied = 0;
    while (bytes) {
        user_ptr<const char> buf = user_ptr_cast<const char>(iov->iov_base) + (long)base;
        size_t copy = min(bytes, iov->iov_len - base);
        // The starting offset applies to the first segment only; the following ones are read from
        // their beginning.
        base = 0;
        // The inatomic copy is for callers that must not sleep and comes up short on a page that
        // is not present. The plain copy may sleep while the page is brought in.
        unsigned long left = atomic ? __copy_from_user_inatomic(vaddr, buf, copy)
                                    : __copy_from_user(vaddr, buf, copy);
        copied += copy - left;
        vaddr += copy;
        iov++;
        // Stopping at the first short segment keeps the result a contiguous prefix. Going on would
        // leave a hole that the returned count could not express.
        if (unlikely(left))
            break;
        bytes -= copy;
    }
    return copied;
}

extern "C" size_t __iovec_copy_from_user_inatomic(char *vaddr, const struct iovec *iov,
                                                  size_t base, size_t bytes)
{
    return __iovec_copy_from_user(vaddr, iov, base, bytes, true);
}

extern "C" size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i,
                                                 unsigned long offset, size_t bytes)
{
    // Nothing may sleep until the matching kunmap_atomic, so a source page that is missing shows
    // up as a short count and is not waited for.
    char *kaddr = (char *)kmap_atomic(page);
    size_t copied;
    // The single-segment path has no length check of its own: bytes must not exceed what is left
    // in the iterator, and offset plus bytes must stay within the page.
    if (likely(i->nr_segs == 1)) {
        user_ptr<const char> buf =
            user_ptr_cast<const char>(i->iov->iov_base) + (long)i->iov_offset;
        unsigned long left = __copy_from_user_inatomic(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = __iovec_copy_from_user(kaddr + offset, i->iov, i->iov_offset, bytes, true);
    }
    kunmap_atomic(kaddr);
    return copied;
}
EXPORT_SYMBOL(iov_iter_copy_from_user_atomic);

extern "C" size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *i,
                                          unsigned long offset, size_t bytes)
{
    // This mapping allows sleeping, so the copy below can wait for source pages to be faulted in.
    // It must not be used where page faults are disabled.
    char *kaddr = (char *)kmap(page);
    size_t copied;
    if (likely(i->nr_segs == 1)) {
        user_ptr<const char> buf =
            user_ptr_cast<const char>(i->iov->iov_base) + (long)i->iov_offset;
        unsigned long left = __copy_from_user(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = __iovec_copy_from_user(kaddr + offset, i->iov, i->iov_offset, bytes, false);
    }
    kunmap(page);
    return copied;
}
EXPORT_SYMBOL(iov_iter_copy_from_user);

extern "C" void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
    // Callers may only advance by bytes the iterator still holds, such as the count a copy has
    // returned.
    BUG_ON(i->count < bytes);
    if (likely(i->nr_segs == 1)) {
        i->iov_offset += bytes;
        i->count -= bytes;
        return;
    }
    const struct iovec *iov = i->iov;
    size_t base = i->iov_offset;
    unsigned long nr_segs = i->nr_segs;
    // Zero-length segments are stepped over while bytes remain overall.
    while (bytes || unlikely(i->count && !iov->iov_len)) {
        // With segments of 100, 0 and 50 bytes and offset 80, advancing by 20 finishes the first
        // segment, then steps over the empty one with a copy of 0. Stopping on the empty segment
        // would make the next probe and the next single-segment count zero, and a writer would
        // make no progress.
        size_t copy = min(bytes, iov->iov_len - base);
        // The remaining count bounds the walk, so it cannot run off the end of the segment array.
        BUG_ON(!i->count || i->count < copy);
        i->count -= copy;
        bytes -= copy;
        base += copy;
        if (iov->iov_len == base) {
            iov++;
            nr_segs--;
            base = 0;
        }
    }
    // The iterator's position is stored once the walk is over; only its count was kept current
    // inside the loop.
    i->iov = iov;
    i->iov_offset = base;
    i->nr_segs = nr_segs;
}
EXPORT_SYMBOL(iov_iter_advance);

extern "C" int pagecache_write_begin(struct file *file, struct address_space *mapping,
                                     loff_t pos, unsigned len, unsigned flags,
                                     struct page **pagep, void **fsdata)
{
    return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}
EXPORT_SYMBOL(pagecache_write_begin);

extern "C" int pagecache_write_end(struct file *file, struct address_space *mapping,
                                   loff_t pos, unsigned len, unsigned copied, struct page *page,
                                   void *fsdata)
{
    // The page is marked before write_end runs, and nothing here touches it afterwards.
    mark_page_accessed(page);
    return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}
EXPORT_SYMBOL(pagecache_write_end);

// ---------------------------------------------------------------------------
// Buffered read

extern "C" int file_read_actor(read_descriptor_t *desc, struct page *page, unsigned long offset,
                               unsigned long size)
{
    // No more than the reader still wants is copied, so the result can be smaller than the piece
    // of page on offer.
    if (size > desc->count)
        size = desc->count;
    unsigned long left = size;
    user_ptr<char> dst = desc->arg;
    // Touch the destination first: the copy from the atomic mapping must not
    // fault.
    bool touchable = size && !put_user((char)0, dst) &&
                     (!((dst.addr() ^ (dst.addr() + size - 1)) & PAGE_MASK) ||
                      !put_user((char)0, dst + (long)(size - 1)));
    // The fast path copies under an atomic mapping with page faults disabled. If the destination
    // vanishes after being touched, the copy comes up short and does not sleep.
    if (size && touchable) {
        char *kaddr = (char *)kmap_atomic(page);
        pagefault_disable();
        left = __copy_to_user_inatomic(dst, kaddr + offset, size);
        pagefault_enable();
        kunmap_atomic(kaddr);
    }
    // Here left is either the full size, because the touch failed, or what the atomic copy missed.
    // The whole piece is copied again from its start through a mapping that allows sleeping.
    if (left && size) {
        char *kaddr = (char *)kmap(page);
        left = __copy_to_user(dst, kaddr + offset, size);
        kunmap(page);
        if (left) {
            // Bytes that did arrive still count: for a size of 1000 with 300 left, 700 are
            // reported along with -EFAULT. The short return also ends the page loop of
            // do_generic_file_read.
            size -= left;
            desc->error = -EFAULT;
        }
    }
    desc->count -= size;
    desc->written += size;
    desc->arg = desc->arg + (long)size;
    return (int)size;
}
EXPORT_SYMBOL(file_read_actor);

static void shrink_readahead_size_eio(struct file *filp, struct file_ra_state *ra)
{
    (void)filp;
    // Each failed read cuts the readahead window to a quarter, so 32 pages become 8, then 2, then
    // 0, and fewer pages are requested around a bad spot.
    ra->ra_pages /= 4;
}

static void do_generic_file_read(struct file *filp, loff_t *ppos, read_descriptor_t *desc,
                                 read_actor_t actor)
{
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    struct file_ra_state *ra = &filp->f_ra;
    // With 4096-byte pages, a read of 4000 bytes at 5000 starts at index 1, offset 904. last_index
    // becomes 3 and is exclusive: pages 1 and 2 hold the data.
    pgoff_t index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    // The end of the previous read on this file is split the same way, to tell a continued read of
    // one page from a new access.
    pgoff_t prev_index = (pgoff_t)((unsigned long long)ra->prev_pos >> PAGE_CACHE_SHIFT);
    unsigned int prev_offset = (unsigned int)(ra->prev_pos & (PAGE_CACHE_SIZE - 1));
    pgoff_t last_index = (pgoff_t)((*ppos + (loff_t)desc->count + PAGE_CACHE_SIZE - 1) >>
                                   PAGE_CACHE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & (PAGE_CACHE_SIZE - 1));
    int error;

    for (;;) {
        struct page *page;
        pgoff_t end_index;
        loff_t isize;
        unsigned long nr, ret;

        cond_resched();
    find_page:
        page = find_get_page(mapping, index);
        if (!page) {
            // A miss asks readahead for the rest of the request and looks again. Readahead
            // promises nothing, so a second miss allocates the page by hand.
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            page = find_get_page(mapping, index);
            if (unlikely(page == nullptr))
                goto no_cached_page;
        }
        // The flagged page tells that the reader is getting close to the end of what was read
        // ahead, so the next batch is started while cached pages are still being consumed.
        if (PageReadahead(page))
            page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
        if (!PageUptodate(page)) {
            // A page can be valid in part only if the blocks are smaller than the page and the
            // filesystem can tell which ones are valid. The lock is merely tried here; if it is
            // held, the full path waits for it.
            if (inode->i_blkbits == PAGE_CACHE_SHIFT || !mapping->a_ops->is_partially_uptodate)
                goto page_not_up_to_date;
            if (!trylock_page(page))
                goto page_not_up_to_date;
            // Lost its mapping: the locked check below handles it.
            if (!page->mapping)
                goto page_not_up_to_date_locked;
            if (!mapping->a_ops->is_partially_uptodate(page, desc, offset))
                goto page_not_up_to_date_locked;
            unlock_page(page);
        }
    page_ok:
        // The size is read after the page is known up to date: a page read
        // beyond a shrinking end is not handed out.
        isize = i_size_read(inode);
        // Subtracting 1 gives the page of the last byte: a size of 8192 ends in page 1, not 2.
        // Size zero has no last byte and is tested separately.
        end_index = (pgoff_t)((isize - 1) >> PAGE_CACHE_SHIFT);
        if (unlikely(!isize || index > end_index)) {
            put_page(page);
            goto out;
        }
        nr = PAGE_CACHE_SIZE;
        if (index == end_index) {
            // For a size of 10000 the last page is index 2 and holds 1808 valid bytes. An offset
            // at or beyond 1808 is end of file, and the zeros or leftovers behind it are not
            // copied.
            nr = (unsigned long)(((isize - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
            if (nr <= offset) {
                put_page(page);
                goto out;
            }
        }
        nr = nr - offset;
        // A reader that takes one page in several pieces marks it once.
        if (prev_index != index || offset != prev_offset)
            mark_page_accessed(page);
        prev_index = index;
        ret = (unsigned long)actor(desc, page, offset, nr);
        // The carry moves to the next page: offset 904 plus 3192 copied bytes is 4096, which
        // becomes index + 1 and offset 0.
        offset += ret;
        index += offset >> PAGE_CACHE_SHIFT;
        offset &= PAGE_CACHE_SIZE - 1;
        prev_offset = (unsigned int)offset;
        put_page(page);
        // The loop goes on only if the actor took the whole piece and wants more. A short take
        // means a full request or a fault.
        if (ret == nr && desc->count)
            continue;
        goto out;

    page_not_up_to_date:
        // The wait can be ended by a fatal signal. The lock is then not held, so the error path
        // only drops the reference.
        error = lock_page_killable(page);
        if (unlikely(error))
            goto readpage_error;
    page_not_up_to_date_locked:
        // The page left the cache while the lock was awaited and may no longer represent this file
        // position, so the lookup starts over.
        if (!page->mapping) {
            unlock_page(page);
            put_page(page);
            continue;
        }
        // Whoever held the lock before may have completed the read, which saves reading the page
        // twice.
        if (PageUptodate(page)) {
            unlock_page(page);
            goto page_ok;
        }
    readpage:
        // An error left by an earlier attempt is cleared, so that this attempt is judged by its
        // own result.
        ClearPageError(page);
        error = mapping->a_ops->readpage(filp, page);
        if (unlikely(error)) {
            // This code means that the page was truncated and readpage has already unlocked it, so
            // only the reference is dropped before the new lookup.
            if (error == AOP_TRUNCATED_PAGE) {
                put_page(page);
                goto find_page;
            }
            goto readpage_error;
        }
        // readpage may return while the I/O is still running. The page stays locked until
        // completion, so taking the lock waits for it, and the uptodate flag then tells whether it
        // worked.
        if (!PageUptodate(page)) {
            error = lock_page_killable(page);
            if (unlikely(error))
                goto readpage_error;
            if (!PageUptodate(page)) {
                if (page->mapping == nullptr) {
                    // Invalidated meanwhile.
                    unlock_page(page);
                    put_page(page);
                    goto find_page;
                }
                unlock_page(page);
                shrink_readahead_size_eio(filp, ra);
                error = -EIO;
                goto readpage_error;
            }
            unlock_page(page);
        }
        goto page_ok;

    readpage_error:
        // Bytes copied from earlier pages remain in desc->written, and file_read_segments reports
        // those in preference to this error.
        desc->error = error;
        put_page(page);
        goto out;

    no_cached_page:
        page = alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD, 0);
        if (!page) {
            desc->error = -ENOMEM;
            goto out;
        }
        // The inserted page comes back locked, as readpage needs it. -EEXIST means another task
        // inserted a page at this index first, so the new one is dropped and the other is looked
        // up.
        error = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
        if (error) {
            put_page(page);
            if (error == -EEXIST)
                goto find_page;
            desc->error = error;
            goto out;
        }
        goto readpage;
    }

out:
    // Every exit passes here, errors included, so the file position and the readahead history
    // match what was really copied.
    ra->prev_pos = ((loff_t)prev_index << PAGE_CACHE_SHIFT) | prev_offset;
    *ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + (loff_t)offset;
    file_accessed_if_atime(filp);
}

// Reads the segments from *ppos, one page-read loop per segment, after
// skipping the first `done` bytes (what direct I/O already read). Returns
// the bytes read with `done`, or the first error when nothing was read.
extern "C" ssize_t file_read_segments(struct file *filp, loff_t *ppos, const struct iovec *iov,
                                      unsigned long nr_segs, size_t done, file_read_fn read)
{
    // Starting from done makes the result cover the direct part, and an error after a partial
    // direct read still returns those bytes.
    ssize_t retval = (ssize_t)done;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        read_descriptor_t desc;
        size_t offset = 0;
        // Skip what is done: whole segments, then a part.
        if (done) {
            // With done at 150 and two segments of 100, the first is skipped whole, leaving 50.
            // The second is then filled from offset 50 with a count of 50.
            if (done >= iov[seg].iov_len) {
                done -= iov[seg].iov_len;
                continue;
            }
            offset = done;
            done = 0;
        }
        desc.written = 0;
        desc.arg = user_ptr_cast<char>(iov[seg].iov_base) + (long)offset;
        desc.count = iov[seg].iov_len - offset;
        if (desc.count == 0)
            continue;
        // Past the cache's reach the page index would wrap to the file's
        // first pages.
        if (*ppos >= pagecache_reach)
            break;
        // A clamped request can be consumed completely; the next segment then meets the position
        // check above and ends the loop.
        if ((loff_t)desc.count > pagecache_reach - *ppos)
            desc.count = (size_t)(pagecache_reach - *ppos);
        desc.error = 0;
        read(filp, ppos, &desc, file_read_actor);
        retval += (ssize_t)desc.written;
        if (desc.error) {
            // Data already read wins over the error.
            retval = retval ? retval : desc.error;
            break;
        }
        // An unfilled segment means the read stopped early, typically at end of file. Filling the
        // next one would leave a gap in the caller's data.
        if (desc.count > 0)
            break;
    }
    return retval;
}

extern "C" ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov,
                                         unsigned long nr_segs, loff_t pos)
{
    struct file *filp = iocb->ki_filp;
    size_t count;
    loff_t *ppos = &iocb->ki_pos;
    // Reading from a file writes to user memory, hence VERIFY_WRITE. On success retval is zero,
    // which the buffered path passes on as the number of bytes already done.
    ssize_t retval = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
    if (retval)
        return retval;

    if (filp->f_flags & O_DIRECT) {
        if (!count)
            goto out;
        struct address_space *mapping = filp->f_mapping;
        struct inode *inode = mapping->host;
        loff_t size = i_size_read(inode);
        // Direct I/O reads the device and not the cache, so dirty pages of the range must be
        // written back first or the reader would get old data.
        retval = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)count - 1);
        if (!retval && mapping->a_ops->direct_IO)
            retval = mapping->a_ops->direct_IO(0, iocb, iov, pos, nr_segs);
        else if (!retval)
            retval = -EINVAL;
        if (retval > 0) {
            *ppos = pos + retval;
            count -= (size_t)retval;
        }
        // A direct read that stopped short of the file size falls through and is completed from
        // the cache, with retval telling how many bytes to skip. An error, a full read or reaching
        // the size ends here.
        if (retval < 0 || !count || *ppos >= size) {
            file_accessed_if_atime(filp);
            goto out;
        }
    }

    retval = file_read_segments(filp, ppos, iov, nr_segs, (size_t)retval, do_generic_file_read);
out:
    return retval;
}
EXPORT_SYMBOL(generic_file_aio_read);

// ---------------------------------------------------------------------------
// Buffered write

extern "C" int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk)
{
    struct inode *inode = file->f_mapping->host;
    unsigned long limit = rlimit(RLIMIT_FSIZE);

    if (unlikely(*pos < 0))
        return -EINVAL;
    if (!isblk) {
        // The append position is set before any limit is applied, so the checks judge where the
        // data will really go. generic_file_aio_write holds i_mutex around this, which keeps two
        // of its appenders from picking the same offset.
        if (file->f_flags & O_APPEND)
            *pos = i_size_read(inode);
        if (limit != RLIM_INFINITY) {
            if (*pos >= (loff_t)limit) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            // A write that crosses the limit is cut and not refused: limit 1000, position 900 and
            // count 300 leave 100 bytes.
            if (*count > limit - (unsigned long)*pos)
                *count = limit - (unsigned long)*pos;
        }
    }
    if (unlikely(*pos + (loff_t)*count > max_non_lfs && !(file->f_flags & O_LARGEFILE))) {
        if (*pos >= max_non_lfs)
            return -EFBIG;
        // The same cut applies at the non-large-file boundary: from 0x7ffffff0, a write of 64
        // bytes is reduced to 15.
        if (*count > (size_t)(max_non_lfs - *pos))
            *count = (size_t)(max_non_lfs - *pos);
    }
    if (likely(!isblk)) {
        loff_t maxbytes = inode->i_sb->s_maxbytes;
        if (unlikely(*pos >= maxbytes)) {
            if (*count || *pos > maxbytes)
                return -EFBIG;
            // A zero-length write exactly at the maximum is accepted.
        }
        if (unlikely(*pos + (loff_t)*count > maxbytes))
            *count = (size_t)(maxbytes - *pos);
    } else {
        if (bdev_read_only(I_BDEV(inode)))
            return -EPERM;
        // A write cannot extend a block device, so its size is the boundary. Starting at the end
        // with data to write gives -ENOSPC, and a write across the end is shortened.
        loff_t isize = i_size_read(inode);
        if (*pos >= isize) {
            if (*count || *pos > isize)
                return -ENOSPC;
        }
        if (*pos + (loff_t)*count > isize)
            *count = (size_t)(isize - *pos);
    }
    return 0;
}
EXPORT_SYMBOL(generic_write_checks);

static ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
    struct address_space *mapping = file->f_mapping;
    const struct address_space_operations *a_ops = mapping->a_ops;
    long status = 0;
    ssize_t written = 0;
    unsigned int flags = 0;

    // Copies from kernel memory cannot fail.
    if (segment_eq(get_fs(), KERNEL_DS))
        flags |= AOP_FLAG_UNINTERRUPTIBLE;

    do {
        struct page *page;
        void *fsdata;
        unsigned long offset = (unsigned long)(pos & (PAGE_CACHE_SIZE - 1));
        // One round stays within one page: with 4096-byte pages, 10000 bytes at position 5000
        // begin with 3192 bytes at offset 904.
        unsigned long bytes = min(PAGE_CACHE_SIZE - offset, iov_iter_count(i));
        size_t copied;

    again:
        // Fault the source in before the page is locked: the source may be
        // this very page, and faulting it under its lock would deadlock.
        if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
            status = -EFAULT;
            break;
        }
        status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
        if (unlikely(status))
            break;
        // The page is held between write_begin and write_end, so a fault on the source must not be
        // served here. The source may have been evicted since the probe, in which case the copy is
        // short and the round is repeated.
        pagefault_disable();
        copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
        pagefault_enable();
        mark_page_accessed(page);
        // write_end receives both the prepared and the copied length and decides how many bytes
        // count. Its return value, not the copied length, moves the iterator and the position.
        status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page,
                                  fsdata);
        if (unlikely(status < 0))
            break;
        copied = (size_t)status;
        cond_resched();
        iov_iter_advance(i, copied);
        if (unlikely(copied == 0)) {
            // A short copy may come from a fault in a later segment: one
            // segment at a time guarantees progress.
            bytes = min(PAGE_CACHE_SIZE - offset, iov_iter_single_seg_count(i));
            // The jump lands behind the computation of bytes, so the smaller value is kept; the
            // position and the iterator have not moved.
            goto again;
        }
        pos += (loff_t)copied;
        written += (ssize_t)copied;
        balance_dirty_pages_ratelimited(mapping);
        // The test comes after a finished piece, so a killed writer has already accounted for it
        // and returns the partial count.
        if (__fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
    } while (iov_iter_count(i));

    return written ? written : status;
}

extern "C" ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov,
                                               unsigned long nr_segs, loff_t pos, loff_t *ppos,
                                               size_t count, ssize_t written)
{
    struct file *file = iocb->ki_filp;
    struct iov_iter i;
    // count is what remains to be written and written is what the same segments have already
    // supplied, so the iterator starts behind the direct part.
    iov_iter_init(&i, iov, nr_segs, count, (size_t)written);
    ssize_t status = generic_perform_write(file, &i, pos);
    if (likely(status >= 0)) {
        // The result includes the bytes written before this call, while *ppos moves from pos by
        // the new bytes only.
        written += status;
        *ppos = pos + status;
    }
    return written ? written : status;
}
EXPORT_SYMBOL(generic_file_buffered_write);

extern "C" ssize_t generic_file_direct_write(struct kiocb *iocb, const struct iovec *iov,
                                             unsigned long *nr_segs, loff_t pos, loff_t *ppos,
                                             size_t count, size_t ocount)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    ssize_t written;
    size_t write_len;
    pgoff_t end;

    // When the checks have cut the request, the segment array is trimmed to match, in place, which
    // is why the const is cast away. direct_IO takes no byte count and goes by the segments.
    if (count != ocount)
        *nr_segs = iov_shorten((struct iovec *)iov, *nr_segs, count);
    write_len = iov_length(iov, *nr_segs);
    end = (pgoff_t)((pos + (loff_t)write_len - 1) >> PAGE_CACHE_SHIFT);

    // Write-back comes before invalidation: dirty pages could otherwise reach the device later and
    // overwrite the new data with older contents.
    written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
    if (written)
        goto out;
    if (mapping->nrpages) {
        // Cached copies of the range are dropped so that later buffered reads fetch what the
        // direct write stores.
        written = invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_CACHE_SHIFT), end);
        // A page that stays: the caller falls back to a buffered write.
        if (written) {
            if (written == -EBUSY)
                return 0;
            goto out;
        }
    }
    if (!mapping->a_ops->direct_IO)
        return 0;
    written = mapping->a_ops->direct_IO(1, iocb, iov, pos, *nr_segs);
    // Stale clean pages may have come back meanwhile; the data on the
    // device is right either way.
    if (mapping->nrpages)
        (void)invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_CACHE_SHIFT), end);
    if (written > 0) {
        pos += written;
        // Writing beyond the end makes a file longer, so the new size is recorded and the inode
        // marked dirty. A block device keeps its size.
        if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
            i_size_write(inode, pos);
            mark_inode_dirty(inode);
        }
        *ppos = pos;
    }
out:
    return written;
}
EXPORT_SYMBOL(generic_file_direct_write);

extern "C" ssize_t __generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov,
                                            unsigned long nr_segs, loff_t *ppos)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    size_t ocount, count;
    loff_t pos;
    ssize_t written = 0, err, status;

    ocount = 0;
    err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
    if (err)
        return err;
    count = ocount;
    // The checks below may move the position for O_APPEND, so they work on a copy; *ppos changes
    // only once data has been written.
    pos = *ppos;

    // Reclaim from inside the write may write back to this device.
    current->backing_dev_info = mapping->backing_dev_info;
    err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode));
    if (err)
        goto out;
    // err is zero at this point, so an empty write returns 0 without touching the set-id bits or
    // the timestamps.
    if (count == 0)
        goto out;
    // Privilege bits are removed before any data changes, so that modified contents never run with
    // the old file's privileges.
    err = file_remove_suid(file);
    if (err)
        goto out;
    err = file_update_time(file);
    if (err)
        goto out;

    if (unlikely(file->f_flags & O_DIRECT)) {
        written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
        // An error or a complete direct write ends here. Anything less, including 0 when pages
        // could not be invalidated, is continued through the cache.
        if (written < 0 || (size_t)written == count)
            goto out;
        loff_t bpos = pos + written;
        count -= (size_t)written;
        // Since written is passed in, status counts the direct and the buffered bytes together.
        status = generic_file_buffered_write(iocb, iov, nr_segs, bpos, ppos, count, written);
        if (status <= written) {
            // Nothing more was written buffered.
            if (status < 0 && !written)
                err = status;
            goto out;
        }
        // For 8192 bytes at position 0 with 4096 written directly, bpos is 4096, status 8192 and
        // endbyte 8191. The range is inclusive.
        loff_t endbyte = bpos + (status - written) - 1;
        // The buffered tail is written back at once, so that like the direct part it has reached
        // the device before it is counted.
        err = filemap_write_and_wait_range(file->f_mapping, bpos, endbyte);
        if (err == 0) {
            written = status;
            (void)invalidate_mapping_pages(mapping, (pgoff_t)(bpos >> PAGE_CACHE_SHIFT),
                                           (pgoff_t)(endbyte >> PAGE_CACHE_SHIFT));
        } else {
            // Only the direct part is known to be on the device.
            err = 0;
        }
    } else {
        written = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0);
    }
out:
    // The field describes only the write in progress, so every exit after it was set has to pass
    // here.
    current->backing_dev_info = nullptr;
    return written ? written : err;
}
EXPORT_SYMBOL(__generic_file_aio_write);

extern "C" ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov,
                                          unsigned long nr_segs, loff_t pos)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;

    BUG_ON(iocb->ki_pos != pos);
    // The lock covers the checks, the data and the size update as one step against other writers
    // using this function. __generic_file_aio_write takes no lock itself, so its direct callers
    // must provide one.
    mutex_lock(&inode->i_mutex);
    ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    mutex_unlock(&inode->i_mutex);

    // Syncing happens after the unlock, so other writers need not wait for the device.
    if (ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(inode))) {
        // The range is derived from the final position because O_APPEND may have moved the start
        // away from pos: ki_pos 10000 with 3000 bytes written gives 7000 to 9999. The last
        // argument is 1 for a data-only sync and 0 when full O_SYNC was asked for.
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                (file->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    return ret;
}
EXPORT_SYMBOL(generic_file_aio_write);

// ---------------------------------------------------------------------------
// Single pages through the cache

extern "C" {

static struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index,
                                       filler_t *filler, void *data, gfp_t gfp)
{
    struct page *page;
    int err;
repeat:
    page = find_get_page(mapping, index);
    if (!page) {
        page = alloc_pages(gfp | __GFP_COLD, 0);
        if (!page)
            return (struct page *)ERR_PTR(-ENOMEM);
        err = add_to_page_cache_lru(page, mapping, index, gfp);
        if (unlikely(err)) {
            put_page(page);
            // Another task added a page at this index first, so its page is looked up and used.
            if (err == -EEXIST)
                goto repeat;
            return (struct page *)ERR_PTR(err);
        }
    filler:
        // Both ways to this point hold the page locked: a new page is inserted locked, and a stale
        // one was locked below. The filler is left to unlock it, possibly after returning, when
        // the read completes.
        err = filler(data, page);
        if (err < 0) {
            put_page(page);
            return (struct page *)ERR_PTR(err);
        }
        goto out;
    }
    if (PageUptodate(page))
        goto out;
    lock_page(page);
    // Truncation may have removed the page while the lock was awaited, and filling it would
    // produce a page the cache no longer knows.
    if (!page->mapping) {
        unlock_page(page);
        put_page(page);
        goto repeat;
    }
    // The state is checked again under the lock, since another task may have finished filling the
    // page in the meantime.
    if (PageUptodate(page)) {
        unlock_page(page);
        goto out;
    }
    goto filler;
out:
    // The caller gets a referenced page that may still be under I/O when it came through the
    // filler.
    mark_page_accessed(page);
    return page;
}

} // extern "C"

static struct page *wait_on_page_read(struct page *page)
{
    if (!IS_ERR(page)) {
        // An unlocked page means the read has ended, not that it succeeded. The uptodate flag
        // decides, and on failure the reference is dropped, so the caller has nothing to release.
        wait_on_page_locked(page);
        if (!PageUptodate(page)) {
            put_page(page);
            page = (struct page *)ERR_PTR(-EIO);
        }
    }
    return page;
}

extern "C" struct page *read_cache_page_async(struct address_space *mapping, pgoff_t index,
                                              filler_t *filler, void *data)
{
    // No waiting is done here: the caller must wait for the page to be unlocked and check that it
    // is up to date, as read_cache_page does.
    return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}
EXPORT_SYMBOL(read_cache_page_async);

extern "C" struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
                                        filler_t *filler, void *data)
{
    return wait_on_page_read(read_cache_page_async(mapping, index, filler, data));
}
EXPORT_SYMBOL(read_cache_page);

static int readpage_filler(void *data, struct page *page)
{
    (void)data;
    // There is no open file behind this read, so readpage gets a null file and must be able to
    // work from the page alone.
    return page->mapping->a_ops->readpage(nullptr, page);
}

extern "C" struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index,
                                            gfp_t gfp)
{
    // The caller's gfp replaces the mapping's own mask for both the page allocation and the
    // insertion into the cache.
    return wait_on_page_read(do_read_cache_page(mapping, index, readpage_filler, nullptr, gfp));
}
EXPORT_SYMBOL(read_cache_page_gfp);
