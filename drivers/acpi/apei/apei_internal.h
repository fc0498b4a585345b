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
// The store's instruction set, ACPI_ERST_INSTRUCTION_RESERVED entries.
extern struct apei_exec_ins_type erst_ins_type[];

// The head of the extended error log's L1 directory; the directory's
// entries (u64 each) follow it.
struct extlog_l1_head {
    u32 ver;
    u32 hdr_len;
    u64 total_len;
    u64 elog_base;
    u64 elog_len;
    u32 flags;
    u8 rev0[12];
    u32 entries;        // per logical processor
    u8 rev1[12];
} __attribute__((packed));
static_assert(sizeof(struct extlog_l1_head) == 64);

// What the extended error log holds mapped while it is on.
struct extlog_map {
    u64 l1_base, l1_size, l1_entries, entries_per_cpu;
    u8 *l1;
    u64 elog_base, elog_size;
    u8 *elog;
    u8 *buf;            // one record's copy
};

// A header whose directory and log lie below 4 GiB, with at least one
// entry and one record, within sizes a firmware may ask for.
bool extlog_head_valid(const struct extlog_l1_head *head, u64 l1_dirbase);
// Reserves and maps the L1 directory at l1_dirbase and its error-log area,
// and joins the machine-check decoders; 0 or a negative error.
int extlog_setup(u64 l1_dirbase);
// With the areas mapped: joins the decoders, turns the memory-error
// drivers' reporting off and tells the firmware through the opt-in flag.
void extlog_start(const struct extlog_map *x);
// Undoes extlog_start and hands back what was mapped (all zero if off).
void extlog_stop(struct extlog_map *x);
// Undoes extlog_setup.
void extlog_exit(void);
struct notifier_block;
int extlog_print(struct notifier_block *nb, unsigned long val, void *data);
}
