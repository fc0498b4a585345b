/*
 * Ties bios, requests and queues together: the structures hold the state, the typedefs give the
 * driver callbacks a queue carries, and the inline helpers at the end read that state for the
 * other paths. Requests gather in a task's plug, move to their queue's lists, and reach the driver
 * through the queue's callbacks. Most queue state is guarded by the lock that queue_lock points
 * to, while limits and callbacks are set before the queue is in use. Flags live in several
 * separate words, some as bit numbers and some as masks, so each constant belongs with its own
 * field.
 */
#pragma once
// Request queues and requests: the single-queue block path (allocation,
// submission, plugging, dispatch, completion, time-outs), the queue flags and
// the legacy tags, plus the declarations the rest of the block layer shares.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/kobject.h>
#include <tovra/mempool.h>
#include <tovra/backing-dev.h>
#include <tovra/percpu_counter.h>
#include <tovra/rcupdate.h>
#include <tovra/smp.h>
#include <tovra/gfp.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/user_ptr.h>
#include <tovra/sched.h>
#include <tovra/blk_types.h>
#include <tovra/pm.h>
#include <tovra/blk_limits.h>
#include <tovra/bio.h>
#include <tovra/bsg.h>

// Declaring these types is enough for the pointers below. Types embedded by value, such as struct
// queue_limits, need their full definition from the headers above.
struct bio;
struct bio_vec;
struct bvec_merge_data;
struct block_device;
struct gendisk;
struct hd_struct;
struct elevator_queue;
struct io_cq;
struct io_context;
struct blk_mq_ops;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blkcg_gq;
struct blk_trace;
struct throtl_data;
struct bsg_job;
struct rq_map_data;
struct sg_iovec;
struct scatterlist;
struct page;
struct device;
struct request;
struct request_queue;
struct task_struct;
struct bio_set;

#define BLK_BATCH_TIME 5            // jiffies a woken task stays batching
// Size of the command array inside each request, so raising it grows struct request itself.
#define BLK_MAX_CDB 16
#define BLK_MAX_REQUEST_COUNT 16    // plugged requests per queue before an early flush
// Goes in blk_plug.magic, where it tells an initialised plug from stray stack or heap contents.
#define BLK_PLUG_MAGIC 0x91827364
// Belongs to the flags argument of blkdev_issue_discard, not to the REQ_ masks: as a request flag
// the same value 0x01 would mean REQ_WRITE.
#define BLKDEV_DISCARD_SECURE 0x01
// Both SG time-outs are in jiffies, because the number of seconds is multiplied by HZ.
#define BLK_DEFAULT_SG_TIMEOUT (60 * HZ)
#define BLK_MIN_SG_TIMEOUT (7 * HZ)

// Sense buffer of a synchronously executed request without one of its own.
#define BLK_SENSE_BUFFERSIZE 96

// Numbering starts at 1, so a request that was merely zeroed matches none of these types, and
// neither blk_fs_request nor blk_pc_request accepts it. The values exclude each other and are
// compared with ==, never tested as bits.
enum rq_cmd_type_bits {
    REQ_TYPE_FS = 1,
    REQ_TYPE_BLOCK_PC,
    REQ_TYPE_SENSE,
    REQ_TYPE_PM_SUSPEND,
    REQ_TYPE_PM_RESUME,
    REQ_TYPE_PM_SHUTDOWN,
    REQ_TYPE_SPECIAL,
    REQ_TYPE_ATA_TASKFILE,
    REQ_TYPE_ATA_PC,
};

// Bits of a request's atomic_flags.
enum rq_atomic_flags {
    // These are bit numbers, to be shifted or passed to the bit operations; used directly as a
    // mask, REQ_ATOM_COMPLETE would be 0 and test nothing.
    REQ_ATOM_COMPLETE = 0,
    REQ_ATOM_STARTED = 1,
};

// The answer a driver's rq_timed_out_fn gives about one expired request.
enum blk_eh_timer_return {
    BLK_EH_NOT_HANDLED = 0,
    BLK_EH_HANDLED = 1,
    BLK_EH_RESET_TIMER = 2,
};

// Request-list side bits (struct request_list flags).
#define BLK_RL_SYNCFULL 0
// These bits index request_list.flags and differ from the queue-wide pair: the synchronous side is
// bit 0 here but bit 3 (QUEUE_FLAG_SYNCFULL) in queue_flags, so the two sets cannot be exchanged.
#define BLK_RL_ASYNCFULL 1

