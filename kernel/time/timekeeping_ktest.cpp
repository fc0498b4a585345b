// The timekeeper on the running machine: the clock read at boot, refused
// settings, steps, clock-source switches, accumulation, leap seconds and
// suspend. Cases that need exact figures run on a test clock source that
// only moves when the case moves it, with interrupts off.
#include <tovra/ktest.h>
#include <tovra/rtc.h>
#include <tovra/timekeeping.h>
#include <tovra/timex.h>
#include <tovra/time.h>
#include <tovra/clocksource.h>
#include <tovra/notifier.h>
#include <tovra/timer.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <x86/irqflags.h>
#include <x86/x86_init.h>
#include "timekeeping_internal.h"
#include <tovra/stop_machine.h>
#include <x86/tsc.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpumask.h>

namespace {

constexpr s64 NS = 1000000000LL;

s64 ts_ns(const struct timespec &ts)
{
    return (s64)ts.tv_sec * NS + ts.tv_nsec;
}

s64 wall_ns()
{
    struct timespec ts;
    getnstimeofday(&ts);
    return ts_ns(ts);
}

s64 boot_ns()
{
    struct timespec ts;
    getboottime(&ts);
    return ts_ns(ts);
}

s64 raw_ns()
{
    struct timespec ts;
    getrawmonotonic(&ts);
    return ts_ns(ts);
}

// The coarse wall time the file times read is the stored time itself,
// whatever updated it last.
bool coarse_is_stored_time()
{
    // Both read inside one read section: a tick on another CPU between the
    // two reads moves the stored time on, and the copy with it.
    bool same;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        struct timespec c = current_kernel_time();
        same = c.tv_sec == (time_t)timekeeper.xtime_sec &&
               c.tv_nsec == (long)(timekeeper.xtime_nsec >> timekeeper.shift);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return same;
}

s64 bootbased_ns()
{
    struct timespec ts;
    get_monotonic_boottime(&ts);
    return ts_ns(ts);
}

// Puts the wall clock back where the case found it, exactly: a step moves
// the monotonic-to-wall offset by just the step, so stepping by the change
// of that offset restores it to the nanosecond.
class wall_guard {
public:
    wall_guard() : wtm_(ktime_get_monotonic_offset().tv64) {}
    ~wall_guard()
    {
        s64 moved = wtm_ - ktime_get_monotonic_offset().tv64;
        if (moved) {
            struct timespec back = ns_to_timespec(-moved);
            timekeeping_inject_offset(&back);
        }
    }

private:
    s64 wtm_;
};

// A 1 MHz counter that moves only when a case moves it: 4000 cycles per
// tick, no rounding anywhere.
cycle_t frozen_now;
int frozen_disables;
cycle_t frozen_read(struct clocksource *) { return frozen_now; }
void frozen_disable(struct clocksource *) { frozen_disables++; }

struct clocksource frozen_cs = {
    .read = frozen_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = 1000u << 20,
    .shift = 20,
    .max_idle_ns = 1000000000ULL,
    .maxadj = (1000u << 20) / 100 * 11,
    .name = "tk-frozen",
    .rating = 0,
    .disable = frozen_disable,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};
constexpr u32 FROZEN_PER_TICK = 4000;
constexpr u32 FROZEN_PER_SEC = 1000000;

// Switches to the frozen clock for the life of the object, then back to the
// clock that was in use.
class on_frozen_clock {
public:
    on_frozen_clock() : prev_(READ_ONCE(timekeeper.clock))
    {
        frozen_now = 1000000;
        ok_ = timekeeping_notify(&frozen_cs) == 0 && READ_ONCE(timekeeper.clock) == &frozen_cs;
    }
    ~on_frozen_clock() { timekeeping_notify(prev_); }
    bool ok() const { return ok_; }

private:
    struct clocksource *prev_;
    bool ok_;
};

void advance_frozen(u32 cycles)
{
    frozen_now += cycles;
    update_wall_time();
}

// A copy of the clock in use that counts 2^k times slower: the same time
// with another shift, mask and cycle count.
struct clocksource *follow_base;
int follow_shift[2];
cycle_t follow_read0(struct clocksource *) { return follow_base->read(follow_base) >> follow_shift[0]; }
cycle_t follow_read1(struct clocksource *) { return follow_base->read(follow_base) >> follow_shift[1]; }

void make_follower(struct clocksource *cs, struct clocksource *base, int k, const char *name,
                   cycle_t (*rd)(struct clocksource *))
{
    memset(cs, 0, sizeof(*cs));
    cs->read = rd;
    cs->mask = base->mask >> k;
    cs->mult = base->mult;
    cs->shift = base->shift - k;
    cs->max_idle_ns = base->max_idle_ns;
    cs->maxadj = base->maxadj;
    cs->name = name;
    cs->flags = base->flags & (CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES);
}

int refuse_enable(struct clocksource *) { return -EBUSY; }

// The machine of the fixed-base test entry starts at 2020-01-02 03:04:05.
constexpr long base_2020_01_02_030405 = 1577934245;
bool started_at_fixed_base() { return strstr(saved_command_line, "rtc_test_base") != nullptr; }

unsigned long fake_rtc;
unsigned long fake_rtc_read(void) { return fake_rtc; }

int gtod_calls;
unsigned long gtod_last_val;
void *gtod_last_data;
int gtod_notify(struct notifier_block *, unsigned long val, void *data)
{
    gtod_calls++;
    gtod_last_val = val;
    gtod_last_data = data;
    return 0;
}

int cmos_writes;
unsigned long cmos_written;
long cmos_written_at_nsec;
int fake_set_wallclock(unsigned long t)
{
    struct timespec now;
    getnstimeofday(&now);
    cmos_written = t;
    cmos_written_at_nsec = now.tv_nsec;
    cmos_writes++;
    return 0;
}

} // namespace

