#pragma once
// The debugger's and core dump's view of a thread's registers, and
// single-stepping.
#include <x86/ptrace.h>
#include <tovra/regset.h>
#include <tovra/signal.h>

struct task_struct;

// The 17 words of the user view, in frame order; the same offsets serve
// PTRACE_PEEKUSR and PTRACE_POKEUSR.
struct user_regs_struct {
    unsigned long bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct user_regs_struct) == 68);

// The area PTRACE_PEEKUSR and PTRACE_POKEUSR reach by offset, and the
// debug-register part of a legacy core dump: the registers, fields nothing
// reads any more (0), the eight debug registers.
struct user {
    struct user_regs_struct regs;
    unsigned char u_unused[184];
    unsigned long u_debugreg[8];
};
static_assert(__builtin_offsetof(struct user, u_debugreg) == 252);
static_assert(sizeof(struct user) == 284);

// The flag bits a debugger or a signal frame may change.
#define FLAG_MASK 0x50dd5UL

extern "C" {
unsigned long getreg(struct task_struct *task, unsigned long offset);
// 0, or -EIO for a selector with privilege other than 3 or a null cs/ss.
int putreg(struct task_struct *child, unsigned long offset, unsigned long value);
user_regset_get_fn genregs_get;
user_regset_set_fn genregs_set;
user_regset_active_fn ioperm_active;
user_regset_get_fn ioperm_get;

// Offset in the frame of the register named so, or -EINVAL.
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);

// child is current or stopped.
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);
void set_task_blockstep(struct task_struct *task, bool on);
// The XSAVE register set: size bytes, components of xstate_mask (boot).
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
void ptrace_disable(struct task_struct *child);

void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs, siginfo_t *info);
// At the exit of a traced call: SIGTRAP for a step, else the tracer's stop.
void tracehook_report_syscall_exit(struct pt_regs *regs, int step);
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code);
}
