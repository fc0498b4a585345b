// Request queues: allocation and life cycle, the per-direction request
// lists with congestion and batching, bio submission, plugging and dispatch
// to request-based drivers.
//
// The queue lock is a sleeping spinlock; request_fn runs under it and
// request_fn_active counts running drivers, so draining waits for one that
// dropped the lock. generic_make_request turns stacked submissions into a
// loop through the task's bio_list, so stacking never deepens the stack.
#include <trace/events/block.h>
#include <tovra/pm_runtime.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blk-mq.h>
#include <tovra/blk-cgroup.h>
#include <tovra/elevator.h>
#include <tovra/iocontext.h>
#include <tovra/ioprio.h>
#include <tovra/genhd.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_inode.h>
#include <tovra/slab.h>
#include <tovra/list_sort.h>
#include <tovra/writeback.h>
#include <tovra/task_io_accounting_ops.h>
#include <tovra/highmem.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/sched_clock.h>
#include <tovra/ratelimit.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/random.h>
#include <tovra/jiffies.h>
#include "blk.h"

extern "C" {

// Each queue draws a distinct id from here in blk_alloc_queue_node, which hands the id back if a
// later step of the allocation fails.
DEFINE_IDA(blk_queue_ida);
struct kmem_cache *request_cachep;
struct kmem_cache *blk_requestq_cachep;
struct workqueue_struct *kblockd_workqueue;

} // extern "C"

namespace {

// Null when the device has no disk attached. generic_make_request_checks depends on that null to
// refuse a bio before anything uses its queue.
inline struct request_queue *bdev_queue(struct block_device *bdev)
{
    return bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}

// Index of a request's or a bio's side: 1 synchronous, 0 asynchronous.
inline int sync_index(unsigned long long rw_flags) { return rw_is_sync(rw_flags) ? 1 : 0; }

inline unsigned int bio_bytes(const struct bio *bio) { return bio->bi_iter.bi_size; }

// Kernel address of the bio's current segment; null for a high page or
// a bio without data.
inline char *bio_buffer(struct bio *bio)
{
    if (!bio_has_data(bio))
        return nullptr;
    // bio_iovec reads the bio's current segment, so the has-data check must come first: a bio
    // without data has no segment to look at.
    struct bio_vec bv = bio_iovec(bio);
    void *addr = page_address(bv.bv_page);
    return addr ? (char *)addr + bv.bv_offset : nullptr;
}

inline struct request *list_entry_rq(struct list_head *l)
{
    return list_entry(l, struct request, queuelist);
}

inline bool blk_queued_rq(const struct request *rq) { return !list_empty(&rq->queuelist); }

// A started file-system request counts as in flight.
inline bool blk_account_rq(const struct request *rq)
{
    return (rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS;
}

// The task's I/O context, created if missing (a failure leaves none).
inline struct io_context *create_io_context(gfp_t gfp_mask, int node)
{
    WARN_ON_ONCE(irqs_disabled());
    if (unlikely(!current->io_context))
        create_task_io_context(current, gfp_mask, node);
    return current->io_context;
}

// The next request for the driver: the dispatch list's head, else what the
// elevator moves there. Queue lock held.
struct request *__elv_next_request(struct request_queue *q)
{
    // A dispatch call that reports success has put work on queue_head, so the loop goes back to
    // look there rather than taking a request from the elevator directly. It ends when the
    // elevator has nothing to give.
    for (;;) {
        if (!list_empty(&q->queue_head))
            return list_entry_rq(q->queue_head.next);

        // A running flush the device cannot queue others with holds
        // dispatch until it completes.
        if (q->flush_pending_idx != q->flush_running_idx && q->flush_not_queueable) {
            // Records that dispatch was held back here, so that the flush side can tell the queue
            // needs another run.
            q->flush_queue_delayed = 1;
            return nullptr;
        }
        // A bypassed queue never asks its elevator. Requests inserted directly on queue_head are
        // still handed out by the check above.
        if (unlikely(blk_queue_bypass(q)) || !q->elevator ||
            !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
            return nullptr;
    }
}

inline void elv_activate_rq(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.elevator_activate_req_fn)
        e->type->ops.elevator_activate_req_fn(q, rq);
}

// Batching: a task that had to wait for a request may take nr_batching
// requests, or any number for BLK_BATCH_TIME, past the full mark.
bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
    if (!ioc)
        return false;
    // The equality lets a fresh batch start however long ago the wait was. Once one request has
    // been taken the count is lower, and the rest of the batch is good only until BLK_BATCH_TIME
    // after last_waited.
    return ioc->nr_batch_requests == (int)q->nr_batching ||
           (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
    // A task already batching keeps its current count and time stamp; otherwise repeated calls
    // would extend its privilege without end.
    if (!ioc || ioc_batching(q, ioc))
        return;
    ioc->nr_batch_requests = q->nr_batching;
    ioc->last_waited = jiffies;
}

// The bio's own context wins over the submitting task's, so that I/O issued on behalf of another
// task is charged to that one. May return null; the callers check for it.
struct io_context *rq_ioc(struct bio *bio)
{
    if (bio && bio->bi_ioc)
        return bio->bi_ioc;
    return current->io_context;
}

} // namespace

extern "C" {

// Derives two marks from nr_requests, with a gap between them so that the congested state does not
// flip with each request. With 128 requests, congestion starts at 128 - 16 + 1 = 113 and ends
// below 128 - 16 - 8 - 1 = 103.
void blk_queue_congestion_threshold(struct request_queue *q)
{
    unsigned long nr = q->nr_requests - q->nr_requests / 8 + 1;
    // Small queues would overshoot: with 4 requests the division gives 0 and the sum is 5, which
    // is cut back to 4.
    if (nr > q->nr_requests)
        nr = q->nr_requests;
    q->nr_congestion_on = nr;

    long off = (long)q->nr_requests - (long)(q->nr_requests / 8) - (long)(q->nr_requests / 16) - 1;
    // With a single request the difference is 0. As the congested state clears only while the
    // count is below this mark, it must be at least 1 to be reachable. The arithmetic is signed so
    // that small values cannot wrap.
    if (off < 1)
        off = 1;
    q->nr_congestion_off = off;
}
EXPORT_SYMBOL(blk_queue_congestion_threshold);

struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
    struct request_queue *q = bdev_queue(bdev);
    return q ? &q->backing_dev_info : nullptr;
}
EXPORT_SYMBOL(blk_get_backing_dev_info);

struct request_queue *bdev_get_queue(struct block_device *bdev)
{
    return bdev_queue(bdev);
}
EXPORT_SYMBOL(bdev_get_queue);

unsigned int bdev_logical_block_size(struct block_device *bdev)
{
    return queue_logical_block_size(bdev_queue(bdev));
}
EXPORT_SYMBOL(bdev_logical_block_size);

unsigned int bdev_discard_alignment(struct block_device *bdev)
{
    struct request_queue *q = bdev_queue(bdev);
    if (!q)
        return 0;
    // A partition carries its own alignment, since its start shifts it against the disk's discard
    // granularity. The whole disk uses the queue's limit.
    if (bdev != bdev->bd_contains && bdev->bd_part)
        return bdev->bd_part->discard_alignment;
    return q->limits.discard_alignment;
}
EXPORT_SYMBOL(bdev_discard_alignment);

unsigned int bdev_write_same(struct block_device *bdev)
{
    struct request_queue *q = bdev_queue(bdev);
    return q ? q->limits.max_write_same_sectors : 0;
}
EXPORT_SYMBOL(bdev_write_same);

// Brings a request to a known blank state, whatever its memory held before. The list heads and
// nodes must be initialised after the memset, because later checks such as list_empty and
// hlist_unhashed read them, and -1 marks the cpu, tag and sector as not yet assigned.
void blk_rq_init(struct request_queue *q, struct request *rq)
{
    memset(rq, 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queuelist);
    INIT_LIST_HEAD(&rq->timeout_list);
    rq->cpu = -1;
    rq->q = q;
    rq->__sector = (sector_t)-1;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    // Commands use the array inside the request by default, so cmd points into the request itself
    // and a plain copy of the structure would still point at the old one.
    rq->cmd = rq->__cmd;
    rq->cmd_len = BLK_MAX_CDB;
    rq->tag = -1;
    rq->start_time = jiffies;
    rq->start_time_ns = sched_clock();
    rq->part = nullptr;
}
EXPORT_SYMBOL(blk_rq_init);

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
    printk(KERN_INFO "%s: dev %s: type=%x, flags=%llx\n", msg,
           rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->cmd_type,
           (unsigned long long)rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq),
           blk_rq_sectors(rq), blk_rq_cur_sectors(rq));
    printk(KERN_INFO "  bio %p, biotail %p, buffer %p, len %u\n", rq->bio, rq->biotail,
           rq->buffer, blk_rq_bytes(rq));
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        printk(KERN_INFO "  cdb: ");
        for (int bit = 0; bit < BLK_MAX_CDB; bit++)
            printk(KERN_CONT "%02x ", rq->cmd[bit]);
        printk(KERN_CONT "\n");
    }
}
EXPORT_SYMBOL(blk_dump_rq_flags);

// ---- Running and stopping the queue -----------------------------------------

void blk_delay_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, delay_work.work);
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

void blk_delay_queue(struct request_queue *q, unsigned long msecs)
{
    if (likely(!blk_queue_dead(q)))
        queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_delay_queue);

