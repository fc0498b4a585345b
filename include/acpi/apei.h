#pragma once
// Platform error interfaces of the firmware: action tables run by a small
// instruction interpreter over generic-address registers, the hardware
// error-source table (HEST), the error-record store (ERST) and the generic
// hardware error sources. Every layout here is the firmware's.
#include <acpi/acpi.h>
#include <tovra/list.h>
#include <tovra/kernel.h>
#include <tovra/types.h>

#define ACPI_SIG_HEST "HEST"
#define ACPI_SIG_ERST "ERST"

extern "C" {

// One entry of an action table.
struct acpi_whea_header {
    u8 action;
    u8 instruction;
    u8 flags;
    u8 reserved;
    struct acpi_generic_address register_region;
    u64 value;
    u64 mask;
} __attribute__((packed));
static_assert(sizeof(struct acpi_whea_header) == 32);
static_assert(offsetof(struct acpi_whea_header, register_region) == 4);
static_assert(offsetof(struct acpi_whea_header, value) == 16);
static_assert(offsetof(struct acpi_whea_header, mask) == 24);
static_assert(sizeof(struct acpi_generic_address) == 12);

// flags: a write keeps the register's bits outside the mask.
#define APEI_EXEC_PRESERVE_REGISTER 0x1

// ---- Hardware error-source table ----

struct acpi_table_hest {
    struct acpi_table_header header;
    u32 error_source_count;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_hest) == 40);

struct acpi_hest_header {
    u16 type;
    u16 source_id;
} __attribute__((packed));

enum acpi_hest_types : u16 {
    ACPI_HEST_TYPE_IA32_CHECK = 0,
    ACPI_HEST_TYPE_IA32_CORRECTED_CHECK = 1,
    ACPI_HEST_TYPE_IA32_NMI = 2,
    ACPI_HEST_TYPE_NOT_USED3 = 3,
    ACPI_HEST_TYPE_NOT_USED4 = 4,
    ACPI_HEST_TYPE_NOT_USED5 = 5,
    ACPI_HEST_TYPE_AER_ROOT_PORT = 6,
    ACPI_HEST_TYPE_AER_ENDPOINT = 7,
    ACPI_HEST_TYPE_AER_BRIDGE = 8,
    ACPI_HEST_TYPE_GENERIC_ERROR = 9,
    ACPI_HEST_TYPE_RESERVED = 10,
};

// How a source tells the system about an error.
struct acpi_hest_notify {
    u8 type;
    u8 length;
    u16 config_write_enable;
    u32 poll_interval;      // milliseconds
    u32 vector;
    u32 polling_threshold_value;
    u32 polling_threshold_window;
    u32 error_threshold_value;
    u32 error_threshold_window;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_notify) == 28);

enum acpi_hest_notify_types : u8 {
    ACPI_HEST_NOTIFY_POLLED = 0,
    ACPI_HEST_NOTIFY_EXTERNAL = 1,
    ACPI_HEST_NOTIFY_LOCAL = 2,
    ACPI_HEST_NOTIFY_SCI = 3,
    ACPI_HEST_NOTIFY_NMI = 4,
};

// One machine-check bank of a source (28 bytes each after the source).
struct acpi_hest_ia_error_bank {
    u8 bank_number;
    u8 clear_status_on_init;
    u8 status_format;
    u8 reserved;
    u32 control_register;
    u64 control_data;
    u32 status_register;
    u32 address_register;
    u32 misc_register;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_error_bank) == 28);

struct acpi_hest_ia_machine_check {
    struct acpi_hest_header header;
    u16 reserved1;
    u8 flags;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    u64 global_capability_data;
    u64 global_control_data;
    u8 num_hardware_banks;
    u8 reserved3[7];
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_machine_check) == 40);
static_assert(offsetof(struct acpi_hest_ia_machine_check, num_hardware_banks) == 32);

struct acpi_hest_ia_corrected {
    struct acpi_hest_header header;
    u16 reserved1;
    u8 flags;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    struct acpi_hest_notify notify;
    u8 num_hardware_banks;
    u8 reserved2[3];
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_corrected) == 48);
static_assert(offsetof(struct acpi_hest_ia_corrected, num_hardware_banks) == 44);

