// Bit-order reversal of 8-, 16- and 32-bit values.
#include <tovra/bitrev.h>
#include <tovra/export.h>

namespace {

struct byte_table {
    u8 v[256];
};

constexpr byte_table make_byte_rev_table()
{
    byte_table t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = 0;
        // Bit n of i lands in bit 7 - n of r: 0x06 gives 0x60.
        for (unsigned bit = 0; bit < 8; bit++)
            if (i & (1u << bit))
                r |= 0x80u >> bit;
        t.v[i] = (u8)r;
    }
    return t;
}

constexpr byte_table rev = make_byte_rev_table();
static_assert(rev.v[0x01] == 0x80 && rev.v[0x0f] == 0xf0 && rev.v[0xa5] == 0xa5);

} // namespace

// An array cannot be initialised from another array, so the macros spell out all 256 elements of
// rev.v.
extern "C" const u8 byte_rev_table[256] = {
#define R4(i) rev.v[(i)], rev.v[(i) + 1], rev.v[(i) + 2], rev.v[(i) + 3]
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
EXPORT_SYMBOL_GPL(byte_rev_table);

extern "C" u16 bitrev16(u16 x)
{
    // The two bytes also trade places: 0x1234 becomes 0x2c48.
    return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}
EXPORT_SYMBOL(bitrev16);

extern "C" u32 bitrev32(u32 x)
{
    // Without the cast the u16 would promote to int, and shifting a set bit 15 left by 16 would
    // overflow it.
    return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16);
}
EXPORT_SYMBOL(bitrev32);
