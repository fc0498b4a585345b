// The watchdog core: ids, time-out limits, registration and the class.
#include "watchdog_internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/printk.h>

// Hands each watchdog a number and builds its device nodes around it. Drivers call in with a
// record; the number comes from an IDA, becomes the character device minor, and the nodes
// themselves are set up by dev_register in watchdog_dev.cpp. Registration needs the class and
// device number region that watchdog_init creates at boot, and removal undoes its steps. MAX_DOGS
// bounds both ids and minors, so ids run from 0 to 31.
#define MAX_DOGS 32

namespace watchdog_detail {
bool timeout_is_invalid(struct watchdog_device *wdd, unsigned int t);
}

extern "C" {

DEFINE_IDA(watchdog_ida);
// Null until watchdog_init has succeeded, which is how registration knows that it is too early.
struct class_ *watchdog_class;
dev_t watchdog_devt;
EXPORT_SYMBOL_GPL(watchdog_class);

static void watchdog_check_min_max_timeout(struct watchdog_device *wdd)
{
    // A maximum of 0 means no limits, so min 10 with max 5 ends as 0 and 0, and any time-out
    // passes afterwards.
    if (wdd->min_timeout > wdd->max_timeout) {
        pr_info("watchdog: Invalid min and max timeout values, resetting to 0!\n");
        wdd->min_timeout = 0;
        wdd->max_timeout = 0;
    }
}

int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev)
{
    watchdog_check_min_max_timeout(wdd);
    // Zero means that no parameter was given: wdd->timeout then keeps the driver's preset value.
    if (timeout_parm) {
        if (watchdog_detail::timeout_is_invalid(wdd, timeout_parm))
            return -EINVAL;
        wdd->timeout = timeout_parm;
        return 0;
    }
    // No firmware time-out property can be read here.
    return dev && dev->of_node ? -EINVAL : 0;
}
EXPORT_SYMBOL_GPL(watchdog_init_timeout);

int watchdog_register_device(struct watchdog_device *wdd)
{
    if (!wdd || !wdd->info || !wdd->ops || !wdd->ops->start || !wdd->ops->stop)
        return -EINVAL;
    if (!watchdog_class)
        return -ENODEV;
    watchdog_check_min_max_timeout(wdd);
    mutex_init(&wdd->lock);
    // A driver may register the same record again after removing it.
    clear_bit(WATCHDOG_STATE_UNREGISTERED, &wdd->status);
    int id = ida_simple_get(&watchdog_ida, 0, MAX_DOGS, GFP_KERNEL);
    if (id < 0)
        return id;
    wdd->id = id;
    int err = watchdog_detail::dev_register(wdd);
    if (err) {
        ida_simple_remove(&watchdog_ida, id);
        // A legacy driver holds "/dev/watchdog": take another id once.
        if (!(id == 0 && err == -EBUSY))
            return err;
        // Starting the range at 1 keeps the retry off id 0, so dev_register skips the misc device
        // that was busy and adds only the numbered node.
        id = ida_simple_get(&watchdog_ida, 1, MAX_DOGS, GFP_KERNEL);
        if (id < 0)
            return id;
        wdd->id = id;
        err = watchdog_detail::dev_register(wdd);
        if (err) {
            ida_simple_remove(&watchdog_ida, id);
            return err;
        }
    }
    dev_t devt = MKDEV(MAJOR(watchdog_devt), wdd->id);
    struct device *dev = device_create(watchdog_class, wdd->parent, devt, wdd, "watchdog%d", wdd->id);
    if (IS_ERR(dev)) {
        (void)watchdog_detail::dev_unregister(wdd);
        ida_simple_remove(&watchdog_ida, id);
        return (int)PTR_ERR(dev);
    }
    wdd->dev = dev;
    return 0;
}
EXPORT_SYMBOL_GPL(watchdog_register_device);

void watchdog_unregister_device(struct watchdog_device *wdd)
{
    if (!wdd)
        return;
    // A failure here is only logged: the class device and the id are released all the same.
    if (int err = watchdog_detail::dev_unregister(wdd); err)
        pr_err("watchdog: error unregistering /dev/watchdog (err=%d)\n", err);
    device_destroy(watchdog_class, MKDEV(MAJOR(watchdog_devt), wdd->id));
    // Released after the nodes are gone, so a new registration cannot be given a minor still in
    // use.
    ida_simple_remove(&watchdog_ida, wdd->id);
    wdd->dev = nullptr;
}
EXPORT_SYMBOL_GPL(watchdog_unregister_device);

static int __init watchdog_init(void)
{
    struct class_ *cls = class_create(THIS_MODULE, "watchdog");
    if (IS_ERR(cls)) {
        pr_err("watchdog: couldn't create class\n");
        return (int)PTR_ERR(cls);
    }
    if (int err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog"); err < 0) {
        pr_err("watchdog: watchdog: unable to allocate char dev region\n");
        class_destroy(cls);
        return err;
    }
    // Published last: a non-null class implies that watchdog_devt is valid too.
    watchdog_class = cls;
    return 0;
}
subsys_initcall(watchdog_init);

} // extern "C"
