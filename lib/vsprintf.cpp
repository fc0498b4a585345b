// The kernel's printf: format decoding, the number and string emitters and
// the vsnprintf family. Nothing here allocates, sleeps or takes a lock, so it
// runs in any context including hard interrupts and NMI.
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include "vsprintf_internal.h"

extern "C" {
// Turns a format string and its arguments into text. The loop in format_from asks format_decode
// for one piece at a time, fetches the argument through va_source, widens integers to 64 bits and
// hands the piece to an emitter. The printf_spec carries the decoder's state between calls, so a
// '*' pauses decoding until the loop has stored the fetched value. Emitters move the position on
// even beyond end, which is how finish() learns the untruncated length. The public functions
// differ in how they bound the buffer and which length they return.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";
EXPORT_SYMBOL(hex_asc);
EXPORT_SYMBOL(hex_asc_upper);
}

namespace vsprintf_detail {

// Reciprocal multiplications stand in for division by 10: the processor has
// no 64-bit divide and a 32-bit one is slow. Each constant is exact over the
// range it is used on.
char *put_dec_trunc8(char *buf, u32 r)
{
    // 0x1999999A is 2^32/10 rounded up, and below 10^8 the rounding error is too small to change
    // the quotient. The product needs 64 bits, so the cheaper 32-bit steps take over at four
    // digits.
    while (r > 9999) {
        u32 q = (u32)(((u64)r * 0x1999999A) >> 32);
        *buf++ = (char)('0' + (r - q * 10));
        r = q;
    }
    if (r > 999) {
        u32 q = (r * 0x199A) >> 16;
        *buf++ = (char)('0' + (r - q * 10));
        r = q;
    }
    while (r > 9) {
        u32 q = (r * 0xCD) >> 11;
        *buf++ = (char)('0' + (r - q * 10));
        r = q;
    }
    *buf++ = (char)('0' + r);
    return buf;
}

// Exactly four digits of q < 10000, lowest first.
static char *put_dec_full4(char *buf, u32 q)
{
    for (int i = 0; i < 4; i++) {
        u32 r = (q * 0xCCD) >> 15;
        *buf++ = (char)('0' + (q - r * 10));
        q = r;
    }
    return buf;
}

// Above 10^8 the value is split into 16-bit pieces and reassembled in base
// 10000 from the decimal expansions of 2^16, 2^32 and 2^48, so that only
// 32-bit arithmetic is needed.
char *put_dec(char *buf, unsigned long long n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, (u32)n);

    u32 q0 = (u32)n & 0xffff;
    u32 q1 = (u32)(n >> 16) & 0xffff;
    u32 q2 = (u32)(n >> 32) & 0xffff;
    u32 q3 = (u32)(n >> 48);

    // Each sum collects what the four pieces add to one base-10000 digit: 2^16 is 6|5536, 2^32 is
    // 42|9496|7296 and 2^48 is 281|4749|7671|0656. The largest sum, the second, stays below 1.2 *
    // 10^9 and fits in u32. For n = 2^32 only q2 is 1: the groups are 7296, 9496, 42 and 0, and
    // the six surplus zeros are trimmed at the end.
    u32 g = q0 + 5536 * q1 + 7296 * q2 + 656 * q3;
    u32 carry = g / 10000;
    buf = put_dec_full4(buf, g - carry * 10000);

    g = carry + 6 * q1 + 9496 * q2 + 7671 * q3;
    carry = g / 10000;
    buf = put_dec_full4(buf, g - carry * 10000);

    g = carry + 42 * q2 + 4749 * q3;
    carry = g / 10000;
    buf = put_dec_full4(buf, g - carry * 10000);

    g = carry + 281 * q3;
    carry = g / 10000;
    buf = put_dec_full4(buf, g - carry * 10000);

    if (carry)
        buf = put_dec_trunc8(buf, carry);
    // n >= 10^8, so a non-zero digit ends the run of zeros.
    while (buf[-1] == '0')
        --buf;
    return buf;
}

