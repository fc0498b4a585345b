// Docking stations, ATA bays and battery bays: found at boot, each with a
// platform device "dock" and its sysfs files; the firmware's dock, surprise
// removal and undock notifications handled on the hot-plug queue, with
// "EVENT=dock"/"EVENT=undock" change events and callbacks for the devices
// that depend on a station.
#define MODULE_PARAM_PREFIX "acpi."
#include <acpi/achware.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <tovra/acpi_dock.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/kobject.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

bool immediate_undock = true;
module_param(immediate_undock, bool, 0644);

LIST_HEAD(dock_stations);  // newest first; stations are never removed
int dock_station_count;
// Guards the registration fields of every dependent device.
DEFINE_MUTEX(hotplug_lock);

// --- Dependent devices and their registrants ---------------------------------

static int add_dock_dependent_device(struct dock_station *ds, acpi_handle handle)
{
    auto *dd = (struct dock_dependent_device *)kzalloc(sizeof(struct dock_dependent_device), GFP_KERNEL);
    if (!dd)
        return -ENOMEM;
    dd->handle = handle;
    INIT_LIST_HEAD(&dd->list);
    list_add_tail(&dd->list, &ds->dependent_devices);
    return 0;
}

static void remove_dock_dependent_devices(struct dock_station *ds)
{
    struct dock_dependent_device *dd, *tmp;
    list_for_each_entry_safe(dd, tmp, &ds->dependent_devices, list) {
        list_del(&dd->list);
        kfree(dd);
    }
}

static int dock_init_hotplug(struct dock_dependent_device *dd, const struct acpi_dock_ops *ops,
                             void *context, void (*init)(void *), void (*release)(void *))
{
    mutex_guard g(&hotplug_lock);
    if (WARN_ON(dd->hp_context))
        return -EEXIST;
    dd->hp_refcount = 1;
    dd->hp_ops = ops;
    dd->hp_context = context;
    dd->hp_release = release;
    if (init)
        init(context);
    return 0;
}

static void dock_release_hotplug(struct dock_dependent_device *dd)
{
    mutex_guard g(&hotplug_lock);
    if (dd->hp_context && !--dd->hp_refcount) {
        void (*release)(void *) = dd->hp_release;
        void *context = dd->hp_context;
        dd->hp_ops = nullptr;
        dd->hp_context = nullptr;
        dd->hp_release = nullptr;
        if (release)
            release(context);
    }
}

static void dock_hotplug_event(struct dock_dependent_device *dd, u32 event,
                               enum dock_callback_type cb_type)
{
    acpi_notify_handler cb = nullptr;
    void *context;
    {
        mutex_guard g(&hotplug_lock);
        if (!dd->hp_context)
            return;
        dd->hp_refcount++;
        context = dd->hp_context;
        if (dd->hp_ops)
            cb = cb_type == DOCK_CALL_FIXUP    ? dd->hp_ops->fixup
                 : cb_type == DOCK_CALL_UEVENT ? dd->hp_ops->uevent
                                               : dd->hp_ops->handler;
    }
    // The reference keeps the registration alive while it runs.
    if (cb)
        cb(dd->handle, event, context);
    dock_release_hotplug(dd);
}

static struct dock_dependent_device *find_dock_dependent_device(struct dock_station *ds,
                                                                acpi_handle handle)
{
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &ds->dependent_devices, list)
        if (handle == dd->handle)
            return dd;
    return nullptr;
}

// --- What an object is -------------------------------------------------------

static bool acpi_dock_match(acpi_handle handle)
{
    return acpi_has_method(handle, "_DCK");
}

static bool acpi_ata_match(acpi_handle handle)
{
    return acpi_has_method(handle, "_GTF") || acpi_has_method(handle, "_GTM") ||
           acpi_has_method(handle, "_STM") || acpi_has_method(handle, "_SDD");
}

// A removable drive bay: ejectable, with the drive methods on it or its parent.
bool acpi_bay_match(acpi_handle handle)
{
    if (!acpi_has_method(handle, "_EJ0"))
        return false;
    if (acpi_ata_match(handle))
        return true;
    acpi_handle phandle;
    return ACPI_SUCCESS(acpi_get_parent(handle, &phandle)) && acpi_ata_match(phandle);
}

static bool is_battery(acpi_handle handle)
{
    struct acpi_device_info *info;
    if (ACPI_FAILURE(acpi_get_object_info(handle, &info)))
        return false;
    bool ret = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "PNP0C0A");
    ACPI_FREE(info);
    return ret;
}

