// Routing-netlink side of interface addresses: the address messages
// (new, delete, dump and notifications), the netconf messages of the
// devices' configuration and the family-2 link attributes.
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/neighbour.h>
#include <tovra/sock.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/in.h>
#include "devinet_internal.h"

using namespace devinet;

// ---- Address messages ---------------------------------------------------------

static const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    [IFA_UNSPEC] = {},
    [IFA_ADDRESS] = { .type = NLA_U32, .len = 0 },
    [IFA_LOCAL] = { .type = NLA_U32, .len = 0 },
    [IFA_LABEL] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
    [IFA_BROADCAST] = { .type = NLA_U32, .len = 0 },
    [IFA_ANYCAST] = {},
    [IFA_CACHEINFO] = { .type = NLA_UNSPEC, .len = sizeof(struct ifa_cacheinfo) },
    [IFA_MULTICAST] = {},
    [IFA_FLAGS] = { .type = NLA_U32, .len = 0 },
};

static size_t inet_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
           + nla_total_size(4)                                       /* IFA_LOCAL */
           + nla_total_size(4)                                       /* IFA_BROADCAST */
           + nla_total_size(IFNAMSIZ)                                /* IFA_LABEL */
           + nla_total_size(4)                                       /* IFA_FLAGS */
           + nla_total_size(sizeof(struct ifa_cacheinfo));
}
static_assert(NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + 5 * 8 + 20 + 20 == 88);

// Hundredths of a second since boot.
static u32 cstamp_delta(unsigned long cstamp)
{
    return (u32)(cstamp - INITIAL_JIFFIES) * 100 / HZ;
}

static int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp,
                         u32 preferred, u32 valid)
{
    struct ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

static int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq,
                            int event, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    ifm->ifa_flags = (u8)ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

    u32 preferred, valid;
    if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            unsigned long tval = (jiffies - ifa->ifa_tstamp) / HZ;
            preferred = preferred > tval ? preferred - (u32)tval : 0;
            if (valid != INFINITY_LIFE_TIME)
                valid = valid > tval ? valid - (u32)tval : 0;
        }
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    if ((ifa->ifa_address && nla_put_be32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_be32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_be32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

namespace devinet {

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    struct net *net = dev_net(ifa->ifa_dev->dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
    if (skb) {
        err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
        if (err < 0) {
            // The size estimate is wrong.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

} // namespace devinet

// The address a new-address request describes, with its lifetimes in
// *valid and *prefered; an error pointer for a bad request.
static struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *valid,
                                       u32 *prefered)
{
    struct nlattr *tb[IFA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
    if (err < 0)
        return (struct in_ifaddr *)ERR_PTR(err);
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
        return (struct in_ifaddr *)ERR_PTR(-EINVAL);

    struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
    if (!dev)
        return (struct in_ifaddr *)ERR_PTR(-ENODEV);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);
    struct in_ifaddr *ifa = inet_alloc_ifa();
    if (!ifa)
        return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);

    // An address given by hand fixes the device's configuration.
    ipv4_devconf_setall(in_dev);
    neigh_parms_data_state_setall(in_dev->arp_parms);
    in_dev_hold(in_dev);

    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    INIT_HLIST_NODE(&ifa->hash);
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_be32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_be32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_be32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

    if (tb[IFA_CACHEINFO]) {
        auto *ci = (const struct ifa_cacheinfo *)nla_data(tb[IFA_CACHEINFO]);
        if (!ci->ifa_valid || ci->ifa_prefered > ci->ifa_valid) {
            inet_free_ifa(ifa);
            return (struct in_ifaddr *)ERR_PTR(-EINVAL);
        }
        *valid = ci->ifa_valid;
        *prefered = ci->ifa_prefered;
    } else {
        *valid = INFINITY_LIFE_TIME;
        *prefered = INFINITY_LIFE_TIME;
    }
    return ifa;
}

// rtnl held. An address of ifa's device with the same mask, prefix and local
// address.
static struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
    if (!ifa->ifa_local)
        return nullptr;
    for (struct in_ifaddr *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

extern "C" {
static int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
        return -EINVAL;
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    struct in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft);
    if (IS_ERR(ifa))
        return (int)PTR_ERR(ifa);

    struct in_ifaddr *existing = find_matching_ifa(ifa);
    if (!existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
    }
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    set_ifa_lifetime(existing, valid_lft, prefered_lft);
    lifetime_recheck();
    rtmsg_ifa(RTM_NEWADDR, existing, nlh, NETLINK_CB(skb).portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP_ADDR, existing);
    return 0;
}

static int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    struct nlattr *tb[IFA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
    if (err < 0)
        return err;
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    struct in_device *in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
    if (!in_dev)
        return -ENODEV;

    for (struct in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        struct in_ifaddr *ifa = *ifap;
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_be32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
                                !inet_ifa_match(nla_get_be32(tb[IFA_ADDRESS]), ifa)))
            continue;
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}
} // extern "C"

// The dump's consistency sequence: devices or addresses changed.
static unsigned int dump_seq(const struct net *net)
{
    return net->dev_base_seq ^ (unsigned int)atomic_read(&net->ipv4.dev_addr_genid);
}

extern "C" {
// Resume point: cb->args[0] bucket, [1] device position, [2] address position.
static int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int s_ip_idx = (int)cb->args[2];
    int h, idx = 0, ip_idx = 0;

    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = dump_seq(net);
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            if (h > s_h || idx > s_idx)
                s_ip_idx = 0;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                ip_idx = 0;
                for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa;
                     ifa = rcu_dereference(ifa->ifa_next), ip_idx++) {
                    if (ip_idx < s_ip_idx)
                        continue;
                    auto *nlh = (struct nlmsghdr *)skb_tail_pointer(skb);
                    if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid,
                                         cb->nlh->nlmsg_seq, RTM_NEWADDR, NLM_F_MULTI) < 0) {
                        rcu_read_unlock();
                        goto done;
                    }
                    nl_dump_check_consistent(cb, nlh);
                }
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return (int)skb->len;
}
} // extern "C"

