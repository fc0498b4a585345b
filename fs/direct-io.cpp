// Direct I/O: file data moves between user pages and disk blocks without
// the page cache. The user pages are pinned, the file system's get_block
// maps file blocks to disk blocks (many per call), bios point straight at
// the pinned pages, and the submitter waits for them (or, for an
// asynchronous request, the last completion finishes it). What is not
// transferred the caller writes or reads through the page cache.
//
// bio_lock guards refcount, bio_list and waiter: completions decide under
// it, so exactly one party (the submitter or the last bio) completes.
#include <tovra/fs.h>
#include <tovra/direct_io.h>
#include <tovra/aio.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/fs_blockdev.h>
#include <tovra/buffer_head.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/uio.h>
#include <tovra/workqueue.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/task_io_accounting_ops.h>

// Pages pinned per refill.
static constexpr int DIO_PAGES = 64;

extern "C" {
extern char empty_zero_page[];
}

// The submitter's state, on its stack.
struct dio_submit {
    struct bio *bio;                // under construction
    unsigned blkbits;               // I/O block size (log2)
    unsigned blkfactor;             // file-system block bits minus blkbits
    unsigned start_zero_done;
    int pages_in_io;                // pages still to go into bios (estimate)
    size_t size;                    // bytes requested
    sector_t block_in_file;         // in I/O blocks
    unsigned blocks_available;      // mapped at block_in_file
    int reap_counter;
    sector_t final_block_in_request;
    unsigned first_block_in_page;
    int boundary;                   // a discontinuity follows the last mapped block
    get_block_t *get_block;
    dio_submit_t *submit_io;

    loff_t logical_offset_in_bio;
    sector_t final_block_in_bio;
    sector_t next_block_for_io;

    struct page *cur_page;          // the pending page section
    unsigned cur_page_offset;
    unsigned cur_page_len;
    sector_t cur_page_block;
    loff_t cur_page_fs_offset;

    unsigned long curr_page;        // pinning progress of the segment
    unsigned long total_pages;
    unsigned long curr_user_address;

    unsigned head;                  // window of pinned pages in dio->pages
    unsigned tail;
};

// One request; lives until refcount reaches 0.
struct dio {
    int flags;
    int rw;
    struct inode *inode;
    loff_t i_size;
    dio_iodone_t *end_io;
    void *private_;

    spinlock_t bio_lock;
    int page_errors;
    int is_async;
    bool defer_completion;
    int io_error;
    unsigned long refcount;
    struct bio *bio_list;
    struct task_struct *waiter;

    struct kiocb *iocb;
    ssize_t result;

    // Pinned pages while submitting; the deferred completion afterwards.
    union {
        struct page *pages[DIO_PAGES];
        struct work_struct complete_work;
    };
} __attribute__((aligned(64)));

static struct kmem_cache *dio_cache;

extern "C" {

static inline unsigned dio_pages_present(struct dio_submit *sdio)
{
    return sdio->tail - sdio->head;
}

static struct page *zero_page(void)
{
    return virt_to_page(empty_zero_page);
}

// Refills the window with up to DIO_PAGES pinned user pages.
static int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
    unsigned long nr_pages = min(sdio->total_pages - sdio->curr_page, (unsigned long)DIO_PAGES);
    int ret = get_user_pages_fast(sdio->curr_user_address, (int)nr_pages,
                                  dio->rw == READ, &dio->pages[0]);
    // Nothing pinned is a fault of the user's buffer, not of the kernel.
    if (ret == 0)
        ret = -EFAULT;
    if (ret < 0 && sdio->blocks_available && (dio->rw & WRITE)) {
        // The blocks mapped for this write get zeroes rather than stale
        // data; the fault is reported at the next mapping call.
        struct page *page = zero_page();
        if (dio->page_errors == 0)
            dio->page_errors = ret;
        page_cache_get(page);
        dio->pages[0] = page;
        sdio->head = 0;
        sdio->tail = 1;
        return 0;
    }
    if (ret >= 0) {
        sdio->curr_user_address += (unsigned long)ret * PAGE_SIZE;
        sdio->curr_page += (unsigned long)ret;
        sdio->head = 0;
        sdio->tail = (unsigned)ret;
        ret = 0;
    }
    return ret;
}

