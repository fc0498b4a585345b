#pragma once
// Stepping on an explicit frame, for the step code and its tests.
#include <x86/user_regs.h>

namespace ptrace_detail {
// Sets the trap flag in regs for child; true when branch stepping may be
// used (the flag is the kernel's, not the program's).
bool enable_single_step(struct task_struct *child, struct pt_regs *regs);
void disable_single_step(struct task_struct *child, struct pt_regs *regs);
// The next instruction sets the trap flag itself (POPF or IRET).
bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs);
}
