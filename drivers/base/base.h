#pragma once
// Internals of the device model, shared by the files of drivers/base only.
#include <tovra/device.h>
#include <tovra/notifier.h>
#include <tovra/pause_point.h>

struct module_kobject;

extern "C" {

// The private part of a bus, and of a class.
struct subsys_private {
    struct kset subsys;                 // the bus or class directory
    struct kset *devices_kset;          // "devices" inside a bus directory
    struct list_head interfaces;        // guarded by mutex
    struct mutex mutex;                 // "subsys mutex": interfaces and their calls

    struct kset *drivers_kset;          // "drivers" inside a bus directory
    struct klist klist_devices;         // registration order; nodes hold device references
    struct klist klist_drivers;         // registration order; no references
    struct blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1; // offer new devices and drivers to each other
    struct bus_type *bus;

    struct kset glue_dirs;              // classes only: glue directories
    struct class_ *class_;              // classes only: back pointer
};

static inline struct subsys_private *to_subsys_private(struct kobject *kobj)
{
    return container_of(kobj, struct subsys_private, subsys.kobj);
}

struct driver_private {
    struct kobject kobj;                // the driver directory
    struct klist klist_devices;         // bound devices; no references
    struct klist_node knode_bus;
    struct module_kobject *mkobj;       // module directory found through mod_name
    struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *kobj)
{
    return container_of(kobj, struct driver_private, kobj);
}

struct device_private {
    struct klist klist_children;        // nodes take and drop child references
    struct klist_node knode_parent;
    struct klist_node knode_driver;     // attached: the device is bound
    struct klist_node knode_bus;
    struct list_head deferred_probe;    // guarded by deferred_probe_mutex; self when not listed
    void *driver_data;
    struct device *device;
    // Set under the device lock when deletion begins; a binder that takes
    // the lock afterwards must leave the device alone, or it would bind
    // (or list for a retry) a device that removal has already unbound.
    bool dead;
    // Guarded by the bus mutex: the bus's interfaces have been given the
    // device (its add has reached the interface step) and not yet taken it
    // back. An interface registered or unregistered while the device is on
    // the bus list but outside that span must leave it alone, or it would
    // hear of it twice, or of a device that never arrives and goes away.
    bool sif_added;
};

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_parent);
}

static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_driver);
}

static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
    return container_of(n, struct device_private, knode_bus);
}

// Start-up steps of driver_init (devtmpfs, platform, CPU and container
// steps live in their own files).
int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
int hypervisor_init(void);

// Bus membership of devices and drivers.
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
struct bus_type *bus_get(struct bus_type *bus);
void bus_put(struct bus_type *bus);
void bus_remove_device(struct device *dev);
// Undoes bus_add_device of a device whose add failed later: it was never
// offered to drivers nor shown to interfaces, so none hears of its removal.
void bus_undo_add_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);

// The queue of the deferred-probe retries.
extern struct workqueue_struct *deferred_wq;

void driver_detach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_deferred_probe_del(struct device *dev);

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// The device's private part, made on first need; 0 or -ENOMEM.
int device_private_init(struct device *dev);

char *make_class_name(const char *name, struct kobject *kobj);

void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);

// The type of device kobjects, for the uevent filter and the class code.
extern struct kobj_type device_ktype;
extern struct kset *bus_kset;
extern struct kset *system_kset;
extern struct kset *class_kset;

// The "virtual" directory under "devices", made on first use.
struct kobject *virtual_device_parent(struct device *dev);

} // extern "C"

extern "C++" {
namespace bus_detail {
// Tests only: the next removal from its bus this task makes calls fn once,
// after the interfaces heard of it and before it leaves the bus list.
extern pause_point_of<struct device *> remove_device_pause;
}
}
