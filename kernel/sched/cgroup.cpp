// The "cpu" controller: a control group of this controller is a task
// group, and its file "shares" is the group's weight.
#include "sched.h"
#include <tovra/cgroup.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

extern "C" {

static struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
    struct task_group *parent = css_tg(parent_css);
    if (!parent)
        return &root_task_group.css;
    struct task_group *tg = sched_create_group(parent);
    if (IS_ERR(tg))
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    return &tg->css;
}

static int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
    struct task_group *parent = css_tg(css_parent(css));
    if (parent)
        sched_online_group(css_tg(css), parent);
    return 0;
}

static void cpu_cgroup_css_offline(struct cgroup_subsys_state *css)
{
    sched_offline_group(css_tg(css));
}

static void cpu_cgroup_css_free(struct cgroup_subsys_state *css)
{
    sched_destroy_group(css_tg(css));
}

// Real-time and deadline tasks cannot change group: they have no per-group
// bandwidth here.
static int cpu_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct task_struct *task;
    cgroup_taskset_for_each(task, css, tset) {
        if (task->sched_class != &fair_sched_class)
            return -EINVAL;
    }
    return 0;
}

static void cpu_cgroup_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct task_struct *task;
    cgroup_taskset_for_each(task, css, tset)
        sched_move_task(task);
}

// An exiting task leaves for the root group: its group may go before it is
// reaped.
static void cpu_cgroup_exit(struct cgroup_subsys_state *css, struct cgroup_subsys_state *old_css,
                            struct task_struct *task)
{
    if (!(task->flags & PF_EXITING))
        return;
    sched_move_task(task);
}

static u64 cpu_shares_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
    return css_tg(css)->shares;
}

// A value past the word is as large as any: bounded, not truncated.
static int cpu_shares_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 shareval)
{
    unsigned long shares = shareval > MAX_SHARES ? MAX_SHARES : (unsigned long)shareval;
    return sched_group_set_shares(css_tg(css), shares);
}

struct cftype cpu_files[] = {
    {
        .name = "shares",
        .read_u64 = cpu_shares_read_u64,
        .write_u64 = cpu_shares_write_u64,
    },
    {},
};

} // extern "C"

struct cgroup_subsys cpu_cgroup_subsys = {
    .css_alloc = cpu_cgroup_css_alloc,
    .css_online = cpu_cgroup_css_online,
    .css_offline = cpu_cgroup_css_offline,
    .css_free = cpu_cgroup_css_free,
    .can_attach = cpu_cgroup_can_attach,
    .attach = cpu_cgroup_attach,
    .exit = cpu_cgroup_exit,
    .subsys_id = cpu_cgroup_subsys_id,
    .early_init = 1,
    .name = "cpu",
    .base_cftypes = cpu_files,
};
