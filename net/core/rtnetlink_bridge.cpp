// Forwarding-database and bridge-port messages of routing netlink (family
// 7): requests go to a port's master bridge, to the device itself, or to
// both, as the request's flags say. Devices without a forwarding database
// of their own keep their static entries in their address lists.
#include "rtnl_link_internal.h"
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/capability.h>
#include <tovra/sock.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/neighbour.h>
#include <uapi/tovra/if_bridge.h>

static_assert(sizeof(struct ndmsg) == 12);

extern "C" {

static int nlmsg_populate_fdb_fill(struct sk_buff *skb, struct net_device *dev, const u8 *addr,
                            u32 portid, u32 seq, int type, unsigned int flags, int nlflags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct ndmsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = (u8)flags;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

static size_t rtnl_fdb_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(ETH_ALEN);
}

static void rtnl_fdb_notify(struct net_device *dev, const u8 *addr, int type)
{
    struct net *net = dev_net(dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(rtnl_fdb_nlmsg_size(), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = nlmsg_populate_fdb_fill(skb, dev, addr, 0, 0, type, NTF_SELF, 0);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// 01:80:C2:00:00:00 to 01:80:C2:00:00:0F, the bridge's link-local group.
static bool is_link_local_group(const u8 *addr)
{
    static const u8 base[5] = { 0x01, 0x80, 0xc2, 0x00, 0x00 };
    return !memcmp(addr, base, sizeof(base)) && (addr[5] & 0xf0) == 0;
}

static bool is_fdb_unicast(const u8 *addr)
{
    // Link-local group addresses stay on the unicast list: a port filters
    // them like its own.
    return is_unicast_ether_addr(addr) || is_link_local_group(addr);
}

enum class fdb_op : u8 { add, del };

// The refusals of each request, as the log reads them.
struct fdb_refusals {
    const char *invalid_ifindex, *unknown_ifindex, *invalid_address;
};
static const struct fdb_refusals fdb_add_refusals = {
    "PF_BRIDGE: RTM_NEWNEIGH with invalid ifindex\n",
    "PF_BRIDGE: RTM_NEWNEIGH with unknown ifindex\n",
    "PF_BRIDGE: RTM_NEWNEIGH with invalid address\n",
};
static const struct fdb_refusals fdb_del_refusals = {
    "PF_BRIDGE: RTM_DELNEIGH with invalid ifindex\n",
    "PF_BRIDGE: RTM_DELNEIGH with unknown ifindex\n",
    "PF_BRIDGE: RTM_DELNEIGH with invalid address\n",
};

// The common frame of adding and deleting an entry.
static int rtnl_fdb_request(struct sk_buff *skb, struct nlmsghdr *nlh, fdb_op op)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NDA_MAX + 1];
    const struct fdb_refusals *refused = op == fdb_op::add ? &fdb_add_refusals : &fdb_del_refusals;

    int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;

    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex == 0) {
        pr_info("%s", refused->invalid_ifindex);
        return -EINVAL;
    }
    struct net_device *dev = __dev_get_by_index(net, ndm->ndm_ifindex);
    if (!dev) {
        pr_info("%s", refused->unknown_ifindex);
        return -ENODEV;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        pr_info("%s", refused->invalid_address);
        return -EINVAL;
    }
    const u8 *addr = (const u8 *)nla_data(tb[NDA_LLADDR]);

    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) &&
        (dev->priv_flags & IFF_BRIDGE_PORT)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        const struct net_device_ops *ops = br_dev ? br_dev->netdev_ops : nullptr;
        if (op == fdb_op::add)
            err = ops && ops->ndo_fdb_add
                      ? ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags)
                      : -EOPNOTSUPP;
        else
            err = ops && ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, tb, dev, addr) : -EOPNOTSUPP;
        if (err)
            return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }

    if (ndm->ndm_flags & NTF_SELF) {
        const struct net_device_ops *ops = dev->netdev_ops;
        if (op == fdb_op::add)
            err = ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags)
                                   : ndo_dflt_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags);
        else
            err = ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, tb, dev, addr)
                                   : ndo_dflt_fdb_del(ndm, tb, dev, addr);
        if (!err) {
            rtnl_fdb_notify(dev, addr, op == fdb_op::add ? RTM_NEWNEIGH : RTM_DELNEIGH);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

static int nlmsg_populate_fdb(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                       int *idx, struct netdev_hw_addr_list *list)
{
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (*idx < cb->args[0])
            goto skip;
        if (nlmsg_populate_fdb_fill(skb, dev, ha->addr, portid, seq, RTM_NEWNEIGH, NTF_SELF,
                                    NLM_F_MULTI) < 0)
            return -EMSGSIZE;
skip:
        *idx += 1;
    }
    return 0;
}