// The next pinned page, or an error pointer.
static struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio)
{
    if (dio_pages_present(sdio) == 0) {
        int ret = dio_refill_pages(dio, sdio);
        if (ret)
            return (struct page *)ERR_PTR(ret);
        BUG_ON(dio_pages_present(sdio) == 0);
    }
    return dio->pages[sdio->head++];
}

// The request's result; frees the dio.
static ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret, bool is_async)
{
    ssize_t transferred = 0;
    // Queued is not an error.
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (dio->result) {
        transferred = dio->result;
        // A read past the sampled size returns only the bytes before it.
        if ((dio->rw == READ) && ((offset + transferred) > dio->i_size))
            transferred = dio->i_size - offset;
    }
    if (ret == 0)
        ret = dio->page_errors;
    if (ret == 0)
        ret = dio->io_error;
    if (ret == 0)
        ret = transferred;

    if (dio->end_io && dio->result)
        dio->end_io(dio->iocb, offset, transferred, dio->private_);
    inode_dio_done(dio->inode);
    if (is_async) {
        if ((dio->rw & WRITE) && dio->defer_completion) {
            struct file *file = dio->iocb->ki_filp;
            // A synchronous file: the range is synced as a buffered write's.
            // Only in the work queue the submission chose for it: a sync
            // sleeps, and a completion at once may run where nothing may
            // (an inode made synchronous since is not synced).
            if (ret > 0 && ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))) {
                int err = vfs_fsync_range(file, offset, offset + ret - 1,
                                          (file->f_flags & __O_SYNC) ? 0 : 1);
                if (err < 0)
                    ret = err;
            }
        }
        aio_complete(dio->iocb, ret, 0);
    }
    kmem_cache_free(dio_cache, dio);
    return ret;
}

static void dio_aio_complete_work(struct work_struct *work)
{
    struct dio *dio = container_of(work, struct dio, complete_work);
    (void)dio_complete(dio, dio->iocb->ki_pos, 0, true);
}

static int dio_bio_complete(struct dio *dio, struct bio *bio);

// The last bio of an asynchronous request completes it.
static void dio_bio_end_aio(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    (void)dio_bio_complete(dio, bio);

    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    unsigned long remaining = --dio->refcount;
    if (remaining == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);

    if (remaining == 0) {
        if (dio->result && dio->defer_completion) {
            INIT_WORK(&dio->complete_work, dio_aio_complete_work);
            queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
        } else {
            (void)dio_complete(dio, dio->iocb->ki_pos, 0, true);
        }
    }
}

// A synchronous request's bio: the submitter reaps it.
static void dio_bio_end_io(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    bio->bi_private = dio->bio_list;
    dio->bio_list = bio;
    if (--dio->refcount == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);
}

void dio_end_io(struct bio *bio, int error)
{
    struct dio *dio = (struct dio *)bio->bi_private;
    if (dio->is_async)
        dio_bio_end_aio(bio, error);
    else
        dio_bio_end_io(bio, error);
}
EXPORT_SYMBOL_GPL(dio_end_io);

static void dio_bio_alloc(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev,
                          sector_t first_sector, int nr_vecs)
{
    // May sleep; never fails with a may-sleep mask.
    struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)nr_vecs);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = first_sector;
    if (dio->is_async)
        bio->bi_end_io = dio_bio_end_aio;
    else
        bio->bi_end_io = dio_bio_end_io;
    sdio->bio = bio;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

static void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
    struct bio *bio = sdio->bio;
    bio->bi_private = dio;
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    dio->refcount++;
    spin_unlock_irqrestore(&dio->bio_lock, flags);

    if (dio->is_async && dio->rw == READ)
        bio_set_pages_dirty(bio);
    if (sdio->submit_io)
        sdio->submit_io(dio->rw, bio, dio->inode, sdio->logical_offset_in_bio);
    else
        submit_bio(dio->rw, bio);
    sdio->bio = nullptr;
    sdio->boundary = 0;
    sdio->logical_offset_in_bio = 0;
}

