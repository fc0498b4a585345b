// The frequency core's files: each policy's cpuN/cpufreq directory, the
// global /sys/devices/system/cpu/cpufreq directory, the governor registry
// and the boost switch.
#define pr_fmt(fmt) "cpufreq: " fmt
#include <tovra/cpufreq.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/kmod.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "cpufreq_internal.h"

extern "C" {
LIST_HEAD(cpufreq_governor_list);
DEFINE_MUTEX(cpufreq_governor_mutex);
struct kobject *cpufreq_global_kobject;
}

namespace {

// The global directory exists in sysfs only while it has users.
struct kobject global_kobj;
int global_kobj_usage;      // under cpufreq_governor_mutex's sibling below
DEFINE_MUTEX(global_kobj_mutex);
// Serialises boost changes, driver call included.
DEFINE_MUTEX(boost_mutex);

// A name of the longest length (CPUFREQ_NAME_LEN - 1 characters) keeps its
// newline or blank: readers split there.
constexpr size_t kNameEntry = CPUFREQ_NAME_LEN + 1;

ssize_t show_cpus(const struct cpumask *mask, char *buf)
{
    ssize_t i = 0;
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        if (i)
            i += scnprintf(&buf[i], (PAGE_SIZE - i - 2), " ");
        i += scnprintf(&buf[i], (PAGE_SIZE - i - 2), "%u", cpu);
        if (i >= (ssize_t)(PAGE_SIZE - 5))
            break;
    }
    i += sprintf(&buf[i], "\n");
    return i;
}

// ---- per-policy files ----

#define show_one(file_name, object)                                                  \
    ssize_t show_##file_name(struct cpufreq_policy *policy, char *buf)               \
    {                                                                                \
        return sprintf(buf, "%u\n", policy->object);                                 \
    }

show_one(cpuinfo_min_freq, cpuinfo.min_freq)
show_one(cpuinfo_max_freq, cpuinfo.max_freq)
show_one(cpuinfo_transition_latency, cpuinfo.transition_latency)
show_one(scaling_min_freq, min)
show_one(scaling_max_freq, max)
show_one(scaling_cur_freq, cur)

// One parse for both limits: a snapshot, the field, then the policy.
ssize_t store_limit(struct cpufreq_policy *policy, const char *buf, size_t count, bool is_min)
{
    struct cpufreq_policy new_policy;
    if (cpufreq_get_policy(&new_policy, policy->cpu))
        return -EINVAL;
    unsigned int v;
    if (sscanf(buf, "%u", &v) != 1)
        return -EINVAL;
    (is_min ? new_policy.min : new_policy.max) = v;
    int ret = cpufreq_set_policy(policy, &new_policy);
    // What the user asked for (within the hardware's range) is what comes
    // back once frequency QoS lets go; the result only after a failure.
    unsigned int asked = clamp(v, policy->cpuinfo.min_freq, policy->cpuinfo.max_freq);
    if (is_min)
        policy->user_policy.min = ret ? policy->min : asked;
    else
        policy->user_policy.max = ret ? policy->max : asked;
    return ret ? ret : (ssize_t)count;
}

ssize_t store_scaling_min_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
    return store_limit(policy, buf, count, true);
}

ssize_t store_scaling_max_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
    return store_limit(policy, buf, count, false);
}

ssize_t show_cpuinfo_cur_freq(struct cpufreq_policy *policy, char *buf)
{
    unsigned int cur_freq = __cpufreq_get(policy->cpu);
    if (!cur_freq)
        return sprintf(buf, "<unknown>");
    return sprintf(buf, "%u\n", cur_freq);
}

ssize_t show_scaling_governor(struct cpufreq_policy *policy, char *buf)
{
    if (policy->policy == CPUFREQ_POLICY_POWERSAVE)
        return sprintf(buf, "powersave\n");
    if (policy->policy == CPUFREQ_POLICY_PERFORMANCE)
        return sprintf(buf, "performance\n");
    if (policy->governor)
        return scnprintf(buf, kNameEntry, "%s\n", policy->governor->name);
    return -EINVAL;
}