// Wall time minus monotonic time is the wall time at boot: the CMOS
// clock's reading, whole seconds, unless the RTC class set the clock from
// "rtc0" again late in start-up (half a second into the RTC's second). (The
// other cases put that offset back exactly when they step the clock.)
KTEST(timekeeping, wall_clock_starts_from_the_cmos_clock)
{
    KEXPECT(persistent_clock_exist);
    const s64 offs_real = -ktime_get_monotonic_offset().tv64;
    if (rtc_hctosys_ret != 0)
        KEXPECT_EQ(offs_real % NS, 0);
    // Read between two monotonic reads, so that no delay in between (the
    // host may stall the emulator) can fail it.
    const s64 mono1 = ktime_get().tv64;
    const s64 wall = wall_ns();
    const s64 mono2 = ktime_get().tv64;
    KEXPECT(wall - offs_real >= mono1 && wall - offs_real <= mono2, "wall - offset %lld in [%lld, %lld]",
            wall - offs_real, mono1, mono2);
    if (started_at_fixed_base()) {
        // The CMOS clock counts whole seconds of counted time from the base:
        // read as the machine came up, less the monotonic time already
        // passed, the base or the second before it.
        const s64 boot_sec = offs_real / NS;
        KEXPECT(boot_sec >= base_2020_01_02_030405 - 1 && boot_sec <= base_2020_01_02_030405,
                "boot %lld", boot_sec);
    } else {
        KEXPECT(offs_real > 1577836800LL * NS, "boot %lld, before 2020", offs_real / NS);
    }
}

KTEST(timekeeping, bad_settings_are_refused_and_leave_the_clock)
{
    wall_guard g;
    const s64 boot0 = boot_ns();
    static const struct timespec bad[] = {
        { -1, 0 }, { 0, 1000000000 }, { 5, -1 }, { 0x7fffffff, 0 }, { -100, 5 },
    };
    for (const auto &tv : bad) {
        KEXPECT_EQ(do_settimeofday(&tv), -EINVAL, "%ld.%ld", (long)tv.tv_sec, tv.tv_nsec);
        KEXPECT_EQ(do_sys_settimeofday(&tv, nullptr), -EINVAL, "%ld.%ld", (long)tv.tv_sec,
                   tv.tv_nsec);
        KEXPECT_EQ(boot_ns(), boot0, "%ld.%ld", (long)tv.tv_sec, tv.tv_nsec);
    }

    // An offset with bad nanoseconds is refused before anything happens; a
    // good offset whose result is out of range is refused, but the clock
    // counts as set: NTP starts over (the slew is dropped).
    struct timex t = {};
    t.modes = ADJ_OFFSET_SINGLESHOT;
    t.offset = 1000000;
    KASSERT(do_adjtimex(&t) >= 0);
    struct timespec off = { 0, 1000000000 };
    KEXPECT_EQ(timekeeping_inject_offset(&off), -EINVAL);
    KEXPECT(time_adjust > 0);
    struct timespec now;
    getnstimeofday(&now);
    static const time_t away[] = { -(now.tv_sec + 10), 0x7fffffff - now.tv_sec + 5 };
    for (time_t s : away) {
        off = { s, 0 };
        KEXPECT_EQ(timekeeping_inject_offset(&off), -EINVAL, "step %ld", (long)s);
        KEXPECT_EQ(boot_ns(), boot0, "step %ld", (long)s);
    }
    KEXPECT_EQ(time_adjust, 0);
    KEXPECT(time_status & STA_UNSYNC);
}

