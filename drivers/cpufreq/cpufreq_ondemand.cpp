// The "ondemand" governor: samples the policy's load and jumps to the
// highest frequency above the threshold, scales proportionally below it;
// an optional bias alternates two table frequencies to save power.
#define pr_fmt(fmt) "cpufreq_ondemand: " fmt
#include "cpufreq_governor.h"
#include <tovra/cpu.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel_stat.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/tick.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/errno.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>

#define DEF_FREQUENCY_UP_THRESHOLD        80
#define DEF_SAMPLING_DOWN_FACTOR          1
#define MAX_SAMPLING_DOWN_FACTOR          100000
#define MICRO_FREQUENCY_UP_THRESHOLD      95
#define MICRO_FREQUENCY_MIN_SAMPLE_RATE   10000
#define MIN_FREQUENCY_UP_THRESHOLD        11
#define MAX_FREQUENCY_UP_THRESHOLD        100
#define MIN_SAMPLING_RATE_RATIO           2
#define MIN_LATENCY_MULTIPLIER            20
#define TRANSITION_LATENCY_LIMIT          (10 * 1000 * 1000)

extern "C" {
unsigned int default_powersave_bias;
}

namespace {

DEFINE_PER_CPU(struct od_cpu_dbs_info_s, od_cpu_dbs_info);
struct od_ops od_ops_inst;
struct common_dbs_data od_dbs_cdata;

struct cpu_dbs_common_info *get_cpu_cdbs(int cpu)
{
    return &per_cpu(od_cpu_dbs_info, cpu).cdbs;
}

void *get_cpu_dbs_info_s(int cpu)
{
    return &per_cpu(od_cpu_dbs_info, cpu);
}

void ondemand_powersave_bias_init_cpu(int cpu)
{
    struct od_cpu_dbs_info_s *dbs_info = &per_cpu(od_cpu_dbs_info, cpu);
    dbs_info->freq_table = cpufreq_frequency_get_table((unsigned int)cpu);
    dbs_info->freq_lo = 0;
}

// Intel family-6 processors from model 15 count I/O wait as busy.
unsigned int should_io_be_busy()
{
    return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
           boot_cpu_data.x86_model >= 15;
}

} // namespace

extern "C" {

static unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy,
                                                  unsigned int freq_next, unsigned int relation)
{
    struct od_cpu_dbs_info_s *dbs_info = &per_cpu(od_cpu_dbs_info, policy->cpu);
    struct dbs_data *dbs_data = policy_dbs_data(policy);
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;

    if (!dbs_info->freq_table) {
        dbs_info->freq_lo = 0;
        dbs_info->freq_lo_jiffies = 0;
        return freq_next;
    }
    unsigned int index = 0;
    if (cpufreq_frequency_table_target(policy, dbs_info->freq_table, freq_next, relation, &index))
        return freq_next;
    unsigned int freq_req = dbs_info->freq_table[index].frequency;
    unsigned int freq_reduc = (unsigned int)((u64)freq_req * od_tuners->powersave_bias / 1000);
    unsigned int freq_avg = freq_req - freq_reduc;

    index = 0;
    (void)cpufreq_frequency_table_target(policy, dbs_info->freq_table, freq_avg,
                                         CPUFREQ_RELATION_H, &index);
    unsigned int freq_lo = dbs_info->freq_table[index].frequency;
    index = 0;
    (void)cpufreq_frequency_table_target(policy, dbs_info->freq_table, freq_avg,
                                         CPUFREQ_RELATION_L, &index);
    unsigned int freq_hi = dbs_info->freq_table[index].frequency;

    if (freq_hi == freq_lo) {
        dbs_info->freq_lo = 0;
        dbs_info->freq_lo_jiffies = 0;
        return freq_lo;
    }
    unsigned int jiffies_total = usecs_to_jiffies(od_tuners->sampling_rate);
    unsigned int jiffies_hi = (unsigned int)(((u64)(freq_avg - freq_lo) * jiffies_total +
                                              (freq_hi - freq_lo) / 2) /
                                             (freq_hi - freq_lo));
    unsigned int jiffies_lo = jiffies_total - jiffies_hi;
    dbs_info->freq_lo = freq_lo;
    dbs_info->freq_lo_jiffies = jiffies_lo;
    dbs_info->freq_hi_jiffies = jiffies_hi;
    return freq_hi;
}

} // extern "C"

