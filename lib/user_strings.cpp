// User strings copied and measured a word at a time, within the caller's
// bound and the thread's address limit.
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Non-zero exactly when a byte of w is zero; its lowest set bit marks the
// first one (higher bits may be set by the borrow and mean nothing).
constexpr u32 zero_bytes(u32 w)
{
    return (w - 0x01010101u) & ~w & 0x80808080u;
}
constexpr unsigned first_zero_byte(u32 z)
{
    return (unsigned)__builtin_ctz(z) / 8;
}
static_assert(first_zero_byte(zero_bytes(0x00636261u)) == 3);
static_assert(first_zero_byte(zero_bytes(0x01000100u)) == 0);
static_assert(zero_bytes(0x01010101u) == 0 && zero_bytes(0x80808080u) == 0);

} // namespace

extern "C" long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
    if (count <= 0)
        return 0;
    unsigned long limit = user_addr_max(), s = src.addr();
    if (s >= limit)
        return -EFAULT;
    unsigned long max = limit - s;
    if (max > (unsigned long)count)
        max = (unsigned long)count;

    unsigned long res = 0;
    // Words, possibly unaligned; a word that faults is retried byte by byte,
    // since its first bytes may still be readable.
    while (max - res >= sizeof(u32)) {
        u32 w;
        if (__get_user(w, user_ptr<const u32>(s + res)))
            break;
        memcpy(dst + res, &w, sizeof(w));
        if (u32 z = zero_bytes(w))
            return (long)(res + first_zero_byte(z));
        res += sizeof(w);
    }
    while (res < max) {
        char c;
        if (__get_user(c, src + (long)res))
            return -EFAULT;
        dst[res] = c;
        if (!c)
            return (long)res;
        res++;
    }
    // Out of room: the caller's bound gives count, the limit a fault.
    if (res >= (unsigned long)count)
        return count;
    return -EFAULT;
}
EXPORT_SYMBOL(strncpy_from_user);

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
