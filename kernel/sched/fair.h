#pragma once
// The fair class: its queue, and the arithmetic of weighted time, the
// scheduling period and load tracking. The arithmetic functions are pure:
// no locks; the caller holds whatever guards the weight or history it passes.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/sched_avg.h>
#include <tovra/load_weight.h>
#include <tovra/user_ptr.h>

struct ctl_table;

struct rq;
struct sched_entity;
struct task_group;

// A fair queue: a CPU's root queue (the member cfs of struct rq) or a task
// group's queue on one CPU. Everything is
// guarded by the run queue's lock, except decay_counter and removed_load,
// which the migration path changes atomically without that lock, and
// min_vruntime_copy, which lock-free readers compare with min_vruntime.
struct cfs_rq {
    struct load_weight load;       // weights of the queued entities, the running one included
    unsigned int nr_running;       // queued entities at this level
    unsigned int h_nr_running;     // tasks at this level and below
    u64 exec_clock;                // shown by the debug text; stays 0
    u64 min_vruntime;              // never decreases (signed comparison)
    u64 min_vruntime_copy;         // written after min_vruntime, for lock-free readers
    struct rb_root tasks_timeline; // queued entities by vruntime, the running one excluded
    struct rb_node *rb_leftmost;
    struct sched_entity *curr, *next, *last, *skip;
    unsigned int nr_spread_over;
    unsigned long runnable_load_avg, blocked_load_avg;
    atomic64_t decay_counter;      // blocked-load decay steps so far; starts at 1
    u64 last_decay;                // task clock >> 20 at the last step
    atomic_long_t removed_load;    // contributions of tasks that left for another CPU
    u32 tg_runnable_contrib;
    unsigned long tg_load_contrib;
    unsigned long h_load;
    u64 last_h_load_update;
    struct sched_entity *h_load_next;
    struct rq *rq;
    int on_list;
    struct list_head leaf_cfs_rq_list;
    struct task_group *tg;         // the owning group; the root group for a run queue's own
};

extern "C" {
// Effective tunables, in ns (already scaled by CPU count); written without
// locks by single stores, so readers load each once. The normalized values
// are for one CPU.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
// Tasks that fit into one latency period at the minimum granularity.
extern unsigned int sched_nr_latency;
// /proc/sys/kernel/sched_{latency,min_granularity,wakeup_granularity}_ns and
// sched_tunable_scaling: a write rescales the normalized values.
int sched_proc_update_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos);

// delta * weight / lw->weight, rounded down, without a division once
// lw->inv_weight is cached (computed and stored here when it is 0). The
// result wraps when the exact quotient needs more than 64 bits.
u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw);
// The period in which each of nr_running entities runs once.
u64 __sched_period(unsigned long nr_running);

// (2^32 - 1) * y^n rounded down, n = 0 .. 31.
extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];
// 1024 * (y + y^2 + ... + y^n) accumulated one period at a time with
// truncation, n = 0 .. 32.
extern const u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1];

// val * y^n; 0 once n passes 63 half-lives. Any 64-bit val and n.
u64 decay_load(u64 val, u64 n);
// The decayed units of n whole runnable periods that ended one, two, ... n
// periods ago; LOAD_AVG_MAX from LOAD_AVG_MAX_N on.
u32 __compute_runnable_contrib(u64 n);
// Brings sa up to the task clock now (ns), counting the time since the last
// update as runnable or not. Returns 1 when a period boundary was crossed.
// A clock that went back only moves the stamp to now; the stamp otherwise
// moves by whole 1024 ns units, the rest counting at a later update.
int __update_entity_runnable_avg(u64 now, struct sched_avg *sa, int runnable);
}

// One full CPU's power.
#define SCHED_POWER_SCALE 1024UL

// One group's statistics in a balancing pass. The loads are 64 bits wide: a
// sum times the power scale, or an average times a group's power, passes
// 2^32 with a few dozen heavy tasks.
struct sg_lb_stats {
    u64 avg_load;
    u64 group_load;
    u64 sum_weighted_load;
    unsigned long load_per_task;
    unsigned long group_power;
    unsigned int sum_nr_running;
    unsigned int group_capacity;
    unsigned int idle_cpus;
    unsigned int group_weight;
    int group_imb;
    int group_has_capacity;
};

