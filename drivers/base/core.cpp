// Devices: life cycle, the place of a device's directory in /sys, its
// standard files and links, its events, online/offline, shutdown and the
// device-prefixed kernel messages.
#include <tovra/netdevice.h>
#include "base.h"
#include "power/power.h"
#include <tovra/pm_runtime.h>
#include <tovra/device.h>
#include <tovra/genhd.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kdev_t.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/kallsyms.h>
#include <tovra/timer.h>
#include <tovra/sched.h>
#include <tovra/async.h>
#include <tovra/notifier.h>
#include <tovra/uidgid.h>
#include <tovra/devtmpfs.h>
#include <tovra/user_namespace.h>
#include <tovra/export.h>

extern "C" {
// Optional platform hooks, null when unused. device_add calls the first once the device's
// directory exists but before its files do; device_del calls the second after those files are
// gone, just before the remove event.
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);
// The set that device_initialize puts devices in. It supplies their event callbacks and the
// "devices" directory, and its list order is the registration order that device_shutdown walks
// backwards.
struct kset *devices_kset;
// Parent directory of "block" and "char" below, which hold links named by device number.
struct kobject *dev_kobj;
// Fallback place for number links: device_to_dev_kobj uses it for a device without a class, while
// a class names its own directory in dev_kobj.
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;

// Serialises online/offline requests with subsystems that change the device set.
DEFINE_MUTEX(device_hotplug_lock);
// Guards finding and creating glue directories; each class's glue_dirs
// list lock nests inside it.
static DEFINE_MUTEX(gdp_mutex);

// Both callbacks are required, since a device that could go offline but not come back (or the
// reverse) must not get an "online" file. A device without a bus has no such support.
bool device_supports_offline(struct device *dev)
{
    return dev->bus && dev->bus->online && dev->bus->offline;
}
}