// Queue flag bits (queue_flags).
#define QUEUE_FLAG_QUEUED 1         // uses legacy tags
// Every QUEUE_FLAG_ value is a bit number for the helpers below, which take the number and not a
// mask. Building an initial word by hand needs a shift, as the two default sets do.
#define QUEUE_FLAG_STOPPED 2        // request_fn is not called
#define QUEUE_FLAG_SYNCFULL 3
#define QUEUE_FLAG_ASYNCFULL 4
#define QUEUE_FLAG_DYING 5          // no new requests or merges
#define QUEUE_FLAG_BYPASS 6         // elevator bypassed
#define QUEUE_FLAG_BIDI 7           // bidirectional requests accepted
#define QUEUE_FLAG_NOMERGES 8       // no merges at all
#define QUEUE_FLAG_SAME_COMP 9      // complete on the submitter's CPU group
#define QUEUE_FLAG_FAIL_IO 10
#define QUEUE_FLAG_STACKABLE 11
#define QUEUE_FLAG_NONROT 12        // non-rotational
#define QUEUE_FLAG_IO_STAT 13       // account I/O statistics
#define QUEUE_FLAG_DISCARD 14       // supports discard
#define QUEUE_FLAG_NOXMERGES 15     // only the last-merge hint
#define QUEUE_FLAG_ADD_RANDOM 16    // feeds the entropy pool
#define QUEUE_FLAG_SECDISCARD 17    // supports secure discard
#define QUEUE_FLAG_SAME_FORCE 18    // complete on the exact submitting CPU
#define QUEUE_FLAG_DEAD 19          // tear-down finished
#define QUEUE_FLAG_INIT_DONE 20     // registered in sysfs

// Bits 9, 11, 13 and 16, which makes 0x12a00.
#define QUEUE_FLAG_DEFAULT ((1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_STACKABLE) | \
                            (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_ADD_RANDOM))
// Bits 9 and 13, which makes 0x2200. Unlike the default above it leaves out STACKABLE and
// ADD_RANDOM, so blk_queue_stackable and blk_queue_add_random are false until someone sets those
// bits.
#define QUEUE_FLAG_MQ_DEFAULT ((1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_SAME_COMP))


// prep_rq_fn results.
#define BLKPREP_OK 0
#define BLKPREP_KILL 1
#define BLKPREP_DEFER 2

