// CFQ: one queue of requests per process and synchrony, each given the
// disk for a time slice in turn, chosen from service trees kept per group,
// priority class and workload type; groups share the disk by weight in
// virtual time.
//
// Everything runs under the request queue's lock but init/exit and
// cfq_set_request, which takes it. A group is CFQ's data of a blkio group
// (blkg) on the queue; the root group is the root blkg's.
#include <tovra/elevator.h>
#include <tovra/blk-cgroup.h>
#include <tovra/seq_file.h>
#include <tovra/sched_clock.h>
#include <tovra/blkdev.h>
#include <tovra/blktrace_api.h>
#include <tovra/bio.h>
#include <tovra/iocontext.h>
#include <tovra/ioprio.h>
#include <tovra/rbtree.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/kstrtox.h>
#include <tovra/math64.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/fs_file.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include "blk.h"

// ---- Tunables and constants -----------------------------------------------------

// Defaults a new instance takes; start-up raises a 0 to 1.
extern "C" {
// With HZ at 1000 these are 40, 8 and 8 jiffies. The division truncates: at HZ 100 the two idle
// times come out as 0, which is the case cfq_init lifts to 1. cfq_init_queue copies the values
// into its instance, so a write to a tunable file changes that instance and leaves these alone.
int cfq_slice_async = HZ / 25;
int cfq_slice_idle = HZ / 125;
int cfq_group_idle = HZ / 125;
}

extern "C" {

// The first limit in cfq_may_dispatch is half of this, so 8 lets a queue have 4 requests in flight
// before further conditions are looked at.
constexpr int cfq_quantum_def = 8;
constexpr int cfq_fifo_expire_def[2] = {HZ / 4, HZ / 8};   // async, sync
// cfq_choose_req doubles the KiB into 512-byte sectors: 16384 KiB reach 32768 sectors behind the
// head.
constexpr int cfq_back_max_def = 16 * 1024;                // KiB
constexpr int cfq_back_penalty_def = 2;
constexpr int cfq_slice_sync_def = HZ / 10;
// Base of the per-slice request limit of async queues. With 8 priority levels, level 4 gets 2 * 2
// * (8 - 4) = 16 requests and level 7 gets 4.
constexpr int cfq_slice_async_rq_def = 2;
constexpr int cfq_target_latency_def = HZ * 3 / 10;

// Used in two units. For idle-class queues it is jiffies added to a key; for a returning group it
// is added to vdisktime, where one jiffy at the full device share already counts 4096, so there it
// is just a small step behind the last group.
constexpr int cfq_idle_delay = HZ / 5;                      // idle class key delay
// One priority step is a fifth of the base slice, see cfq_prio_slice.
constexpr int cfq_slice_scale = 5;
// Serves twice in cfq_update_hw_tag: as the load below which a sample says nothing, and as the
// depth from which the device counts as queueing.
constexpr int cfq_hw_queue_min = 5;
constexpr int cfq_hw_queue_samples = 50;
// Jiffies put between a preempting queue and the first key of its tree.
constexpr unsigned long cfq_back_front_offset = HZ;         // preemption key offset
// In sectors: 8192 sectors of 512 bytes are 4 MiB either side of the head.
constexpr sector_t cfqq_close_thr = 8 * 1024;
constexpr sector_t cfqq_seek_thr = 8 * 100;
// In sectors. On a non-rotational device distance is ignored and a request smaller than this
// counts as a seek.
constexpr unsigned int cfqq_secsect_free_thr = 64;
// The test is "more than", so 5 set bits among the last 32 requests make a queue seeky.
constexpr int cfqq_seeky_bits = 4;
// Compared with a count that has 8 fraction bits. From 0 the count goes 32, 60, 84, so the third
// sample makes a think time valid.
constexpr unsigned long ttime_valid_samples = 80;
constexpr unsigned int cfq_weight_default = 1000;
// A minimum above 0 is relied on elsewhere: 0 in new_weight means nothing is pending, and 0 in
// dev_weight means there is no per-device override.
constexpr unsigned int CFQ_WEIGHT_MIN = 10;
constexpr unsigned int CFQ_WEIGHT_MAX = 1000;
constexpr int cfq_prio_lists = IOPRIO_BE_NR;

} // extern "C"

// The values are indexes. BE and RT select the first dimension of service_trees and the slot in
// busy_queues_avg, and RT being 1 lets cfq_hist_divisor_avg index with its bool. The idle class
// has a separate tree outside that array, so its value must not be used as an index there.
enum wl_class_t {
    BE_WORKLOAD = 0,
    RT_WORKLOAD = 1,
    IDLE_WORKLOAD = 2,
    CFQ_PRIO_NR,
};

// Second index of service_trees. ASYNC is 0 and SYNC_WORKLOAD the last value, which
// cfq_choose_wl_type relies on as its loop bound.
enum wl_type_t {
    ASYNC_WORKLOAD = 0,
    SYNC_NOIDLE_WORKLOAD = 1,
    SYNC_WORKLOAD = 2,
};

// Think time: jiffies between a completion and the next request.
struct cfq_ttime {
    unsigned long last_end_request;
    unsigned long ttime_total;      // fixed point, 8 fraction bits
    unsigned long ttime_samples;    // fixed point, 8 fraction bits
    unsigned long ttime_mean;       // jiffies
};

// A service tree; the leftmost node is cached.
struct cfq_rb_root {
    struct rb_root rb;
    // Null means "not known", not "empty": cfq_rb_erase clears it when the first node goes, and
    // cfq_rb_first or cfq_rb_first_group looks it up again on demand.
    struct rb_node *left;
    // Number of queues in the tree. The group tree does not maintain it on insertion, so there
    // emptiness is tested on the root itself.
    unsigned int count;
    // Used for the group tree: a floor that moves forward with the leftmost group. Group keys are
    // compared as distances from it, which keeps the order right when vdisktime wraps.
    u64 min_vdisktime;
    struct cfq_ttime ttime;
};

struct cfq_data;
struct cfq_group;

struct cfq_queue {
    // Held by the io context link that points here, by the shared async slot, by each request
    // between cfq_set_request and cfq_put_request, and in advance by processes due to merge into
    // this queue. The last put frees the queue. Changed under the queue lock, so a plain int is
    // enough.
    int ref;
    unsigned int flags;
    struct cfq_data *cfqd;
    struct rb_node rb_node;             // in its service tree
    // A point in jiffies, not a sector: the planned turn of the queue. Compared with time_before,
    // so it may wrap.
    unsigned long rb_key;
    struct rb_node p_node;              // in a priority tree
    // Null when the queue is in no priority tree. It remembers which tree holds p_node, so removal
    // still finds the right one after org_ioprio has changed.
    struct rb_root *p_root;
    struct rb_root sort_list;           // requests by sector
    // Best request to dispatch next, kept up on insertion, removal and merging. Null exactly when
    // cfq_find_next_rq found nothing left, and forced dispatch loops until then.
    struct request *next_rq;
    int queued[2];                      // async, sync
    int allocated[2];                   // read, write
    struct list_head fifo;
    // When the queue became active. The slice itself starts later, at the first completion, so the
    // two differ by the time the first request took.
    unsigned long dispatch_start;
    unsigned int allocated_slice;
    unsigned int slice_dispatch;
    unsigned long slice_start;
    unsigned long slice_end;
    // Jiffies left over when the slice was cut short, negative after an overrun. It is subtracted
    // from the next key once and then cleared, so unused time brings the next turn forward.
    long slice_resid;
    // Queued REQ_PRIO requests. While it is non-zero, a REQ_PRIO request of another queue is no
    // reason to preempt this one.
    int prio_pending;
    // Requests handed to the dispatch list and not yet completed.
    int dispatched;
    unsigned short ioprio, org_ioprio;
    unsigned short ioprio_class;
    pid_t pid;
    u32 seek_history;
    sector_t last_request_pos;
    // The tree that holds rb_node. Flags such as idle_window can change while the queue stays
    // where it is, so what st_for would return now may be a different tree; erasing must use this
    // pointer.
    struct cfq_rb_root *service_tree;
    // The queue this one is to merge into, possibly the start of a chain. References on the target
    // were taken in cfq_setup_merge, one for each process of this queue.
    struct cfq_queue *new_cfqq;
    struct cfq_group *cfqg;
    unsigned long nr_sectors;
};

// Per-group statistics; the byte offset of each counter is its file's key.
struct cfqg_stats {
    struct blkg_rwstat service_bytes;   // bytes dispatched
    struct blkg_rwstat serviced;        // requests dispatched
    struct blkg_rwstat merged;
    struct blkg_rwstat service_time;    // ns from driver start to completion
    struct blkg_rwstat wait_time;       // ns from creation to driver start
    struct blkg_rwstat queued;          // requests held now
    struct blkg_stat sectors;           // sectors dispatched
    struct blkg_stat time;              // jiffies of slice used
};

struct cfq_group {
    // First on purpose: the offsets given to the statistics files are counted from the start of
    // cfq_group, while the print helpers are handed the address of pd.
    struct blkg_policy_data pd;
    struct rb_node rb_node;             // in the group service tree
    u64 vdisktime;
    // Counts the group itself while it has busy queues, plus its active child groups. Going from 0
    // to 1 or back is what carries a change up to the parent.
    int nr_active;
    // Sum of the weights competing below this group: its leaf_weight while its own queues are
    // busy, and the weight of each active child. The divisor when shares are computed.
    unsigned int children_weight;
    unsigned int vfraction;             // share of the device, 4096 = all
    // Set when the group enters the service tree and zeroed when it goes inactive, so a reader has
    // to take it while the group is on the tree.
    unsigned int weight;
    // Written by the weight files under the cgroup's lock and taken over by
    // cfq_update_group_weight. 0 means nothing is pending.
    unsigned int new_weight;
    // Per-device override, 0 for none. While it is set, writes of the cgroup-wide weight skip this
    // group.
    unsigned int dev_weight;
    // Weight of the group's own queues against its child groups, whereas weight sets the group
    // against its siblings.
    unsigned int leaf_weight;
    unsigned int new_leaf_weight;
    unsigned int dev_leaf_weight;
    // Busy queues of the group, those on the round robin. The group sits in the group tree while
    // this is above 0.
    int nr_cfqq;
    unsigned int busy_queues_avg[CFQ_PRIO_NR];
    struct cfq_rb_root service_trees[2][3];
    struct cfq_rb_root service_tree_idle;
    // What was left of the workload's time when the group was last charged, with its type and
    // class. cfq_choose_cfqg resumes it; 0 means choose afresh.
    unsigned long saved_wl_slice;
    enum wl_type_t saved_wl_type;
    enum wl_class_t saved_wl_class;
    int dispatched;
    struct cfq_ttime ttime;
    struct cfqg_stats stats;
    struct cfqg_stats dead_stats;       // of removed child groups
};

struct cfq_io_cq {
    struct io_cq icq;                   // first: the common link
    // A non-null link holds one reference on its queue. Several links may share one queue, after a
    // merge or through the async slots.
    struct cfq_queue *cfqq[2];          // async, sync
    struct cfq_ttime ttime;
    // The value the links were last set up for. check_ioprio_changed compares it with the io
    // context's value on each request.
    int ioprio;
    u64 blkcg_id;
};

struct cfq_data {
    struct request_queue *queue;
    struct cfq_rb_root grp_service_tree;
    struct cfq_group *root_group;
    enum wl_class_t serving_wl_class;
    enum wl_type_t serving_wl_type;
    unsigned long workload_expires;
    struct cfq_group *serving_group;
    struct rb_root prio_trees[cfq_prio_lists];
    unsigned int busy_queues;
    unsigned int busy_sync_queues;
    // Requests between activation and completion. A request waiting on the dispatch list is
    // counted in rq_in_flight but not here.
    int rq_in_driver;
    // Dispatched and not completed, indexed by whether the queue is sync.
    int rq_in_flight[2];
    int rq_queued;
    // 1 when the device queues commands, 0 when not, -1 until enough samples are in. Tests take it
    // as a truth value, so -1 behaves like 1 and the device gets the chance to show its depth.
    int hw_tag;
    // Largest rq_in_driver seen so far; it does not shrink.
    int hw_tag_est_depth;
    unsigned int hw_tag_samples;
    struct timer_list idle_slice_timer;
    struct work_struct unplug_work;
    struct cfq_queue *active_queue;
    // The io context link of the first request dispatched in the slice. A reference on its io
    // context is held from cfq_dispatch_request until the slice expires.
    struct cfq_io_cq *active_cic;
    // Async queues shared by the processes of one priority level: row 0 is the RT class, row 1
    // best effort. A filled slot holds its own reference until the instance exits.
    struct cfq_queue *async_cfqq[2][IOPRIO_BE_NR];
    struct cfq_queue *async_idle_cfqq;
    // End sector of the last activated request, taken as the position of the disk head.
    sector_t last_position;

    unsigned int cfq_quantum;
    unsigned int cfq_fifo_expire[2];
    unsigned int cfq_back_penalty;
    unsigned int cfq_back_max;
    unsigned int cfq_slice[2];
    unsigned int cfq_slice_async_rq;
    unsigned int cfq_slice_idle;
    unsigned int cfq_group_idle;
    unsigned int cfq_latency;
    unsigned int cfq_target_latency;

    struct cfq_queue oom_cfqq;
    // When a sync request last completed past its fifo deadline. The depth of async dispatch grows
    // with the time since.
    unsigned long last_delayed_sync;
};

// Bit numbers for cfq_queue::flags. on_rr says that the queue is counted as busy. slice_new says
// that the slice waits for its first completion. wait_request goes with an armed idle timer, and
// must_dispatch records that a small request came during that wait. wait_busy marks the last queue
// of a group whose slice was stretched for the next request. coop and split_coop mark a merged
// queue and one due to be split.
enum cfqq_state_flags {
    CFQ_CFQQ_FLAG_on_rr = 0,
    CFQ_CFQQ_FLAG_wait_request,
    CFQ_CFQQ_FLAG_must_dispatch,
    CFQ_CFQQ_FLAG_must_alloc_slice,
    CFQ_CFQQ_FLAG_fifo_expire,
    CFQ_CFQQ_FLAG_idle_window,
    CFQ_CFQQ_FLAG_prio_changed,
    CFQ_CFQQ_FLAG_slice_new,
    CFQ_CFQQ_FLAG_sync,
    CFQ_CFQQ_FLAG_coop,
    CFQ_CFQQ_FLAG_split_coop,
    CFQ_CFQQ_FLAG_deep,
    CFQ_CFQQ_FLAG_wait_busy,
};

