// Fair load balancing: one pass measures the groups of a scheduling domain,
// picks the busiest group and CPU and pulls fair tasks from it; passes run
// periodically from the scheduler softirq, when a CPU is about to go idle,
// and on behalf of idle CPUs whose tick is stopped. Loads and task counts of
// other CPUs are read without their locks: they are estimates, and a bad
// pass is corrected by the next.
#include "sched.h"
#include "classes.h"
#include "fair.h"
#include <tovra/cpu.h>
#include <tovra/interrupt.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/math64.h>
#include <tovra/notifier.h>
#include <tovra/rcupdate.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/stop_machine.h>
#include <tovra/time.h>
#include <tovra/string.h>

// Each pass keeps its state in one lb_env, which load_balance fills and the helpers below change.
// Group statistics give an imbalance in load units, find_busiest_queue picks a source run queue,
// and move_tasks counts the imbalance down as it moves tasks with both queue locks held. Flags set
// while tasks are examined decide whether the pass resumes, changes its destination, drops a
// source CPU or ends. Repeated failures are counted in the domain and finally bring in the
// stopper, which pushes one task. The tick, the softirq and the idle path decide when passes run,
// through next_balance stamps and measured costs.
#define SCHED_POWER_SHIFT 10
// Tasks examined between two breathers with the queue locks dropped.
#define SCHED_NR_MIGRATE_BREAK 32U
// The balance interval of a domain whose tasks were all pinned stops
// doubling here (ms).
#define MAX_PINNED_INTERVAL 512U

// Flags of one pass (lb_env.flags).
#define LBF_ALL_PINNED  0x01
// Set by move_tasks when it stops at loop_break with work left. load_balance then drops both
// locks, restores interrupts and goes back in with the loop count kept.
#define LBF_NEED_BREAK  0x02
// new_dst_cpu holds another CPU of the destination group that a refused task may use. While the
// flag is set can_migrate_task looks for no further one, so the first find stands until
// load_balance switches to it.
#define LBF_DST_PINNED  0x04
// At least one task was refused because of its affinity. If imbalance is left at the end,
// load_balance passes this on to the parent domain's group as its imbalance mark.
#define LBF_SOME_PINNED 0x08

extern "C" {

// Upper limit on the tasks examined on one source queue. At 8 the limit ends the loop before
// SCHED_NR_MIGRATE_BREAK is reached, so the breathers come into play only when this is set above
// 32.
unsigned int sysctl_sched_nr_migrate = 8;
unsigned int sysctl_sched_shares_window = 10000000U;
// Jiffies; 25 until CPUs are counted (HZ x online CPUs / 10).
unsigned long max_load_balance_interval = HZ / 10;
struct nohz_balance_state nohz;
// Serialises the passes over SD_SERIALIZE domains; taken only by try-lock.
DEFINE_SPINLOCK(balancing);
// Queued on the busiest CPU's stopper by an active balance; guarded by
// that run queue's active_balance.
static DEFINE_PER_CPU(struct cpu_stop_work, active_balance_stop_work);

enum fbq_type { regular, remote, all };

// The state of one pass. imbalance is the load still to move and falls with each moved task; loop
// keeps counting across breathers, so loop_max bounds the whole scan of a queue and not one locked
// section. dst_cpu and dst_rq must change together, as when a pass turns to new_dst_cpu.
struct lb_env {
    struct sched_domain *sd;
    struct rq *src_rq;
    int src_cpu;
    int dst_cpu;
    struct rq *dst_rq;
    struct cpumask *dst_grpmask;
    int new_dst_cpu;
    enum cpu_idle_type idle;
    long imbalance;
    // CPUs this pass may still consider. It points to a private copy, since load_balance removes
    // CPUs from it as it finds them unusable. It may be null only when dst_grpmask is null too,
    // because can_migrate_task reads it just in that case.
    struct cpumask *cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
    enum fbq_type fbq_type;
};

// Totals over all groups of a domain plus copies of the local and the busiest group's statistics.
// It must start zeroed: the busiest average of 0 is the mark the first remote group has to beat,
// so a group without load is never picked.
struct sd_lb_stats {
    struct sched_group *busiest;
    struct sched_group *local;
    u64 total_load;
    unsigned long total_pwr;
    u64 avg_load;
    struct sg_lb_stats busiest_stat;
    struct sg_lb_stats local_stat;
};

// ---- Loads and power ----

static unsigned long weighted_cpuload(int cpu)
{
    return READ_ONCE(cpu_rq(cpu)->cfs.runnable_load_avg);
}

// The low guess of a CPU's load, used for CPUs that tasks would leave. With a history of 800 and a
// current load of 1000 it gives 800 where target_load gives 1000, so a remote group looks lighter,
// the local one heavier, and short spikes move nothing.
unsigned long source_load(int cpu, int type)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    return min(READ_ONCE(rq->cpu_load[type - 1]), total);
}

// The high guess, the counterpart of source_load, used for the CPUs of the local group. Type 0
// means the current load alone; type n reads cpu_load[n - 1].
unsigned long target_load(int cpu, int type)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    return max(READ_ONCE(rq->cpu_load[type - 1]), total);
}

// Per fair task: the load counts only fair tasks, and real-time tasks
// counted beside them would shrink the share until no pass moves one.
static unsigned long cpu_avg_load_per_task(int cpu)
{
    // Loaded once, so the value tested against 0 is also the divisor, although the other CPU may
    // change the count meanwhile.
    unsigned long nr_running = READ_ONCE(cpu_rq(cpu)->cfs.h_nr_running);
    if (nr_running)
        return weighted_cpuload(cpu) / nr_running;
    return 0;
}

static unsigned long arch_scale_freq_power(struct sched_domain *sd, int cpu)
{
    return SCHED_POWER_SCALE;
}

// Splits the gain of a whole core evenly among its hardware threads: a gain of 1178 over two
// threads gives 589 each, a little more than half a CPU.
static unsigned long arch_scale_smt_power(struct sched_domain *sd, int cpu)
{
    return sd->smt_gain / sd->span_weight;
}

