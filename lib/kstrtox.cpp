// Text to integers. The strict kstrto* converters accept exactly one number
// (and one final newline) and never store on error; the simple_strto* ones
// take what they can and never fail. None allocates or sleeps, except that
// the _from_user forms may fault in user memory.
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/math64.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    unsigned long long res = 0;
    unsigned int rv = 0;
    bool overflow = false;

    for (;; s++, rv++) {
        unsigned int val;
        char c = *s;
        if (c >= '0' && c <= '9')
            val = (unsigned int)(c - '0');
        else if (_tolower(c) >= 'a' && _tolower(c) <= 'f')
            val = (unsigned int)(_tolower(c) - 'a' + 10);
        else
            break;
        if (val >= base)
            break;
        // Only a value with one of its top four bits set can overflow when
        // multiplied by a base up to 16; the division is rarely needed.
        if (unlikely(res & (~0ULL << 60))) {
            if (res > div64_u64(ULLONG_MAX - val, base))
                overflow = true;
        }
        res = res * base + val;
    }
    *p = res;
    if (overflow)
        rv |= KSTRTOX_OVERFLOW;
    return rv;
}

} // extern "C"

static int kstrtoull_unsigned(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long value;
    s = _parse_integer_fixup_radix(s, &base);
    unsigned int rv = _parse_integer(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

extern "C" {

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return kstrtoull_unsigned(s, base, res);
}
EXPORT_SYMBOL(kstrtoull);

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;

    if (s[0] == '-') {
        int rv = kstrtoull_unsigned(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // The result must be negative: magnitudes above 2^63 and "-0" (a
        // zero with a sign) are out of range.
        if ((long long)-tmp >= 0)
            return -ERANGE;
        *res = (long long)-tmp;
    } else {
        int rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = (long long)tmp;
    }
    return 0;
}
EXPORT_SYMBOL(kstrtoll);

} // extern "C"

namespace {

template <typename T>
int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
    unsigned long long tmp;
    if (int rv = kstrtoull(s, base, &tmp); rv < 0)
        return rv;
    if (tmp != (unsigned long long)(T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

template <typename T>
int kstrto_signed(const char *s, unsigned int base, T *res)
{
    long long tmp;
    if (int rv = kstrtoll(s, base, &tmp); rv < 0)
        return rv;
    if (tmp != (long long)(T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

// Room for the longest base-2 text of T with prefix, sign and newline.
template <typename T, int (*convert)(const char *, unsigned int, T *)>
int kstrto_from_user(user_ptr<const char> s, size_t count, unsigned int base, T *res)
{
    char buf[1 + sizeof(T) * 8 + 1 + 1];
    count = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return convert(buf, base, res);
}

} // namespace

extern "C" {

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_unsigned(s, base, res);
}
EXPORT_SYMBOL(_kstrtoul);

int _kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_signed(s, base, res);
}
EXPORT_SYMBOL(_kstrtol);

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned(s, base, res);
}
EXPORT_SYMBOL(kstrtouint);

int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed(s, base, res);
}
EXPORT_SYMBOL(kstrtoint);

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_unsigned(s, base, res);
}
EXPORT_SYMBOL(kstrtou16);

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_signed(s, base, res);
}
EXPORT_SYMBOL(kstrtos16);

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_unsigned(s, base, res);
}
EXPORT_SYMBOL(kstrtou8);

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_signed(s, base, res);
}
EXPORT_SYMBOL(kstrtos8);

#define KSTRTO_FROM_USER(name, type, convert)                                       \
    int name(user_ptr<const char> s, size_t count, unsigned int base, type *res)     \
    {                                                                               \
        return kstrto_from_user<type, convert>(s, count, base, res);                \
    }                                                                               \
    EXPORT_SYMBOL(name)

KSTRTO_FROM_USER(kstrtoull_from_user, unsigned long long, kstrtoull);
KSTRTO_FROM_USER(kstrtoll_from_user, long long, kstrtoll);
KSTRTO_FROM_USER(kstrtoul_from_user, unsigned long, _kstrtoul);
KSTRTO_FROM_USER(kstrtol_from_user, long, _kstrtol);
KSTRTO_FROM_USER(kstrtouint_from_user, unsigned int, kstrtouint);
KSTRTO_FROM_USER(kstrtoint_from_user, int, kstrtoint);
KSTRTO_FROM_USER(kstrtou16_from_user, u16, kstrtou16);
KSTRTO_FROM_USER(kstrtos16_from_user, s16, kstrtos16);
KSTRTO_FROM_USER(kstrtou8_from_user, u8, kstrtou8);
KSTRTO_FROM_USER(kstrtos8_from_user, s8, kstrtos8);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    unsigned long long result;
    cp = _parse_integer_fixup_radix(cp, &base);
    unsigned int rv = _parse_integer(cp, base, &result);
    cp += rv & ~KSTRTOX_OVERFLOW;
    if (endp)
        *endp = (char *)cp;
    return result;
}
EXPORT_SYMBOL(simple_strtoull);

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (unsigned long)simple_strtoull(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtoul);

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
    return (long long)simple_strtoull(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtoll);

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (long)(0UL - simple_strtoul(cp + 1, endp, base));
    return (long)simple_strtoul(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtol);

} // extern "C"
