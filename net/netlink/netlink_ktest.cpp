// In-kernel tests of netlink: the generic-netlink registry's refusals and
// allocations, the socket-diagnostic registry, kernel-built messages, and
// the test family "tovra_test" that the user program usr/tests/netlink.cpp
// talks to: a table that grows by requests and is dumped in parts, a
// nested attribute, and a multicast group that announces each addition;
// a dump that ends as another thread starts the next on its socket; a
// dump whose last part one reader produces while another waits to continue
// it; poll's look into a receive ring that another thread removes; a dump
// that fills a receive ring and goes on once the reader makes room, and a
// ring that stays while a frame is held for a part; and the in-use count of
// the kernel's own sockets.
#include <tovra/ktest.h>
#include <tovra/genetlink.h>
#include <tovra/sock_diag.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/net.h>
#include <tovra/rtnetlink.h>
#include <tovra/vmalloc.h>
#include <tovra/ktest_threads.h>
#include "af_netlink.h"

namespace {

// The test family's ABI, repeated in usr/tests/netlink.cpp.
enum {
    TT_CMD_UNSPEC,
    TT_CMD_ADD,         // append TT_ATTR_VALUE to the table, announce it to "events"
    TT_CMD_GET,         // dump: one message per entry, TT_ATTR_VALUE and TT_ATTR_INDEX
    TT_CMD_NEST,        // TT_ATTR_NEST holds TT_ATTR_VALUE: answered with that value
    TT_CMD_RESET,       // empty the table
};
enum {
    TT_ATTR_UNSPEC,
    TT_ATTR_VALUE,
    TT_ATTR_NEST,
    TT_ATTR_INDEX,
    __TT_ATTR_MAX,
};
constexpr int TT_ATTR_MAX = __TT_ATTR_MAX - 1;
constexpr unsigned int TT_TABLE_MAX = 8192;

// Guarded by genl_mutex (the family is not parallel).
u32 *tt_table;
unsigned int tt_len;
unsigned int tt_generation = 1;

struct genl_family tt_family;

const struct nla_policy tt_policy[TT_ATTR_MAX + 1] = {
    [TT_ATTR_UNSPEC] = {},
    [TT_ATTR_VALUE] = { .type = NLA_U32, .len = 0 },
    [TT_ATTR_NEST] = { .type = NLA_NESTED, .len = 0 },
    [TT_ATTR_INDEX] = { .type = NLA_U32, .len = 0 },
};

int tt_add(struct sk_buff *skb, struct genl_info *info)
{
    if (!info->attrs[TT_ATTR_VALUE])
        return -EINVAL;
    if (tt_len >= TT_TABLE_MAX)
        return -ENOSPC;
    u32 value = nla_get_u32(info->attrs[TT_ATTR_VALUE]);
    tt_table[tt_len++] = value;
    tt_generation++;

    struct sk_buff *msg = genlmsg_new(nla_total_size(sizeof(u32)), GFP_KERNEL);
    if (!msg)
        return 0;
    void *hdr = genlmsg_put(msg, 0, 0, &tt_family, 0, TT_CMD_ADD);
    if (!hdr || nla_put_u32(msg, TT_ATTR_VALUE, value)) {
        nlmsg_free(msg);
        return 0;
    }
    genlmsg_end(msg, hdr);
    genl_notify(&tt_family, msg, genl_info_net(info), info->snd_portid, 0, info->nlhdr,
                GFP_KERNEL);
    return 0;
}

int tt_reset(struct sk_buff *skb, struct genl_info *info)
{
    tt_len = 0;
    tt_generation++;
    return 0;
}

int tt_nest(struct sk_buff *skb, struct genl_info *info)
{
    if (!info->attrs[TT_ATTR_NEST])
        return -EINVAL;
    struct nlattr *tb[TT_ATTR_MAX + 1];
    int err = nla_parse_nested(tb, TT_ATTR_MAX, info->attrs[TT_ATTR_NEST], tt_policy);
    if (err)
        return err;
    if (!tb[TT_ATTR_VALUE])
        return -EINVAL;
    struct sk_buff *msg = genlmsg_new(nla_total_size(sizeof(u32)), GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *hdr = genlmsg_put_reply(msg, info, &tt_family, 0, TT_CMD_NEST);
    if (!hdr || nla_put_u32(msg, TT_ATTR_VALUE, nla_get_u32(tb[TT_ATTR_VALUE]))) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int tt_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    unsigned int i = (unsigned int)cb->args[0];
    cb->seq = tt_generation;
    for (; i < tt_len; i++) {
        void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tt_family,
                                NLM_F_MULTI, TT_CMD_GET);
        if (!hdr)
            break;
        if (nla_put_u32(skb, TT_ATTR_VALUE, tt_table[i]) || nla_put_u32(skb, TT_ATTR_INDEX, i)) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        nl_dump_check_consistent(cb, (struct nlmsghdr *)((char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
        genlmsg_end(skb, hdr);
    }
    cb->args[0] = i;
    return (int)skb->len;
}

const struct genl_ops tt_ops[] = {
    { .policy = tt_policy, .doit = tt_add, .dumpit = nullptr, .done = nullptr,
      .cmd = TT_CMD_ADD, .internal_flags = 0, .flags = 0 },
    { .policy = tt_policy, .doit = nullptr, .dumpit = tt_dump, .done = nullptr,
      .cmd = TT_CMD_GET, .internal_flags = 0, .flags = 0 },
    { .policy = tt_policy, .doit = tt_nest, .dumpit = nullptr, .done = nullptr,
      .cmd = TT_CMD_NEST, .internal_flags = 0, .flags = 0 },
    { .policy = tt_policy, .doit = tt_reset, .dumpit = nullptr, .done = nullptr,
      .cmd = TT_CMD_RESET, .internal_flags = 0, .flags = GENL_ADMIN_PERM },
};

const struct genl_multicast_group tt_groups[] = {
    { .name = "events" },
};

int __init tt_family_init()
{
    tt_table = (u32 *)kcalloc(TT_TABLE_MAX, sizeof(u32), GFP_KERNEL);
    if (!tt_table)
        return -ENOMEM;
    strlcpy(tt_family.name, "tovra_test", sizeof(tt_family.name));
    tt_family.version = 1;
    tt_family.maxattr = TT_ATTR_MAX;
    tt_family.netnsok = true;
    return genl_register_family_with_ops_groups(&tt_family, tt_ops, ARRAY_SIZE(tt_ops),
                                                tt_groups, ARRAY_SIZE(tt_groups));
}
late_initcall(tt_family_init);

// ---- In-kernel cases ----

int noop_doit(struct sk_buff *, struct genl_info *)
{
    return 0;
}

const struct genl_ops noop_ops[] = {
    { .policy = nullptr, .doit = noop_doit, .dumpit = nullptr, .done = nullptr,
      .cmd = 1, .internal_flags = 0, .flags = 0 },
};

struct genl_family make_family(const char *name, unsigned int id)
{
    struct genl_family f = {};
    strlcpy(f.name, name, sizeof(f.name));
    f.id = id;
    return f;
}

} // namespace

KTEST(netlink, genl_registration_refusals)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // the unnamed group
    struct genl_family dup = make_family("nlctrl", 0);
    KEXPECT_EQ(genl_register_family_with_ops(&dup, noop_ops, 1), -EEXIST);
    struct genl_family low = make_family("kt_low", 5);
    KEXPECT_EQ(genl_register_family_with_ops(&low, noop_ops, 1), -EINVAL);
    struct genl_family high = make_family("kt_high", 1024);
    KEXPECT_EQ(genl_register_family_with_ops(&high, noop_ops, 1), -EINVAL);
    struct genl_family taken = make_family("kt_taken", GENL_ID_CTRL);
    KEXPECT_EQ(genl_register_family_with_ops(&taken, noop_ops, 1), -EEXIST);

    const struct genl_ops twice[] = { noop_ops[0], noop_ops[0] };
    struct genl_family dupcmd = make_family("kt_dupcmd", 0);
    KEXPECT_EQ(genl_register_family_with_ops(&dupcmd, twice, 2), -EINVAL);
    struct genl_ops neither = noop_ops[0];
    neither.doit = nullptr;
    struct genl_family empty = make_family("kt_empty", 0);
    KEXPECT_EQ(genl_register_family_with_ops(&empty, &neither, 1), -EINVAL);

    static const struct genl_multicast_group unnamed[] = { { .name = "" } };
    struct genl_family nogrp = make_family("kt_nogrp", 0);
    KEXPECT_EQ(genl_register_family_with_ops_groups(&nogrp, noop_ops, 1, unnamed, 1), -EINVAL);
}

// Ids count up from the generator's position; group numbers come as runs of
// free numbers, and a family unregistered gives its id and numbers back.
KTEST(netlink, genl_ids_and_group_runs)
{
    static const struct genl_multicast_group three[] = {
        { .name = "a" }, { .name = "b" }, { .name = "c" },
    };
    struct genl_family a = make_family("kt_a", 0);
    struct genl_family b = make_family("kt_b", 0);
    KASSERT(genl_register_family_with_ops_groups(&a, noop_ops, 1, three, 3) == 0);
    KASSERT(genl_register_family_with_ops_groups(&b, noop_ops, 1, three, 3) == 0);
    KEXPECT(a.id >= 19 && a.id <= 1023, "id %u", a.id);
    KEXPECT_NE(a.id, b.id);
    KEXPECT(a.mcgrp_offset >= 2 && a.mcgrp_offset != GENL_ID_CTRL, "offset %u", a.mcgrp_offset);
    // Runs never overlap each other or the reserved numbers 16 to 18.
    for (unsigned int i = 0; i < 3; i++) {
        unsigned int g = a.mcgrp_offset + i, h = b.mcgrp_offset + i;
        KEXPECT(g < 16 || g > 18, "group %u", g);
        KEXPECT(h < 16 || h > 18, "group %u", h);
        for (unsigned int j = 0; j < 3; j++)
            KEXPECT_NE(g, b.mcgrp_offset + j);
    }
    unsigned int a_offset = a.mcgrp_offset;
    KEXPECT_EQ(genl_unregister_family(&a), 0);
    KEXPECT_EQ(genl_unregister_family(&a), -ENOENT);
    struct genl_family c = make_family("kt_c", 0);
    KASSERT(genl_register_family_with_ops_groups(&c, noop_ops, 1, three, 3) == 0);
    KEXPECT_EQ(c.mcgrp_offset, a_offset);
    KEXPECT_EQ(genl_unregister_family(&b), 0);
    KEXPECT_EQ(genl_unregister_family(&c), 0);
}

// Families with more groups than the first bitmap word holds: the bitmap
// grows instead of being written past, and the generic socket's listener
// record covers every number handed out.
KTEST(netlink, genl_group_bitmap_grows)
{
    static struct genl_multicast_group many[20];
    for (unsigned int i = 0; i < ARRAY_SIZE(many); i++)
        snprintf(many[i].name, sizeof(many[i].name), "g%u", i);
    struct genl_family fams[4];
    char names[4][16];
    unsigned int registered = 0;
    for (unsigned int i = 0; i < 4; i++) {
        snprintf(names[i], sizeof(names[i]), "kt_many%u", i);
        fams[i] = make_family(names[i], 0);
        int err = genl_register_family_with_ops_groups(&fams[i], noop_ops, 1, many, 20);
        KEXPECT_EQ(err, 0, "family %u", i);
        if (err)
            break;
        registered++;
        unsigned int last = fams[i].mcgrp_offset + 19;
        KEXPECT(last < nl_table[NETLINK_GENERIC].groups, "group %u beyond %u", last,
                nl_table[NETLINK_GENERIC].groups);
    }
    for (unsigned int i = 0; i < registered; i++)
        KEXPECT_EQ(genl_unregister_family(&fams[i]), 0);
}

KTEST(netlink, sock_diag_registry)
{
    static int (*const dump)(struct sk_buff *, struct nlmsghdr *) = nullptr;
    static const struct sock_diag_handler h = { .family = 1, .dump = dump };
    static const struct sock_diag_handler h2 = { .family = 1, .dump = dump };
    static const struct sock_diag_handler bad = { .family = 41, .dump = dump };
    KEXPECT_EQ(sock_diag_register(&bad), -EINVAL);
    int err = sock_diag_register(&h);
    if (err == -EBUSY)
        return;     // a real handler for the family is there
    KASSERT(err == 0);
    KEXPECT_EQ(sock_diag_register(&h2), -EBUSY);
    sock_diag_unregister(&h);
    KEXPECT_EQ(sock_diag_register(&h2), 0);
    sock_diag_unregister(&h2);

    u32 cookie[2];
    int obj;
    sock_diag_save_cookie(&obj, cookie);
    KEXPECT_EQ(sock_diag_check_cookie(&obj, cookie), 0);
    KEXPECT_EQ(sock_diag_check_cookie(&cookie, cookie), -ESTALE);
    const u32 any[2] = { ~0U, ~0U };
    KEXPECT_EQ(sock_diag_check_cookie(&cookie, any), 0);
    const u32 half[2] = { ~0U, 0 };
    KEXPECT_EQ(sock_diag_check_cookie(&cookie, half), -ESTALE);
}

// The kernel's sockets exist and nobody listens to a group nobody joined.
KTEST(netlink, kernel_sockets_and_listeners)
{
    KASSERT(init_net.genl_sock != nullptr);
    KEXPECT(init_net.diag_nlsk != nullptr);
    // One kernel socket per namespace.
    KEXPECT(nl_table[NETLINK_GENERIC].registered >= 1);
    KEXPECT(nl_table[NETLINK_KOBJECT_UEVENT].registered >= 1);
    KEXPECT(nl_table[NETLINK_SOCK_DIAG].registered >= 1);
    KEXPECT_EQ(nl_table[3].registered, 0);
    KEXPECT(!netlink_has_listeners(init_net.genl_sock, 30));
    // A broadcast that reaches nobody is -ESRCH and frees the buffer.
    struct sk_buff *skb = nlmsg_new(0, GFP_KERNEL);
    KASSERT(skb != nullptr);
    KEXPECT(nlmsg_put(skb, 0, 0, NLMSG_MIN_TYPE, 0, 0) != nullptr);
    KEXPECT_EQ(netlink_broadcast(init_net.genl_sock, skb, 0, 30, GFP_KERNEL), -ESRCH);
    // Unicast to a port nobody holds.
    skb = nlmsg_new(0, GFP_KERNEL);
    KASSERT(skb != nullptr);
    KEXPECT_EQ(netlink_unicast(init_net.genl_sock, skb, 0x7ffffff0, MSG_DONTWAIT), -ECONNREFUSED);
}

namespace {

// A routing socket of the kernel's own, bound to a port of its own and,
// when group is non-zero, joined to it.
struct socket *route_member(u32 group, bool no_enobufs)
{
    struct socket *sock = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
        return nullptr;
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    a.nl_groups = group ? 1u << (group - 1) : 0;
    int on = 1;
    if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)) ||
        (no_enobufs && kernel_setsockopt(sock, SOL_NETLINK, NETLINK_NO_ENOBUFS, (char *)&on,
                                         sizeof(on)))) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

int recv_into(struct socket *sock, void *buf, size_t len)
{
    struct msghdr msg = {};
    struct kvec v = { buf, len };
    return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_DONTWAIT);
}