// Pages still in the window after an error or a short request.
static inline void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
    while (dio_pages_present(sdio))
        page_cache_release(dio_get_page(dio, sdio));
}

// Sleeps until a bio completes; the bio, or NULL when none is in flight.
static struct bio *dio_await_one(struct dio *dio)
{
    unsigned long flags;
    struct bio *bio = nullptr;
    spin_lock_irqsave(&dio->bio_lock, flags);
    // refcount 1 is the submitter's own: nothing in flight.
    while (dio->refcount > 1 && dio->bio_list == nullptr) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        dio->waiter = current;
        spin_unlock_irqrestore(&dio->bio_lock, flags);
        io_schedule();
        spin_lock_irqsave(&dio->bio_lock, flags);
        dio->waiter = nullptr;
    }
    if (dio->bio_list) {
        bio = dio->bio_list;
        dio->bio_list = (struct bio *)bio->bi_private;
    }
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    return bio;
}

static int dio_bio_complete(struct dio *dio, struct bio *bio)
{
    const bool uptodate = test_bit(BIO_UPTODATE, &bio->bi_flags);
    if (!uptodate)
        dio->io_error = -EIO;
    if (dio->is_async && dio->rw == READ) {
        // Releases the pages, dirtying again those written back meanwhile.
        bio_check_pages_dirty(bio);
    } else {
        struct bio_vec *bvec;
        int i;
        bio_for_each_segment_all(bvec, bio, i) {
            struct page *page = bvec->bv_page;
            if (dio->rw == READ && !PageCompound(page))
                set_page_dirty_lock(page);
            page_cache_release(page);
        }
        bio_put(bio);
    }
    return uptodate ? 0 : -EIO;
}

static void dio_await_completion(struct dio *dio)
{
    struct bio *bio;
    do {
        bio = dio_await_one(dio);
        if (bio)
            (void)dio_bio_complete(dio, bio);
    } while (bio);
}

// Completed bios during a long submission, keeping memory bounded.
static int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
    int ret = 0;
    if (sdio->reap_counter++ >= 64) {
        // Only the submitter pops: a list seen non-empty stays so until
        // the pop under the lock, and one seen empty waits for the next turn.
        while (READ_ONCE(dio->bio_list)) {
            unsigned long flags;
            spin_lock_irqsave(&dio->bio_lock, flags);
            struct bio *bio = dio->bio_list;
            dio->bio_list = (struct bio *)bio->bi_private;
            spin_unlock_irqrestore(&dio->bio_lock, flags);
            int ret2 = dio_bio_complete(dio, bio);
            if (ret == 0)
                ret = ret2;
        }
        sdio->reap_counter = 0;
    }
    return ret;
}

int sb_init_dio_done_wq(struct super_block *sb)
{
    struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Two racing creators: the loser frees its own.
    struct workqueue_struct *old = nullptr;
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        destroy_workqueue(wq);
    return 0;
}

static int dio_set_defer_completion(struct dio *dio)
{
    struct super_block *sb = dio->inode->i_sb;
    if (dio->defer_completion)
        return 0;
    dio->defer_completion = true;
    if (!READ_ONCE(sb->s_dio_done_wq))
        return sb_init_dio_done_wq(sb);
    return 0;
}

// Maps blocks from block_in_file on into map_bh, as many as the segment
// still wants.
static int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    // A fault while pinning: no more blocks for this request.
    int ret = dio->page_errors;
    if (ret == 0) {
        BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
        sector_t fs_startblk = sdio->block_in_file >> sdio->blkfactor;
        sector_t fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
        unsigned long fs_count = (unsigned long)(fs_endblk - fs_startblk + 1);

        map_bh->b_state = 0;
        // The block size the request started with: a device's may change
        // meanwhile, and a device maps what it is asked for.
        map_bh->b_size = fs_count << (sdio->blkbits + sdio->blkfactor);

        // Holes below the size stay holes with DIO_SKIP_HOLES: the caller
        // writes them through the cache.
        int create = dio->rw & WRITE;
        if (dio->flags & DIO_SKIP_HOLES) {
            if (sdio->block_in_file <
                (sector_t)(i_size_read(dio->inode) >> sdio->blkbits))
                create = 0;
        }
        ret = (*sdio->get_block)(dio->inode, fs_startblk, map_bh, create);
        dio->private_ = map_bh->b_private;
        if (ret == 0 && buffer_defer_completion(map_bh))
            ret = dio_set_defer_completion(dio);
    }
    return ret;
}

