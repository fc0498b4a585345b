// The fair class: every entity runs in turn, ordered by its virtual run time
// (real run time scaled by 1024 / weight), so that CPU time is shared in the
// ratio of the weights. Every operation runs with the run queue's raw lock
// held and interrupts off unless its comment says otherwise.
//
// Entities are tasks or task groups: a group's entity on a CPU sits in its
// parent group's queue there and owns the group's queue, so the walks over
// parent entities climb from a task to the CPU's root queue. A task of the
// root group has no parent: its walks have one level.
#include "sched.h"
#include "queue_local.h"
#include "classes.h"
#include "cputimer.h"
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/rcupdate.h>
#include <tovra/kernel.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <trace/events/sched.h>

namespace {

inline struct task_struct *task_of(struct sched_entity *se)
{
    return container_of(se, struct task_struct, se);
}

// A group's entity owns a queue; a task's does not.
inline bool entity_is_task(const struct sched_entity *se)
{
    return !se->my_q;
}

inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
    return cfs_rq->rq;
}

inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
    return se->cfs_rq;
}

inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
    return p->se.cfs_rq;
}

inline struct cfs_rq *group_cfs_rq(struct sched_entity *grp)
{
    return grp->my_q;
}

inline bool is_root_queue(const struct cfs_rq *cfs_rq)
{
    return cfs_rq->tg == &root_task_group;
}

#define for_each_sched_entity(se) for (; se; se = se->parent)

inline int entity_depth(const struct sched_entity *se)
{
    int depth = 0;
    for (se = se->parent; se; se = se->parent)
        depth++;
    return depth;
}

// Steps both entities up to the first level where they share a queue.
inline void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
    if (likely((*se)->cfs_rq == (*pse)->cfs_rq))
        return;
    int se_depth = entity_depth(*se), pse_depth = entity_depth(*pse);
    for (; se_depth > pse_depth; se_depth--)
        *se = (*se)->parent;
    for (; pse_depth > se_depth; pse_depth--)
        *pse = (*pse)->parent;
    while ((*se)->cfs_rq != (*pse)->cfs_rq) {
        *se = (*se)->parent;
        *pse = (*pse)->parent;
    }
}

inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
    return (s64)(a->vruntime - b->vruntime) < 0;
}

inline u64 max_vruntime(u64 max, u64 v)
{
    return (s64)(v - max) > 0 ? v : max;
}

inline u64 min_vruntime(u64 min, u64 v)
{
    return (s64)(v - min) < 0 ? v : min;
}

inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
    lw->weight += inc;
    lw->inv_weight = 0;
}

inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}

inline void update_load_set(struct load_weight *lw, unsigned long w)
{
    lw->weight = (u32)w;
    lw->inv_weight = 0;
}

} // namespace

extern "C" {

// Real time turned into the entity's virtual time.
static u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
    if (se->load.weight != load_weights::NICE_0_WEIGHT)
        delta = __calc_delta(delta, load_weights::NICE_0_WEIGHT, &se->load);
    return delta;
}

// The entity's turn in real time: its share of the period at every level
// up to the root; an entity that is not queued counts as if it were.
static u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
    for_each_sched_entity(se) {
        struct load_weight *load = &cfs_rq_of(se)->load, lw;
        if (!se->on_rq) {
            lw = *load;
            update_load_add(&lw, se->load.weight);
            load = &lw;
        }
        slice = __calc_delta(slice, se->load.weight, load);
    }
    return slice;
}

static u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

static inline void update_min_vruntime(struct cfs_rq *cfs_rq)
{
    struct sched_entity *curr = cfs_rq->curr;
    struct rb_node *left = cfs_rq->rb_leftmost;
    u64 vruntime = curr ? curr->vruntime : cfs_rq->min_vruntime;
    if (left) {
        u64 left_vruntime = rb_entry(left, struct sched_entity, run_node)->vruntime;
        if (!curr || (s64)(left_vruntime - vruntime) < 0)
            vruntime = left_vruntime;
    }
    // Only forward; the copy follows the value for lock-free readers.
    if ((s64)(vruntime - cfs_rq->min_vruntime) > 0) {
        cfs_rq->min_vruntime = vruntime;
        smp_wmb();
        cfs_rq->min_vruntime_copy = vruntime;
    }
}

// Equal keys go to the right, after the entities already there.
static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    rb_insert_leftmost(&se->run_node, &cfs_rq->tasks_timeline, &cfs_rq->rb_leftmost,
                       [](struct rb_node *a, struct rb_node *b) {
                           return entity_before(rb_entry(a, struct sched_entity, run_node),
                                                rb_entry(b, struct sched_entity, run_node));
                       });
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    rb_erase_leftmost(&se->run_node, &cfs_rq->tasks_timeline, &cfs_rq->rb_leftmost);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
    struct rb_node *left = cfs_rq->rb_leftmost;
    return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
    struct rb_node *next = rb_next(&se->run_node);
    return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
    struct rb_node *last = rb_last(&cfs_rq->tasks_timeline);
    return last ? rb_entry(last, struct sched_entity, run_node) : nullptr;
}

// Charges the running entity of cfs_rq with the task clock's progress;
// inline on the class's own paths, update_curr for everyone else. True when
// it charged (and so brought min_vruntime up to date).
static __always_inline bool charge_curr(struct cfs_rq *cfs_rq)
{
    struct sched_entity *curr = cfs_rq->curr;
    if (!curr)
        return false;
    u64 now = rq_of(cfs_rq)->clock_task;
    s64 delta_exec = (s64)(now - curr->exec_start);
    if (delta_exec <= 0)
        return false;
    curr->exec_start = now;
    curr->sum_exec_runtime += (u64)delta_exec;
    curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
    // The task's charges before the minimum: the run time is dead by then,
    // which leaves the minimum's 64-bit comparisons their registers.
    if (entity_is_task(curr)) {
        struct task_struct *curtask = task_of(curr);
        trace_sched_stat_runtime(curtask, (u64)delta_exec, curr->vruntime);
        cpuacct_charge_rq(curtask, cpu_of(rq_of(cfs_rq)), (u64)delta_exec);
        account_group_exec_runtime(curtask, (u64)delta_exec);
    }
    update_min_vruntime(cfs_rq);
    return true;
}

