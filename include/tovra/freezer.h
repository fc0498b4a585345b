#pragma once
// The task freezer: tasks park themselves in the refrigerator at a safe
// point while a freezing condition (system sleep, a frozen control group)
// is in effect.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/sched.h>

extern "C" {
// Freezing conditions in effect; 0 makes every test false at once.
extern atomic_t system_freezing_cnt;
extern bool pm_freezing;         // user tasks freeze
extern bool pm_nosig_freezing;   // freezable kernel threads freeze too

bool freezing_slow_path(struct task_struct *p);
// Whether p's freezer control group is freezing (kernel/cgroup_freezer.cpp).
bool cgroup_freezing(struct task_struct *p);
// Parks the current task while it should freeze; whether it was frozen.
bool __refrigerator(bool check_kthr_stop);
// Makes the current kernel thread freezable; whether it froze at once.
bool set_freezable(void);
// Asks p to freeze; false if it need not or cannot be asked.
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);

// The system-wide procedure (kernel/power/process.cpp): 0 or -EBUSY.
int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);
extern unsigned int freeze_timeout_msecs;
}

static inline bool frozen(struct task_struct *p)
{
    return p->flags & PF_FROZEN;
}

static inline bool freezing(struct task_struct *p)
{
    if (likely(!atomic_read(&system_freezing_cnt)))
        return false;
    return freezing_slow_path(p);
}

static inline bool try_to_freeze(void)
{
    if (likely(!freezing(current)))
        return false;
    return __refrigerator(false);
}

// Around a sleep the freezer need not wait for: the task is counted as
// frozen while it sleeps and checks for a freeze when it wakes.
static inline void freezer_do_not_count(void)
{
    current->flags |= PF_FREEZER_SKIP;
}
static inline void freezer_count(void)
{
    current->flags &= ~PF_FREEZER_SKIP;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    try_to_freeze();
}
static inline bool freezer_should_skip(struct task_struct *p)
{
    return p->flags & PF_FREEZER_SKIP;
}