static bool is_ejectable_bay(acpi_handle handle)
{
    if (acpi_has_method(handle, "_EJ0") && is_battery(handle))
        return true;
    return acpi_bay_match(handle);
}

int is_dock_device(acpi_handle handle)
{
    if (!dock_station_count)
        return 0;
    if (acpi_dock_match(handle))
        return 1;
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling)
        if (find_dock_dependent_device(ds, handle))
            return 1;
    return 0;
}
EXPORT_SYMBOL_GPL(is_dock_device);

// A failed evaluation means absent.
static bool dock_present(struct dock_station *ds)
{
    unsigned long long sta;
    return ACPI_SUCCESS(acpi_evaluate_integer(ds->handle, "_STA", nullptr, &sta)) && sta;
}

static bool acpi_device_enumerated(struct acpi_device *adev)
{
    return adev && adev->flags.initialized && adev->flags.visited;
}

static struct acpi_device *dock_device_object(acpi_handle handle)
{
    struct acpi_device *adev = nullptr;
    if (acpi_bus_get_device(handle, &adev))
        return nullptr;
    return adev;
}

// --- Docking and undocking -----------------------------------------------------

static void handle_dock(struct dock_station *ds, int dock)
{
    acpi_handle_printk(KERN_INFO, ds->handle, "%s\n", dock ? "docking" : "undocking");
    acpi_status status = acpi_execute_simple_method(ds->handle, "_DCK", (u64)dock);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
        acpi_handle_printk(KERN_ERR, ds->handle, "Failed to execute _DCK (0x%x)\n", status);
}

static bool dock_in_progress(struct dock_station *ds)
{
    return (ds->flags & DOCK_DOCKING) || time_before(jiffies, ds->last_dock_time + HZ);
}

static void begin_dock(struct dock_station *ds)
{
    ds->flags |= DOCK_DOCKING;
}

static void complete_dock(struct dock_station *ds)
{
    ds->flags &= ~DOCK_DOCKING;
    ds->last_dock_time = jiffies;
}

static void begin_undock(struct dock_station *ds)
{
    ds->flags |= DOCK_UNDOCKING;
}

static void complete_undock(struct dock_station *ds)
{
    ds->flags &= ~DOCK_UNDOCKING;
}

static void hot_remove_dock_devices(struct dock_station *ds)
{
    struct dock_dependent_device *dd;
    list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, ACPI_NOTIFY_EJECT_REQUEST, DOCK_CALL_HANDLER);
    list_for_each_entry_reverse(dd, &ds->dependent_devices, list) {
        struct acpi_device *adev = dock_device_object(dd->handle);
        if (adev)
            acpi_bus_trim(adev);
    }
}

static void hotplug_dock_devices(struct dock_station *ds, u32 event)
{
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_FIXUP);
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_HANDLER);
    list_for_each_entry(dd, &ds->dependent_devices, list) {
        if (acpi_device_enumerated(dock_device_object(dd->handle)))
            continue;
        int ret = acpi_bus_scan(dd->handle);
        if (ret)
            pr_debug("error adding bus, %x\n", -ret);
    }
}

static void dock_event(struct dock_station *ds, u32 event, int num)
{
    struct device *dev = &ds->dock_device->dev;
    char event_string[13];
    char *envp[] = {event_string, nullptr};
    strcpy(event_string, num == UNDOCK_EVENT ? "EVENT=undock" : "EVENT=dock");
    // A dock is announced before the devices hear of it, an undock after.
    if (num == DOCK_EVENT)
        kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &ds->dependent_devices, list)
        dock_hotplug_event(dd, event, DOCK_CALL_UEVENT);
    if (num != DOCK_EVENT)
        kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}

static int handle_eject_request(struct dock_station *ds, u32 event)
{
    if (dock_in_progress(ds))
        return -EBUSY;
    // Sent while the devices are still there.
    dock_event(ds, event, UNDOCK_EVENT);
    hot_remove_dock_devices(ds);
    handle_dock(ds, 0);
    acpi_evaluate_lck(ds->handle, 0);
    acpi_evaluate_ej0(ds->handle);
    if (dock_present(ds)) {
        acpi_handle_printk(KERN_ERR, ds->handle, "Unable to undock!\n");
        return -EBUSY;
    }
    complete_undock(ds);
    return 0;
}