// Generates mark, clear and test functions for a flag. They are plain read-modify-write on flags,
// so callers need the queue lock. The name has to match a CFQ_CFQQ_FLAG_ constant.
#define CFQ_CFQQ_FNS(name)                                                     \
    static inline void cfq_mark_cfqq_##name(struct cfq_queue *cfqq)            \
    {                                                                          \
        cfqq->flags |= (1 << CFQ_CFQQ_FLAG_##name);                            \
    }                                                                          \
    static inline void cfq_clear_cfqq_##name(struct cfq_queue *cfqq)           \
    {                                                                          \
        cfqq->flags &= ~(1 << CFQ_CFQQ_FLAG_##name);                           \
    }                                                                          \
    static inline int cfq_cfqq_##name(const struct cfq_queue *cfqq)            \
    {                                                                          \
        return (cfqq->flags & (1 << CFQ_CFQQ_FLAG_##name)) != 0;               \
    }

CFQ_CFQQ_FNS(on_rr)
CFQ_CFQQ_FNS(wait_request)
CFQ_CFQQ_FNS(must_dispatch)
CFQ_CFQQ_FNS(must_alloc_slice)
CFQ_CFQQ_FNS(fifo_expire)
CFQ_CFQQ_FNS(idle_window)
CFQ_CFQQ_FNS(prio_changed)
CFQ_CFQQ_FNS(slice_new)
CFQ_CFQQ_FNS(sync)
CFQ_CFQQ_FNS(coop)
CFQ_CFQQ_FNS(split_coop)
CFQ_CFQQ_FNS(deep)
CFQ_CFQQ_FNS(wait_busy)

// Block-trace notes: a queue's by its process and kind (S sync, A async),
// a group's by its cgroup path.
#define cfq_log_cfqq(cfqd, cfqq, fmt, ...)                                                 \
    blk_add_trace_msg((cfqd)->queue, "cfq%d%c " fmt, (cfqq)->pid,                          \
                      cfq_cfqq_sync(cfqq) ? 'S' : 'A', ##__VA_ARGS__)
#define cfq_log_cfqg(cfqd, cfqg, fmt, ...)                                                 \
    do {                                                                                   \
        if (unlikely(READ_ONCE((cfqd)->queue->blk_trace))) {                               \
            char cfq_path_[128];                                                           \
            blk_trace_cgroup_path(cfqg_to_blkg(cfqg), cfq_path_, sizeof(cfq_path_));       \
            blk_trace_msg((cfqd)->queue, "cfq %s " fmt, cfq_path_, ##__VA_ARGS__);         \
        }                                                                                  \
    } while (0)
// Instance notes carry their own "cfq " (a prefix added here doubled it).
#define cfq_log(cfqd, fmt, ...) blk_add_trace_msg((cfqd)->queue, fmt, ##__VA_ARGS__)

extern "C" {

// Source of the queues except oom_cfqq, which is part of cfq_data and must not be freed here.
static struct kmem_cache *cfq_pool;

#define CFQ_RB_ROOT                                                            \
    (struct cfq_rb_root) { .rb = RB_ROOT, .left = nullptr, .count = 0,         \
                           .min_vdisktime = 0, .ttime = {} }

// These read what the request carries: the elevator core's link, then the queue and group stored
// by cfq_set_request. cfq_put_request clears the last two.
#define RQ_CIC(rq) icq_to_cic((rq)->elv.icq)
#define RQ_CFQQ(rq) ((struct cfq_queue *)((rq)->elv.priv[0]))
#define RQ_CFQG(rq) ((struct cfq_group *)((rq)->elv.priv[1]))

// The history holds 32 bits, one per request, so a queue stops being seeky once enough quiet
// requests have pushed the old bits out.
#define CFQQ_SEEKY(cfqq) (hweight32((cfqq)->seek_history) > cfqq_seeky_bits)
#define CFQQ_CLOSE_THR ((sector_t)cfqq_close_thr)

static inline struct cfq_io_cq *icq_to_cic(struct io_cq *icq)
{
    // Null passes through, which lets cfq_cic_lookup wrap a failed lookup directly.
    return icq ? container_of(icq, struct cfq_io_cq, icq) : nullptr;
}

static inline struct cfq_io_cq *cfq_cic_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
    if (ioc)
        return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
    return nullptr;
}

static inline struct cfq_queue *cic_to_cfqq(struct cfq_io_cq *cic, bool is_sync)
{
    return cic->cfqq[is_sync];
}

static inline void cic_set_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq, bool is_sync)
{
    cic->cfqq[is_sync] = cfqq;
}

static inline struct cfq_data *cic_to_cfqd(struct cfq_io_cq *cic)
{
    return (struct cfq_data *)cic->icq.q->elevator->elevator_data;
}

static inline bool cfq_bio_sync(struct bio *bio)
{
    // Reads count as sync even without REQ_SYNC, since a process normally waits for them. For a
    // write the flag decides.
    return bio_data_dir(bio) == READ || (bio->bi_rw & REQ_SYNC);
}

static inline enum wl_class_t cfqq_class(struct cfq_queue *cfqq)
{
    if (cfqq->ioprio_class == IOPRIO_CLASS_IDLE)
        return IDLE_WORKLOAD;
    if (cfqq->ioprio_class == IOPRIO_CLASS_RT)
        return RT_WORKLOAD;
    // Anything neither idle nor RT is best effort, including the zero class of a queue whose
    // priority has not been set up yet, such as oom_cfqq.
    return BE_WORKLOAD;
}

static inline enum wl_type_t cfqq_type(struct cfq_queue *cfqq)
{
    // The order matters: an async queue is async whatever its idle window, and a sync queue
    // without a window shares the no-idle tree, where idling is done for the tree as a whole.
    if (!cfq_cfqq_sync(cfqq))
        return ASYNC_WORKLOAD;
    if (!cfq_cfqq_idle_window(cfqq))
        return SYNC_NOIDLE_WORKLOAD;
    return SYNC_WORKLOAD;
}

static inline bool cfq_class_idle(struct cfq_queue *cfqq)
{
    return cfqq->ioprio_class == IOPRIO_CLASS_IDLE;
}

static inline bool cfq_class_rt(struct cfq_queue *cfqq)
{
    return cfqq->ioprio_class == IOPRIO_CLASS_RT;
}

static inline bool iops_mode(struct cfq_data *cfqd)
{
    // Without idling and with command queueing the device is shared by
    // request counts, not time.
    return !cfqd->cfq_slice_idle && cfqd->hw_tag;
}

static struct cfq_rb_root *st_for(struct cfq_group *cfqg, enum wl_class_t wl_class,
                           enum wl_type_t wl_type)
{
    if (!cfqg)
        return nullptr;
    // The idle class has a single tree, so wl_type is ignored for it. For the other classes both
    // values must be in range, as they index the array directly.
    if (wl_class == IDLE_WORKLOAD)
        return &cfqg->service_tree_idle;
    return &cfqg->service_trees[wl_class][wl_type];
}

static int cfq_group_busy_queues_wl(enum wl_class_t wl_class, struct cfq_data *cfqd,
                             struct cfq_group *cfqg)
{
    (void)cfqd;
    if (wl_class == IDLE_WORKLOAD)
        return cfqg->service_tree_idle.count;
    return cfqg->service_trees[wl_class][ASYNC_WORKLOAD].count +
           cfqg->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
           cfqg->service_trees[wl_class][SYNC_WORKLOAD].count;
}

static int cfqg_busy_async_queues(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    (void)cfqd;
    // Leaves out idle-class queues, which are not split by type. cfq_group_served subtracts those
    // separately to get the sync count.
    return cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
           cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

extern struct blkcg_policy blkcg_policy_cfq;

static inline struct cfq_group *pd_to_cfqg(struct blkg_policy_data *pd)
{
    // Null goes through, so blkg_to_cfqg gives null for a blkg without data of this policy.
    return pd ? container_of(pd, struct cfq_group, pd) : nullptr;
}

static inline struct blkcg_gq *cfqg_to_blkg(struct cfq_group *cfqg)
{
    return pd_to_blkg(&cfqg->pd);
}

static inline struct cfq_group *blkg_to_cfqg(struct blkcg_gq *blkg)
{
    return pd_to_cfqg(blkg_to_pd(blkg, &blkcg_policy_cfq));
}

static inline struct cfq_group *cfqg_parent(struct cfq_group *cfqg)
{
    struct blkcg_gq *pblkg = cfqg_to_blkg(cfqg)->parent;
    // Null for the root group, which ends the walks up the hierarchy.
    return pblkg ? blkg_to_cfqg(pblkg) : nullptr;
}

static inline void cfqg_get(struct cfq_group *cfqg)
{
    blkg_get(cfqg_to_blkg(cfqg));
}

static inline void cfqg_put(struct cfq_group *cfqg)
{
    blkg_put(cfqg_to_blkg(cfqg));
}

// ---- Group statistics (queue lock held) -------------------------------------------

static inline void cfqg_stats_update_io_add(struct cfq_group *cfqg, int rw)
{
    blkg_rwstat_add(&cfqg->stats.queued, rw, 1);
}

static inline void cfqg_stats_update_io_remove(struct cfq_group *cfqg, int rw)
{
    // Adding the 64-bit value of -1 wraps round to a subtraction of 1.
    blkg_rwstat_add(&cfqg->stats.queued, rw, (u64)-1);
}

static inline void cfqg_stats_update_io_merged(struct cfq_group *cfqg, int rw)
{
    blkg_rwstat_add(&cfqg->stats.merged, rw, 1);
}

static inline void cfqg_stats_update_timeslice_used(struct cfq_group *cfqg, unsigned long time)
{
    blkg_stat_add(&cfqg->stats.time, time);
}

static inline void cfqg_stats_update_dispatch(struct cfq_group *cfqg, u64 bytes, u64 sectors,
                                              int rw)
{
    blkg_stat_add(&cfqg->stats.sectors, sectors);
    blkg_rwstat_add(&cfqg->stats.serviced, rw, 1);
    blkg_rwstat_add(&cfqg->stats.service_bytes, rw, bytes);
}

static void cfqg_stats_update_completion(struct cfq_group *cfqg, u64 start_time,
                                         u64 io_start_time, int rw)
{
    struct cfqg_stats *stats = &cfqg->stats;
    unsigned long long now = sched_clock();

    // The differences are unsigned. Stamps that are not in order are skipped, as they would add a
    // huge number to the totals.
    if (time_after64(now, io_start_time))
        blkg_rwstat_add(&stats->service_time, rw, now - io_start_time);
    if (time_after64(io_start_time, start_time))
        blkg_rwstat_add(&stats->wait_time, rw, io_start_time - start_time);
}

// Schedules a queue run through kblockd when anything is busy.
static void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
    if (cfqd->busy_queues) {
        cfq_log(cfqd, "cfq schedule dispatch");
        // The run is left to kblockd, so this may be called with the queue lock held;
        // cfq_kick_queue takes that lock itself.
        kblockd_schedule_work(cfqd->queue, &cfqd->unplug_work);
    }
}

// ---- Slices -------------------------------------------------------------------

static inline int cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
    // Level 4 gets the base slice and each step adds or takes a fifth. A base of 100 gives 180 at
    // level 0 and 40 at level 7. Below a base of 5 the step truncates to 0 and the levels get
    // equal slices.
    const int base_slice = cfqd->cfq_slice[sync];
    WARN_ON(prio >= IOPRIO_BE_NR);
    return base_slice + (base_slice / cfq_slice_scale * (4 - prio));
}

static inline int cfq_prio_to_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

static inline u64 cfqg_scale_charge(unsigned long charge, unsigned int vfraction)
{
    // Virtual time runs faster for a smaller share. A charge of 10 jiffies costs 10 * 2^24 / 4096
    // = 40960 for a group with the whole device, and 163840 for one with a quarter (1024). The
    // shift keeps precision in the division. vfraction must not be 0, which the minimum of 1 in
    // cfq_group_service_tree_add sees to.
    u64 c = (u64)charge << 24;
    return div_u64(c, vfraction);
}

static inline u64 max_vdisktime(u64 min_vdisktime, u64 vdisktime)
{
    // The signed difference orders two times correctly across a wrap, where comparing the plain
    // values would not.
    s64 delta = (s64)(vdisktime - min_vdisktime);
    return delta > 0 ? vdisktime : min_vdisktime;
}

static void update_min_vdisktime(struct cfq_rb_root *st)
{
    if (st->left) {
        struct cfq_group *cfqg = rb_entry(st->left, struct cfq_group, rb_node);
        // Taking the larger value keeps the floor from moving back when a group with an earlier
        // time becomes leftmost.
        st->min_vdisktime = max_vdisktime(st->min_vdisktime, cfqg->vdisktime);
    }
}

// Busy-queue average of a class, for the latency scaling of slices.
static unsigned int cfq_hist_divisor_avg(struct cfq_data *cfqd, struct cfq_queue *cfqq,
                                  struct cfq_group *cfqg, bool rt)
{
    (void)cfqq;
    unsigned int min_q, max_q;
    unsigned int mult = 4 - 1;      // keeps 3/4 of the larger
    unsigned int round = 4 / 2;
    // The average weighs the larger of old average and current count by 3/4, so it rises fast and
    // falls slowly. From 4 with 8 busy it becomes (3 * 8 + 4 + 2) / 4 = 7, and from 8 with 4 busy
    // also 7. Through the rounding an average of 1 stays 1 when nothing is busy. A call changes
    // the stored value, so calling twice is not the same as calling once.
    unsigned int busy = cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, cfqd, cfqg);

    min_q = min(cfqg->busy_queues_avg[rt], busy);
    max_q = max(cfqg->busy_queues_avg[rt], busy);
    cfqg->busy_queues_avg[rt] = (mult * max_q + min_q + round) / 4;
    return cfqg->busy_queues_avg[rt];
}

// Slices are scaled by products of tunables that have no upper bound:
// v * mul / div in 64 bits, a quotient beyond 32 bits the most there is.
static inline unsigned int cfq_scale(u64 v, u64 mul, u64 div)
{
    u64 r = div64_u64(v * mul, div);
    return r < UINT_MAX ? (unsigned int)r : UINT_MAX;
}

static inline unsigned int cfq_group_slice(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    // The share is in units of 1/4096: a target latency of 300 jiffies and a vfraction of 1024
    // give the group 75 jiffies.
    return cfq_scale(cfqd->cfq_target_latency, cfqg->vfraction, 1 << 12);
}

static unsigned int cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Takes the slice of the priority level and shrinks it when a full round of the group's queues
    // would overrun the group's part of the target latency. Base 100, 5 queues and a group slice
    // of 300: the round takes 500, so a slice of 100 becomes 100 * 300 / 500 = 60.
    unsigned int slice = cfq_prio_to_slice(cfqd, cfqq);
    if (cfqd->cfq_latency) {
        // Scale the slice down when the group's queues would wait longer
        // than its share of the target latency.
        unsigned int iq = cfq_hist_divisor_avg(cfqd, cfqq, cfqq->cfqg, cfq_class_rt(cfqq));
        unsigned int sync_slice = cfqd->cfq_slice[1];
        u64 expect_latency = (u64)sync_slice * iq;
        unsigned int group_slice = cfq_group_slice(cfqd, cfqq->cfqg);

        if (expect_latency > group_slice) {
            // Lower limit for the shrunken slice: twice the idle time, scaled by priority, and at
            // most the unscaled slice. With an idle time of 8 and a slice of 100 the limit is 16.
            // Without it, many queues would leave slices too short to idle in.
            u64 base_low_slice = 2 * (u64)cfqd->cfq_slice_idle;
            unsigned int low_slice = min(slice, cfq_scale(base_low_slice, slice, sync_slice));
            slice = max(cfq_scale(slice, group_slice, expect_latency), low_slice);
        }
    }
    return slice;
}

static void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned int slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
    // Called at the first completion, so the time the disk took to reach the queue's first request
    // is not part of the slice.
    cfqq->slice_start = jiffies;
    cfqq->slice_end = jiffies + slice;
    cfqq->allocated_slice = slice;
    cfq_log_cfqq(cfqd, cfqq, "set_slice=%lu", cfqq->slice_end - jiffies);
}

// Whether the slice is used: a new slice has not started yet.
static inline bool cfq_slice_used(struct cfq_queue *cfqq)
{
    if (cfq_cfqq_slice_new(cfqq))
        return false;
    if (time_before(jiffies, cfqq->slice_end))
        return false;
    return true;
}

// ---- Choosing between requests ---------------------------------------------------

// A distance behind the head weighed by "back_seek_penalty": both that and
// "back_seek_max" are unbounded, so a product beyond 64 bits is the
// farthest there is, never what it wraps to.
static inline sector_t cfq_back_distance(sector_t behind, unsigned int penalty)
{
    sector_t d;
    return __builtin_mul_overflow(behind, (sector_t)penalty, &d) ? ~(sector_t)0 : d;
}

static struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1,
                               struct request *rq2, sector_t last)
{
    // Covers missing candidates: with one null the other is returned, with both null the result is
    // null. cfq_find_next_rq depends on this when the last request is the only one in its queue.
    if (rq1 == nullptr || rq1 == rq2)
        return rq2;
    if (rq2 == nullptr)
        return rq1;

    // Sync against async is decided before REQ_PRIO, and both before any distance: a sync request
    // far away beats an async one at the head.
    if (rq_is_sync(rq1) != rq_is_sync(rq2))
        return rq_is_sync(rq1) ? rq1 : rq2;
    if ((rq1->cmd_flags ^ rq2->cmd_flags) & REQ_PRIO)
        return (rq1->cmd_flags & REQ_PRIO) ? rq1 : rq2;

    sector_t s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2);
    sector_t back_max = (sector_t)cfqd->cfq_back_max * 2;
    sector_t d1 = 0, d2 = 0;
    enum { wrap_none = 0, r1_wrap = 1, r2_wrap = 2 };
    unsigned int wrap = wrap_none;

    // A request ahead costs its distance, one behind costs its distance times the penalty. With
    // the head at 1000 and a penalty of 2, a start at 1100 costs 100 and one at 960 costs 80, so
    // the one behind wins. Further back than back_max it gets no distance and is marked as a wrap.
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = cfq_back_distance(last - s1, cfqd->cfq_back_penalty);
    else
        wrap |= r1_wrap;

    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = cfq_back_distance(last - s2, cfqd->cfq_back_penalty);
    else
        wrap |= r2_wrap;

    switch (wrap) {
    case wrap_none:
        if (d1 < d2)
            return rq1;
        if (d2 < d1)
            return rq2;
        // Equal cost: prefer the higher start, which is the one ahead of the head.
        return s1 >= s2 ? rq1 : rq2;
    case r2_wrap:
        return rq1;
    case r1_wrap:
        return rq2;
    // Both are too far back, so the disk has to go back in either case; starting at the lower
    // sector lets one sweep serve both.
    default:    // both behind the head: the lower start first
        return s1 <= s2 ? rq1 : rq2;
    }
}

static struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq,
                                 struct request *last)
{
    // Finds the neighbours of last by sector, so last must still be in sort_list, as the BUG_ON
    // demands. Callers therefore ask before they remove it. Past the highest sector the candidate
    // ahead is the first request of the tree, unless that is last itself.
    struct rb_node *rbnext = rb_next(&last->rb_node);
    struct rb_node *rbprev = rb_prev(&last->rb_node);
    struct request *next = nullptr, *prev = nullptr;

