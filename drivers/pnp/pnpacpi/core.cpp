// Plug-and-play devices from the ACPI namespace: every present device object
// with a _CRS and a plug-and-play ID becomes a device of the protocol "Plug
// and Play ACPI", bound to its object as its companion.
#include "pnpacpi.h"
#include "../base.h"
#include <acpi/acpi_bus.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/acpi.h>

extern "C" {

// Advanced only after a device was added, so a failed one leaves no gap, and at the end of the
// scan it is also the number of devices found.
int num;     // the next device number
int pnpacpi_disabled;     // "pnpacpi=off"; the PnP BIOS protocol reads it

// Objects that other drivers own, or that describe no device of their own.
extern const struct acpi_device_id excluded_id_list[] = {
    {"PNP0C09", 0},     // embedded controller
    {"PNP0C0F", 0},     // PCI interrupt link
    {"PNP0000", 0},     // interrupt controller
    {"PNP0100", 0},     // timer
    {"", 0},
};

int ispnpidacpi(const char *id)
{
    for (int i = 0; i < 3; i++)
        if (id[i] < 'A' || id[i] > 'Z')
            return 0;
    for (int i = 3; i < 7; i++)
        if (!isdigit(id[i]) && (id[i] < 'A' || id[i] > 'F'))
            return 0;
    return id[7] == '\0';
}

static int pnpacpi_get_resources(struct pnp_dev *dev)
{
    dev_dbg(&dev->dev, "get resources\n");
    return pnpacpi_parse_allocated_resource(dev);
}

// Writes the device's resources through _SRS if the object has one, then powers it up. An object
// without _SRS skips straight to the power step.
static int pnpacpi_set_resources(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    if (!acpi_dev) {
        dev_dbg(&dev->dev, "ACPI device not found in %s!\n", __func__);
        return -ENODEV;
    }
    // The resource functions take the ACPI device from dev->data, so it is brought back in line
    // with the companion before they run.
    if (WARN_ON_ONCE(acpi_dev != dev->data))
        dev->data = acpi_dev;

    acpi_handle handle = acpi_dev->handle;
    if (acpi_has_method(handle, "_SRS")) {
        struct acpi_buffer buffer;
        // On success the buffer belongs to this function and is freed below whether or not
        // encoding and _SRS succeed. If building fails, it returns without freeing.
        int ret = pnpacpi_build_resource_template(dev, &buffer);
        if (ret)
            return ret;
        ret = pnpacpi_encode_resources(dev, &buffer);
        if (!ret && ACPI_FAILURE(acpi_set_current_resources(handle, &buffer)))
            ret = -EIO;
        kfree(buffer.pointer);
        if (ret)
            return ret;
    }
    // Full power comes last, when the new resources are already in place.
    return acpi_bus_power_manageable(handle) ? acpi_bus_set_power(handle, ACPI_STATE_D0) : 0;
}

static int pnpacpi_disable_resources(struct pnp_dev *dev)
{
    dev_dbg(&dev->dev, "disable resources\n");
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    if (!acpi_dev) {
        dev_dbg(&dev->dev, "ACPI device not found in %s!\n", __func__);
        // Without a companion there is nothing to turn off, so this is a success, whereas setting
        // resources fails with -ENODEV.
        return 0;
    }
    // The result is ignored so that _DIS is still evaluated when the power change fails.
    if (acpi_bus_power_manageable(acpi_dev->handle))
        acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D3_COLD);
    acpi_status status = acpi_evaluate_object(acpi_dev->handle, "_DIS", nullptr, nullptr);
    // An object without _DIS counts as disabled; any other failure is reported.
    return ACPI_SUCCESS(status) || status == AE_NOT_FOUND ? 0 : -ENODEV;
}

static bool pnpacpi_can_wakeup(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    return acpi_dev && acpi_bus_can_wakeup(acpi_dev->handle);
}

