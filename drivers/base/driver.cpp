// Drivers: registration, lookup by name, driver files and groups, and the
// iterators over a driver's bound devices.
#include "base.h"
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>

namespace {

// Registers drivers with their bus, finds them by name and walks the devices bound to one.
// Registration checks the bus and the name, adds the driver to the bus, then its attribute groups,
// and announces it last; unregistering removes the groups before the driver. The walks share a
// klist iterator that this helper advances, turning a list node into its device and giving null at
// the end.
struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

} // namespace

extern "C" {

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *, void *))
{
    if (!drv || !drv->p)
        return -EINVAL;
    struct klist_iter i;
    struct device *dev;
    int error = 0;
    // With a start device the walk begins after its node; with null it begins at the head of the
    // list.
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->p ? &start->p->knode_driver : nullptr);
    // A non-zero result of fn ends the walk and is returned unchanged; an empty list gives 0.
    while ((dev = next_device(&i)) && !error) {
        // The extra reference keeps dev alive while fn runs.
        get_device(dev);
        error = fn(dev, data);
        put_device(dev);
    }
    klist_iter_exit(&i);
    return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    struct klist_iter i;
    struct device *dev;
    klist_iter_init_node(&drv->p->klist_devices, &i,
                         start && start->p ? &start->p->knode_driver : nullptr);
    // A match leaves the loop with a reference taken, which the caller must drop with put_device;
    // running off the end leaves dev null.
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(struct device_driver *drv)
{
    // A driver for a bus that was never registered is a caller error: it is
    // refused rather than halting the system.
    if (WARN(!drv->bus || !drv->bus->p, "Driver '%s' was unable to register with bus_type "
             "'%s' because the bus was not initialized.\n", drv->name,
             drv->bus ? drv->bus->name : "(none)"))
        return -EINVAL;

    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n",
               drv->name);

    // A name can be registered once per bus; a second driver of that name gets -EBUSY before
    // anything is changed.
    if (driver_find(drv->name, drv->bus)) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }

    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        // Without its groups the driver is taken off the bus again, so an error does not leave it
        // registered.
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

void driver_unregister(struct device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    // The groups go first, while drv->p->kobj, which carries their files, is still there.
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
    struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
    if (!k)
        return nullptr;
    // The driver's own registration keeps it alive; drop the lookup's.
    kobject_put(k);
    return to_driver(k)->driver;
}

} // extern "C"
