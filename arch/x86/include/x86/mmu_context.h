#pragma once
// Switching the processor between address spaces, and the lazy-TLB state
// of a CPU that runs a kernel thread on a borrowed space.
#include <x86/tlbflush.h>
#include <tovra/compiler.h>

struct mm_struct;
struct task_struct;

extern "C" {
// A new space gets a copy of the creating task's local descriptor table; 0
// or a negative error. destroy_context frees the table.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);

// Interrupts off or preemption disabled: this CPU moves from prev to next
// (CR3, the CPU masks, the local descriptor table); tsk is the incoming task.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
// This CPU switches to a kernel thread that borrows mm: it stops taking
// mm's flushes until the first one arrives (then it leaves mm). Inline: it
// is one per-CPU field on every switch to a kernel thread.
inline void enter_lazy_tlb(struct mm_struct *, struct task_struct *)
{
    if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK)
        this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
}
}

// A space copied at fork: a guest's hypervisor learns of its new tables.
static inline void arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
    pv_mmu_ops.dup_mmap(oldmm, mm);
}

// A task that exec'd gets its new space at once.
static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
    switch_mm(prev, next, nullptr);
}

// The old space's segments must not stay loaded across exec.
#define deactivate_mm(tsk, mm) do {             \
    (void)(tsk);                                \
    (void)(mm);                                 \
    asm volatile("movl %0, %%gs" : : "r"(0));   \
} while (0)