#ifndef __ASSEMBLER__
extern "C" {

// These typedefs name function types, not pointers, which is why the queue's fields and the
// setters' parameters add the star themselves. blk_plug_cb_fn further down is already a pointer
// type and takes none.
typedef void (request_fn_proc)(struct request_queue *q);
typedef void (make_request_fn)(struct request_queue *q, struct bio *bio);
typedef int (prep_rq_fn)(struct request_queue *, struct request *);
typedef void (unprep_rq_fn)(struct request_queue *, struct request *);
typedef int (merge_bvec_fn)(struct request_queue *, struct bvec_merge_data *, struct bio_vec *);
typedef void (softirq_done_fn)(struct request *);
typedef enum blk_eh_timer_return (rq_timed_out_fn)(struct request *);
typedef int (dma_drain_needed_fn)(struct request *);
typedef int (lld_busy_fn)(struct request_queue *q);
typedef void (rq_end_io_fn)(struct request *, int);
typedef int (bsg_job_fn)(struct bsg_job *);

// Requests of one blkio group: counts, starvation marks and sleepers per
// direction (index 0 asynchronous, 1 synchronous). Guarded by the queue lock.
struct request_list {
    struct request_queue *q;
    struct blkcg_gq *blkg;
    // Index 1 is the side for which rw_is_sync returns true, so plain reads count there as well as
    // synchronous writes. The index is not the read/write direction that rq_data_dir returns.
    int count[2];
    int starved[2];
    mempool_t *rq_pool;
    wait_queue_head_t wait[2];
    // Holds bits by number, so a side is tested with 1 shifted by BLK_RL_SYNCFULL or
    // BLK_RL_ASYNCFULL.
    unsigned int flags;             // BLK_RL_SYNCFULL, BLK_RL_ASYNCFULL
};

// One unit of work for a driver, built from a chain of bios. Several members share storage in
// unions, so which of them may be read depends on the stage the request has reached; writing one
// destroys its neighbour.
struct request {
    // A single link, so the request can be on just one of these lists at a time and must be taken
    // off one before it is added to another.
    struct list_head queuelist;     // dispatch, plug, elevator or flush list
    // The cross-CPU call data and the flush work item overlap, so one must be finished with before
    // the other is set up.
    union {
        struct call_single_data csd;
        struct work_struct mq_flush_work;
    };
    struct request_queue *q;
    struct blk_mq_ctx *mq_ctx;
    // Must stay 64 bits wide: there are 33 request flags, and REQ_END is bit 32. Copying this into
    // an unsigned long or unsigned int of 32 bits would silently drop it. A bio's bi_rw holds the
    // I/O priority from bit 16 up, so only the bits in REQ_COMMON_MASK may be taken over from
    // there.
    u64 cmd_flags;
    enum rq_cmd_type_bits cmd_type;
    // Kept apart from cmd_flags as an unsigned long because that is the word type the bit
    // operations work on.
    unsigned long atomic_flags;     // REQ_ATOM_*
    int cpu;                        // submitting CPU, -1 unset
    // The byte count must fit 32 bits, which is what BLK_MAX_RQ_SECTORS ensures: 8388607 sectors
    // are 4294966784 bytes, and one sector more would wrap to 0. Read it through blk_rq_bytes or
    // blk_rq_sectors.
    unsigned int __data_len;        // bytes remaining
    // In 512-byte units whatever the device's logical block size; blk_rq_pos returns it unchanged.
    sector_t __sector;              // current start sector
    // Head and tail of a chain linked through bi_next. Code that adds or removes a bio at either
    // end has to keep both pointers in step, or later appends go to the wrong bio. A null head is
    // allowed, and the iteration and size helpers below check for it.
    struct bio *bio;
    struct bio *biotail;
    struct hlist_node hash;         // elevator back-merge hash
    // The sort-tree node and the completion pointer overlap, so a request must be out of the
    // elevator's tree before completion_data is written; otherwise the tree's links are
    // overwritten.
    union {
        struct rb_node rb_node;     // elevator sort tree
        void *completion_data;
    };
    // Scheduler data and flush-sequence data overlap, so a request going through the flush
    // sequence cannot keep elevator-private data at the same time.
    union {
        struct {
            struct io_cq *icq;
            void *priv[2];
        } elv;
        struct {
            unsigned int seq;
            struct list_head list;
            rq_end_io_fn *saved_end_io;
        } flush;
    };
    struct gendisk *rq_disk;
    struct hd_struct *part;
    unsigned long start_time;
    struct request_list *rl;
    unsigned long long start_time_ns;
    unsigned long long io_start_time_ns;
    unsigned short nr_phys_segments;
    unsigned short nr_integrity_segments;
    unsigned short ioprio;
    void *special;
    char *buffer;                   // current segment, null for high pages
    int tag;
    int errors;
    // Inline room for commands of up to 16 bytes, while cmd is what points at the command. If cmd
    // points here, a plain structure copy leaves the copy's cmd aimed at the source request.
    unsigned char __cmd[BLK_MAX_CDB];
    unsigned char *cmd;
    unsigned short cmd_len;
    unsigned int extra_len;
    unsigned int sense_len;
    unsigned int resid_len;
    // Only a pointer: the buffer lies outside the request and must stay valid until the request no
    // longer uses it.
    void *sense;
    unsigned long deadline;
    struct list_head timeout_list;
    unsigned int timeout;
    int retries;
    rq_end_io_fn *end_io;
    void *end_io_data;
    // Null for an ordinary request; blk_bidi_rq tests nothing else, so setting this is what makes
    // a request bidirectional.
    struct request *next_rq;        // second request of a bidirectional pair
};

// Legacy tags of request-based queues; may be shared by several queues.
struct blk_queue_tag {
    struct request **tag_index;
    unsigned long *tag_map;
    int busy;
    int max_depth;
    int real_max_depth;
    atomic_t refcnt;
};

// The queue of one device: request lists, driver callbacks, limits, time-out and flush state. It
// serves the request_fn path and the multi-queue path alike, so some groups of fields matter to
// one of them only.
struct request_queue {
    // Fields below are guarded by *queue_lock unless said otherwise.
    struct list_head queue_head;    // dispatch list
    struct request *last_merge;
    struct elevator_queue *elevator;
    int nr_rqs[2];
    int nr_rqs_elvpriv;
    // Embedded by value, so it exists for as long as the queue does; a request's rl pointer tells
    // which list it was counted in.
    struct request_list root_rl;

    request_fn_proc *request_fn;
    make_request_fn *make_request_fn;
    prep_rq_fn *prep_rq_fn;
    unprep_rq_fn *unprep_rq_fn;
    merge_bvec_fn *merge_bvec_fn;
    softirq_done_fn *softirq_done_fn;
    rq_timed_out_fn *rq_timed_out_fn;
    dma_drain_needed_fn *dma_drain_needed;
    lld_busy_fn *lld_busy_fn;

    const struct blk_mq_ops *mq_ops;
    unsigned int *mq_map;
    struct blk_mq_ctx *queue_ctx;   // per-CPU
    unsigned int nr_queues;
    struct blk_mq_hw_ctx **queue_hw_ctx;
    unsigned int nr_hw_queues;

    sector_t end_sector;
    struct request *boundary_rq;
    struct delayed_work delay_work;
    struct backing_dev_info backing_dev_info;
    void *queuedata;
    // One word shared by all the flags. The helpers change it with the non-atomic __set_bit and
    // __clear_bit, so two unserialised changes, even of different bits, can lose one of them.
    unsigned long queue_flags;      // QUEUE_FLAG_* bits
    int id;
    gfp_t bounce_gfp;
    spinlock_t __queue_lock;
    // Always lock through this pointer. Taking __queue_lock directly would guard nothing on a
    // queue that uses its driver's lock, and a driver's lock has to outlive the queue's use of it.
    spinlock_t *queue_lock;         // __queue_lock or the driver's
    struct kobject kobj;
    struct kobject mq_kobj;

    struct device *dev;             // runtime PM, null when unused
    int rpm_status;
    unsigned int nr_pending;

    unsigned long nr_requests;
    unsigned int nr_congestion_on;
    unsigned int nr_congestion_off;
    unsigned int nr_batching;

    unsigned int dma_drain_size;
    void *dma_drain_buffer;
    // A mask of low bits, not a size: 3 stands for padding to 4 bytes. blk_rq_aligned combines it
    // with dma_alignment.
    unsigned int dma_pad_mask;
    // Also a mask: 511 asks for 512-byte alignment and 0 for none.
    unsigned int dma_alignment;

    struct blk_queue_tag *queue_tags;
    struct list_head tag_busy_list;

    unsigned int nr_sorted;
    unsigned int in_flight[2];
    unsigned int request_fn_active;

    unsigned int rq_timeout;
    // One timer serves the whole queue, while the requests it watches are linked through their own
    // timeout_list members.
    struct timer_list timeout;
    struct list_head timeout_list;

    struct list_head icq_list;
    unsigned long blkcg_pols[1];
    struct blkcg_gq *root_blkg;
    struct list_head blkg_list;

    // Embedded by value and read directly by the queue_ helpers below. The setters take no lock,
    // so changing a limit while requests are in flight can leave requests that were built under
    // the old one.
    struct queue_limits limits;

    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    int node;
    struct blk_trace *blk_trace;
    // The trace is the queue's, shared by every partition of the disk:
    // its set-up, start, stop and teardown (ioctls of any node, the sysfs
    // attributes) take this.
    struct mutex blk_trace_mutex;

    unsigned int flush_flags;
    // These one-bit fields share a storage unit, so writing one rewrites the others too. All of
    // them therefore need the same lock, even where the code touches different fields. The two
    // index fields can hold only 0 or 1, which matches the two lists of flush_queue.
    unsigned int flush_not_queueable : 1;
    unsigned int flush_queue_delayed : 1;
    unsigned int flush_pending_idx : 1;
    unsigned int flush_running_idx : 1;
    unsigned long flush_pending_since;
    struct list_head flush_queue[2];
    struct list_head flush_data_in_flight;
    struct request *flush_rq;
    spinlock_t mq_flush_lock;

    struct mutex sysfs_lock;        // sysfs, elevator switching, tear-down
    int bypass_depth;

    bsg_job_fn *bsg_job_fn;
    int bsg_job_size;
    struct bsg_class_device bsg_dev;
    struct throtl_data *td;
    struct callback_head callback_head;

    wait_queue_head_t mq_freeze_wq;
    struct percpu_counter mq_usage_counter;
    struct list_head all_q_node;
};

// A task's plug: requests gathered before they reach their queues.
struct blk_plug {
    unsigned long magic;            // BLK_PLUG_MAGIC while valid
    // blk_needs_flush_plug looks at all three lists. A further kind of plugged work would have to
    // be added there too, or a task could go to sleep while still holding it.
    struct list_head list;          // request-based queues
    struct list_head mq_list;       // multi-queue requests
    struct list_head cb_list;       // struct blk_plug_cb
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
// An entry of a plug's cb_list. The callback receives the entry itself, from which it reaches
// data, and a bool.
struct blk_plug_cb {
    struct list_head list;
    blk_plug_cb_fn callback;
    void *data;
};

// ---- Queues (allocation, life cycle) ---------------------------------------
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id);
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn,
                                               spinlock_t *lock);
