#pragma once
// Shared by the oops report, the 32-bit stack dump and the saved traces.
#include <tovra/types.h>
#include <x86/ptrace.h>
#include <x86/stacktrace.h>
#include <tovra/spinlock_types.h>

#define STACKSLOTS_PER_LINE 8

extern "C" {
// Serialises oops reports across CPUs; the owning CPU may nest.
extern arch_spinlock_t die_lock;
extern int die_owner;               // CPU that holds die_lock, -1 when none
extern unsigned int die_nest_count; // oopses of the owner in progress
extern int die_counter;             // oopses so far, "[#n]"
}

namespace dumpstack_detail {

// The stack pointer and segment at the trap: the frame's own for user and
// virtual-8086 mode, the interrupted kernel stack and the live segment else.
inline void trap_stack(struct pt_regs *regs, unsigned long *sp, unsigned short *ss)
{
    if (user_mode_vm(regs)) {
        *sp = regs->sp;
        *ss = regs->ss & 0xffff;
    } else {
        *sp = kernel_stack_pointer(regs);
        asm("movw %%ss, %0" : "=r"(*ss));
    }
}

} // namespace dumpstack_detail
