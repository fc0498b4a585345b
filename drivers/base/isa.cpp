// ISA bus: a driver says how many instances it can drive; each candidate
// device is offered to the driver's own match, and only accepted ones stay.
#include <tovra/isa.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>

extern "C" {

// Registers a bus on which a driver makes its own devices: registration creates numbered
// candidates under this parent device and lets the driver core offer each to the driver. The
// verdict travels back through platform_data, which names the owning driver until a refusal clears
// it. Accepted candidates are chained on the driver through their next fields, and unregistering
// walks that chain. The bus callbacks find the driver again through platform_data and pass it the
// candidate's id.
struct device isa_bus = {
    .init_name = "isa",
};

struct isa_dev {
    struct device dev;
    struct device *next;        // the driver's next accepted device
    unsigned int id;
};

static inline struct isa_dev *to_isa_dev(struct device *dev)
{
    // Valid only for a device embedded in an isa_dev, as those made by isa_register_driver are;
    // the parent isa_bus is not one.
    return container_of(dev, struct isa_dev, dev);
}

// A candidate's owner is in platform_data; a refusal clears it for good.
static int isa_bus_match(struct device *dev, struct device_driver *driver)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;

    // Another driver on the bus gets 0 here without touching platform_data, so only the owner can
    // refuse a candidate.
    if (isa_driver && &isa_driver->driver == driver) {
        if (!isa_driver->match || isa_driver->match(dev, to_isa_dev(dev)->id))
            return 1;
        dev->platform_data = nullptr;
    }
    return 0;
}

static int isa_bus_probe(struct device *dev)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;
    if (isa_driver && isa_driver->probe)
        return isa_driver->probe(dev, to_isa_dev(dev)->id);
    // With no probe callback the device still binds, since 0 counts as success.
    return 0;
}

static int isa_bus_remove(struct device *dev)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;
    if (isa_driver && isa_driver->remove)
        return isa_driver->remove(dev, to_isa_dev(dev)->id);
    return 0;
}

static void isa_bus_shutdown(struct device *dev)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;
    if (isa_driver && isa_driver->shutdown)
        isa_driver->shutdown(dev, to_isa_dev(dev)->id);
}

static int isa_bus_suspend(struct device *dev, pm_message_t state)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;
    if (isa_driver && isa_driver->suspend)
        return isa_driver->suspend(dev, to_isa_dev(dev)->id, state);
    return 0;
}

static int isa_bus_resume(struct device *dev)
{
    auto *isa_driver = (struct isa_driver *)dev->platform_data;
    if (isa_driver && isa_driver->resume)
        return isa_driver->resume(dev, to_isa_dev(dev)->id);
    return 0;
}

struct bus_type isa_bus_type = {
    .name = "isa",
    .match = isa_bus_match,
    .probe = isa_bus_probe,
    .remove = isa_bus_remove,
    .shutdown = isa_bus_shutdown,
    .suspend = isa_bus_suspend,
    .resume = isa_bus_resume,
};
EXPORT_SYMBOL_GPL(isa_bus_type);

static void isa_dev_release(struct device *dev)
{
    kfree(to_isa_dev(dev));
}

void isa_unregister_driver(struct isa_driver *isa_driver)
{
    struct device *dev = isa_driver->devices;
    while (dev) {
        // Read the link first: unregistering can drop the last reference, and isa_dev_release then
        // frees the structure that holds it.
        struct device *tmp = to_isa_dev(dev)->next;
        device_unregister(dev);
        dev = tmp;
    }
    driver_unregister(&isa_driver->driver);
}
EXPORT_SYMBOL_GPL(isa_unregister_driver);

int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev)
{
    int error;

    isa_driver->driver.bus = &isa_bus_type;
    // The list must be empty before any failure below, because the cleanup walks it.
    isa_driver->devices = nullptr;

    // The driver goes first, so that each device_register below finds it on the bus and runs its
    // match before returning.
    error = driver_register(&isa_driver->driver);
    if (error)
        return error;

    for (unsigned int id = 0; id < ndev; id++) {
        auto *isa_dev = (struct isa_dev *)kzalloc(sizeof(struct isa_dev), GFP_KERNEL);
        if (!isa_dev) {
            error = -ENOMEM;
            break;
        }
        isa_dev->dev.parent = &isa_bus;
        isa_dev->dev.bus = &isa_bus_type;
        dev_set_name(&isa_dev->dev, "%s.%u", isa_driver->driver.name, id);
        isa_dev->dev.platform_data = isa_driver;
        isa_dev->dev.release = isa_dev_release;
        isa_dev->id = id;
        isa_dev->dev.coherent_dma_mask = 0x00ffffff;
        isa_dev->dev.dma_mask = &isa_dev->dev.coherent_dma_mask;

        error = device_register(&isa_dev->dev);
        if (error) {
            // The reference must be dropped even after a failed registration; the release callback
            // does the freeing, so there is no kfree here. This device is not on the list yet, so
            // the cleanup does not see it.
            put_device(&isa_dev->dev);
            break;
        }
        // Still set means match accepted, even if probe then failed: such a device stays listed
        // but unbound. New entries go to the front, so accepted ids 0, 1, 2 are later unregistered
        // as 2, 1, 0.
        if (isa_dev->dev.platform_data) {
            isa_dev->next = isa_driver->devices;
            isa_driver->devices = &isa_dev->dev;
        } else {
            device_unregister(&isa_dev->dev);
        }
    }

    // Also the result for ndev 0, where the loop never runs. Any error undoes the driver and the
    // devices accepted so far.
    if (!error && !isa_driver->devices)
        error = -ENODEV;
    if (error)
        isa_unregister_driver(isa_driver);
    return error;
}
EXPORT_SYMBOL_GPL(isa_register_driver);

static int __init isa_bus_init(void)
{
    int error = bus_register(&isa_bus_type);
    if (!error) {
        error = device_register(&isa_bus);
        if (error)
            bus_unregister(&isa_bus_type);
    }
    return error;
}
device_initcall(isa_bus_init);

} // extern "C"
