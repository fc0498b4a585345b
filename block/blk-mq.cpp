// The multi-queue request path: per-CPU software contexts where bios become
// requests, hardware contexts with preallocated requests, tags and a
// dispatch list, submission with plugging and merging, queue runs,
// completion (remote by a work item on the submitting CPU), queue freezing
// for CPU hot-plug.
//
// Every request belongs to the hardware context whose tag it holds. The CPU
// map can change under requests that wait (CPU hot-plug on a queue that is
// not frozen, a dead CPU's context), so paths that give a request back or
// move it find that context from the tag (blk_mq_rq_hctx), never from the
// current map alone: a tag returned to another context's allocator would be
// handed out twice.
#include <trace/events/block.h>
#include <tovra/blk-mq.h>
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blk_limits.h>
#include <tovra/signal.h>
#include <tovra/elevator.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/mutex.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/list_sort.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include "blk.h"
#include "blk-mq.h"

#ifndef NUMA_NO_NODE
// The contexts keep their node in an unsigned field, so the value is cast when stored and cast
// back to int before it is compared with this.
#define NUMA_NO_NODE (-1)
#endif

extern "C" {

// Held while a CPU change freezes and remaps the queues, so a queue being removed from the list
// waits until such a pass is over.
DEFINE_MUTEX(all_q_mutex);
LIST_HEAD(all_q_list);     // every multi-queue queue, under all_q_mutex

// Entering and leaving count in a per-CPU counter with a batch this large,
// so that only draining sums it exactly.
#define BLK_MQ_USAGE_BATCH 1000000

static void blk_mq_run_request_hctxs(struct list_head *list, bool async);

// Pins the task to its CPU first, so that the context stays the one of the CPU it runs on, then
// takes cpu_lock to keep other holders out. The caller must not call a function that takes the
// context again before blk_mq_put_ctx: the insert functions do so themselves.
struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
    migrate_disable();
    struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, raw_smp_processor_id());
    spin_lock(&ctx->cpu_lock);
    return ctx;
}

void blk_mq_put_ctx(struct blk_mq_ctx *ctx)
{
    spin_unlock(&ctx->cpu_lock);
    migrate_enable();
}

// Two steps: the map turns the CPU into a queue number, and the number selects the context. The
// answer holds only until the queue is remapped, which happens while it is frozen.
struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu)
{
    return q->queue_hw_ctx[q->mq_map[cpu]];
}
EXPORT_SYMBOL(blk_mq_map_queue);

// The hardware context that owns rq's tag (and so rq): the mapped one
// unless the map changed since rq was allocated.
static struct blk_mq_hw_ctx *blk_mq_rq_hctx(struct request *rq)
{
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, rq->mq_ctx->cpu);
    unsigned int tag = (unsigned int)rq->tag;

    // A negative tag turns into a huge unsigned number and fails the depth test, so it never
    // indexes rqs. The pointer comparison is what proves ownership, since the same tag number
    // exists in several hardware contexts.
    if (likely(tag < hctx->queue_depth && hctx->rqs[tag] == rq))
        return hctx;
    struct blk_mq_hw_ctx *h;
    unsigned int i;
    queue_for_each_hw_ctx(q, h, i)
        if (tag < h->queue_depth && h->rqs[tag] == rq)
            return h;
    // The flush request borrows a tag and lives outside every map.
    return hctx;
}

// Reads the bitmap without a lock, so the answer is a hint: a bit may be set or cleared right
// after its word was read.
static bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
    for (unsigned int i = 0; i < hctx->nr_ctx_map; i++)
        if (READ_ONCE(hctx->ctx_map[i]))
            return true;
    return false;
}

// ---- Entering and leaving the queue ---------------------------------------------------

int blk_mq_queue_enter(struct request_queue *q)
{
    // Counts first and looks at bypass afterwards. The other order would let a freezer find a
    // count of zero while this submitter, having seen no bypass, goes on into the queue.
    __percpu_counter_add(&q->mq_usage_counter, 1, BLK_MQ_USAGE_BATCH);
    // Pairs with the barrier in blk_mq_freeze_queue: either the freezer
    // sees this count or this submitter sees bypass.
    smp_mb();
    // A queue that is still being set up is never frozen.
    if (!blk_queue_bypass(q) || !blk_queue_init_done(q))
        return 0;
    // The early count is taken back before sleeping. A freezer waits for the count to reach zero,
    // so a sleeper that kept it would block the freezer it is waiting for.
    __percpu_counter_add(&q->mq_usage_counter, -1, BLK_MQ_USAGE_BATCH);

    for (;;) {
        // Wakes when the freeze ends, when the queue is dying or on a signal. On a signal ret is
        // negative, no count is taken and the caller gets the error; a dying queue turns any
        // result into -ENODEV.
        int ret = wait_event_interruptible(q->mq_freeze_wq,
                                           !blk_queue_bypass(q) || blk_queue_dying(q));
        spin_lock(q->queue_lock);
        if (blk_queue_dying(q)) {
            ret = -ENODEV;
        } else if (!ret) {
            // Counted under the lock, so that a freezer that sets bypass
            // now finds this count.
            if (blk_queue_bypass(q)) {
                // Another freeze began between the wake-up and the lock, so the submitter goes
                // back to sleep uncounted.
                spin_unlock(q->queue_lock);
                continue;
            }
            __percpu_counter_add(&q->mq_usage_counter, 1, BLK_MQ_USAGE_BATCH);
        }
        spin_unlock(q->queue_lock);
        return ret;
    }
}

// May run on another CPU than the matching enter. An enter on CPU 0 and an exit on CPU 1 leave +1
// and -1 in their local counters; only the sum over all CPUs, here 0, has a meaning.
void blk_mq_queue_exit(struct request_queue *q)
{
    __percpu_counter_add(&q->mq_usage_counter, -1, BLK_MQ_USAGE_BATCH);
}

// Polls until no entry is counted. The count falls when requests are freed, and waiting requests
// need a run to get that far, so each round runs the queues and then sleeps to let the driver
// complete some.
void blk_mq_drain_queue(struct request_queue *q)
{
    for (;;) {
        spin_lock(q->queue_lock);
        s64 count = percpu_counter_sum(&q->mq_usage_counter);
        spin_unlock(q->queue_lock);
        if (count == 0)
            break;
        blk_mq_run_queues(q, false);
        msleep(10);
    }
}

// Blocks new submitters and waits until every request has been freed.
static void blk_mq_freeze_queue(struct request_queue *q)
{
    spin_lock(q->queue_lock);
    // Freezes nest. The one that raises the depth from 0 to 1 does the draining; an inner one
    // finds the depth above 0 and only adds a level.
    bool drain = !q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    spin_unlock(q->queue_lock);
    smp_mb();
    if (drain)
        blk_mq_drain_queue(q);
}

