#pragma once
// The blkio control group: one blkcg per cgroup, one blkg per pair of
// cgroup and request queue, and the policies (throttling, CFQ) that hang
// their data off every blkg. Lock order: queue lock, then blkcg->lock.
#include <tovra/types.h>
#include <tovra/cgroup.h>
#include <tovra/blkdev.h>
#include <tovra/radix-tree.h>
#include <tovra/rculist.h>
#include <tovra/seqlock.h>
#include <tovra/atomic.h>
#include <tovra/preempt.h>
#include <tovra/bug.h>
#include <tovra/sched.h>

struct seq_file;
struct gendisk;
struct blkcg_gq;

#define BLKCG_MAX_POLS 2

enum blkg_rwstat_type {
    BLKG_RWSTAT_READ = 0,
    BLKG_RWSTAT_WRITE = 1,
    BLKG_RWSTAT_SYNC = 2,
    BLKG_RWSTAT_ASYNC = 3,
    BLKG_RWSTAT_NR = 4,
};

#ifndef __ASSEMBLER__
extern "C" {

struct blkcg {
    struct cgroup_subsys_state css;
    spinlock_t lock;                    // blkg_tree, blkg_list, policy data installation
    struct radix_tree_root blkg_tree;   // by queue id
    struct blkcg_gq *blkg_hint;         // RCU; written under the queue lock
    struct hlist_head blkg_list;        // RCU list
    u64 id;
    unsigned int cfq_weight;
    unsigned int cfq_leaf_weight;
};

// A 64-bit counter readable consistently on a 32-bit machine.
struct blkg_stat {
    seqcount_t syncp;
    u64 cnt;
};

struct blkg_rwstat {
    seqcount_t syncp;
    u64 cnt[BLKG_RWSTAT_NR];
};

// Head of every policy's per-blkg data.
struct blkg_policy_data {
    struct blkcg_gq *blkg;
    int plid;
    struct list_head alloc_node;
};

struct blkcg_gq {
    struct request_queue *q;
    struct list_head q_node;
    struct hlist_node blkcg_node;
    struct blkcg *blkcg;
    struct blkcg_gq *parent;
    struct request_list rl;             // non-root blkgs only; the root uses q->root_rl
    atomic_t refcnt;
    bool online;
    struct blkg_policy_data *pd[BLKCG_MAX_POLS];
    struct callback_head callback_head;
};

typedef void (blkcg_pol_init_pd_fn)(struct blkcg_gq *blkg);
typedef void (blkcg_pol_online_pd_fn)(struct blkcg_gq *blkg);
typedef void (blkcg_pol_offline_pd_fn)(struct blkcg_gq *blkg);
typedef void (blkcg_pol_exit_pd_fn)(struct blkcg_gq *blkg);
typedef void (blkcg_pol_reset_pd_stats_fn)(struct blkcg_gq *blkg);

struct blkcg_policy {
    int plid;
    size_t pd_size;
    struct cftype *cftypes;
    blkcg_pol_init_pd_fn *pd_init_fn;
    blkcg_pol_online_pd_fn *pd_online_fn;
    blkcg_pol_offline_pd_fn *pd_offline_fn;
    blkcg_pol_exit_pd_fn *pd_exit_fn;
    blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
};

struct blkg_conf_ctx {
    struct gendisk *disk;
    struct blkcg_gq *blkg;
    u64 v;
};

extern struct blkcg blkcg_root;

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q);
struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
void __blkg_release_rcu(struct rcu_head *rcu_head);

int blkcg_init_queue(struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);
struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q);

int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
                       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
                       const struct blkcg_policy *pol, int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd,
                         const struct blkg_rwstat *rwstat);
u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off);
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off);

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
                   struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);

// Device name of the queue's backing device, or null when it has none.
const char *blkg_dev_name(struct blkcg_gq *blkg);

int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val);

// Throttling (block/blk-throttle.cpp).
bool blk_throtl_bio(struct request_queue *q, struct bio *bio);
void blk_throtl_drain(struct request_queue *q);
int blk_throtl_init(struct request_queue *q);
void blk_throtl_exit(struct request_queue *q);

} // extern "C"

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct blkcg, css) : nullptr;
}

// RCU read side (or a reference on the task's css).
static inline struct blkcg *task_blkcg(struct task_struct *tsk)
{
    struct blkcg *blkcg = css_to_blkcg(task_css(tsk, blkio_subsys_id));
    return blkcg ? blkcg : &blkcg_root;
}

static inline struct blkcg *bio_blkcg(struct bio *bio)
{
    if (bio && bio->bi_css)
        return css_to_blkcg(bio->bi_css);
    return task_blkcg(current);
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg)
{
    return css_to_blkcg(blkcg->css.parent);
}

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg,
                                                  const struct blkcg_policy *pol)
{
    return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd)
{
    return pd ? pd->blkg : nullptr;
}