void update_curr(struct cfs_rq *cfs_rq)
{
    charge_curr(cfs_rq);
}

// ---- Load tracking ----

// Publishes the share of one CPU that sa's owner used to cfs_rq's group,
// when it moved by more than 1/64.
static inline void __update_tg_runnable_avg(struct sched_avg *sa, struct cfs_rq *cfs_rq)
{
    long usage = (long)(((u32)sa->runnable_avg_sum << 10) / (sa->runnable_avg_period + 1));
    long delta = usage - (long)cfs_rq->tg_runnable_contrib;
    long threshold = (long)cfs_rq->tg_runnable_contrib / 64;
    if (delta > threshold || -delta > threshold) {
        atomic_add((int)delta, &cfs_rq->tg->runnable_avg);
        cfs_rq->tg_runnable_contrib += (u32)delta;
    }
}

// A group entity's contribution: its queue's part of the group's load
// times the group's shares, scaled down when the whole group uses less
// than one CPU. In 64 bits: load times shares passes 32 bits.
static inline void __update_group_entity_contrib(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = group_cfs_rq(se);
    struct task_group *tg = cfs_rq->tg;
    u64 contrib = (u64)cfs_rq->tg_load_contrib * tg->shares;
    contrib = div64_u64(contrib, (u64)atomic_long_read(&tg->load_avg) + 1);
    int runnable_avg = atomic_read(&tg->runnable_avg);
    if (runnable_avg < (int)load_weights::NICE_0_WEIGHT)
        contrib = (contrib * (u64)(runnable_avg > 0 ? runnable_avg : 0)) >> 10;
    se->avg.load_avg_contrib = (unsigned long)contrib;
}

// The entity's contribution from its history; returns the change.
static long __update_entity_load_avg_contrib(struct sched_entity *se)
{
    long old_contrib = (long)se->avg.load_avg_contrib;
    if (likely(entity_is_task(se))) {
        se->avg.load_avg_contrib = fair_arith::task_contrib(&se->avg, se->load.weight);
    } else {
        __update_tg_runnable_avg(&se->avg, group_cfs_rq(se));
        __update_group_entity_contrib(se);
    }
    return (long)se->avg.load_avg_contrib - old_contrib;
}

static void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, unsigned long load_contrib)
{
    if (load_contrib < cfs_rq->blocked_load_avg)
        cfs_rq->blocked_load_avg -= load_contrib;
    else
        cfs_rq->blocked_load_avg = 0;
}

// The queue's decay steps. Only the run queue's lock holder adds to the
// counter, so under that lock a plain read cannot tear; the migration path,
// which has no lock, reads it atomically.
static inline u64 decay_counter_locked(struct cfs_rq *cfs_rq)
{
    return (u64)cfs_rq->decay_counter.counter;
}

// Brings a sleeper's contribution up to its queue's decay steps (read under
// the run queue lock, or atomically without it); returns the steps applied.
static u64 synchronize_decay(struct cfs_rq *cfs_rq, struct sched_entity *se, bool locked)
{
    u64 counter = locked ? decay_counter_locked(cfs_rq) : (u64)atomic64_read(&cfs_rq->decay_counter);
    u64 decays = counter - (u64)se->avg.decay_count;
    if (!decays)
        return 0;
    se->avg.load_avg_contrib = (unsigned long)decay_load(se->avg.load_avg_contrib, decays);
    se->avg.decay_count = 0;
    return decays;
}

static u64 __synchronize_entity_decay(struct sched_entity *se)
{
    return synchronize_decay(cfs_rq_of(se), se, false);
}

// Publishes a queue's load to its group when it moved by more than 1/8.
static void __update_cfs_rq_tg_load_contrib(struct cfs_rq *cfs_rq, int force_update)
{
    long delta = (long)(cfs_rq->runnable_load_avg + cfs_rq->blocked_load_avg) -
                 (long)cfs_rq->tg_load_contrib;
    long threshold = (long)cfs_rq->tg_load_contrib / 8;
    if (force_update || delta > threshold || -delta > threshold) {
        atomic_long_add(delta, &cfs_rq->tg->load_avg);
        cfs_rq->tg_load_contrib += delta;
    }
}

// The callers pass the entity's queue, which they have at hand.
static inline void update_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se,
                                          int update_cfs_rq)
{
    u64 now = rq_of(cfs_rq)->clock_task;
    if (fair_arith::runnable_avg_short_step(now, &se->avg, se->on_rq) ||
        !__update_entity_runnable_avg(now, &se->avg, se->on_rq))
        return;
    long contrib_delta = __update_entity_load_avg_contrib(se);
    if (!update_cfs_rq)
        return;
    if (se->on_rq)
        cfs_rq->runnable_load_avg += contrib_delta;
    else
        subtract_blocked_load_contrib(cfs_rq, (unsigned long)-contrib_delta);
}

// Nothing to decay yet and no forced publication: the common case at
// wake-up and sleep, tested inline before the call.
static inline bool blocked_load_current(struct cfs_rq *cfs_rq, int force_update)
{
    return !force_update && (rq_of(cfs_rq)->clock_task >> 20) == cfs_rq->last_decay;
}

static inline void update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update)
{
    u64 now = rq_of(cfs_rq)->clock_task >> 20;
    u64 decays = now - cfs_rq->last_decay;
    if (!decays && !force_update)
        return;
    if (atomic_long_read(&cfs_rq->removed_load)) {
        unsigned long removed = (unsigned long)atomic_xchg(&cfs_rq->removed_load, 0);
        subtract_blocked_load_contrib(cfs_rq, removed);
    }
    if (decays) {
        cfs_rq->blocked_load_avg = (unsigned long)decay_load(cfs_rq->blocked_load_avg, decays);
        atomic64_add_return((long long)decays, &cfs_rq->decay_counter);
        cfs_rq->last_decay = now;
    }
    __update_cfs_rq_tg_load_contrib(cfs_rq, force_update);
}

