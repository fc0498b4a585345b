// The sampling layer of load-driven governors: busy time per CPU, the
// policy's load, the deferrable per-CPU work that samples it, and the
// governor events on instances of tunables.
#define pr_fmt(fmt) "cpufreq_governor: " fmt
#include "cpufreq_governor.h"
#include <tovra/cpumask.h>
#include <tovra/jiffies.h>
#include <tovra/kernel_stat.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/errno.h>

namespace dbs_detail {
DEFINE_MUTEX(instances_mutex);
pause_point_of<struct cpufreq_policy *> bias_apply_pause;
pause_point_of<unsigned int> rate_locked_pause;
}

static u64 nice_us(int cpu)
{
    // cpustat counts ticks, so the factor must be a whole number of microseconds: HZ = 250 gives
    // 4000 us a tick. A HZ that does not divide a second would lose time on each tick, and the
    // build stops instead.
    static_assert(USEC_PER_SEC % HZ == 0);
    return per_cpu(kernel_cpustat, cpu).cpustat[CPUTIME_NICE] * (USEC_PER_SEC / HZ);
}

// Both factors are written by user space: their product in 32 bits would
// wrap to a sampling far sooner than asked for.
unsigned int sampling_ticks(unsigned int sampling_rate, unsigned int rate_mult)
{
    u64 us = (u64)sampling_rate * rate_mult;
    // 42950 x 100000 is 4295000000, just above UINT_MAX, and becomes the longest period; cut to 32
    // bits it would be 32704 us.
    return (unsigned int)usecs_to_jiffies(us > UINT_MAX ? UINT_MAX : (unsigned int)us);
}

unsigned int delay_for_sampling_rate(unsigned int sampling_rate, unsigned int rate_mult)
{
    unsigned int delay = sampling_ticks(sampling_rate, rate_mult);
    // A product of zero gives no ticks, and the modulo below would divide by zero.
    if (delay == 0)
        delay = 1;
    // Ends the delay on a multiple of the period: at jiffies 1003 with a period of 5 the remainder
    // is 3, the delay 2, and the sample falls on 1005. The remainder is below the period, so the
    // result is at least 1.
    if (num_online_cpus() > 1)
        delay -= jiffies % delay;
    return delay;
}

extern "C" {

// Each call measures the time since the previous one, because it replaces the baselines it
// compares with. cur_policy must be set: it is dereferenced unchecked.
void dbs_check_cpu(struct dbs_data *dbs_data, int cpu)
{
    struct cpu_dbs_common_info *cdbs = dbs_data->cdata->get_cpu_cdbs(cpu);
    auto *tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    struct cpufreq_policy *policy = cdbs->cur_policy;
    unsigned int max_load = 0;
    unsigned int j;

    for_each_cpu(j, policy->cpus) {
        struct cpu_dbs_common_info *j_cdbs = dbs_data->cdata->get_cpu_cdbs((int)j);
        u64 cur_wall_time;
        u64 cur_idle_time = get_cpu_idle_time(j, &cur_wall_time, (int)tuners->io_is_busy);
        unsigned int wall_time = (unsigned int)(cur_wall_time - j_cdbs->prev_cpu_wall);
        j_cdbs->prev_cpu_wall = cur_wall_time;
        unsigned int idle_time = (unsigned int)(cur_idle_time - j_cdbs->prev_cpu_idle);
        j_cdbs->prev_cpu_idle = cur_idle_time;
        // Time spent on niced tasks is added to idle time, so such work does not raise the
        // frequency.
        if (tuners->ignore_nice_load) {
            u64 cur_nice = nice_us((int)j);
            idle_time += (unsigned int)(cur_nice - j_cdbs->prev_cpu_nice);
            j_cdbs->prev_cpu_nice = cur_nice;
        }
        // A zero interval would divide by zero, and idle time above wall time would wrap the
        // subtraction. Such a CPU adds no load this time; its baselines have already moved, so the
        // next interval starts afresh.
        if (!wall_time || wall_time < idle_time)
            continue;
        // 20000 us of wall time with 5000 idle gives 75. The 64-bit constant keeps the product
        // from wrapping once busy time passes about 43 seconds.
        unsigned int load = (unsigned int)(100ULL * (wall_time - idle_time) / wall_time);
        // The busiest CPU decides, not the average: one at 100 beside idle ones still yields 100,
        // as they share one frequency.
        if (load > max_load)
            max_load = load;
    }
    dbs_data->cdata->gov_check_cpu(cpu, max_load);
}

void gov_queue_work(struct dbs_data *dbs_data, struct cpufreq_policy *policy, unsigned int delay,
                    bool all_cpus)
{
    // The flag is tested and the work queued under one lock, so a change of governor_enabled made
    // under it cannot fall in between.
    mutex_guard g(&cpufreq_governor_lock);
    if (!policy->governor_enabled)
        return;
    if (!all_cpus) {
        // Only the executing CPU's work is queued, so the caller must be unable to migrate, as in
        // work bound to a CPU. Work already pending gets the new delay rather than a second entry.
        int cpu = raw_smp_processor_id();
        mod_delayed_work_on(cpu, system_wq, &dbs_data->cdata->get_cpu_cdbs(cpu)->work, delay);
        return;
    }
    unsigned int i;
    for_each_cpu(i, policy->cpus)
        mod_delayed_work_on((int)i, system_wq, &dbs_data->cdata->get_cpu_cdbs((int)i)->work,
                            delay);
}

bool need_load_eval(struct cpu_dbs_common_info *cdbs, unsigned int sampling_rate)
{
    // Each CPU of a shared policy has its own work, but one evaluation covers them all. At a rate
    // of 20000 us, a sample 300 us after the last evaluation is skipped and one 10000 us after it
    // counts. A policy of one CPU leaves the stamp alone.
    if (cpumask_weight(cdbs->cur_policy->cpus) > 1) {
        ktime_t time_now = ktime_get();
        s64 delta_us = ktime_us_delta(time_now, cdbs->time_stamp);
        if (delta_us < (s64)(sampling_rate / 2))
            return false;
        cdbs->time_stamp = time_now;
    }
    return true;
}

} // extern "C"

