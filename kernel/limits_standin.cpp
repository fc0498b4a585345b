// STANDIN(15): weak stand-ins so that the limit and usage calls link before
// the CPU-time accounting, the CPU-time timers and the signal code arrive.
#include "limits_standin.h"
#include <tovra/sched/signal.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>

extern "C" {

// STANDIN(15): schedcalls' task_cputime_adjusted.
__attribute__((weak)) void task_cputime_adjusted(struct task_struct *p, unsigned long *ut,
                                                 unsigned long *st)
{
    *ut = p->utime;
    *st = p->stime;
}

// STANDIN(15): schedcalls' thread_group_cputime_adjusted.
__attribute__((weak)) void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut,
                                                         unsigned long *st)
{
    struct signal_struct *sig = p->signal;
    unsigned long u = sig->utime, s = sig->stime;
    rcu_read_lock();
    struct task_struct *t = p;
    do {
        u += t->utime;
        s += t->stime;
    } while_each_thread(p, t);
    rcu_read_unlock();
    *ut = u;
    *st = s;
}

// STANDIN(15): timers' update_rlimit_cpu.
__attribute__((weak)) void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
    (void)task;
    (void)rlim_new;
}

// STANDIN(15): sigcore's __lock_task_sighand.
__attribute__((weak)) struct sighand_struct *__lock_task_sighand(struct task_struct *tsk,
                                                                 unsigned long *flags)
{
    for (;;) {
        rcu_read_lock();
        struct sighand_struct *sighand = READ_ONCE(tsk->sighand);
        if (!sighand) {
            rcu_read_unlock();
            return nullptr;
        }
        spin_lock_irqsave(&sighand->siglock, *flags);
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            return sighand;
        }
        spin_unlock_irqrestore(&sighand->siglock, *flags);
        rcu_read_unlock();
    }
}

// STANDIN(15): sigcore's unlock_task_sighand.
__attribute__((weak)) void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

} // extern "C"