// A generic socket of the kernel's own, bound and joined to group.
struct socket *genl_member(unsigned int group)
{
    struct socket *sock = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock))
        return nullptr;
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    int g = (int)group;
    if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)) ||
        kernel_setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&g, sizeof(g))) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

int hook_calls[8];
int hook_count;

void record_hook(int group)
{
    if (hook_count < (int)ARRAY_SIZE(hook_calls))
        hook_calls[hook_count] = group;
    hook_count++;
}

} // namespace

// Unregistering a family that is not registered (again, or never) is
// refused and touches nothing: the group numbers it had may belong to
// another family by now, with members of its own.
KTEST(netlink, genl_unregistering_an_unknown_family_changes_nothing)
{
    static const struct genl_multicast_group three[] = {
        { .name = "a" }, { .name = "b" }, { .name = "c" },
    };
    struct genl_family a = make_family("kt_gone", 0);
    KASSERT(genl_register_family_with_ops_groups(&a, noop_ops, 1, three, 3) == 0);
    KEXPECT_EQ(genl_unregister_family(&a), 0);
    struct genl_family c = make_family("kt_heir", 0);
    KASSERT(genl_register_family_with_ops_groups(&c, noop_ops, 1, three, 3) == 0);
    KEXPECT_EQ(c.mcgrp_offset, a.mcgrp_offset, "the numbers were not handed on");
    unsigned int group = c.mcgrp_offset + 1;
    struct socket *member = genl_member(group);
    KASSERT(member != nullptr);
    KEXPECT(netlink_has_listeners(init_net.genl_sock, group));

    KEXPECT_EQ(genl_unregister_family(&a), -ENOENT);
    KEXPECT(netlink_has_listeners(init_net.genl_sock, group), "the heir's member was removed");
    struct genl_family d = make_family("kt_next", 0);
    KASSERT(genl_register_family_with_ops_groups(&d, noop_ops, 1, three, 3) == 0);
    for (unsigned int i = 0; i < 3; i++)
        for (unsigned int j = 0; j < 3; j++)
            KEXPECT_NE(d.mcgrp_offset + i, c.mcgrp_offset + j, "the heir's numbers were freed");

    sock_release(member);
    KEXPECT_EQ(genl_unregister_family(&d), 0);
    KEXPECT_EQ(genl_unregister_family(&c), 0);
}

