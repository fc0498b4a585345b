#pragma once
// The interpreter kit's resource records: what a resource template (the
// byte stream of _CRS, _PRS and _SRS) decodes into, and the routing records
// of _PRT. A decoded list is a run of `struct acpi_resource` records of
// varying `length`, ending with an end-tag record.
#include <acpi/acpixf.h>

extern "C" {

// Statuses of resource decoding.
#define AE_AML_BAD_RESOURCE_VALUE 0x301F
#define AE_AML_NO_RESOURCE_END_TAG 0x3022
#define AE_AML_BAD_RESOURCE_LENGTH 0x3023
#define AE_AML_INVALID_RESOURCE_TYPE 0x3025

// Values the records carry, as the descriptors encode them.
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1
#define ACPI_EXCLUSIVE 0
#define ACPI_SHARED 1
#define ACPI_PRODUCER 0
#define ACPI_CONSUMER 1
#define ACPI_POS_DECODE 0
#define ACPI_SUB_DECODE 1
#define ACPI_READ_ONLY_MEMORY 0
#define ACPI_READ_WRITE_MEMORY 1
#define ACPI_DECODE_10 0
#define ACPI_DECODE_16 1
#define ACPI_PREFETCHABLE_MEMORY 3
// DMA descriptors: channel speed, bus mastering, transfer width.
#define ACPI_COMPATIBILITY 0
#define ACPI_TYPE_A 1
#define ACPI_TYPE_B 2
#define ACPI_TYPE_F 3
#define ACPI_NOT_BUS_MASTER 0
#define ACPI_BUS_MASTER 1
#define ACPI_TRANSFER_8 0
#define ACPI_TRANSFER_8_16 1
#define ACPI_TRANSFER_16 2

// Address-space descriptor kinds.
#define ACPI_MEMORY_RANGE 0
#define ACPI_IO_RANGE 1
#define ACPI_BUS_NUMBER_RANGE 2

enum acpi_resource_types : u32 {
    ACPI_RESOURCE_TYPE_IRQ = 0,
    ACPI_RESOURCE_TYPE_DMA = 1,
    ACPI_RESOURCE_TYPE_START_DEPENDENT = 2,
    ACPI_RESOURCE_TYPE_END_DEPENDENT = 3,
    ACPI_RESOURCE_TYPE_IO = 4,
    ACPI_RESOURCE_TYPE_FIXED_IO = 5,
    ACPI_RESOURCE_TYPE_VENDOR = 6,
    ACPI_RESOURCE_TYPE_END_TAG = 7,
    ACPI_RESOURCE_TYPE_MEMORY24 = 8,
    ACPI_RESOURCE_TYPE_MEMORY32 = 9,
    ACPI_RESOURCE_TYPE_FIXED_MEMORY32 = 10,
    ACPI_RESOURCE_TYPE_ADDRESS16 = 11,
    ACPI_RESOURCE_TYPE_ADDRESS32 = 12,
    ACPI_RESOURCE_TYPE_ADDRESS64 = 13,
    ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 = 14,
    ACPI_RESOURCE_TYPE_EXTENDED_IRQ = 15,
    ACPI_RESOURCE_TYPE_GENERIC_REGISTER = 16,
    ACPI_RESOURCE_TYPE_GPIO = 17,
    ACPI_RESOURCE_TYPE_FIXED_DMA = 18,
    ACPI_RESOURCE_TYPE_SERIAL_BUS = 19,
    ACPI_RESOURCE_TYPE_MAX = 19,
};

// The optional producer named by a large descriptor: its resource index and
// path; `string_ptr` points into the same record, or is null.
struct acpi_resource_source {
    u8 index;
    u16 string_length;
    char *string_ptr;
};

// `interrupts` holds `interrupt_count` numbers (a descriptor lists up to 16).
struct acpi_resource_irq {
    u8 descriptor_length;  // 2 or 3 bytes of payload in the template
    u8 triggering;
    u8 polarity;
    u8 sharable;
    u8 wake_capable;
    u8 interrupt_count;
    u8 interrupts[1];
};

struct acpi_resource_dma {
    u8 type;      // channel speed: compatibility, A, B or F
    u8 bus_master;
    u8 transfer;  // 8-bit, 8- and 16-bit, 16-bit
    u8 channel_count;
    u8 channels[1];
};

struct acpi_resource_start_dependent {
    u8 descriptor_length;  // 0 or 1 byte of payload
    u8 compatibility_priority;
    u8 performance_robustness;
};

struct acpi_resource_io {
    u8 io_decode;
    u8 alignment;
    u8 address_length;
    u16 minimum;
    u16 maximum;
};

struct acpi_resource_fixed_io {
    u16 address;
    u8 address_length;
};

struct acpi_resource_vendor {
    u16 byte_length;
    u8 byte_data[1];
};

struct acpi_resource_end_tag {
    u8 checksum;
};

// Byte addresses; the descriptor holds them in 256-byte units.
struct acpi_resource_memory24 {
    u8 write_protect;
    u16 alignment;
    u32 minimum;
    u32 maximum;
    u32 address_length;
};

struct acpi_resource_memory32 {
    u8 write_protect;
    u32 minimum;
    u32 maximum;
    u32 alignment;
    u32 address_length;
};

struct acpi_resource_fixed_memory32 {
    u8 write_protect;
    u32 address;
    u32 address_length;
};

struct acpi_memory_attribute {
    u8 write_protect;
    u8 caching;
    u8 range_type;
    u8 translation;
};

struct acpi_io_attribute {
    u8 range_type;
    u8 translation;
    u8 translation_type;
    u8 reserved1;
};

union acpi_resource_attribute {
    struct acpi_memory_attribute mem;
    struct acpi_io_attribute io;
    u8 type_specific;  // bus numbers and vendor kinds: the raw flags byte
};

#define ACPI_RESOURCE_ADDRESS_COMMON \
    u8 resource_type;                \
    u8 producer_consumer;            \
    u8 decode;                       \
    u8 min_address_fixed;            \
    u8 max_address_fixed;            \
    union acpi_resource_attribute info;

struct acpi_resource_address {
    ACPI_RESOURCE_ADDRESS_COMMON
};

struct acpi_resource_address16 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u16 granularity;
    u16 minimum;
    u16 maximum;
    u16 translation_offset;
    u16 address_length;
    struct acpi_resource_source resource_source;
};

