// The PCI bus type: which driver may bind to which function (static ID
// tables and IDs added through "new_id"), probe, remove and shutdown, and
// the hot-plug event variables of a function, and the power-management
// phases that lead to the drivers' own callbacks.
#include <tovra/pm_runtime.h>
#include <tovra/pci.h>
#include <tovra/pci_fixup.h>
#include <tovra/kexec.h>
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
static const struct attribute_group pci_drv_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = pci_drv_attrs, .bin_attrs = nullptr };
const struct attribute_group *pci_drv_groups[] = { &pci_drv_group, nullptr };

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

// A dynamic ID wins over the static table. With copy, the matched ID is
// copied there while a dynamic one cannot be freed, and the copy returned.
static const struct pci_device_id *pci_match_device_into(struct pci_driver *drv,
                                                         struct pci_dev *dev,
                                                         struct pci_device_id *copy)
{
    const struct pci_device_id *found = nullptr;
    struct pci_dynid *dynid;
    spin_lock(&drv->dynids.lock);
    list_for_each_entry(dynid, &drv->dynids.list, node) {
        if (pci_match_one_device(&dynid->id, dev)) {
            found = &dynid->id;
            if (copy) {
                *copy = *found;
                found = copy;
            }
            break;
        }
    }
    spin_unlock(&drv->dynids.lock);
    if (found)
        return found;
    found = pci_match_id(drv->id_table, dev);
    if (found && copy) {
        *copy = *found;
        found = copy;
    }
    return found;
}

const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
    return pci_match_device_into(drv, dev, nullptr);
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
    // A "remove_id" write can free a dynamic ID while its probe still
    // reads it: the probe gets a copy taken under the list's lock.
    struct pci_device_id id;
    if (!pci_match_device_into(drv, pci_dev, &id)) {
        pci_dev_put(pci_dev);
        return -ENODEV;
    }
    pm_runtime_get_sync(dev);
    pci_dev->driver = drv;
    int rc = drv->probe(pci_dev, &id);
    if (rc > 0) {
        dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
        rc = 0;
    }
    if (rc < 0) {
        pci_dev->driver = nullptr;
        pm_runtime_put_sync(dev);
        pci_dev_put(pci_dev);
    }
    return rc;
}

static int pci_device_remove(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (drv && drv->remove) {
        pm_runtime_get_sync(dev);
        drv->remove(pci_dev);
        pm_runtime_put_noidle(dev);
    }
    pci_dev->driver = nullptr;
    // The usage the probe took.
    pm_runtime_put_sync(dev);
    if (pci_dev->current_state == PCI_D0)
        pci_dev->current_state = PCI_UNKNOWN;
    pci_dev_put(pci_dev);
    return 0;
}

