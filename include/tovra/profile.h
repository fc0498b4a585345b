#pragma once
// The kernel profiler: hits counted per slice of kernel text, served by
// /proc/profile, and the notifier chains profiling tools follow.
#include <tovra/types.h>
#include <tovra/compiler.h>

#define CPU_PROFILING   1
#define SCHED_PROFILING 2
#define SLEEP_PROFILING 3
#define QEB_PROFILING   4

// The events of profile_event_register.
enum profile_type {
    PROFILE_TASK_EXIT,
    PROFILE_MUNMAP,
};

struct notifier_block;
struct task_struct;

extern "C" {
extern int prof_on;

int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
void create_prof_cpu_mask(void);
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);

void profile_task_exit(struct task_struct *task);
// 1 when a listener took over freeing the task.
int profile_handoff_task(struct task_struct *task);
void profile_munmap(unsigned long addr);
int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
int profile_event_register(enum profile_type t, struct notifier_block *n);
int profile_event_unregister(enum profile_type t, struct notifier_block *n);
}

// One hit at ip, for a kind of profiling that is usually off.
static inline void profile_hit(int type, void *ip)
{
    if (unlikely(prof_on == type))
        profile_hits(type, ip, 1);
}
