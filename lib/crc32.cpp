// Table-driven CRC-32 (reflected and MSB-first) and CRC-32C, eight bytes per
// step, and the combination of two adjacent checks without the data.
#include <tovra/crc32.h>
#include <tovra/export.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

// Row k holds row 0 advanced by k further zero bytes (slicing-by-8).
struct crc_table {
    u32 t[8][256];
};

constexpr crc_table make_table_le(u32 poly)
{
    crc_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
        tab.t[0][i] = crc;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = (tab.t[k - 1][i] >> 8) ^ tab.t[0][tab.t[k - 1][i] & 0xff];
    return tab;
}

// Entries are stored byte-swapped, so that the little-endian loop serves the
// MSB-first register too (the register is swapped around the loop).
constexpr crc_table make_table_be(u32 poly)
{
    crc_table tab{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
        tab.t[0][i] = crc;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = (tab.t[k - 1][i] << 8) ^ tab.t[0][tab.t[k - 1][i] >> 24];
    for (int k = 0; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            tab.t[k][i] = __builtin_bswap32(tab.t[k][i]);
    return tab;
}

} // namespace

extern "C" alignas(64) constexpr crc_table crc32table_le = make_table_le(CRC32_POLY_LE);
extern "C" alignas(64) constexpr crc_table crc32ctable_le = make_table_le(CRC32C_POLY_LE);
extern "C" alignas(64) constexpr crc_table crc32table_be = make_table_be(CRC32_POLY_BE);

namespace {

static_assert(crc32table_le.t[0][1] == 0x77073096 && crc32table_le.t[0][255] == 0x2d02ef8d);
static_assert(crc32ctable_le.t[0][1] == 0xf26b8303);
static_assert(crc32table_be.t[0][1] == __builtin_bswap32(CRC32_POLY_BE));

inline u32 load_le32(const unsigned char *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);     // x86 is little-endian
    return v;
}

u32 crc32_body(u32 crc, const unsigned char *p, size_t len, const crc_table &tab)
{
    const auto &t = tab.t;

    while (len && ((uintptr_t)p & 3)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
        len--;
    }
    for (; len >= 8; len -= 8, p += 8) {
        crc ^= load_le32(p);
        u32 q = load_le32(p + 4);
        crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^
              t[5][(crc >> 16) & 0xff] ^ t[4][crc >> 24] ^
              t[3][q & 0xff] ^ t[2][(q >> 8) & 0xff] ^
              t[1][(q >> 16) & 0xff] ^ t[0][q >> 24];
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

// GF(2) 32x32 matrices as 32 columns; bit n of a vector selects column n.
u32 gf2_matrix_times(const u32 *mat, u32 vec)
{
    u32 sum = 0;
    for (; vec; vec >>= 1, mat++)
        if (vec & 1)
            sum ^= *mat;
    return sum;
}

void gf2_matrix_square(u32 *square, const u32 *mat)
{
    for (int n = 0; n < 32; n++)
        square[n] = gf2_matrix_times(mat, mat[n]);
}

} // namespace

extern "C" {
// Advances crc1 over len2 zero bytes by repeated squaring of the one-zero-bit
// operator, then adds the second buffer's register.
static u32 crc32_generic_combine(u32 crc1, u32 crc2, size_t len2, u32 poly)
{
    u32 even[32], odd[32];

    if (len2 == 0)
        return crc1;

    odd[0] = poly;
    for (int n = 1; n < 32; n++)
        odd[n] = 1u << (n - 1);
    gf2_matrix_square(even, odd);   // two zero bits
    gf2_matrix_square(odd, even);   // four zero bits

    for (;;) {
        gf2_matrix_square(even, odd);   // first pass: one zero byte
        if ((len2 & 1) && crc1)
            crc1 = gf2_matrix_times(even, crc1);
        len2 >>= 1;
        if (!len2)
            break;
        gf2_matrix_square(odd, even);
        if ((len2 & 1) && crc1)
            crc1 = gf2_matrix_times(odd, crc1);
        len2 >>= 1;
        if (!len2)
            break;
    }
    return crc1 ^ crc2;
}
}

extern "C" u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le);
}
EXPORT_SYMBOL(crc32_le);

extern "C" u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le);
}
EXPORT_SYMBOL(__crc32c_le);

extern "C" u32 crc32_be(u32 crc, unsigned char const *p, size_t len)
{
    return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), p, len, crc32table_be));
}
EXPORT_SYMBOL(crc32_be);

extern "C" u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return crc32_generic_combine(crc1, crc2, len2, CRC32_POLY_LE);
}
EXPORT_SYMBOL(crc32_le_combine);

extern "C" u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return crc32_generic_combine(crc1, crc2, len2, CRC32C_POLY_LE);
}
EXPORT_SYMBOL(__crc32c_le_combine);
