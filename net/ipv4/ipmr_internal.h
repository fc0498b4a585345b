#pragma once
// Multicast routing's pieces that its files share with each other and
// with the in-kernel suite.
#include <tovra/mroute.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>

struct nlmsghdr;
struct netlink_callback;
struct flowi4;
struct notifier_block;

// The VIF is in use; under mrt_lock or the routing-netlink mutex.
static inline bool VIF_EXISTS(const struct mr_table *mrt, int vifi)
{
    return mrt->vif_table[vifi].dev != nullptr;
}

extern "C" {
// Over the VIF tables and forwarding; readers in softirq context.
extern rwlock_t mrt_lock;
// Over every table's unresolved queue.
extern spinlock_t mfc_unres_lock;

// The table a flow selects through the multicast rules: 0, -ENETUNREACH,
// -EACCES, -EINVAL, or -ESRCH when no rule decides.
int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt);
struct mr_table *ipmr_new_table(struct net *net, u32 id);
// A table off its list, with everything in it; the routing-netlink mutex held.
void ipmr_free_table(struct mr_table *mrt);

// VIFs and entries; the routing-netlink mutex held.
int vif_add(struct net *net, struct mr_table *mrt, struct vifctl *vifc, int mrtsock);
int vif_delete(struct mr_table *mrt, int vifi, int notify, struct list_head *head);
// parent -1 matches any input VIF.
int ipmr_mfc_add(struct net *net, struct mr_table *mrt, struct mfcctl *mfc, int mrtsock,
                 int parent);
int ipmr_mfc_delete(struct mr_table *mrt, struct mfcctl *mfc, int parent);
void mroute_clean_tables(struct mr_table *mrt, bool all);
void mrtsock_destruct(struct sock *sk);

// Lookups under RCU.
struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp);
struct mfc_cache *ipmr_cache_find_any(struct mr_table *mrt, __be32 mcastgrp, int vifi);
// The VIF of dev, or -1; under mrt_lock.
int ipmr_find_vif(struct mr_table *mrt, struct net_device *dev);

// Under mrt_lock (read): queues skb for the daemon's answer (consumed).
int ipmr_cache_unresolved(struct mr_table *mrt, vifi_t vifi, struct sk_buff *skb);
// An upcall of type IGMPMSG_* about pkt to the control socket.
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, vifi_t vifi, int assert);
void ipmr_expire_process(unsigned long arg);

// Netlink: a whole route message, the multicast attributes of one, the
// announcement of an entry, the dump of every table.
int ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
                     struct mfc_cache *c, int cmd, int flags);
int __ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *c,
                       struct rtmsg *rtm);
void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd);
int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb);

int ipmr_device_event(struct notifier_block *nb, unsigned long event, void *ptr);
int ipmr_net_init(struct net *net);
void ipmr_net_exit(struct net *net);
int ipmr_proc_init(struct net *net);
void ipmr_proc_exit(struct net *net);
}

// Tests only: the task named calls fn(sk) once in ip_mroute_setsockopt,
// between the first access check and the routing-netlink mutex.
extern pause_point_of<struct sock *> mroute_option_checked_pause;
// Tests only: the task named calls fn(c) once in forwarding, between
// finding a wrong-VIF report due for c and claiming its interval.
extern pause_point_of<struct mfc_cache *> mroute_wrong_vif_pause;
