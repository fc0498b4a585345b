#pragma once
// The frame of the interrupt being handled on this CPU. A handler saves the
// previous value, installs its own and restores the previous on the way
// out, so a nested interrupt's handlers see their own frame.
#include <x86/percpu.h>

struct pt_regs;

extern "C" {
DECLARE_PER_CPU(struct pt_regs *, irq_regs);
}

static inline struct pt_regs *get_irq_regs(void)
{
    return this_cpu_read(irq_regs);
}

// Returns the frame that was installed before.
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
    return this_cpu_xchg(irq_regs, new_regs);
}