// Called with the queue lock held, as __blk_run_queue needs it. The flag must be cleared first, or
// that run would return at once.
void blk_start_queue(struct request_queue *q)
{
    queue_flag_clear(QUEUE_FLAG_STOPPED, q);
    __blk_run_queue(q);
}
EXPORT_SYMBOL(blk_start_queue);

// Cancels a pending delayed run without waiting for one that is already executing. Such a run
// still honours the flag, because __blk_run_queue tests it under the queue lock. Use
// blk_sync_queue to wait.
void blk_stop_queue(struct request_queue *q)
{
    cancel_delayed_work(&q->delay_work);
    queue_flag_set(QUEUE_FLAG_STOPPED, q);
}
EXPORT_SYMBOL(blk_stop_queue);

// Waits for running timeout and delayed-work handlers as well as cancelling pending ones. It may
// sleep, and blk_delay_work takes the queue lock, so calling this with that lock held would
// deadlock.
void blk_sync_queue(struct request_queue *q)
{
    del_timer_sync(&q->timeout);
    if (q->mq_ops) {
        for (unsigned int i = 0; i < q->nr_hw_queues; i++)
            cancel_delayed_work_sync(&q->queue_hw_ctx[i]->delayed_work);
    } else {
        cancel_delayed_work_sync(&q->delay_work);
    }
}
EXPORT_SYMBOL(blk_sync_queue);

// Runs the driver even on a stopped queue; only a dead one is refused. The queue lock is held on
// entry and again when request_fn returns, though the driver may drop it in between.
void __blk_run_queue_uncond(struct request_queue *q)
{
    if (unlikely(blk_queue_dead(q)))
        return;
    // Counted so that draining waits for a driver that dropped the lock.
    q->request_fn_active++;
    q->request_fn(q);
    q->request_fn_active--;
}

void __blk_run_queue(struct request_queue *q)
{
    if (unlikely(blk_queue_stopped(q)))
        return;
    __blk_run_queue_uncond(q);
}
EXPORT_SYMBOL(__blk_run_queue);

// Pulls a pending delayed run forward to now instead of adding a second one, since
// mod_delayed_work changes the timer of work already queued. The driver then runs in a kblockd
// worker, not in the caller.
void blk_run_queue_async(struct request_queue *q)
{
    if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
        mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}
EXPORT_SYMBOL(blk_run_queue_async);

void blk_run_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_run_queue);

int kblockd_schedule_work(struct request_queue *q, struct work_struct *work)
{
    return queue_work(kblockd_workqueue, work);
}
EXPORT_SYMBOL(kblockd_schedule_work);

int kblockd_schedule_delayed_work(struct request_queue *q, struct delayed_work *dwork,
                                  unsigned long delay)
{
    return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_schedule_delayed_work);

// ---- Queue life cycle -------------------------------------------------------

void blk_put_queue(struct request_queue *q)
{
    kobject_put(&q->kobj);
}
EXPORT_SYMBOL(blk_put_queue);

// A true result comes with a reference that the caller must give back through blk_put_queue. A
// dying queue hands out no new references, so teardown is not prolonged by late users.
bool blk_get_queue(struct request_queue *q)
{
    if (likely(!blk_queue_dying(q))) {
        kobject_get(&q->kobj);
        return true;
    }
    return false;
}
EXPORT_SYMBOL(blk_get_queue);

// Queue lock held; dropped while sleeping between rounds.
void __blk_drain_queue(struct request_queue *q, bool drain_all)
{
    for (;;) {
        bool drain = false;

        // The elevator is emptied in each round, because requests may have reached it while the
        // lock was dropped for the sleep.
        if (q->elevator)
            elv_drain_elevator(q);
        blkcg_drain_queue(q);

        // Something may still sit on the dispatch list from a queue run
        // that found the driver busy.
        if (!list_empty(&q->queue_head) && q->request_fn)
            __blk_run_queue(q);

        // Without drain_all, only requests that carry elevator data and running drivers are waited
        // for. That is enough for a bypass, where the elevator must be quiet but other I/O may go
        // on.
        drain |= q->nr_rqs_elvpriv != 0;
        drain |= q->request_fn_active != 0;
        if (drain_all) {
            drain |= !list_empty(&q->queue_head);
            // Index 0 is the asynchronous side and 1 the synchronous one, for the counts and wait
            // queues. Requests that are allocated, held by the driver or waiting in a flush all
            // keep the drain going.
            for (int i = 0; i < 2; i++) {
                drain |= q->nr_rqs[i] != 0;
                drain |= q->in_flight[i] != 0;
                drain |= !list_empty(&q->flush_queue[i]);
            }
        }
        if (!drain)
            break;
        // Completing and freeing requests takes the queue lock, so it must be dropped for the
        // counts to fall while this task sleeps.
        spin_unlock_irq(q->queue_lock);
        msleep(10);
        spin_lock_irq(q->queue_lock);
    }

    // Sleepers on the request lists then find the queue dying and fail.
    if (q->request_fn) {
        struct request_list *rl;
        blk_queue_for_each_rl(rl, q)
            for (int i = 0; i < 2; i++)
                wake_up_all(&rl->wait[i]);
    }
}

// Bypasses nest through bypass_depth. Only the step from 0 to 1 drains the queue and waits for RCU
// readers; deeper calls just raise the depth. Each call needs a matching blk_queue_bypass_end. It
// sleeps, so no spinlock may be held.
void blk_queue_bypass_start(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    bool drain = !q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    spin_unlock_irq(q->queue_lock);

    if (drain) {
        spin_lock_irq(q->queue_lock);
        __blk_drain_queue(q, false);
        spin_unlock_irq(q->queue_lock);
        // Every RCU reader sees bypass from now on.
        synchronize_rcu();
    }
}
EXPORT_SYMBOL_GPL(blk_queue_bypass_start);