struct acpi_resource_address32 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u32 granularity;
    u32 minimum;
    u32 maximum;
    u32 translation_offset;
    u32 address_length;
    struct acpi_resource_source resource_source;
};

struct acpi_resource_address64 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u64 granularity;
    u64 minimum;
    u64 maximum;
    u64 translation_offset;
    u64 address_length;
    struct acpi_resource_source resource_source;
};

struct acpi_resource_extended_address64 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u8 revision_id;
    u64 granularity;
    u64 minimum;
    u64 maximum;
    u64 translation_offset;
    u64 address_length;
    u64 type_specific;
};

// `interrupts` holds `interrupt_count` GSIs; the source path follows them.
struct acpi_resource_extended_irq {
    u8 producer_consumer;
    u8 triggering;
    u8 polarity;
    u8 sharable;
    u8 wake_capable;
    u8 interrupt_count;
    struct acpi_resource_source resource_source;
    u32 interrupts[1];
};

// GPIO connections: an interrupt or an I/O connection to pins of the GPIO
// controller that `resource_source` names. `pin_table` and `vendor_data`
// point into the same record.
#define ACPI_RESOURCE_GPIO_TYPE_INT 0
#define ACPI_RESOURCE_GPIO_TYPE_IO 1
#define ACPI_ACTIVE_BOTH 2

struct acpi_resource_gpio {
    u8 revision_id;
    u8 connection_type;
    u8 producer_consumer;
    u8 pin_config;
    u8 sharable;
    u8 wake_capable;
    u8 io_restriction;
    u8 triggering;
    u8 polarity;
    u16 drive_strength;
    u16 debounce_timeout;
    u16 pin_table_length;  // pins in the table
    u16 vendor_length;
    struct acpi_resource_source resource_source;
    u16 *pin_table;
    u8 *vendor_data;
};

// A DMA request line wired to a channel of a DMA controller, whatever its
// bus; `width` is the transfer width code (8 << width bits).
#define ACPI_DMA_WIDTH8 0
#define ACPI_DMA_WIDTH16 1
#define ACPI_DMA_WIDTH32 2
#define ACPI_DMA_WIDTH64 3
#define ACPI_DMA_WIDTH128 4
#define ACPI_DMA_WIDTH256 5

struct acpi_resource_fixed_dma {
    u16 request_lines;
    u16 channels;
    u8 width;
};

// Serial-bus connections: the controller `resource_source` names, the
// kind of bus, and the bus's own fields. `vendor_data` (bytes past the
// kind's fields) and the source path point into the same record.
#define ACPI_RESOURCE_SERIAL_TYPE_I2C 1
#define ACPI_RESOURCE_SERIAL_TYPE_SPI 2
#define ACPI_RESOURCE_SERIAL_TYPE_UART 3
#define ACPI_CONTROLLER_INITIATED 0
#define ACPI_DEVICE_INITIATED 1
#define ACPI_SPI_4WIRE_MODE 0
#define ACPI_SPI_3WIRE_MODE 1
#define ACPI_SPI_ACTIVE_LOW 0
#define ACPI_SPI_ACTIVE_HIGH 1
#define ACPI_SPI_FIRST_PHASE 0
#define ACPI_SPI_SECOND_PHASE 1
#define ACPI_SPI_START_LOW 0
#define ACPI_SPI_START_HIGH 1