namespace {

// A class's per-parent directory that holds its devices.
struct class_dir {
    // Embedded, so that class_dir_release can get from the kobject back to the allocation and free
    // it with the last reference.
    struct kobject kobj;
    // Kept for class_dir_child_ns_type, which must find the class's namespace type from nothing
    // but the directory's kobject.
    struct class_ *class_;
};

// A parentless device that exists just to group others in /sys. The device is embedded, so the
// pointer handed to callers leads back here through container_of; owner is null when no "module"
// link was made.
struct root_device {
    struct device dev;
    struct module *owner;
};

// A partition's parent is its disk, not the device behind it: no "device" link.
bool device_is_not_partition(struct device *dev)
{
    return dev->type != &part_type;
}

// The restart request of a system call that should be retried as if it had
// never been entered.
long restart_syscall_transparently()
{
    // The restart code is acted on in signal handling on the way back to user space, so the task
    // must look as if it had a signal pending; without the flag the raw code could reach the
    // caller.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

} // namespace

extern "C" {

// Picks a name for message prefixes: the driver's, else the bus's, else the class's, else an empty
// string. The result is never a null pointer as long as the chosen object has a name, so it can go
// straight to "%s".
const char *dev_driver_string(const struct device *dev)
{
    // The driver may be unbound meanwhile; its name stays valid while the
    // caller holds the device.
    struct device_driver *drv = READ_ONCE(dev->driver);
    // Test and use work on the one value read above; reading dev->driver again could find it null
    // after an unbind.
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    // Files served through dev_sysfs_ops are embedded in a device_attribute, which is what makes
    // this step back from the generic attribute valid. An attribute of another kind must not be
    // added under device_ktype.
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    if (!dev_attr->show)
        return -EIO;
    ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
    // The buffer is one page, so a method that reports a full page or more (4096 with 4 KiB pages)
    // has miscounted or overrun it. The message names the method by symbol, as the attribute alone
    // would not tell who is at fault.
    if (ret >= (ssize_t)PAGE_SIZE) {
        char sym[KSYM_SYMBOL_LEN];
        sprint_symbol(sym, (unsigned long)dev_attr->show);
        printk("dev_attr_show: %s returned bad count\n", sym);
    }
    return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                              size_t count)
{
    struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
    if (!dev_attr->store)
        return -EIO;
    return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

static const struct sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

// From the device_attribute a method receives to the dev_ext_attribute around it, whose var points
// to the variable. The helpers below cast var to their own type, so the attribute must be declared
// with the helper that matches its variable.
#define to_ext_attr(x) container_of(x, struct dev_ext_attribute, attr)

// The number helpers read strictly: text after the number (but a final
// newline) or a value out of range is refused, not half-read into the
// variable.

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t size)
{
    // Parsed into a local first, so refused input leaves the variable as it was. Base 0 takes the
    // base from the prefix: "16", "0x10" and "020" all store 16.
    unsigned long new_val;
    if (int err = kstrtoul(buf, 0, &new_val); err < 0)
        return err;
    *(unsigned long *)(to_ext_attr(attr)->var) = new_val;
    // Reports the whole write as consumed; a smaller count would make user space send the rest as
    // a second write.
    return size;
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%lx\n", *(unsigned long *)(to_ext_attr(attr)->var));
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf,
                         size_t size)
{
    int new_val;
    // The range is that of int, so "2147483648" is an error here and does not wrap to a negative
    // value.
    if (int err = kstrtoint(buf, 0, &new_val); err < 0)
        return err;
    *(int *)(to_ext_attr(attr)->var) = new_val;
    return size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", *(int *)(to_ext_attr(attr)->var));
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf,
                          size_t size)
{
    // Stores straight into the variable, which therefore has to be a real bool, one byte wide on
    // the usual ABIs, and not an int used as a flag.
    if (strtobool(buf, (bool *)to_ext_attr(attr)->var) < 0)
        return -EINVAL;
    return size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", *(bool *)(to_ext_attr(attr)->var));
}

// The last reference is gone: managed resources first, then the owner's
// release, then the private part.
static void device_release(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    // Saved now because the release callback below usually frees the memory that holds dev; after
    // it dev must not be touched.
    struct device_private *p = dev->p;

    // Managed resources may refer to the device or to memory of its owner, so they have to go
    // while both still exist.
    devres_release_all(dev);

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, "Device '%s' does not have a release() function, it is broken and must be "
                "fixed.\n", dev_name(dev));
    kfree(p);
}

// The namespace tag of the device's directory, taken from its class. Null means untagged: the
// class must have both a namespace type and a callback for a tag to exist.
static const void *device_namespace(struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

struct kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
};

// Decides whether an event is sent at all. Kobjects of other types in the set are no devices and
// must not reach the cast below; a device with neither bus nor class has no subsystem to report,
// so it stays silent.
static int dev_uevent_filter(struct kset *kset, struct kobject *kobj)
{
    if (kobj->ktype != &device_ktype)
        return 0;
    struct device *dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

// The subsystem name of the event, bus before class. The filter above has already turned away
// devices that have neither.
static const char *dev_uevent_name(struct kset *kset, struct kobject *kobj)
{
    struct device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

// Finds the path of the device node below /dev: the type's callback is asked first, then the
// class's, then the device name serves. The result may point into *tmp or at the device's own
// name, so callers free *tmp and never the result. Null means that the copy could not be
// allocated, and then *tmp is null too.
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp)
{
    *tmp = nullptr;

    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode) {
        *tmp = dev->class_->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }

    // '!' stands for '/' in names that must be one sysfs component.
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    // The kobject's name must stay as it is, so the slashes go into a copy: "a!b" becomes "a/b", a
    // node b in a directory a.
    char *s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    // Continues one past each replaced character, so the loop ends at the first search that finds
    // no further '!'.
    for (char *c = s; (c = strchr(c, '!')); c++)
        *c = '/';
    *tmp = s;
    return s;
}

// Fills in the variables of an event: number and node first, then type and driver, then whatever
// bus, class and type add through their callbacks, in that order. uevent_show runs this too, so it
// must have no effect beyond env.
static int dev_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
    struct device *dev = kobj_to_dev(kobj);
    int retval = 0;

    // Major 0 means the device has no number and hence no node.
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        // The defaults describe a node owned by root with no mode given; a callback changes what
        // it cares about, and what still has its default is left out of the event.
        umode_t mode = 0;
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;
        const char *tmp;
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            // Whether there is a mode at all, as for the node itself: one
            // of only type bits grants nothing and must not read as unset.
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (!uid_eq(uid, GLOBAL_ROOT_UID))
                add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
            if (!gid_eq(gid, GLOBAL_ROOT_GID))
                add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
            // Only now, since name may be this very string. It is null when the device's own name
            // was used, which kfree accepts.
            kfree(tmp);
        }
    }

    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

    // Read once, as the device lock is not taken here and the driver may be unbound between the
    // test and the use.
    if (struct device_driver *drv = READ_ONCE(dev->driver))
        add_uevent_var(env, "DRIVER=%s", drv->name);

    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__,
                     retval);
    }
    if (dev->class_ && dev->class_->dev_uevent) {
        retval = dev->class_->dev_uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__,
                     retval);
    }
    if (dev->type && dev->type->uevent) {
        retval = dev->type->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev),
                     __func__, retval);
    }
    return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

