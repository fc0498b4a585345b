// Buffer heads and the buffer cache: allocation, the per-CPU lookup LRU,
// block reads and writes of single buffers, page I/O through buffers,
// dirty and associated buffers, and freeing a page's buffers.
//
// __getblk never creates blocks past the device's end, and submit_bh cuts a
// bio at it. A page's completion scans hold its first buffer's
// b_uptodate_lock, so exactly one completion ends the page. Other CPUs'
// lookup LRUs are emptied by a cross-call.
#include <tovra/buffer_head.h>
#include <tovra/fs_blockdev.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/swap.h>
#include <tovra/syscalls.h>
#include <tovra/writeback.h>
#include <trace/events/block.h>

// Set by a bio's completion when the device refused the operation.
#define BIO_EOPNOTSUPP 7

// A hit or a new entry goes to slot 0, so what falls off slot 7 is the entry unused for longest.
#define BH_LRU_SIZE 8

// Most recent first. A slot that is not null owns one reference on its buffer, dropped on
// eviction, by invalidate_bh_lru, or when the CPU dies.
struct bh_lru {
    struct buffer_head *bhs[BH_LRU_SIZE];
};

// A single CPU's nr may go negative, since a buffer head can be allocated on one CPU and freed on
// another; the sum over the CPUs is what counts.
struct bh_accounting {
    int nr;             // allocated minus freed on this CPU
    int ratelimit;      // calls since the last recount
};

namespace {

// The name of a buffer's device for messages.
const char *bh_devname(struct block_device *bdev, char *buf)
{
    // A buffer has no device after discard_buffer, for example. buf must hold BDEVNAME_SIZE bytes;
    // it stays untouched in this case.
    if (!bdev)
        return "(none)";
    return bdevname(bdev, buf);
}

} // namespace

extern "C" {

// Nonzero when the last recount found more than max_buffer_heads. It lags behind the true number,
// as recounts are rare.
int buffer_heads_over_limit;
// Set in buffer_init. Going over it makes no allocation here fail; it just raises
// buffer_heads_over_limit at the next recount.
unsigned long max_buffer_heads;
struct kmem_cache *bh_cachep;
DEFINE_PER_CPU(struct bh_lru, bh_lrus);
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

// ---------------------------------------------------------------------------
// Buffer lock and references

static int sleep_on_buffer(void *word)
{
    // io_schedule has the sleep accounted as I/O wait. Returning 0 tells the bit-wait loop to test
    // the bit again instead of giving up.
    io_schedule();
    return 0;
}

// Sleeps uninterruptibly until BH_Lock is won, so there is no failure to report, and the caller
// must be in a context that may sleep.
void __lock_buffer(struct buffer_head *bh)
{
    wait_on_bit_lock(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_buffer);

void unlock_buffer(struct buffer_head *bh)
{
    // Release order: whatever was written under the lock, such as the uptodate bit a completion
    // sets, is visible before the lock bit is seen clear.
    clear_bit_unlock(BH_Lock, &bh->b_state);
    // Orders the cleared bit before wake_up_bit's look for waiters. Without it a task about to
    // sleep could still see the bit set while the waker sees an empty queue, and the wakeup would
    // be lost.
    smp_mb__after_atomic();
    wake_up_bit(&bh->b_state, BH_Lock);
}
EXPORT_SYMBOL(unlock_buffer);

// Waits for the lock to be released without taking it, so another task may lock the buffer again
// before the caller runs. Callers then test buffer_uptodate to learn how the I/O went.
void __wait_on_buffer(struct buffer_head *bh)
{
    wait_on_bit(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__wait_on_buffer);

// The queue comes from a hash shared with other words and bits, so a waiter woken from it must
// test its own bit again.
wait_queue_head_t *bh_waitq_head(struct buffer_head *bh)
{
    return bit_waitqueue(&bh->b_state, BH_Lock);
}

// Dropping the last reference does not free the buffer head; that happens with its whole page in
// try_to_free_buffers. A count already at zero is reported and left there rather than taken below.
void __brelse(struct buffer_head *buf)
{
    if (atomic_read(&buf->b_count)) {
        put_bh(buf);
        return;
    }
    WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}
EXPORT_SYMBOL(__brelse);

// Ageing works on pages: using one buffer marks the whole page accessed, and with it the page's
// other buffers.
void touch_buffer(struct buffer_head *bh)
{
    trace_block_touch_buffer(bh);
    mark_page_accessed(bh->b_page);
}
EXPORT_SYMBOL(touch_buffer);

void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *private_)
{
    bh->b_end_io = handler;
    bh->b_private = private_;
}
EXPORT_SYMBOL(init_buffer);

// ---------------------------------------------------------------------------
// Allocation and accounting

static void recalc_bh_state(void)
{
    // Summing over the CPUs at each allocation and free would cost too much. Calls 1 to 4096 on a
    // CPU return here; the 4097th falls through and starts the count anew. Callers disable
    // preemption, because the __this_cpu operations must stay on one CPU.
    if (__this_cpu_inc_return(bh_accounting.ratelimit) - 1 < 4096)
        return;
    __this_cpu_write(bh_accounting.ratelimit, 0);
    // The other CPUs' counts are read without a lock and may change meanwhile. The total is an
    // estimate, which is enough for a soft limit.
    long tot = 0;
    int i;
    for_each_online_cpu(i)
        tot += per_cpu(bh_accounting, i).nr;
    buffer_heads_over_limit = (tot > (long)max_buffer_heads);
}

// Hands out a zeroed buffer head: unmapped, without a page and with no references. Null when the
// allocation fails under gfp_flags.
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
    struct buffer_head *ret = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);
    if (ret) {
        // Must be a proper empty list, not zeroed pointers: free_buffer_head tests it with
        // list_empty, and mark_buffer_dirty_inode uses list_move_tail, which unlinks the entry
        // first.
        INIT_LIST_HEAD(&ret->b_assoc_buffers);
        spin_lock_init(&ret->b_uptodate_lock);
        spin_lock_init(&ret->b_state_lock);
        spin_lock_init(&ret->b_journal_head_lock);
        preempt_disable();
        __this_cpu_inc(bh_accounting.nr);
        recalc_bh_state();
        preempt_enable();
    }
    return ret;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
    // A buffer still on an inode's associated list would leave that list pointing into freed
    // memory.
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    preempt_disable();
    __this_cpu_dec(bh_accounting.nr);
    recalc_bh_state();
    preempt_enable();
}
EXPORT_SYMBOL(free_buffer_head);

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
    bh->b_page = page;
    BUG_ON(offset >= PAGE_SIZE);
    // A highmem page has no lasting kernel address, so b_data then holds just the offset within
    // the page, such as 1024 for the second 1 KiB buffer. It must not be dereferenced without
    // mapping the page.
    if (PageHighMem(page))
        bh->b_data = (char *)(0 + offset);
    else
        bh->b_data = (char *)page_address(page) + offset;
}
EXPORT_SYMBOL(set_bh_page);

// Called between two attempts at an allocation. It asks the flusher threads to write 1024 pages,
// gives up the CPU so they can run, then reclaims directly. It reports no result: the callers
// simply try again.
static void free_more_memory(void)
{
    wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
    yield();
    // GFP_NOFS keeps this reclaim from calling into a file system whose locks the caller may hold.
    struct zonelist *zonelist = node_zonelist(0, GFP_NOFS);
    struct zone *zone;
    (void)first_zones_zonelist(zonelist, gfp_zone(GFP_NOFS), nullptr, &zone);
    if (zone)
        try_to_free_pages(zonelist, 0, GFP_NOFS, nullptr);
}

