#pragma once
// The worker record, shared by the work-queue core, the asynchronous calls
// and the scheduler hooks.
#include <tovra/workqueue.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/pause_point.h>

struct worker_pool;
struct pool_workqueue;

// A kworker or a rescuer. Fields other than flags/sleeping are guarded by
// the pool lock; flags change only in the worker's own task.
struct worker {
    union {
        struct list_head entry;     // on the pool's idle_list while idle
        struct hlist_node hentry;   // in the pool's busy_hash while running an item
    };
    struct work_struct *current_work;
    work_func_t current_func;
    struct pool_workqueue *current_pwq;
    bool desc_valid;                // desc was set by the running item
    struct list_head scheduled;     // items this worker runs next (chains, collisions)
    struct task_struct *task;
    struct worker_pool *pool;
    unsigned long last_active;      // jiffies when it last became idle
    unsigned int flags;             // WORKER_*
    int id;                         // in the pool's worker_idr
    int sleeping;                   // counted out of nr_running by wq_worker_sleeping
    char desc[WORKER_DESC_LEN];
    struct workqueue_struct *rescue_wq;   // set for a rescuer
};

// The worker the current task is, or null.
static inline struct worker *current_wq_worker(void)
{
    if (current->flags & PF_WQ_WORKER)
        return (struct worker *)kthread_data(current);
    return nullptr;
}

namespace workqueue_detail {
// Tests only: the last put of an unbound pwq, its pool's lock held.
extern pause_point_of<struct pool_workqueue *> last_put_pause;
// Tests only: a sysfs attribute write, the queue's attributes copied and
// not yet changed.
extern pause_point_of<struct workqueue_struct *> sysfs_attrs_copied_pause;
// Tests only: a cancel that waited for the item, before it ends.
extern pause_point_of<struct work_struct *> cancel_flushed_pause;
}
