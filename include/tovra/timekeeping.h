#pragma once
// The time bases: wall-clock (REALTIME), monotonic, raw monotonic, boot time
// and TAI, kept from the current clock source. Readers never lock: they retry
// while timekeeper_seq moves, so every reader is callable in any context
// (hard interrupts included) except while this CPU holds timekeeper_lock.
#include <tovra/types.h>
#include <tovra/spinlock_types.h>
#include <tovra/seqlock.h>
#include <uapi/tovra/time.h>

struct clocksource;
struct notifier_block;
struct timekeeper;

extern "C" {
// Writers of the timekeeper take this with interrupts off and open a
// timekeeper_seq write section around every change of the live copy.
extern raw_spinlock_t timekeeper_lock;
extern seqcount_t timekeeper_seq;
// The 64-bit jiffies counter changes only under jiffies_lock inside a
// jiffies_seq write section (xtime_update); get_jiffies_64 reads under it.
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;
// 1 between timekeeping_suspend and timekeeping_resume.
extern int timekeeping_suspended;
// The platform's persistent clock returned a non-zero time.
extern bool persistent_clock_exist;

// ---- Readers ----
// Seconds of the wall clock at the last tick; one unprotected word read.
unsigned long get_seconds(void);
// Wall time of the last tick; caller holds timekeeper_lock.
struct timespec __current_kernel_time(void);
// Wall time of the last tick (coarse REALTIME).
struct timespec current_kernel_time(void);
// Coarse monotonic time.
struct timespec get_monotonic_coarse(void);
// 0, or -EAGAIN while suspended (ts is filled in anyway).
int __getnstimeofday(struct timespec *ts);
void getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
ktime_t ktime_get_real(void);
// Monotonic nanoseconds; the fast path.
ktime_t ktime_get(void);
void ktime_get_ts(struct timespec *ts);
void timekeeping_clocktai(struct timespec *ts);
ktime_t ktime_get_clocktai(void);
// Monotonic plus the time spent suspended.
void get_monotonic_boottime(struct timespec *ts);
ktime_t ktime_get_boottime(void);
// Monotonic time never steered by NTP.
void getrawmonotonic(struct timespec *ts);
// The wall time at boot.
void getboottime(struct timespec *ts);
void monotonic_to_bootbased(struct timespec *ts);
ktime_t ktime_get_monotonic_offset(void);
void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
                                              struct timespec *sleep);
// Monotonic time now and the three offsets, in one consistent read.
ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
s32 timekeeping_get_tai_offset(void);
// Non-zero when the clock in use can drive one-shot ticks and hrtimers.
int timekeeping_valid_for_hres(void);
// The longest the current clock source may go unread, in ns.
u64 timekeeping_max_deferment(void);

// ---- Writers ----
// -EINVAL unless tv is valid for setting (the clock is left as it was).
int do_settimeofday(const struct timespec *tv);
// Steps the wall clock by ts; -EINVAL for a bad ts or result.
int timekeeping_inject_offset(struct timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
// Adds a sleep measured elsewhere (the RTC driver), unless the persistent
// clock measures it.
void timekeeping_inject_sleeptime(struct timespec *delta);
// Switches to clock; 0 when it is (now) the clock in use, -1 when it refused.
// May sleep.
int timekeeping_notify(struct clocksource *clock);

// ---- The tick ----
// Advances jiffies_64 by ticks, then the wall time; hard-interrupt context
// on the CPU with the time-keeping duty, interrupts off.
void xtime_update(unsigned long ticks);
// Caller holds jiffies_lock inside a jiffies_seq write section.
void do_timer(unsigned long ticks);
void update_wall_time(void);

// ---- Start-up, suspend, notifiers ----
void timekeeping_init(void);
void timekeeping_suspend(void);
void timekeeping_resume(void);
// Registering calls nb at once with value 1 and the timekeeper.
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

// ---- Platform hooks ----
// The battery-backed clock as seconds since 1970 UTC; zero when there is none.
void read_persistent_clock(struct timespec *ts);
// Writes the time to the battery-backed clock; -ENODEV when it cannot.
int update_persistent_clock(struct timespec now);
// The wall time the system booted at, when the platform knows; zero otherwise.
void read_boot_clock(struct timespec *ts);
}

// C++ only below.
namespace timekeeping_detail {
// The wall time of the last tick, written with the live timekeeper inside
// its timekeeper_seq write section (kernel/time/timekeeping.cpp).
extern struct timespec coarse_real;
} // namespace timekeeping_detail

// current_kernel_time inline, for the file times of every read and write.
static __always_inline struct timespec current_kernel_time_inline(void)
{
    struct timespec ts;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts = timekeeping_detail::coarse_real;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ts;
}
