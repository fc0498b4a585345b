#pragma once
// Register access helpers shared by the users of action tables.
#include <acpi/apei.h>
#include <tovra/spinlock_types.h>

extern "C" {
// The entry's register shifted down by its bit offset and masked.
int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val);
// val masked and shifted into the register, keeping the other bits when
// the entry says so.
int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val);
// 0 if the store's table is whole: a known header length and exactly as
// many entries as its length holds; else -EINVAL.
int erst_check_table(const struct acpi_table_erst *erst_tab);
// With hest_tab set: firmware-first corrected errors and the "GHES"
// platform devices; 0 or a negative error.
int hest_init_sources(void);
// Serialises the store's firmware operations (interrupts off).
extern raw_spinlock_t erst_lock;
}