// Shows the variables an event for this device would carry, by running the set's own callbacks
// into a scratch environment. No event is sent. A device whose events are filtered out reads as
// empty, and so does one whose callback fails.
static ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // The event callbacks belong to the first set up the parent chain.
    struct kobject *top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;

    struct kset *kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        return 0;
    if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
        return 0;

    // The environment includes its text buffer and is too large for the kernel stack.
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;

    size_t count = 0;
    if (kset->uevent_ops->uevent(kset, &dev->kobj, env) == 0) {
        // scnprintf returns what it really stored, so count cannot pass the page; once the page is
        // full the remaining variables add nothing.
        for (int i = 0; i < env->envp_idx; i++)
            count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
    }
    kfree(env);
    return count;
}

// Writing an action name such as "add" sends that event again, which lets user space replay events
// for devices found before it was listening.
static ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf,
                            size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&dev->kobj, action);
    else
        dev_err(dev, "uevent: unknown action-string\n");
    return count;
}

static DEVICE_ATTR(uevent, 0644, uevent_show, uevent_store);

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // device_online and device_offline change the flag with this lock held, so a reader waits for
    // a transition under way and sees its outcome.
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sprintf(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *attr, const char *buf,
                            size_t count)
{
    bool val;
    if (int ret = strtobool(buf, &val); ret < 0)
        return ret;
    // Taken before device_online or device_offline takes the device lock; that order must be the
    // same everywhere. A non-zero result is the restart code and goes back unchanged, with the
    // lock not held.
    if (int ret = lock_device_hotplug_sysfs(); ret)
        return ret;
    int ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    // Both calls return 1 when the device already is in the wanted state. That counts as success
    // here, so only negative values are passed on.
    return ret < 0 ? ret : (ssize_t)count;
}

static DEVICE_ATTR_RW(online);

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

// Class groups, type groups, the device's own groups, then "online".
static int device_add_attrs(struct device *dev)
{
    struct class_ *cls = dev->class_;
    const struct device_type *type = dev->type;
    int error;

    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;

    // The file appears only if the bus can do both transitions and the device does not forbid
    // going offline.
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }
    return 0;

// The labels run into one another: a failed "online" file removes device, type and class groups, a
// failed device group the latter two. Groups added by a new step need a label in the same order.
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

// Mirror of device_add_attrs, in reverse order. It reads class, type and groups again, so these
// must not change while the device is registered.
static void device_remove_attrs(struct device *dev)
{
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

static ssize_t dev_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static DEVICE_ATTR_RO(dev);

// A null device is accepted and counts as success, unlike in device_create_bin_file. The warnings
// catch a mode that promises an access nobody serves, such as 0644 (0644 & 0222 is 0200, so
// writable) without a store method; the file is created all the same.
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    if (!dev)
        return 0;
    WARN(((attr->attr.mode & 0222) && !attr->store),
         "Attribute %s: write permission without 'store'\n", attr->attr.name);
    WARN(((attr->attr.mode & 0444) && !attr->show),
         "Attribute %s: read permission without 'show'\n", attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    if (!dev)
        return -EINVAL;
    return sysfs_create_bin_file(&dev->kobj, attr);
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *),
                                   struct module *owner)
{
    return sysfs_schedule_callback(&dev->kobj, (void (*)(void *))func, dev, owner);
}

// These two are the get and put of a parent's list of children: a child on the list, or under an
// iterator, is kept from being freed. That is what lets device_for_each_child use a child without
// taking a reference itself.
static void klist_children_get(struct klist_node *n)
{
    get_device(to_device_private_parent(n)->device);
}

static void klist_children_put(struct klist_node *n)
{
    put_device(to_device_private_parent(n)->device);
}

// Sets up the device with one reference, owned by the caller. From here on it must be disposed of
// with put_device, so that device_release runs, and not with a plain kfree. The memory has to be
// zeroed beforehand, as many fields are not touched here.
void device_initialize(struct device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    device_pm_init(dev);
}

// Allocates the part of a device that the driver core keeps to itself. It is freed by
// device_release, or by device_add when the add fails.
int device_private_init(struct device *dev)
{
    auto *p = (struct device_private *)kzalloc(sizeof(struct device_private), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    // Lists link the private part, so this pointer is the way back from a list node to the device.
    p->device = dev;
    klist_init(&p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&p->deferred_probe);
    dev->p = p;
    return 0;
}

// The "virtual" directory under "devices", made on first use; guarded by
// gdp_mutex.
static struct kobject *virtual_dir;

// The caller holds gdp_mutex; without it two first users could both create the directory. A failed
// creation leaves the pointer null, so the next caller tries again.
static struct kobject *virtual_device_parent_locked()
{
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

struct kobject *virtual_device_parent(struct device *dev)
{
    mutex_guard g(&gdp_mutex);
    return virtual_device_parent_locked();
}

static void class_dir_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct class_dir, kobj));
}

