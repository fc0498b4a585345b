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

// The info argument's special values: no details, sent by the kernel, and
// sent by the kernel past every block and disposition.
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV   ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)

struct pid;

extern "C" {
// Sends sig to t even if blocked or ignored; with info the record, else a
// kernel-sent signal without details. Any context.
int force_sig_info(int sig, siginfo_t *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);

// What the task code needs of signal generation. FIXME(#15): stand-ins
// that only mark the signal pending and wake the task; nothing delivers it.
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
// Tells the parent that tsk died: true when tsk is to be reaped at once
// (the parent ignores SIGCHLD or asked not to wait). tasklist_lock held.
bool do_notify_parent(struct task_struct *tsk, int sig);
// Marks the exit and hands pending group signals to other threads.
void exit_signals(struct task_struct *tsk);
// Sends SIGKILL to every other thread of p's group; siglock held.
int zap_other_threads(struct task_struct *p);
// Recomputes the current task's TIF_SIGPENDING; siglock held.
void recalc_sigpending(void);
void flush_signal_handlers(struct task_struct *t, int force_default);
void ignore_signals(struct task_struct *t);
void signal_wake_up(struct task_struct *t, bool resume);
void flush_task_sigqueue(struct task_struct *tsk);
}