KTEST(timekeeping, setting_and_stepping_move_wall_time_only)
{
    wall_guard g;
    const s64 boot1 = boot_ns();
    struct timespec step = { 1, 500000000 };
    KEXPECT_EQ(timekeeping_inject_offset(&step), 0);
    KEXPECT_EQ(boot_ns() - boot1, 1500000000LL);
    KEXPECT(coarse_is_stored_time());
    step = { -2, 500000000 };     // -1.5 s
    KEXPECT_EQ(timekeeping_inject_offset(&step), 0);
    KEXPECT_EQ(boot_ns(), boot1);

    const s64 mono0 = ktime_get().tv64;
    const s64 raw0 = raw_ns();
    static const struct timespec targets[] = {
        { 0, 0 }, { 86400L * 20000 + 7, 123456789 }, { 0x7ffffffe, 999999999 },
    };
    for (const auto &tv : targets) {
        KEXPECT_EQ(do_settimeofday(&tv), 0);
        KEXPECT(coarse_is_stored_time(), "set %lld", ts_ns(tv));
        s64 w = wall_ns();
        KEXPECT(w >= ts_ns(tv) && w - ts_ns(tv) < NS, "set %lld read %lld", ts_ns(tv), w);
        // Wall = monotonic + boot time, whatever was set.
        s64 mono = ktime_get().tv64;
        KEXPECT(mono >= mono0);
        const s64 bb1 = bootbased_ns();
        const s64 since_boot = wall_ns() - boot_ns();
        const s64 bb2 = bootbased_ns();
        KEXPECT(since_boot >= bb1 && since_boot <= bb2, "wall - boot %lld in [%lld, %lld]", since_boot,
                bb1, bb2);
        KEXPECT(raw_ns() >= raw0);
    }
}

KTEST(timekeeping, adjtimex_steps_and_limits)
{
    wall_guard g;
    const s64 boot0 = boot_ns();
    static const struct {
        unsigned int modes;
        time_t sec;
        long frac;
        int ret;
        s64 moved;
    } steps[] = {
        { ADJ_SETOFFSET, 1, 250000, TIME_ERROR, 1250000000LL },
        { ADJ_SETOFFSET | ADJ_NANO, -2, 750000000, TIME_ERROR, -1250000000LL },
        { ADJ_SETOFFSET | ADJ_MICRO, 0, 1000000, -EINVAL, 0 },
        // Times 1000 this wraps to 704 ns: refused before scaling.
        { ADJ_SETOFFSET | ADJ_MICRO, 0, 4294968, -EINVAL, 0 },
        { ADJ_SETOFFSET | ADJ_NANO, 0, 1000000000, -EINVAL, 0 },
        { ADJ_SETOFFSET | ADJ_NANO, 0, -1, -EINVAL, 0 },
    };
    for (const auto &c : steps) {
        s64 before = boot_ns();
        struct timex t = {};
        t.modes = c.modes;
        t.time.tv_sec = c.sec;
        t.time.tv_usec = c.frac;
        KEXPECT_EQ(do_adjtimex(&t), c.ret, "%#x %ld.%ld", c.modes, (long)c.sec, c.frac);
        KEXPECT_EQ(boot_ns() - before, c.moved, "%#x %ld.%ld", c.modes, (long)c.sec, c.frac);
    }
    KEXPECT_EQ(boot_ns(), boot0);

    struct timex t = {};
    t.modes = ADJ_TICK;
    t.tick = 8999;
    KEXPECT_EQ(do_adjtimex(&t), -EINVAL);
    t.modes = ADJ_FREQUENCY | ADJ_MICRO;
    t.freq = 600 << 16;
    KEXPECT_EQ(do_adjtimex(&t), TIME_ERROR);
    KEXPECT_EQ(t.freq, 32768000);
    KEXPECT_EQ(ntp_tick_length(), (4000000ULL + 2000) << 32);
    t.modes = ADJ_FREQUENCY;
    t.freq = 0;
    do_adjtimex(&t);
    KEXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);

    // TAI: the offset and the clock that follows it.
    const s32 tai0 = timekeeping_get_tai_offset();
    t.modes = ADJ_TAI;
    t.constant = 37;
    do_adjtimex(&t);
    KEXPECT_EQ(t.tai, 37);
    KEXPECT_EQ(timekeeping_get_tai_offset(), 37);
    s64 gap = ktime_get_clocktai().tv64 - ktime_get_real().tv64;
    KEXPECT(gap > 36 * NS && gap <= 37 * NS, "tai - real = %lld", gap);
    KEXPECT_EQ(timekeeper.offs_tai.tv64 - timekeeper.offs_real.tv64, 37 * NS);
    timekeeping_set_tai_offset(tai0);
    KEXPECT_EQ(timekeeping_get_tai_offset(), tai0);
}

