// The test disk's SCSI commands on pass-through requests: the decoded
// command moves its bytes between the request's pages and the medium.
#include "testblk_scsi.h"
#include <uapi/tovra/scsi.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

namespace {

// Walks the request's data pages for the first len bytes; step(bvec, n, done)
// returns false to stop. Returns the bytes walked.
template <typename Step>
unsigned int walk_data(struct request *rq, unsigned int len, Step step)
{
    // Counts the bytes step has accepted. A segment for which step returns false is left out, so
    // the result is the offset where that segment starts.
    unsigned int done = 0;

    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        struct bio_vec bvec;
        struct bvec_iter iter;
        bio_for_each_segment(bvec, bio, iter) {
            if (done >= len)
                return done;
            // The last segment may be used in part: with len 1000 and segments of 512 and 4096
            // bytes, step gets 512 and then 488.
            unsigned int n = min(bvec.bv_len, len - done);
            if (!step(bvec, n, done))
                return done;
            done += n;
        }
    }
    return done;
}

} // namespace

int testblk_scsi_rq(struct testblk_scsi_disk *disk, struct request *rq)
{
    struct testblk_scsi_plan plan;
    unsigned int buf_len = rq->bio ? blk_rq_bytes(rq) : 0;
    bool data_out = rq_data_dir(rq) == WRITE;

    testblk_scsi_decode(disk, rq->cmd, rq->cmd_len, buf_len, data_out, &plan);

    unsigned int moved = 0;
    switch (plan.xfer) {
    case testblk_xfer::none:
        break;
    case testblk_xfer::reply:
        moved = walk_data(rq, plan.len, [&](const struct bio_vec &bv, unsigned int n,
                                            unsigned int done) {
            // The atomic mapping begins and ends within one step, and nothing between may sleep.
            u8 *kaddr = (u8 *)kmap_atomic(bv.bv_page);
            memcpy(kaddr + bv.bv_offset, plan.reply + done, n);
            kunmap_atomic(kaddr);
            return true;
        });
        break;
    case testblk_xfer::medium_read:
    case testblk_xfer::medium_write: {
        bool write = plan.xfer == testblk_xfer::medium_write;
        bool failed = false;
        moved = walk_data(rq, plan.len, [&](const struct bio_vec &bv, unsigned int n,
                                            unsigned int done) {
            failed = disk->copy(disk, write, plan.pos + done, bv.bv_page, bv.bv_offset, n) != 0;
            return !failed;
        });
        // Must come before plan is read below, as it rewrites the plan into a medium error at byte
        // moved.
        if (failed)
            testblk_scsi_medium_error(disk, &plan, moved);
        break;
    }
    }

    // Cannot go below zero: plan.len is at most buf_len and the walk stops at plan.len. A 36-byte
    // reply to a 96-byte buffer leaves 60.
    rq->resid_len = buf_len - moved;
    // The status is in the low byte, the host code in bits 16 to 23 and the driver byte above
    // them.
    rq->errors = plan.status | plan.host << 16;
    // Without a sense buffer the sense is dropped and DRIVER_SENSE stays clear, so the flag is set
    // just when sense was copied.
    if (plan.sense_len && rq->sense) {
        memcpy(rq->sense, plan.sense, plan.sense_len);
        rq->sense_len = plan.sense_len;
        rq->errors |= DRIVER_SENSE << 24;
    }
    return 0;
}
