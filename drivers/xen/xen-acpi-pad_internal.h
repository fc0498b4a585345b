#pragma once
// The processor aggregator's device steps, for its in-kernel tests (the
// driver binds only in an initial domain of a new enough hypervisor).
struct acpi_device;

namespace xen_acpi_pad {
int acpi_pad_add(struct acpi_device *device);
int acpi_pad_remove(struct acpi_device *device);
} // namespace xen_acpi_pad
