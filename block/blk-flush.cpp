// Flush and FUA sequencing: a request carrying REQ_FLUSH and/or REQ_FUA
// becomes the steps its device needs (pre-flush, data, post-flush), one
// queue flush request serving every request that waits for a flush at the
// same time. At most one flush is in flight; requests arriving meanwhile
// collect on the other of the two flush lists.
//
// Request-based queues run all of this under the queue lock; multi-queue
// queues under mq_flush_lock, handing requests to the device through
// kblockd so that nothing is inserted from a completion.
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/blk-mq.h>
#include <tovra/bio.h>
#include <tovra/elevator.h>
#include <tovra/genhd.h>
#include <tovra/fs_blockdev.h>
#include <tovra/jiffies.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include "blk.h"
#include "blk-mq.h"

extern "C" {

// Steps of a sequence, as bits of flush.seq.
enum {
    REQ_FSEQ_PREFLUSH  = (1 << 0),
    REQ_FSEQ_DATA      = (1 << 1),
    REQ_FSEQ_POSTFLUSH = (1 << 2),
    REQ_FSEQ_DONE      = (1 << 3),
    REQ_FSEQ_ACTIONS   = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,

    // A pending flush waits for data in flight at most this long (jiffies).
    FLUSH_PENDING_TIMEOUT = 5 * HZ,
};

static bool blk_kick_flush(struct request_queue *q);

static unsigned int blk_flush_policy(unsigned int fflags, struct request *rq)
{
    unsigned int policy = 0;

    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (fflags & REQ_FLUSH) {
        if (rq->cmd_flags & REQ_FLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

static unsigned int blk_flush_cur_seq(struct request *rq)
{
    return 1u << ffz(rq->flush.seq);
}

static void blk_flush_restore_request(struct request *rq)
{
    // Data completion cleared bio; biotail still names the one bio.
    rq->bio = rq->biotail;
    rq->cmd_flags &= ~REQ_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
    blk_clear_rq_complete(rq);
}

static void mq_flush_run(struct work_struct *work)
{
    struct request *rq = container_of(work, struct request, mq_flush_work);
    memset(&rq->csd, 0, sizeof(rq->csd));
    blk_mq_insert_request(rq, false, true, false);
}

// Whether rq went onto the dispatch list (request-based queues only;
// multi-queue requests go through kblockd).
static bool blk_flush_queue_rq(struct request *rq, bool add_front)
{
    struct request_queue *q = rq->q;
    if (q->mq_ops) {
        INIT_WORK(&rq->mq_flush_work, mq_flush_run);
        kblockd_schedule_work(q, &rq->mq_flush_work);
        return false;
    }
    if (add_front)
        list_add(&rq->queuelist, &q->queue_head);
    else
        list_add_tail(&rq->queuelist, &q->queue_head);
    return true;
}

// Marks seq done for rq and moves it to its next step. Called with the
// queue lock (request-based) or mq_flush_lock (multi-queue) held. Whether
// something was added to the dispatch list.
static bool blk_flush_complete_seq(struct request *rq, unsigned int seq, int error)
{
    struct request_queue *q = rq->q;
    struct list_head *pending = &q->flush_queue[q->flush_pending_idx];
    bool queued = false, kicked;

    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;

    if (likely(!error))
        seq = blk_flush_cur_seq(rq);
    else
        seq = REQ_FSEQ_DONE;

    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            q->flush_pending_since = jiffies;
        list_move_tail(&rq->flush.list, pending);
        break;
    case REQ_FSEQ_DATA:
        list_move_tail(&rq->flush.list, &q->flush_data_in_flight);
        queued = blk_flush_queue_rq(rq, true);
        break;
    case REQ_FSEQ_DONE:
        // The request is on no dispatch list while its sequence runs.
        BUG_ON(!list_empty(&rq->queuelist));
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
        if (q->mq_ops)
            blk_mq_end_io(rq, error);
        else
            __blk_end_request_all(rq, error);
        break;
    default:
        BUG();
    }

    kicked = blk_kick_flush(q);
    return kicked || queued;
}

static void flush_end_io(struct request *flush_rq, int error)
{
    struct request_queue *q = flush_rq->q;
    struct list_head *running;
    struct request *rq, *n;
    bool queued = false;

    if (q->mq_ops)
        spin_lock(&q->mq_flush_lock);

    running = &q->flush_queue[q->flush_running_idx];
    BUG_ON(q->flush_pending_idx == q->flush_running_idx);

    // The next flush may go out now.
    q->flush_running_idx ^= 1;

    if (!q->mq_ops) {
        elv_completed_request(q, flush_rq);
    }

    list_for_each_entry_safe(rq, n, running, flush.list) {
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        queued |= blk_flush_complete_seq(rq, seq, error);
    }

    // Never run the queue from the completion itself: kblockd does it.
    // Multi-queue requests went through kblockd already.
    if (queued || q->flush_queue_delayed) {
        WARN_ON(q->mq_ops);
        blk_run_queue_async(q);
    }
    q->flush_queue_delayed = 0;

    if (q->mq_ops)
        spin_unlock(&q->mq_flush_lock);
}

// The flush request of a multi-queue queue goes out on the hardware queue of
// the first waiting request, borrowing that request's context and tag.
static void blk_mq_clone_flush_request(struct request *flush_rq, struct request *orig_rq)
{
    struct request_queue *q = orig_rq->q;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, orig_rq->mq_ctx->cpu);

    flush_rq->mq_ctx = orig_rq->mq_ctx;
    flush_rq->tag = orig_rq->tag;
    flush_rq->special = (char *)flush_rq + sizeof(struct request);
    memcpy(flush_rq->special, orig_rq->special, hctx->cmd_size);
}

// Issues the flush request when no flush is in flight, requests wait for
// one, and either no data step is in flight or the oldest waiter has waited
// FLUSH_PENDING_TIMEOUT. Whether it was put on the dispatch list.
static bool blk_kick_flush(struct request_queue *q)
{
    struct list_head *pending = &q->flush_queue[q->flush_pending_idx];
    struct request *first_rq = list_first_entry(pending, struct request, flush.list);

    if (q->flush_pending_idx != q->flush_running_idx || list_empty(pending))
        return false;
    if (!list_empty(&q->flush_data_in_flight) &&
        time_before(jiffies, q->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return false;

    q->flush_pending_idx ^= 1;

    struct request *flush_rq = q->flush_rq;
    blk_rq_init(q, flush_rq);
    if (q->mq_ops)
        blk_mq_clone_flush_request(flush_rq, first_rq);
    flush_rq->cmd_type = REQ_TYPE_FS;
    flush_rq->cmd_flags = REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ;
    flush_rq->rq_disk = first_rq->rq_disk;
    flush_rq->end_io = flush_end_io;

    return blk_flush_queue_rq(flush_rq, false);
}

static void flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    // Completion runs with the queue lock held (request-based queues).
    if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
        blk_run_queue_async(q);
}

static void mq_flush_data_end_io(struct request *rq, int error)
{
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, rq->mq_ctx->cpu);

    spin_lock(&q->mq_flush_lock);
    if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
        blk_mq_run_hw_queue(hctx, true);
    spin_unlock(&q->mq_flush_lock);
}

// Request-based queues: from the elevator, queue lock held. Multi-queue
// queues: from their insertion path, no lock held.
void blk_insert_flush(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned int fflags = READ_ONCE(q->flush_flags);
    unsigned int policy = blk_flush_policy(fflags, rq);

    // The driver sees plain writes, or writes with FUA where supported.
    rq->cmd_flags &= ~REQ_FLUSH;
    if (!(fflags & REQ_FUA))
        rq->cmd_flags &= ~REQ_FUA;

    // An empty flush on a device without a cache to flush.
    if (!policy) {
        if (q->mq_ops)
            blk_mq_end_io(rq, 0);
        else
            __blk_end_bidi_request(rq, 0, 0, 0);
        return;
    }

    BUG_ON(rq->bio != rq->biotail);

    // Only data: a plain write (with FUA where the device has it).
    if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
        if (q->mq_ops)
            blk_mq::insert_plain(rq, false, false, true);
        else
            list_add_tail(&rq->queuelist, &q->queue_head);
        return;
    }

    memset(&rq->flush, 0, sizeof(rq->flush));
    INIT_LIST_HEAD(&rq->flush.list);
    rq->cmd_flags |= REQ_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    if (q->mq_ops) {
        rq->end_io = mq_flush_data_end_io;
        spin_lock(&q->mq_flush_lock);
        blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
        spin_unlock(&q->mq_flush_lock);
        return;
    }
    rq->end_io = flush_data_end_io;
    blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

// Before aborting a request-based queue: every request in a sequence
// becomes an ordinary one again. Queue lock held.
void blk_abort_flushes(struct request_queue *q)
{
    struct request *rq, *n;

    // Data in flight belongs to the driver or the dispatch list already.
    list_for_each_entry_safe(rq, n, &q->flush_data_in_flight, flush.list) {
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
    }
    for (int i = 0; i < 2; i++) {
        list_for_each_entry_safe(rq, n, &q->flush_queue[i], flush.list) {
            list_del_init(&rq->flush.list);
            blk_flush_restore_request(rq);
            list_add_tail(&rq->queuelist, &q->queue_head);
        }
    }
}

// Writes the device's volatile cache out and waits. A mask that may not
// sleep can fail to get its bio (-ENOMEM).
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
    if (!bdev->bd_disk)
        return -ENXIO;
    struct request_queue *q = bdev_get_queue(bdev);
    if (!q || !q->make_request_fn)
        return -ENXIO;

    struct bio *bio = bio_alloc(gfp_mask, 0);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    int ret = submit_bio_wait(REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH, bio);
    if (error_sector)
        *error_sector = bio->bi_iter.bi_sector;
    bio_put(bio);
    return ret;
}
EXPORT_SYMBOL(blkdev_issue_flush);

void blk_mq_init_flush(struct request_queue *q)
{
    spin_lock_init(&q->mq_flush_lock);
}

} // extern "C"
