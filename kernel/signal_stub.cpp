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