static inline int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_sector,
                              struct buffer_head *map_bh)
{
    int ret = dio_bio_reap(dio, sdio);
    if (ret)
        return ret;
    sector_t sector = start_sector << (sdio->blkbits - 9);
    int nr_pages = min(sdio->pages_in_io, bio_get_nr_vecs(map_bh->b_bdev));
    nr_pages = min(nr_pages, BIO_MAX_PAGES);
    BUG_ON(nr_pages <= 0);
    dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
    sdio->boundary = 0;
    return 0;
}

// Adds the pending section to the bio: 0, or 1 when the bio is full.
static inline int dio_bio_add_page(struct dio_submit *sdio)
{
    int ret = bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
    if (ret == (int)sdio->cur_page_len) {
        // A section that ends its page uses up one page of the estimate.
        if ((sdio->cur_page_len + sdio->cur_page_offset) == PAGE_SIZE)
            sdio->pages_in_io--;
        page_cache_get(sdio->cur_page);
        sdio->final_block_in_bio =
            sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
        return 0;
    }
    return 1;
}

static inline int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio,
                                    struct buffer_head *map_bh)
{
    int ret = 0;
    if (sdio->bio) {
        loff_t cur_offset = sdio->cur_page_fs_offset;
        loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->bio->bi_iter.bi_size;
        // Not contiguous on disk or in the file: a new bio. A boundary
        // does not split a contiguous bio here: it belongs to the section
        // that follows, which submit_page_section sends and submits, and a
        // submission here would clear it and leave that section pending.
        if (sdio->final_block_in_bio != sdio->cur_page_block || cur_offset != bio_next_offset)
            dio_bio_submit(dio, sdio);
    }
    if (sdio->bio == nullptr) {
        ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
        if (ret)
            return ret;
    }
    if (dio_bio_add_page(sdio) != 0) {
        dio_bio_submit(dio, sdio);
        ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
        if (ret == 0) {
            ret = dio_bio_add_page(sdio);
            BUG_ON(ret != 0);
        }
    }
    return ret;
}

static inline int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page,
                                      unsigned offset, unsigned len, sector_t blocknr,
                                      struct buffer_head *map_bh)
{
    int ret = 0;
    if (dio->rw & WRITE)
        task_io_account_write(len);

    // The same page, the next bytes and the next disk block: extend.
    if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
        goto out;
    }
    if (sdio->cur_page) {
        ret = dio_send_cur_page(dio, sdio, map_bh);
        page_cache_release(sdio->cur_page);
        sdio->cur_page = nullptr;
        if (ret)
            return ret;
    }
    page_cache_get(page);
    sdio->cur_page = page;
    sdio->cur_page_offset = offset;
    sdio->cur_page_len = len;
    sdio->cur_page_block = blocknr;
    sdio->cur_page_fs_offset = (loff_t)sdio->block_in_file << sdio->blkbits;
out:
    // Metadata reads follow a boundary: the data goes out first.
    if (sdio->boundary) {
        ret = dio_send_cur_page(dio, sdio, map_bh);
        // A failed send (a reaped bio's error) leaves no bio to submit.
        if (sdio->bio)
            dio_bio_submit(dio, sdio);
        page_cache_release(sdio->cur_page);
        sdio->cur_page = nullptr;
    }
    return ret;
}

// New blocks of a new file-system block: the old contents of the block
// parts outside the request must not come back.
static void clean_blockdev_aliases(struct dio_submit *sdio, struct buffer_head *map_bh)
{
    unsigned long nblocks = map_bh->b_size >> (sdio->blkbits + sdio->blkfactor);
    for (unsigned long i = 0; i < nblocks; i++)
        unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
}

