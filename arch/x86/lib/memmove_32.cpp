// memmove for overlapping areas: short moves load everything before storing;
// long moves whose addresses agree in their low bits use the string move in
// the safe direction; the rest copies 16 bytes per step.
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Moves of at least this many bytes with matching low address bits use the
// string move.
constexpr size_t STRING_MOVE_MIN = 680;

inline u32 ld32(const u8 *p) { u32 v; __builtin_memcpy(&v, p, 4); return v; }
inline void st32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }
inline u16 ld16(const u8 *p) { u16 v; __builtin_memcpy(&v, p, 2); return v; }
inline void st16(u8 *p, u16 v) { __builtin_memcpy(p, &v, 2); }

// n < 16: at most four loads, all before the first store, so either
// direction of overlap is safe.
inline void move_short(u8 *d, const u8 *s, size_t n)
{
    if (n >= 8) {
        u32 a = ld32(s), b = ld32(s + 4), c = ld32(s + n - 8), e = ld32(s + n - 4);
        st32(d, a);
        st32(d + 4, b);
        st32(d + n - 8, c);
        st32(d + n - 4, e);
    } else if (n >= 4) {
        u32 a = ld32(s), b = ld32(s + n - 4);
        st32(d, a);
        st32(d + n - 4, b);
    } else if (n >= 2) {
        u16 a = ld16(s), b = ld16(s + n - 2);
        st16(d, a);
        st16(d + n - 2, b);
    } else if (n == 1) {
        *d = *s;
    }
}

} // namespace

extern "C" void *memmove(void *dest, const void *src, size_t n)
{
    u8 *d = (u8 *)dest;
    const u8 *s = (const u8 *)src;
    bool same_low_bits = (((uintptr_t)d ^ (uintptr_t)s) & 0xff) == 0;
    int d0, d1, d2;

    if (n < 16) {
        move_short(d, s, n);
        return dest;
    }

    if (s >= d) {
        if (n >= STRING_MOVE_MIN && same_low_bits) {
            // The saved last word covers the bytes after the last whole word.
            u32 last = ld32(s + n - 4);
            asm volatile("rep movsl"
                         : "=&c"(d0), "=&D"(d1), "=&S"(d2)
                         : "0"(n / 4), "1"(d), "2"(s)
                         : "memory");
            st32(d + n - 4, last);
            return dest;
        }
        for (; n >= 16; n -= 16, s += 16, d += 16) {
            u32 a = ld32(s), b = ld32(s + 4);
            st32(d, a);
            st32(d + 4, b);
            a = ld32(s + 8);
            b = ld32(s + 12);
            st32(d + 8, a);
            st32(d + 12, b);
        }
        move_short(d, s, n);
        return dest;
    }

    if (n >= STRING_MOVE_MIN && same_low_bits) {
        // Backwards from the last word; the saved first word covers the
        // bytes before the first whole word.
        u32 first = ld32(s);
        asm volatile("std\n\t"
                     "rep movsl\n\t"
                     "cld"
                     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
                     : "0"(n / 4), "1"(d + n - 4), "2"(s + n - 4)
                     : "memory");
        st32(d, first);
        return dest;
    }
    while (n >= 16) {
        n -= 16;
        u32 a = ld32(s + n + 12), b = ld32(s + n + 8);
        st32(d + n + 12, a);
        st32(d + n + 8, b);
        a = ld32(s + n + 4);
        b = ld32(s + n);
        st32(d + n + 4, a);
        st32(d + n, b);
    }
    move_short(d, s, n);
    return dest;
}
EXPORT_SYMBOL(memmove);
