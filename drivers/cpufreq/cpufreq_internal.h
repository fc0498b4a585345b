#pragma once
// What the frequency core's files share among themselves.
#include <tovra/cpufreq.h>
#include <tovra/percpu-defs.h>
#include <tovra/spinlock.h>

struct device;

extern rwlock_t cpufreq_driver_lock;
DECLARE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data);
DECLARE_PER_CPU(char[CPUFREQ_NAME_LEN], cpufreq_cpu_governor);

// The driver-removal gate: readers try and never wait.
bool cpufreq_rwsem_tryread();
void cpufreq_rwsem_upread();

extern "C" bool cpufreq_disabled(void);

// Under cpufreq_governor_mutex.
struct cpufreq_governor *__find_governor(const char *str_governor);
// Takes cpufreq_governor_mutex.
struct cpufreq_governor *cpufreq_find_governor(const char *str_governor);
// The governor a CPU had when it went offline, if still registered, and
// its remembering; both under cpufreq_governor_mutex, as unregistering
// clears the names.
struct cpufreq_governor *cpufreq_remembered_governor(unsigned int cpu);
void cpufreq_remember_governor(unsigned int cpu, const char *name);

// The policy's directory and links; the caller holds policy->rwsem for writing.
int cpufreq_add_dev_interface(struct cpufreq_policy *policy, struct device *dev);
int cpufreq_global_kobject_init();
int cpufreq_sysfs_create_boost();
void cpufreq_sysfs_remove_boost();
extern "C" int cpufreq_boost_set_sw(int state);
