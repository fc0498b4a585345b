// I/O contexts: creation, references, task exit, and the per-queue links
// (io_cq) that the schedulers hang their per-task state on.
//
// Lock order is queue lock, then context lock. The paths that start from
// a context (its release, its last task leaving) hold the context lock and
// may only try a queue lock, backing off when it is taken.
#include <tovra/iocontext.h>
#include <tovra/ioprio.h>
#include <tovra/blkdev.h>
#include <tovra/elevator.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/hrtimer.h>
#include <tovra/workqueue.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "blk.h"

namespace {

struct kmem_cache *iocontext_cachep;

void icq_free_icq_rcu(struct rcu_head *head)
{
    struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
    kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// The scheduler's exit hook, at most once per link. Context lock held.
void ioc_exit_icq(struct io_cq *icq)
{
    if (icq->flags & ICQ_EXITED)
        return;
    struct elevator_type *et = icq->q->elevator->type;
    if (et->ops.elevator_exit_icq_fn)
        et->ops.elevator_exit_icq_fn(icq);
    icq->flags |= ICQ_EXITED;
}

// Both the queue lock and the context lock held. Lockless readers of the
// hint or the tree may still see the link: it is freed after a grace period.
void ioc_destroy_icq(struct io_cq *icq)
{
    struct io_context *ioc = icq->ioc;
    struct request_queue *q = icq->q;
    struct elevator_type *et = q->elevator->type;

    radix_tree_delete(&ioc->icq_tree, (unsigned long)q->id);
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    if (rcu_access_pointer(ioc->icq_hint) == icq)
        rcu_assign_pointer(ioc->icq_hint, nullptr);
    ioc_exit_icq(icq);

    icq->__rcu_icq_cache = et->icq_cache;
    call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

} // namespace

extern "C" {

void get_io_context(struct io_context *ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    atomic_long_inc(&ioc->refcount);
}
EXPORT_SYMBOL(get_io_context);

// Links remain: each needs its queue lock, which comes before ours, so
// only try it and back off.
void ioc_release_fn(struct work_struct *work)
{
    struct io_context *ioc = container_of(work, struct io_context, release_work);

    spin_lock_irq(&ioc->lock);
    while (!hlist_empty(&ioc->icq_list)) {
        struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
        if (spinlock_t *lock = blk_trylock_queue_lock(icq->q)) {
            ioc_destroy_icq(icq);
            spin_unlock(lock);
        } else {
            spin_unlock_irq(&ioc->lock);
            cpu_chill();
            spin_lock_irq(&ioc->lock);
        }
    }
    spin_unlock_irq(&ioc->lock);
    kmem_cache_free(iocontext_cachep, ioc);
}

// May be called with a queue lock held: a context with links is freed by
// its work item, not here.
void put_io_context(struct io_context *ioc)
{
    if (!ioc)
        return;
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    if (!atomic_dec_and_test(&ioc->refcount))
        return;

    bool free_ioc = false;
    unsigned long flags;
    spin_lock_irqsave(&ioc->lock, flags);
    if (!hlist_empty(&ioc->icq_list))
        queue_work(system_power_efficient_wq, &ioc->release_work);
    else
        free_ioc = true;
    spin_unlock_irqrestore(&ioc->lock, flags);
    if (free_ioc)
        kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

// The last running task left: every link hears it once.
void put_io_context_active(struct io_context *ioc)
{
    if (!atomic_dec_and_test(&ioc->active_ref)) {
        put_io_context(ioc);
        return;
    }

    unsigned long flags;
retry:
    spin_lock_irqsave(&ioc->lock, flags);
    struct io_cq *icq;
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
        if (icq->flags & ICQ_EXITED)
            continue;
        if (spinlock_t *lock = blk_trylock_queue_lock(icq->q)) {
            ioc_exit_icq(icq);
            spin_unlock(lock);
        } else {
            spin_unlock_irqrestore(&ioc->lock, flags);
            cpu_chill();
            goto retry;
        }
    }
    spin_unlock_irqrestore(&ioc->lock, flags);

    put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
    task_lock(task);
    struct io_context *ioc = task->io_context;
    task->io_context = nullptr;
    task_unlock(task);

    atomic_dec(&ioc->nr_tasks);
    put_io_context_active(ioc);
}

int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
    struct io_context *ioc = (struct io_context *)
        kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node);
    if (unlikely(!ioc))
        return -ENOMEM;

    atomic_long_set(&ioc->refcount, 1);
    atomic_set(&ioc->nr_tasks, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);

    // Only an exiting task other than the caller is refused: the caller
    // itself may still do I/O on its way out.
    int ret = 0;
    task_lock(task);
    if (!task->io_context && (task == current || !(task->flags & PF_EXITING)))
        task->io_context = ioc;
    else
        kmem_cache_free(iocontext_cachep, ioc);
    if (!task->io_context)
        ret = -EBUSY;
    task_unlock(task);
    return ret;
}

struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
    do {
        task_lock(task);
        struct io_context *ioc = task->io_context;
        if (likely(ioc)) {
            get_io_context(ioc);
            task_unlock(task);
            return ioc;
        }
        task_unlock(task);
    } while (!create_task_io_context(task, gfp_flags, node));
    return nullptr;
}
EXPORT_SYMBOL(get_task_io_context);