KTEST(timekeeping, monotonic_never_goes_back_across_clock_switches)
{
    struct clocksource *base = READ_ONCE(timekeeper.clock);
    KASSERT(base->shift >= 3, "%s shift %u", base->name, base->shift);
    static struct clocksource slow2, slow8;
    follow_base = base;
    follow_shift[0] = 1;
    follow_shift[1] = 3;
    make_follower(&slow2, base, 1, "tk-half", follow_read0);
    make_follower(&slow8, base, 3, "tk-eighth", follow_read1);
    struct clocksource *const order[] = { &slow2, base, &slow8, &slow2, base, &slow8, base };

    cycle_t c0 = base->read(base);
    s64 mono0 = ktime_get().tv64, last = mono0, last_raw = raw_ns(), last_bb = bootbased_ns();
    for (int round = 0; round < 5; round++) {
        for (struct clocksource *cs : order) {
            KEXPECT_EQ(timekeeping_notify(cs), 0, "to %s", cs->name);
            for (int i = 0; i < 20; i++) {
                s64 m = ktime_get().tv64, r = raw_ns(), bb = bootbased_ns();
                KEXPECT(m >= last, "%s: %lld after %lld", cs->name, m, last);
                KEXPECT(r >= last_raw, "%s raw: %lld after %lld", cs->name, r, last_raw);
                KEXPECT(bb >= last_bb, "%s boot-based: %lld after %lld", cs->name, bb, last_bb);
                last = m;
                last_raw = r;
                last_bb = bb;
            }
        }
    }
    KEXPECT_EQ(timekeeping_notify(base), 0);
    KEXPECT(READ_ONCE(timekeeper.clock) == base);

    // All that switching kept the rate: the monotonic clock advanced as much
    // as the base counter, read around it, says. It may lose a few cycles
    // per switch; a stall of the emulator between the reads only widens the
    // counter's span.
    s64 mono = ktime_get().tv64 - mono0;
    s64 counted = clocksource_cyc2ns((base->read(base) - c0) & base->mask, base->mult, base->shift);
    KEXPECT(mono <= counted + 1000 && mono > counted - NS / 10, "monotonic %lld counter %lld", mono,
            counted);
}

// The monotonic clock on the TSC is what the timekeeper's published fields
// give for the counter read just before and just after it; a counter
// behind the last fold reads as the fold.
namespace {
s64 tsc_mono_ns(cycle_t c)
{
    const struct timekeeper *tk = &timekeeper;
    s64 d = (s64)(c - tk->cycle_last);
    if (d < 0)
        d = 0;
    return ((s64)tk->xtime_sec + tk->wall_to_monotonic.tv_sec) * NSEC_PER_SEC +
           tk->wall_to_monotonic.tv_nsec + (s64)(((u64)d * tk->mult + tk->xtime_nsec) >> tk->shift);
}

// With every other CPU stopped: moves the last fold ahead of the counter
// for one read.
int read_behind_the_fold(void *arg)
{
    s64 *r = (s64 *)arg;
    const cycle_t saved = timekeeper.cycle_last;
    timekeeper.cycle_last = rdtsc() + (1ULL << 40);
    r[0] = ktime_get().tv64;
    r[1] = tsc_mono_ns(0);
    timekeeper.cycle_last = saved;
    return 0;
}
} // namespace

KTEST(timekeeping, monotonic_clock_on_the_tsc_reads_the_counter_exactly)
{
    // The counter registers as a clock source once its refined calibration
    // ran; the case puts it under the timekeeper itself.
    for (int i = 0; i < 300 && !READ_ONCE(clocksource_tsc.mult); i++)
        schedule_timeout_uninterruptible(HZ / 50);
    if (!READ_ONCE(clocksource_tsc.mult) || (clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE))
        return;     // "notsc", or found unstable
    KASSERT(timekeeping_notify(&clocksource_tsc) == 0 && READ_ONCE(timekeeper.clock) == &clocksource_tsc);
    for (int i = 0; i < 100; i++) {
        irq_guard g;
        const cycle_t c0 = rdtsc();
        const s64 m = ktime_get().tv64;
        const cycle_t c1 = rdtsc();
        KEXPECT(m >= tsc_mono_ns(c0) && m <= tsc_mono_ns(c1), "%lld not in [%lld, %lld]", m,
                tsc_mono_ns(c0), tsc_mono_ns(c1));
    }
    s64 r[2];
    KEXPECT_EQ(stop_machine(read_behind_the_fold, r, nullptr), 0);
    KEXPECT_EQ(r[0], r[1]);
    // Back to the clock the clock-source layer chose.
    KEXPECT_EQ(timekeeping_notify(READ_ONCE(curr_clocksource)), 0);
}

