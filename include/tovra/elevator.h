#pragma once
// I/O schedulers (elevators): the operations a scheduler fills, the
// registry of scheduler types, and the per-queue instance with its
// back-merge hash.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kobject.h>
#include <tovra/mutex.h>
#include <tovra/sysfs.h>
#include <tovra/gfp.h>
#include <tovra/kernel.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>

struct request;
struct request_queue;
struct bio;
struct io_cq;
struct module;
struct rb_root;
struct elevator_queue;
struct elevator_type;
struct kmem_cache;

typedef int (elevator_merge_fn_t)(struct request_queue *, struct request **, struct bio *);
typedef void (elevator_merge_req_fn_t)(struct request_queue *, struct request *, struct request *);
typedef void (elevator_merged_fn_t)(struct request_queue *, struct request *, int);
typedef int (elevator_allow_merge_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef void (elevator_bio_merged_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int (elevator_dispatch_fn_t)(struct request_queue *, int);
typedef void (elevator_add_req_fn_t)(struct request_queue *, struct request *);
typedef struct request *(elevator_request_list_fn_t)(struct request_queue *, struct request *);
typedef void (elevator_completed_req_fn_t)(struct request_queue *, struct request *);
typedef int (elevator_may_queue_fn_t)(struct request_queue *, int);
typedef void (elevator_init_icq_fn_t)(struct io_cq *);
typedef void (elevator_exit_icq_fn_t)(struct io_cq *);
typedef int (elevator_set_req_fn_t)(struct request_queue *, struct request *, struct bio *, gfp_t);
typedef void (elevator_put_req_fn_t)(struct request *);
typedef void (elevator_activate_req_fn_t)(struct request_queue *, struct request *);
typedef void (elevator_deactivate_req_fn_t)(struct request_queue *, struct request *);
typedef int (elevator_init_fn_t)(struct request_queue *, struct elevator_type *);
typedef void (elevator_exit_fn_t)(struct elevator_queue *);

// Called under the queue lock except init/exit, set_req (request
// allocation, no lock) and the link hooks.
struct elevator_ops {
    elevator_merge_fn_t *elevator_merge_fn;
    elevator_merged_fn_t *elevator_merged_fn;
    elevator_merge_req_fn_t *elevator_merge_req_fn;
    elevator_allow_merge_fn_t *elevator_allow_merge_fn;
    elevator_bio_merged_fn_t *elevator_bio_merged_fn;

    elevator_dispatch_fn_t *elevator_dispatch_fn;
    elevator_add_req_fn_t *elevator_add_req_fn;
    elevator_activate_req_fn_t *elevator_activate_req_fn;
    elevator_deactivate_req_fn_t *elevator_deactivate_req_fn;

    elevator_completed_req_fn_t *elevator_completed_req_fn;

    elevator_request_list_fn_t *elevator_former_req_fn;
    elevator_request_list_fn_t *elevator_latter_req_fn;

    elevator_init_icq_fn_t *elevator_init_icq_fn;
    elevator_exit_icq_fn_t *elevator_exit_icq_fn;

    elevator_set_req_fn_t *elevator_set_req_fn;
    elevator_put_req_fn_t *elevator_put_req_fn;

    elevator_may_queue_fn_t *elevator_may_queue_fn;

    elevator_init_fn_t *elevator_init_fn;
    elevator_exit_fn_t *elevator_exit_fn;
};

#define ELV_NAME_MAX    16

// One tunable of a scheduler's "iosched" directory.
struct elv_fs_entry {
    struct attribute attr;
    ssize_t (*show)(struct elevator_queue *, char *);
    ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

// One per scheduler, registered once.
struct elevator_type {
    struct kmem_cache *icq_cache;       // the scheduler's io_cq objects

    struct elevator_ops ops;
    size_t icq_size;                    // at least sizeof(struct io_cq)
    size_t icq_align;
    struct elv_fs_entry *elevator_attrs;    // ends at a null name
    char elevator_name[ELV_NAME_MAX];
    struct module *elevator_owner;

    char icq_cache_name[ELV_NAME_MAX + 5];  // "%s_io_cq"
    struct list_head list;              // in elv_list, elv_list_lock
};

#define ELV_HASH_BITS   6

// One per queue.
struct elevator_queue {
    struct elevator_type *type;
    void *elevator_data;
    struct kobject kobj;                // "iosched"
    struct mutex sysfs_lock;            // attributes against exit
    unsigned int registered : 1;
    struct hlist_head hash[1 << ELV_HASH_BITS];    // back-merge hash, queue lock
};

// Insertion positions of __elv_add_request.
#define ELEVATOR_INSERT_FRONT       1
#define ELEVATOR_INSERT_BACK        2
#define ELEVATOR_INSERT_SORT        3
#define ELEVATOR_INSERT_REQUEUE     4
#define ELEVATOR_INSERT_FLUSH       5
#define ELEVATOR_INSERT_SORT_MERGE  6

// Merge kinds.
#define ELEVATOR_NO_MERGE       0
#define ELEVATOR_FRONT_MERGE    1
#define ELEVATOR_BACK_MERGE     2

// Answers of elevator_may_queue_fn.
enum {
    ELV_MQUEUE_MAY,
    ELV_MQUEUE_NO,
    ELV_MQUEUE_MUST,
};

extern "C" {
// Queue lock held unless said otherwise.
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_add_request(struct request_queue *q, struct request *rq, int where);   // takes the lock
int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
void elv_requeue_request(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
int elv_may_queue(struct request_queue *q, int rw);
void elv_abort_queue(struct request_queue *q);
void elv_completed_request(struct request_queue *q, struct request *rq);
// Without the queue lock (request allocation).
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask);
void elv_put_request(struct request_queue *q, struct request *rq);
void elv_drain_elevator(struct request_queue *q);

// Registry.
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_type *elevator_find(const char *name);
struct elevator_type *elevator_get(const char *name, bool try_loading);

// The queue's "scheduler" attribute.
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);

// Per queue: init under q->sysfs_lock; change takes it.
int elevator_init(struct request_queue *q, char *name);
void elevator_exit(struct elevator_queue *e);
int elevator_change(struct request_queue *q, const char *name);
bool elv_rq_merge_ok(struct request *rq, struct bio *bio);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);

// Sector-sorted tree helpers for schedulers.
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);

// The back-merge hash (queue lock held).
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);