static void blk_mq_unfreeze_queue(struct request_queue *q)
{
    spin_lock(q->queue_lock);
    // Bypass ends with the last level: at depth 2 the first call leaves 1 and wakes nobody, the
    // second reaches 0, clears the flag and then wakes the waiting submitters. The flag is cleared
    // before the wake-up, or they would test it and sleep again.
    bool wake = !--q->bypass_depth;
    WARN_ON_ONCE(q->bypass_depth < 0);
    if (wake)
        queue_flag_clear(QUEUE_FLAG_BYPASS, q);
    spin_unlock(q->queue_lock);
    if (wake)
        wake_up_all(&q->mq_freeze_wq);
}

// ---- Requests ------------------------------------------------------------------------

static void blk_mq_rq_init(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    blk_rq_init(hctx->queue, rq);
    // The driver's per-request data lies directly behind the request in the same allocation, which
    // has cmd_size extra bytes for it. The pointer is set again each time the request is
    // initialised.
    rq->special = (char *)rq + sizeof(struct request);
}

// Binds a freshly allocated request to the submitting context. The flags are overwritten here, so
// anything to be added, such as REQ_IO_STAT, has to come after that assignment. The dispatch
// counter has one slot for async and one for sync requests.
static void blk_mq_rq_ctx_init(struct request_queue *q, struct blk_mq_ctx *ctx,
                               struct request *rq, unsigned long long rw_flags)
{
    rq->mq_ctx = ctx;
    rq->cmd_flags = rw_flags;
    if (blk_queue_io_stat(q))
        rq->cmd_flags |= REQ_IO_STAT;
    rq->start_time = jiffies;
    rq->start_time_ns = sched_clock();
    ctx->rq_dispatched[rw_is_sync(rw_flags)]++;
}

static struct request *__blk_mq_alloc_request(struct blk_mq_hw_ctx *hctx, gfp_t gfp,
                                              bool reserved)
{
    unsigned int tag = blk_mq_get_tag(hctx->tags, gfp, reserved);
    if (tag == BLK_MQ_TAG_FAIL)
        return nullptr;
    // No search or allocation is needed: the tag is the index of the preallocated request, so
    // holding the tag means owning the request.
    struct request *rq = hctx->rqs[tag];
    rq->tag = (int)tag;
    return rq;
}

// Returns the request with its software context still held (the caller
// puts it), or none when gfp may not sleep and no tag is free.
static struct request *blk_mq_alloc_request_pinned(struct request_queue *q, int rw, gfp_t gfp,
                                                   bool reserved)
{
    for (;;) {
        struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
        struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, ctx->cpu);
        // The context's lock is held here, so this attempt must not sleep even if the caller
        // allows it. Waiting is done further down, after the context has been put.
        struct request *rq = __blk_mq_alloc_request(hctx, gfp & ~__GFP_WAIT, reserved);
        if (rq) {
            // The cast through unsigned int keeps a set top bit of rw from being sign-extended
            // into the upper half of the 64-bit flags.
            blk_mq_rq_ctx_init(q, ctx, rq, (unsigned int)rw);
            return rq;
        }
        blk_mq_put_ctx(ctx);
        if (!(gfp & __GFP_WAIT))
            return nullptr;
        // Our own queued requests may be what holds the tags.
        __blk_mq_run_hw_queue(hctx);
        // After the sleep the task may be on another CPU, and another allocator may have taken the
        // tag. The loop therefore picks context and hardware context anew and tries again.
        blk_mq_wait_for_tags(hctx->tags);
    }
}

// On success the usage count stays with the request and is given back by blk_mq_free_request. On
// failure it is dropped here, as a count without a request would make a later freeze wait for
// ever.
static struct request *blk_mq_alloc(struct request_queue *q, int rw, gfp_t gfp, bool reserved)
{
    if (blk_mq_queue_enter(q))
        return nullptr;
    struct request *rq = blk_mq_alloc_request_pinned(q, rw, gfp, reserved);
    if (rq)
        blk_mq_put_ctx(rq->mq_ctx);
    else
        blk_mq_queue_exit(q);
    return rq;
}

struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp)
{
    return blk_mq_alloc(q, rw, gfp, false);
}
EXPORT_SYMBOL(blk_mq_alloc_request);

struct request *blk_mq_alloc_reserved_request(struct request_queue *q, int rw, gfp_t gfp)
{
    return blk_mq_alloc(q, rw, gfp, true);
}
EXPORT_SYMBOL(blk_mq_alloc_reserved_request);

// The way back of a request: count it, initialise it for its next user, return the tag, leave the
// queue. The tag comes after the initialisation because from then on another CPU may allocate the
// same request and write to it. The usage count goes last, so that a freezer that reads zero finds
// the tag already returned.
void blk_mq_free_request(struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = blk_mq_rq_hctx(rq);
    // Saved now, like the context and the queue, because the request is initialised again before
    // the tag is returned.
    unsigned int tag = (unsigned int)rq->tag;

    ctx->rq_completed[rq_is_sync(rq)]++;
    blk_mq_rq_init(hctx, rq);
    blk_mq_put_tag(hctx->tags, tag);
    blk_mq_queue_exit(q);
}
EXPORT_SYMBOL(blk_mq_free_request);

// Returns true while bytes are left, and the request then stays with the caller. After false the
// request has been handed to its end_io or freed and must not be touched.
bool blk_mq_end_io_partial(struct request *rq, int error, unsigned int nr_bytes)
{
    if (blk_update_request(rq, error, nr_bytes))
        return true;
    blk_account_io_done(rq);
    if (rq->end_io)
        rq->end_io(rq, error);
    else
        blk_mq_free_request(rq);
    return false;
}
EXPORT_SYMBOL(blk_mq_end_io_partial);

// The driver's completion function takes over the ending of the request if there is one; otherwise
// the request ends here with the error stored in it.
static void blk_mq_complete_here(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (q->softirq_done_fn)
        q->softirq_done_fn(rq);
    else
        blk_mq_end_io(rq, rq->errors);
}

static void blk_mq_complete_remote(struct work_struct *work)
{
    blk_mq_complete_here(container_of(work, struct request, mq_flush_work));
}

