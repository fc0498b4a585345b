// The register maps' wire formats: whole-message formatters of the packed
// layouts, and address and value formatters and parsers by width and byte
// order. Pure code, also built for the host's unit tests.
#include <tovra/regmap.h>
#include <tovra/string.h>

namespace {

u8 *bytes(void *p) { return static_cast<u8 *>(p); }
const u8 *bytes(const void *p) { return static_cast<const u8 *>(p); }

} // namespace

extern "C" {

// Register in the top two bits, value in the low six: 2 and 0x15 give 0x95. The value is not
// masked, so a wider one would spill into the register bits.
void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    bytes(map->work_buf)[0] = (u8)((reg << 6) | val);
}

void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    regmap_format_16_be(map->work_buf, (reg << 12) | val, 0);
}

void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    regmap_format_16_be(map->work_buf, (reg << 9) | val, 0);
}

// Ten and fourteen bits share the middle byte. Register 0x2c5 and value 0x3a5c give 0xb1, then
// 0x3a | 0x40 = 0x7a, then 0x5c.
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = bytes(map->work_buf);
    out[2] = (u8)val;
    out[1] = (u8)((val >> 8) | (reg << 6));
    out[0] = (u8)(reg >> 2);
}

// The shift moves an address past the padding bits that fill its last byte; values are formatted
// with shift 0.
void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
    bytes(buf)[0] = (u8)(val << shift);
}

void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
    val <<= shift;
    bytes(buf)[0] = (u8)(val >> 8);
    bytes(buf)[1] = (u8)val;
}

// Goes through memcpy because the buffer need not be aligned for a u16.
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
    u16 v = (u16)(val << shift);
    memcpy(buf, &v, sizeof(v));
}

void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
    val <<= shift;
    bytes(buf)[0] = (u8)(val >> 16);
    bytes(buf)[1] = (u8)(val >> 8);
    bytes(buf)[2] = (u8)val;
}

void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
    val <<= shift;
    for (int i = 0; i < 4; i++)
        bytes(buf)[i] = (u8)(val >> (24 - 8 * i));
}

void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
    u32 v = val << shift;
    memcpy(buf, &v, sizeof(v));
}

unsigned int regmap_parse_8(const void *buf)
{
    return bytes(buf)[0];
}

unsigned int regmap_parse_16_be(const void *buf)
{
    return (unsigned int)bytes(buf)[0] << 8 | bytes(buf)[1];
}

unsigned int regmap_parse_16_native(const void *buf)
{
    u16 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}

unsigned int regmap_parse_24(const void *buf)
{
    const u8 *b = bytes(buf);
    return (unsigned int)b[0] << 16 | (unsigned int)b[1] << 8 | b[2];
}

// The bytes are widened to unsigned first, as shifting a promoted int by 24 could overflow into
// its sign.
unsigned int regmap_parse_32_be(const void *buf)
{
    const u8 *b = bytes(buf);
    return (unsigned int)b[0] << 24 | (unsigned int)b[1] << 16 | (unsigned int)b[2] << 8 | b[3];
}

unsigned int regmap_parse_32_native(const void *buf)
{
    u32 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}

// A plain swap is its own inverse, so the same function serves reads and, in regmap_bulk_write,
// the way back to wire order.
void regmap_parse_16_be_inplace(void *buf)
{
    u8 *b = bytes(buf);
    u8 t = b[0];
    b[0] = b[1];
    b[1] = t;
}

void regmap_parse_32_be_inplace(void *buf)
{
    u8 *b = bytes(buf);
    u8 t = b[0];
    b[0] = b[3];
    b[3] = t;
    t = b[1];
    b[1] = b[2];
    b[2] = t;
}

// For values already in host order. It exists so that parse_inplace is non-null, which the bulk
// calls test before they use the raw path.
void regmap_parse_inplace_noop(void *buf)
{
}

} // extern "C"