namespace {
// With every other CPU stopped: the fraction of the second pushed 1.5 s on,
// as when the timekeeper was not updated for that long, for three reads.
int read_a_late_fraction(void *arg)
{
    s64 *r = (s64 *)arg;
    const u64 saved = timekeeper.xtime_nsec;
    timekeeper.xtime_nsec += (u64)1500000000 << timekeeper.shift;
    struct timespec a, b;
    getnstimeofday(&a);
    r[1] = ktime_get_real().tv64;
    getnstimeofday(&b);
    timekeeper.xtime_nsec = saved;
    r[0] = (s64)a.tv_sec * NSEC_PER_SEC + a.tv_nsec;
    r[2] = (s64)b.tv_sec * NSEC_PER_SEC + b.tv_nsec;
    return 0;
}
} // namespace

KTEST(timekeeping, real_time_carries_a_late_fraction_into_the_second)
{
    s64 r[3];
    KEXPECT_EQ(stop_machine(read_a_late_fraction, r, nullptr), 0);
    KEXPECT(r[0] <= r[1] && r[1] <= r[2], "%lld not in [%lld, %lld]", r[1], r[0], r[2]);
}

KTEST(timekeeping, switch_refused_by_the_new_clock_keeps_the_old_one)
{
    struct clocksource *base = READ_ONCE(timekeeper.clock);
    static struct clocksource refusing;
    follow_base = base;
    follow_shift[0] = 0;
    make_follower(&refusing, base, 0, "tk-refusing", follow_read0);
    refusing.enable = refuse_enable;
    KEXPECT_EQ(timekeeping_notify(&refusing), -1);
    KEXPECT(READ_ONCE(timekeeper.clock) == base);
    KEXPECT_EQ(timekeeping_notify(base), 0);

    // The clock given up is told once.
    frozen_disables = 0;
    {
        on_frozen_clock f;
        KASSERT(f.ok());
        KEXPECT_EQ(timekeeping_notify(&frozen_cs), 0);   // already in use
    }
    KEXPECT_EQ(frozen_disables, 1);
    KEXPECT(READ_ONCE(timekeeper.clock) == base);
}

KTEST(timekeeping, accumulation_folds_whole_ticks_exactly)
{
    wall_guard g;
    on_frozen_clock f;
    KASSERT(f.ok());
    KASSERT(ntp_tick_length() == 4000000ULL << 32, "NTP steers: %llx", ntp_tick_length());
    KEXPECT_EQ(timekeeper.cycle_interval, FROZEN_PER_TICK);
    static const struct {
        u32 cycles;
        u32 folded;     // cycles folded into the stored time
    } cases[] = {
        { FROZEN_PER_TICK - 1, 0 },
        { 1, FROZEN_PER_TICK },                     // completes the tick above
        { FROZEN_PER_TICK + 1, FROZEN_PER_TICK },
        { FROZEN_PER_TICK - 1, FROZEN_PER_TICK },   // with the one left over
        { 250 * FROZEN_PER_TICK, 250 * FROZEN_PER_TICK },
        // A long tickless stretch: 1000 ticks and a bit, in one call.
        { 1000 * FROZEN_PER_TICK + 123, 1000 * FROZEN_PER_TICK },
        { 38 * FROZEN_PER_TICK - 123, 38 * FROZEN_PER_TICK },
    };
    unsigned long flags = arch_local_irq_save();
    for (const auto &c : cases) {
        const cycle_t last0 = timekeeper.cycle_last;
        const u64 sec0 = timekeeper.xtime_sec, nsec0 = timekeeper.xtime_nsec;
        const s64 w0 = wall_ns(), r0 = raw_ns(), m0 = ktime_get().tv64;
        advance_frozen(c.cycles);
        KEXPECT_EQ(timekeeper.cycle_last - last0, c.folded, "+%u", c.cycles);
        if (!c.folded) {
            KEXPECT_EQ(timekeeper.xtime_sec, sec0);
            KEXPECT_EQ(timekeeper.xtime_nsec, nsec0);
        }
        // Read time moves by exactly the cycles, folded or not.
        KEXPECT_EQ(wall_ns() - w0, (s64)c.cycles * 1000, "+%u", c.cycles);
        KEXPECT_EQ(raw_ns() - r0, (s64)c.cycles * 1000, "+%u", c.cycles);
        KEXPECT_EQ(ktime_get().tv64 - m0, (s64)c.cycles * 1000, "+%u", c.cycles);
        KEXPECT(timekeeper.xtime_nsec < ((u64)NS << timekeeper.shift));
        KEXPECT(memcmp(&timekeeper, &shadow_timekeeper, sizeof(timekeeper)) == 0);
        KEXPECT(coarse_is_stored_time(), "+%u", c.cycles);
    }
    arch_local_irq_restore(flags);
}

