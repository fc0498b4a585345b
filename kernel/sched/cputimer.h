#pragma once
// The thread group's running CPU timer, fed by the tick (user and system
// time) and by the classes' runtime charges. It sums only while a
// process-wide CPU-time timer needs it.
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/spinlock.h>

extern "C" {

// An exiting thread that has dropped its handlers has already handed its
// times to the group: it is no longer counted.
static inline struct thread_group_cputimer *cputimer_running(struct task_struct *tsk)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    if (!READ_ONCE(cputimer->running) || !READ_ONCE(tsk->sighand))
        return nullptr;
    return cputimer;
}

static inline void account_group_user_time(struct task_struct *tsk, cputime_t cputime)
{
    if (struct thread_group_cputimer *t = cputimer_running(tsk)) {
        raw_spin_guard_irqsave g(&t->lock);
        t->cputime.utime += cputime;
    }
}

static inline void account_group_system_time(struct task_struct *tsk, cputime_t cputime)
{
    if (struct thread_group_cputimer *t = cputimer_running(tsk)) {
        raw_spin_guard_irqsave g(&t->lock);
        t->cputime.stime += cputime;
    }
}

// From the classes' charges, under the run-queue lock. The timer runs only
// while a process-wide CPU-time timer is armed: the rest of the time this is
// one test on the charge path, with the locked sum out of line.
void __account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns);

static inline void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
    if (unlikely(READ_ONCE(tsk->signal->cputimer.running)))
        __account_group_exec_runtime(tsk, ns);
}

} // extern "C"
