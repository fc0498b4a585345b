// The operating-system services under the ACPI table manager: mappings of
// firmware memory and the root pointer.
#include <acpi/acpi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>

extern "C" {

unsigned long acpi_rsdp;

static int __init setup_acpi_rsdp(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long v;
    if (kstrtoul(arg, 16, &v))
        return -EINVAL;
    acpi_rsdp = v;
    return 0;
}
early_param("acpi_rsdp", setup_acpi_rsdp);

acpi_physical_address acpi_os_get_root_pointer(void)
{
    if (acpi_rsdp)
        return (acpi_physical_address)acpi_rsdp;
    // FIXME(#40): the EFI system table's ACPI addresses come first.
    acpi_physical_address pa = 0;
    acpi_find_root_pointer(&pa);
    return pa;
}

// FIXME(#40): permanent mappings through the reference-counted cache once
// the interpreter declares them; until then every mapping is an early one.
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
    return __acpi_map_table(phys, size);
}

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
    __acpi_unmap_table(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, acpi_size size)
{
    if (!acpi_gbl_permanent_mmap)
        __acpi_unmap_table(virt, size);
}

}  // extern "C"
