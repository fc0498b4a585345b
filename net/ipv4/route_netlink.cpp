// The route query of routing netlink: the route one packet would take, as
// the input or output decision makes it, written back as one route message
// with the entry's gateway, metrics and cache state.
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/mroute.h>
#include <tovra/ip.h>
#include <tovra/sock.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in.h>
#include "route_internal.h"

// Answers RTM_GETROUTE for IPv4 by running one real routing decision and describing the entry it
// returned. The request handler reads the query's attributes into a flow, makes an input lookup if
// an input device was named and an output lookup otherwise, and hangs the route on the reply
// buffer. The writer takes the route from that same buffer, so the route must be attached before
// it is called. It returns a positive length when there is a reply to send; on zero or an error
// the handler frees the buffer, and the route reference goes with it.
extern "C" int rt_fill_info(struct net *net, __be32 dst, __be32 src, const struct flowi4 *fl4,
                            struct sk_buff *skb, u32 portid, u32 seq, int event, int nowait,
                            unsigned int flags, bool notify)
{
    struct rtable *rt = skb_rtable(skb);
    // The entry may be shared: the query's notify flag goes into this reply
    // only, not onto the entry.
    unsigned int rt_flags = rt->rt_flags | (notify ? ROUTE_F_NOTIFY : 0);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *r = (struct rtmsg *)nlmsg_data(nlh);
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 0;
    r->rtm_tos = fl4->flowi4_tos;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_type = (unsigned char)rt->rt_type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = RTPROT_UNSPEC;
    // The low 16 bits of the entry's flags are dropped because the RTM_F_ flags live there;
    // ROUTE_F_NOTIFY is in the upper half and survives the mask.
    r->rtm_flags = (rt_flags & ~0xFFFFu) | RTM_F_CLONED;
    if (rt_flags & ROUTE_F_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;

    if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) || nla_put_be32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (src) {
        r->rtm_src_len = 32;
        if (nla_put_be32(skb, RTA_SRC, src))
            goto nla_put_failure;
    }
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
        goto nla_put_failure;
    if (!rt_is_input_route(rt) && fl4->saddr != src &&
        nla_put_be32(skb, RTA_PREFSRC, fl4->saddr))
        goto nla_put_failure;
    if (rt->rt_uses_gateway && nla_put_be32(skb, RTA_GATEWAY, rt->rt_gateway))
        goto nla_put_failure;

    {
        // The learnt path MTU stands in for the route's own while it lasts.
        u32 metrics[RTAX_MAX];
        // The metrics are copied because the entry may be shared and the learnt MTU must not be
        // written into it. Metric numbers start at 1, hence the slot RTAX_MTU - 1.
        memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
        if (rt->rt_pmtu && time_before(jiffies, rt->dst.expires))
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        if (rtnetlink_put_metrics(skb, metrics) < 0)
            goto nla_put_failure;
    }
    if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
        goto nla_put_failure;

    if (rt_is_input_route(rt)) {
        if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
            IPV4_DEVCONF_ALL(net, MC_FORWARDING)) {
            // Zero ends the work with nothing for the caller to send, and a negative result
            // becomes -EMSGSIZE whatever its value was. A positive result goes on to the cache
            // information, without an RTA_IIF written here.
            int err = ipmr_get_route(net, skb, fl4->saddr, fl4->daddr, r, nowait);
            if (err == 0)
                return 0;
            if (err < 0)
                goto nla_put_failure;
        } else if (nla_put_u32(skb, RTA_IIF, (u32)fl4->flowi4_iif)) {
            goto nla_put_failure;
        }
    }

    {
        // The remaining lifetime in jiffies, 0 for an entry without expiry or already past it:
        // with now at 1000 and expires at 1600 it is 600.
        long expires = 0;
        unsigned long now = jiffies;
        if (rt->dst.expires && time_before(now, rt->dst.expires))
            expires = (long)(rt->dst.expires - now);
        if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
            goto nla_put_failure;
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    // Cuts the buffer back to where this message began, so data put there earlier stays intact.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// A 32-bit attribute of the query, 0 when absent. The mark is not in the
// route messages' policy: its length is checked here, with the policy's
// error for a short value.
static int query_u32(struct nlattr *const *tb, int type, u32 *out)
{
    *out = 0;
    if (!tb[type])
        return 0;
    // A present attribute without a value has length 0 and is refused here too, unlike an absent
    // one, which reads as 0.
    if (nla_len(tb[type]) < (int)sizeof(u32))
        return -ERANGE;
    *out = nla_get_u32(tb[type]);
    return 0;
}

extern "C" int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[RTA_MAX + 1];
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0)
        return err;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);

    u32 src, dst, iif, oif, mark;
    if ((err = query_u32(tb, RTA_SRC, &src)) || (err = query_u32(tb, RTA_DST, &dst)) ||
        (err = query_u32(tb, RTA_IIF, &iif)) || (err = query_u32(tb, RTA_OIF, &oif)) ||
        (err = query_u32(tb, RTA_MARK, &mark)))
        return err;

    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // The input decision reads an IPv4 header: a dummy one, below the
    // reply, which starts past the largest link header and it.
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    memset(ip_hdr(skb), 0, sizeof(struct iphdr));
    ip_hdr(skb)->protocol = IPPROTO_ICMP;
    skb_reserve(skb, LL_MAX_HEADER + sizeof(struct iphdr));

    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos;
    fl4.flowi4_oif = (int)oif;
    fl4.flowi4_mark = mark;

    struct rtable *rt;
    // Presence decides, not the value: an RTA_IIF of 0 still takes the input branch and fails the
    // device lookup.
    if (tb[RTA_IIF]) {
        struct net_device *dev = __dev_get_by_index(net, (int)iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_free;
        }
        ip_hdr(skb)->saddr = src;
        ip_hdr(skb)->daddr = dst;
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        skb->mark = mark;
        fl4.flowi4_iif = (int)iif;
        // The input path normally runs in softirq context, so bottom halves are kept off around
        // it.
        local_bh_disable();
        err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
        local_bh_enable();
        rt = skb_rtable(skb);
        // The lookup can succeed with an entry that stands for a refusal; its positive error, such
        // as EHOSTUNREACH, becomes the query's negative one.
        if (!err && rt->dst.error)
            err = -rt->dst.error;
    } else {
        // The lookup fills the chosen source into fl4, which the writer later compares with the
        // queried one.
        rt = ip_route_output_key(net, &fl4);
        err = 0;
        if (IS_ERR(rt))
            err = (int)PTR_ERR(rt);
        else
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_free;

    err = rt_fill_info(net, dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                       RTM_NEWROUTE, 0, 0, (rtm->rtm_flags & RTM_F_NOTIFY) != 0);
    if (err <= 0)
        goto errout_free;
    // The buffer is handed over here, whatever the result, so this path must not reach
    // errout_free.
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);

errout_free:
    kfree_skb(skb);
    return err;
}

namespace route {

void route_netlink_init(void)
{
    // Only a request handler is registered: no dump and no size callback.
    rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
}

} // namespace route
