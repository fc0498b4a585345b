// Device classes: /sys/class/<name>, class attribute files, iteration over
// a class's member devices, class interfaces and compatibility directories.
#include "base.h"
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" {
struct kset *class_kset;
}

// A bare directory under /sys/class that holds only links.
struct class_compat {
    struct kobject *kobj;
};

extern "C" {

#define to_class_attr(_attr) container_of(_attr, struct class_attribute, attr)

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct class_attribute *class_attr = to_class_attr(attr);
    if (!class_attr->show)
        return -EIO;
    return class_attr->show(to_subsys_private(kobj)->class_, class_attr, buf);
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                                size_t count)
{
    struct class_attribute *class_attr = to_class_attr(attr);
    if (!class_attr->store)
        return -EIO;
    return class_attr->store(to_subsys_private(kobj)->class_, class_attr, buf, count);
}

static const struct sysfs_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

static void class_release(struct kobject *kobj)
{
    struct subsys_private *cp = to_subsys_private(kobj);
    struct class_ *cls = cp->class_;

    // A registration that failed half-way has no class behind it any more.
    if (cls) {
        pr_debug("class '%s': release.\n", cls->name);
        if (cls->class_release)
            cls->class_release(cls);
        else
            pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
    }
    kfree(cp);
}

static const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
    struct class_ *cls = to_subsys_private(kobj)->class_;
    return cls ? cls->ns_type : nullptr;
}

struct kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

static struct class_ *class_get(struct class_ *cls)
{
    if (cls)
        kset_get(&cls->p->subsys);
    return cls;
}

static void class_put(struct class_ *cls)
{
    if (cls)
        kset_put(&cls->p->subsys);
}

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    if (!cls)
        return -EINVAL;
    return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
    if (cls)
        sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

static int add_class_attrs(struct class_ *cls)
{
    if (!cls->class_attrs)
        return 0;
    int error = 0;
    for (int i = 0; cls->class_attrs[i].attr.name; i++) {
        error = class_create_file(cls, &cls->class_attrs[i]);
        if (error) {
            while (--i >= 0)
                class_remove_file(cls, &cls->class_attrs[i]);
            break;
        }
    }
    return error;
}

static void remove_class_attrs(struct class_ *cls)
{
    if (!cls->class_attrs)
        return;
    for (int i = 0; cls->class_attrs[i].attr.name; i++)
        class_remove_file(cls, &cls->class_attrs[i]);
}

static void klist_class_dev_get(struct klist_node *n)
{
    get_device(container_of(n, struct device, knode_class));
}

static void klist_class_dev_put(struct klist_node *n)
{
    put_device(container_of(n, struct device, knode_class));
}

int __class_register(struct class_ *cls, struct lock_class_key *key)
{
    pr_debug("device class '%s': registering\n", cls->name);

    auto *cp = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    mutex_init(&cp->mutex);

    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }

    if (!cls->dev_kobj)
        cls->dev_kobj = sysfs_dev_char_kobj;

    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    cls->p = cp;
    // Known before the directory is made: a class with a namespace type
    // tags its directory's entries.
    cp->class_ = cls;

    error = kset_register(&cp->subsys);
    if (error) {
        // With class_ unset the release frees only the private part.
        cp->class_ = nullptr;
        cls->p = nullptr;
        kset_put(&cp->subsys);
        return error;
    }

    error = add_class_attrs(class_get(cls));
    class_put(cls);
    if (error) {
        // Not left registered: the directory goes, without calling the
        // class's release (the caller still owns the class).
        cp->class_ = nullptr;
        cls->p = nullptr;
        kset_unregister(&cp->subsys);
    }
    return error;
}

void class_unregister(struct class_ *cls)
{
    pr_debug("device class '%s': unregistering\n", cls->name);
    remove_class_attrs(cls);
    kset_unregister(&cls->p->subsys);
}

static void class_create_release(struct class_ *cls)
{
    pr_debug("%s called for %s\n", __func__, cls->name);
    kfree(cls);
}

struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key)
{
    auto *cls = (struct class_ *)kzalloc(sizeof(struct class_), GFP_KERNEL);
    if (!cls)
        return (struct class_ *)ERR_PTR(-ENOMEM);

    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;

    int retval = __class_register(cls, key);
    if (retval) {
        kfree(cls);
        return (struct class_ *)ERR_PTR(retval);
    }
    return cls;
}
EXPORT_SYMBOL(__class_create);

void class_destroy(struct class_ *cls)
{
    if (!cls || IS_ERR(cls))
        return;
    class_unregister(cls);
}
EXPORT_SYMBOL(class_destroy);

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type)
{
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
    iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
    for (;;) {
        struct klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        struct device *dev = container_of(knode, struct device, knode_class);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
    klist_iter_exit(&iter->ki);
}

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *, void *))
{
    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return -EINVAL;
    }

    struct class_dev_iter iter;
    struct device *dev;
    int error = 0;
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *, const void *))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return nullptr;
    }

    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(struct class_interface *class_intf)
{
    if (!class_intf || !class_intf->class_)
        return -ENODEV;
    struct class_ *parent = class_intf->class_;
    if (!parent->p)
        return -EINVAL;
    class_get(parent);

    mutex_guard g(&parent->p->mutex);
    list_add_tail(&class_intf->node, &parent->p->interfaces);
    if (class_intf->add_dev) {
        struct class_dev_iter iter;
        struct device *dev;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            class_intf->add_dev(dev, class_intf);
        class_dev_iter_exit(&iter);
    }
    return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
    struct class_ *parent = class_intf->class_;
    if (!parent)
        return;
    {
        mutex_guard g(&parent->p->mutex);
        list_del_init(&class_intf->node);
        if (class_intf->remove_dev) {
            struct class_dev_iter iter;
            struct device *dev;
            class_dev_iter_init(&iter, parent, nullptr, nullptr);
            while ((dev = class_dev_iter_next(&iter)))
                class_intf->remove_dev(dev, class_intf);
            class_dev_iter_exit(&iter);
        }
    }
    class_put(parent);
}

ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf)
{
    struct class_attribute_string *cs = container_of(attr, struct class_attribute_string, attr);
    return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

struct class_compat *class_compat_register(const char *name)
{
    auto *cls = (struct class_compat *)kmalloc(sizeof(struct class_compat), GFP_KERNEL);
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev,
                             struct device *device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev,
                              struct device *device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init(void)
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    if (!class_kset)
        return -ENOMEM;
    return 0;
}

} // extern "C"