// Under the scan lock.
static void dock_notify(struct dock_station *ds, u32 event)
{
    bool surprise_removal = false;
    // A device check on a dock is how its firmware asks for an undock.
    if ((ds->flags & DOCK_IS_DOCK) && event == ACPI_NOTIFY_DEVICE_CHECK)
        event = ACPI_NOTIFY_EJECT_REQUEST;
    switch (event) {
    case ACPI_NOTIFY_BUS_CHECK:
    case ACPI_NOTIFY_DEVICE_CHECK:
        if (!dock_in_progress(ds) && !acpi_device_enumerated(dock_device_object(ds->handle))) {
            begin_dock(ds);
            handle_dock(ds, 1);
            if (!dock_present(ds)) {
                acpi_handle_printk(KERN_ERR, ds->handle, "Unable to dock!\n");
                complete_dock(ds);
                break;
            }
            hotplug_dock_devices(ds, event);
            complete_dock(ds);
            dock_event(ds, event, DOCK_EVENT);
            acpi_evaluate_lck(ds->handle, 1);
            acpi_update_all_gpes();
            break;
        }
        if (dock_present(ds) || dock_in_progress(ds))
            break;
        // The machine was pulled off the station.
        surprise_removal = true;
        event = ACPI_NOTIFY_EJECT_REQUEST;
        [[fallthrough]];
    case ACPI_NOTIFY_EJECT_REQUEST:
        begin_undock(ds);
        if ((immediate_undock && !(ds->flags & DOCK_IS_ATA)) || surprise_removal)
            handle_eject_request(ds, event);
        else
            dock_event(ds, event, UNDOCK_EVENT);
        break;
    default:
        acpi_handle_printk(KERN_ERR, ds->handle, "Unknown dock event %d\n", event);
    }
}

static void acpi_dock_deferred_cb(void *data, u32 event)
{
    acpi_scan_lock_acquire();
    dock_notify((struct dock_station *)data, event);
    acpi_scan_lock_release();
}

static void dock_notify_handler(acpi_handle handle, u32 event, void *data)
{
    if (event != ACPI_NOTIFY_BUS_CHECK && event != ACPI_NOTIFY_DEVICE_CHECK &&
        event != ACPI_NOTIFY_EJECT_REQUEST)
        return;
    acpi_hotplug_execute(acpi_dock_deferred_cb, data, event);
}

// --- Registration of dependent devices' callbacks ------------------------------

int register_hotplug_dock_device(acpi_handle handle, const struct acpi_dock_ops *ops,
                                 void *context, void (*init)(void *), void (*release)(void *))
{
    if (WARN_ON(!context))
        return -EINVAL;
    if (!dock_station_count)
        return -ENODEV;
    int ret = -EINVAL;
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling) {
        struct dock_dependent_device *dd = find_dock_dependent_device(ds, handle);
        if (dd && !dock_init_hotplug(dd, ops, context, init, release))
            ret = 0;
    }
    return ret;
}
EXPORT_SYMBOL_GPL(register_hotplug_dock_device);

void unregister_hotplug_dock_device(acpi_handle handle)
{
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling) {
        struct dock_dependent_device *dd = find_dock_dependent_device(ds, handle);
        if (dd)
            dock_release_hotplug(dd);
    }
}
EXPORT_SYMBOL_GPL(unregister_hotplug_dock_device);

// --- sysfs ---------------------------------------------------------------------

static struct dock_station *dock_of(struct device *dev)
{
    return (struct dock_station *)dev_get_platdata(dev);
}

static ssize_t docked_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct dock_station *ds = dock_of(dev);
    return sprintf(buf, "%u\n", acpi_device_enumerated(dock_device_object(ds->handle)) ? 1u : 0u);
}
static DEVICE_ATTR(docked, 0444, docked_show, nullptr);

static ssize_t flags_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", (int)dock_of(dev)->flags);
}
static DEVICE_ATTR(flags, 0444, flags_show, nullptr);

