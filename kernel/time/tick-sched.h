#pragma once
// The scheduling-tick timer and tickless idle: once a CPU's tick device runs
// one-shot, this code produces the tick (from an hrtimer in high-resolution
// mode, from the device itself in low-resolution mode) and stops it while the
// CPU idles with nothing to do.
#include <tovra/types.h>
#include <tovra/percpu.h>
#include <tovra/hrtimer.h>
#include <tovra/tick.h>
#include <tovra/seqlock.h>
#include <tovra/pause_point.h>

enum tick_nohz_mode {
    NOHZ_MODE_INACTIVE = 0,
    NOHZ_MODE_LOWRES = 1,
    NOHZ_MODE_HIGHRES = 2,
};

// Per CPU. Written only by its CPU with interrupts off; the idle and I/O-wait
// statistics are read from other CPUs under idle_sleeptime_seq, and
// check_clocks is set atomically from any CPU.
struct tick_sched {
    struct hrtimer sched_timer;     // the tick; low-resolution mode uses only its expiry
    unsigned long check_clocks;     // bit 0: re-check whether one-shot mode is possible
    enum tick_nohz_mode nohz_mode;
    ktime_t last_tick;              // expiry of the tick pending when it was stopped
    int inidle;
    int tick_stopped;
    unsigned long idle_jiffies;     // jiffies at the stop, advanced by ticks taken while stopped
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    int idle_active;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    ktime_t sleep_length;
    unsigned long last_jiffies;
    unsigned long next_jiffies;
    ktime_t idle_expires;
    int do_timer_last;
    // Written around idle_active, idle_entrytime and the two sleep times:
    // 64-bit values that a reader on another CPU would otherwise see torn.
    seqcount_t idle_sleeptime_seq;
};

extern "C" {
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);

// 1 unless "nohz=off".
extern int tick_nohz_enabled;
// Set once any CPU entered a tickless mode.
extern int tick_nohz_active;
// "skew_tick": spread the CPUs' ticks over half a period.
extern int sched_skew_tick;
// Time of the last jiffies increment; under jiffies_lock / jiffies_seq.
extern ktime_t last_jiffies_update;

struct tick_sched *tick_get_tick_sched(int cpu);

// The switch to high resolution starts the tick as an hrtimer on this CPU;
// interrupts off.
void tick_setup_sched_timer(void);
// CPU removal: cancels the dead CPU's tick timer and clears its record.
void tick_cancel_sched_timer(int cpu);
// A better clock source or event device appeared: every CPU (or this one)
// re-checks whether one-shot mode is possible.
void tick_clock_notify(void);
void tick_oneshot_notify(void);
// From every tick (interrupts off): 1 when the caller should switch to high
// resolution now.
// With allow_nohz it switches to low-resolution tickless mode instead and
// returns 0.
int tick_check_oneshot_change(int allow_nohz);
// The exit from idle: charges the ticks the stopped tick did not count
// (jiffies since idle_jiffies) as idle time. Interrupts off.
void tick_nohz_account_idle_ticks(struct tick_sched *ts);
}

namespace tick_sched_detail {
// Tests only: a reader of a CPU's idle or I/O-wait time, the record read
// while that CPU idles; the CPU's number.
extern pause_point_of<int> sleep_time_read_pause;
}