// ---- Netconf -----------------------------------------------------------------------

static int inet_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
    bool all = type == -1;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    return size;
}

static int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex,
                                     const struct ipv4_devconf *devconf, u32 portid, u32 seq,
                                     int event, unsigned int flags, int type)
{
    struct nlmsghdr *nlh =
        nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ncm = (struct netconfmsg *)nlmsg_data(nlh);
    ncm->ncm_family = AF_INET;
    bool all = type == -1;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
        ((all || type == NETCONFA_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING))) ||
        ((all || type == NETCONFA_RP_FILTER) &&
         nla_put_s32(skb, NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER))) ||
        ((all || type == NETCONFA_MC_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING))) ||
        ((all || type == NETCONFA_PROXY_NEIGH) &&
         nla_put_s32(skb, NETCONFA_PROXY_NEIGH, IPV4_DEVCONF(*devconf, PROXY_ARP)))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

extern "C" void inet_netconf_notify_devconf(struct net *net, int type, int ifindex,
                                            struct ipv4_devconf *devconf)
{
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(type), GFP_ATOMIC);
    if (skb) {
        err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}
EXPORT_SYMBOL(inet_netconf_notify_devconf);

extern "C" {
extern const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_UNSPEC] = {},
    [NETCONFA_IFINDEX] = { .type = NLA_U32, .len = sizeof(int) },
    [NETCONFA_FORWARDING] = { .type = NLA_U32, .len = sizeof(int) },
    [NETCONFA_RP_FILTER] = { .type = NLA_U32, .len = sizeof(int) },
    [NETCONFA_MC_FORWARDING] = {},
    [NETCONFA_PROXY_NEIGH] = { .type = NLA_U32, .len = sizeof(int) },
};

static int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[NETCONFA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct netconfmsg))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;

    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    struct ipv4_devconf *devconf;
    switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
        devconf = net->ipv4.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = net->ipv4.devconf_dflt;
        break;
    default: {
        struct net_device *dev = __dev_get_by_index(net, ifindex);
        if (!dev)
            return -EINVAL;
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
        break;
    }
    }

    struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(-1), GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid,
                                    nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Resume point: cb->args[0] bucket (256: "all" next, 257: "default" next,
// 258: done), cb->args[1] position in the bucket.
static int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int h, idx = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;

    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = dump_seq(net);
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                auto *nlh = (struct nlmsghdr *)skb_tail_pointer(skb);
                if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, portid, seq,
                                              RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0) {
                    rcu_read_unlock();
                    goto done;
                }
                nl_dump_check_consistent(cb, nlh);
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
    if (h == NETDEV_HASHENTRIES) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, portid,
                                      seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
    if (h == NETDEV_HASHENTRIES + 1) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
                                      portid, seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    return (int)skb->len;
}
} // extern "C"

// ---- Link attributes -------------------------------------------------------------------

extern "C" {
static size_t inet_get_link_af_size(const struct net_device *dev)
{
    struct in_device *in_dev = rcu_dereference(dev->ip_ptr);
    if (!in_dev)
        return 0;
    return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

static int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
    struct in_device *in_dev = rcu_dereference(dev->ip_ptr);
    if (!in_dev)
        return -ENODATA;
    struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    memcpy(nla_data(nla), in_dev->cnf.data, IPV4_DEVCONF_MAX * 4);
    return 0;
}
} // extern "C"

#define IFLA_INET_MAX IFLA_INET_CONF

extern "C" {
extern const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
    [IFLA_INET_UNSPEC] = {},
    [IFLA_INET_CONF] = { .type = NLA_NESTED, .len = 0 },
};

static int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
    if (dev && !rcu_dereference(dev->ip_ptr))
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET_MAX + 1];
    int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, inet_af_policy);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        const struct nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

static int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET_MAX + 1];
    if (int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, nullptr); err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        const struct nlattr *a;
        int rem;
        spin_lock(&conf_lock);
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
            ipv4_devconf_set(in_dev, nla_type(a), (int)nla_get_u32(a));
        spin_unlock(&conf_lock);
    }
    return 0;
}

struct rtnl_af_ops inet_af_ops = {
    .list = LIST_HEAD_INIT(inet_af_ops.list),
    .family = AF_INET,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
};
} // extern "C"

namespace devinet {

void devinet_netlink_init(void)
{
    rtnl_af_register(&inet_af_ops);
    rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
    rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf,
                  nullptr);
}

} // namespace devinet
