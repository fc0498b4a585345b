#pragma once
// ACPI resource descriptors of a device turned into the kernel's resources:
// memory and I/O ranges, bridge windows, bus numbers and registered
// interrupts. Converters return true when the descriptor is of their kind.
#include <acpi/acrestyp.h>
#include <tovra/ioport.h>
#include <tovra/list.h>

extern "C" {

struct acpi_device;

struct resource_list_entry {
    struct list_head node;
    struct resource res;
};

// One conversion run: the first negative error of the filter or of an
// allocation is kept in `error`.
struct res_proc_context {
    struct list_head *list;
    int (*preproc)(struct acpi_resource *ares, void *data);
    void *preproc_data;
    int count;
    int error;
};

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res);
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable);
// May register the GSI with the interrupt layer: process context.
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res);
// A resource walk's callback: converts one descriptor into entries of the
// context's list.
acpi_status acpi_dev_process_resource(struct acpi_resource *ares, void *context);
// Converts every _CRS descriptor of `adev` into `list` (empty on entry);
// returns the number of entries, 0 without _CRS, -EINVAL, or the first error
// (-EIO when the walk failed without one), the list then freed. May sleep.
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data);
void acpi_dev_free_resource_list(struct list_head *list);

}  // extern "C"
