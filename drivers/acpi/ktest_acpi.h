#pragma once
// Look-ups by namespace path for in-kernel suites.
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>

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

// A fixture table loaded, and device objects made for the subtrees at
// paths: 0 or what failed. A table stays for good: load it once a boot.
template <size_t N>
static inline int ktest_acpi_load_and_scan(struct acpi_table_header *table, const char *const (&paths)[N])
{
    if (acpi_disabled)
        return -ENODEV;
    if (!table || acpi_load_table(table) != AE_OK)
        return -EINVAL;
    for (const char *p : paths) {
        acpi_handle h = handle_of(p);
        if (!h)
            return -ENOENT;
        acpi_scan_lock_acquire();
        int err = acpi_bus_scan(h);
        acpi_scan_lock_release();
        if (err)
            return err;
    }
    return 0;
}
