#pragma once
// The FPU for kernel code, and the entry points of the per-thread FPU state.
#include <tovra/types.h>
#include <tovra/preempt.h>
#include <tovra/bug.h>

struct task_struct;
struct cpuinfo_x86;
struct fpu;

extern "C" {
// Lend the FPU to kernel code: the owner's registers are saved first and
// given back (eager mode) or faulted back in (lazy mode) afterwards. The
// caller keeps preemption disabled across the pair; in interrupt context
// only when irq_fpu_usable() says so.
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);
// True when kernel code may use the FPU here (always outside interrupts).
bool irq_fpu_usable(void);

// The device-not-available trap (interrupts off): gives the current task
// its state, allocating it on first use.
void math_state_restore(void);
// Saves tsk's live registers into its state area. tsk is current or not
// running.
void unlazy_fpu(struct task_struct *tsk);
// Gives tsk an initialised state area, or makes its saved state current.
// 0 or -ENOMEM. May sleep when tsk has none yet.
int init_fpu(struct task_struct *tsk);
void fpu_finit(struct fpu *fpu);

// Boot: sets or clears the FPU capability by probing.
void fpu_detect(struct cpuinfo_x86 *c);
// Each CPU, from cpu_init: FXSR/SSE/XSAVE enabled, eager or lazy switching.
void fpu_init(void);

static inline void kernel_fpu_begin(void)
{
    preempt_disable();
    WARN_ON_ONCE(!irq_fpu_usable());
    __kernel_fpu_begin();
}

static inline void kernel_fpu_end(void)
{
    __kernel_fpu_end();
    preempt_enable();
}
}
