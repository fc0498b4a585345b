// Readahead: reading file pages before they are asked for, with a window
// per open file that grows while the reader looks sequential; and the
// readahead system call.
#include <tovra/blkdev.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/backing-dev.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/task_io_accounting_ops.h>

extern "C" void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    ra->ra_pages = (unsigned int)mapping->backing_dev_info->ra_pages;
    ra->prev_pos = -1;
}
EXPORT_SYMBOL(file_ra_state_init);

extern "C" unsigned long max_sane_readahead(unsigned long nr)
{
    unsigned long avail = global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_FREE_PAGES);
    return min(nr, avail / 2);
}

extern "C" void read_cache_pages_invalidate_page(struct address_space *mapping,
                                                 struct page *page)
{
    if (page_has_private(page)) {
        if (!trylock_page(page))
            BUG();
        page->mapping = mapping;
        do_invalidatepage(page, 0, PAGE_CACHE_SIZE);
        page->mapping = nullptr;
        unlock_page(page);
    }
    put_page(page);
}

static void read_cache_pages_invalidate_pages(struct address_space *mapping,
                                              struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = list_entry(pages->prev, struct page, lru);
        list_del(&victim->lru);
        read_cache_pages_invalidate_page(mapping, victim);
    }
}

extern "C" int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                                int (*filler)(void *, struct page *), void *data)
{
    int ret = 0;
    while (!list_empty(pages)) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
            read_cache_pages_invalidate_page(mapping, page);
            continue;
        }
        put_page(page);
        ret = filler(data, page);
        if (unlikely(ret)) {
            read_cache_pages_invalidate_pages(mapping, pages);
            break;
        }
        task_io_account_read(PAGE_CACHE_SIZE);
    }
    return ret;
}
EXPORT_SYMBOL(read_cache_pages);

// Starts the reads of a private list of new pages in index order.
static void read_pages(struct address_space *mapping, struct file *filp,
                       struct list_head *pages, unsigned nr_pages)
{
    // One plug: the batch reaches the device merged and in order.
    struct blk_plug plug;
    blk_start_plug(&plug);
    if (mapping->a_ops->readpages) {
        mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
        // Pages the file system did not take.
        while (!list_empty(pages)) {
            struct page *page = list_entry(pages->prev, struct page, lru);
            list_del(&page->lru);
            put_page(page);
        }
        blk_finish_plug(&plug);
        return;
    }
    for (unsigned i = 0; i < nr_pages && !list_empty(pages); i++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        // Errors are the reader's to find: it reads a page that is not up to
        // date again and reports the failure.
        if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
            (void)mapping->a_ops->readpage(filp, page);
        put_page(page);
    }
    blk_finish_plug(&plug);
}

extern "C" int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
                                         pgoff_t offset, unsigned long nr_to_read,
                                         unsigned long lookahead_size)
{
    struct inode *inode = mapping->host;
    LIST_HEAD(page_pool);
    int ret = 0;
    loff_t isize = i_size_read(inode);
    if (isize == 0)
        return 0;
    pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_CACHE_SHIFT);

    for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
        pgoff_t page_offset = offset + page_idx;
        if (page_offset > end_index)
            break;
        rcu_read_lock();
        void *entry = radix_tree_lookup(&mapping->page_tree, page_offset);
        rcu_read_unlock();
        // A swap entry counts as present.
        if (entry)
            continue;
        struct page *page =
            alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN, 0);
        if (!page)
            break;
        page->index = page_offset;
        list_add(&page->lru, &page_pool);
        if (page_idx == nr_to_read - lookahead_size)
            SetPageReadahead(page);
        ret++;
    }
    if (ret)
        read_pages(mapping, filp, &page_pool, (unsigned)ret);
    BUG_ON(!list_empty(&page_pool));
    return ret;
}

extern "C" int force_page_cache_readahead(struct address_space *mapping, struct file *filp,
                                          pgoff_t offset, unsigned long nr_to_read)
{
    if (unlikely(!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages)))
        return -EINVAL;
    nr_to_read = max_sane_readahead(nr_to_read);
    while (nr_to_read) {
        unsigned long this_chunk = min_t(unsigned long, nr_to_read, MAX_FORCED_READAHEAD);
        int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
        if (err < 0)
            return err;
        offset += this_chunk;
        nr_to_read -= this_chunk;
    }
    return 0;
}

extern "C" unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping,
                                   struct file *filp)
{
    return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->start, ra->size,
                                                    ra->async_size);
}

static unsigned long roundup_pow_of_two_ul(unsigned long n)
{
    unsigned long r = 1;
    while (r < n)
        r <<= 1;
    return r;
}

