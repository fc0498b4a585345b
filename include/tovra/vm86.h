#pragma once
// Virtual-8086 mode inside the kernel: the frame an entry from that mode
// leaves on the stack, the state the vm86 call keeps on its own stack while
// the thread runs 16-bit code, and the hooks of the trap handlers and of the
// return to user mode.
#include <uapi/tovra/vm86.h>
#include <x86/ptrace.h>

struct task_struct;

// The processor pushes the four data segments above the usual frame when
// it leaves virtual-8086 mode; the user's struct vm86_regs has this layout.
struct kernel_vm86_regs {
    struct pt_regs pt;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
};
static_assert(sizeof(struct kernel_vm86_regs) == sizeof(struct vm86_regs));
static_assert(__builtin_offsetof(struct kernel_vm86_regs, es) ==
              __builtin_offsetof(struct vm86_regs, es));

// Lives on the kernel stack of the vm86 call for as long as the thread is
// in virtual-8086 mode. The head copies a struct vm86plus_struct; flags is
// the stack top an entry from virtual-8086 mode starts below.
struct kernel_vm86_struct {
    struct kernel_vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
    struct vm86plus_info_struct vm86plus;
    struct pt_regs *regs32;     // the caller's 32-bit frame
};
static_assert(__builtin_offsetof(struct kernel_vm86_struct, vm86plus) ==
              __builtin_offsetof(struct vm86plus_struct, vm86plus));
static_assert(__builtin_offsetof(struct kernel_vm86_struct, regs32) ==
              sizeof(struct vm86plus_struct));

extern "C" {
// Leaves virtual-8086 mode: writes the 16-bit state back to the user's
// structure and returns the caller's 32-bit frame.
struct pt_regs *save_v86_state(struct kernel_vm86_regs *regs);
// A general-protection fault in virtual-8086 mode (interrupts on).
void handle_vm86_fault(struct kernel_vm86_regs *regs, long error_code);
// A trap below the invalid-opcode trap: 0 handled, 1 the caller handles it.
int handle_vm86_trap(struct kernel_vm86_regs *regs, long error_code, int trapno);
// Frees the interrupt lines the task owns.
void release_vm86_irqs(struct task_struct *task);
}
