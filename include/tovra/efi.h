#pragma once
// The EFI firmware's tables as the kernel keeps them: the facility bits,
// the global `efi` record, the run-time services and the memory map.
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

// Status values: the error bit is the word's top bit.
#define EFI_ERROR_BIT           (1UL << 31)
#define EFI_SUCCESS             0UL
#define EFI_INVALID_PARAMETER   (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED         (EFI_ERROR_BIT | 3)
#define EFI_BUFFER_TOO_SMALL    (EFI_ERROR_BIT | 5)
#define EFI_DEVICE_ERROR        (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED     (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES    (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND           (EFI_ERROR_BIT | 14)
#define EFI_SECURITY_VIOLATION  (EFI_ERROR_BIT | 26)

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_2_00_SYSTEM_TABLE_REVISION ((2 << 16) | 0)

#define EFI_VARIABLE_NON_VOLATILE       0x1
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2
#define EFI_VARIABLE_RUNTIME_ACCESS     0x4

#define EFI_RESET_COLD 0
#define EFI_RESET_WARM 1

// Memory descriptor types and attributes.
#define EFI_RESERVED_TYPE           0
#define EFI_LOADER_CODE             1
#define EFI_LOADER_DATA             2
#define EFI_BOOT_SERVICES_CODE      3
#define EFI_BOOT_SERVICES_DATA      4
#define EFI_RUNTIME_SERVICES_CODE   5
#define EFI_RUNTIME_SERVICES_DATA   6
#define EFI_CONVENTIONAL_MEMORY     7
#define EFI_UNUSABLE_MEMORY         8
#define EFI_ACPI_RECLAIM_MEMORY     9
#define EFI_ACPI_MEMORY_NVS         10
#define EFI_MEMORY_WB       (1ULL << 3)
#define EFI_MEMORY_RUNTIME  (1ULL << 63)
#define EFI_PAGE_SHIFT      12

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

// The 64-bit system table (120 bytes), as 64-bit firmware leaves it.
struct efi_system_table_64 {
    struct efi_table_hdr hdr;
    u64 fw_vendor;
    u32 fw_revision;
    u32 pad;
    u64 con_in_handle;
    u64 con_in;
    u64 con_out_handle;
    u64 con_out;
    u64 stderr_handle;
    u64 stderr_;
    u64 runtime;
    u64 boottime;
    u32 nr_tables;
    u32 pad2;
    u64 tables;
} __attribute__((packed));
static_assert(sizeof(struct efi_system_table_64) == 120);

typedef unsigned long efi_status_t;
typedef u16 efi_char16_t;

struct efi_time_t {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    u8 pad1;
    u32 nanosecond;
    s16 timezone;
    u8 daylight;
    u8 pad2;
};
static_assert(sizeof(struct efi_time_t) == 16);

struct efi_time_cap_t {
    u32 resolution;
    u32 accuracy;
    u8 sets_to_zero;
};

// The firmware's memory descriptor; walk a map in steps of its own
// descriptor size, which may be larger.
struct efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(struct efi_memory_desc_t) == 40);
static_assert(__builtin_offsetof(struct efi_memory_desc_t, phys_addr) == 8);
static_assert(__builtin_offsetof(struct efi_memory_desc_t, attribute) == 32);

struct efi_memory_map {
    u64 phys_map;
    void *map;
    void *map_end;
    int nr_map;
    unsigned long desc_version;
    unsigned long desc_size;
};

struct efi_capsule_header_t;

// The firmware's entry points: arguments on the stack, status in %eax.
#define efiapi __attribute__((regparm(0)))
typedef efi_status_t efiapi efi_get_time_t(struct efi_time_t *tm, struct efi_time_cap_t *tc);
typedef efi_status_t efiapi efi_set_time_t(struct efi_time_t *tm);
typedef efi_status_t efiapi efi_get_wakeup_time_t(u8 *enabled, u8 *pending, struct efi_time_t *tm);
typedef efi_status_t efiapi efi_set_wakeup_time_t(u8 enabled, struct efi_time_t *tm);
typedef efi_status_t efiapi efi_get_variable_t(efi_char16_t *name, struct efi_guid_t *vendor,
                                               u32 *attr, unsigned long *data_size, void *data);
typedef efi_status_t efiapi efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name,
                                                    struct efi_guid_t *vendor);
typedef efi_status_t efiapi efi_set_variable_t(efi_char16_t *name, struct efi_guid_t *vendor,
                                               u32 attr, unsigned long data_size, void *data);
typedef efi_status_t efiapi efi_get_next_high_mono_count_t(u32 *count);
typedef void efiapi efi_reset_system_t(int reset_type, efi_status_t status,
                                       unsigned long data_size, efi_char16_t *data);
typedef efi_status_t efiapi efi_set_virtual_address_map_t(unsigned long memory_map_size,
                                                          unsigned long descriptor_size,
                                                          u32 descriptor_version,
                                                          struct efi_memory_desc_t *virtual_map);
typedef efi_status_t efiapi efi_query_variable_info_t(u32 attr, u64 *storage_space,
                                                      u64 *remaining_space,
                                                      u64 *max_variable_size);
