// Attribute containers: for every device a container's match selects, a
// class device of the container's class with the container's attributes,
// made, triggered and removed together with the device.
#include <tovra/attribute_container.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>
#include <tovra/printk.h>

namespace {

// One class device of a container; its parent (the real device) is
// referenced until the release.
struct internal_container {
    struct klist_node node;
    struct attribute_container *cont;
    struct device classdev;
};

// Guards attribute_container_list; held across every walk and its callbacks.
DEFINE_MUTEX(attribute_container_mutex);
LIST_HEAD(attribute_container_list);

struct internal_container *ic_of(struct device *classdev)
{
    return container_of(classdev, struct internal_container, classdev);
}

void internal_container_klist_get(struct klist_node *n)
{
    get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
    put_device(&container_of(n, struct internal_container, node)->classdev);
}

void attribute_container_release(struct device *classdev)
{
    struct internal_container *ic = ic_of(classdev);
    struct device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

bool makes_classdevs_for(struct attribute_container *cont, struct device *dev)
{
    return !attribute_container_no_classdevs(cont) && cont->match(cont, dev);
}

} // namespace

extern "C" {

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
    return ic_of(classdev)->cont;
}
EXPORT_SYMBOL_GPL(attribute_container_classdev_to_container);

int attribute_container_register(struct attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_guard g(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_register);

int attribute_container_unregister(struct attribute_container *cont)
{
    mutex_guard g(&attribute_container_mutex);
    {
        spin_guard k(&cont->containers.k_lock);
        if (!list_empty(&cont->containers.k_list))
            return -EBUSY;
    }
    list_del(&cont->node);
    return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_unregister);

void attribute_container_add_device(struct device *dev, attribute_container_fn fn)
{
    mutex_guard g(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!makes_classdevs_for(cont, dev))
            continue;
        struct internal_container *ic =
            static_cast<struct internal_container *>(kzalloc(sizeof(*ic), GFP_KERNEL));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        cont->class_->dev_release = attribute_container_release;
        if (dev_set_name(&ic->classdev, "%s", dev_name(dev)))
            dev_err(dev, "failed to allocate class container\n");
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            (void)attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
}
EXPORT_SYMBOL_GPL(attribute_container_add_device);

void attribute_container_remove_device(struct device *dev, attribute_container_fn fn)
{
    mutex_guard g(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!makes_classdevs_for(cont, dev))
            continue;
        struct klist_iter iter;
        klist_iter_init(&cont->containers, &iter);
        while (struct klist_node *n = klist_next(&iter)) {
            struct internal_container *ic = container_of(n, struct internal_container, node);
            if (ic->classdev.parent != dev)
                continue;
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_class_device_del(&ic->classdev);
                put_device(&ic->classdev);
            }
        }
        klist_iter_exit(&iter);
    }
}
EXPORT_SYMBOL_GPL(attribute_container_remove_device);

void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn)
{
    mutex_guard g(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        struct klist_iter iter;
        klist_iter_init(&cont->containers, &iter);
        while (struct klist_node *n = klist_next(&iter)) {
            struct internal_container *ic = container_of(n, struct internal_container, node);
            if (ic->classdev.parent == dev)
                fn(cont, dev, &ic->classdev);
        }
        klist_iter_exit(&iter);
    }
}
EXPORT_SYMBOL_GPL(attribute_container_device_trigger);

void attribute_container_trigger(struct device *dev,
                                 int (*fn)(struct attribute_container *, struct device *))
{
    mutex_guard g(&attribute_container_mutex);
    struct attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node)
        if (cont->match(cont, dev))
            fn(cont, dev);
}
EXPORT_SYMBOL_GPL(attribute_container_trigger);

int attribute_container_add_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (!cont->grp && !cont->attrs)
        return 0;
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; cont->attrs[i]; i++) {
        int error = device_create_file(classdev, cont->attrs[i]);
        if (error)
            return error;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(attribute_container_add_attrs);

int attribute_container_add_class_device(struct device *classdev)
{
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_add_class_device);

int attribute_container_add_class_device_adapter(struct attribute_container *cont,
                                                 struct device *dev, struct device *classdev)
{
    return attribute_container_add_class_device(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_add_class_device_adapter);

void attribute_container_remove_attrs(struct device *classdev)
{
    struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    if (!cont->attrs)
        return;
    for (int i = 0; cont->attrs[i]; i++)
        device_remove_file(classdev, cont->attrs[i]);
}
EXPORT_SYMBOL_GPL(attribute_container_remove_attrs);

// A class device whose add failed (or never came) has nothing to delete:
// the device core's record of it is gone with the failure.
void attribute_container_class_device_del(struct device *classdev)
{
    if (!device_is_registered(classdev))
        return;
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}
EXPORT_SYMBOL_GPL(attribute_container_class_device_del);

struct device *attribute_container_find_class_device(struct attribute_container *cont,
                                                     struct device *dev)
{
    struct device *cdev = nullptr;
    struct klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (struct klist_node *n = klist_next(&iter)) {
        struct internal_container *ic = container_of(n, struct internal_container, node);
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}
EXPORT_SYMBOL_GPL(attribute_container_find_class_device);

} // extern "C"
