// The power/ directory of every registered device: asynchronous suspend,
// runtime-PM control and statistics, the wake-up switch and statistics, and
// the user-space QoS requests, as five groups merged into one directory.
#include <tovra/device.h>
#include <tovra/pm_runtime.h>
#include <tovra/pm_wakeup.h>
#include <tovra/pm_qos.h>
#include <tovra/sysfs.h>
#include <tovra/kernfs.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/time.h>
#include <tovra/errno.h>
#include "power.h"

extern "C" {
const char power_group_name[] = "power";
}

namespace {

const char ctrl_auto[] = "auto";
const char ctrl_on[] = "on";
const char enabled[] = "enabled";
const char disabled[] = "disabled";

// The text up to its first newline equals `word` exactly.
bool keyword_is(const char *buf, size_t n, const char *word)
{
    const char *cp = (const char *)memchr(buf, '\n', n);
    size_t len = cp ? (size_t)(cp - buf) : n;
    return len == strlen(word) && !strncmp(buf, word, len);
}

ssize_t control_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", dev->power.runtime_auto ? ctrl_auto : ctrl_on);
}

ssize_t control_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    bool allow;
    if (keyword_is(buf, n, ctrl_auto))
        allow = true;
    else if (keyword_is(buf, n, ctrl_on))
        allow = false;
    else
        return -EINVAL;
    device_lock(dev);
    if (allow)
        pm_runtime_allow(dev);
    else
        pm_runtime_forbid(dev);
    device_unlock(dev);
    return (ssize_t)n;
}

ssize_t rtpm_time(struct device *dev, char *buf, bool active)
{
    unsigned long j;
    {
        spin_guard g(&dev->power.lock);
        update_pm_runtime_accounting(dev);
        j = active ? dev->power.active_jiffies : dev->power.suspended_jiffies;
    }
    return sprintf(buf, "%i\n", (int)jiffies_to_msecs(j));
}

ssize_t runtime_active_time_show(struct device *dev, struct device_attribute *, char *buf)
{
    return rtpm_time(dev, buf, true);
}

ssize_t runtime_suspended_time_show(struct device *dev, struct device_attribute *, char *buf)
{
    return rtpm_time(dev, buf, false);
}

ssize_t runtime_status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", rpm_status_name(dev));
}

ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
    if (!dev->power.use_autosuspend)
        return -EIO;
    return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *,
                                   const char *buf, size_t n)
{
    if (!dev->power.use_autosuspend)
        return -EIO;
    long delay;
    // A value that does not fit the int delay is a malformed one.
    if (kstrtol(buf, 10, &delay) || delay != (int)delay)
        return -EINVAL;
    device_lock(dev);
    pm_runtime_set_autosuspend_delay(dev, (int)delay);
    device_unlock(dev);
    return (ssize_t)n;
}

ssize_t runtime_usage_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", atomic_read(&dev->power.usage_count));
}

ssize_t runtime_active_kids_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n",
                   dev->power.ignore_children ? 0 : atomic_read(&dev->power.child_count));
}

ssize_t runtime_enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    bool dis = dev->power.disable_depth, forbidden = !dev->power.runtime_auto;
    if (dis && forbidden)
        return sprintf(buf, "disabled & forbidden\n");
    if (dis)
        return sprintf(buf, "disabled\n");
    if (forbidden)
        return sprintf(buf, "forbidden\n");
    return sprintf(buf, "enabled\n");
}

ssize_t async_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", dev->power.async_suspend ? enabled : disabled);
}

ssize_t async_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    bool on;
    if (keyword_is(buf, n, enabled))
        on = true;
    else if (keyword_is(buf, n, disabled))
        on = false;
    else
        return -EINVAL;
    if (!dev->power.is_prepared)
        dev->power.async_suspend = on;
    return (ssize_t)n;
}

ssize_t wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
    if (!device_can_wakeup(dev))
        return sprintf(buf, "\n");
    return sprintf(buf, "%s\n", device_may_wakeup(dev) ? enabled : disabled);
}

ssize_t wakeup_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
    if (!device_can_wakeup(dev))
        return -EINVAL;
    if (keyword_is(buf, n, enabled))
        (void)device_set_wakeup_enable(dev, true);
    else if (keyword_is(buf, n, disabled))
        (void)device_set_wakeup_enable(dev, false);
    else
        return -EINVAL;
    return (ssize_t)n;
}

