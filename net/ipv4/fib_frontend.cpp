// The entry side of the IPv4 forwarding information base: the namespace's
// table hash, route requests from routing netlink and the old route
// ioctls, the local and broadcast routes that follow interface addresses,
// device and address events, address classes, reverse-path validation of
// packet sources and the small FIB lookup netlink protocol.
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/notifier.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/bottom_half.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ip.h>
#include <tovra/arp.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/route.h>
#include <uapi/tovra/sockios.h>

#define FIB_TABLE_HASHSZ 256

extern "C" {

static void fib_replace_table(struct net *net, struct fib_table *tb)
{
    switch (tb->tb_id) {
    case RT_TABLE_LOCAL:
        rcu_assign_pointer(net->ipv4.fib_local, tb);
        break;
    case RT_TABLE_MAIN:
        rcu_assign_pointer(net->ipv4.fib_main, tb);
        break;
    case RT_TABLE_DEFAULT:
        rcu_assign_pointer(net->ipv4.fib_default, tb);
        break;
    default:
        break;
    }
}

} // extern "C"

extern "C" struct fib_table *fib_new_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    struct fib_table *tb = fib_get_table(net, id);
    if (tb)
        return tb;
    tb = fib_trie_table(id);
    if (!tb)
        return nullptr;
    fib_replace_table(net, tb);
    hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
    return tb;
}

extern "C" struct fib_table *fib_get_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    struct fib_table *tb;
    struct hlist_head *head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
    rcu_read_lock();
    hlist_for_each_entry_rcu(tb, head, tb_hlist) {
        if (tb->tb_id == id) {
            rcu_read_unlock();
            return tb;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

extern "C" int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
    if (net->ipv4.fib_has_custom_rules)
        return __fib_lookup(net, flp, res);
    res->tclassid = 0;
    const struct fib_table __rcu *const tables[] = { net->ipv4.fib_local, net->ipv4.fib_main,
                                                     net->ipv4.fib_default };
    // As the three built-in rules would: a miss or a throw route goes on
    // to the next table, a rejecting route answers.
    for (const struct fib_table *t : tables) {
        auto *tb = (struct fib_table *)rcu_dereference(t);
        if (!tb)
            continue;
        int err = fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF);
        if (err <= 0 && err != -EAGAIN)
            return err;
    }
    return -ENETUNREACH;
}
EXPORT_SYMBOL_GPL(fib_lookup);

extern "C" void fib_flush(struct net *net)
{
    int flushed = 0;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        hlist_for_each_entry(tb, &net->ipv4.fib_table_hash[h], tb_hlist)
            flushed += fib_table_flush(tb);
    }
    if (flushed)
        rt_cache_flush(net);
}

extern "C" {

// The class of addr as the local table sees it; dev, when given, must own
// the matching route's first next hop.
static unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    unsigned int ret = RTN_BROADCAST;
    struct flowi4 fl4 = {};
    fl4.daddr = addr;
    rcu_read_lock();
    struct fib_table *local = rcu_dereference(net->ipv4.fib_local);
    if (local) {
        struct fib_result res = {};
        ret = RTN_UNICAST;
        if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF)) {
            if (!dev || dev == res.fi->fib_nh[0].nh_dev)
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}

} // extern "C"

extern "C" unsigned int inet_addr_type(struct net *net, __be32 addr)
{
    return __inet_dev_addr_type(net, nullptr, addr);
}
EXPORT_SYMBOL(inet_addr_type);

extern "C" unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev,
                                           __be32 addr)
{
    return __inet_dev_addr_type(net, dev, addr);
}
EXPORT_SYMBOL(inet_dev_addr_type);

extern "C" __be32 fib_compute_spec_dst(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct rtable *rt = skb_rtable(skb);
    if (rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST | ROUTE_F_LOCAL)) {
        if ((rt->rt_flags & ROUTE_F_LOCAL) &&
            !(rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)))
            return ip_hdr(skb)->daddr;
    }
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    BUG_ON(!in_dev);
    struct net *net = dev_net(dev);
    int scope = RT_SCOPE_UNIVERSE;
    if (!ipv4_is_zeronet(ip_hdr(skb)->saddr)) {
        struct flowi4 fl4 = {};
        fl4.daddr = ip_hdr(skb)->saddr;
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
        fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
        fl4.flowi4_scope = (u8)scope;
        fl4.flowi4_mark = IN_DEV_SRC_VMARK(in_dev) ? skb->mark : 0;
        struct fib_result res;
        if (!fib_lookup(net, &fl4, &res))
            return fib_result_prefsrc(net, &res);
    } else {
        scope = RT_SCOPE_LINK;
    }
    return inet_select_addr(dev, ip_hdr(skb)->saddr, scope);
}

