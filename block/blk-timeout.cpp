// Request time-outs: started requests carry a deadline; one timer per queue
// walks them. The completion mark decides between the driver's completion
// and the time-out handler.
#include <tovra/blkdev.h>
#include <tovra/blk-mq.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/pause_point.h>
#include "blk.h"

namespace blk_detail {
pause_point_of<struct request_queue *> arm_timeout_pause;
}

extern "C" {

void blk_delete_timer(struct request *req)
{
    list_del_init(&req->timeout_list);
}

void blk_arm_timeout(struct request_queue *q, unsigned long expiry)
{
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        blk_detail::arm_timeout_pause.reached(q);
        mod_timer(&q->timeout, expiry);
    }
}

// Multi-queue insertion and time-out walks hold no queue lock; the check
// and the change are made under it, or an arm for a later expiry could
// replace an earlier one set in between.
void blk_mq_arm_timeout(struct request_queue *q, unsigned long expiry)
{
    // Every change goes through the lock and, while the timer is pending,
    // only moves it earlier: one due no later needs nothing.
    if (timer_pending(&q->timeout) && !time_before(expiry, READ_ONCE(q->timeout.expires)))
        return;
    spin_lock(q->queue_lock);
    blk_arm_timeout(q, expiry);
    spin_unlock(q->queue_lock);
}

void blk_rq_timed_out(struct request *req)
{
    struct request_queue *q = req->q;
    enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;

    if (q->rq_timed_out_fn)
        ret = q->rq_timed_out_fn(req);
    switch (ret) {
    case BLK_EH_HANDLED:
        if (q->mq_ops)
            __blk_mq_complete_request(req);
        else
            __blk_complete_request(req);
        break;
    case BLK_EH_RESET_TIMER:
        // A multi-queue request is on no list: its queue's timer walks the
        // started requests itself.
        if (q->mq_ops)
            __blk_add_timer(req, nullptr);
        else
            blk_add_timer(req);
        // In flight again: a later completion may claim it.
        blk_clear_rq_complete(req);
        break;
    case BLK_EH_NOT_HANDLED:
        // The driver completes it itself.
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", ret);
        break;
    }
}

// Whether rq's deadline has passed; else lowers *next_timeout to it.
void blk_rq_check_expired(struct request *rq, unsigned long *next_timeout,
                          unsigned int *next_set)
{
    if (time_after_eq(jiffies, rq->deadline)) {
        list_del_init(&rq->timeout_list);
        // A completion that got there first owns the request.
        if (!blk_mark_rq_complete(rq))
            blk_rq_timed_out(rq);
    } else if (!*next_set || time_after(*next_timeout, rq->deadline)) {
        *next_timeout = rq->deadline;
        *next_set = 1;
    }
}

void blk_rq_timed_out_timer(unsigned long data)
{
    struct request_queue *q = (struct request_queue *)data;
    unsigned long next = 0;
    unsigned int next_set = 0;
    struct request *rq, *tmp;

    spin_lock(q->queue_lock);
    list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list)
        blk_rq_check_expired(rq, &next, &next_set);
    // A reset in the walk may have armed the timer for a request the walk
    // had passed already: only move it earlier.
    if (next_set)
        blk_arm_timeout(q, round_jiffies_up(next));
    spin_unlock(q->queue_lock);
}

void blk_abort_request(struct request *req)
{
    if (blk_mark_rq_complete(req))
        return;
    blk_delete_timer(req);
    blk_rq_timed_out(req);
}
EXPORT_SYMBOL_GPL(blk_abort_request);

void __blk_add_timer(struct request *req, struct list_head *timeout_list)
{
    struct request_queue *q = req->q;
    unsigned long expiry;

    if (!q->rq_timed_out_fn)
        return;

    BUG_ON(!list_empty(&req->timeout_list));

    if (!req->timeout)
        req->timeout = q->rq_timeout;
    // A deadline of now would expire again in the walk that re-armed it,
    // which then never ends: at least one tick.
    if (!req->timeout)
        req->timeout = 1;

    req->deadline = jiffies + req->timeout;
    if (timeout_list)
        list_add_tail(&req->timeout_list, timeout_list);

    // Whole seconds, so that requests share timer events; the timer only
    // moves earlier.
    expiry = round_jiffies_up(req->deadline);
    if (q->mq_ops)
        blk_mq_arm_timeout(q, expiry);
    else
        blk_arm_timeout(q, expiry);
}

void blk_add_timer(struct request *req)
{
    __blk_add_timer(req, &req->q->timeout_list);
}

} // extern "C"
