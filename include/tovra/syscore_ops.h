#pragma once
// State that belongs to no device but must follow system sleep and shutdown:
// interrupt controllers, clocks, processor registers. Suspend and resume
// run on the last CPU with interrupts off, after every device slept and
// before any wakes; shutdown at the end of reboot and power-off.
#include <tovra/list.h>

struct syscore_ops {
    struct list_head node;
    int (*suspend)(void);       // 0 or an error that stops the suspend
    void (*resume)(void);
    void (*shutdown)(void);
};

extern "C" {
// May sleep (the list's mutex).
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// One CPU, interrupts off. 0 or the error of the refusing callback, after
// the operations already suspended were resumed.
int syscore_suspend(void);
void syscore_resume(void);
// May sleep.
void syscore_shutdown(void);
}