// The flag goes only when the last nested user leaves. A fresh queue starts at depth 1, so one
// call here is needed before its elevator takes part at all.
void blk_queue_bypass_end(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    if (!--q->bypass_depth)
        queue_flag_clear(QUEUE_FLAG_BYPASS, q);
    WARN_ON_ONCE(q->bypass_depth < 0);
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL_GPL(blk_queue_bypass_end);

// Tears the queue down in a fixed order: refuse new work, drain what is there, mark it dead, stop
// timers and work, return to the built-in lock, then drop the caller's reference. It sleeps at
// several steps. The structure itself may outlive this call if others still hold references.
void blk_cleanup_queue(struct request_queue *q)
{
    // Kept in a local because q->queue_lock is changed further down while this lock is held;
    // unlocking through the queue would then release the wrong lock.
    spinlock_t *lock = q->queue_lock;

    // From here no new request is allocated and nothing merges.
    mutex_lock(&q->sysfs_lock);
    set_bit(QUEUE_FLAG_DYING, &q->queue_flags);
    spin_lock_irq(lock);
    // Nothing here lowers this count again, so later bypass_start and bypass_end pairs on the
    // queue cannot switch the elevator back on.
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    queue_flag_set(QUEUE_FLAG_DYING, q);
    spin_unlock_irq(lock);
    mutex_unlock(&q->sysfs_lock);

    if (q->mq_ops) {
        blk_mq_drain_queue(q);
        spin_lock_irq(lock);
    } else {
        spin_lock_irq(lock);
        __blk_drain_queue(q, true);
    }
    // Set only after draining. __blk_run_queue_uncond refuses a dead queue, so marking it earlier
    // would leave the remaining requests with no driver run to finish them.
    queue_flag_set(QUEUE_FLAG_DEAD, q);
    spin_unlock_irq(lock);

    del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
    // Comes after the DEAD mark: blk_delay_queue and blk_run_queue_async no longer queue work once
    // it is set, so what is cancelled here is not queued again by them.
    blk_sync_queue(q);

    // The driver's lock may go away with the driver.
    spin_lock_irq(lock);
    if (q->queue_lock != &q->__queue_lock)
        q->queue_lock = &q->__queue_lock;
    spin_unlock_irq(lock);

    blk_put_queue(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

} // extern "C"

namespace blk_detail {
// Reached between reading the lock pointer and taking the lock in the two functions below, the
// window in which the pointer can change.
pause_point_of<struct request_queue *> queue_lock_read_pause;
}

// A queue being torn down trades its driver's lock for its own (above): a
// lock taken through the pointer read before the trade is not the queue's
// lock any more, and the teardown may hold the new one meanwhile. So the
// pointer is checked again once its lock is held.
spinlock_t *blk_trylock_queue_lock(struct request_queue *q)
{
    spinlock_t *lock = READ_ONCE(q->queue_lock);
    blk_detail::queue_lock_read_pause.reached(q);
    // A null result means either that the lock was contended or that it was traded meanwhile. The
    // caller cannot tell which, and should simply try again later.
    if (!spin_trylock(lock))
        return nullptr;
    if (likely(READ_ONCE(q->queue_lock) == lock))
        return lock;
    spin_unlock(lock);
    return nullptr;
}

// Loops until the lock it holds is the one the queue names. Teardown changes the pointer while
// holding the old lock, so a match seen under the lock stays true until it is released. The lock
// taken is returned, for the caller to unlock.
spinlock_t *blk_lock_queue_lock(struct request_queue *q)
{
    for (;;) {
        spinlock_t *lock = READ_ONCE(q->queue_lock);
        blk_detail::queue_lock_read_pause.reached(q);
        spin_lock(lock);
        if (likely(READ_ONCE(q->queue_lock) == lock))
            return lock;
        spin_unlock(lock);
    }
}

extern "C" {

// The pool pointer doubles as the mark of an initialised list, so a second call changes nothing
// and returns 0. The caller must have zeroed the list before the first call, or the stale pointer
// would pass for a pool.
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask)
{
    if (unlikely(rl->rq_pool))
        return 0;
    rl->q = q;
    rl->count[0] = rl->count[1] = 0;
    rl->starved[0] = rl->starved[1] = 0;
    init_waitqueue_head(&rl->wait[0]);
    init_waitqueue_head(&rl->wait[1]);
    // The pool keeps BLKDEV_MIN_RQ requests in reserve, so that I/O needed to free memory can
    // still get a request when the slab has none. Memory comes from the queue's own node where
    // possible.
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab,
                                      request_cachep, gfp_mask, q->node);
    if (!rl->rq_pool)
        return -ENOMEM;
    return 0;
}

void blk_exit_rl(struct request_list *rl)
{
    if (rl->rq_pool)
        mempool_destroy(rl->rq_pool);
    rl->rq_pool = nullptr;
}

// Builds a queue that holds one reference, uses its own lock and is bypassed, but has no
// request_fn, request list or elevator yet; blk_init_allocated_queue adds those. Returns null on
// failure with all earlier steps undone.
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
    struct request_queue *q =
        (struct request_queue *)kmem_cache_alloc_node(blk_requestq_cachep, gfp_mask | __GFP_ZERO,
                                                      node_id);
    if (!q)
        return nullptr;

    if (percpu_counter_init(&q->mq_usage_counter, 0))
        goto fail_q;
    q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
    if (q->id < 0)
        goto fail_c;

    // VM_MAX_READAHEAD is in KiB, the field in pages. A value of 128 with 4096-byte pages gives
    // 32.
    q->backing_dev_info.ra_pages = VM_MAX_READAHEAD * 1024 / PAGE_SIZE;
    q->backing_dev_info.state = 0;
    q->backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
    q->backing_dev_info.name = (char *)"block";
    q->node = node_id;
    if (bdi_init(&q->backing_dev_info))
        goto fail_id;

    setup_timer(&q->backing_dev_info.laptop_mode_wb_timer, laptop_mode_timer_fn,
                (unsigned long)q);
    setup_timer(&q->timeout, blk_rq_timed_out_timer, (unsigned long)q);
    INIT_LIST_HEAD(&q->timeout_list);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->blkg_list);
    INIT_LIST_HEAD(&q->queue_head);
    INIT_LIST_HEAD(&q->flush_queue[0]);
    INIT_LIST_HEAD(&q->flush_queue[1]);
    INIT_LIST_HEAD(&q->flush_data_in_flight);
    INIT_LIST_HEAD(&q->tag_busy_list);
    INIT_LIST_HEAD(&q->all_q_node);
    INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);

    kobject_init(&q->kobj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    mutex_init(&q->blk_trace_mutex);
    spin_lock_init(&q->__queue_lock);
    spin_lock_init(&q->mq_flush_lock);
    // Points at the lock inside the queue until a driver supplies its own. blk_cleanup_queue
    // restores this same setting.
    q->queue_lock = &q->__queue_lock;

    // Bypassed until registered: the elevator may be switched at set-up
    // without draining, and no RCU reader can see it yet.
    q->bypass_depth = 1;
    __set_bit(QUEUE_FLAG_BYPASS, &q->queue_flags);

    init_waitqueue_head(&q->mq_freeze_wq);
    if (blkcg_init_queue(q))
        goto fail_bdi;
    return q;

// Each label undoes the step completed before the failing one and falls through to the rest, in
// reverse order of set-up. A new set-up step needs its label at the matching place.
fail_bdi:
    bdi_destroy(&q->backing_dev_info);
fail_id:
    ida_simple_remove(&blk_queue_ida, q->id);
fail_c:
    percpu_counter_destroy(&q->mq_usage_counter);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}
EXPORT_SYMBOL(blk_alloc_queue_node);

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
    return blk_alloc_queue_node(gfp_mask, -1);
}
EXPORT_SYMBOL(blk_alloc_queue);

// Turns a bare queue into a request-based one. On failure the queue itself is left for the caller
// to dispose of, and null is returned. A null q is passed through, so the result of
// blk_alloc_queue_node can be handed in unchecked.
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn,
                                               spinlock_t *lock)
{
    if (!q)
        return nullptr;

    q->flush_rq = (struct request *)kzalloc(sizeof(struct request), GFP_KERNEL);
    if (!q->flush_rq)
        return nullptr;
    if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
        goto fail;

    q->request_fn = rfn;
    q->prep_rq_fn = nullptr;
    q->unprep_rq_fn = nullptr;
    // Or'ed in rather than assigned, so that the BYPASS flag set at allocation survives until
    // bypass_end is called.
    q->queue_flags |= QUEUE_FLAG_DEFAULT;
    // From here the driver's lock guards the queue, so it must stay valid until blk_cleanup_queue
    // has switched back to the built-in one.
    if (lock)
        q->queue_lock = lock;

    blk_queue_make_request(q, blk_queue_bio);
    q->sg_reserved_size = INT_MAX;

    mutex_lock(&q->sysfs_lock);
    if (elevator_init(q, nullptr)) {
        mutex_unlock(&q->sysfs_lock);
        goto fail;
    }
    mutex_unlock(&q->sysfs_lock);
    return q;

fail:
    kfree(q->flush_rq);
    // Cleared so that the queue, which lives on after this failure, does not keep a pointer to
    // freed memory.
    q->flush_rq = nullptr;
    return nullptr;
}
EXPORT_SYMBOL(blk_init_allocated_queue);

struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id)
{
    struct request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node_id);
    if (!q)
        return nullptr;
    // The next call overwrites q with null on failure, so the original pointer is kept to clean up
    // the half-built queue.
    struct request_queue *uninit_q = q;
    q = blk_init_allocated_queue(uninit_q, rfn, lock);
    if (!q)
        blk_cleanup_queue(uninit_q);
    return q;
}
EXPORT_SYMBOL(blk_init_queue_node);

struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
    return blk_init_queue_node(rfn, lock, -1);
}
EXPORT_SYMBOL(blk_init_queue);

// ---- Request allocation -----------------------------------------------------

static inline void blk_free_request(struct request_list *rl, struct request *rq)
{
    // The elevator's data goes first, while the request is still valid. The put pairs with the
    // get_io_context made in __get_request when the request received its icq.
    if (rq->cmd_flags & REQ_ELVPRIV) {
        elv_put_request(rl->q, rq);
        if (rq->elv.icq)
            put_io_context(rq->elv.icq->ioc);
    }
    mempool_free(rq, rl->rq_pool);
}

// A request of this side was freed: congestion, full marks and one waiter.
static void __freed_request(struct request_list *rl, int sync)
{
    struct request_queue *q = rl->q;

    // Only the root list drives the device-wide congested state; lists belonging to a cgroup leave
    // it alone, here and on the allocation side.
    if (rl == &q->root_rl && rl->count[sync] < (int)q->nr_congestion_off)
        clear_bdi_congested(&q->backing_dev_info, sync);

    // Tests for room for one more request. With 128 allowed, a count of 127 after the free wakes a
    // sleeper and clears the full mark, while 140, reached by batching tasks, does neither.
    if (rl->count[sync] + 1 <= (int)q->nr_requests) {
        if (waitqueue_active(&rl->wait[sync]))
            wake_up(&rl->wait[sync]);
        blk_clear_rl_full(rl, sync);
    }
}

// Queue lock held. The flags come as a separate argument because the request has already gone back
// to its pool, or was never allocated, when this runs. They must be the flags the counts were
// raised with.
static void freed_request(struct request_list *rl, unsigned long long flags)
{
    struct request_queue *q = rl->q;
    int sync = sync_index(flags);

    q->nr_rqs[sync]--;
    rl->count[sync]--;
    if (flags & REQ_ELVPRIV)
        q->nr_rqs_elvpriv--;

    __freed_request(rl, sync);
    // The other side may have waiters and no request of its own in use whose return would wake
    // them. A free on this side checks on them instead.
    if (unlikely(rl->starved[sync ^ 1]))
        __freed_request(rl, sync ^ 1);
}

