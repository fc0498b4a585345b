#pragma once
// Layouts of the firmware's ACPI tables as they lie in memory (packed,
// little-endian), and the table manager's own records.
#include <tovra/types.h>

#define ACPI_NAME_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8
#define ACPI_RSDP_NAME "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_MADT "APIC"

// The first 20 bytes are the version-1 root pointer; its checksum covers
// them; version 2 adds an extended checksum over `length` bytes.
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36
// The BIOS areas searched for the root pointer.
#define ACPI_EBDA_PTR_LOCATION 0x40E
#define ACPI_EBDA_WINDOW_SIZE 1024
#define ACPI_HI_RSDP_WINDOW_BASE 0xE0000
#define ACPI_HI_RSDP_WINDOW_SIZE 0x20000
#define ACPI_RSDP_SCAN_STEP 16

extern "C" {

typedef u32 acpi_physical_address;
typedef u32 acpi_size;
typedef u32 acpi_status;

#define AE_OK 0x0000
#define AE_ERROR 0x0001
#define AE_NO_ACPI_TABLES 0x0002
#define AE_NO_MEMORY 0x0004
#define AE_NOT_FOUND 0x0005
#define AE_SUPPORT 0x000F
#define AE_BAD_PARAMETER 0x1001
#define AE_BAD_SIGNATURE 0x2001
#define AE_BAD_HEADER 0x2002
#define AE_BAD_CHECKSUM 0x2003
#define AE_INVALID_TABLE_LENGTH 0x2006
#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

struct acpi_table_rsdp {
    char signature[8];
    u8 checksum;
    char oem_id[ACPI_OEM_ID_SIZE];
    u8 revision;
    u32 rsdt_physical_address;
    u32 length;
    u64 xsdt_physical_address;
    u8 extended_checksum;
    u8 reserved[3];
} __attribute__((packed));

struct acpi_table_header {
    char signature[ACPI_NAME_SIZE];
    u32 length;
    u8 revision;
    u8 checksum;
    char oem_id[ACPI_OEM_ID_SIZE];
    char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
    u32 oem_revision;
    char asl_compiler_id[ACPI_NAME_SIZE];
    u32 asl_compiler_revision;
} __attribute__((packed));

// The FACS has no common header and no checksum.
struct acpi_table_facs {
    char signature[4];
    u32 length;
    u32 hardware_signature;
    u32 firmware_waking_vector;
    u32 global_lock;
    u32 flags;
    u64 xfirmware_waking_vector;
    u8 version;
    u8 reserved[3];
    u32 ospm_flags;
    u8 reserved1[24];
} __attribute__((packed));

// The FADT members the table manager follows; the rest waits for its users.
#define ACPI_FADT_FACS_OFFSET 36
#define ACPI_FADT_DSDT_OFFSET 40
#define ACPI_FADT_XFACS_OFFSET 132
#define ACPI_FADT_XDSDT_OFFSET 140

struct acpi_table_madt {
    struct acpi_table_header header;
    u32 address;
    u32 flags;
} __attribute__((packed));

struct acpi_subtable_header {
    u8 type;
    u8 length;
} __attribute__((packed));

enum acpi_madt_type {
    ACPI_MADT_TYPE_LOCAL_APIC = 0,
    ACPI_MADT_TYPE_IO_APIC = 1,
    ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
    ACPI_MADT_TYPE_NMI_SOURCE = 3,
    ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
    ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
    ACPI_MADT_TYPE_IO_SAPIC = 6,
    ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
    ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
    ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
    ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
    ACPI_MADT_TYPE_RESERVED = 11,
};

#define ACPI_MADT_ENABLED 1
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_TRIGGER_MASK (3 << 2)

struct acpi_madt_local_apic {
    struct acpi_subtable_header header;
    u8 processor_id;
    u8 id;
    u32 lapic_flags;
} __attribute__((packed));

struct acpi_madt_io_apic {
    struct acpi_subtable_header header;
    u8 id;
    u8 reserved;
    u32 address;
    u32 global_irq_base;
} __attribute__((packed));

struct acpi_madt_interrupt_override {
    struct acpi_subtable_header header;
    u8 bus;
    u8 source_irq;
    u32 global_irq;
    u16 inti_flags;
} __attribute__((packed));

struct acpi_madt_nmi_source {
    struct acpi_subtable_header header;
    u16 inti_flags;
    u32 global_irq;
} __attribute__((packed));

struct acpi_madt_local_apic_nmi {
    struct acpi_subtable_header header;
    u8 processor_id;
    u16 inti_flags;
    u8 lint;
} __attribute__((packed));

struct acpi_madt_local_apic_override {
    struct acpi_subtable_header header;
    u16 reserved;
    u64 address;
} __attribute__((packed));

struct acpi_madt_io_sapic {
    struct acpi_subtable_header header;
    u8 id;
    u8 reserved;
    u32 global_irq_base;
    u64 address;
} __attribute__((packed));

// Followed by a NUL-terminated unique-ID string: 17 bytes at least.
struct acpi_madt_local_sapic {
    struct acpi_subtable_header header;
    u8 processor_id;
    u8 id;
    u8 eid;
    u8 reserved[3];
    u32 lapic_flags;
    u32 uid;
    char uid_string[1];
} __attribute__((packed));

struct acpi_madt_interrupt_source {
    struct acpi_subtable_header header;
    u16 inti_flags;
    u8 type;
    u8 id;
    u8 eid;
    u8 io_sapic_vector;
    u32 global_irq;
    u32 flags;
} __attribute__((packed));

struct acpi_madt_local_x2apic {
    struct acpi_subtable_header header;
    u16 reserved;
    u32 local_apic_id;
    u32 lapic_flags;
    u32 uid;
} __attribute__((packed));

struct acpi_madt_local_x2apic_nmi {
    struct acpi_subtable_header header;
    u16 inti_flags;
    u32 uid;
    u8 lint;
    u8 reserved[3];
} __attribute__((packed));

// One installed table: where it lies and how long it is. Tables are mapped
// again for each user, never kept mapped.
struct acpi_table_desc {
    acpi_physical_address address;
    u32 length;
    char signature[ACPI_NAME_SIZE];
    u8 flags;
};

#define ACPI_TABLE_NO_CHECKSUM 1

struct acpi_root_table_list {
    struct acpi_table_desc *tables;
    u32 current_table_count;
    u32 max_table_count;
};

}  // extern "C"

static_assert(sizeof(struct acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(struct acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(__builtin_offsetof(struct acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(sizeof(struct acpi_table_header) == 36);
static_assert(__builtin_offsetof(struct acpi_table_header, oem_revision) == 24);
static_assert(sizeof(struct acpi_table_facs) == 64);
static_assert(sizeof(struct acpi_table_madt) == 44);
static_assert(sizeof(struct acpi_subtable_header) == 2);
static_assert(sizeof(struct acpi_madt_local_apic) == 8);
static_assert(sizeof(struct acpi_madt_io_apic) == 12);
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);
static_assert(sizeof(struct acpi_madt_io_sapic) == 16);
static_assert(sizeof(struct acpi_madt_local_sapic) == 17);
static_assert(sizeof(struct acpi_madt_interrupt_source) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic_nmi) == 12);