void blk_cleanup_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
void __blk_drain_queue(struct request_queue *q, bool drain_all);
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask);
void blk_exit_rl(struct request_list *rl);
void blk_queue_congestion_threshold(struct request_queue *q);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
int blk_lld_busy(struct request_queue *q);

// ---- Requests --------------------------------------------------------------
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask);
void blk_put_request(struct request *rq);
void __blk_put_request(struct request_queue *q, struct request *rq);
void blk_rq_init(struct request_queue *q, struct request *rq);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs,
                      gfp_t gfp_mask, int (*bio_ctr)(struct bio *, struct bio *, void *),
                      void *data);
void blk_rq_unprep_clone(struct request *rq);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
int blk_rq_check_limits(struct request_queue *q, struct request *rq);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len);
void blk_dump_rq_flags(struct request *rq, const char *msg);
void blk_unprep_request(struct request *rq);

// Runtime power management.
void blk_pm_runtime_init(struct request_queue *q, struct device *dev);
int blk_pre_runtime_suspend(struct request_queue *q);
void blk_post_runtime_suspend(struct request_queue *q, int err);
void blk_pre_runtime_resume(struct request_queue *q);
void blk_post_runtime_resume(struct request_queue *q, int err);

// Driver callbacks (no lock: set before the queue is in use).
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn *pfn);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn *ufn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *mbfn);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn *fn);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn *fn);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn *fn);
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed,
                        void *buf, unsigned int size);

