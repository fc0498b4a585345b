#pragma once
// The lockup detector: a CPU that stops scheduling (soft lockup) is
// reported. Code that keeps a CPU busy on purpose for long touches it.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct ctl_table;

extern "C" {
extern int watchdog_user_enabled;
extern int watchdog_thresh;
extern unsigned int softlockup_panic;

// This CPU's measurement restarts.
void touch_softlockup_watchdog(void);
// The same, and the scheduler clock is resynchronised first.
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
// Every CPU's hard check skips once; this CPU's soft one restarts.
void touch_nmi_watchdog(void);

int proc_dowatchdog(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                    loff_t *ppos);
void lockup_detector_init(void);
}
