// The built-in clock sources that count jiffies: the fallback every machine
// has, and its copy refined to the tick source's true rate.
#include <tovra/clocksource.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/seqlock.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include "clocksource_calc.h"

extern "C" {

static cycle_t jiffies_read(struct clocksource *cs)
{
    (void)cs;
    return (cycle_t)jiffies;
}

// Nanoseconds per tick at HZ, with JIFFIES_SHIFT fraction bits. No
// verification flags: the tick cannot be checked against itself.
struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffff,
    .mult = (u32)TICK_NSEC << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .name = "jiffies",
    .rating = 1,
};

// Filled from clocksource_jiffies by register_refined_jiffies, once.
static struct clocksource refined_jiffies;

u64 get_jiffies_64(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        ret = jiffies_64;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return ret;
}
EXPORT_SYMBOL(get_jiffies_64);

static int __init init_jiffies_clocksource(void)
{
    return clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock(void)
{
    return &clocksource_jiffies;
}

int register_refined_jiffies(long cycles_per_second)
{
    u32 mult = clocksource_calc::refined_jiffies_mult((u32)cycles_per_second);
    // A rate with no whole cycle per tick refines nothing.
    if (cycles_per_second <= 0 || !mult)
        return -EINVAL;
    if (refined_jiffies.name)
        return -EBUSY;
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;
    refined_jiffies.mult = mult;
    return clocksource_register(&refined_jiffies);
}

} // extern "C"
