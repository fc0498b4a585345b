// In-kernel tests of the IPv4 routing tables' front end: route messages
// (accepted, listed, notified, deleted, and malformed ones refused without a
// change), the /proc/net listings, the route ioctls, the FIB lookup netlink
// protocol and the IPv4 policy rules. Routes go into tables of their own
// (100 and up) over an on-link gateway of a test device, so that no
// interface address is needed.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ip_fib.h>
#include <tovra/ip.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/pid_namespace.h>
#include <tovra/fib_rules.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/route.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/in.h>
#include "../core/net_ktest.h"
#include "ipv4_ktest.h"
#include "fib_trie_internal.h"

namespace {

using ipv4_ktest::ip4;

// Drives the kernel's routing tables from both ends and compares the two. A test fills in a route,
// turns it into a request with route_msg or multipath_msg, sends it through a netlink client, then
// reads the outcome back by a direct lookup, a dump or a /proc file. table_lookup asks one table,
// while lookup goes through the policy rules. Apart from the last test, which makes its own
// namespace, the tests work on the shared tables of init_net and check exact counts there, so they
// must leave no route behind.
constexpr u32 T1 = 100, T2 = 101;

// A test device, up, for on-link next hops. A gateway must be a unicast
// address, which needs the local table to exist (as it does once any
// address was added).
struct up_dev {
    // The %d in the name is filled with a free number, so a test can hold two of these devices at
    // once.
    net_ktest::test_netdev t{ "fibt%d", 6 };
    // The constructor reports nothing: a caller must check ok() before it uses the device.
    up_dev()
    {
        if (!t.dev)
            return;
        // Creating a table and opening a device both change network configuration, which is done
        // under the RTNL lock. Neither result is kept; a failed open shows as a missing IFF_UP in
        // ok().
        rtnl_lock();
        (void)fib_new_table(&init_net, RT_TABLE_LOCAL);
        (void)dev_open(t.dev);
        rtnl_unlock();
    }
    // The pointer is tested first, so a device that was never made gives false instead of a null
    // dereference.
    bool ok() const { return t.dev && (t.dev->flags & IFF_UP); }
    // Needs a device: call it after ok(), and not once t.dev has been cleared.
    int ifindex() const { return t.dev->ifindex; }
};

struct route {
    // Wider than the one-byte table field of the message header, so that numbers of 256 and more
    // can be asked for.
    u32 table = T1;
    __be32 dst = 0;
    u8 dst_len = 0;
    u8 type = RTN_UNICAST;
    u8 scope = RT_SCOPE_UNIVERSE;
    u8 tos = 0;
    u32 flags = 0;
    __be32 gw = 0;
    int oif = 0;
    u32 priority = 0;
};

// Copies the fields into a message without checking them. The tests of malformed requests depend
// on this: a dst_len of 33 must reach the kernel as it is.
net_ktest::message route_msg(const route &r)
{
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = r.dst_len;
    rtm.rtm_tos = r.tos;
    // The header has one byte for the table. Table 100 fits; table 300 would be sent as
    // RT_TABLE_COMPAT, with the real number in RTA_TABLE below.
    rtm.rtm_table = r.table < 256 ? (u8)r.table : (u8)RT_TABLE_COMPAT;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = r.scope;
    rtm.rtm_type = r.type;
    // Carries RTNH_F_ONLINK, which makes the kernel accept the gateway as directly reachable
    // through the given device, without a route to it.
    rtm.rtm_flags = r.flags;
    net_ktest::message m(&rtm, sizeof(rtm));
    m.put_u32(RTA_TABLE, r.table);
    // The prefix length decides, not the address: a /0 route is sent without a destination, even
    // if dst is set.
    if (r.dst_len)
        m.put_u32(RTA_DST, r.dst);
    if (r.gw)
        m.put_u32(RTA_GATEWAY, r.gw);
    if (r.oif)
        m.put_u32(RTA_OIF, (u32)r.oif);
    if (r.priority)
        m.put_u32(RTA_PRIORITY, r.priority);
    return m;
}

// The routes a dump lists for table.
int count_routes(net_ktest::client &c, u32 table)
{
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    int n = 0;
    // The request names just the family, so the dump also brings routes of other tables. The
    // callback picks by RTA_TABLE, which holds the full number where the header's byte may not.
    int r = c.dump(RTM_GETROUTE, &rtm, sizeof(rtm), [&](struct nlmsghdr *nlh) {
        struct nlattr *t = net_ktest::find_attr(nlh, sizeof(struct rtmsg), RTA_TABLE);
        if (t && nla_get_u32(t) == table)
            n++;
    });
    // A failed dump is passed on as its negative errno, so it can't be mistaken for an empty
    // table.
    return r < 0 ? r : n;
}

// A lookup in one table, as the rules would make it: 0, 1 or the error.
int table_lookup(u32 table, __be32 dst, struct fib_result *res, u8 tos = 0)
{
    struct fib_table *tb = fib_get_table(&init_net, table);
    // A missing table gives -ESRCH, which keeps it apart from the 1 of a table that exists but has
    // no matching route.
    if (!tb)
        return -ESRCH;
    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.flowi4_tos = tos;
    rcu_read_lock();
    // No reference is taken on the route information, so what res points to belongs to the table.
    // A caller may read it after the unlock just as long as the route stays installed.
    int err = fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF);
    rcu_read_unlock();
    return err;
}

// A /proc/net file read whole in reads of at most a page each, as a reader
// going on from where it stopped: the length, or a negative errno.
int read_proc_net(const char *name, char *buf, int size)
{
    char path[48];
    snprintf(path, sizeof(path), "net/%s", name);
    // The path is resolved from the root of the initial pid namespace's proc mount, so it doesn't
    // depend on what the current task has mounted.
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int len = 0;
    for (;;) {
        // One byte is kept back for the closing NUL. With size 8192 and 4096-byte pages, the first
        // read asks for 4096 bytes and the second for at most 4095.
        int chunk = min(size - 1 - len, (int)PAGE_SIZE);
        // len is also the file position, so a short read is continued right behind its last byte.
        // A full buffer gives n = 0 and ends the loop like the end of the file: the caller must
        // pass a buffer larger than the text it expects.
        int n = chunk > 0 ? kernel_read(f, len, buf + len, (unsigned long)chunk) : 0;
        if (n <= 0) {
            // An error replaces the length, so text read before it is not reported as a result.
            if (n < 0)
                len = n;
            break;
        }
        len += n;
    }
    // Closes the file here and now; a plain fput may put the release off until later.
    __fput_sync(f);
    if (len >= 0)
        buf[len] = 0;
    return len;
}

