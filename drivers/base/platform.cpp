// Platform bus: devices no bus enumerates, named by a name and an instance
// id, whose resources are claimed in the resource tree when they are added;
// drivers match by ID table or name. Also the early variant for start-up.
#include <tovra/platform_device.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <x86/page.h>
#include <acpi/acpi_bus.h>
#include "base.h"
#include "power/power.h"
#include <tovra/pm.h>

extern "C" {

// Default parent: platform_device_add hangs a device that names no parent below this node.
struct device platform_bus = {
    .init_name = "platform",
};
EXPORT_SYMBOL_GPL(platform_bus);

// Automatic instance numbers, lowest free first.
DEFINE_IDA(platform_devid_ida);

// ---- Resources ------------------------------------------------------------------------

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
                                       unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        // num drops only when the type matches, because && skips the decrement otherwise. With the
        // table {IO, MEM, IRQ}, MEM number 0 passes index 0 untouched and returns index 1, while
        // MEM number 1 uses up its count there and ends in null.
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(platform_get_resource);

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    return r ? (int)r->start : -ENXIO;
}
EXPORT_SYMBOL_GPL(platform_get_irq);

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
                                              const char *name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        // Unnamed resources are skipped before strcmp sees them. platform_device_add lends them
        // the device's name, so after an add they can be found under it.
        if (r->name && type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(platform_get_resource_byname);

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
    struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    return r ? (int)r->start : -ENXIO;
}
EXPORT_SYMBOL_GPL(platform_get_irq_byname);

int platform_add_devices(struct platform_device **devs, int num)
{
    int ret = 0;
    for (int i = 0; i < num; i++) {
        ret = platform_device_register(devs[i]);
        if (ret) {
            // Rolls back in reverse: if index 2 fails, 1 and then 0 are unregistered.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            break;
        }
    }
    return ret;
}
EXPORT_SYMBOL_GPL(platform_add_devices);

// ---- Device objects -------------------------------------------------------------------

struct platform_object {
    // container_of leads from this member back to the whole object, which is valid only for
    // devices made by platform_device_alloc.
    struct platform_device pdev;
    // The mask of a device registered with one: it lives and goes with the
    // device, which a separately allocated word never did.
    u64 dma_mask;
    // The device's name, kept in the same allocation, so pdev.name lives as long as the device and
    // is never freed by itself.
    char name[];
};

void platform_device_put(struct platform_device *pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}
EXPORT_SYMBOL_GPL(platform_device_put);

// Runs when the last reference is dropped. The data, cell and resource table go to kfree, so each
// must be null or heap memory the device owns; this is why the add helpers store copies.
void platform_device_release(struct device *dev)
{
    auto *pa = container_of(dev, struct platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa);
}

// The new device holds one reference from device_initialize. From then on it is given up with
// platform_device_put and not kfree, so that the release callback also frees what hangs off it.
struct platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name);
    // The memory must be zeroed: the add helpers kfree the old resource and data pointers, which
    // have to be null the first time. The extra byte is the terminator, so "ktest-plat" takes 11
    // bytes behind the struct.
    auto *pa = (struct platform_object *)kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL);
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, len + 1);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    return &pa->pdev;
}
EXPORT_SYMBOL_GPL(platform_device_alloc);

// Stores a copy, so the caller's array may live on the stack. A null res clears the table and must
// come with num 0, since lookups walk as many entries as the count says. Call it before
// platform_device_add, because the resource tree points at the entries once they are claimed.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
                                  unsigned int num)
{
    struct resource *r = nullptr;
    if (res) {
        // Copied before the old table is freed, so a failed allocation leaves the device as it
        // was. Parent pointers are copied too, and resource_parent honours them later.
        r = (struct resource *)kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL);
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}
EXPORT_SYMBOL_GPL(platform_device_add_resources);

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}
EXPORT_SYMBOL_GPL(platform_device_add_data);

