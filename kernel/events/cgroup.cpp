// Control-group performance events: the "perf_event" controller, each
// group's per-CPU time, matching events to the group running on a CPU and
// connecting an event to a cgroup directory.
#include "internal.h"
#include <tovra/perf_event_cgroup.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>

extern "C" {
DEFINE_PER_CPU(atomic_t, perf_cgroup_events);
}

namespace perf {

namespace {

struct perf_cgroup *css_perf(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct perf_cgroup, css) : nullptr;
}

struct perf_cgroup *parent_perf(struct perf_cgroup *cgrp)
{
    return css_perf(css_parent(&cgrp->css));
}

// The CPU context a control-group event lives in (always a CPU context).
struct perf_cpu_context *event_cpuctx(struct perf_event *event)
{
    return container_of(event->ctx, struct perf_cpu_context, ctx);
}

} // namespace

struct perf_cgroup *cgroup_of_task(struct task_struct *task)
{
    return css_perf(task_css(task, perf_subsys_id));
}

bool cgroup_in(struct perf_cgroup *cgrp, struct perf_cgroup *ancestor)
{
    for (; cgrp; cgrp = parent_perf(cgrp))
        if (cgrp == ancestor)
            return true;
    return false;
}

bool cgroup_match(struct perf_event *event)
{
    if (!event->cgrp)
        return true;
    return cgroup_in(event_cpuctx(event)->cgrp, event->cgrp);
}

// A group's time also runs while a descendant's task runs, so that an event
// on a parent group counts its children's time: the whole chain moves.
void cgroup_update_time(struct perf_cpu_context *cpuctx, u64 now)
{
    for (struct perf_cgroup *c = cpuctx->cgrp; c; c = parent_perf(c)) {
        struct perf_cgroup_info *info = this_cpu_ptr(c->info);
        info->time += now - info->timestamp;
        info->timestamp = now;
    }
}

void cgroup_update_event_time(struct perf_event *event, u64 now)
{
    if (!event->cgrp || event->cpu != smp_processor_id() || !cgroup_match(event))
        return;
    cgroup_update_time(event_cpuctx(event), now);
}

void cgroup_set_timestamp(struct perf_cpu_context *cpuctx, u64 now)
{
    for (struct perf_cgroup *c = cpuctx->cgrp; c; c = parent_perf(c))
        this_cpu_ptr(c->info)->timestamp = now;
}

u64 cgroup_event_time(struct perf_event *event)
{
    return per_cpu_ptr(event->cgrp->info, event->cpu)->time;
}

u64 cgroup_event_timestamp(struct perf_event *event)
{
    return per_cpu_ptr(event->cgrp->info, event->cpu)->timestamp;
}

int cgroup_connect(int fd, struct perf_event *event, struct perf_event *group_leader)
{
    struct fd f = fdget((unsigned)fd);
    if (!f.file)
        return -EBADF;
    int ret = 0;
    struct cgroup_subsys_state *css;
    rcu_read_lock();
    css = css_from_dir(f.file->f_path.dentry, &perf_subsys);
    if (IS_ERR(css))
        ret = (int)PTR_ERR(css);
    else if (!css_tryget(css))
        ret = -ENOENT;
    rcu_read_unlock();
    fdput(f);
    if (ret)
        return ret;
    struct perf_cgroup *cgrp = css_perf(css);
    if (group_leader && group_leader->cgrp != cgrp) {
        css_put(css);
        return -EINVAL;
    }
    event->cgrp = cgrp;
    return 0;
}

void cgroup_put(struct perf_event *event)
{
    if (event->cgrp)
        css_put(&event->cgrp->css);
}

} // namespace perf

using namespace perf;

namespace {

struct cgroup_subsys_state *perf_cgroup_css_alloc(struct cgroup_subsys_state *)
{
    auto *cgrp = (struct perf_cgroup *)kzalloc(sizeof(struct perf_cgroup), GFP_KERNEL);
    if (!cgrp)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    cgrp->info = alloc_percpu(struct perf_cgroup_info);
    if (!cgrp->info) {
        kfree(cgrp);
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    }
    return &cgrp->css;
}

void perf_cgroup_css_free(struct cgroup_subsys_state *css)
{
    struct perf_cgroup *cgrp = css_perf(css);
    free_percpu(cgrp->info);
    kfree(cgrp);
}

// On the task's CPU while it runs there: its events change group.
int perf_cgroup_move(void *info)
{
    perf_cgroup_switch((struct task_struct *)info, PERF_CGROUP_SWOUT | PERF_CGROUP_SWIN);
    return 0;
}

void perf_cgroup_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct task_struct *task;
    cgroup_taskset_for_each(task, css, tset)
        task_function_call(task, perf_cgroup_move, task);
}

void perf_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *,
                      struct task_struct *task)
{
    // A child of a failed fork never ran: nothing of it is scheduled.
    if (!(task->flags & PF_EXITING))
        return;
    task_function_call(task, perf_cgroup_move, task);
}

} // namespace

struct cgroup_subsys perf_subsys = {
    .css_alloc = perf_cgroup_css_alloc,
    .css_free = perf_cgroup_css_free,
    .attach = perf_cgroup_attach,
    .exit = perf_cgroup_exit,
    .subsys_id = perf_subsys_id,
    .name = "perf_event",
};
