// Loading the firmware's definition blocks: the DSDT, then every SSDT, each
// mapped once for good (methods run from the table's bytes).
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/string.h>

extern "C" {

static acpi_status acpi_tb_load_one(const struct acpi_table_desc *d)
{
    auto *t = (struct acpi_table_header *)acpi_os_map_iomem(d->address, d->length);
    if (!t)
        return AE_NO_MEMORY;
    // The firmware's memory is not ours: a table changed since it was
    // checked is refused.
    if (t->length != d->length || memcmp(t->signature, d->signature, ACPI_NAME_SIZE)) {
        acpi_os_unmap_iomem(t, d->length);
        return AE_INVALID_TABLE_LENGTH;
    }
    return acpi_load_table(t);
}

acpi_status acpi_load_tables(void)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    acpi_status status = AE_NOT_FOUND;
    for (u32 i = 0; i < list.current_table_count; i++) {
        if (!memcmp(list.tables[i].signature, ACPI_SIG_DSDT, ACPI_NAME_SIZE)) {
            status = acpi_tb_load_one(&list.tables[i]);
            break;
        }
    }
    if (ACPI_FAILURE(status)) {
        acpi_os_printf("ACPI Error: Could not load DSDT (%s)\n", acpi_format_exception(status));
        return status;
    }
    if (acpi_gbl_disable_ssdt_table_load)
        return AE_OK;
    for (u32 i = 0, n = 0; i < list.current_table_count; i++) {
        if (memcmp(list.tables[i].signature, "SSDT", ACPI_NAME_SIZE))
            continue;
        n++;
        status = acpi_tb_load_one(&list.tables[i]);
        if (ACPI_FAILURE(status))
            acpi_os_printf("ACPI Error: Could not load SSDT %u (%s)\n", n, acpi_format_exception(status));
    }
    return AE_OK;
}

}  // extern "C"