// The tree a resource of this type is claimed in, or NULL for none.
static struct resource *resource_parent(struct resource *r)
{
    // A parent set by the caller wins over the type, so even a type without a tree here can be
    // claimed.
    if (r->parent)
        return r->parent;
    if (resource_type(r) == IORESOURCE_MEM)
        return &iomem_resource;
    if (resource_type(r) == IORESOURCE_IO)
        return &ioport_resource;
    return nullptr;
}

// Every claim made, of any type: a resource given a parent of its own was
// claimed there too, and a tree must not keep it once the device is freed.
static void release_claimed(struct platform_device *pdev, u32 upto)
{
    // upto is exclusive and the walk goes down: with upto 2, entry 1 goes before entry 0. An entry
    // claimed inside an earlier one of the same device is thus out before the one around it.
    for (u32 i = upto; i-- > 0;) {
        struct resource *r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

// Names the device, claims its resources, then adds it, in that order: unnamed resources borrow
// the device's name, and a driver may probe as soon as device_add runs. On failure the id and the
// claims are given back but the reference is kept, so the caller can retry or call
// platform_device_put.
int platform_device_add(struct platform_device *pdev)
{
    u32 i = 0;
    int ret;

    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    switch (pdev->id) {
    default:
        ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        ret = dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
        if (ret < 0)
            return ret;
        // The number replaces the AUTO marker so that removal knows what to give back; id_auto
        // records that it was drawn here and not chosen by the caller.
        pdev->id = ret;
        pdev->id_auto = true;
        ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    if (ret)
        goto failed;

    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i];
        if (!r->name)
            r->name = dev_name(&pdev->dev);
        struct resource *p = resource_parent(r);
        // A partial overlap fails, such as 0xe108-0xe117 against a claimed 0xe100-0xe10f. i stays
        // at the failing entry, so the unwind releases only the entries before it.
        if (p && insert_resource(p, r)) {
            dev_err(&pdev->dev, "failed to claim resource %d\n", i);
            ret = -EBUSY;
            goto failed;
        }
    }

    pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
             dev_name(pdev->dev.parent));
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;

failed:
    // With the AUTO marker back in place, a second add draws a fresh number and does not reuse one
    // that may belong to another device by then.
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id_auto = false;
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    release_claimed(pdev, i);
    // Names lent from the device's name would dangle once a retry renames it.
    for (u32 j = 0; j < pdev->num_resources; j++)
        if (pdev->resource[j].name && pdev->resource[j].name == dev_name(&pdev->dev))
            pdev->resource[j].name = nullptr;
    return ret;
}
EXPORT_SYMBOL_GPL(platform_device_add);

void platform_device_del(struct platform_device *pdev)
{
    if (!pdev)
        return;
    // Goes first, so that the driver is unbound before its ranges are released for others to
    // claim.
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
        pdev->id_auto = false;
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    // The claims must be gone before the last reference is, because the tree points into the table
    // platform_device_release frees.
    release_claimed(pdev, pdev->num_resources);
}
EXPORT_SYMBOL_GPL(platform_device_del);

// For devices the caller set up itself. Those from platform_device_alloc are initialised already
// and go straight to platform_device_add.
int platform_device_register(struct platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_register);

void platform_device_unregister(struct platform_device *pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_unregister);

// Returns an ERR_PTR value on failure and never null, so callers check with IS_ERR.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
    int ret = -ENOMEM;
    struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        return (struct platform_device *)ERR_PTR(-ENOMEM);

    pdev->dev.parent = pdevinfo->parent;
    pdev->dev.acpi_node.companion = pdevinfo->acpi_node;

    if (pdevinfo->dma_mask) {
        auto *pa = container_of(pdev, struct platform_object, pdev);
        pa->dma_mask = pdevinfo->dma_mask;
        pdev->dev.dma_mask = &pa->dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }

    ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (ret)
        goto err;
    ret = platform_device_add(pdev);
    if (ret) {
    // The label stands inside the if so that all failures share one way out. A failed add has
    // already returned its id and claims, so dropping the reference is enough.
    err:
        pdev->dev.acpi_node.companion = nullptr;
        pdev->dev.dma_mask = nullptr;
        platform_device_put(pdev);
        return (struct platform_device *)ERR_PTR(ret);
    }
    return pdev;
}
EXPORT_SYMBOL_GPL(platform_device_register_full);