// Callers pass -errno: each member's next receive call returns that error,
// and only -ENOBUFS spares a member that asked never to get it.
KTEST(netlink, set_err_gives_members_the_callers_error)
{
    const u32 group = RTNLGRP_NOP2;    // a group the kernel never sends to
    const struct {
        int code;
        bool no_enobufs;
        int spared;
    } cases[] = {
        { -ENOBUFS, false, 0 },
        { -ENOBUFS, true, 1 },
        { -EINVAL, false, 0 },
        { -EINVAL, true, 0 },
    };
    for (const auto &c : cases) {
        struct socket *m = route_member(group, c.no_enobufs);
        KASSERT(m != nullptr);
        KEXPECT_EQ(netlink_set_err(init_net.rtnl, 0, group, c.code), c.spared, "code %d", c.code);
        char buf[16];
        const int want = c.spared ? -EAGAIN : c.code;
        KEXPECT_EQ(recv_into(m, buf, sizeof(buf)), want, "code %d, never-ENOBUFS %d", c.code,
                   c.no_enobufs);
        sock_release(m);
    }
    // The routing layer's own entry passes its negative error through.
    struct socket *m = route_member(group, false);
    KASSERT(m != nullptr);
    rtnl_set_sk_err(&init_net, group, -ENOBUFS);
    char buf[16];
    KEXPECT_EQ(recv_into(m, buf, sizeof(buf)), -ENOBUFS);
    sock_release(m);
}

