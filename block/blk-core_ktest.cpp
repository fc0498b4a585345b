// The single-queue request path against a small RAM-backed request-based
// queue of this file's own: merging behind a plug and in the scheduler
// (bios into requests, requests into requests), the flush on sleep,
// completion in the block softirq on the submitting CPU, time-outs,
// request-list exhaustion, synchronous execution and errors.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/elevator.h>
#include <tovra/genhd.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_inode.h>
#include <tovra/highmem.h>
#include <tovra/vmalloc.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/interrupt.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include "../kernel/cpu_ktest.h"
#include "blk.h"

namespace {

enum ramq_mode {
    RAMQ_INLINE,    // request_fn ends each request at once
    RAMQ_SOFTIRQ,   // request_fn transfers, then blk_complete_request
    RAMQ_HOLD,      // request_fn starts requests and keeps them
};

constexpr unsigned int RAMQ_SECTORS = 2048;        // 1 MiB
constexpr int RAMQ_RECORDS = 64;

struct ramq {
    spinlock_t lock;                // the queue lock
    struct request_queue *q;
    struct gendisk *disk;
    struct block_device *bdev;
    struct inode *inode;
    u8 *data;
    int mode;
    sector_t fail_sector;           // a request covering it fails with -EIO
    bool fail;
    int timeout_result;             // what the time-out handler returns
    atomic_t timeouts;
    // The first time-outs: which request, at which tick.
    struct request *timeout_rq[4];
    unsigned long timeout_at[4];
    atomic_t fn_calls;
    atomic_t dispatched;
    atomic_t softirq_done;
    atomic_t done_cpu;              // CPU of the last softirq completion
    atomic_t done_in_softirq;       // ... and whether it ran in the softirq
    // Started and not ended (RAMQ_HOLD), under lock.
    struct list_head held;
    int nr_held;
    // What the driver saw, in dispatch order, under lock.
    int nrec;
    sector_t rec_pos[RAMQ_RECORDS];
    unsigned int rec_bytes[RAMQ_RECORDS];
    int rec_bios[RAMQ_RECORDS];
};

// Copies between the request's pages and the RAM; -EIO when it covers the
// failing sector.
int ramq_transfer(struct ramq *r, struct request *rq)
{
    sector_t pos = blk_rq_pos(rq);
    if (r->fail && r->fail_sector >= pos && r->fail_sector < pos + blk_rq_sectors(rq))
        return -EIO;
    if (pos + blk_rq_sectors(rq) > RAMQ_SECTORS)
        return -EIO;

    struct req_iterator iter;
    struct bio_vec bv;
    u8 *disk = r->data + pos * 512;
    rq_for_each_segment(bv, rq, iter) {
        u8 *p = (u8 *)kmap_atomic(bv.bv_page) + bv.bv_offset;
        if (rq_data_dir(rq) == WRITE)
            memcpy(disk, p, bv.bv_len);
        else
            memcpy(p, disk, bv.bv_len);
        kunmap_atomic(p - bv.bv_offset);
        disk += bv.bv_len;
    }
    return 0;
}

void ramq_record(struct ramq *r, struct request *rq)
{
    if (r->nrec >= RAMQ_RECORDS)
        return;
    int n = 0;
    for (struct bio *b = rq->bio; b; b = b->bi_next)
        n++;
    r->rec_pos[r->nrec] = blk_rq_pos(rq);
    r->rec_bytes[r->nrec] = blk_rq_bytes(rq);
    r->rec_bios[r->nrec] = n;
    r->nrec++;
}

// Queue lock held.
void ramq_request_fn(struct request_queue *q)
{
    struct ramq *r = (struct ramq *)q->queuedata;
    struct request *rq;

    atomic_inc(&r->fn_calls);
    while ((rq = blk_fetch_request(q)) != nullptr) {
        atomic_inc(&r->dispatched);
        ramq_record(r, rq);
        if (r->mode == RAMQ_HOLD) {
            list_add_tail(&rq->queuelist, &r->held);
            r->nr_held++;
            continue;
        }
        int err = ramq_transfer(r, rq);
        if (r->mode == RAMQ_INLINE) {
            __blk_end_request_all(rq, err);
        } else {
            rq->errors = err;
            blk_complete_request(rq);
        }
    }
}

void ramq_softirq_done(struct request *rq)
{
    struct ramq *r = (struct ramq *)rq->q->queuedata;
    atomic_set(&r->done_cpu, smp_processor_id());
    atomic_set(&r->done_in_softirq, in_serving_softirq() ? 1 : 0);
    atomic_inc(&r->softirq_done);
    blk_end_request_all(rq, rq->errors);
}

enum blk_eh_timer_return ramq_timed_out(struct request *rq)
{
    struct ramq *r = (struct ramq *)rq->q->queuedata;
    int n = atomic_inc_return(&r->timeouts);
    if (n <= (int)ARRAY_SIZE(r->timeout_at)) {
        r->timeout_rq[n - 1] = rq;
        r->timeout_at[n - 1] = jiffies;
    }
    int ret = READ_ONCE(r->timeout_result);
    if (ret == BLK_EH_HANDLED) {
        // The driver gives the request up: its completion finishes it.
        list_del_init(&rq->queuelist);
        r->nr_held--;
        rq->errors = -ETIMEDOUT;
    }
    // Handled once: the next expiry of a reset timer ends it.
    WRITE_ONCE(r->timeout_result, BLK_EH_HANDLED);
    return (enum blk_eh_timer_return)ret;
}

void ramq_destroy(struct ramq *r);

// A request-based queue over 1 MiB of RAM, with a disk and a device that
// are never registered: bios reach it through generic_make_request.
struct ramq *ramq_create(int mode)
{
    struct ramq *r = (struct ramq *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return nullptr;
    spin_lock_init(&r->lock);
    INIT_LIST_HEAD(&r->held);
    r->mode = mode;
    r->data = (u8 *)vzalloc(RAMQ_SECTORS * 512);
    r->disk = (struct gendisk *)kzalloc(sizeof(*r->disk), GFP_KERNEL);
    r->bdev = (struct block_device *)kzalloc(sizeof(*r->bdev), GFP_KERNEL);
    r->inode = (struct inode *)kzalloc(sizeof(*r->inode), GFP_KERNEL);
    r->q = blk_init_queue(ramq_request_fn, &r->lock);
    if (!r->data || !r->disk || !r->bdev || !r->inode || !r->q) {
        ramq_destroy(r);
        return nullptr;
    }
    r->q->queuedata = r;
    r->q->softirq_done_fn = ramq_softirq_done;
    // The disk is not registered: no statistics to charge.
    queue_flag_clear_unlocked(QUEUE_FLAG_IO_STAT, r->q);
    // As registration would: the scheduler takes requests from here on.
    blk_queue_bypass_end(r->q);

    strcpy(r->disk->disk_name, "ktrq");
    r->disk->queue = r->q;
    r->inode->i_size = (loff_t)RAMQ_SECTORS * 512;
    r->bdev->bd_inode = r->inode;
    r->bdev->bd_disk = r->disk;
    r->bdev->bd_contains = r->bdev;
    r->bdev->bd_part = &r->disk->part0;
    return r;
}

void ramq_destroy(struct ramq *r)
{
    if (r->q)
        blk_cleanup_queue(r->q);
    kfree(r->inode);
    kfree(r->bdev);
    kfree(r->disk);
    vfree(r->data);
    kfree(r);
}

// Ends every held request with err; returns how many.
int ramq_end_held(struct ramq *r, int err, int max = 1 << 30)
{
    int n = 0;
    spin_lock_irq(&r->lock);
    while (!list_empty(&r->held) && n < max) {
        struct request *rq = list_first_entry(&r->held, struct request, queuelist);
        list_del_init(&rq->queuelist);
        r->nr_held--;
        int e = err ? err : ramq_transfer(r, rq);
        rq->errors = e;
        __blk_end_request_all(rq, e);
        n++;
    }
    spin_unlock_irq(&r->lock);
    return n;
}

// A bio's completion: its error and a completion to wait on.
struct bio_wait {
    struct completion done;
    int error;
    atomic_t *counter;
};

void bio_wait_end_io(struct bio *bio, int error)
{
    struct bio_wait *w = (struct bio_wait *)bio->bi_private;
    w->error = error;
    if (w->counter)
        atomic_inc(w->counter);
    complete(&w->done);
}

// A one-page bio of `sectors` sectors at `sector` filled with `fill`.
struct bio *ramq_bio(struct ramq *r, int rw, sector_t sector, unsigned int sectors, u8 fill,
                     struct bio_wait *w)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    struct page *page = alloc_page(GFP_KERNEL);
    if (!bio || !page) {
        if (bio)
            bio_put(bio);
        if (page)
            __free_page(page);
        return nullptr;
    }
    memset(page_address(page), fill, PAGE_SIZE);
    bio->bi_bdev = r->bdev;
    bio->bi_iter.bi_sector = sector;
    bio->bi_rw = rw;
    bio->bi_io_vec[0].bv_page = page;
    bio->bi_io_vec[0].bv_len = sectors * 512;
    bio->bi_io_vec[0].bv_offset = 0;
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = sectors * 512;
    init_completion(&w->done);
    w->error = 1;
    w->counter = nullptr;
    bio->bi_private = w;
    bio->bi_end_io = bio_wait_end_io;
    return bio;
}

void ramq_bio_free(struct bio *bio)
{
    __free_page(bio->bi_io_vec[0].bv_page);
    bio_put(bio);
}

bool wait_done(struct bio_wait *w)
{
    return wait_for_completion_timeout(&w->done, 20 * HZ) != 0;
}

} // namespace

