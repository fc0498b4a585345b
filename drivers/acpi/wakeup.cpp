// Wake-up of device objects: what _PRW says (the GPE, the deepest system
// state the device wakes from, the power resources waking needs), and the
// arming of the wake-up devices around a system sleep state.
#include "internal.h"
#include <acpi/achware.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

// Reads from _PRW how a device can wake the system and arms or disarms such devices around a sleep
// state. acpi_bus_get_wakeup_device_flags fills device->wakeup and sets flags.valid only once the
// package has been read in full. The enable and disable walks go over acpi_wakeup_device_list
// under acpi_device_lock and share one test for choosing devices. This pause point is reached in
// that test, so with the lock held.
pause_point_of<struct acpi_device *> acpi_detail::wakeup_walk_pause;

extern "C" {

static int acpi_bus_extract_wakeup_device_power_package(acpi_handle handle,
                                                        struct acpi_device_wakeup *wakeup)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, "_PRW", nullptr, &buffer);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI Exception: %s, Evaluating _PRW\n", acpi_format_exception(status));
        return -ENODATA;
    }
    int err = -ENODATA;
    auto *package = (union acpi_object *)buffer.pointer;
    // Declared ahead of the first goto, since C++ forbids jumping past an initialized variable
    // into its scope.
    union acpi_object *element;
    if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 2)
        goto out;
    // The GPE: a number in the FADT's blocks, or {block device, number}.
    element = &package->package.elements[0];
    if (element->type == ACPI_TYPE_PACKAGE) {
        if (element->package.count < 2 ||
            element->package.elements[0].type != ACPI_TYPE_LOCAL_REFERENCE ||
            element->package.elements[1].type != ACPI_TYPE_INTEGER)
            goto out;
        wakeup->gpe_device = element->package.elements[0].reference.handle;
        wakeup->gpe_number = element->package.elements[1].integer.value;
    } else if (element->type == ACPI_TYPE_INTEGER) {
        wakeup->gpe_device = nullptr;
        wakeup->gpe_number = element->integer.value;
    } else {
        goto out;
    }
    element = &package->package.elements[1];
    if (element->type != ACPI_TYPE_INTEGER)
        goto out;
    wakeup->sleep_state = element->integer.value;
    // The elements from index 2 on are the power resources. A package of just two elements names
    // none and skips the block below.
    err = acpi_extract_power_resources(package, 2, &wakeup->resources);
    if (err)
        goto out;
    if (!list_empty(&wakeup->resources)) {
        int sleep_state;
        err = acpi_power_wakeup_list_init(&wakeup->resources, &sleep_state);
        if (err) {
            acpi_handle_printk(KERN_WARNING, handle,
                               "Retrieving current states of wakeup power resources failed\n");
            acpi_power_resources_list_free(&wakeup->resources);
            goto out;
        }
        // The device can wake from no deeper state than its power resources allow, so the lower
        // number wins: a _PRW state of 4 with resources good to S3 becomes 3. A higher number from
        // the resources changes nothing.
        if ((u64)sleep_state < wakeup->sleep_state) {
            acpi_handle_printk(KERN_WARNING, handle,
                               "Overriding _PRW sleep state (S%d) by S%d from power resources\n",
                               (int)wakeup->sleep_state, sleep_state);
            wakeup->sleep_state = (u64)sleep_state;
        }
    }
    acpi_setup_gpe_for_wake(handle, wakeup->gpe_device, (u32)wakeup->gpe_number);
// Failures and success both end here, because the reply was allocated by the evaluation and must
// be freed either way. err is 0 only if the steps above all went through.
out:
    ACPI_FREE(buffer.pointer);
    return err;
}

