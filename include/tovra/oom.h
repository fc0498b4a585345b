#pragma once
// The out-of-memory killer (mm/oom_kill.cpp): when reclaim cannot free
// anything, one process is chosen by its badness score and killed, and it
// may use the memory reserves to get out of the way quickly.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/mmzone.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>

struct zonelist;
struct notifier_block;
struct mem_cgroup;
struct task_struct;

enum oom_constraint {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_CPUSET = 1,
    CONSTRAINT_MEMORY_POLICY = 2,
    CONSTRAINT_MEMCG = 3,
};

// The verdict of scanning one thread.
enum oom_scan_t {
    OOM_SCAN_OK = 0,        // score it
    OOM_SCAN_CONTINUE = 1,  // skip it
    OOM_SCAN_ABORT = 2,     // a victim is already dying: kill nothing
    OOM_SCAN_SELECT = 3,    // choose it outright
};

// signal_struct::oom_flags: the process is the origin of the shortage
// (swapoff pulling pages back in).
#define OOM_FLAG_ORIGIN     0x1u

#define OOM_SCORE_ADJ_MIN   (-1000)
#define OOM_SCORE_ADJ_MAX   1000
// The legacy /proc/PID/oom_adj scale.
#define OOM_DISABLE         (-17)
#define OOM_ADJUST_MIN      (-16)
#define OOM_ADJUST_MAX      15

extern "C" {
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
// Set while tasks are frozen for suspend: the allocator fails instead.
extern bool oom_killer_disabled;

int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);

// The global killer; the caller holds the zonelist's mark
// (try_set_zonelist_oom). May sleep.
void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask,
                   bool force_kill);
// 1 after marking the request's zones ZONE_OOM_LOCKED, 0 when another run
// holds one of them.
int try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);
// A user fault ended out of memory.
void pagefault_out_of_memory(void);

// The score of a task, 0 when it may not be chosen.
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg,
                          unsigned long totalpages);
enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long totalpages,
                                        const nodemask_t *nodemask, bool force_kill);
// Reports and kills p or one of its children; consumes the caller's
// reference on p.
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
                      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
                      const char *message);
void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order,
                        const nodemask_t *nodemask);
// The first thread of p's group that still has an address space, returned
// with its task lock held; NULL if none.
struct task_struct *find_lock_task_mm(struct task_struct *p);
}

static inline void set_current_oom_origin(void)
{
    current->signal->oom_flags |= OOM_FLAG_ORIGIN;
}
static inline void clear_current_oom_origin(void)
{
    current->signal->oom_flags &= ~OOM_FLAG_ORIGIN;
}
static inline bool oom_task_origin(const struct task_struct *p)
{
    return p->signal->oom_flags & OOM_FLAG_ORIGIN;
}

namespace oom_detail {
// RAM pages and swap pages: the scale of every score.
unsigned long total_pages();
}
