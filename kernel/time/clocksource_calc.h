#pragma once
// Clock-source arithmetic shared by the clock-source core, the jiffies
// source and the host tests.
#include <tovra/clocksource.h>
#include <tovra/time.h>

// Fraction bits of the jiffies sources' factor: mult = ns per tick << 8.
#define JIFFIES_SHIFT 8

namespace clocksource_calc {

// The largest NTP steering step on mult: 11 %, from a 64-bit product.
inline u32 max_adjustment(u32 mult)
{
    return (u32)(((u64)mult * 11) / 100);
}

// The longest time the source may go unread, with a 12.5 % margin.
inline u64 max_deferment(const struct clocksource *cs)
{
    u64 max_nsecs = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask);
    return max_nsecs - (max_nsecs >> 3);
}

inline u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, cycle_t cycles)
{
    return (cycles * cc->mult) >> cc->shift;
}

// The jiffies factor of a tick source that counts cycles_per_second and
// ticks every (cycles_per_second + HZ/2) / HZ cycles; 0 for a rate below
// HZ/2, which has no whole cycle per tick.
u32 refined_jiffies_mult(u32 cycles_per_second);

// A clock-source name written to a sysfs file: 1..31 bytes, one trailing
// newline dropped. dst holds CS_NAME_LEN bytes. The name's length, or
// -EINVAL.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

} // namespace clocksource_calc
