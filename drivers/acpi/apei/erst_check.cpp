// The structure check of the error-record store's table, before any of its
// entries is read.
#include <acpi/apei.h>
#include <tovra/errno.h>
#include "apei_internal.h"

extern "C" {

int erst_check_table(const struct acpi_table_erst *erst_tab)
{
    if (erst_tab->header_length != sizeof(struct acpi_table_erst) &&
        erst_tab->header_length != sizeof(struct acpi_table_erst) - sizeof(erst_tab->header))
        return -EINVAL;
    if (erst_tab->header.length < sizeof(struct acpi_table_erst))
        return -EINVAL;
    u32 num_entries = (erst_tab->header.length - sizeof(struct acpi_table_erst)) /
                      sizeof(struct acpi_whea_header);
    if (num_entries != erst_tab->entries)
        return -EINVAL;
    return 0;
}

}  // extern "C"