// Completion handlers take sleeping locks (tags, the queue's flush state),
// so a completion meant for another CPU runs there in a work item rather
// than in a cross-CPU interrupt.
void __blk_mq_complete_request(struct request *rq)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    // Contexts that did not ask for redirection are completed on whatever CPU the call arrived on.
    if (!ctx->ipi_redirect) {
        blk_mq_complete_here(rq);
        return;
    }
    // Without the pin the task could move after reading its CPU number, and the comparison with
    // the context's CPU would mean nothing.
    migrate_disable();
    int cpu = raw_smp_processor_id();
    // A context whose CPU is offline is completed here, since work queued for that CPU could not
    // be relied on to run there.
    if ((unsigned int)cpu != ctx->cpu && cpu_online(ctx->cpu)) {
        // The work item is part of the request, so handing it over needs no memory and has no
        // allocation to fail.
        INIT_WORK(&rq->mq_flush_work, blk_mq_complete_remote);
        queue_work_on((int)ctx->cpu, kblockd_workqueue, &rq->mq_flush_work);
    } else {
        blk_mq_complete_here(rq);
    }
    migrate_enable();
}

void blk_mq_complete_request(struct request *rq)
{
    // A time-out handler that claimed it first owns it.
    if (unlikely(blk_mark_rq_complete(rq)))
        return;
    __blk_mq_complete_request(rq);
}
EXPORT_SYMBOL(blk_mq_complete_request);

static void blk_mq_start_request(struct request *rq, bool last)
{
    struct request_queue *q = rq->q;

    // Nothing has been transferred yet, so the whole length counts as the remainder.
    rq->resid_len = blk_rq_bytes(rq);
    if (unlikely(blk_bidi_rq(rq)))
        rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
    // The deadline is written before the started bit, because the time-out walk checks requests
    // that have the bit and would otherwise judge this one by an old deadline.
    rq->deadline = jiffies + q->rq_timeout;
    set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
    // The walk looks at started requests only: one that found none since
    // this request was inserted (it waited on a stopped or busy queue)
    // armed nothing, and this deadline would never be checked.
    if (q->rq_timed_out_fn)
        blk_mq_arm_timeout(q, round_jiffies_up(rq->deadline));
    // Reserves one more segment for the drain buffer. blk_mq_requeue_request takes it off again
    // under the same condition; without that, a request refused three times would carry three
    // extra segments.
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments++;
    // The driver kicks its hardware at the last request of a run.
    if (last)
        rq->cmd_flags |= REQ_END;
}

// Undoes blk_mq_start_request for a request the driver refused.
void blk_mq_requeue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    // The request keeps its tag while it waits, so the time-out walk still sees it as busy. With
    // this bit clear the walk skips it and does not time out something the driver never accepted.
    clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
    // The next run decides anew which request is the last one.
    rq->cmd_flags &= ~REQ_END;
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments--;
}
EXPORT_SYMBOL(blk_mq_requeue_request);

// ---- Software queues ----------------------------------------------------------------

// The context's lock is held.
static void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
    struct blk_mq_ctx *ctx = rq->mq_ctx;

    trace_block_rq_insert(hctx->queue, rq);
    if (at_head)
        list_add(&rq->queuelist, &ctx->rq_list);
    else
        list_add_tail(&rq->queuelist, &ctx->rq_list);
    // Tells the runner that this context has work, and comes after the list was filled. The test
    // first avoids writing to a shared word when the bit is already set.
    if (!test_bit(ctx->index_hw, hctx->ctx_map))
        set_bit(ctx->index_hw, hctx->ctx_map);
    __blk_add_timer(rq, nullptr);
}

// A request whose context's CPU has gone: straight to the dispatch list of
// the hardware context that owns it. Returns that context.
static struct blk_mq_hw_ctx *blk_mq_dispatch_to_owner(struct request *rq, bool at_head)
{
    struct blk_mq_hw_ctx *hctx = blk_mq_rq_hctx(rq);
    spin_lock(&hctx->lock);
    if (at_head)
        list_add(&rq->queuelist, &hctx->dispatch);
    else
        list_add_tail(&rq->queuelist, &hctx->dispatch);
    spin_unlock(&hctx->lock);
    return hctx;
}

void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
    // The flush machinery inserts through here again: no context held.
    // rq may be ended (and freed) inside it.
    if ((rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) && !(rq->cmd_flags & REQ_FLUSH_SEQ)) {
        struct blk_mq_hw_ctx *hctx = blk_mq_rq_hctx(rq);
        blk_insert_flush(rq);
        if (run_queue)
            blk_mq_run_hw_queue(hctx, async);
        return;
    }

    blk_mq::insert_plain(rq, at_head, run_queue, async);
}
EXPORT_SYMBOL(blk_mq_insert_request);

} // extern "C"

// Insertion without the hand-off to the flush machinery, for requests that
// need no flush step (the machinery's own data-only requests keep REQ_FUA).
void blk_mq::insert_plain(struct request *rq, bool at_head, bool run_queue, bool async)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct blk_mq_hw_ctx *hctx;
    // Held for the time of the insertion only. It belongs to the running CPU, while the request
    // goes to its own context, which may be another CPU's, so the list still needs ctx->lock.
    struct blk_mq_ctx *current_ctx = blk_mq_get_ctx(q);
    if (unlikely(!cpu_online(ctx->cpu))) {
        hctx = blk_mq_dispatch_to_owner(rq, at_head);
    } else {
        hctx = q->mq_ops->map_queue(q, ctx->cpu);
        spin_lock(&ctx->lock);
        __blk_mq_insert_request(hctx, rq, at_head);
        spin_unlock(&ctx->lock);
    }
    // Put before the run, which may call the driver and end requests.
    blk_mq_put_ctx(current_ctx);

    if (run_queue)
        blk_mq_run_hw_queue(hctx, async);
}

extern "C" {

// Moves a whole list into one context under a single hold of its lock, then runs the hardware
// queue once for all of them. The list is empty on return on both paths, which the plug flush
// relies on to reuse it for the next group.
void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx,
                            struct list_head *list, int depth, bool from_schedule)
{
    struct blk_mq_ctx *current_ctx = blk_mq_get_ctx(q);

    if (unlikely(!cpu_online(ctx->cpu))) {
        // With the target CPU gone, nothing is put into its context. The current context is
        // released first because the other path runs hardware queues.
        blk_mq_put_ctx(current_ctx);
        blk_mq_run_request_hctxs(list, from_schedule);
        return;
    }
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, ctx->cpu);
    spin_lock(&ctx->lock);
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        rq->mq_ctx = ctx;
        __blk_mq_insert_request(hctx, rq, false);
    }
    spin_unlock(&ctx->lock);
    blk_mq_put_ctx(current_ctx);

    blk_mq_run_hw_queue(hctx, from_schedule);
}

// Each request to its owner's dispatch list, which is then run.
static void blk_mq_run_request_hctxs(struct list_head *list, bool async)
{
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        // Taken off before it is handed over: the same list node links it into the dispatch list,
        // and after the run the request may be gone.
        list_del_init(&rq->queuelist);
        blk_mq_run_hw_queue(blk_mq_dispatch_to_owner(rq, false), async);
    }
}

