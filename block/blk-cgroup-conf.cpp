// Parsing of the per-device configuration line and the slice arithmetic
// of throttling: no state, so the host tests run them as they are.
#include <tovra/blk-cgroup-conf.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/kernel.h>

namespace {

// Decimal digits only; advances *s past them.
bool parse_decimal(const char **s, u64 *res)
{
    unsigned long long v;
    unsigned int rv = _parse_integer(*s, 10, &v);
    if (!rv || (rv & KSTRTOX_OVERFLOW))
        return false;
    *s += rv;
    *res = v;
    return true;
}

const char *skip_spaces(const char *s)
{
    while (isspace(*s))
        s++;
    return s;
}

} // namespace

extern "C" {

int blkg_conf_parse(const char *input, unsigned int *major, unsigned int *minor, u64 *v)
{
    u64 maj, min, val;
    const char *s = skip_spaces(input);
    if (!parse_decimal(&s, &maj) || *s++ != ':' || !parse_decimal(&s, &min))
        return -EINVAL;
    if (!isspace(*s))
        return -EINVAL;
    s = skip_spaces(s);
    if (!parse_decimal(&s, &val) || *skip_spaces(s))
        return -EINVAL;
    // A number past the device-number fields would name another device.
    if (maj >= (1u << 12) || min >= (1u << 20))
        return -EINVAL;
    *major = (unsigned int)maj;
    *minor = (unsigned int)min;
    *v = val;
    return 0;
}

unsigned long throtl_elapsed_rnd(unsigned long elapsed)
{
    if (!elapsed)
        return THROTL_SLICE_JIFFIES;
    return roundup(elapsed, (unsigned long)THROTL_SLICE_JIFFIES);
}

u64 throtl_bytes_allowed(u64 bps, unsigned long ticks)
{
    // A wrapped product of a huge limit could allow next to nothing.
    if (ticks && bps > U64_MAX / ticks)
        return U64_MAX;
    return bps * ticks / HZ;
}

bool throtl_within_bps(u64 bps, u64 bytes_disp, unsigned int size, unsigned long elapsed,
                       unsigned long *wait)
{
    unsigned long rnd = throtl_elapsed_rnd(elapsed);
    u64 allowed = throtl_bytes_allowed(bps, rnd);
    if (!bps || bytes_disp + size <= allowed) {
        *wait = 0;
        return true;
    }
    u64 extra = bytes_disp + size - allowed;
    u64 w = extra * HZ / bps;
    if (!w)
        w = 1;
    *wait = (unsigned long)w + (rnd - elapsed);
    return false;
}

bool throtl_within_iops(unsigned int iops, unsigned int io_disp, unsigned long elapsed,
                        unsigned long *wait)
{
    unsigned long rnd = throtl_elapsed_rnd(elapsed);
    u64 allowed = (u64)iops * rnd / HZ;
    if (allowed > UINT_MAX)
        allowed = UINT_MAX;
    if (!iops || (u64)io_disp + 1 <= allowed) {
        *wait = 0;
        return true;
    }
    u64 w = ((u64)io_disp + 1) * HZ / iops + 1;
    *wait = w > elapsed ? (unsigned long)(w - elapsed) : 1;
    return false;
}

} // extern "C"