// The CPU's usage goes to the root group as a group entity's goes to its
// group: when a period ended, within the 1/64 threshold.
static inline void update_rq_runnable_avg(struct rq *rq, int runnable)
{
    if (!fair_arith::runnable_avg_short_step(rq->clock_task, &rq->avg, runnable) &&
        __update_entity_runnable_avg(rq->clock_task, &rq->avg, runnable))
        __update_tg_runnable_avg(&rq->avg, &rq->cfs);
}

static inline void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup)
{
    if (se->avg.decay_count <= 0) {
        // New, or arriving from another CPU with its decay there applied.
        se->avg.last_runnable_update = rq_of(cfs_rq)->clock_task;
        if (se->avg.decay_count) {
            se->avg.last_runnable_update -= (u64)(-se->avg.decay_count) << 20;
            update_entity_load_avg(cfs_rq, se, 0);
            se->avg.decay_count = 0;
        }
        wakeup = 0;
    } else {
        synchronize_decay(cfs_rq, se, true);
    }
    if (wakeup) {
        subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
        update_entity_load_avg(cfs_rq, se, 0);
    }
    cfs_rq->runnable_load_avg += se->avg.load_avg_contrib;
    if (!blocked_load_current(cfs_rq, !wakeup))
        update_cfs_rq_blocked_load(cfs_rq, !wakeup);
}

static inline void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep)
{
    update_entity_load_avg(cfs_rq, se, 1);
    if (!blocked_load_current(cfs_rq, !sleep))
        update_cfs_rq_blocked_load(cfs_rq, !sleep);
    cfs_rq->runnable_load_avg -= se->avg.load_avg_contrib;
    if (sleep) {
        cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
        se->avg.decay_count = (s64)decay_counter_locked(cfs_rq);
    }
}

// A new task starts as if it had been runnable for one slice. Its queue's
// lock held: the slice reads the weights above it and caches their inverses.
void init_task_runnable_average(struct task_struct *p)
{
    lockdep_assert_held(&task_rq(p)->lock);
    p->se.avg.decay_count = 0;
    u32 slice = (u32)(sched_slice(task_cfs_rq(p), &p->se) >> 10);
    p->se.avg.runnable_avg_sum = slice;
    p->se.avg.runnable_avg_period = slice;
    __update_entity_load_avg_contrib(&p->se);
}

void idle_enter_fair(struct rq *this_rq)
{
    update_rq_runnable_avg(this_rq, 1);
}

void idle_exit_fair(struct rq *this_rq)
{
    update_rq_runnable_avg(this_rq, 0);
}

// Children before their parents: a queue goes to the head when its
// parent's queue is listed already, else to the tail (the parent, listed
// later, follows it).
static void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    if (cfs_rq->on_list)
        return;
    struct task_group *parent = cfs_rq->tg->parent;
    struct rq *rq = rq_of(cfs_rq);
    if (parent && parent->cfs_rq[cpu_of(rq)]->on_list)
        list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
    else
        list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
    cfs_rq->on_list = 1;
    update_cfs_rq_blocked_load(cfs_rq, 0);
}

static void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    if (!cfs_rq->on_list)
        return;
    list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
    cfs_rq->on_list = 0;
}

void update_blocked_averages(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    struct cfs_rq *cfs_rq, *n;
    list_for_each_entry_safe(cfs_rq, n, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
        update_cfs_rq_blocked_load(cfs_rq, 1);
        struct sched_entity *se = cfs_rq->tg->se[cpu];
        if (se) {
            // Queued, its change goes into the parent's runnable load,
            // which must stay the sum of what is queued there.
            update_entity_load_avg(cfs_rq_of(se), se, se->on_rq);
            // Decayed to nothing and empty: nothing left to age here.
            if (!se->avg.runnable_avg_sum && !cfs_rq->nr_running)
                list_del_leaf_cfs_rq(cfs_rq);
        } else {
            update_rq_runnable_avg(rq, rq->nr_running != 0);
        }
    }
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// ---- Queueing ----

static __always_inline void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    update_load_add(&cfs_rq->load, se->load.weight);
    if (!se->parent)
        update_load_add(&rq_of(cfs_rq)->load, se->load.weight);
    if (entity_is_task(se))
        list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
    cfs_rq->nr_running++;
}

static __always_inline void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    update_load_sub(&cfs_rq->load, se->load.weight);
    if (!se->parent)
        update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
    if (entity_is_task(se))
        list_del_init(&se->group_node);
    cfs_rq->nr_running--;
}

// A group's weight on one CPU: its shares split in the ratio of this
// queue's weight to the group's load, this CPU's part taken live.
static unsigned long calc_cfs_shares(struct cfs_rq *cfs_rq, struct task_group *tg)
{
    long tg_weight = atomic_long_read(&tg->load_avg) - (long)cfs_rq->tg_load_contrib +
                     (long)cfs_rq->load.weight;
    u64 shares = (u64)tg->shares * cfs_rq->load.weight;
    if (tg_weight > 0)
        shares = div64_u64(shares, (u64)tg_weight);
    if (shares < MIN_SHARES)
        shares = MIN_SHARES;
    if (shares > tg->shares)
        shares = tg->shares;
    return (unsigned long)shares;
}

static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
    if (se->on_rq) {
        if (cfs_rq->curr == se)
            charge_curr(cfs_rq);
        account_entity_dequeue(cfs_rq, se);
    }
    update_load_set(&se->load, weight);
    if (se->on_rq)
        account_entity_enqueue(cfs_rq, se);
}

// Recomputes the weight of the group entity that owns cfs_rq.
static inline void update_cfs_shares(struct cfs_rq *cfs_rq)
{
    if (likely(is_root_queue(cfs_rq)))
        return;
    struct task_group *tg = cfs_rq->tg;
    struct sched_entity *se = tg->se[cpu_of(rq_of(cfs_rq))];
    reweight_entity(cfs_rq_of(se), se, calc_cfs_shares(cfs_rq, tg));
}