ssize_t store_scaling_governor(struct cpufreq_policy *policy, const char *buf, size_t count)
{
    struct cpufreq_policy new_policy;
    int ret = cpufreq_get_policy(&new_policy, policy->cpu);
    if (ret)
        return ret;
    char str_governor[16];
    if (sscanf(buf, "%15s", str_governor) != 1)
        return -EINVAL;
    if (cpufreq_parse_governor(str_governor, &new_policy.policy, &new_policy.governor))
        return -EINVAL;
    ret = cpufreq_set_policy(policy, &new_policy);
    policy->user_policy.policy = policy->policy;
    policy->user_policy.governor = policy->governor;
    return ret ? ret : (ssize_t)count;
}

ssize_t show_scaling_driver(struct cpufreq_policy *, char *buf)
{
    return scnprintf(buf, kNameEntry, "%s\n", cpufreq_driver->name);
}

ssize_t show_scaling_available_governors(struct cpufreq_policy *, char *buf)
{
    ssize_t i = 0;
    if (!cpufreq_driver->target_index && !cpufreq_driver->target) {
        i += sprintf(buf, "performance powersave");
    } else {
        mutex_guard g(&cpufreq_governor_mutex);
        struct cpufreq_governor *t;
        list_for_each_entry(t, &cpufreq_governor_list, governor_list) {
            if (i >= (ssize_t)(PAGE_SIZE - (CPUFREQ_NAME_LEN + 2)))
                break;
            i += scnprintf(&buf[i], kNameEntry, "%s ", t->name);
        }
    }
    i += sprintf(&buf[i], "\n");
    return i;
}

ssize_t show_related_cpus(struct cpufreq_policy *policy, char *buf)
{
    return show_cpus(policy->related_cpus, buf);
}

ssize_t show_affected_cpus(struct cpufreq_policy *policy, char *buf)
{
    return show_cpus(policy->cpus, buf);
}

ssize_t store_scaling_setspeed(struct cpufreq_policy *policy, const char *buf, size_t count)
{
    if (!policy->governor || !policy->governor->store_setspeed)
        return -EINVAL;
    unsigned int freq = 0;
    if (sscanf(buf, "%u", &freq) != 1)
        return -EINVAL;
    policy->governor->store_setspeed(policy, freq);
    return (ssize_t)count;
}

ssize_t show_scaling_setspeed(struct cpufreq_policy *policy, char *buf)
{
    if (!policy->governor || !policy->governor->show_setspeed)
        return sprintf(buf, "<unsupported>\n");
    return policy->governor->show_setspeed(policy, buf);
}

ssize_t show_bios_limit(struct cpufreq_policy *policy, char *buf)
{
    unsigned int limit;
    if (cpufreq_driver->bios_limit && !cpufreq_driver->bios_limit(policy->cpu, &limit))
        return sprintf(buf, "%u\n", limit);
    return sprintf(buf, "%u\n", policy->cpuinfo.max_freq);
}

#define FA_RO(name, mode) struct freq_attr name = { { #name, mode }, show_##name, nullptr }
#define FA_RW(name) struct freq_attr name = { { #name, 0644 }, show_##name, store_##name }

} // namespace

extern "C" {

FA_RO(cpuinfo_min_freq, 0444);
FA_RO(cpuinfo_max_freq, 0444);
FA_RO(cpuinfo_transition_latency, 0444);
FA_RO(cpuinfo_cur_freq, 0400);
FA_RO(scaling_cur_freq, 0444);
FA_RO(bios_limit, 0444);
FA_RO(affected_cpus, 0444);
FA_RO(related_cpus, 0444);
FA_RO(scaling_driver, 0444);
FA_RO(scaling_available_governors, 0444);
FA_RW(scaling_min_freq);
FA_RW(scaling_max_freq);
FA_RW(scaling_governor);
FA_RW(scaling_setspeed);

} // extern "C"

