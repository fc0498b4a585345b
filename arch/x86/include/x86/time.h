#pragma once
// The legacy timer line (IRQ 0) and the start-up of the boot clocks.
#include <tovra/types.h>

struct pt_regs;

extern "C" {
// The generic start code's late time hook; time_init sets it.
extern void (*late_time_init)(void);

void time_init(void);
void x86_late_time_init(void);
void hpet_time_init(void);
void setup_default_timer_irq(void);
// The address the profiler charges for an interrupted context: the caller
// of a lock function rather than the lock function itself.
unsigned long profile_pc(struct pt_regs *regs);
}