// A plugged task that goes to sleep hands its requests over: the bio it
// waits for completes although the plug is never finished before.
KTEST(blk_core, sleeping_with_a_plug_dispatches_it)
{
    struct ramq *r = ramq_create(RAMQ_INLINE);
    KASSERT(r);
    struct bio_wait w;
    struct bio *b = ramq_bio(r, READ, 64, 8, 0, &w);
    KASSERT(b);

    struct blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(READ, b);
    KEXPECT_EQ(atomic_read(&r->dispatched), 0);
    // Sleeps: the schedule-time flush runs the queue through kblockd.
    bool done = wait_for_completion_timeout(&w.done, 20 * HZ) != 0;
    KEXPECT(done, "the plug was not flushed when the task slept");
    KEXPECT(list_empty(&plug.list));
    blk_finish_plug(&plug);
    if (!done)
        wait_for_completion(&w.done);
    KEXPECT_EQ(w.error, 0);
    KEXPECT_EQ(atomic_read(&r->dispatched), 1);
    ramq_bio_free(b);
    ramq_destroy(r);
}

// The 17th request for one queue in one plug flushes the first 16 first.
KTEST(blk_core, seventeenth_plugged_request_flushes_the_plug)
{
    struct ramq *r = ramq_create(RAMQ_INLINE);
    KASSERT(r);
    struct bio_wait w[17];
    struct bio *b[17];
    for (int i = 0; i < 17; i++) {
        // Apart from each other: no merges.
        b[i] = ramq_bio(r, WRITE, (sector_t)i * 16, 8, (u8)i, &w[i]);
        KASSERT(b[i]);
    }
    struct blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < 16; i++)
        submit_bio(WRITE, b[i]);
    KEXPECT_EQ(atomic_read(&r->dispatched), 0);
    submit_bio(WRITE, b[16]);
    KEXPECT_EQ(atomic_read(&r->dispatched), 16);
    blk_finish_plug(&plug);
    KEXPECT_EQ(atomic_read(&r->dispatched), 17);
    for (int i = 0; i < 17; i++) {
        KEXPECT(wait_done(&w[i]));
        ramq_bio_free(b[i]);
    }
    ramq_destroy(r);
}