// A new task starts one virtual slice behind; a waking sleeper gains at most
// half a latency period over the queue's minimum. Never moves an entity back.
static void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
    u64 vruntime = cfs_rq->min_vruntime;
    if (initial && sched_class_feat(START_DEBIT))
        vruntime += sched_vslice(cfs_rq, se);
    if (!initial) {
        unsigned long thresh = sysctl_sched_latency;
        if (sched_class_feat(GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

static __always_inline void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    // A relative vruntime (after fork, migration or a class change) becomes
    // absolute on this queue.
    if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
        se->vruntime += cfs_rq->min_vruntime;
    charge_curr(cfs_rq);
    enqueue_entity_load_avg(cfs_rq, se, flags & ENQUEUE_WAKEUP);
    account_entity_enqueue(cfs_rq, se);
    update_cfs_shares(cfs_rq);
    if (flags & ENQUEUE_WAKEUP)
        place_entity(cfs_rq, se, 0);
    if (se != cfs_rq->curr)
        __enqueue_entity(cfs_rq, se);
    se->on_rq = 1;
    if (cfs_rq->nr_running == 1)
        list_add_leaf_cfs_rq(cfs_rq);
}

// A buddy pointer is cleared at se's level and in every parent queue for
// as long as it names that level's entity.
#define DEFINE_CLEAR_BUDDY(field)                                    \
    static void __clear_buddies_##field(struct sched_entity *se)     \
    {                                                                \
        for_each_sched_entity(se) {                                  \
            struct cfs_rq *cfs_rq = cfs_rq_of(se);                   \
            if (cfs_rq->field != se)                                 \
                break;                                               \
            cfs_rq->field = nullptr;                                 \
        }                                                            \
    }
DEFINE_CLEAR_BUDDY(last)
DEFINE_CLEAR_BUDDY(next)
DEFINE_CLEAR_BUDDY(skip)
#undef DEFINE_CLEAR_BUDDY

static __always_inline void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (cfs_rq->last == se)
        __clear_buddies_last(se);
    if (cfs_rq->next == se)
        __clear_buddies_next(se);
    if (cfs_rq->skip == se)
        __clear_buddies_skip(se);
}

static __always_inline void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    // The running entity going to sleep leaves the tree and its own virtual
    // time as they were: the minimum its charge just took stays right.
    bool min_current = charge_curr(cfs_rq) && se == cfs_rq->curr && (flags & DEQUEUE_SLEEP);
    dequeue_entity_load_avg(cfs_rq, se, flags & DEQUEUE_SLEEP);
    clear_buddies(cfs_rq, se);
    if (se != cfs_rq->curr)
        __dequeue_entity(cfs_rq, se);
    se->on_rq = 0;
    account_entity_dequeue(cfs_rq, se);
    // Not going to sleep: leaving for another queue or class, relative to
    // this queue's minimum.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs_rq->min_vruntime;
    if (!min_current)
        update_min_vruntime(cfs_rq);
    update_cfs_shares(cfs_rq);
}

// Arms the high-resolution tick for the end of p's turn; a turn already
// over asks for the switch at once.
static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    WARN_ON(task_rq(p) != rq);
    if (cfs_rq->nr_running <= 1)
        return;
    u64 slice = sched_slice(cfs_rq, se);
    u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
    s64 delta = (s64)(slice - ran);
    if (delta < 0) {
        if (rq->curr == p)
            resched_task_lazy(p);
        return;
    }
    // A task that is not running yet gets at least 10 us.
    if (rq->curr != p && delta < 10000)
        delta = 10000;
    hrtick_start(rq, (u64)delta);
}

// Queue changes alter the running fair task's slice: arm its tick anew.
static __always_inline void hrtick_update(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (!hrtick_enabled(rq) || curr->sched_class != &fair_sched_class)
        return;
    if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency)
        hrtick_start_fair(rq, curr);
}

static void __sched_op enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    // Queued already: a caller lost track of the task. Queueing it again
    // would break the tree and the counts.
    if (WARN_ON_ONCE(se->on_rq)) {
        hrtick_update(rq);
        return;
    }
    // A task of the root group: one level, straight.
    if (likely(!se->parent)) {
        enqueue_entity(&rq->cfs, se, flags);
        rq->cfs.h_nr_running++;
        update_rq_runnable_avg(rq, rq->nr_running);
        inc_nr_running(rq);
        hrtick_update(rq);
        return;
    }
    // Queue every level that was empty; the groups above that already were
    // queued only count the task.
    for_each_sched_entity(se) {
        if (se->on_rq)
            break;
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        enqueue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running++;
        flags = ENQUEUE_WAKEUP;
    }
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running++;
        update_cfs_shares(cfs_rq);
        update_entity_load_avg(cfs_rq, se, 1);
    }
    if (!se) {
        update_rq_runnable_avg(rq, rq->nr_running);
        inc_nr_running(rq);
    }
    hrtick_update(rq);
}

static void set_next_buddy(struct sched_entity *se);

static void __sched_op dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    // Not queued: a caller lost track of the task. Taking it off would drop
    // the counts under another queued task's, which then is never picked.
    if (WARN_ON_ONCE(!se->on_rq))
        return;
    // A task of the root group: one level, straight.
    if (likely(!se->parent)) {
        dequeue_entity(&rq->cfs, se, flags);
        rq->cfs.h_nr_running--;
        dec_nr_running(rq);
        update_rq_runnable_avg(rq, 1);
        hrtick_update(rq);
        return;
    }
    int task_sleep = flags & DEQUEUE_SLEEP;
    // Climb while the levels become empty.
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        dequeue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running--;
        if (cfs_rq->load.weight) {
            // The group keeps the CPU for its other tasks.
            if (task_sleep && se->parent)
                set_next_buddy(se->parent);
            se = se->parent;
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running--;
        update_cfs_shares(cfs_rq);
        update_entity_load_avg(cfs_rq, se, 1);
    }
    if (!se) {
        dec_nr_running(rq);
        update_rq_runnable_avg(rq, 1);
    }
    hrtick_update(rq);
}

// ---- Picking ----