static int pnpacpi_suspend(struct pnp_dev *dev, pm_message_t state)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    if (!acpi_dev)
        return 0;
    // Wakeup is armed or disarmed according to the user's setting before the power state is
    // lowered. A failure here leaves the power state unchanged.
    if (acpi_bus_can_wakeup(acpi_dev->handle)) {
        int error = acpi_pm_device_sleep_wake(&dev->dev, device_may_wakeup(&dev->dev));
        if (error)
            return error;
    }
    if (!acpi_bus_power_manageable(acpi_dev->handle))
        return 0;
    // Asks for the state suited to the coming sleep, no deeper than D3cold. If there is no answer,
    // the event decides: D0 for PM_EVENT_ON, D3cold otherwise.
    int power_state = acpi_pm_device_sleep_state(&dev->dev, nullptr, ACPI_STATE_D3_COLD);
    if (power_state < 0)
        power_state = state.event == PM_EVENT_ON ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD;
    return acpi_bus_set_power(acpi_dev->handle, power_state);
}

static int pnpacpi_resume(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    if (!acpi_dev)
        return -ENODEV;
    int error = 0;
    // Undoes the arming done at suspend. Its result is dropped, since the device must get its
    // power back either way.
    if (device_can_wakeup(&dev->dev) && device_may_wakeup(&dev->dev))
        acpi_pm_device_sleep_wake(&dev->dev, false);
    if (acpi_bus_power_manageable(acpi_dev->handle))
        error = acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D0);
    return error;
}

struct pnp_protocol pnpacpi_protocol = {
    .protocol_list = {},
    .name = "Plug and Play ACPI",
    .get = pnpacpi_get_resources,
    .set = pnpacpi_set_resources,
    .disable = pnpacpi_disable_resources,
    .can_wakeup = pnpacpi_can_wakeup,
    .suspend = pnpacpi_suspend,
    .resume = pnpacpi_resume,
};

static int __init pnpacpi_add_device(struct acpi_device *device)
{
    acpi_handle handle = device->handle;
    // Objects that a physical device already has (PCI functions) are no
    // plug-and-play devices of their own.
    if (device->physical_node_count || !acpi_has_method(handle, "_CRS"))
        return 0;
    const char *pnpid = nullptr;
    struct acpi_hardware_id *id;
    list_for_each_entry(id, &device->pnp.ids, list) {
        if (ispnpidacpi(id->id)) {
            pnpid = id->id;
            break;
        }
    }
    // acpi_match_device_ids returns 0 on a match, so the negation here rejects the excluded
    // objects.
    if (!pnpid || !acpi_match_device_ids(device, excluded_id_list) || !device->status.present)
        return 0;

    struct pnp_dev *dev = pnp_alloc_dev(&pnpacpi_protocol, num, pnpid);
    if (!dev)
        return -ENOMEM;
    // Must come before the parse calls below, which find the ACPI device through this pointer.
    dev->data = device;
    // The device decodes its resources.
    dev->active = device->status.enabled;
    if (acpi_has_method(handle, "_SRS"))
        dev->capabilities |= PNP_CONFIGURABLE;
    dev->capabilities |= PNP_READ;
    // Depends on PNP_CONFIGURABLE having been set just above. An object with _SRS but without
    // dynamic status can be configured but not written, and pnp_start_dev then refuses it.
    if (device->flags.dynamic_status && (dev->capabilities & PNP_CONFIGURABLE))
        dev->capabilities |= PNP_WRITE;
    if (device->flags.removable)
        dev->capabilities |= PNP_REMOVABLE;
    if (acpi_has_method(handle, "_DIS"))
        dev->capabilities |= PNP_DISABLE;

    strlcpy(dev->name, device->pnp.device_name[0] ? device->pnp.device_name : device->pnp.bus_id,
            sizeof(dev->name));

    // Current resources are read only if the device is enabled, while the possible ones are read
    // whenever it can be configured, so that an inactive device can be given some later.
    if (dev->active)
        pnpacpi_parse_allocated_resource(dev);
    if (dev->capabilities & PNP_CONFIGURABLE)
        pnpacpi_parse_resource_option_data(dev);

    list_for_each_entry(id, &device->pnp.ids, list) {
        // The primary ID was already given to pnp_alloc_dev and would otherwise be listed twice.
        // IDs of another form are left out.
        if (!strcmp(id->id, pnpid) || !ispnpidacpi(id->id))
            continue;
        pnp_add_id(dev, id->id);
    }
    // An inactive device occupies nothing, so its table must be empty before other devices are
    // checked against it.
    if (!dev->active)
        pnp_free_resources(dev);

    int error = pnp_add_device(dev);
    if (error) {
        put_device(&dev->dev);
        return error;
    }
    num++;
    return 0;
}

