#pragma once
#include <tovra/ctype.h>
// The formatter's decoder and emitters, shared by vsnprintf, the packed-argument
// printf pair and the digit writer. Not for use outside lib/.
#include <tovra/types.h>

enum format_type {
    FORMAT_TYPE_NONE,           // a run of literal text
    FORMAT_TYPE_WIDTH,          // a '*' width must be fetched
    FORMAT_TYPE_PRECISION,      // a '*' precision must be fetched
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_NRCHARS,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};
static_assert(FORMAT_TYPE_PTRDIFF == 19);

// printf_spec.flags
#define ZEROPAD 0x01
#define SIGN    0x02
#define PLUS    0x04
#define SPACE   0x08
#define LEFT    0x10
#define SMALL   0x20
#define SPECIAL 0x40

#define QUALIFIER_NONE 0xff

// One decoded conversion. format_decode keeps it between calls: a '*' width
// or precision is fetched by the caller and decoding resumes from the type.
struct printf_spec {
    u8 type;            // enum format_type
    u8 flags;
    u8 base;
    u8 qualifier;
    s16 field_width;    // -1 when absent
    s16 precision;      // -1 when absent
};
static_assert(sizeof(struct printf_spec) == 8);

extern "C" {
// Returns the number of format characters consumed (0 at the end of the text).
int format_decode(const char *fmt, struct printf_spec *spec);
// The emitters write only below end, always advance as if they had written,
// and return the new position.
char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
// fmt points at the extension letters after the 'p'.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);
}

namespace vsprintf_detail {
// Writes the decimal digits of num lowest first and returns the end; no NUL.
char *put_dec(char *buf, unsigned long long num);
// Same for values below 100,000,000, without leading zeros.
char *put_dec_trunc8(char *buf, u32 r);
// Widens a fetched integer to 64 bits as its conversion type says.
unsigned long long widen(const struct printf_spec &spec, unsigned long long raw);
// The %c conversion and a run of literal text, as both printf forms emit them.
char *emit_char(char *buf, char *end, char c, const struct printf_spec &spec);
char *emit_literal(char *buf, char *end, const char *text, int len);
// The shared ending of vsnprintf and bstr_printf: NUL and result.
int finish(char *buf, size_t size, char *str, char *end);
// The shared start: false (after a one-time warning) for a size that is
// negative as an int; otherwise the clamped end.
bool start(char *buf, size_t *size, char **end);
}

namespace vsprintf_detail {

// The formatting loop shared by vsnprintf and bstr_printf; they differ only
// in where the arguments come from. `Args` provides get_int, get_char,
// get_string, get_pointer, get_number(spec) and skip_nrchars(format).
template <typename Args>
int format_from(char *buf, size_t size, const char *fmt, Args &args)
{
    char *end;
    if (!start(buf, &size, &end))
        return 0;

    char *str = buf;
    struct printf_spec spec = {};

    while (*fmt) {
        const char *old_fmt = fmt;
        int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case FORMAT_TYPE_NONE:
            str = emit_literal(str, end, old_fmt, read);
            break;
        case FORMAT_TYPE_WIDTH:
            spec.field_width = (s16)args.get_int();
            break;
        case FORMAT_TYPE_PRECISION:
            spec.precision = (s16)args.get_int();
            break;
        case FORMAT_TYPE_CHAR:
            str = emit_char(str, end, args.get_char(), spec);
            break;
        case FORMAT_TYPE_STR:
            str = string(str, end, args.get_string(), spec);
            break;
        case FORMAT_TYPE_PTR:
            str = pointer(fmt + 1, str, end, args.get_pointer(), spec);
            while (isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            str = emit_literal(str, end, "%", 1);
            break;
        case FORMAT_TYPE_NRCHARS:
            args.skip_nrchars(old_fmt);
            break;
        default:
            str = number(str, end, widen(spec, args.get_number(spec)), spec);
            break;
        }
    }
    return finish(buf, size, str, end);
}

} // namespace vsprintf_detail
