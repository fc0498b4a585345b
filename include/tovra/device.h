#pragma once
// The device model: devices, buses, drivers and classes. Every bus- or
// class-specific device embeds one struct device and reaches the rest of the
// model through it. All calls here may sleep unless a line says otherwise.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/kobject.h>
#include <tovra/klist.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/gfp.h>
#include <tovra/dynamic_debug.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/pm.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/errno.h>

struct device;
struct device_private;
struct device_driver;
struct driver_private;
struct subsys_private;
struct bus_type;
struct class_;             // `class` is a C++ keyword
struct class_compat;
struct of_device_id;
struct acpi_device_id;
struct dma_coherent_mem;
struct device_node;
struct iommu_ops;
struct iommu_group;
struct acpi_device;
struct notifier_block;
struct lock_class_key;
struct kobj_ns_type_operations;
struct pinctrl;
struct pinctrl_state;

// Bus notifier events, passed to the chain with the device as data.
#define BUS_NOTIFY_ADD_DEVICE     0x00000001 // added, before its "add" event
#define BUS_NOTIFY_DEL_DEVICE     0x00000002 // first step of removal
#define BUS_NOTIFY_BIND_DRIVER    0x00000003 // about to bind, links not yet made
#define BUS_NOTIFY_BOUND_DRIVER   0x00000004 // bound after a successful probe
#define BUS_NOTIFY_UNBIND_DRIVER  0x00000005 // about to unbind
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000006 // unbound

extern "C" {

// ---- buses ----

struct bus_attribute {
    struct attribute attr;
    ssize_t (*show)(struct bus_type *bus, char *buf);
    ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

#define BUS_ATTR(_name, _mode, _show, _store) \
    struct bus_attribute bus_attr_##_name = { \
        .attr = { .name = #_name, .mode = _mode }, .show = _show, .store = _store }

struct device_attribute;

struct bus_type {
    const char *name;
    const char *dev_name;                   // devices without a name become "%s%u" with their id
    struct device *dev_root;                // root device of a subsystem
    struct device_attribute *dev_attrs;     // ended by an entry without a name
    const struct attribute_group **bus_groups;
    const struct attribute_group **dev_groups;
    const struct attribute_group **drv_groups;

    int (*match)(struct device *dev, struct device_driver *drv);
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);

    int (*online)(struct device *dev);
    int (*offline)(struct device *dev);

    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);

    const struct dev_pm_ops *pm;
    struct iommu_ops *iommu_ops;

    struct subsys_private *p;
    struct lock_class_key *lock_key;        // no content in this build
};

[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_rescan_devices(struct bus_type *bus);
[[nodiscard]] int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);

// A subsystem: a bus whose devices sit under a root device named after it
// in /sys/devices/system (respectively /sys/devices/virtual).
[[nodiscard]] int subsys_system_register(struct bus_type *subsys,
                                         const struct attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(struct bus_type *subsys,
                                          const struct attribute_group **groups);

struct subsys_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;         // none: every device
};
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
                          struct device *start, const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);

// The iterators hold a reference on the current device while calling out.
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
                     int (*fn)(struct device *dev, void *data));
// Returned with a reference the caller drops.
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
                                       const char *name);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id,
                                        struct device *hint);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data));
void bus_sort_breadthfirst(struct bus_type *bus,
                           int (*compare)(const struct device *a, const struct device *b));

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);

struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);

// ---- drivers ----

struct device_driver {
    const char *name;
    struct bus_type *bus;

    struct module *owner;
    const char *mod_name;                   // built-in module, for the /sys/module link

    bool suppress_bind_attrs;               // no "bind"/"unbind" files

    const struct of_device_id *of_match_table;          // always empty here
    const struct acpi_device_id *acpi_match_table;

    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);
    const struct attribute_group **groups;

    const struct dev_pm_ops *pm;

    struct driver_private *p;
};

[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);

// The registered driver of that name on the bus, or none; no reference.
struct device_driver *driver_find(const char *name, struct bus_type *bus);
// 0 when no probe is running, else -EBUSY.
int driver_probe_done(void);
// Sleeps until no probe is running and asynchronous start-up calls are done.
void wait_for_device_probe(void);