    BUG_ON(RB_EMPTY_NODE(&last->rb_node));
    if (rbprev)
        prev = rb_entry_rq(rbprev);
    if (rbnext) {
        next = rb_entry_rq(rbnext);
    } else {
        rbnext = rb_first(&cfqq->sort_list);
        if (rbnext && rbnext != &last->rb_node)
            next = rb_entry_rq(rbnext);
    }
    return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

// ---- Service trees ------------------------------------------------------------

static struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
    // An empty tree gives null. Otherwise the cached node is used, or found again after it was
    // erased, so repeated calls cost nothing.
    if (!root->count)
        return nullptr;
    if (!root->left)
        root->left = rb_first(&root->rb);
    if (root->left)
        return rb_entry(root->left, struct cfq_queue, rb_node);
    return nullptr;
}

static struct cfq_group *cfq_rb_first_group(struct cfq_rb_root *root)
{
    // Does not look at count, which insertion into the group tree leaves alone. An empty tree
    // gives null through rb_first.
    if (!root->left)
        root->left = rb_first(&root->rb);
    if (root->left)
        return rb_entry(root->left, struct cfq_group, rb_node);
    return nullptr;
}

static void rb_erase_init(struct rb_node *n, struct rb_root *root)
{
    rb_erase(n, root);
    // A cleared node is how the rest of the code tells that a queue or group is off its tree;
    // rb_erase alone would leave it looking linked.
    RB_CLEAR_NODE(n);
}

static void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
    // The cached first node has to be dropped before the erase, or the next lookup would return a
    // node that is no longer in the tree.
    if (root->left == n)
        root->left = nullptr;
    rb_erase_init(n, &root->rb);
    --root->count;
}

// Keys compare by their difference, so the offset saturates: with the
// slices at their cap many queues' product would wrap to a key before the
// others'. Within 2^29 jiffies either way, keys with a slice's residue
// (below 2^30) taken off stay less than 2^31 apart.
constexpr s64 cfq_max_slice_offset = LONG_MAX / 4;

static unsigned long cfq_slice_offset(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Higher priorities and sync queues get earlier keys.
    s64 offset = (s64)(cfqq->cfqg->nr_cfqq - 1) *
                 (cfq_prio_slice(cfqd, 1, 0) - cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio));
    // The more queues and the shorter the own slice, the later the key. With 3 queues, a sync base
    // of 100 and an async base of 40, a sync queue at level 4 gets 2 * (180 - 100) = 160 jiffies
    // and an async one 2 * (180 - 40) = 280. A lone queue gets 0.
    return (unsigned long)clamp(offset, -cfq_max_slice_offset, cfq_max_slice_offset);
}

static void __cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    struct rb_node **node = &st->rb.rb_node;
    struct rb_node *parent = nullptr;
    // Keys are signed distances from min_vdisktime, so groups on both sides of a wrap still sort
    // properly. Equal keys go right, behind the groups already there.
    s64 key = (s64)(cfqg->vdisktime - st->min_vdisktime);
    bool left = true;

    while (*node) {
        parent = *node;
        struct cfq_group *__cfqg = rb_entry(parent, struct cfq_group, rb_node);
        if (key < (s64)(__cfqg->vdisktime - st->min_vdisktime)) {
            node = &parent->rb_left;
        } else {
            node = &parent->rb_right;
            left = false;
        }
    }
    // left survives only if the descent never turned right, which makes the new node the smallest.
    if (left)
        st->left = &cfqg->rb_node;
    rb_link_node(&cfqg->rb_node, parent, node);
    rb_insert_color(&cfqg->rb_node, &st->rb);
}

extern "C++" {
namespace cfq_detail {
// Each of these has one call of reached(): in the per-device write, between setting the override
// and storing the pending weight; after both pending weights were taken over; and in queue
// allocation, while the queue lock is dropped.
pause_point weight_device_pause;
pause_point group_weight_pause;
pause_point_of<struct request_queue *> alloc_unlocked_pause;
}
}

// The weight writes store the pending values under the cgroup's lock, not
// the queue lock held here: each is taken in one exchange, so a store
// after it stays pending for the next time instead of being cleared.
static void cfq_update_group_weight(struct cfq_group *cfqg)
{
    // The group must be off the tree. Its leaf_weight is then not part of children_weight, so the
    // new value can be added there by the caller without upsetting the sum.
    BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
    if (unsigned int w = xchg(&cfqg->new_weight, 0u))
        cfqg->weight = w;
    if (unsigned int w = xchg(&cfqg->new_leaf_weight, 0u))
        cfqg->leaf_weight = w;
    cfq_detail::group_weight_pause.reached(&cfqg->new_leaf_weight);
}

static void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    unsigned int vfr = 1 << 12;     // start with the whole device
    struct cfq_group *pos = cfqg;
    bool propagate;

    cfq_update_group_weight(cfqg);
    __cfq_group_service_tree_add(st, cfqg);

    // Activate the group and its ancestors up to the first active one,
    // computing the group's share of the device on the way to the root.
    propagate = !pos->nr_active++;
    pos->children_weight += pos->leaf_weight;
    // A group of weight 500 beside the root's own queues at leaf weight 1000 gets 4096 * 500 /
    // 1500 = 1365, about a third, if it has no active children itself. The walk goes on to the
    // root even after propagate turns false, because the share is a product over the levels.
    vfr = vfr * pos->leaf_weight / pos->children_weight;

    struct cfq_group *parent;
    while ((parent = cfqg_parent(pos))) {
        if (propagate) {
            propagate = !parent->nr_active++;
            parent->children_weight += pos->weight;
        }
        vfr = vfr * pos->weight / parent->children_weight;
        pos = parent;
    }
    // Rounding down through several levels can reach 0. At least 1 keeps the division in
    // cfqg_scale_charge valid.
    cfqg->vfraction = max(vfr, 1u);
}

static void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;

    // Counts the queue first: a group that has other busy queues is on the tree already and keeps
    // its place and virtual time.
    cfqg->nr_cfqq++;
    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        return;

    // A group coming back starts behind the groups already waiting.
    struct rb_node *n = rb_last(&st->rb);
    if (n) {
        struct cfq_group *__cfqg = rb_entry(n, struct cfq_group, rb_node);
        // The old vdisktime of an absent group lies far back and would let it hold the disk until
        // it caught up. Starting behind the last group avoids that.
        cfqg->vdisktime = __cfqg->vdisktime + cfq_idle_delay;
    } else {
        cfqg->vdisktime = st->min_vdisktime;
    }
    cfq_group_service_tree_add(st, cfqg);
}

static void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    struct cfq_group *pos = cfqg;
    bool propagate;

    propagate = !--pos->nr_active;
    // Mirror of the add: the same weights come off that were put in, going up as long as an
    // ancestor loses its last active member.
    pos->children_weight -= pos->leaf_weight;

    while (propagate) {
        struct cfq_group *parent = cfqg_parent(pos);
        WARN_ON_ONCE(pos->children_weight);
        // Readers that still need the share must copy it before this, as cfq_group_served does.
        pos->vfraction = 0;
        if (!parent)
            break;
        propagate = !--parent->nr_active;
        parent->children_weight -= pos->weight;
        pos = parent;
    }

    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        cfq_rb_erase(&cfqg->rb_node, st);
}

static void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;

    BUG_ON(cfqg->nr_cfqq < 1);
    cfqg->nr_cfqq--;
    // Other busy queues remain, so the group keeps its place. With the last one gone it leaves the
    // tree, and the saved workload is dropped because its trees are empty.
    if (cfqg->nr_cfqq)
        return;
    cfq_log_cfqg(cfqd, cfqg, "del_from_rr group");
    cfq_group_service_tree_del(st, cfqg);
    cfqg->saved_wl_slice = 0;
}

static unsigned int cfq_cfqq_slice_usage(struct cfq_queue *cfqq, unsigned int *unaccounted_time)
{
    unsigned int slice_used;

    // A slice that never started (no completion yet) counts from the
    // moment the queue became active, at least one jiffy.
    if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
        slice_used = max(jiffies - cfqq->dispatch_start, 1UL);
        *unaccounted_time = 0;
    } else {
        slice_used = jiffies - cfqq->slice_start;
        if (slice_used > cfqq->allocated_slice) {
            *unaccounted_time = slice_used - cfqq->allocated_slice;
            // Time beyond the allocated slice is reported separately and not charged.
            slice_used = cfqq->allocated_slice;
        }
        if (time_after(cfqq->slice_start, cfqq->dispatch_start))
            *unaccounted_time += cfqq->slice_start - cfqq->dispatch_start;
    }
    return slice_used;
}

static void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg, struct cfq_queue *cfqq)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;
    unsigned int used_sl, charge, unaccounted_sl = 0;
    // Sync queues are what remains after async and idle-class ones. All three are counts of queues
    // on the service trees, so this has to run before an emptied queue is taken off;
    // __cfq_slice_expired calls in that order.
    int nr_sync = cfqg->nr_cfqq - cfqg_busy_async_queues(cfqd, cfqg) -
                  cfqg->service_tree_idle.count;

    BUG_ON(nr_sync < 0);
    used_sl = charge = cfq_cfqq_slice_usage(cfqq, &unaccounted_sl);

    if (iops_mode(cfqd))
        charge = cfqq->slice_dispatch;
    else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
        charge = cfqq->allocated_slice;

    // The group leaves the tree with its share, is charged and comes back.
    unsigned int vfr = cfqg->vfraction;
    cfq_group_service_tree_del(st, cfqg);
    cfqg->vdisktime += cfqg_scale_charge(charge, vfr);
    cfq_group_service_tree_add(st, cfqg);

    // Remembers how far the workload got, so that the group resumes the same tree for the rest of
    // its time when it is next chosen.
    if (time_after(cfqd->workload_expires, jiffies)) {
        cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
        cfqg->saved_wl_type = cfqd->serving_wl_type;
        cfqg->saved_wl_class = cfqd->serving_wl_class;
    } else {
        cfqg->saved_wl_slice = 0;
    }

    cfq_log_cfqg(cfqd, cfqg, "served: vt=%llu min_vt=%llu", cfqg->vdisktime, st->min_vdisktime);
    cfq_log_cfqq(cfqq->cfqd, cfqq, "sl_used=%u disp=%u charge=%u iops=%u sect=%lu", used_sl,
                 cfqq->slice_dispatch, charge, iops_mode(cfqd), cfqq->nr_sectors);
    cfqg_stats_update_timeslice_used(cfqg, used_sl);
    (void)unaccounted_sl;
}

static void cfq_init_cfqg_base(struct cfq_group *cfqg)
{
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            cfqg->service_trees[i][j] = CFQ_RB_ROOT;
    cfqg->service_tree_idle = CFQ_RB_ROOT;
    RB_CLEAR_NODE(&cfqg->rb_node);
    // Stamped with now, so that the first think time is not measured from 0.
    cfqg->ttime.last_end_request = jiffies;
}

// Links the queue to its group, with a group reference.
static void cfq_link_cfqq_cfqg(struct cfq_queue *cfqq, struct cfq_group *cfqg)
{
    // Async queues always belong to the root group.
    if (!cfq_cfqq_sync(cfqq))
        cfqg = cfqq->cfqd->root_group;
    // The queue must have its sync flag set by this time, since the flag decides the group.
    // cfq_put_queue gives the reference back.
    cfqq->cfqg = cfqg;
    cfqg_get(cfqg);
}

// Places the queue in its service tree with a key; add_front puts it
// ahead of everything (preemption).
static void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
    struct rb_node **p, *parent;
    struct cfq_queue *__cfqq;
    unsigned long rb_key;
    struct cfq_rb_root *st;
    bool left;
    int new_cfqq = 1;

    // Class and type are evaluated now, so a queue whose idle window changed since its last
    // placement moves to its new tree here.
    st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
    if (cfq_class_idle(cfqq)) {
        // An idle-class queue goes behind the last one of its tree, by HZ / 5. On an empty tree,
        // or when it is the last itself, the key counts from now.
        rb_key = cfq_idle_delay;
        parent = rb_last(&st->rb);
        if (parent && parent != &cfqq->rb_node) {
            __cfqq = rb_entry(parent, struct cfq_queue, rb_node);
            rb_key += __cfqq->rb_key;
        } else {
            rb_key += jiffies;
        }
    } else if (!add_front) {
        rb_key = cfq_slice_offset(cfqd, cfqq) + jiffies;
        // A residue of 20 jiffies puts the queue 20 jiffies earlier, one of -20 later. Cleared at
        // once so that it counts for a single turn.
        rb_key -= cfqq->slice_resid;
        cfqq->slice_resid = 0;
    } else {
        // Unsigned arithmetic: the negative offset wraps and the sum with the first key, or with
        // jiffies on an empty tree, lands HZ before it.
        rb_key = -cfq_back_front_offset;
        __cfqq = cfq_rb_first(st);
        rb_key += __cfqq ? __cfqq->rb_key : jiffies;
    }

    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        // The queue is on a tree, thus already counted in its group; this call just moves it.
        // Nothing is done when neither key nor tree changes.
        new_cfqq = 0;
        if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
            return;
        // Erased from the recorded tree, which can be another one than st.
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }

    left = true;
    parent = nullptr;
    cfqq->service_tree = st;
    p = &st->rb.rb_node;
    while (*p) {
        parent = *p;
        __cfqq = rb_entry(parent, struct cfq_queue, rb_node);
        // Equal keys go right: queues with equal keys keep arrival order.
        if (time_before(rb_key, __cfqq->rb_key)) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        st->left = &cfqq->rb_node;

    cfqq->rb_key = rb_key;
    rb_link_node(&cfqq->rb_node, parent, p);
    rb_insert_color(&cfqq->rb_node, &st->rb);
    st->count++;
    // The group counts a queue once, when it comes onto the trees. A preempting queue is on the
    // round robin already, so add_front must not count it again.
    if (add_front || !new_cfqq)
        return;
    cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

static struct cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector,
                                       struct rb_node **ret_parent, struct rb_node ***rb_link)
{
    struct rb_node **p = &root->rb_node, *parent = nullptr;
    struct cfq_queue *cfqq = nullptr;

    while (*p) {
        parent = *p;
        cfqq = rb_entry(parent, struct cfq_queue, p_node);
        // Searches by the start sector of each queue's next_rq, so queues in a priority tree must
        // have one. On a miss the result is null, and parent with link say where a new node
        // belongs.
        if (sector > blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_right;
        else if (sector < blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_left;
        else
            break;
        cfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return cfqq;
}

static void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Taken out first: the sort key is next_rq's sector, so a changed next_rq needs a fresh
    // insertion. Idle-class queues and queues without a next request stay out, as they are no
    // candidates for cooperation.
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    if (cfq_class_idle(cfqq))
        return;
    if (!cfqq->next_rq)
        return;

    cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
    struct rb_node *parent, **p;
    struct cfq_queue *__cfqq = cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq),
                                                    &parent, &p);
    if (!__cfqq) {
        rb_link_node(&cfqq->p_node, parent, p);
        rb_insert_color(&cfqq->p_node, cfqq->p_root);
    } else {
        // Two queues cannot share a sector in one tree. The later one stays out, and the null
        // p_root keeps the removal code from erasing a node that was not inserted.
        cfqq->p_root = nullptr;     // another queue holds that key
    }
}

static void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Does nothing for a queue off the round robin. __cfq_slice_expired can therefore call it
    // after a queue has just been removed.
    if (cfq_cfqq_on_rr(cfqq)) {
        cfq_service_tree_add(cfqd, cfqq, false);
        cfq_prio_tree_add(cfqd, cfqq);
    }
}

static void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    cfq_log_cfqq(cfqd, cfqq, "add_to_rr");
    // The flag, busy_queues and the tree membership change together here and in cfq_del_cfqq_rr; a
    // second add would count the queue twice.
    BUG_ON(cfq_cfqq_on_rr(cfqq));
    cfq_mark_cfqq_on_rr(cfqq);
    cfqd->busy_queues++;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues++;
    cfq_resort_rr_list(cfqd, cfqq);
}

static void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    cfq_log_cfqq(cfqd, cfqq, "del_from_rr");
    BUG_ON(!cfq_cfqq_on_rr(cfqq));
    cfq_clear_cfqq_on_rr(cfqq);

    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }

    // After the queue has left its service tree: the group may go off the group tree in this call.
    cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues--;
}

// ---- Requests inside a queue --------------------------------------------------------

static void cfq_del_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    const int sync = rq_is_sync(rq);

    // Indexed by the request, not by the queue.
    WARN_ON(!cfqq->queued[sync]);
    cfqq->queued[sync]--;
    elv_rb_del(&cfqq->sort_list, rq);

    // An empty queue leaves its priority tree; it leaves the service tree
    // at expiry, so an idling queue keeps its place.
    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
        if (cfqq->p_root) {
            rb_erase(&cfqq->p_node, cfqq->p_root);
            cfqq->p_root = nullptr;
        }
    }
}