// ---- Submission, plugging, dispatch ----------------------------------------
void submit_bio(int rw, struct bio *bio);
void generic_make_request(struct bio *bio);
void blk_queue_bio(struct request_queue *q, struct bio *bio);
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
// The scheduler path passes true for from_schedule, which defers the queue runs to kblockd;
// blk_flush_plug passes false.
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
                            unsigned int *request_count);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
void init_request_from_bio(struct request *req, struct bio *bio);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);
void blk_account_io_start(struct request *rq, bool new_io);

void __blk_run_queue(struct request_queue *q);
void __blk_run_queue_uncond(struct request_queue *q);
void blk_run_queue(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
void blk_start_queue(struct request_queue *q);
void blk_stop_queue(struct request_queue *q);
int kblockd_schedule_work(struct request_queue *q, struct work_struct *work);
int kblockd_schedule_delayed_work(struct request_queue *q, struct delayed_work *dwork,
                                  unsigned long delay);

struct request *blk_peek_request(struct request_queue *q);
struct request *blk_fetch_request(struct request_queue *q);
void blk_start_request(struct request *rq);
void blk_dequeue_request(struct request *rq);
void blk_requeue_request(struct request_queue *q, struct request *rq);

// ---- Completion, time-outs ------------------------------------------------
bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                             unsigned int bidi_bytes);
void blk_finish_request(struct request *rq, int error);
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                          unsigned int bidi_bytes);
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
                            unsigned int bidi_bytes);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(struct request *rq, int error);
