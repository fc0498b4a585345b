#pragma once
// Signal records, queue entries and the operations through which every
// part of the kernel sends, takes and delivers signals.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/user_ptr.h>
#include <tovra/signal_types.h>

struct task_struct;
struct pt_regs;
struct user_struct;
struct pid;
struct cred;

typedef union sigval {
    int sival_int;
    user_ptr<void> sival_ptr;
} sigval_t;
static_assert(sizeof(sigval_t) == 4);

// A timer's request of a notification (timer_create), 64 bytes.
typedef struct sigevent {
    sigval_t sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[13];
        int _tid;
    } _sigev_un;
} sigevent_t;
static_assert(sizeof(sigevent_t) == 64);
#define sigev_notify_thread_id _sigev_un._tid

// The 128-byte record the user sees.
typedef struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int _pad[29];
        struct {                    // kill, tkill
            pid_t _pid;
            uid_t _uid;
        } _kill;
        struct {                    // POSIX timers
            int _tid;
            int _overrun;
            sigval_t _sigval;
            int _sys_private;       // kernel only, never copied out
        } _timer;
        struct {                    // sigqueue, message queues
            pid_t _pid;
            uid_t _uid;
            sigval_t _sigval;
        } _rt;
        struct {                    // SIGCHLD
            pid_t _pid;             // the child
            uid_t _uid;             // its real user
            int _status;            // exit code or signal
            clock_t _utime;
            clock_t _stime;
        } _sigchld;
        struct {                    // SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP
            user_ptr<void> _addr;   // faulting instruction or data address
            short _addr_lsb;        // precision of _addr (poisoned memory)
        } _sigfault;
        struct {                    // SIGPOLL
            long _band;
            int _fd;
        } _sigpoll;
        struct {                    // SIGSYS
            user_ptr<void> _call_addr;
            int _syscall;
            unsigned int _arch;
        } _sigsys;
    } _sifields;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128);
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12);

#define si_pid      _sifields._kill._pid
#define si_uid      _sifields._kill._uid
#define si_tid      _sifields._timer._tid
#define si_overrun  _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_value    _sifields._rt._sigval
#define si_int      _sifields._rt._sigval.sival_int
#define si_ptr      _sifields._rt._sigval.sival_ptr
#define si_status   _sifields._sigchld._status
#define si_utime    _sifields._sigchld._utime
#define si_stime    _sifields._sigchld._stime
#define si_addr     _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_band     _sifields._sigpoll._band
#define si_fd       _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall  _sifields._sigsys._syscall
#define si_arch     _sifields._sigsys._arch
static_assert(__builtin_offsetof(siginfo_t, si_pid) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_uid) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_overrun) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_value) == 20);
static_assert(__builtin_offsetof(siginfo_t, si_sys_private) == 24);
static_assert(__builtin_offsetof(siginfo_t, si_status) == 20);
static_assert(__builtin_offsetof(siginfo_t, si_utime) == 24);
static_assert(__builtin_offsetof(siginfo_t, si_stime) == 28);
static_assert(__builtin_offsetof(siginfo_t, si_addr_lsb) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_fd) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_arch) == 20);

// The part of a record with a non-negative code that a queue entry keeps:
// the header and the largest fixed member.
#define __ARCH_SI_PREAMBLE_SIZE 12
#define SIGINFO_FIXED_SIZE      32

// The info argument's special values: no details, sent by the kernel, and
// sent by the kernel past every block and disposition.
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV   ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)

// One queued signal. The list points to itself while unqueued.
#define SIGQUEUE_PREALLOC 1     // a POSIX timer's own entry
struct sigqueue {
    struct list_head list;
    int flags;
    siginfo_t info;
    struct user_struct *user;   // referenced; charged for the entry
};

// What the delivery code hands to the frame builder.
struct ksignal {
    struct k_sigaction ka;
    siginfo_t info;
    int sig;
};

// The alternate signal stack as user space describes it.
typedef struct sigaltstack {
    user_ptr<void> ss_sp;
    int ss_flags;
    size_t ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 12);
static_assert(__builtin_offsetof(stack_t, ss_size) == 8);

typedef unsigned long old_sigset_t;

// Signal classes over the classic signals (bit n-1 for signal n).
#define SIG_KERNEL_ONLY_MASK     0x00040100UL
#define SIG_KERNEL_STOP_MASK     0x003c0000UL
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcUL
#define SIG_KERNEL_IGNORE_MASK   0x08430000UL
#define SIG_SYNCHRONOUS_MASK     0x400004d8UL

