#pragma once
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/bug.h>

// The host tests see the C library's <limits.h> first; the kernel's typed
// limits replace it.
#undef USHRT_MAX
#undef SHRT_MAX
#undef SHRT_MIN
#undef INT_MAX
#undef INT_MIN
#undef UINT_MAX
#undef LONG_MAX
#undef LONG_MIN
#undef ULONG_MAX
#undef LLONG_MAX
#undef LLONG_MIN
#undef ULLONG_MAX
#define USHRT_MAX   ((u16)(~0U))
#define SHRT_MAX    ((s16)(USHRT_MAX >> 1))
#define SHRT_MIN    ((s16)(-SHRT_MAX - 1))
#define INT_MAX     ((int)(~0U >> 1))
#define INT_MIN     (-INT_MAX - 1)
#define UINT_MAX    (~0U)
#define LONG_MAX    ((long)(~0UL >> 1))
#define LONG_MIN    (-LONG_MAX - 1)
#define ULONG_MAX   (~0UL)
#define LLONG_MAX   ((long long)(~0ULL >> 1))
#define LLONG_MIN   (-LLONG_MAX - 1)
#define ULLONG_MAX  (~0ULL)
#define U8_MAX      ((u8)~0U)
#define S8_MAX      ((s8)(U8_MAX >> 1))
#define S8_MIN      ((s8)(-S8_MAX - 1))
#define U16_MAX     ((u16)~0U)
#define S16_MAX     ((s16)(U16_MAX >> 1))
#define S16_MIN     ((s16)(-S16_MAX - 1))
#define U32_MAX     ((u32)~0U)
#define S32_MAX     ((s32)(U32_MAX >> 1))
#define S32_MIN     ((s32)(-S32_MAX - 1))
#define U64_MAX     ((u64)~0ULL)
#define S64_MAX     ((s64)(U64_MAX >> 1))
#define S64_MIN     ((s64)(-S64_MAX - 1))

#define ALIGN(x, a)             (((x) + ((__typeof__(+(x)))(a) - 1)) & ~((__typeof__(+(x)))(a) - 1))
#define ALIGN_DOWN(x, a)        ((x) & ~((__typeof__(+(x)))(a) - 1))
#define IS_ALIGNED(x, a)        (((x) & ((__typeof__(+(x)))(a) - 1)) == 0)
#define PTR_ALIGN(p, a)         ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define DIV_ROUND_UP(n, d)      (((n) + (d) - 1) / (d))
#define DIV_ROUND_CLOSEST(x, d) (((x) + ((d) / 2)) / (d))
#define roundup(x, y)           ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y)         ((x) - ((x) % (y)))
#define round_up(x, y)          ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y)        ((x) & ~((__typeof__(x))((y) - 1)))
#define upper_32_bits(n)        ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n)        ((u32)(n))

#define min(x, y)   ({ auto _x = (x); auto _y = (y); _x < _y ? _x : _y; })
#define max(x, y)   ({ auto _x = (x); auto _y = (y); _x > _y ? _x : _y; })
#define min_t(t, x, y) ({ t _x = (x); t _y = (y); _x < _y ? _x : _y; })
#define max_t(t, x, y) ({ t _x = (x); t _y = (y); _x > _y ? _x : _y; })
#define clamp(v, lo, hi)        min(max(v, lo), hi)
#define clamp_t(t, v, lo, hi)   min_t(t, max_t(t, v, lo), hi)
#define clamp_val(v, lo, hi)    clamp_t(__typeof__(v), v, lo, hi)
#define swap(a, b)  do { auto _t = (a); (a) = (b); (b) = _t; } while (0)
#define abs(x)      ({ auto _v = (x); _v < 0 ? -_v : _v; })

extern "C" {
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
int vsprintf(char *buf, const char *fmt, va_list args);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
// A new allocation of exactly the formatted text and its NUL, or NULL.
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
extern int oops_in_progress;
// Floor of the square root.
unsigned long int_sqrt(unsigned long x) __attribute__((const));
extern const char tovra_banner[];
}

// Formatted output (lib/vsprintf.cpp and companions).
extern "C" {
extern const char hex_asc[];
extern const char hex_asc_upper[];
// 0 prints %pK pointers, 1 only to readers holding CAP_SYSLOG, 2 never.
extern int kptr_restrict;
// Writes the decimal digits of num without a NUL; 0 if they do not fit.
int num_to_str(char *buf, int size, unsigned long long num);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
// Packed-argument printf: sizes of bin_buf are in 32-bit words.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
}
#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

// The argument of %pV: a nested format and its argument list.
struct va_format {
    const char *fmt;
    va_list *va;
};

#include <tovra/kstrtox.h>
