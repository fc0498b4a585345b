// Conversions between UTF-8, UTF-32 and UTF-16: no shared state, portable
// (host-tested). Only code points up to U+10FFFF outside the surrogates
// are accepted, so only the first four rows of the coding table ever end a
// sequence that is kept.
#include <tovra/nls.h>
#include <tovra/errno.h>

namespace {

struct utf8_table {
    int cmask;
    int cval;
    int shift;
    long lmask;
    long lval;
};

constexpr utf8_table utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

constexpr unicode_t UNICODE_MAX = 0x0010ffff;
constexpr unicode_t PLANE_SIZE = 0x00010000;
constexpr unicode_t SURROGATE_MASK = 0xfffff800;
constexpr unicode_t SURROGATE_PAIR = 0x0000d800;
constexpr unicode_t SURROGATE_LOW = 0x00000400;
constexpr unicode_t SURROGATE_BITS = 0x000003ff;

constexpr bool invalid_point(unsigned long l)
{
    return l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR;
}

inline u16 swab16(u16 v)
{
    return (u16)((v << 8) | (v >> 8));
}

// This processor is little-endian: only big-endian units are swapped.
inline void put_utf16(wchar16_t *s, unsigned c, enum utf16_endian endian)
{
    *s = endian == UTF16_BIG_ENDIAN ? swab16((u16)c) : (u16)c;
}

inline unsigned long get_utf16(unsigned c, enum utf16_endian endian)
{
    return endian == UTF16_BIG_ENDIAN ? swab16((u16)c) : (u16)c;
}

} // namespace

extern "C" {

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
    int nc = 0;
    unsigned long c0 = *s, l = c0;
    // Unsigned: the lead byte's own bits shift out of the top harmlessly
    // before the row's mask removes them.
    for (const struct utf8_table *t = utf8_table; t->cmask; t++) {
        nc++;
        if ((c0 & (unsigned long)t->cmask) == (unsigned long)t->cval) {
            l &= (unsigned long)t->lmask;
            if (l < (unsigned long)t->lval || invalid_point(l))
                return -1;
            *pu = (unicode_t)l;
            return nc;
        }
        if (inlen <= nc)
            return -1;
        s++;
        unsigned long c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | c;
    }
    return -1;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
    if (!s)
        return 0;
    unsigned long l = u;
    if (invalid_point(l))
        return -1;
    int nc = 0;
    for (const struct utf8_table *t = utf8_table; t->cmask && maxout; t++, maxout--) {
        nc++;
        if (l <= (unsigned long)t->lmask) {
            int c = t->shift;
            *s = (u8)(t->cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (u8)(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}

int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar16_t *pwcs,
                    int maxout)
{
    wchar16_t *op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            unicode_t u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                if (maxout < 2)
                    break;
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return (int)(op - pwcs);
}

int utf16s_to_utf8s(const wchar16_t *pwcs, int inlen, enum utf16_endian endian, u8 *s,
                    int maxout)
{
    u8 *op = s;
    while (inlen > 0 && maxout > 0) {
        unsigned long u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW)
                    continue;       // a low surrogate on its own
                if (inlen <= 0)
                    break;
                unsigned long v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW))
                    continue;       // a high one without its partner
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8((unicode_t)u, op, maxout);
            if (size == -1)
                continue;           // does not fit, or invalid: skipped
            op += size;
            maxout -= size;
        } else {
            *op++ = (u8)u;
            maxout--;
        }
    }
    return (int)(op - s);
}

} // extern "C"
