// The routing-netlink core: the lock, the registry of message handlers per
// family and type, the per-namespace kernel socket with its dispatcher and
// permission rule, the dump of every family, the send helpers and the
// device notifier that turns device events into link notifications.
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/skbuff.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/dst.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/module.h>
#include <uapi/tovra/socket.h>
#include "dev_internal.h"

extern "C" {

DEFINE_MUTEX(rtnl_mutex);

void rtnl_lock(void)
{
    mutex_lock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_lock);

void __rtnl_unlock(void)
{
    mutex_unlock(&rtnl_mutex);
}

void rtnl_unlock(void)
{
    // Drops the lock first, then finishes unregistered devices.
    netdev_run_todo();
}
EXPORT_SYMBOL(rtnl_unlock);

int rtnl_trylock(void)
{
    return mutex_trylock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_trylock);

int rtnl_is_locked(void)
{
    return mutex_is_locked(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_is_locked);

// Handlers of the link messages; registered when that code is present.
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb) __attribute__((weak));
u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb) __attribute__((weak));
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb) __attribute__((weak));
int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));
int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh) __attribute__((weak));

} // extern "C"

// ---- handler registry ---------------------------------------------------------------------

// Null, or RTM_NR_MSGTYPES slots indexed by type - RTM_BASE.
extern "C" struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];
struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

namespace {

int rtm_msgindex(int msgtype)
{
    int msgindex = msgtype - RTM_BASE;
    BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
    return msgindex;
}

const struct rtnl_link *family_slot(int family, int msgindex)
{
    if (family < 0 || family > RTNL_FAMILY_MAX)
        return nullptr;
    const struct rtnl_link *tab = rtnl_msg_handlers[family];
    return tab ? &tab[msgindex] : nullptr;
}

// The family's handler, else family 0's for the same type.
template <typename F>
F lookup(int family, int msgindex, F rtnl_link::*member)
{
    const struct rtnl_link *slot = family_slot(family, msgindex);
    if (slot && slot->*member)
        return slot->*member;
    slot = family_slot(PF_UNSPEC, msgindex);
    return slot ? slot->*member : nullptr;
}

} // namespace

extern "C" {

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = (struct rtnl_link *)kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL);
        if (!tab)
            return -ENOBUFS;
        rtnl_msg_handlers[protocol] = tab;
    }
    if (doit)
        tab[msgindex].doit = doit;
    if (dumpit)
        tab[msgindex].dumpit = dumpit;
    if (calcit)
        tab[msgindex].calcit = calcit;
    return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_register);

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                   rtnl_calcit_func calcit)
{
    if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
              protocol, msgtype);
}
EXPORT_SYMBOL_GPL(rtnl_register);

int rtnl_unregister(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    struct rtnl_link *tab = rtnl_msg_handlers[protocol];
    if (!tab)
        return -ENOENT;
    tab[msgindex].doit = nullptr;
    tab[msgindex].dumpit = nullptr;
    return 0;
}
EXPORT_SYMBOL_GPL(rtnl_unregister);

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    kfree(rtnl_msg_handlers[protocol]);
    rtnl_msg_handlers[protocol] = nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_unregister_all);

// ---- dump of every family -----------------------------------------------------------------

int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
    int s_idx = cb->family;
    if (s_idx == 0)
        s_idx = 1;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int idx;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == PF_PACKET)
            continue;
        const struct rtnl_link *tab = rtnl_msg_handlers[idx];
        if (!tab || !tab[type].dumpit)
            continue;
        if (idx > s_idx) {
            // Each family starts its own dump from the beginning.
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        if (tab[type].dumpit(skb, cb))
            break;
    }
    cb->family = (u16)idx;
    return (int)skb->len;
}

// ---- sending --------------------------------------------------------------------------------

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
    struct sock *rtnl = net->rtnl;
    int err = 0;
    NETLINK_CB(skb).dst_group = group;
    if (echo)
        atomic_inc(&skb->users);
    netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
    if (echo)
        err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
    return err;
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
    int err = netlink_unicast(net->rtnl, skb, pid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(rtnl_unicast);

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags)
{
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}
EXPORT_SYMBOL(rtnl_notify);

