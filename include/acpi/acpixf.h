#pragma once
// The interpreter kit's namespace, evaluation and object interface: the
// objects methods return, the walk and evaluation calls, notify handlers,
// the sleep-type look-up, and the operating-system services the
// interpreter calls for region accesses, time and deferred work.
#include <acpi/actbl.h>
#include <tovra/kernel.h>

extern "C" {

typedef u64 acpi_integer;
typedef u32 acpi_object_type;
typedef u32 acpi_name;
typedef void *acpi_mutex;
typedef void *acpi_semaphore;
// A wait with no timeout (the kit's timeouts are milliseconds in 16 bits).
#define ACPI_WAIT_FOREVER 0xFFFF
typedef void *acpi_spinlock;
typedef void *acpi_cache_t;
typedef unsigned long acpi_cpu_flags;
typedef u32 acpi_owner_id;

#define AE_NO_NAMESPACE 0x0003
#define AE_NOT_EXIST 0x0006
#define AE_ALREADY_EXISTS 0x0007
#define AE_TYPE 0x0008
#define AE_NULL_OBJECT 0x0009
#define AE_NULL_ENTRY 0x000A
#define AE_BUFFER_OVERFLOW 0x000B
#define AE_STACK_OVERFLOW 0x000C
#define AE_NOT_IMPLEMENTED 0x000E
#define AE_LIMIT 0x0010
#define AE_TIME 0x0011
#define AE_NOT_ACQUIRED 0x0014
#define AE_ALREADY_ACQUIRED 0x0015
#define AE_SAME_HANDLER 0x0019
#define AE_NO_HANDLER 0x001A
#define AE_BAD_PATHNAME 0x1003
#define AE_BAD_DATA 0x1004
#define AE_MISSING_ARGUMENTS 0x1008
#define AE_BAD_ADDRESS 0x1009
#define AE_AML_BAD_OPCODE 0x3001
#define AE_AML_NO_OPERAND 0x3002
#define AE_AML_OPERAND_TYPE 0x3003
#define AE_AML_OPERAND_VALUE 0x3004
#define AE_AML_UNINITIALIZED_LOCAL 0x3005
#define AE_AML_UNINITIALIZED_ARG 0x3006
#define AE_AML_UNINITIALIZED_ELEMENT 0x3007
#define AE_AML_NUMERIC_OVERFLOW 0x3008
#define AE_AML_REGION_LIMIT 0x3009
#define AE_AML_BUFFER_LIMIT 0x300A
#define AE_AML_PACKAGE_LIMIT 0x300B
#define AE_AML_DIVIDE_BY_ZERO 0x300C
#define AE_AML_BAD_NAME 0x300D
#define AE_AML_NAME_NOT_FOUND 0x300E
#define AE_AML_INTERNAL 0x300F
#define AE_AML_INVALID_SPACE_ID 0x3010
#define AE_AML_STRING_LIMIT 0x3011
#define AE_AML_NO_RETURN_VALUE 0x3012
#define AE_AML_METHOD_LIMIT 0x3013
#define AE_AML_NOT_OWNER 0x3014
#define AE_AML_MUTEX_ORDER 0x3015
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3016
#define AE_AML_INVALID_INDEX 0x3018
#define AE_AML_NO_WHILE 0x301A
#define AE_AML_CIRCULAR_REFERENCE 0x301E
#define AE_AML_ILLEGAL_ADDRESS 0x3020
#define AE_AML_INFINITE_LOOP 0x3021
#define AE_CTRL_RETURN_VALUE 0x4001
#define AE_CTRL_DEPTH 0x4006
#define AE_CTRL_TERMINATE 0x4003
#define AE_CTRL_SKIP 0x400B

#define ACPI_TYPE_ANY 0x00
#define ACPI_TYPE_INTEGER 0x01
#define ACPI_TYPE_STRING 0x02
#define ACPI_TYPE_BUFFER 0x03
#define ACPI_TYPE_PACKAGE 0x04
#define ACPI_TYPE_FIELD_UNIT 0x05
#define ACPI_TYPE_DEVICE 0x06
#define ACPI_TYPE_EVENT 0x07
#define ACPI_TYPE_METHOD 0x08
#define ACPI_TYPE_MUTEX 0x09
#define ACPI_TYPE_REGION 0x0A
#define ACPI_TYPE_POWER 0x0B
#define ACPI_TYPE_PROCESSOR 0x0C
#define ACPI_TYPE_THERMAL 0x0D
#define ACPI_TYPE_BUFFER_FIELD 0x0E
#define ACPI_TYPE_DDB_HANDLE 0x0F
#define ACPI_TYPE_DEBUG_OBJECT 0x10
#define ACPI_TYPE_LOCAL_REFERENCE 0x14
#define ACPI_TYPE_NOT_FOUND 0xFF

#define ACPI_ROOT_OBJECT ((acpi_handle)(unsigned long)-1)
#define ACPI_UINT32_MAX 0xFFFFFFFFu
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)
#define ACPI_ALLOCATE_LOCAL_BUFFER ((acpi_size)-2)
#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1

