#pragma once
// The last-resort paths: panic and its notifier chain, the bracketing of
// oops reports and the options that turn an oops into a panic.
#include <tovra/types.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>

extern "C" {
// Called during a panic with event 0 and the panic text; callbacks run with
// interrupts off and must not sleep.
extern struct atomic_notifier_head panic_notifier_list;
// Seconds before the restart after a panic: 0 waits forever, below 0
// restarts at once ("panic=").
extern int panic_timeout;
// Set by "oops=panic": every oops ends in a panic.
extern int panic_on_oops;
// Seconds for which a second oopsing CPU holds back the others.
extern int pause_on_oops;
// Blinks an LED while a panicked machine waits; returns the milliseconds
// it spent.
extern long (*panic_blink)(int state);
extern u64 oops_id;

// False while another CPU holds the oops pause.
int oops_may_print(void);
void oops_enter(void);
void oops_exit(void);
// The end of the road for a CPU that lost the race to panic.
__noreturn void panic_smp_self_stop(void);
// The list of loaded modules on report paths.
void print_modules(void);
}

// Every message reaches the consoles from now on, unless they were silenced.
static inline void console_verbose(void)
{
    if (console_loglevel)
        console_loglevel = 15;
}