// Signed cases pass through the signed type of the argument's own width, so number() sees the
// sign: %hhd given 200 becomes (s8)200 = -56. Unsigned cases cut the value instead, so -1 printed
// with %u stays within 32 bits.
unsigned long long widen(const struct printf_spec &spec, unsigned long long raw)
{
    switch (spec.type) {
    case FORMAT_TYPE_LONG_LONG:
        return raw;
    case FORMAT_TYPE_ULONG:
    case FORMAT_TYPE_UINT:
        return (u32)raw;
    case FORMAT_TYPE_LONG:
    case FORMAT_TYPE_INT:
    case FORMAT_TYPE_PTRDIFF:
        return (unsigned long long)(s64)(s32)raw;
    case FORMAT_TYPE_UBYTE:
        return (u8)raw;
    case FORMAT_TYPE_BYTE:
        return (unsigned long long)(s64)(s8)raw;
    case FORMAT_TYPE_USHORT:
        return (u16)raw;
    case FORMAT_TYPE_SHORT:
        return (unsigned long long)(s64)(s16)raw;
    case FORMAT_TYPE_SIZE_T:
        if (spec.flags & SIGN)
            return (unsigned long long)(s64)(s32)raw;
        return (u32)raw;
    default:
        return (u32)raw;
    }
}

bool start(char *buf, size_t *size, char **end)
{
    if (WARN_ON_ONCE((int)*size < 0))
        return false;
    // The sum can wrap: buf 0xc0001000 with INT_MAX gives 0x40000fff, which is below buf, and
    // without the clamp no text would be stored. size is lowered together with end so that the two
    // keep agreeing.
    char *e = buf + *size;
    // A buffer that reaches the top of the address space ends there.
    if (e < buf) {
        e = (char *)~0UL;
        *size = (size_t)(e - buf);
    }
    *end = e;
    return true;
}

// str may lie beyond end, in which case the NUL takes the last byte of the buffer. With size 0
// there is no byte to write, not even the NUL. The result leaves the NUL out: "truncated" into 4
// bytes stores "tru" and returns 9.
int finish(char *buf, size_t size, char *str, char *end)
{
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return (int)(str - buf);
}

} // namespace vsprintf_detail

using namespace vsprintf_detail;

// The end of a run of literal text: the next '%' or NUL. Aligned words are
// tested four bytes at a time (an aligned word never crosses into the next
// page), so long texts cost about one step per word.
static const char *literal_end(const char *s)
{
    while (((unsigned long)s & 3) != 0) {
        if (*s == '\0' || *s == '%')
            return s;
        s++;
    }
    constexpr u32 ones = 0x01010101u, highs = 0x80808080u, percents = 0x25252525u;
    for (;;) {
        u32 w;
        __builtin_memcpy(&w, s, 4);
        // The xor turns a '%' byte into zero, so one zero-byte test finds both stops. For "abc%"
        // the mark is bit 31, and 31 >> 3 gives offset 3. Counting from the low bit relies on
        // little-endian order, where the first character is the low byte.
        u32 p = w ^ percents;
        // A borrow runs only upwards from a matching byte: the lowest mark
        // is the first match.
        if (u32 m = ((w - ones) & ~w & highs) | ((p - ones) & ~p & highs))
            return s + (__builtin_ctz(m) >> 3);
        s += 4;
    }
}

// Leaves *s at the first non-digit. The sum is unsigned so that a long run of digits wraps instead
// of overflowing an int; the callers narrow it to s16.
static int skip_atoi(const char **s)
{
    unsigned int i = 0;
    while (isdigit(**s))
        i = i * 10 + (unsigned int)(*((*s)++) - '0');
    return (int)i;
}