namespace {

void dbs_freq_increase(struct cpufreq_policy *policy, unsigned int freq)
{
    struct dbs_data *dbs_data = policy_dbs_data(policy);
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    if (od_tuners->powersave_bias)
        freq = od_ops_inst.powersave_bias_target(policy, freq, CPUFREQ_RELATION_H);
    else if (policy->cur == policy->max)
        return;
    (void)__cpufreq_driver_target(policy, freq,
                                  od_tuners->powersave_bias ? CPUFREQ_RELATION_L
                                                            : CPUFREQ_RELATION_H);
}

} // namespace

extern "C" {

static void od_check_cpu(int cpu, unsigned int load)
{
    struct od_cpu_dbs_info_s *dbs_info = &per_cpu(od_cpu_dbs_info, cpu);
    struct cpufreq_policy *policy = dbs_info->cdbs.cur_policy;
    struct dbs_data *dbs_data = policy_dbs_data(policy);
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;

    dbs_info->freq_lo = 0;
    if (load > od_tuners->up_threshold) {
        if (policy->cur < policy->max)
            dbs_info->rate_mult = od_tuners->sampling_down_factor;
        dbs_freq_increase(policy, policy->max);
        return;
    }
    unsigned int freq_next = (unsigned int)((u64)load * policy->cpuinfo.max_freq / 100);
    dbs_info->rate_mult = 1;
    if (od_tuners->powersave_bias)
        freq_next = od_ops_inst.powersave_bias_target(policy, freq_next, CPUFREQ_RELATION_L);
    (void)__cpufreq_driver_target(policy, freq_next, CPUFREQ_RELATION_L);
}

static void od_dbs_timer(struct work_struct *work)
{
    auto *dbs_info = container_of(work, struct od_cpu_dbs_info_s, cdbs.work.work);
    unsigned int cpu = dbs_info->cdbs.cur_policy->cpu;
    struct od_cpu_dbs_info_s *core_dbs_info = &per_cpu(od_cpu_dbs_info, cpu);
    struct dbs_data *dbs_data = policy_dbs_data(dbs_info->cdbs.cur_policy);
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int sample_type = core_dbs_info->sample_type;
    unsigned int delay = 0;
    bool modify_all = true;

    mutex_lock(&core_dbs_info->cdbs.timer_mutex);
    if (!need_load_eval(&core_dbs_info->cdbs, od_tuners->sampling_rate)) {
        modify_all = false;
    } else {
        core_dbs_info->sample_type = OD_NORMAL_SAMPLE;
        if (sample_type == OD_SUB_SAMPLE) {
            delay = core_dbs_info->freq_lo_jiffies;
            (void)__cpufreq_driver_target(core_dbs_info->cdbs.cur_policy, core_dbs_info->freq_lo,
                                          CPUFREQ_RELATION_H);
        } else {
            dbs_check_cpu(dbs_data, (int)cpu);
            if (core_dbs_info->freq_lo) {
                core_dbs_info->sample_type = OD_SUB_SAMPLE;
                delay = core_dbs_info->freq_hi_jiffies;
            }
        }
    }
    if (!delay)
        delay = delay_for_sampling_rate(od_tuners->sampling_rate, core_dbs_info->rate_mult);
    gov_queue_work(dbs_data, dbs_info->cdbs.cur_policy, delay, modify_all);
    mutex_unlock(&core_dbs_info->cdbs.timer_mutex);
}

} // extern "C"