namespace fair_arith {

// The whole history update, without the short-step shortcut: what the fast
// path must agree with.
int runnable_avg_full(u64 now, struct sched_avg *sa, int runnable);

// The common case of __update_entity_runnable_avg, inline for the callers on
// every queue operation: less than 4.3 s since the last update and no period
// boundary crossed, in 32-bit arithmetic (bits 10-19 of the stamp, the units
// already in the current period, lie in its low word). Returns true when it
// did the whole update; false leaves sa alone for the full one.
inline bool runnable_avg_short_step(u64 now, struct sched_avg *sa, int runnable)
{
    u64 last = sa->last_runnable_update;
    u64 delta = now - last;
    if (delta >> 32)
        return false;
    u32 units = (u32)delta >> 10;
    if (!units)
        return true;
    if (units + (((u32)last >> 10) & 1023) >= 1024)
        return false;
    // Bits 10-19 of the stamp stay below 1024, so the step never carries
    // out of its low word: only that word is written.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    u32 stamp_lo = (u32)last + (units << 10);
    __builtin_memcpy(&sa->last_runnable_update, &stamp_lo, sizeof(stamp_lo));
    if (runnable)
        sa->runnable_avg_sum += units;
    sa->runnable_avg_period += units;
    return true;
}

// A task's load contribution: its weight times the runnable fraction of its
// history. The product needs more than 32 bits for heavy tasks (47742 x
// 88761 comes within 2 % of 2^32, and weights grow with group shares), so it
// is taken in 64 bits.
unsigned long task_contrib(const struct sched_avg *sa, unsigned long weight);

// The factor by which the tunables scale with the number of online CPUs:
// scaling 0 gives 1, 2 gives min(cpus, 8), others 1 + log2(min(cpus, 8)).
unsigned int sysctl_factor(unsigned int scaling, unsigned int online_cpus);

// A tunable's effective value, normalized x factor, saturated at the
// largest 32-bit value: a value written while few CPUs were online may
// scale past it when more come up, and a wrapped one can be 0.
unsigned int scaled_tunable(unsigned int normalized, unsigned int factor);

// Entities that fit into one latency period at the minimum granularity,
// rounded up. Both effective values may be scaled up to the largest 32-bit
// value, so the rounding sum is taken in 64 bits; a granularity of 0 counts
// as 1.
unsigned int nr_latency(unsigned int latency, unsigned int min_granularity);

// A group's load per SCHED_POWER_SCALE of its power (a power of 0 counts
// as 1). The sum times the scale needs more than 32 bits: 48 always
// runnable nice -20 tasks already load a group past 2^32 / 1024.
u64 group_avg_load(u64 sum, unsigned long power);

// Whether the local group, of average load this_load, stays lighter than
// the idlest other one, of min_load, by half the domain's imbalance margin
// (imbalance_pct above 100).
bool local_group_lighter(u64 this_load, u64 min_load, unsigned int imbalance_pct);

// Whether the busiest group's average load stays within the domain's
// imbalance margin (imbalance_pct, in percent) of the local one's.
bool busiest_within_margin(u64 busiest_avg, u64 local_avg, unsigned int imbalance_pct);

// A group's whole load, rounded, from its average and power: what packing
// onto a lower CPU moves. Saturated at LONG_MAX.
long group_total_load(u64 avg_load, unsigned long power);

// The load to pull towards the domain's average avg: the busiest group's
// excess over avg (at most what its tasks beyond capacity carry), weighed
// against the local group's deficit, each in its group's power. Saturated
// at LONG_MAX.
long pull_imbalance(const struct sg_lb_stats *busiest, const struct sg_lb_stats *local, u64 avg);

// The imbalance after the small-imbalance rule: one busiest task's load when
// moving it brings the groups nearer or raises their throughput, else the
// given one. dst_load_per_task stands for the local group's task load when
// the local group has no tasks.
long small_imbalance(const struct sg_lb_stats *busiest, const struct sg_lb_stats *local,
                     unsigned long dst_load_per_task, long imbalance);

} // namespace fair_arith