// Builds the chain from the end of the page backwards, so the head returned describes offset 0.
// With a 4096-byte page and size 1024 the offsets are made in the order 3072, 2048, 1024, 0. The
// last b_this_page is null: the caller closes the ring. With retry set the call repeats until it
// succeeds; without it, failure gives null.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
    for (;;) {
        struct buffer_head *head = nullptr;
        long offset = (long)PAGE_SIZE;
        bool failed = false;
        while ((offset -= (long)size) >= 0) {
            struct buffer_head *bh = alloc_buffer_head(GFP_NOFS);
            if (!bh) {
                failed = true;
                break;
            }
            bh->b_this_page = head;
            // Marks the block number as not yet assigned; init_page_buffers or get_block fills it
            // in.
            bh->b_blocknr = (sector_t)-1;
            head = bh;
            bh->b_size = size;
            set_bh_page(bh, page, (unsigned long)offset);
        }
        if (!failed)
            return head;
        // A partial chain is useless, and memory is what is short, so it is given back before the
        // next attempt.
        while (head) {
            struct buffer_head *bh = head;
            head = head->b_this_page;
            free_buffer_head(bh);
        }
        if (!retry)
            return nullptr;
        free_more_memory();
    }
}
EXPORT_SYMBOL_GPL(alloc_page_buffers);

// For a page without buffers. The ring is closed before it is attached, because code that finds
// buffers on a page walks until it is back at the head. The allocation is made with retry, so head
// is not null.
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
    struct buffer_head *head = alloc_page_buffers(page, blocksize, 1);
    struct buffer_head *bh = head, *tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;

    // Copying the page's state and attaching the ring happen under one hold of the lock that
    // __set_page_dirty_buffers takes. Otherwise a page dirtied in between would end up dirty with
    // clean buffers, and the change would not be written.
    spin_guard g(&page->mapping->private_lock);
    if (PageUptodate(page) || PageDirty(page)) {
        bh = head;
        do {
            if (PageDirty(page))
                set_buffer_dirty(bh);
            if (PageUptodate(page))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    attach_page_buffers(page, head);
}
EXPORT_SYMBOL(create_empty_buffers);

// b_state goes only to buffers created here; a ring already on the page keeps its own state.
// __block_write_full_page passes dirty and uptodate, so a page that comes without buffers is
// written in full.
struct buffer_head *create_page_buffers(struct page *page, struct inode *inode,
                                        unsigned int b_state)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        create_empty_buffers(page, 1UL << READ_ONCE(inode->i_blkbits), b_state);
    return page_buffers(page);
}

// ---------------------------------------------------------------------------
// Error reporting and the synchronous completions

int quiet_error(struct buffer_head *bh)
{
    // 1 means keep silent. The quiet flag is tested first, so a quiet buffer does not use up the
    // rate limit.
    if (buffer_quiet(bh) || !printk_ratelimit())
        return 1;
    return 0;
}

void buffer_io_error(struct buffer_head *bh)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n",
           bh_devname(bh->b_bdev, b), (unsigned long long)bh->b_blocknr);
}

static void lost_page_write(struct buffer_head *bh)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_WARNING "lost page write due to I/O error on %s\n", bh_devname(bh->b_bdev, b));
}

static void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate)
{
    // The result must be in place before the unlock, since a waiter tests buffer_uptodate as soon
    // as the lock is gone.
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

// For submitters that took a reference for the I/O. It is dropped last: after the unlock a waiter
// may run and drop its own, and this one keeps the buffer held until the handler is done with it.
void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
    __end_buffer_read_notouch(bh, uptodate);
    put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

// Leaves the reference count alone, so whoever submits with this handler must keep the buffer head
// alive past the unlock by other means.
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
    __end_buffer_read_notouch(bh, uptodate);
}
EXPORT_SYMBOL(end_buffer_read_nobh);

// A failure leaves the buffer not uptodate, which is how waiters notice it, and sets the
// write-error flag that __remove_assoc_queue and drop_buffers later turn into AS_EIO on a mapping.
// The submitter's lock and reference both end here.
void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        if (!quiet_error(bh)) {
            buffer_io_error(bh);
            lost_page_write(bh);
        }
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

// ---------------------------------------------------------------------------
// Submission of one buffer

static void end_bio_bh_io_sync(struct bio *bio, int err)
{
    struct buffer_head *bh = (struct buffer_head *)bio->bi_private;
    // Kept in the bio because b_end_io is told just success or failure; _submit_bh reads the flag
    // back.
    if (err == -EOPNOTSUPP)
        set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
    if (unlikely(test_bit(BIO_QUIET, &bio->bi_flags)))
        set_buffer_quiet(bh);
    // The handler may unlock and release the buffer, so bh must not be touched after it. The
    // bio_put below drops the reference from bio_alloc; _submit_bh still holds its own.
    bh->b_end_io(bh, test_bit(BIO_UPTODATE, &bio->bi_flags));
    bio_put(bio);
}

// A bio that straddles the device's end is cut at the end; the part of a
// read beyond it reads as zeroes. One wholly beyond is left for the block
// layer to fail.
static void guard_bh_eod(int rw, struct bio *bio, struct buffer_head *bh)
{
    // In 512-byte sectors, like bi_sector. A device size of 0 is taken as unknown, and the bio
    // passes uncut.
    sector_t maxsector = (sector_t)i_size_read(bio->bi_bdev->bd_inode) >> 9;
    if (!maxsector)
        return;
    if (unlikely(bio->bi_iter.bi_sector >= maxsector))
        return;
    maxsector -= bio->bi_iter.bi_sector;
    unsigned bytes = bio->bi_iter.bi_size;
    if (likely((bytes >> 9) <= maxsector))
        return;
    // Example: on a device of 9 sectors a 4096-byte buffer at sector 8 has one sector left. The
    // bio shrinks to 512 bytes, and for a read the remaining 3584 bytes of the buffer are zeroed
    // before submission.
    bytes = (unsigned)maxsector << 9;
    bio->bi_iter.bi_size = bytes;
    bio->bi_io_vec[0].bv_len = bytes;
    if ((rw & RW_MASK) == READ)
        zero_user(bio->bi_io_vec[0].bv_page, bio->bi_io_vec[0].bv_offset + bytes,
                  (unsigned)bh->b_size - bytes);
}

// The buffer must be locked, mapped and have its b_end_io; the completion unlocks it and may run
// before this returns, so the caller needs its own hold on the buffer. The return value is
// -EOPNOTSUPP if that refusal has arrived by the time submit_bio returns, otherwise 0. Other
// errors are seen through b_end_io alone.
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));

    // BH_Req tells whether the buffer was submitted before. A repeated write drops the error of
    // the earlier one, so the flag speaks of the latest write.
    if (test_set_buffer_req(bh) && (rw & WRITE))
        clear_buffer_write_io_error(bh);

    // A block number from a disk too large to scale to a sector would
    // wrap to a small sector and reach another block; all ones lies past
    // every device's end, so the block layer fails the request instead.
    sector_t sector;
    // For 4096-byte blocks the factor is 8: block 10 starts at sector 80.
    if (__builtin_mul_overflow(bh->b_blocknr, (sector_t)(bh->b_size >> 9), &sector))
        sector = ~(sector_t)0;

    // GFP_NOIO, because this may be the very path that writes pages out to free memory, and must
    // not wait for more I/O to be started.
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_iter.bi_sector = sector;
    bio->bi_bdev = bh->b_bdev;
    bio->bi_io_vec[0].bv_page = bh->b_page;
    bio->bi_io_vec[0].bv_len = (unsigned)bh->b_size;
    bio->bi_io_vec[0].bv_offset = (unsigned)bh_offset(bh);
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = (unsigned)bh->b_size;
    bio->bi_end_io = end_bio_bh_io_sync;
    bio->bi_private = bh;
    bio->bi_flags |= bio_flags;

    guard_bh_eod(rw, bio, bh);

    if (buffer_meta(bh))
        rw |= REQ_META;
    if (buffer_prio(bh))
        rw |= REQ_PRIO;

    // A second reference: the completion may drop the first before submit_bio returns, and the
    // flags are read after that.
    bio_get(bio);
    submit_bio(rw, bio);
    int ret = 0;
    if (bio_flagged(bio, BIO_EOPNOTSUPP))
        ret = -EOPNOTSUPP;
    bio_put(bio);
    return ret;
}
EXPORT_SYMBOL_GPL(_submit_bh);

