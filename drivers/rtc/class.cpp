// The RTC class: registration and numbering of RTC devices, opening one by
// name, the system clock set from "rtc0" at start-up and written back to it
// for time synchronisation.
#include <tovra/rtc.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/pm.h>

extern "C" {

struct class_ *rtc_class;
DEFINE_IDA(rtc_ida);
int rtc_hctosys_ret = -ENODEV;

static void rtc_device_release(struct device *dev)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    ida_simple_remove(&rtc_ida, (unsigned int)rtc->id);
    kfree(rtc);
}

struct rtc_device *rtc_device_register(const char *name, struct device *dev,
                                       const struct rtc_class_ops *ops, struct module *owner)
{
    int err;
    int id = ida_simple_get(&rtc_ida, 0, 0, GFP_KERNEL);
    if (id < 0) {
        err = id;
        goto exit;
    }
    {
        auto *rtc = (struct rtc_device *)kzalloc(sizeof(struct rtc_device), GFP_KERNEL);
        if (!rtc) {
            ida_simple_remove(&rtc_ida, (unsigned int)id);
            err = -ENOMEM;
            goto exit;
        }
        rtc->id = id;
        rtc->ops = ops;
        rtc->owner = owner;
        rtc->irq_freq = 1;
        rtc->max_user_freq = 64;
        rtc->dev.parent = dev;
        rtc->dev.class_ = rtc_class;
        rtc->dev.release = rtc_device_release;
        mutex_init(&rtc->ops_lock);
        spin_lock_init(&rtc->irq_lock);
        spin_lock_init(&rtc->irq_task_lock);
        init_waitqueue_head(&rtc->irq_queue);
        timerqueue_init_head(&rtc->timerqueue);
        INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
        rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
        rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
        hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        rtc->pie_timer.function = rtc_pie_update_irq;
        rtc->pie_enabled = 0;

        // An alarm the hardware already holds stays in force.
        struct rtc_wkalrm alrm;
        if (!__rtc_read_alarm(rtc, &alrm) && !rtc_valid_tm(&alrm.time))
            rtc_initialize_alarm(rtc, &alrm);

        strlcpy(rtc->name, name, RTC_DEVICE_NAME_SIZE);
        dev_set_name(&rtc->dev, "rtc%d", id);
        rtc_dev_prepare(rtc);
        err = device_register(&rtc->dev);
        if (err) {
            // The release returns the number and frees the record.
            put_device(&rtc->dev);
            goto exit;
        }
        rtc_dev_add_device(rtc);
        rtc_sysfs_add_device(rtc);
        rtc_proc_add_device(rtc);
        dev_info(dev, "rtc core: registered %s as %s\n", rtc->name, dev_name(&rtc->dev));
        return rtc;
    }
exit:
    dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, err);
    return (struct rtc_device *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(rtc_device_register);

void rtc_device_unregister(struct rtc_device *rtc)
{
    if (!get_device(&rtc->dev))
        return;
    // The files go before the lock is taken: removing one waits for its
    // readers, and they take the lock.
    rtc_sysfs_del_device(rtc);
    rtc_dev_del_device(rtc);
    rtc_proc_del_device(rtc);
    device_unregister(&rtc->dev);
    mutex_lock(&rtc->ops_lock);
    rtc->ops = nullptr;
    mutex_unlock(&rtc->ops_lock);
    // Nothing may run on the record once the last reference frees it.
    hrtimer_cancel(&rtc->pie_timer);
    cancel_work_sync(&rtc->irqwork);
    put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_device_unregister);

static void devm_rtc_device_release(struct device *dev, void *res)
{
    rtc_device_unregister(*(struct rtc_device **)res);
}

static int devm_rtc_device_match(struct device *dev, void *res, void *data)
{
    return *(struct rtc_device **)res == data;
}

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name,
                                            const struct rtc_class_ops *ops, struct module *owner)
{
    auto **ptr = (struct rtc_device **)devres_alloc(devm_rtc_device_release, sizeof(struct rtc_device *),
                                                    GFP_KERNEL);
    if (!ptr)
        return (struct rtc_device *)ERR_PTR(-ENOMEM);
    struct rtc_device *rtc = rtc_device_register(name, dev, ops, owner);
    if (IS_ERR(rtc)) {
        devres_free(ptr);
        return rtc;
    }
    *ptr = rtc;
    devres_add(dev, ptr);
    return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_device_register);

void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc)
{
    WARN_ON(devres_release(dev, devm_rtc_device_release, devm_rtc_device_match, rtc));
}
EXPORT_SYMBOL_GPL(devm_rtc_device_unregister);

static int __rtc_match(struct device *dev, const void *data)
{
    return strcmp(dev_name(dev), (const char *)data) == 0;
}

struct rtc_device *rtc_class_open(const char *name)
{
    struct device *dev = class_find_device(rtc_class, nullptr, name, __rtc_match);
    if (!dev)
        return nullptr;
    struct rtc_device *rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}
EXPORT_SYMBOL_GPL(rtc_class_open);

void rtc_class_close(struct rtc_device *rtc)
{
    module_put(rtc->owner);
    put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_class_close);