namespace {

// ---- tunables ----

// Whether a CPU's policy is run by this governor; the policy when it is.
struct cpufreq_policy *od_policy_get(unsigned int cpu)
{
    struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
    if (!policy)
        return nullptr;
    if (policy->governor != &cpufreq_gov_ondemand) {
        cpufreq_cpu_put(policy);
        return nullptr;
    }
    return policy;
}

void update_sampling_rate(struct dbs_data *dbs_data, unsigned int new_rate)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    od_tuners->sampling_rate = new_rate = max(new_rate, dbs_data->min_sampling_rate);

    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct cpufreq_policy *policy = od_policy_get(cpu);
        if (!policy)
            continue;
        struct od_cpu_dbs_info_s *dbs_info = &per_cpu(od_cpu_dbs_info, cpu);
        if (!dbs_info->cdbs.cur_policy || policy_dbs_data(policy) != dbs_data) {
            cpufreq_cpu_put(policy);
            continue;
        }
        mutex_lock(&dbs_info->cdbs.timer_mutex);
        dbs_detail::rate_locked_pause.reached(cpu);
        if (delayed_work_pending(&dbs_info->cdbs.work)) {
            unsigned long next_sampling = jiffies + usecs_to_jiffies(new_rate);
            unsigned long appointed_at = dbs_info->cdbs.work.timer.expires;
            if (time_before(next_sampling, appointed_at)) {
                mutex_unlock(&dbs_info->cdbs.timer_mutex);
                cancel_delayed_work_sync(&dbs_info->cdbs.work);
                mutex_lock(&dbs_info->cdbs.timer_mutex);
                // The governor may have stopped while the lock was down
                // (another policy sharing these tunables, or this one):
                // then there is nothing to bring forward.
                if (dbs_info->cdbs.cur_policy)
                    gov_queue_work(dbs_data, policy, usecs_to_jiffies(new_rate), true);
            }
        }
        mutex_unlock(&dbs_info->cdbs.timer_mutex);
        cpufreq_cpu_put(policy);
    }
}

// Every online CPU that samples for this instance.
template <typename F> void for_each_sampling_cpu(struct dbs_data *dbs_data, F f)
{
    unsigned int j;
    for_each_online_cpu(j) {
        struct od_cpu_dbs_info_s *dbs_info = &per_cpu(od_cpu_dbs_info, j);
        if (dbs_info->cdbs.cur_policy && policy_dbs_data(dbs_info->cdbs.cur_policy) == dbs_data)
            f(j, dbs_info);
    }
}

bool parse_u(const char *buf, unsigned int *v)
{
    return sscanf(buf, "%u", v) == 1;
}

ssize_t store_sampling_rate(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    unsigned int input;
    if (!parse_u(buf, &input))
        return -EINVAL;
    update_sampling_rate(dbs_data, input);
    return (ssize_t)count;
}

ssize_t store_io_is_busy(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int input;
    if (!parse_u(buf, &input))
        return -EINVAL;
    od_tuners->io_is_busy = !!input;
    for_each_sampling_cpu(dbs_data, [&](unsigned int j, struct od_cpu_dbs_info_s *dbs_info) {
        dbs_info->cdbs.prev_cpu_idle =
            get_cpu_idle_time(j, &dbs_info->cdbs.prev_cpu_wall, (int)od_tuners->io_is_busy);
    });
    return (ssize_t)count;
}

ssize_t store_up_threshold(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int input;
    if (!parse_u(buf, &input) || input > MAX_FREQUENCY_UP_THRESHOLD ||
        input < MIN_FREQUENCY_UP_THRESHOLD)
        return -EINVAL;
    od_tuners->up_threshold = input;
    return (ssize_t)count;
}

ssize_t store_sampling_down_factor(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int input;
    if (!parse_u(buf, &input) || input > MAX_SAMPLING_DOWN_FACTOR || input < 1)
        return -EINVAL;
    od_tuners->sampling_down_factor = input;
    for_each_sampling_cpu(dbs_data,
                          [](unsigned int, struct od_cpu_dbs_info_s *d) { d->rate_mult = 1; });
    return (ssize_t)count;
}

ssize_t store_ignore_nice_load(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int input;
    if (!parse_u(buf, &input))
        return -EINVAL;
    if (input > 1)
        input = 1;
    if (input == od_tuners->ignore_nice_load)
        return (ssize_t)count;
    od_tuners->ignore_nice_load = input;
    for_each_sampling_cpu(dbs_data, [&](unsigned int j, struct od_cpu_dbs_info_s *dbs_info) {
        dbs_info->cdbs.prev_cpu_idle =
            get_cpu_idle_time(j, &dbs_info->cdbs.prev_cpu_wall, (int)od_tuners->io_is_busy);
        if (od_tuners->ignore_nice_load)
            dbs_info->cdbs.prev_cpu_nice =
                per_cpu(kernel_cpustat, j).cpustat[CPUTIME_NICE] * (USEC_PER_SEC / HZ);
    });
    return (ssize_t)count;
}

