#pragma once
// Bottom-half disabling.
// FIXME(#11): softirqs run in threads once they exist; until then nothing
// runs as a bottom half, and disabling them only keeps the task on its CPU,
// as the sleeping-lock forms that take them expect.
#include <tovra/preempt.h>

#define local_bh_disable() migrate_disable()
#define local_bh_enable()  migrate_enable()