// A text shorter than the prefix doesn't match, since strncmp stops at its NUL.
bool starts_with(const char *text, const char *prefix)
{
    return !strncmp(text, prefix, strlen(prefix));
}

// Asks as the stack does, through the policy rules. Where table_lookup gives 1 for a miss, this
// gives -ENETUNREACH once no rule has led to a route.
int lookup(__be32 dst, struct fib_result *res)
{
    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    rcu_read_lock();
    int err = fib_lookup(&init_net, &fl4, res);
    rcu_read_unlock();
    return err;
}

} // namespace

KTEST(ipv4_fib, route_messages_add_list_notify_and_delete)
{
    up_dev d;
    KASSERT(d.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    // The listener must join the group before the first route is added, or the count of
    // notifications below would come out short.
    net_ktest::group_listener g(RTNLGRP_IPV4_ROUTE);
    KASSERT(g.ok());

    route gwr;
    gwr.dst = ip4(10, 20, 0, 0);
    gwr.dst_len = 16;
    gwr.gw = ip4(192, 0, 2, 1);
    gwr.oif = d.ifindex();
    // Without this flag the gateway would be refused with -ENETUNREACH, as no route leads to
    // 192.0.2.1.
    gwr.flags = RTNH_F_ONLINK;
    gwr.priority = 5;
    route unr;
    unr.dst = ip4(10, 21, 0, 0);
    unr.dst_len = 16;
    unr.type = RTN_UNREACHABLE;
    route bh;
    bh.type = RTN_BLACKHOLE;
    const route all[] = { gwr, unr, bh };
    for (const route &r : all) {
        net_ktest::message m = route_msg(r);
        // NLM_F_EXCL turns a route that is already there into an error instead of a silent success
        // or a second entry.
        KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()), 0,
                   "type %d", r.type);
    }
    {
        // The same route once more: refused, and without a notification, which is why the count
        // below is 3 and not 4.
        net_ktest::message m = route_msg(gwr);
        KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()), -EEXIST);
    }
    int added = g.drain([](struct nlmsghdr *nlh) { return nlh->nlmsg_type == RTM_NEWROUTE; });
    KEXPECT_EQ(added, 3);

    struct fib_result res;
    // Stops the test on failure, because the checks that follow read res and the route information
    // behind it.
    KASSERT(table_lookup(T1, ip4(10, 20, 3, 4), &res) == 0);
    KEXPECT_EQ(res.prefixlen, 16);
    KEXPECT_EQ(res.type, RTN_UNICAST);
    KEXPECT_EQ(FIB_RES_GW(res), ip4(192, 0, 2, 1));
    KEXPECT(FIB_RES_DEV(res) == d.t.dev);
    // The gateway is on the link itself, so the next hop has link scope although the route's own
    // scope is universe.
    KEXPECT_EQ(FIB_RES_NH(res).nh_scope, RT_SCOPE_LINK);
    KEXPECT_EQ(res.fi->fib_priority, 5U);
    // An error route is found like any other, and its type is then turned into the errno:
    // unreachable gives -EHOSTUNREACH.
    KEXPECT_EQ(table_lookup(T1, ip4(10, 21, 9, 9), &res), -EHOSTUNREACH);
    KEXPECT_EQ(table_lookup(T1, ip4(8, 8, 8, 8), &res), -EINVAL);

    // The dump lists the three with their attributes.
    struct rtmsg q = {};
    q.rtm_family = AF_INET;
    int seen = 0;
    KEXPECT(c.dump(RTM_GETROUTE, &q, sizeof(q), [&](struct nlmsghdr *nlh) {
        struct nlattr *t = net_ktest::find_attr(nlh, sizeof(struct rtmsg), RTA_TABLE);
        if (!t || nla_get_u32(t) != T1)
            return;
        // Counts the routes of table 100 alone. The dump's own result covers other tables too, so
        // it is checked with >= 3 while seen must be exactly 3.
        seen++;
        auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
        KEXPECT_EQ(rtm->rtm_table, (u8)T1);
        KEXPECT(nlh->nlmsg_flags & NLM_F_MULTI);
        // The two error routes carry no gateway, device or priority, so they are counted and left
        // at that.
        if (rtm->rtm_type != RTN_UNICAST)
            return;
        KEXPECT_EQ(rtm->rtm_dst_len, 16);
        KEXPECT(rtm->rtm_flags & RTNH_F_ONLINK);
        struct nlattr *a = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_DST);
        KEXPECT(a && nla_get_be32(a) == ip4(10, 20, 0, 0));
        a = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_GATEWAY);
        KEXPECT(a && nla_get_be32(a) == ip4(192, 0, 2, 1));
        a = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_OIF);
        KEXPECT(a && (int)nla_get_u32(a) == d.ifindex());
        a = net_ktest::find_attr(nlh, sizeof(*rtm), RTA_PRIORITY);
        KEXPECT(a && nla_get_u32(a) == 5);
    }) >= 3);
    KEXPECT_EQ(seen, 3);

    for (const route &r : all) {
        net_ktest::message m = route_msg(r);
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0, "type %d", r.type);
        // The second delete must find nothing, which shows that the first one removed the route.
        // It must not notify either: six requests give three RTM_DELROUTE messages below.
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), -ESRCH, "type %d", r.type);
    }
    int deleted = g.drain([](struct nlmsghdr *nlh) { return nlh->nlmsg_type == RTM_DELROUTE; });
    KEXPECT_EQ(deleted, 3);
    KEXPECT_EQ(count_routes(c, T1), 0);
    route other = gwr;
    // No table 177 has been created, so this delete fails on the table itself, not on a search
    // inside it.
    other.table = 177;
    net_ktest::message m = route_msg(other);
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), -ESRCH, "no such table");
}