void __blk_end_request_all(struct request *rq, int error);
bool blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool blk_end_request_err(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
void blk_complete_request(struct request *rq);
void __blk_complete_request(struct request *rq);
void blk_add_timer(struct request *rq);
void __blk_add_timer(struct request *rq, struct list_head *timeout_list);
void blk_delete_timer(struct request *rq);
void blk_abort_request(struct request *rq);
void blk_rq_timed_out_timer(unsigned long data);
void blk_account_io_completion(struct request *rq, unsigned int bytes);
void blk_account_io_done(struct request *rq);
void part_round_stats(int cpu, struct hd_struct *part);

// ---- Synchronous execution, mapping, range helpers -------------------------
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                    user_ptr<void> ubuf, unsigned long len, gfp_t gfp_mask);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq,
                        struct rq_map_data *map_data, const struct sg_iovec *iov,
                        int iov_count, unsigned int len, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
                    gfp_t gfp_mask);
int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq,
                           int at_head, rq_end_io_fn *done);
int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq,
                   int at_head);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                         gfp_t gfp_mask, unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                            gfp_t gfp_mask, struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                         gfp_t gfp_mask);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);

// ---- Merging and segments ---------------------------------------------------
void blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
int blk_try_merge(struct request *rq, struct bio *bio);
int attempt_back_merge(struct request_queue *q, struct request *rq);
int attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
void blk_rq_set_mixed_merge(struct request *rq);
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);

// ---- Legacy tags ------------------------------------------------------------
struct blk_queue_tag *blk_init_tags(int depth);
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags);
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
void blk_queue_invalidate_tags(struct request_queue *q);
void blk_queue_free_tags(struct request_queue *q);
void __blk_queue_free_tags(struct request_queue *q);
void blk_free_tags(struct blk_queue_tag *tags);

// ---- Block devices ------------------------------------------------------------
// The queue of a device's disk (null without a disk).
struct request_queue *bdev_get_queue(struct block_device *bdev);
unsigned int bdev_logical_block_size(struct block_device *bdev);
// Bytes of the device's (a partition's) discard alignment.
unsigned int bdev_discard_alignment(struct block_device *bdev);
unsigned int bdev_write_same(struct block_device *bdev);

// ---- Start-up ---------------------------------------------------------------
int blk_dev_init(void);
extern struct kmem_cache *blk_requestq_cachep;
extern struct kmem_cache *request_cachep;
extern struct workqueue_struct *kblockd_workqueue;
extern struct ida blk_queue_ida;

} // extern "C"

// ---- Inline helpers ---------------------------------------------------------

static inline bool blk_queue_flag(const struct request_queue *q, int bit)
{
    // Only a snapshot: unless the caller holds the lock that guards the flags, the bit may change
    // as soon as it has been read.
    return test_bit(bit, &q->queue_flags);
}
// Each test is a call to blk_queue_flag with a fixed bit, so the argument is evaluated once and
// must not be null.
#define blk_queue_tagged(q) blk_queue_flag(q, QUEUE_FLAG_QUEUED)
#define blk_queue_stopped(q) blk_queue_flag(q, QUEUE_FLAG_STOPPED)
#define blk_queue_dying(q) blk_queue_flag(q, QUEUE_FLAG_DYING)
#define blk_queue_dead(q) blk_queue_flag(q, QUEUE_FLAG_DEAD)
#define blk_queue_bypass(q) blk_queue_flag(q, QUEUE_FLAG_BYPASS)
#define blk_queue_init_done(q) blk_queue_flag(q, QUEUE_FLAG_INIT_DONE)
#define blk_queue_nomerges(q) blk_queue_flag(q, QUEUE_FLAG_NOMERGES)
#define blk_queue_noxmerges(q) blk_queue_flag(q, QUEUE_FLAG_NOXMERGES)
#define blk_queue_nonrot(q) blk_queue_flag(q, QUEUE_FLAG_NONROT)
#define blk_queue_io_stat(q) blk_queue_flag(q, QUEUE_FLAG_IO_STAT)
#define blk_queue_add_random(q) blk_queue_flag(q, QUEUE_FLAG_ADD_RANDOM)
#define blk_queue_stackable(q) blk_queue_flag(q, QUEUE_FLAG_STACKABLE)
#define blk_queue_discard(q) blk_queue_flag(q, QUEUE_FLAG_DISCARD)
#define blk_queue_secdiscard(q) blk_queue_flag(q, QUEUE_FLAG_SECDISCARD)
#define blk_queue_bidi(q) blk_queue_flag(q, QUEUE_FLAG_BIDI)