static acpi_status __init pnpacpi_add_device_handler(acpi_handle handle, u32 lvl, void *context,
                                                     void **rv)
{
    struct acpi_device *device;
    // A handle without an ACPI device ends the descent there: AE_CTRL_DEPTH makes the walk skip
    // its children and go on elsewhere.
    if (acpi_bus_get_device(handle, &device))
        return AE_CTRL_DEPTH;
    // The result is ignored, so one device that cannot be added does not stop the scan.
    pnpacpi_add_device(device);
    return AE_OK;
}

// The companion of a new plug-and-play device: the first object on the ACPI
// bus without a physical device whose hardware ID the device lists.
static int acpi_pnp_match_companion(struct device *adev_dev, void *data)
{
    struct acpi_device *adev = to_acpi_device(adev_dev);
    auto *pnp = (struct pnp_dev *)data;
    return !adev->physical_node_count && compare_pnp_id(pnp->id, acpi_device_hid(adev));
}

static struct acpi_device *__init acpi_pnp_find_companion(struct device *dev)
{
    struct device *found = bus_find_device(&acpi_bus_type, nullptr, to_pnp_dev(dev),
                                           acpi_pnp_match_companion);
    if (!found)
        return nullptr;
    put_device(found);
    return to_acpi_device(found);
}

static bool acpi_pnp_bus_match(struct device *dev)
{
    return dev->bus == &pnp_bus_type;
}

// Init data with an init callback, so it must be unregistered before the end of the init phase, as
// pnpacpi_init does.
struct acpi_bus_type __initdata acpi_pnp_bus = {
    .list = {},
    .name = "PNP",
    .match = acpi_pnp_bus_match,
    .find_companion = acpi_pnp_find_companion,
    .setup = nullptr,
    .cleanup = nullptr,
};

static int __init pnpacpi_init(void)
{
    if (acpi_disabled || pnpacpi_disabled) {
        pr_info("pnp: PnP ACPI: disabled\n");
        return 0;
    }
    pr_info("pnp: PnP ACPI init\n");
    if (pnp_register_protocol(&pnpacpi_protocol))
        return 0;
    // Registered before the scan because each device added there finds its companion through this
    // type.
    register_acpi_bus_type(&acpi_pnp_bus);
    acpi_get_devices(nullptr, pnpacpi_add_device_handler, nullptr, nullptr);
    pr_info("pnp: PnP ACPI: found %d devices\n", num);
    unregister_acpi_bus_type(&acpi_pnp_bus);
    // Set only after the scan has run; the disabled and failed paths above leave it untouched.
    pnp_platform_devices = 1;
    return 0;
}
fs_initcall(pnpacpi_init);

static int __init pnpacpi_setup(char *str)
{
    if (!str)
        return 0;
    // Only the first three characters count, so any value that begins with "off" disables the
    // protocol.
    if (!strncmp(str, "off", 3))
        pnpacpi_disabled = 1;
    return 1;
}
__setup("pnpacpi=", pnpacpi_setup);

} // extern "C"