// The share of recent time left to fair tasks, in 1/1024.
static unsigned long scale_rt_power(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // The fields are read without the queue's lock and need not match each other. That is why a
    // negative delta is cut to 0 below and an average above the total yields no power instead of
    // wrapping.
    u64 age_stamp = READ_ONCE(rq->age_stamp);
    u64 avg = READ_ONCE(rq->rt_avg);
    s64 delta = (s64)(READ_ONCE(rq->clock) - age_stamp);
    if (delta < 0)
        delta = 0;
    // Half the averaging period in ns plus the time since the stamp. With a period of 1000 ms and
    // a delta of 12 ms, total is 512000000; a real-time average of 128000000 leaves 384000000, and
    // dividing by total >> 10 = 500000 gives 768, three quarters of 1024.
    u64 total = (u64)sysctl_sched_time_avg * (1000000ULL / 2) + (u64)delta;
    u64 available = total < avg ? 0 : total - avg;
    // Keeps the divisor at 1 or more after the shift below.
    if ((s64)total < (s64)SCHED_POWER_SCALE)
        total = SCHED_POWER_SCALE;
    total >>= SCHED_POWER_SHIFT;
    return (unsigned long)div64_u64(available, total);
}

// Computes the power of a single CPU at the lowest domain level and stores it both in the queue
// and in the group. The factors are 1/1024 fractions, each multiplied in and shifted back: 1024
// becomes 589 for one of two threads, and with 768 left by real-time work 589 * 768 >> 10 = 441.
static void update_cpu_power(struct sched_domain *sd, int cpu)
{
    unsigned long weight = sd->span_weight;
    unsigned long power = SCHED_POWER_SCALE;
    struct sched_group *sdg = sd->groups;
    if ((sd->flags & SD_SHARE_CPUPOWER) && weight > 1) {
        power *= arch_scale_smt_power(sd, cpu);
        power >>= SCHED_POWER_SHIFT;
    }
    // Stored before real-time time is taken off, so that fix_small_capacity can compare what is
    // left with what the hardware offers.
    sdg->sgp->power_orig = (unsigned int)power;
    power *= arch_scale_freq_power(sd, cpu);
    power >>= SCHED_POWER_SHIFT;
    power *= scale_rt_power(cpu);
    power >>= SCHED_POWER_SHIFT;
    // Power is used as a divisor and as a weight in comparisons, so a CPU fully taken by real-time
    // work still counts as 1.
    if (!power)
        power = 1;
    WRITE_ONCE(cpu_rq(cpu)->cpu_power, power);
    sdg->sgp->power = (unsigned int)power;
}

// Refreshes the power of the domain's first group, from the CPU itself at the lowest level and
// otherwise from the sums of the child domain. The child's values are taken as they stand, so a
// change climbs one level each time the level above is refreshed.
void update_group_power(struct sched_domain *sd, int cpu)
{
    struct sched_domain *child = sd->child;
    struct sched_group *sdg = sd->groups;
    unsigned long interval = msecs_to_jiffies(sd->balance_interval);
    interval = clamp(interval, 1UL, max_load_balance_interval);
    // Newly idle passes skip the refresh until this time; other passes refresh regardless. The
    // clamp above keeps the distance at one jiffy or more even for an interval of 0.
    sdg->sgp->next_update = jiffies + interval;

    if (!child) {
        update_cpu_power(sd, cpu);
        return;
    }
    unsigned long power = 0, power_orig = 0;
    if (child->flags & SD_OVERLAP) {
        // The child's groups overlap: count each CPU once, through its own
        // lowest group (or its queue while it has no domain).
        int i;
        for_each_cpu(i, sched_group_cpus(sdg)) {
            struct sched_domain *isd = READ_ONCE(cpu_rq(i)->sd);
            if (!isd) {
                power_orig += power_of(i);
                power += power_of(i);
                continue;
            }
            power_orig += isd->groups->sgp->power_orig;
            power += isd->groups->sgp->power;
        }
    } else {
        // Without overlap the child's groups split the CPUs of this group among them, so one turn
        // round their circular list counts each CPU once.
        struct sched_group *group = child->groups;
        do {
            power_orig += group->sgp->power_orig;
            power += group->sgp->power;
            group = group->next;
        } while (group != child->groups);
    }
    sdg->sgp->power_orig = (unsigned int)power_orig;
    sdg->sgp->power = (unsigned int)power;
}

// A hardware-thread group whose power rounds to no CPU still runs one task
// while about 90 % of its power is left.
static unsigned int fix_small_capacity(struct sched_domain *sd, struct sched_group *group)
{
    if (!(sd->flags & SD_SHARE_CPUPOWER))
        return 0;
    // 29/32 is about 0.906. For an original power of 589 the test holds from 534 upwards. The
    // product is taken in 64 bits, as group powers grow with the number of CPUs.
    if ((u64)group->sgp->power * 32 > (u64)group->sgp->power_orig * 29)
        return 1;
    return 0;
}

// How many tasks a group can run at full speed. Two threads sharing an original power of 1178 give
// smt = ceil(2048 / 1178) = 2 and a capacity of 2 / 2 = 1, so sibling threads don't pass for full
// CPUs. The rounded current power limits it further, which lowers it when real-time tasks take
// time.
static unsigned int sg_capacity(struct lb_env *env, struct sched_group *group)
{
    unsigned int power = group->sgp->power;
    unsigned int power_orig = group->sgp->power_orig ? group->sgp->power_orig : 1;
    unsigned int cpus = group->group_weight;
    unsigned int smt = DIV_ROUND_UP((unsigned int)SCHED_POWER_SCALE * cpus, power_orig);
    unsigned int capacity = smt ? cpus / smt : cpus;
    capacity = min(capacity, (unsigned int)DIV_ROUND_CLOSEST(power, (unsigned int)SCHED_POWER_SCALE));
    // A single thread of power 589 gets smt = 2 and 1 / 2 = 0, so the small-capacity rule decides
    // whether it counts as 1 or 0.
    if (!capacity)
        capacity = fix_small_capacity(env->sd, group);
    return capacity;
}

// ---- Finding the busiest group and queue ----

static int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
    switch (idle) {
    case CPU_NOT_IDLE:
        return (int)sd->busy_idx;
    case CPU_NEWLY_IDLE:
        return (int)sd->newidle_idx;
    default:
        return (int)sd->idle_idx;
    }
}

