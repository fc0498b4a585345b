#pragma once
// The hung-task detector's settings (/proc/sys/kernel/hung_task_*).
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct ctl_table;

extern "C" {
extern unsigned int sysctl_hung_task_panic;
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern int sysctl_hung_task_warnings;

// The next check is skipped (after a long pause of the whole system).
void reset_hung_task_detector(void);
int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, user_ptr<void> buffer,
                                  size_t *lenp, loff_t *ppos);
}