// Groups by context first and by start sector inside a context. The order of the contexts is just
// that of their addresses; what matters is that equal ones end up next to each other.
static int plug_ctx_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);
    if (rqa->mq_ctx != rqb->mq_ctx)
        return rqa->mq_ctx > rqb->mq_ctx ? 1 : -1;
    if (blk_rq_pos(rqa) != blk_rq_pos(rqb))
        return blk_rq_pos(rqa) > blk_rq_pos(rqb) ? 1 : -1;
    return 0;
}

// Empties the plug into a local list, sorts it and hands over one batch for each context. Requests
// of contexts A, B, A are sorted to A, A, B and cause two insertions and two queue runs instead of
// three. Several queues may share a plug: a context belongs to one queue, so a change of queue is
// also a change of context.
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(list);
    LIST_HEAD(ctx_list);
    struct blk_mq_ctx *this_ctx = nullptr;
    struct request_queue *this_q = nullptr;
    int depth = 0;

    list_splice_init(&plug->mq_list, &list);
    list_sort(nullptr, &list, plug_ctx_cmp);

    while (!list_empty(&list)) {
        struct request *rq = list_first_entry(&list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        // The batch collected so far belongs to the previous context and must leave before this
        // request is added. On the first round there is none yet.
        if (rq->mq_ctx != this_ctx) {
            if (this_ctx)
                blk_mq_insert_requests(this_q, this_ctx, &ctx_list, depth, from_schedule);
            this_ctx = rq->mq_ctx;
            this_q = rq->q;
            depth = 0;
        }
        depth++;
        list_add_tail(&rq->queuelist, &ctx_list);
    }
    // The loop inserts a batch only when the context changes, so the last one is still waiting
    // here.
    if (this_ctx)
        blk_mq_insert_requests(this_q, this_ctx, &ctx_list, depth, from_schedule);
}

// ---- Submission --------------------------------------------------------------------

static void blk_mq_bio_to_request(struct request *rq, struct bio *bio)
{
    init_request_from_bio(rq, bio);
    blk_account_io_start(rq, true);
}

// The context's lock is held. Whether bio went into one of the context's
// last requests.
static bool blk_mq_attempt_merge(struct request_queue *q, struct blk_mq_ctx *ctx,
                                 struct bio *bio)
{
    struct request *rq;
    // Walks back from the newest request and looks at no more than eight, which bounds the time
    // the lock is held on a long list. Requests that cannot take the bio at all count too.
    int checked = 8;

    list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
        if (!checked--)
            break;
        if (!blk_rq_merge_ok(rq, bio))
            continue;
        int el_ret = blk_try_merge(rq, bio);
        if (el_ret == ELEVATOR_BACK_MERGE) {
            if (bio_attempt_back_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            // The bio fits by position, but the merge was refused. The search ends and the bio
            // gets a request of its own.
            break;
        }
        if (el_ret == ELEVATOR_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, rq, bio)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        }
    }
    return false;
}

// Turns a bio into a request or merges it into one. The order is: prepare the bio, try the plug,
// enter the queue, get a request, then go one of three ways: the flush machinery, the task's plug,
// or the context with a run of the hardware queue. Each bio that cannot enter is ended with an
// error here, as the function returns nothing.
void blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
    const bool is_sync = rw_is_sync(bio->bi_rw);
    const bool is_flush_fua = bio->bi_rw & (REQ_FLUSH | REQ_FUA);
    // Flushes are never plugged. Others are held back with a single hardware queue, or when async:
    // a sync read on a device with four queues goes straight to the context, while an async write
    // to it may wait in the plug.
    const bool use_plug = !is_flush_fua && (q->nr_hw_queues == 1 || !is_sync);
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

    // Comes before the queue is entered, because a merged bio needs no count of its own: the
    // plugged request that took it already holds one.
    if (use_plug && blk_attempt_plug_merge(q, bio, &request_count))
        return;

    if (blk_mq_queue_enter(q)) {
        bio_endio(bio, -EIO);
        return;
    }

    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, ctx->cpu);
    // Only the direction is carried over at this point, and sync is added below. The remaining
    // properties of the bio reach the request when it is initialised from it.
    unsigned long long rw_flags = bio->bi_rw & REQ_WRITE;
    if (is_sync)
        rw_flags |= REQ_SYNC;

    // First attempt without sleeping, as the context is held. A tag obtained here keeps the fast
    // path free of any second lookup.
    struct request *rq = __blk_mq_alloc_request(hctx, GFP_ATOMIC, false);
    if (likely(rq)) {
        blk_mq_rq_ctx_init(q, ctx, rq, rw_flags);
    } else {
        blk_mq_put_ctx(ctx);
        trace_block_sleeprq(q, bio, (int)rw_flags);
        // The wait flag makes this call loop until it has a request, so the result is used without
        // a test for null.
        rq = blk_mq_alloc_request_pinned(q, (int)rw_flags, __GFP_WAIT | GFP_ATOMIC, false);
        // The sleep may have ended on another CPU. Context and hardware context are replaced by
        // those of the new request; the old ones would send it to the wrong queue.
        ctx = rq->mq_ctx;
        hctx = q->mq_ops->map_queue(q, ctx->cpu);
    }
    hctx->queued++;
    trace_block_getrq(q, bio, (int)rw_flags);

    if (unlikely(is_flush_fua)) {
        blk_mq_bio_to_request(rq, bio);
        blk_mq_put_ctx(ctx);
        // From here the flush machinery owns the request, which may already have ended on return.
        // Only hctx is used afterwards.
        blk_insert_flush(rq);
        blk_mq_run_hw_queue(hctx, true);
        return;
    }

    struct blk_plug *plug = current->plug;
    if (use_plug && plug) {
        blk_mq_bio_to_request(rq, bio);
        // The flush inserts through this CPU's context: put it first.
        blk_mq_put_ctx(ctx);
        if (list_empty(&plug->mq_list)) {
            trace_block_plug(q);
        } else if (request_count >= BLK_MAX_REQUEST_COUNT) {
            blk_flush_plug_list(plug, false);
            trace_block_plug(q);
        }
        // The request waits in the task's plug with its tag and usage count held, and no queue is
        // run. It reaches its context when the plug is flushed.
        list_add_tail(&rq->queuelist, &plug->mq_list);
        return;
    }

    spin_lock(&ctx->lock);
    // A merge is tried under the same lock that guards the insertion, so the list cannot change
    // between the failed search and the insert.
    bool merged = (hctx->flags & BLK_MQ_F_SHOULD_MERGE) && blk_mq_attempt_merge(q, ctx, bio);
    if (!merged) {
        // Filled in and accounted only if it is really needed. After a merge the request is still
        // blank and can be freed without undoing anything.
        blk_mq_bio_to_request(rq, bio);
        __blk_mq_insert_request(hctx, rq, false);
    }
    spin_unlock(&ctx->lock);
    // The bio travels in the other request, so this one returns its tag and its usage count at
    // once.
    if (merged)
        blk_mq_free_request(rq);
    blk_mq_put_ctx(ctx);

    // A sync bio is issued by the submitter itself, an async one by the work item, so that its
    // submitter does not spend time in the driver.
    blk_mq_run_hw_queue(hctx, !is_sync);
}
EXPORT_SYMBOL(blk_mq_make_request);