// Queue lock held on entry; released on success, held on failure.
static struct request *__get_request(struct request_list *rl, int rw_flags, struct bio *bio,
                                     gfp_t gfp_mask)
{
    struct request_queue *q = rl->q;
    struct request *rq;
    struct elevator_type *et = q->elevator ? q->elevator->type : nullptr;
    struct io_context *ioc = rq_ioc(bio);
    struct io_cq *icq = nullptr;
    const int is_sync = sync_index((unsigned long long)rw_flags);
    unsigned long long flags = (unsigned long long)(unsigned int)rw_flags;
    int may_queue;

    // Tested here rather than once in get_request, because a task that slept for a request comes
    // back through this function and must see a queue that began dying meanwhile.
    if (unlikely(blk_queue_dying(q)))
        return nullptr;

    // The elevator may refuse the request outright, or insist with ELV_MQUEUE_MUST, which gets
    // past the full mark below but not past the hard ceiling.
    may_queue = elv_may_queue(q, rw_flags);
    if (may_queue == ELV_MQUEUE_NO)
        goto rq_starved;

    // With 128 requests and a mark of 113, a count of 112 already sets the congested state. A
    // count of 127 marks the list full, and from then on only batching tasks and ELV_MQUEUE_MUST
    // get through.
    if (rl->count[is_sync] + 1 >= (int)q->nr_congestion_on) {
        if (rl->count[is_sync] + 1 >= (int)q->nr_requests) {
            // The task that fills the list may still take a batch; others
            // wait for requests to come back.
            if (!blk_rl_full(rl, is_sync)) {
                ioc_set_batching(q, ioc);
                blk_set_rl_full(rl, is_sync);
            } else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
                return nullptr;
            }
        }
        if (rl == &q->root_rl)
            set_bdi_congested(&q->backing_dev_info, is_sync);
    }

    // Hard ceiling, even for batching tasks.
    if (rl->count[is_sync] >= (int)(3 * q->nr_requests / 2))
        return nullptr;

    // All counts are raised before the lock is dropped, so that a drain starting during the
    // allocation sees this request and waits for it. Each failure path below must take back what
    // it no longer uses.
    q->nr_rqs[is_sync]++;
    rl->count[is_sync]++;
    rl->starved[is_sync] = 0;

    // Flushes and bypassed queues carry no scheduler data: they never
    // reach the scheduler's lists.
    if (et && !(bio && (bio->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
        flags |= REQ_ELVPRIV;
        q->nr_rqs_elvpriv++;
        if (et->icq_cache && ioc)
            icq = ioc_lookup_icq(ioc, q);
    }
    if (blk_queue_io_stat(q))
        flags |= REQ_IO_STAT;
    // The allocations that follow may sleep or take other locks, so they run without the queue
    // lock. From here on the function returns with it released, unless the pool fails.
    spin_unlock_irq(q->queue_lock);

    rq = (struct request *)mempool_alloc(rl->rq_pool, gfp_mask);
    if (!rq)
        goto fail_alloc;

    blk_rq_init(q, rq);
    rq->rl = rl;
    rq->cmd_flags = flags | REQ_ALLOCED;

    if (flags & REQ_ELVPRIV) {
        // The lookup above ran under the lock and could only find an existing icq; creating one is
        // left until the lock is gone. With no I/O context there is nothing to attach it to, and
        // the request goes on without elevator data.
        if (unlikely(et->icq_cache && !icq)) {
            if (ioc)
                icq = ioc_create_icq(ioc, q, gfp_mask);
            if (!icq)
                goto fail_elvpriv;
        }
        rq->elv.icq = icq;
        if (unlikely(elv_set_request(q, rq, bio, gfp_mask)))
            goto fail_elvpriv;
        if (icq)
            get_io_context(icq->ioc);
    }

out:
    // A batching task spends one of its requests.
    if (ioc_batching(q, ioc))
        ioc->nr_batch_requests--;
    trace_block_getrq(q, bio, rw_flags & 1);
    return rq;

fail_elvpriv: {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            printk(KERN_WARNING "%s: request aux data allocation failed, iosched may be disturbed\n",
                   q->backing_dev_info.name);
    }
    // The request is still usable without elevator data, so it is kept. The flag and the count
    // must go together, or freeing it would call elv_put_request for data never set and lower
    // nr_rqs_elvpriv twice.
    rq->cmd_flags &= ~REQ_ELVPRIV;
    rq->elv.icq = nullptr;
    spin_lock_irq(q->queue_lock);
    q->nr_rqs_elvpriv--;
    spin_unlock_irq(q->queue_lock);
    goto out;

fail_alloc:
    spin_lock_irq(q->queue_lock);
    // Takes back the counts raised above, including the elevator one if flags has REQ_ELVPRIV, and
    // passes the freed place on to a waiter.
    freed_request(rl, flags);

rq_starved:
    // Nothing allocated on this side to free later: the other side's
    // frees must wake us.
    if (unlikely(rl->count[is_sync] == 0))
        rl->starved[is_sync] = 1;
    return nullptr;
}

// Queue lock held on entry; released on success, held on failure.
struct request *get_request(struct request_queue *q, int rw_flags, struct bio *bio,
                            gfp_t gfp_mask)
{
    const int is_sync = sync_index((unsigned long long)rw_flags);
    DEFINE_WAIT(wait);
    // Takes a reference on the list along with it. On success it stays with the request until
    // __blk_put_request drops it; on failure it is dropped here.
    struct request_list *rl = blk_get_rl(q, bio);
    struct request *rq;

retry:
    rq = __get_request(rl, rw_flags, bio, gfp_mask);
    if (rq)
        return rq;

    if (!(gfp_mask & __GFP_WAIT) || unlikely(blk_queue_dying(q))) {
        blk_put_rl(rl);
        return nullptr;
    }

    // Queued while the queue lock is still held, so a request freed after the failed attempt
    // cannot slip by before this task is on the wait queue. The exclusive entry makes each wake-up
    // rouse one sleeper instead of all.
    prepare_to_wait_exclusive(&rl->wait[is_sync], &wait, TASK_UNINTERRUPTIBLE);
    trace_block_sleeprq(q, bio, rw_flags & 1);
    spin_unlock_irq(q->queue_lock);
    io_schedule();

    // Woken with a request freed: take a batch now rather than one per
    // wake-up.
    ioc_set_batching(q, current->io_context);

    spin_lock_irq(q->queue_lock);
    finish_wait(&rl->wait[is_sync], &wait);
    goto retry;
}

static struct request *blk_old_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
    BUG_ON(rw != READ && rw != WRITE);

    // The I/O context first: request allocation may need it.
    create_io_context(gfp_mask, q->node);

    spin_lock_irq(q->queue_lock);
    struct request *rq = get_request(q, rw, nullptr, gfp_mask);
    if (!rq)
        spin_unlock_irq(q->queue_lock);
    // Returned with the queue lock released.
    return rq;
}

// Returns without the queue lock held on either path. With __GFP_WAIT in the mask the old path
// sleeps until a request is free, and then returns null only for a dying queue.
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
    if (q->mq_ops)
        return blk_mq_alloc_request(q, rw, gfp_mask);
    return blk_old_get_request(q, rw, gfp_mask);
}
EXPORT_SYMBOL(blk_get_request);

// blk_make_request failed at `failed`: the caller keeps its bios, so the
// bounce bios made for the request go and the caller's chain, which the
// request linked through them, is mended.
static void blk_make_request_undo(struct request *rq, struct bio *failed)
{
    struct bio *next;
    // Up to the tail: past it bi_next is still the caller's link.
    for (struct bio *b = rq->bio; b; b = next) {
        next = b == rq->biotail ? nullptr : b->bi_next;
        // Finds the caller's bio that followed this one. For a bounce bio that is the original in
        // bi_private. With a chain A, B, C where B was bounced to B2 and C failed, the request
        // holds A, B2: A is linked back to B, B2 is released, and B still points at C.
        struct bio *succ = !next                             ? failed
                           : bio_flagged(next, BIO_BOUNCED) ? (struct bio *)next->bi_private
                                                             : next;
        if (bio_flagged(b, BIO_BOUNCED))
            blk_bounce_release(b);
        else
            b->bi_next = succ;
    }
    // __blk_put_request warns about a request that still has a bio, so the pointers are cleared
    // before the request is put back.
    rq->bio = rq->biotail = nullptr;
}

// Wraps a caller's chain of bios in a new request. Errors come back as ERR_PTR values, never null.
// After an error the caller still owns the chain in its old order; after success the request holds
// the bios or their bounce copies.
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask)
{
    struct request *rq = blk_get_request(q, bio_data_dir(bio), gfp_mask);
    if (unlikely(!rq))
        return (struct request *)ERR_PTR(-ENOMEM);

    for_each_bio(bio) {
        struct bio *bounce_bio = bio;
        // May replace bounce_bio by a copy with reachable pages. The loop variable keeps the
        // original, so walking the caller's chain does not follow the copy.
        int ret = blk_queue_bounce(q, &bounce_bio);
        if (!ret)
            ret = blk_rq_append_bio(q, rq, bounce_bio);
        if (unlikely(ret)) {
            // A copy that was made but never joined the request is unknown to the undo function,
            // so it is released separately.
            if (bounce_bio != bio)
                blk_bounce_release(bounce_bio);
            blk_make_request_undo(rq, bio);
            blk_put_request(rq);
            return (struct request *)ERR_PTR(ret);
        }
    }
    return rq;
}
EXPORT_SYMBOL(blk_make_request);

// Runtime PM: the request counted in nr_pending is gone.
static void blk_pm_put_request(struct request *rq)
{
    // Requests marked REQ_PM are left out of nr_pending, since they serve the suspend or resume
    // itself. The device's idle time is stamped when the last counted request goes.
    if (rq->q->dev && !(rq->cmd_flags & REQ_PM) && !--rq->q->nr_pending)
        pm_runtime_mark_last_busy(rq->q->dev);
}

// Queue lock held.
void __blk_put_request(struct request_queue *q, struct request *req)
{
    if (unlikely(!q))
        return;
    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }

    blk_pm_put_request(req);
    // The elevator hears of the completion before the request is freed, because it still reads the
    // request.
    elv_completed_request(q, req);

    WARN_ON(req->bio != nullptr);

    // Requests of a driver's own (not from a list) are its business.
    if (req->cmd_flags & REQ_ALLOCED) {
        // Both are read out now: blk_free_request gives the memory back, and the lines after it
        // still need them.
        unsigned long long flags = req->cmd_flags;
        struct request_list *rl = blk_rl_of(req);

        BUG_ON(!list_empty(&req->queuelist));
        BUG_ON(!hlist_unhashed(&req->hash));

        blk_free_request(rl, req);
        freed_request(rl, flags);
        blk_put_rl(rl);
    }
}
EXPORT_SYMBOL_GPL(__blk_put_request);