// The address of a received message names its group in a 32-bit mask; a
// group above 32 has no bit there (the packet-info message names it).
KTEST(netlink, received_group_mask_and_packet_info)
{
    struct socket *rx = route_member(0, false);
    KASSERT(rx != nullptr);
    int on = 1;
    KASSERT(kernel_setsockopt(rx, SOL_NETLINK, NETLINK_PKTINFO, (char *)&on, sizeof(on)) == 0);
    const struct {
        u32 group;
        u32 mask;
    } cases[] = {
        { 0, 0 }, { 1, 1 }, { 32, 0x80000000u }, { 33, 0 }, { 40, 0 },
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = nlmsg_new(0, GFP_KERNEL);
        KASSERT(skb != nullptr);
        KEXPECT(nlmsg_put(skb, 0, 0, NLMSG_MIN_TYPE, 0, 0) != nullptr);
        NETLINK_CB(skb).dst_group = c.group;
        KEXPECT(netlink_unicast(init_net.rtnl, skb, nlk_sk(rx->sk)->portid, MSG_DONTWAIT) > 0);
        char buf[64];
        union {
            struct cmsghdr h;
            char space[CMSG_SPACE(sizeof(struct nl_pktinfo))];
        } control = {};
        struct sockaddr_nl from = {};
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_control = &control;
        msg.msg_controllen = sizeof(control);
        struct kvec v = { buf, sizeof(buf) };
        KEXPECT_EQ(kernel_recvmsg(rx, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT),
                   (int)NLMSG_HDRLEN, "group %u", c.group);
        KEXPECT_EQ(from.nl_groups, c.mask, "group %u", c.group);
        KEXPECT(control.h.cmsg_level == SOL_NETLINK && control.h.cmsg_type == NETLINK_PKTINFO &&
                    ((struct nl_pktinfo *)CMSG_DATA(&control.h))->group == c.group,
                "group %u", c.group);
    }
    sock_release(rx);
}

