// Task inspection: the system call a blocked task is in, and whether the
// current process is the only user of its address space.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm_types.h>
#include <tovra/rcupdate.h>
#include <tovra/export.h>
#include <x86/process.h>
#include <x86/ptrace.h>

extern "C" {

// The saved user frame at the top of the task's kernel stack.
static int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                           unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
    const struct pt_regs *regs = task_pt_regs(target);
    *sp = regs->sp;
    *pc = regs->ip;
    *callno = (long)regs->orig_ax;
    if (*callno != -1) {
        const unsigned long all[6] = { regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp };
        for (unsigned int i = 0; i < maxargs; i++)
            args[i] = all[i];
    }
    return 0;
}

int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
    if (maxargs > 6)
        return -EINVAL;
    if (target == current)
        return collect_syscall(target, callno, args, maxargs, sp, pc);
    long state = target->state;
    if (unlikely(!state))
        return -EAGAIN;
    // Off its CPU, then read, then make sure it did not run in between.
    unsigned long ncsw = wait_task_inactive(target, state);
    if (unlikely(!ncsw) || unlikely(collect_syscall(target, callno, args, maxargs, sp, pc)) ||
        unlikely(wait_task_inactive(target, state) != ncsw))
        return -EAGAIN;
    return 0;
}
EXPORT_SYMBOL_GPL(task_current_syscall);

bool current_is_single_threaded(void)
{
    struct task_struct *task = current;
    struct mm_struct *mm = task->mm;
    if (atomic_read(&task->signal->live) != 1)
        return false;
    // A task without an address space shares none.
    if (!mm || atomic_read(&mm->mm_users) == 1)
        return true;

    bool ret = false;
    rcu_read_lock();
    struct task_struct *p, *t;
    for_each_process(p) {
        if (unlikely(p->flags & PF_KTHREAD) || unlikely(p == task->group_leader))
            continue;
        // Threads share one space: the first thread with one answers for all.
        t = p;
        do {
            if (unlikely(t->mm == mm))
                goto found;
            if (likely(t->mm))
                break;
            smp_rmb();
        } while_each_thread(p, t);
    }
    ret = true;
found:
    rcu_read_unlock();
    return ret;
}

}