// Gathers one group's statistics from the CPUs still in env->cpus. Because CPUs found pinned are
// removed from that mask, a redo measures the same group without them and may choose another one.
static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx,
                               int local_group, struct sg_lb_stats *sgs)
{
    memset(sgs, 0, sizeof(*sgs));
    unsigned long nr_fair = 0;
    int i;
    for_each_cpu(i, sched_group_cpus(group)) {
        if (!cpumask_test_cpu(i, env->cpus))
            continue;
        struct rq *rq = cpu_rq(i);
        unsigned long load = local_group ? target_load(i, load_idx) : source_load(i, load_idx);
        sgs->group_load += load;
        // All classes count here, since the sum is compared with the group's capacity. The fair
        // tasks are counted apart for the average load per task.
        sgs->sum_nr_running += READ_ONCE(rq->nr_running);
        nr_fair += READ_ONCE(rq->cfs.h_nr_running);
        sgs->sum_weighted_load += weighted_cpuload(i);
        if (idle_cpu(i))
            sgs->idle_cpus++;
    }
    // Never 0, because the imbalance arithmetic divides by the group's power.
    sgs->group_power = group->sgp->power ? group->sgp->power : 1;
    sgs->avg_load = fair_arith::group_avg_load(sgs->group_load, sgs->group_power);
    // The weighted load is the fair tasks' only (see cpu_avg_load_per_task).
    if (nr_fair)
        sgs->load_per_task = (unsigned long)div64_u64(sgs->sum_weighted_load, nr_fair);
    // Set by a pass one level below when affinity stopped it from evening out this group. Such a
    // group can be busiest without exceeding its capacity.
    sgs->group_imb = group->sgp->imbalance;
    sgs->group_capacity = sg_capacity(env, group);
    sgs->group_weight = group->group_weight;
    if (sgs->group_capacity > sgs->sum_nr_running)
        sgs->group_has_capacity = 1;
}

// A higher average load is needed but not enough: the group must also have more tasks than
// capacity, carry the imbalance mark, or qualify for packing. Equal averages keep the group found
// first.
static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds,
                                   struct sched_group *sg, struct sg_lb_stats *sgs)
{
    if (sgs->avg_load <= sds->busiest_stat.avg_load)
        return false;
    if (sgs->sum_nr_running > sgs->group_capacity)
        return true;
    if (sgs->group_imb)
        return true;
    // Packing: an idle lower CPU takes work from a higher group.
    if ((env->sd->flags & SD_ASYM_PACKING) && sgs->sum_nr_running &&
        env->dst_cpu < (int)cpumask_first(sched_group_cpus(sg))) {
        if (!sds->busiest)
            return true;
        // Among the groups that qualify only for packing, the one with the highest first CPU is
        // emptied first.
        if (cpumask_first(sched_group_cpus(sds->busiest)) > cpumask_first(sched_group_cpus(sg)))
            return true;
    }
    return false;
}

// Goes once round the domain's groups, filling in the local group in place and keeping a copy of
// the busiest remote one. The local group's power is refreshed before its statistics are taken,
// since avg_load and capacity are derived from it.
static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
    struct sched_domain *child = env->sd->child;
    struct sched_group *sg = env->sd->groups;
    struct sg_lb_stats tmp_sgs;
    int prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
    int load_idx = get_sd_load_idx(env->sd, env->idle);
    do {
        struct sg_lb_stats *sgs = &tmp_sgs;
        int local_group = cpumask_test_cpu(env->dst_cpu, sched_group_cpus(sg));
        if (local_group) {
            sds->local = sg;
            sgs = &sds->local_stat;
            if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgp->next_update))
                update_group_power(env->sd, env->dst_cpu);
        }
        update_sg_lb_stats(env, sg, load_idx, local_group, sgs);
        if (!local_group) {
            // The child's tasks should go to a sibling with room first.
            if (prefer_sibling && sds->local && sds->local_stat.group_has_capacity)
                sgs->group_capacity = min(sgs->group_capacity, 1U);
            if (update_sd_pick_busiest(env, sds, sg, sgs)) {
                sds->busiest = sg;
                sds->busiest_stat = *sgs;
            }
        }
        sds->total_load += sgs->group_load;
        sds->total_pwr += sgs->group_power;
        sg = sg->next;
    } while (sg != env->sd->groups);
    if (env->sd->flags & SD_NUMA)
        env->fbq_type = all;
}

// Returns 1 when the destination CPU lies below the busiest group's first CPU, and then asks for
// the group's entire load, so that the higher group can fall idle.
static int check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
    if (!(env->sd->flags & SD_ASYM_PACKING) || !sds->busiest)
        return 0;
    if (env->dst_cpu > (int)cpumask_first(sched_group_cpus(sds->busiest)))
        return 0;
    env->imbalance = fair_arith::group_total_load(sds->busiest_stat.avg_load, sds->busiest_stat.group_power);
    return 1;
}

// Moves one task when that improves the total throughput although the
// average loads say the groups are near enough.
static void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
    env->imbalance = fair_arith::small_imbalance(&sds->busiest_stat, &sds->local_stat,
                                                 cpu_avg_load_per_task(env->dst_cpu), env->imbalance);
}

// Turns the statistics into the load to move, stored in env->imbalance. It can end as 0, in which
// case move_tasks moves nothing although a busiest group was found.
static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
    struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
    // In a group unbalanced by affinity the load per task can be far from typical, so it is held
    // to the domain's average before it serves as a threshold.
    if (busiest->group_imb)
        busiest->load_per_task = (unsigned long)min((u64)busiest->load_per_task, sds->avg_load);
    // pull_imbalance subtracts the average from the busiest load and the local load from the
    // average, both unsigned. This branch takes the cases in which either difference would be zero
    // or wrap.
    if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
        env->imbalance = 0;
        fix_small_imbalance(env, sds);
        return;
    }
    env->imbalance = fair_arith::pull_imbalance(busiest, local, sds->avg_load);
    // Less than one average task is hard to move, so the small-imbalance rule decides whether a
    // whole task is worth it.
    if ((unsigned long)env->imbalance < busiest->load_per_task)
        fix_small_imbalance(env, sds);
}