struct driver_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device_driver *driver, char *buf);
    ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

#define DRIVER_ATTR(_name, _mode, _show, _store) \
    struct driver_attribute driver_attr_##_name = { \
        .attr = { .name = #_name, .mode = _mode }, .show = _show, .store = _store }

[[nodiscard]] int driver_create_file(struct device_driver *driver,
                                     const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
[[nodiscard]] int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data));

// ---- subsystem interfaces ----

// Told of every device of a bus: existing ones at registration, new ones
// after they were offered to the drivers, removed ones first thing.
struct subsys_interface {
    const char *name;
    struct bus_type *subsys;
    struct list_head node;
    int (*add_dev)(struct device *dev, struct subsys_interface *sif);
    int (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);

// ---- classes ----

struct class_attribute;

struct class_ {
    const char *name;
    struct module *owner;

    struct class_attribute *class_attrs;    // ended by an entry without a name
    const struct attribute_group **dev_groups;
    struct kobject *dev_kobj;               // holds the "%u:%u" links; "char" when left empty

    int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode);

    void (*class_release)(struct class_ *cls);
    void (*dev_release)(struct device *dev);

    int (*suspend)(struct device *dev, pm_message_t state);
    int (*resume)(struct device *dev);

    const struct kobj_ns_type_operations *ns_type;
    const void *(*namespace_)(struct device *dev);

    const struct dev_pm_ops *pm;

    struct subsys_private *p;
};

struct class_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;         // none: every member
};

extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;

[[nodiscard]] int __class_register(struct class_ *cls, struct lock_class_key *key);
void class_unregister(struct class_ *cls);

#define class_register(cls) __class_register((cls), nullptr)

struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev,
                             struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev,
                              struct device *device_link);

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data));
// Returned with a reference the caller drops.
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));

struct class_attribute {
    struct attribute attr;
    ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
    ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf,
                     size_t count);
};

#define CLASS_ATTR(_name, _mode, _show, _store) \
    struct class_attribute class_attr_##_name = { \
        .attr = { .name = #_name, .mode = _mode }, .show = _show, .store = _store }

[[nodiscard]] int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr,
                                       const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);

static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
    return class_create_file_ns(cls, attr, nullptr);
}

static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
    class_remove_file_ns(cls, attr, nullptr);
}

// A class attribute showing a constant text.
struct class_attribute_string {
    struct class_attribute attr;
    char *str;
};

ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);

#define CLASS_ATTR_STRING(_name, _mode, _str) \
    struct class_attribute_string class_attr_##_name = { \
        .attr = { .attr = { .name = #_name, .mode = _mode }, \
                  .show = show_class_attr_string, .store = nullptr }, \
        .str = (char *)(_str) }

struct class_interface {
    struct list_head node;
    struct class_ *class_;
    int (*add_dev)(struct device *dev, struct class_interface *class_intf);
    void (*remove_dev)(struct device *dev, struct class_interface *class_intf);
};

int class_interface_register(struct class_interface *class_intf);
void class_interface_unregister(struct class_interface *class_intf);

struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
void class_destroy(struct class_ *cls);

#define class_create(owner, name) __class_create((owner), (name), nullptr)

// ---- devices ----

struct device_type {
    const char *name;                       // reported as DEVTYPE
    const struct attribute_group **groups;
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(struct device *dev);

    const struct dev_pm_ops *pm;
};

struct device_attribute {
    struct attribute attr;
    // Formats into one zeroed page; returns the length.
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    // Returns the bytes consumed or a negative errno.
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
};

// A device attribute backed by a variable, for the generic helpers below.
struct dev_ext_attribute {
    struct device_attribute attr;
    void *var;
};

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf,
                         size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf,
                          size_t count);