// Zeroes the part of a new file-system block before (end 0) or after
// (end 1) the request, when I/O blocks are finer than file-system blocks.
static inline void dio_zero_block(struct dio *dio, struct dio_submit *sdio, int end,
                                  struct buffer_head *map_bh)
{
    sdio->start_zero_done = 1;
    if (!sdio->blkfactor || !buffer_new(map_bh))
        return;
    unsigned dio_blocks_per_fs_block = 1U << sdio->blkfactor;
    unsigned this_chunk_blocks = (unsigned)(sdio->block_in_file & (dio_blocks_per_fs_block - 1));
    if (!this_chunk_blocks)
        return;
    if (end)
        this_chunk_blocks = dio_blocks_per_fs_block - this_chunk_blocks;
    unsigned this_chunk_bytes = this_chunk_blocks << sdio->blkbits;
    struct page *page = zero_page();
    if (submit_page_section(dio, sdio, page, 0, this_chunk_bytes, sdio->next_block_for_io,
                            map_bh))
        return;
    sdio->next_block_for_io += this_chunk_blocks;
}

// Maps and submits the blocks of one segment.
static int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    const unsigned blkbits = sdio->blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    int ret = 0;

    while (sdio->block_in_file < sdio->final_block_in_request) {
        struct page *page = dio_get_page(dio, sdio);
        if (IS_ERR(page))
            return (int)PTR_ERR(page);

        while (sdio->block_in_file < sdio->final_block_in_request) {
            unsigned this_chunk_bytes;
            unsigned this_chunk_blocks;
            unsigned u;

            if (sdio->blocks_available == 0) {
                ret = get_more_blocks(dio, sdio, map_bh);
                if (ret) {
                    page_cache_release(page);
                    return ret;
                }
                if (!buffer_mapped(map_bh))
                    goto do_holes;
                sdio->blocks_available = (unsigned)(map_bh->b_size >> sdio->blkbits);
                sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
                if (buffer_new(map_bh))
                    clean_blockdev_aliases(sdio, map_bh);
                if (!sdio->blkfactor)
                    goto do_holes;
                // Inside a file-system block: start at the request's I/O
                // block of it.
                unsigned blkmask = (1U << sdio->blkfactor) - 1;
                unsigned dio_remainder = (unsigned)(sdio->block_in_file & blkmask);
                if (!buffer_new(map_bh))
                    sdio->next_block_for_io += dio_remainder;
                sdio->blocks_available -= dio_remainder;
            }
do_holes:
            if (!buffer_mapped(map_bh)) {
                loff_t i_size_aligned;
                // A write into a hole: the caller writes it through the cache.
                if (dio->rw & WRITE) {
                    page_cache_release(page);
                    return -ENOTBLK;
                }
                // A read at the end of the file ends there.
                i_size_aligned = ALIGN(i_size_read(dio->inode), 1LL << blkbits);
                if ((loff_t)sdio->block_in_file >= i_size_aligned >> blkbits) {
                    page_cache_release(page);
                    goto out;
                }
                zero_user(page, sdio->first_block_in_page << blkbits, 1U << blkbits);
                sdio->block_in_file++;
                sdio->first_block_in_page++;
                goto next_block;
            }
            if (unlikely(sdio->blkfactor && !sdio->start_zero_done))
                dio_zero_block(dio, sdio, 0, map_bh);

            // As many blocks of this page as are mapped and requested.
            this_chunk_blocks = sdio->blocks_available;
            u = blocks_per_page - sdio->first_block_in_page;
            if (this_chunk_blocks > u)
                this_chunk_blocks = u;
            u = (unsigned)(sdio->final_block_in_request - sdio->block_in_file);
            if (this_chunk_blocks > u)
                this_chunk_blocks = u;
            this_chunk_bytes = this_chunk_blocks << blkbits;
            BUG_ON(this_chunk_bytes == 0);

            if (this_chunk_blocks == sdio->blocks_available)
                sdio->boundary = buffer_boundary(map_bh);
            ret = submit_page_section(dio, sdio, page, sdio->first_block_in_page << blkbits,
                                      this_chunk_bytes, sdio->next_block_for_io, map_bh);
            if (ret) {
                page_cache_release(page);
                goto out;
            }
            sdio->next_block_for_io += this_chunk_blocks;
            sdio->block_in_file += this_chunk_blocks;
            sdio->first_block_in_page += this_chunk_blocks;
            sdio->blocks_available -= this_chunk_blocks;
next_block:
            BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
            if (sdio->block_in_file == sdio->final_block_in_request)
                break;
            if (sdio->first_block_in_page == blocks_per_page)
                break;
        }
        // The bio holds its own reference.
        page_cache_release(page);
        sdio->first_block_in_page = 0;
    }
