// The test bus and devices of the power-management suites.
#include "pm_ktest.h"
#include <tovra/slab.h>
#include <tovra/kernfs.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>

namespace pm_ktest {

// Provides a fake bus whose devices log each power callback as "what:device" and answer with
// whatever result the test stored in them. Tests call bus_setup, create devices parent first,
// drive the power-management core, then delete children before parents and call bus_teardown. The
// log, the quiet flag, the bus and the parked device list are shared, so one case runs at a time.
// Further helpers reach a device's power attributes and watch single bytes of its power state.
event_log log;
bool quiet;

namespace {

void note(struct device *dev, const char *what)
{
    if (!quiet)
        log.add("%s:%s", what, dev_name(dev));
}

// Counts callbacks running at once on one device: the core serialises them.
struct in_cb {
    struct pm_dev *d;
    explicit in_cb(struct device *dev) : d(to_pm_dev(dev))
    {
        // A second callback entering while the first is still inside sees 2 and is counted. The
        // overlap count is never lowered here, so a test can check it after the callbacks have
        // finished.
        if (atomic_inc_return(&d->in_callback) > 1)
            atomic_inc(&d->overlap);
    }
    ~in_cb() { atomic_dec(&d->in_callback); }
};

int t_runtime_suspend(struct device *dev)
{
    in_cb g(dev);
    struct pm_dev *d = to_pm_dev(dev);
    // The status must already be the transitional one when the callback runs; a wrong state lands
    // in the same counter as a real overlap.
    if (dev->power.runtime_status != RPM_SUSPENDING)
        atomic_inc(&d->overlap);
    note(dev, "rsuspend");
    // Signalled before the wait on hold, so a test knows the callback is inside before it acts and
    // then lets it go.
    if (d->entered)
        complete(d->entered);
    if (d->hold)
        wait_for_completion(d->hold);
    if (!d->rpm_suspend_ret)
        atomic_inc(&d->suspends);
    return d->rpm_suspend_ret;
}

int t_runtime_resume(struct device *dev)
{
    in_cb g(dev);
    struct pm_dev *d = to_pm_dev(dev);
    if (dev->power.runtime_status != RPM_RESUMING)
        atomic_inc(&d->overlap);
    // A parent that does not ignore its children is active under them.
    if (dev->parent && !dev->parent->power.ignore_children &&
        !dev->parent->power.disable_depth && dev->parent->power.runtime_status != RPM_ACTIVE)
        atomic_inc(&d->overlap);
    note(dev, "rresume");
    if (d->resume_entered)
        complete(d->resume_entered);
    if (d->resume_hold)
        wait_for_completion(d->resume_hold);
    if (!d->rpm_resume_ret)
        atomic_inc(&d->resumes);
    return d->rpm_resume_ret;
}

int t_prepare(struct device *dev)
{
    struct pm_dev *d = to_pm_dev(dev);
    note(dev, "prepare");
    // With prepare_again at 3, three calls return -EAGAIN and the fourth returns sleep_ret[0], so
    // the log shows four prepares.
    if (d->prepare_again > 0) {
        d->prepare_again--;
        return -EAGAIN;
    }
    return d->sleep_ret[0];
}

int t_suspend(struct device *dev)
{
    note(dev, "suspend");
    return to_pm_dev(dev)->sleep_ret[1];
}

int t_suspend_late(struct device *dev)
{
    struct pm_dev *d = to_pm_dev(dev);
    note(dev, "late");
    // The callback can still return 0 here, so an abort has to come from the core noticing the
    // event.
    if (d->wake_in_late)
        pm_wakeup_event(dev, 0);
    return d->sleep_ret[2];
}

int t_suspend_noirq(struct device *dev)
{
    note(dev, "noirq");
    return to_pm_dev(dev)->sleep_ret[3];
}

int t_resume_noirq(struct device *dev)
{
    note(dev, "rnoirq");
    return 0;
}

int t_resume_early(struct device *dev)
{
    note(dev, "early");
    return 0;
}

int t_resume(struct device *dev)
{
    note(dev, "resume");
    return 0;
}

void t_complete(struct device *dev)
{
    note(dev, "complete");
}

const struct dev_pm_ops t_pm_ops = {
    .prepare = t_prepare,
    .complete = t_complete,
    .suspend = t_suspend,
    .resume = t_resume,
    .suspend_late = t_suspend_late,
    .resume_early = t_resume_early,
    .suspend_noirq = t_suspend_noirq,
    .resume_noirq = t_resume_noirq,
    .runtime_suspend = t_runtime_suspend,
    .runtime_resume = t_runtime_resume,
};

struct bus_type pm_bus = {
    .name = "ktpm",
    .pm = &t_pm_ops,
};

void t_release(struct device *dev)
{
    kfree(to_pm_dev(dev));
}

LIST_HEAD(saved_dpm);

} // namespace

bool bus_setup()
{
    log.reset();
    quiet = false;
    // The bus object is static and registered anew for each case, so pointers from the previous
    // registration are cleared first.
    pm_bus.p = nullptr;
    pm_bus.dev_root = nullptr;
    return bus_register(&pm_bus) == 0;
}

void bus_teardown()
{
    // Queued runtime PM work may still call into the devices' callbacks, so it is drained before
    // the bus goes.
    flush_workqueue(pm_wq);
    bus_unregister(&pm_bus);
}

struct pm_dev *new_dev(const char *name, struct pm_dev *parent, bool off)
{
    auto *d = (struct pm_dev *)kzalloc(sizeof(struct pm_dev), GFP_KERNEL);
    if (!d)
        return nullptr;
    device_initialize(&d->dev);
    d->dev.bus = &pm_bus;
    d->dev.release = t_release;
    d->dev.parent = parent ? &parent->dev : nullptr;
    // Once initialised, the device is reference counted: a failure must drop the reference, which
    // frees the memory through t_release, rather than call kfree directly.
    if (dev_set_name(&d->dev, "%s", name) || device_add(&d->dev)) {
        put_device(&d->dev);
        return nullptr;
    }
    // The status can be set directly only while runtime PM is disabled, hence active first, then
    // enable. With off, the device stays disabled.
    if (!off) {
        (void)pm_runtime_set_active(&d->dev);
        pm_runtime_enable(&d->dev);
    }
    return d;
}

void del_dev(struct pm_dev *d)
{
    if (d)
        device_unregister(&d->dev);
}

void isolate_dpm_list()
{
    device_pm_lock();
    // Leaves dpm_list empty, so devices added afterwards are the only ones a sleep transition
    // visits.
    list_splice_init(&dpm_list, &saved_dpm);
    device_pm_unlock();
}

void restore_dpm_list()
{
    device_pm_lock();
    // The parked devices go back in front of anything still listed, in their old order.
    list_splice_init(&saved_dpm, &dpm_list);
    device_pm_unlock();
}

static struct attribute *power_attr(struct device *dev, const char *name)
{
    if (!dev->kobj.sd)
        return nullptr;
    struct kernfs_node *dir = kernfs_find_and_get(dev->kobj.sd, power_group_name);
    if (!dir)
        return nullptr;
    struct kernfs_node *kn = kernfs_find_and_get(dir, name);
    kernfs_put(dir);
    if (!kn)
        return nullptr;
    auto *attr = (struct attribute *)kn->priv;
    kernfs_put(kn);
    return attr;
}

bool power_has(struct device *dev, const char *name)
{
    return power_attr(dev, name) != nullptr;
}

ssize_t power_store(struct device *dev, const char *name, const char *text)
{
    struct attribute *attr = power_attr(dev, name);
    if (!attr)
        return -ENOENT;
    // Calls the store operation directly, without opening the file, so file permissions play no
    // part.
    return dev->kobj.ktype->sysfs_ops->store(&dev->kobj, attr, text, strlen(text));
}

ssize_t power_show(struct device *dev, const char *name, char *buf)
{
    struct attribute *attr = power_attr(dev, name);
    if (!attr)
        return -ENOENT;
    buf[0] = 0;
    return dev->kobj.ktype->sysfs_ops->show(&dev->kobj, attr, buf);
}

// Finds the offset of a bit-field, whose address cannot be taken. flip must be its own inverse, as
// the second call restores the state. If bytes 0 to 11 match and 12 differs, the result is 12; no
// change gives -1.
int power_byte_of(struct device *dev, void (*flip)(struct device *dev))
{
    auto *bytes = (const unsigned char *)&dev->power;
    unsigned char before[sizeof(dev->power)];
    memcpy(before, bytes, sizeof(before));
    flip(dev);
    int at = 0;
    while (at < (int)sizeof(before) && bytes[at] == before[at])
        at++;
    flip(dev);
    return at < (int)sizeof(before) ? at : -1;
}

namespace {

atomic_t watched_writes;

void count_watched_write(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
    atomic_inc(&watched_writes);
}

} // namespace

// Counts writes to one byte from any CPU while fn runs, not just those of fn itself; -1 means the
// breakpoint could not be registered.
int writes_to_byte_during(const void *at, void (*fn)(struct device *dev), struct device *dev)
{
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)at;
    attr.bp_len = HW_BREAKPOINT_LEN_1;
    attr.bp_type = HW_BREAKPOINT_W;
    atomic_set(&watched_writes, 0);
    struct perf_event **bps = register_wide_hw_breakpoint(&attr, count_watched_write, nullptr);
    if (IS_ERR(bps))
        return -1;
    fn(dev);
    unregister_wide_hw_breakpoint(bps);
    return atomic_read(&watched_writes);
}

} // namespace pm_ktest
