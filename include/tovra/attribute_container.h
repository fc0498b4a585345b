#pragma once
// Attribute containers: shadow class devices, with attribute files of
// their own, attached to every device a container's match selects.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/klist.h>

struct device;
struct device_attribute;
struct attribute_group;
struct class_;

extern "C" {

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

struct attribute_container {
    struct list_head node;              // in the global list, under its mutex
    struct klist containers;            // class devices; nodes hold device references
    struct class_ *class_;
    const struct attribute_group *grp;  // or attrs, never both
    struct device_attribute **attrs;    // NULL-terminated
    int (*match)(struct attribute_container *cont, struct device *dev);
    unsigned long flags;
};

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
    return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
    atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

typedef int (*attribute_container_fn)(struct attribute_container *cont, struct device *dev,
                                      struct device *classdev);

int attribute_container_register(struct attribute_container *cont);
int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev, attribute_container_fn fn);
void attribute_container_remove_device(struct device *dev, attribute_container_fn fn);
void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn);
void attribute_container_trigger(struct device *dev,
                                 int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont,
                                                 struct device *dev, struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont,
                                                     struct device *dev);

} // extern "C"
