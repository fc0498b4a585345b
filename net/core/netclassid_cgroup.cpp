// The network-classifier control group: a class identifier per group,
// inherited by new children and stamped on the sockets of tasks that move
// in; changing it later leaves existing sockets alone.
#include <tovra/cls_cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/sched.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <tovra/export.h>

extern "C" {

static inline struct cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

struct cgroup_cls_state *task_cls_state(struct task_struct *p)
{
    return css_cls_state(task_css(p, net_cls_subsys_id));
}
EXPORT_SYMBOL_GPL(task_cls_state);

u32 task_cls_classid(struct task_struct *p)
{
    if (in_interrupt() || in_serving_softirq())
        return 0;
    rcu_read_lock();
    struct cgroup_cls_state *cs = task_cls_state(p);
    u32 classid = cs ? cs->classid : 0;
    rcu_read_unlock();
    return classid;
}

void sock_update_classid(struct sock *sk)
{
    u32 classid = task_cls_classid(current);
    if (classid != sk->sk_classid)
        sk->sk_classid = classid;
}
EXPORT_SYMBOL(sock_update_classid);

static struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *parent_css)
{
    auto *cs = (struct cgroup_cls_state *)kzalloc(sizeof(struct cgroup_cls_state), GFP_KERNEL);
    if (!cs)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    return &cs->css;
}

static int cgrp_css_online(struct cgroup_subsys_state *css)
{
    struct cgroup_cls_state *cs = css_cls_state(css);
    struct cgroup_cls_state *parent = css_cls_state(css_parent(css));
    if (parent)
        cs->classid = parent->classid;
    return 0;
}

static void cgrp_css_free(struct cgroup_subsys_state *css)
{
    kfree(css_cls_state(css));
}

// iterate_fd's callback: a socket file takes the class id; others are skipped.
static int update_classid(const void *v, struct file *file, unsigned int n)
{
    int err;
    struct socket *sock = sock_from_file(file, &err);
    if (sock && sock->sk)
        sock->sk->sk_classid = (u32)(unsigned long)v;
    return 0;
}

static void cgrp_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct cgroup_cls_state *cs = css_cls_state(css);
    void *v = (void *)(unsigned long)cs->classid;
    struct task_struct *p;
    cgroup_taskset_for_each(p, css, tset) {
        task_lock(p);
        iterate_fd(p->files, 0, update_classid, v);
        task_unlock(p);
    }
}

static u64 read_classid(struct cgroup_subsys_state *css, struct cftype *cft)
{
    return css_cls_state(css)->classid;
}

static int write_classid(struct cgroup_subsys_state *css, struct cftype *cft, u64 value)
{
    css_cls_state(css)->classid = (u32)value;
    return 0;
}

struct cftype ss_files[] = {
    { .name = "classid", .read_u64 = read_classid, .write_u64 = write_classid },
    {}
};

} // extern "C"

struct cgroup_subsys net_cls_subsys = {
    .css_alloc = cgrp_css_alloc,
    .css_online = cgrp_css_online,
    .css_free = cgrp_css_free,
    .attach = cgrp_attach,
    .subsys_id = net_cls_subsys_id,
    .name = "net_cls",
    .base_cftypes = ss_files,
};

extern "C" {
static int __init init_netclassid_cgroup(void)
{
    return cgroup_load_subsys(&net_cls_subsys);
}
}
device_initcall(init_netclassid_cgroup);