// Flag changes: the queue lock is held (the _unlocked forms are for set-up and
// for the few bits documented as changed outside it).
static inline void queue_flag_set(unsigned int flag, struct request_queue *q)
{
    // The non-atomic form is sufficient because the caller's lock keeps every other change to the
    // word out.
    __set_bit(flag, &q->queue_flags);
}
static inline void queue_flag_clear(unsigned int flag, struct request_queue *q)
{
    __clear_bit(flag, &q->queue_flags);
}
static inline void queue_flag_set_unlocked(unsigned int flag, struct request_queue *q)
{
    // The same operation as queue_flag_set. The name only records that the caller ensures by other
    // means that nobody else changes queue_flags at the same moment.
    __set_bit(flag, &q->queue_flags);
}
static inline void queue_flag_clear_unlocked(unsigned int flag, struct request_queue *q)
{
    __clear_bit(flag, &q->queue_flags);
}
// Returns the old state: 0 means this call set the bit, 1 that it was set already. The test and
// the change are two separate steps, so only the queue lock makes the pair indivisible and lets
// exactly one of several callers see 0.
static inline int queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
    if (test_bit(flag, &q->queue_flags))
        return 1;
    __set_bit(flag, &q->queue_flags);
    return 0;
}
static inline int queue_flag_test_and_clear(unsigned int flag, struct request_queue *q)
{
    // A bit that is already clear returns 0 and leaves the word unwritten; 1 means this call
    // cleared it.
    if (!test_bit(flag, &q->queue_flags))
        return 0;
    __clear_bit(flag, &q->queue_flags);
    return 1;
}

static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq)
{
    // Whole sectors, rounded down: 4096 bytes give 8, and anything under 512 bytes gives 0.
    // Pass-through code with odd lengths should use blk_rq_bytes.
    return rq->__data_len >> 9;
}
static inline bool blk_rq_started(const struct request *rq)
{
    // The bool return type turns the masked 64-bit value into true or false; a narrower integer
    // type would lose high flags if this pattern were copied for one of them.
    return rq->cmd_flags & REQ_STARTED;
}
static inline bool blk_fs_request(const struct request *rq) { return rq->cmd_type == REQ_TYPE_FS; }
// A file-system request without a no-merge bit may take bios and requests.
static inline bool rq_mergeable(const struct request *rq)
{
    // The mask includes REQ_FLUSH and REQ_FUA, so those writes never merge, and REQ_STARTED ends
    // merging once the driver has the request.
    return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
static inline bool blk_pc_request(const struct request *rq)
{
    return rq->cmd_type == REQ_TYPE_BLOCK_PC;
}
static inline bool blk_bidi_rq(const struct request *rq) { return rq->next_rq != nullptr; }
// Direction of a request: 0 read, 1 write.
static inline int rq_data_dir(const struct request *rq) { return (int)(rq->cmd_flags & 1); }
// Reads and synchronous writes share the synchronous side.
static inline bool rw_is_sync(unsigned long long rw_flags)
{
    // A read (0) gives true, a plain write (1) false, and a write with REQ_SYNC (0x11) true. The
    // result is the index of the matching side in the request_list arrays.
    return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC);
}
static inline bool rq_is_sync(const struct request *rq) { return rw_is_sync(rq->cmd_flags); }

static inline struct request_list *blk_rl_of(struct request *rq) { return rq->rl; }

// Bytes of the current segment: the first bio's current piece, or the
// whole bio when it carries no data (a discard).
static inline unsigned int blk_rq_cur_bytes(const struct request *rq)
{
    // A request without a bio has no current segment, and the lines below would follow the null
    // pointer.
    if (!rq->bio)
        return 0;
    // This test must come before bio_iovec: a bio without data has no page segment to measure, so
    // its whole remaining size counts as the current piece.
    if (!bio_has_data(rq->bio))
        return rq->bio->bi_iter.bi_size;
    // The length is what remains of the current entry, not the entry's full size: with 1024 of
    // 4096 bytes consumed it is 3072, or less when bi_size is smaller.
    return bio_iovec(rq->bio).bv_len;
}
static inline unsigned int blk_rq_cur_sectors(const struct request *rq)
{
    return blk_rq_cur_bytes(rq) >> 9;
}