// Returns the group to pull from with env->imbalance set, or null with it zeroed. The order of the
// tests matters: packing comes before any load comparison, and the forced cases skip the margins
// that would otherwise call the domain balanced.
static struct sched_group *find_busiest_group(struct lb_env *env)
{
    struct sd_lb_stats sds;
    memset(&sds, 0, sizeof(sds));
    update_sd_lb_stats(env, &sds);
    struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

    if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
        return sds.busiest;
    if (!sds.busiest || busiest->sum_nr_running == 0)
        goto out_balanced;
    // Total load over total power, not the mean of the group averages, so larger groups weigh
    // more.
    sds.avg_load = fair_arith::group_avg_load(sds.total_load, sds.total_pwr);
    if (busiest->group_imb)
        goto force_balance;
    // The local group has room and the remote one has none, so a newly idle CPU pulls even if the
    // average loads wouldn't justify it.
    if (env->idle == CPU_NEWLY_IDLE && local->group_has_capacity && !busiest->group_has_capacity)
        goto force_balance;
    if (local->avg_load >= busiest->avg_load)
        goto out_balanced;
    // The local group is already at or above the domain's average and should not take more.
    if (local->avg_load >= sds.avg_load)
        goto out_balanced;
    if (env->idle == CPU_IDLE) {
        // More idle CPUs there than here, and no CPU there overloaded.
        if (local->idle_cpus < busiest->idle_cpus && busiest->sum_nr_running <= busiest->group_weight)
            goto out_balanced;
    } else {
        if (fair_arith::busiest_within_margin(busiest->avg_load, local->avg_load, env->sd->imbalance_pct))
            goto out_balanced;
    }
force_balance:
    calculate_imbalance(env, &sds);
    return sds.busiest;
out_balanced:
    env->imbalance = 0;
    return nullptr;
}

// Picks the CPU with the most load for its power. Returns null if no CPU has load or each loaded
// one is passed over, which load_balance treats as balanced.
static struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
    struct rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_power = 1;
    int i;
    for_each_cpu(i, sched_group_cpus(group)) {
        if (!cpumask_test_cpu(i, env->cpus))
            continue;
        unsigned long power = power_of(i);
        unsigned long capacity = DIV_ROUND_CLOSEST(power, SCHED_POWER_SCALE);
        if (!capacity)
            capacity = fix_small_capacity(env->sd, group);
        struct rq *rq = cpu_rq(i);
        unsigned long wl = weighted_cpuload(i);
        // Moving its only task would overshoot.
        if (capacity && READ_ONCE(rq->nr_running) == 1 && wl > (unsigned long)env->imbalance)
            continue;
        // Compares wl / power with busiest_load / busiest_power by cross multiplication, without
        // division. A load of 1500 at power 589 beats 2048 at power 1024, since 1500 * 1024 =
        // 1536000 exceeds 2048 * 589 = 1206272. The start values 0 and 1 let any load above 0 win.
        if ((u64)wl * busiest_power > (u64)busiest_load * power) {
            busiest_load = wl;
            busiest_power = power;
            busiest = rq;
        }
    }
    return busiest;
}

// ---- Moving tasks ----

static int task_hot(struct task_struct *p, u64 now, struct sched_domain *sd)
{
    if (p->sched_class != &fair_sched_class)
        return 0;
    if (unlikely(p->policy == SCHED_IDLE))
        return 0;
    struct cfs_rq *cfs_rq = p->se.cfs_rq;
    // A task its queue has marked as next or last is likely to run again soon, so it counts as hot
    // whatever its age, provided this CPU has something else to run.
    if (sched_feat(CACHE_HOT_BUDDY) && this_rq()->nr_running &&
        (&p->se == cfs_rq->next || &p->se == cfs_rq->last))
        return 1;
    // Two values are special: -1 makes every task that gets here hot, 0 makes none hot. Otherwise
    // a task is hot if it last started running less than this many ns ago.
    int cost = (int)sysctl_sched_migration_cost;
    if (cost == -1)
        return 1;
    if (cost == 0)
        return 0;
    s64 delta = (s64)(now - p->se.exec_start);
    return delta < (s64)cost;
}

// Both queue locks held.
static int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
    const struct cpumask *allowed = tsk_cpus_allowed(p);
    if (!cpumask_test_cpu(env->dst_cpu, allowed)) {
        env->flags |= LBF_SOME_PINNED;
        // Without a group mask, as in newly idle and active passes, there is no other destination
        // to look for.
        if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
            return 0;
        int cpu;
        for_each_cpu(cpu, env->dst_grpmask) {
            if (cpumask_test_cpu(cpu, env->cpus) && cpumask_test_cpu(cpu, allowed)) {
                env->flags |= LBF_DST_PINNED;
                env->new_dst_cpu = cpu;
                break;
            }
        }
        return 0;
    }
    // Cleared before the running and hot tests: one task that affinity allows is enough to show
    // that the queue isn't wholly pinned, even if that task can't move now.
    env->flags &= ~LBF_ALL_PINNED;
    if (task_running(env->src_rq, p))
        return 0;
    int hot = task_hot(p, env->src_rq->clock_task, env->sd);
    // Cache heat protects a task only until the domain has failed more often than
    // cache_nice_tries; after that hot tasks move too.
    if (!hot || env->sd->nr_balance_failed > env->sd->cache_nice_tries)
        return 1;
    return 0;
}

// Both queue locks held.
static void move_task(struct task_struct *p, struct lb_env *env)
{
    // The task has to be off the source queue before its CPU changes, and the CPU must be set
    // before it is queued again, or the accounting would hit the wrong run queue.
    deactivate_task(env->src_rq, p, 0);
    set_task_cpu(p, env->dst_cpu);
    activate_task(env->dst_rq, p, 0);
    check_preempt_curr(env->dst_rq, p, 0);
}