// A unicast above the good size needs no contiguous block; one to a group,
// or a small one, is an ordinary buffer. Either arrives whole.
KTEST(netlink, large_unicast_head_from_vmalloc)
{
    const u32 group = RTNLGRP_NOP2;
    struct socket *rx = route_member(group, false);
    struct socket *tx = route_member(0, false);
    KASSERT(rx != nullptr && tx != nullptr);
    const struct {
        size_t len;
        bool to_group;
        bool vmalloced;
    } cases[] = {
        { 4000, false, true },
        { NLMSG_GOODSIZE + 1, false, true },
        { NLMSG_GOODSIZE, false, false },
        { 4000, true, false },
    };
    static char out[4096], in[4096];
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.len; i++)
            out[i] = (char)(i * 7 + c.len);
        struct sockaddr_nl to = {};
        to.nl_family = AF_NETLINK;
        to.nl_pid = c.to_group ? 0 : nlk_sk(rx->sk)->portid;
        to.nl_groups = c.to_group ? 1u << (group - 1) : 0;
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        struct kvec v = { out, c.len };
        KEXPECT_EQ(kernel_sendmsg(tx, &msg, &v, 1, c.len), (int)c.len, "len %u", (unsigned)c.len);
        struct sk_buff *skb = skb_peek(&rx->sk->sk_receive_queue);
        KASSERT(skb != nullptr);
        KEXPECT_EQ(is_vmalloc_addr(skb->head), c.vmalloced, "len %u, group %d", (unsigned)c.len,
                   c.to_group);
        KEXPECT_EQ(recv_into(rx, in, sizeof(in)), (int)c.len);
        KEXPECT(memcmp(in, out, c.len) == 0, "len %u", (unsigned)c.len);
    }
    sock_release(tx);
    sock_release(rx);
}

namespace {

// Two dumps on one socket, each started by a thread of its own on one CPU:
// the first dump's only pass wakes the second thread, a FIFO one, which
// waits for the callback mutex; the first dump's end lets it go and it
// preempts there, filling the callback in with its own request and module
// before the first dump has given back its own.
struct dump_pair {
    struct sock *ssk;
    struct sk_buff *req[2];
    struct task_struct *second;
    bool second_waited;         // the second thread was asleep on the mutex
    int ret[2];
    struct completion done[2];
};
dump_pair *the_pair;

int empty_dump(struct sk_buff *, struct netlink_callback *) { return 0; }

int first_dump(struct sk_buff *, struct netlink_callback *)
{
    dump_pair *p = the_pair;
    wake_up_process(p->second);
    p->second_waited = READ_ONCE(p->second->state) == TASK_UNINTERRUPTIBLE;
    return 0;
}

int start_dump(dump_pair *p, int i)
{
    struct netlink_dump_control c = {};
    c.dump = i ? empty_dump : first_dump;
    struct sk_buff *skb = p->req[i];
    p->ret[i] = __netlink_dump_start(p->ssk, skb, (struct nlmsghdr *)skb->data, &c);
    complete(&p->done[i]);
    return locking_ktest::wait_for_stop();
}

int first_fn(void *arg) { return start_dump((dump_pair *)arg, 0); }
int second_fn(void *arg) { return start_dump((dump_pair *)arg, 1); }

} // namespace

// A dump's end releases its own request and module, not those of a dump
// that another thread starts once the callback mutex is free.
KTEST(netlink, dump_end_releases_its_own_request)
{
    struct socket *sock = route_member(0, false);
    KASSERT(sock != nullptr);
    const u32 portid = nlk_sk(sock->sk)->portid;
    dump_pair p = {};
    p.ssk = init_net.rtnl;
    for (int i = 0; i < 2; i++) {
        init_completion(&p.done[i]);
        p.req[i] = nlmsg_new(0, GFP_KERNEL);
        KASSERT(p.req[i] != nullptr);
        KASSERT(nlmsg_put(p.req[i], portid, 100 + i, RTM_GETLINK, 0, NLM_F_REQUEST | NLM_F_DUMP));
        NETLINK_CB(p.req[i]).portid = portid;
        // The sender's reference, as netlink_unicast_kernel holds one, and
        // the case's, so that a reference taken away frees nothing.
        skb_get(p.req[i]);
    }
    the_pair = &p;
    const int cpu = raw_smp_processor_id();
    struct task_struct *first = kthread_create(first_fn, &p, "nl_dump1");
    KASSERT(!IS_ERR(first));
    p.second = kthread_create(second_fn, &p, "nl_dump2");
    KASSERT(!IS_ERR(p.second));
    kthread_bind(first, (unsigned int)cpu);
    kthread_bind(p.second, (unsigned int)cpu);
    locking_ktest::make_fifo(p.second, 1);
    wake_up_process(first);
    wait_for_completion(&p.done[0]);
    wait_for_completion(&p.done[1]);
    kthread_stop(first);
    kthread_stop(p.second);
    the_pair = nullptr;
    KEXPECT(p.second_waited, "the second dump did not wait for the first");
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(p.ret[i], -EINTR, "dump %d", i);
        // Each dump gave back the reference it took: the sender's and the
        // case's are left.
        KEXPECT_EQ(atomic_read(&p.req[i]->users), 2, "request %d", i);
        for (int n = atomic_read(&p.req[i]->users); n > 0; n--)
            kfree_skb(p.req[i]);
    }
    // Both ends went out, each with its request's number.
    for (u32 seq = 100; seq < 102; seq++) {
        alignas(4) char buf[64];
        KEXPECT(recv_into(sock, buf, sizeof(buf)) >= (int)NLMSG_HDRLEN);
        KEXPECT_EQ(((struct nlmsghdr *)buf)->nlmsg_type, NLMSG_DONE);
        KEXPECT_EQ(((struct nlmsghdr *)buf)->nlmsg_seq, seq);
    }
    sock_release(sock);
}

