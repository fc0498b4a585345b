// The machinery both xenbus buses share: devices appear when a directory
// in Initialising shows up under the bus's root and go when it vanishes;
// drivers match by device type and watch their other end's state.
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/device.h>
#include <tovra/completion.h>
#include <tovra/xen/xenbus.h>

namespace {

// Valid only for a device whose dev.bus points into a xen_bus_type, as xenbus_probe_node sets it
// up.
struct xen_bus_type *bus_of(struct device *dev)
{
    return container_of(dev->bus, struct xen_bus_type, bus);
}

// The table ends at an entry with an empty devicetype; without that entry the loop would run off
// the array.
const struct xenbus_device_id *match_device(const struct xenbus_device_id *arr,
                                            struct xenbus_device *dev)
{
    for (; *arr->devicetype != '\0'; arr++)
        if (!strcmp(arr->devicetype, dev->devicetype))
            return arr;
    return nullptr;
}

// Resetting the pointer makes a second call harmless and lets xenbus_otherend_changed see that
// there is no other end to follow.
void free_otherend_details(struct xenbus_device *dev)
{
    kfree(dev->otherend);
    dev->otherend = nullptr;
}

// A non-null node marks the watch as registered, which relies on the device having been zeroed
// when allocated. The watch is unregistered before its path is freed, because the registration
// still uses that string.
void free_otherend_watch(struct xenbus_device *dev)
{
    if (dev->otherend_watch.node) {
        unregister_xenbus_watch(&dev->otherend_watch);
        kfree(dev->otherend_watch.node);
        dev->otherend_watch.node = nullptr;
    }
}

// Reads afresh who the other end is. At a first probe the two frees find nothing; at a resume they
// drop the watch and path from before the suspend, which would otherwise leak or follow the old
// node.
int talk_to_otherend(struct xenbus_device *dev)
{
    struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
    free_otherend_watch(dev);
    free_otherend_details(dev);
    return drv->read_otherend_details(dev);
}

int watch_otherend(struct xenbus_device *dev)
{
    struct xen_bus_type *bus = bus_of(&dev->dev);
    return xenbus_watch_pathfmt(dev, &dev->otherend_watch, bus->otherend_changed, "%s/%s",
                                dev->otherend, "state");
}

void xenbus_dev_release(struct device *dev)
{
    kfree(to_xenbus_device(dev));
}

struct find_node {
    const char *nodename;
};

int cmp_dev(struct device *dev, void *data)
{
    return !strcmp(to_xenbus_device(dev)->nodename, ((find_node *)data)->nodename);
}

// The device whose node is `nodename` or below it.
int cmp_dev_under(struct device *dev, void *data)
{
    // For top "device/vif/1", the node "device/vif/1" matches but "device/vif/10" does not, since
    // the character after the prefix is '0'. A vanished leaf such as "device/vif/1/state" is
    // longer than the device's node and matches nothing.
    const char *node = to_xenbus_device(dev)->nodename, *top = ((find_node *)data)->nodename;
    size_t n = strlen(top);
    return !strncmp(node, top, n) && (node[n] == '\0' || node[n] == '/');
}

// The device comes back with a reference held by bus_find_device, which the caller must drop with
// put_device.
struct xenbus_device *find_device(struct xen_bus_type *bus, const char *nodename,
                                  int (*match)(struct device *, void *))
{
    find_node f = { nodename };
    struct device *dev = bus_find_device(&bus->bus, nullptr, &f, match);
    return dev ? to_xenbus_device(dev) : nullptr;
}

// Probes the entries of one type's directory and stops at the first error; an empty directory
// gives 0.
int probe_type(struct xen_bus_type *bus, const char *type)
{
    unsigned int n;
    char **dir = xenbus_directory(XBT_NIL, bus->root, type, &n);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    int err = 0;
    for (unsigned int i = 0; i < n && !err; i++)
        err = bus->probe(bus, type, dir[i]);
    // The names share one allocation with the pointer array, so a single kfree releases them all.
    kfree(dir);
    return err;
}

ssize_t nodename_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_xenbus_device(dev)->nodename);
}
ssize_t devtype_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_xenbus_device(dev)->devicetype);
}
ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s:%s\n", dev->bus->name, to_xenbus_device(dev)->devicetype);
}

} // namespace