// Malformed or unsound requests get their error and leave the table as it
// was: one route stays listed, no other appears.
KTEST(ipv4_fib, bad_route_messages_change_nothing)
{
    up_dev d, down;
    // The second device is checked for existence alone, as it is about to be closed.
    KASSERT(d.ok() && down.t.dev);
    rtnl_lock();
    // Closed but still registered: its index stays valid, so a route over it fails with -ENETDOWN
    // and not with -ENODEV.
    dev_close(down.t.dev);
    rtnl_unlock();
    net_ktest::client c;
    KASSERT(c.ok());

    route base;
    // The one good route is 10.50/16 while the bad requests ask for 10.51/16. One accepted by
    // mistake would therefore add a second route and show in the count, not collide with this one.
    base.dst = ip4(10, 50, 0, 0);
    base.dst_len = 16;
    base.gw = ip4(192, 0, 2, 1);
    base.oif = d.ifindex();
    base.flags = RTNH_F_ONLINK;
    {
        net_ktest::message m = route_msg(base);
        KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()) == 0);
    }

    // One refused request: the text printed on failure, the errno expected and the message, held
    // by value.
    struct bad {
        const char *what;
        int err;
        net_ktest::message m;
    };
    // Builds a case from the good route: copy, move to 10.51/16, apply the edit, make the message.
    // An edit that does nothing leaves a sound request, to which the caller then appends the bad
    // attribute. The edit is a plain function pointer, so the lambdas passed in can't capture
    // anything.
    auto with = [&](void (*edit)(route &)) {
        route r = base;
        r.dst = ip4(10, 51, 0, 0);
        edit(r);
        return route_msg(r);
    };
    // The first case sends 8 of this header's 12 bytes.
    struct rtmsg short_hdr = {};
    short_hdr.rtm_family = AF_INET;
    // A well-formed hop of 8 bytes; its case sends the first 4, less than one hop header.
    struct rtnexthop hop = { sizeof(struct rtnexthop), 0, 0, 0 };
    // Claims a length of 100 in a list of 8 bytes.
    struct rtnexthop long_hop = { 100, 0, 0, 0 };
    // Claims 4 bytes, less than the 8 of its own header. A parser that stepped on by such a length
    // would land inside the header.
    struct rtnexthop tiny_hop = { 4, 0, 0, 0 };
    // 12 bytes in total: the first hop takes 8, and the 4 left over are too few for another
    // header.
    struct {
        struct rtnexthop h;
        u32 junk;
    } hop_and_junk = { { sizeof(struct rtnexthop), 0, 0, 0 }, 0 };
    // Static: twenty messages do not fit on the stack.
    static bad cases[] = {
        { "header shorter than a route message", -EINVAL, net_ktest::message(&short_hdr, 8) },
        { "prefix length 33", -EINVAL, with([](route &r) { r.dst_len = 33; }) },
        { "prefix length 255", -EINVAL, with([](route &r) { r.dst_len = 255; }) },
        { "host bits", -EINVAL, with([](route &r) { r.dst = ip4(10, 51, 0, 1); }) },
        { "type 12", -EINVAL, with([](route &r) { r.type = 12; }) },
        { "local route of universe scope", -EINVAL, with([](route &r) { r.type = RTN_LOCAL; }) },
        { "unreachable with a gateway", -EINVAL, with([](route &r) { r.type = RTN_UNREACHABLE; }) },
        { "scope nowhere", -EINVAL, with([](route &r) { r.scope = RT_SCOPE_NOWHERE; }) },
        { "on-link of link scope", -EINVAL, with([](route &r) { r.scope = RT_SCOPE_LINK; }) },
        { "on-link through no device", -ENODEV, with([](route &r) { r.oif = 99999; }) },
        { "gateway nowhere reachable", -ENETUNREACH, with([](route &r) { r.flags = 0; }) },
        { "no device to reach", -ENODEV, with([](route &r) { r.gw = 0; r.flags = 0; r.oif = 99999; }) },
        { "short destination", -ERANGE, with([](route &) {}).put(RTA_DST, "\x0a\x33", 2) },
        { "short output interface", -ERANGE, with([](route &) {}).put(RTA_OIF, "\x01", 1) },
        { "preferred source not local", -EINVAL, with([](route &) {}).put_u32(RTA_PREFSRC, ip4(10, 0, 0, 9)) },
        { "multipath shorter than one hop", -ERANGE, with([](route &) {}).put(RTA_MULTIPATH, &hop, 4) },
        { "multipath hop past the list", -EINVAL, with([](route &) {}).put(RTA_MULTIPATH, &long_hop, 8) },
        { "multipath hop shorter than its header", -EINVAL, with([](route &) {}).put(RTA_MULTIPATH, &tiny_hop, 8) },
        { "multipath with bytes left over", -EINVAL,
          with([](route &) {}).put(RTA_MULTIPATH, &hop_and_junk, sizeof(hop_and_junk)) },
        { "metric type 16", -EINVAL,
          with([](route &) {}).begin_nest(RTA_METRICS).put_u32(16, 1).end_nest() },
        { "short metric", -EINVAL,
          with([](route &) {}).begin_nest(RTA_METRICS).put(RTAX_MTU, "\x01", 1).end_nest() },
    };
    // The down device refuses its on-link next hop.
    route r = base;
    r.dst = ip4(10, 52, 0, 0);
    // Everything but the destination and the device is as in the good route, so the closed device
    // is the reason for the refusal.
    r.oif = down.t.dev->ifindex;
    net_ktest::message downm = route_msg(r);
    KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE, downm.data(), downm.len()), -ENETDOWN);

    for (bad &b : cases) {
        KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE, b.m.data(), b.m.len()), b.err, "%s", b.what);
        // Counted after each request, so that a change is reported with the name of the case that
        // made it.
        KEXPECT_EQ(count_routes(c, T1), 1, "%s", b.what);
    }
    // Deletes that cannot name a route.
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, cases[1].m.data(), cases[1].m.len()), -EINVAL);
    // These two deletes pick their messages by index: the short header must stay first in the list
    // and prefix length 33 second.
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, cases[0].m.data(), cases[0].m.len()), -EINVAL);
    KEXPECT_EQ(count_routes(c, T1), 1);

    net_ktest::message m = route_msg(base);
    // Success here also shows that the good route came through the refused requests.
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
}