// flags of the machine-check and AER sources: the firmware handles the
// errors first; an AER source's record applies to every port or device of
// its type.
#define ACPI_HEST_FIRMWARE_FIRST 0x1
#define ACPI_HEST_GLOBAL 0x2

// The part the PCI Express AER sources (root port, endpoint, bridge) share,
// after the header.
struct acpi_hest_aer_common {
    u16 reserved1;
    u8 flags;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    u32 bus;                    // bits 7:0 bus, 23:8 segment
    u16 device;
    u16 function;
    u16 device_control;
    u16 reserved2;
    u32 uncorrectable_mask;
    u32 uncorrectable_severity;
    u32 correctable_mask;
    u32 advanced_capabilities;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_header) + sizeof(struct acpi_hest_aer_common) == 44);
static_assert(offsetof(struct acpi_hest_aer_common, bus) == 12);
#define ACPI_HEST_BUS(bus)     ((bus) & 0xff)
#define ACPI_HEST_SEGMENT(bus) (((bus) >> 8) & 0xffff)

struct acpi_hest_generic {
    struct acpi_hest_header header;
    u16 related_source_id;
    u8 reserved;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    u32 max_raw_data_length;
    struct acpi_generic_address error_status_address;
    struct acpi_hest_notify notify;
    u32 error_block_length;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_generic) == 64);
static_assert(offsetof(struct acpi_hest_generic, error_status_address) == 20);
static_assert(offsetof(struct acpi_hest_generic, notify) == 32);
static_assert(offsetof(struct acpi_hest_generic, error_block_length) == 60);

// ---- Generic error status block, written by the firmware ----

struct acpi_generic_status {
    u32 block_status;       // 0: empty
    u32 raw_data_offset;
    u32 raw_data_length;
    u32 data_length;        // bytes of generic data entries after this header
    u32 error_severity;
} __attribute__((packed));
static_assert(sizeof(struct acpi_generic_status) == 20);

struct acpi_generic_data {
    u8 section_type[16];
    u32 error_severity;
    u16 revision;
    u8 validation_bits;
    u8 flags;
    u32 error_data_length;
    u8 fru_id[16];
    u8 fru_text[20];
} __attribute__((packed));
static_assert(sizeof(struct acpi_generic_data) == 64);
static_assert(offsetof(struct acpi_generic_data, error_data_length) == 24);

// ---- Error-record serialisation table ----

struct acpi_table_erst {
    struct acpi_table_header header;
    u32 header_length;
    u32 reserved;
    u32 entries;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_erst) == 48);

enum acpi_erst_actions : u8 {
    ACPI_ERST_BEGIN_WRITE = 0,
    ACPI_ERST_BEGIN_READ = 1,
    ACPI_ERST_BEGIN_CLEAR = 2,
    ACPI_ERST_END = 3,
    ACPI_ERST_SET_RECORD_OFFSET = 4,
    ACPI_ERST_EXECUTE_OPERATION = 5,
    ACPI_ERST_CHECK_BUSY_STATUS = 6,
    ACPI_ERST_GET_COMMAND_STATUS = 7,
    ACPI_ERST_GET_RECORD_ID = 8,
    ACPI_ERST_SET_RECORD_ID = 9,
    ACPI_ERST_GET_RECORD_COUNT = 10,
    ACPI_ERST_BEGIN_DUMMY_WRIITE = 11,
    ACPI_ERST_NOT_USED = 12,
    ACPI_ERST_GET_ERROR_RANGE = 13,
    ACPI_ERST_GET_ERROR_LENGTH = 14,
    ACPI_ERST_GET_ERROR_ATTRIBUTES = 15,
};

