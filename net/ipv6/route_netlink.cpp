// IPv6 route management: requests from routing netlink and the route
// ioctls turned into route additions and deletions (single and multipath),
// route messages and change notifications, routes from router
// advertisements and address configuration, and the reactions to
// interfaces going down or changing their MTU.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/mroute6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/sockios.h>
#include <tovra/addrconf_saddr.h>
#include "route6_internal.h"

using namespace route6;

namespace {

struct nla_policy_table6 {
    struct nla_policy p[RTA_MAX + 1];
};

constexpr struct nla_policy_table6 rtm_ipv6_policy_table = [] {
    nla_policy_table6 t = {};
    t.p[RTA_GATEWAY] = { NLA_UNSPEC, sizeof(struct in6_addr) };
    t.p[RTA_OIF] = { NLA_U32, 0 };
    t.p[RTA_IIF] = { NLA_U32, 0 };
    t.p[RTA_PRIORITY] = { NLA_U32, 0 };
    t.p[RTA_METRICS] = { NLA_NESTED, 0 };
    t.p[RTA_MULTIPATH] = { NLA_UNSPEC, sizeof(struct rtnexthop) };
    return t;
}();

const struct nla_policy *const rtm_ipv6_policy = rtm_ipv6_policy_table.p;

extern "C" {
static int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg)
{
    struct nlattr *tb[RTA_MAX + 1];
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy);
    if (err < 0)
        return err;

    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    __builtin_memset(cfg, 0, sizeof(*cfg));
    // Longer prefixes would make the address copies below overrun.
    if (rtm->rtm_dst_len > 128 || rtm->rtm_src_len > 128)
        return -EINVAL;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_src_len = rtm->rtm_src_len;
    cfg->fc_flags = RT6F_UP;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_type = rtm->rtm_type;
    if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE ||
        rtm->rtm_type == RTN_PROHIBIT || rtm->rtm_type == RTN_THROW)
        cfg->fc_flags |= RT6F_REJECT;
    if (rtm->rtm_type == RTN_LOCAL)
        cfg->fc_flags |= RT6F_LOCAL;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

    if (tb[RTA_GATEWAY]) {
        nla_memcpy(&cfg->fc_gateway, tb[RTA_GATEWAY], 16);
        cfg->fc_flags |= RT6F_GATEWAY;
    }
    if (tb[RTA_DST]) {
        int plen = (rtm->rtm_dst_len + 7) >> 3;
        if (nla_len(tb[RTA_DST]) < plen)
            return -EINVAL;
        nla_memcpy(&cfg->fc_dst, tb[RTA_DST], plen);
    }
    if (tb[RTA_SRC]) {
        int plen = (rtm->rtm_src_len + 7) >> 3;
        if (nla_len(tb[RTA_SRC]) < plen)
            return -EINVAL;
        nla_memcpy(&cfg->fc_src, tb[RTA_SRC], plen);
    }
    // Neither of these is in the policy: short values are refused rather
    // than read past.
    if (tb[RTA_PREFSRC]) {
        if (nla_len(tb[RTA_PREFSRC]) < 16)
            return -EINVAL;
        nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], 16);
    }
    if (tb[RTA_OIF])
        cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = (struct nlattr *)nla_data(tb[RTA_MULTIPATH]);
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_TABLE]) {
        if (nla_len(tb[RTA_TABLE]) < 4)
            return -EINVAL;
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    }
    return 0;
}
}

bool is_link_local_unicast(const struct in6_addr *a)
{
    return ipv6_addr_type(a) == (ADDR6_UNICAST | ADDR6_LINKLOCAL);
}

// The request's device reference, dropped on every way out unless the
// route takes it over.
struct dev_ref {
    struct net_device *dev = nullptr;

    ~dev_ref()
    {
        if (dev)
            dev_put(dev);
    }
};

} // namespace

