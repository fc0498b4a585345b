#pragma once
// Calls between the namespace scan and the device power and wake-up code.
#include <acpi/acpi_bus.h>
#include <tovra/pause_point.h>

extern "C" {
void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type,
                             unsigned long long sta);
int acpi_device_add(struct acpi_device *device, void (*release)(struct device *));
// Allows uevents again and announces the object.
void acpi_device_add_finalize(struct acpi_device *device);
void acpi_free_pnp_ids(struct acpi_device_pnp *pnp);
// The power and wake-up capabilities of a new object, before it is added.
void acpi_bus_get_power_flags(struct acpi_device *device);
void acpi_bus_get_wakeup_device_flags(struct acpi_device *device);
// Frees the power-resource lists of an object.
void acpi_free_power_resources_lists(struct acpi_device *device);
// Gives back the references acpi_power_on_resources took for the state.
int acpi_power_off_resources(struct acpi_device *device, int state);
// Wake-up arming and disarming with acpi_device_lock held by the caller.
int acpi_enable_wakeup_device_power_locked(struct acpi_device *dev, int sleep_state);
int acpi_disable_wakeup_device_power_locked(struct acpi_device *dev);
}

namespace acpi_detail {
// Tests only: reached for each object the system-sleep arming walks over.
extern pause_point_of<struct acpi_device *> wakeup_walk_pause;
}  // namespace acpi_detail
