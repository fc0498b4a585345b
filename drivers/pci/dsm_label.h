#pragma once
// The text of a PCI function's firmware device-label _DSM result (function
// 7): shared by the label files and their host test.
#include <acpi/acpixf.h>
#include <tovra/types.h>

extern "C" {

enum acpi_attr_enum {
    ACPI_ATTR_LABEL_SHOW,
    ACPI_ATTR_INDEX_SHOW,
};

// Formats the integer ("%llu\n") or the label ("...\n", UTF-8) of a
// result into buf (PAGE_SIZE bytes); -1 unless the result is a package
// of an integer and a string or UTF-16 buffer.
ssize_t dsm_label_format(const union acpi_object *obj, char *buf, enum acpi_attr_enum attr);

}  // extern "C"