static void pci_device_shutdown(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    pm_runtime_resume(dev);
    if (drv && drv->shutdown)
        drv->shutdown(pci_dev);
    pci_msi_shutdown(pci_dev);
    pci_msix_shutdown(pci_dev);
    // The next kernel must not find a function still writing into memory.
    if (kexec_in_progress && pci_dev->current_state <= PCI_D3hot)
        pci_clear_master(pci_dev);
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

// ---- power management ----

static bool pci_has_legacy_pm_support(struct pci_dev *pci_dev)
{
    struct pci_driver *drv = pci_dev->driver;
    bool legacy = drv && (drv->suspend || drv->suspend_late || drv->resume || drv->resume_early);
    WARN(legacy && drv->driver.pm, "driver %s device %04x:%04x\n", drv->name, pci_dev->vendor,
         pci_dev->device);
    return legacy;
}

static const struct dev_pm_ops *pci_dev_driver_pm(struct device *dev)
{
    return dev->driver ? dev->driver->pm : nullptr;
}

// Left in a low-power state without its configuration saved?
static bool pci_pm_state_unsaved(struct pci_dev *pci_dev)
{
    return !pci_dev->state_saved && pci_dev->current_state != PCI_D0 &&
           pci_dev->current_state != PCI_UNKNOWN;
}

// The saved-state check after a driver's callback: true when it applies
// (the caller then returns 0); warns once per call site when the callback
// itself changed the state.
static bool pci_pm_check_saved(struct pci_dev *pci_dev, pci_power_t prev, const void *fn,
                               bool legacy, bool *warned)
{
    if (!pci_pm_state_unsaved(pci_dev))
        return false;
    if (pci_dev->current_state != prev && !*warned) {
        *warned = true;
        if (legacy)
            WARN(1, "PCI PM: Device state not saved by %pS\n", fn);
        else
            WARN(1, "PCI PM: State of device not saved by %pS\n", fn);
    }
    return true;
}

static void pci_pm_set_unknown_state(struct pci_dev *pci_dev)
{
    if (pci_dev->current_state == PCI_D0)
        pci_dev->current_state = PCI_UNKNOWN;
}

static void pci_pm_default_suspend(struct pci_dev *pci_dev)
{
    if (!pci_has_subordinate(pci_dev))
        pci_disable_enabled_device(pci_dev);
}

static void pci_pm_default_resume(struct pci_dev *pci_dev)
{
    pci_fixup_device(pci_fixup_resume, pci_dev);
    if (!pci_has_subordinate(pci_dev))
        __pci_enable_wake(pci_dev, PCI_D0, false, false);
}

static void pci_pm_default_resume_early(struct pci_dev *pci_dev)
{
    pci_power_up(pci_dev);
    pci_restore_state(pci_dev);
    pci_fixup_device(pci_fixup_resume_early, pci_dev);
}

static int pci_pm_reenable_device(struct pci_dev *pci_dev)
{
    int retval = pci_reenable_device(pci_dev);
    if (!retval && pci_dev->is_busmaster)
        pci_set_master(pci_dev);
    return retval;
}

static int pci_restore_standard_config(struct pci_dev *pci_dev)
{
    pci_update_current_state(pci_dev, PCI_UNKNOWN);
    if (pci_dev->current_state != PCI_D0) {
        int error = pci_set_power_state(pci_dev, PCI_D0);
        if (error)
            return error;
    }
    pci_restore_state(pci_dev);
    return 0;
}

// A driver's failing sleep callback is logged with the phase that called it
// (run-time callbacks answer "not now" as a matter of course: not logged).
static int pci_pm_report(const char *phase, const void *fn, int error)
{
    __suspend_report_result(phase, const_cast<void *>(fn), error);
    return error;
}

static int pci_legacy_suspend(struct device *dev, pm_message_t state)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (drv && drv->suspend) {
        static bool warned;
        pci_power_t prev = pci_dev->current_state;
        int error = pci_pm_report(__func__, (const void *)drv->suspend,
                                  drv->suspend(pci_dev, state));
        if (error)
            return error;
        pci_pm_check_saved(pci_dev, prev, (const void *)drv->suspend, true, &warned);
    }
    pci_fixup_device(pci_fixup_suspend, pci_dev);
    return 0;
}

static int pci_legacy_suspend_late(struct device *dev, pm_message_t state)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (drv && drv->suspend_late) {
        static bool warned;
        pci_power_t prev = pci_dev->current_state;
        int error = pci_pm_report(__func__, (const void *)drv->suspend_late,
                                  drv->suspend_late(pci_dev, state));
        if (error)
            return error;
        if (pci_pm_check_saved(pci_dev, prev, (const void *)drv->suspend_late, true, &warned))
            return 0;
    }
    if (!pci_dev->state_saved)
        pci_save_state(pci_dev);
    pci_pm_set_unknown_state(pci_dev);
    return 0;
}

static int pci_legacy_resume_early(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    if (!drv || !drv->resume_early)
        return 0;
    return pci_pm_report(__func__, (const void *)drv->resume_early, drv->resume_early(pci_dev));
}

static int pci_legacy_resume(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct pci_driver *drv = pci_dev->driver;
    pci_fixup_device(pci_fixup_resume, pci_dev);
    if (!drv || !drv->resume)
        return pci_pm_reenable_device(pci_dev);
    return pci_pm_report(__func__, (const void *)drv->resume, drv->resume(pci_dev));
}


// Quiets an EHCI controller, which may otherwise keep raising interrupts.
static void pci_pm_quiet_ehci(struct pci_dev *pci_dev)
{
    if (pci_dev->class_ == PCI_CLASS_SERIAL_USB_EHCI)
        pci_write_config_word(pci_dev, PCI_COMMAND, 0);
}