static void cfq_add_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;

    cfqq->queued[rq_is_sync(rq)]++;
    elv_rb_add(&cfqq->sort_list, rq);

    // The first request makes the queue busy. This comes before next_rq is set, so the priority
    // tree is left to the code below, which runs since next_rq goes from null to rq.
    if (!cfq_cfqq_on_rr(cfqq))
        cfq_add_cfqq_rr(cfqd, cfqq);

    struct request *prev = cfqq->next_rq;
    // Compares the new request with the present choice from where the disk head is, which costs
    // one comparison instead of a search.
    cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
    if (prev != cfqq->next_rq)
        cfq_prio_tree_add(cfqd, cfqq);

    BUG_ON(!cfqq->next_rq);
}

static void cfq_reposition_rq_rb(struct cfq_queue *cfqq, struct request *rq)
{
    // Used after a front merge moved the start sector, the key of sort_list. cfq_add_rq_rb counts
    // the request in again, so queued is lowered by hand first. rq_queued does not change, as the
    // request never left the scheduler.
    elv_rb_del(&cfqq->sort_list, rq);
    cfqq->queued[rq_is_sync(rq)]--;
    cfqg_stats_update_io_remove(RQ_CFQG(rq), (int)rq->cmd_flags);
    cfq_add_rq_rb(rq);
    cfqg_stats_update_io_add(RQ_CFQG(rq), (int)rq->cmd_flags);
}

static void cfq_remove_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    // The replacement has to be found while rq is still in sort_list, because the search starts
    // from its neighbours.
    if (cfqq->next_rq == rq)
        cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);

    // Off the fifo. The _init form leaves an empty list head, which cfq_merged_requests tests for.
    list_del_init(&rq->queuelist);
    cfq_del_rq_rb(rq);

    cfqq->cfqd->rq_queued--;
    cfqg_stats_update_io_remove(RQ_CFQG(rq), (int)rq->cmd_flags);
    if (rq->cmd_flags & REQ_PRIO) {
        WARN_ON(!cfqq->prio_pending);
        cfqq->prio_pending--;
    }
}

// ---- Active queue ---------------------------------------------------------------

static void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq) {
        cfq_log_cfqq(cfqd, cfqq, "set_active wl_class:%d wl_type:%d", cfqd->serving_wl_class,
                     cfqd->serving_wl_type);
        // Everything measured per slice starts from zero. slice_start stays 0 until
        // cfq_set_prio_slice, which is what cfq_cfqq_slice_usage recognises as a slice that has
        // not begun.
        cfqq->slice_start = 0;
        cfqq->dispatch_start = jiffies;
        cfqq->allocated_slice = 0;
        cfqq->slice_end = 0;
        cfqq->slice_dispatch = 0;
        cfqq->nr_sectors = 0;

        cfq_clear_cfqq_wait_request(cfqq);
        cfq_clear_cfqq_must_dispatch(cfqq);
        cfq_clear_cfqq_must_alloc_slice(cfqq);
        // Gives the new slice its one look at the fifo deadline, see cfq_check_fifo.
        cfq_clear_cfqq_fifo_expire(cfqq);
        cfq_mark_cfqq_slice_new(cfqq);

        // A timer armed for the previous queue would otherwise fire into this one's slice.
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = cfqq;
}

static void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
    cfq_log_cfqq(cfqd, cfqq, "slice expired t=%d", timed_out);

    // Ends the turn of cfqq, usually the active queue. The steps depend on each other: the residue
    // is taken while slice_end is valid, the group is charged while the queue still counts as
    // busy, and after that an empty queue leaves or a filled one gets a new key.
    if (cfq_cfqq_wait_request(cfqq))
        del_timer(&cfqd->idle_slice_timer);
    cfq_clear_cfqq_wait_request(cfqq);
    cfq_clear_cfqq_wait_busy(cfqq);

    // A cooperating queue that turned seeky is split at its next request.
    if (cfq_cfqq_coop(cfqq) && CFQQ_SEEKY(cfqq))
        cfq_mark_cfqq_split_coop(cfqq);

    // Only a timed-out or preempted queue carries a residue over. With 20 jiffies left its next
    // key is 20 earlier; a slice that had not started is credited in full.
    if (timed_out) {
        if (cfq_cfqq_slice_new(cfqq))
            cfqq->slice_resid = cfq_scaled_cfqq_slice(cfqd, cfqq);
        else
            cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
        cfq_log_cfqq(cfqd, cfqq, "resid=%ld", cfqq->slice_resid);
    }

    cfq_group_served(cfqd, cfqq->cfqg, cfqq);

    // An empty queue kept its place until now so that idling for it was possible. With the turn
    // over it leaves the trees.
    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
        cfq_del_cfqq_rr(cfqd, cfqq);

    cfq_resort_rr_list(cfqd, cfqq);

    if (cfqq == cfqd->active_queue)
        cfqd->active_queue = nullptr;

    if (cfqd->active_cic) {
        // Returns the reference taken at the first dispatch of the slice.
        put_io_context(cfqd->active_cic->icq.ioc);
        cfqd->active_cic = nullptr;
    }
}

static inline void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    if (cfqq)
        __cfq_slice_expired(cfqd, cfqq, timed_out);
}

// The queue to serve next in the serving group's chosen tree.
static struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
    struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class,
                                    cfqd->serving_wl_type);
    if (!cfqd->rq_queued)
        return nullptr;
    // An empty tree gives null, and cfq_select_queue then has nothing to dispatch this time.
    if (!st || !st->count)
        return nullptr;
    return cfq_rb_first(st);
}

static struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd);

// Forced dispatch: the first queue of the next group, in a fixed tree
// order, ignoring workloads.
static struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
    struct cfq_group *cfqg;
    if (!cfqd->rq_queued)
        return nullptr;
    cfqg = cfq_get_next_cfqg(cfqd);
    if (!cfqg)
        return nullptr;
    // Best effort comes first, then RT, then the idle class, following the enum values. The order
    // carries no priority here, as the aim is to empty everything.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++) {
            struct cfq_queue *cfqq = cfq_rb_first(&cfqg->service_trees[i][j]);
            if (cfqq)
                return cfqq;
        }
    return cfq_rb_first(&cfqg->service_tree_idle);
}

static struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (!cfqq)
        cfqq = cfq_get_next_queue(cfqd);
    // Also runs with null, which leaves the instance without an active queue.
    __cfq_set_active_queue(cfqd, cfqq);
    return cfqq;
}

static inline sector_t cfq_dist_from_last(struct cfq_data *cfqd, struct request *rq)
{
    // sector_t is unsigned, so the smaller value is subtracted from the larger.
    if (blk_rq_pos(rq) >= cfqd->last_position)
        return blk_rq_pos(rq) - cfqd->last_position;
    return cfqd->last_position - blk_rq_pos(rq);
}

static inline bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
    return cfq_dist_from_last(cfqd, rq) <= CFQQ_CLOSE_THR;
}

static struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
    struct rb_node *parent, *node;
    struct cfq_queue *__cfqq;
    sector_t sector = cfqd->last_position;

    if (RB_EMPTY_ROOT(root))
        return nullptr;

    // A queue whose next request starts exactly at the head, else the
    // nearest node if close, else its neighbour towards the head.
    __cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
    if (__cfqq)
        return __cfqq;

    // The root is not empty, so a failed lookup has set parent to the last node visited, a
    // neighbour of the wanted sector.
    __cfqq = rb_entry(parent, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;

    if (blk_rq_pos(__cfqq->next_rq) < sector)
        node = rb_next(&__cfqq->p_node);
    else
        node = rb_prev(&__cfqq->p_node);
    if (!node)
        return nullptr;

    __cfqq = rb_entry(node, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;
    return nullptr;
}

static struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    // Finds a queue whose next request lies near the head, so that two processes working on the
    // same area can be served as one. Both queues must be sync, not seeky, not idle class, of one
    // group and alike in being RT or not. The cheap tests on the current queue come before the
    // tree search.
    if (cfq_class_idle(cur_cfqq))
        return nullptr;
    if (!cfq_cfqq_sync(cur_cfqq))
        return nullptr;
    if (CFQQ_SEEKY(cur_cfqq))
        return nullptr;
    // With one busy queue in the group there is no partner to find.
    if (cur_cfqq->cfqg->nr_cfqq == 1)
        return nullptr;

    struct cfq_queue *cfqq = cfqq_close(cfqd, cur_cfqq);
    if (!cfqq)
        return nullptr;
    if (cur_cfqq->cfqg != cfqq->cfqg)
        return nullptr;
    if (!cfq_cfqq_sync(cfqq))
        return nullptr;
    if (CFQQ_SEEKY(cfqq))
        return nullptr;
    if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
        return nullptr;
    return cfqq;
}

// Think time is valid after enough samples, and big when above the idle
// time it is measured against.
static inline bool sample_valid(unsigned long samples)
{
    return samples > ttime_valid_samples;
}

static bool cfq_io_thinktime_big(struct cfq_data *cfqd, struct cfq_ttime *ttime, bool group_idle)
{
    // Too few samples count as "not big", so a new process gets the benefit of idling.
    if (!sample_valid(ttime->ttime_samples))
        return false;
    unsigned long slice = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    return ttime->ttime_mean > slice;
}

// Whether idling after this queue pays.
static bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    enum wl_class_t wl_class = cfqq_class(cfqq);
    struct cfq_rb_root *st = cfqq->service_tree;

    // The queue must be on a service tree. The active queue is, even when empty, because it stays
    // until its slice expires.
    BUG_ON(!st);
    BUG_ON(!st->count);

    if (!cfqd->cfq_slice_idle)
        return false;
    if (wl_class == IDLE_WORKLOAD)
        return false;

    // A queue with an idle window is waited for, except on a non-rotational device that queues
    // commands, where no seek is saved.
    if (cfq_cfqq_idle_window(cfqq) && !(blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag))
        return true;

    // The last queue of its tree: idling keeps the tree's share.
    if (st->count == 1 && cfq_cfqq_sync(cfqq) &&
        !cfq_io_thinktime_big(cfqd, &st->ttime, false))
        return true;
    cfq_log_cfqq(cfqd, cfqq, "Not idling. st->count:%d", st->count);
    return false;
}

static void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    unsigned long sl, group_idle = 0;

    // A non-rotational device with command queueing gains nothing.
    if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)
        return;

    WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
    WARN_ON(cfq_cfqq_slice_new(cfqq));

    // Without a reason to idle for the queue, idling may still be done for its group, which would
    // lose its place in the group tree once empty.
    if (!cfq_should_idle(cfqd, cfqq)) {
        if (cfqd->cfq_group_idle)
            group_idle = cfqd->cfq_group_idle;
        else
            return;
    }

    // Requests are still with the driver; their completion comes back here, so no timer is needed
    // yet.
    if (cfqq->dispatched)
        return;

    struct cfq_io_cq *cic = cfqd->active_cic;
    // No task is using the io context any more, so no further request can be expected.
    if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
        return;

    // The process would come back after the slice ends anyway.
    if (sample_valid(cic->ttime.ttime_samples) &&
        (cfqq->slice_end - jiffies < cic->ttime.ttime_mean)) {
        cfq_log_cfqq(cfqd, cfqq, "Not idling. think_time:%lu", cic->ttime.ttime_mean);
        return;
    }

    // Idling for the group's sake makes sense only if this is its last busy queue; otherwise
    // another queue keeps the group on the tree.
    if (group_idle && cfqq->cfqg->nr_cfqq > 1)
        return;

    // Marks the wait for cfq_rq_enqueued, which ends it when a request arrives, and for
    // cfq_may_queue. The timer ends it otherwise.
    cfq_mark_cfqq_wait_request(cfqq);
    sl = group_idle ? group_idle : cfqd->cfq_slice_idle;
    mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
    cfq_log_cfqq(cfqd, cfqq, "arm_idle: %lu group_idle: %d", sl, group_idle ? 1 : 0);
}

static void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    cfq_log_cfqq(cfqd, cfqq, "dispatch_insert");
    // Moves next_rq on before the request is taken out of sort_list, where its neighbours are
    // looked up.
    cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
    cfq_remove_request(rq);
    cfqq->dispatched++;
    // cfq_select_queue reads the group's count when it decides whether to wait for the group's own
    // requests in the driver.
    cfqq->cfqg->dispatched++;
    elv_dispatch_sort(q, rq);

    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
    cfqq->nr_sectors += blk_rq_sectors(rq);
    cfqg_stats_update_dispatch(cfqq->cfqg, blk_rq_bytes(rq), blk_rq_sectors(rq),
                               (int)rq->cmd_flags);
}

// The first fifo request once per slice, if its deadline passed.
static struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
    // Marked as done whatever the outcome, so at most one request per slice jumps the sector order
    // and the rest of the slice keeps to it.
    if (cfq_cfqq_fifo_expire(cfqq))
        return nullptr;
    cfq_mark_cfqq_fifo_expire(cfqq);
    if (list_empty(&cfqq->fifo))
        return nullptr;
    // The head has the earliest deadline of the fifo. It is dispatched out of order if that has
    // been reached.
    struct request *rq = rq_entry_fifo(cfqq->fifo.next);
    if (time_before(jiffies, rq_fifo_time(rq)))
        rq = nullptr;
    cfq_log_cfqq(cfqq->cfqd, cfqq, "fifo=%p", rq);
    return rq;
}

// "slice_async_rq" has no upper bound: a share beyond 32 bits is the most
// there is, never what the product wraps to.
static inline unsigned int cfq_prio_to_maxrq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    const u64 base_rq = cfqd->cfq_slice_async_rq;
    WARN_ON(cfqq->ioprio >= IOPRIO_BE_NR);
    // A base of 2 gives 32 requests at level 0 and 4 at level 7. The factors are widened to 64
    // bits before they are multiplied.
    u64 share = 2 * base_rq * (u64)(IOPRIO_BE_NR - cfqq->ioprio);
    return share < UINT_MAX ? (unsigned int)share : UINT_MAX;
}

static int cfqq_process_refs(struct cfq_queue *cfqq)
{
    int io_refs = cfqq->allocated[READ] + cfqq->allocated[WRITE];
    // References not owned by requests: io context links, the async slot, and those reserved by a
    // planned merge. This is how the number of processes behind a sync queue is estimated.
    int process_refs = cfqq->ref - io_refs;
    BUG_ON(process_refs < 0);
    return process_refs;
}

static void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
    int process_refs, new_process_refs;
    struct cfq_queue *__cfqq;

    // A queue no process references is going away: no merge with it.
    if (!cfqq_process_refs(new_cfqq))
        return;

    while ((__cfqq = new_cfqq->new_cfqq)) {
        // The target may itself be due to merge, so the end of its chain is used. If the chain
        // leads back to cfqq, the merge is planned already, and linking again would close a loop.
        if (__cfqq == cfqq)
            return;
        new_cfqq = __cfqq;
    }

    process_refs = cfqq_process_refs(cfqq);
    new_process_refs = cfqq_process_refs(new_cfqq);
    if (process_refs == 0 || new_process_refs == 0)
        return;

    // The queue with fewer processes merges into the other.
    if (new_process_refs >= process_refs) {
        cfqq->new_cfqq = new_cfqq;
        // Taken in advance, one for each process of the merging queue. With 2 there and 3 here,
        // the target gains 2. A process uses one up in cfq_merge_cfqqs when it switches over, or
        // returns it in cfq_put_cooperator when it leaves.
        new_cfqq->ref += process_refs;
    } else {
        new_cfqq->new_cfqq = cfqq;
        cfqq->ref += new_process_refs;
    }
}

static enum wl_type_t cfq_choose_wl_type(struct cfq_data *cfqd, struct cfq_group *cfqg,
                                  enum wl_class_t wl_class)
{
    (void)cfqd;
    struct cfq_queue *queue;
    bool key_valid = false;
    unsigned long lowest_key = 0;
    enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;

    for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
        queue = cfq_rb_first(st_for(cfqg, wl_class, (enum wl_type_t)i));
        // Compares the first queue of each type tree and takes the type whose turn is earliest. On
        // equal keys the lower type stays, because the test is strict.
        if (queue && (!key_valid || time_before(queue->rb_key, lowest_key))) {
            lowest_key = queue->rb_key;
            cur_best = (enum wl_type_t)i;
            key_valid = true;
        }
    }
    return cur_best;
}

static void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    unsigned int slice;
    unsigned int count;
    struct cfq_rb_root *st;
    unsigned int group_slice;
    enum wl_class_t original_class = cfqd->serving_wl_class;

    // RT queues come strictly before best effort, and the idle class is served when neither is
    // busy. Then it gets 1 jiffy, so that the choice is made again soon.
    if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqd, cfqg))
        cfqd->serving_wl_class = RT_WORKLOAD;
    else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqd, cfqg))
        cfqd->serving_wl_class = BE_WORKLOAD;
    else {
        cfqd->serving_wl_class = IDLE_WORKLOAD;
        cfqd->workload_expires = jiffies + 1;
        return;
    }

    // After a change of class the stored type and time belong to the old class, so they are not
    // looked at.
    if (original_class != cfqd->serving_wl_class)
        goto new_workload;

    // The same class: keep the workload type while its slice lasts and
    // its tree has queues.
    st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
    count = st->count;
    if (count && !time_after(jiffies, cfqd->workload_expires))
        return;

