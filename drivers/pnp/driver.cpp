// Plug-and-play bus: matching, binding a driver around the activation of
// the device's resources, and power management through driver, protocol
// and resources.
#include "base.h"
#include <tovra/errno.h>
#include <tovra/printk.h>

extern "C" {

int pnp_device_attach(struct pnp_dev *pnp_dev)
{
    spin_lock(&pnp_lock);
    if (pnp_dev->status != PNP_READY) {
        spin_unlock(&pnp_lock);
        return -EBUSY;
    }
    pnp_dev->status = PNP_ATTACHED;
    spin_unlock(&pnp_lock);
    return 0;
}

void pnp_device_detach(struct pnp_dev *pnp_dev)
{
    spin_lock(&pnp_lock);
    if (pnp_dev->status == PNP_ATTACHED)
        pnp_dev->status = PNP_READY;
    spin_unlock(&pnp_lock);
    pnp_disable_dev(pnp_dev);
}

int pnp_device_probe(struct device *dev)
{
    struct pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);

    int error = pnp_device_attach(pnp_dev);
    if (error < 0)
        return error;

    // A failed activation or disabling releases the device again: left
    // attached it would refuse every later driver.
    if (pnp_dev->active == 0) {
        if (!(pnp_drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE))
            error = pnp_activate_dev(pnp_dev);
    } else if ((pnp_drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
        error = pnp_disable_dev(pnp_dev);
    }
    if (error < 0) {
        pnp_device_detach(pnp_dev);
        return error;
    }
    if (pnp_drv->probe) {
        const struct pnp_device_id *dev_id = match_device(pnp_drv, pnp_dev);
        error = pnp_drv->probe(pnp_dev, dev_id);
        if (error < 0) {
            pnp_device_detach(pnp_dev);
            return error;
        }
    }
    pnp_dev->driver = pnp_drv;
    return 0;
}

int pnp_device_remove(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *drv = pnp_dev->driver;
    if (drv && drv->remove)
        drv->remove(pnp_dev);
    pnp_dev->driver = nullptr;
    pnp_device_detach(pnp_dev);
    return 0;
}

static void pnp_device_shutdown(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *drv = pnp_dev->driver;
    if (drv && drv->shutdown)
        drv->shutdown(pnp_dev);
}

static int pnp_bus_match(struct device *dev, struct device_driver *drv)
{
    return match_device(to_pnp_driver(drv), to_pnp_dev(dev)) != nullptr;
}

static int __pnp_bus_suspend(struct device *dev, pm_message_t state)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *pnp_drv = pnp_dev->driver;
    if (!pnp_drv)
        return 0;

    if (pnp_drv->driver.pm && pnp_drv->driver.pm->suspend) {
        int error = pnp_drv->driver.pm->suspend(dev);
        if (error) {
            suspend_report_result(pnp_drv->driver.pm->suspend, error);
            return error;
        }
    }
    if (pnp_drv->suspend) {
        int error = pnp_drv->suspend(pnp_dev, state);
        if (error)
            return error;
    }
    if (pnp_can_disable(pnp_dev)) {
        int error = pnp_stop_dev(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_dev->protocol->suspend)
        pnp_dev->protocol->suspend(pnp_dev, state);
    return 0;
}

static int pnp_bus_suspend(struct device *dev)
{
    return __pnp_bus_suspend(dev, PMSG_SUSPEND);
}

static int pnp_bus_freeze(struct device *dev)
{
    return __pnp_bus_suspend(dev, PMSG_FREEZE);
}

static int pnp_bus_poweroff(struct device *dev)
{
    return __pnp_bus_suspend(dev, PMSG_HIBERNATE);
}

static int pnp_bus_resume(struct device *dev)
{
    struct pnp_dev *pnp_dev = to_pnp_dev(dev);
    struct pnp_driver *pnp_drv = pnp_dev->driver;
    if (!pnp_drv)
        return 0;

    if (pnp_dev->protocol->resume) {
        int error = pnp_dev->protocol->resume(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_can_write(pnp_dev)) {
        int error = pnp_start_dev(pnp_dev);
        if (error)
            return error;
    }
    if (pnp_drv->driver.pm && pnp_drv->driver.pm->resume) {
        int error = pnp_drv->driver.pm->resume(dev);
        if (error)
            return error;
    }
    if (pnp_drv->resume) {
        int error = pnp_drv->resume(pnp_dev);
        if (error)
            return error;
    }
    return 0;
}

static const struct dev_pm_ops pnp_bus_dev_pm_ops = {
    .suspend = pnp_bus_suspend,
    .resume = pnp_bus_resume,
    .freeze = pnp_bus_freeze,
    .thaw = pnp_bus_resume,
    .poweroff = pnp_bus_poweroff,
    .restore = pnp_bus_resume,
};

extern const struct attribute_group *pnp_dev_groups[];

struct bus_type pnp_bus_type = {
    .name = "pnp",
    .dev_groups = pnp_dev_groups,
    .match = pnp_bus_match,
    .probe = pnp_device_probe,
    .remove = pnp_device_remove,
    .shutdown = pnp_device_shutdown,
    .pm = &pnp_bus_dev_pm_ops,
};

int pnp_register_driver(struct pnp_driver *drv)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pnp_bus_type;
    return driver_register(&drv->driver);
}

void pnp_unregister_driver(struct pnp_driver *drv)
{
    driver_unregister(&drv->driver);
}

} // extern "C"
