#pragma once
// The network-priority index of a task's control group and a device's map
// from that index to a packet priority. The controller comes as a loadable
// module into its reserved slot; while the slot is empty every index is 0
// and no device has a map.
#include <tovra/types.h>
#include <tovra/rcupdate.h>

struct sock;
struct sk_buff;
struct task_struct;

struct netprio_map {
    struct rcu_head rcu;
    u32 priomap_len;
    u32 priomap[];
};

extern "C" {
// The index of the task's group (the group's id), 0 with no controller.
u32 task_netprioidx(struct task_struct *p);
// The index of the calling task's group, unless called from an interrupt
// or a softirq (whose current task is a stranger to the sock).
void sock_update_netprioidx(struct sock *sk);
// A packet of priority 0 from a socket: the priority its device's map
// gives the socket's index.
void skb_update_prio(struct sk_buff *skb);
}
