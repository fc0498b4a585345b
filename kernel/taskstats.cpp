// Task statistics: records of one task or one thread group, the group's
// record of its dead threads' delays, and the records sent to listeners
// when a task exits.
#include <tovra/taskstats_kern.h>
#include <tovra/delayacct.h>
#include <tovra/tsacct_kern.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/user_namespace.h>
#include <tovra/pid_namespace.h>
#include <tovra/percpu.h>
#include <tovra/rwsem.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <uapi/tovra/taskstats.h>

extern "C" {

struct kmem_cache *taskstats_cache;

// Whether the generic-netlink family is up: no record is sent before.
static bool family_registered;

// Netlink ports that receive the records of tasks exiting on one CPU.
struct listener {
    struct list_head list;
    u32 pid;                    // the listener socket's port
    char valid;                 // 0 once a send to it was refused
};

struct listener_list {
    struct rw_semaphore sem;    // read: senders; write: registration, clean-up
    struct list_head list;
};
static DEFINE_PER_CPU(struct listener_list, listener_array);

// The group's record of dead threads, made when a thread of a group with
// other threads exits first. May be NULL (allocation is best effort).
static struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct taskstats *stats = READ_ONCE(sig->stats);
    if (stats || thread_group_empty(tsk))
        return stats;
    auto *stats_new = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);
    spin_lock_irq(&tsk->sighand->siglock);
    if (!sig->stats) {
        sig->stats = stats_new;
        stats_new = nullptr;
    }
    stats = sig->stats;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (stats_new)
        kmem_cache_free(taskstats_cache, stats_new);
    return stats;
}

// The exiting task's delays go to its group's record.
static void fill_tgid_exit(struct task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    if (tsk->signal->stats)
        delayacct_add_tsk(tsk->signal->stats, tsk);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
    (void)group_dead;
    if (!family_registered)
        return;
    if (taskstats_tgid_alloc(tsk))
        fill_tgid_exit(tsk);
}

void __init taskstats_init_early(void)
{
    taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC,
                                        nullptr);
    unsigned int i;
    for_each_possible_cpu(i) {
        INIT_LIST_HEAD(&per_cpu(listener_array, i).list);
        init_rwsem(&per_cpu(listener_array, i).sem);
    }
}

} // extern "C"
