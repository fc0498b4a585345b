// Arithmetic of the fair class: weighted time, the period, and the decay
// of runnable histories for load tracking. Only shifts, 32-bit
// multiplications and at most ten loop steps per call, since these run on
// every charge, enqueue, dequeue and tick.
#include "fair.h"
#include <tovra/compiler.h>
#include <tovra/kernel.h>
#include <tovra/math64.h>

extern "C" {

// Effective values start at the values for one CPU; update_sysctl scales
// them by the CPU count.
unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = 1;
unsigned int sysctl_sched_child_runs_first = 0;
unsigned int sched_nr_latency = 8;

u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw)
{
    if (!lw->inv_weight)
        lw->inv_weight = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
    // weight / lw->weight as fact / 2^shift with fact in 32 bits, so that
    // delta * fact needs only two 32x32-bit multiplications.
    u64 fact64 = (u64)(u32)weight * lw->inv_weight;
    int shift = 32;
    while (fact64 >> 32) {
        fact64 >>= 1;
        shift--;
    }
    return mul_u64_u32_shr(delta, (u32)fact64, shift);
}

u64 __sched_period(unsigned long nr_running)
{
    if (nr_running > READ_ONCE(sched_nr_latency))
        return (u64)READ_ONCE(sysctl_sched_min_granularity) * nr_running;
    return READ_ONCE(sysctl_sched_latency);
}

const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
    4294967295, 4202935002, 4112874772, 4024744346, 3938502374, 3854108390, 3771522795, 3690706838,
    3611622601, 3534232977, 3458501652, 3384393093, 3311872528, 3240905929, 3171459998, 3103502150,
    3037000499, 2971923841, 2908241641, 2845924020, 2784941737, 2725266178, 2666869343, 2609723833,
    2553802832, 2499080104, 2445529971, 2393127306, 2341847523, 2291666560, 2242560871, 2194507416,
};

const u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1] = {
        0,  1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
     9909, 10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

u64 decay_load(u64 val, u64 n)
{
    if (!n)
        return val;
    if (n > LOAD_AVG_PERIOD * 63)
        return 0;
    val >>= n / LOAD_AVG_PERIOD;
    return mul_u64_u32_shr(val, runnable_avg_yN_inv[n % LOAD_AVG_PERIOD], 32);
}

u32 __compute_runnable_contrib(u64 n)
{
    if (n <= LOAD_AVG_PERIOD)
        return runnable_avg_yN_sum[n];
    if (n >= LOAD_AVG_MAX_N)
        return LOAD_AVG_MAX;
    // Whole half-lives first: each halves what came before and adds a
    // half-life's sum.
    u32 contrib = 0;
    do {
        contrib = contrib / 2 + runnable_avg_yN_sum[LOAD_AVG_PERIOD];
        n -= LOAD_AVG_PERIOD;
    } while (n > LOAD_AVG_PERIOD);
    return (u32)decay_load(contrib, n) + runnable_avg_yN_sum[n];
}

int __update_entity_runnable_avg(u64 now, struct sched_avg *sa, int runnable)
{
    if ((s64)(now - sa->last_runnable_update) >= 0 &&
        fair_arith::runnable_avg_short_step(now, sa, runnable))
        return 0;
    return fair_arith::runnable_avg_full(now, sa, runnable);
}

}  // extern "C"

int fair_arith::runnable_avg_full(u64 now, struct sched_avg *sa, int runnable)
{
    u64 delta = now - sa->last_runnable_update;
    if ((s64)delta < 0) {
        sa->last_runnable_update = now;
        return 0;
    }
    delta >>= 10;
    if (!delta)
        return 0;
    // Periods follow the task clock: the units of the current period already
    // counted are read from the stamp. (The period total's remainder stops
    // meaning that after its first decay; frequent updates would then close
    // periods early and shorten the history.) The stamp moves by whole units
    // only, so it stays in step with what was counted and a remainder below
    // 1024 ns counts at a later update instead of being lost.
    u32 delta_w = (u32)(sa->last_runnable_update >> 10) % 1024;
    sa->last_runnable_update += delta << 10;

    int decayed = 0;
    if (delta + delta_w >= 1024) {
        decayed = 1;
        delta_w = 1024 - delta_w;
        if (runnable)
            sa->runnable_avg_sum += delta_w;
        sa->runnable_avg_period += delta_w;
        delta -= delta_w;
        u64 periods = delta / 1024;
        delta %= 1024;
        sa->runnable_avg_sum = (u32)decay_load(sa->runnable_avg_sum, periods + 1);
        sa->runnable_avg_period = (u32)decay_load(sa->runnable_avg_period, periods + 1);
        u32 contrib = __compute_runnable_contrib(periods);
        if (runnable)
            sa->runnable_avg_sum += contrib;
        sa->runnable_avg_period += contrib;
    }
    if (runnable)
        sa->runnable_avg_sum += (u32)delta;
    sa->runnable_avg_period += (u32)delta;
    return decayed;
}