extern "C" {

struct device_attribute xenbus_dev_attrs[] = {
    __ATTR(nodename, 0444, nodename_show, nullptr),
    __ATTR(devtype, 0444, devtype_show, nullptr),
    __ATTR(modalias, 0444, modalias_show, nullptr),
    {},
};

int xenbus_match(struct device *dev, struct device_driver *drv)
{
    struct xenbus_driver *xdrv = to_xenbus_driver(drv);
    return xdrv->ids && match_device(xdrv->ids, to_xenbus_device(dev)) != nullptr;
}

// Fills in otherend_id and otherend from the two named nodes under the device. On success the path
// string belongs to the device until free_otherend_details; on failure otherend is left unset.
int xenbus_read_otherend_details(struct xenbus_device *xendev, const char *id_node,
                                 const char *path_node)
{
    char *otherend = nullptr;
    int err = xenbus_gather(XBT_NIL, xendev->nodename, id_node, "%i", &xendev->otherend_id,
                            path_node, nullptr, &otherend, nullptr);
    if (err) {
        xenbus_dev_fatal(xendev, err, "reading other end details from %s", xendev->nodename);
        return err;
    }
    // Stored before it is checked, so that the failure branch can release it through
    // free_otherend_details.
    xendev->otherend = otherend;
    if (!otherend[0] || !xenbus_exists(XBT_NIL, otherend, "")) {
        xenbus_dev_fatal(xendev, -ENOENT,
                         "unable to read other end from %s.  missing or inaccessible.",
                         xendev->nodename);
        free_otherend_details(xendev);
        return -ENOENT;
    }
    return 0;
}

void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len,
                             int ignore_on_shutdown)
{
    struct xenbus_device *dev = container_of(watch, struct xenbus_device, otherend_watch);
    struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
    const char *path = vec[XS_WATCH_PATH];
    if (!dev->otherend || strncmp(dev->otherend, path, strlen(dev->otherend))) {
        dev_dbg(&dev->dev, "Ignoring watch at %s\n", path);
        return;
    }
    enum xenbus_state state = xenbus_read_driver_state(dev->otherend);
    dev_dbg(&dev->dev, "state is %d, (%s), %s, %s\n", state, xenbus_strstate(state),
            dev->otherend_watch.node, path);

    // Once the system is going down the driver is no longer called; at most a Closing back end is
    // answered, for buses that ask for it.
    if (system_state > SYSTEM_RUNNING) {
        if (ignore_on_shutdown && state == XenbusStateClosing)
            xenbus_frontend_closed(dev);
        return;
    }
    if (drv->otherend_changed)
        drv->otherend_changed(dev, state);
}

int xenbus_dev_probe(struct device *_dev)
{
    struct xenbus_device *dev = to_xenbus_device(_dev);
    struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);
    const struct xenbus_device_id *id;
    int err;

    // The bus match gave only a yes or no, so the table entry is looked up again to be handed to
    // the driver's probe.
    if (!drv->probe || !(id = match_device(drv->ids, dev))) {
        err = -ENODEV;
        goto fail;
    }
    // Comes before the driver's probe, which may then rely on otherend and otherend_id.
    if ((err = talk_to_otherend(dev))) {
        dev_warn(&dev->dev, "talk_to_otherend on %s failed.\n", dev->nodename);
        return err;
    }
    if ((err = drv->probe(dev, id)))
        goto fail;
    // Set up last, so that otherend_changed cannot reach a driver whose probe has not finished.
    if ((err = watch_otherend(dev))) {
        dev_warn(&dev->dev, "watch_otherend on %s failed.\n", dev->nodename);
        // A device whose probe failed is never removed: what the driver set
        // up is undone here, as a removal would.
        if (drv->remove)
            drv->remove(dev);
        free_otherend_details(dev);
        xenbus_switch_state(dev, XenbusStateClosed);
        return err;
    }
    return 0;
