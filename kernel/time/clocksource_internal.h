#pragma once
// The clock-source core's state and entry points for the jiffies source,
// the sysfs files and the tests.
#include <tovra/clocksource.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/timer.h>

// The sysfs files' buffer.
#define SYSFS_BUF_SIZE 4096

extern "C" {
// Guards clocksource_list, curr_clocksource, override_name and selection.
extern struct mutex clocksource_mutex;
// The watchdog's state, under watchdog_lock.
extern struct clocksource *watchdog;
extern struct list_head watchdog_list;
extern struct timer_list watchdog_timer;
extern int watchdog_running;
extern atomic_t watchdog_reset_pending;
extern spinlock_t watchdog_lock;
}

namespace clocksource_core {

// A source's nanoseconds between two of its counter values.
s64 delta_ns(const struct clocksource *cs, cycle_t now, cycle_t last);
// What the watchdog thread does, run in the caller's context. May sleep.
void run_watchdog_work(void);
// Makes `name` the override and selects; may sleep.
int select_by_name(const char *name);
// 0, -ENODEV for an unknown name, -EBUSY for the watchdog or a current
// source that nothing can replace.
int unbind_by_name(const char *name);
bool is_watchdog(const struct clocksource *cs);

// The sysfs files' text: show fills at most SYSFS_BUF_SIZE bytes; store
// returns the count, or -EINVAL for an empty name or one of 32 bytes or
// more, or the unbind error.
ssize_t show_current(char *buf);
ssize_t show_available(char *buf);
ssize_t store_current(const char *buf, size_t count);
ssize_t store_unbind(const char *buf, size_t count);

} // namespace clocksource_core