// Notify handler kinds and values.
#define ACPI_SYSTEM_NOTIFY 0x1
#define ACPI_DEVICE_NOTIFY 0x2
#define ACPI_ALL_NOTIFY (ACPI_SYSTEM_NOTIFY | ACPI_DEVICE_NOTIFY)
#define ACPI_MAX_SYS_NOTIFY 0x7F
#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_DEVICE_WAKE 0x02
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
#define ACPI_NOTIFY_FREQUENCY_MISMATCH 0x05
#define ACPI_NOTIFY_BUS_MODE_MISMATCH 0x06
#define ACPI_NOTIFY_POWER_FAULT 0x07

// Deferred-call kinds of acpi_os_execute.
typedef enum { OSL_GLOBAL_LOCK_HANDLER, OSL_NOTIFY_HANDLER, OSL_GPE_HANDLER,
               OSL_DEBUGGER_THREAD, OSL_EC_POLL_HANDLER, OSL_EC_BURST_HANDLER } acpi_execute_type;

#define ACPI_STA_DEVICE_PRESENT 0x01
#define ACPI_STA_DEVICE_ENABLED 0x02
#define ACPI_STA_DEVICE_UI 0x04
#define ACPI_STA_DEVICE_FUNCTIONING 0x08
#define ACPI_STA_ALL 0x0F
#define ACPI_STA_DEFAULT 0x0F

#define ACPI_S_STATE_COUNT 6
#define ACPI_STATE_S0 0
#define ACPI_STATE_S5 5

// A value handed out by evaluation: one allocation holds the object, its
// package elements and their string and buffer bytes.
union acpi_object {
    acpi_object_type type;
    struct {
        acpi_object_type type;
        u64 value;
    } __attribute__((packed, aligned(4))) integer;
    struct {
        acpi_object_type type;
        u32 length;  // bytes, without the terminating NUL
        char *pointer;
    } string;
    struct {
        acpi_object_type type;
        u32 length;
        u8 *pointer;
    } buffer;
    struct {
        acpi_object_type type;
        u32 count;
        union acpi_object *elements;
    } package;
    struct {
        acpi_object_type type;
        acpi_object_type actual_type;
        acpi_handle handle;
    } reference;
    struct {
        acpi_object_type type;
        u32 proc_id;
        u32 pblk_address;
        u32 pblk_length;
    } processor;
    struct {
        acpi_object_type type;
        u32 system_level;
        u32 resource_order;
    } power_resource;
};
static_assert(sizeof(union acpi_object) == 16, "object layout");

struct acpi_object_list {
    u32 count;
    union acpi_object *pointer;
};

// length ACPI_ALLOCATE_BUFFER: the callee allocates; free with ACPI_FREE.
struct acpi_buffer {
    acpi_size length;
    void *pointer;
};

struct acpi_pnp_device_id {
    u32 length;  // with the NUL
    char *string;
};

struct acpi_pnp_device_id_list {
    u32 count;
    u32 list_size;
    struct acpi_pnp_device_id ids[];
};