out:
    return ret;
}

static inline ssize_t do_blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode,
                                            struct block_device *bdev, const struct iovec *iov,
                                            loff_t offset, unsigned long nr_segs,
                                            get_block_t get_block, dio_iodone_t end_io,
                                            dio_submit_t submit_io, int flags)
{
    unsigned i_blkbits = READ_ONCE(inode->i_blkbits);
    unsigned blkbits = i_blkbits;
    unsigned blocksize_mask = (1U << blkbits) - 1;
    ssize_t retval = -EINVAL;
    loff_t end = offset;
    struct dio *dio;
    struct dio_submit sdio = {};
    unsigned long user_addr;
    size_t bytes;
    struct buffer_head map_bh = {};
    struct blk_plug plug;

    if (rw & WRITE)
        rw = WRITE | REQ_SYNC;

    // Aligned to the file-system block, or at least to the device's
    // logical block.
    if (offset & blocksize_mask) {
        if (bdev)
            blkbits = (unsigned)__builtin_ctz(bdev_logical_block_size(bdev));
        blocksize_mask = (1U << blkbits) - 1;
        if (offset & blocksize_mask)
            goto out;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        user_addr = iov[seg].iov_base.addr();
        end += (loff_t)iov[seg].iov_len;
        if ((user_addr & blocksize_mask) || (iov[seg].iov_len & blocksize_mask)) {
            if (bdev)
                blkbits = (unsigned)__builtin_ctz(bdev_logical_block_size(bdev));
            blocksize_mask = (1U << blkbits) - 1;
            if ((user_addr & blocksize_mask) || (iov[seg].iov_len & blocksize_mask))
                goto out;
        }
    }
    // Without a device no finer alignment exists.
    if (!bdev && blkbits != i_blkbits)
        goto out;

    if (rw == READ && end == offset)
        return 0;

    dio = (struct dio *)kmem_cache_alloc(dio_cache, GFP_KERNEL);
    retval = -ENOMEM;
    if (!dio)
        goto out;
    // The page array is not cleared: it is filled as it is used.
    memset(dio, 0, offsetof(struct dio, pages));

    // Set before the deferred completion below looks up its super block.
    dio->inode = inode;
    dio->flags = flags;
    if (dio->flags & DIO_LOCKING) {
        if (rw == READ) {
            struct address_space *mapping = iocb->ki_filp->f_mapping;
            // Writes hold i_mutex already; reads take it while blocks are
            // looked up, after cached dirty data reached the disk.
            mutex_lock(&inode->i_mutex);
            retval = filemap_write_and_wait_range(mapping, offset, end - 1);
            if (retval) {
                mutex_unlock(&inode->i_mutex);
                kmem_cache_free(dio_cache, dio);
                goto out;
            }
        }
    }

    dio->i_size = i_size_read(inode);
    if (rw == READ && offset >= dio->i_size) {
        if (dio->flags & DIO_LOCKING)
            mutex_unlock(&inode->i_mutex);
        kmem_cache_free(dio_cache, dio);
        retval = 0;
        goto out;
    }

    // A write that extends the file is waited for: its size update must
    // not race the completion.
    dio->is_async = !is_sync_kiocb(iocb) && !((rw & WRITE) && (end > i_size_read(inode)));
    if (dio->is_async && (rw & WRITE) &&
        ((iocb->ki_filp->f_flags & O_DSYNC) || IS_SYNC(iocb->ki_filp->f_mapping->host))) {
        retval = dio_set_defer_completion(dio);
        if (retval) {
            kmem_cache_free(dio_cache, dio);
            goto out;
        }
    }

    // Truncation waits for direct I/O in flight.
    atomic_inc(&inode->i_dio_count);

    retval = 0;
    dio->rw = rw;
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = (sector_t)(offset >> blkbits);
    sdio.get_block = get_block;
    dio->end_io = end_io;
    sdio.submit_io = submit_io;
    sdio.final_block_in_bio = (sector_t)-1;
    sdio.next_block_for_io = (sector_t)-1;
    dio->iocb = iocb;
    spin_lock_init(&dio->bio_lock);
    dio->refcount = 1;

    // The first and last block may need zeroing.
    if (unlikely(sdio.blkfactor))
        sdio.pages_in_io = 2;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        user_addr = iov[seg].iov_base.addr();
        sdio.pages_in_io += (int)(((user_addr + iov[seg].iov_len + PAGE_SIZE - 1) / PAGE_SIZE -
                                   user_addr / PAGE_SIZE));
    }

    blk_start_plug(&plug);
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        user_addr = iov[seg].iov_base.addr();
        sdio.size += bytes = iov[seg].iov_len;

        sdio.first_block_in_page = (unsigned)((user_addr & ~PAGE_MASK) >> blkbits);
        sdio.final_block_in_request = sdio.block_in_file + (bytes >> blkbits);
        sdio.head = 0;
        sdio.tail = 0;
        sdio.curr_page = 0;
        sdio.total_pages = 0;
        if (user_addr & (PAGE_SIZE - 1)) {
            sdio.total_pages++;
            bytes -= PAGE_SIZE - (user_addr & (PAGE_SIZE - 1));
        }
        sdio.total_pages += (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
        sdio.curr_user_address = user_addr;

        retval = do_direct_IO(dio, &sdio, &map_bh);
        dio->result += (ssize_t)(iov[seg].iov_len -
                                 ((sdio.final_block_in_request - sdio.block_in_file) << blkbits));
        if (retval) {
            dio_cleanup(dio, &sdio);
            break;
        }
    }

    // A hole under DIO_SKIP_HOLES: the caller writes the rest.
    if (retval == -ENOTBLK)
        retval = 0;
    dio_zero_block(dio, &sdio, 1, &map_bh);
    if (sdio.cur_page) {
        ssize_t ret2 = dio_send_cur_page(dio, &sdio, &map_bh);
        if (retval == 0)
            retval = ret2;
        page_cache_release(sdio.cur_page);
        sdio.cur_page = nullptr;
    }
    if (sdio.bio)
        dio_bio_submit(dio, &sdio);
    blk_finish_plug(&plug);

    // A short request at the end of the file leaves pinned pages.
    dio_cleanup(dio, &sdio);

    if (rw == READ && (dio->flags & DIO_LOCKING))
        mutex_unlock(&dio->inode->i_mutex);

    BUG_ON(retval == -EIOCBQUEUED);
    if (dio->is_async && retval == 0 && dio->result &&
        ((rw == READ) || (dio->result == (ssize_t)sdio.size)))
        retval = -EIOCBQUEUED;
    if (retval != -EIOCBQUEUED)
        dio_await_completion(dio);

    {
        unsigned long flags_;
        spin_lock_irqsave(&dio->bio_lock, flags_);
        unsigned long remaining = --dio->refcount;
        spin_unlock_irqrestore(&dio->bio_lock, flags_);
        if (remaining == 0) {
            retval = dio_complete(dio, offset, retval, false);
        } else {
            BUG_ON(retval != -EIOCBQUEUED);
        }
    }
out:
    return retval;
}

ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode,
                             struct block_device *bdev, const struct iovec *iov, loff_t offset,
                             unsigned long nr_segs, get_block_t get_block, dio_iodone_t end_io,
                             dio_submit_t submit_io, int flags)
{
    return do_blockdev_direct_IO(rw, iocb, inode, bdev, iov, offset, nr_segs, get_block, end_io,
                                 submit_io, flags);
}
EXPORT_SYMBOL(__blockdev_direct_IO);

static int __init dio_init(void)
{
    dio_cache = kmem_cache_create("dio", sizeof(struct dio), 64, SLAB_PANIC, nullptr);
    return 0;
}

} // extern "C"
module_init(dio_init);
