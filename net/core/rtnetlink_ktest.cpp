// The routing-netlink core: the handler registry with family 0 as the
// fallback, the dispatcher's order of checks (type, empty message,
// permission), the walk of every family in a dump with each family's own
// cursor, and the metrics writer.
#include <tovra/ktest.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/errno.h>
#include <tovra/dst.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/socket.h>

namespace {

// A get type that no message of any family has (the one after RTM_NEWPREFIX
// is never assigned), so no subsystem registers it.
constexpr int TYPE = RTM_NEWPREFIX + 2;
static_assert(TYPE % 4 == 2 && TYPE < RTM_GETMULTICAST);

int doit_calls;
int doit_family0(struct sk_buff *, struct nlmsghdr *)
{
    doit_calls++;
    return 7;
}

int newneigh_calls;
int doit_newneigh(struct sk_buff *, struct nlmsghdr *)
{
    newneigh_calls++;
    return 0;
}

// A request from a kernel socket: it has no file, so it holds no capability.
struct sk_buff *request(struct socket *sender, int type, int family, unsigned int flags,
                        bool empty)
{
    struct sk_buff *skb = alloc_skb(NLMSG_SPACE(16), GFP_KERNEL);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, empty ? 0 : sizeof(struct rtgenmsg),
                                     flags | NLM_F_REQUEST);
    if (!empty)
        ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family = (unsigned char)family;
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).sk = sender->sk;
    return skb;
}

int dispatch(struct socket *sender, int type, int family, unsigned int flags, bool empty = false)
{
    struct sk_buff *skb = request(sender, type, family, flags, empty);
    if (!skb)
        return -ENOMEM;
    rtnl_lock();
    int err = rtnetlink_rcv_msg(skb, (struct nlmsghdr *)skb->data);
    rtnl_unlock();
    kfree_skb(skb);
    return err;
}

} // namespace

KTEST(rtnetlink, dispatch_checks_in_order)
{
    struct socket *sender;
    KASSERT(sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sender) == 0);
    KASSERT(__rtnl_register(PF_UNSPEC, TYPE, doit_family0, nullptr, nullptr) == 0);
    KASSERT(__rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, doit_newneigh, nullptr, nullptr) == 0);
    doit_calls = 0;

    static const struct {
        const char *what;
        int type, family;
        unsigned int flags;
        bool empty;
        int result;
        int calls;
    } cases[] = {
        {"type past the table", RTM_MAX + 1, 0, 0, false, -EOPNOTSUPP, 0},
        {"header only", RTM_NEWLINK, 0, 0, true, 0, 0},
        {"change without privilege", RTM_NEWLINK, 0, 0, false, -EPERM, 0},
        {"delete without privilege", RTM_DELQDISC, 0, 0, false, -EPERM, 0},
        {"set without privilege", RTM_SETLINK, 0, 0, false, -EPERM, 0},
        {"get needs none", TYPE, 0, 0, false, 7, 1},
        {"family without a table", TYPE, 200, 0, false, 7, 1},
        {"family without the slot", TYPE, PF_BRIDGE, 0, false, 7, 1},
        {"no handler anywhere", RTM_GETMDB + 0, 199, 0, false, -EOPNOTSUPP, 0},
        {"dump without dumpit", TYPE, 0, NLM_F_MATCH, false, -EOPNOTSUPP, 0},
    };
    for (const auto &c : cases) {
        int before = doit_calls;
        KEXPECT_EQ(dispatch(sender, c.type, c.family, c.flags, c.empty), c.result, "%s", c.what);
        KEXPECT_EQ(doit_calls - before, c.calls, "%s", c.what);
    }
    // The refusal comes before the handler is looked for.
    KEXPECT_EQ(dispatch(sender, RTM_NEWNEIGH, PF_BRIDGE, 0), -EPERM);
    KEXPECT_EQ(newneigh_calls, 0);

    KEXPECT_EQ(rtnl_unregister(PF_UNSPEC, TYPE), 0);
    KEXPECT_EQ(rtnl_unregister(PF_BRIDGE, RTM_NEWNEIGH), 0);
    // A family nothing registers a table for.
    KEXPECT_EQ(rtnl_unregister(100, TYPE), -ENOENT);
    KEXPECT_EQ(dispatch(sender, TYPE, 0, 0), -EOPNOTSUPP);
    sock_release(sender);
}

namespace {

// Each family's dump writes one byte per pass and is full after `fill`
// passes; it records the cursor it found.
struct family_dump {
    int family;
    int passes;
    long first_arg_seen[4];
};
family_dump dumps[3] = {{1, 0, {}}, {5, 0, {}}, {30, 0, {}}};
int order[16], norder;
int full_after;             // output "full" after this many records in one pass
int written_this_pass;

int dump_family(struct sk_buff *skb, struct netlink_callback *cb, family_dump *d)
{
    if (d->passes < 4)
        d->first_arg_seen[d->passes] = cb->args[0];
    d->passes++;
    if (norder < 16)
        order[norder++] = d->family;
    // Two records per family; the cursor says how many were sent.
    while (cb->args[0] < 2) {
        if (written_this_pass == full_after)
            return (int)skb->len ? (int)skb->len : 1;
        skb_put(skb, 1);
        written_this_pass++;
        cb->args[0]++;
    }
    return 0;
}

int dump1(struct sk_buff *skb, struct netlink_callback *cb) { return dump_family(skb, cb, &dumps[0]); }
int dump5(struct sk_buff *skb, struct netlink_callback *cb) { return dump_family(skb, cb, &dumps[1]); }
int dump30(struct sk_buff *skb, struct netlink_callback *cb) { return dump_family(skb, cb, &dumps[2]); }
int dump17_calls;
int dump17(struct sk_buff *, struct netlink_callback *)
{
    dump17_calls++;
    return 0;
}

} // namespace

