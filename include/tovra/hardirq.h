#pragma once
// Entering and leaving hard-interrupt context.
#include <tovra/preempt.h>

extern "C" {
// Bracket the handling of one hard interrupt; nest.
void irq_enter(void);
void irq_exit(void);
}
