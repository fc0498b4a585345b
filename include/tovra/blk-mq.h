#pragma once
// The multi-queue request path: a driver with several hardware submission
// queues gets per-CPU software contexts where bios become requests, and per
// hardware queue a context with preallocated requests, a tag allocator and a
// dispatch list. No elevator; merging only with a context's last requests
// and within a task's plug.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/kobject.h>
#include <tovra/percpu_ida.h>
#include <tovra/gfp.h>
#include <tovra/bug.h>

#include <tovra/blkdev.h>

struct request;
struct request_queue;
struct gendisk;
struct bio;
struct blk_plug;
struct blk_mq_hw_ctx;
struct blk_mq_ctx;
struct blk_mq_reg;

// Hardware contexts and software contexts are aligned to a cache line so
// that two CPUs' contexts never share one.
#define BLK_MQ_CACHELINE 64

// A hardware context's private tags: reserved tags are 0 .. nr_reserved_tags-1,
// normal tags follow (tag = ID of free_tags + nr_reserved_tags).
struct blk_mq_tags {
    unsigned int nr_tags;
    unsigned int nr_reserved_tags;
    unsigned int nr_batch_move;
    unsigned int nr_max_cache;
    struct percpu_ida free_tags;
    struct percpu_ida reserved_tags;
};

#define BLK_MQ_TAG_CACHE_MIN 1U
#define BLK_MQ_TAG_CACHE_MAX 64U
#define BLK_MQ_TAG_FAIL      ((unsigned int)-1)
#define BLK_MQ_TAG_MIN       BLK_MQ_TAG_CACHE_MIN
#define BLK_MQ_TAG_MAX       (BLK_MQ_TAG_FAIL - 1)

// A hardware context's link in the list that learns of dead CPUs.
struct blk_mq_cpu_notifier {
    struct list_head list;
    void *data;
    void (*notify)(void *data, unsigned long action, unsigned int cpu);
};

#define BLK_MQ_MAX_DISPATCH_ORDER 10

struct blk_mq_hw_ctx {
    struct {
        spinlock_t lock;                // guards dispatch
        struct list_head dispatch;      // refused or taken back, retried first
    } __attribute__((aligned(BLK_MQ_CACHELINE)));

    unsigned long state;                // BLK_MQ_S_* bits
    struct delayed_work delayed_work;   // asynchronous runs, blk_mq_work_fn

    unsigned long flags;                // BLK_MQ_F_*

    struct request_queue *queue;
    unsigned int queue_num;

    void *driver_data;

    unsigned int nr_ctx;
    struct blk_mq_ctx **ctxs;           // one slot per CPU number
    unsigned int nr_ctx_map;            // 32-bit words in ctx_map
    unsigned long *ctx_map;             // bit index_hw: that context has requests

    struct request **rqs;               // queue_depth entries, index = tag
    struct list_head page_list;         // the pages holding the requests
    struct blk_mq_tags *tags;

    unsigned long queued;
    unsigned long run;
    unsigned long dispatched[BLK_MQ_MAX_DISPATCH_ORDER];

    unsigned int queue_depth;
    unsigned int numa_node;
    unsigned int cmd_size;              // driver payload bytes after each request

    struct blk_mq_cpu_notifier cpu_notifier;
    struct kobject kobj;
};

struct blk_mq_ctx {
    struct {
        spinlock_t lock;                // guards rq_list
        struct list_head rq_list;       // requests waiting for dispatch
    } __attribute__((aligned(BLK_MQ_CACHELINE)));

    // Held by the task that uses this CPU's context, between
    // blk_mq_get_ctx and blk_mq_put_ctx (sleeps; migration is off).
    spinlock_t cpu_lock;
    unsigned int cpu;
    unsigned int index_hw;              // position in its hctx's ctxs and ctx_map
    unsigned int ipi_redirect;          // complete on this CPU

    // Statistics: index 1 synchronous, 0 asynchronous.
    unsigned long rq_dispatched[2];
    unsigned long rq_merged;
    unsigned long rq_completed[2] __attribute__((aligned(BLK_MQ_CACHELINE)));

    struct request_queue *queue;
    struct kobject kobj;
} __attribute__((aligned(BLK_MQ_CACHELINE)));

typedef int (queue_rq_fn)(struct blk_mq_hw_ctx *, struct request *);
typedef struct blk_mq_hw_ctx *(map_queue_fn)(struct request_queue *, const int);
typedef enum blk_eh_timer_return (blk_mq_timeout_fn)(struct request *);
typedef void (blk_mq_complete_fn)(struct request *);
typedef struct blk_mq_hw_ctx *(alloc_hctx_fn)(struct blk_mq_reg *, unsigned int);
typedef void (free_hctx_fn)(struct blk_mq_hw_ctx *, unsigned int);
typedef int (init_hctx_fn)(struct blk_mq_hw_ctx *, void *, unsigned int);
typedef void (exit_hctx_fn)(struct blk_mq_hw_ctx *, unsigned int);