int submit_bh(int rw, struct buffer_head *bh)
{
    return _submit_bh(rw, bh, 0);
}
EXPORT_SYMBOL(submit_bh);

// Starts I/O and neither waits nor reports. Buffers that someone else has locked are skipped, even
// dirty ones, so this cannot promise that the latest data is on its way; write_dirty_buffer, which
// waits for the lock, can.
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
    for (int i = 0; i < nr; i++) {
        struct buffer_head *bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;
        // Plain WRITE alone selects the write side; any other value, such as READ or READA, is
        // treated as a read.
        if (rw == WRITE) {
            // Dirty is cleared before the write starts, so a change made during the I/O marks the
            // buffer dirty again and is not lost.
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = end_buffer_write_sync;
                // This reference belongs to the completion handler, which also unlocks the buffer;
                // hence the continue past the unlock below.
                get_bh(bh);
                submit_bh(WRITE, bh);
                continue;
            }
        } else {
            if (!buffer_uptodate(bh)) {
                bh->b_end_io = end_buffer_read_sync;
                get_bh(bh);
                submit_bh(rw, bh);
                continue;
            }
        }
        unlock_buffer(bh);
    }
}
EXPORT_SYMBOL(ll_rw_block);

// Waiting for the lock lets a write in flight finish first, so changes made after that one started
// go out too. Returns with the I/O still running; a clean buffer is just unlocked.
void write_dirty_buffer(struct buffer_head *bh, int rw)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(rw, bh);
}
EXPORT_SYMBOL(write_dirty_buffer);

// The caller must hold a reference. The result is the submission's error, or -EIO when the write
// failed, or 0; a buffer found clean once the lock is won also gives 0.
int __sync_dirty_buffer(struct buffer_head *bh, int rw)
{
    int ret = 0;
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (test_clear_buffer_dirty(bh)) {
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        ret = submit_bh(rw, bh);
        wait_on_buffer(bh);
        // end_buffer_write_sync clears uptodate on failure, which makes the flag the result of the
        // write.
        if (!ret && !buffer_uptodate(bh))
            ret = -EIO;
    } else {
        unlock_buffer(bh);
    }
    return ret;
}
EXPORT_SYMBOL(__sync_dirty_buffer);

int sync_dirty_buffer(struct buffer_head *bh)
{
    return __sync_dirty_buffer(bh, WRITE_SYNC);
}
EXPORT_SYMBOL(sync_dirty_buffer);

// Returns 1 with the buffer uptodate and not locked by this call, or 0 with it locked, ready for
// the caller to fill, for example through bh_submit_read.
int bh_uptodate_or_lock(struct buffer_head *bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        // Another task may have finished reading the buffer while this one waited for the lock.
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}
EXPORT_SYMBOL(bh_uptodate_or_lock);

// Uses up the caller's lock on either path: released at once when the buffer is uptodate,
// otherwise by the read's completion. The caller keeps its reference even on -EIO.
int bh_submit_read(struct buffer_head *bh)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return 0;
    return -EIO;
}
EXPORT_SYMBOL(bh_submit_read);

// ---------------------------------------------------------------------------
// The block-device cache: slow lookup, the per-CPU LRU, growing

// The page is found by the wanted size, not the device's current block
// size: a lookup of another size would look on the wrong page, and
// __getblk, which grows the page by the wanted size, would loop forever.
static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block,
                                                 unsigned size)
{
    struct inode *bd_inode = bdev->bd_inode;
    struct address_space *bd_mapping = bd_inode->i_mapping;
    // Example for 4096-byte pages: 1024-byte blocks give a shift of 2, so block 10 lies on page 2.
    sector_t index64 = block >> (PAGE_SHIFT - blksize_bits(size));
    pgoff_t index = (pgoff_t)index64;
    // Where pgoff_t is narrower than sector_t the index could wrap and name another page. A block
    // that far out cannot be in the cache.
    if (index != index64)
        return nullptr;
    struct buffer_head *ret = nullptr;

    struct page *page = find_get_page(bd_mapping, index);
    if (!page)
        return nullptr;
    {
        // try_to_free_buffers takes the same lock before it detaches a ring, so the ring holds
        // still during the walk, and the buffer's reference is taken before the lock goes.
        spin_guard g(&bd_mapping->private_lock);
        if (page_has_buffers(page)) {
            struct buffer_head *head = page_buffers(page);
            struct buffer_head *bh = head;
            int all_mapped = 1;
            do {
                if (!buffer_mapped(bh)) {
                    all_mapped = 0;
                } else if (bh->b_blocknr == block && bh->b_size == size) {
                    ret = bh;
                    get_bh(bh);
                    break;
                }
                bh = bh->b_this_page;
            } while (bh != head);
            // Block-device file I/O racing with __getblk leaves unmapped
            // buffers, and a page of another block size is replaced by
            // __getblk; only a fully mapped page of this size without the
            // block is odd.
            if (!ret && all_mapped && head->b_size == size) {
                char b[BDEVNAME_SIZE];
                printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
                       (unsigned long long)block, (unsigned long long)head->b_blocknr);
                printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
                printk("device %s blocksize: %d\n", bh_devname(bdev, b),
                       1 << bd_inode->i_blkbits);
            }
        }
    }
    page_cache_release(page);
    return ret;
}

static struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block,
                                         unsigned size)
{
    struct buffer_head *ret = nullptr;
    BUG_ON(irqs_disabled());
    unsigned long flags;
    // Interrupts are off while slots move, so that invalidate_bh_lru, arriving as a cross-call,
    // cannot empty the array halfway through.
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        struct buffer_head *bh = lru->bhs[i];
        if (bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == size) {
            // A hit moves to the front: found in slot 3, it goes to slot 0 and slots 0 to 2 shift
            // to 1 to 3. The cache's reference moves along with it; the get_bh below is the
            // caller's.
            for (; i > 0; i--)
                lru->bhs[i] = lru->bhs[i - 1];
            lru->bhs[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    local_irq_restore(flags);
    return ret;
}

// Rebuilds the array in a local copy with bh in front. If bh was in it already, its old slot is
// left out and that slot's reference dropped, as slot 0 has taken a new one. If not, the entry of
// the last slot falls out.
static void bh_lru_install(struct buffer_head *bh)
{
    struct buffer_head *evictee = nullptr;
    BUG_ON(irqs_disabled());
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    if (lru->bhs[0] != bh) {
        struct buffer_head *bhs[BH_LRU_SIZE];
        int out = 0;
        get_bh(bh);
        bhs[out++] = bh;
        for (int in = 0; in < BH_LRU_SIZE; in++) {
            struct buffer_head *bh2 = lru->bhs[in];
            if (bh2 == bh) {
                __brelse(bh2);
            } else if (out >= BH_LRU_SIZE) {
                BUG_ON(evictee != nullptr);
                evictee = bh2;
            } else {
                bhs[out++] = bh2;
            }
        }
        while (out < BH_LRU_SIZE)
            bhs[out++] = nullptr;
        memcpy(lru->bhs, bhs, sizeof(bhs));
    }
    local_irq_restore(flags);
    // Null when bh was already in the array or the last slot was empty.
    if (evictee)
        __brelse(evictee);
}

// Looks in the cache only: no buffer is created and no data read, so the one returned need not be
// uptodate. It carries a reference for the caller. A hit in the LRU saves the page lookup and
// private_lock; a slow hit is installed for next time.
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
    if (!bh) {
        bh = __find_get_block_slow(bdev, block, size);
        if (bh)
            bh_lru_install(bh);
    }
    if (bh)
        touch_buffer(bh);
    return bh;
}
EXPORT_SYMBOL(__find_get_block);

static void invalidate_bh_lru(void *arg)
{
    struct bh_lru *b = get_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        // Empty slots pass through here as well: brelse accepts null, while __brelse would read
        // through it.
        brelse(b->bhs[i]);
        b->bhs[i] = nullptr;
    }
    put_cpu_ptr(&bh_lrus);
}

