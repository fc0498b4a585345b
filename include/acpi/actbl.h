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
#define ACPI_SIG_SSDT "SSDT"
#define ACPI_SIG_PSDT "PSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_MCFG "MCFG"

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
// A namespace object of the interpreter; opaque here.
typedef void *acpi_handle;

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
// boot_flags: the machine has no CMOS clock; no MSI; no PCI Express ASPM.
#define ACPI_FADT_NO_CMOS_RTC (1u << 13)
#define ACPI_FADT_NO_MSI (1u << 3)
#define ACPI_FADT_NO_ASPM (1u << 4)
// flags: the clock can wake the machine from S4.
#define ACPI_FADT_S4_RTC_WAKE (1u << 7)

// A register of the firmware: its address space, location and width.
struct acpi_generic_address {
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;
    u8 access_width;
    u64 address;
} __attribute__((packed));

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The fixed description table up to its 64-bit register blocks. Older
// revisions are shorter: readers copy `header.length` bytes at most.
struct acpi_table_fadt {
    struct acpi_table_header header;
    u32 facs;
    u32 dsdt;
    u8 model;
    u8 preferred_profile;
    u16 sci_interrupt;
    u32 smi_command;
    u8 acpi_enable;
    u8 acpi_disable;
    u8 s4_bios_request;
    u8 pstate_control;
    u32 pm1a_event_block;
    u32 pm1b_event_block;
    u32 pm1a_control_block;
    u32 pm1b_control_block;
    u32 pm2_control_block;
    u32 pm_timer_block;
    u32 gpe0_block;
    u32 gpe1_block;
    u8 pm1_event_length;
    u8 pm1_control_length;
    u8 pm2_control_length;
    u8 pm_timer_length;
    u8 gpe0_block_length;
    u8 gpe1_block_length;
    u8 gpe1_base;
    u8 cst_control;
    u16 c2_latency;
    u16 c3_latency;
    u16 flush_size;
    u16 flush_stride;
    u8 duty_offset;
    u8 duty_width;
    u8 day_alarm;
    u8 month_alarm;
    u8 century;
    u16 boot_flags;
    u8 reserved;
    u32 flags;
    struct acpi_generic_address reset_register;
    u8 reset_value;
    u8 reserved4[3];
    u64 Xfacs;
    u64 Xdsdt;
    struct acpi_generic_address xpm1a_event_block;
    struct acpi_generic_address xpm1b_event_block;
    struct acpi_generic_address xpm1a_control_block;
    struct acpi_generic_address xpm1b_control_block;
    struct acpi_generic_address xpm2_control_block;
    struct acpi_generic_address xpm_timer_block;
    struct acpi_generic_address xgpe0_block;
    struct acpi_generic_address xgpe1_block;
} __attribute__((packed));

struct acpi_table_hpet {
    struct acpi_table_header header;
    u32 id;
    struct acpi_generic_address address;
    u8 sequence;
    u16 minimum_tick;
    u8 flags;
} __attribute__((packed));

// Memory-mapped PCI configuration: the header, then 16-byte allocations.
struct acpi_table_mcfg {
    struct acpi_table_header header;
    u8 reserved[8];
} __attribute__((packed));

struct acpi_mcfg_allocation {
    u64 address;
    u16 pci_segment;
    u8 start_bus_number;
    u8 end_bus_number;
    u32 reserved;
} __attribute__((packed));

// The simple boot flag table: where in CMOS the flag byte lives.
struct acpi_table_boot {
    struct acpi_table_header header;
    u8 cmos_index;
    u8 reserved[3];
} __attribute__((packed));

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

// One installed table: where it lies, how long it is and, once mappings are
// permanent, where the list keeps it mapped (one reference of the mapping
// cache held by the list) or its copy in kernel memory.
struct acpi_table_desc {
    acpi_physical_address address;
    struct acpi_table_header *pointer;
    u32 length;
    char signature[ACPI_NAME_SIZE];
    u8 flags;
};

#define ACPI_TABLE_NO_CHECKSUM 1
// The bytes are the list's own copy (pointer), not firmware memory.
#define ACPI_TABLE_ORIGIN_ALLOCATED 2

// Tables appended at run time may grow the list by this many at a time.
#define ACPI_ROOT_TABLE_SIZE_INCREMENT 4
// The array is the table manager's own allocation.
#define ACPI_ROOT_ORIGIN_ALLOCATED 1
#define ACPI_ROOT_ALLOW_RESIZE 2

struct acpi_root_table_list {
    struct acpi_table_desc *tables;
    u32 current_table_count;
    u32 max_table_count;
    u8 flags;
};

// Events of the run-time table handler.
#define ACPI_TABLE_EVENT_LOAD 0x0
#define ACPI_TABLE_EVENT_UNLOAD 0x1
typedef acpi_status (*acpi_table_handler)(u32 event, void *table, void *context);

}  // extern "C"

static_assert(sizeof(struct acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(struct acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(__builtin_offsetof(struct acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(sizeof(struct acpi_table_header) == 36);
static_assert(__builtin_offsetof(struct acpi_table_header, oem_revision) == 24);
static_assert(sizeof(struct acpi_table_facs) == 64);
static_assert(sizeof(struct acpi_generic_address) == 12);
static_assert(sizeof(struct acpi_table_fadt) == 244);
static_assert(__builtin_offsetof(struct acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, Xfacs) == ACPI_FADT_XFACS_OFFSET);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);
static_assert(sizeof(struct acpi_table_hpet) == 56);
static_assert(__builtin_offsetof(struct acpi_table_hpet, address.address) == 44);
static_assert(__builtin_offsetof(struct acpi_table_hpet, sequence) == 52);
static_assert(sizeof(struct acpi_table_boot) == 40);
static_assert(sizeof(struct acpi_table_mcfg) == 44);
static_assert(sizeof(struct acpi_mcfg_allocation) == 16);
static_assert(__builtin_offsetof(struct acpi_mcfg_allocation, pci_segment) == 8);
static_assert(__builtin_offsetof(struct acpi_mcfg_allocation, end_bus_number) == 11);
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
