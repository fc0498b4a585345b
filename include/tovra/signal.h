#pragma once
// Signals raised by the kernel for faults. FIXME(#15): the signal queues,
// delivery and the full siginfo union come with the signal code; until then
// only the fault form of the record exists and sending is a stand-in.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/signal.h>

struct task_struct;

// The 128-byte record the user sees, fault member only.
typedef struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int _pad[29];
        struct {
            user_ptr<void> _addr;   // faulting instruction or data address
            short _addr_lsb;        // precision of _addr (poisoned memory)
        } _sigfault;
    } _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128);
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12);

#define si_addr     _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb

extern "C" {
// Sends sig to t even if blocked or ignored; with info the record, else a
// kernel-sent signal without details. Any context.
int force_sig_info(int sig, siginfo_t *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
}
