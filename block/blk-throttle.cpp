// Throttling: per blkio group and device, byte-rate and bio-rate limits for
// reads and writes. A bio over its group's limit waits in the group; the
// service queue's timer moves it up (through the ancestors' groups when the
// hierarchy is sane) and "kthrotld" issues it. Everything but the unlocked
// fast path and the statistics runs under the request queue's lock.
#include <tovra/blk-cgroup.h>
#include <tovra/blk-cgroup-conf.h>
#include <tovra/blkdev.h>
#include <tovra/blktrace_api.h>
#include <tovra/bio.h>
#include <tovra/rbtree.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/seq_file.h>
#include <tovra/hrtimer.h>
#include <x86/irqflags.h>
#include <tovra/module.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/pause_point.h>
#include "blk.h"

extern "C" {

constexpr unsigned int throtl_grp_quantum = 8;   // bios per group per turn
constexpr unsigned int throtl_quantum = 32;      // bios per dispatch pass
constexpr unsigned long throtl_slice = THROTL_SLICE_JIFFIES;

struct throtl_grp;

struct throtl_qnode {
    struct list_head node;
    struct bio_list bios;
    struct throtl_grp *tg;
};

struct throtl_service_queue {
    struct throtl_service_queue *parent_sq;
    struct list_head queued[2];
    unsigned int nr_queued[2];
    struct rb_root pending_tree;
    struct rb_node *first_pending;
    unsigned int nr_pending;
    unsigned long first_pending_disptime;
    struct timer_list pending_timer;
};

enum tg_state_flags {
    THROTL_TG_PENDING = 1 << 0,
    THROTL_TG_WAS_EMPTY = 1 << 1,
};

struct tg_stats_cpu {
    struct blkg_rwstat service_bytes;
    struct blkg_rwstat serviced;
};

struct throtl_grp {
    struct blkg_policy_data pd;
    struct rb_node rb_node;
    struct throtl_data *td;
    struct throtl_service_queue service_queue;
    struct throtl_qnode qnode_on_self[2];
    struct throtl_qnode qnode_on_parent[2];
    unsigned long disptime;
    unsigned int flags;
    bool has_rules[2];
    u64 bps[2];
    unsigned int iops[2];
    u64 bytes_disp[2];
    unsigned int io_disp[2];
    unsigned long slice_start[2];
    unsigned long slice_end[2];
    struct tg_stats_cpu *stats_cpu;     // per CPU; null until allocated
    struct list_head stats_alloc_node;
};

struct throtl_data {
    struct throtl_service_queue service_queue;  // top level
    struct request_queue *queue;
    unsigned int nr_queued[2];
    struct work_struct dispatch_work;
};

struct workqueue_struct *kthrotld_workqueue;
DEFINE_SPINLOCK(tg_stats_alloc_lock);    // tg_stats_alloc_list
LIST_HEAD(tg_stats_alloc_list);
static void tg_stats_alloc_fn(struct work_struct *work);
DECLARE_DELAYED_WORK(tg_stats_alloc_work, tg_stats_alloc_fn);

extern struct blkcg_policy blkcg_policy_throtl;

} // extern "C"

namespace throtl_detail {
pause_point_of<struct list_head *> issue_pop_pause;
}

// Block-trace notes of a group (by its cgroup path) or of the top level.
#define throtl_log(sq, fmt, ...)                                                           \
    do {                                                                                   \
        struct request_queue *throtl_q_ = sq_to_td(sq)->queue;                             \
        if (unlikely(READ_ONCE(throtl_q_->blk_trace))) {                                   \
            char throtl_path_[128] = "";                                                   \
            struct throtl_grp *throtl_tg_ = sq_to_tg(sq);                                  \
            if (throtl_tg_)                                                                \
                blk_trace_cgroup_path(tg_to_blkg(throtl_tg_), throtl_path_,                \
                                      sizeof(throtl_path_));                               \
            blk_add_trace_msg(throtl_q_, "throtl%s%s " fmt, throtl_tg_ ? " " : "",          \
                              throtl_path_, ##__VA_ARGS__);                                \
        }                                                                                  \
    } while (0)

extern "C" {

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
    return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}

static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg)
{
    return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl));
}

static inline struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg)
{
    return pd_to_blkg(&tg->pd);
}

static inline struct throtl_grp *td_root_tg(struct throtl_data *td)
{
    return blkg_to_tg(td->queue->root_blkg);
}

// The group owning a service queue, null for the top level.
static inline struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
    if (sq && sq->parent_sq)
        return container_of(sq, struct throtl_grp, service_queue);
    return nullptr;
}

static inline struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
    struct throtl_grp *tg = sq_to_tg(sq);
    if (tg)
        return tg->td;
    return container_of(sq, struct throtl_data, service_queue);
}