// ---- Drivers --------------------------------------------------------------------------

// With an ACPI companion the device is in ACPI's power domain while bound.
int platform_drv_probe(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    struct platform_device *dev = to_platform_device(_dev);

    // A one-shot driver drops its probe when its registration ends; a probe
    // that picked this wrapper just before is refused like a later device.
    int (*probe)(struct platform_device *) = READ_ONCE(drv->probe);
    if (!probe)
        return -ENXIO;
    // Attached before the probe so that the driver finds the device powered. The result is kept
    // because a failed probe undoes only an attach that worked here.
    bool attached = acpi_dev_pm_attach(_dev, true) == 0;
    int ret = probe(dev);
    if (ret && attached)
        acpi_dev_pm_detach(_dev, true);
    // A retry would find the one-shot probe gone, so a deferral becomes a final -ENXIO.
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

static int platform_drv_probe_fail(struct device *_dev)
{
    return -ENXIO;
}

int platform_drv_remove(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    int ret = drv->remove(to_platform_device(_dev));
    // Comes after the driver's callback, which may still need the device powered, and runs even if
    // that callback returned an error.
    acpi_dev_pm_detach(_dev, true);
    return ret;
}

void platform_drv_shutdown(struct device *_dev)
{
    struct platform_driver *drv = to_platform_driver(_dev->driver);
    drv->shutdown(to_platform_device(_dev));
    acpi_dev_pm_detach(_dev, true);
}

// A wrapper is installed only where the driver has the matching callback, which is why the remove
// and shutdown wrappers call it without a null check.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    if (drv->probe)
        drv->driver.probe = platform_drv_probe;
    if (drv->remove)
        drv->driver.remove = platform_drv_remove;
    if (drv->shutdown)
        drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(__platform_driver_register);

void platform_driver_unregister(struct platform_driver *drv)
{
    driver_unregister(&drv->driver);
}
EXPORT_SYMBOL_GPL(platform_driver_unregister);

// Registering probes the matching devices already present; then the driver is closed to newcomers.
// The result is 0 only if a device is bound. With none, the driver is unregistered again and
// -ENODEV returned.
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
    int retval, code;

    // Devices of such a driver exist already; none may bind later, by
    // hot-plug or through "bind".
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;

    // Set before registering, because the wrapper is installed only for a non-null probe. It also
    // lets a driver be passed in again after an earlier call cleared the pointer.
    drv->probe = probe;
    retval = code = platform_driver_register(drv);

    // Under the bus's driver-list lock: no device is offered to the driver
    // while its probe changes.
    spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
    WRITE_ONCE(drv->driver.probe, platform_drv_probe_fail);
    WRITE_ONCE(drv->probe, nullptr);
    // The driver's device list is read only after a good registration. code keeps the
    // registration's own result, so the two differ in just one case: registered, but nothing
    // bound.
    if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
        retval = -ENODEV;
    spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);

    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}
EXPORT_SYMBOL_GPL(platform_driver_probe);

// The device is added before the driver is probed, since platform_driver_probe gives up when there
// is nothing to bind. It takes the driver's name, so a driver without an ID table matches it.
struct platform_device *platform_create_bundle(struct platform_driver *driver,
                                               int (*probe)(struct platform_device *),
                                               struct resource *res, unsigned int n_res,
                                               const void *data, size_t size)
{
    int error;
    struct platform_device *pdev = platform_device_alloc(driver->driver.name, -1);
    if (!pdev)
        return (struct platform_device *)ERR_PTR(-ENOMEM);

    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = platform_driver_probe(driver, probe);
    if (error)
        goto err_pdev_del;
    return pdev;

// The labels fall through: an added device leaves the bus first and then loses its reference,
// while earlier failures need only the latter.
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
    return (struct platform_device *)ERR_PTR(error);
}
EXPORT_SYMBOL_GPL(platform_create_bundle);