struct blk_mq_ops {
    queue_rq_fn *queue_rq;              // mandatory
    map_queue_fn *map_queue;            // mandatory
    blk_mq_timeout_fn *timeout;
    blk_mq_complete_fn *complete;
    alloc_hctx_fn *alloc_hctx;          // mandatory
    free_hctx_fn *free_hctx;            // mandatory
    init_hctx_fn *init_hctx;            // non-zero: failure
    exit_hctx_fn *exit_hctx;
};

// What a driver fills to get a multi-queue request queue.
struct blk_mq_reg {
    struct blk_mq_ops *ops;
    unsigned int nr_hw_queues;
    unsigned int queue_depth;           // 0: BLK_MQ_MAX_DEPTH
    unsigned int reserved_tags;
    unsigned int cmd_size;
    int numa_node;
    unsigned int timeout;               // jiffies; 0 keeps the default
    unsigned int flags;                 // BLK_MQ_F_*, copied to every hctx
};

enum {
    BLK_MQ_RQ_QUEUE_OK    = 0,          // taken by the driver
    BLK_MQ_RQ_QUEUE_BUSY  = 1,          // retry later
    BLK_MQ_RQ_QUEUE_ERROR = 2,          // end the request with -EIO

    BLK_MQ_F_SHOULD_MERGE = 1 << 0,
    BLK_MQ_F_SHOULD_SORT  = 1 << 1,
    BLK_MQ_F_SHOULD_IPI   = 1 << 2,

    BLK_MQ_S_STOPPED      = 1,          // bit of state

    BLK_MQ_MAX_DEPTH      = 2048,
};

#define BLK_MQ_CPU_WORK_BATCH 8

extern "C" {

// Set-up and teardown.
struct request_queue *blk_mq_init_queue(struct blk_mq_reg *reg, void *driver_data);
void blk_mq_free_queue(struct request_queue *q);
void blk_mq_init_commands(struct request_queue *q,
                          void (*init)(void *data, struct blk_mq_hw_ctx *hctx,
                                       struct request *rq, unsigned int index),
                          void *data);
struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu);
struct blk_mq_hw_ctx *blk_mq_alloc_single_hw_queue(struct blk_mq_reg *reg, unsigned int index);
void blk_mq_free_single_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned int index);

// Requests.
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp);
struct request *blk_mq_alloc_reserved_request(struct request_queue *q, int rw, gfp_t gfp);
void blk_mq_free_request(struct request *rq);
bool blk_mq_end_io_partial(struct request *rq, int error, unsigned int nr_bytes);
void blk_mq_complete_request(struct request *rq);
void __blk_mq_complete_request(struct request *rq);
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_insert_requests(struct request_queue *q, struct blk_mq_ctx *ctx,
                            struct list_head *list, int depth, bool from_schedule);
void blk_mq_make_request(struct request_queue *q, struct bio *bio);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
// Undoes the start of a request the driver refused.
void blk_mq_requeue_request(struct request *rq);

// Running and stopping hardware queues.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_run_queues(struct request_queue *q, bool async);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_stopped_hw_queues(struct request_queue *q);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_drain_queue(struct request_queue *q);
void blk_mq_work_fn(struct work_struct *work);

// Software contexts: a task uses this CPU's context only between get and put.
struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q);
void blk_mq_put_ctx(struct blk_mq_ctx *ctx);

// Entering and leaving the queue (per-CPU usage count).
int blk_mq_queue_enter(struct request_queue *q);
void blk_mq_queue_exit(struct request_queue *q);

// Tags.
struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags,
                                     int node);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_tags *tags, gfp_t gfp, bool reserved);
void blk_mq_put_tag(struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_wait_for_tags(struct blk_mq_tags *tags);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
void blk_mq_tag_busy_iter(struct blk_mq_tags *tags,
                          void (*fn)(void *data, unsigned long *free_map), void *data);
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);

// CPU map.
unsigned int *blk_mq_make_queue_map(struct blk_mq_reg *reg);
int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues);

// CPU hot-plug notifiers of hardware contexts (called after a CPU died).
void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
                              void (*fn)(void *, unsigned long, unsigned int), void *data);
void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_cpu_init(void);

// Sysfs "mq" directory of a disk.
int blk_mq_register_disk(struct gendisk *disk);
void blk_mq_unregister_disk(struct gendisk *disk);

// Flush machinery of a multi-queue queue.
void blk_mq_init_flush(struct request_queue *q);
}

// The driver payload that follows each request.
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq->special; }

// Ends every byte of rq.
static inline void blk_mq_end_io(struct request *rq, int error)
{
    bool done = !blk_mq_end_io_partial(rq, error, blk_rq_bytes(rq));
    BUG_ON(!done);
}

#define queue_for_each_hw_ctx(q, hctx, i)                                   \
    for ((i) = 0; (i) < (q)->nr_hw_queues && ({ hctx = (q)->queue_hw_ctx[i]; 1; }); (i)++)

#define queue_for_each_ctx(q, ctx, i)                                       \
    for ((i) = 0; (i) < (q)->nr_queues && ({ ctx = per_cpu_ptr((q)->queue_ctx, (i)); 1; }); (i)++)

#define hctx_for_each_ctx(hctx, ctx, i)                                     \
    for ((i) = 0; (i) < (hctx)->nr_ctx && ({ ctx = (hctx)->ctxs[(i)]; 1; }); (i)++)
