#pragma once
// ISA bus: a driver states how many instances it can drive; each candidate
// is offered to its match callback, and only accepted ones stay.
#include <tovra/device.h>

struct isa_driver {
    int (*match)(struct device *dev, unsigned int id);   // non-zero: accept
    int (*probe)(struct device *dev, unsigned int id);
    int (*remove)(struct device *dev, unsigned int id);
    void (*shutdown)(struct device *dev, unsigned int id);
    int (*suspend)(struct device *dev, unsigned int id, pm_message_t state);
    int (*resume)(struct device *dev, unsigned int id);
    struct device_driver driver;
    struct device *devices;     // accepted devices, newest first
};

extern "C" {
extern struct bus_type isa_bus_type;
// May sleep. 0, -ENODEV when no candidate was accepted, -ENOMEM or the
// driver registration's error.
int isa_register_driver(struct isa_driver *driver, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *driver);
}