static inline char rw_char(bool rw) { return rw ? 'W' : 'R'; }

static void throtl_pending_timer_fn(unsigned long arg);

static void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
    INIT_LIST_HEAD(&qn->node);
    bio_list_init(&qn->bios);
    qn->tg = tg;
}

// The qnode holds a reference on its group while linked, so that the
// group outlives the bios it still has up the tree.
static void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
    bio_list_add(&qn->bios, bio);
    if (list_empty(&qn->node)) {
        list_add_tail(&qn->node, queued);
        blkg_get(tg_to_blkg(qn->tg));
    }
}

static struct bio *throtl_peek_queued(struct list_head *queued)
{
    if (list_empty(queued))
        return nullptr;
    struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
    struct bio *bio = bio_list_peek(&qn->bios);
    WARN_ON_ONCE(!bio);
    return bio;
}

// With tg_to_put, the caller drops the emptied qnode's group reference.
static struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
    if (list_empty(queued))
        return nullptr;
    struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
    // Only the top level's issuers pop without handing the reference back.
    if (!tg_to_put)
        throtl_detail::issue_pop_pause.reached(queued);
    struct bio *bio = bio_list_pop(&qn->bios);
    WARN_ON_ONCE(!bio);

    if (bio_list_empty(&qn->bios)) {
        list_del_init(&qn->node);
        if (tg_to_put)
            *tg_to_put = qn->tg;
        else
            blkg_put(tg_to_blkg(qn->tg));
    } else {
        // Bios of different child groups alternate.
        list_move_tail(&qn->node, queued);
    }
    return bio;
}

static void throtl_service_queue_init(struct throtl_service_queue *sq,
                               struct throtl_service_queue *parent_sq)
{
    INIT_LIST_HEAD(&sq->queued[0]);
    INIT_LIST_HEAD(&sq->queued[1]);
    sq->pending_tree = RB_ROOT;
    sq->first_pending = nullptr;
    sq->nr_pending = 0;
    sq->parent_sq = parent_sq;
    setup_timer(&sq->pending_timer, throtl_pending_timer_fn, (unsigned long)sq);
}

static void throtl_service_queue_exit(struct throtl_service_queue *sq)
{
    del_timer_sync(&sq->pending_timer);
}

// ---- Policy callbacks -----------------------------------------------------------

static void throtl_pd_init(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    struct throtl_data *td = blkg->q->td;
    struct throtl_service_queue *parent_sq = &td->service_queue;

    // Limits cover whole subtrees only where the hierarchy asks for it.
    if (cgroup_sane_behavior(blkg->blkcg->css.cgroup) && blkg->parent)
        parent_sq = &blkg_to_tg(blkg->parent)->service_queue;

    throtl_service_queue_init(&tg->service_queue, parent_sq);
    for (int rw = READ; rw <= WRITE; rw++) {
        throtl_qnode_init(&tg->qnode_on_self[rw], tg);
        throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
    }
    RB_CLEAR_NODE(&tg->rb_node);
    tg->td = td;
    tg->bps[READ] = tg->bps[WRITE] = (u64)-1;
    tg->iops[READ] = tg->iops[WRITE] = (unsigned int)-1;

    // Per-CPU memory cannot be allocated under the queue lock.
    unsigned long flags;
    spin_lock_irqsave(&tg_stats_alloc_lock, flags);
    list_add(&tg->stats_alloc_node, &tg_stats_alloc_list);
    schedule_delayed_work(&tg_stats_alloc_work, 0);
    spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
}

static void tg_update_has_rules(struct throtl_grp *tg)
{
    struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);
    for (int rw = READ; rw <= WRITE; rw++)
        tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) ||
                            tg->bps[rw] != (u64)-1 || tg->iops[rw] != (unsigned int)-1;
}

static void throtl_pd_online(struct blkcg_gq *blkg)
{
    // A new group cannot escape its ancestors' limits.
    tg_update_has_rules(blkg_to_tg(blkg));
}

static void throtl_pd_exit(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    unsigned long flags;

    spin_lock_irqsave(&tg_stats_alloc_lock, flags);
    list_del_init(&tg->stats_alloc_node);
    spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);

    free_percpu(tg->stats_cpu);
    throtl_service_queue_exit(&tg->service_queue);
}

static void throtl_pd_reset_stats(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    if (!tg->stats_cpu)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct tg_stats_cpu *sc = per_cpu_ptr(tg->stats_cpu, cpu);
        blkg_rwstat_reset(&sc->service_bytes);
        blkg_rwstat_reset(&sc->serviced);
    }
}

// ---- Pending groups ----------------------------------------------------------------

