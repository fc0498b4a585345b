#pragma once
// Demand-based switching: the sampling machinery that load-driven governors
// share, with per-CPU sampling state and tunables kept once for the whole
// system or once per policy.
#include <tovra/cpufreq.h>
#include <tovra/ktime.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>
#include <tovra/workqueue.h>
#include <tovra/sysfs.h>

#define GOV_ONDEMAND 0

struct cpu_dbs_common_info {
    int cpu;
    u64 prev_cpu_idle;
    u64 prev_cpu_wall;
    u64 prev_cpu_nice;
    struct cpufreq_policy *cur_policy;  // null while the governor is stopped
    struct delayed_work work;           // deferrable, on the system work queue
    // Serialises this CPU's sampling with limit and rate changes.
    struct mutex timer_mutex;
    ktime_t time_stamp;                 // last load evaluation of the policy
};

struct od_cpu_dbs_info_s {
    struct cpu_dbs_common_info cdbs;
    struct cpufreq_frequency_table *freq_table;
    unsigned int freq_lo;
    unsigned int freq_lo_jiffies;
    unsigned int freq_hi_jiffies;
    unsigned int rate_mult;
    unsigned int sample_type : 1;
};

#define OD_NORMAL_SAMPLE 0
#define OD_SUB_SAMPLE    1

struct od_dbs_tuners {
    unsigned int ignore_nice_load;
    unsigned int sampling_rate;         // us
    unsigned int sampling_down_factor;
    unsigned int up_threshold;          // percent
    unsigned int powersave_bias;        // per mille
    unsigned int io_is_busy;
};

struct common_dbs_data;

struct dbs_data {
    struct common_dbs_data *cdata;
    unsigned int min_sampling_rate;     // us
    int usage_count;                    // policies sharing this instance
    void *tuners;
    // Serialises start, stop and limits.
    struct mutex mutex;
};

struct od_ops {
    void (*powersave_bias_init_cpu)(int cpu);
    unsigned int (*powersave_bias_target)(struct cpufreq_policy *policy, unsigned int freq_next,
                                          unsigned int relation);
    void (*freq_increase)(struct cpufreq_policy *p, unsigned int freq);
};

struct common_dbs_data {
    int governor;
    struct attribute_group *attr_group_gov_sys;
    struct attribute_group *attr_group_gov_pol;
    struct dbs_data *gdbs_data;         // the shared instance
    struct cpu_dbs_common_info *(*get_cpu_cdbs)(int cpu);
    void *(*get_cpu_dbs_info_s)(int cpu);
    void (*gov_dbs_timer)(struct work_struct *work);
    void (*gov_check_cpu)(int cpu, unsigned int load);
    int (*init)(struct dbs_data *dbs_data);
    void (*exit)(struct dbs_data *dbs_data);
    void *gov_ops;
};

// The instance whose tunables a policy's sampling uses.
static inline struct dbs_data *policy_dbs_data(struct cpufreq_policy *policy)
{
    return (struct dbs_data *)policy->governor_data;
}

extern "C" {
int cpufreq_governor_dbs(struct cpufreq_policy *policy, struct common_dbs_data *cdata,
                         unsigned int event);
void dbs_check_cpu(struct dbs_data *dbs_data, int cpu);
// Whether a sample is due; only policies of several CPUs skip early ones.
bool need_load_eval(struct cpu_dbs_common_info *cdbs, unsigned int sampling_rate);
// Under cpufreq_governor_lock, and only while the governor is enabled.
void gov_queue_work(struct dbs_data *dbs_data, struct cpufreq_policy *policy, unsigned int delay,
                    bool all_cpus);
}
namespace dbs_detail {
// Held while an instance is attached to a policy or taken from it (policy
// init and exit): code reaching a policy's tunables from outside its
// governor events holds it, so that they stay while it writes them.
extern struct mutex instances_mutex;
// Tests only: reached by a bias change with a policy found running
// "ondemand", before its tunables are written.
extern pause_point_of<struct cpufreq_policy *> bias_apply_pause;
// Tests only: reached by a rate change holding a CPU's timer mutex.
extern pause_point_of<unsigned int> rate_locked_pause;
}

// Each CPU's timer mutex and sampling work, once for the governor's life.
void dbs_init_cpus(struct common_dbs_data *cdata);
// Ticks of sampling_rate x rate_mult microseconds.
unsigned int sampling_ticks(unsigned int sampling_rate, unsigned int rate_mult);
// Ticks until the next sample; CPUs of the system sample on the same tick.
unsigned int delay_for_sampling_rate(unsigned int sampling_rate, unsigned int rate_mult = 1);
