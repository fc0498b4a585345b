// The front-end bus "xen": this guest's paravirtual devices under
// "device/TYPE/ID", their other ends named by "backend" and "backend-id".
#include "xenbus_probe_frontend.h"
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/wait.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/workqueue.h>
#include <tovra/xen/platform_pci.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>

extern "C" {
bool ready_to_wait_for_devices;
struct workqueue_struct *xenbus_frontend_wq;
int backend_state;
DECLARE_WAIT_QUEUE_HEAD(backend_state_wq);

static int frontend_bus_id(char bus_id[XEN_BUS_ID_SIZE], const char *nodename)
{
    return xenbus::frontend_name(*(char (*)[XEN_BUS_ID_SIZE])bus_id, nodename);
}
}

namespace xenbus_fe {
wait_timing timing = default_timing;
} // namespace xenbus_fe

namespace {

int xenbus_probe_frontend(struct xen_bus_type *bus, const char *type, const char *name)
{
    if (!strcmp(type, "console") && name[0] == '0') {
        pr_debug("Ignoring buggy device entry console/%s\n", name);
        return 0;
    }
    char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, name);
    if (!nodename)
        return -ENOMEM;
    int err = xenbus_probe_node(bus, type, nodename);
    kfree(nodename);
    return err;
}

void backend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
    xenbus_otherend_changed(watch, vec, len, 1);
}

int read_backend_details(struct xenbus_device *xendev)
{
    return xenbus_read_otherend_details(xendev, "backend-id", "backend");
}

int xenbus_uevent_frontend(struct device *dev, struct kobj_uevent_env *env)
{
    if (add_uevent_var(env, "MODALIAS=xen:%s", to_xenbus_device(dev)->devicetype))
        return -ENOMEM;
    return 0;
}

void xenbus_frontend_delayed_resume(struct work_struct *w)
{
    struct xenbus_device *xdev = container_of(w, struct xenbus_device, work);
    xenbus_dev_resume(&xdev->dev);
}

int xenbus_frontend_dev_resume(struct device *dev)
{
    // With the store in this domain, its daemon must run before devices talk.
    if (xen_store_domain_type == XS_LOCAL) {
        struct xenbus_device *xdev = to_xenbus_device(dev);
        if (!xenbus_frontend_wq) {
            pr_err("xenbus_probe_frontend: %s: no workqueue to process delayed resume\n",
                   xdev->nodename);
            return -EFAULT;
        }
        queue_work(xenbus_frontend_wq, &xdev->work);
        return 0;
    }
    return xenbus_dev_resume(dev);
}

int xenbus_frontend_dev_probe(struct device *dev)
{
    if (xen_store_domain_type == XS_LOCAL)
        INIT_WORK(&to_xenbus_device(dev)->work, xenbus_frontend_delayed_resume);
    return xenbus_dev_probe(dev);
}

const struct dev_pm_ops xenbus_pm_ops = {
    .suspend = xenbus_dev_suspend,
    .resume = xenbus_frontend_dev_resume,
    .freeze = xenbus_dev_suspend,
    .thaw = xenbus_dev_cancel,
    .restore = xenbus_dev_resume,
};

extern "C" struct device_attribute xenbus_dev_attrs[];

struct xen_bus_type xenbus_frontend = {
    .root = "device",
    .levels = 2,
    .get_bus_id = frontend_bus_id,
    .probe = xenbus_probe_frontend,
    .otherend_changed = backend_changed,
    .bus = {
        .name = "xen",
        .dev_attrs = xenbus_dev_attrs,
        .match = xenbus_match,
        .uevent = xenbus_uevent_frontend,
        .probe = xenbus_frontend_dev_probe,
        .remove = xenbus_dev_remove,
        .shutdown = xenbus_dev_shutdown,
        .pm = &xenbus_pm_ops,
    },
};

void frontend_changed(struct xenbus_watch *, const char **vec, unsigned int)
{
    xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_frontend);
}

struct xenbus_watch fe_watch = {
    .list = LIST_HEAD_INIT(fe_watch.list),
    .node = "device",
    .callback = frontend_changed,
    .token_id = 0,
};

// ---- resetting devices a previous kernel left connected (HVM) ----

