#pragma once
// The Simple Firmware Interface: the "SYST" table in the BIOS area and the
// tables it lists, for machines that describe themselves without ACPI.
#include <tovra/types.h>

#define SFI_SIG_SYST "SYST"
#define SFI_SIG_CPUS "CPUS"
#define SFI_SIG_APIC "APIC"
#define SFI_SIG_XSDT "XSDT"

#define SFI_SIGNATURE_SIZE      4
#define SFI_OEM_ID_SIZE         6
#define SFI_OEM_TABLE_ID_SIZE   8

#define SFI_SYST_SEARCH_BEGIN   0x000E0000
#define SFI_SYST_SEARCH_END     0x000FFFFF

extern "C" {

struct sfi_table_header {
    char sig[SFI_SIGNATURE_SIZE];
    u32 len;
    u8 rev;
    u8 csum;
    char oem_id[SFI_OEM_ID_SIZE];
    char oem_table_id[SFI_OEM_TABLE_ID_SIZE];
} __attribute__((packed));
static_assert(sizeof(struct sfi_table_header) == 24);

struct sfi_table_simple {
    struct sfi_table_header header;
    u64 pentry[1];
} __attribute__((packed));
static_assert(__builtin_offsetof(struct sfi_table_simple, pentry) == 24);

struct sfi_cpu_table_entry {
    u32 apic_id;
} __attribute__((packed));
static_assert(sizeof(struct sfi_cpu_table_entry) == 4);

struct sfi_apic_table_entry {
    u64 phys_addr;
} __attribute__((packed));
static_assert(sizeof(struct sfi_apic_table_entry) == 8);

struct sfi_table_key {
    const char *sig;
    const char *oem_id;
    const char *oem_table_id;
};

typedef int (*sfi_table_handler)(struct sfi_table_header *table);

extern int sfi_disabled;

void sfi_init(void);
void sfi_init_late(void);
int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                    sfi_table_handler handler);
int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                         sfi_table_handler handler);
// The architecture's part: processors and IO-APICs.
int sfi_platform_init(void);

} // extern "C"

// Entries of a simple table: 0 for one shorter than its header.
template <typename Entry>
inline unsigned sfi_num_entries(const struct sfi_table_header *h)
{
    return h->len < sizeof(struct sfi_table_header)
               ? 0 : (h->len - sizeof(struct sfi_table_header)) / sizeof(Entry);
}
