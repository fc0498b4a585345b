// The kit's hardware start-up: the local FADT, ACPI mode, the fixed and
// general-purpose events and the SCI handler.
#include <acpi/acpi.h>
#include <acpi/acpi_system.h>
#include <tovra/printk.h>

extern "C" {

acpi_status acpi_tb_parse_fadt(void)
{
    struct acpi_table_header *t;
    acpi_size len = 0;
    acpi_status st = acpi_get_table_with_size(ACPI_SIG_FADT, 1, &t, &len);
    if (ACPI_FAILURE(st))
        return st;
    st = acpi_tb_create_local_fadt(t, len);
    acpi_os_unmap_memory(t, len);
    return st;
}

acpi_status acpi_enable_subsystem(u32 flags)
{
    if (!acpi_gbl_FADT.header.length)
        return AE_NO_ACPI_TABLES;
    acpi_status st;
    if (!(flags & ACPI_NO_ACPI_ENABLE)) {
        st = acpi_enable();
        if (ACPI_FAILURE(st))
            return st;
    }
    if (!(flags & ACPI_NO_EVENT_INIT)) {
        st = acpi_ev_initialize_events();
        if (ACPI_FAILURE(st))
            return st;
    }
    if (!(flags & ACPI_NO_HANDLER_INIT)) {
        st = acpi_ev_install_xrupt_handlers();
        if (ACPI_FAILURE(st))
            return st;
    }
    return AE_OK;
}

}  // extern "C"