// ---- Running hardware queues -------------------------------------------------------

void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    LIST_HEAD(rq_list);
    unsigned int bit, queued = 0;

    // Tested here as well as in blk_mq_run_hw_queue because the work function and the allocator
    // call this directly, and the queue may have been stopped after the work was scheduled.
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
        return;
    hctx->run++;

    for_each_set_bit(bit, hctx->ctx_map, hctx->nr_ctx) {
        // Cleared before the list is taken. A request added after the splice sets the bit again
        // and is found by the next run; clearing it afterwards could wipe out that mark and leave
        // the request unnoticed.
        clear_bit(bit, hctx->ctx_map);
        struct blk_mq_ctx *ctx = hctx->ctxs[bit];
        spin_lock(&ctx->lock);
        list_splice_tail_init(&ctx->rq_list, &rq_list);
        spin_unlock(&ctx->lock);
    }

    // Requests refused earlier go first.
    if (!list_empty_careful(&hctx->dispatch)) {
        spin_lock(&hctx->lock);
        list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
    }

    while (!list_empty(&rq_list)) {
        struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        // The request has already been removed, so an empty list means that this is the last one
        // and the driver may start its hardware.
        blk_mq_start_request(rq, list_empty(&rq_list));
        trace_block_rq_issue(q, rq);

        int ret = q->mq_ops->queue_rq(hctx, rq);
        if (ret == BLK_MQ_RQ_QUEUE_OK) {
            queued++;
            continue;
        }
        if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
            // Back to the front, so that the order is kept when the rest goes to the dispatch
            // list. The loop stops because the driver has said it cannot take more now.
            list_add(&rq->queuelist, &rq_list);
            blk_mq_requeue_request(rq);
            break;
        }
        // An unknown answer is reported and then handled like an error, so the request still ends
        // and does not vanish from every list.
        if (ret != BLK_MQ_RQ_QUEUE_ERROR)
            pr_err("blk-mq: bad return on queue: %d\n", ret);
        rq->errors = -EIO;
        blk_mq_end_io(rq, rq->errors);
    }

    // A histogram by powers of two, with slot 0 for runs that issued nothing. One request counts
    // in slot 1, and five in slot 3, as the highest set bit of 5 is bit 2. Larger runs than the
    // table covers are left out, which keeps the index inside it.
    if (!queued)
        hctx->dispatched[0]++;
    else if (queued < (1u << (BLK_MQ_MAX_DISPATCH_ORDER - 1)))
        hctx->dispatched[__fls(queued) + 1]++;

    // Left for the next run; nothing reruns the queue by itself.
    if (!list_empty(&rq_list)) {
        spin_lock(&hctx->lock);
        list_splice(&rq_list, &hctx->dispatch);
        spin_unlock(&hctx->lock);
    }
}

// Runs the queue in the caller's context or through its work item with no delay. A stopped queue
// ignores the call, and its requests stay where they are until it is started.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state)))
        return;
    if (!async)
        __blk_mq_run_hw_queue(hctx);
    else
        kblockd_schedule_delayed_work(hctx->queue, &hctx->delayed_work, 0);
}
EXPORT_SYMBOL(blk_mq_run_hw_queue);

void blk_mq_run_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    // Skips contexts with neither a marked software context nor refused requests. The dispatch
    // list has to be checked separately, because requests on it have no bit in the map.
    queue_for_each_hw_ctx(q, hctx, i) {
        if ((!blk_mq_hctx_has_pending(hctx) && list_empty_careful(&hctx->dispatch)) ||
            test_bit(BLK_MQ_S_STOPPED, &hctx->state))
            continue;
        blk_mq_run_hw_queue(hctx, async);
    }
}
EXPORT_SYMBOL(blk_mq_run_queues);

// Does not wait for a run that is already past its test of the stopped bit; that run may still
// hand requests to the driver. Later runs return at once.
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    cancel_delayed_work(&hctx->delayed_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queue);

void blk_mq_stop_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i)
        blk_mq_stop_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queues);

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    // Runs at once in the caller's context, since nothing else would pick up what collected while
    // the queue was stopped.
    __blk_mq_run_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_start_hw_queue);

void blk_mq_start_stopped_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state))
            continue;
        // The bit has to go before the run is requested, or the run would be turned away. Unlike
        // blk_mq_start_hw_queue this leaves the work to kblockd.
        clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
        blk_mq_run_hw_queue(hctx, true);
    }
}
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);

bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx)
{
    // Looks at the normal tags of this hardware context. The answer can be out of date as soon as
    // it is given, so an allocation may still fail.
    return blk_mq_has_free_tags(hctx->tags);
}
EXPORT_SYMBOL(blk_mq_can_queue);

void blk_mq_work_fn(struct work_struct *work)
{
    // The work struct sits inside the delayed work, which is a member of the context, so the
    // context is found from its address.
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, delayed_work.work);
    __blk_mq_run_hw_queue(hctx);
}

// ---- Time-outs ---------------------------------------------------------------------

struct blk_mq_timeout_data {
    struct blk_mq_hw_ctx *hctx;
    // Both pointers lead to variables of the timer function, shared by all hardware contexts, so
    // that the earliest deadline is found across the whole queue.
    unsigned long *next;
    unsigned int *next_set;
};

// Visits the busy tags of one hardware context through the snapshot of free ones, where a zero bit
// is a tag in use. With free bits 1, 1, 0, 1, 0 it looks at tags 2 and 4 and then finds no further
// zero below the depth.
static void blk_mq_timeout_check(void *__data, unsigned long *free_tags)
{
    auto *data = static_cast<struct blk_mq_timeout_data *>(__data);
    struct blk_mq_hw_ctx *hctx = data->hctx;

    for (unsigned int tag = 0;; tag++) {
        tag = (unsigned int)find_next_zero_bit(free_tags, hctx->queue_depth, tag);
        if (tag >= hctx->queue_depth)
            break;
        struct request *rq = hctx->rqs[tag];
        // A tag is taken before its request reaches the driver. One that still waits in a list has
        // no valid deadline and is passed over.
        if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
            continue;
        blk_rq_check_expired(rq, data->next, data->next_set);
    }
}