// /proc/net/route lists the main table's routes in fixed-width lines;
// /proc/net/fib_trie and fib_triestat show every table.
KTEST(ipv4_fib, proc_files_show_the_tables)
{
    up_dev d;
    KASSERT(d.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    route dflt;
    // The routes go into the main table because /proc/net/route lists no other.
    dflt.table = RT_TABLE_MAIN;
    dflt.gw = ip4(10, 0, 2, 1);
    dflt.oif = d.ifindex();
    dflt.flags = RTNH_F_ONLINK;
    // Same gateway and device as the default route, but a /32, so that the host flag shows up in
    // the listing.
    route host = dflt;
    host.dst = ip4(10, 7, 7, 7);
    host.dst_len = 32;
    host.priority = 3;
    // Has no device, so its line starts with "*" in place of an interface name.
    route unr = {};
    unr.table = RT_TABLE_MAIN;
    unr.dst = ip4(10, 8, 0, 0);
    unr.dst_len = 16;
    unr.type = RTN_UNREACHABLE;
    const route all[] = { dflt, host, unr };
    for (const route &r : all) {
        net_ktest::message m = route_msg(r);
        KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()), 0);
    }

    static char text[8192];
    ssize_t n = read_proc_net("route", text, sizeof(text));
    KASSERT(n > 0, "%d", (int)n);
    // Every line, the header included, is 127 characters and a newline.
    int lines = 0;
    // The loop ends at the NUL that read_proc_net puts behind the text. A last line without a
    // newline stops the test.
    for (char *p = text; *p; lines++) {
        char *nl = strchr(p, '\n');
        KASSERT(nl);
        KEXPECT_EQ((int)(nl - p), 127, "line %d", lines);
        p = nl + 1;
    }
    // The header and three routes. Any further route in the main table would break this count.
    KEXPECT_EQ(lines, 4, "%s", text);
    KEXPECT(starts_with(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                              "\tWindow\tIRTT "));
    char want[128];
    snprintf(want, sizeof(want), "%s\t00000000\t0102000A\t0003\t0\t0\t0\t00000000\t0\t0\t0",
             d.t.dev->name);
    KEXPECT(strstr(text, want), "%s", text);
    // Flags 0007 add the host flag (4) for the /32, and 3 is the route's priority. In the
    // unreachable route's line, 0201 is reject (0200) and up, and its /16 mask, bytes FF FF 00 00,
    // shows as 0000FFFF.
    snprintf(want, sizeof(want), "%s\t0707070A\t0102000A\t0007\t0\t0\t3\tFFFFFFFF\t0\t0\t0",
             d.t.dev->name);
    KEXPECT(strstr(text, want), "%s", text);
    KEXPECT(strstr(text, "*\t0000080A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0"), "%s", text);

    n = read_proc_net("fib_trie", text, sizeof(text));
    KASSERT(n > 0);
    KEXPECT(strstr(text, "Main:\n"), "%s", text);
    KEXPECT(strstr(text, "|-- 10.7.7.7\n"), "%s", text);
    KEXPECT(strstr(text, "/32 universe UNICAST\n"), "%s", text);
    KEXPECT(strstr(text, "/16 universe UNREACHABLE\n"), "%s", text);
    // The root node tells 0.0.0.0 from the 10/8 keys at bit 4.
    KEXPECT(strstr(text, "Main:\n  +-- 0.0.0.0/4 "), "%s", text);

    n = read_proc_net("fib_triestat", text, sizeof(text));
    KASSERT(n > 0);
    KEXPECT(starts_with(text, "Basic info: size of leaf: 20 bytes, size of tnode: 28 bytes.\n"),
            "%s", text);
    KEXPECT(strstr(text, "Main:\n\tAver depth:"), "%s", text);
    KEXPECT(strstr(text, "\tLeaves:         3\n"), "%s", text);

    // Past one page of lines the reader resumes at the leaf it stopped at:
    // every route once, in key order.
    constexpr int many = 60;
    for (int i = 0; i < many; i++) {
        route u = unr;
        u.dst = ip4(10, 9, (u8)i, 0);
        u.dst_len = 24;
        net_ktest::message m = route_msg(u);
        KEXPECT_EQ(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()), 0);
    }
    // Sixty more routes make (4 + 60) * 128 = 8192 bytes, one more than the first buffer can hold
    // beside its NUL.
    static char big[16384];
    n = read_proc_net("route", big, sizeof(big));
    KASSERT(n > 4096, "%d", (int)n);
    KEXPECT_EQ((int)n, (4 + many) * 128);
    for (int i = 0; i < many; i++) {
        snprintf(want, sizeof(want), "\n*\t00%02X090A\t", i);
        char *at = strstr(big, want);
        // The second search starts one byte past the first hit, so it finds a repeated line but
        // not the same one again.
        KEXPECT(at && !strstr(at + 1, want), "route %d listed %s", i, at ? "twice" : "never");
    }
    for (int i = 0; i < many; i++) {
        route u = unr;
        u.dst = ip4(10, 9, (u8)i, 0);
        u.dst_len = 24;
        net_ktest::message m = route_msg(u);
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
    }

    for (const route &r : all) {
        net_ktest::message m = route_msg(r);
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
    }
}

namespace {

// rt is a kernel object handed over as a user pointer, so ds has to stay in scope until the ioctl
// returns. That also covers the device name, which rt holds as a pointer.
int rt_ioctl(unsigned int cmd, struct rtentry *rt)
{
    ktest_fs::kernel_ds ds;
    return ip_rt_ioctl(&init_net, cmd, as_user_ptr((void *)rt));
}

// Writes the socket address through its IPv4 form and clears the whole of it first, so no old port
// or padding is left in the request.
void set_in(struct sockaddr *sa, __be32 a, sa_family_t family = AF_INET)
{
    auto *sin = (struct sockaddr_in *)sa;
    *sin = {};
    sin->sin_family = family;
    sin->sin_addr.s_addr = a;
}

} // namespace

