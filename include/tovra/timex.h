#pragma once
// The kernel side of the NTP clock discipline. Its state changes only under
// timekeeper_lock: the timekeeper calls ntp_tick_length and second_overflow
// while it accumulates, do_adjtimex calls __do_adjtimex.
#include <tovra/types.h>
#include <tovra/time.h>
#include <uapi/tovra/timex.h>

// Scaled values carry 32 fraction bits.
#define NTP_SCALE_SHIFT   32
// One NTP interval is one tick.
#define NTP_INTERVAL_FREQ HZ
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
#define NTP_PHASE_LIMIT   16000000L        // us: the error at which the clock is unsynchronised
#define MAXPHASE          500000000L       // ns: the largest phase offset taken
#define MAXFREQ           500000L          // ns/s: the largest frequency offset
#define MAXFREQ_SCALED    ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MINSEC            256              // s: shortest interval for the FLL
#define MAXSEC            2048             // s: longest interval for the PLL
#define MAXTC             10               // largest time constant
#define SHIFT_PLL         2
#define SHIFT_FLL         2
#define MAX_TICKADJ       500L             // us/s: the old-style adjtime slew rate
#define MAX_TICKADJ_SCALED \
    (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ)
// A timex frequency (ppm << 16) times PPM_SCALE is scaled ns/s; the inverse
// goes back with a shift by PPM_SCALE_INV_SHIFT first, so nothing overflows.
#define PPM_SCALE         ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV     ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1)
static_assert(PPM_SCALE == 65536000LL && PPM_SCALE_INV == 34359739LL);
// The tolerance adjtimex reports: 500 ppm << 16.
#define MAXFREQ_TOLERANCE ((long)(MAXFREQ / NSEC_PER_USEC) << 16)
static_assert(MAXFREQ_TOLERANCE == 32768000L);
// The user tick rate that tick_usec is counted in.
#define NTP_USER_HZ 100

// The capability adjtimex asks for when it changes anything.
#define CAP_SYS_TIME 25

extern "C" {
// User-set tick length in us at 100 Hz (9000..11000).
extern unsigned long tick_usec;
// Nanoseconds per 250 Hz tick, derived from tick_usec and the frequency.
extern unsigned long tick_nsec;
// "ntp_tick_adj=": a constant frequency correction, scaled ns/s.
extern s64 ntp_tick_adj;
// The discipline's state, under timekeeper_lock.
extern u64 tick_length;         // scaled ns of the current interval
extern u64 tick_length_base;    // the same without phase correction and slew
extern int time_state;          // TIME_OK .. TIME_WAIT
extern int time_status;         // STA_* bits
extern s64 time_offset;         // remaining phase correction, scaled ns per interval
extern long time_constant;      // PLL time constant, 0..MAXTC
extern long time_maxerror;      // us
extern long time_esterror;      // us
extern s64 time_freq;           // scaled ns/s
extern long time_reftime;       // second of the last offset update
extern long time_adjust;        // remaining old-style slew, us

void ntp_init(void);
// Unsynchronised, no slew, no phase correction; the length of the interval
// follows the frequency at once. Caller holds timekeeper_lock.
void ntp_clear(void);
// Scaled nanoseconds of the current interval. Caller holds timekeeper_lock.
u64 ntp_tick_length(void);
// Once per new wall-clock second; returns the leap to apply: -1 inserts a
// second, +1 deletes one, 0 none. Caller holds timekeeper_lock.
int second_overflow(unsigned long secs);
// 0, -EINVAL or -EPERM; changes nothing.
int ntp_validate_timex(struct timex *txc);
// The core of adjtimex: ts is the wall time now, time_tai the TAI offset in
// and out. Returns the clock state. Caller holds timekeeper_lock.
int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai);
// Asks the hardware-clock thread to sync the CMOS clock; any context.
void ntp_notify_cmos_timer(void);

// The adjtimex entry: validation, optional step, the core and the TAI
// update. Returns the clock state or a negative errno. May sleep.
int do_adjtimex(struct timex *txc);
}