extern "C" int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
                                   struct net_device *dev, struct in_device *idev, u32 *itag)
{
    int r = skb->sp ? 0 : IN_DEV_RPFILTER(idev);
    if (!r && !dev_net(dev)->ipv4.fib_num_tclassid_users &&
        (dev->ifindex != oif || !IN_DEV_TX_REDIRECTS(idev))) {
        *itag = 0;
        return 0;
    }

    struct net *net = dev_net(dev);
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = oif;
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? skb->mark : 0;
    bool no_addr = idev->ifa_list == nullptr;
    bool local_ok = IN_DEV_ACCEPT_LOCAL(idev);
    struct fib_result res;
    int ret;

    if (fib_lookup(net, &fl4, &res))
        goto last_resort;
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !local_ok))
        return -EINVAL;
    *itag = FIB_RES_NH(res).nh_tclassid ? FIB_RES_NH(res).nh_tclassid << 16 : res.tclassid << 16;
    *itag |= res.tclassid >> 16;
    {
        bool dev_match = false;
        for (int i = 0; i < res.fi->fib_nhs; i++) {
            if (res.fi->fib_nh[i].nh_dev == dev) {
                dev_match = true;
                break;
            }
        }
        if (dev_match)
            return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    }
    if (no_addr)
        goto last_resort;
    if (r == 1)
        return -EXDEV;
    fl4.flowi4_oif = dev->ifindex;
    ret = 0;
    if (fib_lookup(net, &fl4, &res) == 0 && res.type == RTN_UNICAST)
        ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    return ret;

last_resort:
    if (r)
        return -EXDEV;
    *itag = 0;
    return 0;
}

extern "C" {

// Route attribute checks: the 32-bit values, the nest and the multipath
// list that must hold one entry.
constexpr struct nla_policy_table {
    struct nla_policy p[RTA_MAX + 1];
} rtm_ipv4_policy_table = [] {
    nla_policy_table t = {};
    t.p[RTA_DST] = { NLA_U32, 0 };
    t.p[RTA_SRC] = { NLA_U32, 0 };
    t.p[RTA_IIF] = { NLA_U32, 0 };
    t.p[RTA_OIF] = { NLA_U32, 0 };
    t.p[RTA_GATEWAY] = { NLA_U32, 0 };
    t.p[RTA_PRIORITY] = { NLA_U32, 0 };
    t.p[RTA_PREFSRC] = { NLA_U32, 0 };
    t.p[RTA_METRICS] = { NLA_NESTED, 0 };
    t.p[RTA_MULTIPATH] = { NLA_UNSPEC, sizeof(struct rtnexthop) };
    t.p[RTA_FLOW] = { NLA_U32, 0 };
    return t;
}();

} // extern "C"

extern "C" const struct nla_policy *const rtm_ipv4_policy = rtm_ipv4_policy_table.p;

extern "C" {

static int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh,
                      struct fib_config *cfg)
{
    struct nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_validate(nlh, sizeof(struct rtmsg), RTA_MAX, rtm_ipv4_policy);
    if (err < 0)
        return err;
    err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0)
        return err;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    *cfg = {};
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = net;
    if (cfg->fc_type > RTN_MAX)
        return -EINVAL;
    if (tb[RTA_DST])
        cfg->fc_dst = nla_get_be32(tb[RTA_DST]);
    if (tb[RTA_OIF])
        cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_GATEWAY])
        cfg->fc_gw = nla_get_be32(tb[RTA_GATEWAY]);
    if (tb[RTA_PRIORITY])
        cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        cfg->fc_prefsrc = nla_get_be32(tb[RTA_PREFSRC]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = (struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW])
        cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    if (tb[RTA_TABLE]) {
        if (nla_len(tb[RTA_TABLE]) < 4)
            return -EINVAL;
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    }
    return 0;
}

// Parses a route request and hands it to its table: delete needs the
// table to exist, add creates it.
static int inet_rtm_route(struct sk_buff *skb, struct nlmsghdr *nlh, bool add)
{
    struct net *net = sock_net(skb->sk);
    struct fib_config cfg;
    int err = rtm_to_fib_config(net, skb, nlh, &cfg);
    if (err < 0)
        return err;
    if (!add) {
        struct fib_table *tb = fib_get_table(net, cfg.fc_table);
        return tb ? fib_table_delete(tb, &cfg) : -ESRCH;
    }
    struct fib_table *tb = fib_new_table(net, cfg.fc_table);
    return tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
}

