// The common ground of system sleep: the system-sleep lock, the PM notifier
// chain, the /sys/power directory with its control
// files, and the suspend statistics in debugfs.
#include <tovra/suspend.h>
#include <tovra/pm.h>
#include <tovra/pm_wakeup.h>
#include <tovra/freezer.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/workqueue.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/sched.h>

extern "C" {

DEFINE_MUTEX(pm_mutex);
BLOCKING_NOTIFIER_HEAD(pm_chain_head);
struct kobject *power_kobj;
int pm_test_level = TEST_NONE;

const char *const pm_tests[__TEST_AFTER_LAST] = {
    [TEST_NONE] = "none",
    [TEST_CORE] = "core",
    [TEST_CPUS] = "processors",
    [TEST_PLATFORM] = "platform",
    [TEST_DEVICES] = "devices",
    [TEST_FREEZER] = "freezer",
};

void lock_system_sleep(void)
{
    // A task waiting here is no reason for the freezer to fail.
    current->flags |= PF_FREEZER_SKIP;
    mutex_lock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(lock_system_sleep);

void unlock_system_sleep(void)
{
    current->flags &= ~PF_FREEZER_SKIP;
    mutex_unlock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(unlock_system_sleep);

int register_pm_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(register_pm_notifier);

int unregister_pm_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

int pm_notifier_call_chain(unsigned long event)
{
    return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, event, nullptr));
}

} // extern "C"

namespace {

// A 0/1 switch from text; -EINVAL for anything else.
int parse_switch(const char *buf, int *out)
{
    unsigned long val;
    if (kstrtoul(buf, 10, &val) || val > 1)
        return -EINVAL;
    *out = (int)val;
    return 0;
}

ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    char *s = buf;
    for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
        if (pm_states[i] && valid_state(i))
            s += sprintf(s, "%s ", pm_states[i]);
    s += sprintf(s, "disk\n");
    return s - buf;
}

ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    int error;
    if (sysfs_streq(buf, "disk")) {
        error = hibernate();
    } else {
        suspend_state_t state = PM_SUSPEND_ON;
        for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
            if (pm_states[i] && sysfs_streq(buf, pm_states[i]))
                state = i;
        error = pm_suspend(state);
    }
    return error ? error : (ssize_t)n;
}

ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", pm_async_enabled);
}

ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    int val;
    if (parse_switch(buf, &val))
        return -EINVAL;
    pm_async_enabled = val;
    return (ssize_t)n;
}

ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    unsigned int val;
    return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned int val;
    if (kstrtouint(buf, 10, &val))
        return -EINVAL;
    lock_system_sleep();
    bool saved = pm_save_wakeup_count(val);
    unlock_system_sleep();
    if (saved)
        return (ssize_t)n;
    pm_print_active_wakeup_sources();
    return -EINVAL;
}

ssize_t pm_test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    char *s = buf;
    for (int level = TEST_FIRST; level <= TEST_MAX; level++)
        s += sprintf(s, level == pm_test_level ? "[%s] " : "%s ", pm_tests[level]);
    s[-1] = '\n';
    return s - buf;
}

ssize_t pm_test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    int error = -EINVAL;
    lock_system_sleep();
    for (int level = TEST_FIRST; level <= TEST_MAX; level++) {
        if (sysfs_streq(buf, pm_tests[level])) {
            pm_test_level = level;
            error = 0;
            break;
        }
    }
    unlock_system_sleep();
    return error ? error : (ssize_t)n;
}

ssize_t pm_print_times_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", pm_print_times_enabled);
}

ssize_t pm_print_times_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    int val;
    if (parse_switch(buf, &val))
        return -EINVAL;
    pm_print_times_enabled = val;
    return (ssize_t)n;
}

ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf,
                                size_t n)
{
    unsigned int val;
    if (kstrtouint(buf, 10, &val))
        return -EINVAL;
    freeze_timeout_msecs = val;
    return (ssize_t)n;
}