namespace {

struct attribute *default_attrs[] = {
    &cpuinfo_min_freq.attr,
    &cpuinfo_max_freq.attr,
    &cpuinfo_transition_latency.attr,
    &scaling_min_freq.attr,
    &scaling_max_freq.attr,
    &affected_cpus.attr,
    &related_cpus.attr,
    &scaling_governor.attr,
    &scaling_driver.attr,
    &scaling_available_governors.attr,
    &scaling_setspeed.attr,
    nullptr,
};

#define to_policy(k) container_of(k, struct cpufreq_policy, kobj)
#define to_attr(a) container_of(a, struct freq_attr, attr)

ssize_t policy_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct cpufreq_policy *policy = to_policy(kobj);
    struct freq_attr *fattr = to_attr(attr);
    if (!cpufreq_rwsem_tryread())
        return -EINVAL;
    down_read(&policy->rwsem);
    ssize_t ret = fattr->show ? fattr->show(policy, buf) : -EIO;
    up_read(&policy->rwsem);
    cpufreq_rwsem_upread();
    return ret;
}

ssize_t policy_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct cpufreq_policy *policy = to_policy(kobj);
    struct freq_attr *fattr = to_attr(attr);
    ssize_t ret = -EINVAL;
    get_online_cpus();
    if (cpu_online(policy->cpu) && cpufreq_rwsem_tryread()) {
        down_write(&policy->rwsem);
        ret = fattr->store ? fattr->store(policy, buf, count) : -EIO;
        up_write(&policy->rwsem);
        cpufreq_rwsem_upread();
    }
    put_online_cpus();
    return ret;
}

void cpufreq_sysfs_release(struct kobject *kobj)
{
    struct cpufreq_policy *policy = to_policy(kobj);
    pr_debug("last reference is dropped\n");
    complete(&policy->kobj_unregister);
}

const struct sysfs_ops sysfs_ops = {
    .show = policy_attr_show,
    .store = policy_attr_store,
};

struct kobj_type ktype_cpufreq = {
    .release = cpufreq_sysfs_release,
    .sysfs_ops = &sysfs_ops,
    .default_attrs = default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// ---- the global directory ----

ssize_t global_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *g = container_of(attr, struct global_attr, attr);
    return g->show ? g->show(kobj, attr, buf) : -EIO;
}

ssize_t global_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *g = container_of(attr, struct global_attr, attr);
    return g->store ? g->store(kobj, attr, buf, count) : -EIO;
}

const struct sysfs_ops global_sysfs_ops = {
    .show = global_show,
    .store = global_store,
};

void global_release(struct kobject *) {}

struct kobj_type ktype_global = {
    .release = global_release,
    .sysfs_ops = &global_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// ---- boost ----

ssize_t show_boost(struct kobject *, struct attribute *, char *buf)
{
    return sprintf(buf, "%d\n", cpufreq_driver->boost_enabled);
}

ssize_t store_boost(struct kobject *, struct attribute *, const char *buf, size_t count)
{
    int enable;
    if (sscanf(buf, "%d", &enable) != 1 || enable < 0 || enable > 1)
        return -EINVAL;
    if (cpufreq_boost_trigger_state(enable)) {
        pr_err("%s: Cannot %s BOOST!\n", __func__, enable ? "enable" : "disable");
        return -EINVAL;
    }
    pr_debug("%s: cpufreq BOOST %s\n", __func__, enable ? "enabled" : "disabled");
    return (ssize_t)count;
}

} // namespace

extern "C" {
struct global_attr boost = { { "boost", 0644 }, show_boost, store_boost };
}

int cpufreq_global_kobject_init()
{
    kobject_init(&global_kobj, &ktype_global);
    cpufreq_global_kobject = &global_kobj;
    return 0;
}

