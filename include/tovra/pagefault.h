#pragma once
// The bodies of pagefault_disable and pagefault_enable, inline for the paths
// that bracket every access (atomic kmaps): the task's outermost migrate-
// disable section is the inline common case of the sleeping locks. p is
// current, read once by a caller that needs it too.
#include <tovra/sched.h>

// The count goes first: the task needs no register for it after the
// bracket, whose slow paths are calls. Both are the task's own.
static __always_inline void pagefault_disable_task(struct task_struct *p)
{
    p->pagefault_disabled++;
    spin_lock_migrate_disable_task(p);
    // The count is set before any access that may fault.
    barrier();
}

static __always_inline void pagefault_enable_task(struct task_struct *p)
{
    barrier();
    p->pagefault_disabled--;
    spin_lock_migrate_enable_task(p);
}
