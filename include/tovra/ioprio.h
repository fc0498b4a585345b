#pragma once
// I/O priorities inside the kernel: the user ABI values plus the helpers
// the block layer and the schedulers share.
#include <tovra/types.h>
#include <uapi/tovra/ioprio.h>

#define ioprio_valid(mask)  (IOPRIO_PRIO_CLASS((mask)) != IOPRIO_CLASS_NONE)

// A task without an I/O context reports class NONE, level 4.
#define IOPRIO_NORM         4

struct task_struct;

extern "C" {
// The stronger of two priorities (class NONE counts as best effort).
int ioprio_best(unsigned short aprio, unsigned short bprio);
// Permission check and security hook, then stores ioprio in the task's
// context (created with atomic allocation). 0 or -EPERM/the hook's error.
int set_task_ioprio(struct task_struct *task, int ioprio);
}

// The level a best-effort queue takes from a task's nice value.
static inline int task_nice_ioprio(int nice)
{
    return (nice + 20) / 5;
}