KTEST(timekeeping, inserted_leap_second_repeats_a_second)
{
    wall_guard g;
    on_frozen_clock f;
    KASSERT(f.ok());
    const s32 tai0 = timekeeping_get_tai_offset();
    constexpr long midnight = 86400L * 20000;
    struct timespec tv = { midnight - 2, 0 };
    KASSERT(do_settimeofday(&tv) == 0);
    // Kept unsynchronised: the hardware-clock sync stays away.
    struct timex t = {};
    t.modes = ADJ_STATUS;
    t.status = STA_INS | STA_UNSYNC;
    do_adjtimex(&t);

    static const long wall_after[] = { midnight - 1, midnight - 1, midnight, midnight + 1 };
    static const s32 tai_after[] = { 0, 1, 1, 1 };
    unsigned long flags = arch_local_irq_save();
    for (unsigned i = 0; i < 4; i++) {
        const s64 m0 = ktime_get().tv64;
        advance_frozen(FROZEN_PER_SEC);
        KEXPECT_EQ((long)timekeeper.xtime_sec, wall_after[i], "second %u", i);
        KEXPECT(coarse_is_stored_time(), "second %u", i);
        KEXPECT_EQ(timekeeping_get_tai_offset(), tai0 + tai_after[i], "second %u", i);
        // Monotonic time does not see the leap.
        KEXPECT_EQ(ktime_get().tv64 - m0, NS, "second %u", i);
    }
    arch_local_irq_restore(flags);
    KEXPECT_EQ(time_state, TIME_WAIT);

    t.status = STA_UNSYNC;
    do_adjtimex(&t);
    timekeeping_set_tai_offset(tai0);
}

KTEST(timekeeping, suspend_measures_the_sleep)
{
    wall_guard g;
    on_frozen_clock f;
    KASSERT(f.ok());
    unsigned long (*saved_wallclock)(void) = x86_platform.get_wallclock;
    x86_platform.get_wallclock = fake_rtc_read;
    const unsigned int bin3 = sleep_time_bin[3];
    old_delta = { 0, 0 };

    // The wall clock stands 100.3 s ahead of the persistent clock and moves
    // only by the sleeps. The third suspend finds the gap 1 s smaller than
    // remembered and corrects the start of the sleep by that, so a 5-second
    // reading counts 6.
    constexpr unsigned long R = 1700000000;
    struct timespec tv = { (time_t)R + 100, 300000000 };
    KASSERT(do_settimeofday(&tv) == 0);
    static const struct {
        unsigned long rtc_at_suspend;
        unsigned long rtc_at_resume;
        bool nonstop;
        u32 counted;            // cycles the counter runs during the sleep
        s64 slept;
        struct timespec suspend_time;
    } cases[] = {
        { R, R + 5, false, 0, 5 * NS, { (time_t)R, 0 } },
        { R + 5, R + 10, false, 0, 5 * NS, { (time_t)R + 5, 0 } },
        { R + 11, R + 16, false, 0, 6 * NS, { (time_t)R + 10, 0 } },
        // A counter that runs through the sleep is believed over the
        // persistent clock.
        { R + 16, R + 21, true, 7 * FROZEN_PER_SEC, 7 * NS, { (time_t)R + 16, 0 } },
        // Nothing measured: no sleep.
        { R + 23, R + 23, false, 0, 0, { (time_t)R + 23, 0 } },
    };
    for (const auto &c : cases) {
        frozen_cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | (c.nonstop ? CLOCK_SOURCE_SUSPEND_NONSTOP : 0);
        const s64 w0 = wall_ns(), m0 = ktime_get().tv64, bb0 = bootbased_ns();
        const s64 sleep0 = ts_ns(timekeeper.total_sleep_time);
        unsigned long flags = arch_local_irq_save();
        fake_rtc = c.rtc_at_suspend;
        timekeeping_suspend();
        KEXPECT_EQ(timekeeping_suspended, 1);
        KEXPECT_EQ(timekeeping_suspend_time.tv_sec, c.suspend_time.tv_sec, "rtc %lu", c.rtc_at_suspend);
        KEXPECT_EQ(timekeeping_suspend_time.tv_nsec, c.suspend_time.tv_nsec, "rtc %lu", c.rtc_at_suspend);
        struct timespec ts;
        KEXPECT_EQ(__getnstimeofday(&ts), -EAGAIN);
        fake_rtc = c.rtc_at_resume;
        frozen_now += c.counted;
        timekeeping_resume();
        arch_local_irq_restore(flags);
        KEXPECT_EQ(timekeeping_suspended, 0);
        KEXPECT_EQ(old_delta.tv_sec, 100);
        KEXPECT_EQ(old_delta.tv_nsec, 300000000);
        KEXPECT_EQ(wall_ns() - w0, c.slept, "rtc %lu", c.rtc_at_suspend);
        KEXPECT_EQ(ktime_get().tv64 - m0, 0, "rtc %lu", c.rtc_at_suspend);
        KEXPECT_EQ(bootbased_ns() - bb0, c.slept, "rtc %lu", c.rtc_at_suspend);
        KEXPECT_EQ(ts_ns(timekeeper.total_sleep_time) - sleep0, c.slept);
    }
    frozen_cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
    x86_platform.get_wallclock = saved_wallclock;
    // Sleeps of 5, 6 and 7 s all land in the 4 - 8 s bin.
    KEXPECT_EQ(sleep_time_bin[3] - bin3, 4u);

    char buf[512];
    struct seq_file s = { buf, sizeof(buf), 0, 0 };
    tk_debug_show_sleep_time(&s, nullptr);
    buf[s.count < sizeof(buf) ? s.count : sizeof(buf) - 1] = 0;
    KEXPECT(strstr(buf, "      time (secs)        count\n------------------------------\n") == buf,
            "%s", buf);
    char line[40];
    snprintf(line, sizeof(line), "%10u - %-10u %4u\n", 4u, 8u, sleep_time_bin[3]);
    KEXPECT(strstr(buf, line) != nullptr, "%s", buf);
}

