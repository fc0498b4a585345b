// The route query over routing netlink: output and input queries answered
// with the route's attributes, refused queries (an unknown device, short
// attributes, a short request, an unreachable destination, multicast
// without multicast routing), the notify flag kept to its own reply, and
// the writer trimming what did not fit.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/rtnetlink.h>
#include <tovra/inetdevice.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <uapi/tovra/rtnetlink.h>
#include "route_ktest.h"
#include "route_internal.h"

using namespace route_ktest;

KTEST(route, query_answers_output_and_input_routes)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    // Routes that deliver to this host are expected to name the loopback device in RTA_OIF, even
    // when the packet came in on the test device.
    const int lo = init_net.loopback_dev->ifindex;
    const int dev = f.ifindex();
    struct {
        const char *what;
        query q;
        int type;
        int oif;                // RTA_OIF
        __be32 prefsrc;         // 0: none
        __be32 gateway;         // 0: none
        int iif;                // RTA_IIF, 0: none
        u32 rt_flags;           // upper rtm_flags bits that must be set
    } cases[] = {
        { "on-link", { .dst = ip4(10, 61, 0, 5) }, RTN_UNICAST, dev, ip4(10, 61, 0, 1), 0, 0, 0 },
        { "behind the gateway", { .dst = ip4(10, 62, 3, 4) }, RTN_UNICAST, dev,
          ip4(10, 61, 0, 1), ip4(10, 61, 0, 254), 0, 0 },
        { "with its own source", { .dst = ip4(10, 61, 0, 5), .src = ip4(10, 61, 0, 1) },
          RTN_UNICAST, dev, 0, 0, 0, 0 },
        { "through a given device", { .dst = ip4(10, 61, 0, 7), .oif = dev }, RTN_UNICAST, dev,
          ip4(10, 61, 0, 1), 0, 0, 0 },
        { "to ourselves", { .dst = ip4(10, 61, 0, 1) }, RTN_LOCAL, lo, ip4(10, 61, 0, 1), 0, 0,
          ROUTE_F_LOCAL },
        { "received for us", { .dst = ip4(10, 61, 0, 1), .src = ip4(10, 61, 0, 5), .iif = dev },
          RTN_LOCAL, lo, 0, 0, dev, ROUTE_F_LOCAL },
        { "received broadcast", { .dst = ip4(10, 61, 0, 255), .src = ip4(10, 61, 0, 5),
          .iif = dev }, RTN_BROADCAST, lo, 0, 0, dev, ROUTE_F_BROADCAST | ROUTE_F_LOCAL },
        { "marked", { .dst = ip4(10, 61, 0, 5), .mark = 7 }, RTN_UNICAST, dev, ip4(10, 61, 0, 1),
          0, 0, 0 },
    };
    for (auto &k : cases) {
        answer a = ask(f.c, k.q);
        KEXPECT_EQ(a.err, 0, "%s", k.what);
        KEXPECT_EQ(a.replies, 1, "%s", k.what);
        // Without exactly one good reply the fields below would be defaults or a mixture, and
        // would only add misleading failures.
        if (a.err || a.replies != 1)
            continue;
        KEXPECT_EQ((int)a.rtm.rtm_family, AF_INET, "%s", k.what);
        KEXPECT_EQ((int)a.rtm.rtm_type, k.type, "%s", k.what);
        KEXPECT_EQ((int)a.rtm.rtm_dst_len, 32, "%s", k.what);
        // The source length follows the query, not the lookup: a source the kernel chose appears
        // as RTA_PREFSRC and leaves this at 0.
        KEXPECT_EQ((int)a.rtm.rtm_src_len, k.q.src ? 32 : 0, "%s", k.what);
        KEXPECT_EQ((int)a.rtm.rtm_table, RT_TABLE_MAIN, "%s", k.what);
        KEXPECT(a.has[RTA_TABLE] && a.val[RTA_TABLE] == RT_TABLE_MAIN, "%s", k.what);
        KEXPECT_EQ((int)a.rtm.rtm_scope, RT_SCOPE_UNIVERSE, "%s", k.what);
        KEXPECT(a.rtm.rtm_flags & RTM_F_CLONED, "%s: %x", k.what, a.rtm.rtm_flags);
        KEXPECT(!(a.rtm.rtm_flags & RTM_F_NOTIFY), "%s: %x", k.what, a.rtm.rtm_flags);
        // Only the listed bits are compared, so an entry may carry further flags without failing
        // the case.
        KEXPECT_EQ(a.rtm.rtm_flags & k.rt_flags, k.rt_flags, "%s", k.what);
        KEXPECT(a.has[RTA_DST] && a.val[RTA_DST] == k.q.dst, "%s", k.what);
        KEXPECT_EQ(a.has[RTA_SRC], k.q.src != 0, "%s", k.what);
        KEXPECT(!k.q.src || a.val[RTA_SRC] == k.q.src, "%s", k.what);
        KEXPECT(a.has[RTA_OIF] && (int)a.val[RTA_OIF] == k.oif, "%s: oif %u", k.what,
                a.val[RTA_OIF]);
        // Presence is checked in both directions, so an attribute that should be absent fails the
        // case as surely as a missing one.
        KEXPECT_EQ(a.has[RTA_PREFSRC], k.prefsrc != 0, "%s", k.what);
        KEXPECT(!k.prefsrc || a.val[RTA_PREFSRC] == k.prefsrc, "%s: %pI4", k.what,
                &a.val[RTA_PREFSRC]);
        KEXPECT_EQ(a.has[RTA_GATEWAY], k.gateway != 0, "%s", k.what);
        KEXPECT(!k.gateway || a.val[RTA_GATEWAY] == k.gateway, "%s", k.what);
        KEXPECT_EQ(a.has[RTA_IIF], k.iif != 0, "%s", k.what);
        KEXPECT(!k.iif || (int)a.val[RTA_IIF] == k.iif, "%s", k.what);
        KEXPECT_EQ(a.has[RTA_MARK], k.q.mark != 0, "%s", k.what);
        KEXPECT(!k.q.mark || a.val[RTA_MARK] == k.q.mark, "%s", k.what);
        // Nothing here has learnt a path MTU, so the entries have no lifetime to report.
        KEXPECT(a.has[RTA_CACHEINFO] && a.ci.rta_error == 0 && a.ci.rta_expires == 0, "%s",
                k.what);
    }
}