#define ACPI_VALID_ADR 0x0002
#define ACPI_VALID_HID 0x0004
#define ACPI_VALID_UID 0x0008
#define ACPI_VALID_SUB 0x0010
#define ACPI_VALID_CID 0x0020
#define ACPI_VALID_SXDS 0x0040
#define ACPI_VALID_SXWS 0x0080

// What acpi_get_object_info finds; one allocation, freed with ACPI_FREE.
// The status (_STA, mostly a method, and costly) is not among it: callers
// that want it evaluate it.
struct acpi_device_info {
    u32 info_size;
    u32 name;
    acpi_object_type type;
    u8 param_count;
    u16 valid;
    u8 flags;
    u8 highest_dstates[4];
    u8 lowest_dstates[5];
    u64 address;
    struct acpi_pnp_device_id hardware_id;
    struct acpi_pnp_device_id unique_id;
    struct acpi_pnp_device_id subsystem_id;
    struct acpi_pnp_device_id_list compatible_id_list;
};

struct acpi_pci_id {
    u16 segment;
    u16 bus;
    u16 device;
    u16 function;
};

typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
                                          void **return_value);
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);
typedef void (*acpi_object_handler)(acpi_handle object, void *data);
typedef void (*acpi_osd_exec_callback)(void *context);
typedef u32 (*acpi_interface_handler)(const char *interface_name, u32 supported);
typedef u32 (*acpi_osd_handler)(void *context);

// Interpreter start-up and table loading.
acpi_status acpi_initialize_subsystem(void);
acpi_status acpi_load_tables(void);
acpi_status acpi_load_table(struct acpi_table_header *table);
acpi_status acpi_enable_subsystem(u32 flags);
acpi_status acpi_initialize_objects(u32 flags);
acpi_status acpi_terminate(void);
// Removes the SCI handler, unmaps the blocks acpi_os_initialize mapped and
// destroys the OS layer's queues. May sleep.
acpi_status acpi_os_terminate(void);
#define ACPI_FULL_INITIALIZATION 0x00
#define ACPI_NO_ACPI_ENABLE 0x01
#define ACPI_NO_DEVICE_INIT 0x10
#define ACPI_NO_OBJECT_INIT 0x20
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_all_methods_serialized;
extern u8 acpi_gbl_create_osi_method;
// Tolerate the firmware mistakes a lenient interpreter accepts.
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_disable_ssdt_table_load;
// What AML stores into the Debug object is printed only when set.
extern u8 acpi_gbl_enable_aml_debug_object;

// Namespace.
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret_path_ptr);
acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type);
acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle);
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
                                 acpi_handle *out_handle);
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
                                acpi_walk_callback descending_callback,
                                acpi_walk_callback ascending_callback, void *context,
                                void **return_value);
acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **return_buffer);
// Every device object below the root (with `hid`, those whose hardware or a
// compatible ID is `hid`), depth first; one whose _STA says neither present
// nor functioning is skipped with its children.
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
                             void **return_value);
acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);

// A device's physical location (_PLD), decoded from the firmware's bit
// fields; width and height in millimetres, offsets from the panel's origin.
struct acpi_pld_info {
    u8 revision;
    u8 ignore_color;
    u8 red;
    u8 green;
    u8 blue;
    u16 width;
    u16 height;
    u8 user_visible;
    u8 dock;
    u8 lid;
    u8 panel;
    u8 vertical_position;
    u8 horizontal_position;
    u8 shape;
    u8 group_orientation;
    u8 group_token;
    u8 group_position;
    u8 bay;
    u8 ejectable;
    u8 ospm_eject_required;
    u8 cabinet_number;
    u8 card_cage_number;
    u8 reference;
    u8 rotation;
    u8 order;
    u8 reserved;
    u16 vertical_offset;
    u16 horizontal_offset;
};
// The first revision's buffer; the offsets come with 20 bytes.
#define ACPI_PLD_REV1_BUFFER_SIZE 16
#define ACPI_PLD_REV2_BUFFER_SIZE 20
// A new record (freed with ACPI_FREE) from `length` bytes of a _PLD buffer:
// AE_BAD_PARAMETER for fewer than 16 bytes or no buffer, AE_NO_MEMORY.
acpi_status acpi_decode_pld_buffer(u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer);