extern "C" {

int ip6_route_add(struct fib6_config *cfg)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    struct fib6_table *table;
    struct rt6_info *rt = nullptr;
    dev_ref ref;
    int err = -EINVAL;
    int addr_type;

    if (cfg->fc_dst_len > 128 || cfg->fc_src_len > 128 || cfg->fc_dst_len < 0 ||
        cfg->fc_src_len < 0)
        return -EINVAL;
    if (cfg->fc_ifindex) {
        ref.dev = dev_get_by_index(net, cfg->fc_ifindex);
        if (!ref.dev)
            return -ENODEV;
        if (!__in6_dev_get(ref.dev))
            return -ENODEV;
    }
    if (cfg->fc_metric == 0)
        cfg->fc_metric = IP6_RT_PRIO_USER;

    if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
        table = fib6_get_table(net, cfg->fc_table);
        if (!table) {
            pr_warn("NLM_F_CREATE should be specified when creating new route\n");
            table = fib6_new_table(net, cfg->fc_table);
        }
    } else {
        table = fib6_new_table(net, cfg->fc_table);
    }
    if (!table)
        return -ENOBUFS;

    rt = ip6_dst_alloc(net, nullptr, (cfg->fc_flags & RT6F_ADDRCONF) ? 0 : DST_NOCOUNT, table);
    if (!rt)
        return -ENOMEM;

    if (cfg->fc_flags & RT6F_EXPIRES)
        rt6_set_expires(rt, jiffies + clock_t_to_jiffies(cfg->fc_expires));
    else
        rt6_clean_expires(rt);

    if (cfg->fc_protocol == RTPROT_UNSPEC)
        cfg->fc_protocol = RTPROT_BOOT;
    rt->rt6i_protocol = (u8)cfg->fc_protocol;

    addr_type = ipv6_addr_type(&cfg->fc_dst);
    if (addr_type & ADDR6_MULTICAST)
        rt->dst.input = ip6_mc_input;
    else if (cfg->fc_flags & RT6F_LOCAL)
        rt->dst.input = ip6_input;
    else
        rt->dst.input = ip6_forward;
    rt->dst.output = ip6_output;

    ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
    rt->rt6i_dst.plen = cfg->fc_dst_len;
    if (rt->rt6i_dst.plen == 128) {
        rt->dst.flags |= DST_HOST;
    } else if (cfg->fc_mx) {
        auto *metrics = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
        if (!metrics) {
            err = -ENOMEM;
            goto out;
        }
        dst_init_metrics(&rt->dst, metrics, false);
    }
    ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
    rt->rt6i_src.plen = cfg->fc_src_len;
    rt->rt6i_metric = cfg->fc_metric;

    // A route through loopback to an address not of this host would loop.
    if ((cfg->fc_flags & RT6F_REJECT) ||
        (ref.dev && (ref.dev->flags & IFF_LOOPBACK) && !(addr_type & ADDR6_LOOPBACK) &&
         !(cfg->fc_flags & RT6F_LOCAL))) {
        if (ref.dev != net->loopback_dev) {
            if (ref.dev)
                dev_put(ref.dev);
            ref.dev = net->loopback_dev;
            if (!ref.dev) {
                err = -ENODEV;
                goto out;
            }
            dev_hold(ref.dev);
        }
        rt->dst.output = ip6_pkt_discard_out;
        rt->dst.input = ip6_pkt_discard;
        rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
        switch (cfg->fc_type) {
        case RTN_BLACKHOLE:
            rt->dst.error = -EINVAL;
            rt->dst.output = dst_discard;
            rt->dst.input = dst_discard;
            break;
        case RTN_PROHIBIT:
            rt->dst.error = -EACCES;
            rt->dst.output = ip6_pkt_prohibit_out;
            rt->dst.input = ip6_pkt_prohibit;
            break;
        case RTN_THROW:
            rt->dst.error = -EAGAIN;
            break;
        default:
            rt->dst.error = -ENETUNREACH;
            break;
        }
        goto install_route;
    }

    if (cfg->fc_flags & RT6F_GATEWAY) {
        const struct in6_addr *gw_addr = &cfg->fc_gateway;
        rt->rt6i_gateway = *gw_addr;
        if (!is_link_local_unicast(gw_addr)) {
            if (!(ipv6_addr_type(gw_addr) & ADDR6_UNICAST)) {
                err = -EINVAL;
                goto out;
            }
            struct rt6_info *grt = rt6_lookup(net, gw_addr, nullptr, cfg->fc_ifindex, 1);
            err = -EHOSTUNREACH;
            if (!grt)
                goto out;
            if (ref.dev) {
                if (ref.dev != grt->dst.dev) {
                    ip6_rt_put(grt);
                    goto out;
                }
            } else {
                ref.dev = grt->dst.dev;
                dev_hold(ref.dev);
            }
            bool via_gateway = grt->rt6i_flags & RT6F_GATEWAY;
            ip6_rt_put(grt);
            if (via_gateway)
                goto out;
        }
        err = -EINVAL;
        if (!ref.dev || (ref.dev->flags & IFF_LOOPBACK))
            goto out;
    }

    err = -ENODEV;
    if (!ref.dev)
        goto out;

    if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
        // The preferred source must be an address of the device (or one
        // not bound to a link).
        if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, ref.dev, 0)) {
            err = -EINVAL;
            goto out;
        }
        rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
        rt->rt6i_prefsrc.plen = 128;
    } else {
        rt->rt6i_prefsrc.plen = 0;
    }
    rt->rt6i_flags = cfg->fc_flags;