static inline struct throtl_grp *throtl_rb_first(struct throtl_service_queue *parent_sq)
{
    if (!parent_sq->nr_pending)
        return nullptr;
    if (!parent_sq->first_pending)
        parent_sq->first_pending = rb_first(&parent_sq->pending_tree);
    if (parent_sq->first_pending)
        return rb_entry(parent_sq->first_pending, struct throtl_grp, rb_node);
    return nullptr;
}

static void throtl_rb_erase(struct rb_node *n, struct throtl_service_queue *parent_sq)
{
    if (parent_sq->first_pending == n)
        parent_sq->first_pending = nullptr;
    rb_erase(n, &parent_sq->pending_tree);
    RB_CLEAR_NODE(n);
    --parent_sq->nr_pending;
}

static void update_min_dispatch_time(struct throtl_service_queue *parent_sq)
{
    struct throtl_grp *tg = throtl_rb_first(parent_sq);
    if (tg)
        parent_sq->first_pending_disptime = tg->disptime;
}

static void tg_service_queue_add(struct throtl_grp *tg)
{
    struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
    struct rb_node **node = &parent_sq->pending_tree.rb_node;
    struct rb_node *parent = nullptr;
    bool left = true;

    while (*node) {
        parent = *node;
        struct throtl_grp *__tg = rb_entry(parent, struct throtl_grp, rb_node);
        if (time_before(tg->disptime, __tg->disptime)) {
            node = &parent->rb_left;
        } else {
            node = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        parent_sq->first_pending = &tg->rb_node;
    rb_link_node(&tg->rb_node, parent, node);
    rb_insert_color(&tg->rb_node, &parent_sq->pending_tree);
}

static void throtl_enqueue_tg(struct throtl_grp *tg)
{
    if (!(tg->flags & THROTL_TG_PENDING)) {
        tg_service_queue_add(tg);
        tg->flags |= THROTL_TG_PENDING;
        tg->service_queue.parent_sq->nr_pending++;
    }
}

static void throtl_dequeue_tg(struct throtl_grp *tg)
{
    if (tg->flags & THROTL_TG_PENDING) {
        throtl_rb_erase(&tg->rb_node, tg->service_queue.parent_sq);
        tg->flags &= ~THROTL_TG_PENDING;
    }
}

static void throtl_schedule_pending_timer(struct throtl_service_queue *sq, unsigned long expires)
{
    mod_timer(&sq->pending_timer, expires);
    throtl_log(sq, "schedule timer. delay=%lu jiffies=%lu", expires - jiffies, jiffies);
}

// True when nothing is due now (the timer is armed or nothing waits).
static bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
    if (!sq->nr_pending)
        return true;
    update_min_dispatch_time(sq);
    if (force || time_after(sq->first_pending_disptime, jiffies)) {
        throtl_schedule_pending_timer(sq, sq->first_pending_disptime);
        return true;
    }
    return false;
}

// ---- Slices -------------------------------------------------------------------------

static void throtl_start_new_slice_with_credit(struct throtl_grp *tg, bool rw, unsigned long start)
{
    tg->bytes_disp[rw] = 0;
    tg->io_disp[rw] = 0;
    // The parent's allowance counts from the child's earlier start.
    if (time_after_eq(start, tg->slice_start[rw]))
        tg->slice_start[rw] = start;
    tg->slice_end[rw] = jiffies + throtl_slice;
    throtl_log(&tg->service_queue, "[%c] new slice with credit start=%lu end=%lu jiffies=%lu",
               rw_char(rw), tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

static void throtl_start_new_slice(struct throtl_grp *tg, bool rw)
{
    tg->bytes_disp[rw] = 0;
    tg->io_disp[rw] = 0;
    tg->slice_start[rw] = jiffies;
    tg->slice_end[rw] = jiffies + throtl_slice;
    throtl_log(&tg->service_queue, "[%c] new slice start=%lu end=%lu jiffies=%lu",
               rw_char(rw), tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

static inline void throtl_set_slice_end(struct throtl_grp *tg, bool rw, unsigned long jiffy_end)
{
    tg->slice_end[rw] = roundup(jiffy_end, throtl_slice);
}

static inline void throtl_extend_slice(struct throtl_grp *tg, bool rw, unsigned long jiffy_end)
{
    tg->slice_end[rw] = roundup(jiffy_end, throtl_slice);
    throtl_log(&tg->service_queue, "[%c] extend slice start=%lu end=%lu jiffies=%lu",
               rw_char(rw), tg->slice_start[rw], tg->slice_end[rw], jiffies);
}

static inline bool throtl_slice_used(struct throtl_grp *tg, bool rw)
{
    return !(time_after_eq(jiffies, tg->slice_start[rw]) &&
             time_before_eq(jiffies, tg->slice_end[rw]));
}

// Gives back the allowance of whole slices already past.
static void throtl_trim_slice(struct throtl_grp *tg, bool rw)
{
    BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
    if (throtl_slice_used(tg, rw))
        return;

    throtl_set_slice_end(tg, rw, jiffies + throtl_slice);

    unsigned long time_elapsed = jiffies - tg->slice_start[rw];
    unsigned long nr_slices = time_elapsed / throtl_slice;
    if (!nr_slices)
        return;

    u64 bytes_trim = throtl_bytes_allowed(tg->bps[rw], throtl_slice * nr_slices);
    u64 io_trim64 = (u64)tg->iops[rw] * throtl_slice * nr_slices / HZ;
    unsigned int io_trim = io_trim64 > UINT_MAX ? UINT_MAX : (unsigned int)io_trim64;
    if (!bytes_trim && !io_trim)
        return;

    tg->bytes_disp[rw] = tg->bytes_disp[rw] >= bytes_trim ? tg->bytes_disp[rw] - bytes_trim : 0;
    tg->io_disp[rw] = tg->io_disp[rw] >= io_trim ? tg->io_disp[rw] - io_trim : 0;
    tg->slice_start[rw] += nr_slices * throtl_slice;

    throtl_log(&tg->service_queue, "[%c] trim slice nr=%lu bytes=%llu io=%u start=%lu end=%lu jiffies=%lu",
               rw_char(rw), nr_slices, bytes_trim, io_trim, tg->slice_start[rw],
               tg->slice_end[rw], jiffies);
}

// May the group pass this bio now? Otherwise *wait gets the jiffies to go.
static bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
    bool rw = bio_data_dir(bio);
    unsigned long bps_wait = 0, iops_wait = 0;

    // Only the first queued bio of a direction is ever asked about.
    BUG_ON(tg->service_queue.nr_queued[rw] &&
           bio != throtl_peek_queued(&tg->service_queue.queued[rw]));

    if (tg->bps[rw] == (u64)-1 && tg->iops[rw] == (unsigned int)-1) {
        if (wait)
            *wait = 0;
        return true;
    }

    if (throtl_slice_used(tg, rw))
        throtl_start_new_slice(tg, rw);
    else if (time_before(tg->slice_end[rw], jiffies + throtl_slice))
        throtl_extend_slice(tg, rw, jiffies + throtl_slice);

    unsigned long elapsed = jiffies - tg->slice_start[rw];
    unsigned long max_wait;
    if (throtl_within_bps(tg->bps[rw], tg->bytes_disp[rw], bio->bi_iter.bi_size, elapsed,
                          &bps_wait) &&
        throtl_within_iops(tg->iops[rw], tg->io_disp[rw], elapsed, &iops_wait)) {
        if (wait)
            *wait = 0;
        return true;
    }
    max_wait = bps_wait > iops_wait ? bps_wait : iops_wait;
    if (wait)
        *wait = max_wait;
    if (time_before(tg->slice_end[rw], jiffies + max_wait))
        throtl_extend_slice(tg, rw, jiffies + max_wait);
    return false;
}

static void throtl_update_dispatch_stats(struct blkcg_gq *blkg, u64 bytes, int rw)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    if (!tg->stats_cpu)
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct tg_stats_cpu *sc = this_cpu_ptr(tg->stats_cpu);
    blkg_rwstat_add(&sc->serviced, rw, 1);
    blkg_rwstat_add(&sc->service_bytes, rw, bytes);
    local_irq_restore(flags);
}

static void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
    bool rw = bio_data_dir(bio);
    tg->bytes_disp[rw] += bio->bi_iter.bi_size;
    tg->io_disp[rw]++;
    // Counted once, in the group the bio came from.
    if (!(bio->bi_rw & REQ_THROTTLED)) {
        bio->bi_rw |= REQ_THROTTLED;
        throtl_update_dispatch_stats(tg_to_blkg(tg), bio->bi_iter.bi_size, (int)bio->bi_rw);
    }
}

static void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    bool rw = bio_data_dir(bio);

    if (!qn)
        qn = &tg->qnode_on_self[rw];
    if (!sq->nr_queued[rw])
        tg->flags |= THROTL_TG_WAS_EMPTY;
    throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
    sq->nr_queued[rw]++;
    throtl_enqueue_tg(tg);
}

static void tg_update_disptime(struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    unsigned long read_wait = (unsigned long)-1, write_wait = (unsigned long)-1;
    struct bio *bio;

    if ((bio = throtl_peek_queued(&sq->queued[READ])))
        tg_may_dispatch(tg, bio, &read_wait);
    if ((bio = throtl_peek_queued(&sq->queued[WRITE])))
        tg_may_dispatch(tg, bio, &write_wait);

    unsigned long min_wait = read_wait < write_wait ? read_wait : write_wait;
    // Re-queue under the new time.
    throtl_dequeue_tg(tg);
    tg->disptime = jiffies + min_wait;
    throtl_enqueue_tg(tg);
    tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

static void tg_dispatch_one_bio(struct throtl_grp *tg, bool rw)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    struct throtl_service_queue *parent_sq = sq->parent_sq;
    struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
    struct throtl_grp *tg_to_put = nullptr;

    struct bio *bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
    sq->nr_queued[rw]--;
    throtl_charge_bio(tg, bio);

    if (parent_tg) {
        throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
        if (throtl_slice_used(parent_tg, rw))
            throtl_start_new_slice_with_credit(parent_tg, rw, tg->slice_start[rw]);
    } else {
        throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
        BUG_ON(tg->td->nr_queued[rw] <= 0);
        tg->td->nr_queued[rw]--;
    }

    throtl_trim_slice(tg, rw);
    if (tg_to_put)
        blkg_put(tg_to_blkg(tg_to_put));
}

static int throtl_dispatch_tg(struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    unsigned int nr_reads = 0, nr_writes = 0;
    unsigned int max_nr_reads = throtl_grp_quantum * 3 / 4;
    unsigned int max_nr_writes = throtl_grp_quantum - max_nr_reads;
    struct bio *bio;

    while ((bio = throtl_peek_queued(&sq->queued[READ])) && tg_may_dispatch(tg, bio, nullptr)) {
        tg_dispatch_one_bio(tg, bio_data_dir(bio));
        if (++nr_reads >= max_nr_reads)
            break;
    }
    while ((bio = throtl_peek_queued(&sq->queued[WRITE])) && tg_may_dispatch(tg, bio, nullptr)) {
        tg_dispatch_one_bio(tg, bio_data_dir(bio));
        if (++nr_writes >= max_nr_writes)
            break;
    }
    return nr_reads + nr_writes;
}

static int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
    unsigned int nr_disp = 0;

    for (;;) {
        struct throtl_grp *tg = throtl_rb_first(parent_sq);
        if (!tg || time_before(jiffies, tg->disptime))
            break;
        throtl_dequeue_tg(tg);
        nr_disp += throtl_dispatch_tg(tg);
        struct throtl_service_queue *sq = &tg->service_queue;
        if (sq->nr_queued[READ] || sq->nr_queued[WRITE])
            tg_update_disptime(tg);
        if (nr_disp >= throtl_quantum)
            break;
    }
    return nr_disp;
}

