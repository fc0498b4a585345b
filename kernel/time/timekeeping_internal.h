#pragma once
// What the time-keeping code shares with its tests and the debug files.
#include <tovra/types.h>
#include <tovra/timekeeper_internal.h>

struct seq_file;

extern "C" {
extern struct timekeeper timekeeper;
extern struct timekeeper shadow_timekeeper;
// Suspend durations: bin n counts sleeps of [2^(n-1), 2^n) seconds, bin 0
// those under a second.
extern unsigned int sleep_time_bin[32];
extern struct timespec timekeeping_suspend_time;
extern struct timespec old_delta;
}

// The text of the debug file "sleep_time".
int tk_debug_show_sleep_time(struct seq_file *s, void *unused);
