// Page-cache write helpers for block-mapped files on top of the buffer
// path: extending writes for file systems without holes (every page between
// the allocated end and a write is zero-filled through the write path
// first), and writes that keep no buffer heads on the page (a private chain
// lives only from write_begin to write_end; whole pages go out through
// multi-page I/O).
#include <tovra/fs.h>
#include <tovra/buffer_head.h>
#include <tovra/mpage.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/writeback.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

// Raises *bytes to the next block boundary: a partly zeroed last block
// counts as done.
static inline void round_up_to_block(loff_t *bytes, unsigned blocksize)
{
    if (*bytes & (blocksize - 1)) {
        *bytes |= blocksize - 1;
        (*bytes)++;
    }
}

// Zeroes [pos, pos + len) of one page through the page-cache write.
static int zero_through_write(struct file *file, struct address_space *mapping, loff_t pos,
                              unsigned len)
{
    struct page *page;
    void *fsdata;
    int err = pagecache_write_begin(file, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &page,
                                    &fsdata);
    if (err)
        return err;
    zero_user(page, (unsigned)(pos & (PAGE_CACHE_SIZE - 1)), len);
    err = pagecache_write_end(file, mapping, pos, len, len, page, fsdata);
    if (err < 0)
        return err;
    // A file system that commits less of a zeroed page than it was given
    // is broken; its error, not the caller's crash.
    if (WARN_ON_ONCE((unsigned)err != len))
        return -EIO;
    return 0;
}

// Zero-fills from *bytes up to pos, page by page.
static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos,
                            loff_t *bytes)
{
    struct inode *inode = mapping->host;
    const unsigned blocksize = 1U << inode->i_blkbits;
    // Page numbers in 64 bits: the allocated end is the file system's
    // (from its disk) and may lie past what a page index holds; cut to
    // one, it would alias a page before the write and zero its data.
    const loff_t index = pos >> PAGE_CACHE_SHIFT;
    const unsigned offset = (unsigned)(pos & (PAGE_CACHE_SIZE - 1));
    loff_t curpos;
    loff_t curidx;
    unsigned zerofrom;
    int err;

    while (index > (curidx = (curpos = *bytes) >> PAGE_CACHE_SHIFT)) {
        zerofrom = (unsigned)(curpos & (PAGE_CACHE_SIZE - 1));
        round_up_to_block(bytes, blocksize);
        err = zero_through_write(file, mapping, curpos, PAGE_CACHE_SIZE - zerofrom);
        if (err)
            return err;
        balance_dirty_pages_ratelimited(mapping);
    }
    // The write's own page, up to the write.
    if (index == curidx) {
        zerofrom = (unsigned)(curpos & (PAGE_CACHE_SIZE - 1));
        if (offset <= zerofrom)
            return 0;
        round_up_to_block(bytes, blocksize);
        return zero_through_write(file, mapping, curpos, offset - zerofrom);
    }
    return 0;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block,
                     loff_t *bytes)
{
    struct inode *inode = mapping->host;
    const unsigned blocksize = 1U << inode->i_blkbits;
    int err = cont_expand_zero(file, mapping, pos, bytes);
    if (err)
        return err;
    if (pos + len > *bytes)
        round_up_to_block(bytes, blocksize);
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}
EXPORT_SYMBOL(cont_write_begin);

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
    struct address_space *mapping = inode->i_mapping;
    struct page *page;
    void *fsdata;
    int err = inode_newsize_ok(inode, size);
    if (err)
        return err;
    // The file system's write_begin zero-fills, its write_end extends.
    err = pagecache_write_begin(nullptr, mapping, size, 0,
                                AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &page, &fsdata);
    if (err)
        return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
    if (WARN_ON_ONCE(err > 0))
        err = 0;
    return err < 0 ? err : 0;
}
EXPORT_SYMBOL(generic_cont_expand_simple);