// Every refusal must come back as the acknowledgement's error with no route message beside it. The
// cases cover errors found by the device lookup, by the routing decision and, for a route that was
// found but forbids the traffic, in the entry itself.
KTEST(route, query_refusals)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    const int dev = f.ifindex();
    struct {
        const char *what;
        query q;
        int err;
    } cases[] = {
        { "unknown input device", { .dst = ip4(10, 61, 0, 1), .src = ip4(10, 61, 0, 5),
          .iif = 0x7fff0000 }, -ENODEV },
        { "unknown output device", { .dst = ip4(10, 61, 0, 5), .oif = 0x7fff0000 }, -ENODEV },
        { "no route", { .dst = ip4(198, 18, 0, 1) }, -ENETUNREACH },
        { "source not ours", { .dst = ip4(10, 61, 0, 5), .src = ip4(10, 61, 0, 9) }, -EINVAL },
        // Forwarding is off: the route's own error answers.
        { "received for elsewhere", { .dst = ip4(10, 62, 3, 4), .src = ip4(10, 61, 0, 5),
          .iif = dev }, -EHOSTUNREACH },
        { "received martian", { .dst = ip4(10, 61, 0, 1), .src = ip4(224, 1, 1, 1), .iif = dev },
          -EINVAL },
    };
    for (auto &k : cases) {
        answer a = ask(f.c, k.q);
        KEXPECT_EQ(a.err, k.err, "%s", k.what);
        KEXPECT_EQ(a.replies, 0, "%s", k.what);
    }

    // Attributes too short for their four bytes, and a request whose route
    // header is cut short.
    struct {
        const char *what;
        int type;
        int len;
    } shorts[] = {
        { "destination", RTA_DST, 2 },
        { "source", RTA_SRC, 3 },
        { "input device", RTA_IIF, 1 },
        { "output device", RTA_OIF, 0 },
        { "mark", RTA_MARK, 2 },
        { "mark without value", RTA_MARK, 0 },
    };
    for (auto &s : shorts) {
        struct rtmsg rtm = {};
        rtm.rtm_family = AF_INET;
        net_ktest::message m(&rtm, sizeof(rtm));
        // A valid destination goes in first, so the short attribute is the only thing wrong. In
        // the destination case the type appears twice, and the parser keeps the later, short one.
        m.put_u32(RTA_DST, ip4(10, 61, 0, 5));
        u32 v = (u32)dev;
        // The value is a real device index cut to s.len bytes, so the refusal must come from the
        // length and not from the content.
        m.put(s.type, &v, s.len);
        answer a = ask(f.c, m.data(), m.len());
        KEXPECT_EQ(a.err, -ERANGE, "%s of %d bytes", s.what, s.len);
        KEXPECT_EQ(a.replies, 0, "%s", s.what);
    }
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    // All are below the 12 bytes of struct rtmsg; 11 is the longest header that must still be
    // refused.
    const int lens[] = { 4, 8, 11 };
    for (int len : lens) {
        answer a = ask(f.c, &rtm, len);
        KEXPECT_EQ(a.err, -EINVAL, "header of %d bytes", len);
        KEXPECT_EQ(a.replies, 0, "header of %d bytes", len);
    }
    // No attribute is mandatory: absent ones read as 0, and the lookup still finds a route for the
    // empty flow.
    answer a = ask(f.c, &rtm, (int)sizeof(rtm));
    KEXPECT_EQ(a.err, 0, "a full header alone");
}