// ---- Bus callbacks --------------------------------------------------------------------

static ssize_t modalias_show(struct device *dev, struct device_attribute *a, char *buf)
{
    struct platform_device *pdev = to_platform_device(dev);
    int len = acpi_device_modalias(dev, buf, PAGE_SIZE - 1);
    // Only -ENODEV leads on to the platform name; other errors reach the reader as they are.
    if (len != -ENODEV)
        return len;
    len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
    // snprintf returns the length it wanted, which can exceed the buffer, so the result is capped
    // at what was really written.
    return len > (int)PAGE_SIZE - 1 ? (int)PAGE_SIZE - 1 : len;
}
static DEVICE_ATTR_RO(modalias);

static struct attribute *platform_dev_attrs[] = {
    &dev_attr_modalias.attr,
    nullptr,
};
static const struct attribute_group platform_dev_group = {
    .attrs = platform_dev_attrs,
};
static const struct attribute_group *platform_dev_groups[] = {
    &platform_dev_group,
    nullptr,
};

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct platform_device *pdev = to_platform_device(dev);
    // A device with an ACPI companion is known by the companion's IDs.
    int rc = acpi_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", PLATFORM_MODULE_PREFIX, pdev->name);
}

static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                          struct platform_device *pdev)
{
    // An entry with an empty name ends the table; without one the loop would run off the array.
    for (; id->name[0]; id++) {
        if (strcmp(pdev->name, id->name) == 0) {
            // Lets the driver read the entry's driver_data in its probe. It is written while
            // matching, so it stays set if the probe fails, and a match through ACPI does not
            // touch it.
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv)
{
    struct platform_device *pdev = to_platform_device(dev);
    struct platform_driver *pdrv = to_platform_driver(drv);

    if (acpi_driver_match_device(dev, drv))
        return 1;
    // A driver with a table is judged by it alone: a device bearing the driver's own name is
    // refused if the table lacks that name.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

// Legacy callbacks of the platform driver, for drivers without a pm table.
static int platform_legacy_suspend(struct device *dev, pm_message_t mesg)
{
    struct platform_driver *pdrv = to_platform_driver(dev->driver);
    if (pdrv->suspend)
        return pdrv->suspend(to_platform_device(dev), mesg);
    return 0;
}

static int platform_legacy_resume(struct device *dev)
{
    struct platform_driver *pdrv = to_platform_driver(dev->driver);
    if (pdrv->resume)
        return pdrv->resume(to_platform_device(dev));
    return 0;
}

// A driver with a pm table is served by that table only: an entry it lacks gives 0 and does not
// fall back to the legacy callback. An unbound device gives 0 too.
#define PLATFORM_PM_DOWN(fn, event)                                              \
    static int platform_pm_##fn(struct device *dev)                              \
    {                                                                            \
        const struct device_driver *drv = dev->driver;                           \
        if (!drv)                                                                \
            return 0;                                                            \
        if (drv->pm)                                                             \
            return drv->pm->fn ? drv->pm->fn(dev) : 0;                           \
        return platform_legacy_suspend(dev, pm_message_t{event});                \
    }
// The legacy resume gets no message, so it cannot tell resume, thaw and restore apart.
#define PLATFORM_PM_UP(fn)                                                       \
    static int platform_pm_##fn(struct device *dev)                              \
    {                                                                            \
        const struct device_driver *drv = dev->driver;                           \
        if (!drv)                                                                \
            return 0;                                                            \
        if (drv->pm)                                                             \
            return drv->pm->fn ? drv->pm->fn(dev) : 0;                           \
        return platform_legacy_resume(dev);                                      \
    }

PLATFORM_PM_DOWN(suspend, PM_EVENT_SUSPEND)
PLATFORM_PM_DOWN(freeze, PM_EVENT_FREEZE)
PLATFORM_PM_DOWN(poweroff, PM_EVENT_HIBERNATE)
PLATFORM_PM_UP(resume)
PLATFORM_PM_UP(thaw)
PLATFORM_PM_UP(restore)

const struct dev_pm_ops platform_dev_pm_ops = {
    .suspend = platform_pm_suspend,
    .resume = platform_pm_resume,
    .freeze = platform_pm_freeze,
    .thaw = platform_pm_thaw,
    .poweroff = platform_pm_poweroff,
    .restore = platform_pm_restore,
    .runtime_suspend = pm_generic_runtime_suspend,
    .runtime_resume = pm_generic_runtime_resume,
};

struct bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .pm = &platform_dev_pm_ops,
};
EXPORT_SYMBOL_GPL(platform_bus_type);

int __init platform_bus_init(void)
{
    // Must come first: the early list runs through dev.devres_head, the field that holds a
    // device's managed resources once it is registered.
    early_platform_cleanup();

    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

// ---- Early platform drivers (start-up only) -------------------------------------------

// Both lists are used before threads exist and emptied before the bus is.
static __initdata LIST_HEAD(early_platform_driver_list);
static __initdata LIST_HEAD(early_platform_device_list);

// Parses "name" or "name.id", each with optional ",options". For a driver "foo", "foo.3,115200"
// gives requested_id 3 and leaves "115200" in the driver's buffer, while plain "foo" gives -1. A
// null buf just lists the driver.
int __init early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
    // The first call puts the driver at the end: registration order.
    if (!epdrv->list.next) {
        INIT_LIST_HEAD(&epdrv->list);
        list_add_tail(&epdrv->list, &early_platform_driver_list);
    }

    // Named on the command line: the last one named goes first.
    size_t n = strlen(epdrv->pdrv->driver.name);
    if (buf && !strncmp(buf, epdrv->pdrv->driver.name, n)) {
        list_move(&epdrv->list, &early_platform_driver_list);

        char *tmp;
        if (buf[n] == '\0' || buf[n] == ',') {
            epdrv->requested_id = -1;
        } else {
            unsigned long id = simple_strtoul(&buf[n + 1], &tmp, 10);
            // tmp still at its start means there were no digits. The error is stored and not
            // returned; the probing pass warns about it later.
            if (buf[n] != '.' || tmp == &buf[n + 1]) {
                epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
                n = 0;
            } else {
                epdrv->requested_id = (int)id;
                // Moves n past the digits: in "foo.3,115200" from 3 by 2 to 5, the comma, which is
                // skipped next.
                n += (size_t)(tmp - &buf[n]);
            }
        }
        if (buf[n] == ',')
            n++;
        if (epdrv->bufsize > 0) {
            memcpy(epdrv->buffer, &buf[n], min_t(size_t, (size_t)epdrv->bufsize, strlen(&buf[n]) + 1));
            epdrv->buffer[epdrv->bufsize - 1] = '\0';
        }
    }
    return 0;
}

void __init early_platform_add_devices(struct platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        struct device *dev = &devs[i]->dev;
        // A null link marks a device not yet listed, so adding one twice does nothing. This relies
        // on zeroed devices, a state early_platform_cleanup restores.
        if (!dev->devres_head.next) {
            device_pm_init_early(dev);
            INIT_LIST_HEAD(&dev->devres_head);
            list_add_tail(&dev->devres_head, &early_platform_device_list);
        }
    }
}

// The option handlers of the class's early drivers, run whether the options
// were given or not (the early parameter parser calls each once per class).
void __init early_platform_driver_register_all(const char *class_str)
{
    // The parser writes into its argument.
    static char __initdata buf[64];
    strlcpy(buf, class_str, sizeof(buf));
    parse_early_options(buf);
}

static struct platform_device * __init early_platform_match(struct early_platform_driver *epdrv,
                                                           int id)
{
    struct platform_device *pd;
    list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) {
        if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
            return pd;
    }
    return nullptr;
}

