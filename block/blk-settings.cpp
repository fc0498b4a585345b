// Setting a queue's limits and DMA constraints; the limits themselves are in
// blk-limits.cpp.
#include <tovra/blk_limits.h>
#include <tovra/blkdev.h>
#include <tovra/bounce.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/memblock.h>

// Fills in a request queue's callbacks, limits and DMA constraints on behalf of its driver.
// blk_settings_init records the memory bounds that blk_queue_bounce_limit later compares with.
// blk_queue_make_request puts a queue into its default state, and the other setters adjust it from
// there, so they are called after it. Some setters raise a low value to a minimum, and the block
// size setters pull related sizes up with them. The stacking functions combine a lower device's
// limits into those of the device above.
unsigned long blk_max_low_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);
unsigned long blk_max_pfn;

// Until this initcall has run both bounds are zero, and the test in blk_queue_bounce_limit could
// not select DMA memory for any address.
extern "C" int __init blk_settings_init(void)
{
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);

// ---- Setters of a queue -----------------------------------------------------------

// The setters that only store the driver's value (name, type, field, export).
#define BLK_STORE_SETTERS(X)                                                            \
    X(blk_queue_prep_rq, prep_rq_fn *, prep_rq_fn, EXPORT_SYMBOL) \
    X(blk_queue_unprep_rq, unprep_rq_fn *, unprep_rq_fn, EXPORT_SYMBOL) \
    X(blk_queue_merge_bvec, merge_bvec_fn *, merge_bvec_fn, EXPORT_SYMBOL) \
    X(blk_queue_softirq_done, softirq_done_fn *, softirq_done_fn, EXPORT_SYMBOL) \
    X(blk_queue_rq_timeout, unsigned int, rq_timeout, EXPORT_SYMBOL_GPL) \
    X(blk_queue_rq_timed_out, rq_timed_out_fn *, rq_timed_out_fn, EXPORT_SYMBOL_GPL) \
    X(blk_queue_lld_busy, lld_busy_fn *, lld_busy_fn, EXPORT_SYMBOL_GPL) \
    X(blk_queue_max_discard_sectors, unsigned int, limits.max_discard_sectors, EXPORT_SYMBOL) \
    X(blk_queue_max_write_same_sectors, unsigned int, limits.max_write_same_sectors, EXPORT_SYMBOL) \
    X(blk_queue_dma_alignment, int, dma_alignment, EXPORT_SYMBOL) \
    X(blk_queue_dma_pad, unsigned int, dma_pad_mask, EXPORT_SYMBOL)

// The field is pasted after "q->", so it may be a nested path such as limits.max_discard_sectors.
// The value is stored unchecked and replaces the old one, even a stricter one.
#define BLK_STORE_SETTER(name, type, field, export)                                     \
    extern "C" void name(struct request_queue *q, type value)                          \
    {                                                                                   \
        q->field = value;                                                               \
    }                                                                                   \
    export(name);
BLK_STORE_SETTERS(BLK_STORE_SETTER)
#undef BLK_STORE_SETTER

extern "C" void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
    // Set before the congestion thresholds, which are worked out from this count.
    q->nr_requests = BLKDEV_MAX_RQ;
    q->make_request_fn = mfn;
    // The value is a mask: 511 asks for buffers aligned to 512 bytes. A driver that needs more
    // raises it afterwards with blk_queue_update_dma_alignment.
    blk_queue_dma_alignment(q, 511);
    blk_queue_congestion_threshold(q);
    q->nr_batching = BLK_BATCH_REQ;
    // Resets the limits as a whole, so the bounce limit follows it, and a driver's own limits must
    // be set after this function returns.
    blk_set_default_limits(&q->limits);
    // Pages in high memory are bounced unless the driver says otherwise.
    blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}
EXPORT_SYMBOL(blk_queue_make_request);

extern "C" void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
    // The highest address the device reaches becomes a page frame number. With 4 KiB pages,
    // 0xffffffff gives frame 0xfffff.
    unsigned long b_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
    int dma = 0;

    // Starts again from the plain mask, so a later call with a higher limit drops the GFP_DMA an
    // earlier call had added.
    q->bounce_gfp = GFP_NOIO;
    // Below the low-memory limit the device needs ISA-DMA memory.
    if (b_pfn < blk_max_low_pfn)
        dma = 1;
    q->limits.bounce_pfn = b_pfn;
    if (dma) {
        // A failure here is retried by the first bounce that needs the pool.
        (void)init_emergency_isa_pool();
        q->bounce_gfp = GFP_NOIO | GFP_DMA;
    }
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