// Tells sysfs which kind of namespace tag the entries of this directory carry; a class without
// namespaces gives null.
static const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
    return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

struct kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

// Makes the glue directory, named after the class, for the class's devices below one parent. Runs
// under gdp_mutex, after a lookup found none; a second one would clash on the name.
static struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
    auto *dir = (struct class_dir *)kzalloc(sizeof(struct class_dir), GFP_KERNEL);
    if (!dir)
        return nullptr;
    dir->class_ = cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    // Set before the add, which links the kobject into this set. Membership is how
    // get_device_parent finds the directory again and how is_glue_dir recognises it.
    dir->kobj.kset = &cls->p->glue_dirs;
    if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name) < 0) {
        // Once initialised, the kobject is given up by its reference; class_dir_release then frees
        // the memory.
        kobject_put(&dir->kobj);
        return nullptr;
    }
    return &dir->kobj;
}

// The directory a device's directory goes into; a glue directory comes
// with a reference that cleanup_glue_dir drops.
static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
    if (dev->class_) {
        struct kobject *parent_kobj;
        mutex_guard g(&gdp_mutex);

        // A class device without a parent goes to "virtual", in a directory for its class:
        // /sys/devices/virtual/<class>/<name>.
        if (!parent) {
            parent_kobj = virtual_device_parent_locked();
            if (!parent_kobj)
                return nullptr;
        } else if (parent->class_ && !dev->class_->ns_type) {
            // The parent is a class device itself, so the child sits directly in its directory and
            // no reference is taken. A class with namespaces still gets a glue directory, because
            // the tags belong to the directory that holds the devices.
            return &parent->kobj;
        } else {
            parent_kobj = &parent->kobj;
        }

        struct kobject *k = nullptr;
        {
            spin_guard lg(&dev->class_->p->glue_dirs.list_lock);
            struct kobject *it;
            list_for_each_entry(it, &dev->class_->p->glue_dirs.list, entry) {
                // One glue directory exists per class and parent, and the list is already the
                // class's own, so comparing the parent suffices. The reference is taken under the
                // list lock, before the entry could leave the list.
                if (it->parent == parent_kobj) {
                    k = kobject_get(it);
                    break;
                }
            }
        }
        if (k)
            return k;
        return class_dir_create_and_add(dev->class_, parent_kobj);
    }

    // Without a class there is no glue: the parent's directory, else the bus's root device, else
    // null, which makes the kobject land directly in its set's directory. None of these carries a
    // reference.
    if (parent)
        return &parent->kobj;
    if (dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    return nullptr;
}

// Tells a glue directory from an ordinary parent by its set. Callers can therefore pass whatever
// get_device_parent returned, null included, and only a directory that came with a reference has
// it dropped.
static bool is_glue_dir(struct device *dev, struct kobject *kobj)
{
    return kobj && dev->class_ && dev->class_->p && kobj->kset == &dev->class_->p->glue_dirs;
}

// Drops the reference get_device_parent took on a glue directory. Under the
// glue mutex, so that a lookup never meets a directory whose last reference
// is going.
static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
    if (!is_glue_dir(dev, glue_dir))
        return;
    mutex_guard g(&gdp_mutex);
    kobject_put(glue_dir);
}

// Deletes the device's kobject and releases its glue directory in one step
// under the glue mutex: the directory's last reference then always goes
// with the mutex held.
static void device_del_kobj(struct device *dev)
{
    // Read first, because kobject_del clears the parent pointer.
    struct kobject *glue_dir = dev->kobj.parent;
    if (!is_glue_dir(dev, glue_dir)) {
        kobject_del(&dev->kobj);
        return;
    }
    mutex_guard g(&gdp_mutex);
    kobject_del(&dev->kobj);
    kobject_put(glue_dir);
}

// Makes three links: "subsystem" from the device to its class, "device" to its parent, and one in
// the class directory that names the device. dev->parent and the class must be set before this.
static int device_add_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return 0;

    int error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
    if (error)
        return error;

    if (dev->parent && device_is_not_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }

    error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

