// Buses: registration, /sys/bus/<name> with its files, device and driver
// membership, the notifier chain, subsystem interfaces, the iterators and
// the links between drivers and module directories.
#include "base.h"
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/module_kobject.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {
struct kset *bus_kset;
struct kset *system_kset;
}

extern "C++" {
namespace bus_detail {
pause_point_of<struct device *> remove_device_pause;
}
}

namespace {

struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

// A name written to a sysfs file: one trailing newline does not count.
bool name_matches(const char *dev_name, const char *name)
{
    size_t len = strlen(name);
    if (len && name[len - 1] == '\n')
        len--;
    return strlen(dev_name) == len && memcmp(dev_name, name, len) == 0;
}

} // namespace

extern "C" {

// A reference on the bus's set; both accept none.
struct bus_type *bus_get(struct bus_type *bus)
{
    if (bus && bus->p) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

void bus_put(struct bus_type *bus)
{
    if (bus)
        kset_put(&bus->p->subsys);
}

#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    if (!drv_attr->show)
        return -EIO;
    return drv_attr->show(to_driver(kobj)->driver, buf);
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                              size_t count)
{
    struct driver_attribute *drv_attr = to_drv_attr(attr);
    if (!drv_attr->store)
        return -EIO;
    return drv_attr->store(to_driver(kobj)->driver, buf, count);
}

static const struct sysfs_ops driver_sysfs_ops = {
    .show = drv_attr_show,
    .store = drv_attr_store,
};

static void driver_release(struct kobject *kobj)
{
    kfree(to_driver(kobj));
}

struct kobj_type driver_ktype = {
    .release = driver_release,
    .sysfs_ops = &driver_sysfs_ops,
};

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    if (!bus_attr->show)
        return 0;
    return bus_attr->show(to_subsys_private(kobj)->bus, buf);
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                              size_t count)
{
    struct bus_attribute *bus_attr = to_bus_attr(attr);
    if (!bus_attr->store)
        return 0;
    return bus_attr->store(to_subsys_private(kobj)->bus, buf, count);
}

static const struct sysfs_ops bus_sysfs_ops = {
    .show = bus_attr_show,
    .store = bus_attr_store,
};

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

static void bus_release(struct kobject *kobj)
{
    struct subsys_private *priv = to_subsys_private(kobj);
    struct bus_type *bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}

struct kobj_type bus_ktype = {
    .release = bus_release,
    .sysfs_ops = &bus_sysfs_ops,
};

static int bus_uevent_filter(struct kset *kset, struct kobject *kobj)
{
    return kobj->ktype == &bus_ktype;
}

static const struct kset_uevent_ops bus_uevent_ops = {
    .filter = bus_uevent_filter,
};

// ---- driver files: bind and unbind ----

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && dev->driver == drv) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        // Bound to another driver meanwhile: not ours to unbind.
        if (dev->driver == drv) {
            __device_release_driver(dev);
            err = count;
        }
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

static DRIVER_ATTR(unbind, 0200, nullptr, unbind_store);