// The route ioctls: a reject route added and deleted, and requests refused
// before anything changes. (A gateway must be reachable through a route of
// link scope, which only interface addresses make.)
KTEST(ipv4_fib, route_ioctls)
{
    up_dev d;
    KASSERT(d.ok());
    char devname[IFNAMSIZ];
    strlcpy(devname, d.t.dev->name, sizeof(devname));
    // Gives a fresh and complete request each time, so that a case differs from it in what its
    // edit changes. rt_dev points into devname, which must outlive the requests.
    auto good = [&] {
        struct rtentry rt = {};
        set_in(&rt.rt_dst, ip4(10, 30, 0, 0));
        set_in(&rt.rt_genmask, ip4(255, 255, 0, 0));
        set_in(&rt.rt_gateway, ip4(192, 0, 2, 9));
        rt.rt_flags = RTF_UP | RTF_GATEWAY;
        rt.rt_metric = 8;
        rt.rt_dev = devname;
        return rt;
    };
    // The expected errno also pins the order of the checks: unedited, the request fails with
    // -ENETUNREACH at its gateway, so a case with another errno must be refused before that point.
    struct {
        const char *what;
        unsigned int cmd;
        void (*edit)(struct rtentry *);
        int err;
    } cases[] = {
        { "gateway without a route of link scope", SIOCADDRT, [](struct rtentry *) {}, -ENETUNREACH },
        // A destination inside the mask: only the mask's hole refuses it.
        { "mask 255.0.255.0", SIOCADDRT,
          [](struct rtentry *r) {
              set_in(&r->rt_dst, ip4(10, 0, 0, 0));
              set_in(&r->rt_genmask, ip4(255, 0, 255, 0));
          }, -EINVAL },
        { "bits outside the mask", SIOCADDRT,
          [](struct rtentry *r) { set_in(&r->rt_dst, ip4(10, 30, 0, 1)); }, -EINVAL },
        { "destination of another family", SIOCADDRT,
          [](struct rtentry *r) { r->rt_dst.sa_family = AF_INET6; }, -EAFNOSUPPORT },
        { "mask of another family", SIOCADDRT,
          [](struct rtentry *r) { r->rt_genmask.sa_family = AF_UNIX; }, -EAFNOSUPPORT },
        { "gateway flag without a gateway", SIOCADDRT,
          [](struct rtentry *r) { set_in(&r->rt_gateway, 0); }, -EINVAL },
        { "no such device", SIOCADDRT,
          [](struct rtentry *r) { r->rt_dev = (char *)"nosuchdev0"; }, -ENODEV },
        { "label without its address", SIOCADDRT,
          [](struct rtentry *r) { r->rt_dev = (char *)"lo:9"; }, -ENODEV },
        { "device name at a bad address", SIOCADDRT,
          [](struct rtentry *r) { r->rt_dev = (char *)16; }, -EFAULT },
        { "delete of a route not there", SIOCDELRT, [](struct rtentry *) {}, -ESRCH },
        { "another request", SIOCGIFFLAGS, [](struct rtentry *) {}, -EINVAL },
    };
    for (auto &k : cases) {
        struct rtentry b = good();
        k.edit(&b);
        KEXPECT_EQ(rt_ioctl(k.cmd, &b), k.err, "%s", k.what);
    }
    struct fib_result res;
    // The result 1 means that the main table exists and holds nothing for 10.30/16: no refused
    // request left a route behind.
    KEXPECT_EQ(table_lookup(RT_TABLE_MAIN, ip4(10, 30, 1, 1), &res), 1);
    {
        ktest_fs::kernel_ds ds;
        // Here the request itself lies at an unreadable address, unlike the case above, where just
        // the device name does.
        KEXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, as_user_ptr((void *)16)), -EFAULT);
    }

    // A reject route: unreachable, of host scope, from the boot protocol,
    // in the main table; the metric is the priority plus one.
    struct rtentry rej = {};
    set_in(&rej.rt_dst, ip4(10, 32, 0, 0));
    set_in(&rej.rt_genmask, ip4(255, 255, 0, 0));
    rej.rt_flags = RTF_UP | RTF_REJECT;
    rej.rt_metric = 8;
    KEXPECT_EQ(rt_ioctl(SIOCADDRT, &rej), 0);
    // Adding by ioctl is exclusive: the same route again is an error, as with NLM_F_EXCL.
    KEXPECT_EQ(rt_ioctl(SIOCADDRT, &rej), -EEXIST);
    KEXPECT_EQ(table_lookup(RT_TABLE_MAIN, ip4(10, 32, 0, 1), &res), -EHOSTUNREACH);
    struct fib_table *main_tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    KASSERT(main_tb);
    struct leaf *l = fib_find_node(fib_table_trie(main_tb), 0x0a200000);
    KASSERT(l);
    // The first entry of each list is the one wanted, since the test put a single prefix with a
    // single route at this key.
    struct leaf_info *li = hlist_entry(l->list.first, struct leaf_info, hlist);
    auto *fa = list_entry(li->falh.next, struct fib_alias, fa_list);
    KEXPECT_EQ(fa->fa_type, RTN_UNREACHABLE);
    KEXPECT_EQ(fa->fa_info->fib_scope, RT_SCOPE_HOST);
    KEXPECT_EQ(fa->fa_info->fib_protocol, RTPROT_BOOT);
    // The request's metric of 8, less one.
    KEXPECT_EQ(fa->fa_info->fib_priority, 7U);
    // Once the route is deleted, l, li and fa may point to freed memory and must not be read
    // again.
    KEXPECT_EQ(rt_ioctl(SIOCDELRT, &rej), 0);
    KEXPECT_EQ(rt_ioctl(SIOCDELRT, &rej), -ESRCH);
}

namespace {

// A client of the FIB lookup protocol: the answer to one request, or a
// negative errno (-EAGAIN: no answer).
struct fib_lookup_client {
    struct socket *sock = nullptr;
    fib_lookup_client()
    {
        // On failure the pointer is set back to null, so that the destructor has nothing to
        // release and the caller can test sock.
        if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, &sock))
            sock = nullptr;
    }
    ~fib_lookup_client()
    {
        if (sock)
            sock_release(sock);
    }
    // Sends one request and takes its answer from the same buffer. The result tells whether an
    // answer came; how the lookup itself went is in out->err. The payload must fit behind the
    // 16-byte header in 128 bytes, so len can be at most 112.
    int ask(const void *payload, int len, struct fib_result_nl *out)
    {
        alignas(4) char buf[128] = {};
        auto *nlh = (struct nlmsghdr *)buf;
        // The header carries the true length while the send is rounded up to four bytes. A payload
        // of 10 gives 26 in the header and 28 bytes sent, the padding being zero, so the kernel
        // still sees that the payload is short.
        nlh->nlmsg_len = NLMSG_HDRLEN + len;
        nlh->nlmsg_type = 0;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        memcpy(buf + NLMSG_HDRLEN, payload, len);
        // Port 0 addresses the kernel.
        struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
        struct msghdr msg = {};
        msg.msg_name = &kernel;
        msg.msg_namelen = sizeof(kernel);
        struct kvec vec = { buf, (size_t)NLMSG_ALIGN(nlh->nlmsg_len) };
        int r = kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
        if (r < 0)
            return r;
        struct msghdr in = {};
        struct kvec rv = { buf, sizeof(buf) };
        // The kernel handles a netlink request inside the send, so an answer is already queued by
        // now. Not waiting turns a missing answer into -EAGAIN instead of a hang.
        r = kernel_recvmsg(sock, &in, &rv, 1, sizeof(buf), MSG_DONTWAIT);
        if (r < 0)
            return r;
        // An answer too short for a whole result is refused, so out is written in full or not at
        // all.
        if (r < (int)(NLMSG_HDRLEN + sizeof(*out)))
            return -EMSGSIZE;
        memcpy(out, buf + NLMSG_HDRLEN, sizeof(*out));
        return 0;
    }
};

} // namespace

