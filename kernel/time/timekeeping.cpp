// The timekeeper: turns the current clock source's counter into wall-clock,
// monotonic, raw, boot and TAI time. The tick folds elapsed counter cycles
// into the stored time once per tick, steering the multiplier so that the
// stored time follows the tick length NTP asks for; readers add the cycles
// since the last fold on the fly and never lock.
#include <tovra/watchdog.h>
#include <tovra/debugfs.h>
#include <tovra/fs.h>
#include <tovra/timekeeping.h>
#include <tovra/syscore_ops.h>
#include <tovra/stop_machine.h>
#include <tovra/timekeeper_internal.h>
#include "timekeeping_internal.h"
#include "tick-sched.h"
#include "tick-internal.h"
#include "../sched/sched.h"
#include <x86/tsc.h>
#include <tovra/clocksource.h>
#include <tovra/clockchips.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timex.h>
#include <tovra/notifier.h>
#include <tovra/module.h>
#include <tovra/seq_file.h>
#include <tovra/spinlock.h>
#include <tovra/seqlock.h>
#include <tovra/string.h>
#include <tovra/bitops.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/export.h>

// The coarse wall time of the last update, ready made: the file times ask
// for it on every read and write, and the fraction's shift of a 64-bit
// value costs more than the read itself.
struct timespec timekeeping_detail::coarse_real;

