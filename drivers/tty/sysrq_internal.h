#pragma once
// What the SysRq tests reach inside drivers/tty/sysrq.cpp.
#include <tovra/sysrq.h>

extern "C" {
// The machine reset of the key sequence (sync, then restart); the tests put
// a recorder here so that no case restarts the machine.
extern void (*sysrq_reset_fn)(void);
extern struct input_handler sysrq_handler;
// Whether the input filter is registered.
extern bool sysrq_handler_registered;
}
