// The namespace as device objects on the bus "acpi": one per present
// device, processor and thermal zone, with its identifiers, bus identity,
// device name and sysfs files; scan handlers and ACPI drivers attach to
// them.
#include "internal.h"
#include <acpi/achware.h>
#include <acpi/acpiosxf.h>
#include <tovra/pm_wakeup.h>
#include <tovra/acpi_dock.h>
#include <acpi/processor.h>
#include <acpi/video.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/pci_acpi.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/nls.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>

extern "C" {

// Set by acpi_scan_init once the first scan has made the root's object. Null before that and again
// after a failed start. The fixed buttons take it as their parent, so it must be set before
// acpi_bus_scan_fixed runs.
struct acpi_device *acpi_root;
// Searched from the front by acpi_scan_match_handler, so where two handlers list the same ID, the
// one registered first wins.
LIST_HEAD(acpi_scan_handlers_list);
LIST_HEAD(acpi_bus_id_list);
LIST_HEAD(acpi_wakeup_device_list);
// Guards the parent/child lists, the wake-up list and the bus-ID list.
DEFINE_MUTEX(acpi_device_lock);
// Serialises scans and hot-plug handling.
DEFINE_MUTEX(acpi_scan_lock);
// Guards acpi_device_del_list: objects whose namespace objects are gone.
DEFINE_MUTEX(acpi_device_del_lock);
// Filled by acpi_scan_drop_device and emptied by acpi_device_del_work_fn. An object waits here
// still linked to its parent, because acpi_device_del does the unlinking later.
LIST_HEAD(acpi_device_del_list);

// The handle of an object whose namespace object is gone: hot-plug work
// still queued for it sees the marker and does nothing.
static char acpi_handle_gone;
// An address no namespace object can have, so it serves as a marker to compare against. It differs
// from null, which means an object that had no namespace object to begin with, such as a fixed
// button.
#define INVALID_ACPI_HANDLE ((acpi_handle)&acpi_handle_gone)

// One entry per leading ID, counting the objects named after it, so that two devices with the same
// ID get different device names.
struct acpi_device_bus_id {
    // Holds 14 characters and the terminating NUL. IDs that agree in their first 14 characters
    // share one entry and one counter.
    char bus_id[15];
    // The number given out last. It starts at 0 and goes up with each further object;
    // acpi_device_del does not lower it, so a removed device's name is not handed out again.
    unsigned int instance_no;
    struct list_head node;
};

void acpi_scan_lock_acquire(void)
{
    mutex_lock(&acpi_scan_lock);
}
EXPORT_SYMBOL(acpi_scan_lock_acquire);

// Does not wait. True means the lock is now held and must be given back with
// acpi_scan_lock_release; false means nothing was taken.
bool acpi_scan_lock_tryacquire(void)
{
    return mutex_trylock(&acpi_scan_lock);
}

void acpi_scan_lock_release(void)
{
    mutex_unlock(&acpi_scan_lock);
}
EXPORT_SYMBOL(acpi_scan_lock_release);

// Gives the first ID on the list, which is the hardware ID where the firmware has one. Objects
// without IDs get the string "device", and so share one counter in acpi_device_add: "device:00",
// "device:01". The string belongs to the object and lasts as long as it does.
const char *acpi_device_hid(struct acpi_device *device)
{
    if (list_empty(&device->pnp.ids))
        return "device";
    return list_first_entry(&device->pnp.ids, struct acpi_hardware_id, list)->id;
}
EXPORT_SYMBOL(acpi_device_hid);

// Appends a private copy of the string, so the order of calls is the order in which handlers and
// drivers are tried. When memory runs out the ID is left out and the caller is not told.
static void acpi_add_id(struct acpi_device_pnp *pnp, const char *dev_id)
{
    auto *id = (struct acpi_hardware_id *)kmalloc(sizeof(struct acpi_hardware_id), GFP_KERNEL);
    if (!id)
        return;
    id->id = kstrdup(dev_id, GFP_KERNEL);
    if (!id->id) {
        kfree(id);
        return;
    }
    list_add_tail(&id->list, &pnp->ids);
    pnp->type.hardware_id = 1;
}

// Frees the entries but leaves the list head pointing at them, so the list must not be used
// afterwards. The safe iterator has fetched the next entry before the current one is freed.
void acpi_free_pnp_ids(struct acpi_device_pnp *pnp)
{
    struct acpi_hardware_id *id, *tmp;
    list_for_each_entry_safe(id, tmp, &pnp->ids, list) {
        kfree(id->id);
        kfree(id);
    }
    kfree(pnp->unique_id);
}

// Modalias: "acpi:" and each ID followed by ':'.
static int create_modalias(struct acpi_device *dev, char *modalias, int size)
{
    // Zero means there is no modalias, as opposed to a negative error. Both callers pass values of
    // zero or less straight back.
    if (list_empty(&dev->pnp.ids))
        return 0;
    int len = snprintf(modalias, size, "acpi:");
    size -= len;
    struct acpi_hardware_id *id;
    list_for_each_entry(id, &dev->pnp.ids, list) {
        int count = snprintf(&modalias[len], size, "%s:", id->id);
        // snprintf returns the length it needed without the NUL, so a count equal to size is
        // already a cut string. With the IDs PNP0A08 and PNP0A03, len goes 5, 13, 21 and the text
        // is "acpi:PNP0A08:PNP0A03:".
        if (count < 0 || count >= size)
            return -ENOMEM;
        len += count;
        size -= count;
    }
    modalias[len] = '\0';
    return len;
}

// The object's modalias as a uevent variable; -ENODEV without IDs.
static int __acpi_device_uevent_modalias(struct acpi_device *adev, struct kobj_uevent_env *env)
{
    if (!adev || list_empty(&adev->pnp.ids))
        return -ENODEV;
    char buf[1024];
    int len = create_modalias(adev, buf, sizeof(buf));
    if (len <= 0)
        return len;
    return add_uevent_var(env, "MODALIAS=%s", buf);
}

// The object's modalias with a line end, in size bytes; -ENODEV without IDs.
static int __acpi_device_modalias(struct acpi_device *adev, char *buf, int size)
{
    if (!adev || list_empty(&adev->pnp.ids))
        return -ENODEV;
    int len = create_modalias(adev, buf, size - 1);
    if (len <= 0)
        return len;
    // The newline takes the place of the terminating NUL, so callers go by the returned length and
    // not by a string end.
    buf[len++] = '\n';
    return len;
}

// For a device on another bus that has an ACPI companion: its events then carry the companion's
// IDs. Unlike acpi_device_uevent it passes -ENODEV on, so the caller can fall back to its own
// modalias.
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
    return __acpi_device_uevent_modalias(ACPI_COMPANION(dev), env);
}
EXPORT_SYMBOL_GPL(acpi_device_uevent_modalias);

int acpi_device_modalias(struct device *dev, char *buf, int size)
{
    return __acpi_device_modalias(ACPI_COMPANION(dev), buf, size);
}
EXPORT_SYMBOL_GPL(acpi_device_modalias);

static int acpi_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    int ret = __acpi_device_uevent_modalias(to_acpi_device(dev), env);
    // An object without IDs still has to announce itself. An error returned from a bus's uevent
    // callback would suppress the whole event, so a missing modalias counts as success.
    return ret == -ENODEV ? 0 : ret;
}

static ssize_t path_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct acpi_device *acpi_dev = to_acpi_device(dev);
    struct acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
    // The namespace object can go while the file is still open to readers, so the marker is tested
    // before the handle is used. acpi_get_name allocates the path, which is freed after printing.
    if (acpi_dev->handle == INVALID_ACPI_HANDLE ||
        ACPI_FAILURE(acpi_get_name(acpi_dev->handle, ACPI_FULL_PATHNAME, &path)))
        return -ENODEV;
    ssize_t n = sprintf(buf, "%s\n", (char *)path.pointer);
    kfree(path.pointer);
    return n;
}
static DEVICE_ATTR(path, 0444, path_show, nullptr);