int cpufreq_add_dev_interface(struct cpufreq_policy *policy, struct device *dev)
{
    int ret = kobject_init_and_add(&policy->kobj, &ktype_cpufreq, &dev->kobj, "cpufreq");
    if (ret)
        goto err_put;

    if (struct freq_attr **drv_attr = cpufreq_driver->attr) {
        for (; *drv_attr; drv_attr++) {
            ret = sysfs_create_file(&policy->kobj, &(*drv_attr)->attr);
            if (ret)
                goto err_put;
        }
    }
    if (cpufreq_driver->get) {
        ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr);
        if (ret)
            goto err_put;
    }
    if (cpufreq_driver->target_index || cpufreq_driver->target) {
        ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr);
        if (ret)
            goto err_put;
    }
    if (cpufreq_driver->bios_limit) {
        ret = sysfs_create_file(&policy->kobj, &bios_limit.attr);
        if (ret)
            goto err_put;
    }
    {
        unsigned int j;
        for_each_cpu(j, policy->cpus) {
            if (j == policy->cpu)
                continue;
            pr_debug("Adding link for CPU: %u\n", j);
            ret = sysfs_create_link(&get_cpu_device(j)->kobj, &policy->kobj, "cpufreq");
            if (ret) {
                unsigned int k;
                for_each_cpu(k, policy->cpus) {
                    if (k == j)
                        break;
                    if (k != policy->cpu)
                        sysfs_remove_link(&get_cpu_device(k)->kobj, "cpufreq");
                }
                goto err_put;
            }
        }
    }
    return 0;

err_put:
    kobject_put(&policy->kobj);
    wait_for_completion(&policy->kobj_unregister);
    return ret;
}

struct kobject *cpufreq_get_global_kobject(void)
{
    mutex_guard g(&global_kobj_mutex);
    if (!global_kobj_usage++) {
        if (kobject_add(&global_kobj, &cpu_subsys.dev_root->kobj, "%s", "cpufreq")) {
            global_kobj_usage--;
            return nullptr;
        }
    }
    return &global_kobj;
}

void cpufreq_put_global_kobject(void)
{
    mutex_guard g(&global_kobj_mutex);
    if (!--global_kobj_usage)
        kobject_del(&global_kobj);
}

int cpufreq_sysfs_create_file(const struct attribute *attr)
{
    if (!cpufreq_get_global_kobject())
        return -ENOMEM;
    int ret = sysfs_create_file(cpufreq_global_kobject, attr);
    if (ret)
        cpufreq_put_global_kobject();
    return ret;
}

void cpufreq_sysfs_remove_file(const struct attribute *attr)
{
    sysfs_remove_file(cpufreq_global_kobject, attr);
    cpufreq_put_global_kobject();
}

int cpufreq_sysfs_create_boost()
{
    return cpufreq_sysfs_create_file(&boost.attr);
}

void cpufreq_sysfs_remove_boost()
{
    cpufreq_sysfs_remove_file(&boost.attr);
}

// ---- governors ----

struct cpufreq_governor *__find_governor(const char *str_governor)
{
    struct cpufreq_governor *t;
    list_for_each_entry(t, &cpufreq_governor_list, governor_list)
        if (!strncasecmp(str_governor, t->name, CPUFREQ_NAME_LEN))
            return t;
    return nullptr;
}

struct cpufreq_governor *cpufreq_find_governor(const char *str_governor)
{
    mutex_guard g(&cpufreq_governor_mutex);
    return __find_governor(str_governor);
}

struct cpufreq_governor *cpufreq_remembered_governor(unsigned int cpu)
{
    mutex_guard g(&cpufreq_governor_mutex);
    const char *name = per_cpu(cpufreq_cpu_governor, cpu);
    return name[0] ? __find_governor(name) : nullptr;
}

void cpufreq_remember_governor(unsigned int cpu, const char *name)
{
    mutex_guard g(&cpufreq_governor_mutex);
    strlcpy(per_cpu(cpufreq_cpu_governor, cpu), name, CPUFREQ_NAME_LEN);
}