static int pci_pm_prepare(struct device *dev)
{
    pm_runtime_resume(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (!pm || !pm->prepare)
        return 0;
    return pci_pm_report(__func__, (const void *)pm->prepare, pm->prepare(dev));
}


// Suspend and poweroff: the legacy callback, the default, or the table's
// callback fn with the saved-state check; then the suspend fix-ups.
static int pci_pm_down(const char *phase, struct device *dev, pm_message_t msg,
                       int (*fn)(struct device *), bool *warned)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend(dev, msg);
    if (!pci_dev_driver_pm(dev)) {
        pci_pm_default_suspend(pci_dev);
    } else {
        pci_dev->state_saved = false;
        if (fn) {
            pci_power_t prev = pci_dev->current_state;
            int error = pci_pm_report(phase, (const void *)fn, fn(dev));
            if (error)
                return error;
            pci_pm_check_saved(pci_dev, prev, (const void *)fn, false, warned);
        }
    }
    pci_fixup_device(pci_fixup_suspend, pci_dev);
    return 0;
}

// Resume and restore with interrupts off: power up and write the saved
// configuration back, then the driver's early callback.
static int pci_pm_up_noirq(const char *phase, struct device *dev, int (*fn)(struct device *))
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    pci_pm_default_resume_early(pci_dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume_early(dev);
    return fn ? pci_pm_report(phase, (const void *)fn, fn(dev)) : 0;
}

// Resume and restore: the standard configuration back if it was saved,
// then the legacy callback, or the default resume and the table's callback
// fn (re-enabling the function for a driver without a table).
static int pci_pm_up(const char *phase, struct device *dev, int (*fn)(struct device *))
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (pci_dev->state_saved)
        pci_restore_standard_config(pci_dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume(dev);
    pci_pm_default_resume(pci_dev);
    if (pci_dev_driver_pm(dev))
        return fn ? pci_pm_report(phase, (const void *)fn, fn(dev)) : 0;
    pci_pm_reenable_device(pci_dev);
    return 0;
}

static int pci_pm_suspend(struct device *dev)
{
    static bool warned;
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_down(__func__, dev, PMSG_SUSPEND, pm ? pm->suspend : nullptr, &warned);
}

static int pci_pm_resume_noirq(struct device *dev)
{
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_up_noirq(__func__, dev, pm ? pm->resume_noirq : nullptr);
}

static int pci_pm_resume(struct device *dev)
{
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_up(__func__, dev, pm ? pm->resume : nullptr);
}

static int pci_pm_poweroff(struct device *dev)
{
    static bool warned;
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_down(__func__, dev, PMSG_HIBERNATE, pm ? pm->poweroff : nullptr, &warned);
}

static int pci_pm_restore_noirq(struct device *dev)
{
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_up_noirq(__func__, dev, pm ? pm->restore_noirq : nullptr);
}

static int pci_pm_restore(struct device *dev)
{
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    return pci_pm_up(__func__, dev, pm ? pm->restore : nullptr);
}

static int pci_pm_suspend_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, PMSG_SUSPEND);
    if (!pm) {
        pci_save_state(pci_dev);
        return 0;
    }
    if (pm->suspend_noirq) {
        static bool warned;
        pci_power_t prev = pci_dev->current_state;
        int error = pci_pm_report(__func__, (const void *)pm->suspend_noirq,
                                  pm->suspend_noirq(dev));
        if (error)
            return error;
        if (pci_pm_check_saved(pci_dev, prev, (const void *)pm->suspend_noirq, false, &warned))
            return 0;
    }
    if (!pci_dev->state_saved) {
        pci_save_state(pci_dev);
        if (!pci_has_subordinate(pci_dev))
            pci_prepare_to_sleep(pci_dev);
    }
    pci_pm_set_unknown_state(pci_dev);
    pci_pm_quiet_ehci(pci_dev);
    return 0;
}



static int pci_pm_freeze(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend(dev, PMSG_FREEZE);
    if (!pm) {
        pci_pm_default_suspend(pci_dev);
        return 0;
    }
    pci_dev->state_saved = false;
    // The platform's hibernation table is empty here.
    return pm->freeze ? pci_pm_report(__func__, (const void *)pm->freeze, pm->freeze(dev)) : 0;
}