// A suspend and resume of the real clocks leaves the tick running.
KTEST(timekeeping, tick_runs_after_resume)
{
    wall_guard g;
    unsigned long (*saved_wallclock)(void) = x86_platform.get_wallclock;
    x86_platform.get_wallclock = fake_rtc_read;
    fake_rtc = 1700000000;
    unsigned long flags = arch_local_irq_save();
    timekeeping_suspend();
    timekeeping_resume();
    arch_local_irq_restore(flags);
    x86_platform.get_wallclock = saved_wallclock;

    const unsigned long j0 = jiffies;
    const s64 t0 = ktime_get().tv64;
    while (ktime_get().tv64 - t0 < NS && jiffies - j0 < 2)
        cpu_relax();
    s64 waited = ktime_get().tv64 - t0;
    KEXPECT(jiffies - j0 >= 2, "jiffies %lu -> %lu in %lld ns", j0, jiffies, waited);
}

KTEST(timekeeping, sleep_injection_refuses_bad_deltas)
{
    wall_guard g;
    const bool had = persistent_clock_exist;
    persistent_clock_exist = false;
    const s64 sleep0 = ts_ns(timekeeper.total_sleep_time);
    const s64 wtm0 = ktime_get_monotonic_offset().tv64;
    static const struct timespec bad[] = { { -3, 0 }, { 0, 1000000000 }, { 0x7fffffff, 0 } };
    for (const auto &d : bad) {
        struct timespec delta = d;
        timekeeping_inject_sleeptime(&delta);
        KEXPECT_EQ(ts_ns(timekeeper.total_sleep_time), sleep0, "%ld.%ld", (long)d.tv_sec, d.tv_nsec);
        KEXPECT_EQ(ktime_get_monotonic_offset().tv64, wtm0);
    }
    const unsigned int bin1 = sleep_time_bin[1];
    struct timespec one = { 1, 500000000 };
    timekeeping_inject_sleeptime(&one);
    KEXPECT_EQ(sleep_time_bin[1] - bin1, 1u);
    // Slept time moves the wall and boot-based clocks, not the monotonic.
    KEXPECT_EQ(ts_ns(timekeeper.total_sleep_time) - sleep0, 1500000000LL);
    KEXPECT_EQ(wtm0 - ktime_get_monotonic_offset().tv64, 1500000000LL);
    // With a persistent clock the resume path measures the sleep itself.
    persistent_clock_exist = true;
    const s64 sleep1 = ts_ns(timekeeper.total_sleep_time);
    timekeeping_inject_sleeptime(&one);
    KEXPECT_EQ(ts_ns(timekeeper.total_sleep_time), sleep1);
    persistent_clock_exist = had;
}

KTEST(timekeeping, gtod_notifier_hears_every_update)
{
    wall_guard g;
    // On the frozen clock no tick folds anything unless the case asks.
    on_frozen_clock f;
    KASSERT(f.ok());
    static struct notifier_block nb = { gtod_notify, nullptr, 0 };
    gtod_calls = 0;
    KEXPECT_EQ(pvclock_gtod_register_notifier(&nb), 0);
    KEXPECT_EQ(gtod_calls, 1);
    KEXPECT_EQ(gtod_last_val, 1ul);
    KEXPECT(gtod_last_data == &timekeeper);
    struct timespec zero = { 0, 0 };
    timekeeping_inject_offset(&zero);
    KEXPECT_EQ(gtod_calls, 2);
    KEXPECT_EQ(gtod_last_val, 1ul);
    {
        // A tick's update is not a clock set.
        int before = gtod_calls;
        unsigned long flags = arch_local_irq_save();
        advance_frozen(FROZEN_PER_TICK);
        arch_local_irq_restore(flags);
        KEXPECT_EQ(gtod_calls, before + 1);
        KEXPECT_EQ(gtod_last_val, 0ul);
    }
    KEXPECT_EQ(pvclock_gtod_unregister_notifier(&nb), 0);
    int before = gtod_calls;
    timekeeping_inject_offset(&zero);
    KEXPECT_EQ(gtod_calls, before);
}