extern "C" void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}
EXPORT_SYMBOL(blk_queue_max_hw_sectors);

namespace {

// A value below what any device takes is raised to it, with a note.
template <typename T> T at_least(T value, T minimum, const char *fn)
{
    // A max_segments of 0 becomes 1, for example, while a value equal to the minimum passes
    // without a note.
    if (value < minimum) {
        value = minimum;
        printk(KERN_INFO "%s: set to minimum %d\n", fn, (int)value);
    }
    return value;
}

} // namespace

extern "C" void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
    q->limits.max_segments = at_least(max_segments, (unsigned short)1, __func__);
}
EXPORT_SYMBOL(blk_queue_max_segments);

extern "C" void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    q->limits.max_segment_size = at_least(max_size, (unsigned int)PAGE_SIZE, __func__);
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

// Keeps logical <= physical <= io_min by raising the larger two when needed. With all three at
// 512, a size of 4096 moves all to 4096; going back to 512 lowers only the logical size.
extern "C" void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

extern "C" void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
    q->limits.physical_block_size = size;
    // A physical block cannot be smaller than a logical one: asking for 512 on a queue with
    // 4096-byte logical blocks stores 4096.
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

extern "C" void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
    // The mask keeps the remainder within one physical block, which works for powers of two:
    // offset 7168 with 4096-byte blocks gives 3072. The physical block size must therefore be set
    // first.
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

extern "C" void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
    blk_limits_io_min(&q->limits, min);
}
EXPORT_SYMBOL(blk_queue_io_min);

extern "C" void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
    blk_limits_io_opt(&q->limits, opt);
}
EXPORT_SYMBOL(blk_queue_io_opt);

extern "C" void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
    blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);

extern "C" int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
    struct request_queue *bq = bdev->bd_disk->queue;
    // start is relative to bdev, but the queue's limits describe the whole disk. For a partition
    // beginning at sector 2048, a start of 8 becomes 2056.
    if (bdev->bd_part)
        start += bdev->bd_part->start_sect;
    return blk_stack_limits(t, &bq->limits, start);
}
EXPORT_SYMBOL(bdev_stack_limits);

extern "C" void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
    struct request_queue *t = disk->queue;
    // offset is in bytes and the stacking works in 512-byte sectors, so 4096 becomes 8. A negative
    // result is only logged; the caller is not told.
    if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
        char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
        disk_name(disk, 0, top);
        bdevname(bdev, bottom);
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
    }
}
EXPORT_SYMBOL(disk_stack_limits);

extern "C" void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
    // Only ever raises the mask, so several layers can each state their need: after 3, a request
    // for 1 leaves 3. blk_queue_dma_pad overwrites it instead.
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_pad);

extern "C" int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed,
                                   void *buf, unsigned int size)
{
    // With fewer than two segments, none would be left for data. Each successful call takes one
    // more segment, and a later blk_queue_max_segments overwrites the reduced count, so that limit
    // is set before this call.
    if (q->limits.max_segments < 2)
        return -EINVAL;
    // One segment stays free for the drain buffer.
    blk_queue_max_segments(q, q->limits.max_segments - 1);
    q->dma_drain_needed = dma_drain_needed;
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}
EXPORT_SYMBOL_GPL(blk_queue_dma_drain);

extern "C" void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    // A boundary inside a page would split even a single full page, so the smallest mask accepted
    // covers one page: 4095 with 4 KiB pages.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

extern "C" void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
    // The casts keep both comparisons signed; against an unsigned value a negative mask would turn
    // into a huge one.
    BUG_ON(mask > (int)PAGE_SIZE);
    if (mask > (int)q->dma_alignment)
        q->dma_alignment = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_alignment);

extern "C" void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
    WARN_ON_ONCE(flush & ~(REQ_FLUSH | REQ_FUA));
    // FUA alone means nothing: data reaches the medium only after a flush.
    if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
        flush &= ~REQ_FUA;
    // Any bit other than the two known ones has only drawn a warning above and is dropped here.
    q->flush_flags = flush & (REQ_FLUSH | REQ_FUA);
}
EXPORT_SYMBOL_GPL(blk_queue_flush);

extern "C" void blk_queue_flush_queueable(struct request_queue *q, bool queueable)
{
    // Stored inverted, so a queue whose field is zero counts as able to queue flushes.
    q->flush_not_queueable = !queueable;
}
EXPORT_SYMBOL_GPL(blk_queue_flush_queueable);