static int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return inet_rtm_route(skb, nlh, false);
}

static int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    return inet_rtm_route(skb, nlh, true);
}

static int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
        ((struct rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED)
        return ip_rt_dump(skb, cb);

    // args[0], args[1]: the bucket and the table's place in it; args[2..5]
    // belong to the table being dumped.
    unsigned int s_h = (unsigned int)cb->args[0];
    int s_e = (int)cb->args[1];
    unsigned int h;
    int e = 0;
    bool dumped = false;
    rcu_read_lock();
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        struct fib_table *tb;
        hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
            if (e >= s_e) {
                if (dumped)
                    __builtin_memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
                if (fib_table_dump(tb, skb, cb) < 0)
                    goto out;
                dumped = true;
            }
            e++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = e;
    cb->args[0] = h;
    return (int)skb->len;
}

// An automatic route of an interface address; errors are ignored.
static void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa)
{
    struct net *net = dev_net(ifa->ifa_dev->dev);
    struct fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = (u8)type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    cfg.fc_table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    struct fib_table *tb = type == RTN_UNICAST ? fib_new_table(net, RT_TABLE_MAIN)
                                               : fib_new_table(net, RT_TABLE_LOCAL);
    if (!tb)
        return;
    if (cmd == RTM_NEWROUTE)
        (void)fib_table_insert(tb, &cfg);
    else
        (void)fib_table_delete(tb, &cfg);
}

} // extern "C"

extern "C" void fib_add_ifaddr(struct in_ifaddr *ifa)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct in_ifaddr *prim = ifa;
    __be32 mask = ifa->ifa_mask;
    __be32 addr = ifa->ifa_local;
    __be32 prefix = ifa->ifa_address & mask;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", __func__);
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
        (prefix != addr || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
                  ifa->ifa_prefixlen, prim);
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

extern "C" void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
    struct in_device *in_dev = ifa->ifa_dev;
    struct net_device *dev = in_dev->dev;
    struct in_ifaddr *ifa1;
    struct in_ifaddr *prim = ifa, *prim1 = nullptr;
    __be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    __be32 any = ifa->ifa_address & ifa->ifa_mask;
    constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned int ok = 0;
    int subnet = 0;         // the subnet route went
    int gone = 1;           // the address is not being promoted
    int same_prefsrc = 0;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", __func__);
            return;
        }
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", __func__);
            return;
        }
    } else if (!ipv4_is_zeronet(any) &&
               (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
                  ifa->ifa_prefixlen, prim);
        subnet = 1;
    }

    // Which of our routes another address still needs.
    for (ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1 == ifa) {
            gone = 0;
            continue;
        }
        if (iprim && ifa1->ifa_mask == iprim->ifa_mask &&
            inet_ifa_match(ifa1->ifa_address, iprim))
            continue;
        if (ifa1->ifa_flags & IFA_F_SECONDARY) {
            if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
                if (!prim1 || !same_prefsrc)
                    continue;
                // A secondary of another primary with our local address.
                struct in_ifaddr *p = inet_ifa_byprefix(in_dev, ifa1->ifa_address & ifa1->ifa_mask,
                                                        ifa1->ifa_mask);
                if (!p || p->ifa_local != prim->ifa_local)
                    continue;
            }
        } else {
            if (prim->ifa_local != ifa1->ifa_local)
                continue;
            prim1 = ifa1;
            if (prim != prim1)
                same_prefsrc = 1;
        }
        if (ifa->ifa_local == ifa1->ifa_local)
            ok |= LOCAL_OK;
        if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
            ok |= BRD_OK;
        if (brd == ifa1->ifa_broadcast)
            ok |= BRD1_OK;
        if (any == ifa1->ifa_broadcast)
            ok |= BRD0_OK;
        // A primary with the same local address keeps its subnet's broadcasts.
        if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
            __be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
            __be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
            if (!ipv4_is_zeronet(any1)) {
                if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                    ok |= BRD_OK;
                if (brd == brd1 || brd == any1)
                    ok |= BRD1_OK;
                if (any == brd1 || any == any1)
                    ok |= BRD0_OK;
            }
        }
    }

    if (!(ok & BRD_OK))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
        if (!(ok & BRD0_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // The address may still be local on another interface.
        if (gone && inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_down_addr(dev_net(dev), ifa->ifa_local))
                fib_flush(dev_net(dev));
        }
    }
}

