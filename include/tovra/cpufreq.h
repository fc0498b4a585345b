#pragma once
// CPU frequency scaling: one policy per group of CPUs sharing a clock, one
// driver (the hardware back end), governors that pick targets for target
// drivers, frequency tables, transition and policy notifier chains.
#include <tovra/types.h>
#include <tovra/cpumask.h>
#include <tovra/kobject.h>
#include <tovra/completion.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/list.h>
#include <tovra/workqueue.h>
#include <tovra/notifier.h>
#include <tovra/sysfs.h>
#include <tovra/pm_qos.h>

#define CPUFREQ_NAME_LEN 16
#define CPUFREQ_ETERNAL  (-1)

// policy->policy for setpolicy drivers.
#define CPUFREQ_POLICY_POWERSAVE   1
#define CPUFREQ_POLICY_PERFORMANCE 2

// Driver flags.
#define CPUFREQ_STICKY                0x01
#define CPUFREQ_CONST_LOOPS           0x02
#define CPUFREQ_PM_NO_WARN            0x04
#define CPUFREQ_HAVE_GOVERNOR_PER_POLICY 0x08
#define CPUFREQ_ASYNC_NOTIFICATION    0x10
#define CPUFREQ_NEED_INITIAL_FREQ_CHECK 0x20

// Governor events.
#define CPUFREQ_GOV_START       1
#define CPUFREQ_GOV_STOP        2
#define CPUFREQ_GOV_LIMITS      3
#define CPUFREQ_GOV_POLICY_INIT 4
#define CPUFREQ_GOV_POLICY_EXIT 5

// Target relations.
#define CPUFREQ_RELATION_L 0    // lowest frequency at or above the target
#define CPUFREQ_RELATION_H 1    // highest frequency at or below it

// Policy chain events.
#define CPUFREQ_ADJUST            0
#define CPUFREQ_INCOMPATIBLE      1
#define CPUFREQ_NOTIFY            2
#define CPUFREQ_START             3
#define CPUFREQ_UPDATE_POLICY_CPU 4
#define CPUFREQ_CREATE_POLICY     5
#define CPUFREQ_REMOVE_POLICY     6

// Transition chain events.
#define CPUFREQ_PRECHANGE  0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_RESUMECHANGE 8

// Chain selectors.
#define CPUFREQ_TRANSITION_NOTIFIER 0
#define CPUFREQ_POLICY_NOTIFIER     1

// Frequency-table markers.
#define CPUFREQ_BOOST_FREQ    0xfffffffdu
#define CPUFREQ_TABLE_END     0xfffffffeu
#define CPUFREQ_ENTRY_INVALID 0xffffffffu

struct clk;
struct module;

struct cpufreq_cpuinfo {
    unsigned int max_freq;              // kHz
    unsigned int min_freq;              // kHz
    unsigned int transition_latency;    // ns; CPUFREQ_ETERNAL if unknown
};

struct cpufreq_governor;

struct cpufreq_real_policy {
    unsigned int min;
    unsigned int max;
    unsigned int policy;
    struct cpufreq_governor *governor;
};

struct cpufreq_policy {
    cpumask_var_t cpus;             // online CPUs sharing this policy
    cpumask_var_t related_cpus;     // every CPU that ever shared it
    unsigned int shared_type;
    unsigned int cpu;               // managing CPU
    unsigned int last_cpu;
    struct clk *clk;
    struct cpufreq_cpuinfo cpuinfo;
    unsigned int min, max, cur;     // kHz
    unsigned int policy;
    struct cpufreq_governor *governor;
    void *governor_data;
    bool governor_enabled;          // under cpufreq_governor_lock
    // Under rwsem: a governor switch is underway and has let rwsem go
    // around the old governor's exit; no other policy change may start.
    bool governor_switching;
    bool update_refused;            // under rwsem: an update to run after the switch
    struct work_struct update;      // handle_update
    struct cpufreq_real_policy user_policy;
    struct list_head policy_list;   // under cpufreq_driver_lock
    struct kobject kobj;
    struct completion kobj_unregister;
    // Written by sysfs writes, targets and updates; read by sysfs reads.
    struct rw_semaphore rwsem;
    // Limits other subsystems ask for, on top of user_policy: applied by
    // every policy change; a change of theirs schedules `update`.
    struct freq_constraints constraints;
    struct notifier_block nb_min;
    struct notifier_block nb_max;
};

struct cpufreq_freqs {
    unsigned int cpu;
    unsigned int old;
    unsigned int new_;              // the design's `new` (a C++ keyword)
    u8 flags;
};

struct freq_attr {
    struct attribute attr;
    ssize_t (*show)(struct cpufreq_policy *policy, char *buf);
    ssize_t (*store)(struct cpufreq_policy *policy, const char *buf, size_t count);
};

