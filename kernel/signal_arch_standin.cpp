// STANDIN(15): weak, minimal forms of the generic signal services the signal
// frames call, so that delivery works before the generic signal code lands.
// That code's strong definitions replace every one of these.
#include <tovra/signal_standin.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <x86/thread_info.h>

namespace {

// SIGCHLD, SIGCONT, SIGURG and SIGWINCH: ignored when their handler is SIG_DFL.
constexpr unsigned long standin_default_ignore = 0x8430000UL;

// siglock held: the lowest pending, unblocked signal, taken off its set.
int standin_dequeue(struct task_struct *t)
{
    // The thread's own set is searched before the group's shared one, so a private signal wins
    // whatever its number. Within one set the lowest number wins.
    struct sigpending *queues[] = { &t->pending, &t->signal->shared_pending };
    for (struct sigpending *p : queues) {
        for (int i = 0; i < _NSIG_WORDS; i++) {
            unsigned long ready = p->signal.sig[i] & ~t->blocked.sig[i];
            if (ready) {
                // Bits count from 0 but signals from 1, hence the + 1: a lone bit 8 in word 0
                // gives 0 + 8 + 1 = 9. The test for zero must come first, because __builtin_ctzl
                // has no defined result for 0.
                int sig = i * _NSIG_BPW + __builtin_ctzl(ready) + 1;
                sigdelset(&p->signal, sig);
                return sig;
            }
        }
    }
    return 0;
}

} // namespace

extern "C" {

// STANDIN(15)
__attribute__((weak)) int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka,
                                                struct pt_regs *regs, void *cookie)
{
    (void)regs;
    (void)cookie;
    struct task_struct *t = current;
    for (;;) {
        int sig;
        {
            // One hold of the lock covers the dequeue, the recalculated pending flag and the copy
            // of the action, so the three agree. The block ends before do_group_exit, which must
            // not be entered with siglock held.
            spin_guard g(&t->sighand->siglock);
            sig = standin_dequeue(t);
            recalc_sigpending();
            if (!sig)
                return 0;
            *return_ka = t->sighand->action[sig - 1];
        }
        __builtin_memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        unsigned long handler = return_ka->sa.sa_handler.addr();
        if (handler == SIG_IGN)
            continue;
        if (handler != SIG_DFL)
            return sig;
        // Signal n sits at bit n - 1: SIGCHLD is 17, bit 16 is set, and the loop looks for the
        // next signal. The bound keeps signals from 32 up out of the lookup.
        if (sig < 32 && (standin_default_ignore >> (sig - 1)) & 1)
            continue;
        do_group_exit(sig);
    }
}

// STANDIN(15)
__attribute__((weak)) void set_current_blocked(sigset_t *newset)
{
    // Edits the caller's set in place, so newset comes back without the two signals that can't be
    // blocked.
    sigdelset(newset, SIGKILL);
    sigdelset(newset, SIGSTOP);
    __set_current_blocked(newset);
}

// STANDIN(15)
__attribute__((weak)) void __set_current_blocked(const sigset_t *newset)
{
    struct task_struct *t = current;
    spin_guard g(&t->sighand->siglock);
    t->blocked = *newset;
    recalc_sigpending();
}

// STANDIN(15)
__attribute__((weak)) void signal_delivered(int sig, siginfo_t *info, struct k_sigaction *ka,
                                            struct pt_regs *regs, int stepping)
{
    (void)info;
    (void)regs;
    (void)stepping;
    current_thread_info()->status &= ~TS_RESTORE_SIGMASK;
    sigset_t blocked = current->blocked;
    for (int i = 0; i < _NSIG_WORDS; i++)
        blocked.sig[i] |= ka->sa.sa_mask.sig[i];
    // Without the flag a signal blocks itself while its handler runs, in addition to what sa_mask
    // names.
    if (!(ka->sa.sa_flags & 0x40000000))   // SA_NODEFER
        sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
}

// STANDIN(15)
__attribute__((weak)) void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed)
        force_sigsegv(ksig->sig, current);
    else
        signal_delivered(ksig->sig, &ksig->info, &ksig->ka, nullptr, stepping);
}

// STANDIN(15)
__attribute__((weak)) int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from)
{
    // copy_to_user returns the number of bytes it could not copy, so any nonzero result is a
    // failure.
    return copy_to_user(to, from, sizeof(*from)) ? -EFAULT : 0;
}

// STANDIN(15)
__attribute__((weak)) int force_sigsegv(int sig, struct task_struct *p)
{
    // When the signal that failed is SIGSEGV itself, its handler goes back to the default first.
    // Otherwise the forced SIGSEGV would try the same handler again.
    if (sig == SIGSEGV) {
        spin_guard g(&p->sighand->siglock);
        p->sighand->action[SIGSEGV - 1].sa.sa_handler = user_ptr<void>(SIG_DFL);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

// STANDIN(15)
__attribute__((weak)) int on_sig_stack(unsigned long sp)
{
    struct task_struct *t = current;
    // The first test keeps the unsigned subtraction from wrapping. With base 0x1000 and size
    // 0x2000, sp 0x3000 (a still empty stack) counts as on it and 0x1000 does not.
    return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

// STANDIN(15)
__attribute__((weak)) int sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// STANDIN(15)
__attribute__((weak)) int restore_altstack(user_ptr<const stack_t> uss)
{
    (void)uss;
    return 0;
}

// STANDIN(15)
__attribute__((weak)) int __save_altstack(user_ptr<stack_t> uss, unsigned long sp)
{
    struct task_struct *t = current;
    stack_t st = { user_ptr<void>(t->sas_ss_sp), sas_ss_flags(sp), t->sas_ss_size };
    return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

// STANDIN(15)
__attribute__((weak)) long do_no_restart_syscall(struct restart_block *param)
{
    (void)param;
    return -EINTR;
}

// STANDIN(15): no tracer can attach yet.
__attribute__((weak)) void ptrace_notify(int exit_code)
{
    (void)exit_code;
}

} // extern "C"