static int rtnl_bridge_request(struct sk_buff *skb, struct nlmsghdr *nlh, bool del)
{
    struct net *net = sock_net(skb->sk);
    if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
        return -EINVAL;
    auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_family != AF_BRIDGE)
        return -EPFNOSUPPORT;

    struct net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
    if (!dev) {
        if (!del)
            pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
        return -ENODEV;
    }

    u16 flags = 0;
    bool have_flags = false;
    struct nlattr *br_spec = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_AF_SPEC);
    if (br_spec) {
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, br_spec, rem) {
            if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
                // The flags are written back below: a short one is refused.
                if (nla_len(attr) < (int)sizeof(u16))
                    return -EINVAL;
                have_flags = true;
                flags = nla_get_u16(attr);
                break;
            }
        }
    }

    const u16 oflags = flags;
    int err = -EOPNOTSUPP;
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        const struct net_device_ops *ops = br_dev ? br_dev->netdev_ops : nullptr;
        auto fn = ops ? (del ? ops->ndo_bridge_dellink : ops->ndo_bridge_setlink) : nullptr;
        if (!fn)
            return -EOPNOTSUPP;
        err = fn(dev, nlh);
        if (err)
            return err;
        flags &= ~BRIDGE_FLAGS_MASTER;
    }

    if (flags & BRIDGE_FLAGS_SELF) {
        const struct net_device_ops *ops = dev->netdev_ops;
        auto fn = del ? ops->ndo_bridge_dellink : ops->ndo_bridge_setlink;
        err = fn ? fn(dev, nlh) : -EOPNOTSUPP;
        if (!err)
            flags &= ~BRIDGE_FLAGS_SELF;
    }

    // The caller sees which parts were not done.
    if (have_flags)
        memcpy(nla_data(nla_find_nested(br_spec, IFLA_BRIDGE_FLAGS)), &flags, sizeof(flags));
    if (!err)
        err = rtnl_bridge_notify(dev, oflags);
    return err;
}

} // extern "C"

extern "C" {

int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                     const unsigned char *addr, u16 flags)
{
    // Only static entries can live in the address lists.
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    int err;
    if (is_fdb_unicast(addr))
        err = dev_uc_add_excl(dev, addr);
    else
        err = dev_mc_add_excl(dev, addr);
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                     const unsigned char *addr)
{
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (is_fdb_unicast(addr))
        return dev_uc_del(dev, addr);
    return dev_mc_del(dev, addr);
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                      int idx)
{
    netif_addr_lock_bh(dev);
    int err = nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->uc);
    if (!err)
        nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->mc);
    netif_addr_unlock_bh(dev);
    return idx;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return rtnl_fdb_request(skb, nlh, fdb_op::add);
}

int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    // Entries of the initial namespace's bridges are not the business of
    // a namespace administrator.
    if (!netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    return rtnl_fdb_request(skb, nlh, fdb_op::del);
}

int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int idx = 0;
    struct net_device *dev;

    rcu_read_lock();
    for_each_netdev_rcu(net, dev) {
        if (dev->priv_flags & IFF_BRIDGE_PORT) {
            struct net_device *br_dev = netdev_master_upper_dev_get(dev);
            const struct net_device_ops *ops = br_dev ? br_dev->netdev_ops : nullptr;
            if (ops && ops->ndo_fdb_dump)
                idx = ops->ndo_fdb_dump(skb, cb, dev, idx);
        }
        if (dev->netdev_ops->ndo_fdb_dump)
            idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
        else
            idx = ndo_dflt_fdb_dump(skb, cb, dev, idx);
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
                            u16 mode)
{
    u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);

    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg),
                                     NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = AF_BRIDGE;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;

    struct nlattr *br_afspec;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink)))
        goto nla_put_failure;

    br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!br_afspec)
        goto nla_put_failure;
    if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) ||
        nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
        nla_nest_cancel(skb, br_afspec);
        goto nla_put_failure;
    }
    nla_nest_end(skb, br_afspec);
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}
EXPORT_SYMBOL(ndo_dflt_bridge_getlink);

int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    int idx = 0;

    struct nlattr *extfilt = nlmsg_find_attr(cb->nlh, sizeof(struct ifinfomsg), IFLA_EXT_MASK);
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct ifinfomsg) && extfilt &&
        nla_len(extfilt) >= (int)sizeof(filter_mask))
        filter_mask = nla_get_u32(extfilt);

    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        const struct net_device_ops *ops = dev->netdev_ops;
        struct net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] &&
                br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
        if (ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] &&
                ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

int rtnl_bridge_notify(struct net_device *dev, u16 flags)
{
    struct net *net = dev_net(dev);
    struct net_device *br_dev = netdev_master_upper_dev_get(dev);
    int err = -ENOMEM;

    // Interface header, name, address, master, MTU, link, operational
    // state, protocol information, the bridge nest with flags and mode.
    size_t size = NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) +
                  nla_total_size(MAX_ADDR_LEN) + nla_total_size(sizeof(u32)) +
                  nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u32)) +
                  nla_total_size(sizeof(u8)) + nla_total_size(sizeof(struct nlattr)) +
                  nla_total_size(sizeof(struct nlattr)) + nla_total_size(sizeof(u16)) +
                  nla_total_size(sizeof(u16));
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (!skb)
        goto errout;

    if ((!flags || (flags & BRIDGE_FLAGS_MASTER)) && br_dev &&
        br_dev->netdev_ops->ndo_bridge_getlink) {
        err = br_dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    if ((flags & BRIDGE_FLAGS_SELF) && dev->netdev_ops->ndo_bridge_getlink) {
        err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err < 0)
            goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return 0;
errout:
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return err;
}
EXPORT_SYMBOL(rtnl_bridge_notify);

int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return rtnl_bridge_request(skb, nlh, false);
}

int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return rtnl_bridge_request(skb, nlh, true);
}

} // extern "C"
