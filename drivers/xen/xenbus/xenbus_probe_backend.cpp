// The back-end bus "xen-backend": devices this domain serves for others,
// under "backend/TYPE/FRONTEND-DOMID/ID".
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>

extern struct xen_bus_type xenbus_backend;

extern "C" {
static int backend_bus_id(char bus_id[XEN_BUS_ID_SIZE], const char *nodename)
{
    int domid;
    char *frontend = nullptr;
    int err = xenbus_gather(XBT_NIL, nodename, "frontend-id", "%i", &domid, "frontend", nullptr,
                            &frontend, nullptr);
    if (err)
        return err;
    if (!frontend[0])
        err = -ERANGE;
    else if (!xenbus_exists(XBT_NIL, frontend, ""))
        err = -ENOENT;
    kfree(frontend);
    if (err)
        return err;
    return xenbus::backend_name(*(char (*)[XEN_BUS_ID_SIZE])bus_id, nodename, domid);
}
}

namespace {

int xenbus_probe_backend_unit(struct xen_bus_type *bus, const char *dir, const char *type,
                              const char *name)
{
    char *nodename = kasprintf(GFP_KERNEL, "%s/%s", dir, name);
    if (!nodename)
        return -ENOMEM;
    int err = xenbus_probe_node(bus, type, nodename);
    kfree(nodename);
    return err;
}

int xenbus_probe_backend(struct xen_bus_type *bus, const char *type, const char *domid)
{
    char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, domid);
    if (!nodename)
        return -ENOMEM;
    unsigned int n;
    char **dir = xenbus_directory(XBT_NIL, nodename, "", &n);
    if (IS_ERR(dir)) {
        kfree(nodename);
        return PTR_ERR(dir);
    }
    int err = 0;
    for (unsigned int i = 0; i < n && !err; i++)
        err = xenbus_probe_backend_unit(bus, nodename, type, dir[i]);
    kfree(dir);
    kfree(nodename);
    return err;
}

void frontend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
    xenbus_otherend_changed(watch, vec, len, 0);
}

int read_frontend_details(struct xenbus_device *xendev)
{
    return xenbus_read_otherend_details(xendev, "frontend-id", "frontend");
}

extern "C" struct device_attribute xenbus_dev_attrs[];

int xenbus_uevent_backend(struct device *dev, struct kobj_uevent_env *env)
{
    struct xenbus_device *xdev = to_xenbus_device(dev);
    if (add_uevent_var(env, "MODALIAS=xen-backend:%s", xdev->devicetype) ||
        add_uevent_var(env, "XENBUS_TYPE=%s", xdev->devicetype) ||
        add_uevent_var(env, "XENBUS_PATH=%s", xdev->nodename) ||
        add_uevent_var(env, "XENBUS_BASE_PATH=%s", xenbus_backend.root))
        return -ENOMEM;
    if (dev->driver) {
        struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
        if (drv->uevent)
            return drv->uevent(xdev, env);
    }
    return 0;
}

void backend_changed(struct xenbus_watch *, const char **vec, unsigned int);

struct xenbus_watch be_watch = {
    .list = LIST_HEAD_INIT(be_watch.list),
    .node = "backend",
    .callback = backend_changed,
    .token_id = 0,
};

int backend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
    xenbus_probe_devices(&xenbus_backend);
    register_xenbus_watch(&be_watch);
    return NOTIFY_DONE;
}

struct notifier_block xenstore_notifier = { .notifier_call = backend_probe_and_watch };

} // namespace

struct xen_bus_type xenbus_backend = {
    .root = "backend",
    .levels = 3,
    .get_bus_id = backend_bus_id,
    .probe = xenbus_probe_backend,
    .otherend_changed = frontend_changed,
    .bus = {
        .name = "xen-backend",
        .dev_attrs = xenbus_dev_attrs,
        .match = xenbus_match,
        .uevent = xenbus_uevent_backend,
        .probe = xenbus_dev_probe,
        .remove = xenbus_dev_remove,
        .shutdown = xenbus_dev_shutdown,
    },
};

namespace {
void backend_changed(struct xenbus_watch *, const char **vec, unsigned int)
{
    xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_backend);
}
} // namespace

extern "C" {

int xenbus_register_backend(struct xenbus_driver *drv)
{
    drv->read_otherend_details = read_frontend_details;
    return xenbus_register_driver_common(drv, &xenbus_backend);
}

static int __init xenbus_probe_backend_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    if (int err = bus_register(&xenbus_backend.bus); err)
        return err;
    register_xenstore_notifier(&xenstore_notifier);
    return 0;
}
subsys_initcall(xenbus_probe_backend_init);

} // extern "C"