// Handles one piece per call: a literal run, a '*' request or a complete conversion. spec->type is
// both result and input, because the type left by the previous call tells where to resume. The
// caller must therefore start with a zeroed spec and pass it back with only the fetched width or
// precision changed.
extern "C" int format_decode(const char *fmt, struct printf_spec *spec)
{
    const char *start = fmt;

    if (spec->type == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = (s16)-spec->field_width;
            spec->flags |= LEFT;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec->type == FORMAT_TYPE_PRECISION) {
        // A negative precision argument means none, as if it were omitted.
        if (spec->precision < 0)
            spec->precision = -1;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    spec->type = FORMAT_TYPE_NONE;
    fmt = literal_end(fmt);
    if (fmt != start || !*fmt)
        return (int)(fmt - start);

    // Flags are cleared here and not on entry, because a call that resumes after a '*' must keep
    // those already read.
    spec->flags = 0;
    for (;;) {
        ++fmt;
        switch (*fmt) {
        case '-': spec->flags |= LEFT; continue;
        case '+': spec->flags |= PLUS; continue;
        case ' ': spec->flags |= SPACE; continue;
        case '#': spec->flags |= SPECIAL; continue;
        case '0': spec->flags |= ZEROPAD; continue;
        default: break;
        }
        break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = (s16)skip_atoi(&fmt);
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return (int)(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            spec->precision = (s16)skip_atoi(&fmt);
            // A literal 40000 narrows to -25536, and string() takes a negative precision as no
            // limit at all. Zero keeps it a limit.
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return (int)(++fmt - start);
        }
    }

qualifier:
    spec->qualifier = QUALIFIER_NONE;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
        spec->qualifier = (u8)*fmt++;
        // Doubled letters fold into one code, 'll' into 'L' and 'hh' into 'H'. Other doubles are
        // not consumed, so the second 'z' of "%zzu" makes the conversion invalid.
        if (spec->qualifier == *fmt) {
            if (spec->qualifier == 'l') {
                spec->qualifier = 'L';
                ++fmt;
            } else if (spec->qualifier == 'h') {
                spec->qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = FORMAT_TYPE_CHAR;
        return (int)(++fmt - start);
    case 's':
        spec->type = FORMAT_TYPE_STR;
        return (int)(++fmt - start);
    case 'p':
        // The 'p' stays: the caller reads the extension letters after it.
        spec->type = FORMAT_TYPE_PTR;
        return (int)(fmt - start);
    case '%':
        spec->type = FORMAT_TYPE_PERCENT_CHAR;
        return (int)(++fmt - start);
    case 'n':
        spec->type = FORMAT_TYPE_NRCHARS;
        return (int)(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= SMALL;
        spec->base = 16;
        break;
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        // The offending character is not consumed and is printed as text after the '%': "%5y"
        // gives "%y". For a format ending in a bare '%' this also keeps the caller from stepping
        // past the NUL.
        spec->type = FORMAT_TYPE_INVALID;
        return (int)(fmt - start);
    }

    bool is_signed = spec->flags & SIGN;
    switch (spec->qualifier) {
    case 'L':
        spec->type = FORMAT_TYPE_LONG_LONG;
        break;
    case 'l':
        spec->type = is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
        break;
    case 'z':
    case 'Z':
        spec->type = FORMAT_TYPE_SIZE_T;
        break;
    case 't':
        spec->type = FORMAT_TYPE_PTRDIFF;
        break;
    case 'H':
        spec->type = is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
        break;
    case 'h':
        spec->type = is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
        break;
    default:
        spec->type = is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
        break;
    }
    return (int)(++fmt - start);
}

static inline char *put_char(char *buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    return buf + 1;
}

// A zero or negative n writes nothing, so callers can pass width minus length unchecked.
static char *put_repeat(char *buf, char *end, char c, int n)
{
    while (n-- > 0)
        buf = put_char(buf, end, c);
    return buf;
}

extern "C" char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
    char tmp[3 * sizeof(num)];
    // SMALL is 0x20, the ASCII case bit: it turns 'A' into 'a' and 'X' into 'x' and leaves '0' to
    // '9' alone, which have that bit set already.
    const char locase = (char)(spec.flags & SMALL);
    // Plain ints: the s16 fields would wrap when a sign or prefix is taken off.
    int width = spec.field_width;
    int precision = spec.precision;

    if (spec.flags & LEFT)
        spec.flags &= ~ZEROPAD;
    bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;

    char sign = 0;
    if (spec.flags & SIGN) {
        if ((s64)num < 0) {
            sign = '-';
            // Negating the unsigned value also works for LLONG_MIN, giving 2^63.
            num = -num;
            width--;
        } else if (spec.flags & PLUS) {
            sign = '+';
            width--;
        } else if (spec.flags & SPACE) {
            sign = ' ';
            width--;
        }
    }
    const bool is_zero = num == 0;
    // Hex zero still prints "0x0", but octal zero is its own leading '0' and gets no prefix. The
    // test must match the one where the prefix is emitted, or the padding would be off.
    if (need_pfx) {
        if (spec.base == 16)
            width -= 2;
        else if (!is_zero)
            width--;
    }

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (spec.base != 10) {
        int shift = spec.base == 16 ? 4 : 3;
        unsigned mask = spec.base - 1;
        do {
            tmp[i++] = hex_asc_upper[(unsigned)num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = (int)(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    width -= precision;

    // Spaces go before the sign, zeros after sign and prefix: -42 gives "   -42" for %6d and
    // "-00042" for %06d.
    if (!(spec.flags & (ZEROPAD | LEFT)))
        buf = put_repeat(buf, end, ' ', width), width = 0;
    if (sign)
        buf = put_char(buf, end, sign);
    if (need_pfx) {
        if (spec.base == 16 || !is_zero)
            buf = put_char(buf, end, '0');
        if (spec.base == 16)
            buf = put_char(buf, end, (char)('X' | locase));
    }
    if (!(spec.flags & LEFT)) {
        char c = (spec.flags & ZEROPAD) ? '0' : ' ';
        buf = put_repeat(buf, end, c, width);
        width = 0;
    }
    buf = put_repeat(buf, end, '0', precision - i);
    while (--i >= 0)
        buf = put_char(buf, end, tmp[i]);
    buf = put_repeat(buf, end, ' ', width);
    return buf;
}

extern "C" char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
    // Catches null and small offsets from it, such as a member of a null structure pointer, before
    // they are dereferenced. The replacement text obeys width and precision too.
    if ((unsigned long)s < 4096)
        s = "(null)";
    // Without a precision the word-at-a-time length will do.
    size_t len = spec.precision < 0 ? strlen(s) : strnlen(s, (size_t)spec.precision);
    int pad = spec.field_width - (int)len;

    if (!(spec.flags & LEFT))
        buf = put_repeat(buf, end, ' ', pad);
    buf = emit_literal(buf, end, s, (int)len);
    if (spec.flags & LEFT)
        buf = put_repeat(buf, end, ' ', pad);
    return buf;
}

char *vsprintf_detail::emit_char(char *buf, char *end, char c, const struct printf_spec &spec)
{
    int pad = spec.field_width - 1;
    if (!(spec.flags & LEFT))
        buf = put_repeat(buf, end, ' ', pad);
    buf = put_char(buf, end, c);
    if (spec.flags & LEFT)
        buf = put_repeat(buf, end, ' ', pad);
    return buf;
}

char *vsprintf_detail::emit_literal(char *buf, char *end, const char *text, int len)
{
    // Earlier output may have moved buf past end; without this test end - buf would turn into a
    // huge size_t.
    if (buf < end) {
        size_t room = (size_t)(end - buf);
        memcpy(buf, text, (size_t)len < room ? (size_t)len : room);
    }
    return buf + len;
}

extern "C" {

// Arguments from a variable argument list.
struct va_source {
    va_list *ap;
    int get_int() { return va_arg(*ap, int); }
    char get_char() { return (char)va_arg(*ap, int); }
    const char *get_string() { return va_arg(*ap, const char *); }
    void *get_pointer() { return va_arg(*ap, void *); }
    // The pointer must still be fetched, or the conversions after %n would read the wrong
    // arguments.
    void skip_nrchars(const char *fmt)
    {
        // Writing through a pointer found in a format is an exploit
        // primitive: the argument is consumed and nothing is stored.
        (void)va_arg(*ap, void *);
        WARN_ONCE(1, "Please remove ignored %%n in '%s'\n", fmt);
    }
    unsigned long long get_number(const struct printf_spec &spec)
    {
        // The fetched type must match the passed one in size, or later arguments would be misread.
        // Types shorter than int arrive promoted to int, so the default covers them and widen()
        // cuts them down.
        switch (spec.type) {
        case FORMAT_TYPE_LONG_LONG:
            return va_arg(*ap, unsigned long long);
        case FORMAT_TYPE_ULONG:
        case FORMAT_TYPE_LONG:
            return va_arg(*ap, unsigned long);
        case FORMAT_TYPE_SIZE_T:
            return va_arg(*ap, size_t);
        case FORMAT_TYPE_PTRDIFF:
            return (unsigned long)va_arg(*ap, ptrdiff_t);
        default:
            return va_arg(*ap, unsigned int);
        }
    }
};

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    va_source src{ &args };
    return format_from(buf, size, fmt, src);
}
EXPORT_SYMBOL(vsnprintf);

// Returns the number of characters stored, without the NUL, so a caller can add it to its
// position. For "truncated" into 4 bytes vsnprintf returns 9 and this returns 3; size 0 gives 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if ((size_t)i < size)
        return i;
    return size ? (int)size - 1 : 0;
}
EXPORT_SYMBOL(vscnprintf);

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(snprintf);

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(scnprintf);

// INT_MAX is the largest size start() accepts. It is no real bound, so buf must have room for the
// whole text and its NUL.
int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
}
EXPORT_SYMBOL(vsprintf);

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(sprintf);

// Writes the digits without a NUL and returns their number, or returns 0 and leaves buf untouched
// if they do not fit. put_dec stores the lowest digit first, so 407 is held as "704" and copied
// backwards.
int num_to_str(char *buf, int size, unsigned long long num)
{
    char tmp[sizeof(num) * 3];
    int len;

    if (num <= 9) {
        tmp[0] = (char)('0' + num);
        len = 1;
    } else {
        len = (int)(put_dec(tmp, num) - tmp);
    }
    if (len > size)
        return 0;
    for (int i = 0; i < len; i++)
        buf[i] = tmp[len - i - 1];
    return len;
}
EXPORT_SYMBOL(num_to_str);

} // extern "C"