// Walking a request's bios and their segments.
struct req_iterator {
    // Position inside the bio below; rq_for_each_segment starts it afresh for each bio of the
    // request.
    struct bvec_iter iter;
    struct bio *bio;
};
// Starts at the bio already in the variable and leaves the variable null at the end. Pass a copy
// of the chain's head, since walking with rq->bio itself would lose the chain.
#define for_each_bio(_bio) for (; _bio; _bio = _bio->bi_next)
// The step reads bi_next after the body has run, so the body must not free the bio or relink it.
#define __rq_for_each_bio(_bio, rq) \
    if ((rq->bio))                  \
        for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)
// Two nested loops, so a break in the body ends only the current bio's segments and the walk goes
// on with the next bio.
#define rq_for_each_segment(bvl, _rq, _iter) \
    __rq_for_each_bio(_iter.bio, _rq)        \
        bio_for_each_segment(bvl, _iter.bio, _iter.iter)

// Limits as the queue reports them.
static inline unsigned int queue_max_sectors(const struct request_queue *q)
{
    // The file-system limit, which is at most the hardware limit returned by the next helper.
    return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q)
{
    return q->limits.max_hw_sectors;
}
// In 64 bits: a limit of 2^23 sectors or more does not fit 32 bits as bytes.
static inline u64 queue_max_hw_bytes(const struct request_queue *q)
{
    // The cast has to come before the shift: 8388608 << 9 is 2^32, which is 0 in 32-bit
    // arithmetic.
    return (u64)q->limits.max_hw_sectors << 9;
}
static inline unsigned short queue_max_segments(const struct request_queue *q)
{
    return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(const struct request_queue *q)
{
    return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
    // A null queue or a size not yet set gives 512, so the result is never 0 and callers may
    // divide by it.
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q)
{
    // Unlike the logical size there is no fallback here: q must not be null, and an unset value
    // comes back as 0.
    return q->limits.physical_block_size;
}
static inline int queue_dma_alignment(const struct request_queue *q)
{
    // Returns a mask, not a size. Without a queue it assumes 512-byte alignment.
    return q ? (int)q->dma_alignment : 511;
}
// Whether a buffer at addr of len bytes may be mapped directly.
static inline bool blk_rq_aligned(const struct request_queue *q, unsigned long addr,
                                  unsigned int len)
{
    // Or-ing two low-bit masks gives the stricter one: an alignment of 3 with padding of 15 gives
    // 15.
    unsigned long alignment = (unsigned long)queue_dma_alignment(q) | (q ? q->dma_pad_mask : 0);
    // Both the start and the length must be multiples of mask + 1. With a mask of 511, address
    // 0x1200 with length 1024 passes, while length 100 fails at any address. A length of 0 passes
    // whenever the address does.
    return !(addr & alignment) && !(len & alignment);
}
// The largest request of a kind.
static inline unsigned int blk_queue_get_max_sectors(const struct request_queue *q,
                                                     unsigned long long cmd_flags)
{
    // Checked first, so a request with both bits counts as a discard. The cap of UINT_MAX >> 9
    // keeps its byte count within 32 bits even if a driver reports a larger limit, and a limit of
    // 0 means no discard at all.
    if (unlikely(cmd_flags & REQ_DISCARD))
        return min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    if (unlikely(cmd_flags & REQ_WRITE_SAME))
        return q->limits.max_write_same_sectors;
    // Everything else gets the file-system limit. The request type is not looked at, so a
    // pass-through caller that wants the hardware limit must use queue_max_hw_sectors.
    return q->limits.max_sectors;
}

// A task's plug holds something to hand over.
static inline bool blk_needs_flush_plug(struct task_struct *tsk)
{
    // Null when the task has no plug active, and the result is then false.
    struct blk_plug *plug = tsk->plug;
    return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) ||
                    !list_empty(&plug->cb_list));
}
// From the scheduler: queue runs are deferred to kblockd.
static inline void blk_schedule_flush_plug(struct task_struct *tsk)
{
    // The check comes first because most tasks reach the scheduler without a plug, and
    // blk_flush_plug_list is called only with a real one.
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, true);
}
static inline void blk_flush_plug(struct task_struct *tsk)
{
    // For a task flushing its own plug outside the scheduler, so the queue runs need not be
    // deferred.
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, false);
}

#endif