// Looks at another CPU's slots without a lock, merely to spare CPUs with an empty array the
// cross-call. A buffer installed just after the look stays cached.
static bool has_bh_in_lru(int cpu, void *dummy)
{
    struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++)
        if (b->bhs[i])
            return true;
    return false;
}

// Waits until the called CPUs are done, so the references their slots held at that time are gone
// on return. Needed before buffers can be freed, since a slot's reference would keep them in use.
void invalidate_bh_lrus(void)
{
    on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL);
}
EXPORT_SYMBOL_GPL(invalidate_bh_lrus);

// Maps the page's unmapped buffers to their device blocks; those past the
// device's end stay unmapped. Returns the device's end block.
static sector_t init_page_buffers(struct page *page, struct block_device *bdev,
                                  sector_t block, int size)
{
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    int uptodate = PageUptodate(page);
    loff_t sz = i_size_read(bdev->bd_inode);
    // A size of 0 sets no limit. Example: 10240 bytes in 4096-byte blocks give end block 2, so the
    // half block at the end is not mapped.
    sector_t end_block = sz ? (sector_t)(sz >> blksize_bits(size)) : ~(sector_t)0;
    do {
        // A mapped buffer may be in use and keeps its state; only those without a block are filled
        // in.
        if (!buffer_mapped(bh)) {
            init_buffer(bh, nullptr, nullptr);
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// Creates the page of the device cache for block with buffers of size.
// 1 when the caller should look again, 0 to give up, -ENOMEM to retry
// after freeing memory.
static int grow_dev_page(struct block_device *bdev, sector_t block, pgoff_t index, int size,
                         int sizebits)
{
    struct inode *inode = bdev->bd_inode;
    // Without __GFP_FS, reclaim for this page does not enter a file system, which may be the one
    // calling here with its locks held.
    gfp_t gfp = (mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS) | __GFP_MOVABLE | __GFP_NOFAIL;
    struct page *page = find_or_create_page(inode->i_mapping, index, gfp);
    if (!page)
        return -ENOMEM;
    BUG_ON(!PageLocked(page));

    int ret = 0;
    sector_t end_block;
    struct buffer_head *bh;
    if (page_has_buffers(page)) {
        bh = page_buffers(page);
        // The size fits, so nothing is allocated; buffers still unmapped just get their blocks.
        if (bh->b_size == (size_t)size) {
            end_block = init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
            goto done;
        }
        // Buffers of another size must go before the page can be divided anew. If one is busy,
        // -ENOMEM makes __getblk free memory and try again.
        if (!try_to_free_buffers(page)) {
            ret = -ENOMEM;
            goto failed;
        }
    }
    bh = alloc_page_buffers(page, (unsigned long)size, 0);
    if (!bh) {
        ret = -ENOMEM;
        goto failed;
    }
    {
        // The ring is closed, attached and mapped under one hold of the lock, so
        // __find_get_block_slow does not meet it with block numbers still unset.
        spin_guard g(&inode->i_mapping->private_lock);
        struct buffer_head *tail = bh;
        while (tail->b_this_page)
            tail = tail->b_this_page;
        tail->b_this_page = bh;
        attach_page_buffers(page, bh);
        // The shift gives the page's first block: block 10 with sizebits 2 is on page 2, which
        // starts at block 8.
        end_block = init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
    }
done:
    // A block at or past the end stays unmapped, and the lookup would go on missing it. 0 ends the
    // loop in __getblk.
    ret = (block < end_block) ? 1 : 0;
failed:
    unlock_page(page);
    page_cache_release(page);
    return ret;
}

static int grow_buffers(struct block_device *bdev, sector_t block, int size)
{
    int sizebits = -1;
    do {
        // Finds the log2 of the blocks per page: with 4096-byte pages, size 1024 gives 2 and size
        // 4096 gives 0.
        sizebits++;
    } while ((size << sizebits) < (int)PAGE_SIZE);
    sector_t index = block >> sizebits;
    // An index that does not survive the cast to pgoff_t cannot be cached. -EIO makes __getblk
    // give up, where -ENOMEM would have it try forever.
    if (unlikely(index != (sector_t)(pgoff_t)index)) {
        char b[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
               (unsigned long long)block, bh_devname(bdev, b));
        return -EIO;
    }
    return grow_dev_page(bdev, block, (pgoff_t)index, size, sizebits);
}

// Returns a referenced buffer, not necessarily read in. Null means an invalid size or a block at
// or past the device's end. Lack of memory does not end the call: it frees some and tries again,
// so the caller must be able to sleep.
struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __find_get_block(bdev, block, size);
    if (bh)
        return bh;

    // The size must be a multiple of the logical block size, from 512 bytes up to a page. The mask
    // works because the logical block size is a power of two. A hit in the quick lookup above
    // skips this test.
    if (unlikely((size & (bdev_logical_block_size_or_512(bdev) - 1)) || size < 512 || size > PAGE_SIZE)) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
        printk(KERN_ERR "logical block size: %d\n", bdev_logical_block_size_or_512(bdev));
        dump_stack();
        return nullptr;
    }
    // grow_buffers hands back no buffer, just 1 for look again. Once it has unlocked the page,
    // reclaim may take it before the lookup gets there; the loop then builds it once more.
    for (;;) {
        bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, (int)size);
        if (ret < 0 && ret != -ENOMEM)
            return nullptr;
        if (ret == 0)
            return nullptr;
        if (ret == -ENOMEM)
            free_more_memory();
    }
}
EXPORT_SYMBOL(__getblk);

// The reference from __getblk can go at once, because ll_rw_block took one for the read. A failure
// is not reported here: the buffer stays not uptodate, and a later __bread reads it again.
void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk(bdev, block, size);
    if (likely(bh)) {
        ll_rw_block(READA, 1, &bh);
        brelse(bh);
    }
}
EXPORT_SYMBOL(__breadahead);

// Takes over the caller's reference: it goes back with the buffer on success and is dropped on
// failure.
static struct buffer_head *__bread_slow(struct buffer_head *bh)
{
    lock_buffer(bh);
    // Someone else may have read the block in while this task waited for the lock.
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

// Null both when there is no buffer to be had and when the read fails; a buffer that is returned
// is referenced and was seen uptodate.
struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk(bdev, block, size);
    if (likely(bh) && !buffer_uptodate(bh))
        bh = __bread_slow(bh);
    return bh;
}
EXPORT_SYMBOL(__bread);

// Starts writing the block right after bblock if it is cached and dirty, so that it reaches the
// disk along with its neighbour rather than costing a seek later. Does not wait.
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
    struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            ll_rw_block(WRITE, 1, &bh);
        put_bh(bh);
    }
}

// get_block fills in a temporary buffer head on the stack, in lookup mode, so nothing is
// allocated. As it starts out zeroed, a block that get_block leaves unmapped, such as a hole,
// comes out as 0.
sector_t generic_block_bmap(struct address_space *mapping, sector_t block,
                            get_block_t *get_block)
{
    struct buffer_head tmp;
    struct inode *inode = mapping->host;
    memset(&tmp, 0, sizeof(tmp));
    tmp.b_size = 1UL << inode->i_blkbits;
    get_block(inode, block, &tmp, 0);
    return tmp.b_blocknr;
}
EXPORT_SYMBOL(generic_block_bmap);

// ---------------------------------------------------------------------------
// Dirty buffers and pages

void __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
    {
        spin_guard g(&mapping->tree_lock);
        // Tested again under tree_lock: a truncate may have taken the page out of the mapping, and
        // then there is no tree slot to tag.
        if (page->mapping) {
            WARN_ON_ONCE(warn && !PageUptodate(page));
            account_page_dirtied(page, mapping);
            radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
        }
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}

