#pragma once
// Signals raised by the kernel for faults. FIXME(#15): the signal queues,
// delivery and the full siginfo union come with the signal code; until then
// only the fault form of the record exists and sending is a stand-in.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/signal_types.h>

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
        struct {                    // SIGCHLD
            pid_t _pid;             // the child
            uid_t _uid;             // its real user
            int _status;            // exit code or signal
            clock_t _utime;
            clock_t _stime;
        } _sigchld;
    } _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128);
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12);

#define si_addr     _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_pid      _sifields._sigchld._pid
#define si_uid      _sifields._sigchld._uid
#define si_status   _sifields._sigchld._status
#define si_utime    _sifields._sigchld._utime
#define si_stime    _sifields._sigchld._stime
static_assert(__builtin_offsetof(siginfo_t, si_pid) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_uid) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_status) == 20);

extern "C" {
// Sends sig to t even if blocked or ignored; with info the record, else a
// kernel-sent signal without details. Any context.
int force_sig_info(int sig, siginfo_t *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
}
