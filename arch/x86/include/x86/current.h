#pragma once
// The running task, one per-CPU word read through fs.
#include <x86/percpu.h>

struct task_struct;

extern "C" {
DECLARE_PER_CPU(struct task_struct *, current_task);
}

#ifdef TOVRA_HOST
extern "C" struct task_struct *host_current_task;
static inline struct task_struct *get_current(void) { return host_current_task; }
#else
static __always_inline struct task_struct *get_current(void) { return this_cpu_read(current_task); }
#endif
#define current get_current()