int __set_page_dirty_buffers(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    // Without a mapping there is no tree to tag and no inode to mark, so setting the page flag is
    // enough.
    if (unlikely(!mapping))
        return !TestSetPageDirty(page);

    int newly_dirty;
    {
        // The buffers turn dirty before the page, both under private_lock. If the page came first,
        // writeback could find it dirty with clean buffers and write nothing; without the lock,
        // buffers could be attached or freed between the two steps.
        spin_guard g(&mapping->private_lock);
        if (page_has_buffers(page)) {
            struct buffer_head *head = page_buffers(page);
            struct buffer_head *bh = head;
            do {
                set_buffer_dirty(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        newly_dirty = !TestSetPageDirty(page);
    }
    if (newly_dirty)
        __set_page_dirty(page, mapping, 1);
    return newly_dirty;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// Dirties one buffer and then its page, so writeback finds the page while the other buffers stay
// clean and are not written. The buffer should be uptodate: writing it otherwise would put
// undefined bytes on the disk.
void mark_buffer_dirty(struct buffer_head *bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    trace_block_dirty_buffer(bh);
    // The common already-dirty case takes no atomic write.
    if (buffer_dirty(bh)) {
        // Orders the caller's changes to the data before the second test. If the buffer is still
        // dirty then, whoever clears the flag does so later and writes the new bytes.
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    if (!test_set_buffer_dirty(bh)) {
        struct page *page = bh->b_page;
        // Whoever turns the page from clean to dirty does the accounting and tagging, so they
        // happen once per change.
        if (!TestSetPageDirty(page)) {
            struct address_space *mapping = page_mapping(page);
            if (mapping)
                __set_page_dirty(page, mapping, 0);
        }
    }
}
EXPORT_SYMBOL(mark_buffer_dirty);

// ---------------------------------------------------------------------------
// Associated buffers

static void __remove_assoc_queue(struct buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    // The error is handed to the mapping now, because the link to it is cut on the next line and a
    // later sync could not find it any more.
    if (buffer_write_io_error(bh) && bh->b_assoc_map)
        set_bit(AS_EIO, &bh->b_assoc_map->flags);
    bh->b_assoc_map = nullptr;
}

int inode_has_buffers(struct inode *inode)
{
    return !list_empty(&inode->i_data.private_list);
}

static inline struct buffer_head *BH_ENTRY(struct list_head *list)
{
    return list_entry(list, struct buffer_head, b_assoc_buffers);
}

// Waits for the locked buffers still on the list, newest last.
static int osync_buffers_list(spinlock_t *lock, struct list_head *list)
{
    int err = 0;
    spin_lock(lock);
repeat:
    for (struct list_head *p = list->prev; p != list; p = p->prev) {
        struct buffer_head *bh = BH_ENTRY(p);
        if (buffer_locked(bh)) {
            // Keeps the buffer alive while the lock is dropped for the wait.
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err = -EIO;
            brelse(bh);
            spin_lock(lock);
            // The list may have changed while the lock was dropped, so p may no longer be on it.
            // The walk starts over and ends once a pass meets no locked buffer.
            goto repeat;
        }
    }
    spin_unlock(lock);
    return err;
}

// Works in two stages: buffers move from the inode's list to a private one with their writes
// started, then each is waited for. The last step waits for buffers that came back to the list
// meanwhile and are under I/O. lock is the private_lock of the device's mapping. An error does not
// stop the work; -EIO is returned at the end.
static int fsync_buffers_list(spinlock_t *lock, struct list_head *list)
{
    struct list_head tmp;
    struct blk_plug plug;
    int err = 0;

    INIT_LIST_HEAD(&tmp);
    blk_start_plug(&plug);

    spin_lock(lock);
    while (!list_empty(list)) {
        struct buffer_head *bh = BH_ENTRY(list->next);
        // Saved, since __remove_assoc_queue clears it and the buffer is about to be linked again.
        struct address_space *mapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        // Pairs with the lock-free test in mark_buffer_dirty_inode.
        smp_mb();
        // A clean, unlocked buffer has nothing to write or wait for and just leaves the list. A
        // clean but locked one may be under a write started elsewhere, which must be waited for
        // too.
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = mapping;
            if (buffer_dirty(bh)) {
                // write_dirty_buffer may sleep, so the spinlock is dropped; the reference holds
                // the buffer meanwhile.
                get_bh(bh);
                spin_unlock(lock);
                write_dirty_buffer(bh, WRITE_SYNC);
                brelse(bh);
                spin_lock(lock);
            }
        }
    }

    spin_unlock(lock);
    // Sends the gathered requests to the device, ahead of the waits below that depend on them. It
    // runs without the spinlock because it may sleep.
    blk_finish_plug(&plug);
    spin_lock(lock);

    while (!list_empty(&tmp)) {
        // list_add put new entries at the front, so the tail is the buffer submitted first, and
        // the waits follow the order of submission.
        struct buffer_head *bh = BH_ENTRY(tmp.prev);
        get_bh(bh);
        struct address_space *mapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        smp_mb();
        // Dirtied again since its write began: it returns to the inode's list for a later sync,
        // and this call waits just for the write already started.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &mapping->private_list);
            bh->b_assoc_map = mapping;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);
    int err2 = osync_buffers_list(lock, list);
    return err ? err : err2;
}

// private_data is the device mapping recorded by mark_buffer_dirty_inode, whose private_lock
// guards this inode's list. With nothing associated the result is 0.
int sync_mapping_buffers(struct address_space *mapping)
{
    struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
    if (buffer_mapping == nullptr || list_empty(&mapping->private_list))
        return 0;
    return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}
EXPORT_SYMBOL(sync_mapping_buffers);

// Ties a metadata buffer to an inode, so that sync_mapping_buffers writes it for that inode. An
// inode's buffers must come from a single device mapping, whose private_lock guards the whole
// list; a second one stops at the BUG_ON.
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    struct address_space *buffer_mapping = bh->b_page->mapping;

    mark_buffer_dirty(bh);
    if (!mapping->private_data)
        mapping->private_data = buffer_mapping;
    else
        BUG_ON(mapping->private_data != buffer_mapping);
    // Tested without the lock. The buffer is made dirty before this test, while fsync_buffers_list
    // clears b_assoc_map before it tests dirty, so at least one side notices the other and the
    // buffer is not missed.
    if (!bh->b_assoc_map) {
        spin_guard g(&buffer_mapping->private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
        bh->b_assoc_map = mapping;
    }
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

// Unlinks the buffers without writing them. Dirty ones stay dirty in the device's cache for
// ordinary writeback, but a sync of this inode no longer waits for them.
void invalidate_inode_buffers(struct inode *inode)
{
    if (!inode_has_buffers(inode))
        return;
    struct address_space *mapping = &inode->i_data;
    struct list_head *list = &mapping->private_list;
    struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
    spin_guard g(&buffer_mapping->private_lock);
    while (!list_empty(list))
        __remove_assoc_queue(BH_ENTRY(list->next));
}
EXPORT_SYMBOL(invalidate_inode_buffers);

// Returns 1 when the list ends up empty and 0 at the first dirty buffer. Clean buffers ahead of
// that one have been unlinked by then.
int remove_inode_buffers(struct inode *inode)
{
    int ret = 1;
    if (inode_has_buffers(inode)) {
        struct address_space *mapping = &inode->i_data;
        struct list_head *list = &mapping->private_list;
        struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
        spin_guard g(&buffer_mapping->private_lock);
        while (!list_empty(list)) {
            struct buffer_head *bh = BH_ENTRY(list->next);
            if (buffer_dirty(bh)) {
                ret = 0;
                break;
            }
            __remove_assoc_queue(bh);
        }
    }
    return ret;
}

// Drops the caller's reference together with the buffer's unwritten changes. A write already in
// flight is not stopped.
void __bforget(struct buffer_head *bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        struct address_space *buffer_mapping = bh->b_page->mapping;
        spin_guard g(&buffer_mapping->private_lock);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
    }
    __brelse(bh);
}
EXPORT_SYMBOL(__bforget);

// For a block just given to a file. The device's cache may still hold it from an earlier use as
// metadata, and a late write of that old buffer would overwrite the new file data.
void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
    struct buffer_head *old_bh =
        __find_get_block_slow(bdev, block, 1U << bdev->bd_inode->i_blkbits);
    if (old_bh) {
        // Clearing dirty first keeps a new write from starting; the wait then lets one already in
        // flight finish.
        clear_buffer_dirty(old_bh);
        wait_on_buffer(old_bh);
        clear_buffer_req(old_bh);
        __brelse(old_bh);
    }
}
EXPORT_SYMBOL(unmap_underlying_metadata);

// ---------------------------------------------------------------------------
// Freeing a page's buffers

static int drop_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    // The first pass changes nothing in the ring, so one busy buffer leaves it whole. Write errors
    // met on the way go to the mapping even then.
    do {
        if (buffer_write_io_error(bh) && page->mapping)
            set_bit(AS_EIO, &page->mapping->flags);
        if (buffer_busy(bh))
            return 0;
        bh = bh->b_this_page;
    } while (bh != head);

    do {
        struct buffer_head *next = bh->b_this_page;
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = next;
    } while (bh != head);
    *buffers_to_free = head;
    // Detaches the ring and drops the page reference that came with attaching it. The buffer heads
    // themselves are freed by the caller, after private_lock.
    ClearPagePrivate(page);
    set_page_private(page, 0);
    page_cache_release(page);
    return 1;
}

// Frees the whole ring or nothing: 0 means the page is under writeback or a buffer is busy, and
// the buffers stay. The page must be locked.
int try_to_free_buffers(struct page *page)
{
    struct address_space *const mapping = page->mapping;
    struct buffer_head *buffers_to_free = nullptr;
    int ret = 0;

    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    // A page already taken from its mapping has no private_lock to hold.
    if (mapping == nullptr) {
        ret = drop_buffers(page, &buffers_to_free);
    } else {
        spin_guard g(&mapping->private_lock);
        ret = drop_buffers(page, &buffers_to_free);
        // The buffers were clean, so the page is; under private_lock so
        // that __set_page_dirty_buffers cannot slip in between.
        if (ret)
            cancel_dirty_page(page, PAGE_SIZE);
    }
    if (buffers_to_free) {
        struct buffer_head *bh = buffers_to_free;
        do {
            struct buffer_head *next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}
EXPORT_SYMBOL(try_to_free_buffers);

// Taking the lock first waits for I/O in flight. Clean and unmapped, the buffer can then not be
// written to a block that may soon belong to another file. Its uptodate flag is left as it is.
static void discard_buffer(struct buffer_head *bh)
{
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    unlock_buffer(bh);
}

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    unsigned int stop = length + offset;
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    // The second test catches a length + offset that wrapped around.
    BUG_ON(stop > PAGE_SIZE || stop < length);

    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    unsigned int curr_off = 0;
    do {
        unsigned int next_off = curr_off + (unsigned)bh->b_size;
        struct buffer_head *next = bh->b_this_page;
        if (next_off > stop)
            break;
        // Buffers lying partly outside the range are kept. With 1024-byte buffers, offset 1500 and
        // length 2596, stop is 4096: the buffers at 2048 and 3072 go, the one at 1024 stays
        // because it starts before the offset.
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);

    // Best effort: if a buffer is still busy, the ring stays on the page with its buffers
    // discarded.
    if (offset == 0)
        try_to_release_page(page, 0);
}
EXPORT_SYMBOL(block_invalidatepage);

// Buffers can be under I/O or dirty without the page flags showing it, so the ring is read itself;
// a locked buffer counts as writeback. A page without buffers yields false for both.
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    if (PageWriteback(page))
        *writeback = true;
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    do {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}
EXPORT_SYMBOL(buffer_check_dirty_writeback);

// ---------------------------------------------------------------------------
// Page reads

void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        if (!quiet_error(bh))
            buffer_io_error(bh);
        SetPageError(page);
    }

    struct buffer_head *first = page_buffers(page);
    int page_uptodate = 1;
    spin_lock(&first->b_uptodate_lock);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    struct buffer_head *tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            page_uptodate = 0;
        // This buffer is still being read, so its completion will finish the page. The value of
        // page_uptodate gathered so far can be dropped, as the last completion goes round the
        // whole ring again.
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            spin_unlock(&first->b_uptodate_lock);
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    spin_unlock(&first->b_uptodate_lock);

    if (page_uptodate && !PageError(page))
        SetPageUptodate(page);
    // Tasks waiting for the page to be read sleep on its lock, so it is released after the
    // uptodate flag is settled.
    unlock_page(page);
}
EXPORT_SYMBOL(end_buffer_async_read);

static void mark_buffer_async_read(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_read;
    set_buffer_async_read(bh);
}

// Takes the page locked. It is unlocked here if no buffer needs reading, otherwise by the last
// buffer's completion, possibly before this returns. The result is 0 even if get_block fails; the
// error shows as PageError on a page not uptodate.
int block_read_full_page(struct page *page, get_block_t *get_block)
{
    struct inode *inode = page->mapping->host;
    struct buffer_head *arr[MAX_BUF_PER_PAGE];
    int nr = 0;
    int fully_mapped = 1;

    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned blocksize = (unsigned)head->b_size;
    unsigned bbits = (unsigned)blksize_bits(blocksize);
    sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - bbits);
    // Rounded up to whole blocks: size 5000 in 1024-byte blocks gives 5, so blocks 0 to 4 are
    // looked up and later ones are zeroed without asking get_block.
    sector_t lblock = (sector_t)((i_size_read(inode) + blocksize - 1) >> bbits);
    struct buffer_head *bh = head;
    unsigned i = 0;

    do {
        // In this do loop continue goes to the condition below, which still advances i, iblock and
        // bh.
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = 0;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(inode, iblock, bh, 0);
                if (err)
                    SetPageError(page);
            }
            if (!buffer_mapped(bh)) {
                // A hole, a block past the end or one whose lookup failed. Zeroes keep old memory
                // contents from showing; after an error the buffer is not marked uptodate, and so
                // neither is the page.
                zero_user(page, i * blocksize, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // get_block may have read the data itself.
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);

    if (fully_mapped)
        SetPageMappedToDisk(page);

    if (!nr) {
        if (!PageError(page))
            SetPageUptodate(page);
        unlock_page(page);
        return 0;
    }

    // Every buffer is locked before the first goes out, so the page
    // cannot complete early.
    for (i = 0; i < (unsigned)nr; i++) {
        bh = arr[i];
        lock_buffer(bh);
        mark_buffer_async_read(bh);
    }
    for (i = 0; i < (unsigned)nr; i++) {
        bh = arr[i];
        // Another task may have read the buffer before its lock was won here. It still goes
        // through the completion, which unlocks it and finishes the page if it is the last.
        if (buffer_uptodate(bh))
            end_buffer_async_read(bh, 1);
        else
            submit_bh(READ, bh);
    }
    return 0;
}
EXPORT_SYMBOL(block_read_full_page);

// Tells whether the bytes a reader wants are uptodate although the page as a whole may not be,
// which can spare it a read.
int block_is_partially_uptodate(struct page *page, read_descriptor_t *desc, unsigned long from)
{
    if (!page_has_buffers(page))
        return 0;
    struct buffer_head *head = page_buffers(page);
    unsigned blocksize = (unsigned)head->b_size;
    unsigned to = (unsigned)min_t(unsigned long, PAGE_SIZE - from, desc->count);
    to = (unsigned)from + to;
    // A range touching both the first and the last block gets 0 without a walk. With one buffer
    // per page that is the case for a read of any length above zero.
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;

    struct buffer_head *bh = head;
    unsigned block_start = 0;
    int ret = 1;
    // Example with 1024-byte blocks: from 1000 and a count of 2000 give to 3000, so blocks 0, 1
    // and 2 are tested and block 3 does not matter.
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh)) {
                ret = 0;
                break;
            }
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return ret;
}
EXPORT_SYMBOL(block_is_partially_uptodate);

