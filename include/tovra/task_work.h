#pragma once
// Task work: callbacks a task runs in its own context on its way back to
// user space, or at exit.
#include <tovra/types.h>
#include <tovra/sched.h>

typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
    twork->func = func;
}

extern "C" {
// 0, or -ESRCH once task has run its exit-time work. With notify the task
// notices on its next way to user space.
int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);
// The first queued work with this function, unlinked, or null.
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);
}

static inline void exit_task_work(struct task_struct *task)
{
    task_work_run();
}
