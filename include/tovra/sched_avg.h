#pragma once
// The decaying runnable history that every scheduling entity and every run
// queue carries: time counts in units of 1024 ns, a period is 1024 units,
// and each period's weight decays by y with y^32 = 1/2.
#include <tovra/types.h>

#define LOAD_AVG_PERIOD 32       // periods for the history to halve
#define LOAD_AVG_MAX    47742    // the runnable sum of a task that always ran
#define LOAD_AVG_MAX_N  345      // whole periods after which the sum of periods is LOAD_AVG_MAX

struct sched_avg {
    u32 runnable_avg_sum;         // decayed units runnable (queued or running)
    u32 runnable_avg_period;      // decayed units observed
    u64 last_runnable_update;     // task clock (ns) of the last update
    s64 decay_count;              // >0 sleeping: queue's decay_counter then; <0 decay steps applied before a migration
    unsigned long load_avg_contrib;
};
static_assert(offsetof(struct sched_avg, runnable_avg_period) == 4);
static_assert(offsetof(struct sched_avg, last_runnable_update) == 8);
static_assert(offsetof(struct sched_avg, decay_count) == 16);
static_assert(offsetof(struct sched_avg, load_avg_contrib) == 24);
static_assert(sizeof(struct sched_avg) == 28);