// ---------------------------------------------------------------------------
// Page writes

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        if (!quiet_error(bh)) {
            buffer_io_error(bh);
            lost_page_write(bh);
        }
        // The mapping's flag lets a later sync report the error. A page that a truncate has
        // detached has no mapping to tell.
        if (page->mapping)
            set_bit(AS_EIO, &page->mapping->flags);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(page);
    }

    struct buffer_head *first = page_buffers(page);
    spin_lock(&first->b_uptodate_lock);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    struct buffer_head *tmp = bh->b_this_page;
    // Starts at the next buffer, as this one's flag has just been cleared. A buffer still in
    // flight leaves the end of writeback to its own completion.
    while (tmp != bh) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            spin_unlock(&first->b_uptodate_lock);
            return;
        }
        tmp = tmp->b_this_page;
    }
    spin_unlock(&first->b_uptodate_lock);
    end_page_writeback(page);
}
EXPORT_SYMBOL(end_buffer_async_write);

static void mark_buffer_async_write_endio(struct buffer_head *bh, bh_end_io_t *handler)
{
    bh->b_end_io = handler;
    set_buffer_async_write(bh);
}

// The buffer must be locked already: end_buffer_async_write insists that a buffer with this flag
// is locked.
void mark_buffer_async_write(struct buffer_head *bh)
{
    mark_buffer_async_write_endio(bh, end_buffer_async_write);
}
EXPORT_SYMBOL(mark_buffer_async_write);

