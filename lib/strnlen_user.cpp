// Measuring a user string a word at a time, within the caller's bound and
// the thread's address limit.
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

constexpr u32 zero_bytes(u32 w)
{
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

} // namespace

extern "C" long strnlen_user(user_ptr<const char> str, long count)
{
    if (count <= 0)
        return 0;
    unsigned long limit = user_addr_max(), s = str.addr();
    if (s >= limit)
        return 0;
    unsigned long total = limit - s;
    bool bounded_by_count = total >= (unsigned long)count;
    if (bounded_by_count)
        total = (unsigned long)count;

    // Aligned words from the word holding s; the bytes before s are forced to
    // 0xff so that they never count as the terminator.
    unsigned long align = s & 3, base = s - align, res = 0;
    u32 w;
    if (__get_user(w, user_ptr<const u32>(base)))
        return 0;
    w |= align ? (1u << (8 * align)) - 1 : 0;
    for (;;) {
        if (u32 z = zero_bytes(w)) {
            unsigned long len = res + (unsigned)__builtin_ctz(z) / 8 + 1 - align;
            if (len <= total)
                return (long)len;
            break;
        }
        res += sizeof(w);
        if (res - align >= total)
            break;
        if (__get_user(w, user_ptr<const u32>(base + res)))
            return 0;
    }
    // No NUL within reach: beyond the caller's bound that is count + 1, a
    // string cut by the address limit is a fault.
    return bounded_by_count ? count + 1 : 0;
}
EXPORT_SYMBOL(strnlen_user);

extern "C" long strlen_user(user_ptr<const char> str)
{
    return strnlen_user(str, ~0UL >> 1);
}
EXPORT_SYMBOL(strlen_user);