static void device_remove_class_symlinks(struct device *dev)
{
    if (!dev->class_)
        return;
    if (dev->parent && device_is_not_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Formats the name into the kobject, which owns the string. It can fail for lack of memory, and a
// device still unnamed when device_add runs is refused unless init_name or the bus supplies a
// name.
int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

// The directory for the device's number link. A class may have none, and then the callers make and
// remove no link.
static struct kobject *device_to_dev_kobj(struct device *dev)
{
    return dev->class_ ? dev->class_->dev_kobj : sysfs_dev_char_kobj;
}

static void format_devt_link(char *buf, size_t size, dev_t devt)
{
    snprintf(buf, size, "%u:%u", MAJOR(devt), MINOR(devt));
}

static int device_create_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return 0;
    // Large enough for any two 32-bit numbers: 10 digits, a colon, 10 digits and the NUL make 22.
    char devt_str[24];
    format_devt_link(devt_str, sizeof(devt_str), dev->devt);
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

// Rebuilds the link's name from devt, so the number must not change between add and remove.
static void device_remove_sys_dev_entry(struct device *dev)
{
    struct kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[24];
    format_devt_link(devt_str, sizeof(devt_str), dev->devt);
    sysfs_remove_link(kobj, devt_str);
}

// Makes an initialised device visible: name, directory, files and links, bus, power management,
// the event, a driver, and last the lists of parent and class. Returns 0 or an error with these
// steps undone.
int device_add(struct device *dev)
{
    struct device *parent = nullptr;
    struct kobject *kobj;
    struct class_interface *class_intf;
    int error = -EINVAL;

    // An extra reference for the length of the call, dropped at done on both outcomes. The
    // caller's own stays, so after a failure the caller still has to call put_device, as
    // __root_device_register does.
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    // The private part may already exist from before the add; allocating another would leak it and
    // lose its contents.
    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }
    // Lets a device that went through device_del be added again; while the flag is set, binds give
    // up.
    dev->p->dead = false;

    // init_name is only for static devices; the kobject owns the name.
    if (dev->init_name) {
        const char *init_name = dev->init_name;
        dev->init_name = nullptr;
        error = dev_set_name(dev, "%s", init_name);
        if (error)
            goto name_error;
    }
    // The bus can number its devices: with dev_name "container" and id 2 the device becomes
    // "container2".
    if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
        if (error)
            goto name_error;
    }
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

    // This reference is kept for as long as the device is registered, and device_del drops it.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    // With null the kobject keeps the parent it has; if that is null as well, the add puts it
    // below the set's directory.
    if (kobj)
        dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, "%s", dev_name(dev));
    if (error) {
        // The kobject never got into the directory, so only the glue reference has to go. Later
        // failures use device_del_kobj, which does both.
        cleanup_glue_dir(dev, kobj);
        goto kobj_error;
    }

    if (platform_notify)
        platform_notify(dev);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attr_error;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto dev_attr_error;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto dev_entry_error;
        (void)devtmpfs_create_node(dev);
    }

    error = device_add_class_symlinks(dev);
    if (error)
        goto symlink_error;
    error = device_add_attrs(dev);
    if (error)
        goto attrs_error;
    error = bus_add_device(dev);
    if (error)
        goto bus_error;
    error = dpm_sysfs_add(dev);
    if (error)
        goto dpm_sysfs_error;
    device_pm_add(dev);

    // Listeners hear of the device before any driver is bound to it, as the probe comes further
    // down.
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);

    // Sent once the files and links are in place, because user space reads them as soon as the
    // event arrives.
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);
    if (parent && parent->p)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

    if (dev->class_) {
        // Joining the class list and telling its interfaces happen under one mutex, which
        // device_del takes for the reverse, so the callbacks for arrival and removal cannot
        // overlap. An add_dev callback must not take this mutex again.
        mutex_guard g(&dev->class_->p->mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
        list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->add_dev)
                class_intf->add_dev(dev, class_intf);
    }
done:
    put_device(dev);
    return error;

// Undoes the steps in reverse, each label falling into the next; the jump taken names the step
// that failed, whose own work is not undone. A new step above needs its label at the matching
// place here.
dpm_sysfs_error:
    bus_undo_add_device(dev);
bus_error:
    device_remove_attrs(dev);
attrs_error:
    device_remove_class_symlinks(dev);
symlink_error:
    if (MAJOR(dev->devt)) {
        (void)devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
    }
dev_entry_error:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &dev_attr_dev);
dev_attr_error:
    device_remove_file(dev, &dev_attr_uevent);
attr_error:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    device_del_kobj(dev);
kobj_error:
    put_device(parent);
name_error:
    // Cleared as well as freed: device_release frees dev->p later on, and a repeated device_add
    // must see that it has to allocate a new one.
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

// Initialises and adds in one call. Even when it fails the reference exists, so the caller ends
// with put_device and does not free the memory directly.
int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