// Writes the page's dirty buffers in three passes: map, claim, submit. Mapping is finished first,
// so a get_block failure is known before any write has gone out. The page comes in locked and
// leaves unlocked, with writeback set until the last completion ends it.
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
                            struct writeback_control *wbc, bh_end_io_t *handler)
{
    int err;
    int nr_underway = 0;
    int write_op = (wbc->sync_mode == WB_SYNC_ALL) ? WRITE_SYNC : WRITE;

    struct buffer_head *head =
        create_page_buffers(page, inode, (1U << BH_Dirty) | (1U << BH_Uptodate));
    struct buffer_head *bh = head;
    unsigned blocksize = (unsigned)bh->b_size;
    unsigned bbits = (unsigned)blksize_bits(blocksize);
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);
    loff_t isize = i_size_read(inode);
    // With isize - 1, an end that falls on a block border does not count the next block as part of
    // the file: 4096 bytes in 1024-byte blocks give 3.
    sector_t last_block = (sector_t)((isize - 1) >> bbits);

    // Pass one: clean what lies past the end of file, map dirty buffers.
    do {
        if (block > last_block) {
            // The caller zeroed the page beyond the end of file.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            // Allocates only for dirty buffers that have no block yet or whose allocation was
            // delayed. A clean hole stays a hole.
            err = get_block(inode, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);

    // Pass two: lock and claim the dirty mapped buffers.
    do {
        if (!buffer_mapped(bh))
            continue;
        // Writeback for data integrity must wait, or a dirty buffer could be left out. Background
        // writeback passes over a busy buffer and marks the page dirty again for a later round.
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            redirty_page_for_writepage(wbc, page);
            continue;
        }
        // A claimed buffer stays locked until its completion. Data changed from now on sets dirty
        // anew and is left for the next writeback.
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write_endio(bh, handler);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);

    BUG_ON(PageWriteback(page));
    // Set before the first submission, since a fast completion could otherwise end a writeback
    // that had not begun.
    test_set_page_writeback(page);

    // Pass three: submit. A completion may run at once, so the next
    // buffer is read before this one goes.
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(page);

    err = 0;
done:
    // Nothing was submitted, so no completion will come to end the writeback.
    if (nr_underway == 0)
        end_page_writeback(page);
    return err;

recover:
    // Write what is mapped; the rest stays unwritten and the error is
    // recorded on the page and the mapping.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write_endio(bh, handler);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    SetPageError(page);
    BUG_ON(PageWriteback(page));
    mapping_set_error(page->mapping, err);
    test_set_page_writeback(page);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(page);
    goto done;
}
EXPORT_SYMBOL(__block_write_full_page);

int block_write_full_page_endio(struct page *page, get_block_t *get_block,
                                struct writeback_control *wbc, bh_end_io_t *handler)
{
    struct inode *const inode = page->mapping->host;
    loff_t i_size = i_size_read(inode);
    // In 64 bits: a size from a disk may lie past what a page index
    // holds (a device of 16 TiB or more), and cut to one it would drop
    // pages inside the file unwritten.
    const loff_t end_index = i_size >> PAGE_SHIFT;

    if ((loff_t)page->index < end_index)
        return __block_write_full_page(inode, page, get_block, wbc, handler);

    // Example with 4096-byte pages: size 5000 gives end_index 1 and offset 904, so page 0 is
    // written as it is, page 1 is zeroed from 904 on, and page 2 is dropped. For size 4096 the
    // offset is 0 and page 1 is dropped as well.
    unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
    // Wholly past the end (a truncate in progress): drop it.
    if ((loff_t)page->index >= end_index + 1 || !offset) {
        do_invalidatepage(page, 0, PAGE_SIZE);
        unlock_page(page);
        return 0;
    }
    // Straddles the end: the tail may be mapped into user space, zero it.
    zero_user_segments(page, offset, PAGE_SIZE, 0, 0);
    return __block_write_full_page(inode, page, get_block, wbc, handler);
}
EXPORT_SYMBOL(block_write_full_page_endio);

int block_write_full_page(struct page *page, get_block_t *get_block,
                          struct writeback_control *wbc)
{
    return block_write_full_page_endio(page, get_block, wbc, end_buffer_async_write);
}
EXPORT_SYMBOL(block_write_full_page);

// ---------------------------------------------------------------------------
// The write path: preparing and committing

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + (unsigned)bh->b_size;
        // A block flagged new has been allocated, but the disk still holds whatever was there
        // before. Unless it is filled or zeroed and written, those old bytes could be read as file
        // data.
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(page)) {
                // Clipped to the range: from 1000 to 3000 with 1024-byte blocks zeroes 1000 to
                // 1023 in block 0 and 2048 to 2999 in block 2. The parts of a new block outside
                // the range were zeroed by __block_write_begin.
                unsigned start = max(from, block_start);
                unsigned size = min(to, block_end) - start;
                zero_user(page, start, size);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}
EXPORT_SYMBOL(page_zero_new_buffers);

// Prepares the page for a copy into [from, to): allocates missing blocks and reads in those the
// copy covers only in part, so that the rest of such a block is right when it is written back. The
// page must be locked and stays so. On failure, new blocks in the range are zeroed.
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    struct inode *inode = page->mapping->host;
    int err = 0;
    // Two are enough: only the first and the last block of the range can be partly covered.
    struct buffer_head *wait[2], **wait_bh = wait;

    BUG_ON(!PageLocked(page));
    BUG_ON(from > PAGE_SIZE);
    BUG_ON(to > PAGE_SIZE);
    BUG_ON(from > to);

    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned blocksize = (unsigned)head->b_size;
    unsigned bbits = (unsigned)blksize_bits(blocksize);
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);

    struct buffer_head *bh = head;
    unsigned block_start = 0, block_end;
    // The test on block_start lets the first turn through while bh is still head; back at head,
    // block_start is the page size and the loop ends. A continue still runs the three steps.
    for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
        block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(page) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh))
            clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                break;
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
                if (PageUptodate(page)) {
                    // The page already holds the right bytes for this block, so nothing is zeroed,
                    // but the buffer must be dirty or the new block would keep its old disk
                    // contents.
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    continue;
                }
                // What the copy will not cover is zeroed, not read, as the new block's old
                // contents mean nothing. With from 1000, to 1500 and 1024-byte blocks, block 0 has
                // bytes 0 to 999 zeroed and block 1 has 1500 to 2047.
                if (block_end > to || block_start < from)
                    zero_user_segments(page, to, block_end, block_start, from);
                continue;
            }
        }
        if (PageUptodate(page)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        // A block the copy overwrites entirely needs no read; delayed and unwritten blocks have no
        // valid data on the disk to fetch.
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(READ, 1, &bh);
            *wait_bh++ = bh;
        }
    }
    // Wait for the partial blocks' reads.
    while (wait_bh > wait) {
        // Also reached after a get_block failure, so no read started here is left running into the
        // page.
        wait_on_buffer(*--wait_bh);
        if (!buffer_uptodate(*wait_bh))
            err = -EIO;
    }
    if (unlikely(err))
        page_zero_new_buffers(page, from, to);
    return err;
}
EXPORT_SYMBOL(__block_write_begin);