// Guards against the writer marking the cached entry itself: the second query would then inherit
// the first one's flag.
KTEST(route, query_notify_flag_stays_with_its_reply)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    // The same output route (cached on this CPU) asked for twice: only the
    // query that wanted notification says so.
    answer a, b;
    {
        // Both queries must run on one CPU to meet the same cached entry; after a move to another
        // CPU the second could pass without testing anything.
        migrate_disable();
        a = ask(f.c, { .dst = ip4(10, 62, 3, 4), .flags = RTM_F_NOTIFY });
        b = ask(f.c, { .dst = ip4(10, 62, 3, 4) });
        migrate_enable();
    }
    KASSERT(a.err == 0 && b.err == 0, "%d %d", a.err, b.err);
    // One request sets both bits: ROUTE_F_NOTIFY passes through the upper half of the flags, and
    // RTM_F_NOTIFY is added from it.
    KEXPECT_EQ(a.rtm.rtm_flags & (RTM_F_NOTIFY | ROUTE_F_NOTIFY), (u32)RTM_F_NOTIFY | ROUTE_F_NOTIFY);
    KEXPECT_EQ(b.rtm.rtm_flags & (RTM_F_NOTIFY | ROUTE_F_NOTIFY), 0u, "%x", b.rtm.rtm_flags);
}

KTEST(route, query_of_forwarded_multicast_without_multicast_routing)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    struct in_device *in_dev = f.d.in_dev();
    // Both settings are saved because the namespace-wide one is shared with everything else
    // running in init_net.
    int all = IPV4_DEVCONF_ALL(&init_net, MC_FORWARDING);
    int own = IN_DEV_CONF_GET(in_dev, MC_FORWARDING);
    IPV4_DEVCONF_ALL(&init_net, MC_FORWARDING) = 1;
    f.d.set_conf(IPV4_DEVCONF_MC_FORWARDING, 1);
    // A group we are not in, received where multicast is forwarded: the
    // multicast routes would answer, and there are none.
    answer a = ask(f.c, { .dst = ip4(239, 1, 2, 3), .src = ip4(10, 61, 0, 5), .iif = f.ifindex() });
    // Restored before the expectations and before the second query, which relies on the earlier
    // settings.
    IPV4_DEVCONF_ALL(&init_net, MC_FORWARDING) = all;
    f.d.set_conf(IPV4_DEVCONF_MC_FORWARDING, own);
    // The error of the multicast lookup is not passed on: the writer reports every negative result
    // as -EMSGSIZE.
    KEXPECT_EQ(a.err, -EMSGSIZE);
    KEXPECT_EQ(a.replies, 0);
    // Not forwarded: the input route of a group we are not in is refused.
    a = ask(f.c, { .dst = ip4(239, 1, 2, 3), .src = ip4(10, 61, 0, 5), .iif = f.ifindex() });
    KEXPECT_EQ(a.err, -EINVAL);
}

// The writer must either write the whole message or leave the buffer as it found it, wherever the
// space runs out.
KTEST(route, query_writer_trims_what_does_not_fit)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    struct flowi4 fl4 = {};
    fl4.daddr = ip4(10, 62, 3, 4);
    fl4.flowi4_mark = 9;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt), "%ld", PTR_ERR(rt));

    // The whole message's length first, then rooms short of it.
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    KASSERT(skb);
    // Each buffer gets its own reference, dropped by kfree_skb; the one held in rt lasts until the
    // end of the test.
    skb_dst_set(skb, dst_clone(&rt->dst));
    int full = rt_fill_info(&init_net, fl4.daddr, 0, &fl4, skb, 0, 1, RTM_NEWROUTE, 0, 0, false);
    // 28 is the 16-byte netlink header plus the 12-byte struct rtmsg, so a longer result proves
    // that attributes were written.
    KEXPECT(full > 28 && full == (int)skb->len, "%d %u", full, skb->len);
    kfree_skb(skb);

    // With 27 bytes not even the headers fit. With 28 they do, but the first attribute fails. With
    // 40, RTA_TABLE brings the message to 36 and the 8 bytes of RTA_DST no longer fit. The rooms
    // just below full fail at the end, and full itself must succeed.
    const int rooms[] = { 0, 27, 28, 40, full / 2, full - 4, full - 1, full };
    for (int room : rooms) {
        skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
        KASSERT(skb);
        skb_dst_set(skb, dst_clone(&rt->dst));
        // Filling the buffer up to the wanted room sets the free space exactly, whatever size the
        // allocator rounded it to.
        int filler = (int)skb_tailroom(skb) - room;
        KASSERT(filler >= 0);
        memset(skb_put(skb, (unsigned int)filler), 0xa5, (size_t)filler);
        int r = rt_fill_info(&init_net, fl4.daddr, 0, &fl4, skb, 0, 1, RTM_NEWROUTE, 0, 0,
                             false);
        if (room >= full) {
            // The writer returns the length of the whole buffer, so the filler counts as well.
            KEXPECT_EQ(r, filler + full, "room %d", room);
            KEXPECT_EQ((int)skb->len, filler + full, "room %d", room);
        } else {
            KEXPECT_EQ(r, -EMSGSIZE, "room %d", room);
            KEXPECT_EQ((int)skb->len, filler, "room %d: trimmed", room);
        }
        kfree_skb(skb);
    }
    ip_rt_put(rt);
}