static void throtl_pending_timer_fn(unsigned long arg)
{
    auto *sq = (struct throtl_service_queue *)arg;
    struct throtl_data *td = sq_to_td(sq);
    struct request_queue *q = td->queue;
    bool dispatched;

    spin_lock_irq(q->queue_lock);
again:
    {
        struct throtl_service_queue *parent_sq = sq->parent_sq;
        dispatched = false;

        for (;;) {
            throtl_log(sq, "dispatch nr_queued=%u read=%u write=%u",
                       sq->nr_queued[READ] + sq->nr_queued[WRITE], sq->nr_queued[READ],
                       sq->nr_queued[WRITE]);
            int ret = throtl_select_dispatch(sq);
            if (ret) {
                throtl_log(sq, "bios disp=%u", ret);
                dispatched = true;
            }
            if (throtl_schedule_next_dispatch(sq, false))
                break;
            // This dispatch pass was cut short: let others have the lock.
            spin_unlock_irq(q->queue_lock);
            cpu_relax();
            spin_lock_irq(q->queue_lock);
        }

        if (!dispatched)
            goto out_unlock;

        if (parent_sq) {
            struct throtl_grp *tg = sq_to_tg(sq);
            // Bios newly arrived from below: this group's turn comes up.
            if (tg->flags & THROTL_TG_WAS_EMPTY) {
                tg_update_disptime(tg);
                if (!throtl_schedule_next_dispatch(parent_sq, false)) {
                    sq = parent_sq;
                    goto again;
                }
            }
        } else {
            queue_work(kthrotld_workqueue, &td->dispatch_work);
        }
    }
out_unlock:
    spin_unlock_irq(q->queue_lock);
}

