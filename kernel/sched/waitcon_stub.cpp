// FIXME(#9): the scheduler core replaces these weak stand-ins; until it
// merges only one task runs, so nothing can sleep or be woken.
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/bug.h>

extern "C" {
__weak void schedule(void) { BUG(); }
__weak void io_schedule(void) { schedule(); }
__weak int _cond_resched(void) { return 0; }
__weak int wake_up_process(struct task_struct *p) { return 0; }
__weak int wake_up_state(struct task_struct *p, unsigned int state) { return 0; }
__weak int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    return 0;
}
}
