#pragma once
// System-call entry and exit, for threads whose system-call tracepoint flag
// is set (the flag follows the hooks' first and last probe).
#undef TRACE_SYSTEM
#define TRACE_SYSTEM raw_syscalls
#include <tovra/trace_events.h>
#include <x86/ptrace.h>

TRACE_EVENT_FN(sys_enter,
    TP_PROTO(struct pt_regs *regs, long id),
    TP_ARGS(regs, id),
    TP_FIELDS(__field(long, id) __array(unsigned long, args, 6)),
    TP_ASSIGN(REC->id = id; REC->args[0] = regs->bx; REC->args[1] = regs->cx;
              REC->args[2] = regs->dx; REC->args[3] = regs->si; REC->args[4] = regs->di;
              REC->args[5] = regs->bp;),
    syscall_regfunc, syscall_unregfunc,
    "NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)", REC->id, REC->args[0], REC->args[1],
    REC->args[2], REC->args[3], REC->args[4], REC->args[5])

TRACE_EVENT_FN(sys_exit,
    TP_PROTO(struct pt_regs *regs, long ret),
    TP_ARGS(regs, ret),
    TP_FIELDS(__field(long, id) __field(long, ret)),
    TP_ASSIGN(REC->id = (long)regs->orig_ax; REC->ret = ret;),
    syscall_regfunc, syscall_unregfunc,
    "NR %ld = %ld", REC->id, REC->ret)