fail:
    // Nothing else frees the other end's path of a device left unbound.
    free_otherend_details(dev);
    xenbus_dev_error(dev, err, "xenbus_dev_probe on %s", dev->nodename);
    xenbus_switch_state(dev, XenbusStateClosed);
    return err;
}

// Undoes the probe in reverse: the watch goes first so that state changes stop arriving, and the
// other end's path goes after the driver's remove, which may still use it.
int xenbus_dev_remove(struct device *_dev)
{
    struct xenbus_device *dev = to_xenbus_device(_dev);
    struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);
    free_otherend_watch(dev);
    if (drv->remove)
        drv->remove(dev);
    free_otherend_details(dev);
    xenbus_switch_state(dev, XenbusStateClosed);
    return 0;
}

void xenbus_dev_shutdown(struct device *_dev)
{
    struct xenbus_device *dev = to_xenbus_device(_dev);
    // Keeps the device from being freed during a wait that can last five seconds.
    get_device(&dev->dev);
    if (dev->state != XenbusStateConnected) {
        pr_info("xenbus: %s: %s: %s != Connected, skipping\n", __func__, dev->nodename,
                xenbus_strstate(dev->state));
    } else {
        xenbus_switch_state(dev, XenbusStateClosing);
        if (!wait_for_completion_timeout(&dev->down, 5 * HZ))
            pr_info("xenbus: %s: %s timeout closing device\n", __func__, dev->nodename);
    }
    put_device(&dev->dev);
}

// The bus must be set before driver_register, which uses it to find matching devices and may probe
// them before returning.
int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus)
{
    drv->driver.bus = &bus->bus;
    return driver_register(&drv->driver);
}

void xenbus_unregister_driver(struct xenbus_driver *drv)
{
    driver_unregister(&drv->driver);
}

int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename)
{
    // Any other state is not an error: returning 0 lets a scan in probe_type go on to the next
    // entry.
    if (xenbus_read_driver_state(nodename) != XenbusStateInitialising)
        return 0;
    // Both strings live right behind the struct, so one kfree releases everything. For
    // "device/vif/0" and "vif" the extra room is 13 + 4 = 17 bytes.
    size_t stringlen = strlen(nodename) + 1 + strlen(type) + 1;
    auto *xendev = (struct xenbus_device *)kzalloc(sizeof(struct xenbus_device) + stringlen, GFP_KERNEL);
    if (!xendev)
        return -ENOMEM;
    xendev->state = XenbusStateInitialising;
    char *tmp = (char *)(xendev + 1);
    strcpy(tmp, nodename);
    xendev->nodename = tmp;
    tmp += strlen(tmp) + 1;
    strcpy(tmp, type);
    xendev->devicetype = tmp;
    init_completion(&xendev->down);
    xendev->dev.bus = &bus->bus;
    xendev->dev.release = xenbus_dev_release;

    char bus_id[XEN_BUS_ID_SIZE];
    int err = bus->get_bus_id(bus_id, xendev->nodename);
    if (err) {
        // Not yet registered, so there is no reference count to drop and the memory is freed
        // directly.
        kfree(xendev);
        return err;
    }
    dev_set_name(&xendev->dev, "%s", bus_id);
    if ((err = device_register(&xendev->dev))) {
        // After device_register, even a failed one, the device is reference counted: put_device
        // frees its name and ends in xenbus_dev_release, so a kfree here would be a double free.
        put_device(&xendev->dev);
        return err;
    }
    return 0;
}

