#pragma once
// Common platform error records: the record and section layouts that the
// firmware and the error-record store exchange, and the checks and printing
// of the firmware's generic error status blocks.
#include <acpi/apei.h>
#include <tovra/types.h>
#include <tovra/uuid.h>

// A 16-byte identifier in the firmware's byte order (the first three
// fields little-endian).
#define CPER_UUID_LE(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                     \
    ((uuid_le){{(u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),              \
                (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff),              \
                (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5),    \
                (d6), (d7)}})

#define CPER_SIG_RECORD "CPER"
#define CPER_SIG_SIZE 4
#define CPER_SIG_END 0xffffffff
#define CPER_RECORD_REV 0x0100
#define CPER_SEC_REV 0x0100

enum cper_severity : u32 {
    CPER_SEV_RECOVERABLE = 0,
    CPER_SEV_FATAL = 1,
    CPER_SEV_CORRECTED = 2,
    CPER_SEV_INFORMATIONAL = 3,
};

// Record header validation bits, flags and section flags.
#define CPER_VALID_PLATFORM_ID 0x0001
#define CPER_VALID_TIMESTAMP 0x0002
#define CPER_VALID_PARTITION_ID 0x0004
#define CPER_HW_ERROR_FLAGS_PREVERR 0x2
#define CPER_SEC_PRIMARY 0x0001

// Generic data entry validation bits.
#define CPER_SEC_VALID_FRU_ID 0x1
#define CPER_SEC_VALID_FRU_TEXT 0x2
// Generic data entry flags.
#define CPER_SEC_RESET 0x0004
#define CPER_SEC_ERROR_THRESHOLD_EXCEEDED 0x0008

// Section types.
#define CPER_SEC_PROC_GENERIC                                                                     \
    CPER_UUID_LE(0x9876ccad, 0x47b4, 0x4bdb, 0xb6, 0x5e, 0x16, 0xf1, 0x93, 0xc4, 0xf3, 0xdb)
#define CPER_SEC_PLATFORM_MEM                                                                     \
    CPER_UUID_LE(0xa5bc1114, 0x6f64, 0x4ede, 0xb8, 0x63, 0x3e, 0x83, 0xed, 0x7c, 0x83, 0xb1)
#define CPER_SEC_PCIE                                                                             \
    CPER_UUID_LE(0xd995e954, 0xbbc1, 0x430f, 0xad, 0x91, 0xb4, 0x4d, 0xcb, 0x3c, 0x6f, 0x35)
// Notification type: machine check.
#define CPER_NOTIFY_MCE                                                                           \
    CPER_UUID_LE(0xe8f56ffe, 0x919c, 0x4cc5, 0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb)

struct cper_record_header {
    char signature[CPER_SIG_SIZE];
    u16 revision;
    u32 signature_end;
    u16 section_count;
    u32 error_severity;
    u32 validation_bits;
    u32 record_length;
    u64 timestamp;
    uuid_le platform_id;
    uuid_le partition_id;
    uuid_le creator_id;
    uuid_le notification_type;
    u64 record_id;
    u32 flags;
    u64 persistence_information;
    u8 reserved[12];
} __attribute__((packed));
static_assert(sizeof(struct cper_record_header) == 128);
static_assert(offsetof(struct cper_record_header, record_length) == 20);
static_assert(offsetof(struct cper_record_header, creator_id) == 64);
static_assert(offsetof(struct cper_record_header, record_id) == 96);
static_assert(offsetof(struct cper_record_header, persistence_information) == 108);

struct cper_section_descriptor {
    u32 section_offset;
    u32 section_length;
    u16 revision;
    u8 validation_bits;
    u8 reserved;
    u32 flags;
    uuid_le section_type;
    uuid_le fru_id;
    u32 section_severity;
    u8 fru_text[20];
} __attribute__((packed));
static_assert(sizeof(struct cper_section_descriptor) == 72);
static_assert(offsetof(struct cper_section_descriptor, section_type) == 16);
static_assert(offsetof(struct cper_section_descriptor, section_severity) == 48);

struct cper_sec_proc_generic {
    u64 validation_bits;
    u8 proc_type;
    u8 proc_isa;
    u8 proc_error_type;
    u8 operation;
    u8 flags;
    u8 level;
    u16 reserved;
    u64 cpu_version;
    char cpu_brand[128];
    u64 proc_id;
    u64 target_addr;
    u64 requestor_id;
    u64 responder_id;
    u64 ip;
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_proc_generic) == 192);
static_assert(offsetof(struct cper_sec_proc_generic, proc_id) == 152);

