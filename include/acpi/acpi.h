#pragma once
// The ACPI table manager's entry points, the early mapping services under
// it, and the table walkers the platform code calls.
#include <acpi/actbl.h>

#define ACPI_MAX_TABLES 128

extern "C" {

// Table manager.
extern struct acpi_root_table_list acpi_gbl_root_table_list;
extern u8 acpi_gbl_permanent_mmap;
extern u8 acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_copy_dsdt_locally;
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array,
                                   u32 initial_table_count, u8 allow_resize);
acpi_status acpi_find_root_pointer(acpi_physical_address *table_address);
acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
                                     struct acpi_table_header **out_table, acpi_size *tbl_size);
acpi_status acpi_get_table(const char *signature, u32 instance,
                           struct acpi_table_header **out_table);
acpi_status acpi_get_table_header(const char *signature, u32 instance,
                                  struct acpi_table_header *out_table_header);
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);
u8 acpi_tb_checksum(const u8 *buffer, u32 length);
// Once mappings are permanent: the list in allocated storage that may grow,
// its tables mapped for good.
acpi_status acpi_reallocate_root_table(void);
bool acpi_tb_is_table_copy(const void *virt);
struct acpi_table_header *acpi_tb_copy_table(u32 index);
// Run time: a definition block listed, loaded and reported to the handler.
acpi_status acpi_tb_install_and_load_table(const struct acpi_table_header *table);
acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context);

// Operating-system services: mappings and the root pointer.
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void early_acpi_os_unmap_memory(void *virt, acpi_size size);
acpi_physical_address acpi_os_get_root_pointer(void);
extern unsigned long acpi_rsdp;
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);
// How many boot-time windows the early mapper has handed out and not had back.
unsigned int acpi_early_windows_in_use(void);

// Register access: a reference-counted cache of mappings that accesses in
// atomic context find under RCU; an uncached access maps for itself (and
// may then sleep). Widths 8, 16, 32 or 64 bits for memory, up to 32 for
// ports (a wider port access is refused with AE_BAD_PARAMETER).
#ifndef AE_BAD_ADDRESS
#define AE_BAD_ADDRESS 0x1009
#endif
typedef u16 acpi_io_address;
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
// One reference of the cached mapping that holds virt dropped; false when
// none does.
bool acpi_os_drop_iomem(void *virt, acpi_size size);
int acpi_os_map_generic_address(struct acpi_generic_address *gas);
void acpi_os_unmap_generic_address(struct acpi_generic_address *gas);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);
acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width);
acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width);
const char *acpi_format_exception(acpi_status status);

// Table walkers.
typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_tbl_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);
extern int acpi_apic_instance;
int acpi_table_init(void);
// Start-up: non-zero when the firmware is known to be broken beyond use.
int acpi_blacklisted(void);
// A table file dir/name of an initial RAM disk: 0 when it may replace a
// firmware table, else -EINVAL with the reason reported.
int acpi_initrd_table_check(const char *dir, const char *name, const void *data, size_t size);
// Start-up: takes the tables under kernel/firmware/acpi/ of the initial RAM
// disk's leading archive.
void acpi_initrd_override(void *data, size_t size);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
                          unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

// Platform switches.
extern int acpi_disabled, acpi_pci_disabled, acpi_noirq, acpi_force, acpi_strict;
extern int acpi_disable_cmcff;
void disable_acpi(void);
void acpi_boot_table_init(void);

}  // extern "C"

// An entry handler's check: the entry is there, lies inside the table and
// is at least as long as its structure.
template <typename T>
inline bool bad_madt_entry(const T *entry, unsigned long end)
{
    return !entry || (unsigned long)entry + sizeof(*entry) > end ||
           ((const struct acpi_subtable_header *)entry)->length < sizeof(*entry);
}