struct device *get_device(struct device *dev)
{
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

// Takes the device out of sight, roughly in reverse of device_add. The memory stays until the last
// reference goes, so the caller's own reference is still to be dropped; device_unregister does
// both.
void device_del(struct device *dev)
{
    // Kept for the put at the end, which balances the reference device_add took on the parent.
    struct device *parent = dev->parent;
    struct class_interface *class_intf;

    // A bind found the device before it left the bus list may still be
    // waiting for the lock: once this is set it gives up.
    device_lock(dev);
    dev->p->dead = true;
    device_unlock(dev);

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    dpm_sysfs_remove(dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        (void)devtmpfs_delete_node(dev);
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        // Interfaces are told while the device is still on the class list, and the mutex stays
        // held until it has left.
        mutex_guard g(&dev->class_->p->mutex);
        list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
            if (class_intf->remove_dev)
                class_intf->remove_dev(dev, class_intf);
        klist_del(&dev->knode_class);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    // Takes the device off its bus while the directory still exists; the kobject goes last, after
    // the remove event.
    bus_remove_device(dev);
    device_pm_remove(dev);
    driver_deferred_probe_del(dev);

    if (platform_notify_remove)
        platform_notify_remove(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    device_del_kobj(dev);
    put_device(parent);
}

void device_unregister(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    device_del(dev);
    put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

static struct device *next_device(struct klist_iter *i)
{
    struct klist_node *n = klist_next(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

// Calls fn for the children in the order they were added, until one returns non-zero, and returns
// that value; 0 means all were visited or there were none. Direct children only:
// device_check_offline goes deeper by calling this on each child.
int device_for_each_child(struct device *parent, void *data,
                          int (*fn)(struct device *dev, void *data))
{
    // Without a private part there is no list, so no child can have been added.
    if (!parent->p)
        return 0;
    struct klist_iter i;
    struct device *child;
    int error = 0;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)) && !error)
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

// Returns the first child that matches, with a reference the caller must drop, or null. The
// reference is taken before the iterator ends, as the iterator's own hold on the child goes with
// it.
struct device *device_find_child(struct device *parent, void *data,
                                 int (*match)(struct device *dev, void *data))
{
    if (!parent || !parent->p)
        return nullptr;
    struct klist_iter i;
    struct device *child;
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = next_device(&i)))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

// Must run before the first device is initialised, since device_initialize reads devices_kset. On
// failure what was created is released and the pointers are null again.
int devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
    sysfs_dev_block_kobj = nullptr;
block_kobj_err:
    kobject_put(dev_kobj);
    dev_kobj = nullptr;
dev_kobj_err:
    kset_unregister(devices_kset);
    devices_kset = nullptr;
    return -ENOMEM;
}

// ---- online and offline ----

void lock_device_hotplug(void)
{
    mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void)
{
    mutex_unlock(&device_hotplug_lock);
}

// For writes to sysfs files. It does not block on the mutex: a holder that removes this very file
// would wait for the running write to end while the write waits for the holder. Returns 0 with the
// lock held, otherwise the restart code without it.
int lock_device_hotplug_sysfs(void)
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    // Avoid busy looping in user space: the write is restarted after a nap.
    msleep(5);
    return restart_syscall_transparently();
}

// Looks through the whole subtree, children before the device itself. The first one still online
// gives -EBUSY, which ends the walks on all levels; devices that cannot go offline do not count.
static int device_check_offline(struct device *dev, void *data)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns 0 when the device went offline or its bus knows no such state, 1 when it was offline
// already, or a negative error. A parent is refused with -EBUSY while anything below it is online,
// so callers work from the leaves up.
int device_offline(struct device *dev)
{
    if (dev->offline_disabled)
        return -EPERM;

    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            // A bus that refuses leaves the flag as it was and sends no event.
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

// Counterpart of device_offline with the same results: 0, 1 for already online, or an error. There
// is no check of parents or children here.
int device_online(struct device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

// ---- root devices ----

static void root_device_release(struct device *dev)
{
    kfree(container_of(dev, struct root_device, dev));
}

struct device *__root_device_register(const char *name, struct module *owner)
{
    auto *root = (struct root_device *)kzalloc(sizeof(struct root_device), GFP_KERNEL);
    if (!root)
        return (struct device *)ERR_PTR(-ENOMEM);

    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        // The device is not initialised yet and has no reference to drop, so a plain kfree is
        // right here; after device_register it has to be put_device.
        kfree(root);
        return (struct device *)ERR_PTR(err);
    }
    // Set before registering, because a failed registration already frees the memory through this
    // callback.
    root->dev.release = root_device_release;

    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return (struct device *)ERR_PTR(err);
    }
    if (owner) {
        err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
        if (err) {
            // owner is still null at this point, but the "module" link was not created either, so
            // unregistering the device is all there is to undo.
            device_unregister(&root->dev);
            return (struct device *)ERR_PTR(err);
        }
    }
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(struct device *dev)
{
    struct root_device *root = container_of(dev, struct root_device, dev);
    // The link goes first, while the device's directory is still there; root may be freed by the
    // unregister below.
    if (root->owner)
        sysfs_remove_link(&root->dev.kobj, "module");
    device_unregister(dev);
}

// ---- class devices in one call ----

static void device_create_release(struct device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    kfree(dev);
}

// Common part of the device_create family: allocates a device, fills it in and adds it. The result
// is never null but a device or an ERR_PTR, to be tested with IS_ERR. Since the device frees
// itself on its last reference, callers end it with device_unregister or device_destroy.
static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent,
                                                 dev_t devt, void *drvdata,
                                                 const struct attribute_group **groups,
                                                 const char *fmt, va_list args)
{
    // An error pointer is accepted too, so the result of a failed class creation does not get
    // dereferenced.
    if (!cls || IS_ERR(cls))
        return (struct device *)ERR_PTR(-ENODEV);

    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev)
        return (struct device *)ERR_PTR(-ENOMEM);

    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    // The steps are chained through retval: after the first failure the rest is skipped and the
    // one exit below cleans up.
    int retval = dev_set_drvdata(dev, drvdata);
    if (!retval)
        retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        // Frees the memory through device_create_release, together with the name and the private
        // part if they were made.
        put_device(dev);
        return (struct device *)ERR_PTR(retval);
    }
    return dev;
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                   void *drvdata, const char *fmt, va_list args)
{
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
                             void *drvdata, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}
