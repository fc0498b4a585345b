#pragma once
// The global switch of the lock-debugging checks: the first failure of any
// check turns them all off, so that only the first report prints.
#include <tovra/types.h>

extern "C" {
// 1 while the checks report.
extern int debug_locks;
// While non-zero, checks still act but print nothing (self-tests).
extern int debug_locks_silent;
// Turns the checks off; 1 when this call did it and the report may print.
int debug_locks_off(void);
}