// Tells whether this driver has a device at this id or above, which is how the counting in
// early_platform_driver_probe comes to an end.
static int __init early_platform_left(struct early_platform_driver *epdrv, int id)
{
    struct platform_device *pd;
    list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) {
        if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
            return 1;
    }
    return 0;
}

// One pass; the number probed, or -ENOMEM.
static int __init early_platform_driver_probe_id(const char *class_str, int id, int nr_probe)
{
    struct early_platform_driver *epdrv;
    int left = 0, match_id, n = 0;

    list_for_each_entry(epdrv, &early_platform_driver_list, list) {
        if (strcmp(class_str, epdrv->class_str))
            continue;
        // Pass -2 serves the ids asked for on the command line. left is forced to 1 so that the
        // later passes run even if nothing was asked for.
        if (id == -2) {
            match_id = epdrv->requested_id;
            left = 1;
        } else {
            match_id = id;
            left += early_platform_left(epdrv, id);
            // Handled in pass -2 already.
            if (epdrv->requested_id == id)
                match_id = EARLY_PLATFORM_ID_UNSET;
        }

        struct platform_device *match = nullptr;
        switch (match_id) {
        case EARLY_PLATFORM_ID_ERROR:
            pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
            [[fallthrough]];
        case EARLY_PLATFORM_ID_UNSET:
            break;
        default:
            match = early_platform_match(epdrv, match_id);
        }

        if (match) {
            // The device gets its name once allocation works.
            if (!match->dev.init_name && slab_is_available()) {
                if (match->id != -1)
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
                else
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
                if (!match->dev.init_name)
                    return -ENOMEM;
            }
            // A failed probe is warned about but not counted, so the next driver may still fill
            // nr_probe.
            if (epdrv->pdrv->probe(match))
                pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
            else
                n++;
        }
        if (n >= nr_probe)
            break;
    }
    // -ENODEV ends the caller's loop: the class has no driver, or none of its drivers has a device
    // at this id or higher.
    return left ? n : -ENODEV;
}

