// Request completion: partial updates that end the bios, the final step
// that releases tag, timer and accounting, and the end_request family.
#include <trace/events/block.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/elevator.h>
#include <tovra/genhd.h>
#include <tovra/writeback.h>
#include <tovra/random.h>
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include "blk.h"

namespace {

const char *end_request_kind(int error)
{
    switch (error) {
    case -ENOLINK: return "recoverable transport";
    case -EREMOTEIO: return "critical target";
    case -EBADE: return "critical nexus";
    case -ENOSPC: return "critical space allocation";
    case -ENODATA: return "critical medium";
    case -ETIMEDOUT: return "timeout";
    default: return "I/O";
    }
}

// nbytes of bio are done: end it when nothing is left.
void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
    if (error)
        clear_bit(BIO_UPTODATE, &bio->bi_flags);
    else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
        error = -EIO;

    if (unlikely(rq->cmd_flags & REQ_QUIET))
        set_bit(BIO_QUIET, &bio->bi_flags);

    bio_advance(bio, nbytes);

    // A flush sequence ends its data bio itself, when the sequence is over.
    if (bio->bi_iter.bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ))
        bio_endio(bio, error);
}

} // namespace

extern "C" {

bool blk_update_request(struct request *req, int error, unsigned int nr_bytes)
{
    unsigned int total_bytes;

    if (!req->bio)
        return false;

    trace_block_rq_complete(req->q, req, nr_bytes);

    // Each partial completion stands alone for the driver's retries.
    if (req->cmd_type == REQ_TYPE_FS)
        req->errors = 0;

    if (error && req->cmd_type == REQ_TYPE_FS && !(req->cmd_flags & REQ_QUIET)) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            printk(KERN_ERR "end_request: %s error, dev %s, sector %llu\n",
                   end_request_kind(error), req->rq_disk ? req->rq_disk->disk_name : "?",
                   (unsigned long long)blk_rq_pos(req));
    }

    blk_account_io_completion(req, nr_bytes);

    total_bytes = 0;
    while (req->bio) {
        struct bio *bio = req->bio;
        unsigned int bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);

        if (bio_bytes == bio->bi_iter.bi_size)
            req->bio = bio->bi_next;

        req_bio_endio(req, bio, bio_bytes, error);

        total_bytes += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes)
            break;
    }

    if (!req->bio) {
        // Only a driver ending more bytes than it had gets here with some
        // left; the request is done either way.
        req->__data_len = 0;
        return false;
    }

    req->__data_len -= total_bytes;
    {
        struct bio_vec bv = bio_iovec(req->bio);
        void *addr = bio_has_data(req->bio) ? page_address(bv.bv_page) : nullptr;
        req->buffer = addr ? (char *)addr + bv.bv_offset : nullptr;
    }

    if (req->cmd_type == REQ_TYPE_FS)
        req->__sector += total_bytes >> 9;

    // Each bio of a mixed merge carries its own fail-fast policy.
    if (req->cmd_flags & REQ_MIXED_MERGE) {
        req->cmd_flags &= ~REQ_FAILFAST_MASK;
        req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
    }

    // A driver that ended less than the current segment: repair it.
    if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
        blk_dump_rq_flags(req, "request botched");
        req->__data_len = blk_rq_cur_bytes(req);
    }

    blk_recalc_rq_segments(req);
    return true;
}
EXPORT_SYMBOL_GPL(blk_update_request);

bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                             unsigned int bidi_bytes)
{
    if (blk_update_request(rq, error, nr_bytes))
        return true;

    if (unlikely(blk_bidi_rq(rq)) && blk_update_request(rq->next_rq, error, bidi_bytes))
        return true;

    if (blk_queue_add_random(rq->q))
        add_disk_randomness(rq->rq_disk);
    return false;
}

// Queue lock held.
void blk_finish_request(struct request *req, int error)
{
    if (req->cmd_flags & REQ_QUEUED)
        blk_queue_end_tag(req->q, req);

    BUG_ON(!list_empty(&req->queuelist));

    if (laptop_mode && blk_fs_request(req))
        laptop_io_completion(&req->q->backing_dev_info);

    blk_delete_timer(req);

    if (req->cmd_flags & REQ_DONTPREP)
        blk_unprep_request(req);

    blk_account_io_done(req);

    if (req->end_io) {
        // The owner frees it.
        req->end_io(req, error);
    } else {
        if (blk_bidi_rq(req))
            __blk_put_request(req->next_rq->q, req->next_rq);
        __blk_put_request(req->q, req);
    }
}
EXPORT_SYMBOL(blk_finish_request);

// Updates without the lock; takes it for the final step.
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                          unsigned int bidi_bytes)
{
    struct request_queue *q = rq->q;

    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;

    spin_lock(q->queue_lock);
    blk_finish_request(rq, error);
    spin_unlock(q->queue_lock);
    return false;
}

// Queue lock held.
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                            unsigned int bidi_bytes)
{
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    blk_finish_request(rq, error);
    return false;
}

bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(blk_end_request);

bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
    return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}
EXPORT_SYMBOL(__blk_end_request);

static unsigned int bidi_bytes_of(struct request *rq)
{
    return unlikely(blk_bidi_rq(rq)) ? blk_rq_bytes(rq->next_rq) : 0;
}

void blk_end_request_all(struct request *rq, int error)
{
    bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_of(rq));
    BUG_ON(pending);
}
EXPORT_SYMBOL(blk_end_request_all);

void __blk_end_request_all(struct request *rq, int error)
{
    bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_of(rq));
    BUG_ON(pending);
}
EXPORT_SYMBOL(__blk_end_request_all);

bool blk_end_request_cur(struct request *rq, int error)
{
    return blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(blk_end_request_cur);

bool __blk_end_request_cur(struct request *rq, int error)
{
    return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_SYMBOL(__blk_end_request_cur);

bool blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL_GPL(blk_end_request_err);

bool __blk_end_request_err(struct request *rq, int error)
{
    WARN_ON(error >= 0);
    return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_SYMBOL_GPL(__blk_end_request_err);

} // extern "C"
