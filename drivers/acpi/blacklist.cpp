// Firmware whose ACPI tables are known to be broken beyond use: matched by
// the OEM identity of a table at start-up, which then keeps ACPI off.
#include "blacklist.h"
#include "osl_internal.h"
#include <acpi/acpi.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

// A row is compared with the header of the table it names, and the first row whose OEM ID, OEM
// table ID and revision all fit is logged and decides the result. acpi_blacklisted returns that
// result after applying the _OSI quirks, which run whether or not a row matched. The empty last
// row ends the walk.
extern const struct acpi_blacklist_item acpi_blacklist[] = {
    { "PTLTD ", "  DSDT  ", 0x06040000, ACPI_SIG_DSDT, less_than_or_equal, "Multiple problems", 1 },
    { "SONY  ", "U0      ", 0x20010313, ACPI_SIG_DSDT, less_than_or_equal, "ACPI driver problem", 1 },
    { "INT440", "SYSFexxx", 0x00001001, ACPI_SIG_DSDT, less_than_or_equal,
      "Does not use _REG to protect EC OpRegions", 1 },
    { "IBM   ", "TP600E  ", 0x00000105, ACPI_SIG_DSDT, less_than_or_equal, "Incorrect _ADR", 1 },
    {},
};

static bool revision_matches(const struct acpi_blacklist_item *item, u32 revision)
{
    switch (item->oem_revision_predicate) {
    case all_versions:
        return true;
    case less_than_or_equal:
        // For the first row, revision 0x06040000 and anything lower matches, while 0x06040001 does
        // not.
        return revision <= item->oem_revision;
    case equal:
        return revision == item->oem_revision;
    case greater_than_or_equal:
        return revision >= item->oem_revision;
    }
    return false;
}

int acpi_blacklist_match(const struct acpi_blacklist_item *list)
{
    for (const struct acpi_blacklist_item *item = list; item->oem_id[0]; item++) {
        struct acpi_table_header h;
        if (ACPI_FAILURE(acpi_get_table_header(item->table, 0, &h)))
            continue;
        // Both IDs are fixed-width fields compared in full, so the trailing blanks in a row count
        // as well.
        if (memcmp(item->oem_id, h.oem_id, 6) || memcmp(item->oem_table_id, h.oem_table_id, 8))
            continue;
        if (!revision_matches(item, h.oem_revision))
            continue;
        pr_err("ACPI: Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
               item->oem_id, item->oem_table_id, h.oem_revision);
        pr_err("ACPI: Reason: %s. This is a %s error\n", item->reason,
               item->is_critical_error ? "non-recoverable" : "recoverable");
        // A match marked non-critical is logged but returns 0, the same as no match, and the rows
        // after it are not tried.
        return (int)item->is_critical_error;
    }
    return 0;
}

int __init acpi_blacklisted(void)
{
    int blacklisted = acpi_blacklist_match(acpi_blacklist);
    // The _OSI machine quirks are applied here too, before the interpreter
    // starts.
    dmi_check_system(acpi_osi_dmi_table);
    return blacklisted;
}

}  // extern "C"
