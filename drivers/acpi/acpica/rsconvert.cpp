// Resource templates: the byte stream of small and large descriptors that
// _CRS and _PRS return and _SRS takes, decoded into `struct acpi_resource`
// records and encoded back. The stream comes from firmware: every length is
// checked against the buffer before a byte is read, a template must end with
// an end tag, and a non-zero end-tag checksum must hold.
#include <acpi/acpi.h>
#include <acpi/acrestyp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {

// Item names of the descriptors (small: bits 3-6 of the first byte; large:
// the first byte itself).
constexpr u8 SMALL_IRQ = 0x04, SMALL_DMA = 0x05, SMALL_START_DEP = 0x06, SMALL_END_DEP = 0x07,
             SMALL_IO = 0x08, SMALL_FIXED_IO = 0x09, SMALL_FIXED_DMA = 0x0A, SMALL_VENDOR = 0x0E,
             SMALL_END_TAG = 0x0F;
// Large names have bit 7 set and small ones are at most 0x0F, so both kinds can share one name
// field and one switch in decode().
constexpr u8 LARGE_MEMORY24 = 0x81, LARGE_GENERIC_REG = 0x82, LARGE_VENDOR = 0x84,
             LARGE_MEMORY32 = 0x85, LARGE_FIXED_MEMORY32 = 0x86, LARGE_ADDRESS32 = 0x87,
             LARGE_ADDRESS16 = 0x88, LARGE_EXT_IRQ = 0x89, LARGE_ADDRESS64 = 0x8A,
             LARGE_EXT_ADDRESS64 = 0x8B, LARGE_GPIO = 0x8C, LARGE_SERIAL_BUS = 0x8E;

// Fixed payload sizes; address and extended-IRQ descriptors may carry a
// resource source after theirs.
constexpr u32 ADDRESS16_LEN = 13, ADDRESS32_LEN = 23, ADDRESS64_LEN = 43, EXT_ADDRESS64_LEN = 53;
// One flag byte precedes the values in the memory kinds: 1 + 4 * 2 = 9 for 24-bit, 1 + 4 * 4 = 17
// for 32-bit and 1 + 2 * 4 = 9 for fixed memory. A generic register has four single bytes and a
// 64-bit address, 12 in all.
constexpr u32 MEMORY24_LEN = 9, MEMORY32_LEN = 17, FIXED_MEMORY32_LEN = 9, GENERIC_REG_LEN = 12;
// The flag byte and the interrupt count; four bytes per interrupt follow.
constexpr u32 EXT_IRQ_MIN_LEN = 2;
// A GPIO connection's fixed part; its pin table, source path and vendor
// data lie where offsets from the descriptor's first byte say.
constexpr u32 GPIO_LEN = 20;
// Two 16-bit values, request line and channel, and a width byte.
constexpr u32 FIXED_DMA_LEN = 5;
// A serial-bus connection's common part, then the bus kind's own data of
// the length it states (its fields, then vendor data), then the source path.
constexpr u32 SERIAL_LEN = 9;

// The bytes of a serial bus kind's fields in its type data, 0 for a kind
// this decoder does not know.
constexpr u32 serial_fields_len(u8 type)
{
    // SPI's nine are a 32-bit speed, three single bytes and a 16-bit device selection, as decode()
    // reads them. For the other two kinds the length serves to find where the vendor data starts.
    return type == ACPI_RESOURCE_SERIAL_TYPE_I2C    ? 6
           : type == ACPI_RESOURCE_SERIAL_TYPE_SPI  ? 9
           : type == ACPI_RESOURCE_SERIAL_TYPE_UART ? 10 : 0;
}

// One descriptor of the byte stream with its header taken apart. body points into the template
// itself, so this is valid only as long as that buffer is.
struct aml_desc {
    u8 name;        // small item name, or the large descriptor's first byte
    const u8 *body; // payload after the header
    u32 body_len;
    u32 total;      // header and payload
};

