#pragma once
// Look-ups by namespace path for in-kernel suites.
#include <acpi/acpi_bus.h>

// The handle of path, or nullptr when the namespace has no such object.
static inline acpi_handle handle_of(const char *path)
{
    acpi_handle h = nullptr;
    return acpi_get_handle(nullptr, path, &h) == AE_OK ? h : nullptr;
}

// The device object of path, or nullptr.
static inline struct acpi_device *adev_of(const char *path)
{
    struct acpi_device *adev = nullptr;
    acpi_handle h = handle_of(path);
    return h && !acpi_bus_get_device(h, &adev) ? adev : nullptr;
}