static ssize_t hid_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", acpi_device_hid(to_acpi_device(dev)));
}
static DEVICE_ATTR(hid, 0444, hid_show, nullptr);

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    int len = __acpi_device_modalias(to_acpi_device(dev), buf, 1024);
    return len == -ENODEV ? 0 : len;
}
static DEVICE_ATTR(modalias, 0444, modalias_show, nullptr);

// _STR is UTF-16 little-endian; the line end needs the page's last byte.
static ssize_t description_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Not tested for null, because acpi_device_setup_files makes this file just when str_obj is
    // set, and str_obj stays until the object is released.
    union acpi_object *str = to_acpi_device(dev)->pnp.str_obj;
    // The buffer length is in bytes and the converter wants 16-bit units, so 10 bytes become 5
    // units.
    int len = utf16s_to_utf8s((const wchar16_t *)str->buffer.pointer, (int)(str->buffer.length / 2),
                              UTF16_LITTLE_ENDIAN, (u8 *)buf, PAGE_SIZE - 1);
    buf[len++] = '\n';
    return len;
}
static DEVICE_ATTR(description, 0444, description_show, nullptr);

static ssize_t adr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Prints the low 32 bits, padded to eight digits: an address of 0x1f0002 reads "0x001f0002".
    return sprintf(buf, "0x%08x\n", (unsigned int)to_acpi_device(dev)->pnp.bus_address);
}
static DEVICE_ATTR(adr, 0444, adr_show, nullptr);

static ssize_t uid_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", to_acpi_device(dev)->pnp.unique_id);
}
static DEVICE_ATTR(uid, 0444, uid_show, nullptr);

static ssize_t sun_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%lu\n", to_acpi_device(dev)->pnp.sun);
}
static DEVICE_ATTR(sun, 0444, sun_show, nullptr);

static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    unsigned long long sta;
    acpi_handle handle = to_acpi_device(dev)->handle;
    // Evaluates _STA afresh on each read, so the value can differ from the cached device->status
    // that matching uses.
    if (handle == INVALID_ACPI_HANDLE ||
        ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
        return -ENODEV;
    return sprintf(buf, "%llu\n", sta);
}
static DEVICE_ATTR(status, 0444, status_show, nullptr);

static ssize_t power_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // The state the kernel last recorded. real_power_state_show asks acpi_device_get_power
    // instead, so the two files may disagree.
    return sprintf(buf, "%s\n", acpi_power_state_string(to_acpi_device(dev)->power.state));
}
static DEVICE_ATTR(power_state, 0444, power_state_show, nullptr);

static ssize_t real_power_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    int state;
    int ret = acpi_device_get_power(to_acpi_device(dev), &state);
    if (ret)
        return ret;
    return sprintf(buf, "%s\n", acpi_power_state_string(state));
}
static DEVICE_ATTR(real_power_state, 0444, real_power_state_show, nullptr);

static void acpi_device_hotplug_queued(struct acpi_device *adev, u32 src, acpi_status *status);

// Writing "1" queues an eject and returns. Success means that the request was queued, not that the
// device is gone; acpi_scan_hot_remove may still refuse it later, and the writer does not hear of
// that.
static ssize_t eject_store(struct device *d, struct device_attribute *attr, const char *buf,
                           size_t count)
{
    struct acpi_device *adev = to_acpi_device(d);
    if (!count || buf[0] != '1')
        return -EINVAL;
    // Read once: a trim on the hot-plug queue may clear it meanwhile (the
    // handlers themselves are never freed).
    struct acpi_scan_handler *handler = READ_ONCE(adev->handler);
    // Something must be attached to the device: either a scan handler with hot-plug enabled or an
    // ACPI driver. A handler with hot-plug disabled does not count.
    if ((!handler || !handler->hotplug.enabled) && !adev->driver)
        return -ENODEV;
    acpi_object_type type;
    if (adev->handle == INVALID_ACPI_HANDLE || ACPI_FAILURE(acpi_get_type(adev->handle, &type)) ||
        !adev->flags.ejectable)
        return -ENODEV;
    acpi_status status;
    acpi_device_hotplug_queued(adev, ACPI_OST_EC_OSPM_EJECT, &status);
    if (ACPI_SUCCESS(status))
        return (ssize_t)count;
    // Running out of memory is reported as such. Other failures to queue become -EAGAIN, so the
    // writer may try again.
    return status == AE_NO_MEMORY ? -ENOMEM : -EAGAIN;
}
static DEVICE_ATTR(eject, 0200, nullptr, eject_store);

// The files in the order they are made; the first failure stops there.
static int acpi_device_setup_files(struct acpi_device *dev)
{
    // A failure ends the list of files and is logged, but the function still returns 0: a device
    // without some of its files stays usable, and acpi_device_add does not undo the registration
    // for it.
    int result = 0;
    if (dev->handle) {
        result = device_create_file(&dev->dev, &dev_attr_path);
        if (result)
            goto end;
    }
    if (!list_empty(&dev->pnp.ids)) {
        result = device_create_file(&dev->dev, &dev_attr_hid);
        if (result)
            goto end;
        result = device_create_file(&dev->dev, &dev_attr_modalias);
        if (result)
            goto end;
    }
    if (dev->handle) {
        // Kept only as the buffer the file converts.
        struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
        // The result is kept in str_obj and freed by acpi_device_release. An object of another
        // type is freed at once, and then there is no description file.
        if (ACPI_SUCCESS(acpi_evaluate_object(dev->handle, "_STR", nullptr, &buffer))) {
            auto *str = (union acpi_object *)buffer.pointer;
            if (str && str->type == ACPI_TYPE_BUFFER)
                dev->pnp.str_obj = str;
            else
                ACPI_FREE(buffer.pointer);
        }
    }
    if (dev->pnp.str_obj) {
        result = device_create_file(&dev->dev, &dev_attr_description);
        if (result)
            goto end;
    }
    if (dev->pnp.type.bus_address) {
        result = device_create_file(&dev->dev, &dev_attr_adr);
        if (result)
            goto end;
    }
    if (dev->pnp.unique_id) {
        result = device_create_file(&dev->dev, &dev_attr_uid);
        if (result)
            goto end;
    }
    if (dev->handle) {
        unsigned long long sun;
        // _SUN is read once, here. The file shows the stored number and exists just where the
        // evaluation succeeded, so the -1 set in acpi_init_device_object does not reach user
        // space.
        if (ACPI_SUCCESS(acpi_evaluate_integer(dev->handle, "_SUN", nullptr, &sun))) {
            dev->pnp.sun = (unsigned long)sun;
            result = device_create_file(&dev->dev, &dev_attr_sun);
            if (result)
                goto end;
        }
    }
    // Set from the same look-up of _STA when the object was made.
    if (dev->flags.dynamic_status) {
        result = device_create_file(&dev->dev, &dev_attr_status);
        if (result)
            goto end;
    }
    // The file depends on _EJ0 alone, while flags.ejectable, which eject_store tests, is also set
    // by _EJD.
    if (dev->handle && acpi_has_method(dev->handle, "_EJ0")) {
        result = device_create_file(&dev->dev, &dev_attr_eject);
        if (result)
            goto end;
    }
    if (dev->flags.power_manageable) {
        result = device_create_file(&dev->dev, &dev_attr_power_state);
        if (result)
            goto end;
        if (dev->power.flags.power_resources)
            result = device_create_file(&dev->dev, &dev_attr_real_power_state);
    }
end:
    if (result)
        pr_err("ACPI: Error creating sysfs interface for device %s\n", dev_name(&dev->dev));
    return 0;
}

