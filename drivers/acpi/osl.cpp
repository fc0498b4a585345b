// The operating-system services under the ACPI table manager and the
// interpreter: mappings of firmware memory, the root pointer, allocation
// and the interpreter's log lines.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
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
