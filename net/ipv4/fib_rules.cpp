// IPv4 policy-routing rules: the family's plug-in to the generic rule
// engine (its rule fields, match, action and netlink configuration) and the
// three rules every namespace starts with.
#include <tovra/ip_fib.h>
#include <tovra/fib_rules.h>
#include <tovra/route.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <uapi/tovra/in.h>

extern "C" {

// The callbacks get a pointer to common and cast it to this type, so common has to stay the first
// member. Addresses and masks are kept in network order.
struct fib4_rule {
    struct fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    __be32 src;
    __be32 srcmask;
    __be32 dst;
    __be32 dstmask;
    u32 tclassid;
};
// The ops template announces fib4_rule_size rather than sizeof, so a field that pushes the struct
// past 128 bytes needs both numbers raised together.
static_assert(sizeof(struct fib4_rule) <= 128);

constexpr int fib4_rule_size = 128;

static __be32 prefix_mask_be(int len)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate zero case; its empty mask
    // matches any address. Length 24 shifts by 8 and gives 255.255.255.0.
    return len ? htonl(~0U << (32 - len)) : 0;
}

static int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int flags,
                     struct fib_lookup_arg *arg)
{
    if (int err = fib_rule_table_action(rule); err)
        return err;
    struct fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
    if (!tbl)
        return -EAGAIN;
    int err = fib_table_lookup(tbl, &flp->u.ip4, (struct fib_result *)arg->result, arg->flags);
    // A positive result means no route in this table. Like a missing table it becomes -EAGAIN,
    // which sends the engine on to the next rule. Negative errors, such as that of an unreachable
    // route, pass through and end the search.
    return err > 0 ? -EAGAIN : err;
}

// Judges a route the action already found; true discards it. With suppress_prefixlen 0 a default
// route (prefixlen 0) is dropped while a /24 stays, so a rule can use a table without its default
// route.
static bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
    auto *result = (struct fib_result *)arg->result;
    struct net_device *dev = nullptr;
    if (result->fi)
        dev = result->fi->fib_nh[0].nh_dev;
    if (result->prefixlen <= rule->suppress_prefixlen)
        goto suppress;
    if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
        goto suppress;
    return false;
suppress:
    // Without FIB_LOOKUP_NOREF the lookup took a client reference on fi, which has to be given
    // back with the discarded result. With the flag none was taken, and a put would drop someone
    // else's.
    if (!(arg->flags & FIB_LOOKUP_NOREF) && result->fi)
        fib_info_put(result->fi);
    return true;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
    auto *r = (struct fib4_rule *)rule;
    struct flowi4 *fl4 = &fl->u.ip4;
    if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
        return 0;
    if (r->tos && r->tos != fl4->flowi4_tos)
        return 0;
    return 1;
}

// The attribute checks of IPv4 rules: the engine's, with the class.
extern constexpr struct fib_rule_policy_table fib4_rule_policy = [] {
    struct fib_rule_policy_table t = fib_rule_generic_policy();
    t.p[FRA_FLOW] = { NLA_U32, 0 };
    return t;
}();

// Every check that can refuse the request comes before the class counter is touched, so a failed
// call leaves the count right.
static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh,
                        struct nlattr **tb)
{
    struct net *net = rule->fr_net;
    auto *r = (struct fib4_rule *)rule;
    if (frh->tos & ~IPTOS_TOS_MASK)
        return -EINVAL;
    if (frh->src_len > 32 || frh->dst_len > 32)
        return -EINVAL;
    // A prefix length may come without its address, which is then stored as 0. An address that is
    // present needs all four bytes, because nla_get_be32 reads that many.
    if ((frh->src_len && tb[FRA_SRC] && nla_len(tb[FRA_SRC]) < 4) ||
        (frh->dst_len && tb[FRA_DST] && nla_len(tb[FRA_DST]) < 4))
        return -EINVAL;