void xenbus_reset_backend_state_changed(struct xenbus_watch *w, const char **v, unsigned int)
{
    if (xenbus_scanf(XBT_NIL, v[XS_WATCH_PATH], "", "%i", &backend_state) != 1)
        backend_state = XenbusStateUnknown;
    pr_debug("XENBUS: backend %s %s\n", v[XS_WATCH_PATH],
             xenbus_strstate((enum xenbus_state)backend_state));
    wake_up(&backend_state_wq);
}

void xenbus_reset_wait_for_backend(const char *be, int expected)
{
    long timeout = wait_event_interruptible_timeout(backend_state_wq, backend_state == expected,
                                                    (long)xenbus_fe::timing.backend);
    if (timeout <= 0)
        pr_info("xenbus_probe_frontend: backend %s timed out\n", be);
}

void xenbus_reset_frontend(const char *fe, const char *be, int be_state)
{
    struct xenbus_watch be_watch = {};
    pr_debug("XENBUS: backend %s %s\n", be, xenbus_strstate((enum xenbus_state)be_state));
    be_watch.node = kasprintf(GFP_NOIO | __GFP_HIGH, "%s/state", be);
    if (!be_watch.node)
        return;
    be_watch.callback = xenbus_reset_backend_state_changed;
    backend_state = XenbusStateUnknown;
    pr_info("xenbus_probe_frontend: triggering reconnect on %s\n", be);
    if (register_xenbus_watch(&be_watch)) {
        kfree(be_watch.node);
        return;
    }
    switch (be_state) {
    case XenbusStateConnected:
        xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosing);
        xenbus_reset_wait_for_backend(be, XenbusStateClosing);
        [[fallthrough]];
    case XenbusStateClosing:
        xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosed);
        xenbus_reset_wait_for_backend(be, XenbusStateClosed);
        [[fallthrough]];
    case XenbusStateClosed:
        xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateInitialising);
        xenbus_reset_wait_for_backend(be, XenbusStateInitWait);
        break;
    default:
        break;
    }
    unregister_xenbus_watch(&be_watch);
    pr_info("xenbus_probe_frontend: reconnect done on %s\n", be);
    kfree(be_watch.node);
}

} // namespace

void xenbus_fe::check_frontend(const char *cls, const char *dev)
{
    char *frontend = kasprintf(GFP_NOIO | __GFP_HIGH, "device/%s/%s", cls, dev);
    if (!frontend)
        return;
    int fe_state;
    if (xenbus_scanf(XBT_NIL, frontend, "state", "%i", &fe_state) == 1 &&
        (fe_state == XenbusStateConnected || fe_state == XenbusStateClosed)) {
        pr_debug("XENBUS: frontend %s %s\n", frontend,
                 xenbus_strstate((enum xenbus_state)fe_state));
        char *backend = (char *)xenbus_read(XBT_NIL, frontend, "backend", nullptr);
        if (!IS_ERR_OR_NULL(backend)) {
            int be_state;
            if (xenbus_scanf(XBT_NIL, backend, "state", "%i", &be_state) == 1)
                xenbus_reset_frontend(frontend, backend, be_state);
            kfree(backend);
        }
    }
    kfree(frontend);
}

void xenbus_fe::reset_state()
{
    unsigned int n, m;
    char **devclass = xenbus_directory(XBT_NIL, "device", "", &n);
    if (IS_ERR(devclass))
        return;
    for (unsigned int i = 0; i < n; i++) {
        char **dev = xenbus_directory(XBT_NIL, "device", devclass[i], &m);
        if (IS_ERR(dev))
            continue;
        for (unsigned int j = 0; j < m; j++)
            check_frontend(devclass[i], dev[j]);
        kfree(dev);
    }
    kfree(devclass);
}

namespace {

int frontend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
    if (xen_hvm_domain())
        xenbus_fe::reset_state();
    xenbus_probe_devices(&xenbus_frontend);
    register_xenbus_watch(&fe_watch);
    return NOTIFY_DONE;
}

struct notifier_block xenstore_notifier = { .notifier_call = frontend_probe_and_watch };

// ---- waiting at boot for devices to connect ----

struct wait_filter {
    struct xenbus_driver *drv;
    bool skip_pv_input;     // the second phase ignores keyboards and frame buffers
};

