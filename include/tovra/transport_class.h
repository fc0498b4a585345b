#pragma once
// Transport classes: device classes whose containers follow a device
// through setup, add, configure, remove and destroy.
#include <tovra/device.h>
#include <tovra/attribute_container.h>

extern "C" {

struct transport_container;

struct transport_class {
    struct class_ class_;
    int (*setup)(struct transport_container *tcont, struct device *dev, struct device *classdev);
    int (*configure)(struct transport_container *tcont, struct device *dev,
                     struct device *classdev);
    int (*remove)(struct transport_container *tcont, struct device *dev, struct device *classdev);
};

struct transport_container {
    struct attribute_container ac;
    const struct attribute_group *statistics;
};

// A transport class without class devices: only the callbacks.
struct anon_transport_class {
    struct transport_class tclass;
    struct attribute_container container;
};

int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
int transport_container_register(struct transport_container *tc);
void transport_container_unregister(struct transport_container *tc);

void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);

static inline void transport_register_device(struct device *dev)
{
    transport_setup_device(dev);
    transport_add_device(dev);
}

static inline void transport_unregister_device(struct device *dev)
{
    transport_remove_device(dev);
    transport_destroy_device(dev);
}

} // extern "C"