namespace {

// Two readers of one socket continue its dump: the first produces the last
// part while the second, a FIFO thread on the same CPU woken from inside
// that part, waits for the callback mutex after seeing the dump running.
struct resume_pair {
    struct socket *sock;
    struct task_struct *second;
    int parts;
    bool second_waited;         // the second reader was asleep on the mutex
    int got[2];
    struct completion done[2];
};
resume_pair *the_resume;

int two_part_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    resume_pair *p = the_resume;
    if (p->parts++ == 0) {
        // The first part, produced by the dump's start.
        if (!nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWLINK, 4,
                       NLM_F_MULTI))
            return -EMSGSIZE;
        return (int)skb->len;
    }
    wake_up_process(p->second);
    p->second_waited = READ_ONCE(p->second->state) == TASK_UNINTERRUPTIBLE;
    return 0;
}

int resume_reader(resume_pair *p, int i)
{
    alignas(4) char buf[64];
    p->got[i] = recv_into(p->sock, buf, sizeof(buf));
    complete(&p->done[i]);
    return locking_ktest::wait_for_stop();
}

int resume_first_fn(void *arg) { return resume_reader((resume_pair *)arg, 0); }
int resume_second_fn(void *arg) { return resume_reader((resume_pair *)arg, 1); }

} // namespace

// A reader that finds the dump already ended by another reader once it has
// the callback mutex has nothing to continue: no error for the socket.
KTEST(netlink, dump_ended_by_another_reader_is_no_error)
{
    struct socket *sock = route_member(0, false);
    KASSERT(sock != nullptr);
    const u32 portid = nlk_sk(sock->sk)->portid;
    resume_pair p = {};
    p.sock = sock;
    init_completion(&p.done[0]);
    init_completion(&p.done[1]);
    the_resume = &p;

    struct sk_buff *req = nlmsg_new(0, GFP_KERNEL);
    KASSERT(req != nullptr);
    KASSERT(nlmsg_put(req, portid, 7, RTM_GETLINK, 0, NLM_F_REQUEST | NLM_F_DUMP));
    NETLINK_CB(req).portid = portid;
    struct netlink_dump_control c = {};
    c.dump = two_part_dump;
    KEXPECT_EQ(__netlink_dump_start(init_net.rtnl, req, (struct nlmsghdr *)req->data, &c), -EINTR);
    kfree_skb(req);

    // A second datagram behind the first part, for the second reader.
    struct sk_buff *extra = nlmsg_new(4, GFP_KERNEL);
    KASSERT(extra != nullptr);
    KASSERT(nlmsg_put(extra, 0, 8, RTM_NEWLINK, 4, 0));
    KEXPECT(netlink_unicast(init_net.rtnl, extra, portid, MSG_DONTWAIT) > 0);

    const int cpu = raw_smp_processor_id();
    struct task_struct *first = kthread_create(resume_first_fn, &p, "nl_resume1");
    KASSERT(!IS_ERR(first));
    p.second = kthread_create(resume_second_fn, &p, "nl_resume2");
    KASSERT(!IS_ERR(p.second));
    kthread_bind(first, (unsigned int)cpu);
    kthread_bind(p.second, (unsigned int)cpu);
    locking_ktest::make_fifo(p.second, 1);
    wake_up_process(first);
    wait_for_completion(&p.done[0]);
    wait_for_completion(&p.done[1]);
    kthread_stop(first);
    kthread_stop(p.second);
    the_resume = nullptr;

    KEXPECT(p.second_waited, "the second reader did not wait for the first");
    KEXPECT_EQ(p.parts, 2);
    KEXPECT(p.got[0] > 0 && p.got[1] > 0, "%d %d", p.got[0], p.got[1]);
    KEXPECT_EQ(sock->sk->sk_err, 0);
    alignas(4) char buf[64];
    KEXPECT(recv_into(sock, buf, sizeof(buf)) >= (int)NLMSG_HDRLEN);
    KEXPECT_EQ(((struct nlmsghdr *)buf)->nlmsg_type, NLMSG_DONE);
    KEXPECT_EQ(recv_into(sock, buf, sizeof(buf)), -EAGAIN);
    sock_release(sock);
}

