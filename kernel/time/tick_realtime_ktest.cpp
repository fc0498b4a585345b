// The one suite that runs in real time (without icount): the tick count and
// the monotonic clock must follow the host's clock, which the emulator's
// CMOS clock counts. Bounds are generous; a host under load stretches them.
#include <tovra/ktest.h>
#include <tovra/jiffies.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <x86/rtc.h>
#include <x86/processor.h>

namespace {

constexpr int SECONDS = 3;

// Waits for the CMOS clock's next second to begin; false if none began
// within 5 s of monotonic time (a stopped clock must not hang the suite).
bool next_cmos_second(unsigned long *now)
{
    unsigned long from = mach_get_cmos_time();
    ktime_t limit = ktime_add_ns(ktime_get(), 5ULL * NSEC_PER_SEC);
    while (ktime_before(ktime_get(), limit)) {
        unsigned long t = mach_get_cmos_time();
        if (t != from) {
            *now = t;
            return true;
        }
        cpu_relax();
    }
    return false;
}

} // namespace

// Measured against the host seconds that really passed: a host that stops
// the machine for a while lets the guest miss a second's start, and both
// clocks then count the pause.
KTEST(tick_realtime, jiffies_and_monotonic_follow_the_host_clock)
{
    unsigned long s0, s1 = 0;
    KASSERT(next_cmos_second(&s0), "the CMOS clock does not advance");
    unsigned long j0 = jiffies;
    ktime_t m0 = ktime_get();
    do
        KASSERT(next_cmos_second(&s1), "the CMOS clock stopped");
    while (s1 - s0 < (unsigned long)SECONDS);
    unsigned long j1 = jiffies;
    ktime_t m1 = ktime_get();

    long host_s = (long)(s1 - s0);
    KEXPECT(host_s <= 120, "the CMOS clock jumped %ld s", host_s);
    s64 mono_ms = ktime_to_ms(ktime_sub(m1, m0));
    long ticks = (long)(j1 - j0);
    KEXPECT(mono_ms >= host_s * 750 && mono_ms <= host_s * 1250,
            "monotonic clock: %lld ms over %ld host seconds", mono_ms, host_s);
    KEXPECT(ticks >= host_s * HZ * 3 / 4 && ticks <= host_s * HZ * 5 / 4,
            "%ld ticks over %ld host seconds", ticks, host_s);
}