install_route:
    if (cfg->fc_mx) {
        struct nlattr *nla;
        int remaining;
        nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
            int type = nla_type(nla);
            if (!type)
                continue;
            // Each metric is a u32: a shorter value is refused, not read past.
            if (type > RTAX_MAX || nla_len(nla) < (int)sizeof(u32)) {
                err = -EINVAL;
                goto out;
            }
            if (!rt6_metric_set(rt, type, nla_get_u32(nla))) {
                err = -ENOMEM;
                goto out;
            }
        }
    }

    rt->rt6i_idev = in6_dev_get(ref.dev);
    if (!rt->rt6i_idev) {
        err = -ENODEV;
        goto out;
    }
    rt->dst.dev = ref.dev;
    ref.dev = nullptr;                  // the route owns the reference now
    rt->rt6i_table = table;
    cfg->fc_nlinfo.nl_net = dev_net(rt->dst.dev);
    return __ip6_ins_rt(rt, &cfg->fc_nlinfo);

out:
    dst_free(&rt->dst);
    return err;
}

int ip6_route_del(struct fib6_config *cfg)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    struct fib6_table *table = fib6_get_table(net, cfg->fc_table);
    if (!table)
        return -ESRCH;

    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len,
                                       &cfg->fc_src, cfg->fc_src_len);
    if (fn) {
        for (struct rt6_info *rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
            if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
                continue;
            if ((cfg->fc_flags & RT6F_GATEWAY) &&
                !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
                continue;
            if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
                continue;
            dst_hold(&rt->dst);
            read_unlock_bh(&table->tb6_lock);
            return __ip6_del_rt(rt, &cfg->fc_nlinfo);
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return -ESRCH;
}

int ip6_route_multipath(struct fib6_config *cfg, int add)
{
    int last_err = 0;
    bool adding = add;
    // Next hops this request added: only those are undone when a later one
    // fails, never routes that were there before it.
    int added = 0, undo = -1;

beginning:
    {
        struct rtnexthop *rtnh = (struct rtnexthop *)cfg->fc_mp;
        int remaining = cfg->fc_mp_len;
        while (remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) &&
               rtnh->rtnh_len <= remaining && undo != 0) {
            struct fib6_config r_cfg = *cfg;
            if (rtnh->rtnh_ifindex)
                r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
            int attrlen = rtnh->rtnh_len - (int)sizeof(*rtnh);
            int err = 0;
            if (attrlen > 0) {
                struct nlattr *attrs = (struct nlattr *)((char *)rtnh + RTNH_ALIGN(sizeof(*rtnh)));
                struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
                if (nla) {
                    // A short gateway is refused rather than padded with zeros.
                    if (nla_len(nla) < 16)
                        err = -EINVAL;
                    else
                        nla_memcpy(&r_cfg.fc_gateway, nla, 16);
                    r_cfg.fc_flags |= RT6F_GATEWAY;
                }
            }
            if (!err)
                err = adding ? ip6_route_add(&r_cfg) : ip6_route_del(&r_cfg);
            if (undo > 0)
                undo--;
            if (err) {
                last_err = err;
                if (adding) {
                    adding = false;
                    undo = added;
                    goto beginning;
                }
            } else if (adding) {
                added++;
            }
            // Only the first next hop is refused for an existing route.
            if (cfg->fc_nlinfo.nlh)
                cfg->fc_nlinfo.nlh->nlmsg_flags &= ~NLM_F_EXCL;
            remaining -= RTNH_ALIGN(rtnh->rtnh_len);
            rtnh = RTNH_NEXT(rtnh);
        }
    }
    return last_err;
}

int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    if (cfg.fc_mp)
        return ip6_route_multipath(&cfg, 0);
    return ip6_route_del(&cfg);
}