// The namespace object may be gone already: every file goes, made or not.
static void acpi_device_remove_files(struct acpi_device *dev)
{
    device_remove_file(&dev->dev, &dev_attr_real_power_state);
    device_remove_file(&dev->dev, &dev_attr_power_state);
    device_remove_file(&dev->dev, &dev_attr_eject);
    device_remove_file(&dev->dev, &dev_attr_status);
    device_remove_file(&dev->dev, &dev_attr_sun);
    device_remove_file(&dev->dev, &dev_attr_uid);
    device_remove_file(&dev->dev, &dev_attr_adr);
    device_remove_file(&dev->dev, &dev_attr_description);
    device_remove_file(&dev->dev, &dev_attr_modalias);
    device_remove_file(&dev->dev, &dev_attr_hid);
    device_remove_file(&dev->dev, &dev_attr_path);
}

// Takes a device out of the lists, sysfs and the driver core but does not free it. The caller
// still holds a reference and drops it afterwards with put_device.
static void acpi_device_del(struct acpi_device *device)
{
    mutex_lock(&acpi_device_lock);
    // The root is on no parent's list. The wake-up entry needs no such test: acpi_device_add makes
    // it point to itself, so unlinking is valid even if it was not queued.
    if (device->parent)
        list_del(&device->node);
    list_del(&device->wakeup_list);
    mutex_unlock(&acpi_device_lock);
    acpi_power_add_remove_device(device, false);
    acpi_device_remove_files(device);
    if (device->remove)
        device->remove(device);
    device_del(&device->dev);
}

// One object at a time, on the hot-plug queue: never beside a hot-plug
// work item.
static void acpi_device_del_work_fn(struct work_struct *)
{
    // The list lock is held just long enough to unlink one object, so acpi_scan_drop_device can
    // add more during the slow removal. Objects added meanwhile are picked up by this loop; a
    // second run queued for them then finds the list empty and ends.
    for (;;) {
        struct acpi_device *adev;
        mutex_lock(&acpi_device_del_lock);
        if (list_empty(&acpi_device_del_list)) {
            mutex_unlock(&acpi_device_del_lock);
            break;
        }
        adev = list_first_entry(&acpi_device_del_list, struct acpi_device, del_list);
        list_del(&adev->del_list);
        mutex_unlock(&acpi_device_del_lock);
        acpi_device_del(adev);
        // The power resources it held are let go.
        acpi_power_transition(adev, ACPI_STATE_D3_COLD);
        // Drops the reference held since device_initialize. If hot-plug work still holds another,
        // the object lives on with its invalid handle until that work is done.
        put_device(&adev->dev);
    }
}
static DECLARE_WORK(acpi_device_del_work, acpi_device_del_work_fn);

// The kit's clean-up of the data attached to a namespace object that is
// being deleted; it may hold the interpreter, so the rest is deferred.
static void acpi_scan_drop_device(acpi_handle handle, void *context)
{
    auto *adev = (struct acpi_device *)context;
    mutex_lock(&acpi_device_del_lock);
    // Must be tested before the object is added: an empty list means that no waiting run will come
    // for it. The work may start at once, but it blocks on the lock held here until the object is
    // on the list.
    if (list_empty(&acpi_device_del_list))
        acpi_queue_hotplug_work(&acpi_device_del_work);
    list_add_tail(&adev->del_list, &acpi_device_del_list);
    adev->handle = INVALID_ACPI_HANDLE;
    mutex_unlock(&acpi_device_del_lock);
}

// Finds the object attached to a namespace node. The function acpi_scan_drop_device is the key to
// the data, so attach, look-up and detach must all name it. No reference is taken here: a caller
// that keeps the pointer past its locks must take one. On failure *device is left as it was.
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
    if (!device)
        return -EINVAL;
    void *data = nullptr;
    if (ACPI_FAILURE(acpi_get_data(handle, acpi_scan_drop_device, &data)) || !data)
        return -ENODEV;
    *device = (struct acpi_device *)data;
    return 0;
}
EXPORT_SYMBOL(acpi_bus_get_device);

// Resolves the path that _EJD returns to a handle. *ejd is meaningful just when the status is
// success. The evaluated object is freed on both the string and the bad-data path.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, "_EJD", nullptr, &buffer);
    if (ACPI_FAILURE(status))
        return status;
    auto *obj = (union acpi_object *)buffer.pointer;
    // The value is a path from the root; anything else names nothing.
    if (obj && obj->type == ACPI_TYPE_STRING)
        status = acpi_get_handle(ACPI_ROOT_OBJECT, obj->string.pointer, ejd);
    else
        status = AE_BAD_DATA;
    ACPI_FREE(buffer.pointer);
    return status;
}
EXPORT_SYMBOL_GPL(acpi_bus_get_ejd);

// Refreshes the cached status from the firmware. On failure the old value stays, so callers that
// ignore the result, as acpi_bus_attach does, go on with what was known before.
int acpi_bus_get_status(struct acpi_device *device)
{
    unsigned long long sta;
    if (ACPI_FAILURE(acpi_bus_get_status_handle(device->handle, &sta)))
        return -ENODEV;
    device->status.value = (u32)sta;
    return 0;
}
EXPORT_SYMBOL(acpi_bus_get_status);

// The first entry of ids (in table order) that one of the device's IDs
// equals; only a present device matches.
static const struct acpi_device_id *__acpi_match_device(struct acpi_device *device,
                                                        const struct acpi_device_id *ids)
{
    // Uses the cached status, so it is as fresh as the last acpi_bus_get_status. A device that is
    // functional but not present gets no driver, though its children may still be attached.
    if (!device->status.present)
        return nullptr;
    // The table ends with an entry whose ID is empty. The outer loop runs over the table, so the
    // table's order decides and not the order of the device's IDs.
    for (const struct acpi_device_id *id = ids; id->id[0]; id++) {
        struct acpi_hardware_id *hwid;
        list_for_each_entry(hwid, &device->pnp.ids, list)
            if (!strcmp((const char *)id->id, hwid->id))
                return id;
    }
    return nullptr;
}

// Zero means a match, as with strcmp, so a caller testing for a match has to negate the result, as
// acpi_bus_match does.
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids)
{
    return __acpi_match_device(device, ids) ? 0 : -ENOENT;
}
EXPORT_SYMBOL(acpi_match_device_ids);

const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev)
{
    if (!ids || !dev || !ACPI_COMPANION(dev))
        return nullptr;
    return __acpi_match_device(ACPI_COMPANION(dev), ids);
}
EXPORT_SYMBOL_GPL(acpi_match_device);

// Looks at the physical devices bound to this object, without its children. Ones that cannot be
// taken offline are not counted. The search stops at the first device still online, so with uevent
// set at most one change event is sent per call.
bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent)
{
    bool offline = true;
    mutex_lock(&adev->physical_node_lock);
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &adev->physical_node_list, node) {
        if (device_supports_offline(pn->dev) && !pn->dev->offline) {
            if (uevent)
                kobject_uevent(&pn->dev->kobj, KOBJ_CHANGE);
            offline = false;
            break;
        }
    }
    mutex_unlock(&adev->physical_node_lock);
    return offline;
}

// Runs when the last reference goes, which may be long after acpi_device_del. The object and the
// strings it owns must not be freed by other means once device_initialize has run.
static void acpi_device_release(struct device *dev)
{
    struct acpi_device *acpi_dev = to_acpi_device(dev);
    acpi_free_pnp_ids(&acpi_dev->pnp);
    acpi_free_power_resources_lists(acpi_dev);
    ACPI_FREE(acpi_dev->pnp.str_obj);
    kfree(acpi_dev);
}