int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
    struct io_context *ioc = current->io_context;
    tsk->io_context = nullptr;
    if (!ioc)
        return 0;

    if (clone_flags & CLONE_IO) {
        WARN_ON_ONCE(atomic_long_read(&ioc->refcount) <= 0);
        WARN_ON_ONCE(atomic_read(&ioc->active_ref) <= 0);
        WARN_ON_ONCE(atomic_read(&ioc->nr_tasks) <= 0);
        atomic_long_inc(&ioc->refcount);
        atomic_inc(&ioc->active_ref);
        atomic_inc(&ioc->nr_tasks);
        tsk->io_context = ioc;
    } else if (ioprio_valid(ioc->ioprio)) {
        struct io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL, -1);
        if (unlikely(!new_ioc))
            return -ENOMEM;
        new_ioc->ioprio = ioc->ioprio;
        put_io_context(new_ioc);
    }
    return 0;
}

// Queue lock held; runs inside an RCU read section of its own.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{
    rcu_read_lock();
    struct io_cq *icq = rcu_dereference(ioc->icq_hint);
    if (icq && icq->q == q)
        goto out;

    icq = (struct io_cq *)radix_tree_lookup(&ioc->icq_tree, (unsigned long)q->id);
    if (icq && icq->q == q)
        rcu_assign_pointer(ioc->icq_hint, icq);
    else
        icq = nullptr;
out:
    rcu_read_unlock();
    return icq;
}
EXPORT_SYMBOL(ioc_lookup_icq);

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
    struct elevator_type *et = q->elevator->type;
    struct io_cq *icq = (struct io_cq *)
        kmem_cache_alloc_node(et->icq_cache, gfp_mask | __GFP_ZERO, q->node);
    if (!icq)
        return nullptr;

    if (radix_tree_maybe_preload(gfp_mask) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }

    icq->ioc = ioc;
    icq->q = q;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);

    spin_lock_irq(q->queue_lock);
    spin_lock(&ioc->lock);
    if (likely(!radix_tree_insert(&ioc->icq_tree, (unsigned long)q->id, icq))) {
        hlist_add_head(&icq->ioc_node, &ioc->icq_list);
        list_add(&icq->q_node, &q->icq_list);
        if (et->ops.elevator_init_icq_fn)
            et->ops.elevator_init_icq_fn(icq);
    } else {
        // Another path linked this context first.
        kmem_cache_free(et->icq_cache, icq);
        icq = ioc_lookup_icq(ioc, q);
        if (!icq)
            printk(KERN_ERR "cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->lock);
    spin_unlock_irq(q->queue_lock);
    radix_tree_preload_end();
    return icq;
}

void ioc_clear_queue(struct request_queue *q)
{
    lockdep_assert_held(q->queue_lock);
    while (!list_empty(&q->icq_list)) {
        struct io_cq *icq = list_entry(q->icq_list.next, struct io_cq, q_node);
        struct io_context *ioc = icq->ioc;
        spin_lock(&ioc->lock);
        ioc_destroy_icq(icq);
        spin_unlock(&ioc->lock);
    }
}

static int __init blk_ioc_init(void)
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0,
                                         SLAB_PANIC, nullptr);
    return 0;
}

} // extern "C"

subsys_initcall(blk_ioc_init);