void blk_put_request(struct request *req)
{
    struct request_queue *q = req->q;

    if (q->mq_ops) {
        blk_mq_free_request(req);
        return;
    }
    {
        spin_lock_irq(q->queue_lock);
        __blk_put_request(q, req);
        spin_unlock_irq(q->queue_lock);
    }
}
EXPORT_SYMBOL(blk_put_request);

// Gives the request's first bio one segment of driver data, for commands whose bio came without a
// payload. The bio must already have room for one io_vec. The page stays the caller's to free.
// Sizes in the bio and the request are set together so that they agree.
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len)
{
    struct bio *bio = rq->bio;

    bio->bi_io_vec->bv_page = page;
    bio->bi_io_vec->bv_offset = 0;
    bio->bi_io_vec->bv_len = len;

    bio->bi_iter.bi_size = len;
    bio->bi_vcnt = 1;
    bio->bi_phys_segments = 1;

    rq->__data_len = rq->resid_len = len;
    rq->nr_phys_segments = 1;
    rq->buffer = bio_buffer(bio);
}
EXPORT_SYMBOL_GPL(blk_add_request_payload);

// ---- Merging a bio into a request --------------------------------------------

bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    const unsigned long long ff = bio->bi_rw & REQ_FAILFAST_MASK;

    if (!ll_back_merge_fn(q, req, bio))
        return false;
    trace_block_bio_backmerge(q, req, bio);
    // A request whose bios differ in fail-fast policy is marked as mixed. blk_rq_err_bytes then
    // counts how far a failure may reach instead of failing the whole request.
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);

    req->biotail->bi_next = bio;
    req->biotail = bio;
    req->__data_len += bio_bytes(bio);
    req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));

    // False marks this as a merge: the partition's merge count rises, but no new I/O is put in
    // flight.
    blk_account_io_start(req, false);
    return true;
}

bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    const unsigned long long ff = bio->bi_rw & REQ_FAILFAST_MASK;

    if (!ll_front_merge_fn(q, req, bio))
        return false;
    trace_block_bio_frontmerge(q, req, bio);
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);

    bio->bi_next = req->bio;
    req->bio = bio;

    // The buffer may be null for a high page; the driver maps it itself.
    req->buffer = bio_buffer(bio);
    // The request now starts where the bio does. A bio of 8 sectors at 992 joined to a request at
    // 1000 makes a request at 992 that is 4096 bytes longer.
    req->__sector = bio->bi_iter.bi_sector;
    req->__data_len += bio_bytes(bio);
    req->ioprio = ioprio_best(req->ioprio, bio_prio(bio));

    blk_account_io_start(req, false);
    return true;
}

// The task's plug is private to it: no lock.
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
                            unsigned int *request_count)
{
    struct blk_plug *plug;
    struct request *rq;
    struct list_head *plug_list;
    bool ret = false;

    // The count is reset only after these checks, so the caller must set it to a start value
    // before the call.
    if (blk_queue_nomerges(q))
        goto out;

    plug = current->plug;
    if (!plug)
        goto out;
    *request_count = 0;

    plug_list = q->mq_ops ? &plug->mq_list : &plug->list;

    // Walks from the newest request back, since a sequential stream most often extends the last
    // one. The counting covers the whole list only if nothing merges, which is the case in which
    // the caller uses the count.
    list_for_each_entry_reverse(rq, plug_list, queuelist) {
        int el_ret;

        if (rq->q == q)
            (*request_count)++;

        if (rq->q != q || !blk_rq_merge_ok(rq, bio))
            continue;

        el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELEVATOR_BACK_MERGE) {
            ret = bio_attempt_back_merge(q, rq, bio);
            if (ret)
                break;
        } else if (el_ret == ELEVATOR_FRONT_MERGE) {
            ret = bio_attempt_front_merge(q, rq, bio);
            if (ret)
                break;
        }
    }
out:
    return ret;
}

// Makes the bio the request's only one. Anything linked before is overwritten, so this is for a
// request that has no bio yet; further bios are added by merging or appending.
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio)
{
    rq->cmd_flags |= bio->bi_rw & REQ_WRITE;

    if (bio_has_data(bio)) {
        rq->nr_phys_segments = bio_phys_segments(q, bio);
        rq->buffer = bio_buffer(bio);
    }
    rq->__data_len = bio_bytes(bio);
    rq->bio = rq->biotail = bio;

    if (bio->bi_bdev)
        rq->rq_disk = bio->bi_bdev->bd_disk;
}

void init_request_from_bio(struct request *req, struct bio *bio)
{
    req->cmd_type = REQ_TYPE_FS;

    req->cmd_flags |= bio->bi_rw & REQ_COMMON_MASK;
    // Read-ahead is a guess at future need, so its request takes all the fail-fast bits: failing
    // early costs little, while long retries would delay real reads.
    if (bio->bi_rw & REQ_RAHEAD)
        req->cmd_flags |= REQ_FAILFAST_MASK;

    req->errors = 0;
    req->__sector = bio->bi_iter.bi_sector;
    req->ioprio = bio_prio(bio);
    blk_rq_bio_prep(req->q, req, bio);
}

// The make_request_fn of request-based queues. A bio is merged into a plugged request, merged into
// one the elevator knows, or given a request of its own, in that order of cost. It may sleep for a
// request. Failures are reported through bio_endio, not to the caller.
void blk_queue_bio(struct request_queue *q, struct bio *bio)
{
    const bool sync = !!(bio->bi_rw & REQ_SYNC);
    struct blk_plug *plug;
    int el_ret, rw_flags, where = ELEVATOR_INSERT_SORT;
    struct request *req;
    unsigned int request_count = 0;

    // Pages the device cannot reach travel through bounce pages.
    if (int err = blk_queue_bounce(q, &bio)) {
        bio_endio(bio, err);
        return;
    }

    if (bio_integrity_enabled(bio) && bio_integrity_prep(bio)) {
        bio_endio(bio, -EIO);
        return;
    }

    if (bio->bi_rw & (REQ_FLUSH | REQ_FUA)) {
        // Taken early because get_rq expects the queue lock held; the other path reaches that
        // label with it as well. Flushes skip merging altogether.
        spin_lock_irq(q->queue_lock);
        where = ELEVATOR_INSERT_FLUSH;
        goto get_rq;
    }

    // The plug first: no queue lock is needed for it.
    if (blk_attempt_plug_merge(q, bio, &request_count))
        return;

    spin_lock_irq(q->queue_lock);

    el_ret = elv_merge(q, &req, bio);
    if (el_ret == ELEVATOR_BACK_MERGE) {
        if (bio_attempt_back_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            // The grown request may now touch the next one, so the two are joined if possible.
            // Only if they were not is the elevator told to re-sort the request, because a
            // successful join has already dealt with its place.
            if (!attempt_back_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    } else if (el_ret == ELEVATOR_FRONT_MERGE) {
        if (bio_attempt_front_merge(q, req, bio)) {
            elv_bio_merged(q, req, bio);
            if (!attempt_front_merge(q, req))
                elv_merged_request(q, req, el_ret);
            goto out_unlock;
        }
    }

get_rq:
    rw_flags = bio_data_dir(bio);
    if (sync)
        rw_flags |= REQ_SYNC;

    // Sleeps for a request if it must; returns with the lock released.
    req = get_request(q, rw_flags, bio, GFP_NOIO);
    if (unlikely(!req)) {
        bio_endio(bio, -ENODEV);    // the queue is dying
        // get_request returns null with the lock still held, which is the state out_unlock
        // expects.
        goto out_unlock;
    }

    init_request_from_bio(req, bio);

    // Notes the submitting processor so that the completion can be steered back to it.
    if (test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags))
        req->cpu = raw_smp_processor_id();

    // Read only now, after get_request: no plug pointer is carried across a possible sleep.
    plug = current->plug;
    if (plug) {
        if (!request_count) {
            trace_block_plug(q);
        } else if (request_count >= BLK_MAX_REQUEST_COUNT) {
            // Limits how many requests a long plug can hold back. The count was taken before this
            // request was added, so the flush sends the earlier ones and the new request starts
            // the next lot.
            blk_flush_plug_list(plug, false);
            trace_block_plug(q);
        }
        // With a plug the request goes on the task's private list without the queue lock, and the
        // driver is not run. The insertion mode chosen above is not used here; blk_flush_plug_list
        // works it out again from the flags.
        list_add_tail(&req->queuelist, &plug->list);
        blk_account_io_start(req, true);
    } else {
        spin_lock_irq(q->queue_lock);
        blk_account_io_start(req, true);
        __elv_add_request(q, req, where);
        __blk_run_queue(q);
out_unlock:
        spin_unlock_irq(q->queue_lock);
    }
}
EXPORT_SYMBOL_GPL(blk_queue_bio);

// ---- Submission ---------------------------------------------------------------

static const char *bio_devname(struct bio *bio, char *buf)
{
    return bdevname(bio->bi_bdev, buf);
}

static void handle_bad_sector(struct bio *bio)
{
    char b[BDEVNAME_SIZE];

    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%ld, want=%Lu, limit=%Lu\n", bio_devname(bio, b),
           (long)bio->bi_rw, (unsigned long long)bio_end_sector(bio),
           (unsigned long long)(i_size_read(bio->bi_bdev->bd_inode) >> 9));
    set_bit(BIO_EOF, &bio->bi_flags);
}