// -1 when se is not behind curr, 1 when it is behind by more than the
// wake-up granularity in se's virtual time, else 0.
static int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
    s64 vdiff = (s64)(curr->vruntime - se->vruntime);
    if (vdiff <= 0)
        return -1;
    u64 gran = calc_delta_fair(sysctl_sched_wakeup_granularity, se);
    return vdiff > (s64)gran ? 1 : 0;
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (se->on_rq) {
        __dequeue_entity(cfs_rq, se);
        update_entity_load_avg(cfs_rq, se, 1);
    }
    se->exec_start = rq_of(cfs_rq)->clock_task;
    cfs_rq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// The leftmost entity unless a buddy is close enough behind it.
static __always_inline struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq)
{
    struct sched_entity *se = __pick_first_entity(cfs_rq);
    struct sched_entity *left = se;
    if (cfs_rq->skip == se) {
        struct sched_entity *second = __pick_next_entity(se);
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }
    if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
        se = cfs_rq->last;
    if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
        se = cfs_rq->next;
    clear_buddies(cfs_rq, se);
    return se;
}

static __always_inline struct task_struct *__pick_next_task_fair(struct rq *rq)
{
    struct cfs_rq *cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running) {
        // An entity left in the tree with nothing counted is lost for good.
        WARN_ON_ONCE(cfs_rq->rb_leftmost);
        return nullptr;
    }
    struct sched_entity *se;
    do {
        se = pick_next_entity(cfs_rq);
        set_next_entity(cfs_rq, se);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    struct task_struct *p = task_of(se);
    if (hrtick_enabled(rq))
        hrtick_start_fair(rq, p);
    return p;
}

static __always_inline void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
    if (prev->on_rq) {
        charge_curr(cfs_rq);
        __enqueue_entity(cfs_rq, prev);
        update_entity_load_avg(cfs_rq, prev, 1);
    }
    cfs_rq->curr = nullptr;
}

static __always_inline void __put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    struct sched_entity *se = &prev->se;
    // A task of the root group: one level, straight.
    if (likely(!se->parent)) {
        put_prev_entity(&rq->cfs, se);
        return;
    }
    for_each_sched_entity(se)
        put_prev_entity(cfs_rq_of(se), se);
}

static struct task_struct *__sched_op pick_next_task_fair(struct rq *rq)
{
    return __pick_next_task_fair(rq);
}

static void __sched_op put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    __put_prev_task_fair(rq, prev);
}

struct task_struct *__sched_op put_prev_pick_next_fair(struct rq *rq, struct task_struct *prev)
{
    __put_prev_task_fair(rq, prev);
    return __pick_next_task_fair(rq);
}

static void set_curr_task_fair(struct rq *rq)
{
    struct sched_entity *se = &rq->curr->se;
    for_each_sched_entity(se)
        set_next_entity(cfs_rq_of(se), se);
}

// ---- Buddies, preemption, yield ----

// A nomination holds at every level up to the root.
static void set_last_buddy(struct sched_entity *se)
{
    if (entity_is_task(se) && task_of(se)->policy == SCHED_IDLE)
        return;
    for_each_sched_entity(se)
        cfs_rq_of(se)->last = se;
}

static void set_next_buddy(struct sched_entity *se)
{
    if (entity_is_task(se) && task_of(se)->policy == SCHED_IDLE)
        return;
    for_each_sched_entity(se)
        cfs_rq_of(se)->next = se;
}

static void set_skip_buddy(struct sched_entity *se)
{
    for_each_sched_entity(se)
        cfs_rq_of(se)->skip = se;
}

static void __sched_op check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    struct task_struct *curr = rq->curr;
    struct sched_entity *se = &curr->se, *pse = &p->se;
    int scale = task_cfs_rq(curr)->nr_running >= sched_nr_latency;
    int next_buddy_marked = 0;

    if (se == pse)
        return;
    if (sched_class_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
        set_next_buddy(pse);
        next_buddy_marked = 1;
    }
    if (test_tsk_need_resched(curr))
        return;
    if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)
        goto preempt;
    // Batch and idle tasks never preempt by waking.
    if (p->policy != SCHED_NORMAL || !sched_class_feat(WAKEUP_PREEMPTION))
        return;
    find_matching_se(&se, &pse);
    charge_curr(cfs_rq_of(se));
    if (wakeup_preempt_entity(se, pse) == 1) {
        if (!next_buddy_marked)
            set_next_buddy(pse);
        goto preempt;
    }
    return;

preempt:
    __resched_task_lazy(curr);
    // The preempted task gets the CPU back soon.
    if (!se->on_rq || curr == rq->idle)
        return;
    if (sched_class_feat(LAST_BUDDY) && scale && entity_is_task(se))
        set_last_buddy(se);
}

static void yield_task_fair(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct cfs_rq *cfs_rq = task_cfs_rq(curr);
    struct sched_entity *se = &curr->se;
    if (rq->nr_running == 1)
        return;
    clear_buddies(cfs_rq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        charge_curr(cfs_rq);
        // The coming schedule reuses this clock reading.
        rq->skip_clock_update = 1;
    }
    set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
    struct sched_entity *se = &p->se;
    if (!se->on_rq)
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

// ---- Tick ----

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
    u64 ideal_runtime = sched_slice(cfs_rq, curr);
    u32 delta_exec = (u32)curr->sum_exec_runtime - (u32)curr->prev_sum_exec_runtime;
    if (delta_exec > ideal_runtime) {
        resched_task_lazy(rq_of(cfs_rq)->curr);
        clear_buddies(cfs_rq, curr);
        return;
    }
    // A turn is at least the minimum granularity long.
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    struct sched_entity *se = __pick_first_entity(cfs_rq);
    if (!se)
        return;
    s64 delta = (s64)(curr->vruntime - se->vruntime);
    if (delta > (s64)ideal_runtime)
        resched_task_lazy(rq_of(cfs_rq)->curr);
}

