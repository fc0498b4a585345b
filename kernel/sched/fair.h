#pragma once
// The fair class's arithmetic: weighted time, the scheduling period and
// load tracking. Pure functions: no locks; the caller holds whatever guards
// the weight or history it passes.
// FIXME(#9): the entity, queue and group parts (calc_delta_fair,
// sched_slice, sched_vslice, update_entity_load_avg, blocked load, group
// shares) and the scaling of the tunables by CPU count (update_sysctl)
// arrive with the scheduler core's entity and queue structures.
#include <tovra/types.h>
#include <tovra/sched_avg.h>
#include <tovra/load_weight.h>

extern "C" {
// Effective tunables, in ns (already scaled by CPU count); written without
// locks by single stores, so readers load each once.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
// Tasks that fit into one latency period at the minimum granularity.
extern unsigned int sched_nr_latency;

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
