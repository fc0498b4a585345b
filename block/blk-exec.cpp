// Executing a prepared request: with a completion callback, or waiting
// for it.
#include <tovra/blkdev.h>
#include <tovra/blk-mq.h>
#include <tovra/elevator.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include "blk.h"

extern "C" {

extern unsigned long sysctl_hung_task_timeout_secs;

// Completion side of blk_execute_rq: only signals; the waiter owns rq.
static void blk_end_sync_rq(struct request *rq, int error)
{
    struct completion *waiting = (struct completion *)rq->end_io_data;

    rq->end_io_data = nullptr;
    complete(waiting);
}

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq,
                           int at_head, rq_end_io_fn *done)
{
    int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;

    WARN_ON(irqs_disabled());

    rq->rq_disk = bd_disk;
    rq->end_io = done;

    if (q->mq_ops) {
        blk_mq_insert_request(rq, at_head, true, false);
        return;
    }

    // The request may be gone once the queue has run.
    bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;

    spin_lock_irq(q->queue_lock);

    if (unlikely(blk_queue_dying(q))) {
        rq->cmd_flags |= REQ_QUIET;
        rq->errors = -ENXIO;
        __blk_end_request_all(rq, rq->errors);
        spin_unlock_irq(q->queue_lock);
        return;
    }

    __elv_add_request(q, rq, where);
    __blk_run_queue(q);
    // A queue stopped for suspension must still receive the resume.
    if (is_pm_resume)
        __blk_run_queue_uncond(q);
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL_GPL(blk_execute_rq_nowait);

int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq,
                   int at_head)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    char sense[BLK_SENSE_BUFFERSIZE];
    int err = 0;
    unsigned long hang_check;

    if (!rq->sense) {
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
    }

    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);

    // In slices of half the hung-task time-out, so that the detector never
    // sees this task blocked for a whole one.
    hang_check = sysctl_hung_task_timeout_secs;
    if (hang_check)
        while (!wait_for_completion_io_timeout(&wait, hang_check * (HZ / 2)))
            ;
    else
        wait_for_completion_io(&wait);

    if (rq->errors)
        err = -EIO;

    // The sense buffer on this stack goes away with the return.
    if (rq->sense == sense) {
        rq->sense = nullptr;
        rq->sense_len = 0;
    }
    return err;
}
EXPORT_SYMBOL(blk_execute_rq);

} // extern "C"