EXPORT_SYMBOL(device_create);

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
                                         void *drvdata, const struct attribute_group **groups,
                                         const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt,
                                                    vargs);
    va_end(vargs);
    return dev;
}

static int __match_devt(struct device *dev, const void *data)
{
    return dev->devt == *(const dev_t *)data;
}

// Finds the device by its number, so it suits devices with a number of their own within the class;
// several with the same devt could not be told apart. A number that is not found is ignored.
void device_destroy(struct class_ *cls, dev_t devt)
{
    struct device *dev = class_find_device(cls, nullptr, &devt, __match_devt);
    if (dev) {
        // Drops the reference of the search first. The one from registration still holds the
        // device until device_unregister drops it.
        put_device(dev);
        device_unregister(dev);
    }
}

// ---- renaming and moving ----

int device_rename(struct device *dev, const char *new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    struct kobject *kobj = &dev->kobj;
    int error = 0;
    dev_dbg(dev, "renaming to %s\n", new_name);

    // The rename replaces the kobject's name, while the class link has to be found, and on failure
    // restored, under the old one.
    char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_) {
        error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name,
                                     new_name, kobject_namespace(kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
    // The class link must keep naming the directory it points to.
    if (error && dev->class_)
        (void)sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, new_name,
                                   old_device_name, kobject_namespace(kobj));
out:
    put_device(dev);
    // Null when the copy failed, which kfree accepts.
    kfree(old_device_name);
    return error;
}

// Makes the "device" link point to the new parent. Either side may be null for no parent; called
// with the two swapped, it reverses an earlier call.
static int device_move_class_links(struct device *dev, struct device *old_parent,
                                   struct device *new_parent)
{
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
        return sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    return 0;
}

// Moves a registered device below another parent, or to the top for null, and keeps directory,
// child lists, links and power management order in step. The reference on the new parent stays
// with the device, and the one on the old parent is dropped at the end.
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    int error;
    struct device *old_parent;
    struct kobject *new_parent_kobj;
    // Remembered both for going back after an error and for dropping the reference on the old glue
    // directory after success.
    struct kobject *old_kobj_parent = dev->kobj.parent;

    // Held over the whole move, so that suspend and resume never see the new parent with the old
    // order in the list.
    device_pm_lock();
    new_parent = get_device(new_parent);
    new_parent_kobj = get_device_parent(dev, new_parent);

    pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
             new_parent ? dev_name(new_parent) : "<NULL>");
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    // klist_remove waits until the node is really off the list, iterators included; the same node
    // is added to another list right after.
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

    if (dev->class_) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // Put everything back where it was.
            device_move_class_links(dev, new_parent, old_parent);
            // The old directory is still there because its glue reference has not been dropped
            // yet.
            if (kobject_move(&dev->kobj, old_kobj_parent)) {
                // It cannot go back: it stays under the new parent, which
                // it holds as after a move, and lets the old one go; a
                // link to that one would outlive its reference.
                if (old_parent)
                    sysfs_remove_link(&dev->kobj, "device");
                cleanup_glue_dir(dev, old_kobj_parent);
                put_device(old_parent);
                goto out;
            }
            if (new_parent)
                klist_remove(&dev->p->knode_parent);
            dev->parent = old_parent;
            if (old_parent)
                klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    // The power management list must have a parent ahead of its children; the caller says which of
    // the two has to move to keep it so.
    switch (dpm_order) {
    case DPM_ORDER_NONE:
        break;
    // The device moves to just behind its new parent.
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent)
            device_pm_move_after(dev, new_parent);
        break;
    // The parent moves to just before the device, which keeps its own place.
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent)
            device_pm_move_before(new_parent, dev);
        break;
    // The device goes to the end, behind everything it could depend on.
    case DPM_ORDER_DEV_LAST:
        device_pm_move_last(dev);
        break;
    }
    // The old glue directory lost this device.
    cleanup_glue_dir(dev, old_kobj_parent);
    put_device(old_parent);