static void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
    charge_curr(cfs_rq);
    update_entity_load_avg(cfs_rq, curr, 1);
    update_cfs_rq_blocked_load(cfs_rq, 1);
    update_cfs_shares(cfs_rq);
    if (queued) {
        resched_task_lazy(rq_of(cfs_rq)->curr);
        return;
    }
    // The armed high-resolution tick ends the turn on time.
    if (!sched_feat(DOUBLE_TICK) && hrtimer_active(&rq_of(cfs_rq)->hrtick_timer))
        return;
    if (cfs_rq->nr_running > 1)
        check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    struct sched_entity *se = &curr->se;
    for_each_sched_entity(se)
        entity_tick(cfs_rq_of(se), se, queued);
    update_rq_runnable_avg(rq, 1);
}

// ---- Fork, wake-up, class changes ----

// Runs on the parent's CPU; takes that run queue's lock itself.
static void task_fork_fair(struct task_struct *p)
{
    struct rq *rq = this_rq();
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    struct cfs_rq *cfs_rq = task_cfs_rq(current);
    struct sched_entity *curr = cfs_rq->curr, *se = &p->se;
    int this_cpu = smp_processor_id();
    rcu_read_lock();
    // The parent's group now: it cannot change under this queue's lock.
    p->sched_task_group = current->sched_task_group;
    set_task_cpu_rq(p, (unsigned int)this_cpu);
    rcu_read_unlock();
    charge_curr(cfs_rq);
    if (curr)
        se->vruntime = curr->vruntime;
    place_entity(cfs_rq, se, 1);
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        resched_task_lazy(rq->curr);
    }
    se->vruntime -= cfs_rq->min_vruntime;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void record_wakee(struct task_struct *p)
{
    // Decays roughly once a second.
    if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
        current->wakee_flips = 0;
        current->wakee_flip_decay_ts = jiffies;
    }
    if (current->last_wakee != p) {
        current->last_wakee = p;
        current->wakee_flips++;
    }
}

// Runs on the waker's CPU without the task's run queue lock: min_vruntime
// is read through its copy.
static void __sched_op task_waking_fair(struct task_struct *p)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
    u64 min_vruntime, copy;
    do {
        copy = READ_ONCE(cfs_rq->min_vruntime_copy);
        smp_rmb();
        min_vruntime = READ_ONCE(cfs_rq->min_vruntime);
    } while (min_vruntime != copy);
    p->se.vruntime -= min_vruntime;
    record_wakee(p);
}

// Runs without the old run queue's lock: the old queue is touched only
// through its atomic counters.
static void migrate_task_rq_fair(struct task_struct *p, int next_cpu)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    if (se->avg.decay_count) {
        se->avg.decay_count = -(s64)__synchronize_entity_decay(se);
        atomic_long_add((long)se->avg.load_avg_contrib, &cfs_rq->removed_load);
    }
}

static void switched_from_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    // A sleeper placed as if it woke now, so that a later plain enqueue in
    // the class works and the sleep gives no unbounded credit.
    if (!se->on_rq && p->state != TASK_RUNNING) {
        place_entity(cfs_rq, se, 0);
        se->vruntime -= cfs_rq->min_vruntime;
    }
    if (se->avg.decay_count) {
        __synchronize_entity_decay(se);
        subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
    }
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    if (!p->se.on_rq)
        return;
    if (rq->curr == p)
        resched_task(rq->curr);
    else
        check_preempt_curr(rq, p, 0);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!p->se.on_rq)
        return;
    if (rq->curr == p) {
        if (p->prio > oldprio)
            resched_task_lazy(rq->curr);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
    if (!rq->cfs.load.weight)
        return 0;
    return (unsigned int)div_u64(sched_slice(cfs_rq_of(&task->se), &task->se), 1000000000U / HZ);
}

// ---- Tunables ----

static unsigned int get_update_sysctl_factor(void)
{
    return fair_arith::sysctl_factor(sysctl_sched_tunable_scaling, num_online_cpus());
}

static void update_sysctl(void)
{
    unsigned int factor = get_update_sysctl_factor();
    // Saturated: a minimum granularity wrapped to 0 would divide by zero
    // at the next write of a tunable.
    WRITE_ONCE(sysctl_sched_min_granularity,
               fair_arith::scaled_tunable(normalized_sysctl_sched_min_granularity, factor));
    WRITE_ONCE(sysctl_sched_latency,
               fair_arith::scaled_tunable(normalized_sysctl_sched_latency, factor));
    WRITE_ONCE(sysctl_sched_wakeup_granularity,
               fair_arith::scaled_tunable(normalized_sysctl_sched_wakeup_granularity, factor));
}

int sched_proc_update_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    unsigned int latency = READ_ONCE(sysctl_sched_latency);
    unsigned int min_gran = READ_ONCE(sysctl_sched_min_granularity);
    WRITE_ONCE(sched_nr_latency, fair_arith::nr_latency(latency, min_gran));
    // Normalized for one CPU, so that a later rescale keeps what was written.
    unsigned int factor = get_update_sysctl_factor();
    WRITE_ONCE(normalized_sysctl_sched_min_granularity, min_gran / factor);
    WRITE_ONCE(normalized_sysctl_sched_latency, latency / factor);
    WRITE_ONCE(normalized_sysctl_sched_wakeup_granularity,
               READ_ONCE(sysctl_sched_wakeup_granularity) / factor);
    return 0;
}

void sched_init_granularity(void)
{
    update_sysctl();
}

static void rq_online_fair(struct rq *rq)
{
    update_sysctl();
}

static void rq_offline_fair(struct rq *rq)
{
    update_sysctl();
}

// ---- Placement ----
// Runs without queue locks (pi_lock held on the wake-up path) and reads
// loads and domains under RCU: the answer may be stale, and the balancer
// corrects a bad one later.