// Adjacent bios behind a plug reach the driver as one request, only when
// the plug is finished; their data lands where it belongs.
KTEST(blk_core, plugged_adjacent_bios_merge_into_one_request)
{
    struct ramq *r = ramq_create(RAMQ_INLINE);
    KASSERT(r);
    struct bio_wait w[4];
    struct bio *b[4];
    // Submitted out of order: 8, 16, 0 (a front merge), 24 (4 KiB each).
    static const sector_t at[4] = {8, 16, 0, 24};
    for (int i = 0; i < 4; i++) {
        b[i] = ramq_bio(r, WRITE, at[i], 8, (u8)(0x10 + i), &w[i]);
        KASSERT(b[i]);
    }

    struct blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < 4; i++)
        submit_bio(WRITE, b[i]);
    KEXPECT_EQ(atomic_read(&r->dispatched), 0, "nothing reaches the driver while plugged");
    blk_finish_plug(&plug);

    for (int i = 0; i < 4; i++) {
        KEXPECT(wait_done(&w[i]), "bio %d", i);
        KEXPECT_EQ(w[i].error, 0, "bio %d", i);
    }
    KEXPECT_EQ(atomic_read(&r->dispatched), 1);
    KEXPECT_EQ(r->rec_pos[0], 0ULL);
    KEXPECT_EQ(r->rec_bytes[0], 4U * 4096);
    KEXPECT_EQ(r->rec_bios[0], 4);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(r->data[at[i] * 512 + 100], 0x10 + i, "sector %llu",
                   (unsigned long long)at[i]);
    for (int i = 0; i < 4; i++)
        ramq_bio_free(b[i]);
    ramq_destroy(r);
}

namespace {

void ramq_stop(struct ramq *r)
{
    spin_lock_irq(r->q->queue_lock);
    blk_stop_queue(r->q);
    spin_unlock_irq(r->q->queue_lock);
}

void ramq_start(struct ramq *r)
{
    spin_lock_irq(r->q->queue_lock);
    blk_start_queue(r->q);
    spin_unlock_irq(r->q->queue_lock);
}

// The record of the dispatched request that started at pos, or -1.
int ramq_find(struct ramq *r, sector_t pos)
{
    for (int i = 0; i < r->nrec; i++)
        if (r->rec_pos[i] == pos)
            return i;
    return -1;
}

// Requests allocated and not yet freed, both directions.
int ramq_allocated(struct ramq *r)
{
    spin_lock_irq(r->q->queue_lock);
    int n = r->q->root_rl.count[0] + r->q->root_rl.count[1];
    spin_unlock_irq(r->q->queue_lock);
    return n;
}

} // namespace

