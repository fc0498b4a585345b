#pragma once
// The network-classifier control group ("net_cls"): a class identifier per
// group that the sockets of its tasks carry in sk_classid.
#include <tovra/cgroup.h>

struct task_struct;
struct sock;

struct cgroup_cls_state {
    struct cgroup_subsys_state css;
    u32 classid;
};

extern "C" {
// The task's state; under rcu_read_lock (or with the task's group fixed).
struct cgroup_cls_state *task_cls_state(struct task_struct *p);
// The task's class id; 0 from an interrupt or a softirq.
u32 task_cls_classid(struct task_struct *p);
// The class id of the calling task's group onto the sock.
void sock_update_classid(struct sock *sk);
}