// Buttons and lids wake the system by design; other devices wake at run
// time when their GPE is served.
static void acpi_wakeup_gpe_init(struct acpi_device *device)
{
    static const struct acpi_device_id button_device_ids[] = {
        {"PNP0C0C", 0}, {"PNP0C0D", 0}, {"PNP0C0E", 0}, {"", 0}};
    struct acpi_device_wakeup *wakeup = &device->wakeup;
    if (!acpi_match_device_ids(device, button_device_ids)) {
        wakeup->flags.run_wake = 1;
        // The lid and the sleep button do not wake from soft-off.
        if (!acpi_match_device_ids(device, &button_device_ids[1]) && wakeup->sleep_state == ACPI_STATE_S5)
            wakeup->sleep_state = ACPI_STATE_S4;
        device_set_wakeup_capable(&device->dev, true);
        return;
    }
    acpi_event_status event_status;
    // Other devices get run_wake only if their GPE already has a handler; if the status cannot be
    // read, the flag stays as it was.
    if (acpi_get_gpe_status(wakeup->gpe_device, (u32)wakeup->gpe_number, &event_status) == AE_OK)
        wakeup->flags.run_wake = !!(event_status & ACPI_EVENT_FLAG_HAS_HANDLER);
}

void acpi_bus_get_wakeup_device_flags(struct acpi_device *device)
{
    if (!acpi_has_method(device->handle, "_PRW"))
        return;
    int err = acpi_bus_extract_wakeup_device_power_package(device->handle, &device->wakeup);
    if (err) {
        acpi_handle_printk(KERN_ERR, device->handle, "_PRW evaluation error: %d\n", err);
        return;
    }
    // Set only after the package was read without error; the walks below pass over a device
    // without it.
    device->wakeup.flags.valid = 1;
    device->wakeup.prepare_count = 0;
    device->wakeup.flags.notifier_present = 0;
    acpi_wakeup_gpe_init(device);
    // The firmware may have left the device armed.
    acpi_device_sleep_wake(device, 0, 0, 0);
}

// Takes devices that can wake from this state or a deeper one: a device good to S3 is taken for S1
// to S3 and skipped for S4. It must also be allowed to wake the system or have a nonzero
// prepare_count.
static bool acpi_wakeup_selected(struct acpi_device *dev, u8 sleep_state)
{
    acpi_detail::wakeup_walk_pause.reached(dev);
    return dev->wakeup.flags.valid && sleep_state <= dev->wakeup.sleep_state &&
           (device_may_wakeup(&dev->dev) || dev->wakeup.prepare_count);
}

// Both walks hold acpi_device_lock: a scan adding an object, or the
// deletion of one, changes the list under it meanwhile.
void acpi_enable_wakeup_devices(u8 sleep_state)
{
    mutex_guard g(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!acpi_wakeup_selected(dev, sleep_state))
            continue;
        // Power comes first, so that the device can signal before its GPE is let through. A device
        // chosen only for its prepare_count gets no power call here. The locked variant is used
        // because this walk holds acpi_device_lock.
        if (device_may_wakeup(&dev->dev))
            acpi_enable_wakeup_device_power_locked(dev, sleep_state);
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_ENABLE);
    }
}

// Undoes the enabling in reverse: the GPE is masked before wake-up power is taken away. Pass the
// state that was used for enabling, since a deeper one would skip devices that were armed.
void acpi_disable_wakeup_devices(u8 sleep_state)
{
    mutex_guard g(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!acpi_wakeup_selected(dev, sleep_state))
            continue;
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_DISABLE);
        if (device_may_wakeup(&dev->dev))
            acpi_disable_wakeup_device_power_locked(dev);
    }
}

int __init acpi_wakeup_device_init(void)
{
    mutex_guard g(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        // Among the capable devices are the buttons and lids marked by acpi_wakeup_gpe_init. Their
        // GPEs are enabled and wake-up is switched on from the start, so device_may_wakeup holds
        // for them in the walks above.
        if (device_can_wakeup(&dev->dev)) {
            acpi_enable_gpe(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number);
            device_set_wakeup_enable(&dev->dev, true);
        }
    }
    return 0;
}

}  // extern "C"
