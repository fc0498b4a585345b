#pragma once
// Restarting the machine.
// FIXME(#38): the orderly paths (kernel_restart, kernel_halt,
// kernel_power_off), the reboot notifiers and the reboot system call.
#include <tovra/types.h>

struct pid;

extern "C" {
// The process that Ctrl-Alt-Del signals: the first user process's.
extern struct pid *cad_pid;

// Restarts at once, without notifiers or device shutdown: safe from any
// context (panic). Does not return when the hardware obeys.
void emergency_restart(void);
void machine_emergency_restart(void);
}