static inline bool sig_in_class(int sig, unsigned long mask)
{
    return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1);
}
#define sig_kernel_only(sig)     sig_in_class(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_stop(sig)     sig_in_class(sig, SIG_KERNEL_STOP_MASK)
#define sig_kernel_coredump(sig) sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK)
#define sig_kernel_ignore(sig)   sig_in_class(sig, SIG_KERNEL_IGNORE_MASK)

// Set operations on whole sets.
static inline bool sigisemptyset(const sigset_t *s) { return !(s->sig[0] | s->sig[1]); }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *s)
{
    s->sig[0] = ~s->sig[0];
    s->sig[1] = ~s->sig[1];
}
static inline void siginitset(sigset_t *s, unsigned long mask)
{
    s->sig[0] = mask;
    s->sig[1] = 0;
}
static inline void siginitsetinv(sigset_t *s, unsigned long mask)
{
    s->sig[0] = ~mask;
    s->sig[1] = ~0UL;
}
static inline void sigaddsetmask(sigset_t *s, unsigned long mask) { s->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *s, unsigned long mask) { s->sig[0] &= ~mask; }
#define sigmask(sig) (1UL << ((sig) - 1))

extern "C" {
extern int print_fatal_signals;
extern struct kmem_cache *sigqueue_cachep;

void signals_init(void);

// ---- Generation ----
// Sends sig to t even if blocked or ignored; with info the record, else a
// kernel-sent signal without details. Any context that may take siglock.
int force_sig_info(int sig, siginfo_t *info, struct task_struct *t);
int do_force_sig_info(int sig, siginfo_t *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
int force_sigsegv(int sig, struct task_struct *p);

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
// siglock held.
int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
                  int from_ancestor_ns);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, pid_t pid);
// tasklist_lock held for reading.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pgrp, int sig, int priv);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid,
                          const struct cred *cred, u32 secid);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info);
// Sends SIGKILL to every other thread of p's group; siglock held.
int zap_other_threads(struct task_struct *p);

struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);

// ---- Taking and clearing (siglock held unless said) ----
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
void signal_wake_up(struct task_struct *t, bool resume);
void flush_sigqueue(struct sigpending *queue);
void __flush_signals(struct task_struct *t);
void flush_signals(struct task_struct *t);          // takes siglock
void flush_task_sigqueue(struct task_struct *tsk);
void flush_itimer_signals(void);                    // takes siglock
int rm_from_queue(unsigned long mask, struct sigpending *s);
int rm_from_queue_full(sigset_t *mask, struct sigpending *s);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
int unhandled_signal(struct task_struct *tsk, int sig);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);
// The task's handler record with siglock held, or null when it has none.
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);

// ---- Delivery, stops and job control ----
int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka,
                          struct pt_regs *regs, void *cookie);
bool do_signal_stop(int signr);
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info);
void ptrace_do_notify(int signr, int exit_code, int why);
void ptrace_notify(int exit_code);
void ptrace_trap_notify(struct task_struct *t);
bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
// In a stop of the kinds in mask (__TASK_STOPPED, __TASK_TRACED), or blocked
// on a sleeping lock on its way into or out of one: the state it goes back
// to is then kept in saved_state.
bool task_in_stop(struct task_struct *task, long mask);
// Tells the parent that tsk died: true when tsk is to be reaped at once
// (the parent ignores SIGCHLD or asked not to wait). tasklist_lock held.
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
// Marks the exit and hands pending group signals to other threads.
void exit_signals(struct task_struct *tsk);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void signal_delivered(int sig, siginfo_t *info, struct k_sigaction *ka, struct pt_regs *regs,
                      int stepping);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);

// ---- System-call helpers ----
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int do_sigaltstack(user_ptr<const stack_t> uss, user_ptr<stack_t> uoss, unsigned long sp);
int restore_altstack(user_ptr<const stack_t> uss);
int __save_altstack(user_ptr<stack_t> uss, unsigned long sp);
int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from);
int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts);
int sigsuspend(sigset_t *set);
struct restart_block;
long do_no_restart_syscall(struct restart_block *parm);

// Called by dequeue_signal for a timer's record; the timer code owns it.
void do_schedule_next_timer(siginfo_t *info);

// The current thread runs on its alternate stack at sp; its stack flags.
int on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk,
                                                       unsigned long *flags)
{
    return __lock_task_sighand(tsk, flags);
}
