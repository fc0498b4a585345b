// The PCI bus type: which driver may bind to which function (static ID
// tables and IDs added through "new_id"), probe, remove and shutdown, and
// the hot-plug event variables of a function.
#include <tovra/pci.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>
#include "pci.h"

extern "C" {

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device,
                  unsigned int subvendor, unsigned int subdevice, unsigned int class_,
                  unsigned int class_mask, unsigned long driver_data)
{
    auto *dynid = (struct pci_dynid *)kzalloc(sizeof(struct pci_dynid), GFP_KERNEL);
    if (!dynid)
        return -ENOMEM;
    dynid->id.vendor = vendor;
    dynid->id.device = device;
    dynid->id.subvendor = subvendor;
    dynid->id.subdevice = subdevice;
    dynid->id.class_ = class_;
    dynid->id.class_mask = class_mask;
    dynid->id.driver_data = driver_data;

    spin_lock(&drv->dynids.lock);
    list_add_tail(&dynid->node, &drv->dynids.list);
    spin_unlock(&drv->dynids.lock);

    return driver_attach(&drv->driver);
}
EXPORT_SYMBOL_GPL(pci_add_dynid);

static void pci_free_dynids(struct pci_driver *drv)
{
    struct pci_dynid *dynid, *n;
    spin_lock(&drv->dynids.lock);
    list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
        list_del(&dynid->node);
        kfree(dynid);
    }
    spin_unlock(&drv->dynids.lock);
}

// "vendor device [subvendor subdevice class class_mask driver_data]", hex.
static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
    struct pci_driver *pdrv = to_pci_driver(driver);
    unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
                                 class_mask = 0;
    unsigned long driver_data = 0;

    int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice,
                        &class_, &class_mask, &driver_data);
    if (fields < 2)
        return -EINVAL;

    // Only a driver_data value the driver itself knows.
    if (const struct pci_device_id *ids = pdrv->id_table) {
        int retval = -EINVAL;
        for (; !pci_id_table_end(ids); ids++) {
            if (driver_data == ids->driver_data) {
                retval = 0;
                break;
            }
        }
        if (retval)
            return retval;
    }

    int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask,
                               driver_data);
    if (retval)
        return retval;
    return (ssize_t)count;
}
static struct driver_attribute driver_attr_new_id = __ATTR_WO(new_id);

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
    struct pci_driver *pdrv = to_pci_driver(driver);
    unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
                                 class_mask = 0;

    int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice,
                        &class_, &class_mask);
    if (fields < 2)
        return -EINVAL;

    ssize_t retval = -ENODEV;
    struct pci_dynid *dynid, *n;
    spin_lock(&pdrv->dynids.lock);
    list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
        struct pci_device_id *id = &dynid->id;
        if (id->vendor == vendor && id->device == device &&
            (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
            (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
            !((id->class_ ^ class_) & class_mask)) {
            list_del(&dynid->node);
            kfree(dynid);
            retval = (ssize_t)count;
            break;
        }
    }
    spin_unlock(&pdrv->dynids.lock);
    return retval;
}
static struct driver_attribute driver_attr_remove_id = __ATTR_WO(remove_id);

static struct attribute *pci_drv_attrs[] = {
    &driver_attr_new_id.attr,
    &driver_attr_remove_id.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(pci_drv);

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
    if (!ids)
        return nullptr;
    for (; !pci_id_table_end(ids); ids++) {
        if (pci_match_one_device(ids, dev))
            return ids;
    }
    return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

// A dynamic ID wins over the static table.
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
    const struct pci_device_id *found = nullptr;
    struct pci_dynid *dynid;
    spin_lock(&drv->dynids.lock);
    list_for_each_entry(dynid, &drv->dynids.list, node) {
        if (pci_match_one_device(&dynid->id, dev)) {
            found = &dynid->id;
            break;
        }
    }
    spin_unlock(&drv->dynids.lock);
    if (found)
        return found;
    return pci_match_id(drv->id_table, dev);
}

static int pci_bus_match(struct device *dev, struct device_driver *drv)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (!pci_dev->match_driver)
        return 0;
    return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

static int pci_device_probe(struct device *dev)
{
    struct pci_driver *drv = to_pci_driver(dev->driver);
    struct pci_dev *pci_dev = to_pci_dev(dev);

    pci_dev_get(pci_dev);
    if (pci_dev->driver || !drv->probe)
        return 0;
    const struct pci_device_id *id = pci_match_device(drv, pci_dev);
    if (!id) {
        pci_dev_put(pci_dev);
        return -ENODEV;
    }
    // FIXME(#39): resume the function at run time around the probe.
    pci_dev->driver = drv;
    int rc = drv->probe(pci_dev, id);
    if (rc > 0) {
        dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
        rc = 0;
    }
    if (rc < 0) {
        pci_dev->driver = nullptr;
        pci_dev_put(pci_dev);
    }
    return rc;
}

static int pci_device_remove(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (drv && drv->remove)
        drv->remove(pci_dev);
    pci_dev->driver = nullptr;
    if (pci_dev->current_state == PCI_D0)
        pci_dev->current_state = PCI_UNKNOWN;
    pci_dev_put(pci_dev);
    return 0;
}

static void pci_device_shutdown(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (drv && drv->shutdown)
        drv->shutdown(pci_dev);
    pci_msi_shutdown(pci_dev);
    pci_msix_shutdown(pci_dev);
    // FIXME(#39): clear bus mastering on kexec.
}

int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    if (!dev)
        return -ENODEV;
    struct pci_dev *pdev = to_pci_dev(dev);
    if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor,
                       pdev->subsystem_device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
        return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", pdev->vendor,
                       pdev->device, pdev->subsystem_vendor, pdev->subsystem_device,
                       (u8)(pdev->class_ >> 16), (u8)(pdev->class_ >> 8), (u8)pdev->class_))
        return -ENOMEM;
    return 0;
}

struct bus_type pci_bus_type = {
    .name = "pci",
    .bus_groups = pci_bus_groups,
    .dev_groups = pci_dev_groups,
    .drv_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    // FIXME(#39): the power-management phases (pci_dev_pm_ops).
};
EXPORT_SYMBOL(pci_bus_type);

struct device_type pci_dev_type = {
    .name = nullptr,
    .groups = pci_dev_attr_groups,
};

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    spin_lock_init(&drv->dynids.lock);
    INIT_LIST_HEAD(&drv->dynids.list);
    return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__pci_register_driver);

void pci_unregister_driver(struct pci_driver *drv)
{
    driver_unregister(&drv->driver);
    pci_free_dynids(drv);
}
EXPORT_SYMBOL(pci_unregister_driver);

struct pci_driver pci_compat_driver = {
    .name = "compat",
};

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
    if (dev->driver)
        return dev->driver;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        if (dev->resource[i].flags & IORESOURCE_BUSY)
            return &pci_compat_driver;
    }
    return nullptr;
}
EXPORT_SYMBOL(pci_dev_driver);

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}
EXPORT_SYMBOL(pci_dev_get);

void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

static int __init pci_driver_init(void)
{
    return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

} // extern "C"
