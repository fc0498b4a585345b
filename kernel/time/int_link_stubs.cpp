// FIXME(#12): integration-branch only, never lands: weak stand-ins so that
// the combined tree links while its pieces arrive. Each is overridden by the
// real definition as soon as that is merged.
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/jiffies.h>
#include <x86/tsc.h>
#include <tovra/sched_clock.h>
#include "tick-sched.h"

#define W __attribute__((weak))
extern "C" {
W raw_spinlock_t jiffies_lock;
W seqcount_t jiffies_seq;
W int timekeeping_suspended;
W ktime_t ktime_get(void) { return ktime_t{ (s64)local_clock() }; }
W int timekeeping_valid_for_hres(void) { return 0; }
W int timekeeping_notify(struct clocksource *) { return 0; }
W void do_timer(unsigned long) {}
W void update_wall_time(void) {}
W void tick_clock_notify(void) {}
W void tick_oneshot_notify(void) {}
W void init_timer_key(struct timer_list *, unsigned int, const char *, struct lock_class_key *) {}
W void add_timer_on(struct timer_list *, int) {}
W int del_timer(struct timer_list *) { return 0; }
W void update_process_times(int) {}
W void msleep(unsigned int) {}
W void mark_tsc_unstable(const char *) {}
W void hrtimer_interrupt(struct clock_event_device *) {}
W int timer_stats_active;
W int sysctl_timer_migration = 1;
W void timer_stats_update_stats(void *, int, void *, void *, char *, unsigned int) {}
W void tick_setup_sched_timer(void) {}
W void tick_cancel_sched_timer(int) {}
W int tick_check_oneshot_change(int) { return 0; }
}
