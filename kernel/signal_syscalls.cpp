// The signal system calls: sending, actions, the blocked and pending sets,
// waiting for signals, the alternate stack and the user form of a record.
#include <tovra/freezer.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/syscalls.h>
#include <tovra/kernel.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <x86/ptrace.h>
#include <x86/process.h>
#include <x86/thread_info.h>
#include "signal_internal.h"

using namespace sigcore;

// The flags sys_signal() gives each handler: the action is reset once it is used, and the signal
// is not blocked while its handler runs.
#define SA_ONESHOT_NOMASK (SA_RESETHAND | SA_NODEFER)

// The old action form of the one-word calls.
struct old_sigaction {
    user_ptr<void> sa_handler;
    old_sigset_t sa_mask;
    unsigned long sa_flags;
    user_ptr<void> sa_restorer;
};
// These sizes and offsets are the layout user space passes in; the structures are copied as they
// are, so a change here would misread every caller.
static_assert(sizeof(struct old_sigaction) == 16);
static_assert(__builtin_offsetof(struct old_sigaction, sa_flags) == 8);
static_assert(sizeof(struct sigaction) == 20);
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 12);

namespace {

// A record sent by the caller from user space.
siginfo_t user_info(int sig, int code)
{
    // Zeroed first, so that the fields not filled in below carry no stack contents to the
    // receiver.
    siginfo_t info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.si_pid = task_tgid_vnr(current);
    info.si_uid = uid_seen_by(current_user_ns(), current_uid());
    return info;
}

// kill(-1): every process but init and the caller's own.
int kill_something_info(int sig, struct siginfo *info, pid_t pid)
{
    // The sign of pid picks the target: 7 is process 7, 0 the caller's own group, -7 group 7, and
    // -1 nearly everyone.
    if (pid > 0)
        return kill_proc_info(sig, info, pid);
    // No group has this number, and its negation does not exist.
    if (pid == INT_MIN)
        return -ESRCH;
    // Held across the whole walk, so that the group or the process list does not change under it.
    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    } else {
        int retval = 0, count = 0;
        struct task_struct *p;
        for_each_process(p) {
            // Compared in the caller's pid namespace. A result of 0 or less is skipped, as is 1,
            // the init.
            if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
                int err = group_send_sig_info(sig, info, p);
                ++count;
                // A refusal for lack of permission is not reported: with any process found, the
                // result is the last one that was not -EPERM, or 0 if all were. Only an empty walk
                // gives -ESRCH.
                if (err != -EPERM)
                    retval = err;
            }
        }
        ret = count ? retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

// A tgid of 0 comes only from sys_tkill(), which names no group; sys_tgkill() turns such a value
// away.
int do_tkill(pid_t tgid, pid_t pid, int sig)
{
    siginfo_t info = user_info(sig, SI_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

// A record from user space may claim only a code of its own kind, unless
// it goes to the caller itself.
int copy_queued_info(siginfo_t *info, user_ptr<struct siginfo> uinfo, pid_t target)
{
    if (copy_from_user(info, uinfo, sizeof(*info)))
        return -EFAULT;
    // Codes of 0 and above stand for kill or the kernel, and SI_TKILL for tkill, so another task
    // could be misled about the sender. The comparison uses the raw number the caller passed,
    // before any lookup.
    if ((info->si_code >= 0 || info->si_code == SI_TKILL) && target != task_pid_vnr(current)) {
        // User input: a note, not a kernel warning with its stack.
        static bool noted;
        // The exchange lets one caller through even when several arrive together, so the line is
        // printed once.
        if (info->si_code < 0 && !__atomic_exchange_n(&noted, true, __ATOMIC_RELAXED))
            printk(KERN_INFO "%s[%d]: queued signal with the code of tkill refused\n",
                   current->comm, current->pid);
        return -EPERM;
    }
    // The timer code trusts this word: only the kernel sets it.
    if ((info->si_code & __SI_MASK) == __SI_TIMER)
        info->si_sys_private = 0;
    return 0;
}

// Exactly one of the three values is accepted; a combination of flags is not.
bool valid_ss_flags(int flags)
{
    return flags == 0 || flags == SS_ONSTACK || flags == SS_DISABLE;
}

} // namespace

extern "C" {

long sys_kill(pid_t pid, int sig)
{
    siginfo_t info = user_info(sig, SI_USER);
    // Covers the pid lookups made in kill_something_info().
    rcu_read_lock();
    int ret = kill_something_info(sig, &info, pid);
    rcu_read_unlock();
    return ret;
}

long sys_tkill(pid_t pid, int sig)
{
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(pid_t pid, int sig, user_ptr<struct siginfo> uinfo)
{
    siginfo_t info;
    if (int err = copy_queued_info(&info, uinfo, pid); err)
        return err;
    // The number comes from the argument, whatever the user's record says, so the record and the
    // signal sent agree.
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, user_ptr<struct siginfo> uinfo)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    siginfo_t info;
    if (int err = copy_queued_info(&info, uinfo, pid); err)
        return err;
    info.si_signo = sig;
    return do_send_specific(tgid, pid, sig, &info);
}

// Swaps the action and discards pending signals under one hold of siglock, so no sender can slip a
// signal in between the two. act is modified in place; either pointer may be null.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
    // A negative sig becomes a huge unsigned value and fails valid_signal(); the second test
    // catches 0. SIGKILL and SIGSTOP may be queried but not changed.
    if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    struct task_struct *p = current, *t;
    struct k_sigaction *k = &p->sighand->action[sig - 1];
    spin_guard g(&p->sighand->siglock);
    // Read before the new action is stored, or the caller would get its own action back.
    if (oact)
        *oact = *k;
    if (act) {
        // A handler must not be able to hold off SIGKILL or SIGSTOP through its mask.
        sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // An ignored signal is dropped, blocked or not.
        if (sig_handler_ignored(k->sa.sa_handler.addr(), sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            // The signal may wait in the shared queue or in the private queue of any thread, since
            // the actions belong to the whole group.
            rm_from_queue_full(&mask, &p->signal->shared_pending);
            t = p;
            do {
                rm_from_queue_full(&mask, &t->pending);
            } while_each_thread(p, t);
        }
    }
    return 0;
}

long sys_rt_sigaction(int sig, user_ptr<const struct sigaction> act, user_ptr<struct sigaction> oact,
                      size_t sigsetsize)
{
    // The caller's set must have exactly the kernel's size, as it is copied as part of the
    // structure.
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    struct k_sigaction new_sa, old_sa;
    if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    // If this copy fails the new action is already installed; -EFAULT does not undo it.
    if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
        return -EFAULT;
    return ret;
}

long sys_sigaction(int sig, user_ptr<const struct old_sigaction> act, user_ptr<struct old_sigaction> oact)
{
    struct k_sigaction new_ka = {}, old_ka;
    if (act) {
        struct old_sigaction o;
        if (!access_ok(VERIFY_READ, act, sizeof(struct old_sigaction)) || copy_from_user(&o, act, sizeof(o)))
            return -EFAULT;
        new_ka.sa.sa_handler = o.sa_handler;
        new_ka.sa.sa_restorer = o.sa_restorer;
        new_ka.sa.sa_flags = o.sa_flags;
        // The old form carries one word of mask; siginitset() clears the rest, so signals above
        // the first word are not blocked by the handler.
        siginitset(&new_ka.sa.sa_mask, o.sa_mask);
    }
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        // Only the first word of the mask fits, so any higher signals in it are not reported.
        struct old_sigaction o = { old_ka.sa.sa_handler, old_ka.sa.sa_mask.sig[0],
                                   old_ka.sa.sa_flags, old_ka.sa.sa_restorer };
        if (!access_ok(VERIFY_WRITE, oact, sizeof(struct old_sigaction)) || copy_to_user(oact, &o, sizeof(o)))
            return -EFAULT;
    }
    return ret;
}

// Returns the previous handler as the result, or the negative error of do_sigaction().
long sys_signal(int sig, unsigned long handler)
{
    struct k_sigaction new_sa = {}, old_sa;
    new_sa.sa.sa_handler = user_ptr<void>(handler);
    new_sa.sa.sa_flags = SA_ONESHOT_NOMASK;
    int ret = do_sigaction(sig, &new_sa, &old_sa);
    return ret ? ret : (long)old_sa.sa.sa_handler.addr();
}

long sys_rt_sigprocmask(int how, user_ptr<sigset_t> nset, user_ptr<sigset_t> oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    // Saved before the change, so oset receives the mask from before the call even if both
    // pointers name the same buffer.
    sigset_t old_set = current->blocked;
    if (nset) {
        sigset_t new_set;
        if (copy_from_user(&new_set, nset, sizeof(new_set)))
            return -EFAULT;
        // Requests to block these two are dropped silently instead of failing.
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        if (int err = sigprocmask(how, &new_set, nullptr); err)
            return err;
    }
    // A failure here leaves the new mask in force.
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(int how, user_ptr<old_sigset_t> nset, user_ptr<old_sigset_t> oset)
{
    old_sigset_t old_set = current->blocked.sig[0];
    if (nset) {
        old_sigset_t mask;
        if (copy_from_user(&mask, nset, sizeof(mask)))
            return -EFAULT;
        // Starts from the full current set, so that each case below touches only the first word
        // and the higher signals keep their state.
        sigset_t new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, mask);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, mask);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = mask;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&new_blocked);
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

long sys_sgetmask(void)
{
    return (long)current->blocked.sig[0];
}

long sys_ssetmask(int newmask)
{
    long old = (long)current->blocked.sig[0];
    sigset_t newset;
    // Unlike SIG_SETMASK in sys_sigprocmask(), this clears the higher words, so real-time signals
    // beyond the first word become unblocked.
    siginitset(&newset, (unsigned long)newmask);
    set_current_blocked(&newset);
    return old;
}

static long do_sigpending(user_ptr<void> set, unsigned long sigsetsize)
{
    // Smaller sizes are allowed, because sys_sigpending() asks for one word only; the final copy
    // writes just that many bytes.
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    sigset_t pending;
    {
        // The lock keeps the private and shared sets from changing while they are merged.
        spin_guard g(&current->sighand->siglock);
        sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
    }
    // Only the blocked ones are waiting.
    sigandsets(&pending, &current->blocked, &pending);
    return copy_to_user(set, &pending, sigsetsize) ? -EFAULT : 0;
}

long sys_rt_sigpending(user_ptr<sigset_t> uset, size_t sigsetsize)
{
    return do_sigpending(uset, sigsetsize);
}

long sys_sigpending(user_ptr<old_sigset_t> set)
{
    return do_sigpending(set, sizeof(old_sigset_t));
}

// Takes a signal of the wanted set if one is pending, otherwise sleeps once and tries again.
// Returns the signal number, -EAGAIN when the time ran out, or -EINTR when something else woke it.
// A null ts waits without limit.
int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (ts) {
        // The cast makes a negative tv_nsec a huge number, so one comparison rejects both ends of
        // the range.
        if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
        unsigned long j = timespec_to_jiffies(ts);
        // At least the time asked for passes.
        if (ts->tv_sec || ts->tv_nsec)
            j++;
        // Clamped before the conversion to a signed value, so a very long wait cannot turn
        // negative. A time of zero stays 0 and makes the call a mere poll.
        timeout = j >= (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)j;
    }
    sigset_t mask = *which;
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    // From here on mask names the signals to leave alone. SIGKILL and SIGSTOP were removed before
    // the inversion, so they are in it and never returned as a result.
    signotset(&mask);

    struct task_struct *tsk = current;
    spin_lock(&tsk->sighand->siglock);
    int sig = dequeue_signal(tsk, &mask, info);
    if (!sig && timeout) {
        // The signals waited for are let through while we sleep.
        tsk->real_blocked = tsk->blocked;
        // Keeps blocked only what is not waited for. The pending flag must be worked out again,
        // and both done before siglock is dropped, or a signal arriving now would not wake the
        // sleep.
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock(&tsk->sighand->siglock);
        // Pairs with freezer_count() after the sleep: in between, the freezer does not wait for
        // this task.
        current->flags |= PF_FREEZER_SKIP;
        timeout = schedule_timeout_interruptible(timeout);
        freezer_count();
        spin_lock(&tsk->sighand->siglock);
        // The caller's mask comes back under the same lock hold as the second dequeue, so a wanted
        // signal is taken here and not left unblocked for a handler.
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info);
    }
    spin_unlock(&tsk->sighand->siglock);
    if (sig)
        return sig;
    // Time left over means that the sleep was cut short by a signal outside the wanted set.
    return timeout ? -EINTR : -EAGAIN;
}

