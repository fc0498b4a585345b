#pragma once
// Platform bus: devices no bus enumerates (legacy and on-board controllers,
// firmware-described and software-only devices), each a name, an instance
// id and a list of resources claimed in the resource tree when added.
#include <tovra/device.h>
#include <tovra/ioport.h>
#include <tovra/module.h>

#define PLATFORM_DEVID_NONE (-1)    // the only instance: named like the device
#define PLATFORM_DEVID_AUTO (-2)    // an id from platform_devid_ida, "%s.%d.auto"

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

struct mfd_cell;
struct acpi_device;

struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};

// Nothing on this processor.
struct pdev_archdata {
};

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    struct device dev;
    u32 num_resources;
    struct resource *resource;
    const struct platform_device_id *id_entry;  // the ID-table entry that matched
    struct mfd_cell *mfd_cell;                  // freed with the device
    struct pdev_archdata archdata;
};

#define to_platform_device(x) container_of((x), struct platform_device, dev)

struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    void (*shutdown)(struct platform_device *);
    int (*suspend)(struct platform_device *, pm_message_t state);
    int (*resume)(struct platform_device *);
    struct device_driver driver;
    const struct platform_device_id *id_table;  // ended by an empty name
    bool prevent_deferred_probe;                // -EPROBE_DEFER becomes -ENXIO
};

#define to_platform_driver(drv) container_of((drv), struct platform_driver, driver)

// Argument of platform_device_register_full.
struct platform_device_info {
    struct device *parent;
    struct acpi_device *acpi_node;
    const char *name;
    int id;
    const struct resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;               // 0: none
};

// Start-up drivers probed before the device model exists.
struct early_platform_driver {
    const char *class_str;
    struct platform_driver *pdrv;
    struct list_head list;
    int requested_id;           // -2 unset, -3 unparsable, -1 single, else the id
    char *buffer;
    int bufsize;
};

#define EARLY_PLATFORM_ID_UNSET (-2)
#define EARLY_PLATFORM_ID_ERROR (-3)

extern "C" {
extern struct device platform_bus;
extern struct bus_type platform_bus_type;
extern const struct dev_pm_ops platform_dev_pm_ops;

// Devices. May sleep. alloc: NULL when out of memory.
struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
                                  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
// 0, -EINVAL, -EBUSY (a resource overlaps a claimed one) or device_add's error.
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
// The device or an error pointer.
struct platform_device *platform_device_register_full(const struct platform_device_info *info);

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
                                       unsigned int num);
int platform_get_irq(struct platform_device *pdev, unsigned int num);   // or -ENXIO
struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type,
                                              const char *name);
int platform_get_irq_byname(struct platform_device *pdev, const char *name);
u64 dma_get_required_mask(struct device *dev);

// Drivers.
int __platform_driver_register(struct platform_driver *pdrv, struct module *owner);
void platform_driver_unregister(struct platform_driver *pdrv);
int platform_driver_probe(struct platform_driver *pdrv,
                          int (*probe)(struct platform_device *));
struct platform_device *platform_create_bundle(struct platform_driver *pdrv,
                                               int (*probe)(struct platform_device *),
                                               struct resource *res, unsigned int n_res,
                                               const void *data, size_t size);

// Bus callbacks.
int platform_match(struct device *dev, struct device_driver *drv);
int platform_uevent(struct device *dev, struct kobj_uevent_env *env);
int platform_drv_probe(struct device *dev);
int platform_drv_remove(struct device *dev);
void platform_drv_shutdown(struct device *dev);
void platform_device_release(struct device *dev);

// Start-up only.
int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(const char *class_str);
int early_platform_driver_probe(const char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
int platform_bus_init(void);
}

#define platform_driver_register(drv) __platform_driver_register((drv), THIS_MODULE)

static inline struct platform_device *
platform_device_register_resndata(struct device *parent, const char *name, int id,
                                  const struct resource *res, unsigned int num,
                                  const void *data, size_t size)
{
    struct platform_device_info info = {};
    info.parent = parent;
    info.name = name;
    info.id = id;
    info.res = res;
    info.num_res = num;
    info.data = data;
    info.size_data = size;
    return platform_device_register_full(&info);
}

static inline struct platform_device *
platform_device_register_simple(const char *name, int id, const struct resource *res,
                                unsigned int num)
{
    return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}

static inline struct platform_device *
platform_device_register_data(struct device *parent, const char *name, int id,
                              const void *data, size_t size)
{
    return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
    return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
    dev_set_drvdata(&pdev->dev, data);
}