int xenbus_probe_devices(struct xen_bus_type *bus)
{
    unsigned int n;
    char **dir = xenbus_directory(XBT_NIL, bus->root, "", &n);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    int err = 0;
    for (unsigned int i = 0; i < n && !err; i++)
        err = probe_type(bus, dir[i]);
    kfree(dir);
    return err;
}

// Called with the path of a changed node, which may lie at, above or below a device's own
// directory. Changes to a device already known end in a lookup and nothing more.
void xenbus_dev_changed(const char *node, struct xen_bus_type *bus)
{
    // A directory gone takes every device at or below it, a type's
    // directory too; a new device needs a root, a type and an id.
    const char *first = strchr(node, '/');
    if (!first)
        return;
    if (!xenbus_exists(XBT_NIL, node, "")) {
        struct xenbus_device *dev;
        // Unregistering takes the device off the bus, so each pass finds another one until none is
        // left. The put_device drops the reference from the lookup.
        while ((dev = find_device(bus, node, cmp_dev_under))) {
            device_unregister(&dev->dev);
            put_device(&dev->dev);
        }
        return;
    }
    if (!strchr(first + 1, '/'))
        return;
    char type[20];
    const char *t = first + 1;
    size_t tlen = min(strcspn(t, "/"), sizeof(type) - 1);
    memcpy(type, t, tlen);
    type[tlen] = 0;

    // The device's root: the prefix of node holding `levels` components.
    const char *p = node;
    // Steps over `levels` slashes, then takes the component that follows. With levels 2 and
    // "device/vif/0/state", p ends at "0/state", 11 characters in, so rootlen is 1 + 11 = 12 and
    // root is "device/vif/0".
    for (unsigned int i = 0; i < bus->levels; i++) {
        p = strchr(p, '/');
        if (!p)
            break;
        p++;
    }
    if (!p)
        return;
    size_t rootlen = strcspn(p, "/") + (p - node);
    char *root = kasprintf(GFP_KERNEL, "%.*s", (int)rootlen, node);
    if (!root)
        return;
    struct xenbus_device *dev = find_device(bus, root, cmp_dev);
    if (!dev)
        xenbus_probe_node(bus, type, root);
    else
        put_device(&dev->dev);
    kfree(root);
}

// A driver's failure is logged but not returned, so it does not stop the suspend.
int xenbus_dev_suspend(struct device *dev)
{
    struct xenbus_device *xdev = to_xenbus_device(dev);
    if (!dev->driver)
        return 0;
    struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
    if (drv->suspend)
        if (int err = drv->suspend(xdev); err)
            pr_warn("xenbus: suspend %s failed: %i\n", dev_name(dev), err);
    return 0;
}

// Repeats the steps of a probe in the same order: other end, driver, watch. An unbound device has
// nothing to restore.
int xenbus_dev_resume(struct device *dev)
{
    struct xenbus_device *xdev = to_xenbus_device(dev);
    if (!dev->driver)
        return 0;
    struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
    int err = talk_to_otherend(xdev);
    if (err) {
        pr_warn("xenbus: resume (talk_to_otherend) %s failed: %i\n", dev_name(dev), err);
        return err;
    }
    // xenbus_switch_state writes only changes, so with Connected still cached a driver's later
    // switch to Connected would never reach the store.
    xdev->state = XenbusStateInitialising;
    if (drv->resume && (err = drv->resume(xdev))) {
        pr_warn("xenbus: resume %s failed: %i\n", dev_name(dev), err);
        return err;
    }
    if ((err = watch_otherend(xdev))) {
        pr_warn("xenbus: resume (watch_otherend) %s failed: %d.\n", dev_name(dev), err);
        return err;
    }
    return 0;
}

int xenbus_dev_cancel(struct device *)
{
    return 0;
}

// A node that is absent or does not parse as a number counts as offline.
int xenbus_dev_is_online(struct xenbus_device *dev)
{
    int online;
    if (xenbus_scanf(XBT_NIL, dev->nodename, "online", "%d", &online) != 1)
        online = 0;
    return online;
}

} // extern "C"