static int acpi_bus_match(struct device *dev, struct device_driver *drv)
{
    struct acpi_device *acpi_dev = to_acpi_device(dev);
    struct acpi_driver *acpi_drv = to_acpi_driver(drv);
    // match_driver keeps drivers off while the tree is being built. device_add asks the bus for a
    // driver straight away, but the flag is still 0 then; acpi_bus_attach sets it after the scan
    // handlers have had their turn, and acpi_bus_trim clears it.
    return acpi_dev->flags.match_driver && !acpi_match_device_ids(acpi_dev, acpi_drv->ids);
}

static void acpi_device_notify(acpi_handle handle, u32 event, void *data)
{
    auto *device = (struct acpi_device *)data;
    device->driver->ops.notify(device, event);
}

// A fixed button's press, in the SCI's context.
static u32 acpi_device_notify_fixed(void *data)
{
    acpi_device_notify(nullptr, ACPI_FIXED_HARDWARE_EVENT, data);
    return ACPI_INTERRUPT_HANDLED;
}

// The fixed buttons have no namespace object: their events are the
// hardware's fixed events, not notifications.
static acpi_status acpi_device_install_notify_handler(struct acpi_device *device)
{
    switch (device->device_type) {
    case ACPI_BUS_TYPE_POWER_BUTTON:
        return acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_device_notify_fixed,
                                                device);
    case ACPI_BUS_TYPE_SLEEP_BUTTON:
        return acpi_install_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, acpi_device_notify_fixed,
                                                device);
    default:
        if (!device->handle)
            return AE_OK;
        return acpi_install_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify,
                                           device);
    }
}

static void acpi_device_remove_notify_handler(struct acpi_device *device)
{
    switch (device->device_type) {
    case ACPI_BUS_TYPE_POWER_BUTTON:
        acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_device_notify_fixed);
        break;
    case ACPI_BUS_TYPE_SLEEP_BUTTON:
        acpi_remove_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, acpi_device_notify_fixed);
        break;
    default:
        // A namespace object that is gone took its handlers with it.
        if (device->handle && device->handle != INVALID_ACPI_HANDLE)
            acpi_remove_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify);
    }
}

static int acpi_device_probe(struct device *dev)
{
    struct acpi_device *acpi_dev = to_acpi_device(dev);
    struct acpi_driver *acpi_drv = to_acpi_driver(dev->driver);
    // A device belongs either to a scan handler or to an ACPI driver, not to both. The handler is
    // offered it first, in acpi_bus_attach.
    if (acpi_dev->handler)
        return -EINVAL;
    if (!acpi_drv->ops.add)
        return -ENOSYS;
    int ret = acpi_drv->ops.add(acpi_dev);
    if (ret)
        return ret;
    // Set before the notify handler is installed, because acpi_device_notify goes through
    // device->driver and an event may arrive as soon as the handler is in place.
    acpi_dev->driver = acpi_drv;
    if (acpi_drv->ops.notify && ACPI_FAILURE(acpi_device_install_notify_handler(acpi_dev))) {
        // The driver has already added the device, so a failed installation is undone through its
        // own remove, and both driver fields are cleared for the next probe.
        if (acpi_drv->ops.remove)
            acpi_drv->ops.remove(acpi_dev);
        acpi_dev->driver = nullptr;
        acpi_dev->driver_data = nullptr;
        return -EINVAL;
    }
    // Keeps the object alive while a driver is bound. acpi_device_remove drops this reference as
    // its last step.
    get_device(dev);
    return 0;
}

static int acpi_device_remove(struct device *dev)
{
    struct acpi_device *acpi_dev = to_acpi_device(dev);
    struct acpi_driver *acpi_drv = acpi_dev->driver;
    if (acpi_drv) {
        // Notifications are cut off first, so the driver's remove callback does not tear down
        // state that new events would use, and device->driver is cleared after that.
        if (acpi_drv->ops.notify)
            acpi_device_remove_notify_handler(acpi_dev);
        if (acpi_drv->ops.remove)
            acpi_drv->ops.remove(acpi_dev);
    }
    acpi_dev->driver = nullptr;
    acpi_dev->driver_data = nullptr;
    put_device(dev);
    return 0;
}

struct bus_type acpi_bus_type = {
    .name = "acpi",
    .match = acpi_bus_match,
    .uevent = acpi_device_uevent,
    .probe = acpi_device_probe,
    .remove = acpi_device_remove,
};

// Fills in the embedded driver-core structure and registers it. The driver core then tries devices
// already on the bus, so the driver's add callback may run before this returns.
int acpi_bus_register_driver(struct acpi_driver *driver)
{
    if (acpi_disabled)
        return -ENODEV;
    driver->drv.name = driver->name;
    driver->drv.bus = &acpi_bus_type;
    driver->drv.owner = driver->owner;
    return driver_register(&driver->drv);
}
EXPORT_SYMBOL(acpi_bus_register_driver);

void acpi_bus_unregister_driver(struct acpi_driver *driver)
{
    driver_unregister(&driver->drv);
}
EXPORT_SYMBOL(acpi_bus_unregister_driver);

// Takes no lock and does not look at devices already scanned, so handlers have to be added before
// the scan that should find them. The structure itself is linked in and must stay valid.
int acpi_scan_add_handler(struct acpi_scan_handler *handler)
{
    if (!handler || !handler->attach)
        return -EINVAL;
    list_add_tail(&handler->list_node, &acpi_scan_handlers_list);
    return 0;
}

int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name)
{
    int error = acpi_scan_add_handler(handler);
    if (error)
        return error;
    acpi_sysfs_add_hotplug_profile(&handler->hotplug, hotplug_profile_name);
    return 0;
}

void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val)
{
    // The scan lock makes the change wait for a running hot-plug operation, so the setting does
    // not change halfway through an offline or eject.
    mutex_lock(&acpi_scan_lock);
    hotplug->enabled = val;
    mutex_unlock(&acpi_scan_lock);
}

static struct acpi_device *acpi_bus_get_parent(acpi_handle handle)
{
    struct acpi_device *device = nullptr;
    // The root has no parent; the fixed buttons hang below the root.
    if (!handle)
        return acpi_root;
    // Climbs until an ancestor has a device object. Scopes without one are passed over: a
    // processor at \_PR.CPU0 becomes a child of the root. For the root itself acpi_get_parent
    // fails and the parent is null.
    do {
        if (ACPI_FAILURE(acpi_get_parent(handle, &handle)))
            return nullptr;
    } while (acpi_bus_get_device(handle, &device));
    return device;
}

static bool acpi_is_root(acpi_handle handle)
{
    acpi_handle root;
    return ACPI_SUCCESS(acpi_get_handle(nullptr, "\\", &root)) && root == handle;
}

// The system-management bus controller of one vendor's machines.
static bool acpi_ibm_smbus_match(acpi_handle handle)
{
    if (!dmi_name_in_vendors("IBM"))
        return false;
    // Four characters of a namespace name and the NUL.
    char node_name[5];
    struct acpi_buffer path = {sizeof(node_name), node_name};
    if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &path)) || strcmp("SMBS", node_name))
        return false;
    return acpi_has_method(handle, "SBI") && acpi_has_method(handle, "SBR") &&
           acpi_has_method(handle, "SBW");
}