KTEST(rtnetlink, dump_all_walks_families_with_their_own_cursor)
{
    KASSERT(__rtnl_register(1, TYPE, nullptr, dump1, nullptr) == 0);
    KASSERT(__rtnl_register(5, TYPE, nullptr, dump5, nullptr) == 0);
    KASSERT(__rtnl_register(PF_PACKET, TYPE, nullptr, dump17, nullptr) == 0);
    KASSERT(__rtnl_register(30, TYPE, nullptr, dump30, nullptr) == 0);

    struct nlmsghdr req = {};
    req.nlmsg_type = TYPE;
    struct netlink_callback cb = {};
    cb.nlh = &req;
    full_after = 3;             // a pass holds three records
    int passes = 0;
    int total = 0;
    rtnl_lock();
    for (; passes < 10; passes++) {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb);
        written_this_pass = 0;
        rtnl_dump_all(skb, &cb);
        total += (int)skb->len;
        unsigned int len = skb->len;
        kfree_skb(skb);
        if (len == 0)
            break;
    }
    rtnl_unlock();
    KEXPECT_EQ(total, 6);
    KEXPECT_EQ(dump17_calls, 0);
    // Pass 1: family 1 (two), family 5 (one, full). Pass 2: family 5 resumes
    // with its cursor at 1, then family 30 (two). Pass 3: nothing left.
    KEXPECT_EQ(dumps[0].passes, 1);
    KEXPECT_EQ(dumps[1].passes, 2);
    KEXPECT_EQ(dumps[1].first_arg_seen[0], 0);
    KEXPECT_EQ(dumps[1].first_arg_seen[1], 1);
    KEXPECT_EQ(dumps[2].first_arg_seen[0], 0);
    int want[] = {1, 5, 5, 30};
    KEXPECT_EQ(norder, 4);
    for (int i = 0; i < 4 && i < norder; i++)
        KEXPECT_EQ(order[i], want[i], "call %d", i);

    static const int families[] = {1, 5, PF_PACKET, 30};
    for (int f : families)
        rtnl_unregister(f, TYPE);
}

KTEST(rtnetlink, metrics_nest)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    KASSERT(skb);
    u32 metrics[RTAX_MAX] = {};
    KEXPECT_EQ(rtnetlink_put_metrics(skb, metrics), 0);
    KEXPECT_EQ(skb->len, 0u);
    metrics[RTAX_MTU - 1] = 1400;
    metrics[RTAX_QUICKACK - 1] = 1;
    int len = rtnetlink_put_metrics(skb, metrics);
    KEXPECT_EQ(len, 4 + 8 + 8);
    auto *nest = (struct nlattr *)skb->data;
    KEXPECT_EQ(nla_type(nest), RTA_METRICS);
    struct nlattr *tb[RTAX_MAX + 1] = {};
    KEXPECT_EQ(nla_parse_nested(tb, RTAX_MAX, nest, nullptr), 0);
    KEXPECT(tb[RTAX_MTU] && nla_get_u32(tb[RTAX_MTU]) == 1400);
    KEXPECT(tb[RTAX_QUICKACK] && nla_get_u32(tb[RTAX_QUICKACK]) == 1);
    KEXPECT(!tb[RTAX_LOCK]);
    kfree_skb(skb);

    // Room for the nest header but not for an attribute.
    skb = alloc_skb(8, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, (int)skb_tailroom(skb) - 8);
    KEXPECT_EQ(rtnetlink_put_metrics(skb, metrics), -EMSGSIZE);
    KEXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}

KTEST(rtnetlink, cacheinfo_from_a_destination_entry)
{
    static struct dst_entry dst;
    struct {
        long since;       // jiffies since the last use; negative: in the future
        long expires;
        u32 lastuse;
        s32 rta_expires;
    } cases[] = {
        { 250, 0, 100, 0 },
        { -250, 250, 0, 100 },
        { 0, -250, 0, -100 },
        { 25, LONG_MAX, 10, 858993458 },
        { 25, LONG_MIN, 10, -858993459 },
    };
    for (auto &c : cases) {
        memset(&dst, 0, sizeof(dst));
        atomic_set(&dst.__refcnt, 7);
        dst.__use = 42;
        dst.lastuse = jiffies - (unsigned long)c.since;
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        KASSERT(skb);
        // A tick or two before the call rounds to the same clock ticks.
        KEXPECT_EQ(rtnl_put_cacheinfo(skb, &dst, 9, c.expires, (u32)-EHOSTUNREACH), 0);
        auto *a = (struct nlattr *)skb->data;
        KEXPECT_EQ(nla_type(a), RTA_CACHEINFO);
        KEXPECT_EQ(nla_len(a), (int)sizeof(struct rta_cacheinfo));
        struct rta_cacheinfo ci;
        memcpy(&ci, nla_data(a), sizeof(ci));
        KEXPECT_EQ(ci.rta_clntref, 7u);
        KEXPECT_EQ(ci.rta_lastuse, c.lastuse, "since %ld", c.since);
        KEXPECT_EQ(ci.rta_expires, c.rta_expires, "expires %ld", c.expires);
        KEXPECT_EQ(ci.rta_error, (u32)-EHOSTUNREACH);
        KEXPECT_EQ(ci.rta_used, 42u);
        KEXPECT_EQ(ci.rta_id, 9u);
        KEXPECT_EQ(ci.rta_ts | ci.rta_tsage, 0u);
        kfree_skb(skb);
    }

    struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, (int)skb_tailroom(skb) - 32);
    KEXPECT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), -EMSGSIZE);
    KEXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}