out:
    device_pm_unlock();
    put_device(dev);
    return error;
}

// ---- shutdown ----

void device_shutdown(void)
{
    // Takes devices from the tail of the list, so the last one registered is shut down first: with
    // a parent added before its child, the child goes first. The list is looked at afresh on each
    // round, as the lock is not held during the callbacks.
    for (;;) {
        struct device *dev, *parent;
        {
            spin_guard g(&devices_kset->list_lock);
            // Leaves the outer loop, with the guard releasing the lock on the way.
            if (list_empty(&devices_kset->list))
                break;
            dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
            // Visited once: the device leaves the list now.
            parent = get_device(dev->parent);
            // Keeps the device alive once the list lock is dropped, when another thread might
            // unregister it.
            get_device(dev);
            list_del_init(&dev->kobj.entry);
        }

        // Parent before child, so that two threads locking such a pair cannot block each other.
        // Both locks keep a probe or an unbind from running during the callback.
        if (parent)
            device_lock(parent);
        device_lock(dev);
        // Keep the device powered while it shuts down.
        pm_runtime_get_noresume(dev);
        pm_runtime_barrier(dev);
        // The bus's callback takes precedence; the driver's is called directly only when the bus
        // has none.
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
    }
    // Waits for work that callbacks may have started asynchronously, so that it is finished when
    // the caller goes on.
    async_synchronize_full();
}

// ---- device messages ----

// The dictionary of a device message: "SUBSYSTEM=..." NUL "DEVICE=...".
// Returns its length without the final NUL, 0 for none. What does not fit
// is left out whole, never cut.
static size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
    const char *subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return 0;

    int n = snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
    if (n < 0 || (size_t)n >= hdrlen)
        return 0;
    // For class "block" and number 8:0, "SUBSYSTEM=block" has 15 characters, so the second part
    // starts at 16; "DEVICE=b8:0" adds 11 and the result is 27.
    size_t pos = n + 1;         // the separating NUL
    if (pos >= hdrlen)
        return n;

    // A network interface is known by its index.
    if (MAJOR(dev->devt))
        n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u",
                     strcmp(subsys, "block") == 0 ? 'b' : 'c', MAJOR(dev->devt),
                     MINOR(dev->devt));
    else if (strcmp(subsys, "net") == 0)
        n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u",
                     (unsigned int)to_net_dev(dev)->ifindex);
    else
        n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
    // The device part was cut off, so the length ends before the separating NUL, and the remains
    // in the buffer are not counted.
    if (n < 0 || (size_t)n >= hdrlen - pos)
        return pos - 1;
    return pos + n;
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    char hdr[128];
    size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
    // With no header the buffer holds nothing meaningful, so null is passed in its place.
    return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

// Puts the driver and device names before the message: driver "foo" and device "foo0" give "foo
// foo0: text". The caller's format and arguments travel as a va_format that %pV expands in place,
// so no intermediate buffer is needed.
static int __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
    if (!dev)
        return printk("%s(NULL device *): %pV", level, vaf);
    // The level strings are a marker byte followed by a digit, so the marker and '4' give 4.
    // Anything else gives -1, which stands for no level given.
    int lvl = (level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7')
                  ? level[1] - '0' : -1;
    return dev_printk_emit(lvl, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
}

int dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Holds the address of args, so it must be used before va_end and not outlive this call.
    struct va_format vaf = { fmt, &args };
    int r = __dev_printk(level, dev, &vaf);
    va_end(args);
    return r;
}

// Generates one exported function per level. They are real functions and not macros around
// dev_printk, which keeps each call site small and lets modules link to them.
#define define_dev_printk_level(func, kern_level)                          \
    int func(const struct device *dev, const char *fmt, ...)              \
    {                                                                       \
        va_list args;                                                       \
        va_start(args, fmt);                                                \
        struct va_format vaf = { fmt, &args };                              \
        int r = __dev_printk(kern_level, dev, &vaf);                        \
        va_end(args);                                                       \
        return r;                                                           \
    }                                                                       \
    EXPORT_SYMBOL(func);

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

} // extern "C"
