// FIXME(#15): stand-in for signal generation. A kernel thread never
// handles signals, so one forced on it is dropped; any other task cannot
// survive a fault signal without delivery, so it exits with the signal.
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>

extern "C" int force_sig_info(int sig, siginfo_t *info, struct task_struct *t)
{
    (void)info;
    if (t->flags & PF_KTHREAD)
        return 0;
    printk(KERN_INFO "%s[%d]: killed by signal %d\n", t->comm, t->pid, sig);
    if (t == current)
        do_exit(sig);
    return 0;
}

extern "C" void force_sig(int sig, struct task_struct *t)
{
    force_sig_info(sig, nullptr, t);
}

// ---- Generation for the task code (proc) ------------------------------------
// Signals are marked pending and their task woken; nothing delivers them
// yet. A signal the receiver ignores (by disposition, or a default action
// of ignore) is dropped, so a waiting parent is not woken for nothing.
#include <tovra/sched/signal.h>
#include <tovra/wait.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/pid.h>
#include <tovra/errno.h>

namespace {

// SIGCHLD, SIGCONT, SIGURG and SIGWINCH: ignored when their handler is SIG_DFL.
constexpr unsigned long SIG_KERNEL_IGNORE_MASK = 0x8430000UL;

bool sig_ignored(struct task_struct *t, int sig, struct siginfo *info)
{
    unsigned long handler = t->sighand->action[sig - 1].sa.sa_handler.addr();
    // The init of a namespace takes only the signals it has handlers for,
    // unless the kernel forces one from outside.
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && info != SEND_SIG_FORCED)
        return true;
    if (sig == SIGKILL || sig == SIGSTOP)
        return false;
    if (handler == SIG_IGN)
        return true;
    return handler == SIG_DFL && sig < SIGRTMIN && (SIG_KERNEL_IGNORE_MASK >> (sig - 1)) & 1;
}

// siglock held.
void mark_pending(int sig, struct task_struct *t, struct sigpending *pending)
{
    sigaddset(&pending->signal, sig);
    signal_wake_up(t, sig == SIGKILL);
}

} // namespace

extern "C" {

void signal_wake_up(struct task_struct *t, bool resume)
{
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    if (!wake_up_state(t, resume ? TASK_WAKEKILL | TASK_INTERRUPTIBLE : TASK_INTERRUPTIBLE))
        kick_process(t);
}

void recalc_sigpending(void)
{
    struct task_struct *t = current;
    bool pending = false;
    for (int i = 0; i < _NSIG_WORDS; i++)
        pending |= ((t->pending.signal.sig[i] | t->signal->shared_pending.signal.sig[i]) &
                    ~t->blocked.sig[i]) != 0;
    if (pending)
        set_thread_flag(TIF_SIGPENDING);
    else
        clear_thread_flag(TIF_SIGPENDING);
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (sig < 1 || !valid_signal((unsigned long)sig))
        return -EINVAL;
    rcu_read_lock();
    struct sighand_struct *sighand = rcu_dereference(p->sighand);
    if (!sighand) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock(&sighand->siglock);
    if (p->sighand == sighand && !sig_ignored(p, sig, info))
        mark_pending(sig, p, &p->pending);
    spin_unlock(&sighand->siglock);
    rcu_read_unlock();
    return 0;
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// siglock held. A kill reaches every thread.
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (sig_ignored(p, sig, info))
        return 0;
    if (sig == SIGKILL) {
        struct task_struct *t = p;
        do {
            mark_pending(sig, t, &t->pending);
        } while_each_thread(p, t);
        return 0;
    }
    mark_pending(sig, p, &p->signal->shared_pending);
    return 0;
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (sig < 1 || !valid_signal((unsigned long)sig))
        return -EINVAL;
    // FIXME(#15): check_kill_permission.
    rcu_read_lock();
    struct sighand_struct *sighand = rcu_dereference(p->sighand);
    if (!sighand) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock(&sighand->siglock);
    int ret = p->sighand == sighand ? __group_send_sig_info(sig, info, p) : -ESRCH;
    spin_unlock(&sighand->siglock);
    rcu_read_unlock();
    return ret;
}

// tasklist_lock held.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
    struct task_struct *p;
    bool success = false;
    int retval = -ESRCH;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    } while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return success ? 0 : retval;
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
    bool autoreap = false;
    struct sighand_struct *psig = tsk->parent->sighand;
    spin_lock(&psig->siglock);
    if (!tsk->ptrace && sig == SIGCHLD) {
        struct k_sigaction *ka = &psig->action[SIGCHLD - 1];
        // Nobody will wait for it: the child reaps itself.
        if (ka->sa.sa_handler.addr() == SIG_IGN || (ka->sa.sa_flags & SA_NOCLDWAIT)) {
            autoreap = true;
            if (ka->sa.sa_handler.addr() == SIG_IGN)
                sig = 0;
        }
    }
    // FIXME(#15): the SIGCHLD record (pid, uid, status, times).
    if (sig > 0 && valid_signal((unsigned long)sig))
        __group_send_sig_info(sig, SEND_SIG_PRIV, tsk->parent);
    __wake_up_parent(tsk, tsk->parent);
    spin_unlock(&psig->siglock);
    return autoreap;
}

// FIXME(#15): pending group signals move to a thread that can take them.
void exit_signals(struct task_struct *tsk)
{
    spin_guard g(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
}

int zap_other_threads(struct task_struct *p)
{
    struct task_struct *t = p;
    int count = 0;
    p->signal->group_stop_count = 0;
    while_each_thread(p, t) {
        count++;
        if (t->exit_state)
            continue;
        mark_pending(SIGKILL, t, &t->pending);
    }
    return count;
}

void flush_task_sigqueue(struct task_struct *tsk)
{
    init_sigpending(&tsk->pending);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    for (struct k_sigaction &ka : t->sighand->action) {
        if (force_default || ka.sa.sa_handler.addr() != SIG_IGN)
            ka.sa.sa_handler = user_ptr<void>(SIG_DFL);
        ka.sa.sa_flags = 0;
        sigemptyset(&ka.sa.sa_mask);
    }
}

// Kernel threads that never take signals: every disposition is ignore, so
// their children reap themselves.
void ignore_signals(struct task_struct *t)
{
    for (struct k_sigaction &ka : t->sighand->action)
        ka.sa.sa_handler = user_ptr<void>(SIG_IGN);
    spin_guard g(&t->sighand->siglock);
    init_sigpending(&t->pending);
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

} // extern "C"
