// Task work: a lock-free list of callbacks per task, pushed by anyone and
// run by the task itself on its way to user space or at exit.
#include <tovra/task_work.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/compiler.h>

extern "C" {

// Once a task's list holds this, nothing more can be queued.
struct callback_head work_exited;

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
    struct callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
    do {
        if (unlikely(head == &work_exited))
            return -ESRCH;
        work->next = head;
    } while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (notify && !test_and_set_ti_thread_flag(task_thread_info(task), TIF_NOTIFY_RESUME))
        kick_process(task);
    return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
    struct callback_head **pprev = &task->task_works;
    struct callback_head *work;
    unsigned long flags;
    // The runner waits for pi_lock after taking the list, so an entry seen
    // here is not being run.
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
        if (work->func != func) {
            pprev = &work->next;
            continue;
        }
        struct callback_head *expected = work;
        if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

void task_work_run(void)
{
    struct task_struct *task = current;
    for (;;) {
        struct callback_head *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
        struct callback_head *head;
        do {
            head = !work && (task->flags & PF_EXITING) ? &work_exited : nullptr;
        } while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false,
                                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
        if (!work)
            break;
        // A task_work_cancel may still walk what we took.
        while (raw_spin_is_locked(&task->pi_lock))
            cpu_relax();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

        struct callback_head *prev = nullptr;
        do {
            struct callback_head *next = work->next;
            work->next = prev;
            prev = work;
            work = next;
        } while (work);
        work = prev;
        do {
            struct callback_head *next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}

} // extern "C"
