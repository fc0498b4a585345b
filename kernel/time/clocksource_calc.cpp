// The arithmetic of clock sources: conversion factors, the longest safe idle
// span, and timecounters. Pure, shared with the host tests.
#include <tovra/clocksource.h>
#include <tovra/math64.h>
#include <tovra/bitops.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include "clocksource_calc.h"

extern "C" {

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // The bits that maxsec seconds of input leave for the factor.
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    // Shift 0 is tried last: a ratio too large for any fraction bit still
    // gets a factor that matches its shift.
    int sft;
    for (sft = 32; sft >= 0; sft--) {
        tmp = ((u64)to << sft) + from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> sftacc) == 0 || sft == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = (u32)sft;
}
EXPORT_SYMBOL_GPL(clocks_calc_mult_shift);

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask)
{
    // The sum is taken 64 bits wide: a preset mult may be too large for the
    // 11 % allowance, and that must shorten the span, not wrap it.
    u64 factor = (u64)mult + maxadj;
    u64 max_cycles = factor ? 1ULL << (62 - (fls64(factor) - 1)) : 1ULL << 63;
    if (max_cycles > mask)
        max_cycles = mask;
    return (max_cycles * (u64)(mult - maxadj)) >> shift;
}

void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    if (!scale || !freq)
        return;
    // The longest span (in units of 1/scale s) that mult must cover: 7/8 of
    // the counter's wrap, at most 600 s for wide counters.
    u64 sec = div_u64(div_u64(cs->mask - (cs->mask >> 3), freq), scale);
    if (!sec)
        sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
        sec = 600;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)NSEC_PER_SEC / scale,
                           (u32)(sec * scale));
    cs->maxadj = clocksource_calc::max_adjustment(cs->mult);
    while (cs->mult + cs->maxadj < cs->mult || cs->maxadj > cs->mult) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = clocksource_calc::max_adjustment(cs->mult);
    }
    cs->max_idle_ns = clocksource_calc::max_deferment(cs);
}
EXPORT_SYMBOL_GPL(__clocksource_updatefreq_scale);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_ns)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_ns;
}
EXPORT_SYMBOL_GPL(timecounter_init);

u64 timecounter_read(struct timecounter *tc)
{
    const struct cyclecounter *cc = tc->cc;
    cycle_t now = cc->read(cc);
    cycle_t delta = (now - tc->cycle_last) & cc->mask;
    tc->cycle_last = now;
    tc->nsec += clocksource_calc::cyclecounter_cyc2ns(cc, delta);
    return tc->nsec;
}
EXPORT_SYMBOL_GPL(timecounter_read);

u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp)
{
    const struct cyclecounter *cc = tc->cc;
    cycle_t delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
    // More than half the counter's range ahead means the stamp is older
    // than the last read.
    if (delta > cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
        return tc->nsec - clocksource_calc::cyclecounter_cyc2ns(cc, delta);
    }
    return tc->nsec + clocksource_calc::cyclecounter_cyc2ns(cc, delta);
}
EXPORT_SYMBOL_GPL(timecounter_cyc2time);

} // extern "C"

namespace clocksource_calc {

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    if (!cnt || cnt >= CS_NAME_LEN)
        return -EINVAL;
    size_t len = cnt;
    if (buf[len - 1] == '\n')
        len--;
    memcpy(dst, buf, len);
    dst[len] = 0;
    return (ssize_t)len;
}

u32 refined_jiffies_mult(u32 cycles_per_second)
{
    u64 cycles_per_tick = div_u64((u64)cycles_per_second + (u32)HZ / 2, (u32)HZ);
    if (!cycles_per_tick)
        return 0;
    // The tick source's true tick rate, in Hz with 8 fraction bits.
    u64 shift_hz = div_u64(((u64)cycles_per_second << 8) + cycles_per_tick / 2,
                           (u32)cycles_per_tick);
    u64 nsec_per_tick = div_u64(((u64)(u32)NSEC_PER_SEC << 8) + shift_hz / 2, (u32)shift_hz);
    return (u32)(nsec_per_tick << JIFFIES_SHIFT);
}

} // namespace clocksource_calc
