// IPv6 policy-routing rules: the family's plug-in to the generic rule
// engine (source and destination prefixes and traffic class, the table and
// error actions, suppression, netlink configuration), the two rules every
// namespace starts with, and the lookup entry point of every IPv6 route.
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf_saddr.h>
#include <tovra/fib_rules.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <uapi/tovra/in.h>
#include "route6_internal.h"

using namespace route6;

namespace {

struct fib6_rule {
    struct fib_rule common;
    struct rt6key src;
    struct rt6key dst;
    u8 tclass;
};

constexpr int fib6_rule_size = sizeof(struct fib6_rule);

using table_lookup_t = struct rt6_info *(*)(struct net *, struct fib6_table *, struct flowi6 *, int);

extern "C" {
static int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags,
                            struct fib_lookup_arg *arg)
{
    struct flowi6 *fl6 = &flp->u.ip6;
    struct net *net = rule->fr_net;
    struct rt6_info *rt;

    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        rt = net->ipv6.ip6_null_entry;
        dst_hold(&rt->dst);
        arg->result = rt;
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        rt = net->ipv6.ip6_prohibit_entry;
        dst_hold(&rt->dst);
        arg->result = rt;
        return -EACCES;
    default:
        rt = net->ipv6.ip6_blk_hole_entry;
        dst_hold(&rt->dst);
        arg->result = rt;
        return -EINVAL;
    }

    struct fib6_table *table = fib6_get_table(net, rule->table);
    if (!table) {
        arg->result = nullptr;
        return -EAGAIN;
    }
    rt = ((table_lookup_t)arg->lookup_ptr)(net, table, fl6, flags);
    // Nothing in this table, or a throw route: the next rule decides.
    if (rt != net->ipv6.ip6_null_entry && rt->dst.error != -EAGAIN) {
        auto *r = (struct fib6_rule *)rule;
        if ((rule->flags & FIB_RULE_FIND_SADDR) && r->src.plen && !(flags & LOOKUP6_HAS_SADDR)) {
            // Chosen on the route's interface: a preferred source of the
            // route does not decide whether this rule's prefix is met.
            struct in6_addr saddr;
            bool found = ipv6_dev_get_saddr(net, rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr,
                                            &fl6->daddr, (unsigned int)flags >> 3, &saddr) == 0;
            if (!found || !ipv6_prefix_equal(&saddr, &r->src.addr, r->src.plen)) {
                ip6_rt_put(rt);
                arg->result = nullptr;
                return -EAGAIN;
            }
            fl6->saddr = saddr;
        }
        arg->result = rt;
        return 0;
    }
    ip6_rt_put(rt);
    arg->result = nullptr;
    return -EAGAIN;
}

static bool fib6_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
    auto *rt = (struct rt6_info *)arg->result;
    struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
    // A clone is a host route: the prefix that matched is its origin's.
    const struct rt6_info *matched = rt;
    if ((rt->rt6i_flags & RT6F_CACHE) && rt->dst.from)
        matched = (const struct rt6_info *)rt->dst.from;
    if (matched->rt6i_dst.plen <= rule->suppress_prefixlen)
        goto suppress_route;
    if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
        goto suppress_route;
    return false;
suppress_route:
    ip6_rt_put(rt);
    arg->result = nullptr;
    return true;
}

static int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
    auto *r = (struct fib6_rule *)rule;
    struct flowi6 *fl6 = &fl->u.ip6;
    if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, r->dst.plen))
        return 0;
    if (r->src.plen) {
        if (flags & LOOKUP6_HAS_SADDR) {
            if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, r->src.plen))
                return 0;
        } else if (!(r->common.flags & FIB_RULE_FIND_SADDR)) {
            return 0;
        }
    }
    if (r->tclass && r->tclass != ((ntohl(fl6->flowlabel) >> 20) & 0xFF))
        return 0;
    return 1;
}
}

} // namespace

extern "C" {

extern constexpr struct fib_rule_policy_table fib6_rule_policy = fib_rule_generic_policy();

} // extern "C"

