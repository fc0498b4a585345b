// The bsg job library: a request queue whose requests a transport driver
// takes as jobs, each with scatter lists of its request and reply payloads.
#include <tovra/bsg.h>
#include <tovra/blkdev.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/scatterlist.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>

extern "C" {

// Frees a fully built job, the last step of bsg_softirq_done. A payload that was never mapped
// still has the null sg_list of the zeroed allocation, which kfree ignores.
static void bsg_destroy_job(struct bsg_job *job)
{
    put_device(job->dev);   // the job's own reference
    kfree(job->request_payload.sg_list);
    kfree(job->reply_payload.sg_list);
    kfree(job);
}

// Called by the driver when a job is over. It stores the outcome in the request and starts the
// block layer's completion, from which bsg_softirq_done ends the request and frees the job: the
// driver must not touch the job after this call.
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
    struct request *req = job->req;
    struct request *rsp = req->next_rq;

    req->errors = result;
    // A failed job returns only the result word of its reply.
    req->sense_len = result < 0 ? sizeof(u32) : job->reply_len;
    req->resid_len = 0;

    if (rsp) {
        WARN_ON(reply_payload_rcv_len > rsp->resid_len);
        // With 512 bytes of room and 300 received, 212 remain. The subtraction is unsigned, so min
        // keeps a larger count from wrapping it.
        rsp->resid_len -= min(reply_payload_rcv_len, rsp->resid_len);
    }
    blk_complete_request(req);
}

static void bsg_softirq_done(struct request *rq)
{
    // Fetched before the request is ended, since ending it may release the request and its special
    // field.
    struct bsg_job *job = (struct bsg_job *)rq->special;

    blk_end_request_all(rq, rq->errors);
    bsg_destroy_job(job);
}

static int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
    size_t sz = sizeof(struct scatterlist) * req->nr_phys_segments;

    // Callers test for a bio first, so a request without data does not get here.
    BUG_ON(!req->nr_phys_segments);
    buf->sg_list = (struct scatterlist *)kzalloc(sz, GFP_KERNEL);
    if (!buf->sg_list)
        return -ENOMEM;
    sg_init_table(buf->sg_list, req->nr_phys_segments);
    buf->sg_cnt = blk_rq_map_sg(req->q, req, buf->sg_list);
    buf->payload_len = blk_rq_bytes(req);
    return 0;
}

static int bsg_create_job(struct device *dev, struct request *req)
{
    struct request *rsp = req->next_rq;
    struct request_queue *q = req->q;

    BUG_ON(req->special);
    // One allocation holds the job and, behind it, the driver's area. Zeroing it leaves both
    // sg_list pointers null, which the failure path relies on.
    struct bsg_job *job = (struct bsg_job *)kzalloc(sizeof(*job) + q->bsg_job_size, GFP_KERNEL);
    if (!job)
        return -ENOMEM;

    req->special = job;
    job->req = req;
    if (q->bsg_job_size)
        job->dd_data = job + 1;
    job->request = req->cmd;
    job->request_len = req->cmd_len;
    job->reply = req->sense;
    // Starts as the whole buffer; unless the driver sets the length it wrote, a successful job
    // reports all of it.
    job->reply_len = SCSI_SENSE_BUFFERSIZE;
    if (req->bio) {
        if (bsg_map_buffer(&job->request_payload, req))
            goto failjob;
    }
    if (rsp && rsp->bio) {
        if (bsg_map_buffer(&job->reply_payload, rsp))
            goto failjob;
    }
    // Taken last, so the failure path has no device reference to return.
    job->dev = get_device(dev);
    return 0;

failjob:
    kfree(job->request_payload.sg_list);
    kfree(job->reply_payload.sg_list);
    kfree(job);
    req->special = nullptr;
    return -ENOMEM;
}

// Called with the queue lock held; returns with it held. The job function
// and the allocations run with it released.
void bsg_request_fn(struct request_queue *q)
{
    struct device *dev = (struct device *)q->queuedata;

    // This reference covers the whole loop; each job takes another that lasts until the job is
    // destroyed.
    if (!get_device(dev))
        return;

    for (;;) {
        struct request *req = blk_fetch_request(q);
        if (!req)
            break;
        spin_unlock_irq(q->queue_lock);

        if (bsg_create_job(dev, req)) {
            // Without a job there is nothing for bsg_softirq_done to free, so the request is ended
            // here, before the lock is retaken because blk_end_request_all takes it itself.
            req->errors = -ENOMEM;
            blk_end_request_all(req, -ENOMEM);
            spin_lock_irq(q->queue_lock);
            continue;
        }

        int ret = q->bsg_job_fn((struct bsg_job *)req->special);
        spin_lock_irq(q->queue_lock);
        if (ret)
            break;
    }

    spin_unlock_irq(q->queue_lock);
    // The last put may run a release function, which must not happen under a spinlock with
    // interrupts off.
    put_device(dev);
    spin_lock_irq(q->queue_lock);
}

int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
                    int (*job_fn)(struct bsg_job *job), int dd_job_size)
{
    q->queuedata = dev;
    q->bsg_job_size = dd_job_size;
    q->bsg_job_fn = job_fn;
    queue_flag_set_unlocked(QUEUE_FLAG_BIDI, q);
    blk_queue_softirq_done(q, bsg_softirq_done);
    blk_queue_rq_timeout(q, BLK_DEFAULT_SG_TIMEOUT);

    // Comes last because the node can be opened, and jobs sent, as soon as it is registered.
    int ret = bsg_register_queue(q, dev, name, nullptr);
    if (ret) {
        printk(KERN_ERR "%s: bsg interface failed to initialize - register queue\n",
               dev_name(dev));
        return ret;
    }
    return 0;
}

} // extern "C"