    // A lookup rule without a table gets the lowest unused id and a new table under it: with 1 and
    // 2 taken, id 3. No free id or a failed creation gives -ENOBUFS.
    if (rule->table == RT_TABLE_UNSPEC) {
        if (rule->action == FR_ACT_TO_TBL) {
            struct fib_table *table = nullptr;
            for (u32 id = 1; id <= RT_TABLE_MAX - 1; id++) {
                if (!fib_get_table(net, id)) {
                    table = fib_new_table(net, id);
                    break;
                }
            }
            if (!table)
                return -ENOBUFS;
            rule->table = table->tb_id;
        }
    }
    if (frh->src_len)
        r->src = tb[FRA_SRC] ? nla_get_be32(tb[FRA_SRC]) : 0;
    if (frh->dst_len)
        r->dst = tb[FRA_DST] ? nla_get_be32(tb[FRA_DST]) : 0;
    if (tb[FRA_FLOW]) {
        r->tclassid = nla_get_u32(tb[FRA_FLOW]);
        // fib4_rule_delete takes this back under the same condition, a nonzero class.
        if (r->tclassid)
            net->ipv4.fib_num_tclassid_users++;
    }
    r->src_len = frh->src_len;
    r->srcmask = prefix_mask_be(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = prefix_mask_be(r->dst_len);
    r->tos = frh->tos;
    net->ipv4.fib_has_custom_rules = true;
    return 0;
}

static void fib4_rule_delete(struct fib_rule *rule)
{
    struct net *net = rule->fr_net;
    if (((struct fib4_rule *)rule)->tclassid)
        net->ipv4.fib_num_tclassid_users--;
    // Removing a rule also departs from the initial set, so the flag is raised here too.
    net->ipv4.fib_has_custom_rules = true;
}

// Returns 1 when the rule fits the request. Zero lengths, a zero tos and absent attributes are not
// compared, so a request naming just a source prefix fits rules with any destination.
static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
    auto *r = (struct fib4_rule *)rule;
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
        return 0;
    if (frh->src_len && tb[FRA_SRC] && r->src != nla_get_be32(tb[FRA_SRC]))
        return 0;
    if (frh->dst_len && tb[FRA_DST] && r->dst != nla_get_be32(tb[FRA_DST]))
        return 0;
    return 1;
}

static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
    auto *r = (struct fib4_rule *)rule;
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if ((r->dst_len && nla_put_be32(skb, FRA_DST, r->dst)) ||
        (r->src_len && nla_put_be32(skb, FRA_SRC, r->src)) ||
        (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
        return -ENOBUFS;
    return 0;
}

static size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
    // Room for the destination, source and class that fib4_rule_fill may add; another attribute
    // there needs its share here.
    return nla_total_size(4) * 3;
}

static void fib4_rule_flush_cache(struct fib_rules_ops *ops)
{
    rt_cache_flush(ops->fro_net);
}

extern const struct fib_rules_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .rule_size = fib4_rule_size,
    .addr_size = sizeof(u32),
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .delete_ = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy.p,
};

// Lower preferences are consulted first: local at 0, main at 32766, default at 32767. Rules added
// in between therefore run after the local table and before main.
static int fib_default_rules_init(struct fib_rules_ops *ops)
{
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (err < 0)
        return err;
    err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err < 0)
        return err;
    return fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
}

} // extern "C"

extern "C" int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
    struct fib_lookup_arg arg = {};
    arg.result = res;
    // The result holds no reference on its fib_info, so the caller may use it only while something
    // else, such as an RCU read section, keeps it alive.
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(net->ipv4.rules_ops, (struct flowi *)flp, 0, &arg);
    res->tclassid = arg.rule ? ((struct fib4_rule *)arg.rule)->tclassid : 0;
    // No rule decided: nothing routes there.
    if (err == -ESRCH)
        err = -ENETUNREACH;
    return err;
}
EXPORT_SYMBOL_GPL(__fib_lookup);

extern "C" int fib4_rules_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    int err = fib_default_rules_init(ops);
    if (err < 0) {
        fib_rules_unregister(ops);
        return err;
    }
    // Set only after all three default rules are in; on failure the namespace's pointer is left as
    // it was.
    net->ipv4.rules_ops = ops;
    net->ipv4.fib_has_custom_rules = false;
    return 0;
}

extern "C" void fib4_rules_exit(struct net *net)
{
    fib_rules_unregister(net->ipv4.rules_ops);
}
