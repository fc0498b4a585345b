#pragma once
// Signal generation, with its outcome, and delivery.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM signal
#include <tovra/trace_events.h>
#include <tovra/sched.h>
#include <tovra/signal.h>

enum {
    TRACE_SIGNAL_DELIVERED = 0,
    TRACE_SIGNAL_IGNORED = 1,
    TRACE_SIGNAL_ALREADY_PENDING = 2,
    TRACE_SIGNAL_OVERFLOW_FAIL = 3,
    TRACE_SIGNAL_LOSE_INFO = 4,
};

#ifdef TRACE_EVENTS_DEFINE
// The special information values stand for a sender: user space (none or
// forced) or the kernel.
static inline void trace_signal_errno_code(struct siginfo *info, int *err, int *code)
{
    if (info == SEND_SIG_NOINFO || info == SEND_SIG_FORCED) {
        *err = 0;
        *code = SI_USER;
    } else if (info == SEND_SIG_PRIV) {
        *err = 0;
        *code = SI_KERNEL;
    } else {
        *err = info->si_errno;
        *code = info->si_code;
    }
}
#endif

TRACE_EVENT(signal_generate,
    TP_PROTO(int sig, struct siginfo *info, struct task_struct *task, int group, int result),
    TP_ARGS(sig, info, task, group, result),
    TP_FIELDS(__field(int, sig) __field(int, errno) __field(int, code)
              __array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, group)
              __field(int, result)),
    TP_ASSIGN(REC->sig = sig; trace_signal_errno_code(info, &REC->errno, &REC->code);
              memcpy(REC->comm, task->comm, TASK_COMM_LEN); REC->pid = task->pid;
              REC->group = group; REC->result = result;),
    "sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d", REC->sig, REC->errno, REC->code,
    REC->comm, REC->pid, REC->group, REC->result)

TRACE_EVENT(signal_deliver,
    TP_PROTO(int sig, struct siginfo *info, struct k_sigaction *ka),
    TP_ARGS(sig, info, ka),
    TP_FIELDS(__field(int, sig) __field(int, errno) __field(int, code)
              __field(unsigned long, sa_handler) __field(unsigned long, sa_flags)),
    TP_ASSIGN(REC->sig = sig; trace_signal_errno_code(info, &REC->errno, &REC->code);
              REC->sa_handler = ka->sa.sa_handler.addr();
              REC->sa_flags = ka->sa.sa_flags;),
    "sig=%d errno=%d code=%d sa_handler=%lx sa_flags=%lx", REC->sig, REC->errno, REC->code,
    REC->sa_handler, REC->sa_flags)