int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    if (cfg.fc_mp)
        return ip6_route_multipath(&cfg, 1);
    return ip6_route_add(&cfg);
}

int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr,
                        unsigned int prefs, struct in6_addr *saddr)
{
    if (rt->rt6i_prefsrc.plen) {
        *saddr = rt->rt6i_prefsrc.addr;
        return 0;
    }
    return ipv6_dev_get_saddr(net, rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr, daddr, prefs,
                              saddr);
}

int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt,
                  const struct in6_addr *dst, const struct in6_addr *src, int iif, int type,
                  u32 portid, u32 seq, int prefix, unsigned int flags)
{
    if (prefix && !(rt->rt6i_flags & RT6F_PREFIX_RT))
        return 1;

    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = (unsigned char)rt->rt6i_dst.plen;
    rtm->rtm_src_len = (unsigned char)rt->rt6i_src.plen;
    rtm->rtm_tos = 0;
    u32 table = rt->rt6i_table ? rt->rt6i_table->tb6_id : RT_TABLE_UNSPEC;
    rtm->rtm_table = (unsigned char)table;
    if (nla_put_u32(skb, RTA_TABLE, table))
        goto nla_put_failure;

    if (rt->rt6i_flags & RT6F_REJECT) {
        switch (rt->dst.error) {
        case -EINVAL:
            rtm->rtm_type = RTN_BLACKHOLE;
            break;
        case -EACCES:
            rtm->rtm_type = RTN_PROHIBIT;
            break;
        case -EAGAIN:
            rtm->rtm_type = RTN_THROW;
            break;
        default:
            rtm->rtm_type = RTN_UNREACHABLE;
            break;
        }
    } else if ((rt->rt6i_flags & RT6F_LOCAL) || (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))) {
        rtm->rtm_type = RTN_LOCAL;
    } else {
        rtm->rtm_type = RTN_UNICAST;
    }
    rtm->rtm_flags = 0;
    if (rt->rt6i_flags & RT6F_CACHE)
        rtm->rtm_flags |= RTM_F_CLONED;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    if (rt->rt6i_flags & RT6F_DYNAMIC)
        rtm->rtm_protocol = RTPROT_REDIRECT;
    else if (rt->rt6i_flags & RT6F_ADDRCONF)
        rtm->rtm_protocol = (rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ROUTEINFO)) ? RTPROT_RA
                                                                              : RTPROT_KERNEL;
    else
        rtm->rtm_protocol = rt->rt6i_protocol;

    if (dst) {
        if (nla_put(skb, RTA_DST, 16, dst))
            goto nla_put_failure;
        rtm->rtm_dst_len = 128;
    } else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr)) {
        goto nla_put_failure;
    }
    if (src) {
        if (nla_put(skb, RTA_SRC, 16, src))
            goto nla_put_failure;
        rtm->rtm_src_len = 128;
    } else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, 16, &rt->rt6i_src.addr)) {
        goto nla_put_failure;
    }

    if (iif) {
        if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr)) {
            int err = ip6mr_get_route(net, skb, rtm, 0);
            if (err <= 0) {
                if (err == -EMSGSIZE)
                    goto nla_put_failure;
                // No forwarding entry: the input interface alone.
                if (nla_put_u32(skb, RTA_IIF, (u32)iif))
                    goto nla_put_failure;
            }
        } else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
            goto nla_put_failure;
        }
    } else if (dst) {
        struct in6_addr saddr_buf;
        if (ip6_route_get_saddr(net, rt, dst, 0, &saddr_buf) == 0 &&
            nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
            goto nla_put_failure;
    }
    if (rt->rt6i_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, dst_metrics_ptr(&rt->dst)) < 0)
        goto nla_put_failure;
    if ((rt->rt6i_flags & RT6F_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway))
        goto nla_put_failure;
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
        goto nla_put_failure;
    {
        long expires = (rt->rt6i_flags & RT6F_EXPIRES) ? (long)(rt->dst.expires - jiffies) : 0;
        if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
            goto nla_put_failure;
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
    auto *arg = (struct rt6_rtnl_dump_arg *)p_arg;
    int prefix = 0;
    const struct nlmsghdr *nlh = arg->cb->nlh;
    if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(struct rtmsg))) {
        auto *rtm = (const struct rtmsg *)nlmsg_data(nlh);
        prefix = (rtm->rtm_flags & RTM_F_PREFIX) != 0;
    }
    return rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE,
                         NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, prefix,
                         NLM_F_MULTI);
}

