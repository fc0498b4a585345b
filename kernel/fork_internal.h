#pragma once
// Between task creation, exit and the address-space life cycle.
#include <tovra/sched.h>
#include <tovra/percpu.h>


extern "C" {
// Processes created minus those released, per CPU.
DECLARE_PER_CPU(unsigned long, process_counts);
extern struct kmem_cache *mm_cachep;
extern struct kmem_cache *vm_area_cachep;

// The child's address space: shared with CLONE_VM, else duplicated; none
// for a kernel thread. 0 or -ENOMEM.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
// do_exit's release of the address space (mm_release included).
void exit_mm(struct task_struct *tsk);
// A dying group keeps the address space's high-water resident size.
void exit_mm_group_maxrss(struct task_struct *tsk);
// Caches of the address-space records, from proc_caches_init.
void mm_caches_init(void);
// Test-only: true lets the task a fault inside its exit parked go on with
// the exit (a case's own thread); null in service.
extern bool (*exit_recursion_release_hook)(struct task_struct *tsk);
}
