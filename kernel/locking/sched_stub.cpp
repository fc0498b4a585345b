// FIXME(#9): the scheduler core, the classes and the task code replace
// these weak stand-ins; until they merge nothing can block on a lock, as
// one task runs.
#include <tovra/sched.h>
#include <tovra/bug.h>

extern "C" {
__weak void schedule(void) { BUG(); }
__weak int wake_up_process(struct task_struct *p) { return 0; }
__weak int wake_up_lock_sleeper(struct task_struct *p) { return 0; }
__weak void rt_mutex_setprio(struct task_struct *p, int prio) { p->prio = prio; }
__weak void put_task_struct(struct task_struct *t) { atomic_dec(&t->usage); }
}