namespace {

struct ring_race {
    struct sock *sk;
    volatile int stop;
    unsigned long looks;
};

int ring_looker_fn(void *arg)
{
    auto *r = (ring_race *)arg;
    while (!READ_ONCE(r->stop)) {
        (void)netlink_dump_space(r->sk);
        r->looks++;
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

// Poll's look for room in the receive ring, on another CPU, while the ring
// is set up and removed again and again: it reads the ring the removal
// swaps out and frees.
KTEST(netlink, ring_room_look_races_ring_removal)
{
    if (num_online_cpus() < 2)
        return;
    struct socket *sock = route_member(0, false);
    KASSERT(sock != nullptr);
    ring_race r = {};
    r.sk = sock->sk;
    struct task_struct *looker = kthread_create(ring_looker_fn, &r, "nl_ringlook");
    KASSERT(!IS_ERR(looker));
    kthread_bind(looker, (unsigned int)cpumask_any_but(cpu_online_mask, raw_smp_processor_id()));
    wake_up_process(looker);
    while (!READ_ONCE(r.looks))
        cpu_relax();

    const struct nl_mmap_req up = { 4096, 1, 2048, 2 }, down = {};
    int failed = 0;
    for (int i = 0; i < 4000 && !failed; i++) {
        if (netlink_set_ring(sock->sk, &up, false, false) ||
            netlink_set_ring(sock->sk, &down, false, false))
            failed = i + 1;
    }
    WRITE_ONCE(r.stop, 1);
    kthread_stop(looker);
    KEXPECT_EQ(failed, 0, "a set-up or removal failed in round %d", failed);
    KEXPECT(r.looks > 0);
    sock_release(sock);
}

namespace {

constexpr u32 NUMBERED_PARTS = 5;

// One message per part, carrying the part's number.
int numbered_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    if (cb->args[0] == NUMBERED_PARTS)
        return 0;
    struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                     RTM_NEWLINK, sizeof(u32), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    *(u32 *)nlmsg_data(nlh) = (u32)cb->args[0]++;
    return (int)skb->len;
}

} // namespace

// A dump into a receive ring whose frames all hold messages the reader has
// not taken: continuing it then fails with ENOBUFS and produces nothing, and
// once the reader frees frames the dump goes on from where it stopped, so
// the reader sees every part in order. Parts fit a frame.
KTEST(netlink, dump_into_a_full_receive_ring_loses_no_part)
{
    struct socket *sock = route_member(0, false);
    KASSERT(sock != nullptr);
    struct sock *sk = sock->sk;
    const u32 portid = nlk_sk(sk)->portid;
    const struct nl_mmap_req req = { 8192, 1, 4096, 2 };
    KASSERT(netlink_set_ring(sk, &req, false, false) == 0);
    char *block = (char *)nlk_sk(sk)->rx_ring.pg_vec[0];

    struct sk_buff *rq = nlmsg_new(0, GFP_KERNEL);
    KASSERT(rq != nullptr);
    KASSERT(nlmsg_put(rq, portid, 9, RTM_GETLINK, 0, NLM_F_REQUEST | NLM_F_DUMP));
    NETLINK_CB(rq).portid = portid;
    struct netlink_dump_control c = {};
    c.dump = numbered_dump;
    // The first part fills frame 0, the next frame 1; then the ring is full.
    KEXPECT_EQ(__netlink_dump_start(init_net.rtnl, rq, (struct nlmsghdr *)rq->data, &c), -EINTR);
    kfree_skb(rq);
    KEXPECT_EQ(netlink_dump(sk), 0);
    KEXPECT_EQ(netlink_dump(sk), -ENOBUFS);
    KEXPECT_EQ(sk->sk_err, ENOBUFS);
    KEXPECT_EQ(atomic_read(&nlk_sk(sk)->rx_ring.pending), 0);

    u32 seen[NUMBERED_PARTS + 2];
    unsigned int n = 0, pos = 0;
    bool done = false;
    for (int round = 0; round < 32 && !done; round++) {
        auto *hdr = (struct nl_mmap_hdr *)(block + pos * 4096);
        if (READ_ONCE(hdr->nm_status) != NL_MMAP_STATUS_VALID) {
            KEXPECT_EQ(hdr->nm_status, (unsigned int)NL_MMAP_STATUS_UNUSED, "frame %u", pos);
            KEXPECT_EQ(netlink_dump(sk), 0, "round %d", round);
            continue;
        }
        auto *nlh = (struct nlmsghdr *)((char *)hdr + NL_MMAP_HDRLEN);
        KEXPECT_EQ(hdr->nm_len, nlh->nlmsg_len);
        if (nlh->nlmsg_type == NLMSG_DONE)
            done = true;
        else if (n < ARRAY_SIZE(seen))
            seen[n++] = *(u32 *)nlmsg_data(nlh);
        WRITE_ONCE(hdr->nm_status, (unsigned int)NL_MMAP_STATUS_UNUSED);
        pos ^= 1;
    }
    KEXPECT(done, "the dump did not end");
    KEXPECT_EQ(n, NUMBERED_PARTS);
    for (unsigned int i = 0; i < n; i++)
        KEXPECT_EQ(seen[i], i, "message %u", i);
    KEXPECT_EQ(atomic_read(&nlk_sk(sk)->rx_ring.pending), 0);
    sock_release(sock);
}

namespace {

struct nl_mmap_hdr *held_frame;
int held_err;

// A dump on another thread holding a frame for its next part, after the
// set-up found nothing mapped and before it swaps the ring out.
void reserve_while_setting_up(struct sock *sk, bool tx)
{
    if (!tx)
        held_err = netlink_ring_reserve(sk, 64, &held_frame);
}

} // namespace

// A receive ring holding a frame for a message being built stays as it is:
// its removal is refused until the frame is given back, even when the frame
// was taken after the removal looked.
KTEST(netlink, ring_with_a_reserved_frame_is_not_removed)
{
    struct socket *sock = route_member(0, false);
    KASSERT(sock != nullptr);
    struct sock *sk = sock->sk;
    const struct nl_mmap_req req = { 4096, 1, 2048, 2 }, none = {};
    KASSERT(netlink_set_ring(sk, &req, false, false) == 0);
    void **blocks = nlk_sk(sk)->rx_ring.pg_vec;

    held_frame = nullptr;
    held_err = -1;
    WRITE_ONCE(netlink_set_ring_locked_hook, reserve_while_setting_up);
    const int removed = netlink_set_ring(sk, &none, false, false);
    WRITE_ONCE(netlink_set_ring_locked_hook, nullptr);
    KEXPECT_EQ(held_err, 0);
    KEXPECT(held_frame != nullptr);
    KEXPECT_EQ(removed, -EBUSY);
    KEXPECT(nlk_sk(sk)->rx_ring.pg_vec == blocks, "the ring went while a frame was held");
    KEXPECT_EQ(netlink_set_ring(sk, &none, false, false), -EBUSY);
    if (removed == -EBUSY) {
        // Given back as an empty message, the frame lets the ring go.
        netlink_ring_unreserve(sk, held_frame);
        KEXPECT_EQ(held_frame->nm_len, 0u);
        KEXPECT_EQ(held_frame->nm_status, (unsigned int)NL_MMAP_STATUS_VALID);
        KEXPECT_EQ(netlink_set_ring(sk, &none, false, false), 0);
    }
    KEXPECT(nlk_sk(sk)->rx_ring.pg_vec == nullptr);
    sock_release(sock);
}

// A bind calls the protocol's membership hook with the index of every group
// the socket is then a member of, but only while it is a member of one of
// groups 1 to 32: a bind that leaves those calls nothing, even for a group
// above 32 joined by option.
KTEST(netlink, bind_calls_the_membership_hook_for_its_groups)
{
    const int unit = 3;     // no protocol of the system uses it
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = 64;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = record_hook;
    struct sock *ksk = netlink_kernel_create(&init_net, unit, &cfg);
    KASSERT(ksk != nullptr);
    struct socket *sock = nullptr;
    KASSERT(!sock_create_kern(AF_NETLINK, SOCK_RAW, unit, &sock));

    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    int len = sizeof(a);
    static const struct {
        u32 nl_groups;
        int join;           // joined by option before the bind, 0: none
        int calls[3];       // the hook's arguments, in order
        int n;
    } steps[] = {
        { 0x5, 0, { 0, 2 }, 2 },
        { 0x2, 40, { 1, 39 }, 2 },
        { 0, 0, {}, 0 },
        { 0x1, 0, { 0, 39 }, 2 },
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
        if (steps[i].join) {
            int g = steps[i].join;
            KEXPECT_EQ(kernel_setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&g,
                                         sizeof(g)), 0, "step %u", i);
        }
        hook_count = 0;
        a.nl_groups = steps[i].nl_groups;
        KEXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0, "step %u", i);
        // Bound now: later binds name the same port.
        KEXPECT_EQ(kernel_getsockname(sock, (struct sockaddr *)&a, &len), 0);
        KEXPECT_EQ(hook_count, steps[i].n, "step %u", i);
        for (int j = 0; j < steps[i].n && j < hook_count; j++)
            KEXPECT_EQ(hook_calls[j], steps[i].calls[j], "step %u call %d", i, j);
    }
    sock_release(sock);
    netlink_kernel_release(ksk);
    KEXPECT_EQ(nl_table[unit].registered, 0);
}