typedef efi_status_t efiapi efi_update_capsule_t(struct efi_capsule_header_t **capsules,
                                                 unsigned long count, unsigned long sg_list);
typedef efi_status_t efiapi efi_query_capsule_caps_t(struct efi_capsule_header_t **capsules,
                                                     unsigned long count, u64 *max_size,
                                                     int *reset_type);

// The run-time services table of 32-bit firmware (80 bytes).
struct efi_runtime_services_32_t {
    struct efi_table_hdr hdr;
    u32 get_time;
    u32 set_time;
    u32 get_wakeup_time;
    u32 set_wakeup_time;
    u32 set_virtual_address_map;
    u32 convert_pointer;
    u32 get_variable;
    u32 get_next_variable;
    u32 set_variable;
    u32 get_next_high_mono_count;
    u32 reset_system;
    u32 update_capsule;
    u32 query_capsule_caps;
    u32 query_variable_info;
};
static_assert(sizeof(struct efi_runtime_services_32_t) == 80);
static_assert(__builtin_offsetof(struct efi_runtime_services_32_t, get_variable) == 48);
static_assert(__builtin_offsetof(struct efi_runtime_services_32_t, query_variable_info) == 76);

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
    efi_get_time_t *get_time;
    efi_set_time_t *set_time;
    efi_get_wakeup_time_t *get_wakeup_time;
    efi_set_wakeup_time_t *set_wakeup_time;
    efi_get_variable_t *get_variable;
    efi_get_next_variable_t *get_next_variable;
    efi_set_variable_t *set_variable;
    efi_query_variable_info_t *query_variable_info;
    efi_update_capsule_t *update_capsule;
    efi_query_capsule_caps_t *query_capsule_caps;
    efi_get_next_high_mono_count_t *get_next_high_mono_count;
    efi_reset_system_t *reset_system;
    efi_set_virtual_address_map_t *set_virtual_address_map;
    struct efi_memory_map *memmap;
};

extern struct efi efi;
extern struct efi efi_phys;
extern struct efi_system_table_32 efi_systab;
extern struct efi_memory_map memmap;
extern unsigned long x86_efi_facility;
extern int add_efi_memmap;
extern efi_char16_t efi_dummy_name[6];

// Sets the boot and 64-bit facility bits from the loader's signature
// ("EL32", "EL64"); true on an EFI boot.
bool efi_check_loader_signature(void);
void parse_efi_setup(u64 phys_addr, u32 data_len);

// Start-up, in this order (see arch/x86/platform/efi/efi.cpp).
int efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_reserve_boot_services(void);
void efi_apply_memmap_quirks(void);
void efi_enter_virtual_mode(void);
void efi_late_init(void);
void efi_free_boot_services(void);
void efi_unmap_memmap(void);

// 0 when a non-volatile write of `size` bytes may go ahead, else an EFI status.
efi_status_t efi_query_variable_store(u32 attributes, unsigned long size);
u32 efi_mem_type(unsigned long phys_addr);
u64 efi_mem_attributes(unsigned long phys_addr);
void efi_memory_uc(u64 addr, unsigned long size);
struct timespec;
// Wall-clock read and write over the firmware's time services.
void efi_get_time(struct timespec *now);
int efi_set_rtc_mmss(const struct timespec *now);
// The physical address `phys_addr` as the firmware's run-time mapping sees it, or 0.
void *efi_lookup_mapped_addr(u64 phys_addr);
void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size);
// Points the wrappers at a run-time services table in kernel memory: the
// path efi_enter_virtual_mode takes once the firmware has been remapped.
void efi_install_runtime_wrappers(struct efi_system_table_32 *systab);

int efi_enabled(int facility);
// Fills the known tables' fields of `efi` from the firmware's
// configuration table; `arch_tables` (ended by an entry without a name)
// adds the architecture's own.
int efi_config_init(const struct efi_config_table_type *arch_tables);

// Physical-mode calls, start-up only, one at a time, interrupts off.
void efi_call_phys_prelog(void);
efi_status_t efi_call_phys(void *fn, ...);
void efi_call_phys_epilog(void);

} // extern "C"

extern "C" {

// Also the record format of the legacy variable interface.
struct efi_variable {
    efi_char16_t VariableName[1024 / sizeof(efi_char16_t)];
    struct efi_guid_t VendorGuid;
    unsigned long DataSize;
    u8 Data[1024];
    efi_status_t Status;
    u32 Attributes;
};
static_assert(sizeof(struct efi_variable) == 2076);
static_assert(__builtin_offsetof(struct efi_variable, DataSize) == 1040);
static_assert(__builtin_offsetof(struct efi_variable, Attributes) == 2072);

struct efi_generic_dev_path {
    u8 type;
    u8 sub_type;
    u16 length;
} __attribute__((packed));
static_assert(sizeof(struct efi_generic_dev_path) == 4);

// True if the contents suit the variable's name (boot entries, device
// paths, language strings); names the table does not know are accepted.
bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len);

} // extern "C"