new_workload:
    cfqd->serving_wl_type = cfq_choose_wl_type(cfqd, cfqg, cfqd->serving_wl_class);
    st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
    count = st->count;

    group_slice = cfq_group_slice(cfqd, cfqg);
    // The group's time is split by the number of queues. With a group slice of 300 and 2 of 4 busy
    // queues in the chosen tree, the workload gets 150. The divisor is not 0, as the class was
    // chosen for having busy queues. Using the average when it is larger keeps a brief dip in the
    // count from stretching the slice.
    slice = cfq_scale(group_slice, count,
                      max_t(unsigned int, cfqg->busy_queues_avg[cfqd->serving_wl_class],
                            cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqd, cfqg)));

    if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
        // Async gets less than its count would give: bounded by the share
        // of async queues, scaled by the async/sync slice ratio.
        unsigned int tmp = min(slice, cfq_scale(cfqd->cfq_target_latency,
                                                (unsigned int)cfqg_busy_async_queues(cfqd, cfqg),
                                                cfqd->busy_queues));
        // Async base 40 against sync base 100 cuts 150 jiffies to 60.
        slice = cfq_scale(tmp, cfqd->cfq_slice[0], cfqd->cfq_slice[1]);
    } else {
        // A sync workload gets at least twice the idle time, so that one idle wait does not use up
        // its whole turn.
        slice = max(slice, 2 * cfqd->cfq_slice_idle);
    }

    slice = max_t(unsigned int, slice, 2);
    cfq_log(cfqd, "cfq workload slice:%d", slice);
    cfqd->workload_expires = jiffies + slice;
}

static struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;
    if (RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    struct cfq_group *cfqg = cfq_rb_first_group(st);
    // Virtual time advances whenever the next group is looked up. Groups inserted into an empty
    // tree start from this value.
    update_min_vdisktime(st);
    return cfqg;
}

static void cfq_choose_cfqg(struct cfq_data *cfqd)
{
    // The group tree must not be empty, since the result is used unchecked. cfq_select_queue sees
    // to it: without an active queue some queue is busy, and otherwise a request is still queued,
    // whose queue stays on the trees when the active one expires.
    struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);

    cfqd->serving_group = cfqg;
    if (cfqg->saved_wl_slice) {
        cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
        cfqd->serving_wl_type = cfqg->saved_wl_type;
        cfqd->serving_wl_class = cfqg->saved_wl_class;
    } else {
        // A time already past makes choose_wl_class_and_type pick a new type instead of continuing
        // the one of the group served before.
        cfqd->workload_expires = jiffies - 1;
    }
    choose_wl_class_and_type(cfqd, cfqg);
}

static struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
    // Decides between keeping the active queue, waiting and moving on. The value returned is the
    // queue to dispatch from. Null with the active queue left in place means idling: nothing is
    // sent, although other queues may have requests.
    struct cfq_queue *cfqq, *new_cfqq = nullptr;

    cfqq = cfqd->active_queue;
    if (!cfqq)
        goto new_queue;
    if (!cfqd->rq_queued)
        return nullptr;

    // A queue waiting for its group that got a request goes back on the
    // tree, so its group is charged and requeued while busy.
    if (cfq_cfqq_wait_busy(cfqq) && !RB_EMPTY_ROOT(&cfqq->sort_list))
        goto expire;

    // must_dispatch lets a queue send the request it was idling for even if its slice has run out
    // meanwhile.
    if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq)) {
        // The only queue of its group, waiting for its requests in the
        // driver: stay, so the group keeps its slice.
        if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
            cfq_should_idle(cfqd, cfqq)) {
            cfqq = nullptr;
            goto keep_queue;
        }
        goto expire;
    }

    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        goto keep_queue;

    new_cfqq = cfq_close_cooperator(cfqd, cfqq);
    // The active queue has no requests and another one has work close to the head. The merge is
    // set up once, then the partner takes over at once while the head is still near.
    if (new_cfqq) {
        if (!cfqq->new_cfqq)
            cfq_setup_merge(cfqq, new_cfqq);
        goto expire;
    }

    // The idle timer is running, so the wait goes on until a request comes or the timer fires.
    if (timer_pending(&cfqd->idle_slice_timer)) {
        cfqq = nullptr;
        goto keep_queue;
    }

    // A seeky queue with more of its slice left than used loses its idle
    // window: idling for it does not pay.
    if (CFQQ_SEEKY(cfqq) && cfq_cfqq_idle_window(cfqq) &&
        (cfq_cfqq_slice_new(cfqq) ||
         (cfqq->slice_end - jiffies > jiffies - cfqq->slice_start))) {
        cfq_clear_cfqq_deep(cfqq);
        cfq_clear_cfqq_idle_window(cfqq);
    }

    // Requests are in the driver; their completion can arm the idle timer, so the queue is not
    // given up before.
    if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
        cfqq = nullptr;
        goto keep_queue;
    }

    // The same for the group: its last busy queue waits for requests of the group still in the
    // driver, unless the group is known to take longer than group_idle.
    if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
        !cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true)) {
        cfqq = nullptr;
        goto keep_queue;
    }

expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    // A cooperator belongs to the group being served, so choosing group and workload is skipped
    // and it becomes active directly.
    if (!new_cfqq)
        cfq_choose_cfqg(cfqd);
    cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
    return cfqq;
}

static int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
    int dispatched = 0;
    // Dispatches without limits or idling. cfq_dispatch_insert moves next_rq on in each round, and
    // null ends the loop. The expiry then takes the empty queue off the trees, so that the
    // caller's loop gets on to the next one.
    while (cfqq->next_rq) {
        cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
        dispatched++;
    }
    BUG_ON(!list_empty(&cfqq->fifo));
    __cfq_slice_expired(cfqq->cfqd, cfqq, false);
    return dispatched;
}

static int cfq_forced_dispatch(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq;
    int dispatched = 0;

    // The active queue may be empty and idling; expiring it first takes it off the trees or puts
    // it back among the queues to drain.
    cfq_slice_expired(cfqd, false);
    while ((cfqq = cfq_get_next_queue_forced(cfqd))) {
        __cfq_set_active_queue(cfqd, cfqq);
        dispatched += __cfq_forced_dispatch_cfqq(cfqq);
    }
    BUG_ON(cfqd->busy_queues);
    cfq_log(cfqd, "cfq forced_dispatch=%d", dispatched);
    return dispatched;
}

// Whether the idle time of each request in flight reaches past the slice:
// "slice_idle" has no upper bound, so that time is counted in 64 bits
// against what is left, never added to jiffies where it would wrap.
static inline bool cfq_slice_used_soon(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfq_cfqq_slice_new(cfqq))
        return true;
    long left = (long)(cfqq->slice_end - jiffies);
    if (left < 0)
        return true;
    // An idle time of 8 with 3 requests in flight makes 24 jiffies, too much for a slice with 20
    // left.
    return (u64)cfqd->cfq_slice_idle * (unsigned int)cfqq->dispatched > (u64)left;
}

static bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned int max_dispatch;

    // Async requests in flight drain before a queue that idles goes on.
    if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[0])
        return false;
    // The reverse case: an async queue sends nothing while sync requests are in flight.
    if (cfqd->rq_in_flight[1] && !cfq_cfqq_sync(cfqq))
        return false;

    // First limit: half the quantum, at least 1. Idle-class queues may have a single request in
    // flight.
    max_dispatch = max_t(unsigned int, cfqd->cfq_quantum / 2, 1);
    if (cfq_class_idle(cfqq))
        max_dispatch = 1;

    if (cfqq->dispatched >= (int)max_dispatch) {
        bool promote_sync = false;
        if (cfq_class_idle(cfqq))
            return false;
        // The one busy sync queue has no sync competitor, so the test for a nearly used slice is
        // not applied to it.
        if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
            promote_sync = true;
        if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
            return false;
        if (cfqd->busy_queues == 1 || promote_sync)
            max_dispatch = -1;
        else
            max_dispatch = cfqd->cfq_quantum;
    }

    // Async dispatch ramps up by one request per sync slice since a sync
    // request last completed late.
    if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
        // Counted in whole sync slices: with a slice of 100, a late sync completion 350 jiffies
        // ago allows a depth of 3. In the first 100 the depth is 0, raised to 1 if the queue has
        // nothing in flight, so async writes still trickle through.
        unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
        unsigned int depth = last_sync / cfqd->cfq_slice[1];
        if (!depth && !cfqq->dispatched)
            depth = 1;
        if (depth < max_dispatch)
            max_dispatch = depth;
    }

    return cfqq->dispatched < (int)max_dispatch;
}

static bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
    if (!cfq_may_dispatch(cfqd, cfqq))
        return false;

    // A request past its deadline goes before the sector order. next_rq is non-null as sort_list
    // is not empty.
    struct request *rq = cfq_check_fifo(cfqq);
    if (!rq)
        rq = cfqq->next_rq;

    cfq_dispatch_insert(cfqd->queue, rq);

    if (!cfqd->active_cic) {
        struct cfq_io_cq *cic = RQ_CIC(rq);
        // The io context must outlive the slice, because the idle decisions read its think time
        // after this request may be gone.
        atomic_long_inc(&cic->icq.ioc->refcount);
        cfqd->active_cic = cic;
    }
    return true;
}

// ---- Queue life ---------------------------------------------------------------

static void cfq_put_queue(struct cfq_queue *cfqq)
{
    struct cfq_data *cfqd = cfqq->cfqd;

    BUG_ON(cfqq->ref <= 0);
    cfqq->ref--;
    // Not the last reference: nothing else happens. With the last one gone there can be no queued
    // or allocated requests, which the checks below confirm.
    if (cfqq->ref)
        return;

    cfq_log_cfqq(cfqd, cfqq, "put_queue");
    BUG_ON(rb_first(&cfqq->sort_list));
    BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
    // Kept aside, because the queue is freed before the group's reference is dropped.
    struct cfq_group *cfqg = cfqq->cfqg;

    if (unlikely(cfqd->active_queue == cfqq)) {
        // The active queue is taken out before the memory goes, and another run is scheduled since
        // the disk has lost its queue.
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    BUG_ON(cfq_cfqq_on_rr(cfqq));
    kmem_cache_free(cfq_pool, cfqq);
    cfqg_put(cfqg);
}

static void cfq_put_cooperator(struct cfq_queue *cfqq)
{
    struct cfq_queue *__cfqq, *next;

    // Drop the references held on the merge chain; a chain that comes
    // back to this queue would never end.
    __cfqq = cfqq->new_cfqq;
    while (__cfqq) {
        if (__cfqq == cfqq) {
            WARN(1, "cfqq->new_cfqq loop detected\n");
            break;
        }
        // Read before the put, which may free the queue it is read from.
        next = __cfqq->new_cfqq;
        cfq_put_queue(__cfqq);
        __cfqq = next;
    }
}

static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (unlikely(cfqq == cfqd->active_queue)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    // The reservations made for this process further down the merge chain go first: the chain
    // starts in cfqq, which the put after it may free.
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
}

static void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    struct task_struct *tsk = current;
    int ioprio_class;

    // Works on demand: the flag is set at creation and by check_ioprio_changed, so the usual call
    // returns here. The task values are those of current, so this is to run in the context of the
    // process that issues the request.
    if (!cfq_cfqq_prio_changed(cfqq))
        return;

    ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
    switch (ioprio_class) {
    default:
        printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
        [[fallthrough]];
    case IOPRIO_CLASS_NONE:
        // Taken from the task: its nice level and scheduling class.
        cfqq->ioprio = (unsigned short)task_nice_ioprio(task_nice(tsk));
        if (tsk->policy == SCHED_IDLE)
            cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR)
            cfqq->ioprio_class = IOPRIO_CLASS_RT;
        else
            cfqq->ioprio_class = IOPRIO_CLASS_BE;
        break;
    case IOPRIO_CLASS_RT:
        cfqq->ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
        cfqq->ioprio_class = IOPRIO_CLASS_RT;
        break;
    case IOPRIO_CLASS_BE:
        cfqq->ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
        cfqq->ioprio_class = IOPRIO_CLASS_BE;
        break;
    case IOPRIO_CLASS_IDLE:
        cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        cfqq->ioprio = 7;
        // Without the window cfq_update_idle_window will not bring it back either, since it skips
        // idle-class queues.
        cfq_clear_cfqq_idle_window(cfqq);
        break;
    }

    // Picks the priority tree. Other code compares positions within one level only, through the
    // trees this indexes.
    cfqq->org_ioprio = cfqq->ioprio;
    cfq_clear_cfqq_prio_changed(cfqq);
}

static void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, pid_t pid, bool is_sync)
{
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    INIT_LIST_HEAD(&cfqq->fifo);

    // Starts without a reference; whoever links the queue takes one. The memory is expected to be
    // zeroed, as fields not set here are relied on to be 0.
    cfqq->ref = 0;
    cfqq->cfqd = cfqd;
    cfq_mark_cfqq_prio_changed(cfqq);

    if (is_sync) {
        // A sync queue begins with an idle window and has to lose it by its behaviour. The sync
        // flag must be set before cfq_link_cfqq_cfqg looks at it.
        if (!cfq_class_idle(cfqq))
            cfq_mark_cfqq_idle_window(cfqq);
        cfq_mark_cfqq_sync(cfqq);
    }
    cfqq->pid = pid;
}

// RCU and the queue lock held; null when the group cannot be had.
static struct cfq_group *cfq_lookup_create_cfqg(struct cfq_data *cfqd, struct blkcg *blkcg)
{
    if (blkcg == &blkcg_root)
        return cfqd->root_group;
    struct blkcg_gq *blkg = blkg_lookup_create(blkcg, cfqd->queue);
    if (IS_ERR(blkg))
        return nullptr;
    // The group is returned without a reference. It is good under the locks the caller holds,
    // until cfq_link_cfqq_cfqg takes one.
    return blkg_to_cfqg(blkg);
}

static struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool is_sync,
                                       struct cfq_io_cq *cic, struct bio *bio, gfp_t gfp_mask)
{
    struct cfq_queue *cfqq, *new_cfqq = nullptr;
    struct cfq_group *cfqg;

retry:
    rcu_read_lock();
    cfqg = cfq_lookup_create_cfqg(cfqd, bio_blkcg(bio));
    // Async queues join the root group and need no group of their own.
    if (!cfqg && !is_sync)
        cfqg = cfqd->root_group;
    // No group for a sync request: the embedded queue takes it, so the I/O goes on without the
    // right accounting instead of failing.
    if (!cfqg) {
        cfqq = &cfqd->oom_cfqq;
        goto out;
    }
    cfqq = cic_to_cfqq(cic, is_sync);

    // Always a new queue when the link holds none or the OOM queue.
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        cfqq = nullptr;
        if (new_cfqq) {
            cfqq = new_cfqq;
            new_cfqq = nullptr;
        } else if (gfp_mask & __GFP_WAIT) {
            // The allocation may sleep, so both the RCU section and the queue lock are left. The
            // group found before may be gone afterwards and the link may have been filled, hence
            // the jump back to look up both again with the new queue in hand.
            rcu_read_unlock();
            spin_unlock_irq(cfqd->queue->queue_lock);
            cfq_detail::alloc_unlocked_pause.reached(cfqd->queue);
            new_cfqq = (struct cfq_queue *)kmem_cache_alloc_node(
                cfq_pool, gfp_mask | __GFP_ZERO, cfqd->queue->node);
            spin_lock_irq(cfqd->queue->queue_lock);
            if (new_cfqq)
                goto retry;
            else
                return &cfqd->oom_cfqq;
        } else {
            cfqq = (struct cfq_queue *)kmem_cache_alloc_node(
                cfq_pool, gfp_mask | __GFP_ZERO, cfqd->queue->node);
        }

        if (cfqq) {
            // In this order: the initialisation sets the sync flag and marks the priority as
            // changed, the second call acts on that mark, and the link to the group reads the sync
            // flag.
            cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
            cfq_init_prio_data(cfqq, cic);
            cfq_link_cfqq_cfqg(cfqq, cfqg);
            cfq_log_cfqq(cfqd, cfqq, "alloced");
        } else {
            cfqq = &cfqd->oom_cfqq;
        }
    }
out:
    // Left over when the link was filled, or the group lost, while the lock was dropped.
    if (new_cfqq)
        kmem_cache_free(cfq_pool, new_cfqq);
    rcu_read_unlock();
    return cfqq;
}

static struct cfq_queue **cfq_async_queue_prio(struct cfq_data *cfqd, int ioprio_class, int ioprio)
{
    switch (ioprio_class) {
    case IOPRIO_CLASS_RT:
        return &cfqd->async_cfqq[0][ioprio];
    case IOPRIO_CLASS_NONE:
        // No class set: the level in the value means nothing, so the normal one is used and such
        // processes share a slot with best effort at that level.
        ioprio = IOPRIO_NORM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][ioprio];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    default:
        BUG();
    }
}

static struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic,
                                struct bio *bio, gfp_t gfp_mask)
{
    const int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
    const int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
    struct cfq_queue **async_cfqq = nullptr;
    struct cfq_queue *cfqq = nullptr;

    if (!is_sync) {
        // Async queues are shared by class and level, so an existing one serves any process with
        // that priority and no allocation is made.
        async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
        cfqq = *async_cfqq;
    }
    if (!cfqq)
        cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, bio, gfp_mask);

    // The shared async slot keeps its own reference.
    if (!is_sync && !(*async_cfqq)) {
        cfqq->ref++;
        *async_cfqq = cfqq;
    }
    // The caller's reference, normally handed over to the io context link.
    cfqq->ref++;
    return cfqq;
}

// "slice_idle" has no upper bound: a think time it lets grow past what 8
// fraction bits of an unsigned long hold is counted as the most they do,
// and the average is taken in 64 bits, so neither wraps to a short one.
static void __cfq_update_io_thinktime(struct cfq_ttime *ttime, unsigned long slice_idle)
{
    unsigned long elapsed = jiffies - ttime->last_end_request;
    // A process that slept for a minute counts as twice the idle time: enough to mark it as slow,
    // while a few quick requests can still bring the mean down.
    elapsed = min(elapsed, min(2UL * slice_idle, ULONG_MAX / 256));

    // Decaying averages with weight 7/8 for the past; 256 stands for one sample. Three think times
    // of 4 jiffies give samples 32, 60, 84 and totals 128, 240, 338, so the mean is (338 + 128) /
    // 84 = 5. samples is at least 32 after an update, so the division is valid.
    ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
    ttime->ttime_total = (unsigned long)((7 * (u64)ttime->ttime_total + 256 * (u64)elapsed) / 8);
    ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

static void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_queue *cfqq,
                             struct cfq_io_cq *cic)
{
    if (cfq_cfqq_sync(cfqq)) {
        __cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
        // The queue must be on a service tree, so this runs after the request was added.
        __cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
    }
    __cfq_update_io_thinktime(&cfqq->cfqg->ttime, cfqd->cfq_group_idle);
}

static void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    sector_t sdist = 0;
    sector_t n_sec = blk_rq_sectors(rq);
    // 0 means that no request was seen yet, so the first one has distance 0.
    if (cfqq->last_request_pos) {
        if (cfqq->last_request_pos < blk_rq_pos(rq))
            sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
        else
            sdist = cfqq->last_request_pos - blk_rq_pos(rq);
    }

    // One bit per request, newest lowest; after 32 requests a bit has dropped out.
    cfqq->seek_history <<= 1;
    if (blk_queue_nonrot(cfqd->queue))
        cfqq->seek_history |= (n_sec < cfqq_secsect_free_thr);
    else
        cfqq->seek_history |= (sdist > cfqq_seek_thr);
}

static void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq,
                            struct cfq_io_cq *cic)
{
    int old_idle, enable_idle;

    if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
        return;

    enable_idle = old_idle = cfq_cfqq_idle_window(cfqq);

    // Four or more queued requests show a process that issues work in parallel. Such a deep queue
    // keeps its window in spite of seeks, until an idle wait for it runs out.
    if (cfqq->queued[0] + cfqq->queued[1] >= 4)
        cfq_mark_cfqq_deep(cfqq);

    if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
        enable_idle = 0;
    else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
             (!cfq_cfqq_deep(cfqq) && CFQQ_SEEKY(cfqq)))
        enable_idle = 0;
    else if (sample_valid(cic->ttime.ttime_samples)) {
        if (cic->ttime.ttime_mean > cfqd->cfq_slice_idle)
            enable_idle = 0;
        else
            enable_idle = 1;
    }

    // Changing the window changes the queue's type, but not its tree; it moves when it is next
    // placed.
    if (old_idle != enable_idle) {
        cfq_log_cfqq(cfqd, cfqq, "idle=%d", enable_idle);
        if (enable_idle)
            cfq_mark_cfqq_idle_window(cfqq);
        else
            cfq_clear_cfqq_idle_window(cfqq);
    }
}

// Whether a request for new_cfqq should take the disk from the active queue.
static bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq)
{
    struct cfq_queue *cfqq = cfqd->active_queue;

    if (!cfqq)
        return false;
    if (cfq_class_idle(new_cfqq))
        return false;
    if (cfq_class_idle(cfqq))
        return true;
    // The tests are ordered by rank and the first that applies decides. An RT queue is not
    // interrupted for a lower class, not even by a sync request that would win against async
    // below.
    if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
        return false;
    if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
        return true;
    // Beyond this point the queues share a group. Across groups the weights decide, so preemption
    // for the reasons below would undermine the shares.
    if (new_cfqq->cfqg != cfqq->cfqg)
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    // Both are in the no-idle tree and nobody else is: the active queue is empty and the idling
    // was for the tree as a whole, which now has a request.
    if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
        new_cfqq->service_tree->count == 2 && RB_EMPTY_ROOT(&cfqq->sort_list))
        return true;
    if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
        return true;
    if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
        return true;
    // The active queue is empty and would not be waited for, so nothing is lost.
    if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
        return true;
    if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
        return false;
    // The disk is idling for another process. A request close to the head costs little seeking, so
    // it may go in between.
    if (cfq_rq_close(cfqd, rq))
        return true;
    return false;
}

static void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Read first, because the expiry clears active_queue. Expiring as timed out leaves the
    // interrupted queue its remaining time as residue.
    enum wl_type_t old_type = cfqq_type(cfqd->active_queue);

    cfq_log_cfqq(cfqd, cfqq, "preempt");
    cfq_slice_expired(cfqd, true);

    if (old_type != cfqq_type(cfqq))
        cfqq->cfqg->saved_wl_slice = 0;

    BUG_ON(!cfq_cfqq_on_rr(cfqq));
    cfq_service_tree_add(cfqd, cfqq, true);

    cfqq->slice_end = 0;
    // The slice of the new queue is still to be set at its first completion.
    cfq_mark_cfqq_slice_new(cfqq);
}

static void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    struct cfq_io_cq *cic = RQ_CIC(rq);

    // Called with the request already on the trees. The seek statistics need the previous
    // last_request_pos, and the idle window needs the updated think and seek figures, so the
    // position is stored last.
    cfqd->rq_queued++;
    if (rq->cmd_flags & REQ_PRIO)
        cfqq->prio_pending++;

    cfq_update_io_thinktime(cfqd, cfqq, cic);
    cfq_update_io_seektime(cfqd, cfqq, rq);
    cfq_update_idle_window(cfqd, cfqq, cic);

    cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

    if (cfqq == cfqd->active_queue) {
        // The request the queue was idling for: a big one or other busy
        // queues run the queue at once; a small one waits for the timer.
        if (cfq_cfqq_wait_request(cfqq)) {
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                // Ends the idle wait; with the flag left set, later requests would be treated as
                // the awaited one.
                cfq_clear_cfqq_wait_request(cfqq);
                __blk_run_queue(cfqd->queue);
            } else {
                cfq_mark_cfqq_must_dispatch(cfqq);
            }
        }
    } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
        cfq_preempt_queue(cfqd, cfqq);
        __blk_run_queue(cfqd->queue);
    }
}

static void cfq_update_hw_tag(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;

    // Called at completion before rq_in_driver is lowered, so the finishing request still counts
    // towards the depth.
    if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
        cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
    // A positive result is final. 0 is not: the largest depth may still grow, so the decision is
    // repeated on later samples.
    if (cfqd->hw_tag == 1)
        return;
    if (cfqd->rq_queued <= cfq_hw_queue_min && cfqd->rq_in_driver <= cfq_hw_queue_min)
        return;

    // An idling queue that keeps few requests in flight says nothing
    // about the device's depth.
    if (cfqq && cfq_cfqq_idle_window(cfqq) &&
        cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < cfq_hw_queue_min &&
        cfqd->rq_in_driver < cfq_hw_queue_min)
        return;

    // The first 50 samples that get this far are just counted; from the 51st on the largest depth
    // seen decides.
    if (cfqd->hw_tag_samples++ < cfq_hw_queue_samples)
        return;

    if (cfqd->hw_tag_est_depth >= cfq_hw_queue_min)
        cfqd->hw_tag = 1;
    else
        cfqd->hw_tag = 0;
}

// Tells whether the last busy queue of a group should be kept a little longer. If it expired
// empty, the group would leave the tree and come back behind the others, losing its share although
// its next request may be near. It applies when the slice is used up or too short for the usual
// think time, down to 1 jiffy left.
static bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    struct cfq_io_cq *cic = cfqd->active_cic;

    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        return false;
    if (cfqq->cfqg->nr_cfqq > 1)
        return false;
    if (cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true))
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    if (cic && sample_valid(cic->ttime.ttime_samples) &&
        (cfqq->slice_end - jiffies < cic->ttime.ttime_mean))
        return true;
    if (cfqq->slice_end - jiffies == 1)
        return true;
    return false;
}

} // extern "C"

// ---- The elevator operations ----------------------------------------------------

extern "C" {

static struct request *cfq_find_rq_fmerge(struct cfq_data *cfqd, struct bio *bio)
{
    struct task_struct *tsk = current;
    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, tsk->io_context);
    if (!cic)
        return nullptr;
    struct cfq_queue *cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
    if (cfqq)
        return elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
    return nullptr;
}

static int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct request *__rq = cfq_find_rq_fmerge(cfqd, bio);
    if (__rq && elv_rq_merge_ok(__rq, bio)) {
        *req = __rq;
        return ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(struct request_queue *q, struct request *req, int type)
{
    (void)q;
    // A back merge leaves the start sector, and so the tree position, unchanged.
    if (type == ELEVATOR_FRONT_MERGE)
        cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_bio_merged(struct request_queue *q, struct request *req, struct bio *bio)
{
    (void)q;
    cfqg_stats_update_io_merged(RQ_CFQG(req), (int)bio->bi_rw);
}

static void cfq_merged_requests(struct request_queue *q, struct request *rq,
                                struct request *next)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

    // The merged request keeps the earlier deadline and its fifo place.
    if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
        time_before(rq_fifo_time(next), rq_fifo_time(rq)) && cfqq == RQ_CFQQ(next)) {
        // rq takes the place of next in the fifo, which keeps the list ordered by deadline. Done
        // only within one queue, as each has its own fifo.
        list_move(&rq->queuelist, &next->queuelist);
        rq_set_fifo_time(rq, rq_fifo_time(next));
    }

    if (cfqq->next_rq == next)
        cfqq->next_rq = rq;
    cfq_remove_request(next);
    cfqg_stats_update_io_merged(RQ_CFQG(rq), (int)next->cmd_flags);

    cfqq = RQ_CFQQ(next);
    // next's queue may be empty now: off the trees unless it is active.
    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq != cfqd->active_queue)
        cfq_del_cfqq_rr(cfqd, cfqq);
}

static int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

    // A sync bio never goes into an async request.
    if (cfq_bio_sync(bio) && !rq_is_sync(rq))
        return false;

    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
    if (!cic)
        return false;
    struct cfq_queue *cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
    // A bio may join a request only if the process would have put it into the same queue;
    // otherwise its I/O would be charged to another queue's slice.
    return cfqq == RQ_CFQQ(rq);
}

static int cfq_dispatch_requests(struct request_queue *q, int force)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq;

    // Returns the number of requests moved to the dispatch list: 0 for none, which includes
    // idling, 1 in normal operation, or the whole backlog when forced.
    if (!cfqd->busy_queues)
        return 0;
    if (unlikely(force))
        return cfq_forced_dispatch(cfqd);

    cfqq = cfq_select_queue(cfqd);
    if (!cfqq)
        return 0;

    if (!cfq_dispatch_request(cfqd, cfqq))
        return 0;

    cfqq->slice_dispatch++;
    // The awaited request has gone out, so a used slice may end the turn again.
    cfq_clear_cfqq_must_dispatch(cfqq);

    // An async queue that used its share of requests, or an idle-class
    // queue, yields at once when others wait.
    if (cfqd->busy_queues > 1 &&
        ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= cfq_prio_to_maxrq(cfqd, cfqq)) ||
         cfq_class_idle(cfqq))) {
        cfqq->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }

    cfq_log_cfqq(cfqd, cfqq, "dispatched a request");
    return 1;
}

static void cfq_insert_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    cfq_log_cfqq(cfqd, cfqq, "insert_request");
    // First the priority, as class and type choose the trees the queue is put on below. The
    // thinking-time update in cfq_rq_enqueued in turn needs the queue on its tree.
    cfq_init_prio_data(cfqq, RQ_CIC(rq));

    rq_set_fifo_time(rq, jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)]);
    list_add_tail(&rq->queuelist, &cfqq->fifo);
    cfq_add_rq_rb(rq);
    cfqg_stats_update_io_add(RQ_CFQG(rq), (int)rq->cmd_flags);
    cfq_rq_enqueued(cfqd, cfqq, rq);
}

static void cfq_activate_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    cfqd->rq_in_driver++;
    cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "activate rq, drv=%d", cfqd->rq_in_driver);
    // The head is assumed to be at the end of the request just handed to the driver, before it is
    // completed.
    cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    WARN_ON(!cfqd->rq_in_driver);
    cfqd->rq_in_driver--;
    cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "deactivate rq, drv=%d", cfqd->rq_in_driver);
}

static void cfq_completed_request(struct request_queue *q, struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;
    const int sync = rq_is_sync(rq);
    unsigned long now = jiffies;

    cfq_log_cfqq(cfqd, cfqq, "complete rqnoidle %d", !!(rq->cmd_flags & REQ_NOIDLE));

    // Before the counter goes down, see there.
    cfq_update_hw_tag(cfqd);

    WARN_ON(!cfqd->rq_in_driver);
    WARN_ON(!cfqq->dispatched);
    cfqd->rq_in_driver--;
    cfqq->dispatched--;
    cfqq->cfqg->dispatched--;
    cfqg_stats_update_completion(cfqq->cfqg, rq->start_time_ns, rq->io_start_time_ns,
                                 (int)rq->cmd_flags);

    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

    if (sync) {
        struct cfq_rb_root *st;
        // Think times are measured from here: for the process, for the service tree and, below,
        // for the group. cfq_update_io_thinktime reads them when the next request comes.
        RQ_CIC(rq)->ttime.last_end_request = now;
        // A queue off the round robin has no tree recorded, so the tree it would go to is used.
        if (cfq_cfqq_on_rr(cfqq))
            st = cfqq->service_tree;
        else
            st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
        st->ttime.last_end_request = now;
        // The request took longer than the sync deadline, a sign that async writes are in the way.
        // The depth allowed to them starts again from the bottom.
        if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
            cfqd->last_delayed_sync = now;
    }
    cfqq->cfqg->ttime.last_end_request = now;

    // The active queue: its slice starts at its first completion.
    if (cfqd->active_queue == cfqq) {
        const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);

        if (cfq_cfqq_slice_new(cfqq)) {
            // This must precede the tests below, which compare with slice_end.
            cfq_set_prio_slice(cfqd, cfqq);
            cfq_clear_cfqq_slice_new(cfqq);
        }

        // The last queue of its group waits for the group's next request.
        if (cfq_should_wait_busy(cfqd, cfqq)) {
            unsigned long extend_sl = cfqd->cfq_slice_idle;
            if (!cfqd->cfq_slice_idle)
                extend_sl = cfqd->cfq_group_idle;
            // Stretches the slice by the idle time, or by group_idle when slice_idle is 0. The
            // mark makes cfq_select_queue expire the queue as soon as it has a request, so the
            // group is charged while busy and keeps its place.
            cfqq->slice_end = jiffies + extend_sl;
            cfq_mark_cfqq_wait_busy(cfqq);
            cfq_log_cfqq(cfqd, cfqq, "will busy wait");
        }

        if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
            cfq_slice_expired(cfqd, true);
        else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
            cfq_arm_slice_timer(cfqd);
    }

    if (!cfqd->rq_in_driver)
        cfq_schedule_dispatch(cfqd);
}

static void cfq_init_icq(struct io_cq *icq)
{
    struct cfq_io_cq *cic = icq_to_cic(icq);
    cic->ttime.last_end_request = jiffies;
}

static void cfq_exit_icq(struct io_cq *icq)
{
    struct cfq_io_cq *cic = icq_to_cic(icq);
    struct cfq_data *cfqd = cic_to_cfqd(cic);

    if (cic->cfqq[0]) {
        cfq_exit_cfqq(cfqd, cic->cfqq[0]);
        // Cleared because the put has given up the link's reference.
        cic->cfqq[0] = nullptr;
    }
    if (cic->cfqq[1]) {
        cfq_exit_cfqq(cfqd, cic->cfqq[1]);
        cic->cfqq[1] = nullptr;
    }
}