// Once, not at each start: a rate change may hold a CPU's timer mutex, or
// touch its work, across a stop and start of the CPU's policy.
void dbs_init_cpus(struct common_dbs_data *cdata)
{
    unsigned int cpu;
    // Possible CPUs, not just online ones, so that a CPU brought up later finds its mutex and work
    // ready.
    for_each_possible_cpu(cpu) {
        struct cpu_dbs_common_info *cdbs = cdata->get_cpu_cdbs((int)cpu);
        mutex_init(&cdbs->timer_mutex);
        INIT_DEFERRABLE_WORK(&cdbs->work, cdata->gov_dbs_timer);
    }
}

// Waits for running handlers, so the caller must hold no lock that a handler takes, such as the
// timer mutex. Work queued after the loop has passed a CPU is not caught here; gov_queue_work
// refuses it once governor_enabled is false.
static void gov_cancel_work(struct dbs_data *dbs_data, struct cpufreq_policy *policy)
{
    unsigned int i;
    for_each_cpu(i, policy->cpus)
        cancel_delayed_work_sync(&dbs_data->cdata->get_cpu_cdbs((int)i)->work);
}

static void set_sampling_rate(struct dbs_data *dbs_data, unsigned int sampling_rate)
{
    ((struct od_dbs_tuners *)dbs_data->tuners)->sampling_rate = sampling_rate;
}

