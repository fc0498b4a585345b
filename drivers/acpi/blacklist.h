#pragma once
// The firmware blacklist's entries, for its suite.
#include <acpi/acpi.h>

enum acpi_blacklist_predicates : u8 {
    all_versions,
    less_than_or_equal,
    equal,
    greater_than_or_equal,
};

// One broken firmware: the OEM identity of `table` and which OEM revisions
// of it are broken. An entry with an empty oem_id ends a list.
struct acpi_blacklist_item {
    char oem_id[7];
    char oem_table_id[9];
    u32 oem_revision;
    const char *table;
    enum acpi_blacklist_predicates oem_revision_predicate;
    const char *reason;
    u32 is_critical_error;
};

extern "C" {
// The first entry of list that the firmware's tables match (reported at
// error level): its is_critical_error; 0 without a match.
int acpi_blacklist_match(const struct acpi_blacklist_item *list);
}
