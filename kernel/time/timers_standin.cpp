// STANDIN(15): what the timers need of the signal code and of the CPU-time
// accounting before those arrive. Queued signals are only marked pending.
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(15): sigcore's.
__attribute__((weak)) struct sigqueue *sigqueue_alloc(void)
{
    auto *q = (struct sigqueue *)kzalloc(sizeof(struct sigqueue), GFP_KERNEL);
    if (q) {
        INIT_LIST_HEAD(&q->list);
        q->flags = SIGQUEUE_PREALLOC;
    }
    return q;
}

// STANDIN(15): sigcore's.
__attribute__((weak)) void sigqueue_free(struct sigqueue *q)
{
    kfree(q);
}

// STANDIN(15): sigcore's. 1 when the receiver ignores the signal.
__attribute__((weak)) int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
    int sig = q->info.si_signo;
    if (t->sighand->action[sig - 1].sa.sa_handler.addr() == SIG_IGN)
        return 1;
    return group ? group_send_sig_info(sig, &q->info, t) : send_sig_info(sig, &q->info, t);
}

// STANDIN(15): sigcore's.
__attribute__((weak)) int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
    rcu_read_lock();
    struct task_struct *p = pid_task(pid, PIDTYPE_PID);
    int ret = p ? group_send_sig_info(sig, info, p) : -ESRCH;
    rcu_read_unlock();
    return ret;
}

// STANDIN(15): sigcore's. The task's handler record locked, or NULL once reaped.
__attribute__((weak)) struct sighand_struct *__lock_task_sighand(struct task_struct *tsk,
                                                                  unsigned long *flags)
{
    (void)flags;
    for (;;) {
        rcu_read_lock();
        struct sighand_struct *sighand = rcu_dereference(tsk->sighand);
        if (!sighand) {
            rcu_read_unlock();
            return nullptr;
        }
        spin_lock(&sighand->siglock);
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            return sighand;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
    }
}

// STANDIN(15): sigcore's.
__attribute__((weak)) void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    (void)flags;
    spin_unlock(&tsk->sighand->siglock);
}

} // extern "C"
