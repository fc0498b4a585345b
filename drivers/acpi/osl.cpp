// The operating-system services under the ACPI table manager and the
// interpreter: mappings of firmware memory, the root pointer, allocation
// and the interpreter's log lines.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/irqflags.h>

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
    if (efi_enabled(EFI_CONFIG_TABLES)) {
        if (efi.acpi20 != EFI_INVALID_TABLE_ADDR)
            return efi.acpi20;
        if (efi.acpi != EFI_INVALID_TABLE_ADDR)
            return efi.acpi;
        pr_err("ACPI: System description tables not found\n");
        return 0;
    }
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

// Drivers claiming ranges that operation regions also cover: 0 no check,
// 1 lax (reported, allowed), 2 strict (refused).
#define ENFORCE_RESOURCES_STRICT 2
#define ENFORCE_RESOURCES_LAX 1
#define ENFORCE_RESOURCES_NO 0
int acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;

static int __init acpi_enforce_resources_setup(char *str)
{
    if (!str)
        return 0;
    if (!strcmp(str, "strict"))
        acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;
    else if (!strcmp(str, "lax"))
        acpi_enforce_resources = ENFORCE_RESOURCES_LAX;
    else if (!strcmp(str, "no"))
        acpi_enforce_resources = ENFORCE_RESOURCES_NO;
    return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

int acpi_check_resource_conflict(const struct resource *res)
{
    if (acpi_enforce_resources == ENFORCE_RESOURCES_NO)
        return 0;
    u8 space;
    if (res->flags & IORESOURCE_IO)
        space = ACPI_ADR_SPACE_SYSTEM_IO;
    else if (res->flags & IORESOURCE_MEM)
        space = ACPI_ADR_SPACE_SYSTEM_MEMORY;
    else
        return 0;
    acpi_size length = (acpi_size)(res->end - res->start + 1);
    acpi_status clash = acpi_check_address_range(space, (acpi_physical_address)res->start, length, 1);
    if (clash) {
        if (acpi_enforce_resources != ENFORCE_RESOURCES_NO) {
            if (acpi_enforce_resources == ENFORCE_RESOURCES_LAX)
                pr_notice("ACPI: This conflict may cause random problems and system instability\n");
            pr_info("ACPI: If an ACPI driver is available for this device, you should use it instead of the native driver\n");
        }
        if (acpi_enforce_resources == ENFORCE_RESOURCES_STRICT)
            return -EBUSY;
    }
    return 0;
}

int acpi_check_region(resource_size_t start, resource_size_t n, const char *name)
{
    struct resource res = {};
    res.start = start;
    res.end = start + n - 1;
    res.name = name;
    res.flags = IORESOURCE_IO;
    return acpi_check_resource_conflict(&res);
}

bool acpi_resources_are_enforced(void)
{
    return acpi_enforce_resources == ENFORCE_RESOURCES_STRICT;
}

// The interpreter may run with interrupts off (the SCI path).
static gfp_t acpi_gfp(void)
{
    return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL;
}

void *acpi_os_allocate(acpi_size size)
{
    return kmalloc(size, acpi_gfp());
}

void *acpi_os_allocate_zeroed(acpi_size size)
{
    return kzalloc(size, acpi_gfp());
}

void acpi_os_free(void *memory)
{
    kfree(memory);
}

// One buffer without a lock: lines from two CPUs at once may mix.
static char acpi_os_vprintf_buffer[512];

void acpi_os_vprintf(const char *format, va_list args)
{
    vsnprintf(acpi_os_vprintf_buffer, sizeof(acpi_os_vprintf_buffer), format, args);
    printk("%s", acpi_os_vprintf_buffer);
}

void acpi_os_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    acpi_os_vprintf(format, args);
    va_end(args);
}

acpi_status acpi_os_signal(u32 function, void *info)
{
    if (function == ACPI_SIGNAL_FATAL)
        pr_err("ACPI: Fatal opcode executed\n");
    return AE_OK;
}

}  // extern "C"