static int __block_commit_write(struct inode *inode, struct page *page, unsigned from,
                                unsigned to)
{
    int partial = 0;
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    unsigned blocksize = (unsigned)bh->b_size;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            // One block outside the range that is not uptodate is enough to keep the page from
            // being marked so.
            if (!buffer_uptodate(bh))
                partial = 1;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);

    // A partial write that completed the page spares a later read.
    if (!partial)
        SetPageUptodate(page);
    return 0;
}

// On success *pagep is the page, locked and referenced, as generic_write_end expects it. If
// preparing fails it is released and *pagep is null; if no page can be had, *pagep is left
// untouched.
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, get_block_t *get_block)
{
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    int status = __block_write_begin(page, pos, len, get_block);
    if (unlikely(status)) {
        unlock_page(page);
        page_cache_release(page);
        page = nullptr;
    }
    *pagep = page;
    return status;
}
EXPORT_SYMBOL(block_write_begin);

// The result may be smaller than copied, even 0, and the caller must go by it. The page stays
// locked and referenced.
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                    unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));

    if (unlikely(copied < len)) {
        // A short copy into a page that is not up to date commits
        // nothing: the caller redoes the whole write.
        if (!PageUptodate(page))
            copied = 0;
        // New blocks in the part that received no data are zeroed, so the old contents of the disk
        // do not show up in the file.
        page_zero_new_buffers(page, start + copied, start + len);
    }
    __block_commit_write(inode, page, start, start + copied);
    return (int)copied;
}
EXPORT_SYMBOL(block_write_end);

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                      unsigned len, unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    int i_size_changed = 0;

    copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
    // The caller holds i_mutex; the size goes in while the page is locked.
    if (pos + copied > inode->i_size) {
        // Once the page is unlocked writeback may take it, and with the old size it would zero or
        // drop the bytes just written.
        i_size_write(inode, pos + copied);
        i_size_changed = 1;
    }
    unlock_page(page);
    page_cache_release(page);
    // Done after the page is unlocked: marking the inode can start a journal transaction, which
    // must not come to depend on the page lock.
    if (i_size_changed)
        mark_inode_dirty(inode);
    return (int)copied;
}
EXPORT_SYMBOL(generic_write_end);

// Leaves the file size alone, unlike generic_write_end; a caller extending the file must set it.
int block_commit_write(struct page *page, unsigned from, unsigned to)
{
    struct inode *inode = page->mapping->host;
    __block_commit_write(inode, page, from, to);
    return 0;
}
EXPORT_SYMBOL(block_commit_write);

// Allocates the blocks of a page about to be written through a memory mapping, so that an error
// such as a full disk shows at the fault instead of at writeback. Returns 0 with the page still
// locked, or an error with it unlocked.
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf,
                         get_block_t get_block)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    int ret;

    lock_page(page);
    loff_t size = i_size_read(inode);
    // A truncate may have removed the page or cut the file while this task waited for the page
    // lock.
    if (page->mapping != inode->i_mapping || page_offset(page) > size) {
        ret = -EFAULT;
        goto out_unlock;
    }
    {
        // Example with 4096-byte pages: for page 1, size 5000 gives an end of 904 and size 8192
        // gives 4096.
        unsigned end;
        // The page holding the last byte ends there; a size that fills
        // that page whole must not make it an empty range, whose blocks
        // would be left unprepared until writeback.
        if (((size - 1) >> PAGE_SHIFT) == (loff_t)page->index)
            end = (unsigned)((size - 1) & ~PAGE_MASK) + 1;
        else
            end = PAGE_SIZE;
        ret = __block_write_begin(page, 0, end, get_block);
        if (!ret)
            ret = block_commit_write(page, 0, end);
        if (unlikely(ret < 0))
            goto out_unlock;
    }
    set_page_dirty(page);
    // Some devices checksum the data they are writing, so the page must not change until such a
    // writeback is over.
    wait_for_stable_page(page);
    return 0;
out_unlock:
    unlock_page(page);
    return ret;
}
EXPORT_SYMBOL(__block_page_mkwrite);

// Between the two pagefault calls the file system cannot be frozen, so blocks are not allocated on
// a frozen one. The error number is turned into a fault code at the end.
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf,
                       get_block_t get_block)
{
    struct super_block *sb = file_inode(vma->vm_file)->i_sb;
    sb_start_pagefault(sb);
    file_update_time(vma->vm_file);
    int ret = __block_page_mkwrite(vma, vmf, get_block);
    sb_end_pagefault(sb);
    return block_page_mkwrite_return(ret);
}
EXPORT_SYMBOL(block_page_mkwrite);

// Zeroes from the new end of file to the end of its block, so the cut-off bytes do not reappear if
// the file grows again. An end on a block border needs nothing.
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
    pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
    unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
    struct inode *inode = mapping->host;
    unsigned blocksize = 1U << inode->i_blkbits;
    unsigned length = offset & (blocksize - 1);
    int err = 0;

    if (!length)
        return 0;
    // Example: from 5000 with 1024-byte blocks has offset 904 in its page and in its block, which
    // leaves 120 bytes to zero.
    length = blocksize - length;
    sector_t iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);

    struct page *page = grab_cache_page(mapping, index);
    if (!page)
        return -ENOMEM;

    if (!page_has_buffers(page))
        create_empty_buffers(page, blocksize, 0);

    struct buffer_head *bh = page_buffers(page);
    unsigned pos = blocksize;
    // Steps to the buffer that holds offset: for 2500 and 1024-byte blocks it passes 1024 and 2048
    // and stops at the third buffer with pos 3072.
    while (offset >= pos) {
        bh = bh->b_this_page;
        iblock++;
        pos += blocksize;
    }
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        if (err)
            goto unlock;
        // A hole stays a hole.
        if (!buffer_mapped(bh))
            goto unlock;
    }
    if (PageUptodate(page))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        // The whole block is written back, so the part being kept must be read first. The error is
        // set ahead for the jump below and reset once the data is there.
        err = -EIO;
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            goto unlock;
    }
    zero_user(page, offset, length);
    mark_buffer_dirty(bh);
    err = 0;
unlock:
    unlock_page(page);
    page_cache_release(page);
    return err;
}
EXPORT_SYMBOL(block_truncate_page);

// ---------------------------------------------------------------------------
// The obsolete bdflush call, CPU hot-unplug and start-up

long sys_bdflush(int func, long data)
{
    static int msg_count;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // At most five rounds of warnings are printed, so repeated calls do not flood the log.
    if (msg_count < 5) {
        msg_count++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n",
               current->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    // do_exit does not return, so a caller with func 1 ends here. For other values the call does
    // nothing and reports success.
    if (func == 1)
        do_exit(0);
    return 0;
}
long SyS_bdflush(int func, long data) __attribute__((alias("sys_bdflush")));

// Runs on a live CPU once the other is gone, so nobody else uses those slots and they can be
// emptied from here directly.
static void buffer_cpu_dead(int cpu)
{
    struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        brelse(b->bhs[i]);
        b->bhs[i] = nullptr;
    }
    // recalc_bh_state sums over online CPUs only, so a dead CPU's balance must move to this one or
    // the total would be wrong from then on.
    this_cpu_add(bh_accounting.nr, per_cpu(bh_accounting, cpu).nr);
    per_cpu(bh_accounting, cpu).nr = 0;
}

static int buffer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
        buffer_cpu_dead((int)(long)hcpu);
    return NOTIFY_OK;
}

void __init buffer_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so bh_cachep needs no null check.
    bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
    // Buffer heads that would fill 10% of the memory usable for buffers.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    // The page budget times the buffer heads that fit in a page. If one took 128 bytes, 100000
    // pages of 4096 bytes would allow 3200000.
    max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
    hotcpu_notifier(buffer_cpu_notify, 0);
}

} // extern "C"