// Walks the requests of every hardware context, lets the expired ones be handled and moves the
// timer to the next deadline. If no started request set a deadline, the timer is not armed here;
// starting a request arms it.
static void blk_mq_rq_timer(unsigned long data)
{
    auto *q = (struct request_queue *)data;
    struct blk_mq_hw_ctx *hctx;
    unsigned long next = 0;
    unsigned int next_set = 0, i;

    queue_for_each_hw_ctx(q, hctx, i) {
        struct blk_mq_timeout_data d = { hctx, &next, &next_set };
        blk_mq_tag_busy_iter(hctx->tags, blk_mq_timeout_check, &d);
    }
    // A reset in the walk armed the timer for its own new deadline, which
    // next does not hold: only move it earlier.
    if (next_set)
        blk_mq_arm_timeout(q, round_jiffies_up(next));
}

// ---- Set-up and teardown -----------------------------------------------------------

struct blk_mq_hw_ctx *blk_mq_alloc_single_hw_queue(struct blk_mq_reg *reg, unsigned int index)
{
    return static_cast<struct blk_mq_hw_ctx *>(
        kzalloc_node(sizeof(struct blk_mq_hw_ctx), GFP_KERNEL, reg->numa_node));
}
EXPORT_SYMBOL(blk_mq_alloc_single_hw_queue);

void blk_mq_free_single_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned int index)
{
    kfree(hctx);
}
EXPORT_SYMBOL(blk_mq_free_single_hw_queue);

static size_t order_to_size(unsigned int order)
{
    return (size_t)PAGE_SIZE << order;
}

// Can be called on a half-built map and a second time: the page list is then empty, and both
// pointers are null after the first call.
static void blk_mq_free_rq_map(struct blk_mq_hw_ctx *hctx)
{
    while (!list_empty(&hctx->page_list)) {
        struct page *page = list_first_entry(&hctx->page_list, struct page, lru);
        list_del_init(&page->lru);
        // The order of each block was stored with its first page when it was allocated, as the
        // blocks can differ in size.
        __free_pages(page, (unsigned int)page_private(page));
    }
    kfree(hctx->rqs);
    hctx->rqs = nullptr;
    if (hctx->tags)
        blk_mq_free_tags(hctx->tags);
    hctx->tags = nullptr;
}

// Preallocates all requests of a hardware context, so that submission needs only a tag. Requests
// are packed into blocks of pages, as large as memory allows; if memory runs short the depth
// shrinks to what was obtained. The tags are created last because their number must match the
// final depth.
static int blk_mq_init_rq_map(struct blk_mq_hw_ctx *hctx, unsigned int reserved_tags, int node)
{
    const unsigned int max_order = 4;
    hctx->rqs = static_cast<struct request **>(
        kzalloc_node(hctx->queue_depth * sizeof(struct request *), GFP_KERNEL, node));
    if (!hctx->rqs)
        return -ENOMEM;

    // Cache-line sized, so that no two requests share a line.
    size_t rq_size = round_up(sizeof(struct request) + hctx->cmd_size, BLK_MQ_CACHELINE);
    size_t left = rq_size * hctx->queue_depth;
    unsigned int i;

    for (i = 0; i < hctx->queue_depth;) {
        // Lowers the order while the next smaller block would still hold everything that is left.
        // With 4 KiB pages and 6144 bytes left it goes from 4 down to 1: 6144 is below 8192, but
        // not below 4096, so a block of 8 KiB is used.
        unsigned int this_order = max_order;
        while (this_order && left < order_to_size(this_order - 1))
            this_order--;

        struct page *page;
        for (;;) {
            // A failure is expected and dealt with by trying smaller blocks, so the allocator is
            // told neither to warn nor to try hard.
            page = alloc_pages_node(node, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, this_order);
            if (page || !this_order)
                break;
            this_order--;
            // A block smaller than one request is of no use. The loop ends with no page, and the
            // requests made so far have to do.
            if (order_to_size(this_order) < rq_size)
                break;
        }
        if (!page)
            break;

        set_page_private(page, this_order);
        list_add_tail(&page->lru, &hctx->page_list);

        char *p = static_cast<char *>(page_address(page));
        unsigned int entries = (unsigned int)(order_to_size(this_order) / rq_size);
        // The last block may have room for more requests than are still needed; the surplus is
        // left unused.
        unsigned int to_do = min(entries, hctx->queue_depth - i);
        left -= to_do * rq_size;
        for (unsigned int j = 0; j < to_do; j++, i++, p += rq_size) {
            hctx->rqs[i] = reinterpret_cast<struct request *>(p);
            blk_mq_rq_init(hctx, hctx->rqs[i]);
        }
    }

    // All reserved tags and at least one normal one must exist. With 4 reserved tags, 4 requests
    // are a failure and 5 are enough.
    if (i < reserved_tags + 1)
        goto err;
    if (i != hctx->queue_depth) {
        hctx->queue_depth = i;
        pr_warn("%s: queue depth set to %u because of low memory\n", "blk_mq_init_rq_map", i);
    }
    hctx->tags = blk_mq_init_tags(hctx->queue_depth, reserved_tags, node);
    if (!hctx->tags)
        goto err;
    return 0;
err:
    blk_mq_free_rq_map(hctx);
    return -ENOMEM;
}

static void blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu);

// Undoes blk_mq_init_hw_queues for one hardware context.
static void blk_mq_exit_hw_queue(struct request_queue *q, struct blk_mq_hw_ctx *hctx,
                                 unsigned int i, bool inited)
{
    // The driver's exit function is called only where its init function succeeded.
    if (inited && q->mq_ops->exit_hctx)
        q->mq_ops->exit_hctx(hctx, i);
    blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
    blk_mq_free_rq_map(hctx);
    kfree(hctx->ctxs);
    hctx->ctxs = nullptr;
    kfree(hctx->ctx_map);
    hctx->ctx_map = nullptr;
}