namespace {

constexpr s64 NS_PER_SEC_S64 = NSEC_PER_SEC;

// floor(log2 v) for v > 0.
inline int ilog2_u64(u64 v)
{
    return fls64(v) - 1;
}

// Valid for setting: not negative, nanoseconds in range, and below the
// largest second a ktime_t holds here.
inline bool timespec_valid_strict(const struct timespec *ts)
{
    return timespec_valid(ts) && ts->tv_sec != KTIME_SEC_MAX;
}

inline struct timespec ts_make(time_t sec, s64 nsec)
{
    struct timespec ts;
    set_normalized_timespec(&ts, sec, nsec);
    return ts;
}

// Seconds wrap like the 32-bit field: callers check validity afterwards.
inline struct timespec ts_add(struct timespec a, struct timespec b)
{
    return ts_make((time_t)((u32)a.tv_sec + (u32)b.tv_sec), (s64)a.tv_nsec + b.tv_nsec);
}

inline struct timespec ts_sub(struct timespec a, struct timespec b)
{
    return ts_make((time_t)((u32)a.tv_sec - (u32)b.tv_sec), (s64)a.tv_nsec - b.tv_nsec);
}

inline struct timespec ts_neg(struct timespec a)
{
    return ts_make((time_t)(0u - (u32)a.tv_sec), -(s64)a.tv_nsec);
}

inline void ts_add_ns(struct timespec *ts, u64 ns)
{
    set_normalized_timespec(ts, ts->tv_sec, (s64)ts->tv_nsec + (s64)ns);
}

inline ktime_t secs_ns_to_ktime(s64 secs, s64 nsecs)
{
    return ktime_t{ secs * NSEC_PER_SEC + nsecs };
}

inline ktime_t ts_to_ktime(struct timespec ts)
{
    return secs_ns_to_ktime(ts.tv_sec, ts.tv_nsec);
}

inline struct timespec tk_xtime(const struct timekeeper *tk)
{
    return (struct timespec){ (time_t)tk->xtime_sec, (long)(tk->xtime_nsec >> tk->shift) };
}

inline void tk_set_xtime(struct timekeeper *tk, const struct timespec *ts)
{
    tk->xtime_sec = (u64)(s64)ts->tv_sec;
    tk->xtime_nsec = (u64)ts->tv_nsec << tk->shift;
}

inline void tk_normalize_xtime(struct timekeeper *tk)
{
    const u64 nsecps = (u64)NSEC_PER_SEC << tk->shift;
    while (tk->xtime_nsec >= nsecps) {
        tk->xtime_nsec -= nsecps;
        tk->xtime_sec++;
    }
}

inline void tk_xtime_add(struct timekeeper *tk, const struct timespec *ts)
{
    tk->xtime_sec += (u64)(s64)ts->tv_sec;
    tk->xtime_nsec += (u64)ts->tv_nsec << tk->shift;
    tk_normalize_xtime(tk);
}

// Nanoseconds since the last whole second of the last fold, plus the
// cycles read since; may exceed a second. Inside a timekeeper_seq read.
//
// The TSC, the usual clock, is read inline and computed in one block: the
// indirect call, the read function's frame and the compiler's 64-bit
// arithmetic were a quarter of a monotonic clock read. Its mask is all
// ones, and the clock's cycle_last equals the timekeeper's in every
// published state (both are written in one write section), so the clamp
// of its read (never behind cycle_last) is a delta of at least zero.
// edx:eax = (edx:eax * mult + xtime_nsec) >> shift, the cycles since the
// fold in nanoseconds; ecx is the scratch register.
#define TK_SCALE_ASM                                                            \
    "movl %%edx, %%ecx\n\t"                                                    \
    "imull %[mult], %%ecx\n\t"                                                 \
    "mull %[mult]\n\t"                                                         \
    "addl %%ecx, %%edx\n\t"                                                    \
    "addl %[nsec0], %%eax\n\t"                                                 \
    "adcl %[nsec1], %%edx\n\t"                                                 \
    "movl %[shift], %%ecx\n\t"                                                 \
    "shrdl %%cl, %%edx, %%eax\n\t"                                             \
    "shrl %%cl, %%edx\n\t"                                                     \
    "testb $32, %%cl\n\t"                                                      \
    "je 2f\n\t"                                                                \
    "movl %%edx, %%eax\n\t"                                                    \
    "xorl %%edx, %%edx\n"                                                       \
    "2:"
#define TK_SCALE_INPUTS(tk)                                                     \
    [mult] "m"((tk)->mult), [nsec0] "m"(((const u32 *)&(tk)->xtime_nsec)[0]),   \
    [nsec1] "m"(((const u32 *)&(tk)->xtime_nsec)[1]), [shift] "m"((tk)->shift)

inline s64 timekeeping_get_ns(const struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    u64 v;
    u32 t;
    if (likely(clock == &clocksource_tsc)) {
        const u32 *last = (const u32 *)&tk->cycle_last;
        asm("rdtsc\n\t"
            "subl %[last0], %%eax\n\t"
            "sbbl %[last1], %%edx\n\t"
            "jns 1f\n\t"
            "xorl %%eax, %%eax\n\t"
            "xorl %%edx, %%edx\n"
            "1:\t" TK_SCALE_ASM
            : "=&A"(v), "=&c"(t)
            : [last0] "m"(last[0]), [last1] "m"(last[1]), TK_SCALE_INPUTS(tk)
            : "cc");
        return (s64)v;
    }
    v = clock->read(clock) - tk->cycle_last;
    // The clock from memory again: nothing held across the call.
    const u32 *mask = (const u32 *)&tk->clock->mask;
    asm("andl %[mask0], %%eax\n\t"
        "andl %[mask1], %%edx\n\t" TK_SCALE_ASM
        : "+A"(v), "=&c"(t)
        : [mask0] "m"(mask[0]), [mask1] "m"(mask[1]), TK_SCALE_INPUTS(tk)
        : "cc");
    return (s64)v;
}
#undef TK_SCALE_ASM
#undef TK_SCALE_INPUTS

// Monotonic nanoseconds at the live timekeeper's last whole second: what
// the fast readers add the fraction and the new cycles to. Written with the
// live timekeeper, inside the same write section.
s64 tk_mono_base_ns;
inline void tk_update_mono_base(const struct timekeeper *tk)
{
    tk_mono_base_ns = ((s64)tk->xtime_sec + tk->wall_to_monotonic.tv_sec) * NS_PER_SEC_S64 +
                      tk->wall_to_monotonic.tv_nsec;
    timekeeping_detail::coarse_real = tk_xtime(tk);
}

// fn's value, read inside one timekeeper_seq read section.
template <typename Fn>
inline auto tk_read(Fn fn) -> decltype(fn())
{
    unsigned seq;
    decltype(fn()) v;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        v = fn();
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return v;
}

inline s64 timekeeping_get_ns_raw(const struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    cycle_t delta = (clock->read(clock) - tk->cycle_last) & clock->mask;
    return clocksource_cyc2ns(delta, clock->mult, clock->shift);
}

} // namespace

extern "C" {

struct timekeeper timekeeper;
struct timekeeper shadow_timekeeper;
DEFINE_RAW_SPINLOCK(timekeeper_lock);
seqcount_t timekeeper_seq = SEQCNT_ZERO(timekeeper_seq);
DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);
EXPORT_SYMBOL(jiffies_lock);
EXPORT_SYMBOL(jiffies_seq);

int timekeeping_suspended;
bool persistent_clock_exist;
struct timespec timekeeping_suspend_time;
// What (wall time - persistent clock) was at an earlier suspend.
struct timespec old_delta;
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);
unsigned int sleep_time_bin[32];

