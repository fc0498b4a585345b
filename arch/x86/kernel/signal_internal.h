#pragma once
// The steps of signal delivery and return, for the signal code and its tests.
#include <tovra/signal.h>
#include <x86/sigframe.h>
#include <x86/ptrace.h>

// Flag bits a frame may change: carry, parity, adjust, zero, sign, trap,
// direction, overflow, resume, alignment check.
#define FIX_EFLAGS 0x50dd5UL
// Cleared for the handler: trap, direction and resume.
#define HANDLER_CLEAR_EFLAGS 0x10500UL

extern "C" {
// The frame's address (0xffffffff when it cannot be placed); *fpstate gets
// the FPU area's, 0 without one.
unsigned long get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, size_t frame_size,
                           unsigned long *fpstate);
int setup_sigcontext(user_ptr<struct sigcontext> sc, unsigned long fpstate, struct pt_regs *regs,
                     unsigned long mask);
int restore_sigcontext(struct pt_regs *regs, user_ptr<const struct sigcontext> sc, unsigned long *pax);
int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs);
void handle_signal(struct ksignal *ksig, struct pt_regs *regs);
void do_signal(struct pt_regs *regs);
void signal_fault(struct pt_regs *regs, unsigned long frame, const char *where);
long sys_sigreturn(void);
long sys_rt_sigreturn(void);
}

namespace sigframe_detail {
// The sigreturn calls on a given frame (the calls use the task's own).
long do_sigreturn(struct pt_regs *regs);
long do_rt_sigreturn(struct pt_regs *regs);
}