// Memory section validation bits.
#define CPER_MEM_VALID_ERROR_STATUS 0x0001
#define CPER_MEM_VALID_PA 0x0002
#define CPER_MEM_VALID_PA_MASK 0x0004
#define CPER_MEM_VALID_NODE 0x0008
#define CPER_MEM_VALID_CARD 0x0010
#define CPER_MEM_VALID_MODULE 0x0020
#define CPER_MEM_VALID_BANK 0x0040
#define CPER_MEM_VALID_DEVICE 0x0080
#define CPER_MEM_VALID_ROW 0x0100
#define CPER_MEM_VALID_COLUMN 0x0200
#define CPER_MEM_VALID_BIT_POSITION 0x0400
#define CPER_MEM_VALID_REQUESTOR_ID 0x0800
#define CPER_MEM_VALID_RESPONDER_ID 0x1000
#define CPER_MEM_VALID_TARGET_ID 0x2000
#define CPER_MEM_VALID_ERROR_TYPE 0x4000
#define CPER_MEM_VALID_RANK_NUMBER 0x8000
#define CPER_MEM_VALID_CARD_HANDLE 0x10000
#define CPER_MEM_VALID_MODULE_HANDLE 0x20000

struct cper_sec_mem_err {
    u64 validation_bits;
    u64 error_status;
    u64 physical_addr;
    u64 physical_addr_mask;
    u16 node;
    u16 card;
    u16 module;
    u16 bank;
    u16 device;
    u16 row;
    u16 column;
    u16 bit_pos;
    u64 requestor_id;
    u64 responder_id;
    u64 target_id;
    u8 error_type;
    u8 reserved;
    u16 rank;
    u16 mem_array_handle;
    u16 mem_dev_handle;
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_mem_err) == 80);
static_assert(offsetof(struct cper_sec_mem_err, error_type) == 72);
static_assert(offsetof(struct cper_sec_mem_err, mem_dev_handle) == 78);

#define CPER_PCIE_VALID_PORT_TYPE 0x0001
#define CPER_PCIE_VALID_VERSION 0x0002
#define CPER_PCIE_VALID_COMMAND_STATUS 0x0004
#define CPER_PCIE_VALID_DEVICE_ID 0x0008
#define CPER_PCIE_VALID_SERIAL_NUMBER 0x0010
#define CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS 0x0020
#define CPER_PCIE_VALID_CAPABILITY 0x0040
#define CPER_PCIE_VALID_AER_INFO 0x0080

struct cper_sec_pcie {
    u64 validation_bits;
    u32 port_type;
    struct {
        u8 minor;
        u8 major;
        u8 reserved[2];
    } __attribute__((packed)) version;
    u16 command;
    u16 status;
    u32 reserved;
    struct {
        u16 vendor_id;
        u16 device_id;
        u8 class_code[3];
        u8 function;
        u8 device;
        u16 segment;
        u8 bus;
        u8 secondary_bus;
        u16 slot;
        u8 reserved;
    } __attribute__((packed)) device_id;
    struct {
        u32 lower;
        u32 upper;
    } __attribute__((packed)) serial_number;
    struct {
        u16 secondary_status;
        u16 control;
    } __attribute__((packed)) bridge;
    u8 capability[60];
    u8 aer_info[96];
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_pcie) == 208);
static_assert(offsetof(struct cper_sec_pcie, device_id) == 24);
static_assert(offsetof(struct cper_sec_pcie, serial_number) == 40);
static_assert(offsetof(struct cper_sec_pcie, aer_info) == 112);

extern "C" {
extern const char *const cper_severity_strs[4];
const char *cper_severity_str(unsigned int severity);
u64 cper_next_record_id(void);
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[],
                     unsigned int strs_size);
void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus);
int cper_estatus_check_header(const struct acpi_generic_status *estatus);
int cper_estatus_check(const struct acpi_generic_status *estatus);
}

// A status block's length in bytes: to the end of its raw data when it has
// some, else header plus data entries.
static inline u64 cper_estatus_len(const struct acpi_generic_status *estatus)
{
    if (estatus->raw_data_length)
        return (u64)estatus->raw_data_offset + estatus->raw_data_length;
    return sizeof(*estatus) + (u64)estatus->data_length;
}

static inline bool cper_uuid_eq(const u8 *a, const uuid_le &b)
{
    for (int i = 0; i < 16; i++)
        if (a[i] != b.b[i])
            return false;
    return true;
}