// Collects the identifiers in matching order: the hardware ID, then the compatible IDs in the
// firmware's order, then at most one ID made up here. Errors leave the list shorter or empty, and
// the device is then named "device".
static void acpi_set_pnp_ids(acpi_handle handle, struct acpi_device_pnp *pnp, int device_type)
{
    // Indexed by the device type. The null slot belongs to ACPI_BUS_TYPE_DEVICE, which takes the
    // longer path below. A new bus type needs an entry here, or the index runs off the end.
    static const char *const made_up[] = {nullptr, "TWQPOWER", "TWQCPU", "TWQTHERM", "TWQPWRBN",
                                          "TWQSLPBN"};
    if (device_type != ACPI_BUS_TYPE_DEVICE) {
        acpi_add_id(pnp, made_up[device_type]);
        return;
    }
    if (acpi_is_root(handle)) {
        acpi_add_id(pnp, "TWQSYSTM");
        return;
    }
    struct acpi_device_info *info;
    if (ACPI_FAILURE(acpi_get_object_info(handle, &info))) {
        pr_err("ACPI: %s: Error reading device info\n", __func__);
        return;
    }
    if (info->valid & ACPI_VALID_HID)
        acpi_add_id(pnp, info->hardware_id.string);
    if (info->valid & ACPI_VALID_CID)
        for (u32 i = 0; i < info->compatible_id_list.count; i++)
            acpi_add_id(pnp, info->compatible_id_list.ids[i].string);
    if (info->valid & ACPI_VALID_ADR) {
        pnp->bus_address = info->address;
        pnp->type.bus_address = 1;
    }
    if (info->valid & ACPI_VALID_UID)
        pnp->unique_id = kstrdup(info->unique_id.string, GFP_KERNEL);
    ACPI_FREE(info);
    // The tests form one chain, so the first that holds decides and no second made-up ID is added.
    // Coming last, the ID leads the list just when the firmware gave none.
    if (acpi_is_video_device(handle))
        acpi_add_id(pnp, ACPI_VIDEO_HID);
    else if (acpi_bay_match(handle))
        acpi_add_id(pnp, "TWQIOBAY");
    else if (acpi_has_method(handle, "_DCK"))
        acpi_add_id(pnp, "TWQDOCK");
    else if (acpi_ibm_smbus_match(handle))
        acpi_add_id(pnp, "SMBUSIBM");
}

// Fills a zeroed structure up to the point where it is a valid device with one reference. After
// device_initialize it has to be given up with put_device. Nothing is visible to others yet:
// linking and registration are left to acpi_device_add.
void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type,
                             unsigned long long sta)
{
    INIT_LIST_HEAD(&device->pnp.ids);
    for (struct acpi_device_power_state &ps : device->power.states)
        INIT_LIST_HEAD(&ps.resources);
    INIT_LIST_HEAD(&device->wakeup.resources);
    device->device_type = type;
    device->handle = handle;
    device->parent = acpi_bus_get_parent(handle);
    device->status.value = (u32)sta;
    // The bus identity: the object's name without trailing underscores.
    if (!handle) {
        strcpy(device->pnp.bus_id, type == ACPI_BUS_TYPE_POWER_BUTTON ? "PWRF" : "SLPF");
    } else if (acpi_is_root(handle)) {
        strcpy(device->pnp.bus_id, "ACPI");
    } else {
        char name[5];
        struct acpi_buffer buffer = {sizeof(name), name};
        if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer))) {
            strcpy(device->pnp.bus_id, "?");
        } else {
            strcpy(device->pnp.bus_id, name);
            // Names are four characters, padded with underscores. "EC__" is cut first to "EC_" and
            // then to "EC", and "_SB_" becomes "_SB". An underscore in third place stays if the
            // fourth character is something else.
            if (name[3] == '_') {
                device->pnp.bus_id[3] = '\0';
                if (name[2] == '_')
                    device->pnp.bus_id[2] = '\0';
            }
        }
    }
    acpi_set_pnp_ids(handle, &device->pnp, type);
    if (handle) {
        device->flags.dynamic_status = acpi_has_method(handle, "_STA");
        device->flags.removable = acpi_has_method(handle, "_RMV");
        device->flags.ejectable = acpi_has_method(handle, "_EJD") || acpi_has_method(handle, "_EJ0");
    }
    device->pnp.sun = (unsigned long)-1;
    device->flags.match_driver = 0;
    // Starts out true, so the first acpi_bus_attach skips the power update. Absence or a trim
    // clears it, and the next attach then does the update.
    device->flags.initialized = 1;
    device->flags.visited = 0;
    device_initialize(&device->dev);
    // The add event is held back until acpi_device_add_finalize, so user space does not see the
    // device before its files exist.
    device->dev.kobj.uevent_suppress = 1;
}

// Whatever fails, the object carries its release function: the caller's
// put_device then frees it and what it holds.
int acpi_device_add(struct acpi_device *device, void (*release)(struct device *))
{
    device->dev.release = release;
    if (device->handle &&
        ACPI_FAILURE(acpi_attach_data(device->handle, acpi_scan_drop_device, device))) {
        acpi_handle_printk(KERN_ERR, device->handle, "Unable to attach device data\n");
        return -ENODEV;
    }
    // The heads are made to point to themselves so that the list_del calls in the failure path and
    // in acpi_device_del also work for nodes that were not linked.
    INIT_LIST_HEAD(&device->children);
    INIT_LIST_HEAD(&device->node);
    INIT_LIST_HEAD(&device->wakeup_list);
    INIT_LIST_HEAD(&device->physical_node_list);
    INIT_LIST_HEAD(&device->del_list);
    mutex_init(&device->physical_node_lock);

    // One lock covers the counter and the links, so two devices added together cannot get the same
    // number.
    mutex_lock(&acpi_device_lock);
    struct acpi_device_bus_id *acpi_device_bus_id = nullptr, *e;
    list_for_each_entry(e, &acpi_bus_id_list, node) {
        // The entry keeps the ID cut to its size: a longer ID compared
        // whole never found it again, and its next object took the name
        // of the first (its add then failed).
        if (!strncmp(e->bus_id, acpi_device_hid(device), sizeof(e->bus_id) - 1)) {
            // The first PNP0C0C device finds no entry and becomes "PNP0C0C:00". The second raises
            // the counter to 1 and becomes "PNP0C0C:01". The number is hexadecimal, so the
            // eleventh is "PNP0C0C:0a".
            e->instance_no++;
            acpi_device_bus_id = e;
            break;
        }
    }
    if (!acpi_device_bus_id) {
        acpi_device_bus_id = (struct acpi_device_bus_id *)kzalloc(sizeof(*acpi_device_bus_id), GFP_KERNEL);
        if (!acpi_device_bus_id) {
            pr_err("ACPI: Memory allocation error\n");
            mutex_unlock(&acpi_device_lock);
            // The handle must not lead to an object that the caller is about to free through
            // put_device.
            if (device->handle)
                acpi_detach_data(device->handle, acpi_scan_drop_device);
            return -ENOMEM;
        }
        strlcpy(acpi_device_bus_id->bus_id, acpi_device_hid(device), sizeof(acpi_device_bus_id->bus_id));
        list_add_tail(&acpi_device_bus_id->node, &acpi_bus_id_list);
    }
    // A failure here is kept in result and not acted on at once. The links below are made
    // regardless, device_add is skipped, and the common error path takes the links out again.
    int result = dev_set_name(&device->dev, "%s:%02x", acpi_device_bus_id->bus_id,
                              acpi_device_bus_id->instance_no);
    if (device->parent)
        list_add_tail(&device->node, &device->parent->children);
    if (device->wakeup.flags.valid)
        list_add_tail(&device->wakeup_list, &acpi_wakeup_device_list);
    mutex_unlock(&acpi_device_lock);

    if (device->parent)
        device->dev.parent = &device->parent->dev;
    device->dev.bus = &acpi_bus_type;
    if (!result)
        result = device_add(&device->dev);
    if (result) {
        dev_err(&device->dev, "Error registering device\n");
        mutex_lock(&acpi_device_lock);
        if (device->parent)
            list_del(&device->node);
        list_del(&device->wakeup_list);
        mutex_unlock(&acpi_device_lock);
        // Detached before returning, for the same reason as above. The number taken from the
        // counter is not given back, so a later device may leave a gap in the names.
        if (device->handle)
            acpi_detach_data(device->handle, acpi_scan_drop_device);
        return result;
    }
    acpi_device_setup_files(device);
    return 0;
}

