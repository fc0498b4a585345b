#pragma once
#include <tovra/types.h>

#define X86_EFLAGS_IF 0x200

#ifndef __ASSEMBLER__
#ifdef TOVRA_HOST
// Host unit tests run in user mode: interrupt state is simulated.
extern "C" unsigned long tovra_host_eflags;
static inline unsigned long arch_local_save_flags(void) { return tovra_host_eflags; }
static inline void arch_local_irq_disable(void) { tovra_host_eflags &= ~X86_EFLAGS_IF; }
static inline void arch_local_irq_enable(void) { tovra_host_eflags |= X86_EFLAGS_IF; }
static inline void arch_local_irq_restore(unsigned long f) { tovra_host_eflags = f; }
static inline void native_halt(void) {}
#else
static inline void native_halt(void) { asm volatile("hlt" ::: "memory"); }
#include <x86/paravirt_types.h>
// Marked sites: start-up rewrites them into the instructions themselves.
static inline unsigned long arch_local_save_flags(void) { return PVOP_CALLEE0(pv_irq_ops.save_fl); }
static inline void arch_local_irq_disable(void) { PVOP_VCALL_KEEP(pv_irq_ops.irq_disable); }
static inline void arch_local_irq_enable(void) { PVOP_VCALL_KEEP(pv_irq_ops.irq_enable); }
static inline void arch_local_irq_restore(unsigned long flags)
{
    PVOP_VCALLEE1(pv_irq_ops.restore_fl, flags);
}
// Interrupts on and the processor halted, with no window between.
static inline void arch_safe_halt(void) { PVOP_VCALL0(pv_irq_ops.safe_halt); }
static inline void halt(void) { PVOP_VCALL0(pv_irq_ops.halt); }
#endif
static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags = arch_local_save_flags();
    arch_local_irq_disable();
    return flags;
}
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }

#define local_irq_save(flags)    do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable()      arch_local_irq_disable()
#define local_irq_enable()       arch_local_irq_enable()
#define local_save_flags(flags)  do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled()          arch_irqs_disabled()
#define irqs_disabled_flags(f)   arch_irqs_disabled_flags(f)

// Saves the interrupt flag and disables interrupts for the guard's scope.
class irq_guard {
public:
    irq_guard() : flags_(arch_local_irq_save()) {}
    ~irq_guard() { arch_local_irq_restore(flags_); }
    irq_guard(const irq_guard &) = delete;
    irq_guard &operator=(const irq_guard &) = delete;
private:
    unsigned long flags_;
};
#endif