// Passes run from -2 (requested ids) over -1 (devices without a number) and up from 0, until
// nr_probe devices are probed or a pass fails. user_only stops after the first. An error only ends
// the loop; the count so far is returned.
int __init early_platform_driver_probe(const char *class_str, int nr_probe, int user_only)
{
    int k = 0;
    for (int i = -2; k < nr_probe; i++) {
        int n = early_platform_driver_probe_id(class_str, i, nr_probe - k);
        if (n < 0)
            break;
        k += n;
        if (user_only)
            break;
    }
    return k;
}

void __init early_platform_cleanup(void)
{
    struct platform_device *pd, *pd2;
    list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head) {
        list_del(&pd->dev.devres_head);
        memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
    }
}

// ---- DMA mask -------------------------------------------------------------------------

u64 dma_get_required_mask(struct device *dev)
{
    u64 last = (u64)(max_pfn - 1) << PAGE_SHIFT;
    u32 low_totalram = (u32)last;
    u32 high_totalram = (u32)(last >> 32);
    u64 mask;

    if (!high_totalram) {
        // Ones up to and including the highest set bit.
        low_totalram = (1U << (fls(low_totalram) - 1));
        // Doubling less one fills the lower bits: a last page at 0x5ffff000 gives 0x40000000 and
        // then 0x7fffffff.
        low_totalram += low_totalram - 1;
        mask = low_totalram;
    } else {
        // From 4 GiB up only the high half is rounded and the low half is all ones: a last page at
        // 0x23ffff000 has high half 2, which becomes 3, so the mask is 0x3ffffffff.
        high_totalram = (1U << (fls(high_totalram) - 1));
        high_totalram += high_totalram - 1;
        mask = ((u64)high_totalram << 32) + 0xffffffff;
    }
    return mask;
}
EXPORT_SYMBOL_GPL(dma_get_required_mask);

} // extern "C"