// Boot: the default scheduler named by "elevator=".
extern char chosen_elevator[ELV_NAME_MAX];
void load_default_elevator_module(void);
}

// Request helpers; macros because struct request is not complete here.
#define rq_end_sector(rq)   (blk_rq_pos(rq) + blk_rq_sectors(rq))
#define rb_entry_rq(node)   rb_entry((node), struct request, rb_node)
#define rq_entry_fifo(ptr)  list_entry((ptr), struct request, queuelist)
#define rq_fifo_clear(rq)   list_del_init(&(rq)->queuelist)
// A sorted request's fifo deadline (jiffies) lives in its completion word,
// which is free until the driver completes it.
#define rq_fifo_time(rq)            ((unsigned long)(rq)->csd.llist.next)
#define rq_set_fifo_time(rq, exp)   ((rq)->csd.llist.next = (struct llist_node *)(exp))

// A scheduler tunable written in milliseconds, in jiffies: capped at the
// most whose jiffies still show as a positive int of milliseconds, since a
// larger count would read back as another, or a negative, number.
static_assert(MSEC_PER_SEC % HZ == 0);
constexpr unsigned int ELV_MAX_MSECS = INT_MAX / (MSEC_PER_SEC / HZ) * (MSEC_PER_SEC / HZ);
static inline unsigned long elv_msecs_to_jiffies(unsigned int ms)
{
    return msecs_to_jiffies(ms < ELV_MAX_MSECS ? ms : ELV_MAX_MSECS);
}