struct global_attr {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

struct cpufreq_driver {
    char name[CPUFREQ_NAME_LEN];
    u8 flags;
    int (*init)(struct cpufreq_policy *policy);
    int (*verify)(struct cpufreq_policy *policy);
    int (*setpolicy)(struct cpufreq_policy *policy);
    int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
    int (*target_index)(struct cpufreq_policy *policy, unsigned int index);
    unsigned int (*get)(unsigned int cpu);
    int (*bios_limit)(int cpu, unsigned int *limit);
    int (*exit)(struct cpufreq_policy *policy);
    int (*suspend)(struct cpufreq_policy *policy);
    int (*resume)(struct cpufreq_policy *policy);
    struct freq_attr **attr;
    bool boost_supported;
    bool boost_enabled;
    int (*set_boost)(int state);
};

struct cpufreq_governor {
    char name[CPUFREQ_NAME_LEN];
    int initialized;                // policies using it
    int (*governor)(struct cpufreq_policy *policy, unsigned int event);
    ssize_t (*show_setspeed)(struct cpufreq_policy *policy, char *buf);
    int (*store_setspeed)(struct cpufreq_policy *policy, unsigned int freq);
    unsigned int max_transition_latency;    // ns; 0 = any
    struct list_head governor_list;         // under cpufreq_governor_mutex
    struct module *owner;
};

struct cpufreq_frequency_table {
    unsigned int driver_data;
    unsigned int frequency;         // kHz, or one of the markers above
};

extern "C" {
extern struct cpufreq_driver *cpufreq_driver;
extern struct list_head cpufreq_policy_list;
extern struct list_head cpufreq_governor_list;
extern struct mutex cpufreq_governor_mutex;
extern struct mutex cpufreq_governor_lock;
extern struct srcu_notifier_head cpufreq_transition_notifier_list;
extern struct blocking_notifier_head cpufreq_policy_notifier_list;
extern struct kobject *cpufreq_global_kobject;
extern struct cpufreq_governor cpufreq_gov_performance;
extern struct cpufreq_governor cpufreq_gov_ondemand;

// Core. May sleep unless said otherwise.
int cpufreq_register_driver(struct cpufreq_driver *drv);
int cpufreq_unregister_driver(struct cpufreq_driver *drv);
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(struct cpufreq_policy *policy);
int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu);
unsigned int cpufreq_get(unsigned int cpu);
unsigned int __cpufreq_get(unsigned int cpu);
unsigned int cpufreq_quick_get(unsigned int cpu);
unsigned int cpufreq_quick_get_max(unsigned int cpu);
int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
                          unsigned int relation);
// Caller holds policy->rwsem for writing.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
                            unsigned int relation);
int cpufreq_update_policy(unsigned int cpu);
// Caller holds policy->rwsem for writing.
int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_policy *new_policy);
void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                               unsigned int state);
void cpufreq_notify_post_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
                                    int transition_failed);
int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
                         unsigned int transition_latency);
unsigned int cpufreq_generic_get(unsigned int cpu);
bool have_governor_per_policy(void);
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy);
u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy);
void disable_cpufreq(void);
const char *cpufreq_get_current_driver(void);
int cpufreq_boost_enabled(void);
int cpufreq_boost_supported(void);
int __cpufreq_governor(struct cpufreq_policy *policy, unsigned int event);

// Sysfs, governor registry and boost.
int cpufreq_register_governor(struct cpufreq_governor *gov);
void cpufreq_unregister_governor(struct cpufreq_governor *gov);
int cpufreq_parse_governor(char *str_governor, unsigned int *policy,
                           struct cpufreq_governor **governor);
struct kobject *cpufreq_get_global_kobject(void);
void cpufreq_put_global_kobject(void);
int cpufreq_sysfs_create_file(const struct attribute *attr);
void cpufreq_sysfs_remove_file(const struct attribute *attr);
int cpufreq_boost_trigger_state(int state);

// Frequency tables.
int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy,
                                    struct cpufreq_frequency_table *table);
int cpufreq_table_validate_and_show(struct cpufreq_policy *policy,
                                    struct cpufreq_frequency_table *table);
int cpufreq_frequency_table_verify(struct cpufreq_policy *policy,
                                   struct cpufreq_frequency_table *table);
int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy);
int cpufreq_frequency_table_target(struct cpufreq_policy *policy,
                                   struct cpufreq_frequency_table *table, unsigned int target_freq,
                                   unsigned int relation, unsigned int *index);
int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq);
struct cpufreq_frequency_table *cpufreq_frequency_get_table(unsigned int cpu);
void cpufreq_frequency_table_get_attr(struct cpufreq_frequency_table *table, unsigned int cpu);
void cpufreq_frequency_table_put_attr(unsigned int cpu);
void cpufreq_frequency_table_update_policy_cpu(struct cpufreq_policy *policy);
extern struct freq_attr cpufreq_freq_attr_scaling_available_freqs;
extern struct freq_attr cpufreq_freq_attr_scaling_boost_freqs;
extern struct freq_attr *cpufreq_generic_attr[];

// Ondemand's platform bias hook.
void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int,
                                                          unsigned int),
                                        unsigned int powersave_bias);
void od_unregister_powersave_bias_handler(void);
}

// The policy's frequencies, skipping invalid entries.
#define cpufreq_for_each_valid_entry(pos, table)                                \
    for (pos = (table); pos->frequency != CPUFREQ_TABLE_END; pos++)             \
        if (pos->frequency == CPUFREQ_ENTRY_INVALID) continue; else

// Verify's clamp of a policy's limits to [min, max].
static inline void cpufreq_verify_within_limits(struct cpufreq_policy *policy, unsigned int min,
                                                unsigned int max)
{
    if (policy->min < min)
        policy->min = min;
    if (policy->max < min)
        policy->max = min;
    if (policy->min > max)
        policy->min = max;
    if (policy->max > max)
        policy->max = max;
    if (policy->min > policy->max)
        policy->min = policy->max;
}

static inline void cpufreq_verify_within_cpu_limits(struct cpufreq_policy *policy)
{
    cpufreq_verify_within_limits(policy, policy->cpuinfo.min_freq, policy->cpuinfo.max_freq);
}