// Lifts the suppression set in acpi_init_device_object and sends the add event that device_add
// held back. It belongs after the files and the power resource links are in place.
void acpi_device_add_finalize(struct acpi_device *device)
{
    device->dev.kobj.uevent_suppress = 0;
    kobject_uevent(&device->dev.kobj, KOBJ_ADD);
}

static int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type,
                                  unsigned long long sta)
{
    auto *device = (struct acpi_device *)kzalloc(sizeof(struct acpi_device), GFP_KERNEL);
    if (!device) {
        pr_err("ACPI: Memory allocation error\n");
        return -ENOMEM;
    }
    acpi_init_device_object(device, handle, type, sta);
    // Power and wake-up flags must be known before acpi_device_add, which uses them to choose the
    // power files and to put the device on the wake-up list.
    acpi_bus_get_power_flags(device);
    acpi_bus_get_wakeup_device_flags(device);
    int result = acpi_device_add(device, acpi_device_release);
    if (result) {
        // The object has a reference count by now, so it is released through put_device, which
        // ends in acpi_device_release. A plain kfree would lose its name and IDs.
        put_device(&device->dev);
        return result;
    }
    acpi_power_add_remove_device(device, true);
    acpi_device_add_finalize(device);
    *child = device;
    return 0;
}

// Decides whether a namespace object gets a device object: zero means yes, with type and status
// filled in. The status is not judged here, so an absent device also gets an object;
// acpi_bus_attach later passes it over.
static int acpi_bus_type_and_status(acpi_handle handle, int *type, unsigned long long *sta)
{
    acpi_object_type acpi_type;
    if (ACPI_FAILURE(acpi_get_type(handle, &acpi_type)))
        return -ENODEV;
    switch (acpi_type) {
    // In a scan just the root can arrive here untyped, because acpi_bus_check_add turns other
    // untyped names away first.
    case ACPI_TYPE_ANY:
    case ACPI_TYPE_DEVICE:
        *type = ACPI_BUS_TYPE_DEVICE;
        break;
    case ACPI_TYPE_PROCESSOR:
        *type = ACPI_BUS_TYPE_PROCESSOR;
        break;
    // Thermal zones have no _STA, so they get the default status and return before the evaluation
    // below.
    case ACPI_TYPE_THERMAL:
        *type = ACPI_BUS_TYPE_THERMAL;
        *sta = ACPI_STA_DEFAULT;
        return 0;
    // Power resources are registered by their own code. The error just tells acpi_bus_check_add to
    // make no device object for this name.
    case ACPI_TYPE_POWER:
        acpi_add_power_resource(handle);
        return -ENODEV;
    default:
        return -ENODEV;
    }
    if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, sta)))
        return -ENODEV;
    return 0;
}

static void acpi_scan_init_hotplug(struct acpi_device *device);

// Makes the device object for one namespace node, or finds the one already there, so a rescan adds
// just what is new. AE_OK lets the walk go on below a node even where no object was made.
static acpi_status acpi_bus_check_add(acpi_handle handle, u32 lvl, void *not_used, void **return_value)
{
    struct acpi_device *device = nullptr;
    if (!acpi_bus_get_device(handle, &device))
        goto out;
    {
        // Untyped scopes below the root (\_GPE, \_PR and the like) are
        // namespace structure, not devices.
        acpi_object_type t;
        if (!acpi_is_root(handle) && ACPI_SUCCESS(acpi_get_type(handle, &t)) && t == ACPI_TYPE_ANY)
            return AE_OK;
        int type;
        unsigned long long sta;
        if (acpi_bus_type_and_status(handle, &type, &sta))
            return AE_OK;
        acpi_add_single_object(&device, handle, type, sta);
        // AE_CTRL_DEPTH keeps the walk out of this subtree, whose objects would otherwise be hung
        // below a more distant ancestor. For the first node of a scan it is no success, so
        // acpi_bus_scan starts no walk.
        if (!device)
            return AE_CTRL_DEPTH;
        acpi_scan_init_hotplug(device);
    }
out:
    // Keeps the first object found. acpi_bus_scan passes the same pointer to the walk, so the top
    // of the subtree stays in it and later nodes do not replace it.
    if (!*return_value)
        *return_value = device;
    return AE_OK;
}

static const struct acpi_device_id *acpi_scan_match_handler(const char *idstr,
                                                            struct acpi_scan_handler **matchp)
{
    struct acpi_scan_handler *handler;
    list_for_each_entry(handler, &acpi_scan_handlers_list, list_node) {
        for (const struct acpi_device_id *devid = handler->ids; devid->id[0]; devid++) {
            if (!strcmp((const char *)devid->id, idstr)) {
                if (matchp)
                    *matchp = handler;
                return devid;
            }
        }
    }
    return nullptr;
}

// Offers the device to the handler for each of its IDs in turn. A positive answer claims the
// device, zero declines and lets the next ID try, and a negative one gives up. The answer returned
// is that of the last handler asked, or 0 if there was none.
static int acpi_scan_attach_handler(struct acpi_device *device)
{
    struct acpi_hardware_id *hwid;
    int ret = 0;
    list_for_each_entry(hwid, &device->pnp.ids, list) {
        struct acpi_scan_handler *handler = nullptr;
        const struct acpi_device_id *devid = acpi_scan_match_handler(hwid->id, &handler);
        if (devid) {
            ret = handler->attach(device, devid);
            if (ret > 0) {
                device->handler = handler;
                break;
            }
            if (ret < 0)
                break;
        }
    }
    return ret;
}

static void acpi_bus_attach(struct acpi_device *device)
{
    acpi_bus_get_status(device);
    // Either bit is enough to go on. Otherwise the subtree is left alone, and both flags are
    // cleared so that acpi_scan_device_not_present can tell it was not in use.
    if (!device->status.present && !device->status.functional) {
        device->flags.visited = false;
        device->flags.initialized = false;
        return;
    }
    // A device that already has a handler is not offered again, but its children are still
    // visited, because a rescan may have added new ones.
    if (!device->handler) {
        if (!device->flags.initialized) {
            acpi_bus_update_power(device->handle, nullptr);
            device->flags.initialized = true;
        }
        device->flags.visited = false;
        // An error here or from device_attach leaves visited false and the children unattached.
        if (acpi_scan_attach_handler(device) < 0)
            return;
        device->flags.match_driver = true;
        // device_attach returns 1 for a bound driver and 0 when none matched. Both are fine, as a
        // driver may be registered later.
        if (!device->handler && device_attach(&device->dev) < 0)
            return;
        device->flags.visited = true;
    }
    struct acpi_device *child;
    list_for_each_entry(child, &device->children, node)
        acpi_bus_attach(child);
}