// The queue lock is held: the bios of the top level, reads first, taken
// for issuing once it is dropped.
static void throtl_take_top_level(struct throtl_data *td, struct bio_list *bios)
{
    struct bio *bio;
    for (int rw = READ; rw <= WRITE; rw++)
        while ((bio = throtl_pop_queued(&td->service_queue.queued[rw], nullptr)))
            bio_list_add(bios, bio);
}

static void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
    struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
    struct request_queue *q = td->queue;
    struct bio_list bio_list_on_stack;
    struct bio *bio;

    bio_list_init(&bio_list_on_stack);
    spin_lock_irq(q->queue_lock);
    throtl_take_top_level(td, &bio_list_on_stack);
    spin_unlock_irq(q->queue_lock);

    if (!bio_list_empty(&bio_list_on_stack)) {
        struct blk_plug plug;
        blk_start_plug(&plug);
        while ((bio = bio_list_pop(&bio_list_on_stack)))
            generic_make_request(bio);
        blk_finish_plug(&plug);
    }
}

// ---- Statistics allocation --------------------------------------------------------


static void tg_stats_alloc_fn(struct work_struct *work)
{
    static struct tg_stats_cpu *stats_cpu;     // spare kept between runs
    struct delayed_work *dwork = to_delayed_work(work);
    bool empty = false;

    do {
        if (!stats_cpu) {
            stats_cpu = alloc_percpu(struct tg_stats_cpu);
            if (!stats_cpu) {
                // Retry shortly.
                schedule_delayed_work(dwork, msecs_to_jiffies(10));
                return;
            }
            int cpu;
            for_each_possible_cpu(cpu) {
                struct tg_stats_cpu *sc = per_cpu_ptr(stats_cpu, cpu);
                blkg_rwstat_init(&sc->service_bytes);
                blkg_rwstat_init(&sc->serviced);
            }
        }

        unsigned long flags;
        spin_lock_irqsave(&tg_stats_alloc_lock, flags);
        if (!list_empty(&tg_stats_alloc_list)) {
            struct throtl_grp *tg =
                list_first_entry(&tg_stats_alloc_list, struct throtl_grp, stats_alloc_node);
            swap(tg->stats_cpu, stats_cpu);
            list_del_init(&tg->stats_alloc_node);
        }
        empty = list_empty(&tg_stats_alloc_list);
        spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
    } while (!empty);
}