static int cfq_may_queue(struct request_queue *q, int rw)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
    if (!cic)
        return ELV_MQUEUE_MAY;

    struct cfq_queue *cfqq = cic_to_cfqq(cic, rw_is_sync((unsigned long long)rw));
    if (cfqq) {
        cfq_init_prio_data(cfqq, cic);
        // A queue idling for this very request may pass the limit once.
        if (cfq_cfqq_wait_request(cfqq) && !cfq_cfqq_must_alloc_slice(cfqq)) {
            cfq_mark_cfqq_must_alloc_slice(cfqq);
            return ELV_MQUEUE_MUST;
        }
    }
    return ELV_MQUEUE_MAY;
}

static void cfq_put_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    if (cfqq) {
        const int rw = rq_data_dir(rq);
        BUG_ON(!cfqq->allocated[rw]);
        cfqq->allocated[rw]--;

        // The request's own references, on the group and then on the queue. The queue put comes
        // last since it may free the queue.
        cfqg_put(RQ_CFQG(rq));
        rq->elv.priv[0] = nullptr;
        rq->elv.priv[1] = nullptr;
        cfq_put_queue(cfqq);
    }
}

} // extern "C"

extern "C" {

// A task moved to another blkio cgroup: its next sync request gets a queue
// in the new group. Queue lock held.
static void check_blkcg_changed(struct cfq_io_cq *cic, struct bio *bio)
{
    struct cfq_data *cfqd = cic_to_cfqd(cic);

    rcu_read_lock();
    // The id is copied inside the RCU section, and the cgroup is not touched after it.
    u64 id = bio_blkcg(bio)->id;
    rcu_read_unlock();

    if (unlikely(!cfqd) || likely(cic->blkcg_id == id))
        return;
    struct cfq_queue *sync_cfqq = cic_to_cfqq(cic, true);
    if (sync_cfqq) {
        cfq_log_cfqq(cfqd, sync_cfqq, "changed cgroup");
        // Unlinked before the put. cfq_set_request then finds no sync queue and gets one in the
        // new group; requests already queued stay with the old one. The async link is left, as
        // async queues belong to the root group.
        cic_set_cfqq(cic, nullptr, true);
        cfq_put_queue(sync_cfqq);
    }
    cic->blkcg_id = id;
}

static void check_ioprio_changed(struct cfq_io_cq *cic, struct bio *bio)
{
    int ioprio = cic->icq.ioc->ioprio;
    struct cfq_data *cfqd = cic_to_cfqd(cic);

    if (unlikely(!cfqd) || likely(cic->ioprio == ioprio))
        return;

    // The shared async queue of the new level takes the next requests.
    struct cfq_queue *cfqq = cic->cfqq[0];
    if (cfqq) {
        cic->ioprio = ioprio;   // the lookup below reads the new value
        // Unlinked for the lookup, which would hand back the link's own
        // queue of the old level to an empty slot of the new one.
        cic->cfqq[0] = nullptr;
        struct cfq_queue *new_cfqq = cfq_get_queue(cfqd, false, cic, bio, GFP_ATOMIC);
        if (new_cfqq) {
            cic->cfqq[0] = new_cfqq;
            cfq_put_queue(cfqq);
        } else {
            cic->cfqq[0] = cfqq;
        }
    }
    cfqq = cic->cfqq[1];
    if (cfqq)
        cfq_mark_cfqq_prio_changed(cfqq);
    cic->ioprio = ioprio;
}

static struct cfq_queue *cfq_merge_cfqqs(struct cfq_data *cfqd, struct cfq_io_cq *cic,
                                  struct cfq_queue *cfqq)
{
    cfq_log_cfqq(cfqd, cfqq, "merging with queue %p", cfqq->new_cfqq);
    // The reference for this link was reserved in cfq_setup_merge, so none is taken. The old queue
    // loses this process, and goes away with the last one.
    cic_set_cfqq(cic, cfqq->new_cfqq, true);
    cfq_mark_cfqq_coop(cfqq->new_cfqq);
    cfq_put_queue(cfqq);
    return cic_to_cfqq(cic, true);
}

// Gives a cooperating queue back to one process, or drops it from this
// link; null when the caller needs a fresh queue.
static struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
    // One process left: the queue is simply its own again. Otherwise this process leaves it, the
    // others keep it, and the caller starts over with an empty link.
    if (cfqq_process_refs(cfqq) == 1) {
        cfqq->pid = current->pid;
        cfq_clear_cfqq_coop(cfqq);
        cfq_clear_cfqq_split_coop(cfqq);
        return cfqq;
    }
    cic_set_cfqq(cic, nullptr, true);
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
    return nullptr;
}

} // extern "C"

extern "C" {

static int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio,
                           gfp_t gfp_mask)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = icq_to_cic(rq->elv.icq);
    const int rw = rq_data_dir(rq);
    const bool is_sync = rq_is_sync(rq);
    struct cfq_queue *cfqq;

    // May be called in a context that can sleep. The lock is dropped and retaken inside
    // cfq_get_queue when an allocation sleeps, so what was read before that call has to be checked
    // again.
    spin_lock_irq(q->queue_lock);

    // Both checks may replace or clear links, so they come before the link is read.
    check_ioprio_changed(cic, bio);
    check_blkcg_changed(cic, bio);
new_queue:
    cfqq = cic_to_cfqq(cic, is_sync);
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        struct cfq_queue *got = cfq_get_queue(cfqd, is_sync, cic, bio, gfp_mask);
        // A sleeping allocation drops the lock: a thread sharing this I/O
        // context may have linked a queue meanwhile, whose reference the
        // link already holds. That one is used; ours goes.
        if (cic_to_cfqq(cic, is_sync) != cfqq) {
            cfq_put_queue(got);
            goto new_queue;
        }
        cfqq = got;
        cic_set_cfqq(cic, cfqq, is_sync);
    } else {
        if (cfq_cfqq_coop(cfqq) && cfq_cfqq_split_coop(cfqq)) {
            cfq_log_cfqq(cfqd, cfqq, "breaking apart cfqq");
            cfqq = split_cfqq(cic, cfqq);
            if (!cfqq)
                goto new_queue;
        }
        // A queue set up to merge with a cooperator joins it now.
        if (cfqq->new_cfqq)
            cfqq = cfq_merge_cfqqs(cfqd, cic, cfqq);
    }

    // From here the request holds a reference on the queue and one on its group. The count in
    // allocated separates it from process references; cfq_put_request undoes the three.
    cfqq->allocated[rw]++;
    cfqq->ref++;
    cfqg_get(cfqq->cfqg);
    rq->elv.priv[0] = cfqq;
    rq->elv.priv[1] = cfqq->cfqg;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

} // extern "C"

extern "C++" int cfq_detail::queue_refs(const struct request *rq)
{
    // The request must have passed cfq_set_request, as its queue pointer is used unchecked.
    return RQ_CFQQ(rq)->ref;
}

extern "C" {

static void cfq_kick_queue(struct work_struct *work)
{
    struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
    struct request_queue *q = cfqd->queue;
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

static void cfq_idle_slice_timer(unsigned long data)
{
    struct cfq_data *cfqd = (struct cfq_data *)data;
    struct cfq_queue *cfqq;
    // Stays true when there is no active queue, where the expiry has nothing to do.
    bool timed_out = true;

    cfq_log(cfqd, "cfq idle timer fired");
    spin_lock(cfqd->queue->queue_lock);

    cfqq = cfqd->active_queue;
    if (cfqq) {
        timed_out = false;
        // A request came while the timer was armed: let it through.
        if (cfq_cfqq_must_dispatch(cfqq))
            goto out_kick;
        if (cfq_slice_used(cfqq))
            goto expire;
        if (!cfqd->busy_queues)
            goto out_cont;
        if (!RB_EMPTY_ROOT(&cfqq->sort_list))
            goto out_kick;
        // Nothing arrived while the disk waited, so the queue loses the exemption that a deep
        // queue has from the seek test.
        cfq_clear_cfqq_deep(cfqq);
    }
expire:
    cfq_slice_expired(cfqd, timed_out);
out_kick:
    // The dispatch is handed on, not run here; kblockd does it through cfq_kick_queue.
    cfq_schedule_dispatch(cfqd);
out_cont:
    spin_unlock(cfqd->queue->queue_lock);
}

static void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
    // Both calls wait for a running handler, and those take the queue lock, so this must not be
    // called with the lock held.
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_put_async_queues(struct cfq_data *cfqd)
{
    for (int i = 0; i < IOPRIO_BE_NR; i++) {
        if (cfqd->async_cfqq[0][i])
            cfq_put_queue(cfqd->async_cfqq[0][i]);
        if (cfqd->async_cfqq[1][i])
            cfq_put_queue(cfqd->async_cfqq[1][i]);
    }
    if (cfqd->async_idle_cfqq)
        cfq_put_queue(cfqd->async_idle_cfqq);
}

static void cfq_exit_queue(struct elevator_queue *e)
{
    struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
    struct request_queue *q = cfqd->queue;

    cfq_shutdown_timer_wq(cfqd);

    spin_lock_irq(q->queue_lock);
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, false);
    cfq_put_async_queues(cfqd);
    spin_unlock_irq(q->queue_lock);

    // Repeated, because a timer or work may have been started again between the first stop and the
    // locked part. Either would use cfqd after it is freed.
    cfq_shutdown_timer_wq(cfqd);
    blkcg_deactivate_policy(q, &blkcg_policy_cfq);
    kfree(cfqd);
}

static int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;

    struct cfq_data *cfqd = (struct cfq_data *)kzalloc_node(sizeof(*cfqd), GFP_KERNEL, q->node);
    if (!cfqd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    // Filled in before the elevator is made visible on the queue, since the callbacks reach cfqd
    // through this pointer.
    eq->elevator_data = cfqd;
    cfqd->queue = q;

    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);

    int ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
    if (ret) {
        // No instance is left behind for the caller to find.
        spin_lock_irq(q->queue_lock);
        q->elevator = nullptr;
        spin_unlock_irq(q->queue_lock);
        kfree(cfqd);
        kobject_put(&eq->kobj);
        return ret;
    }
    // Available only after the policy is active. What follows, including the OOM queue, needs the
    // group.
    cfqd->root_group = blkg_to_cfqg(q->root_blkg);

    cfqd->grp_service_tree = CFQ_RB_ROOT;
    cfqd->grp_service_tree.ttime.last_end_request = jiffies;
    cfq_init_cfqg_base(cfqd->root_group);
    cfqd->root_group->weight = cfq_weight_default;
    cfqd->root_group->leaf_weight = cfq_weight_default;

    for (int i = 0; i < cfq_prio_lists; i++)
        cfqd->prio_trees[i] = RB_ROOT;

    // The OOM queue: an async queue of the root group that is never freed.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    // Besides the references of its users it keeps this one, so its count does not reach 0 and
    // cfq_put_queue does not try to free it.
    cfqd->oom_cfqq.ref++;
    spin_lock_irq(q->queue_lock);
    cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, cfqd->root_group);
    // Gives back the reference just taken: the OOM queue is not released through cfq_put_queue, so
    // nothing else would return it.
    cfqg_put(cfqd->root_group);
    spin_unlock_irq(q->queue_lock);

    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

    cfqd->cfq_quantum = cfq_quantum_def;
    cfqd->cfq_fifo_expire[0] = cfq_fifo_expire_def[0];
    cfqd->cfq_fifo_expire[1] = cfq_fifo_expire_def[1];
    cfqd->cfq_back_max = cfq_back_max_def;
    cfqd->cfq_back_penalty = cfq_back_penalty_def;
    cfqd->cfq_slice[0] = cfq_slice_async;
    cfqd->cfq_slice[1] = cfq_slice_sync_def;
    cfqd->cfq_target_latency = cfq_target_latency_def;
    cfqd->cfq_slice_async_rq = cfq_slice_async_rq_def;
    cfqd->cfq_slice_idle = cfq_slice_idle;
    cfqd->cfq_group_idle = cfq_group_idle;
    cfqd->cfq_latency = 1;
    cfqd->hw_tag = -1;
    // Async dispatch starts with a depth of 10.
    cfqd->last_delayed_sync = jiffies - HZ;
    return 0;
}

} // extern "C"

// ---- Tunables ----------------------------------------------------------------------

extern "C" {

// One file of the "iosched" directory: a plain field, or one side of the
// two per-synchrony arrays.
enum class cfq_tunable_kind : u8 { plain, fifo_expire, slice };

// Describes where a value lives and how text becomes a value. min applies to the number as
// written, before any conversion to jiffies.
struct cfq_tunable {
    cfq_tunable_kind kind;
    unsigned int cfq_data::*field;      // plain only
    int sync;                           // the arrays' index
    unsigned int min;
    bool msecs;
    bool flag;                          // any non-zero value is stored as 1
};

static unsigned int *cfq_tunable_ptr(struct cfq_data *cfqd, const cfq_tunable &t)
{
    switch (t.kind) {
    case cfq_tunable_kind::fifo_expire:
        return &cfqd->cfq_fifo_expire[t.sync];
    case cfq_tunable_kind::slice:
        return &cfqd->cfq_slice[t.sync];
    case cfq_tunable_kind::plain:
        break;
    }
    // Reached for plain entries, whose field must be set. The array kinds return above and leave
    // it null.
    return &(cfqd->*t.field);
}

static ssize_t cfq_show(struct elevator_queue *e, char *page, const cfq_tunable &t)
{
    struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
    unsigned int v = *cfq_tunable_ptr(cfqd, t);
    if (t.msecs)
        v = jiffies_to_msecs(v);
    return sprintf(page, "%u\n", v);
}

// Text that is not a number reads as 0; the whole input counts as consumed.
static ssize_t cfq_store(struct elevator_queue *e, const char *page, size_t count, const cfq_tunable &t)
{
    struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
    unsigned int v = (unsigned int)simple_strtoul(page, nullptr, 10);
    // In this order: raise to the minimum, reduce a flag to 0 or 1, then convert. Writing 0 to
    // "quantum" stores 1, and writing 5 to "low_latency" stores 1.
    if (v < t.min)
        v = t.min;
    if (t.flag && v)
        v = 1;
    if (t.msecs)
        v = (unsigned int)elv_msecs_to_jiffies(v);
    *cfq_tunable_ptr(cfqd, t) = v;
    return (ssize_t)count;
}

using K = cfq_tunable_kind;
// A minimum of 1 guards values that are used as divisors or would stop dispatch at 0. The idle
// times, back_seek_max and low_latency accept 0, which turns the feature off.
constexpr cfq_tunable t_quantum = {K::plain, &cfq_data::cfq_quantum, 0, 1, false, false};
constexpr cfq_tunable t_fifo_expire_sync = {K::fifo_expire, nullptr, 1, 1, true, false};
constexpr cfq_tunable t_fifo_expire_async = {K::fifo_expire, nullptr, 0, 1, true, false};
constexpr cfq_tunable t_back_seek_max = {K::plain, &cfq_data::cfq_back_max, 0, 0, false, false};
constexpr cfq_tunable t_back_seek_penalty = {K::plain, &cfq_data::cfq_back_penalty, 0, 1, false,
                                             false};
constexpr cfq_tunable t_slice_sync = {K::slice, nullptr, 1, 1, true, false};
constexpr cfq_tunable t_slice_async = {K::slice, nullptr, 0, 1, true, false};
constexpr cfq_tunable t_slice_async_rq = {K::plain, &cfq_data::cfq_slice_async_rq, 0, 1, false,
                                          false};
constexpr cfq_tunable t_slice_idle = {K::plain, &cfq_data::cfq_slice_idle, 0, 0, true, false};
constexpr cfq_tunable t_group_idle = {K::plain, &cfq_data::cfq_group_idle, 0, 0, true, false};
constexpr cfq_tunable t_low_latency = {K::plain, &cfq_data::cfq_latency, 0, 0, false, true};
constexpr cfq_tunable t_target_latency = {K::plain, &cfq_data::cfq_target_latency, 0, 1, true,
                                          false};

} // extern "C"