void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(296, GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = rt6_fill_node(net, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, 0, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[RTA_MAX + 1];
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy);
    if (err < 0)
        return err;

    struct flowi6 fl6 = {};
    if (tb[RTA_SRC]) {
        if (nla_len(tb[RTA_SRC]) < 16)
            return -EINVAL;
        nla_memcpy(&fl6.saddr, tb[RTA_SRC], 16);
    }
    if (tb[RTA_DST]) {
        if (nla_len(tb[RTA_DST]) < 16)
            return -EINVAL;
        nla_memcpy(&fl6.daddr, tb[RTA_DST], 16);
    }
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;

    struct rt6_info *rt;
    if (iif) {
        struct net_device *dev = __dev_get_by_index(net, iif);
        if (!dev)
            return -ENODEV;
        fl6.flowi6_iif = iif;
        int flags = ipv6_addr_any(&fl6.saddr) ? 0 : LOOKUP6_HAS_SADDR;
        rt = (struct rt6_info *)ip6_route_input_lookup(net, dev, &fl6, flags);
    } else {
        fl6.flowi6_oif = oif;
        rt = (struct rt6_info *)ip6_route_output(net, nullptr, &fl6);
    }

    struct sk_buff *skb = alloc_skb(3904, GFP_KERNEL);
    if (!skb) {
        ip6_rt_put(rt);
        return -ENOBUFS;
    }
    skb_reserve(skb, 216);
    skb_dst_set(skb, &rt->dst);

    err = rt6_fill_node(net, skb, rt, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE,
                        NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

int ipv6_route_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct in6_rtmsg rtmsg;
    if (copy_from_user(&rtmsg, arg, sizeof(rtmsg)))
        return -EFAULT;

    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_ifindex = rtmsg.rtmsg_ifindex;
    cfg.fc_metric = rtmsg.rtmsg_metric;
    cfg.fc_expires = rtmsg.rtmsg_info;
    cfg.fc_dst_len = rtmsg.rtmsg_dst_len;
    cfg.fc_src_len = rtmsg.rtmsg_src_len;
    cfg.fc_flags = rtmsg.rtmsg_flags;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_dst = rtmsg.rtmsg_dst;
    cfg.fc_src = rtmsg.rtmsg_src;
    cfg.fc_gateway = rtmsg.rtmsg_gateway;

    rtnl_lock();
    int err = cmd == SIOCADDRT ? ip6_route_add(&cfg) : ip6_route_del(&cfg);
    rtnl_unlock();
    return err;
}

// ---- Router advertisements and address configuration -----------------------------------------

struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev)
{
    struct fib6_table *table = fib6_get_table(dev_net(dev), RT_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *rt;
    read_lock_bh(&table->tb6_lock);
    for (rt = table->tb6_root.leaf; rt; rt = rt->dst.rt6_next) {
        if (dev == rt->dst.dev &&
            (rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT)) == (RT6F_ADDRCONF | RT6F_DEFAULT) &&
            ipv6_addr_equal(&rt->rt6i_gateway, addr))
            break;
    }
    if (rt)
        dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev,
                                     unsigned int pref)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_USER;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_UP | RT6F_EXPIRES |
                   RT6F_PREF(pref);
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_gateway = *gwaddr;
    ip6_route_add(&cfg);
    return rt6_get_dflt_router(gwaddr, dev);
}