void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
    BUG_ON(!PageLocked(page));
    spin_lock(&page->mapping->private_lock);
    struct buffer_head *bh = head;
    do {
        if (PageDirty(page))
            set_buffer_dirty(bh);
        if (!bh->b_this_page)
            bh->b_this_page = head;
        bh = bh->b_this_page;
    } while (bh != head);
    attach_page_buffers(page, head);
    spin_unlock(&page->mapping->private_lock);
}
EXPORT_SYMBOL(attach_nobh_buffers);

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block)
{
    struct inode *inode = mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocksize = 1U << blkbits;
    const pgoff_t index = (pgoff_t)(pos >> PAGE_CACHE_SHIFT);
    const unsigned from = (unsigned)(pos & (PAGE_CACHE_SIZE - 1));
    const unsigned to = from + len;
    struct buffer_head *head, *bh;
    unsigned block_start, block_end;
    sector_t block;
    unsigned reads = 0;         // the blocks read, one bit each
    unsigned nr;
    int ret = 0;
    bool mapped_to_disk = true;

    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    *fsdata = nullptr;

    if (page_has_buffers(page)) {
        ret = __block_write_begin(page, pos, len, get_block);
        if (unlikely(ret))
            goto out_release;
        return 0;
    }
    // Every block is mapped and the page holds them all: nothing to map or
    // read. A page mapped to disk whose read failed is not up to date; it
    // takes the full path, or a short copy would expose what it holds.
    if (PageMappedToDisk(page) && PageUptodate(page))
        return 0;

    head = alloc_page_buffers(page, blocksize, 0);
    if (!head) {
        ret = -ENOMEM;
        goto out_release;
    }

    // Every block of the page, so that a wholly mapped page is noticed.
    block = (sector_t)page->index << (PAGE_CACHE_SHIFT - blkbits);
    nr = 0;
    for (block_start = 0, bh = head; block_start < PAGE_CACHE_SIZE;
         block++, nr++, block_start += blocksize, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        bh->b_state = 0;
        ret = get_block(inode, block, bh, block_start < to ? 1 : 0);
        if (ret)
            goto failed;
        if (!buffer_mapped(bh))
            mapped_to_disk = false;
        if (buffer_new(bh))
            unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
        if (PageUptodate(page)) {
            set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh) || !buffer_mapped(bh)) {
            // Only this block's bytes outside the write: its neighbours
            // may be reading into theirs.
            zero_user_segments(page, block_start, min(from, block_end), max(to, block_start),
                               block_end);
            continue;
        }
        if (buffer_uptodate(bh))
            continue;
        if (block_start < from || block_end > to) {
            lock_buffer(bh);
            bh->b_end_io = end_buffer_read_nobh;
            submit_bh(READ, bh);
            reads |= 1U << nr;
        }
    }

    if (reads) {
        // Only the blocks read must have come in: the others are new,
        // holes or wholly overwritten, and are not up to date yet. (The
        // chain is still NULL-terminated here.)
        nr = 0;
        for (bh = head; bh; bh = bh->b_this_page, nr++) {
            wait_on_buffer(bh);
            if ((reads & (1U << nr)) && !buffer_uptodate(bh))
                ret = -EIO;
        }
        if (ret)
            goto failed;
    }
    if (mapped_to_disk)
        SetPageMappedToDisk(page);
    *fsdata = head;
    return 0;

failed:
    // New blocks go out as zeroes through the buffers: nothing stale
    // reaches the disk.
    attach_nobh_buffers(page, head);
    page_zero_new_buffers(page, from, to);
out_release:
    unlock_page(page);
    page_cache_release(page);
    *pagep = nullptr;
    return ret;
}
EXPORT_SYMBOL(nobh_write_begin);

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                   unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = page->mapping->host;
    auto *head = (struct buffer_head *)fsdata;

    BUG_ON(head && page_has_buffers(page));
    // A short copy: the buffers know which blocks are incomplete.
    if (unlikely(copied < len) && head)
        attach_nobh_buffers(page, head);
    if (page_has_buffers(page))
        return generic_write_end(file, mapping, pos, len, copied, page, fsdata);

    SetPageUptodate(page);
    set_page_dirty(page);
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        mark_inode_dirty(inode);
    }
    unlock_page(page);
    page_cache_release(page);
    while (head) {
        struct buffer_head *bh = head;
        head = head->b_this_page;
        free_buffer_head(bh);
    }
    return (int)copied;
}
EXPORT_SYMBOL(nobh_write_end);

int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct inode *const inode = page->mapping->host;
    const loff_t i_size = i_size_read(inode);
    // In 64 bits: a size past what a page index holds must not wrap.
    const loff_t end_index = i_size >> PAGE_CACHE_SHIFT;

    if ((loff_t)page->index >= end_index) {
        unsigned offset = (unsigned)(i_size & (PAGE_CACHE_SIZE - 1));
        // Wholly past the end (a truncate in progress).
        if ((loff_t)page->index >= end_index + 1 || !offset) {
            unlock_page(page);
            return 0;
        }
        // The tail may be mapped into user space: zeroes go to disk.
        zero_user_segments(page, offset, PAGE_CACHE_SIZE, 0, 0);
    }
    int ret = mpage_writepage(page, get_block, wbc);
    if (ret == -EAGAIN)
        ret = __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
    return ret;
}
EXPORT_SYMBOL(nobh_writepage);

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
    struct inode *inode = mapping->host;
    const pgoff_t index = (pgoff_t)(from >> PAGE_CACHE_SHIFT);
    const unsigned offset = (unsigned)(from & (PAGE_CACHE_SIZE - 1));
    const unsigned blocksize = 1U << inode->i_blkbits;
    unsigned length = offset & (blocksize - 1);
    struct buffer_head map_bh;
    int err;

    if (!length)
        return 0;
    length = blocksize - length;
    sector_t iblock = ((sector_t)index << (PAGE_CACHE_SHIFT - inode->i_blkbits)) +
                      (offset >> inode->i_blkbits);

    struct page *page = grab_cache_page(mapping, index);
    if (!page)
        return -ENOMEM;
    if (page_has_buffers(page))
        goto has_buffers;

    memset(&map_bh, 0, sizeof(map_bh));
    map_bh.b_size = blocksize;
    err = get_block(inode, iblock, &map_bh, 0);
    // A hole stays a hole.
    if (err || !buffer_mapped(&map_bh))
        goto unlock;

    if (!PageUptodate(page)) {
        err = mapping->a_ops->readpage(nullptr, page);
        if (err) {
            page_cache_release(page);
            return err;
        }
        lock_page(page);
        if (!PageUptodate(page)) {
            err = -EIO;
            goto unlock;
        }
        if (page_has_buffers(page))
            goto has_buffers;
    }
    zero_user(page, offset, length);
    set_page_dirty(page);
    err = 0;
unlock:
    unlock_page(page);
    page_cache_release(page);
    return err;

has_buffers:
    unlock_page(page);
    page_cache_release(page);
    return block_truncate_page(mapping, from, get_block);
}
EXPORT_SYMBOL(nobh_truncate_page);

} // extern "C"