static int blk_mq_init_hw_queues(struct request_queue *q, struct blk_mq_reg *reg,
                                 void *driver_data)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i, j;
    bool inited = false;

    // Sets up each hardware context in order and stops at the first failure, leaving i at the
    // failing one. Pointers and lists are cleared before the first step that can fail, so the undo
    // path can treat a half-built context like a complete one.
    queue_for_each_hw_ctx(q, hctx, i) {
        int node = (int)hctx->numa_node;
        // A context that no CPU has given a node takes the one from the registration, for its own
        // field and for the allocations below.
        if (node == NUMA_NO_NODE)
            hctx->numa_node = (unsigned int)(node = reg->numa_node);

        INIT_DELAYED_WORK(&hctx->delayed_work, blk_mq_work_fn);
        spin_lock_init(&hctx->lock);
        INIT_LIST_HEAD(&hctx->dispatch);
        INIT_LIST_HEAD(&hctx->page_list);
        hctx->rqs = nullptr;
        hctx->tags = nullptr;
        hctx->ctxs = nullptr;
        hctx->ctx_map = nullptr;
        hctx->queue = q;
        hctx->queue_num = i;
        hctx->flags = reg->flags;
        hctx->queue_depth = reg->queue_depth;
        hctx->cmd_size = reg->cmd_size;
        inited = false;

        blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
        // Registered ahead of every step that can fail, so the undo path may unregister it for
        // each context it visits.
        blk_mq_register_cpu_notifier(&hctx->cpu_notifier);

        if (blk_mq_init_rq_map(hctx, reg->reserved_tags, node))
            break;
        hctx->ctxs = static_cast<struct blk_mq_ctx **>(
            kzalloc_node(nr_cpu_ids * sizeof(void *), GFP_KERNEL, node));
        if (!hctx->ctxs)
            break;
        // Rounded up at 32 bits a word: 40 CPUs need 2 words. The size follows the number of CPUs
        // and not the present share of this context, so a later remap fits without a new
        // allocation.
        unsigned int words = ((unsigned int)nr_cpu_ids + 31) / 32;
        hctx->ctx_map = static_cast<unsigned long *>(
            kzalloc_node(words * sizeof(unsigned long), GFP_KERNEL, node));
        if (!hctx->ctx_map)
            break;
        hctx->nr_ctx_map = words;
        // Starts from zero again; the final numbering is done once all contexts have their arrays.
        hctx->nr_ctx = 0;

        if (reg->ops->init_hctx && reg->ops->init_hctx(hctx, driver_data, i))
            break;
        inited = true;
    }
    if (i == q->nr_hw_queues)
        return 0;

    // Everything set up so far, the failing context included.
    queue_for_each_hw_ctx(q, hctx, j) {
        // Contexts after the failing one were never touched, and their lists and pointers are not
        // set up.
        if (j > i)
            break;
        // Earlier contexts passed the driver's init, while the failing one reports through inited
        // whether it did.
        blk_mq_exit_hw_queue(q, hctx, j, j < i || inited);
    }
    return -ENOMEM;
}

static void blk_mq_init_cpu_queues(struct request_queue *q, unsigned int nr_hw_queues)
{
    unsigned int i;

    // Covers the possible CPUs, not just those online, so that a CPU that comes up later finds its
    // context ready.
    for_each_possible_cpu(i) {
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
        memset(ctx, 0, sizeof(*ctx));
        ctx->cpu = i;
        spin_lock_init(&ctx->lock);
        spin_lock_init(&ctx->cpu_lock);
        INIT_LIST_HEAD(&ctx->rq_list);
        ctx->queue = q;

        struct blk_mq_hw_ctx *hctx = q->mq_ops->map_queue(q, (int)i);
        hctx->nr_ctx++;
        if (!cpu_online(i))
            continue;
        if (nr_hw_queues > 1 && (int)hctx->numa_node == NUMA_NO_NODE)
            hctx->numa_node = (unsigned int)numa_node_id();
    }
}

// Rebuilds both directions of the link: each software context learns its bit number, and each
// hardware context lists its software contexts by that number. If CPUs 2 and 3 map to one queue,
// they get bits 0 and 1 there. The counts are reset first, or a second call would append to the
// old entries. Must not run while requests are queued, since bits already set would then name
// other contexts.
static void blk_mq_map_swqueue(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    queue_for_each_hw_ctx(q, hctx, i)
        hctx->nr_ctx = 0;
    for_each_possible_cpu(i) {
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
        hctx = q->mq_ops->map_queue(q, (int)i);
        ctx->index_hw = hctx->nr_ctx;
        hctx->ctxs[hctx->nr_ctx++] = ctx;
    }
}

struct request_queue *blk_mq_init_queue(struct blk_mq_reg *reg, void *driver_data)
{
    struct blk_mq_hw_ctx **hctxs;
    struct blk_mq_ctx *ctx;
    struct request_queue *q;
    unsigned int i;

    // These functions are called without a test later on, so a driver lacking one is refused. The
    // init, exit and completion functions are tested where they are used and may be absent.
    if (!reg->nr_hw_queues || !reg->ops->queue_rq || !reg->ops->map_queue ||
        !reg->ops->alloc_hctx || !reg->ops->free_hctx)
        return (struct request_queue *)ERR_PTR(-EINVAL);

