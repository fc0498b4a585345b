#pragma once
// Cpusets: the CPUs and memory nodes a task's control group confines it to,
// and the services other subsystems call (kernel/cpuset.cpp).
#include <tovra/types.h>
#include <tovra/cpumask.h>
#include <tovra/nodemask.h>
#include <tovra/gfp.h>
#include <tovra/sched.h>
#include <x86/irqflags.h>

struct seq_file;
struct zone;

extern "C" {
// Online cpusets, the top one included; 1 until a second one exists, which
// is when the allocator starts asking about nodes.
extern int number_of_cpusets;
// Whether direct reclaim feeds the cpusets' memory-pressure meters.
extern int cpuset_memory_pressure_enabled;

int cpuset_init(void);
void cpuset_init_smp(void);
// From the scheduler's CPU hot-plug notifiers: one default domain now, the
// cpusets follow from a work item. May sleep.
void cpuset_update_active_cpus(bool cpu_online);

// The task's cpuset's CPUs that are online (those of the nearest ancestor
// with some). May sleep.
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
// When no allowed CPU of p is online: widens p's affinity to its cpuset's
// CPUs. pi_lock and p's queue lock held; does not sleep.
void cpuset_cpus_allowed_fallback(struct task_struct *p);
nodemask_t cpuset_mems_allowed(struct task_struct *p);
void cpuset_init_current_mems_allowed(void);
int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask);
int cpuset_mems_allowed_intersects(const struct task_struct *tsk1,
                                   const struct task_struct *tsk2);

// Non-zero when current may allocate on node. The soft wall may sleep for
// an allocation without __GFP_HARDWALL; the hard wall never sleeps.
int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask);
int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask);

int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void __cpuset_memory_pressure_bump(void);
void cpuset_print_task_mems_allowed(struct task_struct *p);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
int current_cpuset_is_being_rebound(void);
void rebuild_sched_domains(void);

// /proc/<pid>/cpuset: the path of the cpuset of the task of the struct pid
// in m->private_.
int proc_cpuset_show(struct seq_file *m, void *v);
}

static inline int cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
    return number_of_cpusets <= 1 || __cpuset_node_allowed_softwall(node, gfp_mask);
}
static inline int cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
    return number_of_cpusets <= 1 || __cpuset_node_allowed_hardwall(node, gfp_mask);
}
// One memory node: every zone is on node 0.
static inline int cpuset_zone_allowed_softwall(struct zone *, gfp_t gfp_mask)
{
    return cpuset_node_allowed_softwall(0, gfp_mask);
}
static inline int cpuset_zone_allowed_hardwall(struct zone *, gfp_t gfp_mask)
{
    return cpuset_node_allowed_hardwall(0, gfp_mask);
}

static inline void cpuset_memory_pressure_bump(void)
{
    if (cpuset_memory_pressure_enabled)
        __cpuset_memory_pressure_bump();
}

static inline int cpuset_do_page_mem_spread(void) { return current->flags & PF_SPREAD_PAGE; }
static inline int cpuset_do_slab_mem_spread(void) { return current->flags & PF_SPREAD_SLAB; }

#define cpuset_current_mems_allowed (current->mems_allowed)

// A reader of current's node mask brackets its use with these and retries
// when the mask changed meanwhile (an allocation that failed because of it).
static inline unsigned int read_mems_allowed_begin(void)
{
    return read_seqcount_begin(&current->mems_allowed_seq);
}
static inline bool read_mems_allowed_retry(unsigned int seq)
{
    return read_seqcount_retry(&current->mems_allowed_seq, seq);
}

// Sets current's node mask; interrupts stay off inside the write section so
// that an allocation from an interrupt never waits for it on this CPU.
static inline void set_mems_allowed(nodemask_t nodemask)
{
    unsigned long flags;
    task_lock(current);
    local_irq_save(flags);
    write_seqcount_begin(&current->mems_allowed_seq);
    current->mems_allowed = nodemask;
    write_seqcount_end(&current->mems_allowed_seq);
    local_irq_restore(flags);
    task_unlock(current);
}