// Whether the bio reaches past its device's end.
static inline int bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
    // A bio without data, such as a bare flush, addresses no sector and passes.
    if (!nr_sectors)
        return 0;
    sector_t maxsector = i_size_read(bio->bi_bdev->bd_inode) >> 9;
    if (maxsector) {
        sector_t sector = bio->bi_iter.bi_sector;
        // Written as a subtraction so that sector plus length cannot overflow. On a device of 100
        // sectors, 8 sectors at 92 pass, as 100 - 8 is not below 92, while 93 fails. A size of 0
        // counts as unknown and is not checked.
        if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
            handle_bad_sector(bio);
            return 1;
        }
    }
    return 0;
}

// A partition's bio becomes the whole disk's.
static inline void blk_partition_remap(struct bio *bio)
{
    struct block_device *bdev = bio->bi_bdev;

    if (bio_sectors(bio) && bdev != bdev->bd_contains) {
        struct hd_struct *p = bdev->bd_part;
        // With a partition starting at sector 2048, sector 100 becomes 2148 of the whole disk.
        // bi_bdev must change along with it, or a later pass would add the offset again.
        bio->bi_iter.bi_sector += p->start_sect;
        bio->bi_bdev = bdev->bd_contains;
        trace_block_bio_remap(bdev_get_queue(bio->bi_bdev), bio, bdev->bd_dev,
                              bio->bi_iter.bi_sector - p->start_sect);
    }
}

// Returns true if the bio should go on to the driver. On false it is no longer the caller's: it
// was either completed through bio_endio or taken over by throttling, so it must not be touched
// again.
static bool generic_make_request_checks(struct bio *bio)
{
    struct request_queue *q;
    unsigned int nr_sectors = bio_sectors(bio);
    int err = -EIO;
    char b[BDEVNAME_SIZE];

    if (bio_check_eod(bio, nr_sectors))
        goto end_io;

    q = bdev_queue(bio->bi_bdev);
    if (unlikely(!q)) {
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
               bio_devname(bio, b), (unsigned long long)bio->bi_iter.bi_sector);
        goto end_io;
    }

    if (likely(bio_is_rw(bio) && nr_sectors > queue_max_hw_sectors(q))) {
        printk(KERN_ERR "bio too big device %s (%u > %u)\n", bio_devname(bio, b),
               bio_sectors(bio), queue_max_hw_sectors(q));
        goto end_io;
    }

    blk_partition_remap(bio);

    // The first check was against the partition's size; after the remap this one is against the
    // whole disk, which catches a partition that reaches beyond its disk.
    if (bio_check_eod(bio, nr_sectors))
        goto end_io;

    // Without a volatile cache flush and FUA mean nothing.
    if ((bio->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
        bio->bi_rw &= ~(REQ_FLUSH | REQ_FUA);
        if (!nr_sectors) {
            // An empty flush has nothing left to do once its flags are gone, so it completes at
            // once with success. One that carries data goes on as a plain write.
            err = 0;
            goto end_io;
        }
    }

    if ((bio->bi_rw & REQ_DISCARD) &&
        (!blk_queue_discard(q) || ((bio->bi_rw & REQ_SECURE) && !blk_queue_secdiscard(q)))) {
        err = -EOPNOTSUPP;
        goto end_io;
    }

    if ((bio->bi_rw & REQ_WRITE_SAME) && !bdev_write_same(bio->bi_bdev)) {
        err = -EOPNOTSUPP;
        goto end_io;
    }

    // Request allocation needs the context; a failure here is tolerated.
    create_io_context(GFP_ATOMIC, q->node);

    // Held by the throttling policy: it issues the bio later.
    if (blk_throtl_bio(q, bio))
        return false;

    trace_block_bio_queue(q, bio);
    return true;

end_io:
    bio_endio(bio, err);
    return false;
}

// Must not be called with bi_next set, as the list links bios through it. When called from inside
// a make_request_fn it only queues the bio and returns, so such a caller cannot wait for that bio
// before returning itself.
void generic_make_request(struct bio *bio)
{
    struct bio_list bio_list_on_stack;

    if (!generic_make_request_checks(bio))
        return;

    // A make_request_fn of this task is running: queue the bio behind it,
    // so that stacked drivers do not recurse.
    if (current->bio_list) {
        bio_list_add(current->bio_list, bio);
        return;
    }

    BUG_ON(bio->bi_next);
    bio_list_init(&bio_list_on_stack);
    current->bio_list = &bio_list_on_stack;
    do {
        // Looked up anew in each round, since queued bios may be for other devices. If a stacked
        // driver splits X into Y and Z for two disks, both are queued while its function runs, and
        // are then submitted from here in that order.
        struct request_queue *q = bdev_queue(bio->bi_bdev);
        q->make_request_fn(q, bio);
        bio = bio_list_pop(current->bio_list);
    } while (bio);
    // The list lives on this stack frame, so the pointer must be cleared before returning. It also
    // tells the next submission that no make_request_fn is active.
    current->bio_list = nullptr;
}
EXPORT_SYMBOL(generic_make_request);

// Or's rw into the flags the bio already has, so bits set beforehand stay. Only bios with data are
// counted; the statistics are in 512-byte sectors and are taken before submission, because the bio
// may be complete and gone afterwards.
void submit_bio(int rw, struct bio *bio)
{
    bio->bi_rw |= rw;

    if (bio_has_data(bio)) {
        unsigned int count;

        // A write-same bio transfers one logical block however many sectors it covers, so only
        // that block is counted: 8 sectors for a block size of 4096.
        if (unlikely(bio->bi_rw & REQ_WRITE_SAME))
            count = bdev_logical_block_size(bio->bi_bdev) >> 9;
        else
            count = bio_sectors(bio);

        // The bio's own direction: a caller may have set it before and
        // passed no bits here.
        const bool write = bio->bi_rw & WRITE;
        if (write) {
            count_vm_events(PGPGOUT, count);
        } else {
            task_io_account_read(bio->bi_iter.bi_size);
            count_vm_events(PGPGIN, count);
        }
        if (unlikely(block_dump)) {
            char b[BDEVNAME_SIZE];
            printk(KERN_DEBUG "%s(%d): %s block %Lu on %s (%u sectors)\n", current->comm,
                   task_pid_nr(current), write ? "WRITE" : "READ",
                   (unsigned long long)bio->bi_iter.bi_sector, bio_devname(bio, b), count);
        }
    }
    generic_make_request(bio);
}
EXPORT_SYMBOL(submit_bio);

// ---- Plugging -----------------------------------------------------------------

void blk_start_plug(struct blk_plug *plug)
{
    struct task_struct *tsk = current;

    plug->magic = BLK_PLUG_MAGIC;
    INIT_LIST_HEAD(&plug->list);
    INIT_LIST_HEAD(&plug->mq_list);
    INIT_LIST_HEAD(&plug->cb_list);

    // A nested plug is flushed by its own finish; the outer one stays.
    if (!tsk->plug)
        tsk->plug = plug;
}
EXPORT_SYMBOL(blk_start_plug);

// Sorts by queue first, so that a flush takes each queue's lock once, then by start sector. The
// result is only 0 or 1; list_sort keeps equal entries in their order, so requests for the same
// sector stay as submitted.
static int plug_rq_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);

    if (rqa->q != rqb->q)
        return (unsigned long)rqa->q > (unsigned long)rqb->q;
    return blk_rq_pos(rqa) > blk_rq_pos(rqb);
}

// Queue lock held; released here.
static void queue_unplugged(struct request_queue *q, unsigned int depth, bool from_schedule)
{
    trace_block_unplug(q, depth, !from_schedule);
    // A task on its way to sleep leaves the driver run to kblockd.
    if (from_schedule)
        blk_run_queue_async(q);
    else
        __blk_run_queue(q);
    spin_unlock(q->queue_lock);
}

static void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(callbacks);

    // A callback may add new entries to the plug, so the outer loop looks again until none are
    // left. The inner loop works on a private list, and each entry is unlinked before its callback
    // runs, which lets the callback free it.
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

// Returns the entry that already matches this callback and data, or a new zeroed one, so a user
// gets one call per flush. Null means that there is no plug or no memory, and the caller must then
// do its work at once. size covers a larger structure that begins with the blk_plug_cb.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
    struct blk_plug *plug = current->plug;
    struct blk_plug_cb *cb;

    if (!plug)
        return nullptr;

    list_for_each_entry(cb, &plug->cb_list, list)
        if (cb->callback == unplug && cb->data == data)
            return cb;

    BUG_ON(size < (int)sizeof(*cb));
    // GFP_ATOMIC does not sleep. Sleeping here could flush the very plug that is being added to.
    cb = (struct blk_plug_cb *)kzalloc(size, GFP_ATOMIC);
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}
EXPORT_SYMBOL(blk_check_plugged);