extern "C" {

static void fib_disable_ip(struct net_device *dev, int force)
{
    if (fib_sync_down_dev(dev, force))
        fib_flush(dev_net(dev));
    rt_cache_flush(dev_net(dev));
    arp_ifdown(dev);
}

// After routes for new addresses: revive next hops, make cached sources and
// routes be chosen again.
static void fib_addrs_up(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    fib_sync_up(dev);
    atomic_inc(&net->ipv4.dev_addr_genid);
    rt_cache_flush(net);
}

static int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
    auto *ifa = (struct in_ifaddr *)ptr;
    struct net_device *dev = ifa->ifa_dev->dev;
    struct net *net = dev_net(dev);
    switch (event) {
    case NETDEV_UP_ADDR:
        fib_add_ifaddr(ifa);
        fib_addrs_up(dev);
        break;
    case NETDEV_DOWN_ADDR:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&net->ipv4.dev_addr_genid);
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, 1);     // the last address went
        else
            rt_cache_flush(net);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

static int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    if (event == NETDEV_UNREGISTER) {
        fib_disable_ip(dev, 2);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
        fib_addrs_up(dev);
        break;
    case NETDEV_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGE:
        rt_cache_flush(net);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {
    .notifier_call = fib_inetaddr_event,
};

static struct notifier_block fib_netdev_notifier = {
    .notifier_call = fib_netdev_event,
};

// The length of a contiguous mask, or -1.
static int bad_mask_len(__be32 mask, __be32 addr)
{
    if ((addr & ~mask) || inet_bad_mask(mask))
        return -1;
    return inet_mask_len(mask);
}

static int rtentry_to_fib_config(struct net *net, int cmd, struct rtentry *rt, struct fib_config *cfg,
                          struct nlattr **mx_out)
{
    *cfg = {};
    cfg->fc_nlinfo.nl_net = net;
    if (rt->rt_dst.sa_family != AF_INET)
        return -EAFNOSUPPORT;

    __be32 addr = ((struct sockaddr_in *)&rt->rt_dst)->sin_addr.s_addr;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        __be32 mask = ((struct sockaddr_in *)&rt->rt_genmask)->sin_addr.s_addr;
        if (rt->rt_genmask.sa_family != AF_INET) {
            if (mask || rt->rt_genmask.sa_family)
                return -EAFNOSUPPORT;
        }
        plen = bad_mask_len(mask, addr);
        if (plen < 0)
            return -EINVAL;
    }
    cfg->fc_dst_len = (u8)plen;
    cfg->fc_dst = addr;
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    if (rt->rt_metric)
        cfg->fc_priority = (u32)(rt->rt_metric - 1);

    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;

    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        long n = strncpy_from_user(devname, user_ptr<const char>((unsigned long)rt->rt_dev),
                                   IFNAMSIZ - 1);
        if (n < 0)
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        char *colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        struct net_device *dev = __dev_get_by_name(net, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        if (colon) {
            struct in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            *colon = ':';
            struct in_ifaddr *ifa;
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
                if (strcmp(ifa->ifa_label, devname) == 0)
                    break;
            if (!ifa)
                return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }

    addr = ((struct sockaddr_in *)&rt->rt_gateway)->sin_addr.s_addr;
    if (rt->rt_gateway.sa_family == AF_INET && addr) {
        cfg->fc_gw = addr;
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;

    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        auto *mx = (struct nlattr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
        if (!mx)
            return -ENOMEM;
        int len = 0;
        auto put = [&](int type, u32 value) {
            auto *nla = (struct nlattr *)((char *)mx + len);
            nla->nla_type = (u16)type;
            nla->nla_len = (u16)nla_attr_size(4);
            __builtin_memcpy(nla_data(nla), &value, 4);
            len += nla_total_size(4);
        };
        if (rt->rt_flags & RTF_MTU)
            put(RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
        if (rt->rt_flags & RTF_WINDOW)
            put(RTAX_WINDOW, (u32)rt->rt_window);
        if (rt->rt_flags & RTF_IRTT)
            put(RTAX_RTT, (u32)rt->rt_irtt << 3);
        cfg->fc_mx = mx;
        cfg->fc_mx_len = len;
        *mx_out = mx;
    }
    return 0;
}

} // extern "C"

extern "C" int ip_rt_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct rtentry rt;
    if (copy_from_user(&rt, arg, sizeof(rt)))
        return -EFAULT;

    rtnl_lock();
    struct fib_config cfg;
    struct nlattr *mx = nullptr;
    int err = rtentry_to_fib_config(net, (int)cmd, &rt, &cfg, &mx);
    if (err == 0) {
        if (cmd == SIOCDELRT) {
            struct fib_table *tb = fib_get_table(net, cfg.fc_table);
            err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
        } else {
            struct fib_table *tb = fib_new_table(net, cfg.fc_table);
            err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
        }
    }
    kfree(mx);
    rtnl_unlock();
    return err;
}

extern "C" {

static void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
    frn->err = -ENOENT;
    struct fib_table *tb = fib_get_table(net, frn->tb_id_in);
    if (!tb)
        return;
    struct flowi4 fl4 = {};
    fl4.daddr = frn->fl_addr;
    fl4.flowi4_mark = frn->fl_mark;
    fl4.flowi4_tos = frn->fl_tos;
    fl4.flowi4_scope = frn->fl_scope;
    struct fib_result res;
    rcu_read_lock();
    local_bh_disable();
    frn->tb_id = (u8)tb->tb_id;
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
        frn->prefixlen = res.prefixlen;
        frn->nh_sel = res.nh_sel;
        frn->type = res.type;
        frn->scope = res.scope;
    }
    local_bh_enable();
    rcu_read_unlock();
}