// Two queued requests with a gap between them, [0,8) and [16,24), and a bio
// that fills it: the bio joins the request the last-merge hint points at
// (the first queued one: behind the first, or before the second), and the
// grown request then joins its neighbour through the scheduler, which frees
// the neighbour. Unless the two may not be one request.
KTEST(blk_core, bio_filling_a_gap_joins_the_requests_around_it)
{
    static const struct {
        const char *sched;
        bool second_first;      // [16,24) queued first: a front merge
        int second_dir;         // direction of [16,24)
        unsigned int max_hw;    // sectors a request may have (0: default)
        int first_bios;         // bios of the request at sector 0 (3: all joined)
    } table[] = {
        {"noop", false, WRITE, 0, 3},
        // noop's neighbours are in arrival order: [16,24) has none before.
        {"noop", true, WRITE, 0, 1},
        {"deadline", false, WRITE, 0, 3},
        {"deadline", true, WRITE, 0, 3},
        {"cfq", false, WRITE, 0, 3},
        {"cfq", true, WRITE, 0, 3},
        // The bio joins [0,8); a read cannot follow (noop's neighbour is
        // the next arrival, whatever its direction).
        {"noop", false, READ, 0, 2},
        // The bio joins [16,24); 24 sectors are too many.
        {"deadline", true, WRITE, 16, 1},
    };
    for (auto &t : table) {
        struct ramq *r = ramq_create(RAMQ_INLINE);
        KASSERT(r);
        KEXPECT_EQ(elevator_change(r->q, t.sched), 0, "%s", t.sched);
        if (t.max_hw)
            blk_queue_max_hw_sectors(r->q, t.max_hw);
        struct bio_wait w[3];
        struct bio *b[3];
        b[0] = ramq_bio(r, WRITE, 0, 8, 0x31, &w[0]);
        b[1] = ramq_bio(r, WRITE, 8, 8, 0x32, &w[1]);
        b[2] = ramq_bio(r, t.second_dir, 16, 8, 0x33, &w[2]);
        KASSERT(b[0] && b[1] && b[2]);
        if (t.second_dir == READ)
            memcpy(r->data + 16 * 512, page_address(b[2]->bi_io_vec[0].bv_page), 4096);

        ramq_stop(r);
        submit_bio(WRITE, b[t.second_first ? 2 : 0]);
        submit_bio(t.second_dir, b[t.second_first ? 0 : 2]);
        KEXPECT_EQ(ramq_allocated(r), 2, "%s", t.sched);
        submit_bio(WRITE, b[1]);
        bool joined = t.first_bios == 3;
        KEXPECT_EQ(ramq_allocated(r), joined ? 1 : 2, "%s %d", t.sched, t.second_first);
        KEXPECT_EQ(atomic_read(&r->dispatched), 0);
        ramq_start(r);

        for (int i = 0; i < 3; i++) {
            KEXPECT(wait_done(&w[i]), "%s: bio %d", t.sched, i);
            KEXPECT_EQ(w[i].error, 0, "%s: bio %d", t.sched, i);
        }
        int first = ramq_find(r, 0);
        KEXPECT(first >= 0, "%s", t.sched);
        KEXPECT_EQ(atomic_read(&r->dispatched), joined ? 1 : 2, "%s", t.sched);
        if (first >= 0) {
            KEXPECT_EQ(r->rec_bytes[first], t.first_bios * 8U * 512, "%s", t.sched);
            KEXPECT_EQ(r->rec_bios[first], t.first_bios, "%s", t.sched);
        }
        KEXPECT_EQ(ramq_allocated(r), 0, "%s", t.sched);
        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(r->data[i * 8 * 512 + 7], 0x31 + i, "%s: bio %d", t.sched, i);
            ramq_bio_free(b[i]);
        }
        ramq_destroy(r);
    }
}

