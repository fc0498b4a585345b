#pragma once
// Task statistics: the per-group record of dead threads' delays, the exit
// hook and start-up.
#include <tovra/types.h>
#include <tovra/slab.h>
#include <tovra/sched/signal.h>

struct genl_ops;

extern "C" {
extern struct kmem_cache *taskstats_cache;
// The generic-netlink family is registered: exits send records.
extern bool family_registered;
extern const struct genl_ops taskstats_ops[];

// Start-up: the record cache and every possible CPU's listener list.
void taskstats_init_early(void);
// From do_exit: folds the task's delays into its group's record and sends
// its statistics to the listeners of this CPU.
void taskstats_exit(struct task_struct *tsk, int group_dead);
}

static inline void taskstats_tgid_free(struct signal_struct *sig)
{
    if (sig->stats)
        kmem_cache_free(taskstats_cache, sig->stats);
}