// A queue's share of the CPU's load, refreshed at most once a jiffy: up
// from the queue to the first one fresh in this jiffy (or the root),
// noting the path, then down, each group queue taking its entity's part of
// the parent's share.
static void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
    unsigned long now = jiffies;
    if (cfs_rq->last_h_load_update == now)
        return;
    struct sched_entity *se = cfs_rq->tg->se[cpu_of(cfs_rq->rq)];
    cfs_rq->h_load_next = nullptr;
    for (; se; se = se->parent) {
        cfs_rq = se->cfs_rq;
        // Leaves a trail for the way down: each queue on the path remembers the entity through
        // which the lower queue hangs. The starting queue's link was cleared above, and that ends
        // the descent.
        cfs_rq->h_load_next = se;
        if (cfs_rq->last_h_load_update == now)
            break;
    }
    // The walk passed the root without meeting a fresh queue. cfs_rq is now the root queue, whose
    // share is simply its own load.
    if (!se) {
        cfs_rq->h_load = cfs_rq->runnable_load_avg;
        cfs_rq->last_h_load_update = now;
    }
    while ((se = cfs_rq->h_load_next) != nullptr) {
        // The entity's part of its parent's share. With a parent load and share of 3072 and a
        // contribution of 1024 this is 3072 * 1024 / 3073 = 1023; the 1 added to the divisor
        // prevents division by zero at the cost of slight rounding down.
        unsigned long load = (unsigned long)div64_u64((u64)cfs_rq->h_load * se->avg.load_avg_contrib,
                                                      (u64)cfs_rq->runnable_load_avg + 1);
        cfs_rq = se->my_q;
        cfs_rq->h_load = load;
        cfs_rq->last_h_load_update = now;
    }
}

// The load p represents on its CPU. Taken in 64 bits: the product of two
// loads overflows 32 bits on a crowded CPU.
static unsigned long task_h_load(struct task_struct *p)
{
    struct cfs_rq *cfs_rq = p->se.cfs_rq;
    update_cfs_rq_h_load(cfs_rq);
    return (unsigned long)div64_u64((u64)p->se.avg.load_avg_contrib * cfs_rq->h_load,
                                    (u64)cfs_rq->runnable_load_avg + 1);
}

// Both queue locks held. Returns the number of tasks moved.
static int move_tasks(struct lb_env *env)
{
    struct list_head *tasks = &env->src_rq->cfs_tasks;
    int pulled = 0;
    if (env->imbalance <= 0)
        return 0;
    while (!list_empty(tasks)) {
        struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += SCHED_NR_MIGRATE_BREAK;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        if (can_migrate_task(p, env)) {
            unsigned long load = task_h_load(p);
            // With LB_MIN, tiny tasks aren't worth a move until the domain has had a failed pass.
            bool too_light = sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed;
            // A task may overshoot the imbalance by up to about its own half. With 600 left, a
            // load of 1024 moves because 512 <= 600, leaving -424 and ending the loop; a load of
            // 1300 is refused because 650 > 600.
            if (!too_light && (long)(load / 2) <= env->imbalance) {
                move_task(p, env);
                pulled++;
                env->imbalance -= (long)load;
                // New-idle passes keep the locked section short.
                if (env->idle == CPU_NEWLY_IDLE || env->imbalance <= 0)
                    break;
                continue;
            }
        }
        list_move_tail(&p->se.group_node, tasks);
    }
    return pulled;
}

// Both queue locks held: the first task that may move goes.
static int move_one_task(struct lb_env *env)
{
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
        if (!can_migrate_task(p, env))
            continue;
        move_task(p, env);
        return 1;
    }
    return 0;
}

// ---- One pass ----

// Only one CPU of the local group balances the domain: the first idle one
// allowed to, else the group's balance CPU.
static int should_we_balance(struct lb_env *env)
{
    if (env->idle == CPU_NEWLY_IDLE)
        return 1;
    struct sched_group *sg = env->sd->groups;
    int cpu, balance_cpu = -1;
    for_each_cpu(cpu, sched_group_cpus(sg)) {
        // The group mask matters for overlapping groups: it limits which of their CPUs may act as
        // balancer.
        if (!cpumask_test_cpu(cpu, env->cpus) || !cpumask_test_cpu(cpu, sched_group_mask(sg)) ||
            !idle_cpu(cpu))
            continue;
        balance_cpu = cpu;
        break;
    }
    if (balance_cpu == -1)
        balance_cpu = group_balance_cpu(sg);
    return balance_cpu == env->dst_cpu;
}

static int need_active_balance(struct lb_env *env)
{
    struct sched_domain *sd = env->sd;
    if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
        return 1;
    return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

// Runs one pass for this_cpu and returns the number of tasks moved by the ordinary path; a push
// handed to the stopper isn't included. Clears *continue_balancing when another CPU is
// responsible, which lets the caller leave out the higher domains too. Queue locks are taken and
// released inside, so the caller must hold neither.
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
                 enum cpu_idle_type idle, int *continue_balancing)
{
    int ld_moved = 0, cur_ld_moved, active_balance = 0;
    struct sched_domain *sd_parent = sd->parent;
    struct rq *busiest;
    unsigned long flags;
    struct cpumask cpus;
    struct lb_env env = {
        .sd = sd,
        .src_rq = nullptr,
        .src_cpu = 0,
        .dst_cpu = this_cpu,
        .dst_rq = this_rq,
        .dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups),
        .new_dst_cpu = 0,
        .idle = idle,
        .imbalance = 0,
        .cpus = &cpus,
        .flags = 0,
        .loop = 0,
        .loop_break = SCHED_NR_MIGRATE_BREAK,
        .loop_max = 0,
        .fbq_type = all,
    };
    // A copy on the stack, because the pass removes CPUs from it while cpu_active_mask is shared.
    cpumask_copy(&cpus, cpu_active_mask);

redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    {
        struct sched_group *group = find_busiest_group(&env);
        if (!group)
            goto out_balanced;
        busiest = find_busiest_queue(&env, group);
        if (!busiest)
            goto out_balanced;
    }
    BUG_ON(busiest == env.dst_rq);
    env.src_cpu = busiest->cpu;
    env.src_rq = busiest;
    ld_moved = 0;
    // With a single task there is nothing waiting to be pulled. Control goes on to the failure
    // path below, where only the stopper could move the running task.
    if (READ_ONCE(busiest->nr_running) > 1) {
        // Assumed until can_migrate_task meets a task that may run on the destination.
        env.flags |= LBF_ALL_PINNED;
        env.loop_max = min(sysctl_sched_nr_migrate, (unsigned int)READ_ONCE(busiest->nr_running));
more_balance:
        local_irq_save(flags);
        if (idle == CPU_NEWLY_IDLE) {
            // An idle CPU's pass is a guess: never queue behind the holder
            // of a busy queue's lock. Idle CPUs waiting in turn for it would
            // starve the busy CPU of its own lock, and a waiter whose
            // processor is not running holds up every later one.
            raw_spin_lock(&env.dst_rq->lock);
            if (!raw_spin_trylock(&busiest->lock)) {
                raw_spin_unlock(&env.dst_rq->lock);
                local_irq_restore(flags);
                // Leaves without touching the failure count or the interval, as a missed lock says
                // nothing about balance. Tasks moved before a breather are still reported.
                return ld_moved;
            }
        } else {
            double_rq_lock(env.dst_rq, busiest);
        }
        cur_ld_moved = move_tasks(&env);
        ld_moved += cur_ld_moved;
        double_rq_unlock(env.dst_rq, busiest);
        // When the pass works for another CPU, that CPU must be told to look at its queue; the
        // current one needs no such call.
        if (cur_ld_moved && env.dst_cpu != smp_processor_id())
            resched_cpu(env.dst_cpu);
        local_irq_restore(flags);

        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        // Pinned tasks could run on another CPU of our group: pull there.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            // The old destination leaves the mask so that it can't be chosen again. Each switch
            // uses up one CPU, which bounds the number of rounds.
            cpumask_clear_cpu(env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = SCHED_NR_MIGRATE_BREAK;
            goto more_balance;
        }
        // Tell the level above that affinity kept this group unbalanced.
        if (sd_parent) {
            int *group_imbalance = &sd_parent->groups->sgp->imbalance;
            if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
                WRITE_ONCE(*group_imbalance, 1);
            else if (READ_ONCE(*group_imbalance))
                WRITE_ONCE(*group_imbalance, 0);
        }
        if (unlikely(env.flags & LBF_ALL_PINNED)) {
            // Nothing on this queue may come here, so the search restarts without its CPU, both in
            // the group statistics and in the choice of queue. It ends when the mask is empty or
            // another outcome is reached.
            cpumask_clear_cpu(cpu_of(busiest), env.cpus);
            if (!cpumask_empty(env.cpus)) {
                env.loop = 0;
                env.loop_break = SCHED_NR_MIGRATE_BREAK;
                goto redo;
            }
            goto out_balanced;
        }
    }

    // Nothing moved although an imbalance was found. Newly idle passes don't count as failures:
    // they are frequent and would quickly drive the domain to active balancing.
    if (!ld_moved) {
        if (idle != CPU_NEWLY_IDLE)
            sd->nr_balance_failed++;
        if (need_active_balance(&env)) {
            raw_spin_lock_irqsave(&busiest->lock, flags);
            // Its running task cannot come here: never ask for a push.
            if (!cpumask_test_cpu(this_cpu, tsk_cpus_allowed(busiest->curr))) {
                raw_spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= LBF_ALL_PINNED;
                goto out_one_pinned;
            }
            // active_balance admits one push at a time for this queue. It is set together with
            // push_cpu under the queue's lock and cleared by the stopper function when it is done.
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                active_balance = 1;
            }
            raw_spin_unlock_irqrestore(&busiest->lock, flags);
            if (active_balance) {
                busiest->active_balance_work = &per_cpu(active_balance_stop_work, cpu_of(busiest));
                stop_one_cpu_nowait(cpu_of(busiest), active_load_balance_cpu_stop, busiest,
                                    busiest->active_balance_work);
            }
            // One above cache_nice_tries, so hot tasks may move from now on, yet two more failures
            // are needed for the next push. With cache_nice_tries at 1, a push comes at a count of
            // 4, the count drops to 2, and it must climb to 4 again.
            sd->nr_balance_failed = sd->cache_nice_tries + 1;
        }
    } else {
        sd->nr_balance_failed = 0;
    }
    // After a normal pass the domain is looked at again soon. When a push was started the interval
    // grows instead, giving the stopper time to act.
    if (likely(!active_balance))
        sd->balance_interval = (unsigned int)sd->min_interval;
    else if (sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return ld_moved;

out_balanced:
    sd->nr_balance_failed = 0;
// Entered directly when the running task is pinned, which keeps the failure count. With nothing to
// gain the interval doubles, up to max_interval, or up to MAX_PINNED_INTERVAL for pinned tasks if
// that is larger.
out_one_pinned:
    if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
        sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return 0;
}

// In the busiest CPU's stopper: pushes one task of that CPU to push_cpu.
int active_load_balance_cpu_stop(void *data)
{
    struct rq *busiest_rq = (struct rq *)data;
    int busiest_cpu = cpu_of(busiest_rq);
    int target_cpu = busiest_rq->push_cpu;
    struct rq *target_rq = cpu_rq(target_cpu);

    raw_spin_lock_irq(&busiest_rq->lock);
    if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->active_balance))
        goto out_unlock;
    if (busiest_rq->nr_running <= 1)
        goto out_unlock;
    BUG_ON(busiest_rq == target_rq);
    double_lock_balance(busiest_rq, target_rq);
    rcu_read_lock();
    {
        struct sched_domain *sd;
        // Finds the lowest balancing domain of the target that also contains this CPU. Its failure
        // count and cache_nice_tries decide in can_migrate_task whether hot tasks may go.
        for_each_domain(target_cpu, sd) {
            if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
                break;
        }
        if (likely(sd)) {
            // With dst_grpmask null, can_migrate_task never reads cpus, so that may be null too.
            // move_one_task uses neither imbalance nor the loop limits.
            struct lb_env env = {
                .sd = sd,
                .src_rq = busiest_rq,
                .src_cpu = busiest_cpu,
                .dst_cpu = target_cpu,
                .dst_rq = target_rq,
                .dst_grpmask = nullptr,
                .new_dst_cpu = 0,
                .idle = CPU_IDLE,
                .imbalance = 0,
                .cpus = nullptr,
                .flags = 0,
                .loop = 0,
                .loop_break = SCHED_NR_MIGRATE_BREAK,
                .loop_max = 0,
                .fbq_type = all,
            };
            move_one_task(&env);
        }
    }
    rcu_read_unlock();
    double_unlock_balance(busiest_rq, target_rq);