static void nl_fib_input(struct sk_buff *skb)
{
    struct net *net = sock_net(skb->sk);
    auto *nlh = (struct nlmsghdr *)skb->data;
    if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
        nlmsg_len(nlh) < (int)sizeof(struct fib_result_nl))
        return;
    skb = skb_copy(skb, GFP_KERNEL);
    if (!skb)
        return;
    nlh = (struct nlmsghdr *)skb->data;
    auto *frn = (struct fib_result_nl *)nlmsg_data(nlh);
    nl_fib_lookup(net, frn);
    u32 portid = NETLINK_CB(skb).portid;
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = 0;
    netlink_unicast(net->ipv4.fibnl, skb, portid, MSG_DONTWAIT);
}

static int nl_fib_lookup_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
    if (!sk)
        return -EAFNOSUPPORT;
    net->ipv4.fibnl = sk;
    return 0;
}

static void nl_fib_lookup_exit(struct net *net)
{
    netlink_kernel_release(net->ipv4.fibnl);
    net->ipv4.fibnl = nullptr;
}

static int ip_fib_net_init(struct net *net)
{
    net->ipv4.fib_num_tclassid_users = 0;
    net->ipv4.fib_table_hash = (struct hlist_head *)kzalloc(
        FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
    if (!net->ipv4.fib_table_hash)
        return -ENOMEM;
    int err = fib4_rules_init(net);
    if (err < 0) {
        kfree(net->ipv4.fib_table_hash);
        net->ipv4.fib_table_hash = nullptr;
        return err;
    }
    return 0;
}

static void ip_fib_net_exit(struct net *net)
{
    fib4_rules_exit(net);
    rtnl_lock();
    RCU_INIT_POINTER(net->ipv4.fib_local, nullptr);
    RCU_INIT_POINTER(net->ipv4.fib_main, nullptr);
    RCU_INIT_POINTER(net->ipv4.fib_default, nullptr);
    for (unsigned int i = 0; i < FIB_TABLE_HASHSZ; i++) {
        struct hlist_node *tmp;
        struct fib_table *tb;
        hlist_for_each_entry_safe(tb, tmp, &net->ipv4.fib_table_hash[i], tb_hlist) {
            hlist_del(&tb->tb_hlist);
            fib_table_flush(tb);
            fib_free_table(tb);
        }
    }
    rtnl_unlock();
    kfree(net->ipv4.fib_table_hash);
    net->ipv4.fib_table_hash = nullptr;
}

static int fib_net_init(struct net *net)
{
    int err = ip_fib_net_init(net);
    if (err < 0)
        return err;
    err = nl_fib_lookup_init(net);
    if (err < 0)
        goto out_nlfl;
    err = fib_proc_init(net);
    if (err < 0)
        goto out_proc;
    return 0;
out_proc:
    nl_fib_lookup_exit(net);
out_nlfl:
    ip_fib_net_exit(net);
    return err;
}

static void fib_net_exit(struct net *net)
{
    fib_proc_exit(net);
    nl_fib_lookup_exit(net);
    ip_fib_net_exit(net);
}

static struct pernet_operations fib_net_ops = {
    .init = fib_net_init,
    .exit = fib_net_exit,
};

} // extern "C"

extern "C" void ip_fib_init(void)
{
    // The caches first: registering the notifiers replays the events of
    // devices that exist, which may add routes at once.
    fib_trie_init();
    rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
    register_pernet_subsys(&fib_net_ops);
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
}