static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = roundup_pow_of_two_ul(size);
    if (newsize <= max / 32)
        return newsize * 4;
    if (newsize <= max / 4)
        return newsize * 2;
    return max;
}

static unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
    unsigned long cur = ra->size;
    unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
    return min(newsize, max);
}

// Cached pages right before offset, as evidence of a sequential stream.
static pgoff_t count_history_pages(struct address_space *mapping, pgoff_t offset,
                                   unsigned long max)
{
    rcu_read_lock();
    pgoff_t head = radix_tree_prev_hole(&mapping->page_tree, offset - 1, max);
    rcu_read_unlock();
    return offset - 1 - head;
}

// Context readahead: 1 when a window was set up from the cached history.
static int try_context_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                 pgoff_t offset, unsigned long req_size, unsigned long max)
{
    pgoff_t size = count_history_pages(mapping, offset, max);
    if (size <= req_size)
        return 0;
    // The history reaches the start of the file: a long stream.
    if (size >= offset)
        size *= 2;
    ra->start = offset;
    ra->size = (unsigned int)min(size + req_size, max);
    ra->async_size = 1;
    return 1;
}

extern "C" {

static unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra,
                                        struct file *filp, bool hit_readahead_marker,
                                        pgoff_t offset, unsigned long req_size)
{
    unsigned long max = max_sane_readahead(ra->ra_pages);

    if (!offset)
        goto initial_readahead;

    if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (unsigned int)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    if (hit_readahead_marker) {
        // Interleaved streams: find this stream's next hole.
        rcu_read_lock();
        pgoff_t start = radix_tree_next_hole(&mapping->page_tree, offset + 1, max);
        rcu_read_unlock();
        if (!start || start - offset > max)
            return 0;
        ra->start = start;
        ra->size = (unsigned int)(start - offset);
        ra->size += (unsigned int)req_size;
        ra->size = (unsigned int)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    if (req_size > max)
        goto initial_readahead;

    if (offset - (pgoff_t)((unsigned long long)ra->prev_pos >> PAGE_CACHE_SHIFT) <= 1UL)
        goto initial_readahead;

    if (try_context_readahead(mapping, ra, offset, req_size, max))
        goto readit;

    // A small random read: exactly what was asked, the window untouched.
    return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
    ra->start = offset;
    ra->size = (unsigned int)get_init_ra_size(req_size, max);
    ra->async_size = ra->size > req_size ? ra->size - (unsigned int)req_size : ra->size;

readit:
    // The marker would be the very page wanted now: merge the next window.
    if (offset == ra->start && ra->size == ra->async_size) {
        ra->async_size = (unsigned int)get_next_ra_size(ra, max);
        ra->size += ra->async_size;
    }
    return ra_submit(ra, mapping, filp);
}

} // extern "C"

extern "C" void page_cache_sync_readahead(struct address_space *mapping,
                                          struct file_ra_state *ra, struct file *filp,
                                          pgoff_t offset, unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    if (filp && (filp->f_mode & FMODE_RANDOM)) {
        (void)force_page_cache_readahead(mapping, filp, offset, req_size);
        return;
    }
    ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}
EXPORT_SYMBOL(page_cache_sync_readahead);

extern "C" void page_cache_async_readahead(struct address_space *mapping,
                                           struct file_ra_state *ra, struct file *filp,
                                           struct page *page, pgoff_t offset,
                                           unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    // PG_readahead is PG_reclaim on a page under writeback.
    if (PageWriteback(page))
        return;
    ClearPageReadahead(page);
    if (bdi_read_congested(mapping->backing_dev_info))
        return;
    ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}
EXPORT_SYMBOL(page_cache_async_readahead);

extern "C" long sys_readahead(int fd, loff_t offset, size_t count)
{
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    long ret = -EBADF;
    if (f.file->f_mode & FMODE_READ) {
        struct address_space *mapping = f.file->f_mapping;
        ret = -EINVAL;
        if (mapping && mapping->a_ops) {
            // Only what page indices reach: beyond, they would wrap to the
            // file's first pages.
            pgoff_t start = 0;
            unsigned long len = 0;
            if (offset >= 0 && offset < pagecache_reach) {
                loff_t last = min(offset + (loff_t)count - 1, pagecache_reach - 1);
                start = (pgoff_t)(offset >> PAGE_CACHE_SHIFT);
                len = (unsigned long)((last >> PAGE_CACHE_SHIFT) - (loff_t)start + 1);
            }
            ret = force_page_cache_readahead(mapping, f.file, start, len);
        }
    }
    fdput(f);
    return ret;
}