// Sends everything held in the plug to its queues: callbacks first, then the multiqueue list, then
// the sorted requests in one locked group per queue. Callbacks lead because they may submit I/O
// that lands in this same plug.
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    struct request_queue *q;
    struct request *rq;
    LIST_HEAD(list);
    unsigned int depth;

    BUG_ON(plug->magic != BLK_PLUG_MAGIC);

    flush_plug_callbacks(plug, from_schedule);

    if (!list_empty(&plug->mq_list))
        blk_mq_flush_plug_list(plug, from_schedule);

    if (list_empty(&plug->list))
        return;

    // Moved to a local list first, so that requests added to the plug from here on do not get
    // mixed into the one being sorted and walked.
    list_splice_init(&plug->list, &list);
    list_sort(nullptr, &list, plug_rq_cmp);

    q = nullptr;
    depth = 0;

    // Interrupts stay enabled: each queue lock is a sleeping lock here.
    while (!list_empty(&list)) {
        rq = list_entry_rq(list.next);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->q != q) {
            // The previous queue gets one run for all of its requests.
            if (q)
                queue_unplugged(q, depth, from_schedule);
            q = rq->q;
            depth = 0;
            spin_lock(q->queue_lock);
        }

        // Requests for a dying queue are completed with an error instead of inserted, and are left
        // out of depth. The queue lock is already held, which the double-underscore completion
        // call needs.
        if (unlikely(blk_queue_dying(q))) {
            __blk_end_request_all(rq, -ENODEV);
            continue;
        }

        // Accounted when plugged; inserted without counting again.
        if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
            __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
        else
            __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);

        depth++;
    }

    if (q)
        queue_unplugged(q, depth, from_schedule);
}

// Pairs with blk_start_plug. The plug usually lives on the caller's stack, so the task's pointer
// is cleared if it refers to this one; after a nested plug the outer one stays in force.
void blk_finish_plug(struct blk_plug *plug)
{
    blk_flush_plug_list(plug, false);

    if (plug == current->plug)
        current->plug = nullptr;
}
EXPORT_SYMBOL(blk_finish_plug);

// ---- Dispatch to the driver ------------------------------------------------------

// Runtime PM: while the device is not active only PM requests pass.
static struct request *blk_pm_peek_request(struct request_queue *q, struct request *rq)
{
    // A suspended device gets nothing, not even PM requests. While it is suspending or resuming
    // only PM requests pass. Others stay on the queue until blk_post_runtime_resume runs it again.
    if (q->dev && (q->rpm_status == RPM_SUSPENDED ||
                   (q->rpm_status != RPM_ACTIVE && !(rq->cmd_flags & REQ_PM))))
        return nullptr;
    return rq;
}

// Queue lock held.
struct request *blk_peek_request(struct request_queue *q)
{
    struct request *rq;
    int ret;

    // The request returned stays at the head of the dispatch list, and the driver must call
    // blk_start_request to take it off. Peeking again before that yields the same one, so the
    // steps below must bear repeating. The loop goes round again only after a killed request.
    while ((rq = __elv_next_request(q)) != nullptr) {
        rq = blk_pm_peek_request(q, rq);
        if (!rq)
            break;

        if (!(rq->cmd_flags & REQ_STARTED)) {
            // Seen once, it is never passed by newer requests.
            if (rq->cmd_flags & REQ_SORTED)
                elv_activate_rq(q, rq);
            rq->cmd_flags |= REQ_STARTED;
            trace_block_rq_issue(q, rq);
        }

        if (!q->boundary_rq || q->boundary_rq == rq) {
            q->end_sector = blk_rq_end_sector(rq);
            q->boundary_rq = nullptr;
        }

        // Set once a request has been prepared. It goes straight to the driver, so neither the
        // preparation nor the extra drain segment is applied twice.
        if (rq->cmd_flags & REQ_DONTPREP)
            break;

        // The drain buffer takes one more segment; a deferred request
        // gives it back so that the next attempt does not count it twice.
        if (q->dma_drain_size && blk_rq_bytes(rq))
            rq->nr_phys_segments++;

        if (!q->prep_rq_fn)
            break;

        ret = q->prep_rq_fn(q, rq);
        if (ret == BLKPREP_OK) {
            break;
        } else if (ret == BLKPREP_DEFER) {
            // With 3 segments the count went to 4 above and returns to 3 here. If the driver set
            // REQ_DONTPREP before deferring, the next peek stops before the increment, so the 4
            // must stay.
            if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
                --rq->nr_phys_segments;
            rq = nullptr;
            break;
        } else if (ret == BLKPREP_KILL) {
            rq->cmd_flags |= REQ_QUIET;
            // The request must leave the queue and have its residual length and timer set up
            // before it can be completed like any other. The loop then looks for the next one.
            blk_start_request(rq);
            __blk_end_request_all(rq, -EIO);
        } else {
            printk(KERN_ERR "%s: bad return=%d\n", __func__, ret);
            break;
        }
    }
    return rq;
}
EXPORT_SYMBOL(blk_peek_request);

// Takes the request off the dispatch list; from here it belongs to the driver. It must be on a
// list and no longer in the elevator's merge hash, or a bio could still be merged into it.
void blk_dequeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;

    BUG_ON(list_empty(&rq->queuelist));
    BUG_ON(!hlist_unhashed(&rq->hash));

    list_del_init(&rq->queuelist);

    // Counted here, not at insertion: only what the driver holds.
    if (blk_account_rq(rq)) {
        q->in_flight[rq_is_sync(rq)]++;
        rq->io_start_time_ns = sched_clock();
    }
}

// Queue lock held. The residual starts at the full length and the timeout begins to run now, so a
// driver should call this just before it hands the request to the device. In a bidirectional pair
// the second request's residual is set too.
void blk_start_request(struct request *req)
{
    blk_dequeue_request(req);

    req->resid_len = blk_rq_bytes(req);
    if (unlikely(blk_bidi_rq(req)))
        req->next_rq->resid_len = blk_rq_bytes(req->next_rq);

    BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
    blk_add_timer(req);
}
EXPORT_SYMBOL(blk_start_request);

struct request *blk_fetch_request(struct request_queue *q)
{
    struct request *rq = blk_peek_request(q);
    if (rq)
        blk_start_request(rq);
    return rq;
}
EXPORT_SYMBOL(blk_fetch_request);

// Gives a started request back to the queue. The timer is stopped first so that it cannot expire
// on a request that is merely waiting, and the completion mark is cleared because
// blk_start_request insists that it is unset. The tag, if any, returns to the pool.
void blk_requeue_request(struct request_queue *q, struct request *rq)
{
    blk_delete_timer(rq);
    blk_clear_rq_complete(rq);
    trace_block_rq_requeue(q, rq);

    if (rq->cmd_flags & REQ_QUEUED)
        blk_queue_end_tag(q, rq);

    BUG_ON(blk_queued_rq(rq));

    elv_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_requeue_request);

// Undoes the preparation made in blk_peek_request. Clearing REQ_DONTPREP makes a later peek
// prepare the request anew, and the driver's hook can release what its prep function set up.
void blk_unprep_request(struct request *req)
{
    struct request_queue *q = req->q;

    req->cmd_flags &= ~REQ_DONTPREP;
    if (q->unprep_rq_fn)
        q->unprep_rq_fn(q, req);
}
EXPORT_SYMBOL_GPL(blk_unprep_request);

// A driver without the hook counts as not busy.
int blk_lld_busy(struct request_queue *q)
{
    if (q->lld_busy_fn)
        return q->lld_busy_fn(q);
    return 0;
}
EXPORT_SYMBOL_GPL(blk_lld_busy);

// ---- Statistics -----------------------------------------------------------------

static inline bool blk_do_io_stat(struct request *rq)
{
    return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) &&
           rq->cmd_type == REQ_TYPE_FS;
}

// Call with new_io true once per request and false for each bio merged into it. A new request
// looks up its partition and keeps a reference to it in rq->part; merges reuse that pointer, so
// the new-I/O call has to come first.
void blk_account_io_start(struct request *rq, bool new_io)
{
    if (!blk_do_io_stat(rq))
        return;
    struct hd_struct *part;
    int rw = rq_data_dir(rq);
    int cpu = part_stat_lock();

    if (!new_io) {
        part = rq->part;
        part_stat_inc(cpu, part, merges[rw]);
    } else {
        part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
        // Trying for a reference fails once the partition's count has reached zero. The whole disk
        // is used then, and its entry lasts as long as the disk.
        if (!hd_struct_try_get(part)) {
            // A partition being deleted: charge the whole disk.
            part = &rq->rq_disk->part0;
            hd_struct_get(part);
        }
        // Time up to now is booked with the old number in flight, before the line below raises it.
        part_round_stats(cpu, part);
        part_inc_in_flight(part, rw);
        rq->part = part;
    }

    part_stat_unlock();
}

// May run several times for one request as parts of it complete. Bytes are turned into 512-byte
// sectors, so 4096 adds 8.
void blk_account_io_completion(struct request *req, unsigned int bytes)
{
    if (blk_do_io_stat(req)) {
        const int rw = rq_data_dir(req);
        int cpu = part_stat_lock();
        part_stat_add(cpu, req->part, sectors[rw], bytes >> 9);
        part_stat_unlock();
    }
}

void blk_account_io_done(struct request *req)
{
    // Flush-sequence requests are accounted by their original.
    if (blk_do_io_stat(req) && !(req->cmd_flags & REQ_FLUSH_SEQ)) {
        unsigned long duration = jiffies - req->start_time;
        const int rw = rq_data_dir(req);
        struct hd_struct *part = req->part;
        int cpu = part_stat_lock();

        part_stat_inc(cpu, part, ios[rw]);
        part_stat_add(cpu, part, ticks[rw], duration);
        part_round_stats(cpu, part);
        part_dec_in_flight(part, rw);

        // Drops the reference taken in blk_account_io_start, and so has to come after the last use
        // of the partition.
        hd_struct_put(part);
        part_stat_unlock();
    }
}