// The change of cpu's root load when tg's queue there changes by wl and
// the group's load by wg: the group entity's new weight, and that of every
// entity above it, less the old.
static long effective_load(struct task_group *tg, int cpu, long wl, long wg)
{
    struct sched_entity *se = tg->se[cpu];
    if (!tg->parent)
        return wl;
    for_each_sched_entity(se) {
        struct cfs_rq *q = se->my_q;
        struct task_group *g = q->tg;
        s64 W = wg + atomic_long_read(&g->load_avg) - (long)READ_ONCE(q->tg_load_contrib) +
                (long)READ_ONCE(q->load.weight);
        s64 w = (s64)READ_ONCE(q->load.weight) + wl;
        s64 shares = (s64)READ_ONCE(g->shares);
        if (W > 0 && w < W)
            wl = (long)div64_s64(w * shares, W);
        else
            wl = (long)shares;
        if (wl < (long)MIN_SHARES)
            wl = (long)MIN_SHARES;
        wl -= (long)READ_ONCE(se->load.weight);
        wg = 0;
    }
    return wl;
}

// A waker that wakes many different tasks spreads them: never affine.
static int wake_wide(struct task_struct *p)
{
    unsigned int factor = (unsigned int)this_cpu_read(sd_llc_size);
    if (p->wakee_flips > factor) {
        if (current->wakee_flips > factor * p->wakee_flips)
            return 1;
    }
    return 0;
}

static int wake_affine(struct sched_domain *sd, struct task_struct *p, int sync)
{
    if (wake_wide(p))
        return 0;
    int idx = (int)sd->wake_idx;
    int this_cpu = smp_processor_id();
    int prev_cpu = task_cpu(p);
    s64 load = (s64)source_load(prev_cpu, idx);
    s64 this_load = (s64)target_load(this_cpu, idx);
    // The waker is about to sleep: its load leaves this CPU.
    if (sync) {
        struct task_group *tg = task_group(current);
        long w = (long)current->se.load.weight;
        this_load += effective_load(tg, this_cpu, -w, -w);
        load += effective_load(tg, prev_cpu, 0, -w);
    }
    struct task_group *tg = task_group(p);
    long weight = (long)p->se.load.weight;
    int balanced;
    if (this_load > 0) {
        s64 this_eff_load = 100 * (s64)power_of(prev_cpu) *
                            (this_load + effective_load(tg, this_cpu, weight, weight));
        s64 prev_eff_load = (100 + ((s64)sd->imbalance_pct - 100) / 2) * (s64)power_of(this_cpu) *
                            (load + effective_load(tg, prev_cpu, 0, weight));
        balanced = this_eff_load <= prev_eff_load;
    } else {
        balanced = 1;
    }
    if (sync && balanced)
        return 1;
    unsigned long nr = READ_ONCE(cpu_rq(this_cpu)->nr_running);
    s64 tl_per_task = nr ? (s64)(READ_ONCE(cpu_rq(this_cpu)->cfs.runnable_load_avg) / nr) : 0;
    if (balanced || (this_load <= load && this_load + (s64)target_load(prev_cpu, idx) <= tl_per_task))
        return 1;
    return 0;
}

static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p,
                                             int this_cpu, int sd_flag)
{
    struct sched_group *idlest = nullptr, *group = sd->groups;
    u64 min_load = U64_MAX, this_load = 0;
    int load_idx = (int)(sd_flag == SD_BALANCE_WAKE ? sd->wake_idx : sd->forkexec_idx);
    do {
        if (cpumask_intersects(sched_group_cpus(group), tsk_cpus_allowed(p))) {
            int local_group = cpumask_test_cpu(this_cpu, sched_group_cpus(group));
            u64 sum = 0;
            int i;
            for_each_cpu(i, sched_group_cpus(group))
                sum += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
            u64 avg_load = fair_arith::group_avg_load(sum, group->sgp->power);
            if (local_group) {
                this_load = avg_load;
            } else if (avg_load < min_load) {
                min_load = avg_load;
                idlest = group;
            }
        }
        group = group->next;
    } while (group != sd->groups);
    if (!idlest || fair_arith::local_group_lighter(this_load, min_load, sd->imbalance_pct))
        return nullptr;
    return idlest;
}

static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
    unsigned long min_load = ULONG_MAX;
    int idlest = -1;
    int i;
    for_each_cpu(i, sched_group_cpus(group)) {
        if (!cpumask_test_cpu(i, tsk_cpus_allowed(p)))
            continue;
        unsigned long load = READ_ONCE(cpu_rq(i)->cfs.runnable_load_avg);
        if (load < min_load || (load == min_load && i == this_cpu)) {
            min_load = load;
            idlest = i;
        }
    }
    return idlest;
}

