// Binding devices to drivers: probing, recording and undoing a binding, and
// deferred probing. A probe that answers -EPROBE_DEFER waits on the pending
// list; every successful binding moves the pending list to the active list
// and the "deferwq" worker offers those devices to the drivers again.
#include <tovra/pinctrl/pinctrl.h>
#include "base.h"
#include "power/power.h"
#include <tovra/pm_runtime.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/workqueue.h>
#include <tovra/wait.h>
#include <tovra/async.h>
#include <tovra/atomic.h>
#include <tovra/slab.h>
#include <tovra/export.h>

extern "C" {
static void deferred_probe_work_func(struct work_struct *work);

// Guards both lists and every device's deferred_probe link; never held
// while probing.
DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
struct workqueue_struct *deferred_wq;
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);
// False until the late init call: triggers before it do nothing.
bool driver_deferred_probe_enable;

atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

static void deferred_probe_work_func(struct work_struct *work)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        struct device_private *priv = list_first_entry(&deferred_probe_active_list,
                                                       struct device_private, deferred_probe);
        struct device *dev = get_device(priv->device);
        // Still listed: its deletion has not finished, so its bus is still
        // registered. Pin the bus, which the probe may outlive otherwise.
        struct bus_type *bus = bus_get(dev->bus);
        list_del_init(&priv->deferred_probe);
        mutex_unlock(&deferred_probe_mutex);

        // Suspend order follows probe order: the retried device goes last.
        // Its removal may have taken it off the list since it was unlinked
        // above; a deleted device must not be put back.
        device_pm_lock();
        if (!list_empty(&dev->power.entry))
            device_pm_move_last(dev);
        device_pm_unlock();
        dev_dbg(dev, "Retrying from deferred list\n");
        // A device deleted meanwhile is no longer offered to anybody.
        if (bus && device_is_registered(dev))
            bus_probe_device(dev);
        bus_put(bus);
        put_device(dev);

        mutex_lock(&deferred_probe_mutex);
    }
    mutex_unlock(&deferred_probe_mutex);
}

static void driver_deferred_probe_add(struct device *dev)
{
    mutex_guard g(&deferred_probe_mutex);
    if (list_empty(&dev->p->deferred_probe)) {
        dev_dbg(dev, "Added to deferred list\n");
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    }
}

void driver_deferred_probe_del(struct device *dev)
{
    if (!dev->p)
        return;
    mutex_guard g(&deferred_probe_mutex);
    if (!list_empty(&dev->p->deferred_probe)) {
        dev_dbg(dev, "Removed from deferred list\n");
        list_del_init(&dev->p->deferred_probe);
    }
}

// A binding happened: every waiting device gets another try.
static void driver_deferred_probe_trigger(void)
{
    if (!READ_ONCE(driver_deferred_probe_enable))
        return;
    {
        mutex_guard g(&deferred_probe_mutex);
        atomic_inc(&deferred_trigger_count);
        list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    }
    queue_work(deferred_wq, &deferred_probe_work);
}

// Late init call: the devices that deferred during start-up get one pass
// before the later init calls run.
static int __init deferred_probe_initcall(void)
{
    deferred_wq = create_singlethread_workqueue("deferwq");
    if (WARN_ON(!deferred_wq))
        return -ENOMEM;
    WRITE_ONCE(driver_deferred_probe_enable, true);
    driver_deferred_probe_trigger();
    flush_workqueue(deferred_wq);
    return 0;
}
late_initcall(deferred_probe_initcall);

static void driver_bound(struct device *dev)
{
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
        return;
    }
    pr_debug("driver: '%s': %s: bound to device '%s'\n", dev_name(dev), __func__,
             dev->driver->name);
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);

    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

static int driver_sysfs_add(struct device *dev)
{
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);

    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    }
    return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int device_bind_driver(struct device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}

static int really_probe(struct device *dev, struct device_driver *drv)
{
    int ret = 0;
    // A trigger during this probe may have come too early to see the
    // device; a change of the counter says so.
    int local_trigger_count = atomic_read(&deferred_trigger_count);

    atomic_inc(&probe_count);
    pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__,
             drv->name, dev_name(dev));
    WARN_ON(!list_empty(&dev->devres_head));

    dev->driver = drv;

    ret = pinctrl_bind_pins(dev);
    if (ret)
        goto probe_failed;

    if (driver_sysfs_add(dev)) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
        goto probe_failed;
    }

    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;

    driver_bound(dev);
    ret = 1;
    pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__,
             dev_name(dev), drv->name);
    goto done;

probe_failed:
    devres_release_all(dev);
    // The pin record was a managed allocation: gone with the resources.
    dev->pins = nullptr;
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    (void)dev_set_drvdata(dev, nullptr);

    if (ret == -EPROBE_DEFER) {
        dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
        driver_deferred_probe_add(dev);
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
    } else if (ret == -ENODEV || ret == -ENXIO) {
        pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
    } else {
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev),
               ret);
    }
    // Not bound: the next driver may try.
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up(&probe_waitqueue);
    return ret;
}

