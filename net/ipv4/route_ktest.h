#pragma once
// Helpers of the route suite's query and exception cases: a route query
// over routing netlink with its answer taken apart, and a device with an
// address and a network behind an on-link gateway.
#include <tovra/ktest.h>
#include <tovra/route.h>
#include <tovra/rtnetlink.h>
#include <tovra/inetdevice.h>
#include <uapi/tovra/rtnetlink.h>
#include "../core/net_ktest.h"
#include "ipv4_link_ktest.h"

namespace route_ktest {

using ipv4_ktest::ip4;

// What a query's answer said.
struct answer {
    int err = 1;                // the acknowledgement's error
    int replies = 0;            // RTM_NEWROUTE messages seen
    struct rtmsg rtm = {};
    bool has[RTA_MAX + 1] = {};
    u32 val[RTA_MAX + 1] = {};  // the first four bytes of each attribute
    u32 mtu = 0;                // RTAX_MTU in RTA_METRICS
    struct rta_cacheinfo ci = {};
};

inline void read_reply(answer &a, struct nlmsghdr *nlh)
{
    a.replies++;
    if (nlh->nlmsg_type != RTM_NEWROUTE || nlmsg_len(nlh) < (int)sizeof(struct rtmsg))
        return;
    memcpy(&a.rtm, nlmsg_data(nlh), sizeof(a.rtm));
    struct nlattr *nla;
    int rem;
    nlmsg_for_each_attr(nla, nlh, sizeof(struct rtmsg), rem) {
        int type = nla_type(nla);
        if (type > RTA_MAX)
            continue;
        a.has[type] = true;
        if (nla_len(nla) >= 4)
            memcpy(&a.val[type], nla_data(nla), 4);
        if (type == RTA_METRICS) {
            struct nlattr *m = nla_find_nested(nla, RTAX_MTU);
            if (m)
                a.mtu = nla_get_u32(m);
        }
        if (type == RTA_CACHEINFO && nla_len(nla) >= (int)sizeof(a.ci))
            memcpy(&a.ci, nla_data(nla), sizeof(a.ci));
    }
}

struct query {
    __be32 dst = 0, src = 0;
    int iif = 0, oif = 0;
    u32 mark = 0;
    unsigned int flags = 0;     // rtm_flags
};

inline net_ktest::message query_msg(const query &q)
{
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_flags = q.flags;
    net_ktest::message m(&rtm, sizeof(rtm));
    if (q.dst)
        m.put_u32(RTA_DST, q.dst);
    if (q.src)
        m.put_u32(RTA_SRC, q.src);
    if (q.iif)
        m.put_u32(RTA_IIF, (u32)q.iif);
    if (q.oif)
        m.put_u32(RTA_OIF, (u32)q.oif);
    if (q.mark)
        m.put_u32(RTA_MARK, q.mark);
    return m;
}

inline answer ask(net_ktest::client &c, const void *payload, int len)
{
    answer a;
    a.err = c.request(RTM_GETROUTE, 0, payload, len,
                      [&](struct nlmsghdr *nlh) { read_reply(a, nlh); });
    return a;
}

inline answer ask(net_ktest::client &c, const query &q)
{
    net_ktest::message m = query_msg(q);
    return ask(c, m.data(), m.len());
}

// A device with 10.61.0.1/24, forwarding off, and 10.62.0.0/16 behind the
// on-link gateway 10.61.0.254.
struct fixture {
    ipv4_ktest::test_dev d{ ip4(10, 61, 0, 1), 24 };
    net_ktest::client c;
    int route_err = -1;
    fixture()
    {
        if (!d.ok() || !c.ok())
            return;
        d.set_conf(IPV4_DEVCONF_FORWARDING, 0);
        route_err = add_route(ip4(10, 62, 0, 0), 16, ip4(10, 61, 0, 254));
    }
    // A route to dst/len behind the on-link gw (with a preferred source,
    // realms): 0 or the error.
    int add_route(__be32 dst, u8 len, __be32 gw, __be32 prefsrc = 0,
                  int flags = NLM_F_CREATE | NLM_F_EXCL, u32 realms = 0)
    {
        struct rtmsg rtm = {};
        rtm.rtm_family = AF_INET;
        rtm.rtm_dst_len = len;
        rtm.rtm_table = RT_TABLE_MAIN;
        rtm.rtm_protocol = RTPROT_STATIC;
        rtm.rtm_scope = RT_SCOPE_UNIVERSE;
        rtm.rtm_type = RTN_UNICAST;
        net_ktest::message m(&rtm, sizeof(rtm));
        m.put_u32(RTA_DST, dst);
        m.put_u32(RTA_GATEWAY, gw);
        m.put_u32(RTA_OIF, (u32)d.dev->ifindex);
        if (prefsrc)
            m.put_u32(RTA_PREFSRC, prefsrc);
        if (realms)
            m.put_u32(RTA_FLOW, realms);
        return c.request(RTM_NEWROUTE, flags, m.data(), m.len());
    }
    bool ok() const { return d.ok() && c.ok() && route_err == 0; }
    int ifindex() const { return d.dev->ifindex; }
};

// What the output route to daddr is: its MTU (0 when there is no route),
// learnt path MTU, gateway (0: none) and flags.
struct output_facts {
    unsigned int mtu = 0;
    u32 pmtu = 0;
    __be32 gateway = 0;
    unsigned int flags = 0;
};

inline output_facts output_to(__be32 daddr)
{
    output_facts o;
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt))
        return o;
    o.mtu = dst_mtu(&rt->dst);
    o.pmtu = rt->rt_pmtu;
    o.gateway = rt->rt_uses_gateway ? rt->rt_gateway : 0;
    o.flags = rt->rt_flags;
    ip_rt_put(rt);
    return o;
}

// The next IPv4 frame a test device was given, or null; frames of other
// protocols before it are dropped.
inline struct sk_buff *next_ipv4(ipv4_ktest::test_dev &d)
{
    while (struct sk_buff *skb = d.next_sent()) {
        auto *eth = (const struct ethhdr *)skb->data;
        if (skb->len >= ETH_HLEN + 20 && eth->h_proto == htons(ETH_P_IP))
            return skb;
        kfree_skb(skb);
    }
    return nullptr;
}

// The IPv4 header of a frame next_ipv4 returned.
inline const struct iphdr *frame_ipv4(const struct sk_buff *skb)
{
    return (const struct iphdr *)(skb->data + ETH_HLEN);
}

} // namespace route_ktest