// The offsets are kept in step with their timespec forms; a mismatch means
// someone wrote one without the other.
static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec wtm)
{
    WARN_ON_ONCE(tk->offs_real.tv64 != ts_to_ktime(ts_neg(tk->wall_to_monotonic)).tv64);
    tk->wall_to_monotonic = wtm;
    tk->offs_real = ts_to_ktime(ts_neg(wtm));
    tk->offs_tai = ktime_t{ tk->offs_real.tv64 + (s64)tk->tai_offset * NSEC_PER_SEC };
}

static void tk_set_sleep_time(struct timekeeper *tk, struct timespec t)
{
    WARN_ON_ONCE(tk->offs_boot.tv64 != ts_to_ktime(tk->total_sleep_time).tv64);
    tk->total_sleep_time = t;
    tk->offs_boot = ts_to_ktime(t);
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
    tk->tai_offset = tai_offset;
    tk->offs_tai = ktime_t{ tk->offs_real.tv64 + (s64)tai_offset * NSEC_PER_SEC };
}

// Makes clock the one in use and derives the per-interval constants; the
// fraction already accumulated is rescaled to the new shift.
static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
    struct clocksource *old_clock = tk->clock;
    tk->clock = clock;
    tk->cycle_last = clock->cycle_last = clock->read(clock);

    const u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
    u64 interval = div_u64(ntpinterval + clock->mult / 2, clock->mult);
    if (interval == 0)
        interval = 1;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * clock->mult;
    tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
    tk->raw_interval = (u32)((interval * clock->mult) >> clock->shift);

    if (old_clock) {
        int shift_change = (int)clock->shift - (int)old_clock->shift;
        if (shift_change < 0)
            tk->xtime_nsec >>= -shift_change;
        else
            tk->xtime_nsec <<= shift_change;
    }
    tk->shift = clock->shift;
    tk->ntp_error = 0;
    tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    tk->mult = clock->mult;
}

// Folds the cycles since the last fold into the stored times, so that a
// writer changes the time as of now.
static void timekeeping_forward_now(struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    cycle_t cycle_now = clock->read(clock);
    cycle_t delta = (cycle_now - clock->cycle_last) & clock->mask;
    clock->cycle_last = tk->cycle_last = cycle_now;

    tk->xtime_nsec += delta * tk->mult;
    tk_normalize_xtime(tk);
    ts_add_ns(&tk->raw_time, (u64)clocksource_cyc2ns(delta, clock->mult, clock->shift));
}

static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    if (tk == &timekeeper)
        tk_update_mono_base(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, !!(action & TK_CLOCK_WAS_SET), tk);
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
}

} // extern "C"

namespace {

// Runs fn on the live timekeeper as one writer: lock, write section, then
// the update with the given actions. fn returns 0 or an errno.
template <typename Fn>
int tk_write(unsigned int action, Fn fn)
{
    raw_spin_guard_irqsave g(&timekeeper_lock);
    write_seqcount_begin(&timekeeper_seq);
    int ret = fn(&timekeeper);
    timekeeping_update(&timekeeper, action);
    write_seqcount_end(&timekeeper_seq);
    return ret;
}

} // namespace