// Builds the pair of sysfs callbacks for a name. It needs a constant t_name in scope, as the name
// is pasted onto the prefix.
#define CFQ_ATTR_FUNCS(name)                                                            \
    static ssize_t cfq_##name##_show(struct elevator_queue *e, char *page)              \
    {                                                                                   \
        return cfq_show(e, page, t_##name);                                             \
    }                                                                                   \
    static ssize_t cfq_##name##_store(struct elevator_queue *e, const char *page,       \
                                      size_t count)                                     \
    {                                                                                   \
        return cfq_store(e, page, count, t_##name);                                     \
    }

extern "C" {
CFQ_ATTR_FUNCS(quantum)
CFQ_ATTR_FUNCS(fifo_expire_sync)
CFQ_ATTR_FUNCS(fifo_expire_async)
CFQ_ATTR_FUNCS(back_seek_max)
CFQ_ATTR_FUNCS(back_seek_penalty)
CFQ_ATTR_FUNCS(slice_sync)
CFQ_ATTR_FUNCS(slice_async)
CFQ_ATTR_FUNCS(slice_async_rq)
CFQ_ATTR_FUNCS(slice_idle)
CFQ_ATTR_FUNCS(group_idle)
CFQ_ATTR_FUNCS(low_latency)
CFQ_ATTR_FUNCS(target_latency)
}

#define CFQ_ATTR(name) __ATTR(name, 0644, cfq_##name##_show, cfq_##name##_store)

// Declared first with C linkage, which the definition below then takes on.
extern "C" struct elv_fs_entry cfq_attrs[];
struct elv_fs_entry cfq_attrs[] = {
    CFQ_ATTR(quantum),
    CFQ_ATTR(fifo_expire_sync),
    CFQ_ATTR(fifo_expire_async),
    CFQ_ATTR(back_seek_max),
    CFQ_ATTR(back_seek_penalty),
    CFQ_ATTR(slice_sync),
    CFQ_ATTR(slice_async),
    CFQ_ATTR(slice_async_rq),
    CFQ_ATTR(slice_idle),
    CFQ_ATTR(group_idle),
    CFQ_ATTR(low_latency),
    CFQ_ATTR(target_latency),
    __ATTR_NULL,
};

extern "C" {

// ---- The blkio policy: group set-up, weight files and statistics --------------------

static void cfqg_stats_init(struct cfqg_stats *stats)
{
    // Used for stats and dead_stats alike, and to run before the first request is counted in the
    // group.
    blkg_rwstat_init(&stats->service_bytes);
    blkg_rwstat_init(&stats->serviced);
    blkg_rwstat_init(&stats->merged);
    blkg_rwstat_init(&stats->service_time);
    blkg_rwstat_init(&stats->wait_time);
    blkg_rwstat_init(&stats->queued);
    blkg_stat_init(&stats->sectors);
    blkg_stat_init(&stats->time);
}

// queued and sectors are not reset: they are not totals of past service.
static void cfqg_stats_reset(struct cfqg_stats *stats)
{
    blkg_rwstat_reset(&stats->service_bytes);
    blkg_rwstat_reset(&stats->serviced);
    blkg_rwstat_reset(&stats->merged);
    blkg_rwstat_reset(&stats->service_time);
    blkg_rwstat_reset(&stats->wait_time);
    blkg_stat_reset(&stats->time);
}

static void cfqg_stats_merge(struct cfqg_stats *to, struct cfqg_stats *from)
{
    // queued and sectors are not carried over, in line with the reset, which cfq_pd_offline calls
    // right after on the source.
    blkg_rwstat_merge(&to->service_bytes, &from->service_bytes);
    blkg_rwstat_merge(&to->serviced, &from->serviced);
    blkg_rwstat_merge(&to->merged, &from->merged);
    blkg_rwstat_merge(&to->service_time, &from->service_time);
    blkg_rwstat_merge(&to->wait_time, &from->wait_time);
    blkg_stat_merge(&to->time, &from->time);
}

static void cfq_pd_init(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);

    cfq_init_cfqg_base(cfqg);
    // Later changes of the cgroup's weights arrive through new_weight and new_leaf_weight, not
    // through this copy.
    cfqg->weight = blkg->blkcg->cfq_weight;
    cfqg->leaf_weight = blkg->blkcg->cfq_leaf_weight;
    cfqg_stats_init(&cfqg->stats);
    cfqg_stats_init(&cfqg->dead_stats);
}

// A removed group's totals live on in its parent's recursive files.
static void cfq_pd_offline(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);
    struct cfq_group *parent = cfqg_parent(cfqg);
    if (!parent)
        return;
    cfqg_stats_merge(&parent->dead_stats, &cfqg->stats);
    // The group's own dead_stats go up as well, so that totals of groups removed earlier survive
    // through several levels. The reset afterwards keeps them from being counted twice.
    cfqg_stats_merge(&parent->dead_stats, &cfqg->dead_stats);
    cfqg_stats_reset(&cfqg->stats);
    cfqg_stats_reset(&cfqg->dead_stats);
}

// The queue lock held: the counters' writers hold it.
static void cfq_pd_reset_stats(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);
    lockdep_assert_held(blkg->q->queue_lock);
    cfqg_stats_reset(&cfqg->stats);
    cfqg_stats_reset(&cfqg->dead_stats);
}

static u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct cfq_group *cfqg = pd_to_cfqg(pd);
    // A group without an override prints no line at all, so the file lists just the devices that
    // were set.
    if (!cfqg->dev_weight)
        return 0;
    return __blkg_prfill_u64(sf, pd, cfqg->dev_weight);
}

static u64 cfqg_prfill_leaf_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct cfq_group *cfqg = pd_to_cfqg(pd);
    if (!cfqg->dev_leaf_weight)
        return 0;
    return __blkg_prfill_u64(sf, pd, cfqg->dev_leaf_weight);
}

static int cfqg_print_weight_device(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_weight_device,
                      &blkcg_policy_cfq, 0, false);
    return 0;
}

static int cfqg_print_leaf_weight_device(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_leaf_weight_device,
                      &blkcg_policy_cfq, 0, false);
    return 0;
}

static int cfq_print_weight(struct seq_file *sf, void *v)
{
    seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_weight);
    return 0;
}

static int cfq_print_leaf_weight(struct seq_file *sf, void *v)
{
    seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_leaf_weight);
    return 0;
}

static bool cfq_weight_valid(u64 v)
{
    return v >= CFQ_WEIGHT_MIN && v <= CFQ_WEIGHT_MAX;
}

static int __cfqg_set_weight_device(struct cgroup_subsys_state *css, struct cftype *cft,
                                    const char *buf, bool is_leaf_weight)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkg_conf_ctx ctx;

    int ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
    // On an error there is nothing to finish. After success blkg_conf_finish has to be called on
    // the invalid-value path too.
    if (ret)
        return ret;

    struct cfq_group *cfqg = blkg_to_cfqg(ctx.blkg);
    ret = -EINVAL;
    // 0 is accepted besides the valid range and removes the override; the pending weight then
    // falls back to the cgroup's own.
    if (!ctx.v || cfq_weight_valid(ctx.v)) {
        unsigned int *dev = is_leaf_weight ? &cfqg->dev_leaf_weight : &cfqg->dev_weight;
        unsigned int *pending = is_leaf_weight ? &cfqg->new_leaf_weight : &cfqg->new_weight;
        // A cgroup-wide write tests the override and stores the pending
        // weight under the cgroup's lock: so do both here, or one of them
        // is lost (the queue lock is taken first, as everywhere).
        spin_lock(&blkcg->lock);
        *dev = (unsigned int)ctx.v;
        unsigned int w = ctx.v ? (unsigned int)ctx.v
                               : is_leaf_weight ? blkcg->cfq_leaf_weight : blkcg->cfq_weight;
        cfq_detail::weight_device_pause.reached(pending);
        // Takes effect when the group next enters the service tree. cfq_update_group_weight takes
        // it without the cgroup's lock, hence the single marked store.
        WRITE_ONCE(*pending, w);
        spin_unlock(&blkcg->lock);
        ret = 0;
    }
    blkg_conf_finish(&ctx);
    return ret;
}

static int cfqg_set_weight_device(struct cgroup_subsys_state *css, struct cftype *cft,
                                  const char *buf)
{
    return __cfqg_set_weight_device(css, cft, buf, false);
}

static int cfqg_set_leaf_weight_device(struct cgroup_subsys_state *css, struct cftype *cft,
                                       const char *buf)
{
    return __cfqg_set_weight_device(css, cft, buf, true);
}

static int __cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val,
                            bool is_leaf_weight)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkcg_gq *blkg;

    // Unlike the per-device file, 0 is refused here.
    if (!cfq_weight_valid(val))
        return -EINVAL;

    spin_lock_irq(&blkcg->lock);
    if (!is_leaf_weight)
        blkcg->cfq_weight = (unsigned int)val;
    else
        blkcg->cfq_leaf_weight = (unsigned int)val;

    // Groups with a per-device value keep it.
    hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
        struct cfq_group *cfqg = blkg_to_cfqg(blkg);
        // A blkg need not carry data of this policy, for example on a device with another
        // scheduler.
        if (!cfqg)
            continue;
        if (!is_leaf_weight) {
            if (!cfqg->dev_weight)
                WRITE_ONCE(cfqg->new_weight, blkcg->cfq_weight);
        } else {
            if (!cfqg->dev_leaf_weight)
                WRITE_ONCE(cfqg->new_leaf_weight, blkcg->cfq_leaf_weight);
        }
    }
    spin_unlock_irq(&blkcg->lock);
    return 0;
}

static int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    return __cfq_set_weight(css, cft, val, false);
}

static int cfq_set_leaf_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    return __cfq_set_weight(css, cft, val, true);
}

static int cfqg_print_stat(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_stat, &blkcg_policy_cfq,
                      seq_cft(sf)->private_, false);
    return 0;
}

static int cfqg_print_rwstat(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat, &blkcg_policy_cfq,
                      seq_cft(sf)->private_, true);
    return 0;
}

// The subtree's live groups plus what removed ones left in dead_stats.
static u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    u64 sum = blkg_stat_recursive_sum(pd, off);
    // The same counter inside dead_stats: off lies in stats, and the distance between the two
    // members moves it over, which works because they have one type.
    sum += blkg_stat_recursive_sum(pd, off + offsetof(struct cfq_group, dead_stats) -
                                           offsetof(struct cfq_group, stats));
    return __blkg_prfill_u64(sf, pd, sum);
}

static u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat a = blkg_rwstat_recursive_sum(pd, off);
    struct blkg_rwstat b = blkg_rwstat_recursive_sum(
        pd, off + offsetof(struct cfq_group, dead_stats) - offsetof(struct cfq_group, stats));
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        a.cnt[i] += b.cnt[i];
    return __blkg_prfill_rwstat(sf, pd, &a);
}

static int cfqg_print_stat_recursive(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_stat_recursive,
                      &blkcg_policy_cfq, seq_cft(sf)->private_, false);
    return 0;
}

static int cfqg_print_rwstat_recursive(struct seq_file *sf, void *v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_rwstat_recursive,
                      &blkcg_policy_cfq, seq_cft(sf)->private_, true);
    return 0;
}

// Offset from the start of cfq_group. It is stored as the file's private value and comes back as
// off in the prefill functions.
#define CFQG_STAT_OFF(field) ((int)offsetof(struct cfq_group, stats.field))
#define CFQG_STAT_FILE(fname, field, show) \
    { .name = fname, .private_ = CFQG_STAT_OFF(field), .seq_show = show }

// Names appear twice with opposite root flags, so a given cgroup has one file of each name. The
// root has no siblings to be weighed against, which is why its "weight" is wired to the leaf
// weight. The empty entry ends the table.
struct cftype cfq_blkcg_files[] = {
    // On the root, "weight" is the weight of the root's own queues.
    {
        .name = "weight_device",
        .max_write_len = 256,
        .flags = CFTYPE_ONLY_ON_ROOT,
        .seq_show = cfqg_print_leaf_weight_device,
        .write_string = cfqg_set_leaf_weight_device,
    },
    {
        .name = "weight",
        .flags = CFTYPE_ONLY_ON_ROOT,
        .seq_show = cfq_print_leaf_weight,
        .write_u64 = cfq_set_leaf_weight,
    },
    {
        .name = "weight_device",
        .max_write_len = 256,
        .flags = CFTYPE_NOT_ON_ROOT,
        .seq_show = cfqg_print_weight_device,
        .write_string = cfqg_set_weight_device,
    },
    {
        .name = "weight",
        .flags = CFTYPE_NOT_ON_ROOT,
        .seq_show = cfq_print_weight,
        .write_u64 = cfq_set_weight,
    },
    {
        .name = "leaf_weight_device",
        .max_write_len = 256,
        .seq_show = cfqg_print_leaf_weight_device,
        .write_string = cfqg_set_leaf_weight_device,
    },
    {
        .name = "leaf_weight",
        .seq_show = cfq_print_leaf_weight,
        .write_u64 = cfq_set_leaf_weight,
    },
    CFQG_STAT_FILE("time", time, cfqg_print_stat),
    CFQG_STAT_FILE("sectors", sectors, cfqg_print_stat),
    CFQG_STAT_FILE("io_service_bytes", service_bytes, cfqg_print_rwstat),
    CFQG_STAT_FILE("io_serviced", serviced, cfqg_print_rwstat),
    CFQG_STAT_FILE("io_service_time", service_time, cfqg_print_rwstat),
    CFQG_STAT_FILE("io_wait_time", wait_time, cfqg_print_rwstat),
    CFQG_STAT_FILE("io_merged", merged, cfqg_print_rwstat),
    CFQG_STAT_FILE("io_queued", queued, cfqg_print_rwstat),
    CFQG_STAT_FILE("time_recursive", time, cfqg_print_stat_recursive),
    CFQG_STAT_FILE("sectors_recursive", sectors, cfqg_print_stat_recursive),
    CFQG_STAT_FILE("io_service_bytes_recursive", service_bytes, cfqg_print_rwstat_recursive),
    CFQG_STAT_FILE("io_serviced_recursive", serviced, cfqg_print_rwstat_recursive),
    CFQG_STAT_FILE("io_service_time_recursive", service_time, cfqg_print_rwstat_recursive),
    CFQG_STAT_FILE("io_wait_time_recursive", wait_time, cfqg_print_rwstat_recursive),
    CFQG_STAT_FILE("io_merged_recursive", merged, cfqg_print_rwstat_recursive),
    CFQG_STAT_FILE("io_queued_recursive", queued, cfqg_print_rwstat_recursive),
    {} // terminate
};

// pd_size makes the core allocate a whole cfq_group for each blkg, of which it knows the leading
// policy data.
struct blkcg_policy blkcg_policy_cfq = {
    .pd_size = sizeof(struct cfq_group),
    .cftypes = cfq_blkcg_files,
    .pd_init_fn = cfq_pd_init,
    .pd_offline_fn = cfq_pd_offline,
    .pd_reset_stats_fn = cfq_pd_reset_stats,
};

// The table through which the block layer calls in. icq_size and icq_align let the core allocate a
// full cfq_io_cq where it deals with io_cq, which is why icq has to be its first member.
struct elevator_type iosched_cfq = {
    .icq_cache = nullptr,
    .ops = {
        .elevator_merge_fn = cfq_merge,
        .elevator_merged_fn = cfq_merged_request,
        .elevator_merge_req_fn = cfq_merged_requests,
        .elevator_allow_merge_fn = cfq_allow_merge,
        .elevator_bio_merged_fn = cfq_bio_merged,
        .elevator_dispatch_fn = cfq_dispatch_requests,
        .elevator_add_req_fn = cfq_insert_request,
        .elevator_activate_req_fn = cfq_activate_request,
        .elevator_deactivate_req_fn = cfq_deactivate_request,
        .elevator_completed_req_fn = cfq_completed_request,
        .elevator_former_req_fn = elv_rb_former_request,
        .elevator_latter_req_fn = elv_rb_latter_request,
        .elevator_init_icq_fn = cfq_init_icq,
        .elevator_exit_icq_fn = cfq_exit_icq,
        .elevator_set_req_fn = cfq_set_request,
        .elevator_put_req_fn = cfq_put_request,
        .elevator_may_queue_fn = cfq_may_queue,
        .elevator_init_fn = cfq_init_queue,
        .elevator_exit_fn = cfq_exit_queue,
    },
    .icq_size = sizeof(struct cfq_io_cq),
    .icq_align = __alignof__(struct cfq_io_cq),
    .elevator_attrs = cfq_attrs,
    .elevator_name = "cfq",
    .elevator_owner = THIS_MODULE,
    .icq_cache_name = {},
    .list = {},
};

static int __init cfq_init(void)
{
    // At least one jiffy each. A 0 from the division would mean "no idling" rather than a short
    // time.
    if (!cfq_slice_async)
        cfq_slice_async = 1;
    if (!cfq_slice_idle)
        cfq_slice_idle = 1;
    if (!cfq_group_idle)
        cfq_group_idle = 1;

    int ret = blkcg_policy_register(&blkcg_policy_cfq);
    if (ret)
        return ret;

    cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue),
                                 __alignof__(struct cfq_queue), 0, nullptr);
    if (!cfq_pool) {
        blkcg_policy_unregister(&blkcg_policy_cfq);
        return -ENOMEM;
    }

    // Registered last: from then on an instance can be created, and that needs both the policy and
    // the queue cache. A failure undoes the earlier steps in reverse.
    ret = elv_register(&iosched_cfq);
    if (ret) {
        kmem_cache_destroy(cfq_pool);
        blkcg_policy_unregister(&blkcg_policy_cfq);
        return ret;
    }
    return 0;
}

static void __exit cfq_exit(void)
{
    blkcg_policy_unregister(&blkcg_policy_cfq);
    elv_unregister(&iosched_cfq);
    // After the elevator is unregistered, as queues come from this cache as long as instances
    // exist.
    kmem_cache_destroy(cfq_pool);
}

} // extern "C"

module_init(cfq_init);
module_exit(cfq_exit);