static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
    struct bus_type *bus = bus_get(drv->bus);
    ssize_t err = -ENODEV;
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && !dev->driver && driver_match_device(drv, dev)) {
        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        int ret = dev->driver ? 0 : driver_probe_device(drv, dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        if (ret > 0)
            err = count;
        else if (ret == 0)
            err = -ENODEV;
        else
            err = ret;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

static DRIVER_ATTR(bind, 0200, nullptr, bind_store);

static int add_bind_files(struct device_driver *drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

static void remove_bind_files(struct device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

static ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return count;
}

static DRIVER_ATTR(uevent, 0200, nullptr, driver_uevent_store);

// ---- bus files ----

// Offers one unbound device to the drivers under its parent's lock:
// 0 for bound or not bound, or the negative error.
static int bus_rescan_devices_helper(struct device *dev, void *data)
{
    int ret = 0;
    if (!dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        ret = device_attach(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return ret < 0 ? ret : 0;
}

static ssize_t store_drivers_probe(struct bus_type *bus, const char *buf, size_t count)
{
    struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    ssize_t err = bus_rescan_devices_helper(dev, nullptr) < 0 ? -EINVAL : (ssize_t)count;
    put_device(dev);
    return err;
}

static ssize_t show_drivers_autoprobe(struct bus_type *bus, char *buf)
{
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t store_drivers_autoprobe(struct bus_type *bus, const char *buf, size_t count)
{
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

static BUS_ATTR(drivers_probe, 0200, nullptr, store_drivers_probe);
static BUS_ATTR(drivers_autoprobe, 0644, show_drivers_autoprobe, store_drivers_autoprobe);

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return count;
}

static BUS_ATTR(uevent, 0200, nullptr, bus_uevent_store);

static int add_probe_files(struct bus_type *bus)
{
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

static void remove_probe_files(struct bus_type *bus)
{
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

// ---- iterators ----

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
                     int (*fn)(struct device *, void *))
{
    if (!bus || !bus->p)
        return -EINVAL;
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    klist_iter_init_node(&bus->p->klist_devices, &i,
                         start && start->p ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)) && !error)
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data))
{
    if (!bus || !bus->p)
        return nullptr;
    struct klist_iter i;
    struct device *dev;
    klist_iter_init_node(&bus->p->klist_devices, &i,
                         start && start->p ? &start->p->knode_bus : nullptr);
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

static int match_name(struct device *dev, void *data)
{
    return name_matches(dev_name(dev), (const char *)data);
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
                                       const char *name)
{
    return bus_find_device(bus, start, (void *)name, match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id,
                                        struct device *hint)
{
    if (!subsys || !subsys->p)
        return nullptr;
    struct klist_iter i;
    struct device *dev;

    if (hint && hint->p) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }

    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while ((dev = next_device(&i))) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *, void *))
{
    if (!bus || !bus->p)
        return -EINVAL;
    struct klist_iter i;
    struct device_driver *drv;
    int error = 0;
    klist_iter_init_node(&bus->p->klist_drivers, &i,
                         start && start->p ? &start->p->knode_bus : nullptr);
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    return error;
}

// ---- device membership ----

static int bus_add_dev_attrs(struct bus_type *bus, struct device *dev)
{
    if (!bus->dev_attrs)
        return 0;
    int error = 0;
    int i;
    for (i = 0; bus->dev_attrs[i].attr.name; i++) {
        error = device_create_file(dev, &bus->dev_attrs[i]);
        if (error) {
            while (--i >= 0)
                device_remove_file(dev, &bus->dev_attrs[i]);
            break;
        }
    }
    return error;
}

static void bus_remove_dev_attrs(struct bus_type *bus, struct device *dev)
{
    if (!bus->dev_attrs)
        return;
    for (int i = 0; bus->dev_attrs[i].attr.name; i++)
        device_remove_file(dev, &bus->dev_attrs[i]);
}

int bus_add_device(struct device *dev)
{
    struct bus_type *bus = bus_get(dev->bus);
    if (!bus)
        return 0;

    pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
    int error = bus_add_dev_attrs(bus, dev);
    if (error)
        goto out_put;
    error = device_add_groups(dev, bus->dev_groups);
    if (error)
        goto out_groups;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_id;
    error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;

out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_id:
    device_remove_groups(dev, bus->dev_groups);
out_groups:
    bus_remove_dev_attrs(bus, dev);
out_put:
    bus_put(bus);
    return error;
}

void bus_probe_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    if (!bus)
        return;

    if (bus->p->drivers_autoprobe) {
        int ret = device_attach(dev);
        WARN_ON(ret < 0);
    }

    mutex_guard g(&bus->p->mutex);
    // A retry racing the deletion: the flag is set before removal takes
    // this mutex to call remove_dev, so seeing it clear here means
    // remove_dev is still to come.
    if (dev->p->dead)
        return;
    dev->p->sif_added = true;
    struct subsys_interface *sif;
    list_for_each_entry(sif, &bus->p->interfaces, node)
        if (sif->add_dev)
            sif->add_dev(dev, sif);
}

// The files, links and list membership bus_add_device made.
static void bus_drop_device(struct bus_type *bus, struct device *dev)
{
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    bus_remove_dev_attrs(bus, dev);
    device_remove_groups(dev, bus->dev_groups);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
}

void bus_remove_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    if (!bus)
        return;

    {
        mutex_guard g(&bus->p->mutex);
        if (dev->p->sif_added) {
            struct subsys_interface *sif;
            list_for_each_entry(sif, &bus->p->interfaces, node)
                if (sif->remove_dev)
                    sif->remove_dev(dev, sif);
            dev->p->sif_added = false;
        }
    }
    bus_detail::remove_device_pause.reached(dev);

    bus_drop_device(bus, dev);
    pr_debug("bus: '%s': remove device %s\n", bus->name, dev_name(dev));
    device_release_driver(dev);
    bus_put(bus);
}

void bus_undo_add_device(struct device *dev)
{
    struct bus_type *bus = dev->bus;
    if (!bus)
        return;
    bus_drop_device(bus, dev);
    bus_put(bus);
}

// ---- module links ----

// Guards the creation of module "drivers" directories.
static DEFINE_MUTEX(drivers_dir_mutex);

static char *make_driver_name(struct device_driver *drv)
{
    return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

static struct kobject *module_drivers_dir(struct module_kobject *mk)
{
    mutex_guard g(&drivers_dir_mutex);
    if (!mk->drivers_dir)
        mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
    return mk->drivers_dir;
}

static struct module_kobject *driver_module_kobject(struct module *mod, struct device_driver *drv)
{
    return mod ? &mod->mkobj : drv->p->mkobj;
}

void module_add_driver(struct module *mod, struct device_driver *drv)
{
    if (!drv)
        return;
    struct module_kobject *mk;
    if (mod) {
        // A loaded module's directory outlives its drivers.
        mk = &mod->mkobj;
    } else {
        if (!drv->mod_name || !module_kset)
            return;
        // Built-in module directories live for ever: the lookup's reference
        // need not be kept.
        struct kobject *mkobj = kset_find_obj(module_kset, drv->mod_name);
        if (!mkobj)
            return;
        mk = container_of(mkobj, struct module_kobject, kobj);
        kobject_put(mkobj);
    }
    drv->p->mkobj = mk;

    (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    char *driver_name = make_driver_name(drv);
    if (driver_name) {
        if (struct kobject *dir = module_drivers_dir(mk))
            (void)sysfs_create_link(dir, &drv->p->kobj, driver_name);
        kfree(driver_name);
    }
}

void module_remove_driver(struct device_driver *drv)
{
    if (!drv)
        return;
    struct module_kobject *mk = driver_module_kobject(drv->owner, drv);
    if (!mk)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    if (mk->drivers_dir) {
        char *driver_name = make_driver_name(drv);
        if (driver_name) {
            sysfs_remove_link(mk->drivers_dir, driver_name);
            kfree(driver_name);
        }
    }
}

// ---- driver membership ----

int bus_add_driver(struct device_driver *drv)
{
    struct bus_type *bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;

    pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);

    int error;
    auto *priv = (struct driver_private *)kzalloc(sizeof(struct driver_private), GFP_KERNEL);
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;

    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_unregister;
    }
    module_add_driver(drv->owner, drv);

    if (driver_create_file(drv, &driver_attr_uevent))
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
    if (driver_add_groups(drv, bus->drv_groups))
        printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", __func__, drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
    return 0;

out_unregister:
    if (klist_node_attached(&priv->knode_bus))
        klist_remove(&priv->knode_bus);
    kobject_put(&priv->kobj);
    drv->p = nullptr;
out_put_bus:
    bus_put(bus);
    return error;
}

void bus_remove_driver(struct device_driver *drv)
{
    if (!drv->bus)
        return;

    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    drv->p = nullptr;
    bus_put(drv->bus);
}

int bus_rescan_devices(struct bus_type *bus)
{
    return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

int device_reprobe(struct device *dev)
{
    if (dev->driver) {
        if (dev->parent)
            device_lock(dev->parent);
        device_release_driver(dev);
        if (dev->parent)
            device_unlock(dev->parent);
    }
    return bus_rescan_devices_helper(dev, nullptr);
}

// ---- bus registration ----

static void klist_devices_get(struct klist_node *n)
{
    get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(struct klist_node *n)
{
    put_device(to_device_private_bus(n)->device);
}

static int bus_add_groups(struct bus_type *bus, const struct attribute_group **groups)
{
    return sysfs_create_groups(&bus->p->subsys.kobj, groups);
}

static void bus_remove_groups(struct bus_type *bus, const struct attribute_group **groups)
{
    sysfs_remove_groups(&bus->p->subsys.kobj, groups);
}

int bus_register(struct bus_type *bus)
{
    auto *priv = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;

    priv->bus = bus;
    bus->p = priv;
    BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval) {
        kfree(priv);
        bus->p = nullptr;
        return retval;
    }

    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;

    retval = kset_register(&priv->subsys);
    if (retval) {
        // The release frees the private part and its name, and clears p.
        kset_put(&priv->subsys);
        return retval;
    }

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;

    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }

    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_add_groups(bus, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;

    pr_debug("bus: '%s': registered\n", bus->name);
    return 0;

bus_groups_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // The last reference frees the private part and clears bus->p.
    kset_unregister(&priv->subsys);
    return retval;
}

void bus_unregister(struct bus_type *bus)
{
    pr_debug("bus: '%s': unregistering\n", bus->name);
    if (bus->dev_root) {
        device_unregister(bus->dev_root);
        bus->dev_root = nullptr;
    }
    bus_remove_groups(bus, bus->bus_groups);
    remove_probe_files(bus);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus)
{
    return &bus->p->subsys;
}

struct klist *bus_get_device_klist(struct bus_type *bus)
{
    return &bus->p->klist_devices;
}

// Inserts a before the first placed device b with compare(a, b) <= 0.
static void device_insertion_sort_klist(struct device *a, struct list_head *list,
                                        int (*compare)(const struct device *a,
                                                       const struct device *b))
{
    struct device_private *dev_prv;
    list_for_each_entry(dev_prv, list, knode_bus.n_node) {
        if (compare(a, dev_prv->device) <= 0) {
            list_move_tail(&a->p->knode_bus.n_node, &dev_prv->knode_bus.n_node);
            return;
        }
    }
    list_move_tail(&a->p->knode_bus.n_node, list);
}

void bus_sort_breadthfirst(struct bus_type *bus,
                           int (*compare)(const struct device *a, const struct device *b))
{
    LIST_HEAD(sorted_devices);
    struct klist *device_klist = bus_get_device_klist(bus);
    struct device_private *dev_prv, *tmp;

    spin_guard g(&device_klist->k_lock);
    list_for_each_entry_safe(dev_prv, tmp, &device_klist->k_list, knode_bus.n_node)
        device_insertion_sort_klist(dev_prv->device, &sorted_devices, compare);
    list_splice(&sorted_devices, &device_klist->k_list);
}

// ---- subsystem interfaces and subsystems ----

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
                          struct device *start, const struct device_type *type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki,
                         start && start->p ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = to_device_private_bus(knode)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter)
{
    klist_iter_exit(&iter->ki);
}

int subsys_interface_register(struct subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    struct bus_type *subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;

    mutex_guard g(&subsys->p->mutex);
    list_add_tail(&sif->node, &subsys->p->interfaces);
    if (sif->add_dev) {
        struct subsys_dev_iter iter;
        struct device *dev;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        // A device on the list whose add has not yet reached its
        // interface step is given to this interface by that step.
        while ((dev = subsys_dev_iter_next(&iter)))
            if (dev->p->sif_added)
                sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return;
    struct bus_type *subsys = sif->subsys;
    {
        mutex_guard g(&subsys->p->mutex);
        list_del_init(&sif->node);
        if (sif->remove_dev) {
            struct subsys_dev_iter iter;
            struct device *dev;
            subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
            while ((dev = subsys_dev_iter_next(&iter)))
                if (dev->p->sif_added)
                    sif->remove_dev(dev, sif);
            subsys_dev_iter_exit(&iter);
        }
    }
    bus_put(subsys);
}

static void system_root_device_release(struct device *dev)
{
    kfree(dev);
}

static int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
                           struct kobject *parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;

    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0) {
        kfree(dev);
        goto err_dev;
    }
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;

    err = device_register(dev);
    if (err < 0) {
        put_device(dev);
        goto err_dev;
    }
    subsys->dev_root = dev;
    return 0;

err_dev:
    bus_unregister(subsys);
    return err;
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
    struct kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

int buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}

} // extern "C"
