// Packed-argument printf: vbin_printf captures the arguments of a format into
// a buffer of 32-bit words without formatting them (cheap enough for the
// tracing hot path); bstr_printf renders that buffer later with the same
// format. The buffer carries no types: both sides follow the format.
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include "vsprintf_internal.h"

using namespace vsprintf_detail;

namespace {

// Each value is aligned to its own size, at most 4: 64-bit values sit on a
// 4-byte boundary, low word first.
template <typename T>
constexpr size_t arg_align()
{
    return sizeof(T) < 4 ? sizeof(T) : 4;
}

inline char *align_up(char *p, size_t a)
{
    // a must be a power of two for the mask to work: address 5 with a = 4 gives (5 + 3) & ~3 = 8.
    return (char *)(((unsigned long)p + a - 1) & ~(unsigned long)(a - 1));
}
inline const char *align_up(const char *p, size_t a)
{
    return (const char *)(((unsigned long)p + a - 1) & ~(unsigned long)(a - 1));
}

struct packer {
    char *pos;
    char *end;

    template <typename T>
    void put(T v)
    {
        pos = align_up(pos, arg_align<T>());
        // pos may already be past end, and the unsigned difference would then look huge, so the
        // order is tested first. memcpy because a 64-bit value may sit on a 4-byte boundary.
        if (pos < end && (size_t)(end - pos) >= sizeof(T))
            __builtin_memcpy(pos, &v, sizeof(T));
        // Advances even when nothing was stored, so that the final position tells how much room
        // the whole format needs.
        pos += sizeof(T);
    }

    void put_string(const char *s)
    {
        // Catches null, the rest of the first page and error codes cast to pointers, before strlen
        // reads through them.
        if ((unsigned long)s < 4096 || (unsigned long)s > ~0UL - 4095)
            s = "(null)";
        size_t len = strlen(s) + 1;
        if (pos < end && (size_t)(end - pos) > len)
            __builtin_memcpy(pos, s, len);
        pos += len;
    }
};

struct unpacker {
    const char *pos;

    template <typename T>
    T get()
    {
        T v;
        pos = align_up(pos, arg_align<T>());
        __builtin_memcpy(&v, pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }

    const char *get_string()
    {
        // The string is not copied: the result points into the packed buffer and lives only as
        // long as that does.
        const char *s = pos;
        pos += strlen(s) + 1;
        return s;
    }

    int get_int() { return get<int>(); }
    char get_char() { return get<char>(); }
    void *get_pointer() { return get<void *>(); }
    // vbin_printf stored nothing for %n.
    void skip_nrchars(const char *) {}
    // Narrow values come back zero-extended, whatever their sign: a short of -2 is returned as
    // 0xfffe. The widths here must match those vbin_printf stores for the same type, or all later
    // reads are displaced.
    unsigned long long get_number(const struct printf_spec &spec)
    {
        switch (spec.type) {
        case FORMAT_TYPE_LONG_LONG:
            return get<unsigned long long>();
        case FORMAT_TYPE_UBYTE:
        case FORMAT_TYPE_BYTE:
            return get<u8>();
        case FORMAT_TYPE_USHORT:
        case FORMAT_TYPE_SHORT:
            return get<u16>();
        default:
            return get<u32>();
        }
    }
};

} // namespace

extern "C" {

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
    packer pk;
    pk.pos = (char *)bin_buf;
    // A buffer reaching the top of the address space ends there.
    if (size > (~0UL - (unsigned long)bin_buf) / sizeof(u32))
        pk.end = (char *)~0UL;
    else
        pk.end = (char *)(bin_buf + size);

    struct printf_spec spec = {};
    while (*fmt) {
        int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            break;
        case FORMAT_TYPE_WIDTH:
        case FORMAT_TYPE_PRECISION:
            // A width or precision given as * is an argument of its own: "%*d" with 6 and 42
            // stores two ints, in that order.
            pk.put<int>(va_arg(args, int));
            break;
        case FORMAT_TYPE_CHAR:
            pk.put<char>((char)va_arg(args, int));
            break;
        case FORMAT_TYPE_STR:
            pk.put_string(va_arg(args, const char *));
            break;
        case FORMAT_TYPE_PTR:
            // Only the pointer is stored. What an extended form such as %pM points at is read when
            // rendering, so it must still exist then. The letters that select the form are
            // skipped, as they belong to the conversion.
            pk.put<void *>(va_arg(args, void *));
            while (isalnum(*fmt))
                fmt++;
            break;
        // The argument must still be consumed, or the following ones would be fetched from the
        // wrong place.
        case FORMAT_TYPE_NRCHARS:
            (void)va_arg(args, void *);
            break;
        case FORMAT_TYPE_LONG_LONG:
            pk.put<unsigned long long>(va_arg(args, unsigned long long));
            break;
        case FORMAT_TYPE_UBYTE:
        case FORMAT_TYPE_BYTE:
            pk.put<char>((char)va_arg(args, int));
            break;
        case FORMAT_TYPE_USHORT:
        case FORMAT_TYPE_SHORT:
            pk.put<short>((short)va_arg(args, int));
            break;
        default:
            pk.put<int>(va_arg(args, int));
            break;
        }
    }
    // Words needed, not words stored: a result above size means that something was left out. "%d
    // %s %lld" with 1, "ab" and 2 takes 4 + 3 bytes, padded to 8, then 8 more: 4 words, even when
    // size is 0.
    return (int)((align_up(pk.pos, sizeof(u32)) - (char *)bin_buf) / sizeof(u32));
}
EXPORT_SYMBOL(vbin_printf);

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = vbin_printf(bin_buf, size, fmt, args);
    va_end(args);
    return ret;
}
EXPORT_SYMBOL(bprintf);

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
    unpacker up{ (const char *)bin_buf };
    // The result is the length of the full text, even where buf was too small and the output was
    // cut.
    return format_from(buf, size, fmt, up);
}
EXPORT_SYMBOL(bstr_printf);

} // extern "C"