ssize_t store_powersave_bias(struct dbs_data *dbs_data, const char *buf, size_t count)
{
    auto *od_tuners = (struct od_dbs_tuners *)dbs_data->tuners;
    unsigned int input;
    if (!parse_u(buf, &input))
        return -EINVAL;
    if (input > 1000)
        input = 1000;
    od_tuners->powersave_bias = input;
    for_each_sampling_cpu(dbs_data, [](unsigned int j, struct od_cpu_dbs_info_s *) {
        ondemand_powersave_bias_init_cpu((int)j);
    });
    return (ssize_t)count;
}

ssize_t show_tunable(unsigned int v, char *buf)
{
    return sprintf(buf, "%u\n", v);
}

// Each tunable twice: as a global file (one shared instance) and as a
// policy file (an instance per policy).
#define OD_TUNERS(t) ((struct od_dbs_tuners *)(t)->tuners)
#define od_file(name, value)                                                                   \
    ssize_t show_##name##_gov_sys(struct kobject *, struct attribute *, char *buf)             \
    {                                                                                          \
        struct dbs_data *d = od_dbs_cdata.gdbs_data;                                           \
        return show_tunable(value, buf);                                                       \
    }                                                                                          \
    ssize_t show_##name##_gov_pol(struct cpufreq_policy *policy, char *buf)                    \
    {                                                                                          \
        struct dbs_data *d = policy_dbs_data(policy);                                          \
        return show_tunable(value, buf);                                                       \
    }
#define od_rw(name)                                                                            \
    od_file(name, OD_TUNERS(d)->name)                                                          \
    ssize_t store_##name##_gov_sys(struct kobject *, struct attribute *, const char *buf,      \
                                   size_t count)                                               \
    {                                                                                          \
        return store_##name(od_dbs_cdata.gdbs_data, buf, count);                               \
    }                                                                                          \
    ssize_t store_##name##_gov_pol(struct cpufreq_policy *policy, const char *buf,             \
                                   size_t count)                                               \
    {                                                                                          \
        return store_##name(policy_dbs_data(policy), buf, count);                              \
    }                                                                                          \
    struct global_attr name##_gov_sys = { { #name, 0644 }, show_##name##_gov_sys,              \
                                          store_##name##_gov_sys };                            \
    struct freq_attr name##_gov_pol = { { #name, 0644 }, show_##name##_gov_pol,                \
                                        store_##name##_gov_pol };

od_file(sampling_rate_min, d->min_sampling_rate)
struct global_attr sampling_rate_min_gov_sys = { { "sampling_rate_min", 0444 },
                                                 show_sampling_rate_min_gov_sys, nullptr };
struct freq_attr sampling_rate_min_gov_pol = { { "sampling_rate_min", 0444 },
                                               show_sampling_rate_min_gov_pol, nullptr };
od_rw(sampling_rate)
od_rw(io_is_busy)
od_rw(up_threshold)
od_rw(sampling_down_factor)
od_rw(ignore_nice_load)
od_rw(powersave_bias)

struct attribute *dbs_attributes_gov_sys[] = {
    &sampling_rate_min_gov_sys.attr,
    &sampling_rate_gov_sys.attr,
    &up_threshold_gov_sys.attr,
    &sampling_down_factor_gov_sys.attr,
    &ignore_nice_load_gov_sys.attr,
    &powersave_bias_gov_sys.attr,
    &io_is_busy_gov_sys.attr,
    nullptr,
};

struct attribute_group od_attr_group_gov_sys = {
    .name = "ondemand",
    .is_visible = nullptr,
    .attrs = dbs_attributes_gov_sys,
    .bin_attrs = nullptr,
};

struct attribute *dbs_attributes_gov_pol[] = {
    &sampling_rate_min_gov_pol.attr,
    &sampling_rate_gov_pol.attr,
    &up_threshold_gov_pol.attr,
    &sampling_down_factor_gov_pol.attr,
    &ignore_nice_load_gov_pol.attr,
    &powersave_bias_gov_pol.attr,
    &io_is_busy_gov_pol.attr,
    nullptr,
};

struct attribute_group od_attr_group_gov_pol = {
    .name = "ondemand",
    .is_visible = nullptr,
    .attrs = dbs_attributes_gov_pol,
    .bin_attrs = nullptr,
};

} // namespace