#define ACPI_RESOURCE_SERIAL_COMMON            \
    u8 revision_id;                            \
    u8 type;                                   \
    u8 producer_consumer;                      \
    u8 slave_mode;                             \
    u8 type_revision_id;                       \
    u16 type_data_length;                      \
    u16 vendor_length;                         \
    struct acpi_resource_source resource_source; \
    u8 *vendor_data;

struct acpi_resource_common_serialbus {
    ACPI_RESOURCE_SERIAL_COMMON
};

struct acpi_resource_spi_serialbus {
    ACPI_RESOURCE_SERIAL_COMMON
    u8 wire_mode;
    u8 device_polarity;
    u8 data_bit_length;
    u8 clock_phase;
    u8 clock_polarity;
    u16 device_selection;
    u32 connection_speed;
};

struct acpi_resource_generic_register {
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;
    u8 access_size;
    u64 address;
};

union acpi_resource_data {
    struct acpi_resource_irq irq;
    struct acpi_resource_dma dma;
    struct acpi_resource_start_dependent start_dpf;
    struct acpi_resource_io io;
    struct acpi_resource_fixed_io fixed_io;
    struct acpi_resource_vendor vendor;
    struct acpi_resource_end_tag end_tag;
    struct acpi_resource_memory24 memory24;
    struct acpi_resource_memory32 memory32;
    struct acpi_resource_fixed_memory32 fixed_memory32;
    struct acpi_resource_address16 address16;
    struct acpi_resource_address32 address32;
    struct acpi_resource_address64 address64;
    struct acpi_resource_extended_address64 ext_address64;
    struct acpi_resource_extended_irq extended_irq;
    struct acpi_resource_generic_register generic_reg;
    struct acpi_resource_gpio gpio;
    struct acpi_resource_fixed_dma fixed_dma;
    struct acpi_resource_common_serialbus common_serial_bus;
    struct acpi_resource_spi_serialbus spi_serial_bus;
    struct acpi_resource_address address;
};

// `length` is the size of this record in bytes, a multiple of 8: the next
// record starts there.
struct acpi_resource {
    u32 type;
    u32 length;
    union acpi_resource_data data;
};

#define ACPI_RS_SIZE_NO_DATA 8
#define ACPI_RS_SIZE(type) ((u32)(ACPI_RS_SIZE_NO_DATA + sizeof(type)))
#define ACPI_RS_SIZE_MIN 16
#define ACPI_NEXT_RESOURCE(res) ((struct acpi_resource *)((u8 *)(res) + (res)->length))

// One _PRT entry: `address` holds the device in bits 16-31 (0xFFFF for
// every function); `source` is the link's path, or empty for a fixed GSI in
// `source_index`. Records follow one another by `length`; a record of
// length 0 ends the table.
struct acpi_pci_routing_table {
    u32 length;
    u32 pin;
    u64 address;
    u32 source_index;
    char source[4];
};

typedef acpi_status (*acpi_walk_resource_callback)(struct acpi_resource *resource, void *context);

// Decoding and encoding of templates, and walks of decoded lists. Safe in
// any context that may allocate; `aml` is never read past `aml_length`.
acpi_status acpi_rs_create_resource_list(const u8 *aml, u32 aml_length,
                                         struct acpi_buffer *output_buffer);
acpi_status acpi_rs_create_aml_resources(struct acpi_buffer *resource_list,
                                         struct acpi_buffer *output_buffer);
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer,
                                      acpi_walk_resource_callback user_function, void *context);
// Readies a caller's buffer for `size` bytes (zeroed), or allocates it for
// ACPI_ALLOCATE_BUFFER; AE_BUFFER_OVERFLOW with the size needed in `length`.
acpi_status acpi_ut_initialize_buffer(struct acpi_buffer *buf, u32 size);
acpi_status acpi_resource_to_address64(struct acpi_resource *resource,
                                       struct acpi_resource_address64 *out);

// A device's resources through its methods (may sleep: they run AML).
acpi_status acpi_get_current_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
acpi_status acpi_get_possible_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
acpi_status acpi_walk_resources(acpi_handle device_handle, const char *name,
                                acpi_walk_resource_callback user_function, void *context);
acpi_status acpi_set_current_resources(acpi_handle device_handle, struct acpi_buffer *in_buffer);
acpi_status acpi_get_irq_routing_table(acpi_handle device_handle, struct acpi_buffer *ret_buffer);

}  // extern "C"