// One line of a wake-up source's statistics, "\n" without a source. The
// source's own lock too: its relax and its timer change the times under
// that lock alone, and a 64-bit time read meanwhile could be torn.
template <typename F>
ssize_t wakeup_stat(struct device *dev, char *buf, F show)
{
    spin_guard g(&dev->power.lock);
    struct wakeup_source *ws = dev->power.wakeup;
    if (!ws)
        return sprintf(buf, "\n");
    spin_guard s(&ws->lock);
    return show(ws, buf);
}

#define WAKEUP_COUNT_ATTR(file, field)                                                   \
    ssize_t file##_show(struct device *dev, struct device_attribute *, char *buf)        \
    {                                                                                    \
        return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) {             \
            return (ssize_t)sprintf(b, "%lu\n", ws->field);                              \
        });                                                                              \
    }
#define WAKEUP_TIME_ATTR(file, field)                                                    \
    ssize_t file##_show(struct device *dev, struct device_attribute *, char *buf)        \
    {                                                                                    \
        return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) {             \
            struct timeval tv = ktime_to_timeval(ws->field);                             \
            return (ssize_t)sprintf(b, "%lld\n",                                         \
                                    (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000);    \
        });                                                                              \
    }

WAKEUP_COUNT_ATTR(wakeup_count, event_count)
WAKEUP_COUNT_ATTR(wakeup_active_count, active_count)
WAKEUP_COUNT_ATTR(wakeup_abort_count, wakeup_count)
WAKEUP_COUNT_ATTR(wakeup_expire_count, expire_count)
WAKEUP_TIME_ATTR(wakeup_total_time_ms, total_time)
WAKEUP_TIME_ATTR(wakeup_max_time_ms, max_time)
WAKEUP_TIME_ATTR(wakeup_last_time_ms, last_time)

ssize_t wakeup_active_show(struct device *dev, struct device_attribute *, char *buf)
{
    return wakeup_stat(dev, buf, [](struct wakeup_source *ws, char *b) {
        return (ssize_t)sprintf(b, "%u\n", ws->active ? 1u : 0u);
    });
}

ssize_t pm_qos_resume_latency_us_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev->power.qos->latency_req->data.pnode.prio);
}

ssize_t pm_qos_resume_latency_us_store(struct device *dev, struct device_attribute *,
                                       const char *buf, size_t n)
{
    s32 value;
    if (kstrtoint(buf, 0, &value) || value < 0)
        return -EINVAL;
    // The file goes before its request does, so the request outlives the call.
    int ret;
    ret = dev_pm_qos_update_request(dev->power.qos->latency_req, value);
    return ret < 0 ? ret : (ssize_t)n;
}

ssize_t qos_flag_show(struct device *dev, char *buf, s32 bit)
{
    return sprintf(buf, "%d\n", !!(dev->power.qos->flags_req->data.flr.flags & bit));
}

ssize_t qos_flag_store(struct device *dev, const char *buf, size_t n, s32 bit)
{
    int value;
    if (kstrtoint(buf, 0, &value) || (value != 0 && value != 1))
        return -EINVAL;
    int ret = dev_pm_qos_update_flags(dev, bit, value != 0);
    return ret < 0 ? ret : (ssize_t)n;
}

ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *,
                                  const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_NO_POWER_OFF);
}
ssize_t pm_qos_remote_wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
    return qos_flag_show(dev, buf, PM_QOS_FLAG_REMOTE_WAKEUP);
}
ssize_t pm_qos_remote_wakeup_store(struct device *dev, struct device_attribute *,
                                   const char *buf, size_t n)
{
    return qos_flag_store(dev, buf, n, PM_QOS_FLAG_REMOTE_WAKEUP);
}

DEVICE_ATTR_RW(control);
DEVICE_ATTR_RO(runtime_active_time);
DEVICE_ATTR_RO(runtime_suspended_time);
DEVICE_ATTR_RO(runtime_status);
DEVICE_ATTR_RW(autosuspend_delay_ms);
DEVICE_ATTR_RO(runtime_usage);
DEVICE_ATTR_RO(runtime_active_kids);
DEVICE_ATTR_RO(runtime_enabled);
DEVICE_ATTR_RW(async);
DEVICE_ATTR_RW(wakeup);
DEVICE_ATTR_RO(wakeup_count);
DEVICE_ATTR_RO(wakeup_active_count);
DEVICE_ATTR_RO(wakeup_abort_count);
DEVICE_ATTR_RO(wakeup_expire_count);
DEVICE_ATTR_RO(wakeup_active);
DEVICE_ATTR_RO(wakeup_total_time_ms);
DEVICE_ATTR_RO(wakeup_max_time_ms);
DEVICE_ATTR_RO(wakeup_last_time_ms);
DEVICE_ATTR_RW(pm_qos_resume_latency_us);
DEVICE_ATTR_RW(pm_qos_no_power_off);
DEVICE_ATTR_RW(pm_qos_remote_wakeup);