struct kobj_attribute state_attr = __ATTR_RW(state);
struct kobj_attribute pm_async_attr = __ATTR_RW(pm_async);
struct kobj_attribute wakeup_count_attr = __ATTR_RW(wakeup_count);
struct kobj_attribute pm_test_attr = __ATTR_RW(pm_test);
struct kobj_attribute pm_print_times_attr = __ATTR_RW(pm_print_times);
struct kobj_attribute pm_freeze_timeout_attr = __ATTR_RW(pm_freeze_timeout);

struct attribute *g[] = {
    &state_attr.attr,
    &pm_async_attr.attr,
    &wakeup_count_attr.attr,
    &pm_test_attr.attr,
    &pm_print_times_attr.attr,
    &pm_freeze_timeout_attr.attr,
    nullptr,
};

const struct attribute_group attr_group = { .name = nullptr, .is_visible = nullptr, .attrs = g };

const char *suspend_step_name(enum suspend_stat_step step)
{
    switch (step) {
    case SUSPEND_FREEZE: return "freeze";
    case SUSPEND_PREPARE: return "prepare";
    case SUSPEND_SUSPEND: return "suspend";
    case SUSPEND_SUSPEND_LATE: return "suspend_late";
    case SUSPEND_SUSPEND_NOIRQ: return "suspend_noirq";
    case SUSPEND_RESUME_NOIRQ: return "resume_noirq";
    case SUSPEND_RESUME_EARLY: return "resume_early";
    case SUSPEND_RESUME: return "resume";
    }
    return "";
}

int suspend_stats_show(struct seq_file *s, void *)
{
    const struct suspend_stats &st = suspend_stats;
    const struct { const char *name; int value; } counters[] = {
        { "success", st.success },
        { "fail", st.fail },
        { "failed_freeze", st.failed_freeze },
        { "failed_prepare", st.failed_prepare },
        { "failed_suspend", st.failed_suspend },
        { "failed_suspend_late", st.failed_suspend_late },
        { "failed_suspend_noirq", st.failed_suspend_noirq },
        { "failed_resume", st.failed_resume },
        { "failed_resume_early", st.failed_resume_early },
        { "failed_resume_noirq", st.failed_resume_noirq },
    };
    for (const auto &c : counters)
        seq_printf(s, "%s: %d\n", c.name, c.value);
    // The ring indexes name the next slot to write: the newest is the other.
    int dev = (st.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int err = (st.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int step = (st.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st.failed_devs[dev]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n", st.failed_devs[(dev + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_errno:\t%-d\n", st.errno_[err]);
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-d\n", st.errno_[(err + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
    seq_printf(s, "  last_failed_step:\t%-s\n", suspend_step_name(st.failed_steps[step]));
    for (int i = 1; i < REC_FAILED_NUM; i++)
        seq_printf(s, "\t\t\t%-s\n",
                   suspend_step_name(st.failed_steps[(step + REC_FAILED_NUM - i) % REC_FAILED_NUM]));
    return 0;
}

int suspend_stats_open(struct inode *, struct file *file)
{
    return single_open(file, suspend_stats_show, nullptr);
}

const struct file_operations suspend_stats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = suspend_stats_open,
    .release = single_release,
};

int pm_debugfs_init(void)
{
    debugfs_create_file("suspend_stats", S_IFREG | 0444, nullptr, nullptr,
                        &suspend_stats_operations);
    return 0;
}
late_initcall(pm_debugfs_init);

} // namespace

extern "C" {

static int pm_init(void)
{
    // The "pm" work queue is the runtime core's (drivers/base/power/runtime.cpp).
    power_kobj = kobject_create_and_add("power", nullptr);
    if (!power_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(power_kobj, &attr_group);
    if (error)
        return error;
    pm_print_times_enabled = initcall_debug;
    return 0;
}
core_initcall(pm_init);

} // extern "C"