int is_device_connecting(struct device *dev, void *data)
{
    struct xenbus_device *xendev = to_xenbus_device(dev);
    auto *f = (wait_filter *)data;
    if (f->skip_pv_input &&
        (!strncmp(xendev->nodename, "device/vkbd", 11) || !strncmp(xendev->nodename, "device/vfb", 10)))
        return 0;
    if (!dev->driver)
        return 0;
    struct xenbus_driver *xendrv = to_xenbus_driver(dev->driver);
    if (f->drv && xendrv != f->drv)
        return 0;
    return xendev->state < XenbusStateConnected ||
           (xendev->state == XenbusStateConnected && xendrv->is_ready && !xendrv->is_ready(xendev));
}

bool exists_connecting_device(wait_filter *f)
{
    return bus_for_each_dev(&xenbus_frontend.bus, nullptr, f, is_device_connecting) != 0;
}

int print_device_status(struct device *dev, void *data)
{
    struct xenbus_device *xendev = to_xenbus_device(dev);
    auto *f = (wait_filter *)data;
    // A driver's own wait names only its devices: one without a driver is
    // reported by the boot wait alone, not again by every registration.
    if (f->drv && (!dev->driver || to_xenbus_driver(dev->driver) != f->drv))
        return 0;
    if (!dev->driver) {
        pr_info("xenbus_probe_frontend: Device with no driver: %s\n", xendev->nodename);
    } else if (xendev->state < XenbusStateConnected) {
        enum xenbus_state rstate = XenbusStateUnknown;
        if (xendev->otherend)
            rstate = xenbus_read_driver_state(xendev->otherend);
        pr_warn("xenbus_probe_frontend: Timeout connecting to device: %s (local state %d, remote state %d)\n",
                xendev->nodename, xendev->state, rstate);
    }
    return 0;
}

// Polls every tenth of a second; true when the phase's limit was reached.
bool wait_loop(unsigned long start, unsigned int max_delay, unsigned int *seconds_waited)
{
    const xenbus_fe::wait_timing &t = xenbus_fe::timing;
    if (time_after(jiffies, start + (*seconds_waited / 5 + 1) * t.step)) {
        if (!*seconds_waited)
            pr_warn("xenbus_probe_frontend: Waiting for devices to initialise: ");
        *seconds_waited += 5;
        pr_cont("%us...", max_delay - *seconds_waited);
        if (*seconds_waited == max_delay) {
            pr_cont("\n");
            return true;
        }
    }
    schedule_timeout_interruptible((long)t.poll);
    return false;
}

} // namespace

void xenbus_fe::wait_for_devices(struct xenbus_driver *xendrv)
{
    if (!ready_to_wait_for_devices || !xen_domain())
        return;
    unsigned long start = jiffies;
    unsigned int seconds_waited = 0;
    wait_filter f = { xendrv, false };
    while (exists_connecting_device(&f))
        if (wait_loop(start, 30, &seconds_waited))
            break;
    f.skip_pv_input = true;
    while (exists_connecting_device(&f))
        if (wait_loop(start, 270, &seconds_waited))
            break;
    if (seconds_waited)
        pr_cont("\n");
    f.skip_pv_input = false;
    bus_for_each_dev(&xenbus_frontend.bus, nullptr, &f, print_device_status);
}

int xenbus_fe::boot_wait()
{
    if (!xen_has_pv_devices())
        return -ENODEV;
    ready_to_wait_for_devices = true;
    wait_for_devices(nullptr);
    return 0;
}

extern "C" {

int xenbus_register_frontend(struct xenbus_driver *drv)
{
    drv->read_otherend_details = read_backend_details;
    int ret = xenbus_register_driver_common(drv, &xenbus_frontend);
    if (ret)
        return ret;
    xenbus_fe::wait_for_devices(drv);
    return 0;
}

static int __init xenbus_probe_frontend_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    if (int err = bus_register(&xenbus_frontend.bus); err)
        return err;
    register_xenstore_notifier(&xenstore_notifier);
    if (xen_store_domain_type == XS_LOCAL) {
        xenbus_frontend_wq = create_singlethread_workqueue("xenbus_frontend");
        if (!xenbus_frontend_wq)
            pr_warn("xenbus_probe_frontend: create xenbus frontend workqueue failed, S3 resume is likely to fail\n");
    }
    return 0;
}
subsys_initcall(xenbus_probe_frontend_init);

static int __init boot_wait_for_devices(void)
{
    return xenbus_fe::boot_wait();
}
late_initcall(boot_wait_for_devices);

} // extern "C"