void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
    netlink_set_err(net->rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
    struct nlattr *mx = nla_nest_start(skb, RTA_METRICS);
    if (!mx)
        return -ENOBUFS;
    bool any = false;
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!metrics[i])
            continue;
        any = true;
        if (nla_put_u32(skb, i + 1, metrics[i])) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
    long since = (long)(jiffies - dst->lastuse);
    struct rta_cacheinfo ci = {};
    ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
    ci.rta_lastuse = (u32)jiffies_to_clock_t(since > 0 ? (unsigned long)since : 0);
    if (expires) {
        // The magnitude first: -LONG_MIN does not exist.
        unsigned long mag = expires < 0 ? 0UL - (unsigned long)expires : (unsigned long)expires;
        unsigned long ticks = (unsigned long)jiffies_to_clock_t(mag);
        if (ticks > INT_MAX)
            ticks = INT_MAX;
        ci.rta_expires = expires < 0 ? -(s32)ticks : (s32)ticks;
    }
    ci.rta_error = error;
    ci.rta_used = (u32)dst->__use;
    ci.rta_id = id;
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_SYMBOL(rtnl_put_cacheinfo);

} // extern "C"

// ---- receiving --------------------------------------------------------------------------------

extern "C" int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // Nothing past the header: nothing to do.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtgenmsg)))
        return 0;
    int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
    int kind = type & 3;
    if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = lookup(family, type, &rtnl_link::dumpit);
        if (!dumpit)
            return -EOPNOTSUPP;
        rtnl_calcit_func calcit = lookup(family, type, &rtnl_link::calcit);
        u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
        // The dump's passes take rtnl_mutex as the socket's callback mutex.
        __rtnl_unlock();
        struct netlink_dump_control c = {};
        c.dump = dumpit;
        c.min_dump_alloc = min_dump_alloc;
        int err = netlink_dump_start(net->rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }
    rtnl_doit_func doit = lookup(family, type, &rtnl_link::doit);
    if (!doit)
        return -EOPNOTSUPP;
    return doit(skb, nlh);
}

extern "C" {

static void rtnetlink_rcv(struct sk_buff *skb)
{
    rtnl_lock();
    netlink_rcv_skb(skb, &rtnetlink_rcv_msg);
    rtnl_unlock();
}

static int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
    case NETDEV_PRE_UP:
    case NETDEV_POST_INIT:
    case NETDEV_REGISTER:
    case NETDEV_CHANGE:
    case NETDEV_PRE_TYPE_CHANGE:
    case NETDEV_GOING_DOWN:
    case NETDEV_UNREGISTER:
    case NETDEV_UNREGISTER_FINAL:
    case NETDEV_RELEASE:
    case NETDEV_JOIN:
        break;
    default:
        netdev::announce_link(RTM_NEWLINK, dev, 0, GFP_KERNEL);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {
    .notifier_call = rtnetlink_event,
};

static int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = RTNLGRP_MAX;
    cfg.input = rtnetlink_rcv;
    cfg.cb_mutex = &rtnl_mutex;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
    if (!sk)
        return -ENOMEM;
    net->rtnl = sk;
    return 0;
}

static void rtnetlink_net_exit(struct net *net)
{
    netlink_kernel_release(net->rtnl);
    net->rtnl = nullptr;
}

struct pernet_operations rtnetlink_net_ops = {
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
};

} // extern "C"

extern "C" void __init rtnetlink_init(void)
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);

    rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
    rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
    rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
    rtnl_register(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
    rtnl_register(PF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
    rtnl_register(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
    rtnl_register(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
    rtnl_register(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

// After the socket layer and netlink (core level) are up.
extern "C" {
static int __init rtnetlink_start(void)
{
    rtnetlink_init();
    return 0;
}
}
postcore_initcall(rtnetlink_start);
