#pragma once
// What the firmware's "_PUR" asks of the processor aggregator (portable:
// the host tests hand it hostile packages).
#include <acpi/acpixf.h>

namespace xen_acpi_pad {

// The number of cores to idle: a package of exactly two integers, the
// first the revision 1. -1 for anything else.
inline long pur_idle_count(const union acpi_object *obj)
{
    if (!obj || obj->type != ACPI_TYPE_PACKAGE || obj->package.count != 2)
        return -1;
    const union acpi_object *e = obj->package.elements;
    if (!e || e[0].type != ACPI_TYPE_INTEGER || e[1].type != ACPI_TYPE_INTEGER)
        return -1;
    if (e[0].integer.value != 1 || e[1].integer.value > 0xffffffffULL)
        return -1;
    return (long)(u32)e[1].integer.value;
}

} // namespace xen_acpi_pad