// A request inserted with merging (as a plug flush inserts) joins the
// queued request that ends where it starts, whichever the hint names.
KTEST(blk_core, inserted_request_merges_behind_a_queued_one)
{
    for (int second_first = 0; second_first < 2; second_first++) {
        struct ramq *r = ramq_create(RAMQ_INLINE);
        KASSERT(r);
        KEXPECT_EQ(elevator_change(r->q, "deadline"), 0);
        struct bio_wait w[3];
        struct bio *b[3];
        for (int i = 0; i < 3; i++) {
            b[i] = ramq_bio(r, WRITE, (sector_t)i * 8, 8, (u8)(0x41 + i), &w[i]);
            KASSERT(b[i]);
        }
        ramq_stop(r);
        submit_bio(WRITE, b[second_first ? 2 : 0]);
        submit_bio(WRITE, b[second_first ? 0 : 2]);

        struct request *rq = blk_get_request(r->q, WRITE, GFP_KERNEL);
        KASSERT(rq);
        init_request_from_bio(rq, b[1]);
        elv_add_request(r->q, rq, ELEVATOR_INSERT_SORT_MERGE);
        KEXPECT_EQ(ramq_allocated(r), 2, "hint on %s", second_first ? "[16,24)" : "[0,8)");
        ramq_start(r);

        for (int i = 0; i < 3; i++)
            KEXPECT(wait_done(&w[i]) && w[i].error == 0, "bio %d", i);
        int first = ramq_find(r, 0);
        KEXPECT(first >= 0);
        if (first >= 0) {
            KEXPECT_EQ(r->rec_bytes[first], 16U * 512);
            KEXPECT_EQ(r->rec_bios[first], 2);
        }
        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(r->data[i * 8 * 512], 0x41 + i, "bio %d", i);
            ramq_bio_free(b[i]);
        }
        ramq_destroy(r);
    }
}

namespace {

struct completer {
    struct ramq *r;
    struct request *rq;
    atomic_t go;
    atomic_t done;
};

int complete_thread(void *arg)
{
    struct completer *c = (struct completer *)arg;
    while (!atomic_read(&c->go))
        msleep(1);
    // As an interrupt handler would, on this (other) CPU.
    blk_complete_request(c->rq);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

// Submits from cpu a bio that the driver holds, completes it from the
// completer's CPU and returns the CPU of the softirq completion.
int complete_across(struct ramq *r, int cpu, int completer_cpu, bool *in_softirq)
{
    struct bio_wait w;
    struct bio *b = ramq_bio(r, READ, 128, 8, 0, &w);
    if (!b)
        return -1;
    {
        cpu_ktest::pinned_here pin(cpu);
        submit_bio(READ, b);
    }
    struct request *rq = nullptr;
    spin_lock_irq(&r->lock);
    if (!list_empty(&r->held)) {
        rq = list_first_entry(&r->held, struct request, queuelist);
        list_del_init(&rq->queuelist);
        r->nr_held--;
    }
    spin_unlock_irq(&r->lock);
    if (!rq)
        return -1;

    static struct completer c;
    c.r = r;
    c.rq = rq;
    atomic_set(&c.go, 0);
    atomic_set(&c.done, 0);
    struct task_struct *t = kthread_create(complete_thread, &c, "ktrq-irq");
    if (IS_ERR(t))
        return -1;
    kthread_bind(t, completer_cpu);
    get_task_struct(t);
    wake_up_process(t);
    atomic_set(&c.go, 1);
    bool ok = wait_done(&w);
    kthread_stop(t);
    put_task_struct(t);
    ramq_bio_free(b);
    if (!ok || w.error)
        return -1;
    *in_softirq = atomic_read(&r->done_in_softirq);
    return atomic_read(&r->done_cpu);
}

} // namespace

// Completion runs in the block softirq of the submitting CPU when the queue
// asks for the exact CPU, and of the interrupted CPU when it does not ask
// for the submitter's at all.
KTEST(blk_core, softirq_completion_on_the_submitting_cpu)
{
    if (!cpu_ktest::cpus_online(2, "blk_core"))
        return;
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    int cpu;
    for_each_online_cpu(cpu) {
        int other = cpumask_next(cpu, cpu_online_mask);
        if (other >= nr_cpu_ids)
            other = cpumask_first(cpu_online_mask);
        bool softirq = false;

        // Exact CPU: sent there by a cross-CPU call.
        queue_flag_set_unlocked(QUEUE_FLAG_SAME_COMP, r->q);
        queue_flag_set_unlocked(QUEUE_FLAG_SAME_FORCE, r->q);
        KEXPECT_EQ(complete_across(r, cpu, other, &softirq), cpu, "submitted on %d", cpu);
        KEXPECT(softirq);

        // No submitter CPU recorded: where the interrupt came.
        queue_flag_clear_unlocked(QUEUE_FLAG_SAME_FORCE, r->q);
        queue_flag_clear_unlocked(QUEUE_FLAG_SAME_COMP, r->q);
        KEXPECT_EQ(complete_across(r, cpu, other, &softirq), other, "submitted on %d", cpu);
        KEXPECT(softirq);
    }
    ramq_destroy(r);
}

// A request the driver never completes times out: the handler runs once
// per expiry, a reset re-arms it, and the handled time-out ends the bio with
// the driver's error.
KTEST(blk_core, request_that_never_completes_times_out)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    r->q->rq_timed_out_fn = ramq_timed_out;
    r->q->rq_timeout = HZ / 10;
    r->timeout_result = BLK_EH_RESET_TIMER;