// Evaluation.
acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname,
                                 struct acpi_object_list *parameter_objects,
                                 struct acpi_buffer *return_object_buffer);
acpi_status acpi_evaluate_object_typed(acpi_handle object, const char *pathname,
                                       struct acpi_object_list *external_params,
                                       struct acpi_buffer *return_buffer,
                                       acpi_object_type return_type);
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b);
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
                                        acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
                                       acpi_notify_handler handler);
// Operation-region handlers: function ACPI_READ or ACPI_WRITE of
// bit_width bits at address (the register offset for PCI configuration
// space, whose region_context is the device's struct acpi_pci_id). The
// interpreter's own handlers serve system memory, system I/O and PCI
// configuration space where none is installed.
#define ACPI_READ 0
#define ACPI_WRITE 1
#define ACPI_ADR_SPACE_PCI_CONFIG 2
#define ACPI_ADR_SPACE_EC 3
#define ACPI_ADR_SPACE_CMOS 5
#define ACPI_DEFAULT_HANDLER nullptr
typedef acpi_status (*acpi_adr_space_handler)(u32 function, acpi_physical_address address,
                                              u32 bit_width, u64 *value, void *handler_context,
                                              void *region_context);
typedef acpi_status (*acpi_adr_space_setup)(acpi_handle region_handle, u32 function,
                                            void *handler_context, void **region_context);
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id,
                                               acpi_adr_space_handler handler,
                                               acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id,
                                              acpi_adr_space_handler handler);
acpi_status acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length,
                                     u8 warn);
// _OSI answers.
acpi_status acpi_install_interface(const char *interface_name);
acpi_status acpi_remove_interface(const char *interface_name);
acpi_status acpi_update_interfaces(u8 action);
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);
#define ACPI_DISABLE_INTERFACES 0x1
#define ACPI_ENABLE_INTERFACES 0x2
#define ACPI_VENDOR_STRINGS 0x4
#define ACPI_FEATURE_STRINGS 0x8

// Operating-system services the interpreter calls.
void *acpi_os_allocate(acpi_size size);
void *acpi_os_allocate_zeroed(acpi_size size);
void acpi_os_free(void *memory);
#define ACPI_FREE(p) acpi_os_free(p)
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value,
                                           u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value,
                                            u32 width);
acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function,
                            void *context);
// May sleep: returns once every general and notify item queued so far has run.
void acpi_os_wait_events_complete(void);
// Hooks of a layer below the kernel, run just before the sleep registers are
// written: AE_OK, AE_ERROR, or AE_CTRL_SKIP when the hook slept the machine.
extern int (*__acpi_os_prepare_sleep)(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
extern int (*__acpi_os_prepare_extended_sleep)(u8 sleep_state, u32 val_a, u32 val_b);
void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_control, u32 pm1b_control));
void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b));
acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
u64 acpi_os_get_timer(void);
void acpi_os_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void acpi_os_vprintf(const char *format, va_list args);
acpi_status acpi_os_signal(u32 function, void *info);
#define ACPI_SIGNAL_FATAL 0
#define ACPI_SIGNAL_BREAKPOINT 1

// The predefined names the system may give its own value at namespace
// creation: "_OS_" takes "acpi_os_name=" when one was given.
#define ACPI_MAX_OVERRIDE_LEN 100
typedef char *acpi_string;
struct acpi_predefined_names {
    const char *name;
    u8 type;
    char *val;
};
extern char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];
acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val,
                                        acpi_string *new_val);

// A table of the initial RAM disk to install in place of existing, or
// *address 0. Never sleeps.
acpi_status acpi_os_physical_table_override(const struct acpi_table_header *existing,
                                            acpi_physical_address *address, u32 *length);
acpi_status acpi_os_table_override(struct acpi_table_header *existing,
                                   struct acpi_table_header **new_table);
// Where the initial RAM disk's tables were copied (0 if none), and their
// total length.
extern u64 acpi_tables_addr;
extern u32 all_tables_size;

}  // extern "C"