void rt6_purge_dflt_routers(struct net *net)
{
    struct fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
    if (!table)
        return;
    for (;;) {
        struct rt6_info *rt;
        read_lock_bh(&table->tb6_lock);
        for (rt = table->tb6_root.leaf; rt; rt = rt->dst.rt6_next) {
            if ((rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ADDRCONF)) &&
                (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2))
                break;
        }
        if (rt)
            dst_hold(&rt->dst);
        read_unlock_bh(&table->tb6_lock);
        if (!rt)
            return;
        ip6_del_rt(rt);
    }
}

} // extern "C"

namespace {

extern "C" {
static struct rt6_info *rt6_get_route_info(struct net_device *dev, const struct in6_addr *prefix,
                                           int prefixlen, const struct in6_addr *gwaddr)
{
    struct fib6_table *table = fib6_get_table(dev_net(dev), RT_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *rt = nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0);
    if (fn) {
        for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
            if (rt->dst.dev != dev)
                continue;
            if ((rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY)) != (RT6F_ROUTEINFO | RT6F_GATEWAY))
                continue;
            if (!ipv6_addr_equal(&rt->rt6i_gateway, gwaddr))
                continue;
            dst_hold(&rt->dst);
            break;
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return rt;
}
}

struct rt6_info *rt6_add_route_info(struct net_device *dev, const struct in6_addr *prefix,
                                    int prefixlen, const struct in6_addr *gwaddr,
                                    unsigned int pref)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_USER;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst_len = prefixlen;
    cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_ROUTEINFO | RT6F_UP | RT6F_PREF(pref);
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_dst = *prefix;
    cfg.fc_gateway = *gwaddr;
    if (!prefixlen)
        cfg.fc_flags |= RT6F_DEFAULT;
    ip6_route_add(&cfg);
    return rt6_get_route_info(dev, prefix, prefixlen, gwaddr);
}

} // namespace

