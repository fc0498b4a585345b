// Task groups: the tree of groups whose fair entities share CPU time by
// their shares, and moving a task into the group it belongs to.
#include "sched.h"
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/rculist.h>
#include <tovra/bug.h>
#include <tovra/sched/autogroup.h>

extern "C" {

struct task_group root_task_group;
LIST_HEAD(task_groups);
DEFINE_SPINLOCK(task_group_lock);

// Nothing to allocate for the real-time class: it has no per-group queues.
static int alloc_rt_sched_group(struct task_group *, struct task_group *)
{
    return 1;
}

static void free_sched_group(struct task_group *tg)
{
    free_fair_sched_group(tg);
    autogroup_free(tg);
    kfree(tg);
}

struct task_group *sched_create_group(struct task_group *parent)
{
    auto *tg = (struct task_group *)kzalloc(sizeof(struct task_group), GFP_KERNEL);
    if (!tg)
        return (struct task_group *)ERR_PTR(-ENOMEM);
    if (!alloc_fair_sched_group(tg, parent) || !alloc_rt_sched_group(tg, parent)) {
        free_sched_group(tg);
        return (struct task_group *)ERR_PTR(-ENOMEM);
    }
    return tg;
}

void sched_online_group(struct task_group *tg, struct task_group *parent)
{
    spin_guard g(&task_group_lock);
    list_add_rcu(&tg->list, &task_groups);
    WARN_ON(!parent);
    tg->parent = parent;
    INIT_LIST_HEAD(&tg->children);
    list_add_rcu(&tg->siblings, &parent->children);
}

void sched_offline_group(struct task_group *tg)
{
    int i;
    for_each_possible_cpu(i)
        unregister_fair_sched_group(tg, i);
    spin_guard g(&task_group_lock);
    list_del_rcu(&tg->list);
    list_del_rcu(&tg->siblings);
}

static void free_sched_group_rcu(struct callback_head *rhp)
{
    free_sched_group(container_of(rhp, struct task_group, rcu));
}

void sched_destroy_group(struct task_group *tg)
{
    // Readers walking the tree or a queue's group under RCU finish first.
    call_rcu(&tg->rcu, free_sched_group_rcu);
}

// The group of the task's "cpu" control group. The caller holds the
// task's queue lock: a migration moves the task after changing its set.
static struct task_group *cgroup_task_group(struct task_struct *tsk)
{
    rcu_read_lock();
    struct task_group *tg = css_tg(task_css(tsk, cpu_cgroup_subsys_id));
    rcu_read_unlock();
    return tg;
}

void sched_move_task(struct task_struct *tsk)
{
    sched_move_task_to(tsk, nullptr);
}

void sched_move_task_to(struct task_struct *tsk, struct task_group *tg)
{
    task_rq_guard g(tsk);
    struct rq *rq = g.rq();
    bool running = task_current(rq, tsk);
    int queued = tsk->on_rq;
    if (queued)
        dequeue_task(rq, tsk, 0);
    if (unlikely(running))
        tsk->sched_class->put_prev_task(rq, tsk);
    if (!tg)
        tg = autogroup_task_group(tsk, cgroup_task_group(tsk));
    tsk->sched_task_group = tg;
    if (tsk->sched_class->task_move_group)
        tsk->sched_class->task_move_group(tsk, queued);
    else
        set_task_rq(tsk, task_cpu(tsk));
    if (unlikely(running))
        tsk->sched_class->set_curr_task(rq);
    if (queued)
        enqueue_task(rq, tsk, 0);
}

// Under the parent's signal lock, before anyone sees the child: its group
// is the one its own autogroup reference (or its thread group's shared one)
// keeps alive. The group fork copied from the parent earlier may be one a
// new session of another thread gave up meanwhile.
void sched_fork_settle_group(struct task_struct *p)
{
    struct task_group *tg = autogroup_task_group(p, cgroup_task_group(p));
    if (tg == p->sched_task_group)
        return;
    p->sched_task_group = tg;
    set_task_rq(p, task_cpu(p));
}

int tg_nop(struct task_group *, void *)
{
    return 0;
}

// Depth first without recursion: down into the first child, else up until
// a group has a next sibling.
int walk_tg_tree_from(struct task_group *from, tg_visitor down, tg_visitor up, void *data)
{
    struct task_group *tg = from;
    int ret = down(tg, data);
    if (ret)
        return ret;
    for (;;) {
        struct task_group *child = list_first_or_null_rcu(&tg->children, struct task_group, siblings);
        if (child) {
            tg = child;
            ret = down(tg, data);
            if (ret)
                return ret;
            continue;
        }
        for (;;) {
            ret = up(tg, data);
            if (ret || tg == from)
                return ret;
            struct task_group *parent = tg->parent;
            struct list_head *next = READ_ONCE(tg->siblings.next);
            if (next != &parent->children) {
                tg = list_entry_rcu(next, struct task_group, siblings);
                ret = down(tg, data);
                if (ret)
                    return ret;
                break;
            }
            tg = parent;
        }
    }
}

} // extern "C"