KTEST(ipv4_fib, lookup_protocol_answers_in_place)
{
    up_dev d;
    KASSERT(d.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    fib_lookup_client f;
    KASSERT(f.sock);
    route r;
    r.dst = ip4(10, 60, 0, 0);
    r.dst_len = 16;
    r.gw = ip4(192, 0, 2, 1);
    r.oif = d.ifindex();
    r.flags = RTNH_F_ONLINK;
    net_ktest::message m = route_msg(r);
    KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()) == 0);

    struct fib_result_nl q = {}, a;
    q.fl_addr = ip4(10, 60, 1, 2);
    // Table 77 doesn't exist. The exchange still succeeds, and the error arrives inside the
    // answer.
    q.tb_id_in = 77;
    KEXPECT_EQ(f.ask(&q, sizeof(q), &a), 0);
    KEXPECT_EQ(a.err, -ENOENT);
    q.tb_id_in = (u8)T1;
    KEXPECT_EQ(f.ask(&q, sizeof(q), &a), 0);
    KEXPECT_EQ(a.err, 0);
    KEXPECT_EQ(a.tb_id, (u8)T1);
    KEXPECT_EQ(a.prefixlen, 16);
    KEXPECT_EQ(a.type, RTN_UNICAST);
    KEXPECT_EQ(a.scope, RT_SCOPE_UNIVERSE);
    KEXPECT_EQ(a.fl_addr, q.fl_addr);
    // Outside 10.60/16, the one route in the table, so the answer carries the same 1 that
    // table_lookup gives for a miss.
    q.fl_addr = ip4(10, 61, 0, 1);
    KEXPECT_EQ(f.ask(&q, sizeof(q), &a), 0);
    KEXPECT_EQ(a.err, 1, "a miss");
    // A payload shorter than the request is ignored: no answer.
    KEXPECT_EQ(f.ask(&q, 10, &a), -EAGAIN);

    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
}

namespace {

// Builds a policy rule request, unchecked like route_msg. Table 0 leaves the attribute out, which
// suits the actions that need no table and lets a lookup rule be given one by the kernel. The
// address is sent just for a nonzero prefix length.
net_ktest::message rule_msg(u8 action, u32 pref, u32 table, __be32 dst, u8 dst_len)
{
    struct fib_rule_hdr h = {};
    h.family = AF_INET;
    h.action = action;
    h.dst_len = dst_len;
    net_ktest::message m(&h, sizeof(h));
    m.put_u32(FRA_PRIORITY, pref);
    if (table)
        m.put_u32(FRA_TABLE, table);
    if (dst_len)
        m.put_u32(FRA_DST, dst);
    return m;
}

} // namespace

// Rules choose the table: a lookup rule, unreachable and prohibit actions,
// a rule naming a missing table skipped, a suppressed default route, a rule
// given the first free table.
KTEST(ipv4_fib, policy_rules_choose_the_table)
{
    up_dev d;
    KASSERT(d.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    // The rule without a table is expected to get table 1 further down, so that number must still
    // be free.
    KEXPECT(fib_get_table(&init_net, 1) == nullptr);

    route in1;
    in1.dst = ip4(10, 40, 0, 0);
    in1.dst_len = 15;
    in1.gw = ip4(192, 0, 2, 1);
    in1.oif = d.ifindex();
    in1.flags = RTNH_F_ONLINK;
    // A default route in table 101, whose prefix length of 0 is what the suppressing rule rejects.
    route dflt2 = in1;
    dflt2.table = T2;
    dflt2.dst = 0;
    dflt2.dst_len = 0;
    const route both[] = { in1, dflt2 };
    for (const route &r : both) {
        net_ktest::message m = route_msg(r);
        KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()) == 0);
    }

    struct fib_result res;
    // The route is installed, but the built-in rules don't lead to table 100, so it can't be
    // reached yet.
    KEXPECT_EQ(lookup(ip4(10, 40, 1, 1), &res), -ENETUNREACH, "table 100 used without a rule");

    // Rules are tried from the lowest priority number up: 900 to 905 each catch one /16, and 1000
    // sends whatever is left to table 100. The messages are kept because the same ones delete the
    // rules at the end.
    static net_ktest::message rules[] = {
        rule_msg(FR_ACT_TO_TBL, 1000, T1, 0, 0),
        rule_msg(FR_ACT_UNREACHABLE, 900, 0, ip4(10, 44, 0, 0), 16),
        rule_msg(FR_ACT_PROHIBIT, 901, 0, ip4(10, 45, 0, 0), 16),
        rule_msg(FR_ACT_TO_TBL, 902, 200, ip4(10, 41, 0, 0), 16),
        rule_msg(FR_ACT_TO_TBL, 903, T2, ip4(10, 46, 0, 0), 16).put_u32(FRA_SUPPRESS_PREFIXLEN, 0),
        rule_msg(FR_ACT_TO_TBL, 904, T2, ip4(10, 47, 0, 0), 16),
        rule_msg(FR_ACT_TO_TBL, 905, 0, ip4(10, 48, 0, 0), 16),
    };
    for (auto &r : rules)
        KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r.data(), r.len()), 0);
    KEXPECT(init_net.ipv4.fib_has_custom_rules);

    // No rule from 900 to 905 covers 10.40, so the walk reaches rule 1000 and table 100.
    KEXPECT_EQ(lookup(ip4(10, 40, 1, 1), &res), 0);
    KEXPECT_EQ(res.prefixlen, 15);
    KEXPECT_EQ(lookup(ip4(10, 44, 0, 1), &res), -ENETUNREACH);
    KEXPECT_EQ(lookup(ip4(10, 45, 0, 1), &res), -EACCES);
    // Table 200 does not exist: the walk goes on to table 100.
    KEXPECT_EQ(lookup(ip4(10, 41, 0, 1), &res), 0);
    KEXPECT(res.table == fib_get_table(&init_net, T1));
    // Table 101's default route is suppressed for 10.46/16 only.
    KEXPECT_EQ(lookup(ip4(10, 46, 0, 1), &res), -ENETUNREACH);
    // The same table and route as for 10.46, through a rule that doesn't suppress: this shows the
    // route itself is usable.
    KEXPECT_EQ(lookup(ip4(10, 47, 0, 1), &res), 0);
    KEXPECT_EQ(res.prefixlen, 0);
    KEXPECT(res.table == fib_get_table(&init_net, T2));
    // The rule without a table got table 1, made for it.
    KEXPECT(fib_get_table(&init_net, 1) != nullptr);
    int table1 = 0;
    struct fib_rule_hdr qh = {};
    qh.family = AF_INET;
    KEXPECT(c.dump(RTM_GETRULE, &qh, sizeof(qh), [&](struct nlmsghdr *nlh) {
        struct nlattr *p = net_ktest::find_attr(nlh, sizeof(qh), FRA_PRIORITY);
        struct nlattr *t = net_ktest::find_attr(nlh, sizeof(qh), FRA_TABLE);
        // The rule is known by its priority of 905. The dump must give at least ten rules, the
        // seven added and the three built-in ones.
        if (p && nla_get_u32(p) == 905 && t)
            table1 = (int)nla_get_u32(t);
    }) >= 10);
    KEXPECT_EQ(table1, 1);

    // Bad rules: a tos outside the type-of-service bits, a prefix past 32.
    net_ktest::message badtos = rule_msg(FR_ACT_TO_TBL, 906, T1, 0, 0);
    ((struct fib_rule_hdr *)const_cast<void *>(badtos.data()))->tos = 0x01;
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, badtos.data(), badtos.len()), -EINVAL);
    net_ktest::message badlen = rule_msg(FR_ACT_TO_TBL, 907, T1, ip4(10, 0, 0, 0), 33);
    KEXPECT_EQ(c.request(RTM_NEWRULE, NLM_F_CREATE, badlen.data(), badlen.len()), -EINVAL);

    for (auto &r : rules)
        KEXPECT_EQ(c.request(RTM_DELRULE, 0, r.data(), r.len()), 0);
    // The built-in rules still answer; the namespace stays on the engine.
    KEXPECT(init_net.ipv4.fib_has_custom_rules);
    // With the rules gone, the route in table 100 is out of reach again, though it is still
    // installed.
    KEXPECT_EQ(lookup(ip4(10, 40, 1, 1), &res), -ENETUNREACH);
    for (const route &r : both) {
        net_ktest::message m = route_msg(r);
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
    }
}