namespace {

extern "C" {
static int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh,
                               struct nlattr **tb)
{
    struct net *net = rule->fr_net;
    auto *r = (struct fib6_rule *)rule;

    if (rule->action == FR_ACT_TO_TBL) {
        if (rule->table == RT_TABLE_UNSPEC)
            return -EINVAL;
        if (!fib6_new_table(net, rule->table))
            return -ENOBUFS;
    }
    // The engine checked that the addresses are 16 bytes when the lengths
    // are given; the lengths themselves must fit too.
    if (frh->src_len > 128 || frh->dst_len > 128)
        return -EINVAL;
    if (frh->src_len)
        nla_memcpy(&r->src.addr, tb[FRA_SRC], sizeof(struct in6_addr));
    if (frh->dst_len)
        nla_memcpy(&r->dst.addr, tb[FRA_DST], sizeof(struct in6_addr));
    r->src.plen = frh->src_len;
    r->dst.plen = frh->dst_len;
    r->tclass = frh->tos;
    return 0;
}

static int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    auto *r = (struct fib6_rule *)rule;
    if (frh->src_len && r->src.plen != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst.plen != frh->dst_len)
        return 0;
    if (frh->tos && r->tclass != frh->tos)
        return 0;
    if (frh->src_len && tb[FRA_SRC] && nla_memcmp(tb[FRA_SRC], &r->src.addr, sizeof(struct in6_addr)))
        return 0;
    if (frh->dst_len && tb[FRA_DST] && nla_memcmp(tb[FRA_DST], &r->dst.addr, sizeof(struct in6_addr)))
        return 0;
    return 1;
}

static int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
    auto *r = (struct fib6_rule *)rule;
    frh->dst_len = (u8)r->dst.plen;
    frh->src_len = (u8)r->src.plen;
    frh->tos = r->tclass;
    if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(struct in6_addr), &r->dst.addr)) ||
        (r->src.plen && nla_put(skb, FRA_SRC, sizeof(struct in6_addr), &r->src.addr)))
        return -ENOBUFS;
    return 0;
}

static u32 fib6_rule_default_pref(struct fib_rules_ops *)
{
    return 0x3FFF;
}

static size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
    return nla_total_size(16) * 2;
}
}

} // namespace

extern "C" {

extern const struct fib_rules_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .list = {},
    .rule_size = fib6_rule_size,
    .addr_size = sizeof(struct in6_addr),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .delete_ = nullptr,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .default_pref = fib6_rule_default_pref,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = fib6_rule_policy.p,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

} // extern "C"

namespace {

extern "C" {
static int fib6_rules_net_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    net->ipv6.fib6_rules_ops = ops;
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err) {
        fib_rules_unregister(ops);
        net->ipv6.fib6_rules_ops = nullptr;
    }
    return err;
}

static void fib6_rules_net_exit(struct net *net)
{
    fib_rules_unregister(net->ipv6.fib6_rules_ops);
    net->ipv6.fib6_rules_ops = nullptr;
}
}

} // namespace

extern "C" {

struct pernet_operations fib6_rules_net_ops = {
    .list = {},
    .init = fib6_rules_net_init,
    .exit = fib6_rules_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags,
                                   struct rt6_info *(*lookup)(struct net *, struct fib6_table *,
                                                              struct flowi6 *, int))
{
    struct fib_lookup_arg arg = {};
    arg.lookup_ptr = (void *)lookup;
    arg.flags = FIB_LOOKUP_NOREF;
    fib_rules_lookup(net->ipv6.fib6_rules_ops, (struct flowi *)fl6, flags, &arg);
    if (arg.result)
        return &((struct rt6_info *)arg.result)->dst;
    struct rt6_info *null = net->ipv6.ip6_null_entry;
    dst_hold(&null->dst);
    return &null->dst;
}

int __init fib6_rules_init(void)
{
    return register_pernet_subsys(&fib6_rules_net_ops);
}

void fib6_rules_cleanup(void)
{
    unregister_pernet_subsys(&fib6_rules_net_ops);
}

} // extern "C"