out_unlock:
    // Cleared on each way out, still under the lock; otherwise no later pass could ask for a push
    // from this queue.
    busiest_rq->active_balance = 0;
    raw_spin_unlock_irq(&busiest_rq->lock);
    return 0;
}

// ---- When passes run ----

void update_max_interval(void)
{
    WRITE_ONCE(max_load_balance_interval, (unsigned long)HZ * num_online_cpus() / 10);
}

// Walks the CPU's domains from the lowest up, balances those whose interval has passed and records
// the earliest time at which one is due again. rq may belong to another CPU, as when
// nohz_idle_balance works through the idle ones.
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
    int continue_balancing = 1;
    int cpu = rq->cpu;
    unsigned long next_balance = jiffies + 60 * HZ;
    int update_next_balance = 0, need_decay = 0;
    u64 max_cost = 0;
    struct sched_domain *sd;

    update_blocked_averages(cpu);
    rcu_read_lock();
    for_each_domain(cpu, sd) {
        // The new-idle cost estimates decay by about 1 % a second.
        if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
            sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
            sd->next_decay_max_lb_cost = jiffies + HZ;
            need_decay = 1;
        }
        max_cost += sd->max_newidle_lb_cost;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        // Another CPU balances from here up. The walk goes on only if a cost was decayed, because
        // max_cost must then cover all domains.
        if (!continue_balancing) {
            if (need_decay)
                continue;
            break;
        }
        // busy_factor is a root's tunable: a large one means "rarely", and
        // wrapped in 32 bits it would make the busy CPU balance every tick.
        u64 ms = sd->balance_interval;
        // Busy CPUs balance more rarely: 8 ms with a factor of 32 becomes 256 ms, then is limited
        // by max_load_balance_interval.
        if (idle != CPU_IDLE)
            ms *= sd->busy_factor;
        unsigned long interval = msecs_to_jiffies(ms > INT_MAX ? (unsigned int)INT_MAX : (unsigned int)ms);
        interval = clamp(interval, 1UL, READ_ONCE(max_load_balance_interval));
        int need_serialize = sd->flags & SD_SERIALIZE;
        // A serialised domain whose lock is taken is skipped, not waited for. Its last_balance
        // stays old, so next_balance below remains in the past and the next tick tries again.
        if (!need_serialize || spin_trylock(&balancing)) {
            if (time_after_eq(jiffies, sd->last_balance + interval)) {
                // If tasks arrived, the CPU may no longer be idle, and the domains above should
                // then use the longer busy interval.
                if (load_balance(cpu, rq, sd, idle, &continue_balancing))
                    idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
                sd->last_balance = jiffies;
            }
            if (need_serialize)
                spin_unlock(&balancing);
        }
        if (time_after(next_balance, sd->last_balance + interval)) {
            next_balance = sd->last_balance + interval;
            update_next_balance = 1;
        }
    }
    // The sum of the decayed estimates replaces the queue's maximum, but never goes below the
    // migration cost.
    if (need_decay)
        rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
    rcu_read_unlock();
    if (likely(update_next_balance))
        WRITE_ONCE(rq->next_balance, next_balance);
}

// The kicked idle CPU balances for every tickless idle CPU.
static void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
    int this_cpu = this_rq->cpu;
    if (idle == CPU_IDLE && test_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags)) {
        int balance_cpu;
        for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
            // This CPU's own domains were handled just before, and CPUs that found work since the
            // mask was written look after themselves.
            if (balance_cpu == this_cpu || !idle_cpu(balance_cpu))
                continue;
            // Work arrived here: stop and let it run.
            if (need_resched())
                break;
            struct rq *rq = cpu_rq(balance_cpu);
            raw_spin_lock_irq(&rq->lock);
            // The idle CPU has no tick, so its clock and load history are brought up to date
            // before its domains are judged by them.
            update_rq_clock(rq);
            update_idle_cpu_load(rq);
            raw_spin_unlock_irq(&rq->lock);
            rebalance_domains(rq, CPU_IDLE);
            // Keeps the earliest due time of the CPUs visited. It becomes nohz.next_balance,
            // before which no tick sends another kick.
            if (time_after(this_rq->next_balance, rq->next_balance))
                this_rq->next_balance = rq->next_balance;
        }
        WRITE_ONCE(nohz.next_balance, this_rq->next_balance);
    }
    // Cleared at the end, also when this CPU was no longer idle and did nothing; until then
    // nohz_balancer_kick sends it no second interrupt.
    clear_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags);
}

static void run_rebalance_domains(struct softirq_action *h)
{
    struct rq *this_rq = this_rq();
    enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
    rebalance_domains(this_rq, idle);
    nohz_idle_balance(this_rq, idle);
}

// Called with this_rq's lock held and returns with it held, but drops it in between, so the queue
// may have changed when it returns. Domains are tried from the lowest up until a task is pulled or
// the expected idle time no longer covers the cost.
void idle_balance(int this_cpu, struct rq *this_rq)
{
    unsigned long next_balance = jiffies + HZ;
    int pulled_task = 0;
    u64 curr_cost = 0;
    struct sched_domain *sd;

    this_rq->idle_stamp = this_rq->clock;
    // Not idle long enough on average for a pass to pay.
    if (this_rq->avg_idle < sysctl_sched_migration_cost)
        return;
    raw_spin_unlock(&this_rq->lock);
    update_blocked_averages(this_cpu);
    rcu_read_lock();
    for_each_domain(this_cpu, sd) {
        int continue_balancing = 1;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        // Stops when the time already spent plus this domain's highest measured cost exceeds the
        // average idle time. With 600000 ns of idle time, 200000 spent and an estimate of 500000,
        // the search ends here.
        if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
            break;
        if (sd->flags & SD_BALANCE_NEWIDLE) {
            u64 t0 = sched_clock_cpu(this_cpu);
            pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
            u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
            // The estimate rises at once to a new maximum; only rebalance_domains lowers it, a
            // little at a time.
            if (domain_cost > sd->max_newidle_lb_cost)
                sd->max_newidle_lb_cost = domain_cost;
            curr_cost += domain_cost;
        }
        unsigned long interval = msecs_to_jiffies(sd->balance_interval);
        if (time_after(next_balance, sd->last_balance + interval))
            next_balance = sd->last_balance + interval;
        if (pulled_task) {
            // A task was pulled, so the CPU isn't going idle and the stamp set at the start no
            // longer applies.
            this_rq->idle_stamp = 0;
            break;
        }
    }
    rcu_read_unlock();
    raw_spin_lock(&this_rq->lock);
    // If nothing was pulled and the planned time is still ahead, the existing plan stays.
    if (pulled_task || time_after(jiffies, this_rq->next_balance))
        this_rq->next_balance = next_balance;
    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
}