struct attribute *power_attrs[] = {
    &dev_attr_async.attr, &dev_attr_runtime_status.attr, &dev_attr_runtime_usage.attr,
    &dev_attr_runtime_active_kids.attr, &dev_attr_runtime_enabled.attr, nullptr,
};
struct attribute *runtime_attrs[] = {
    &dev_attr_control.attr, &dev_attr_runtime_suspended_time.attr,
    &dev_attr_runtime_active_time.attr, &dev_attr_autosuspend_delay_ms.attr, nullptr,
};
struct attribute *wakeup_attrs[] = {
    &dev_attr_wakeup.attr, &dev_attr_wakeup_count.attr, &dev_attr_wakeup_active_count.attr,
    &dev_attr_wakeup_abort_count.attr, &dev_attr_wakeup_expire_count.attr,
    &dev_attr_wakeup_active.attr, &dev_attr_wakeup_total_time_ms.attr,
    &dev_attr_wakeup_max_time_ms.attr, &dev_attr_wakeup_last_time_ms.attr, nullptr,
};
struct attribute *pm_qos_latency_attrs[] = { &dev_attr_pm_qos_resume_latency_us.attr, nullptr };
struct attribute *pm_qos_flags_attrs[] = {
    &dev_attr_pm_qos_no_power_off.attr, &dev_attr_pm_qos_remote_wakeup.attr, nullptr,
};

} // namespace

extern "C" {

extern const struct attribute_group pm_attr_group = {
    .name = power_group_name, .attrs = power_attrs,
};
extern const struct attribute_group pm_runtime_attr_group = {
    .name = power_group_name, .attrs = runtime_attrs,
};
extern const struct attribute_group pm_wakeup_attr_group = {
    .name = power_group_name, .attrs = wakeup_attrs,
};
extern const struct attribute_group pm_qos_latency_attr_group = {
    .name = power_group_name, .attrs = pm_qos_latency_attrs,
};
extern const struct attribute_group pm_qos_flags_attr_group = {
    .name = power_group_name, .attrs = pm_qos_flags_attrs,
};

// A device's power files come with the first look into its power
// directory: start-up makes one for every device, and few are read. The
// runtime and wakeup files are those the device had when it was added;
// later changes add and take them in the directory filled first.
static void dpm_power_fill(struct kernfs_node *kn)
{
    struct device *dev = kobj_to_dev((struct kobject *)kn->priv);
    int rc = sysfs_fill_group(kn, &pm_attr_group);
    if (!rc && dev->power.files_runtime)
        rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
    if (!rc && dev->power.files_wakeup)
        rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
    // -ENOENT: the device went meanwhile.
    if (rc && rc != -ENOENT)
        pr_err("PM: unable to make the power files of %s: %d\n", dev_name(dev), rc);
}

int dpm_sysfs_add(struct device *dev)
{
    dev->power.files_runtime = pm_runtime_callbacks_present(dev);
    dev->power.files_wakeup = device_can_wakeup(dev);
    return sysfs_create_group_deferred(&dev->kobj, &pm_attr_group, dpm_power_fill);
}

int wakeup_sysfs_add(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
}

void wakeup_sysfs_remove(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
}

int pm_qos_sysfs_add_latency(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_qos_latency_attr_group);
}

void pm_qos_sysfs_remove_latency(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_attr_group);
}

int pm_qos_sysfs_add_flags(struct device *dev)
{
    return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

void pm_qos_sysfs_remove_flags(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

void rpm_sysfs_remove(struct device *dev)
{
    sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
}

void dpm_sysfs_remove(struct device *dev)
{
    dev_pm_qos_constraints_destroy(dev);
    // A parent removed before its children took their directories along.
    struct kernfs_node *kn = dev->kobj.sd ? kernfs_find_and_get(dev->kobj.sd, power_group_name)
                                          : nullptr;
    if (!kn)
        return;
    kernfs_put(kn);
    rpm_sysfs_remove(dev);
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

}