// A notification always takes the buffer over, whatever it is sent to:
// with neither a group nor a requester to report to it goes nowhere, and
// still the caller's reference is given back.
KTEST(netlink, notify_takes_the_buffer_over)
{
    struct socket *member = genl_member(GENL_ID_CTRL);
    KASSERT(member != nullptr);
    static const struct {
        unsigned int group;
        int report;
    } cases[] = {
        { 0, 0 },
        { GENL_ID_CTRL, 0 },
        { 30, 0 },          // a group nobody listens to
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        struct sk_buff *skb = nlmsg_new(0, GFP_KERNEL);
        KASSERT(skb != nullptr);
        KEXPECT(nlmsg_put(skb, 0, 0, NLMSG_MIN_TYPE, 0, 0) != nullptr);
        skb_get(skb);       // kept to see what the call gave back
        nlmsg_notify(init_net.genl_sock, skb, 0, cases[i].group, cases[i].report, GFP_KERNEL);
        KEXPECT_EQ(atomic_read(&skb->users), 1, "case %u", i);
        kfree_skb(skb);
    }
    char buf[256];
    while (recv_into(member, buf, sizeof(buf)) > 0)
        ;
    sock_release(member);
}

namespace {

// The protocol's in-use count of a namespace as the CPUs' counters add up,
// below 0 too.
int netlink_inuse_sum(struct net *net)
{
    int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(net->core.inuse, cpu)->val[netlink_proto.inuse_idx];
    return sum;
}

} // namespace

// Every netlink socket counts as in use in its namespace while it exists,
// the kernel's own too: making and releasing one leaves the count as it was.
KTEST(netlink, sockets_count_as_in_use_while_they_exist)
{
    const int unit = 3;     // no protocol of the system uses it
    int before = netlink_inuse_sum(&init_net);
    struct netlink_kernel_cfg cfg = {};
    struct sock *ksk = netlink_kernel_create(&init_net, unit, &cfg);
    KASSERT(ksk != nullptr);
    KEXPECT_EQ(netlink_inuse_sum(&init_net), before + 1, "a kernel socket is not counted");
    struct socket *sock = nullptr;
    KASSERT(!sock_create_kern(AF_NETLINK, SOCK_RAW, unit, &sock));
    KEXPECT_EQ(netlink_inuse_sum(&init_net), before + 2);
    sock_release(sock);
    netlink_kernel_release(ksk);
    KEXPECT_EQ(netlink_inuse_sum(&init_net), before, "the releases did not count both out");
}