extern "C" {

// One consistent read of the wall time to the nanosecond (seconds, and
// nanoseconds that may exceed a second) with the offsets the other time
// bases add to it.
struct tk_now {
    s64 sec;
    s64 nsec;
    struct timespec wtm;
    struct timespec sleep;
    s32 tai;
};

static inline tk_now tk_read_now(void)
{
    const struct timekeeper *tk = &timekeeper;
    tk_now now;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now.sec = (s64)tk->xtime_sec;
        now.nsec = timekeeping_get_ns(tk);
        now.wtm = tk->wall_to_monotonic;
        now.sleep = tk->total_sleep_time;
        now.tai = tk->tai_offset;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return now;
}

// ---- Readers ----

// The low word alone: one load, never torn by a concurrent update.
unsigned long get_seconds(void)
{
    return READ_ONCE(*(const unsigned long *)&timekeeper.xtime_sec);
}
EXPORT_SYMBOL(get_seconds);

struct timespec __current_kernel_time(void)
{
    return tk_xtime(&timekeeper);
}

struct timespec current_kernel_time(void)
{
    return current_kernel_time_inline();
}
EXPORT_SYMBOL(current_kernel_time);

struct timespec get_monotonic_coarse(void)
{
    struct timespec now, mono;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now = tk_xtime(&timekeeper);
        mono = timekeeper.wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ts_make((time_t)((u32)now.tv_sec + (u32)mono.tv_sec), (s64)now.tv_nsec + mono.tv_nsec);
}

int __getnstimeofday(struct timespec *ts)
{
    const tk_now now = tk_read_now();
    set_normalized_timespec(ts, (time_t)now.sec, now.nsec);
    // The value is the last consistent one; the caller learns it is stale.
    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    return 0;
}
EXPORT_SYMBOL(__getnstimeofday);

void getnstimeofday(struct timespec *ts)
{
    WARN_ON(__getnstimeofday(ts));
}
EXPORT_SYMBOL(getnstimeofday);

void do_gettimeofday(struct timeval *tv)
{
    struct timespec now;
    getnstimeofday(&now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / NSEC_PER_USEC;
}
EXPORT_SYMBOL(do_gettimeofday);

// The wall time's second and nanoseconds alone, without the offsets the
// other bases need. The nanoseconds are never negative and, while the
// timekeeper is updated every tick, below two seconds: one step moves the
// whole second into the 32-bit seconds field as the timespec would.
ktime_t ktime_get_real(void)
{
    const struct timekeeper *tk = &timekeeper;
    unsigned seq;
    u32 sec;
    s64 nsec;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        sec = (u32)tk->xtime_sec;
        nsec = timekeeping_get_ns(tk);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    WARN_ON(timekeeping_suspended);
    if (unlikely(nsec >= 2 * NS_PER_SEC_S64)) {
        struct timespec ts;
        set_normalized_timespec(&ts, (time_t)sec, nsec);
        return ts_to_ktime(ts);
    }
    if (nsec >= NS_PER_SEC_S64) {
        nsec -= NS_PER_SEC_S64;
        sec++;
    }
    return ktime_t{ (s64)(time_t)sec * NS_PER_SEC_S64 + nsec };
}
EXPORT_SYMBOL_GPL(ktime_get_real);

ktime_t ktime_get(void)
{
    const struct timekeeper *tk = &timekeeper;
    unsigned seq;
    s64 now;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now = tk_mono_base_ns + timekeeping_get_ns(tk);
        // Sum inside the section: only the result lives across the check,
        // so nothing spills to the stack on this register-starved machine.
        asm("" : "+A"(now));
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ktime_t{ now };
}
EXPORT_SYMBOL_GPL(ktime_get);

void ktime_get_ts(struct timespec *ts)
{
    WARN_ON(timekeeping_suspended);
    const tk_now now = tk_read_now();
    set_normalized_timespec(ts, (time_t)(now.sec + now.wtm.tv_sec), now.nsec + now.wtm.tv_nsec);
}
EXPORT_SYMBOL_GPL(ktime_get_ts);

void timekeeping_clocktai(struct timespec *ts)
{
    WARN_ON(timekeeping_suspended);
    const tk_now now = tk_read_now();
    set_normalized_timespec(ts, (time_t)(now.sec + now.tai), now.nsec);
}
EXPORT_SYMBOL(timekeeping_clocktai);

ktime_t ktime_get_clocktai(void)
{
    struct timespec ts;
    timekeeping_clocktai(&ts);
    return ts_to_ktime(ts);
}
EXPORT_SYMBOL(ktime_get_clocktai);

void get_monotonic_boottime(struct timespec *ts)
{
    WARN_ON(timekeeping_suspended);
    const tk_now now = tk_read_now();
    set_normalized_timespec(ts, (time_t)(now.sec + now.wtm.tv_sec + now.sleep.tv_sec),
                            now.nsec + now.wtm.tv_nsec + now.sleep.tv_nsec);
}
EXPORT_SYMBOL_GPL(get_monotonic_boottime);

ktime_t ktime_get_boottime(void)
{
    struct timespec ts;
    get_monotonic_boottime(&ts);
    return ts_to_ktime(ts);
}
EXPORT_SYMBOL_GPL(ktime_get_boottime);

void getrawmonotonic(struct timespec *ts)
{
    const struct timekeeper *tk = &timekeeper;
    unsigned seq;
    s64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        nsecs = timekeeping_get_ns_raw(tk);
        *ts = tk->raw_time;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts_add_ns(ts, (u64)nsecs);
}
EXPORT_SYMBOL(getrawmonotonic);

// Both offsets are two words a writer changes one after the other: read
// them inside one read section, or a setting of the clock half seen moves
// the boot time by a second.
void getboottime(struct timespec *ts)
{
    struct offsets {
        struct timespec wtm, sleep;
    };
    const offsets o = tk_read([] {
        return offsets{ timekeeper.wall_to_monotonic, timekeeper.total_sleep_time };
    });
    *ts = ts_neg(ts_add(o.wtm, o.sleep));
}
EXPORT_SYMBOL_GPL(getboottime);

void monotonic_to_bootbased(struct timespec *ts)
{
    *ts = ts_add(*ts, tk_read([] { return timekeeper.total_sleep_time; }));
}
EXPORT_SYMBOL_GPL(monotonic_to_bootbased);

ktime_t ktime_get_monotonic_offset(void)
{
    return ts_to_ktime(tk_read([] { return timekeeper.wall_to_monotonic; }));
}
EXPORT_SYMBOL_GPL(ktime_get_monotonic_offset);

void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
                                              struct timespec *sleep)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        *xtim = tk_xtime(&timekeeper);
        *wtom = timekeeper.wall_to_monotonic;
        *sleep = timekeeper.total_sleep_time;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
}

ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    const struct timekeeper *tk = &timekeeper;
    unsigned seq;
    s64 base, nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        base = tk_mono_base_ns;
        nsecs = timekeeping_get_ns(tk);
        *offs_real = tk->offs_real;
        *offs_boot = tk->offs_boot;
        *offs_tai = tk->offs_tai;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ktime_t{ base + nsecs };
}