// Reads the header at `p`; the whole descriptor must lie before `end`.
acpi_status next_desc(const u8 *p, const u8 *end, aml_desc *d)
{
    // The walk stops at an end tag, so running out of bytes before one means that the template has
    // no end.
    if (p >= end)
        return AE_AML_NO_RESOURCE_END_TAG;
    // A small descriptor packs name and length into one byte: 0x22 is name 4 (IRQ) with 2 payload
    // bytes, 0x79 is name 15 (end tag) with 1. Its payload can thus be at most 7 bytes.
    if (!(p[0] & 0x80)) {
        d->name = (u8)((p[0] >> 3) & 0x0F);
        d->body = p + 1;
        d->body_len = p[0] & 7u;
    } else {
        // The name byte and a 16-bit length have to be there before the length can be read.
        if (end - p < 3)
            return AE_AML_BUFFER_LIMIT;
        d->name = p[0];
        d->body = p + 3;
        d->body_len = get_unaligned_le16(p + 1);
    }
    // body is at most end here, so the difference is not negative and the cast loses nothing.
    // Comparing what is left with the stated length also avoids forming a pointer past the buffer.
    if ((u32)(end - d->body) < d->body_len)
        return AE_AML_BUFFER_LIMIT;
    d->total = (u32)(d->body + d->body_len - p);
    return AE_OK;
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16. Records lie back to back in the
// list, so this keeps each one aligned for its 64-bit members.
constexpr u32 round_record(u32 n) { return (n + 7u) & ~7u; }

// Counts the record header and one union member, not the whole union, so a small kind gets a short
// record. The null pointer sits inside sizeof and is not evaluated.
#define RECORD_SIZE(member) ((u32)(__builtin_offsetof(struct acpi_resource, data) + sizeof(((union acpi_resource_data *)nullptr)->member)))

// The resource source after a fixed payload: an index byte, then a
// NUL-terminated path. Returns the bytes the record needs for the path.
u32 source_size(const u8 *rest, u32 len)
{
    // Too short for an index and one character, or an empty path: no string is stored.
    // decode_source() still keeps the index when that byte is present.
    if (len < 2 || rest[1] == 0)
        return 0;
    // Bounded by the descriptor, as the path may lack its NUL. The bytes 0, 'A', 'B', 0 have len
    // 4, strnlen() gives 2 and the record needs 3.
    return (u32)strnlen((const char *)rest + 1, len - 1) + 1;
}

// room must have the source_size() bytes that the caller added to the record. The NUL is written
// here and not copied, so an unterminated path in the stream still ends up terminated.
void decode_source(const u8 *rest, u32 len, struct acpi_resource_source *src, char *room)
{
    src->index = len ? rest[0] : 0;
    src->string_length = (u16)source_size(rest, len);
    src->string_ptr = nullptr;
    if (src->string_length) {
        memcpy(room, rest + 1, src->string_length - 1u);
        room[src->string_length - 1] = 0;
        src->string_ptr = room;
    }
}

// Splits the three bytes that the address descriptors start with: resource type, general flags,
// type-specific flags. The third byte is taken apart for memory and I/O ranges and kept raw for
// other types, so it can be encoded again unchanged.
void decode_address_flags(const u8 *b, struct acpi_resource_address *a)
{
    a->resource_type = b[0];
    a->producer_consumer = b[1] & 1;
    a->decode = (b[1] >> 1) & 1;
    a->min_address_fixed = (b[1] >> 2) & 1;
    a->max_address_fixed = (b[1] >> 3) & 1;
    const u8 tf = b[2];
    if (a->resource_type == ACPI_MEMORY_RANGE) {
        a->info.mem.write_protect = tf & 1;
        a->info.mem.caching = (tf >> 1) & 3;
        a->info.mem.range_type = (tf >> 3) & 3;
        a->info.mem.translation = (tf >> 5) & 1;
    } else if (a->resource_type == ACPI_IO_RANGE) {
        a->info.io.range_type = tf & 3;
        a->info.io.translation = (tf >> 4) & 1;
        a->info.io.translation_type = (tf >> 5) & 1;
    } else {
        a->info.type_specific = tf;
    }
}

// The inverse of decode_address_flags(), so bit positions must be changed in both together. It
// fills b[0] to b[2]; the values that follow start at b + 3. Each field is masked to its width so
// that a large value cannot spill into its neighbour.
u8 encode_address_flags(const struct acpi_resource_address *a, u8 *b)
{
    b[0] = a->resource_type;
    b[1] = (u8)((a->producer_consumer & 1) | (a->decode & 1) << 1 |
                (a->min_address_fixed & 1) << 2 | (a->max_address_fixed & 1) << 3);
    if (a->resource_type == ACPI_MEMORY_RANGE)
        b[2] = (u8)((a->info.mem.write_protect & 1) | (a->info.mem.caching & 3) << 1 |
                    (a->info.mem.range_type & 3) << 3 | (a->info.mem.translation & 1) << 5);
    else if (a->resource_type == ACPI_IO_RANGE)
        b[2] = (u8)((a->info.io.range_type & 3) | (a->info.io.translation & 1) << 4 |
                    (a->info.io.translation_type & 1) << 5);
    else
        b[2] = a->info.type_specific;
    return 3;
}

// Sizes the record of one descriptor and, when `out` is given, fills it
// (zeroed by the caller). Lengths that do not fit the kind are refused.
acpi_status decode(const aml_desc &d, struct acpi_resource *out, u32 *size)
{
    const u8 *b = d.body;
    const u32 n = d.body_len;
    // r is null in the sizing pass. Each case works out rec before it looks at r, so both passes
    // come to the same size and the second fits the buffer that the first one measured.
    union acpi_resource_data *r = out ? &out->data : nullptr;
    u32 type, rec;

    switch (d.name) {
    case SMALL_IRQ: {
        if (n < 2 || n > 3)
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u16 mask = get_unaligned_le16(b);
        const u32 count = (u32)__builtin_popcount(mask);
        type = ACPI_RESOURCE_TYPE_IRQ;
        rec = RECORD_SIZE(irq) + (count > 1 ? count - 1 : 0);
        if (r) {
            r->irq.descriptor_length = (u8)n;
            // The two-byte form carries no flags and means edge triggered, with the other flags
            // zero. descriptor_length remembers which form it was, so encode() can produce the
            // same one.
            r->irq.triggering = ACPI_EDGE_SENSITIVE;
            if (n == 3) {
                r->irq.triggering = b[2] & 1 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
                r->irq.polarity = (b[2] >> 3) & 1;
                r->irq.sharable = (b[2] >> 4) & 1;
                r->irq.wake_capable = (b[2] >> 5) & 1;
            }
            // interrupt_count doubles as the write index. It starts at zero because the caller
            // zeroed the buffer, and the lines come out in rising order.
            for (u32 i = 0; i < 16; i++)
                if (mask & (1u << i))
                    r->irq.interrupts[r->irq.interrupt_count++] = (u8)i;
        }
        break;
    }
    case SMALL_DMA: {
        if (n != 2)
            return AE_AML_BAD_RESOURCE_LENGTH;
        // As for interrupts, one bit per channel: 0x0A means channels 1 and 3.
        const u32 count = (u32)__builtin_popcount(b[0]);
        type = ACPI_RESOURCE_TYPE_DMA;
        rec = RECORD_SIZE(dma) + (count > 1 ? count - 1 : 0);
        if (r) {
            r->dma.transfer = b[1] & 3;
            r->dma.bus_master = (b[1] >> 2) & 1;
            r->dma.type = (b[1] >> 5) & 3;
            for (u32 i = 0; i < 8; i++)
                if (b[0] & (1u << i))
                    r->dma.channels[r->dma.channel_count++] = (u8)i;
        }
        break;
    }
    case SMALL_START_DEP:
        if (n > 1)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
        rec = RECORD_SIZE(start_dpf);
        if (r) {
            // Without the priority byte the set is "acceptable" on both counts.
            r->start_dpf.descriptor_length = (u8)n;
            // The low two bits hold the compatibility priority, the next two the performance one.
            r->start_dpf.compatibility_priority = n ? (b[0] & 3) : 1;
            r->start_dpf.performance_robustness = n ? ((b[0] >> 2) & 3) : 1;
        }
        break;
    case SMALL_END_DEP:
        if (n != 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
        // There is no payload, so the smallest record does.
        rec = ACPI_RS_SIZE_MIN;
        break;
    case SMALL_IO:
        if (n != 7)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_IO;
        rec = RECORD_SIZE(io);
        if (r) {
            r->io.io_decode = b[0] & 1;
            r->io.minimum = get_unaligned_le16(b + 1);
            r->io.maximum = get_unaligned_le16(b + 3);
            r->io.alignment = b[5];
            r->io.address_length = b[6];
        }
        break;
    case SMALL_FIXED_IO:
        if (n != 3)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_FIXED_IO;
        rec = RECORD_SIZE(fixed_io);
        if (r) {
            // A fixed I/O port has 10 address bits; the others are dropped here, and encode()
            // refuses an address that does not fit.
            r->fixed_io.address = get_unaligned_le16(b) & 0x3FF;
            r->fixed_io.address_length = b[2];
        }
        break;
    // Both forms give the same kind of record, and encode() picks the form again by length.
    case SMALL_VENDOR:
    case LARGE_VENDOR:
        if (n == 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_VENDOR;
        // The record type includes the first data byte, hence the - 1.
        rec = RECORD_SIZE(vendor) + n - 1;
        if (r) {
            r->vendor.byte_length = (u16)n;
            memcpy(r->vendor.byte_data, b, n);
        }
        break;
    case SMALL_END_TAG:
        if (n > 1)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_END_TAG;
        // The end tag gets a record as well, because walkers of the list stop at its type and not
        // at a length.
        rec = RECORD_SIZE(end_tag);
        if (r)
            r->end_tag.checksum = n ? b[0] : 0;
        break;
    case LARGE_MEMORY24:
        if (n != MEMORY24_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_MEMORY24;
        rec = RECORD_SIZE(memory24);
        if (r) {
            // Addresses and length count 256-byte units.
            r->memory24.write_protect = b[0] & 1;
            r->memory24.minimum = (u32)get_unaligned_le16(b + 1) << 8;
            r->memory24.maximum = (u32)get_unaligned_le16(b + 3) << 8;
            // Alignment is the exception: it is kept as it stands, without the shift, and encode()
            // writes it back the same way.
            r->memory24.alignment = get_unaligned_le16(b + 5);
            r->memory24.address_length = (u32)get_unaligned_le16(b + 7) << 8;
        }
        break;
    case LARGE_MEMORY32:
        if (n != MEMORY32_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_MEMORY32;
        rec = RECORD_SIZE(memory32);
        if (r) {
            r->memory32.write_protect = b[0] & 1;
            r->memory32.minimum = get_unaligned_le32(b + 1);
            r->memory32.maximum = get_unaligned_le32(b + 5);
            r->memory32.alignment = get_unaligned_le32(b + 9);
            r->memory32.address_length = get_unaligned_le32(b + 13);
        }
        break;
    case LARGE_FIXED_MEMORY32:
        if (n != FIXED_MEMORY32_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
        rec = RECORD_SIZE(fixed_memory32);
        if (r) {
            r->fixed_memory32.write_protect = b[0] & 1;
            r->fixed_memory32.address = get_unaligned_le32(b + 1);
            r->fixed_memory32.address_length = get_unaligned_le32(b + 5);
        }
        break;
    case LARGE_GENERIC_REG:
        if (n != GENERIC_REG_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
        rec = RECORD_SIZE(generic_reg);
        if (r) {
            r->generic_reg.space_id = b[0];
            r->generic_reg.bit_width = b[1];
            r->generic_reg.bit_offset = b[2];
            r->generic_reg.access_size = b[3];
            r->generic_reg.address = get_unaligned_le64(b + 4);
        }
        break;
    case LARGE_ADDRESS16:
    case LARGE_ADDRESS32:
    case LARGE_ADDRESS64: {
        const u32 fixed = d.name == LARGE_ADDRESS16 ? ADDRESS16_LEN
                          : d.name == LARGE_ADDRESS32 ? ADDRESS32_LEN : ADDRESS64_LEN;
        // Only a payload shorter than the fixed part is refused; what lies beyond it is taken as a
        // resource source.
        if (n < fixed)
            return AE_AML_BAD_RESOURCE_LENGTH;
        // For a 16-bit descriptor with n = 18, five bytes follow the 13 fixed ones. An index,
        // "ABC" and a NUL there give a src of 4.
        const u32 src = source_size(b + fixed, n - fixed);
        if (d.name == LARGE_ADDRESS16) {
            type = ACPI_RESOURCE_TYPE_ADDRESS16;
            rec = RECORD_SIZE(address16) + src;
        } else if (d.name == LARGE_ADDRESS32) {
            type = ACPI_RESOURCE_TYPE_ADDRESS32;
            rec = RECORD_SIZE(address32) + src;
        } else {
            type = ACPI_RESOURCE_TYPE_ADDRESS64;
            rec = RECORD_SIZE(address64) + src;
        }
        if (!r)
            break;
        // The 16, 32 and 64-bit records share their leading fields, so the flags can be set
        // through the common view whichever kind this is.
        decode_address_flags(b, &r->address);
        const u8 *v = b + 3;
        // The path takes the last src bytes of the record. rec has not been rounded yet, so any
        // padding comes after the path.
        char *room = (char *)out + rec - src;
        if (d.name == LARGE_ADDRESS16) {
            r->address16.granularity = get_unaligned_le16(v);
            r->address16.minimum = get_unaligned_le16(v + 2);
            r->address16.maximum = get_unaligned_le16(v + 4);
            r->address16.translation_offset = get_unaligned_le16(v + 6);
            r->address16.address_length = get_unaligned_le16(v + 8);
            decode_source(b + fixed, n - fixed, &r->address16.resource_source, room);
        } else if (d.name == LARGE_ADDRESS32) {
            r->address32.granularity = get_unaligned_le32(v);
            r->address32.minimum = get_unaligned_le32(v + 4);
            r->address32.maximum = get_unaligned_le32(v + 8);
            r->address32.translation_offset = get_unaligned_le32(v + 12);
            r->address32.address_length = get_unaligned_le32(v + 16);
            decode_source(b + fixed, n - fixed, &r->address32.resource_source, room);
        } else {
            r->address64.granularity = get_unaligned_le64(v);
            r->address64.minimum = get_unaligned_le64(v + 8);
            r->address64.maximum = get_unaligned_le64(v + 16);
            r->address64.translation_offset = get_unaligned_le64(v + 24);
            r->address64.address_length = get_unaligned_le64(v + 32);
            decode_source(b + fixed, n - fixed, &r->address64.resource_source, room);
        }
        break;
    }
    case LARGE_EXT_ADDRESS64:
        if (n < EXT_ADDRESS64_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
        rec = RECORD_SIZE(ext_address64);
        if (r) {
            decode_address_flags(b, &r->address);
            r->ext_address64.revision_id = b[3];
            // Byte 4 is skipped; encode() writes it as zero.
            const u8 *v = b + 5;
            r->ext_address64.granularity = get_unaligned_le64(v);
            r->ext_address64.minimum = get_unaligned_le64(v + 8);
            r->ext_address64.maximum = get_unaligned_le64(v + 16);
            r->ext_address64.translation_offset = get_unaligned_le64(v + 24);
            r->ext_address64.address_length = get_unaligned_le64(v + 32);
            r->ext_address64.type_specific = get_unaligned_le64(v + 40);
        }
        break;
    case LARGE_EXT_IRQ: {
        if (n < EXT_IRQ_MIN_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u32 count = b[1];
        // count is a single byte, so this is at most 2 + 4 * 255 = 1022 and cannot overflow.
        const u32 fixed = EXT_IRQ_MIN_LEN + 4 * count;
        if (n < fixed)
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u32 src = source_size(b + fixed, n - fixed);
        type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        // One interrupt slot is part of the record type. With three interrupts 8 bytes are added,
        // and the path goes behind them.
        rec = RECORD_SIZE(extended_irq) + (count > 1 ? 4 * (count - 1) : 0) + src;
        if (r) {
            r->extended_irq.producer_consumer = b[0] & 1;
            r->extended_irq.triggering = b[0] & 2 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
            r->extended_irq.polarity = (b[0] >> 2) & 1;
            r->extended_irq.sharable = (b[0] >> 3) & 1;
            r->extended_irq.wake_capable = (b[0] >> 4) & 1;
            r->extended_irq.interrupt_count = (u8)count;
            for (u32 i = 0; i < count; i++)
                r->extended_irq.interrupts[i] = get_unaligned_le32(b + 2 + 4 * i);
            decode_source(b + fixed, n - fixed, &r->extended_irq.resource_source,
                          (char *)out + rec - src);
        }
        break;
    }
    case LARGE_GPIO: {
        if (n < GPIO_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        // Offsets count from the descriptor's first byte: the pin table
        // after the fixed part, the path after the table, the vendor data
        // after the path, all inside the descriptor.
        const u32 pin_off = get_unaligned_le16(b + 11), src_off = get_unaligned_le16(b + 14);
        const u32 vendor_off = get_unaligned_le16(b + 16), vendor_len = get_unaligned_le16(b + 18);
        const u32 total = d.total;
        // The table may not start inside the header or the fixed part, so pin_off is at least 23.
        // Offsets must not run backwards or past the end, and pins are two bytes each, so the
        // table's length must be even.
        if (pin_off < 3 + GPIO_LEN || src_off < pin_off || src_off > total ||
            (src_off - pin_off) & 1)
            return AE_AML_BAD_RESOURCE_LENGTH;
        // The path may reach up to the vendor data or, without any, to the descriptor's end.
        // vendor_off is ignored when vendor_len is 0.
        const u32 src_end = vendor_len ? vendor_off : total;
        // With vendor_off known not to exceed total the subtraction cannot wrap, and it then shows
        // whether all the vendor bytes are inside.
        if (vendor_len && (vendor_off < src_off || vendor_off > total || total - vendor_off < vendor_len))
            return AE_AML_BAD_RESOURCE_LENGTH;
        // With pin_off 23, src_off 27, total 32 and no vendor data there are two pins and five
        // bytes for the path. "\_SB" and its NUL give path 4 and src 5, so the record grows by 4 +
        // 5 bytes.
        const u32 pins = (src_off - pin_off) / 2;
        // decode() is handed the payload; going back over the three header bytes gives the point
        // that the offsets count from.
        const u8 *desc0 = b - 3;
        const u32 path = src_end > src_off
                             ? (u32)strnlen((const char *)desc0 + src_off, src_end - src_off) : 0;
        const u32 src = path ? path + 1 : 0;
        type = ACPI_RESOURCE_TYPE_GPIO;
        rec = RECORD_SIZE(gpio) + 2 * pins + src + vendor_len;
        if (r) {
            struct acpi_resource_gpio *g = &r->gpio;
            const u16 flags = get_unaligned_le16(b + 4);
            g->revision_id = b[0];
            g->connection_type = b[1];
            g->producer_consumer = b[2] & 1;
            g->pin_config = b[6];
            g->drive_strength = get_unaligned_le16(b + 7);
            g->debounce_timeout = get_unaligned_le16(b + 9);
            // The same flag word means different things by connection type: trigger, polarity and
            // wake bits for an interrupt, an I/O restriction otherwise. The sharable bit is read
            // for both.
            if (g->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT) {
                g->triggering = flags & 1 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
                g->polarity = (flags >> 1) & 3;
                g->wake_capable = (flags >> 4) & 1;
            } else {
                g->io_restriction = flags & 3;
            }
            g->sharable = (flags >> 3) & 1;
            // Pin table, path and vendor data follow the record type in this order, and room moves
            // past each. The steps must add up to what rec counted.
            u8 *room = (u8 *)out + RECORD_SIZE(gpio);
            g->pin_table_length = (u16)pins;
            g->pin_table = (u16 *)room;
            for (u32 i = 0; i < pins; i++)
                g->pin_table[i] = get_unaligned_le16(desc0 + pin_off + 2 * i);
            room += 2 * pins;
            g->resource_source.index = b[13];
            g->resource_source.string_length = (u16)src;
            if (src) {
                memcpy(room, desc0 + src_off, path);
                room[path] = 0;
                // Without a path this pointer stays null from the zeroed buffer, as vendor_data
                // does without vendor bytes.
                g->resource_source.string_ptr = (char *)room;
                room += src;
            }
            g->vendor_length = (u16)vendor_len;
            if (vendor_len) {
                memcpy(room, desc0 + vendor_off, vendor_len);
                g->vendor_data = room;
            }
        }
        break;
    }
    case SMALL_FIXED_DMA:
        if (n != FIXED_DMA_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        type = ACPI_RESOURCE_TYPE_FIXED_DMA;
        rec = RECORD_SIZE(fixed_dma);
        if (r) {
            r->fixed_dma.request_lines = get_unaligned_le16(b);
            r->fixed_dma.channels = get_unaligned_le16(b + 2);
            r->fixed_dma.width = b[4];
        }
        break;
    case LARGE_SERIAL_BUS: {
        if (n < SERIAL_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u8 kind = b[2];
        const u32 fields = serial_fields_len(kind);
        // Without the field length of a kind its vendor data cannot be told from its fields, so an
        // unknown bus kind is refused.
        if (!fields)
            return AE_AML_INVALID_RESOURCE_TYPE;
        const u32 tdl = get_unaligned_le16(b + 7);
        // The type data must hold at least the kind's own fields and must end inside the payload.
        // n is at least SERIAL_LEN here, so the subtraction does not wrap.
        if (tdl < fields || tdl > n - SERIAL_LEN)
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u8 *data = b + SERIAL_LEN;
        // An I2C descriptor with n = 22 and tdl = 8 has 8 - 6 = 2 vendor bytes and 22 - 9 - 8 = 5
        // bytes for the path. Unlike in the address kinds, the index is in the fixed part, so the
        // path begins right after the type data.
        const u32 vendor_len = tdl - fields;
        const u8 *path_at = data + tdl;
        const u32 path_room = n - SERIAL_LEN - tdl;
        const u32 path = (u32)strnlen((const char *)path_at, path_room);
        const u32 src = path ? path + 1 : 0;
        type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
        // Only SPI has its own fields put in the record. I2C and UART records carry the common
        // part, the path and the vendor data.
        const u32 head = kind == ACPI_RESOURCE_SERIAL_TYPE_SPI ? RECORD_SIZE(spi_serial_bus)
                                                               : RECORD_SIZE(common_serial_bus);
        rec = head + src + vendor_len;
        if (!r)
            break;
        struct acpi_resource_common_serialbus *c = &r->common_serial_bus;
        c->revision_id = b[0];
        c->resource_source.index = b[1];
        c->type = kind;
        c->slave_mode = b[3] & 1;
        c->producer_consumer = (b[3] >> 1) & 1;
        c->type_revision_id = b[6];
        c->type_data_length = (u16)tdl;
        const u16 flags = get_unaligned_le16(b + 4);
        if (kind == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
            struct acpi_resource_spi_serialbus *spi = &r->spi_serial_bus;
            spi->wire_mode = flags & 1;
            spi->device_polarity = (flags >> 1) & 1;
            spi->connection_speed = get_unaligned_le32(data);
            spi->data_bit_length = data[4];
            spi->clock_phase = data[5];
            spi->clock_polarity = data[6];
            spi->device_selection = get_unaligned_le16(data + 7);
        }
        // The path comes first and the vendor data after it, the reverse of their order in the
        // stream. Starting at head keeps both clear of the SPI fields.
        u8 *room = (u8 *)out + head;
        c->resource_source.string_length = (u16)src;
        if (src) {
            memcpy(room, path_at, path);
            room[path] = 0;
            c->resource_source.string_ptr = (char *)room;
            room += src;
        }
        c->vendor_length = (u16)vendor_len;
        if (vendor_len) {
            memcpy(room, data + fields, vendor_len);
            c->vendor_data = room;
        }
        break;
    }
    default:
        return AE_AML_INVALID_RESOURCE_TYPE;
    }
    // The rounded size is also the record's length, and walkers add that to reach the next record.
    rec = round_record(rec);
    if (out) {
        out->type = type;
        out->length = rec;
    }
    *size = rec;
    return AE_OK;
}

// Walks a template to its end tag, sizing (and with `out`, filling) the
// list. A non-zero checksum must make the template's bytes sum to zero.
acpi_status convert_aml(const u8 *aml, u32 aml_length, u8 *out, u32 *list_size)
{
    // Both passes go through this one loop, so they refuse the same input and add up the same
    // total. Each descriptor is at least one byte long, so p moves on each time round and the loop
    // ends at an end tag or with an error.
    const u8 *p = aml, *end = aml + aml_length;
    u32 total = 0;
    for (;;) {
        aml_desc d;
        u32 rec;
        acpi_status status = next_desc(p, end, &d);
        // decode() is reached only with a header whose whole payload lies inside the buffer; it
        // relies on that for all its reads.
        if (status == AE_OK)
            status = decode(d, out ? (struct acpi_resource *)(out + total) : nullptr, &rec);
        if (status != AE_OK)
            return status;
        total += rec;
        p += d.total;
        if (d.name == SMALL_END_TAG) {
            // The sum runs from the first byte through the end tag, since p has been moved past
            // it. A zero checksum byte means that none was given. Bytes after the end tag are not
            // looked at.
            if (d.body_len && d.body[0] && acpi_tb_checksum(aml, (u32)(p - aml)) != 0)
                return AE_BAD_CHECKSUM;
            break;
        }
    }
    *list_size = total;
    return AE_OK;
}

// The next record of a caller's list, checked to lie inside it and to be
// long enough for its kind's fixed part and arrays.
acpi_status check_record(const u8 *list, u32 list_length, u32 off)
{
    // Testing off first keeps the subtraction from wrapping. Too little room for another header
    // means that the list stopped without an end tag.
    if (off > list_length || list_length - off < ACPI_RS_SIZE_NO_DATA)
        return AE_AML_NO_RESOURCE_END_TAG;
    const struct acpi_resource *r = (const struct acpi_resource *)(list + off);
    if (r->type > ACPI_RESOURCE_TYPE_MAX)
        return AE_AML_INVALID_RESOURCE_TYPE;
    // The lower bound also makes walks end: a record of length 0 would leave the offset where it
    // is.
    if (r->length < ACPI_RS_SIZE_NO_DATA || r->length > list_length - off)
        return AE_AML_BAD_RESOURCE_LENGTH;
    u32 need = ACPI_RS_SIZE_NO_DATA;
    switch (r->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        // Counted from the start of the array, so the slot included in the record type is not
        // counted twice. Three interrupts need three bytes from interrupts on.
        need = (u32)__builtin_offsetof(struct acpi_resource, data.irq.interrupts) + r->data.irq.interrupt_count;
        break;
    case ACPI_RESOURCE_TYPE_DMA:
        need = (u32)__builtin_offsetof(struct acpi_resource, data.dma.channels) + r->data.dma.channel_count;
        break;
    case ACPI_RESOURCE_TYPE_VENDOR:
        need = (u32)__builtin_offsetof(struct acpi_resource, data.vendor.byte_data) + r->data.vendor.byte_length;
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        need = (u32)__builtin_offsetof(struct acpi_resource, data.extended_irq.interrupts) +
               4u * r->data.extended_irq.interrupt_count;
        break;
    case ACPI_RESOURCE_TYPE_GPIO: {
        // The pin table must lie inside the record that carries it.
        const u8 *pins = (const u8 *)r->data.gpio.pin_table;
        const u8 *rec = (const u8 *)r;
        need = RECORD_SIZE(gpio);
        // Records refer to their pin table by pointer, so a list whose bytes were copied elsewhere
        // without adjusting the pointers fails here. The order of the tests matters: the remaining
        // length is computed only once pins is known to lie within the record.
        if (r->data.gpio.pin_table_length &&
            (pins < rec + need || pins > rec + r->length ||
             (u32)(rec + r->length - pins) < 2u * r->data.gpio.pin_table_length))
            return AE_AML_BAD_RESOURCE_LENGTH;
        break;
    }
    case ACPI_RESOURCE_TYPE_FIXED_DMA:
        need = RECORD_SIZE(fixed_dma);
        break;
    case ACPI_RESOURCE_TYPE_SERIAL_BUS: {
        // So must the vendor data.
        const struct acpi_resource_common_serialbus *c = &r->data.common_serial_bus;
        // The common part must be present before its type and vendor fields can be read.
        if (r->length < RECORD_SIZE(common_serial_bus))
            return AE_AML_BAD_RESOURCE_LENGTH;
        const u8 *vendor = c->vendor_data, *rec = (const u8 *)r;
        need = c->type == ACPI_RESOURCE_SERIAL_TYPE_SPI ? RECORD_SIZE(spi_serial_bus)
                                                         : RECORD_SIZE(common_serial_bus);
        // When the record is too short for its kind this is skipped, and the length test at the
        // end refuses it.
        if (need <= r->length && c->vendor_length &&
            (vendor < rec + need || vendor > rec + r->length ||
             (u32)(rec + r->length - vendor) < c->vendor_length))
            return AE_AML_BAD_RESOURCE_LENGTH;
        break;
    }
    default:
        break;
    }
    if (need > r->length)
        return AE_AML_BAD_RESOURCE_LENGTH;
    return AE_OK;
}

// Writes the header of a large descriptor. body_len is stored in 16 bits, so it must not exceed
// 0xFFFF.
u32 put_large(u8 *o, u8 name, u32 body_len)
{
    if (o) {
        o[0] = name;
        put_unaligned_le16((u16)body_len, o + 1);
    }
    return 3;
}

// Appends a resource source (index and NUL-terminated path) when the
// record names one; returns the bytes written.
u32 encode_source(const struct acpi_resource_source *src, u8 *o)
{
    // The index byte is written only along with a path.
    if (!src->string_ptr || !src->string_length)
        return 0;
    // string_length bounds the search in case the string has no NUL. For "AB" the result is 4
    // bytes: index, two characters and the NUL.
    const u32 len = (u32)strnlen(src->string_ptr, src->string_length);
    if (o) {
        o[0] = src->index;
        memcpy(o + 1, src->string_ptr, len);
        o[1 + len] = 0;
    }
    return len + 2;
}

// Encodes one record; with `o` null only sizes it.
acpi_status encode(const struct acpi_resource *res, u8 *o, u32 *size)
{
    const union acpi_resource_data *r = &res->data;
    // Holds the fixed payload of the large kinds until it is copied out at the end or, for address
    // records, in their case. It has the size of the largest of them, the extended 64-bit address.
    // Filling it in the sizing pass too costs little and lets the value checks run before any
    // buffer is obtained.
    u8 body[EXT_ADDRESS64_LEN];
    u32 n = 0;

    switch (res->type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
        u16 mask = 0;
        for (u32 i = 0; i < r->irq.interrupt_count; i++) {
            if (r->irq.interrupts[i] > 15)
                return AE_AML_BAD_RESOURCE_VALUE;
            mask = (u16)(mask | 1u << r->irq.interrupts[i]);
        }
        const bool defaults = r->irq.triggering == ACPI_EDGE_SENSITIVE && !r->irq.polarity &&
                              !r->irq.sharable && !r->irq.wake_capable;
        // The short form cannot express flags. It is used only if the record came from one and its
        // flags still have the values that the form implies; a changed flag forces the three-byte
        // form.
        const u32 len = r->irq.descriptor_length == 2 && defaults ? 2 : 3;
        if (o) {
            o[0] = (u8)(SMALL_IRQ << 3 | len);
            put_unaligned_le16(mask, o + 1);
            if (len == 3)
                o[3] = (u8)((r->irq.triggering & 1) | (r->irq.polarity & 1) << 3 |
                            (r->irq.sharable & 1) << 4 | (r->irq.wake_capable & 1) << 5);
        }
        *size = 1 + len;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_DMA: {
        u8 mask = 0;
        for (u32 i = 0; i < r->dma.channel_count; i++) {
            if (r->dma.channels[i] > 7)
                return AE_AML_BAD_RESOURCE_VALUE;
            mask = (u8)(mask | 1u << r->dma.channels[i]);
        }
        if (o) {
            o[0] = SMALL_DMA << 3 | 2;
            o[1] = mask;
            o[2] = (u8)((r->dma.transfer & 3) | (r->dma.bus_master & 1) << 2 | (r->dma.type & 3) << 5);
        }
        *size = 3;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
        // Without the priority byte the two priorities are not written, and decoding gives the
        // default of 1 for both.
        const u32 len = r->start_dpf.descriptor_length ? 1 : 0;
        if (o) {
            o[0] = (u8)(SMALL_START_DEP << 3 | len);
            if (len)
                o[1] = (u8)((r->start_dpf.compatibility_priority & 3) |
                            (r->start_dpf.performance_robustness & 3) << 2);
        }
        *size = 1 + len;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        if (o)
            o[0] = SMALL_END_DEP << 3;
        *size = 1;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IO:
        if (o) {
            o[0] = SMALL_IO << 3 | 7;
            o[1] = r->io.io_decode & 1;
            put_unaligned_le16(r->io.minimum, o + 2);
            put_unaligned_le16(r->io.maximum, o + 4);
            o[6] = r->io.alignment;
            o[7] = r->io.address_length;
        }
        *size = 8;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        if (r->fixed_io.address > 0x3FF)
            return AE_AML_BAD_RESOURCE_VALUE;
        if (o) {
            o[0] = SMALL_FIXED_IO << 3 | 3;
            put_unaligned_le16(r->fixed_io.address, o + 1);
            o[3] = r->fixed_io.address_length;
        }
        *size = 4;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_FIXED_DMA:
        if (o) {
            o[0] = SMALL_FIXED_DMA << 3 | FIXED_DMA_LEN;
            put_unaligned_le16(r->fixed_dma.request_lines, o + 1);
            put_unaligned_le16(r->fixed_dma.channels, o + 3);
            o[5] = r->fixed_dma.width;
        }
        *size = 1 + FIXED_DMA_LEN;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_VENDOR: {
        const u32 len = r->vendor.byte_length;
        // An empty vendor descriptor is refused here just as it is when decoding.
        if (len == 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        // A small header can state at most 7 payload bytes. Seven data bytes thus encode to 8 in
        // all, and eight need the large header and encode to 11.
        const u32 head = len <= 7 ? 1 : 3;
        if (o) {
            if (head == 1)
                o[0] = (u8)(SMALL_VENDOR << 3 | len);
            else
                put_large(o, LARGE_VENDOR, len);
            memcpy(o + head, r->vendor.byte_data, len);
        }
        *size = head + len;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_END_TAG:
        if (o) {
            // The checksum byte is present but zero, which convert_aml() takes as not given.
            o[0] = SMALL_END_TAG << 3 | 1;
            o[1] = 0;  // no checksum
        }
        *size = 2;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_MEMORY24: {
        const struct acpi_resource_memory24 *m = &r->memory24;
        // The stream has 16 bits in 256-byte units, so the low 8 bits and all above bit 23 must be
        // clear. 0xD0000 is stored as 0x0D00, while 0xD0010 would lose its low part and is
        // refused.
        if (((m->minimum | m->maximum | m->address_length) & 0xFF) ||
            ((m->minimum | m->maximum | m->address_length) >> 24))
            return AE_AML_BAD_RESOURCE_VALUE;
        body[0] = m->write_protect & 1;
        put_unaligned_le16((u16)(m->minimum >> 8), body + 1);
        put_unaligned_le16((u16)(m->maximum >> 8), body + 3);
        put_unaligned_le16(m->alignment, body + 5);
        put_unaligned_le16((u16)(m->address_length >> 8), body + 7);
        n = MEMORY24_LEN;
        break;
    }
    case ACPI_RESOURCE_TYPE_MEMORY32:
        body[0] = r->memory32.write_protect & 1;
        put_unaligned_le32(r->memory32.minimum, body + 1);
        put_unaligned_le32(r->memory32.maximum, body + 5);
        put_unaligned_le32(r->memory32.alignment, body + 9);
        put_unaligned_le32(r->memory32.address_length, body + 13);
        n = MEMORY32_LEN;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        body[0] = r->fixed_memory32.write_protect & 1;
        put_unaligned_le32(r->fixed_memory32.address, body + 1);
        put_unaligned_le32(r->fixed_memory32.address_length, body + 5);
        n = FIXED_MEMORY32_LEN;
        break;
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        body[0] = r->generic_reg.space_id;
        body[1] = r->generic_reg.bit_width;
        body[2] = r->generic_reg.bit_offset;
        body[3] = r->generic_reg.access_size;
        put_unaligned_le64(r->generic_reg.address, body + 4);
        n = GENERIC_REG_LEN;
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64: {
        // Fills body[0] to body[2]; the values go in behind them in the order decode() reads them.
        encode_address_flags(&r->address, body);
        u8 *v = body + 3;
        const struct acpi_resource_source *src;
        u8 name;
        if (res->type == ACPI_RESOURCE_TYPE_ADDRESS16) {
            put_unaligned_le16(r->address16.granularity, v);
            put_unaligned_le16(r->address16.minimum, v + 2);
            put_unaligned_le16(r->address16.maximum, v + 4);
            put_unaligned_le16(r->address16.translation_offset, v + 6);
            put_unaligned_le16(r->address16.address_length, v + 8);
            n = ADDRESS16_LEN, name = LARGE_ADDRESS16, src = &r->address16.resource_source;
        } else if (res->type == ACPI_RESOURCE_TYPE_ADDRESS32) {
            put_unaligned_le32(r->address32.granularity, v);
            put_unaligned_le32(r->address32.minimum, v + 4);
            put_unaligned_le32(r->address32.maximum, v + 8);
            put_unaligned_le32(r->address32.translation_offset, v + 12);
            put_unaligned_le32(r->address32.address_length, v + 16);
            n = ADDRESS32_LEN, name = LARGE_ADDRESS32, src = &r->address32.resource_source;
        } else {
            put_unaligned_le64(r->address64.granularity, v);
            put_unaligned_le64(r->address64.minimum, v + 8);
            put_unaligned_le64(r->address64.maximum, v + 16);
            put_unaligned_le64(r->address64.translation_offset, v + 24);
            put_unaligned_le64(r->address64.address_length, v + 32);
            n = ADDRESS64_LEN, name = LARGE_ADDRESS64, src = &r->address64.resource_source;
        }
        // The same function sizes and writes the source, so the size reported and the bytes
        // written agree.
        const u32 s = encode_source(src, nullptr);
        // The payload length has to fit the 16-bit field of the header, and a long path could push
        // it over.
        if (n + s > 0xFFFF)
            return AE_AML_BAD_RESOURCE_LENGTH;
        if (o) {
            put_large(o, name, n + s);
            // Only the fixed part goes through body. The source has no fixed size and is written
            // straight to the output behind it.
            memcpy(o + 3, body, n);
            encode_source(src, o + 3 + n);
        }
        *size = 3 + n + s;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: {
        encode_address_flags(&r->address, body);
        body[3] = r->ext_address64.revision_id;
        body[4] = 0;
        u8 *v = body + 5;
        put_unaligned_le64(r->ext_address64.granularity, v);
        put_unaligned_le64(r->ext_address64.minimum, v + 8);
        put_unaligned_le64(r->ext_address64.maximum, v + 16);
        put_unaligned_le64(r->ext_address64.translation_offset, v + 24);
        put_unaligned_le64(r->ext_address64.address_length, v + 32);
        put_unaligned_le64(r->ext_address64.type_specific, v + 40);
        n = EXT_ADDRESS64_LEN;
        break;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        const struct acpi_resource_extended_irq *x = &r->extended_irq;
        // An extended interrupt descriptor must name at least one interrupt.
        if (!x->interrupt_count)
            return AE_AML_BAD_RESOURCE_VALUE;
        const u32 fixed = EXT_IRQ_MIN_LEN + 4u * x->interrupt_count;
        const u32 s = encode_source(&x->resource_source, nullptr);
        if (o) {
            // Written directly to the output: up to 255 interrupts take 1022 bytes, far more than
            // body holds.
            put_large(o, LARGE_EXT_IRQ, fixed + s);
            o[3] = (u8)((x->producer_consumer & 1) | (x->triggering & 1) << 1 |
                        (x->polarity & 1) << 2 | (x->sharable & 1) << 3 | (x->wake_capable & 1) << 4);
            o[4] = x->interrupt_count;
            for (u32 i = 0; i < x->interrupt_count; i++)
                put_unaligned_le32(x->interrupts[i], o + 5 + 4 * i);
            encode_source(&x->resource_source, o + 3 + fixed);
        }
        *size = 3 + fixed + s;
        return AE_OK;
    }
    default:
        // A type with no case above, such as GPIO or serial bus, fails the whole list and is not
        // left out silently.
        return AE_AML_INVALID_RESOURCE_TYPE;
    }
    // Reached by the kinds that left the switch with body and n set: the memory kinds, the generic
    // register and the extended address. The last branch of this choice is the extended address,
    // so another kind that ends its case with break needs its name added here.
    if (o) {
        put_large(o, (u8)(res->type == ACPI_RESOURCE_TYPE_MEMORY24 ? LARGE_MEMORY24
                          : res->type == ACPI_RESOURCE_TYPE_MEMORY32 ? LARGE_MEMORY32
                          : res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32 ? LARGE_FIXED_MEMORY32
                          : res->type == ACPI_RESOURCE_TYPE_GENERIC_REGISTER ? LARGE_GENERIC_REG
                                                                              : LARGE_EXT_ADDRESS64),
                  n);
        memcpy(o + 3, body, n);
    }
    *size = 3 + n;
    return AE_OK;
}

// Encodes a caller's list up to its end tag; with `out` null only sizes it.
acpi_status convert_list(const u8 *list, u32 list_length, u8 *out, u32 *aml_size)
{
    u32 off = 0, total = 0;
    for (;;) {
        // The record is checked before encode() reads it, in both passes.
        acpi_status status = check_record(list, list_length, off);
        if (status != AE_OK)
            return status;
        const struct acpi_resource *r = (const struct acpi_resource *)(list + off);
        u32 n;
        status = encode(r, out ? out + total : nullptr, &n);
        if (status != AE_OK)
            return status;
        total += n;
        // Tested after encoding, so the end tag is part of the output. Records behind it are
        // ignored.
        if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
            break;
        off += r->length;
    }
    *aml_size = total;
    return AE_OK;
}

// Copies a 16 or 32-bit address record into the 64-bit form. The common leading fields are copied
// as bytes, which works because each address record begins with them; the numbers are assigned one
// by one since their widths differ.
template <typename A>
void widen(const A &a, struct acpi_resource_address64 *out)
{
    memcpy(out, &a, sizeof(struct acpi_resource_address));
    out->granularity = a.granularity;
    out->minimum = a.minimum;
    out->maximum = a.maximum;
    out->translation_offset = a.translation_offset;
    out->address_length = a.address_length;
    // Copies the pointer, not the path: the string still belongs to the source record, which has
    // to outlive the result.
    out->resource_source = a.resource_source;
}

}  // namespace

extern "C" {

// Hands back a caller's buffer or a new one of `size` bytes, zeroed.
acpi_status acpi_ut_initialize_buffer(struct acpi_buffer *buf, u32 size)
{
    if (!buf)
        return AE_BAD_PARAMETER;
    // The buffer is allocated for the caller, who has to free it.
    if (buf->length == ACPI_ALLOCATE_BUFFER) {
        buf->pointer = kzalloc(size, GFP_KERNEL);
        if (!buf->pointer)
            return AE_NO_MEMORY;
    } else if (buf->length < size || !buf->pointer) {
        // Reports the size needed, so that a caller can ask with an empty buffer first and then
        // come back with one that fits.
        buf->length = size;
        return AE_BUFFER_OVERFLOW;
    } else {
        // A caller's buffer is cleared as well, because decode() leaves unused fields alone and
        // counts up from zero.
        memset(buf->pointer, 0, size);
    }
    buf->length = size;
    return AE_OK;
}

// Decodes in two passes: the first checks the whole template and finds the list's size, the second
// fills the buffer. Bad input is thus refused before output_buffer is touched.
acpi_status acpi_rs_create_resource_list(const u8 *aml, u32 aml_length,
                                         struct acpi_buffer *output_buffer)
{
    if (!aml)
        return AE_BAD_PARAMETER;
    u32 size;
    acpi_status status = convert_aml(aml, aml_length, nullptr, &size);
    if (status == AE_OK)
        status = acpi_ut_initialize_buffer(output_buffer, size);
    // The status can be ignored: the same bytes passed a moment ago, and both passes make the same
    // checks. The template must not change in between.
    if (status == AE_OK)
        convert_aml(aml, aml_length, (u8 *)output_buffer->pointer, &size);
    return status;
}

// The opposite direction with the same two passes. resource_list->length bounds the walk, but the
// end tag decides where the list ends, so a buffer longer than its list is fine.
acpi_status acpi_rs_create_aml_resources(struct acpi_buffer *resource_list,
                                         struct acpi_buffer *output_buffer)
{
    if (!resource_list || !resource_list->pointer)
        return AE_BAD_PARAMETER;
    const u8 *list = (const u8 *)resource_list->pointer;
    u32 size;
    acpi_status status = convert_list(list, resource_list->length, nullptr, &size);
    if (status == AE_OK)
        status = acpi_ut_initialize_buffer(output_buffer, size);
    if (status == AE_OK)
        convert_list(list, resource_list->length, (u8 *)output_buffer->pointer, &size);
    return status;
}

// The callback sees every record, the end tag included; AE_CTRL_TERMINATE
// ends the walk with success, any other failure ends it with that status.
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer,
                                      acpi_walk_resource_callback user_function, void *context)
{
    // A buffer too short for even the smallest record cannot hold an end tag.
    if (!buffer || !buffer->pointer || !user_function || buffer->length < ACPI_RS_SIZE_MIN)
        return AE_BAD_PARAMETER;
    u8 *list = (u8 *)buffer->pointer;
    for (u32 off = 0;;) {
        // Each record is checked just before the callback sees it, so records ahead of a bad one
        // have been delivered by the time the error is returned.
        acpi_status status = check_record(list, buffer->length, off);
        if (status != AE_OK)
            return status;
        struct acpi_resource *r = (struct acpi_resource *)(list + off);
        status = user_function(r, context);
        if (status == AE_CTRL_TERMINATE)
            return AE_OK;
        if (status != AE_OK)
            return status;
        // type and length are read after the callback. It may edit a record's contents in place,
        // but it must keep those two correct for the walk to go on.
        if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
            return AE_OK;
        off += r->length;
    }
}

// Lets callers treat the three plain address kinds as one. Other types, the extended 64-bit
// address among them, give AE_BAD_PARAMETER and leave *out untouched. A source path in the result
// still points into the given resource.
acpi_status acpi_resource_to_address64(struct acpi_resource *resource,
                                       struct acpi_resource_address64 *out)
{
    if (!resource || !out)
        return AE_BAD_PARAMETER;
    const union acpi_resource_data *r = &resource->data;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_ADDRESS16:
        widen(r->address16, out);
        return AE_OK;
    case ACPI_RESOURCE_TYPE_ADDRESS32:
        widen(r->address32, out);
        return AE_OK;
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        *out = r->address64;
        return AE_OK;
    default:
        return AE_BAD_PARAMETER;
    }
}

}  // extern "C"