// The first switch creates and releases instances and returns; the second needs an instance, so
// POLICY_INIT must have succeeded before START, STOP or LIMITS.
extern "C" int cpufreq_governor_dbs(struct cpufreq_policy *policy, struct common_dbs_data *cdata,
                                    unsigned int event)
{
    struct dbs_data *dbs_data =
        have_governor_per_policy() ? policy_dbs_data(policy) : cdata->gdbs_data;
    unsigned int cpu = policy->cpu;

    switch (event) {
    case CPUFREQ_GOV_POLICY_INIT: {
        mutex_guard g(&dbs_detail::instances_mutex);
        if (have_governor_per_policy()) {
            WARN_ON(dbs_data);
        } else if (dbs_data) {
            // A further policy joins the shared instance and keeps the tunables as they stand.
            dbs_data->usage_count++;
            policy->governor_data = dbs_data;
            return 0;
        }
        dbs_data = (struct dbs_data *)kzalloc(sizeof(*dbs_data), GFP_KERNEL);
        if (!dbs_data) {
            pr_err("%s: POLICY_INIT: kzalloc failed\n", __func__);
            return -ENOMEM;
        }
        dbs_data->cdata = cdata;
        dbs_data->usage_count = 1;
        mutex_init(&dbs_data->mutex);
        // Has to set tuners, since the default sampling rate is written through it below. Each
        // later failure undoes the completed steps in reverse, and governor_data is set only when
        // none can fail any more.
        int rc = cdata->init(dbs_data);
        if (rc) {
            pr_err("%s: POLICY_INIT: init() failed\n", __func__);
            kfree(dbs_data);
            return rc;
        }
        if (!have_governor_per_policy() && !cpufreq_get_global_kobject()) {
            cdata->exit(dbs_data);
            kfree(dbs_data);
            return -ENOMEM;
        }
        rc = sysfs_create_group(get_governor_parent_kobj(policy),
                                have_governor_per_policy() ? cdata->attr_group_gov_pol
                                                           : cdata->attr_group_gov_sys);
        if (rc) {
            if (!have_governor_per_policy())
                cpufreq_put_global_kobject();
            cdata->exit(dbs_data);
            kfree(dbs_data);
            return rc;
        }
        policy->governor_data = dbs_data;

        // Nanoseconds to microseconds, at least 1. A latency of 100000 ns gives 100, hence a
        // minimum rate of at least 2000 us and a starting rate of at least 100000 us.
        unsigned int latency = policy->cpuinfo.transition_latency / 1000;
        if (latency == 0)
            latency = 1;
        dbs_data->min_sampling_rate = max(dbs_data->min_sampling_rate, 20u * latency);
        set_sampling_rate(dbs_data, max(dbs_data->min_sampling_rate, latency * 1000u));
        if (!have_governor_per_policy())
            cdata->gdbs_data = dbs_data;
        return 0;
    }
    case CPUFREQ_GOV_POLICY_EXIT: {
        mutex_guard g(&dbs_detail::instances_mutex);
        if (!--dbs_data->usage_count) {
            sysfs_remove_group(get_governor_parent_kobj(policy),
                               have_governor_per_policy() ? cdata->attr_group_gov_pol
                                                          : cdata->attr_group_gov_sys);
            if (!have_governor_per_policy())
                cpufreq_put_global_kobject();
            cdata->exit(dbs_data);
            kfree(dbs_data);
            // The next POLICY_INIT then builds a new instance instead of joining freed memory.
            cdata->gdbs_data = nullptr;
        }
        policy->governor_data = nullptr;
        return 0;
    }
    default:
        break;
    }

    auto *tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    struct cpu_dbs_common_info *cpu_cdbs = cdata->get_cpu_cdbs((int)cpu);

    switch (event) {
    case CPUFREQ_GOV_START: {
        if (!policy->cur)
            return -EINVAL;
        unsigned int sampling_rate = tuners->sampling_rate;
        {
            mutex_guard g(&dbs_data->mutex);
            unsigned int j;
            // Fresh baselines keep time from before the start out of the first sample.
            for_each_cpu(j, policy->cpus) {
                struct cpu_dbs_common_info *j_cdbs = cdata->get_cpu_cdbs((int)j);
                j_cdbs->cpu = (int)j;
                j_cdbs->cur_policy = policy;
                j_cdbs->prev_cpu_idle =
                    get_cpu_idle_time(j, &j_cdbs->prev_cpu_wall, (int)tuners->io_is_busy);
                if (tuners->ignore_nice_load)
                    j_cdbs->prev_cpu_nice = nice_us((int)j);
            }
            auto *od_dbs_info = (struct od_cpu_dbs_info_s *)cdata->get_cpu_dbs_info_s((int)cpu);
            od_dbs_info->rate_mult = 1;
            od_dbs_info->sample_type = OD_NORMAL_SAMPLE;
            ((struct od_ops *)cdata->gov_ops)->powersave_bias_init_cpu((int)cpu);
        }
        cpu_cdbs->time_stamp = ktime_get();
        // Comes last because the work may run a tick later and needs cur_policy, the baselines and
        // the stamp.
        gov_queue_work(dbs_data, policy, delay_for_sampling_rate(sampling_rate), true);
        break;
    }
    case CPUFREQ_GOV_STOP: {
        // Before cur_policy is cleared, as a running sample still dereferences it.
        gov_cancel_work(dbs_data, policy);
        mutex_guard g(&dbs_data->mutex);
        cpu_cdbs->cur_policy = nullptr;
        unsigned int j;
        for_each_cpu(j, policy->cpus)
            cdata->get_cpu_cdbs((int)j)->cur_policy = nullptr;
        break;
    }
    case CPUFREQ_GOV_LIMITS: {
        mutex_guard g(&dbs_data->mutex);
        // Limits may arrive after a stop; there is then no policy to adjust.
        if (!cpu_cdbs->cur_policy)
            break;
        // Taken inside the instance's mutex; keep this order wherever both are needed.
        mutex_guard t(&cpu_cdbs->timer_mutex);
        // Brings the frequency into the new range at once. With entries every 200000, a maximum of
        // 500000 selects 400000 (at or below), and a minimum of 300000 also selects 400000 (at or
        // above).
        if (policy->max < cpu_cdbs->cur_policy->cur)
            (void)__cpufreq_driver_target(cpu_cdbs->cur_policy, policy->max, CPUFREQ_RELATION_H);
        else if (policy->min > cpu_cdbs->cur_policy->cur)
            (void)__cpufreq_driver_target(cpu_cdbs->cur_policy, policy->min, CPUFREQ_RELATION_L);
        dbs_check_cpu(dbs_data, (int)cpu);
        break;
    }
    default:
        break;
    }
    return 0;
}