enum acpi_erst_instructions : u8 {
    ACPI_ERST_READ_REGISTER = 0,
    ACPI_ERST_READ_REGISTER_VALUE = 1,
    ACPI_ERST_WRITE_REGISTER = 2,
    ACPI_ERST_WRITE_REGISTER_VALUE = 3,
    ACPI_ERST_NOOP = 4,
    ACPI_ERST_LOAD_VAR1 = 5,
    ACPI_ERST_LOAD_VAR2 = 6,
    ACPI_ERST_STORE_VAR1 = 7,
    ACPI_ERST_ADD = 8,
    ACPI_ERST_SUBTRACT = 9,
    ACPI_ERST_ADD_VALUE = 10,
    ACPI_ERST_SUBTRACT_VALUE = 11,
    ACPI_ERST_STALL = 12,
    ACPI_ERST_STALL_WHILE_TRUE = 13,
    ACPI_ERST_SKIP_NEXT_IF_TRUE = 14,
    ACPI_ERST_GOTO = 15,
    ACPI_ERST_SET_SRC_ADDRESS_BASE = 16,
    ACPI_ERST_SET_DST_ADDRESS_BASE = 17,
    ACPI_ERST_MOVE_DATA = 18,
    ACPI_ERST_INSTRUCTION_RESERVED = 19,
};

// ---- The action-table interpreter ----

struct apei_exec_context;
typedef int (*apei_exec_ins_func_t)(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

// flags: the instruction accesses its register (reserved and pre-mapped).
#define APEI_EXEC_INS_ACCESS_REGISTER 0x0001
// A run that set ctx->ip itself.
#define APEI_EXEC_SET_IP 1

struct apei_exec_ins_type {
    u32 flags;
    apei_exec_ins_func_t run;
};

struct apei_exec_context {
    u32 ip;
    u64 value;
    u64 var1;
    u64 var2;
    u64 src_base;
    u64 dst_base;
    struct apei_exec_ins_type *ins_table;
    u32 instructions;
    struct acpi_whea_header *action_table;
    u32 entries;
};

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table,
                        u32 instructions, struct acpi_whea_header *action_table, u32 entries);
int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional);
int apei_exec_pre_map_gars(struct apei_exec_context *ctx);
int apei_exec_post_unmap_gars(struct apei_exec_context *ctx);
int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_noop(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

// The most runs of one action's entries: a backward jump that never ends is
// a firmware fault, not a wait.
#define APEI_EXEC_MAX_STEPS 65536

// One register access by generic address: 0, -EINVAL (a bad address
// structure, reported) or -EIO.
int apei_read(u64 *val, struct acpi_generic_address *reg);
int apei_write(u64 val, struct acpi_generic_address *reg);
int apei_map_generic_address(struct acpi_generic_address *reg);
void apei_unmap_generic_address(struct acpi_generic_address *reg);

// ---- Register ranges reserved by APEI users ----

// Half-open [start, end).
struct apei_res {
    struct list_head list;
    unsigned long start;
    unsigned long end;
};

struct apei_resources {
    struct list_head iomem;
    struct list_head ioport;
};

static inline void apei_resources_init(struct apei_resources *resources)
{
    INIT_LIST_HEAD(&resources->iomem);
    INIT_LIST_HEAD(&resources->ioport);
}

extern struct apei_resources apei_resources_all;
int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size,
                       bool iomem);
int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2);
void apei_resources_fini(struct apei_resources *resources);
int apei_resources_request(struct apei_resources *resources, const char *desc);
void apei_resources_release(struct apei_resources *resources);
int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources);

int apei_osc_setup(void);
struct dentry *apei_get_debugfs_dir(void);

// ---- HEST ----

extern struct acpi_table_hest *hest_tab;
extern bool hest_disable;
typedef int (*apei_hest_func_t)(struct acpi_hest_header *hest_hdr, void *data);
int apei_hest_parse(apei_hest_func_t func, void *data);
void acpi_hest_init(void);

// ---- ERST ----

extern bool erst_disable;
// The record ID that names no record.
#define APEI_ERST_INVALID_RECORD_ID 0xffffffffffffffffULL
struct cper_record_header;
int erst_write(const struct cper_record_header *record);
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen);
int erst_clear(u64 record_id);
ssize_t erst_get_record_count(void);
int erst_get_record_id_begin(int *pos);
int erst_get_record_id_next(int *pos, u64 *record_id);
void erst_get_record_id_end(void);

// ---- Generic hardware error sources and the hardware error device ----

extern bool ghes_disable;
struct notifier_block;
int register_acpi_hed_notifier(struct notifier_block *nb);
void unregister_acpi_hed_notifier(struct notifier_block *nb);
struct acpi_device;
// The hardware error device's notification: runs the chain.
void acpi_hed_notify(struct acpi_device *device, u32 event);

}  // extern "C"