static int pci_pm_freeze_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, PMSG_FREEZE);
    if (pm && pm->freeze_noirq) {
        int error = pci_pm_report(__func__, (const void *)pm->freeze_noirq,
                                  pm->freeze_noirq(dev));
        if (error)
            return error;
    }
    if (!pci_dev->state_saved)
        pci_save_state(pci_dev);
    pci_pm_set_unknown_state(pci_dev);
    return 0;
}

static int pci_pm_thaw_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume_early(dev);
    pci_update_current_state(pci_dev, PCI_D0);
    if (!pm || !pm->thaw_noirq)
        return 0;
    return pci_pm_report(__func__, (const void *)pm->thaw_noirq, pm->thaw_noirq(dev));
}

static int pci_pm_thaw(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_resume(dev);
    int error = 0;
    if (pm)
        error = pm->thaw ? pci_pm_report(__func__, (const void *)pm->thaw, pm->thaw(dev)) : 0;
    else
        pci_pm_reenable_device(pci_dev);
    pci_dev->state_saved = false;
    return error;
}


static int pci_pm_poweroff_noirq(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (pci_has_legacy_pm_support(pci_dev))
        return pci_legacy_suspend_late(dev, PMSG_HIBERNATE);
    if (!pm)
        return 0;
    if (pm->poweroff_noirq) {
        int error = pci_pm_report(__func__, (const void *)pm->poweroff_noirq,
                                  pm->poweroff_noirq(dev));
        if (error)
            return error;
    }
    if (!pci_dev->state_saved && !pci_has_subordinate(pci_dev))
        pci_prepare_to_sleep(pci_dev);
    pci_pm_quiet_ehci(pci_dev);
    return 0;
}



static int pci_pm_runtime_suspend(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (!pci_dev->driver)
        return 0;
    if (!pm || !pm->runtime_suspend)
        return -ENOSYS;
    pci_dev->state_saved = false;
    pci_dev->no_d3cold = false;
    pci_power_t prev = pci_dev->current_state;
    int error = pm->runtime_suspend(dev);
    if (error)
        return error;
    if (!pci_dev->d3cold_allowed)
        pci_dev->no_d3cold = true;
    pci_fixup_device(pci_fixup_suspend, pci_dev);
    static bool warned;
    if (pci_pm_check_saved(pci_dev, prev, (const void *)pm->runtime_suspend, false, &warned))
        return 0;
    if (!pci_dev->state_saved) {
        pci_save_state(pci_dev);
        pci_finish_runtime_suspend(pci_dev);
    }
    return 0;
}

static int pci_pm_runtime_resume(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (!pci_dev->driver)
        return 0;
    if (!pm || !pm->runtime_resume)
        return -ENOSYS;
    pci_restore_standard_config(pci_dev);
    pci_fixup_device(pci_fixup_resume_early, pci_dev);
    __pci_enable_wake(pci_dev, PCI_D0, true, false);
    pci_fixup_device(pci_fixup_resume, pci_dev);
    int rc = pm->runtime_resume(dev);
    pci_dev->runtime_d3cold = false;
    return rc;
}

static int pci_pm_runtime_idle(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    const struct dev_pm_ops *pm = pci_dev_driver_pm(dev);
    if (!pci_dev->driver)
        return 0;
    if (!pm)
        return -ENOSYS;
    return pm->runtime_idle ? pm->runtime_idle(dev) : 0;
}

const struct dev_pm_ops pci_dev_pm_ops = {
    .prepare = pci_pm_prepare,
    .suspend = pci_pm_suspend,
    .resume = pci_pm_resume,
    .freeze = pci_pm_freeze,
    .thaw = pci_pm_thaw,
    .poweroff = pci_pm_poweroff,
    .restore = pci_pm_restore,
    .suspend_noirq = pci_pm_suspend_noirq,
    .resume_noirq = pci_pm_resume_noirq,
    .freeze_noirq = pci_pm_freeze_noirq,
    .thaw_noirq = pci_pm_thaw_noirq,
    .poweroff_noirq = pci_pm_poweroff_noirq,
    .restore_noirq = pci_pm_restore_noirq,
    .runtime_suspend = pci_pm_runtime_suspend,
    .runtime_resume = pci_pm_runtime_resume,
    .runtime_idle = pci_pm_runtime_idle,
};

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
    .pm = &pci_dev_pm_ops,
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
