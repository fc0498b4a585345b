// The C half of the system-call entry and return: the work done when a
// thread is traced, filtered or audited, and the notify-resume work of the
// return to user mode.
#include <tovra/uprobes.h>
#include <tovra/task_work.h>
#include <tovra/user-return-notifier.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/seccomp.h>
#include <tovra/ptrace.h>
#include <uapi/tovra/signal.h>
#include <x86/mce.h>
#include <x86/syscall.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/thread_info.h>
#include "signal_internal.h"
#include <x86/user_regs.h>
#include <trace/events/syscalls.h>
#include <tovra/auditsc.h>

// The entry code reads these by fixed offsets.
static_assert(__builtin_offsetof(struct thread_info, sysenter_return) == TI_sysenter_return);
static_assert(sizeof(struct tss_struct) == TSS_SIZE);
static_assert(ENTRY_WORK_MASK == _TIF_WORK_SYSCALL_ENTRY);
static_assert(ALLWORK_MASK == _TIF_ALLWORK_MASK);
static_assert(RETURN_WORK_MASK == _TIF_WORK_MASK);
static_assert(RESCHED_WORK_MASK == _TIF_NEED_RESCHED_MASK);
static_assert(sizeof(struct pt_regs) == PT_SIZE);

extern "C" {

long syscall_trace_enter(struct pt_regs *regs)
{
    u32 flags = current_thread_info()->flags;
    bool skip = false;

    if (flags & (1u << TIF_SINGLESTEP))
        regs->flags |= X86_EFLAGS_TF;
    // The filters judge the call before anyone else sees it; a skipped call
    // has its return value set already.
    if ((flags & (1u << TIF_SECCOMP)) && __secure_computing((int)regs->orig_ax))
        return -1L;
    // A tracer that stopped the call in the filter resumed it with a request
    // of its own (continue, trace, emulate): that request decides the entry
    // stop, not the flags from before the stop.
    flags = current_thread_info()->flags;
    if (flags & (1u << TIF_SYSCALL_EMU))
        skip = true;
    if ((flags & ((1u << TIF_SYSCALL_EMU) | (1u << TIF_SYSCALL_TRACE))) &&
        tracehook_report_syscall_entry(regs))
        skip = true;
    if (unlikely(test_thread_flag(TIF_SYSCALL_TRACEPOINT)))
        trace_sys_enter(regs, (long)regs->orig_ax);
    audit_syscall_entry(AUDIT_ARCH_I386, (int)regs->orig_ax, regs->bx, regs->cx, regs->dx,
                        regs->si);
    return skip ? -1L : (long)regs->orig_ax;
}

void syscall_trace_leave(struct pt_regs *regs)
{
    audit_syscall_exit((long)regs->ax);
    if (unlikely(test_thread_flag(TIF_SYSCALL_TRACEPOINT)))
        trace_sys_exit(regs, (long)regs->ax);
    // A step into a system call reports at its exit (emulated calls report
    // at their entry only).
    bool step = test_thread_flag(TIF_SINGLESTEP) && !test_thread_flag(TIF_SYSCALL_EMU);
    if (step || test_thread_flag(TIF_SYSCALL_TRACE))
        tracehook_report_syscall_exit(regs, step);
}

void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags)
{
    (void)unused;
    if (thread_info_flags & (1u << TIF_MCE_NOTIFY))
        mce_notify_process();
    if (thread_info_flags & (1u << TIF_MCE_KILL)) {
        clear_thread_flag(TIF_MCE_KILL);
        force_sig(SIGBUS, current);
    }
    if (thread_info_flags & (1u << TIF_UPROBE))
        uprobe_notify_resume(regs);
    if (thread_info_flags & _TIF_SIGPENDING)
        do_signal(regs);
    if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
        clear_thread_flag(TIF_NOTIFY_RESUME);
        if (unlikely(current->task_works))
            task_work_run();
    }
    if (thread_info_flags & (1u << TIF_USER_RETURN_NOTIFY))
        fire_user_return_notifiers();
}

} // extern "C"
