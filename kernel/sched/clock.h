#pragma once
// The per-CPU filter of the scheduler clock: pure arithmetic over one CPU's
// tick stamps, shared by the kernel and its host tests.
#include <tovra/types.h>

// A CPU's filter state (kernel/sched/clock.cpp).
struct sched_clock_data {
    u64 tick_raw;     // sched_clock() at this CPU's last tick
    u64 tick_gtod;    // the global time at that tick
    atomic64_t clock; // the last value handed out: a plain 64-bit access could tear
};

// One tick at 250 Hz, ns.
#define SCHED_CLOCK_TICK_NSEC 4000000ULL

namespace sched_clock_filter {

// Wrap-safe: x is after y when the signed difference is positive.
inline u64 later(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }
inline u64 earlier(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }

// The value a CPU's clock moves to when the raw counter reads now: the time
// of the last tick plus the raw time since, never before that tick or the
// old value, never more than one tick past the tick (a counter that stalled
// or jumped is clamped).
inline u64 next(u64 now, u64 tick_raw, u64 tick_gtod, u64 old)
{
    // The usual case, cheap on 32 bits: less than a tick since the tick,
    // and past the old value; the bounds below cannot apply.
    u64 fwd = now - tick_raw;
    if (fwd < SCHED_CLOCK_TICK_NSEC && (s64)(tick_gtod + fwd - old) > 0)
        return tick_gtod + fwd;
    s64 delta = (s64)(now - tick_raw);
    if (delta < 0)
        delta = 0;
    u64 clock = tick_gtod + (u64)delta;
    u64 min_clock = later(tick_gtod, old);
    u64 max_clock = later(old, tick_gtod + SCHED_CLOCK_TICK_NSEC);
    return earlier(later(clock, min_clock), max_clock);
}

} // namespace sched_clock_filter