    struct bio_wait w;
    struct bio *b = ramq_bio(r, READ, 256, 8, 0, &w);
    KASSERT(b);
    submit_bio(READ, b);
    KEXPECT_EQ(r->nr_held, 1);
    // Deadlines are rounded up to whole seconds: two expiries take ~2 s.
    KEXPECT(wait_done(&w), "no time-out ended the request");
    KEXPECT_EQ(atomic_read(&r->timeouts), 2);
    KEXPECT_EQ(w.error, -ETIMEDOUT, "the bio carries the driver's error");
    KEXPECT_EQ(r->nr_held, 0);
    ramq_bio_free(b);
    ramq_destroy(r);
}

// On a queue without a default time-out a reset re-arms for a later tick:
// re-armed for now, the walk that re-armed it meets it again behind the
// other request, and two requests that keep resetting hold the walk for good.
KTEST(blk_core, reset_without_a_default_timeout_waits_a_tick)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    r->q->rq_timed_out_fn = ramq_timed_out;
    r->q->rq_timeout = 0;
    r->timeout_result = BLK_EH_RESET_TIMER;

    struct bio_wait w[2];
    struct bio *b[2];
    for (int i = 0; i < 2; i++) {
        b[i] = ramq_bio(r, READ, (sector_t)i * 512, 8, 0, &w[i]);
        KASSERT(b[i]);
        submit_bio(READ, b[i]);
    }
    KEXPECT_EQ(r->nr_held, 2);
    for (int i = 0; i < 2; i++) {
        KEXPECT(wait_done(&w[i]), "no time-out ended request %d", i);
        KEXPECT_EQ(w[i].error, -ETIMEDOUT);
    }
    // One reset, then each request handled once.
    int n = atomic_read(&r->timeouts);
    KEXPECT_EQ(n, 3);
    for (int i = 0; i < n && i < (int)ARRAY_SIZE(r->timeout_at); i++)
        for (int j = 0; j < i; j++)
            if (r->timeout_rq[i] == r->timeout_rq[j])
                KEXPECT(time_after(r->timeout_at[i], r->timeout_at[j]),
                        "time-outs %d and %d of one request at the same tick", j, i);
    KEXPECT_EQ(r->nr_held, 0);
    for (int i = 0; i < 2; i++)
        ramq_bio_free(b[i]);
    ramq_destroy(r);
}

// A completion that raced a time-out and lost is ignored; the time-out's
// reset lets a later normal completion through.
KTEST(blk_core, completion_mark_decides_between_driver_and_timeout)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    struct bio_wait w;
    struct bio *b = ramq_bio(r, READ, 512, 8, 0, &w);
    KASSERT(b);
    submit_bio(READ, b);
    spin_lock_irq(&r->lock);
    struct request *rq = list_first_entry(&r->held, struct request, queuelist);
    list_del_init(&rq->queuelist);
    r->nr_held--;
    // The time-out path claimed it first.
    KEXPECT(!blk_mark_rq_complete(rq));
    spin_unlock_irq(&r->lock);
    blk_complete_request(rq);
    msleep(50);
    KEXPECT_EQ(atomic_read(&r->softirq_done), 0, "a claimed request completed twice");
    // Reset as BLK_EH_RESET_TIMER does: the driver's completion counts.
    blk_clear_rq_complete(rq);
    rq->errors = 0;
    blk_complete_request(rq);
    KEXPECT(wait_done(&w));
    KEXPECT_EQ(w.error, 0);
    KEXPECT_EQ(atomic_read(&r->softirq_done), 1);
    ramq_bio_free(b);
    ramq_destroy(r);
}