// ---- Tickless idle CPUs ----

void nohz_balance_enter_idle(int cpu)
{
    // A CPU that is being taken down must not enter the mask, or it could be picked to balance for
    // the others.
    if (!cpu_active(cpu))
        return;
    struct rq *rq = cpu_rq(cpu);
    // The bit makes entry and exit pair up: repeated calls change neither the mask nor nr_cpus,
    // which has to match the number of CPUs entered.
    if (test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))
        return;
    cpumask_set_cpu(cpu, &nohz.idle_cpus_mask);
    atomic_inc(&nohz.nr_cpus);
    set_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
}

void nohz_balance_exit_idle(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (unlikely(test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))) {
        cpumask_clear_cpu(cpu, &nohz.idle_cpus_mask);
        atomic_dec(&nohz.nr_cpus);
        clear_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
    }
}

static void set_cpu_sd_state_busy(void)
{
    int cpu = smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference_check_sched_domain(per_cpu(sd_busy, cpu));
    // nohz_idle records which side this CPU was last counted on, so nr_busy_cpus changes once per
    // transition, however often the tick calls this.
    if (sd && sd->nohz_idle) {
        sd->nohz_idle = 0;
        atomic_inc(&sd->groups->sgp->nr_busy_cpus);
    }
    rcu_read_unlock();
}

void set_cpu_sd_state_idle(void)
{
    int cpu = smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference_check_sched_domain(per_cpu(sd_busy, cpu));
    if (sd && !sd->nohz_idle) {
        sd->nohz_idle = 1;
        atomic_dec(&sd->groups->sgp->nr_busy_cpus);
    }
    rcu_read_unlock();
}

int sched_ilb_notifier(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    // Masking the frozen bit handles suspend like ordinary unplugging. CPU_DYING runs on the CPU
    // going down, so smp_processor_id() is the one to take out.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_DYING:
        nohz_balance_exit_idle(smp_processor_id());
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static int find_new_ilb(void)
{
    int ilb = (int)cpumask_first(&nohz.idle_cpus_mask);
    // An empty mask yields a value of at least nr_cpu_ids. The idle test is needed because a CPU
    // that wakes up stays in the mask until its next tick removes it.
    if (ilb < (int)nr_cpu_ids && idle_cpu(ilb))
        return ilb;
    return (int)nr_cpu_ids;
}

// Wakes one tickless idle CPU to balance for all of them.
static void nohz_balancer_kick(void)
{
    // Moves the time on by a jiffy, so if it was due just now, other CPUs ticking in the same
    // jiffy don't kick as well. nohz_idle_balance later stores the real due time.
    WRITE_ONCE(nohz.next_balance, nohz.next_balance + 1);
    int ilb_cpu = find_new_ilb();
    if (ilb_cpu >= (int)nr_cpu_ids)
        return;
    if (test_and_set_bit(NOHZ_BALANCE_KICK, &cpu_rq(ilb_cpu)->nohz_flags))
        return;
    // The interrupt makes the idle CPU run the scheduler softirq.
    smp_send_reschedule(ilb_cpu);
}

// Runs at the tick, and first corrects this CPU's own state: a busy CPU must be counted as busy
// and leave the idle mask before anyone is chosen from it.
static int nohz_kick_needed(struct rq *rq)
{
    int cpu = rq->cpu;
    if (unlikely(rq->idle_balance))
        return 0;
    set_cpu_sd_state_busy();
    nohz_balance_exit_idle(cpu);
    if (likely(!atomic_read(&nohz.nr_cpus)))
        return 0;
    if (time_before(jiffies, READ_ONCE(nohz.next_balance)))
        return 0;
    if (rq->nr_running >= 2)
        return 1;
    int kick = 0;
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference_check_sched_domain(per_cpu(sd_busy, cpu));
    // More than one busy CPU in the group that shares resources: a task might run better on an
    // idle CPU elsewhere, even though no queue here has two.
    if (sd && atomic_read(&sd->groups->sgp->nr_busy_cpus) > 1)
        kick = 1;
    sd = rcu_dereference_check_sched_domain(per_cpu(sd_asym, cpu));
    // With packing, work should move to lower CPUs, so an idle CPU numbered below this one is
    // reason enough.
    if (!kick && sd && (int)cpumask_first_and(&nohz.idle_cpus_mask, sched_domain_span(sd)) < cpu)
        kick = 1;
    rcu_read_unlock();
    return kick;
}

// The two checks are independent: this CPU's own domains may not be due while the tickless CPUs
// still need someone to balance for them. A queue without a domain has nothing to balance with.
void trigger_load_balance(struct rq *rq)
{
    if (unlikely(!READ_ONCE(rq->sd)))
        return;
    if (time_after_eq(jiffies, READ_ONCE(rq->next_balance)))
        raise_softirq(SCHED_SOFTIRQ);
    if (nohz_kick_needed(rq))
        nohz_balancer_kick();
}

void init_sched_fair_balance(void)
{
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
    // Starts at the current jiffy, since 0 could lie far from it in the wrapping comparison of
    // jiffies.
    nohz.next_balance = jiffies;
}

} // extern "C"
