// Kernel threads working on a user address space (asynchronous I/O,
// helpers of a process) borrow it here.
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <x86/mmu_context.h>

extern "C" {

// Only a kernel thread (no mm of its own) may call this.
void use_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    // A switch between the new active_mm and switch_mm would take the
    // space as already loaded on this CPU.
    preempt_disable();
    struct mm_struct *active_mm = tsk->active_mm;
    if (active_mm != mm) {
        atomic_inc(&mm->mm_count);
        tsk->active_mm = mm;
    }
    tsk->mm = mm;
    switch_mm(active_mm, mm, tsk);
    preempt_enable();
    task_unlock(tsk);
    if (active_mm != mm)
        mmdrop(active_mm);
}

// The space stays active (lazily) until the next switch to another.
void unuse_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    sync_mm_rss(mm);
    tsk->mm = nullptr;
    enter_lazy_tlb(mm, tsk);
    task_unlock(tsk);
}

} // extern "C"
