#pragma once
// Shared between the SYST's and the XSDT's halves of the SFI code.
#include <tovra/sfi.h>
#include <tovra/sysfs.h>

extern "C" {

struct sfi_table_header *sfi_map_table(u64 pa);
void sfi_unmap_table(struct sfi_table_header *th);
struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key);
struct sfi_table_header *sfi_get_table(struct sfi_table_key *key);
void sfi_put_table(struct sfi_table_header *table);

// One file under /sys/firmware/sfi/tables, named by the table's signature.
struct sfi_table_attr {
    struct bin_attribute attr;
    char name[8];
};

typedef ssize_t (*sfi_table_reader)(struct file *file, struct kobject *kobj,
                                    struct bin_attribute *bin_attr, char *buf, loff_t offset,
                                    size_t count);

extern struct kobject *sfi_kobj, *tables_kobj;
int sfi_sysfs_init(void);
struct sfi_table_attr *sfi_sysfs_install_table(u64 pa);
// As above, read through `show`.
struct sfi_table_attr *sfi_sysfs_install_table_read(u64 pa, sfi_table_reader show);
void sfi_acpi_sysfs_init(void);
// A file's read: the first table `lookup` finds under the signature `name`,
// from `offset`; nothing when there is none.
ssize_t sfi_read_table_named(struct sfi_table_header *(*lookup)(struct sfi_table_key *key),
                             const char *name, char *buf, loff_t offset, size_t count);

}  // extern "C"
