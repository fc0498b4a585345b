// Task exit. FIXME(#14): the exit of user tasks (signals, address space,
// files, file-system context, namespaces, parent notification and wait);
// a kernel thread only needs its waiter told and its record reaped.
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/kernel.h>
#include <tovra/completion.h>
#include <tovra/spinlock.h>
#include <tovra/preempt.h>
#include <tovra/export.h>
#include <x86/process.h>

extern "C" {

// Wakes whoever waits for this task to release its memory: a vfork parent,
// or kthread_stop through the kthread's `exited`.
void complete_vfork_done(struct task_struct *tsk)
{
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (likely(vfork)) {
        tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

__noreturn void do_exit(long code)
{
    struct task_struct *tsk = current;

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");
    if (unlikely(tsk->pid == 1))
        panic("Attempted to kill init! exitcode=0x%08lx\n", (unsigned long)code);

    tsk->flags |= PF_EXITING;
    tsk->exit_code = (int)code;
    // A task switched out in a read-side section it never left.
    exit_rcu();
    exit_thread();
    // Kernel threads have no address space; mm_release would do this.
    complete_vfork_done(tsk);

    // A kernel thread's parent ignores SIGCHLD: it is reaped at once.
    tsk->exit_state = EXIT_DEAD;
    release_task(tsk);
    tsk->flags |= PF_EXITPIDONE;

    // The scheduler drops the task's own reference after the switch away.
    preempt_disable();
    // Under pi_lock: a wake-up that saw the task still sleeping in its last
    // wait must not turn the dead task back into a running one.
    raw_spin_lock_irq(&tsk->pi_lock);
    tsk->state = TASK_DEAD;
    raw_spin_unlock_irq(&tsk->pi_lock);
    schedule();
    BUG();
    for (;;)
        cpu_relax();
}
EXPORT_SYMBOL_GPL(do_exit);

} // extern "C"