#define __DEVICE_ATTR_INIT(_name, _mode, _show, _store) \
    { .attr = { .name = #_name, .mode = _mode }, .show = _show, .store = _store }

#define DEVICE_ATTR(_name, _mode, _show, _store) \
    struct device_attribute dev_attr_##_name = __DEVICE_ATTR_INIT(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) \
    struct device_attribute dev_attr_##_name = \
        __DEVICE_ATTR_INIT(_name, 0644, _name##_show, _name##_store)
#define DEVICE_ATTR_RO(_name) \
    struct device_attribute dev_attr_##_name = __DEVICE_ATTR_INIT(_name, 0444, _name##_show, nullptr)
#define DEVICE_ATTR_WO(_name) \
    struct device_attribute dev_attr_##_name = __DEVICE_ATTR_INIT(_name, 0200, nullptr, _name##_store)
#define DEVICE_ULONG_ATTR(_name, _mode, _var) \
    struct dev_ext_attribute dev_attr_##_name = { \
        .attr = __DEVICE_ATTR_INIT(_name, _mode, device_show_ulong, device_store_ulong), \
        .var = &(_var) }
#define DEVICE_INT_ATTR(_name, _mode, _var) \
    struct dev_ext_attribute dev_attr_##_name = { \
        .attr = __DEVICE_ATTR_INIT(_name, _mode, device_show_int, device_store_int), \
        .var = &(_var) }
#define DEVICE_BOOL_ATTR(_name, _mode, _var) \
    struct dev_ext_attribute dev_attr_##_name = { \
        .attr = __DEVICE_ATTR_INIT(_name, _mode, device_show_bool, device_store_bool), \
        .var = &(_var) }

[[nodiscard]] int device_create_file(struct device *device, const struct device_attribute *entry);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
[[nodiscard]] int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
[[nodiscard]] int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *dev),
                                   struct module *owner);

#define device_schedule_callback(dev, func) device_schedule_callback_owner(dev, func, THIS_MODULE)

// Maximum segment size and boundary of a device's DMA transfers.
struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
};

// Nothing architecture-specific on this processor.
struct dev_archdata {
};

struct acpi_dev_node {
    struct acpi_device *companion;
};

// The pin-control handle and states bound before probing.
struct dev_pin_info {
    struct pinctrl *p;
    struct pinctrl_state *default_state;
    struct pinctrl_state *sleep_state;
    struct pinctrl_state *idle_state;
};

struct device {
    struct device *parent;                  // referenced while registered
    struct device_private *p;               // made on first need, freed by the release

    struct kobject kobj;
    const char *init_name;                  // consumed by device_add
    const struct device_type *type;

    struct mutex mutex;                     // serialises probe, remove, shutdown, online/offline

    struct bus_type *bus;
    struct device_driver *driver;           // the bound driver
    void *platform_data;
    struct dev_pm_info power;
    struct dev_pm_domain *pm_domain;

    struct dev_pin_info *pins;

    u64 *dma_mask;
    u64 coherent_dma_mask;

    struct device_dma_parameters *dma_parms;

    struct list_head dma_pools;

    struct dma_coherent_mem *dma_mem;

    struct dev_archdata archdata;

    struct device_node *of_node;            // always none here
    struct acpi_dev_node acpi_node;

    dev_t devt;
    u32 id;                                 // instance, for bus-generated names

    spinlock_t devres_lock;                 // guards devres_head
    struct list_head devres_head;

    struct klist_node knode_class;
    struct class_ *class_;
    const struct attribute_group **groups;  // NULL-terminated

    void (*release)(struct device *dev);
    struct iommu_group *iommu_group;

    bool offline_disabled : 1;
    bool offline : 1;
};

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
    return container_of(kobj, struct device, kobj);
}