namespace {

// A multipath route's payload: hops on-link through the given devices and
// gateways, with weights.
struct hop {
    int oif;
    __be32 gw;
    u8 hops;        // weight - 1
};

// Appends the hops to the message of r, which should name no gateway or device of its own. A hop
// takes 8 bytes of header and 8 of gateway attribute, so the buffer holds 16 of them; n is not
// checked.
net_ktest::message multipath_msg(const route &r, const hop *hops, int n)
{
    net_ktest::message m = route_msg(r);
    alignas(4) char buf[256] = {};
    int len = 0;
    for (int i = 0; i < n; i++) {
        auto *rtnh = (struct rtnexthop *)(buf + len);
        // The flag is set on each hop, since the route's own flags don't stand in for those of its
        // hops.
        rtnh->rtnh_flags = RTNH_F_ONLINK;
        rtnh->rtnh_hops = hops[i].hops;
        rtnh->rtnh_ifindex = hops[i].oif;
        auto *nla = (struct nlattr *)(buf + len + sizeof(*rtnh));
        nla->nla_type = RTA_GATEWAY;
        nla->nla_len = NLA_HDRLEN + 4;
        memcpy(nla_data(nla), &hops[i].gw, 4);
        // The length covers the hop header and its attribute, because the kernel steps to the next
        // hop by it.
        rtnh->rtnh_len = sizeof(*rtnh) + NLA_HDRLEN + 4;
        len += RTNH_ALIGN(rtnh->rtnh_len);
    }
    m.put(RTA_MULTIPATH, buf, len);
    return m;
}

} // namespace