static inline bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
    return pol && test_bit(pol->plid, q->blkcg_pols);
}

static inline void blkg_get(struct blkcg_gq *blkg)
{
    WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
    atomic_inc(&blkg->refcnt);
}

static inline void blkg_put(struct blkcg_gq *blkg)
{
    WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
    if (atomic_dec_and_test(&blkg->refcnt))
        call_rcu(&blkg->callback_head, __blkg_release_rcu);
}

// The request list a request of this bio comes from: the blkg's own for a
// non-root group, else the root list. Queue lock held.
static inline struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio)
{
    rcu_read_lock();
    struct blkcg *blkcg = bio_blkcg(bio);
    if (blkcg == &blkcg_root) {
        rcu_read_unlock();
        return &q->root_rl;
    }
    struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
    if (IS_ERR(blkg)) {
        rcu_read_unlock();
        return &q->root_rl;
    }
    blkg_get(blkg);
    rcu_read_unlock();
    return &blkg->rl;
}

static inline void blk_put_rl(struct request_list *rl)
{
    if (rl->blkg && rl->blkg->blkcg != &blkcg_root)
        blkg_put(rl->blkg);
}

#define blk_queue_for_each_rl(rl, q) \
    for ((rl) = &(q)->root_rl; (rl); (rl) = __blk_queue_next_rl((rl), (q)))

// Counters: writers keep preemption off so that a reader on the same CPU
// never spins on a preempted writer.
static inline void blkg_stat_init(struct blkg_stat *stat) { seqcount_init(&stat->syncp); }
static inline void blkg_rwstat_init(struct blkg_rwstat *rwstat) { seqcount_init(&rwstat->syncp); }

static inline void blkg_stat_add(struct blkg_stat *stat, u64 val)
{
    preempt_disable();
    write_seqcount_begin(&stat->syncp);
    stat->cnt += val;
    write_seqcount_end(&stat->syncp);
    preempt_enable();
}

static inline u64 blkg_stat_read(const struct blkg_stat *stat)
{
    unsigned start;
    u64 v;
    do {
        start = read_seqcount_begin(&stat->syncp);
        v = stat->cnt;
    } while (read_seqcount_retry(&stat->syncp, start));
    return v;
}

static inline void blkg_stat_reset(struct blkg_stat *stat)
{
    preempt_disable();
    write_seqcount_begin(&stat->syncp);
    stat->cnt = 0;
    write_seqcount_end(&stat->syncp);
    preempt_enable();
}

static inline void blkg_stat_merge(struct blkg_stat *to, const struct blkg_stat *from)
{
    blkg_stat_add(to, blkg_stat_read(from));
}

// By the request's write and sync bits; val may be negative (queued counts).
static inline void blkg_rwstat_add(struct blkg_rwstat *rwstat, int rw, u64 val)
{
    preempt_disable();
    write_seqcount_begin(&rwstat->syncp);
    rwstat->cnt[(rw & REQ_WRITE) ? BLKG_RWSTAT_WRITE : BLKG_RWSTAT_READ] += val;
    rwstat->cnt[(rw & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] += val;
    write_seqcount_end(&rwstat->syncp);
    preempt_enable();
}

static inline struct blkg_rwstat blkg_rwstat_read(const struct blkg_rwstat *rwstat)
{
    struct blkg_rwstat tmp;
    unsigned start;
    do {
        start = read_seqcount_begin(&rwstat->syncp);
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            tmp.cnt[i] = rwstat->cnt[i];
    } while (read_seqcount_retry(&rwstat->syncp, start));
    seqcount_init(&tmp.syncp);
    return tmp;
}

static inline u64 blkg_rwstat_sum(const struct blkg_rwstat *rwstat)
{
    struct blkg_rwstat tmp = blkg_rwstat_read(rwstat);
    return tmp.cnt[BLKG_RWSTAT_READ] + tmp.cnt[BLKG_RWSTAT_WRITE];
}

static inline void blkg_rwstat_reset(struct blkg_rwstat *rwstat)
{
    preempt_disable();
    write_seqcount_begin(&rwstat->syncp);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        rwstat->cnt[i] = 0;
    write_seqcount_end(&rwstat->syncp);
    preempt_enable();
}

static inline void blkg_rwstat_merge(struct blkg_rwstat *to, const struct blkg_rwstat *from)
{
    struct blkg_rwstat v = blkg_rwstat_read(from);
    preempt_disable();
    write_seqcount_begin(&to->syncp);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        to->cnt[i] += v.cnt[i];
    write_seqcount_end(&to->syncp);
    preempt_enable();
}

#endif