// Works in two stages: it makes the objects of the whole subtree, then attaches handlers and
// drivers from the top down. A handler's attach can therefore look at the children's objects.
// Callers hold acpi_scan_lock.
int acpi_bus_scan(acpi_handle handle)
{
    void *device = nullptr;
    // The namespace walk does not call back for its starting node, so that node is handled by a
    // call of its own.
    if (ACPI_SUCCESS(acpi_bus_check_add(handle, 0, nullptr, &device)))
        acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_check_add, nullptr,
                            nullptr, &device);
    if (!device)
        return -ENODEV;
    acpi_bus_attach((struct acpi_device *)device);
    return 0;
}
EXPORT_SYMBOL(acpi_bus_scan);

// Handlers and drivers come off bottom-up; the objects stay for a later
// scan to attach again.
void acpi_bus_trim(struct acpi_device *adev)
{
    struct acpi_scan_handler *handler = adev->handler;
    struct acpi_device *child;
    list_for_each_entry_reverse(child, &adev->children, node)
        acpi_bus_trim(child);
    // Cleared before the driver is released, so the bus cannot bind one again while the device is
    // being taken down.
    adev->flags.match_driver = false;
    if (handler) {
        if (handler->detach)
            handler->detach(adev);
        adev->handler = nullptr;
    } else {
        device_release_driver(&adev->dev);
    }
    // Errors are of no use here: the object stays for a later scan.
    acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
    adev->flags.initialized = false;
    adev->flags.visited = false;
}
EXPORT_SYMBOL_GPL(acpi_bus_trim);

// --- Hot-plug ----------------------------------------------------------------

// Walk callback: the physical devices of one object offline. context is
// the pass (second: only those not yet offline, stopping at the first
// error); *ret_p receives the device that refused.
static acpi_status acpi_bus_offline(acpi_handle handle, u32, void *context, void **ret_p)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return AE_OK;
    bool second_pass = context != nullptr;
    // A handler with hot-plug disabled vetoes the removal: the status ends the walk, and the
    // device is passed back for the warning.
    if (device->handler && !device->handler->hotplug.enabled) {
        *ret_p = &device->dev;
        return AE_SUPPORT;
    }
    acpi_status status = AE_OK;
    struct acpi_device_physical_node *pn;
    mutex_lock(&device->physical_node_lock);
    list_for_each_entry(pn, &device->physical_node_list, node) {
        if (second_pass) {
            // Taken offline by the first pass already. Trying again would give a different answer
            // and lose the mark.
            if (pn->put_online)
                continue;
        } else {
            pn->put_online = false;
        }
        int ret = device_offline(pn->dev);
        // With a forced removal the outcome is ignored: no refusal is recorded and nothing is
        // marked for being put back online.
        if (acpi_force_hot_remove)
            continue;
        if (ret >= 0) {
            // Zero means this call took the device offline, so a roll-back must bring it back.
            // With 1 it was offline before, and put_online stays false so that the roll-back
            // leaves it as the user had it.
            pn->put_online = !ret;
        } else {
            *ret_p = pn->dev;
            if (second_pass) {
                status = AE_ERROR;
                break;
            }
        }
    }
    mutex_unlock(&device->physical_node_lock);
    return status;
}

static acpi_status acpi_bus_online(acpi_handle handle, u32, void *, void **)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return AE_OK;
    struct acpi_device_physical_node *pn;
    mutex_lock(&device->physical_node_lock);
    list_for_each_entry(pn, &device->physical_node_list, node) {
        // Brings back just the devices that acpi_bus_offline took down itself, and clears the mark
        // so that a second call does nothing.
        if (pn->put_online) {
            device_online(pn->dev);
            pn->put_online = false;
        }
    }
    mutex_unlock(&device->physical_node_lock);
    return AE_OK;
}

static void acpi_scan_put_online(acpi_handle handle)
{
    acpi_bus_online(handle, 0, nullptr, nullptr);
    acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_online, nullptr, nullptr,
                        nullptr);
}

static void *const SECOND_PASS = (void *)1;

// Takes the physical devices of the subtree offline in up to two passes. The first notes refusals
// and carries on; the second retries what is left and fails on a refusal. On failure, devices
// taken down here are put back online.
static int acpi_scan_try_to_offline(struct acpi_device *device)
{
    acpi_handle handle = device->handle;
    struct device *errdev = nullptr;
    acpi_status status = acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_offline,
                                             nullptr, nullptr, (void **)&errdev);
    // The walk leaves out its starting node, so the device itself is done separately, unless a
    // veto has already settled the matter.
    if (status != AE_SUPPORT)
        status = acpi_bus_offline(handle, 0, nullptr, (void **)&errdev);
    if (status == AE_SUPPORT) {
        dev_warn(errdev, "Offline disabled.\n");
        acpi_scan_put_online(handle);
        return -EPERM;
    }
    // At least one device refused. It may give way now that others are offline, so the refusal is
    // forgotten and a second pass decides.
    if (errdev) {
        errdev = nullptr;
        acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_offline, nullptr,
                            SECOND_PASS, (void **)&errdev);
        if (!errdev || acpi_force_hot_remove)
            acpi_bus_offline(handle, 0, SECOND_PASS, (void **)&errdev);
        if (errdev && !acpi_force_hot_remove) {
            dev_warn(errdev, "Offline failed.\n");
            acpi_scan_put_online(handle);
            return -EBUSY;
        }
    }
    return 0;
}

// Ejects a device in a fixed order: physical devices offline, handlers and drivers detached, lock
// released, then _EJ0. Up to the trim a refusal leaves the device in use; after it, a failed eject
// leaves the device detached until another scan.
static int acpi_scan_hot_remove(struct acpi_device *device)
{
    acpi_handle handle = device->handle;
    // Such a handler wants user space to take the devices offline itself. If one is still online,
    // the check sends it a change event as the request, and the eject ends with -EBUSY.
    if (device->handler && device->handler->hotplug.demand_offline && !acpi_force_hot_remove) {
        if (!acpi_scan_is_offline(device, true))
            return -EBUSY;
    } else if (int error = acpi_scan_try_to_offline(device); error) {
        return error;
    }
    acpi_bus_trim(device);
    acpi_evaluate_lck(handle, 0);
    acpi_status status = acpi_evaluate_ej0(handle);
    if (status == AE_NOT_FOUND)
        return -ENODEV;
    if (ACPI_FAILURE(status))
        return -EIO;
    // What the firmware says of the device now.
    unsigned long long sta;
    status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
    if (ACPI_FAILURE(status))
        acpi_handle_printk(KERN_WARNING, handle, "Status check after eject failed (0x%x)\n", status);
    else if (sta & ACPI_STA_DEVICE_ENABLED)
        acpi_handle_printk(KERN_WARNING, handle, "Eject incomplete - status 0x%llx\n", sta);
    return 0;
}

static int acpi_scan_device_not_present(struct acpi_device *adev)
{
    // Both flags are set just after a completed attach, so without them there is nothing to
    // detach, and a repeated notification gets -EALREADY.
    if (!adev->flags.initialized || !adev->flags.visited) {
        dev_warn(&adev->dev, "Still not present\n");
        return -EALREADY;
    }
    acpi_bus_trim(adev);
    return 0;
}

// Handles a notification about this one device by its present status: gone means trim, there means
// scan. It expects a scan handler to claim the device, unlike acpi_scan_bus_check.
static int acpi_scan_device_check(struct acpi_device *adev)
{
    int error = acpi_bus_get_status(adev);
    if (error)
        return error;
    if (!adev->status.present && !adev->status.functional)
        return acpi_scan_device_not_present(adev);
    if (adev->handler) {
        dev_warn(&adev->dev, "Already enumerated\n");
        return -EALREADY;
    }
    error = acpi_bus_scan(adev->handle);
    if (error) {
        dev_warn(&adev->dev, "Namespace scan failure\n");
        return error;
    }
    // acpi_bus_scan reports success even when no handler took the device, so that is tested
    // separately.
    if (!adev->handler) {
        dev_warn(&adev->dev, "Enumeration failure\n");
        return -ENODEV;
    }
    return 0;
}