// An idle CPU sharing target's cache, or target.
static int select_idle_sibling(struct task_struct *p, int target)
{
    if (idle_cpu(target))
        return target;
    int i = task_cpu(p);
    if (i != target && cpus_share_cache(i, target) && idle_cpu(i))
        return i;
    struct sched_domain *sd = rcu_dereference_check_sched_domain(per_cpu(sd_llc, target));
    for_each_lower_domain(sd) {
        struct sched_group *sg = sd->groups;
        do {
            if (cpumask_intersects(sched_group_cpus(sg), tsk_cpus_allowed(p))) {
                bool all_idle = true;
                for_each_cpu(i, sched_group_cpus(sg)) {
                    if (i == target || !idle_cpu(i)) {
                        all_idle = false;
                        break;
                    }
                }
                if (all_idle)
                    return (int)cpumask_first_and(sched_group_cpus(sg), tsk_cpus_allowed(p));
            }
            sg = sg->next;
        } while (sg != sd->groups);
    }
    return target;
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
    struct sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
    int cpu = smp_processor_id();
    int new_cpu = cpu;
    int want_affine = 0;
    int sync = wake_flags & WF_SYNC;

    if (p->nr_cpus_allowed == 1)
        return prev_cpu;
    if (sd_flag & SD_BALANCE_WAKE) {
        if (cpumask_test_cpu(cpu, tsk_cpus_allowed(p)))
            want_affine = 1;
        new_cpu = prev_cpu;
    }

    rcu_read_lock();
    for_each_domain(cpu, tmp) {
        if (!(tmp->flags & SD_LOAD_BALANCE))
            continue;
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
            cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
            affine_sd = tmp;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
    }

    if (affine_sd) {
        if (cpu != prev_cpu && wake_affine(affine_sd, p, sync))
            prev_cpu = cpu;
        new_cpu = select_idle_sibling(p, prev_cpu);
        goto unlock;
    }

    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_cpu(group, p, cpu);
        if (new_cpu == -1 || new_cpu == cpu) {
            sd = sd->child;
            continue;
        }
        // Go on below the new CPU's largest domain smaller than this one.
        cpu = new_cpu;
        unsigned int weight = sd->span_weight;
        sd = nullptr;
        for_each_domain(cpu, tmp) {
            if (weight <= tmp->span_weight)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
unlock:
    rcu_read_unlock();
    return new_cpu;
}

// ---- Moving between groups ----

static void task_move_group_fair(struct task_struct *p, int on_rq)
{
    struct sched_entity *se = &p->se;
    // A forked child not yet woken, or a waking task, is relative already.
    // A sleeper is not, even one charged no time yet (a clock that stood
    // still while it ran).
    if (!on_rq && ((!se->sum_exec_runtime && p->state == TASK_RUNNING) ||
                   p->state == TASK_WAKING))
        on_rq = 1;
    if (!on_rq) {
        struct cfs_rq *old = cfs_rq_of(se);
        se->vruntime -= old->min_vruntime;
        // Its sleeping contribution leaves the old queue with it.
        if (se->avg.decay_count) {
            synchronize_decay(old, se, true);
            subtract_blocked_load_contrib(old, se->avg.load_avg_contrib);
        }
    }
    set_task_rq(p, task_cpu(p));
    if (!on_rq) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        se->vruntime += cfs_rq->min_vruntime;
        se->avg.decay_count = (s64)decay_counter_locked(cfs_rq);
        cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
    }
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
    cfs_rq->tasks_timeline = RB_ROOT;
    cfs_rq->rb_leftmost = nullptr;
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
    atomic64_set(&cfs_rq->decay_counter, 1);
    atomic_long_set(&cfs_rq->removed_load, 0);
    INIT_LIST_HEAD(&cfs_rq->leaf_cfs_rq_list);
}

// ---- Task-group queues ----

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se,
                       int cpu, struct sched_entity *parent)
{
    struct rq *rq = cpu_rq(cpu);
    cfs_rq->tg = tg;
    cfs_rq->rq = rq;
    tg->cfs_rq[cpu] = cfs_rq;
    tg->se[cpu] = se;
    if (!se)
        return;
    se->cfs_rq = parent ? parent->my_q : &rq->cfs;
    se->my_q = cfs_rq;
    update_load_set(&se->load, load_weights::NICE_0_WEIGHT);
    se->parent = parent;
}

void free_fair_sched_group(struct task_group *tg)
{
    int i;
    for_each_possible_cpu(i) {
        if (tg->cfs_rq)
            kfree(tg->cfs_rq[i]);
        if (tg->se)
            kfree(tg->se[i]);
    }
    kfree(tg->cfs_rq);
    kfree(tg->se);
}

int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent)
{
    tg->cfs_rq = (struct cfs_rq **)kzalloc(sizeof(tg->cfs_rq[0]) * nr_cpu_ids, GFP_KERNEL);
    if (!tg->cfs_rq)
        return 0;
    tg->se = (struct sched_entity **)kzalloc(sizeof(tg->se[0]) * nr_cpu_ids, GFP_KERNEL);
    if (!tg->se)
        return 0;
    tg->shares = load_weights::NICE_0_WEIGHT;
    int i;
    for_each_possible_cpu(i) {
        auto *cfs_rq = (struct cfs_rq *)kzalloc(sizeof(struct cfs_rq), GFP_KERNEL);
        if (!cfs_rq)
            return 0;
        auto *se = (struct sched_entity *)kzalloc(sizeof(struct sched_entity), GFP_KERNEL);
        if (!se) {
            kfree(cfs_rq);
            return 0;
        }
        init_cfs_rq(cfs_rq);
        init_tg_cfs_entry(tg, cfs_rq, se, i, parent->se[i]);
    }
    return 1;
}

void unregister_fair_sched_group(struct task_group *tg, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // Cheap unlocked test first: most groups are not listed on most CPUs.
    if (!READ_ONCE(tg->cfs_rq[cpu]->on_list))
        return;
    raw_spin_guard_irqsave g(&rq->lock);
    list_del_leaf_cfs_rq(tg->cfs_rq[cpu]);
}

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
    static DEFINE_MUTEX(shares_mutex);
    if (!tg->se[0])
        return -EINVAL;
    shares = clamp(shares, MIN_SHARES, MAX_SHARES);
    mutex_guard m(&shares_mutex);
    if (tg->shares == shares)
        return 0;
    tg->shares = shares;
    int i;
    for_each_possible_cpu(i) {
        struct rq *rq = cpu_rq(i);
        raw_spin_guard_irqsave g(&rq->lock);
        update_rq_clock(rq);
        struct sched_entity *se = tg->se[i];
        for_each_sched_entity(se)
            update_cfs_shares(group_cfs_rq(se));
    }
    return 0;
}

void init_sched_fair_class(void)
{
    init_sched_fair_balance();
}

const struct sched_class fair_sched_class = {
    .next               = &idle_sched_class,
    .enqueue_task       = enqueue_task_fair,
    .dequeue_task       = dequeue_task_fair,
    .yield_task         = yield_task_fair,
    .yield_to_task      = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task     = pick_next_task_fair,
    .put_prev_task      = put_prev_task_fair,
    .select_task_rq     = select_task_rq_fair,
    .migrate_task_rq    = migrate_task_rq_fair,
    .task_waking        = task_waking_fair,
    .rq_online          = rq_online_fair,
    .rq_offline         = rq_offline_fair,
    .set_curr_task      = set_curr_task_fair,
    .task_tick          = task_tick_fair,
    .task_fork          = task_fork_fair,
    .switched_from      = switched_from_fair,
    .switched_to        = switched_to_fair,
    .prio_changed       = prio_changed_fair,
    .get_rr_interval    = get_rr_interval_fair,
    .task_move_group    = task_move_group_fair,
};

} // extern "C"