s32 timekeeping_get_tai_offset(void)
{
    return tk_read([] { return timekeeper.tai_offset; });
}

int timekeeping_valid_for_hres(void)
{
    return tk_read([] { return !!(timekeeper.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES); });
}

u64 timekeeping_max_deferment(void)
{
    return tk_read([] { return timekeeper.clock->max_idle_ns; });
}

// ---- Writers ----

int do_settimeofday(const struct timespec *tv)
{
    if (!timespec_valid_strict(tv))
        return -EINVAL;
    tk_write(TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET, [tv](struct timekeeper *tk) {
        timekeeping_forward_now(tk);
        struct timespec xt = tk_xtime(tk);
        struct timespec delta = ts_sub(*tv, xt);
        tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_monotonic, delta));
        tk_set_xtime(tk, tv);
        return 0;
    });
    clock_was_set();
    return 0;
}
EXPORT_SYMBOL(do_settimeofday);

int timekeeping_inject_offset(struct timespec *ts)
{
    if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
        return -EINVAL;
    // A refused step still clears NTP and reports the clock as set, as the
    // caller asked for a step.
    int ret = tk_write(TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET, [ts](struct timekeeper *tk) {
        timekeeping_forward_now(tk);
        struct timespec tmp = ts_add(tk_xtime(tk), *ts);
        if (!timespec_valid_strict(&tmp))
            return -EINVAL;
        tk_xtime_add(tk, ts);
        tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_monotonic, *ts));
        return 0;
    });
    clock_was_set();
    return ret;
}
EXPORT_SYMBOL(timekeeping_inject_offset);

void timekeeping_set_tai_offset(s32 tai_offset)
{
    tk_write(TK_MIRROR | TK_CLOCK_WAS_SET, [tai_offset](struct timekeeper *tk) {
        __timekeeping_set_tai_offset(tk, tai_offset);
        return 0;
    });
    clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
    if (int ret = ntp_validate_timex(txc); ret)
        return ret;

    if (txc->modes & ADJ_SETOFFSET) {
        struct timespec delta = { txc->time.tv_sec, txc->time.tv_usec };
        if (!(txc->modes & ADJ_NANO)) {
            // Checked before scaling: a large count would wrap into range.
            if ((unsigned long)delta.tv_nsec >= (unsigned long)USEC_PER_SEC)
                return -EINVAL;
            delta.tv_nsec *= NSEC_PER_USEC;
        }
        if (int ret = timekeeping_inject_offset(&delta); ret)
            return ret;
    }

    struct timespec ts;
    getnstimeofday(&ts);
    s32 orig_tai, tai;
    int ret;
    {
        raw_spin_guard_irqsave g(&timekeeper_lock);
        write_seqcount_begin(&timekeeper_seq);
        struct timekeeper *tk = &timekeeper;
        orig_tai = tai = tk->tai_offset;
        ret = __do_adjtimex(txc, &ts, &tai);
        if (tai != orig_tai) {
            __timekeeping_set_tai_offset(tk, tai);
            timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
        }
        write_seqcount_end(&timekeeper_seq);
    }
    if (tai != orig_tai)
        clock_was_set();
    ntp_notify_cmos_timer();
    return ret;
}

static void tk_debug_account_sleep_time(const struct timespec *t)
{
    // fls gives floor(log2) + 1, and 0 for no whole second; a valid delta
    // has at most 31 bits of seconds.
    sleep_time_bin[fls((int)t->tv_sec)]++;
}