long sys_rt_sigtimedwait(user_ptr<const sigset_t> uthese, user_ptr<struct siginfo> uinfo,
                         user_ptr<const struct timespec> uts, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    struct timespec ts;
    if (uts && copy_from_user(&ts, uts, sizeof(ts)))
        return -EFAULT;
    siginfo_t info;
    int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    // The signal has already been removed from the queue, so it is lost to the caller when its
    // record cannot be written.
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

int sigsuspend(sigset_t *set)
{
    // The old mask is not put back here. It is kept for the signal path, which TS_RESTORE_SIGMASK
    // tells to restore it, so the handler is chosen while the temporary mask still holds.
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    // A wake-up without a signal would hand the restart code to user space.
    while (!signal_pending_flag(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    current_thread_info()->status |= TS_RESTORE_SIGMASK;
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(user_ptr<sigset_t> unewset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t newset;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

// The mask arrives by value in the third argument; the first two are unused.
long sys_sigsuspend(int history0, int history1, old_sigset_t mask)
{
    (void)history0;
    (void)history1;
    sigset_t blocked;
    siginitset(&blocked, mask);
    return sigsuspend(&blocked);
}

long sys_pause(void)
{
    // A signal already pending ends the call without sleeping; the mask is left as it is.
    while (!signal_pending_flag(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    return -ERESTARTNOHAND;
}

// ---- Alternate stack -----------------------------------------------------------------

int on_sig_stack(unsigned long sp)
{
    // The stack grows down, so the top address counts and the base does not: with base 0x1000 and
    // size 0x2000, sp 0x3000 is on it and 0x1000 is not. The first test also keeps the subtraction
    // from wrapping.
    return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
    // A size of 0 is how a disabled stack is recorded; do_sigaltstack() stores it for SS_DISABLE.
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// Reads the old setting first, applies the new one if given, then reports the old one. Either
// pointer may be null. sp is the user's stack pointer and decides whether the alternate stack is
// in use.
int do_sigaltstack(user_ptr<const stack_t> uss, user_ptr<stack_t> uoss, unsigned long sp)
{
    stack_t oss = {};
    oss.ss_sp = user_ptr<void>(current->sas_ss_sp);
    oss.ss_size = current->sas_ss_size;
    oss.ss_flags = sas_ss_flags(sp);

    if (uss) {
        stack_t ss;
        if (!access_ok(VERIFY_READ, uss, sizeof(ss)) || copy_from_user(&ss, uss, sizeof(ss)))
            return -EFAULT;
        // The stack cannot be replaced while the caller is running on it.
        if (on_sig_stack(sp))
            return -EPERM;
        if (!valid_ss_flags(ss.ss_flags))
            return -EINVAL;
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_size = 0;
            ss.ss_sp = nullptr;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        // Reached only after all checks, so a refused request leaves both fields as they were.
        current->sas_ss_sp = ss.ss_sp.addr();
        current->sas_ss_size = ss.ss_size;
    }
    if (uoss) {
        if (!access_ok(VERIFY_WRITE, uoss, sizeof(oss)) || copy_to_user(uoss, &oss, sizeof(oss)))
            return -EFAULT;
    }
    return 0;
}

long sys_sigaltstack(user_ptr<const struct sigaltstack> uss, user_ptr<struct sigaltstack> uoss)
{
    return do_sigaltstack(uss, uoss, task_pt_regs(current)->sp);
}

int restore_altstack(user_ptr<const stack_t> uss)
{
    // A handler's return gives back the setting stored in its frame. Only an unreadable frame is
    // reported; -EPERM is what the check for a stack in use yields here.
    int err = do_sigaltstack(uss, nullptr, task_pt_regs(current)->sp);
    // Returning from a handler on the alternate stack is no failure.
    return err == -EFAULT ? err : 0;
}

int __save_altstack(user_ptr<stack_t> uss, unsigned long sp)
{
    stack_t s = {};
    s.ss_sp = user_ptr<void>(current->sas_ss_sp);
    s.ss_flags = sas_ss_flags(sp);
    s.ss_size = current->sas_ss_size;
    return copy_to_user(uss, &s, sizeof(s)) ? -EFAULT : 0;
}

// ---- Records, restarts ---------------------------------------------------------------

int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from)
{
    if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo_t)))
        return -EFAULT;
    // Negative codes are those user space may supply itself through copy_queued_info(), so the
    // record goes back whole, with fields no class describes.
    if (from->si_code < 0)
        return copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;
    // Only the member of the code's class goes out: no kernel words, no padding.
    siginfo_t out = {};
    out.si_signo = from->si_signo;
    out.si_errno = from->si_errno;
    // The upper half holds the class, which is for the kernel alone; the cast drops it and
    // restores the sign, so a low half of 0xfffe reads as -2.
    out.si_code = (short)from->si_code;
    // Bytes to copy: the three common words, then what the class adds below. Each case must add
    // exactly the size of the fields it fills, or the user gets too few.
    size_t n = __ARCH_SI_PREAMBLE_SIZE;
    switch (from->si_code & __SI_MASK) {
    case __SI_KILL:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        n += 8;
        break;
    case __SI_TIMER:
        out.si_tid = from->si_tid;
        out.si_overrun = from->si_overrun;
        out.si_value = from->si_value;
        n += 12;
        break;
    case __SI_POLL:
        out.si_band = from->si_band;
        out.si_fd = from->si_fd;
        n += 8;
        break;
    case __SI_FAULT:
        out.si_addr = from->si_addr;
        n += 4;
        // Compared without the class bits; these codes add a 2-byte field after the address.
        if ((from->si_code & 0xffff) == (BUS_MCEERR_AR & 0xffff) ||
            (from->si_code & 0xffff) == (BUS_MCEERR_AO & 0xffff)) {
            out.si_addr_lsb = from->si_addr_lsb;
            n += 2;
        }
        break;
    case __SI_CHLD:
        out._sifields._sigchld = from->_sifields._sigchld;
        n += 20;
        break;
    case __SI_RT:
    case __SI_MESGQ:
        out._sifields._rt = from->_sifields._rt;
        n += 12;
        break;
    case __SI_SYS:
        out._sifields._sigsys = from->_sifields._sigsys;
        n += 12;
        break;
    default:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        n += 8;
        break;
    }
    return copy_to_user(to, &out, n) ? -EFAULT : 0;
}

// The restart function for calls that must not be continued: they end with -EINTR instead.
long do_no_restart_syscall(struct restart_block *parm)
{
    (void)parm;
    return -EINTR;
}

long sys_restart_syscall(void)
{
    struct restart_block *restart = &current_thread_info()->restart_block;
    // Called by hand with nothing to continue.
    if (!restart->fn)
        return -EINTR;
    // The interrupted call left its function and arguments in the restart block; its result
    // becomes the result of this call.
    return restart->fn(restart);
}

} // extern "C"