// ---- Control files ------------------------------------------------------------------

static u64 tg_prfill_cpu_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct throtl_grp *tg = pd_to_tg(pd);
    struct blkg_rwstat rwstat = {};

    if (tg->stats_cpu) {
        int cpu;
        for_each_possible_cpu(cpu) {
            auto *sc = (struct blkg_rwstat *)((char *)per_cpu_ptr(tg->stats_cpu, cpu) + off);
            struct blkg_rwstat tmp = blkg_rwstat_read(sc);
            for (int i = 0; i < BLKG_RWSTAT_NR; i++)
                rwstat.cnt[i] += tmp.cnt[i];
        }
    }
    return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

static int tg_print_cpu_rwstat(struct seq_file *sf, void *v)
{
    (void)v;
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_cpu_rwstat, &blkcg_policy_throtl,
                      seq_cft(sf)->private_, true);
    return 0;
}

static u64 tg_prfill_conf_u64(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    u64 v = *(u64 *)((char *)pd + off);
    if (v == (u64)-1)
        return 0;
    return __blkg_prfill_u64(sf, pd, v);
}

static u64 tg_prfill_conf_uint(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    unsigned int v = *(unsigned int *)((char *)pd + off);
    if (v == (unsigned int)-1)
        return 0;
    return __blkg_prfill_u64(sf, pd, v);
}

static int tg_print_conf_u64(struct seq_file *sf, void *v)
{
    (void)v;
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_u64, &blkcg_policy_throtl,
                      seq_cft(sf)->private_, false);
    return 0;
}

static int tg_print_conf_uint(struct seq_file *sf, void *v)
{
    (void)v;
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), tg_prfill_conf_uint, &blkcg_policy_throtl,
                      seq_cft(sf)->private_, false);
    return 0;
}

