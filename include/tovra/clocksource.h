#pragma once
// Clock sources: free-running counters that the timekeeper reads. Drivers
// register them here; the best usable one (or the administrator's choice) is
// handed to the timekeeper, and sources marked for verification are watched
// against a trusted one and demoted when they drift.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/math64.h>

struct module;

typedef u64 cycle_t;

// The mask of a counter `bits` wide.
#define CLOCKSOURCE_MASK(bits) ((cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

// Flag bits of struct clocksource.
#define CLOCK_SOURCE_IS_CONTINUOUS      0x01    // never stops or jumps
#define CLOCK_SOURCE_MUST_VERIFY        0x02    // watch it against the watchdog
#define CLOCK_SOURCE_WATCHDOG           0x10    // cs_last/wd_last are valid
#define CLOCK_SOURCE_VALID_FOR_HRES     0x20    // usable for one-shot ticks and hrtimers
#define CLOCK_SOURCE_UNSTABLE           0x40    // demoted by the watchdog or its driver
#define CLOCK_SOURCE_SUSPEND_NONSTOP    0x80    // keeps counting in suspend
#define CLOCK_SOURCE_RESELECT           0x100   // ask the watchdog thread for a new selection

// The longest name the sysfs interface takes, terminator included.
#define CS_NAME_LEN 32

struct clocksource {
    // Reads the counter; any context, interrupts off included.
    cycle_t (*read)(struct clocksource *cs);
    cycle_t cycle_last;         // written by the timekeeper at each accumulation
    cycle_t mask;
    u32 mult;                   // ns = (cycles * mult) >> shift
    u32 shift;
    u64 max_idle_ns;            // longest time without a read (tickless idle limit)
    u32 maxadj;                 // largest NTP steering step on mult: 11 %
    const char *name;
    struct list_head list;      // in clocksource_list, by descending rating
    int rating;
    int (*enable)(struct clocksource *cs);      // optional; non-zero refuses
    void (*disable)(struct clocksource *cs);    // optional
    unsigned long flags;
    void (*suspend)(struct clocksource *cs);    // optional
    void (*resume)(struct clocksource *cs);     // optional
    // The watchdog's, under watchdog_lock.
    struct list_head wd_list;
    cycle_t cs_last;
    cycle_t wd_last;
    struct module *owner;       // referenced while the source is current
};

// A driver's own narrow counter, extended to 64-bit nanoseconds by a
// timecounter.
struct cyclecounter {
    cycle_t (*read)(const struct cyclecounter *cc);
    cycle_t mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const struct cyclecounter *cc;
    cycle_t cycle_last;
    u64 nsec;                   // nanoseconds at cycle_last
};

extern "C" {
// Registration computes mult, shift, maxadj and max_idle_ns from the
// frequency freq * scale Hz, enqueues by rating and selects. May sleep.
// Returns 0.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
// Only the conversion factors, for a driver that refined its frequency.
void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq);
// For sources with preset mult and shift. Returns 0.
int clocksource_register(struct clocksource *cs);
// 0, or -EBUSY for the watchdog or a current source nothing can replace.
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
// A driver found its counter unreliable. Any context.
void clocksource_mark_unstable(struct clocksource *cs);
// After a long stretch with interrupts off or the clocks stopped: the next
// watchdog pass only re-reads the counters.
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);

// Fixed-point factors turning `from` Hz into `to` Hz: the most precise pair
// for which maxsec seconds of input times mult still fit 64 bits.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// The longest span in ns a counter may run unread before the conversion
// overflows, with maxadj of NTP steering either way.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask);

// The built-in fallback, counting jiffies.
extern struct clocksource clocksource_jiffies;
struct clocksource *clocksource_default_clock(void);
// Registers "refined-jiffies", jiffies converted at the real tick rate of a
// tick source counting cycles_per_second. Returns 0.
int register_refined_jiffies(long cycles_per_second);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_ns);
// Nanoseconds now; must run more often than the counter wraps.
u64 timecounter_read(struct timecounter *tc);
// A counter stamp near the last read in nanoseconds (before or after it).
u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp);

// The selection state, under clocksource_mutex; exposed for the timer list
// text and the tests.
extern struct list_head clocksource_list;
extern struct clocksource *curr_clocksource;
extern char override_name[CS_NAME_LEN];
extern int finished_booting;
}

// Cycles to nanoseconds with a source's factors; the caller keeps
// cycles * mult within 64 bits.
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
    return (s64)((cycles * mult) >> shift);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
    return __clocksource_register_scale(cs, 1000, khz);
}

static inline void __clocksource_updatefreq_hz(struct clocksource *cs, u32 hz)
{
    __clocksource_updatefreq_scale(cs, 1, hz);
}

static inline void __clocksource_updatefreq_khz(struct clocksource *cs, u32 khz)
{
    __clocksource_updatefreq_scale(cs, 1000, khz);
}