// A reset during the time-out walk re-arms the timer for the request's new
// deadline, also when the walk passed an earlier request with a later one.
KTEST(blk_core, reset_in_the_walk_keeps_its_earlier_expiry)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    r->q->rq_timed_out_fn = ramq_timed_out;
    r->timeout_result = BLK_EH_RESET_TIMER;

    // The first request waits a minute, the second (last on the list) 5 s.
    struct bio_wait w[2];
    struct bio *b[2];
    const unsigned int timeouts[2] = {60 * HZ, 5 * HZ};
    for (int i = 0; i < 2; i++) {
        r->q->rq_timeout = timeouts[i];
        b[i] = ramq_bio(r, READ, (sector_t)i * 512, 8, 0, &w[i]);
        KASSERT(b[i]);
        submit_bio(READ, b[i]);
    }
    KASSERT(r->nr_held == 2);
    spin_lock_irq(&r->lock);
    struct request *last = list_last_entry(&r->q->timeout_list, struct request, timeout_list);
    KEXPECT_EQ(last->timeout, 5U * HZ);
    last->deadline = jiffies - 1;
    spin_unlock_irq(&r->lock);

    blk_rq_timed_out_timer((unsigned long)r->q);
    KEXPECT_EQ(atomic_read(&r->timeouts), 1);
    KEXPECT(r->timeout_rq[0] == last);
    KEXPECT(timer_pending(&r->q->timeout));
    KEXPECT(time_before(r->q->timeout.expires, jiffies + 30 * HZ),
            "the reset request's expiry moved %ld ticks out",
            (long)(r->q->timeout.expires - jiffies));

    KEXPECT_EQ(ramq_end_held(r, 0), 2);
    for (int i = 0; i < 2; i++) {
        KEXPECT(wait_done(&w[i]) && w[i].error == 0, "bio %d", i);
        ramq_bio_free(b[i]);
    }
    ramq_destroy(r);
}

namespace {

struct submitter {
    struct ramq *r;
    sector_t sector;
    struct bio_wait w;
    struct bio *bio;
    atomic_t *returned;
    atomic_t *completed;
    struct task_struct *task;
};

int submit_thread(void *arg)
{
    struct submitter *s = (struct submitter *)arg;
    submit_bio(READ, s->bio);
    atomic_inc(s->returned);
    return wait_for_stop();
}

} // namespace

// With four requests per direction, a fifth submitter sleeps until one is
// freed; every sleeper gets its request in the end (several threads on
// every CPU).
KTEST(blk_core, exhausted_request_list_makes_submitters_sleep)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, r->q);
    spin_lock_irq(r->q->queue_lock);
    r->q->nr_requests = 4;
    blk_queue_congestion_threshold(r->q);
    spin_unlock_irq(r->q->queue_lock);

    constexpr int N = 12;
    static struct submitter s[N];
    atomic_t returned = ATOMIC_INIT(0), completed = ATOMIC_INIT(0);
    for (int i = 0; i < N; i++) {
        s[i] = {};
        s[i].r = r;
        s[i].returned = &returned;
        s[i].completed = &completed;
        s[i].bio = ramq_bio(r, READ, (sector_t)i * 64, 8, 0, &s[i].w);
        KASSERT(s[i].bio);
        s[i].w.counter = &completed;
    }
    int cpu = -1;
    for (int n = 0; n < N; n++) {
        cpu = cpumask_next(cpu, cpu_online_mask);
        if (cpu >= (int)nr_cpu_ids)
            cpu = cpumask_first(cpu_online_mask);
        s[n].task = kthread_create(submit_thread, &s[n], "ktrq-sub%d", n);
        KASSERT(!IS_ERR(s[n].task));
        kthread_bind(s[n].task, cpu);
        get_task_struct(s[n].task);
        wake_up_process(s[n].task);
    }

    // Four get requests (the one that fills the list may batch, but each
    // thread wants only one); the others sleep in the allocation.
    auto asleep = [](struct task_struct *t) {
        return READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq);
    };
    KEXPECT(sleep_until([&] {
        for (int n = 0; n < N; n++)
            if (!asleep(s[n].task))
                return false;
        return true;
    }, 20), "the submitters never settled");
    KEXPECT_EQ(atomic_read(&returned), 4, "the list held more or less than its limit");
    KEXPECT_EQ(r->q->root_rl.count[1], 4);

    // Each freed request lets sleepers in until all have been served.
    bool all = sleep_until([&] {
        ramq_end_held(r, 0);
        return atomic_read(&completed) == N;
    }, 30);
    KEXPECT(all, "%d of %d bios completed, %d submitters returned",
            atomic_read(&completed), N, atomic_read(&returned));
    KEXPECT_EQ(atomic_read(&returned), N);
    for (int n = 0; n < N; n++) {
        kthread_stop(s[n].task);
        put_task_struct(s[n].task);
        KEXPECT_EQ(s[n].w.error, 0);
        ramq_bio_free(s[n].bio);
    }
    KEXPECT_EQ(r->q->root_rl.count[1], 0);
    ramq_destroy(r);
}

namespace {

struct late_done {
    struct delayed_work work;
    struct ramq *r;
    int err;
    atomic_t ended;
};

void late_done_fn(struct work_struct *work)
{
    struct late_done *d = container_of(work, struct late_done, work.work);
    // A host stall may bring the 50 ms round before the request reached the
    // driver: it is ended once it is there (a minute is only a hang guard).
    for (int i = 0; i < 60000 && !READ_ONCE(d->r->nr_held); i++)
        msleep(1);
    // Announced before the end of the request wakes the waiter that reads it.
    atomic_set(&d->ended, READ_ONCE(d->r->nr_held));
    ramq_end_held(d->r, d->err);
}

} // namespace