// While NTP calls the clock synchronised, "kcmosdelayd" writes the time to
// the CMOS clock half-way through a second, as local time when the clock
// keeps local time. (The write goes to a stand-in of the platform's hook.)
KTEST(timekeeping, synchronised_clock_is_written_to_the_cmos_clock)
{
    int (*saved_set)(unsigned long) = x86_platform.set_wallclock;
    const int saved_local = persistent_clock_is_local;
    const struct timezone saved_tz = sys_tz;
    x86_platform.set_wallclock = fake_set_wallclock;
    persistent_clock_is_local = 1;
    sys_tz.tz_minuteswest = 60;
    cmos_writes = 0;

    struct timex t = {};
    t.modes = ADJ_STATUS | ADJ_MAXERROR;
    t.status = 0;
    t.maxerror = 0;
    KEXPECT_EQ(do_adjtimex(&t), TIME_OK);
    for (int i = 0; i < 500 && !READ_ONCE(cmos_writes); i++)
        msleep(10);
    struct timespec now;
    getnstimeofday(&now);
    t.status = STA_UNSYNC;
    do_adjtimex(&t);

    KEXPECT_EQ(READ_ONCE(cmos_writes), 1);
    const long local = now.tv_sec - 3600;
    KEXPECT((long)cmos_written <= local && (long)cmos_written >= local - 3, "wrote %lu, local %ld",
            cmos_written, local);
    // Decided within 20 ms of the half second; seen here a little later,
    // more so when the host stalls the emulator.
    const long from_half = cmos_written_at_nsec - NS / 2;
    KEXPECT(from_half > -NS / 50 && from_half < NS / 4, "written at %ld ns", cmos_written_at_nsec);

    // Unsynchronised again: nothing more is written.
    msleep(1500);
    KEXPECT_EQ(READ_ONCE(cmos_writes), 1);
    x86_platform.set_wallclock = saved_set;
    persistent_clock_is_local = saved_local;
    sys_tz = saved_tz;
}

namespace {

// A reader of the boot-time offsets on another CPU.
struct half_written {
    int ready;      // spinning on open
    int open;       // the write section is open, the offsets half changed
    int done;
    struct timespec boot;
    struct timespec sleep;
};

int half_written_reader(void *arg)
{
    auto *h = (half_written *)arg;
    WRITE_ONCE(h->ready, 1);
    while (!READ_ONCE(h->open))
        cpu_relax();
    getboottime(&h->boot);
    struct timespec zero = { 0, 0 };
    monotonic_to_bootbased(&zero);
    h->sleep = zero;
    smp_store_release(&h->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The boot time and the boot-based offset, read on another CPU while a
// writer has changed the seconds of both offsets but not yet the rest: the
// reader waits for the write to end and sees the offsets as they are then,
// not the half-written ones.
KTEST(timekeeping_smp, boot_time_is_never_read_half_written)
{
    if (num_online_cpus() < 2)
        return;
    struct timespec boot0, sleep0 = { 0, 0 };
    getboottime(&boot0);
    monotonic_to_bootbased(&sleep0);

    half_written h = {};
    struct task_struct *t = kthread_create(half_written_reader, &h, "tk_halfread");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_any_but(cpu_online_mask, raw_smp_processor_id()));
    wake_up_process(t);
    while (!READ_ONCE(h.ready))
        cpu_relax();
    {
        raw_spin_guard_irqsave g(&timekeeper_lock);
        write_seqcount_begin(&timekeeper_seq);
        timekeeper.wall_to_monotonic.tv_sec -= 1000;
        timekeeper.total_sleep_time.tv_sec += 500;
        WRITE_ONCE(h.open, 1);
        // A hang guard only: a reader that waits for the section's end
        // never finishes inside it.
        for (long i = 0; i < 30000000 && !smp_load_acquire(&h.done); i++)
            cpu_relax();
        timekeeper.wall_to_monotonic.tv_sec += 1000;
        timekeeper.total_sleep_time.tv_sec -= 500;
        write_seqcount_end(&timekeeper_seq);
    }
    while (!smp_load_acquire(&h.done))
        cpu_relax();
    kthread_stop(t);
    KEXPECT_EQ(h.boot.tv_sec, boot0.tv_sec);
    KEXPECT_EQ(h.boot.tv_nsec, boot0.tv_nsec);
    KEXPECT_EQ(h.sleep.tv_sec, sleep0.tv_sec);
    KEXPECT_EQ(h.sleep.tv_nsec, sleep0.tv_nsec);
}