static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec *delta)
{
    if (!timespec_valid_strict(delta)) {
        printk(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_monotonic, *delta));
    tk_set_sleep_time(tk, ts_add(tk->total_sleep_time, *delta));
    tk_debug_account_sleep_time(delta);
}

void timekeeping_inject_sleeptime(struct timespec *delta)
{
    // The resume path measured the sleep itself with the persistent clock.
    if (persistent_clock_exist)
        return;
    tk_write(TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET, [delta](struct timekeeper *tk) {
        timekeeping_forward_now(tk);
        __timekeeping_inject_sleeptime(tk, delta);
        return 0;
    });
    clock_was_set();
}

// Swaps the clock source with every other CPU held off; an enable that
// fails keeps the old source.
static int change_clocksource(void *data)
{
    struct clocksource *next = (struct clocksource *)data;
    tk_write(TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET, [next](struct timekeeper *tk) {
        timekeeping_forward_now(tk);
        if (!try_module_get(next->owner))
            return 0;
        if (next->enable && next->enable(next)) {
            module_put(next->owner);
            return 0;
        }
        struct clocksource *old = tk->clock;
        tk_setup_internals(tk, next);
        if (old->disable)
            old->disable(old);
        module_put(old->owner);
        return 0;
    });
    return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
    if (READ_ONCE(timekeeper.clock) == clock)
        return 0;
    stop_machine(change_clocksource, clock, nullptr);
    tick_clock_notify();
    return READ_ONCE(timekeeper.clock) == clock ? 0 : -1;
}

// ---- The tick ----

void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    calc_global_load(ticks);
}

// Folds one chunk of 2^shift intervals when at least that much is left.
static cycle_t logarithmic_accumulation(struct timekeeper *tk, cycle_t offset, u32 shift,
                                        unsigned int *clock_set);

// Carries whole seconds and applies NTP's leap second; returns
// TK_CLOCK_WAS_SET when a leap was applied.
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
    const u64 nsecps = (u64)NSEC_PER_SEC << tk->shift;
    unsigned int action = 0;
    while (tk->xtime_nsec >= nsecps) {
        tk->xtime_nsec -= nsecps;
        tk->xtime_sec++;
        int leap = second_overflow((unsigned long)tk->xtime_sec);
        if (unlikely(leap)) {
            // Inserting (-1) repeats a wall second: monotonic time, which
            // does not see leaps, gains it in its offset; TAI - UTC grows.
            tk->xtime_sec += leap;
            struct timespec ts = { leap, 0 };
            tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_monotonic, ts));
            __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

static cycle_t logarithmic_accumulation(struct timekeeper *tk, cycle_t offset, u32 shift,
                                        unsigned int *clock_set)
{
    const cycle_t interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    tk->cycle_last += interval;

    tk->xtime_nsec += tk->xtime_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);

    u64 raw_nsecs = ((u64)tk->raw_interval << shift) + (u64)tk->raw_time.tv_nsec;
    if (raw_nsecs >= (u64)NSEC_PER_SEC) {
        u32 rem;
        u64 raw_secs = div_u64_rem(raw_nsecs, NSEC_PER_SEC, &rem);
        tk->raw_time.tv_sec += (time_t)raw_secs;
        raw_nsecs = rem;
    }
    tk->raw_time.tv_nsec = (long)raw_nsecs;

    // What NTP wanted minus what was folded, in ns << 32.
    tk->ntp_error += (s64)(ntp_tick_length() << shift);
    tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder)
                           << (tk->ntp_error_shift + shift));
    return offset;
}

// A large error: look ahead at how the error develops and pick a power-of-two
// step that cancels it without overshooting.
static int timekeeping_bigadjust(struct timekeeper *tk, s64 error, s64 *interval, s64 *offset)
{
    constexpr int SHIFT_HZ = 8;     // log2 of the tick rate, rounded
    s64 error2 = tk->ntp_error >> (NTP_SCALE_SHIFT + 22 - 2 * SHIFT_HZ);
    if (error2 < 0)
        error2 = -error2;
    u32 look_ahead;
    for (look_ahead = 0; error2 > 0; look_ahead++)
        error2 >>= 2;

    s64 tick_error = (s64)(ntp_tick_length() >> (tk->ntp_error_shift + 1));
    tick_error -= (s64)(tk->xtime_interval >> 1);
    error = ((error - tick_error) >> look_ahead) + tick_error;

    const s64 i = *interval;
    int mult = 1;
    if (error < 0) {
        error = -error;
        *interval = -*interval;
        *offset = -*offset;
        mult = -1;
    }
    int adj;
    for (adj = 0; error > i; adj++)
        error >>= 1;
    *interval *= (1LL << adj);
    *offset *= (1LL << adj);
    return mult * (1 << adj);
}