static int acpi_scan_bus_check(struct acpi_device *adev)
{
    int error = acpi_bus_get_status(adev);
    if (error)
        return error;
    // Absence is a normal finding in a bus check. The result of the trim is dropped and 0
    // returned, so the caller's loop goes on to the siblings.
    if (!adev->status.present && !adev->status.functional) {
        acpi_scan_device_not_present(adev);
        return 0;
    }
    // A handler with its own routine takes over the check for the whole subtree, and neither the
    // scan nor the loop below runs.
    if (adev->handler && adev->handler->hotplug.scan_dependent)
        return adev->handler->hotplug.scan_dependent(adev);
    error = acpi_bus_scan(adev->handle);
    if (error) {
        dev_warn(&adev->dev, "Namespace scan failure\n");
        return error;
    }
    struct acpi_device *child;
    // Goes down the tree to find children that have disappeared, which the scan alone does not
    // trim. The first error ends the loop.
    list_for_each_entry(child, &adev->children, node) {
        error = acpi_scan_bus_check(child);
        if (error)
            return error;
    }
    return 0;
}

void acpi_device_hotplug(void *data, u32 src)
{
    auto *adev = (struct acpi_device *)data;
    // Taken before acpi_scan_lock, and released after it. Code that needs both must keep this
    // order, or the two could wait for each other.
    lock_device_hotplug();
    mutex_lock(&acpi_scan_lock);
    // The namespace object went away while the work waited.
    if (adev->handle != INVALID_ACPI_HANDLE) {
        switch (src) {
        case ACPI_NOTIFY_BUS_CHECK:
            acpi_scan_bus_check(adev);
            break;
        case ACPI_NOTIFY_DEVICE_CHECK:
            acpi_scan_device_check(adev);
            break;
        case ACPI_NOTIFY_EJECT_REQUEST:
        case ACPI_OST_EC_OSPM_EJECT:
            acpi_scan_hot_remove(adev);
            break;
        }
    }
    mutex_unlock(&acpi_scan_lock);
    unlock_device_hotplug();
    // Drops the reference taken by acpi_device_hotplug_queued. It may be the last one if the
    // namespace object has gone, so adev must not be used after it.
    put_device(&adev->dev);
}

// Queues acpi_device_hotplug with a reference on the object, dropped
// again if it cannot be queued.
static void acpi_device_hotplug_queued(struct acpi_device *adev, u32 src, acpi_status *status)
{
    // Taken before queueing, because the work may run and drop its reference before
    // acpi_hotplug_execute returns.
    get_device(&adev->dev);
    *status = acpi_hotplug_execute(acpi_device_hotplug, adev, src);
    if (ACPI_FAILURE(*status))
        put_device(&adev->dev);
}

static void acpi_hotplug_notify_cb(acpi_handle handle, u32 type, void *)
{
    struct acpi_device *adev;
    if (acpi_bus_get_device(handle, &adev))
        return;
    // Just sorts and queues: the real work needs the scan lock and may remove this very device.
    // Bus and device checks are queued even without a handler, since they may be what brings one;
    // an eject needs an enabled handler.
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_BUS_CHECK event\n");
        break;
    case ACPI_NOTIFY_DEVICE_CHECK:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_DEVICE_CHECK event\n");
        break;
    case ACPI_NOTIFY_EJECT_REQUEST: {
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_EJECT_REQUEST event\n");
        // Outside the scan lock: read once, as in the "eject" file.
        struct acpi_scan_handler *handler = READ_ONCE(adev->handler);
        if (!handler)
            return;
        if (!handler->hotplug.enabled) {
            acpi_handle_printk(KERN_ERR, handle, "Eject disabled\n");
            return;
        }
        break;
    }
    default:
        // Other values are for other handlers.
        return;
    }
    acpi_status status;
    acpi_device_hotplug_queued(adev, type, &status);
}

// The FADT's fixed buttons, unless the firmware made them control-method
// devices of the namespace. Their objects hang below the root.
static int acpi_bus_scan_fixed(void)
{
    struct {
        u32 control_method_flag;
        int type;
        bool wakeup;
    } const buttons[] = {
        {ACPI_FADT_POWER_BUTTON, ACPI_BUS_TYPE_POWER_BUTTON, true},
        {ACPI_FADT_SLEEP_BUTTON, ACPI_BUS_TYPE_SLEEP_BUTTON, false},
    };
    for (const auto &b : buttons) {
        // A set flag means that the button is a control-method device, which the namespace scan
        // finds by itself. Making one here as well would give two devices for one button.
        if (acpi_gbl_FADT.flags & b.control_method_flag)
            continue;
        struct acpi_device *device = nullptr;
        int result = acpi_add_single_object(&device, nullptr, b.type, ACPI_STA_DEFAULT);
        if (result)
            return result;
        // The root's scan is over by now, so the steps that acpi_bus_attach would take are done
        // here: drivers are allowed, then one is looked for.
        device->flags.match_driver = 1;
        result = device_attach(&device->dev);
        if (result < 0)
            return result;
        if (b.wakeup) {
            device_set_wakeup_capable(&device->dev, true);
            device_set_wakeup_enable(&device->dev, true);
        }
    }
    return 0;
}

// The object's notifications go to the scan's hot-plug handling when a
// scan handler claims one of its IDs (the first such ID decides). The
// object's IDs were read as it was made, so they are not read again here.
// PCI slots without IDs (QEMU's) get theirs from the ACPI-based PCI
// hot-plug driver.
static void acpi_scan_init_hotplug(struct acpi_device *device)
{
    if (!device->handle)
        return;
    struct acpi_hardware_id *hwid;
    list_for_each_entry(hwid, &device->pnp.ids, list) {
        if (acpi_scan_match_handler(hwid->id, nullptr)) {
            acpi_install_notify_handler(device->handle, ACPI_SYSTEM_NOTIFY, acpi_hotplug_notify_cb,
                                        nullptr);
            // One installation is enough, since the callback finds the device's handler by itself.
            // A second one for the same object and callback would be refused.
            break;
        }
    }
}

int __init acpi_scan_init(void)
{
    if (bus_register(&acpi_bus_type))
        pr_err("ACPI: Could not register bus type\n");
    // Handlers have to be registered before the scan below, because acpi_bus_attach looks through
    // the list as it visits a device.
    acpi_pci_root_init();
    acpi_pci_link_init();
    acpi_processor_init();
    acpi_platform_init();
    acpi_lpss_init();
    acpi_cmos_rtc_init();
    acpi_container_init();
    acpi_dock_init();
    acpi_handle root;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\", &root)))
        return -ENODEV;
    acpi_scan_lock_acquire();
    int result = acpi_bus_scan(root);
    // acpi_root has to be set before the fixed buttons are added, as acpi_bus_get_parent gives it
    // to them as their parent.
    if (!result)
        result = acpi_bus_get_device(root, &acpi_root);
    if (!result)
        result = acpi_bus_scan_fixed();
    if (result) {
        if (acpi_root) {
            // Detached first, so that the root's namespace node no longer leads to the object and
            // acpi_scan_drop_device cannot queue it for a second removal.
            acpi_detach_data(acpi_root->handle, acpi_scan_drop_device);
            acpi_device_del(acpi_root);
            put_device(&acpi_root->dev);
            acpi_root = nullptr;
        }
    } else {
        // GPEs with methods (and wake GPEs) run from here on.
        acpi_update_all_gpes();
    }
    acpi_scan_lock_release();
    return result;
}

}  // extern "C"