int driver_probe_done(void)
{
    int local_probe_count = atomic_read(&probe_count);
    pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
    return local_probe_count ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

// The caller holds the device lock, and the parent's where there is one.
int driver_probe_device(struct device_driver *drv, struct device *dev)
{
    if (!device_is_registered(dev) || dev->p->dead)
        return -ENODEV;

    pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, __func__,
             dev_name(dev), drv->name);
    pm_runtime_barrier(dev);
    int ret = really_probe(dev, drv);
    pm_request_idle(dev);
    return ret;
}

static int __device_attach(struct device_driver *drv, void *data)
{
    struct device *dev = (struct device *)data;
    if (!driver_match_device(drv, dev))
        return 0;
    return driver_probe_device(drv, dev);
}

int device_attach(struct device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (dev->p->dead) {
        // Being deleted: its removal has unbound it for good.
    } else if (dev->driver) {
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
        } else {
            ret = device_bind_driver(dev);
            if (ret == 0) {
                ret = 1;
            } else {
                dev->driver = nullptr;
                ret = 0;
            }
        }
    } else {
        ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
        // Also for a device no driver took, which nothing else would
        // ever offer for suspending.
        pm_request_idle(dev);
    }
    device_unlock(dev);
    return ret;
}

static int __driver_attach(struct device *dev, void *data)
{
    struct device_driver *drv = (struct device_driver *)data;
    if (!driver_match_device(drv, dev))
        return 0;

    if (dev->parent)
        device_lock(dev->parent);
    device_lock(dev);
    if (!dev->driver)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return 0;
}

int driver_attach(struct device_driver *drv)
{
    return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void __device_release_driver(struct device *dev)
{
    struct device_driver *drv = dev->driver;
    if (!drv)
        return;

    pm_runtime_get_sync(dev);
    driver_sysfs_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);

    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    devres_release_all(dev);
    dev->pins = nullptr;
    dev->driver = nullptr;
    (void)dev_set_drvdata(dev, nullptr);
    klist_remove(&dev->p->knode_driver);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER,
                                     dev);
    // Only now: an idle check before the remove callback could suspend
    // the device under the driver still tearing it down.
    pm_runtime_put_sync(dev);
}

void device_release_driver(struct device *dev)
{
    device_lock(dev);
    __device_release_driver(dev);
    device_unlock(dev);
}

// Unbinds the newest binding first, until the driver has no device.
void driver_detach(struct device_driver *drv)
{
    for (;;) {
        struct device *dev;
        {
            spin_guard g(&drv->p->klist_devices.k_lock);
            if (list_empty(&drv->p->klist_devices.k_list))
                break;
            struct device_private *dev_prv = list_entry(drv->p->klist_devices.k_list.prev,
                                                        struct device_private,
                                                        knode_driver.n_node);
            dev = get_device(dev_prv->device);
        }

        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        if (dev->driver == drv)
            __device_release_driver(dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        put_device(dev);
    }
}

void *dev_get_drvdata(const struct device *dev)
{
    if (dev && dev->p)
        return dev->p->driver_data;
    return nullptr;
}
EXPORT_SYMBOL(dev_get_drvdata);

int dev_set_drvdata(struct device *dev, void *data)
{
    if (!dev->p) {
        int error = device_private_init(dev);
        if (error)
            return error;
    }
    dev->p->driver_data = data;
    return 0;
}
EXPORT_SYMBOL(dev_set_drvdata);

int pinctrl_bind_pins(struct device *dev)
{
    dev->pins = (struct dev_pin_info *)devm_kzalloc(dev, sizeof(struct dev_pin_info),
                                                    GFP_KERNEL);
    if (!dev->pins)
        return -ENOMEM;

    int ret;
    dev->pins->p = devm_pinctrl_get(dev);
    if (IS_ERR(dev->pins->p)) {
        dev_dbg(dev, "no pinctrl handle\n");
        ret = (int)PTR_ERR(dev->pins->p);
        goto cleanup_alloc;
    }
    dev->pins->default_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_DEFAULT);
    if (IS_ERR(dev->pins->default_state)) {
        dev_dbg(dev, "no default pinctrl state\n");
        ret = 0;
        goto cleanup_get;
    }
    ret = pinctrl_select_state(dev->pins->p, dev->pins->default_state);
    if (ret) {
        dev_dbg(dev, "failed to activate default pinctrl state\n");
        goto cleanup_get;
    }
    dev->pins->sleep_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_SLEEP);
    if (IS_ERR(dev->pins->sleep_state))
        dev_dbg(dev, "no sleep pinctrl state\n");
    dev->pins->idle_state = pinctrl_lookup_state(dev->pins->p, PINCTRL_STATE_IDLE);
    if (IS_ERR(dev->pins->idle_state))
        dev_dbg(dev, "no idle pinctrl state\n");
    return 0;

cleanup_get:
    devm_pinctrl_put(dev->pins->p);
cleanup_alloc:
    devm_kfree(dev, dev->pins);
    dev->pins = nullptr;
    return ret == -EPROBE_DEFER ? ret : 0;
}

} // extern "C"