static int tg_set_conf(struct cgroup_subsys_state *css, struct cftype *cft, const char *buf, bool is_u64)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkg_conf_ctx ctx;

    int ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
    if (ret)
        return ret;

    struct throtl_grp *tg = blkg_to_tg(ctx.blkg);
    struct throtl_service_queue *sq = &tg->service_queue;

    if (!ctx.v)
        ctx.v = (u64)-1;
    if (is_u64) {
        *(u64 *)((char *)tg + cft->private_) = ctx.v;
    } else {
        // A bio rate past 32 bits would truncate, perhaps to 0, which the
        // wait computation divides by.
        if (ctx.v != (u64)-1 && ctx.v > UINT_MAX) {
            blkg_conf_finish(&ctx);
            return -EINVAL;
        }
        *(unsigned int *)((char *)tg + cft->private_) = (unsigned int)ctx.v;
    }

    throtl_log(&tg->service_queue, "limit change rbps=%llu wbps=%llu riops=%u wiops=%u",
               tg->bps[READ], tg->bps[WRITE], tg->iops[READ], tg->iops[WRITE]);

    // The group's descendants inherit has_rules through their parents.
    struct cgroup_subsys_state *pos_css;
    css_for_each_descendant_pre(pos_css, &blkcg->css) {
        struct blkcg_gq *blkg = __blkg_lookup(css_to_blkcg(pos_css), ctx.blkg->q, false);
        if (blkg && blkg_to_tg(blkg))
            tg_update_has_rules(blkg_to_tg(blkg));
    }

    // Recent I/O is not measured against the new limits.
    throtl_start_new_slice(tg, READ);
    throtl_start_new_slice(tg, WRITE);

    if (tg->flags & THROTL_TG_PENDING) {
        tg_update_disptime(tg);
        throtl_schedule_next_dispatch(sq->parent_sq, true);
    }

    blkg_conf_finish(&ctx);
    return 0;
}

static int tg_set_conf_u64(struct cgroup_subsys_state *css, struct cftype *cft, const char *buf)
{
    return tg_set_conf(css, cft, buf, true);
}

static int tg_set_conf_uint(struct cgroup_subsys_state *css, struct cftype *cft, const char *buf)
{
    return tg_set_conf(css, cft, buf, false);
}


struct cftype throtl_files[] = {
    {
        .name = "throttle.read_bps_device",
        .private_ = offsetof(struct throtl_grp, bps[READ]),
        .max_write_len = 256,
        .seq_show = tg_print_conf_u64,
        .write_string = tg_set_conf_u64,
    },
    {
        .name = "throttle.write_bps_device",
        .private_ = offsetof(struct throtl_grp, bps[WRITE]),
        .max_write_len = 256,
        .seq_show = tg_print_conf_u64,
        .write_string = tg_set_conf_u64,
    },
    {
        .name = "throttle.read_iops_device",
        .private_ = offsetof(struct throtl_grp, iops[READ]),
        .max_write_len = 256,
        .seq_show = tg_print_conf_uint,
        .write_string = tg_set_conf_uint,
    },
    {
        .name = "throttle.write_iops_device",
        .private_ = offsetof(struct throtl_grp, iops[WRITE]),
        .max_write_len = 256,
        .seq_show = tg_print_conf_uint,
        .write_string = tg_set_conf_uint,
    },
    {
        .name = "throttle.io_service_bytes",
        .private_ = offsetof(struct tg_stats_cpu, service_bytes),
        .seq_show = tg_print_cpu_rwstat,
    },
    {
        .name = "throttle.io_serviced",
        .private_ = offsetof(struct tg_stats_cpu, serviced),
        .seq_show = tg_print_cpu_rwstat,
    },
    {} // terminate
};

struct blkcg_policy blkcg_policy_throtl = {
    .pd_size = sizeof(struct throtl_grp),
    .cftypes = throtl_files,
    .pd_init_fn = throtl_pd_init,
    .pd_online_fn = throtl_pd_online,
    .pd_exit_fn = throtl_pd_exit,
    .pd_reset_stats_fn = throtl_pd_reset_stats,
};

bool blk_throtl_bio(struct request_queue *q, struct bio *bio)
{
    struct throtl_qnode *qn = nullptr;
    struct throtl_grp *tg;
    struct throtl_service_queue *sq;
    bool rw = bio_data_dir(bio);
    struct blkcg *blkcg;
    bool throttled = false;

    // Charged before, now being issued.
    if (bio->bi_rw & REQ_THROTTLED)
        goto out;

    rcu_read_lock();
    blkcg = bio_blkcg(bio);
    // Lock-free for a group that has no rules.
    tg = blkcg == &blkcg_root ? (q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr)
                              : blkg_to_tg(blkg_lookup(blkcg, q));
    if (tg && !tg->has_rules[rw]) {
        throtl_update_dispatch_stats(tg_to_blkg(tg), bio->bi_iter.bi_size, (int)bio->bi_rw);
        goto out_unlock_rcu;
    }

    spin_lock_irq(q->queue_lock);
    // A dying queue has been drained of held bios, or is being drained
    // under this lock: a bio held now would never be issued, and would
    // still sit in a group when the queue's throttling data is freed.
    if (unlikely(blk_queue_dying(q)))
        goto out_unlock;
    if (blkcg == &blkcg_root) {
        tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
    } else {
        struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
        if (!IS_ERR(blkg))
            tg = blkg_to_tg(blkg);
        else if (!blk_queue_dying(q) && q->root_blkg)
            tg = blkg_to_tg(q->root_blkg);
        else
            tg = nullptr;
    }
    if (!tg)
        goto out_unlock;

    sq = &tg->service_queue;
    for (;;) {
        // A bio behind others waits its turn.
        if (sq->nr_queued[rw])
            break;
        if (!tg_may_dispatch(tg, bio, nullptr))
            break;
        throtl_charge_bio(tg, bio);
        throtl_trim_slice(tg, rw);

        qn = &tg->qnode_on_parent[rw];
        sq = sq->parent_sq;
        tg = sq_to_tg(sq);
        if (!tg)
            goto out_unlock;
    }

    throtl_log(sq, "[%c] bio. bdisp=%llu sz=%u bps=%llu iodisp=%u iops=%u queued=%d/%d",
               rw_char(rw), tg->bytes_disp[rw], bio->bi_iter.bi_size, tg->bps[rw],
               tg->io_disp[rw], tg->iops[rw], sq->nr_queued[READ], sq->nr_queued[WRITE]);

    bio_associate_current(bio);
    tg->td->nr_queued[rw]++;
    throtl_add_bio_tg(bio, qn, tg);
    throttled = true;

    // The first bio of a direction sets the group's time in its parent.
    if (tg->flags & THROTL_TG_WAS_EMPTY) {
        tg_update_disptime(tg);
        throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
    }

out_unlock:
    spin_unlock_irq(q->queue_lock);
out_unlock_rcu:
    rcu_read_unlock();
out:
    if (!throttled)
        bio->bi_rw &= ~REQ_THROTTLED;
    return throttled;
}


