// Loading the firmware's definition blocks: the DSDT, then every SSDT, from
// the list's permanent mappings (methods run from the table's bytes; the
// reference taken here is never given back).
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/string.h>

extern "C" {

static acpi_status acpi_tb_load_one(u32 index)
{
    struct acpi_table_header *t;
    acpi_status st = acpi_get_table_by_index(index, &t);
    if (ACPI_FAILURE(st))
        return st;
    return acpi_load_table(t);
}

acpi_status acpi_load_tables(void)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    acpi_status status = AE_NOT_FOUND;
    for (u32 i = 0; i < list.current_table_count; i++) {
        if (!memcmp(list.tables[i].signature, ACPI_SIG_DSDT, ACPI_NAME_SIZE)) {
            if (acpi_gbl_copy_dsdt_locally)
                acpi_tb_copy_table(i);
            status = acpi_tb_load_one(i);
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
        status = acpi_tb_load_one(i);
        if (ACPI_FAILURE(status))
            acpi_os_printf("ACPI Error: Could not load SSDT %u (%s)\n", n, acpi_format_exception(status));
    }
    return AE_OK;
}

}  // extern "C"