extern "C" {

static int od_init(struct dbs_data *dbs_data)
{
    auto *tuners = (struct od_dbs_tuners *)kzalloc(sizeof(struct od_dbs_tuners), GFP_KERNEL);
    if (!tuners) {
        pr_err("%s: kzalloc failed\n", __func__);
        return -ENOMEM;
    }
    u64 idle_time = get_cpu_idle_time_us(raw_smp_processor_id(), nullptr);
    if (idle_time != (u64)-1ULL) {
        tuners->up_threshold = MICRO_FREQUENCY_UP_THRESHOLD;
        dbs_data->min_sampling_rate = MICRO_FREQUENCY_MIN_SAMPLE_RATE;
    } else {
        tuners->up_threshold = DEF_FREQUENCY_UP_THRESHOLD;
        dbs_data->min_sampling_rate = MIN_SAMPLING_RATE_RATIO * jiffies_to_usecs(10);
    }
    tuners->sampling_down_factor = DEF_SAMPLING_DOWN_FACTOR;
    tuners->ignore_nice_load = 0;
    tuners->powersave_bias = default_powersave_bias;
    tuners->io_is_busy = should_io_be_busy();
    dbs_data->tuners = tuners;
    return 0;
}

} // extern "C"

namespace {

void od_exit(struct dbs_data *dbs_data)
{
    kfree(dbs_data->tuners);
}

int od_cpufreq_governor_dbs(struct cpufreq_policy *policy, unsigned int event)
{
    return cpufreq_governor_dbs(policy, &od_dbs_cdata, event);
}

void od_set_powersave_bias(unsigned int powersave_bias)
{
    default_powersave_bias = powersave_bias;
    cpumask_t done;
    cpumask_clear(&done);
    get_online_cpus();
    // A governor switch stops a policy's sampling and then takes its
    // tunables away (and frees them with their last user): a policy seen
    // sampling here keeps them while this holds the mutex.
    mutex_lock(&dbs_detail::instances_mutex);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpumask_test_cpu((int)cpu, &done))
            continue;
        struct cpufreq_policy *policy = READ_ONCE(per_cpu(od_cpu_dbs_info, cpu).cdbs.cur_policy);
        if (!policy)
            continue;
        cpumask_or(&done, &done, policy->cpus);
        if (policy->governor != &cpufreq_gov_ondemand)
            continue;
        dbs_detail::bias_apply_pause.reached(policy);
        ((struct od_dbs_tuners *)policy_dbs_data(policy)->tuners)->powersave_bias =
            default_powersave_bias;
    }
    mutex_unlock(&dbs_detail::instances_mutex);
    put_online_cpus();
}

} // namespace

extern "C" {

struct cpufreq_governor cpufreq_gov_ondemand = {
    .name = "ondemand",
    .initialized = 0,
    .governor = od_cpufreq_governor_dbs,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = TRANSITION_LATENCY_LIMIT,
    .governor_list = LIST_HEAD_INIT(cpufreq_gov_ondemand.governor_list),
    .owner = nullptr,
};

void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int,
                                                          unsigned int),
                                        unsigned int powersave_bias)
{
    od_ops_inst.powersave_bias_target = f;
    od_set_powersave_bias(powersave_bias);
}

void od_unregister_powersave_bias_handler(void)
{
    od_ops_inst.powersave_bias_target = generic_powersave_bias_target;
    od_set_powersave_bias(0);
}

} // extern "C"

static int __init cpufreq_gov_dbs_init(void)
{
    od_ops_inst.powersave_bias_init_cpu = ondemand_powersave_bias_init_cpu;
    od_ops_inst.powersave_bias_target = generic_powersave_bias_target;
    od_ops_inst.freq_increase = dbs_freq_increase;
    od_dbs_cdata.governor = GOV_ONDEMAND;
    od_dbs_cdata.attr_group_gov_sys = &od_attr_group_gov_sys;
    od_dbs_cdata.attr_group_gov_pol = &od_attr_group_gov_pol;
    od_dbs_cdata.get_cpu_cdbs = get_cpu_cdbs;
    od_dbs_cdata.get_cpu_dbs_info_s = get_cpu_dbs_info_s;
    od_dbs_cdata.gov_dbs_timer = od_dbs_timer;
    od_dbs_cdata.gov_check_cpu = od_check_cpu;
    od_dbs_cdata.gov_ops = &od_ops_inst;
    od_dbs_cdata.init = od_init;
    od_dbs_cdata.exit = od_exit;
    dbs_init_cpus(&od_dbs_cdata);
    return cpufreq_register_governor(&cpufreq_gov_ondemand);
}
fs_initcall(cpufreq_gov_dbs_init);