// Moves every bio of a group one level up, limits ignored.
static void tg_drain_bios(struct throtl_service_queue *parent_sq)
{
    struct throtl_grp *tg;
    // With hierarchical limits a group's own timer waits for its children's
    // bios; they all go up now, and a timer left armed would fire on a
    // queue that is going away.
    del_timer(&parent_sq->pending_timer);
    while ((tg = throtl_rb_first(parent_sq))) {
        struct throtl_service_queue *sq = &tg->service_queue;
        throtl_dequeue_tg(tg);
        while (throtl_peek_queued(&sq->queued[READ]))
            tg_dispatch_one_bio(tg, READ);
        while (throtl_peek_queued(&sq->queued[WRITE]))
            tg_dispatch_one_bio(tg, WRITE);
    }
}


void blk_throtl_drain(struct request_queue *q)
{
    struct throtl_data *td = q->td;
    struct blkcg_gq *blkg;
    struct cgroup_subsys_state *pos_css;
    struct bio *bio;

    lockdep_assert_held(q->queue_lock);
    // A queue made without blk_alloc_queue holds nothing back.
    if (!td)
        return;
    rcu_read_lock();

    // Children before parents, so that bios climb every level at once.
    css_for_each_descendant_post(pos_css, &q->root_blkg->blkcg->css) {
        blkg = __blkg_lookup(css_to_blkcg(pos_css), q, false);
        if (blkg && blkg_to_tg(blkg))
            tg_drain_bios(&blkg_to_tg(blkg)->service_queue);
    }
    tg_drain_bios(&td->service_queue);
    rcu_read_unlock();

    // Taken under the lock: "kthrotld", another drainer and the groups'
    // timers change the top level's lists meanwhile.
    struct bio_list bios;
    bio_list_init(&bios);
    throtl_take_top_level(td, &bios);
    spin_unlock_irq(q->queue_lock);

    while ((bio = bio_list_pop(&bios)))
        generic_make_request(bio);

    spin_lock_irq(q->queue_lock);
}

int blk_throtl_init(struct request_queue *q)
{
    auto *td = (struct throtl_data *)kzalloc_node(sizeof(struct throtl_data), GFP_KERNEL, q->node);
    if (!td)
        return -ENOMEM;

    INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
    throtl_service_queue_init(&td->service_queue, nullptr);
    q->td = td;
    td->queue = q;

    int ret = blkcg_activate_policy(q, &blkcg_policy_throtl);
    if (ret) {
        q->td = nullptr;
        kfree(td);
    }
    return ret;
}

void blk_throtl_exit(struct request_queue *q)
{
    BUG_ON(!q->td);
    // The top level's timer queues the dispatch work: stopped first, it
    // cannot queue it again after the work was cancelled.
    throtl_service_queue_exit(&q->td->service_queue);
    cancel_work_sync(&q->td->dispatch_work);
    blkcg_deactivate_policy(q, &blkcg_policy_throtl);
    kfree(q->td);
    q->td = nullptr;
}

static int __init throtl_init(void)
{
    kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
    if (!kthrotld_workqueue)
        panic("Failed to create kthrotld\n");
    return blkcg_policy_register(&blkcg_policy_throtl);
}
module_init(throtl_init);

} // extern "C"