static inline const char *dev_name(const struct device *dev)
{
    // Before device_add the name may still be only in init_name.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}

__printf(2, 3) int dev_set_name(struct device *dev, const char *name, ...);

static inline void *dev_get_platdata(const struct device *dev)
{
    return dev->platform_data;
}

static inline void device_lock(struct device *dev)
{
    mutex_lock(&dev->mutex);
}

static inline int device_trylock(struct device *dev)
{
    return mutex_trylock(&dev->mutex);
}

static inline void device_unlock(struct device *dev)
{
    mutex_unlock(&dev->mutex);
}

// True while the device's directory is in sysfs, i.e. between device_add
// and device_del.
static inline bool device_is_registered(struct device *dev)
{
    return dev->kobj.state_in_sysfs;
}

// Driver-facing binding calls.
[[nodiscard]] int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
// The same with the device lock held by the caller.
void __device_release_driver(struct device *dev);
int device_attach(struct device *dev);
int driver_attach(struct device_driver *drv);
int device_reprobe(struct device *dev);
void driver_detach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_deferred_probe_del(struct device *dev);

void *dev_get_drvdata(const struct device *dev);
int dev_set_drvdata(struct device *dev, void *data);

// Life cycle. After device_initialize a device is freed only by put_device.
[[nodiscard]] int device_register(struct device *dev);
void device_unregister(struct device *dev);
void device_initialize(struct device *dev);
[[nodiscard]] int device_add(struct device *dev);
void device_del(struct device *dev);
int device_for_each_child(struct device *dev, void *data,
                          int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *dev, void *data,
                                 int (*match)(struct device *dev, void *data));
int device_rename(struct device *dev, const char *new_name);

// Power-management list order after device_move.
enum dpm_order {
    DPM_ORDER_NONE = 0,
    DPM_ORDER_DEV_AFTER_PARENT = 1,
    DPM_ORDER_PARENT_BEFORE_DEV = 2,
    DPM_ORDER_DEV_LAST = 3,
};
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);

const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp);

// Online and offline: supported when the bus has both callbacks.
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
bool device_supports_offline(struct device *dev);
int device_offline(struct device *dev);
int device_online(struct device *dev);

// Root devices: a bare directory directly under /sys/devices.
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);

#define root_device_register(name) __root_device_register(name, THIS_MODULE)

// Class devices in one call. Returns the device or an ERR_PTR.
__printf(5, 0) struct device *device_create_vargs(struct class_ *cls, struct device *parent,
                                                   dev_t devt, void *drvdata, const char *fmt,
                                                   va_list vargs);
__printf(5, 6) struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
                                             void *drvdata, const char *fmt, ...);
__printf(6, 7) struct device *device_create_with_groups(struct class_ *cls, struct device *parent,
                                                         dev_t devt, void *drvdata,
                                                         const struct attribute_group **groups,
                                                         const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);

// Optional hooks on every add and remove; unset in this system.
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);

struct device *get_device(struct device *dev);
void put_device(struct device *dev);

// Shuts every device down, newest first, at reboot and power-off.
void device_shutdown(void);

const char *dev_driver_string(const struct device *dev);

// The device-model start-up, once, before the init calls.
void driver_init(void);

// Pin control before probing: 0, or -EPROBE_DEFER when the pins defer.
int pinctrl_bind_pins(struct device *dev);

// Global sets and directories of /sys.
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *firmware_kobj;
extern struct kobject *hypervisor_kobj;

// Device messages: "<driver> <device>: text", with a SUBSYSTEM/DEVICE
// dictionary on the log record.
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt,
                                    va_list args);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) int _dev_info(const struct device *dev, const char *fmt, ...);

} // extern "C"

#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#ifdef TOVRA_HOST
#define dev_dbg(dev, fmt, ...) \
    do { if (0) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__); } while (0)
#else
#define dev_dbg(dev, fmt, ...) dynamic_dev_dbg(dev, fmt, ##__VA_ARGS__)
#endif
#define dev_vdbg dev_dbg

#define dev_WARN(dev, fmt, ...) WARN(1, "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), \
                                     ##__VA_ARGS__)

// Module initialisation for drivers that only register themselves.
#define module_driver(__driver, __register, __unregister, ...) \
    static int __init __driver##_init(void) { return __register(&(__driver), ##__VA_ARGS__); } \
    module_init(__driver##_init); \
    static void __exit __driver##_exit(void) { __unregister(&(__driver), ##__VA_ARGS__); } \
    module_exit(__driver##_exit);

#include <tovra/devres.h>