    if (!reg->queue_depth) {
        reg->queue_depth = BLK_MQ_MAX_DEPTH;
    } else if (reg->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_err("blk-mq: queuedepth too large (%u)\n", reg->queue_depth);
        reg->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    // Checked after the depth has been replaced or cut, as the reserved tags must leave a normal
    // one in the final depth too.
    if (reg->queue_depth < reg->reserved_tags + 1)
        return (struct request_queue *)ERR_PTR(-EINVAL);

    ctx = alloc_percpu(struct blk_mq_ctx);
    if (!ctx)
        return (struct request_queue *)ERR_PTR(-ENOMEM);
    hctxs = static_cast<struct blk_mq_hw_ctx **>(
        kzalloc_node(reg->nr_hw_queues * sizeof(*hctxs), GFP_KERNEL, reg->numa_node));
    if (!hctxs)
        goto err_percpu;

    // The array starts zeroed, so after a failure the first null entry marks where the clean-up
    // has to stop.
    for (i = 0; i < reg->nr_hw_queues; i++) {
        hctxs[i] = reg->ops->alloc_hctx(reg, i);
        if (!hctxs[i])
            goto err_hctxs;
        hctxs[i]->numa_node = (unsigned int)NUMA_NO_NODE;
        hctxs[i]->queue_num = i;
    }

    q = blk_alloc_queue_node(GFP_KERNEL, reg->numa_node);
    if (!q)
        goto err_hctxs;
    // No CPU comes or goes between the map and the queue's place on
    // all_q_list, where hot-plug finds it.
    get_online_cpus();
    q->mq_map = blk_mq_make_queue_map(reg);
    if (!q->mq_map)
        goto err_map;

    INIT_LIST_HEAD(&q->all_q_node);
    setup_timer(&q->timeout, blk_mq_rq_timer, (unsigned long)q);
    // Stays in force unless the registration brings its own time-out, which replaces it below.
    q->rq_timeout = 30000;

    q->nr_queues = (unsigned int)nr_cpu_ids;
    q->nr_hw_queues = reg->nr_hw_queues;
    q->queue_ctx = ctx;
    q->queue_hw_ctx = hctxs;
    q->mq_ops = reg->ops;
    q->queue_flags |= QUEUE_FLAG_MQ_DEFAULT;
    q->sg_reserved_size = INT_MAX;

    blk_queue_make_request(q, blk_mq_make_request);
    blk_queue_rq_timed_out(q, reg->ops->timeout);
    if (reg->timeout)
        blk_queue_rq_timeout(q, reg->timeout);
    if (reg->ops->complete)
        blk_queue_softirq_done(q, reg->ops->complete);

    blk_mq_init_flush(q);
    // Needs the CPU map and mq_ops, as it asks for each CPU's queue. It has to precede
    // blk_mq_init_hw_queues, which allocates on the node that may be chosen here.
    blk_mq_init_cpu_queues(q, reg->nr_hw_queues);

    // One extra request outside the tag maps, with the same room for driver data behind it as the
    // ordinary ones.
    q->flush_rq = static_cast<struct request *>(
        kzalloc(round_up(sizeof(struct request) + reg->cmd_size, BLK_MQ_CACHELINE), GFP_KERNEL));
    if (!q->flush_rq)
        goto err_hw;

    if (blk_mq_init_hw_queues(q, reg, driver_data))
        goto err_flush_rq;

    // Comes after the hardware contexts are set up, because it writes into the arrays allocated
    // there.
    blk_mq_map_swqueue(q);

    // Last step: once on the list, the queue can be frozen and remapped by a CPU change, so
    // everything that touches must be complete.
    mutex_lock(&all_q_mutex);
    list_add_tail(&q->all_q_node, &all_q_list);
    mutex_unlock(&all_q_mutex);
    put_online_cpus();
    return q;

// Each label undoes one step and falls through to the earlier ones, so a new step needs its undo
// at the mirrored place.
err_flush_rq:
    kfree(q->flush_rq);
    q->flush_rq = nullptr;
err_hw:
    kfree(q->mq_map);
    q->mq_map = nullptr;
    // The queue's release must not tear down what is freed here.
    q->mq_ops = nullptr;
    q->queue_hw_ctx = nullptr;
    q->queue_ctx = nullptr;
    q->nr_hw_queues = 0;
err_map:
    put_online_cpus();
    blk_cleanup_queue(q);
err_hctxs:
    for (i = 0; i < reg->nr_hw_queues && hctxs[i]; i++)
        reg->ops->free_hctx(hctxs[i], i);
    kfree(hctxs);
err_percpu:
    free_percpu(ctx);
    return (struct request_queue *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(blk_mq_init_queue);

// Expects that no request is in flight, as the memory holding the requests is freed. A queue
// without mq_ops is left alone, be it a single-queue one or one whose set-up failed.
void blk_mq_free_queue(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;

    if (!q->mq_ops)
        return;
    // Off the list first: CPU hot-plug must not remap what is freed here.
    mutex_lock(&all_q_mutex);
    list_del_init(&q->all_q_node);
    mutex_unlock(&all_q_mutex);

    queue_for_each_hw_ctx(q, hctx, i) {
        // Takes away the CPU notifier and all that was built into the context. The driver's free
        // function comes after it because it releases the context itself.
        blk_mq_exit_hw_queue(q, hctx, i, true);
        q->mq_ops->free_hctx(hctx, i);
    }
    free_percpu(q->queue_ctx);
    kfree(q->queue_hw_ctx);
    kfree(q->mq_map);
    q->queue_ctx = nullptr;
    q->queue_hw_ctx = nullptr;
    q->mq_map = nullptr;
}

// Lets a driver prepare its data in every preallocated request once. It uses the depth of each
// hardware context, which low memory may have made smaller than the one asked for.
void blk_mq_init_commands(struct request_queue *q,
                          void (*init)(void *data, struct blk_mq_hw_ctx *hctx,
                                       struct request *rq, unsigned int index),
                          void *data)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i)
        for (unsigned int j = 0; j < hctx->queue_depth; j++)
            init(data, hctx, hctx->rqs[j], j);
}
EXPORT_SYMBOL(blk_mq_init_commands);

// ---- CPU hot-plug ------------------------------------------------------------------

// After a CPU died: what still waits in its context goes to the dispatch
// lists of the hardware contexts that own the requests.
static void blk_mq_hctx_notify(void *data, unsigned long action, unsigned int cpu)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    struct request_queue *q = hctx->queue;
    LIST_HEAD(tmp);

    if (action != CPU_POST_DEAD)
        return;
    struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
    // Taken in the same order as on the insertion paths, context holder first and list second; the
    // reverse order could deadlock with them.
    spin_lock(&ctx->cpu_lock);
    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_list)) {
        list_splice_init(&ctx->rq_list, &tmp);
        clear_bit(ctx->index_hw, hctx->ctx_map);
    }
    spin_unlock(&ctx->lock);
    spin_unlock(&ctx->cpu_lock);
    // Each hardware context has its own notifier, so this runs several times for one dead CPU. The
    // first call takes the requests and the others find nothing.
    if (list_empty(&tmp))
        return;

    // The requests move to the context of the CPU running this, which is online. Their tags do not
    // change, so the owning hardware context is still found from the tag.
    struct blk_mq_ctx *here = blk_mq_get_ctx(q);
    struct request *rq;
    list_for_each_entry(rq, &tmp, queuelist)
        rq->mq_ctx = here;
    blk_mq_put_ctx(here);
    blk_mq_run_request_hctxs(&tmp, true);
}

// The map and the numbering of the contexts may change only while no request exists. Freezing
// first ensures that no set bit or held tag refers to the old layout, and submitters stay asleep
// until both tables agree again.
static void blk_mq_queue_reinit(struct request_queue *q)
{
    blk_mq_freeze_queue(q);
    blk_mq_update_queue_map(q->mq_map, q->nr_hw_queues);
    blk_mq_map_swqueue(q);
    blk_mq_unfreeze_queue(q);
}

static int blk_mq_queue_reinit_notify(struct notifier_block *nb, unsigned long action,
                                      void *hcpu)
{
    // Reacts when a CPU has come or gone for good, including around suspend; the intermediate
    // steps of a change do not alter the map.
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN && action != CPU_ONLINE &&
        action != CPU_ONLINE_FROZEN)
        return NOTIFY_OK;

    struct request_queue *q;
    mutex_lock(&all_q_mutex);
    // The mutex is held throughout, although each freeze may sleep until the queue's requests are
    // done, so that no queue is freed during the walk.
    list_for_each_entry(q, &all_q_list, all_q_node)
        blk_mq_queue_reinit(q);
    mutex_unlock(&all_q_mutex);
    return NOTIFY_OK;
}

static int __init blk_mq_init(void)
{
    blk_mq_cpu_init();
    // After the per-CPU counters' own hot-plug handling.
    hotcpu_notifier(blk_mq_queue_reinit_notify, -10);
    return 0;
}
subsys_initcall(blk_mq_init);

} // extern "C"