static void part_round_stats_single(int cpu, struct hd_struct *part, unsigned long now)
{
    if (now == part->stamp)
        return;
    int inflight = part_in_flight(part);
    if (inflight) {
        // Queue time is weighted by the requests in flight, busy time is not: 3 requests over 5
        // jiffies add 15 to time_in_queue and 5 to io_ticks. An idle stretch adds nothing and only
        // moves the stamp.
        __part_stat_add(cpu, part, time_in_queue, inflight * (now - part->stamp));
        __part_stat_add(cpu, part, io_ticks, (now - part->stamp));
    }
    part->stamp = now;
}

// Call this before each change to the number in flight, so that the time since the last stamp is
// booked with the old number. A partition's I/O also keeps its disk busy, so the whole disk,
// partno 0, is brought up to date as well.
void part_round_stats(int cpu, struct hd_struct *part)
{
    unsigned long now = jiffies;

    if (part->partno)
        part_round_stats_single(cpu, &part_to_disk(part)->part0, now);
    part_round_stats_single(cpu, part, now);
}
EXPORT_SYMBOL_GPL(part_round_stats);

// ---- Request stacking -------------------------------------------------------------

int blk_rq_check_limits(struct request_queue *q, struct request *rq)
{
    if (rq->cmd_type != REQ_TYPE_FS || (rq->cmd_flags & REQ_NOMERGE_FLAGS))
        return 0;

    if (blk_rq_sectors(rq) > blk_queue_get_max_sectors(q, rq->cmd_flags)) {
        printk(KERN_ERR "%s: over max size limit.\n", __func__);
        return -EIO;
    }

    // The request may have come from a queue with other limits: recount.
    blk_recalc_rq_segments(rq);
    // A request that breaks the limits is refused with -EIO, not split. Requests that are not
    // file-system ones, or that are marked unmergeable, were let through above without this check.
    if (rq->nr_phys_segments > queue_max_segments(q)) {
        printk(KERN_ERR "%s: over max segments limit.\n", __func__);
        return -EIO;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(blk_rq_check_limits);

// Inserts a request prepared for a queue above into this one. It goes to the back of the dispatch
// list, past the elevator, since the upper queue has already ordered it. On an error it was not
// inserted and remains the caller's.
int blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
    int where = ELEVATOR_INSERT_BACK;

    if (blk_rq_check_limits(q, rq))
        return -EIO;

    spin_lock_irq(q->queue_lock);
    if (unlikely(blk_queue_dying(q))) {
        spin_unlock_irq(q->queue_lock);
        return -ENODEV;
    }

    BUG_ON(blk_queued_rq(rq));

    if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
        where = ELEVATOR_INSERT_FLUSH;

    blk_account_io_start(rq, true);
    __elv_add_request(q, rq, where);
    // The flush machinery only queues the steps, so the queue is run here to get them going. For
    // other requests the caller sees to the queue run.
    if (where == ELEVATOR_INSERT_FLUSH)
        __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(blk_insert_cloned_request);

// Tells how many bytes may be failed together. A request not marked as mixed answers with its full
// size. In a mixed one with three bios of 4096 bytes, where only the last lacks the request's
// fail-fast bits, the answer is 8192.
unsigned int blk_rq_err_bytes(const struct request *rq)
{
    unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    unsigned int bytes = 0;
    struct bio *bio;

    if (!(rq->cmd_flags & REQ_MIXED_MERGE))
        return blk_rq_bytes(rq);

    // The leading bios that share the first one's fail-fast policy.
    for (bio = rq->bio; bio; bio = bio->bi_next) {
        if ((bio->bi_rw & ff) != ff)
            break;
        bytes += bio_bytes(bio);
    }

    // A request with data must yield at least one byte, or a caller failing it piece by piece
    // would make no progress.
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}
EXPORT_SYMBOL_GPL(blk_rq_err_bytes);

// Puts each cloned bio and leaves rq->bio null, so calling it again, or on a clone that got no
// bios, does nothing. The source request's bios are not touched.
void blk_rq_unprep_clone(struct request *rq)
{
    struct bio *bio;

    while ((bio = rq->bio) != nullptr) {
        rq->bio = bio->bi_next;
        bio_put(bio);
    }
}
EXPORT_SYMBOL_GPL(blk_rq_unprep_clone);

static void __blk_rq_prep_clone(struct request *dst, struct request *src)
{
    dst->cpu = src->cpu;
    // Only the flags in REQ_CLONE_MASK carry over, so the source's queue state, such as started or
    // sorted, stays behind. REQ_NOMERGE keeps the clone the same size as its source.
    dst->cmd_flags = (src->cmd_flags & REQ_CLONE_MASK) | REQ_NOMERGE;
    dst->cmd_type = src->cmd_type;
    dst->__sector = blk_rq_pos(src);
    dst->__data_len = blk_rq_bytes(src);
    dst->nr_phys_segments = src->nr_phys_segments;
    dst->ioprio = src->ioprio;
    dst->extra_len = src->extra_len;
}

// Builds a request whose bios are clones of the source's, in the same order. bio_ctr, if given,
// may set up each clone and fails the whole call with a nonzero result. Undo it with
// blk_rq_unprep_clone. The clones share the source's data pages, so the source has to outlive
// them.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs,
                      gfp_t gfp_mask, int (*bio_ctr)(struct bio *, struct bio *, void *),
                      void *data)
{
    struct bio *bio, *bio_src;

    if (!bs)
        bs = fs_bio_set;

    // The clone belongs to no queue yet, so its q pointer is null until it is prepared for one.
    blk_rq_init(nullptr, rq);

    __rq_for_each_bio(bio_src, rq_src) {
        bio = bio_clone_bioset(bio_src, gfp_mask, bs);
        if (!bio)
            goto free_and_out;

        if (bio_ctr && bio_ctr(bio, bio_src, data))
            goto free_and_out;

        if (rq->bio) {
            rq->biotail->bi_next = bio;
            rq->biotail = bio;
        } else {
            rq->bio = rq->biotail = bio;
        }
    }

    __blk_rq_prep_clone(rq, rq_src);
    return 0;

free_and_out:
    // The clone at hand is not linked into the request yet, so it is dropped on its own; it is
    // null when the cloning itself failed. Those linked earlier go with the next call.
    if (bio)
        bio_put(bio);
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}
EXPORT_SYMBOL_GPL(blk_rq_prep_clone);

// ---- Runtime power management -----------------------------------------------------

void blk_pm_runtime_init(struct request_queue *q, struct device *dev)
{
    q->dev = dev;
    q->rpm_status = RPM_ACTIVE;
    // Held up until the driver or user space sets a delay.
    pm_runtime_set_autosuspend_delay(q->dev, -1);
    pm_runtime_use_autosuspend(q->dev);
}
EXPORT_SYMBOL(blk_pm_runtime_init);

// Called by the driver before it suspends the device. -EBUSY means that counted requests are
// pending and it must not go on. The check and the change of state share the queue lock, so no
// request can be counted between the two.
int blk_pre_runtime_suspend(struct request_queue *q)
{
    int ret = 0;

    spin_lock_irq(q->queue_lock);
    if (q->nr_pending) {
        ret = -EBUSY;
        pm_runtime_mark_last_busy(q->dev);
    } else {
        q->rpm_status = RPM_SUSPENDING;
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}
EXPORT_SYMBOL(blk_pre_runtime_suspend);

// err is the driver's own suspend result. After a failure the device is active again, and the
// fresh time stamp puts off the next attempt.
void blk_post_runtime_suspend(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_SUSPENDED;
    } else {
        q->rpm_status = RPM_ACTIVE;
        pm_runtime_mark_last_busy(q->dev);
    }
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_post_runtime_suspend);

// Moves the state to RPM_RESUMING before the driver wakes the device, which lets through the PM
// requests that a suspended queue holds back.
void blk_pre_runtime_resume(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    q->rpm_status = RPM_RESUMING;
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_pre_runtime_resume);

void blk_post_runtime_resume(struct request_queue *q, int err)
{
    spin_lock_irq(q->queue_lock);
    if (!err) {
        q->rpm_status = RPM_ACTIVE;
        // Run only after the state is active, as blk_pm_peek_request would otherwise still hold
        // back the requests that piled up during the suspend. The device then counts as just used,
        // and autosuspend is asked for afresh.
        __blk_run_queue(q);
        pm_runtime_mark_last_busy(q->dev);
        pm_request_autosuspend(q->dev);
    } else {
        // A failed resume leaves the queue closed to all requests until another attempt succeeds.
        q->rpm_status = RPM_SUSPENDED;
    }
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(blk_post_runtime_resume);

// ---- Start-up --------------------------------------------------------------------

int __init blk_dev_init(void)
{
    // Once, whoever calls first.
    if (kblockd_workqueue)
        return 0;
    // WQ_MEM_RECLAIM keeps a rescuer thread in reserve, so queue runs still make progress when
    // memory is short and new workers cannot be created. Writing out pages to free memory may
    // depend on them.
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI |
                                        WQ_POWER_EFFICIENT, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");

    // SLAB_PANIC halts the system if a cache cannot be created, so neither pointer needs a check
    // here or later. Both caches must exist before the first queue or request is allocated.
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0,
                                       SLAB_PANIC, nullptr);
    blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0,
                                            SLAB_PANIC, nullptr);
    return 0;
}

} // extern "C"