// blk_execute_rq returns only after the driver ended the request (here
// 50 ms later, from a work item), with the data in the caller's buffer and
// -EIO for a failed one.
KTEST(blk_core, execute_rq_waits_for_completion)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    memset(r->data + 8 * 512, 0x5a, 4096);
    static struct late_done d;
    d.r = r;
    INIT_DELAYED_WORK(&d.work, late_done_fn);

    static const int errs[] = { 0, -EIO };
    for (int err : errs) {
        struct bio_wait w;
        struct bio *bio = ramq_bio(r, READ, 0, 8, 0, &w);
        KASSERT(bio);
        u8 *buf = (u8 *)page_address(bio->bi_io_vec[0].bv_page);
        struct request *rq = blk_get_request(r->q, READ, GFP_KERNEL);
        KASSERT(rq);
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        KASSERT(blk_rq_append_bio(r->q, rq, bio) == 0);
        rq->__sector = 8;
        d.err = err;
        atomic_set(&d.ended, 0);
        schedule_delayed_work(&d.work, msecs_to_jiffies(50));
        int ret = blk_execute_rq(r->q, r->disk, rq, 0);
        KEXPECT_EQ(atomic_read(&d.ended), 1, "returned before the driver ended it");
        KEXPECT_EQ(ret, err ? -EIO : 0);
        if (!err && buf)
            KEXPECT_EQ(buf[4095], 0x5a);
        KEXPECT(wait_done(&w), "the bio did not complete with the request");
        KEXPECT_EQ(w.error, err);
        flush_delayed_work(&d.work);
        blk_put_request(rq);
        ramq_bio_free(bio);
    }
    ramq_destroy(r);
}

// A device error reaches the bio's completion, whatever the completion path.
KTEST(blk_core, injected_error_reaches_bio_end_io)
{
    static const int modes[] = { RAMQ_INLINE, RAMQ_SOFTIRQ };
    for (int mode : modes) {
        struct ramq *r = ramq_create(mode);
        KASSERT(r);
        r->fail = true;
        r->fail_sector = 1003;
        struct bio_wait ok, bad;
        struct bio *b1 = ramq_bio(r, WRITE, 900, 8, 1, &ok);
        struct bio *b2 = ramq_bio(r, WRITE, 1000, 8, 2, &bad);
        KASSERT(b1 && b2);
        submit_bio(WRITE, b1);
        submit_bio(WRITE, b2);
        KEXPECT(wait_done(&ok) && wait_done(&bad));
        KEXPECT_EQ(ok.error, 0, "mode %d", mode);
        KEXPECT_EQ(bad.error, -EIO, "mode %d", mode);
        KEXPECT(!test_bit(BIO_UPTODATE, &b2->bi_flags));
        KEXPECT_EQ(r->data[1000 * 512], 0, "a failed write changed the disk");
        ramq_bio_free(b1);
        ramq_bio_free(b2);
        ramq_destroy(r);
    }
}

// A dying queue refuses new bios with -ENODEV; clean-up waits for what
// is in flight.
KTEST(blk_core, cleanup_waits_for_requests_in_flight)
{
    struct ramq *r = ramq_create(RAMQ_HOLD);
    KASSERT(r);
    struct bio_wait w;
    struct bio *b = ramq_bio(r, READ, 8, 8, 0, &w);
    KASSERT(b);
    submit_bio(READ, b);
    KEXPECT_EQ(r->nr_held, 1);
    static struct late_done d;
    d.r = r;
    d.err = 0;
    atomic_set(&d.ended, 0);
    INIT_DELAYED_WORK(&d.work, late_done_fn);
    schedule_delayed_work(&d.work, msecs_to_jiffies(50));
    struct request_queue *q = r->q;
    blk_get_queue(q);
    blk_cleanup_queue(q);
    r->q = nullptr;
    KEXPECT_EQ(atomic_read(&d.ended), 1, "clean-up returned with a request in flight");
    KEXPECT(wait_done(&w));
    KEXPECT_EQ(w.error, 0);
    flush_delayed_work(&d.work);

    struct bio_wait w2;
    struct bio *b2 = ramq_bio(r, READ, 8, 8, 0, &w2);
    KASSERT(b2);
    blk_queue_bio(q, b2);
    KEXPECT(wait_done(&w2));
    KEXPECT_EQ(w2.error, -ENODEV);
    KEXPECT(!blk_get_queue(q));
    blk_put_queue(q);
    ramq_bio_free(b);
    ramq_bio_free(b2);
    ramq_destroy(r);
}