// Route information: identical routes share it; multipath hops are chosen
// by weight over a refill cycle; a multipath delete must name the same
// gateways; a device going down kills its next hops except that of a local
// address, and unregistering kills that too.
KTEST(ipv4_fib, route_information_is_shared_weighted_and_killed)
{
    up_dev a, b;
    KASSERT(a.ok() && b.ok());
    net_ktest::client c;
    KASSERT(c.ok());

    route r1;
    r1.dst = ip4(10, 70, 0, 0);
    r1.dst_len = 16;
    r1.gw = ip4(192, 0, 2, 1);
    r1.oif = a.ifindex();
    r1.flags = RTNH_F_ONLINK;
    // The two routes differ in destination alone, which is not part of the shared information.
    route r2 = r1;
    r2.dst = ip4(10, 71, 0, 0);
    const route pair[] = { r1, r2 };
    for (const route &r : pair) {
        net_ktest::message m = route_msg(r);
        KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, m.data(), m.len()) == 0);
    }
    struct fib_result res1, res2;
    KASSERT(table_lookup(T1, ip4(10, 70, 0, 1), &res1) == 0);
    KASSERT(table_lookup(T1, ip4(10, 71, 0, 1), &res2) == 0);
    KEXPECT(res1.fi == res2.fi, "identical routes do not share their information");
    KEXPECT_EQ(res1.fi->fib_treeref, 2);
    {
        net_ktest::message m = route_msg(r1);
        KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m.data(), m.len()), 0);
    }
    KASSERT(table_lookup(T1, ip4(10, 71, 0, 1), &res2) == 0);
    // Deleting one route drops its share, and the information lives on for the other.
    KEXPECT_EQ(res2.fi->fib_treeref, 1);
    KEXPECT(!res2.fi->fib_dead);

    // Weights 1, 1 and 2: one refill cycle chooses them once, once and twice.
    route mp;
    mp.dst = ip4(10, 72, 0, 0);
    mp.dst_len = 16;
    const hop hops[] = { { a.ifindex(), ip4(192, 0, 2, 11), 0 },
                         { b.ifindex(), ip4(192, 0, 2, 12), 0 },
                         { a.ifindex(), ip4(192, 0, 2, 13), 1 } };
    net_ktest::message mm = multipath_msg(mp, hops, 3);
    KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, mm.data(), mm.len()) == 0);
    struct fib_result res;
    KASSERT(table_lookup(T1, ip4(10, 72, 0, 1), &res) == 0);
    KEXPECT_EQ(res.fi->fib_nhs, 3);
    KEXPECT_EQ(res.fi->fib_nh[2].nh_weight, 2);
    int chosen[3] = {};
    // With the power at zero the first choice starts a new cycle, so the four choices below are
    // exactly one: 1 + 1 + 2. The order within a cycle is not fixed, so the test counts the
    // choices.
    res.fi->fib_power = 0;
    for (int i = 0; i < 4; i++) {
        fib_select_multipath(&res);
        // Checked before it is used as an index into chosen.
        KASSERT(res.nh_sel < 3);
        chosen[res.nh_sel]++;
    }
    KEXPECT(chosen[0] == 1 && chosen[1] == 1 && chosen[2] == 2, "%d %d %d", chosen[0], chosen[1],
            chosen[2]);

    // A multipath delete naming other gateways matches nothing.
    const hop wrong[] = { { a.ifindex(), ip4(192, 0, 2, 11), 0 },
                          { b.ifindex(), ip4(192, 0, 2, 99), 0 },
                          { a.ifindex(), ip4(192, 0, 2, 13), 1 } };
    net_ktest::message wm = multipath_msg(mp, wrong, 3);
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, wm.data(), wm.len()), -ESRCH);
    // A hop on b going down leaves the others; the route still answers.
    rtnl_lock();
    // Tells the routing code alone that b went down; the device stays open. The result counts
    // routes' information that died as a whole, and here two hops through a remain.
    KEXPECT_EQ(fib_sync_down_dev(b.t.dev, 0), 0);
    rtnl_unlock();
    KASSERT(table_lookup(T1, ip4(10, 72, 0, 1), &res) == 0);
    KEXPECT(res.fi->fib_nh[1].nh_flags & NH_F_DEAD);
    KEXPECT(!(res.fi->fib_flags & NH_F_DEAD));
    // The dead hop still counts for the match: the delete names the three gateways as they were
    // added.
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, mm.data(), mm.len()), 0);

    // A local address's route survives its device going down, not its going.
    route local;
    local.dst = ip4(10, 73, 0, 1);
    local.dst_len = 32;
    local.type = RTN_LOCAL;
    local.scope = RT_SCOPE_HOST;
    local.oif = b.ifindex();
    net_ktest::message lm = route_msg(local);
    KASSERT(c.request(RTM_NEWROUTE, NLM_F_CREATE, lm.data(), lm.len()) == 0);
    KASSERT(table_lookup(T1, ip4(10, 73, 0, 1), &res) == 0);
    KEXPECT_EQ(res.type, RTN_LOCAL);
    // This scope marks the next hop of a local address. It is what spares the route when the
    // device goes down in the next step.
    KEXPECT_EQ(FIB_RES_NH(res).nh_scope, RT_SCOPE_NOWHERE);
    rtnl_lock();
    KEXPECT_EQ(fib_sync_down_dev(b.t.dev, 0), 0);
    rtnl_unlock();
    KEXPECT_EQ(table_lookup(T1, ip4(10, 73, 0, 1), &res), 0, "a down device killed a local route");

    // Unregistering a (the on-link routes' device) and b kills and flushes
    // what used them.
    net_ktest::message m2 = route_msg(r2);
    rtnl_lock();
    dev_close(b.t.dev);
    rtnl_unlock();
    // Takes the RTNL lock itself, so it must be called after the unlock above.
    unregister_netdev(a.t.dev);
    free_netdev(a.t.dev);
    // The device is freed, so the pointer is cleared to keep the fixture from touching it again.
    a.t.dev = nullptr;
    unregister_netdev(b.t.dev);
    free_netdev(b.t.dev);
    b.t.dev = nullptr;
    // The result is 1 and not -ESRCH: the table is still there, just without the route.
    KEXPECT_EQ(table_lookup(T1, ip4(10, 71, 0, 1), &res), 1, "a route over a gone device");
    KEXPECT_EQ(table_lookup(T1, ip4(10, 73, 0, 1), &res), 1, "a local route over a gone device");
    KEXPECT_EQ(count_routes(c, T1), 0);
    KEXPECT_EQ(c.request(RTM_DELROUTE, 0, m2.data(), m2.len()), -ESRCH);
}

// The kernel's count of route informations, defined elsewhere with C linkage. It is read under the
// RTNL lock, under which routes are added and removed.
extern "C" unsigned int fib_info_cnt;

// A namespace's end takes all its routes with it, error routes too (no
// device goes down under them): their information is no longer counted,
// nor left hashed with the namespace gone.
KTEST(ipv4_fib, namespace_end_releases_its_error_routes)
{
    // Waits for namespaces that earlier tests have dropped. Their cleanup would otherwise lower
    // the count between the two readings.
    flush_workqueue(netns_wq);
    rtnl_lock();
    unsigned int before = fib_info_cnt;
    rtnl_unlock();
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));

    int err = -ENOBUFS;
    unsigned int with = 0;
    // Inside the locked part a failure leaves the loop and is checked after the unlock, so that a
    // failing test doesn't keep the lock.
    rtnl_lock();
    const u8 types[] = { RTN_UNREACHABLE, RTN_BLACKHOLE, RTN_PROHIBIT };
    // Makes 10.80/16 to 10.82/16 in tables 100 to 102. The types differ, so the three routes can't
    // share one route information.
    for (u8 i = 0; i < 3; i++) {
        struct fib_table *tb = fib_new_table(net, T1 + i);
        struct fib_config cfg = {};
        cfg.fc_table = T1 + i;
        cfg.fc_dst = ip4(10, 80 + i, 0, 0);
        cfg.fc_dst_len = 16;
        cfg.fc_type = types[i];
        cfg.fc_scope = RT_SCOPE_UNIVERSE;
        cfg.fc_nlflags = NLM_F_CREATE;
        cfg.fc_nlinfo.nl_net = net;
        err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
        if (err)
            break;
    }
    with = fib_info_cnt;
    rtnl_unlock();
    KEXPECT_EQ(err, 0);
    // At least three more, as the new namespace may have brought routes of its own.
    KEXPECT(with >= before + 3, "%u route informations, %u before", with, before);

    put_net(net);
    // Dropping the last reference just queues the cleanup; the count means something only after
    // the queue has run.
    flush_workqueue(netns_wq);
    rtnl_lock();
    unsigned int after = fib_info_cnt;
    rtnl_unlock();
    KEXPECT_EQ(after, before, "route informations outlived their namespace");
}
