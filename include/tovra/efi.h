#pragma once
// The EFI firmware's tables as the kernel keeps them: the facility bits,
// the global `efi` record and the configuration-table parser.
#include <tovra/types.h>

// Bits of x86_efi_facility.
#define EFI_BOOT            0   // booted from EFI
#define EFI_SYSTEM_TABLES   1
#define EFI_CONFIG_TABLES   2
#define EFI_RUNTIME_SERVICES 3
#define EFI_MEMMAP          4
#define EFI_64BIT           5
#define EFI_OLD_MEMMAP      6

#define EFI_INVALID_TABLE_ADDR (~0UL)

extern "C" {

struct efi_guid_t {
    u8 b[16];
};
static_assert(sizeof(struct efi_guid_t) == 16);

#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
    { { (a) & 0xff, ((a) >> 8) & 0xff, ((a) >> 16) & 0xff, ((a) >> 24) & 0xff, \
        (b) & 0xff, ((b) >> 8) & 0xff, (c) & 0xff, ((c) >> 8) & 0xff, \
        (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7) } }

// A configuration-table entry as 32- and 64-bit firmware store it.
struct efi_config_table_32 {
    struct efi_guid_t guid;
    u32 table;
} __attribute__((packed));
static_assert(sizeof(struct efi_config_table_32) == 20);

struct efi_config_table_64 {
    struct efi_guid_t guid;
    u64 table;
} __attribute__((packed));
static_assert(sizeof(struct efi_config_table_64) == 24);

struct efi_table_hdr {
    u64 signature;
    u32 revision;
    u32 headersize;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(struct efi_table_hdr) == 24);

// The 32-bit system table (72 bytes).
struct efi_system_table_32 {
    struct efi_table_hdr hdr;
    u32 fw_vendor;
    u32 fw_revision;
    u32 con_in_handle;
    u32 con_in;
    u32 con_out_handle;
    u32 con_out;
    u32 stderr_handle;
    u32 stderr_;
    u32 runtime;
    u32 boottime;
    u32 nr_tables;
    u32 tables;
};
static_assert(sizeof(struct efi_system_table_32) == 72);

// A known configuration table: its GUID, name and the `efi` field it fills.
struct efi_config_table_type {
    struct efi_guid_t guid;
    const char *name;
    unsigned long *ptr;
};

struct efi {
    struct efi_system_table_32 *systab;
    unsigned int runtime_version;
    unsigned long mps;
    unsigned long acpi;
    unsigned long acpi20;
    unsigned long smbios;
    unsigned long sal_systab;
    unsigned long boot_info;
    unsigned long hcdp;
    unsigned long uga;
    unsigned long uv_systab;
    unsigned long fw_vendor;
    unsigned long runtime;
    unsigned long config_table;
    // FIXME(#40): the run-time service pointers and the memory map.
};

extern struct efi efi;
extern unsigned long x86_efi_facility;

int efi_enabled(int facility);
// Fills the known tables' fields of `efi` from the firmware's
// configuration table; `arch_tables` (ended by an entry without a name)
// adds the architecture's own.
int efi_config_init(const struct efi_config_table_type *arch_tables);

} // extern "C"
