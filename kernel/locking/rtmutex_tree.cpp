// The waiter trees of the priority-inheriting mutex: a lock's waiters and a
// task's top waiters of the locks it owns, both ordered by priority (and
// deadline), equal keys in arrival order, the first one cached. Portable:
// the host tests run it. Callers hold the lock's wait_lock or the task's
// pi_lock as the tree needs.
#include <tovra/kernel.h>
#include <tovra/export.h>
#include "rtmutex_common.h"

extern "C" {

void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter, bool savestate)
{
    waiter->task = nullptr;
    waiter->savestate = savestate;
    RB_CLEAR_NODE(&waiter->tree_entry);
    RB_CLEAR_NODE(&waiter->pi_tree_entry);
}

int rt_mutex_waiter_less(struct rt_mutex_waiter *left, struct rt_mutex_waiter *right)
{
    if (left->prio < right->prio)
        return 1;
    // Deadline tasks all share one priority; the earlier deadline goes first.
    if (rt_mutex_dl_prio(left->prio))
        return left->task->dl.deadline < right->task->dl.deadline;
    return 0;
}

void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    rb_insert_leftmost(&waiter->tree_entry, &lock->waiters, &lock->waiters_leftmost,
                       [](struct rb_node *a, struct rb_node *b) {
                           return rt_mutex_waiter_less(
                               rb_entry(a, struct rt_mutex_waiter, tree_entry),
                               rb_entry(b, struct rt_mutex_waiter, tree_entry)) != 0;
                       });
}

void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    if (RB_EMPTY_NODE(&waiter->tree_entry))
        return;
    rb_erase_leftmost(&waiter->tree_entry, &lock->waiters, &lock->waiters_leftmost);
    RB_CLEAR_NODE(&waiter->tree_entry);
}

void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    rb_insert_leftmost(&waiter->pi_tree_entry, &task->pi_waiters, &task->pi_waiters_leftmost,
                       [](struct rb_node *a, struct rb_node *b) {
                           return rt_mutex_waiter_less(
                               rb_entry(a, struct rt_mutex_waiter, pi_tree_entry),
                               rb_entry(b, struct rt_mutex_waiter, pi_tree_entry)) != 0;
                       });
}

void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    if (RB_EMPTY_NODE(&waiter->pi_tree_entry))
        return;
    rb_erase_leftmost(&waiter->pi_tree_entry, &task->pi_waiters, &task->pi_waiters_leftmost);
    RB_CLEAR_NODE(&waiter->pi_tree_entry);
}

// Caller holds wait_lock and the lock has waiters.
struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
    auto *w = rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
    BUG_ON(w->lock != lock);
    return w;
}

int rt_mutex_getprio(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return task->normal_prio;
    return min(task_top_pi_waiter(task)->prio, task->normal_prio);
}
EXPORT_SYMBOL(rt_mutex_getprio);

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return nullptr;
    return task_top_pi_waiter(task)->task;
}

int rt_mutex_check_prio(struct task_struct *task, int newprio)
{
    if (!task_has_pi_waiters(task))
        return 0;
    return task_top_pi_waiter(task)->task->prio <= newprio;
}
}
