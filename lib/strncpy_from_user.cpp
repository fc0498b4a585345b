// Copying a user string a word at a time, within the caller's bound and the
// thread's address limit.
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
