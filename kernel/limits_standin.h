#pragma once
// STANDIN(15): declarations of the CPU-time sums, the CPU-limit timer and
// the signal-handler lock that other work provides; removed at merge.
#include <tovra/sched.h>

struct sighand_struct;

extern "C" {
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    return __lock_task_sighand(tsk, flags);
}