static ssize_t write_undock(struct device *dev, struct device_attribute *attr, const char *buf,
                            size_t count)
{
    struct dock_station *ds = dock_of(dev);
    if (!count)
        return -EINVAL;
    acpi_scan_lock_acquire();
    begin_undock(ds);
    int ret = handle_eject_request(ds, ACPI_NOTIFY_EJECT_REQUEST);
    acpi_scan_lock_release();
    return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR(undock, 0200, nullptr, write_undock);

static ssize_t show_dock_uid(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned long long lbuf;
    if (ACPI_FAILURE(acpi_evaluate_integer(dock_of(dev)->handle, "_UID", nullptr, &lbuf)))
        return 0;
    return sprintf(buf, "%llx\n", lbuf);
}
static DEVICE_ATTR(uid, 0444, show_dock_uid, nullptr);

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    u32 flags = dock_of(dev)->flags;
    const char *type = flags & DOCK_IS_DOCK  ? "dock_station"
                       : flags & DOCK_IS_ATA ? "ata_bay"
                       : flags & DOCK_IS_BAT ? "battery_bay"
                                             : "unknown";
    return sprintf(buf, "%s\n", type);
}
static DEVICE_ATTR(type, 0444, type_show, nullptr);

static struct attribute *dock_attributes[] = {
    &dev_attr_docked.attr, &dev_attr_flags.attr, &dev_attr_undock.attr,
    &dev_attr_uid.attr,    &dev_attr_type.attr,  nullptr,
};

static const struct attribute_group dock_attribute_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = dock_attributes,
    .bin_attrs = nullptr,
};

// --- Finding stations ------------------------------------------------------------

static acpi_status find_dock_devices(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    auto *ds = (struct dock_station *)context;
    acpi_handle ejd = nullptr;
    if (ACPI_SUCCESS(acpi_bus_get_ejd(handle, &ejd)) && ejd == ds->handle)
        add_dock_dependent_device(ds, handle);
    return AE_OK;
}

struct dock_station *acpi_find_dock_station(acpi_handle handle)
{
    struct dock_station *ds;
    list_for_each_entry(ds, &dock_stations, sibling)
        if (ds->handle == handle)
            return ds;
    return nullptr;
}

int dock_add(acpi_handle handle)
{
    struct dock_station ds;
    memset(&ds, 0, sizeof(ds));
    struct platform_device *dd =
        platform_device_register_data(nullptr, "dock", dock_station_count, &ds, sizeof(ds));
    if (IS_ERR(dd))
        return PTR_ERR(dd);
    // The device keeps its own copy.
    auto *dock_station = (struct dock_station *)dd->dev.platform_data;
    dock_station->handle = handle;
    dock_station->dock_device = dd;
    dock_station->last_dock_time = jiffies - HZ;
    INIT_LIST_HEAD(&dock_station->sibling);
    INIT_LIST_HEAD(&dock_station->dependent_devices);
    dd->dev.kobj.uevent_suppress = 0;
    if (acpi_dock_match(handle))
        dock_station->flags |= DOCK_IS_DOCK;
    if (acpi_ata_match(handle))
        dock_station->flags |= DOCK_IS_ATA;
    if (is_battery(handle))
        dock_station->flags |= DOCK_IS_BAT;
    int ret = sysfs_create_group(&dd->dev.kobj, &dock_attribute_group);
    if (ret)
        goto err_unregister;
    acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_dock_devices,
                        nullptr, dock_station, nullptr);
    // The station depends on itself.
    ret = add_dock_dependent_device(dock_station, handle);
    if (ret)
        goto err_rmgroup;
    if (ACPI_FAILURE(acpi_install_notify_handler(handle, ACPI_SYSTEM_NOTIFY, dock_notify_handler,
                                                 dock_station))) {
        ret = -ENODEV;
        goto err_rmgroup;
    }
    dock_station_count++;
    list_add(&dock_station->sibling, &dock_stations);
    return 0;

err_rmgroup:
    remove_dock_dependent_devices(dock_station);
    sysfs_remove_group(&dd->dev.kobj, &dock_attribute_group);
err_unregister:
    platform_device_unregister(dd);
    acpi_handle_printk(KERN_ERR, handle, "%s encountered error %d\n", "dock_add", ret);
    return ret;
}

static acpi_status find_dock_and_bay(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    if (acpi_dock_match(handle) || is_ejectable_bay(handle))
        dock_add(handle);
    return AE_OK;
}

void __init acpi_dock_init(void)
{
    acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_dock_and_bay,
                        nullptr, nullptr, nullptr);
    if (!dock_station_count) {
        pr_info("ACPI: No dock devices found.\n");
        return;
    }
    pr_info("ACPI: %s: %d docks/bays found\n", "ACPI Dock Station Driver", dock_station_count);
}

}  // extern "C"