// Steers tk->mult so that the folded time follows NTP's tick length; offset
// is the part of the counter not yet folded.
static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
    s64 interval = (s64)tk->cycle_interval;
    // Twice the error in shifted ns.
    s64 error = tk->ntp_error_shift ? tk->ntp_error >> (tk->ntp_error_shift - 1)
                                    : tk->ntp_error * 2;
    int adj;
    if (error > interval) {
        error >>= 2;
        if (likely(error <= interval))
            adj = 1;
        else
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
    } else if (error < -interval) {
        error >>= 2;
        if (likely(error >= -interval)) {
            adj = -1;
            interval = -interval;
            offset = -offset;
        } else {
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
        }
    } else {
        goto out_adjust;
    }

    if (unlikely(tk->clock->maxadj &&
                 (s64)tk->mult + adj > (s64)tk->clock->mult + tk->clock->maxadj)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->clock->name,
                   (long)tk->mult + adj, (long)(tk->clock->mult + tk->clock->maxadj));
        }
    }

    // The reader's extra offset * adj ns is taken back from xtime_nsec so that
    // the time read does not jump at the change of mult.
    tk->mult += adj;
    tk->xtime_interval += (u64)interval;
    tk->xtime_nsec -= (u64)offset;
    tk->ntp_error -= (interval - offset) * (1LL << tk->ntp_error_shift);

out_adjust:
    if (unlikely((s64)tk->xtime_nsec < 0)) {
        s64 neg = -(s64)tk->xtime_nsec;
        tk->xtime_nsec = 0;
        tk->ntp_error += neg * (1LL << tk->ntp_error_shift);
    }
}

void update_wall_time(void)
{
    struct timekeeper *real_tk = &timekeeper;
    struct timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;
    {
        raw_spin_guard_irqsave g(&timekeeper_lock);
        if (unlikely(timekeeping_suspended))
            return;
        struct clocksource *clock = real_tk->clock;
        cycle_t offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
        if (offset < real_tk->cycle_interval)
            return;

        // After a tickless sleep, fold power-of-two chunks of intervals: the
        // rounds grow with log2 of the ticks missed, not with their number.
        int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
        if (shift < 0)
            shift = 0;
        int maxshift = 62 - ilog2_u64(ntp_tick_length());
        if (shift > maxshift)
            shift = maxshift;
        while (offset >= tk->cycle_interval) {
            offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
            if (offset < tk->cycle_interval << shift)
                shift--;
        }

        timekeeping_adjust(tk, (s64)offset);
        clock_set |= accumulate_nsecs_to_secs(tk);

        write_seqcount_begin(&timekeeper_seq);
        clock->cycle_last = tk->cycle_last;
        memcpy(real_tk, tk, sizeof(*tk));
        timekeeping_update(real_tk, clock_set);
        write_seqcount_end(&timekeeper_seq);
    }
    // In hard-interrupt context: the clock-was-set work runs later.
    if (clock_set)
        clock_was_set_delayed();
}

void xtime_update(unsigned long ticks)
{
    {
        raw_spin_guard g(&jiffies_lock);
        write_seqcount_begin(&jiffies_seq);
        do_timer(ticks);
        write_seqcount_end(&jiffies_seq);
    }
    update_wall_time();
}

// ---- Start-up, suspend and resume ----