int rtc_set_ntp_time(struct timespec now)
{
    if (now.tv_nsec >= (long)(NSEC_PER_SEC >> 1))
        now.tv_sec++;
    struct rtc_time tm;
    rtc_time_to_tm((unsigned long)now.tv_sec, &tm);
    struct rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc)
        return -ENODEV;
    int err = -ENODEV;
    // Unregistration may clear it meanwhile: one look; rtc_set_time checks
    // again under the lock.
    const struct rtc_class_ops *ops = READ_ONCE(rtc->ops);
    if (ops && (ops->set_time || ops->set_mmss))
        err = rtc_set_time(rtc, &tm);
    rtc_class_close(rtc);
    return err;
}

// Sleep time from rtc0 for time keeping without a persistent clock of its
// own (which counts the sleep itself): the clock's seconds and the system
// time at suspend, the difference kept across sleeps so that rounding to
// whole seconds does not add up.
struct timespec old_rtc, old_system;
static struct timespec old_delta;
// The last suspend could not read the clock: there is nothing to measure
// the sleep against, so the next resume injects none.
static bool old_rtc_unread;

static int rtc_suspend(struct device *dev)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    if (persistent_clock_exist || strcmp(dev_name(&rtc->dev), "rtc0") != 0)
        return 0;
    struct rtc_time tm;
    struct timespec system;
    // A driver error leaves tm no time at all: the snapshot would be far
    // off and the resume would inject a bogus sleep or refuse it.
    old_rtc_unread = rtc_read_time(rtc, &tm) != 0;
    if (old_rtc_unread)
        return 0;
    getnstimeofday(&system);
    unsigned long secs = 0;
    rtc_tm_to_time(&tm, &secs);
    old_rtc.tv_sec = (long)secs;
    old_rtc.tv_nsec = 0;
    struct timespec delta = timespec_sub(system, old_rtc);
    struct timespec delta_delta = timespec_sub(delta, old_delta);
    if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2) {
        old_delta = delta;
        old_system = system;
    } else {
        old_system = timespec_sub(system, delta_delta);
    }
    return 0;
}

static int rtc_resume(struct device *dev)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    // Time keeping with a clock of its own leaves rtc0's word standing.
    if (persistent_clock_exist)
        return 0;
    rtc_hctosys_ret = -ENODEV;
    if (strcmp(dev_name(&rtc->dev), "rtc0") != 0)
        return 0;
    if (old_rtc_unread)
        return 0;
    struct timespec system;
    getnstimeofday(&system);
    // A failed read is no time either, whatever the driver left in tm.
    struct rtc_time tm;
    if (rtc_read_time(rtc, &tm) != 0 || rtc_valid_tm(&tm) != 0) {
        pr_debug("%s:  bogus resume time\n", dev_name(&rtc->dev));
        return 0;
    }
    unsigned long secs = 0;
    rtc_tm_to_time(&tm, &secs);
    if ((long)secs < old_rtc.tv_sec) {
        pr_debug("%s:  time travel!\n", dev_name(&rtc->dev));
        return 0;
    }
    struct timespec new_rtc = { (long)secs, 0 };
    struct timespec sleep_time =
        timespec_sub(timespec_sub(new_rtc, old_rtc), timespec_sub(system, old_system));
    if (sleep_time.tv_sec >= 0)
        timekeeping_inject_sleeptime(&sleep_time);
    rtc_hctosys_ret = 0;
    return 0;
}

static const struct dev_pm_ops rtc_class_dev_pm_ops = {
    .suspend = rtc_suspend,
    .resume = rtc_resume,
    .freeze = rtc_suspend,
    .thaw = rtc_resume,
    .poweroff = rtc_suspend,
    .restore = rtc_resume,
};

static int __init rtc_init(void)
{
    rtc_class = class_create(THIS_MODULE, "rtc");
    if (IS_ERR(rtc_class)) {
        pr_err("rtc_core: couldn't create class\n");
        int err = (int)PTR_ERR(rtc_class);
        rtc_class = nullptr;
        return err;
    }
    rtc_class->pm = &rtc_class_dev_pm_ops;
    rtc_dev_init();
    rtc_sysfs_init(rtc_class);
    return 0;
}
subsys_initcall(rtc_init);

static int __init rtc_hctosys(void)
{
    int err = -ENODEV;
    struct rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc) {
        pr_err("%s: unable to open rtc device (%s)\n", "drivers/rtc/hctosys", "rtc0");
        return err;
    }
    struct rtc_time tm;
    err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
    } else if ((err = rtc_valid_tm(&tm))) {
        dev_err(&rtc->dev, "hctosys: invalid date/time\n");
    } else {
        struct timespec ts = { 0, (long)(NSEC_PER_SEC >> 1) };
        unsigned long secs;
        rtc_tm_to_time(&tm, &secs);
        ts.tv_sec = (time_t)secs;
        do_settimeofday(&ts);
        dev_info(rtc->dev.parent,
                 "setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%u)\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, (unsigned int)ts.tv_sec);
    }
    rtc_class_close(rtc);
    rtc_hctosys_ret = err;
    return err;
}
late_initcall(rtc_hctosys);

} // extern "C"