namespace fair_arith {

unsigned long task_contrib(const struct sched_avg *sa, unsigned long weight)
{
    return (unsigned long)div64_u64((u64)sa->runnable_avg_sum * weight,
                                    (u64)sa->runnable_avg_period + 1);
}

unsigned int sysctl_factor(unsigned int scaling, unsigned int online_cpus)
{
    unsigned int cpus = online_cpus < 8 ? online_cpus : 8;
    if (!cpus)
        cpus = 1;
    switch (scaling) {
    case 0:
        return 1;
    case 2:
        return cpus;
    default:
        return 1 + (31 - __builtin_clz(cpus));
    }
}

u64 group_avg_load(u64 sum, unsigned long power)
{
    return div64_u64(sum * SCHED_POWER_SCALE, power ? (u64)power : 1);
}

bool local_group_lighter(u64 this_load, u64 min_load, unsigned int imbalance_pct)
{
    u64 margin = 100 + (imbalance_pct - 100) / 2;
    return 100 * this_load < margin * min_load;
}

bool busiest_within_margin(u64 busiest_avg, u64 local_avg, unsigned int imbalance_pct)
{
    return 100 * busiest_avg <= (u64)imbalance_pct * local_avg;
}

static long clamp_load(u64 load)
{
    return load > (u64)LONG_MAX ? LONG_MAX : (long)load;
}

long group_total_load(u64 avg_load, unsigned long power)
{
    return clamp_load((avg_load * power + SCHED_POWER_SCALE / 2) / SCHED_POWER_SCALE);
}

long pull_imbalance(const struct sg_lb_stats *busiest, const struct sg_lb_stats *local, u64 avg)
{
    u64 above = ~0ULL;
    if (!busiest->group_imb && busiest->sum_nr_running > busiest->group_capacity)
        above = div64_u64((u64)(busiest->sum_nr_running - busiest->group_capacity) *
                          (SCHED_POWER_SCALE * SCHED_POWER_SCALE), busiest->group_power);
    u64 max_pull = min(busiest->avg_load - avg, above);
    // An average is below 2^42 and a power below 2^16: the products fit.
    u64 pull = min(max_pull * busiest->group_power, (avg - local->avg_load) * local->group_power);
    return clamp_load(pull / SCHED_POWER_SCALE);
}

long small_imbalance(const struct sg_lb_stats *busiest, const struct sg_lb_stats *local,
                     unsigned long dst_load_per_task, long imbalance)
{
    u64 local_per_task = local->load_per_task;
    unsigned int imbn = 2;
    if (!local->sum_nr_running)
        local_per_task = dst_load_per_task;
    else if (busiest->load_per_task > local->load_per_task)
        imbn = 1;
    u64 busy_per_task = busiest->load_per_task;
    u64 scaled = div64_u64(busy_per_task * SCHED_POWER_SCALE, busiest->group_power);
    if (busiest->avg_load + scaled >= local->avg_load + scaled * imbn)
        return (long)busiest->load_per_task;
    u64 pwr_now = busiest->group_power * min(busy_per_task, busiest->avg_load) +
                  local->group_power * min(local_per_task, local->avg_load);
    pwr_now /= SCHED_POWER_SCALE;
    u64 pwr_move = 0;
    if (busiest->avg_load > scaled)
        pwr_move += busiest->group_power * min(busy_per_task, busiest->avg_load - scaled);
    u64 tmp;
    if (busiest->avg_load * busiest->group_power < busy_per_task * SCHED_POWER_SCALE)
        tmp = div64_u64(busiest->avg_load * busiest->group_power, local->group_power);
    else
        tmp = div64_u64(busy_per_task * SCHED_POWER_SCALE, local->group_power);
    pwr_move += local->group_power * min(local_per_task, local->avg_load + tmp);
    pwr_move /= SCHED_POWER_SCALE;
    return pwr_move > pwr_now ? (long)busiest->load_per_task : imbalance;
}

unsigned int nr_latency(unsigned int latency, unsigned int min_granularity)
{
    u64 gran = min_granularity ? min_granularity : 1;
    return (unsigned int)div64_u64((u64)latency + gran - 1, gran);
}

unsigned int scaled_tunable(unsigned int normalized, unsigned int factor)
{
    u64 v = (u64)normalized * factor;
    return v > 0xffffffffu ? 0xffffffffu : (unsigned int)v;
}

} // namespace fair_arith