void __weak read_boot_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
    struct timespec now, boot;
    read_persistent_clock(&now);
    if (!timespec_valid_strict(&now)) {
        pr_warn("WARNING: Persistent clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        now.tv_sec = 0;
        now.tv_nsec = 0;
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exist = true;
    }

    read_boot_clock(&boot);
    if (!timespec_valid_strict(&boot)) {
        pr_warn("WARNING: Boot clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        boot.tv_sec = 0;
        boot.tv_nsec = 0;
    }

    raw_spin_guard_irqsave g(&timekeeper_lock);
    write_seqcount_begin(&timekeeper_seq);
    struct timekeeper *tk = &timekeeper;
    ntp_init();
    struct clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    tk_set_xtime(tk, &now);
    tk->raw_time.tv_sec = 0;
    tk->raw_time.tv_nsec = 0;
    if (boot.tv_sec == 0 && boot.tv_nsec == 0)
        boot = tk_xtime(tk);
    tk_set_wall_to_mono(tk, ts_neg(boot));
    tk_set_sleep_time(tk, (struct timespec){ 0, 0 });
    tk_update_mono_base(tk);
    memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
    write_seqcount_end(&timekeeper_seq);
}

void timekeeping_suspend(void)
{
    struct timespec delta, delta_delta;
    read_persistent_clock(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exist = true;

    tk_write(TK_MIRROR, [&](struct timekeeper *tk) {
        timekeeping_forward_now(tk);
        timekeeping_suspended = 1;
        // The persistent clock counts whole seconds: keep the part of the
        // wall clock it cannot see from one suspend to the next, so that many
        // short suspends do not drift the clock.
        delta = ts_sub(tk_xtime(tk), timekeeping_suspend_time);
        delta_delta = ts_sub(delta, old_delta);
        if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
            old_delta = delta;
        else
            timekeeping_suspend_time = ts_add(timekeeping_suspend_time, delta_delta);
        return 0;
    });

    clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
    clocksource_suspend();
    clockevents_suspend();
}

void timekeeping_resume(void)
{
    struct timespec ts;
    read_persistent_clock(&ts);
    clockevents_resume();
    clocksource_resume();

    tk_write(TK_MIRROR | TK_CLOCK_WAS_SET, [&](struct timekeeper *tk) {
        struct clocksource *clock = tk->clock;
        cycle_t cycle_now = clock->read(clock);
        struct timespec ts_delta = { 0, 0 };
        bool suspendtime_found = false;
        if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > clock->cycle_last) {
            // The counter kept running: it measures the sleep, in pieces
            // small enough that cycles * mult fits 64 bits.
            u64 cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;
            u64 nsec = 0;
            const u64 max = ~0ULL / clock->mult;
            if (cycle_delta > max) {
                u64 num = cycle_delta / max;
                nsec = ((max * clock->mult) >> clock->shift) * num;
                cycle_delta -= num * max;
            }
            nsec += (cycle_delta * clock->mult) >> clock->shift;
            ts_delta = ns_to_timespec((s64)nsec);
            suspendtime_found = true;
        } else if (ts.tv_sec > timekeeping_suspend_time.tv_sec ||
                   (ts.tv_sec == timekeeping_suspend_time.tv_sec &&
                    ts.tv_nsec > timekeeping_suspend_time.tv_nsec)) {
            ts_delta = ts_sub(ts, timekeeping_suspend_time);
            suspendtime_found = true;
        }
        if (suspendtime_found)
            __timekeeping_inject_sleeptime(tk, &ts_delta);

        tk->cycle_last = clock->cycle_last = cycle_now;
        tk->ntp_error = 0;
        timekeeping_suspended = 0;
        return 0;
    });

    touch_softlockup_watchdog();
    clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
    hrtimers_resume();
}

static int timekeeping_syscore_suspend(void)
{
    timekeeping_suspend();
    return 0;
}

struct syscore_ops timekeeping_syscore_ops = {
    .node = LIST_HEAD_INIT(timekeeping_syscore_ops.node),
    .suspend = timekeeping_syscore_suspend,
    .resume = timekeeping_resume,
    .shutdown = nullptr,
};

static int __init timekeeping_init_ops(void)
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_init_ops);

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
    raw_spin_guard_irqsave g(&timekeeper_lock);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, &timekeeper);
    return ret;
}
EXPORT_SYMBOL_GPL(pvclock_gtod_register_notifier);

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
    raw_spin_guard_irqsave g(&timekeeper_lock);
    return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}
EXPORT_SYMBOL_GPL(pvclock_gtod_unregister_notifier);

} // extern "C"

// The debugfs file "sleep_time": how long suspends lasted, by powers of two.
int tk_debug_show_sleep_time(struct seq_file *s, void *unused)
{
    (void)unused;
    seq_puts(s, "      time (secs)        count\n");
    seq_puts(s, "------------------------------\n");
    for (unsigned int bin = 0; bin < 32; bin++) {
        if (sleep_time_bin[bin] == 0)
            continue;
        seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin,
                   sleep_time_bin[bin]);
    }
    return 0;
}

static int tk_debug_sleep_time_open(struct inode *inode, struct file *file)
{
    return single_open(file, tk_debug_show_sleep_time, nullptr);
}

static const struct file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};

static int __init tk_debug_sleep_time_init(void)
{
    struct dentry *d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr,
                                           &tk_debug_sleep_time_fops);
    if (!d) {
        pr_err("Failed to create sleep_time debug file\n");
        return -ENOMEM;
    }
    return 0;
}
late_initcall(tk_debug_sleep_time_init);