extern "C" int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr)
{
    if (len < (int)sizeof(struct route_info))
        return -EINVAL;
    const auto *rinfo = (const struct route_info *)opt;
    const u8 length = rinfo->length, prefix_len = rinfo->prefix_len;
    const unsigned int pref = rinfo->route_pref;
    if (length > 3)
        return -EINVAL;
    if (prefix_len > 128)
        return -EINVAL;
    if (prefix_len > 64 && length < 2)
        return -EINVAL;
    if (prefix_len > 0 && length < 1)
        return -EINVAL;
    // The prefix bytes the option's length claims must be there.
    if (len < length * 8)
        return -EINVAL;
    if (pref == ICMPV6_ROUTER_PREF_INVALID)
        return -EINVAL;

    unsigned long lifetime = ntohl(rinfo->lifetime);
    bool infinite = lifetime == 0xFFFFFFFFUL;
    if (!infinite && lifetime > 8589934UL)
        lifetime = 8589934UL;

    struct in6_addr prefix_buf = {};
    if (length == 3) {
        __builtin_memcpy(&prefix_buf, rinfo->prefix, 16);
    } else if (length > 1) {
        struct in6_addr raw = {};
        __builtin_memcpy(&raw, rinfo->prefix, 8);
        ipv6_addr_prefix(&prefix_buf, &raw, prefix_len);
    }

    struct rt6_info *rt;
    if (prefix_len == 0)
        rt = rt6_get_dflt_router(gwaddr, dev);
    else
        rt = rt6_get_route_info(dev, &prefix_buf, prefix_len, gwaddr);

    if (rt && !lifetime) {
        ip6_del_rt(rt);
        rt = nullptr;
    }
    if (!rt && lifetime)
        rt = rt6_add_route_info(dev, &prefix_buf, prefix_len, gwaddr, pref);
    else if (rt)
        rt->rt6i_flags = RT6F_ROUTEINFO | (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF(pref);

    if (rt) {
        if (infinite)
            rt6_clean_expires(rt);
        else
            rt6_set_expires(rt, jiffies + HZ * lifetime);
        ip6_rt_put(rt);
    }
    return 0;
}

extern "C" struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr,
                                               bool anycast)
{
    struct net *net = dev_net(idev->dev);
    struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT, nullptr);
    if (!rt)
        return (struct rt6_info *)ERR_PTR(-ENOMEM);
    rt->rt6i_idev = idev;
    in6_dev_hold(idev);
    rt->dst.flags |= DST_HOST;
    rt->dst.input = ip6_input;
    rt->dst.output = ip6_output;
    rt->rt6i_flags = RT6F_UP | RT6F_NONEXTHOP | (anycast ? RT6F_ANYCAST : RT6F_LOCAL);
    rt->rt6i_gateway = *addr;
    rt->rt6i_dst.addr = *addr;
    rt->rt6i_dst.plen = 128;
    rt->rt6i_table = fib6_get_table(net, RT_TABLE_LOCAL);
    atomic_set(&rt->dst.__refcnt, 1);
    return rt;
}

// ---- Interface events ------------------------------------------------------------------------

namespace {

struct arg_dev_net {
    struct net_device *dev;
    struct net *net;
};

extern "C" {
static int fib6_ifdown(struct rt6_info *rt, void *arg)
{
    auto *adn = (const struct arg_dev_net *)arg;
    if ((rt->dst.dev == adn->dev || !adn->dev) && rt != rt6_null(adn->net))
        return -1;
    return 0;
}
}

struct rt6_mtu_change_arg {
    struct net_device *dev;
    unsigned int mtu;
};

extern "C" {
static int rt6_mtu_change_route(struct rt6_info *rt, void *p_arg)
{
    auto *arg = (struct rt6_mtu_change_arg *)p_arg;
    struct inet6_dev *idev = __in6_dev_get(arg->dev);
    if (!idev)
        return 0;
    if (rt->dst.dev == arg->dev && !dst_metric_locked(&rt->dst, RTAX_MTU) &&
        (dst_mtu(&rt->dst) >= arg->mtu ||
         (dst_mtu(&rt->dst) < arg->mtu && dst_mtu(&rt->dst) == (unsigned int)idev->cnf.mtu6)))
        rt6_metric_set(rt, RTAX_MTU, arg->mtu);
    return 0;
}
}

struct arg_dev_net_ip {
    struct net_device *dev;
    struct net *net;
    const struct in6_addr *addr;
};

extern "C" {
static int fib6_remove_prefsrc(struct rt6_info *rt, void *arg)
{
    auto *a = (const struct arg_dev_net_ip *)arg;
    if ((!a->dev || rt->dst.dev == a->dev) && rt != rt6_null(a->net) &&
        ipv6_addr_equal(a->addr, &rt->rt6i_prefsrc.addr))
        rt->rt6i_prefsrc.plen = 0;
    return 0;
}
}

} // namespace

extern "C" {

void rt6_ifdown(struct net *net, struct net_device *dev)
{
    struct arg_dev_net adn = { dev, net };
    fib6_clean_all(net, fib6_ifdown, &adn);
    icmp6_clean_all(fib6_ifdown, &adn);
}

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
    struct rt6_mtu_change_arg arg = { dev, mtu };
    fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
    struct net_device *dev = ifp->idev->dev;
    struct arg_dev_net_ip adni = { dev, dev_net(dev), &ifp->addr };
    fib6_clean_all(adni.net, fib6_remove_prefsrc, &adni);
}

} // extern "C"