extern "C" {

int cpufreq_parse_governor(char *str_governor, unsigned int *policy,
                           struct cpufreq_governor **governor)
{
    if (!cpufreq_driver)
        return -EINVAL;
    if (cpufreq_driver->setpolicy) {
        if (!strncasecmp(str_governor, "performance", CPUFREQ_NAME_LEN)) {
            *policy = CPUFREQ_POLICY_PERFORMANCE;
            return 0;
        }
        if (!strncasecmp(str_governor, "powersave", CPUFREQ_NAME_LEN)) {
            *policy = CPUFREQ_POLICY_POWERSAVE;
            return 0;
        }
        return -EINVAL;
    }
    mutex_lock(&cpufreq_governor_mutex);
    struct cpufreq_governor *t = __find_governor(str_governor);
    if (!t) {
        mutex_unlock(&cpufreq_governor_mutex);
        int ret = request_module("cpufreq_%s", str_governor);
        mutex_lock(&cpufreq_governor_mutex);
        if (ret == 0)
            t = __find_governor(str_governor);
    }
    mutex_unlock(&cpufreq_governor_mutex);
    if (!t)
        return -EINVAL;
    if (governor)
        *governor = t;
    return 0;
}

int cpufreq_register_governor(struct cpufreq_governor *governor)
{
    if (!governor)
        return -EINVAL;
    if (cpufreq_disabled())
        return -ENODEV;
    mutex_guard g(&cpufreq_governor_mutex);
    // A refused governor may be the registered one, in use.
    if (__find_governor(governor->name))
        return -EBUSY;
    governor->initialized = 0;
    list_add(&governor->governor_list, &cpufreq_governor_list);
    return 0;
}

void cpufreq_unregister_governor(struct cpufreq_governor *governor)
{
    if (!governor || cpufreq_disabled())
        return;
    // Under the registry's mutex, as a CPU coming online reads its
    // remembered name: it must not restore a governor going away.
    mutex_guard g(&cpufreq_governor_mutex);
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        if (cpu_online(cpu))
            continue;
        char *name = per_cpu(cpufreq_cpu_governor, cpu);
        if (!strcmp(name, governor->name))
            name[0] = '\0';
    }
    list_del(&governor->governor_list);
}

int cpufreq_boost_enabled(void)
{
    return cpufreq_driver && cpufreq_driver->boost_enabled;
}

int cpufreq_boost_supported(void)
{
    return cpufreq_driver && cpufreq_driver->boost_supported;
}

int cpufreq_boost_trigger_state(int state)
{
    // One change at a time: a second writer must not take a flag set for a
    // change still in flight (and given back if it fails) as done.
    mutex_guard g(&boost_mutex);
    if (cpufreq_driver->boost_enabled == (bool)state)
        return 0;
    write_lock(&cpufreq_driver_lock);
    cpufreq_driver->boost_enabled = state;
    write_unlock(&cpufreq_driver_lock);
    int ret = cpufreq_driver->set_boost(state);
    if (ret) {
        write_lock(&cpufreq_driver_lock);
        cpufreq_driver->boost_enabled = !state;
        write_unlock(&cpufreq_driver_lock);
        pr_err("%s: Cannot %s BOOST\n", __func__, state ? "enable" : "disable");
    }
    return ret;
}

int cpufreq_boost_set_sw(int)
{
    int ret = -EINVAL;
    struct cpufreq_policy *policy;
    // The policy list changes only with CPUs coming and going.
    get_online_cpus();
    list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
        struct cpufreq_frequency_table *freq_table = cpufreq_frequency_get_table(policy->cpu);
        if (!freq_table)
            continue;
        down_write(&policy->rwsem);
        ret = cpufreq_frequency_table_cpuinfo(policy, freq_table);
        if (ret) {
            up_write(&policy->rwsem);
            pr_err("%s: Policy frequency update failed\n", __func__);
            break;
        }
        policy->user_policy.max = policy->max;
        (void)__cpufreq_governor(policy, CPUFREQ_GOV_LIMITS);
        up_write(&policy->rwsem);
    }
    put_online_cpus();
    return ret;
}

} // extern "C"
