// Range helpers: discard, write-same and zero a range of sectors by
// submitting batches of bios and waiting for all of them.
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/genhd.h>
#include <tovra/fs_blockdev.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include "blk.h"

namespace {

// On the submitter's stack: one count for the submitter plus one per bio
// in flight; BIO_UPTODATE stays set while every bio succeeded.
struct bio_batch {
    atomic_t done;
    unsigned long flags;
    struct completion *wait;
};

extern "C" void bio_batch_end_io(struct bio *bio, int err)
{
    struct bio_batch *bb = (struct bio_batch *)bio->bi_private;

    // A device that cannot discard one piece does not fail the batch. A
    // write-same refused so (the device dropped it meanwhile) wrote nothing:
    // a failure, so that zeroing falls back to writing zeros.
    if (err && (err != -EOPNOTSUPP || !(bio->bi_rw & REQ_DISCARD)))
        clear_bit(BIO_UPTODATE, &bb->flags);
    if (atomic_dec_and_test(&bb->done))
        complete(bb->wait);
    bio_put(bio);
}

inline struct page *zero_page() { return pfn_to_page(zero_pfn); }

// Drops the submitter's count and waits for the bios still in flight.
void bio_batch_wait(struct bio_batch *bb)
{
    if (!atomic_dec_and_test(&bb->done))
        wait_for_completion_io(bb->wait);
}

} // namespace

extern "C" {

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                         gfp_t gfp_mask, unsigned long flags)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    struct request_queue *q = bdev_get_queue(bdev);
    int type = REQ_WRITE | REQ_DISCARD;
    unsigned int max_discard_sectors, granularity;
    int alignment;
    struct bio_batch bb;
    struct bio *bio;
    int ret = 0;
    struct blk_plug plug;

    if (!q)
        return -ENXIO;
    if (!blk_queue_discard(q))
        return -EOPNOTSUPP;

    granularity = max(q->limits.discard_granularity >> 9, 1U);
    alignment = (int)((bdev_discard_alignment(bdev) >> 9) % granularity);

    // Whole granules only, so that each piece can end on one.
    max_discard_sectors = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    max_discard_sectors -= max_discard_sectors % granularity;
    if (unlikely(!max_discard_sectors))
        return -EOPNOTSUPP;

    if (flags & BLKDEV_DISCARD_SECURE) {
        if (!blk_queue_secdiscard(q))
            return -EOPNOTSUPP;
        type |= REQ_SECURE;
    }

    atomic_set(&bb.done, 1);
    bb.flags = 1UL << BIO_UPTODATE;
    bb.wait = &wait;

    blk_start_plug(&plug);
    while (nr_sects) {
        unsigned int req_sects;
        sector_t end_sect;

        bio = bio_alloc(gfp_mask, 1);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }

        req_sects = (unsigned int)min_t(sector_t, nr_sects, max_discard_sectors);

        // A piece that does not finish the range ends on a granule
        // boundary, so that the next one starts on it.
        end_sect = sector + req_sects;
        u32 rem;
        div_u64_rem(end_sect, granularity, &rem);
        if (req_sects < nr_sects && rem != (u32)alignment) {
            end_sect = div_u64(end_sect - alignment, granularity) * granularity + alignment;
            req_sects = (unsigned int)(end_sect - sector);
        }

        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_bdev = bdev;
        bio->bi_private = &bb;

        bio->bi_iter.bi_size = req_sects << 9;
        nr_sects -= req_sects;
        sector = end_sect;

        atomic_inc(&bb.done);
        submit_bio(type, bio);

        // A long range should not hold the CPU.
        cond_resched();
    }
    blk_finish_plug(&plug);

    bio_batch_wait(&bb);

    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}
EXPORT_SYMBOL(blkdev_issue_discard);

int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                            gfp_t gfp_mask, struct page *page)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned int max_write_same_sectors;
    struct bio_batch bb;
    struct bio *bio;
    int ret = 0;

    if (!q)
        return -ENXIO;

    max_write_same_sectors = q->limits.max_write_same_sectors;
    if (max_write_same_sectors == 0)
        return -EOPNOTSUPP;
    // A device may allow more than a bio's 32-bit byte count holds: a
    // wrapped size would write nothing yet succeed. Whole blocks only.
    if (max_write_same_sectors > UINT_MAX >> 9) {
        unsigned int block = max(bdev_logical_block_size(bdev) >> 9, 1U);
        max_write_same_sectors = (UINT_MAX >> 9) / block * block;
    }

    atomic_set(&bb.done, 1);
    bb.flags = 1UL << BIO_UPTODATE;
    bb.wait = &wait;

    while (nr_sects) {
        bio = bio_alloc(gfp_mask, 1);
        if (!bio) {
            ret = -ENOMEM;
            break;
        }

        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_bdev = bdev;
        bio->bi_private = &bb;
        bio->bi_vcnt = 1;
        bio->bi_io_vec->bv_page = page;
        bio->bi_io_vec->bv_offset = 0;
        bio->bi_io_vec->bv_len = bdev_logical_block_size(bdev);

        if (nr_sects > max_write_same_sectors) {
            bio->bi_iter.bi_size = max_write_same_sectors << 9;
            nr_sects -= max_write_same_sectors;
            sector += max_write_same_sectors;
        } else {
            bio->bi_iter.bi_size = (unsigned int)(nr_sects << 9);
            nr_sects = 0;
        }

        atomic_inc(&bb.done);
        submit_bio(REQ_WRITE | REQ_WRITE_SAME, bio);
    }

    bio_batch_wait(&bb);

    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -ENOTSUPP;
    return ret;
}
EXPORT_SYMBOL(blkdev_issue_write_same);

static int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                                  gfp_t gfp_mask)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    struct bio_batch bb;
    struct bio *bio;
    int ret = 0;
    unsigned int sz;

    atomic_set(&bb.done, 1);
    bb.flags = 1UL << BIO_UPTODATE;
    bb.wait = &wait;

    while (nr_sects != 0) {
        bio = bio_alloc(gfp_mask, (unsigned int)min_t(sector_t, nr_sects, BIO_MAX_PAGES));
        if (!bio) {
            ret = -ENOMEM;
            break;
        }

        bio->bi_iter.bi_sector = sector;
        bio->bi_bdev = bdev;
        bio->bi_end_io = bio_batch_end_io;
        bio->bi_private = &bb;

        while (nr_sects != 0) {
            sz = (unsigned int)min_t(sector_t, PAGE_SIZE >> 9, nr_sects);
            ret = bio_add_page(bio, zero_page(), sz << 9, 0);
            nr_sects -= ret >> 9;
            sector += ret >> 9;
            if (ret < (int)(sz << 9))
                break;
        }
        ret = 0;
        // A device that takes not even one page: give up rather than spin.
        if (!bio->bi_iter.bi_size) {
            bio_put(bio);
            ret = -EIO;
            break;
        }
        atomic_inc(&bb.done);
        submit_bio(WRITE, bio);
    }

    bio_batch_wait(&bb);

    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                         gfp_t gfp_mask)
{
    if (bdev_write_same(bdev)) {
        char bdn[BDEVNAME_SIZE];

        if (!blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page()))
            return 0;

        bdevname(bdev, bdn);
        printk(KERN_ERR "%s: WRITE SAME failed. Manually zeroing.\n", bdn);
    }
    return __blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask);
}
EXPORT_SYMBOL(blkdev_issue_zeroout);

} // extern "C"
