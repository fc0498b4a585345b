// The operating-system services under the ACPI table manager and the
// interpreter: mappings of firmware memory, the root pointer, the tables an
// initial RAM disk put in place of the firmware's, allocation, the _OS name
// ("acpi_os_name=") and the interpreter's log lines.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/bug.h>
#include <tovra/ctype.h>
#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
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

// During early start-up the early mapper's; once the kit declares mappings
// permanent, the reference-counted cache's.
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size)
{
    if (!acpi_gbl_permanent_mmap)
        return __acpi_map_table(phys, size);
    return acpi_os_map_iomem(phys, size);
}
EXPORT_SYMBOL_GPL(acpi_os_map_memory);

void acpi_os_unmap_memory(void *virt, acpi_size size)
{
    if (!acpi_gbl_permanent_mmap) {
        __acpi_unmap_table(virt, size);
        return;
    }
    // The table list's own copies are handed out without a mapping.
    if (acpi_os_drop_iomem(virt, size) || acpi_tb_is_table_copy(virt))
        return;
    WARN(1, "ACPI: %s: bad address %p\n", __func__, virt);
}
EXPORT_SYMBOL_GPL(acpi_os_unmap_memory);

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

// Firmware whose extra tables break the machine, or whose methods race.
static int __init acpi_no_auto_ssdt_setup(char *s)
{
    printk(KERN_NOTICE "ACPI: SSDT auto-load disabled\n");
    acpi_gbl_disable_ssdt_table_load = 1;
    return 1;
}
__setup("acpi_no_auto_ssdt", acpi_no_auto_ssdt_setup);

static int __init acpi_serialize_setup(char *str)
{
    printk(KERN_INFO "ACPI: serialize enabled\n");
    acpi_gbl_all_methods_serialized = 1;
    return 1;
}
__setup("acpi_serialize", acpi_serialize_setup);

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
gfp_t acpi_os_gfp(void)
{
    return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL;
}

void *acpi_os_allocate(acpi_size size)
{
    return kmalloc(size, acpi_os_gfp());
}

void *acpi_os_allocate_zeroed(acpi_size size)
{
    return kzalloc(size, acpi_os_gfp());
}

void acpi_os_free(void *memory)
{
    kfree(memory);
}

char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];

// Letters, digits, blanks and colons are kept, quotation marks dropped; any
// other character ends the name.
int acpi_os_name_setup(char *str)
{
    if (!str || !*str)
        return 0;
    char *p = acpi_os_name;
    int count = ACPI_MAX_OVERRIDE_LEN - 1;
    for (; count-- && *str; str++) {
        if (isalnum((unsigned char)*str) || *str == ' ' || *str == ':')
            *p++ = *str;
        else if (*str == '\'' || *str == '"')
            continue;
        else
            break;
    }
    *p = 0;
    return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val,
                                        acpi_string *new_val)
{
    if (!init_val || !new_val)
        return AE_BAD_PARAMETER;
    *new_val = nullptr;
    if (!memcmp(init_val->name, "_OS_", 4) && acpi_os_name[0]) {
        pr_info("ACPI: Overriding _OS definition to '%s'\n", acpi_os_name);
        *new_val = acpi_os_name;
    }
    return AE_OK;
}

u64 acpi_tables_addr;
u32 all_tables_size;

static void acpi_table_taint(const struct acpi_table_header *table)
{
    pr_warn("ACPI: Override [%4.4s-%8.8s], this is unsafe: tainting kernel\n", table->signature,
            table->oem_table_id);
    add_taint(TAINT_OVERRIDDEN_ACPI_TABLE, LOCKDEP_STILL_OK);
}

// The first table of the area with the existing table's signature and OEM
// table ID; none leaves *address 0.
acpi_status acpi_os_physical_table_override(const struct acpi_table_header *existing,
                                            acpi_physical_address *address, u32 *length)
{
    if (!existing || !address || !length)
        return AE_BAD_PARAMETER;
    *length = 0;
    *address = 0;
    if (!acpi_tables_addr)
        return AE_OK;
    u32 offset = 0;
    while (offset + sizeof(struct acpi_table_header) <= all_tables_size) {
        acpi_physical_address at = (acpi_physical_address)(acpi_tables_addr + offset);
        auto *table = (struct acpi_table_header *)acpi_os_map_memory(at, sizeof(struct acpi_table_header));
        if (!table)
            return AE_OK;
        u32 len = table->length;
        // The area was checked when it was filled: a table that does not fit
        // now was changed since.
        if (WARN_ON(len < sizeof(*table) || offset + len > all_tables_size)) {
            acpi_os_unmap_memory(table, sizeof(struct acpi_table_header));
            return AE_OK;
        }
        bool match = !memcmp(existing->signature, table->signature, 4) &&
                     !memcmp(existing->oem_table_id, table->oem_table_id, 8);
        acpi_os_unmap_memory(table, sizeof(struct acpi_table_header));
        if (match) {
            *length = len;
            *address = at;
            acpi_table_taint(existing);
            return AE_OK;
        }
        offset += len;
    }
    return AE_OK;
}

// Tables are never supplied from memory: replacements come by physical
// address (acpi_os_physical_table_override).
acpi_status acpi_os_table_override(struct acpi_table_header *existing, struct acpi_table_header **new_table)
{
    if (!existing || !new_table)
        return AE_BAD_PARAMETER;
    *new_table = nullptr;
    return AE_OK;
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

// A layer below the kernel (a hypervisor, trusted boot) may take the sleep
// register writes over; a positive answer means it slept the machine itself.
int (*__acpi_os_prepare_sleep)(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
int (*__acpi_os_prepare_extended_sleep)(u8 sleep_state, u32 val_a, u32 val_b);

void acpi_os_set_prepare_sleep(int (*func)(u8, u32, u32))
{
    __acpi_os_prepare_sleep = func;
}

void acpi_os_set_prepare_extended_sleep(int (*func)(u8, u32, u32))
{
    __acpi_os_prepare_extended_sleep = func;
}

static acpi_status prepare_sleep_result(int rc)
{
    return rc < 0 ? AE_ERROR : rc > 0 ? AE_CTRL_SKIP : AE_OK;
}

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control)
{
    auto *hook = __acpi_os_prepare_sleep;
    return hook ? prepare_sleep_result(hook(sleep_state, pm1a_control, pm1b_control)) : AE_OK;
}

acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
    auto *hook = __acpi_os_prepare_extended_sleep;
    return hook ? prepare_sleep_result(hook(sleep_state, val_a, val_b)) : AE_OK;
}

}  // extern "C"
