#pragma once
// A task's system call as its register frame holds it: for ptrace, signal
// restarts and auditing. Valid while the task is stopped in a call or is
// the current one.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/audit.h>

// Thread-flag masks of the entry code not in <x86/thread_info.h>.
#define _TIF_WORK_SYSCALL_ENTRY_NOAUDIT 0x10080151
#define _TIF_ALLWORK_MASK_NOAUDIT       0x1008fe7f
#define _TIF_WORK_SYSCALL_EXIT          0x10080091
// The same masks in the form the assembler reads (no suffixes).
#define ENTRY_WORK_MASK         0x100801d1
#define ALLWORK_MASK            0x1008feff
#define RETURN_WORK_MASK        0x0000fe2e
#define RESCHED_WORK_MASK       0x00000208

// Offsets the entry code reads (checked where the structures are known).
#define TI_sysenter_return      60
#define TSS_SIZE                8576    // sizeof(struct tss_struct)
// sp0 of the task-state segment, from the SYSENTER stack (its end).
#define TSS_sysenter_sp0        (4 - TSS_SIZE)

#ifndef __ASSEMBLER__
struct task_struct;

extern "C" {
// Entry and exit work of traced, audited or filtered calls: the number to
// run (-1: skip the call).
long syscall_trace_enter(struct pt_regs *regs);
void syscall_trace_leave(struct pt_regs *regs);
void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags);

// Entry points of the entry code.
void system_call(void);
void ia32_sysenter_target(void);
void ret_from_fork(void);
}

static inline int syscall_get_nr(struct task_struct *, struct pt_regs *regs)
{
    return (int)regs->orig_ax;
}

// Undo the changes of an interrupted call so that it can be restarted.
static inline void syscall_rollback(struct task_struct *, struct pt_regs *regs)
{
    regs->ax = regs->orig_ax;
}

static inline long syscall_get_error(struct task_struct *, struct pt_regs *regs)
{
    long v = (long)regs->ax;
    return v >= -4095 && v < 0 ? v : 0;
}

static inline long syscall_get_return_value(struct task_struct *, struct pt_regs *regs)
{
    return (long)regs->ax;
}

static inline void syscall_set_return_value(struct task_struct *, struct pt_regs *regs,
                                            int error, long val)
{
    regs->ax = (unsigned long)(error ? (long)error : val);
}

// Arguments i .. i + n - 1 of bx, cx, dx, si, di, bp (i + n <= 6).
static inline void syscall_get_arguments(struct task_struct *, struct pt_regs *regs,
                                         unsigned int i, unsigned int n, unsigned long *args)
{
    const unsigned long *words = &regs->bx;
    for (unsigned int k = 0; k < n && i + k < 6; k++)
        args[k] = words[i + k];
}

static inline void syscall_set_arguments(struct task_struct *, struct pt_regs *regs,
                                         unsigned int i, unsigned int n,
                                         const unsigned long *args)
{
    unsigned long *words = &regs->bx;
    for (unsigned int k = 0; k < n && i + k < 6; k++)
        words[i + k] = args[k];
}

static inline int syscall_get_arch(void)
{
    return AUDIT_ARCH_I386;
}
#endif
