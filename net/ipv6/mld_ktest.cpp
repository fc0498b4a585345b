// Multicast listener discovery on a test link whose frames are kept: the
// state-change reports of joins, leaves and filter changes, answers to
// general, group and group-and-source queries, the fall-back to version 1
// with its report suppression, hostile queries and reports dropped and
// counted, the two /proc files, and joins racing queries on every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/mld.h>
#include <tovra/mcast6.h>
#include <tovra/if_inet6.h>
#include <tovra/delay.h>
#include "../core/rxdev_fixture.h"
#include "../core/net_ktest.h"
#include "ndisc_ktest.h"

namespace {

using nd_ktest::a6;
using nd_ktest::sent6;

const struct in6_addr G = a6(0xff05, 0, 0, 0x101);
const struct in6_addr G2 = a6(0xff05, 0, 0, 0x102);
const struct in6_addr G3 = a6(0xff05, 0, 0, 0x103);
const struct in6_addr S1 = a6(0x2001, 0xdb8, 0, 0x51);
const struct in6_addr S2 = a6(0x2001, 0xdb8, 0, 0x52);
const struct in6_addr S3 = a6(0x2001, 0xdb8, 0, 0x53);
const struct in6_addr MCR = a6(0xff02, 0, 0, 0x16);
const u8 ALL_NODES_MAC[6] = { 0x33, 0x33, 0, 0, 0, 1 };

// What the link saw about one group: records of each type (MLDv2), and
// version 1 reports and Dones; and every fault of the packets' form.
struct tally {
    struct in6_addr group;
    int rec[7] = {};
    int v1_report = 0, v1_done = 0;
    int last_nsrcs = -1;
    struct in6_addr last_srcs[4] = {};
    int reports = 0;            // MLDv2 packets with a record of the group
    int bad = 0;
    const char *why = "";
};

// The link, quiet once its own start-up reports are out.
struct mld_link : nd_ktest::link6 {
    mld_link()
    {
        if (!ok())
            return;
        idev->mc_v1_seen = 0;
        // Reports go out from the link-local address once it is no longer
        // tentative (before, from none), and its arrival sends the first
        // reports: the case's groups must meet neither. A loaded host holds
        // the address work off for a while, so both are waited for (the
        // work starts the reports after the address is no longer tentative).
        struct in6_addr ll;
        if (!auto_lladdr(&ll))
            wait_settled(ll);
        sleep_until([this] { return !idev->mc_dad_count && !timer_pending(&idev->mc_dad_timer); }, 60);
        drop_sent();
    }
    bool ifc_idle() const { return !idev->mc_ifc_count && !timer_pending(&idev->mc_ifc_timer); }
    bool wait_ifc_idle() { return sleep_until([this] { return ifc_idle(); }, 60); }

    void fault(tally &t, const char *why)
    {
        t.bad++;
        t.why = why;
    }
    // Takes every kept frame apart into t.
    void pump(tally &t, tally *t2 = nullptr)
    {
        struct in6_addr ll;
        bool have_ll = !ipv6_get_lladdr(dev, &ll, IFA6F_TENTATIVE);
        while (const sent6 *s = next_sent()) {
            if (s->len < 8 || !s->hbh)
                continue;
            u8 type = s->type();
            if (type != ICMPV6_MLD2_REPORT && type != ICMPV6_MGM_REPORT && type != ICMPV6_MGM_REDUCTION)
                continue;
            static const u8 ra[8] = { IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0 };
            if (memcmp(s->hbh_opts, ra, 8))
                fault(t, "router alert");
            if (!s->csum_ok)
                fault(t, "checksum");
            if (s->ip6.hop_limit != 1)
                fault(t, "hop limit");
            if (!have_ll || !ipv6_addr_equal(&s->ip6.saddr, &ll))
                fault(t, "source");
            if (s->dst_mac[0] != 0x33 || s->dst_mac[1] != 0x33 ||
                memcmp(s->dst_mac + 2, &s->ip6.daddr.s6_addr[12], 4))
                fault(t, "link-layer destination");
            if (type != ICMPV6_MLD2_REPORT) {
                if (s->len != 24) {
                    fault(t, "v1 length");
                    continue;
                }
                tally *v = !memcmp(s->msg + 8, &t.group, 16) ? &t
                           : t2 && !memcmp(s->msg + 8, &t2->group, 16) ? t2 : nullptr;
                if (!v)
                    continue;
                const struct in6_addr &want = type == ICMPV6_MGM_REDUCTION ? nd_ktest::ALL_ROUTERS : v->group;
                if (!ipv6_addr_equal(&s->ip6.daddr, &want))
                    fault(t, "v1 destination");
                (type == ICMPV6_MGM_REPORT ? v->v1_report : v->v1_done)++;
                continue;
            }
            if (!ipv6_addr_equal(&s->ip6.daddr, &MCR))
                fault(t, "v2 destination");
            int n = (s->msg[6] << 8) | s->msg[7];
            int at = 8;
            bool mine = false, mine2 = false;
            for (int i = 0; i < n; i++) {
                if (at + 20 > s->len) {
                    fault(t, "record past the packet");
                    break;
                }
                const u8 *r = s->msg + at;
                int ns = (r[2] << 8) | r[3];
                if (at + 20 + 16 * ns > s->len) {
                    fault(t, "sources past the packet");
                    break;
                }
                tally *v = !memcmp(r + 4, &t.group, 16) ? &t
                           : t2 && !memcmp(r + 4, &t2->group, 16) ? t2 : nullptr;
                if (v) {
                    (v == &t ? mine : mine2) = true;
                    if (r[0] >= 1 && r[0] <= 6)
                        v->rec[r[0]]++;
                    v->last_nsrcs = ns;
                    for (int k = 0; k < ns && k < 4; k++)
                        memcpy(&v->last_srcs[k], r + 20 + 16 * k, 16);
                }
                at += 20 + 16 * ns;
            }
            if (at != s->len)
                fault(t, "report length");
            t.reports += mine;
            if (t2)
                t2->reports += mine2;
        }
    }
    template <typename P> bool wait_for(tally &t, P pred, tally *t2 = nullptr)
    {
        return sleep_until([&] {
            pump(t, t2);
            return pred();
        }, 60);
    }

    // A query from the peer's link-local address, as a router sends it:
    // maximum response code mrc, then body (group and what follows).
    void query(u16 mrc, const void *body, unsigned int len, u8 hops = 1,
               const struct in6_addr &src = nd_ktest::PEER_LL)
    {
        receive(icmp6_frame(nd_ktest::peer_mac, ALL_NODES_MAC, src, nd_ktest::ALL_NODES, hops,
                            ICMPV6_MGM_QUERY, 0, (u32)mrc << 16, body, len));
    }
    void query_v1(const struct in6_addr &group, u16 delay_ms)
    {
        query(delay_ms, &group, sizeof(group));
    }
    void query_v2(const struct in6_addr &group, u16 mrc, u8 qrv, u8 qqic,
                  const struct in6_addr *srcs = nullptr, unsigned int n = 0, unsigned int claimed = ~0u)
    {
        u8 body[20 + 16 * 4] = {};
        memcpy(body, &group, 16);
        body[16] = qrv & 7;
        body[17] = qqic;
        unsigned int c = claimed == ~0u ? n : claimed;
        body[18] = (u8)(c >> 8);
        body[19] = (u8)c;
        for (unsigned int i = 0; i < n && i < 4; i++)
            memcpy(body + 20 + 16 * i, &srcs[i], 16);
        query(mrc, body, 20 + 16 * (n < 4 ? n : 4));
    }
    // Another listener's version 1 report of group.
    void other_report(const struct in6_addr &group)
    {
        u8 mac[6] = { 0x33, 0x33, group.s6_addr[12], group.s6_addr[13], group.s6_addr[14],
                      group.s6_addr[15] };
        receive(icmp6_frame(nd_ktest::other_mac, mac, a6(0xfe80, 0, 0, 3), group, 1,
                            ICMPV6_MGM_REPORT, 0, 0, &group, sizeof(group)));
    }

    struct ifmcaddr6 *record(const struct in6_addr &g)
    {
        for (struct ifmcaddr6 *m = idev->mc_list; m; m = m->next)
            if (ipv6_addr_equal(&m->mca_addr, &g))
                return m;
        return nullptr;
    }
    // The group's pending report timer pushed an hour away, so that a case
    // that does not test when it fires never meets it (a loaded host may
    // hold the case up past a short interval). One that fired already is
    // left as it ended.
    void hold_timer(const struct in6_addr &g)
    {
        read_lock_bh(&idev->lock);
        if (struct ifmcaddr6 *m = record(g)) {
            spin_lock_bh(&m->mca_lock);
            if (timer_pending(&m->mca_timer))
                mod_timer(&m->mca_timer, jiffies + 3600 * HZ);
            spin_unlock_bh(&m->mca_lock);
        }
        read_unlock_bh(&idev->lock);
    }
    unsigned int flags(const struct in6_addr &g)
    {
        read_lock_bh(&idev->lock);
        struct ifmcaddr6 *m = record(g);
        unsigned int f = m ? m->mca_flags : ~0u;
        read_unlock_bh(&idev->lock);
        return f;
    }
    // Whether the deleted records hold one of group g. (Others come and go
    // with the addresses: a down leaves the solicited-node groups, and
    // their records stay until the address work after the up joins them
    // again.)
    bool in_tomb(const struct in6_addr &g)
    {
        spin_lock_bh(&idev->mc_lock);
        bool found = false;
        for (struct ifmcaddr6 *m = idev->mc_tomb; m && !found; m = m->next)
            found = ipv6_addr_equal(&m->mca_addr, &g);
        spin_unlock_bh(&idev->mc_lock);
        return found;
    }
    bool tomb_empty()
    {
        spin_lock_bh(&idev->mc_lock);
        bool e = !idev->mc_tomb;
        spin_unlock_bh(&idev->mc_lock);
        return e;
    }
    // Whether the device filter holds the group's link-layer address.
    bool filter_has(const struct in6_addr &g)
    {
        u8 mac[6] = { 0x33, 0x33, g.s6_addr[12], g.s6_addr[13], g.s6_addr[14], g.s6_addr[15] };
        bool found = false;
        struct netdev_hw_addr *ha;
        netif_addr_lock_bh(dev);
        netdev_for_each_mc_addr(ha, dev)
            found |= !memcmp(ha->addr, mac, 6);
        netif_addr_unlock_bh(dev);
        return found;
    }
    // Puts g in include mode with sources (as a socket's filter would).
    int include(const struct in6_addr &g, const struct in6_addr *srcs, int n)
    {
        int err = ip6_mc_add_src(idev, &g, MCAST_INCLUDE, n, srcs, 0);
        if (!err)
            err = ip6_mc_del_src(idev, &g, MCAST_EXCLUDE, 0, nullptr, 0);
        return err;
    }
};

} // namespace

KTEST(mld, v2_join_filter_and_leave_reports)
{
    mld_link l;
    KASSERT(l.ok());
    tally t;
    t.group = G;
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    KEXPECT(l.filter_has(G), "the group's address is in the device filter");
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_CHANGE_TO_EXCLUDE] >= 2; }));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT_EQ(t.rec[MLD2_CHANGE_TO_EXCLUDE], 2, "once per robustness count");
    KEXPECT_EQ(t.last_nsrcs, 0);
    KEXPECT_EQ(t.bad, 0, "%s", t.why);

    // Include mode with two sources: the change to include lists both,
    // the blocked wildcard goes.
    t = tally{};
    t.group = G;
    const struct in6_addr two[] = { S1, S2 };
    KASSERT(l.include(G, two, 2) == 0);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_CHANGE_TO_INCLUDE] >= 2; }));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT_EQ(t.rec[MLD2_CHANGE_TO_INCLUDE], 2);
    KEXPECT_EQ(t.last_nsrcs, 2);
    KEXPECT(ipv6_addr_equal(&t.last_srcs[0], &S1) || ipv6_addr_equal(&t.last_srcs[1], &S1));

    // One source removed: blocked twice, then it is forgotten.
    t = tally{};
    t.group = G;
    KASSERT(ip6_mc_del_src(l.idev, &G, MCAST_INCLUDE, 1, &S2, 0) == 0);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_BLOCK_OLD_SOURCES] >= 2; }));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT_EQ(t.rec[MLD2_BLOCK_OLD_SOURCES], 2);
    KEXPECT_EQ(t.last_nsrcs, 1);
    KEXPECT(ipv6_addr_equal(&t.last_srcs[0], &S2));

    // Left in include mode: the remaining source blocked twice; the
    // deleted record goes with its last report.
    t = tally{};
    t.group = G;
    ip6_mc_del_src(l.idev, &G, MCAST_INCLUDE, 1, &S1, 0);
    KASSERT(ipv6_dev_mc_dec(l.dev, &G) == 0);
    KEXPECT(!l.filter_has(G));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT(l.tomb_empty(), "the deleted record outlived its reports");
    KEXPECT_EQ(t.bad, 0, "%s", t.why);

    // Exclude mode left: a change to include without sources, twice.
    t = tally{};
    t.group = G2;
    KASSERT(ipv6_dev_mc_inc(l.dev, &G2) == 0);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_CHANGE_TO_EXCLUDE] >= 2; }));
    KEXPECT(l.wait_ifc_idle());
    t = tally{};
    t.group = G2;
    KASSERT(ipv6_dev_mc_dec(l.dev, &G2) == 0);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_CHANGE_TO_INCLUDE] >= 2; }));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT_EQ(t.rec[MLD2_CHANGE_TO_INCLUDE], 2);
    KEXPECT_EQ(t.last_nsrcs, 0);
    KEXPECT(l.tomb_empty());
    KEXPECT_EQ(t.bad, 0, "%s", t.why);

    // An MTU below IPv6's minimum, as between its change and IPv6 leaving
    // the device: the reports of a join are not built into a buffer of that
    // size, and none goes out.
    t = tally{};
    t.group = G3;
    const unsigned int mtu = l.dev->mtu;
    WRITE_ONCE(l.dev->mtu, 48u);
    KASSERT(ipv6_dev_mc_inc(l.dev, &G3) == 0);
    KEXPECT(l.wait_ifc_idle());
    WRITE_ONCE(l.dev->mtu, mtu);
    l.pump(t);
    KEXPECT_EQ(t.reports, 0);
    KASSERT(ipv6_dev_mc_dec(l.dev, &G3) == 0);
    KEXPECT(l.wait_ifc_idle());
}

KTEST(mld, v2_queries_answered)
{
    mld_link l;
    KASSERT(l.ok());
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    KASSERT(ipv6_dev_mc_inc(l.dev, &G2) == 0);
    const struct in6_addr two[] = { S1, S2 };
    KASSERT(l.include(G2, two, 2) == 0);
    KEXPECT(l.wait_ifc_idle());
    l.drop_sent();

    // Robustness, intervals and the decoded codes; QRV 1 is clamped with a
    // warning, QRV 0 keeps what was learnt.
    struct {
        u16 mrc;
        u8 qrv, qqic;
        unsigned char want_qrv;
        unsigned long want_qi, want_qri, want_maxdelay;
    } codes[] = {
        { 1000, 3, 60, 3, 60 * HZ, HZ, HZ },
        { 0x8000, 0, 0x80, 3, 128 * HZ, 32768 * HZ / 1000, 32768 * HZ / 1000 },
        { 0, 1, 10, 2, 10 * HZ, 0, 1 },
    };
    for (auto &c : codes) {
        ktest_console_capture cap;
        // To a group not joined: nothing is scheduled.
        l.query_v2(G3, c.mrc, c.qrv, c.qqic);
        bool warned = cap.contains("IPv6: MLD: clamping QRV from 1 to 2!");
        cap.finish();
        KEXPECT_EQ(l.idev->mc_qrv, c.want_qrv, "mrc %x", c.mrc);
        KEXPECT_EQ(l.idev->mc_qi, c.want_qi, "qqic %x", c.qqic);
        KEXPECT_EQ(l.idev->mc_qri, c.want_qri, "mrc %x", c.mrc);
        KEXPECT_EQ(l.idev->mc_maxdelay, c.want_maxdelay, "mrc %x", c.mrc);
        KEXPECT_EQ(warned, c.qrv == 1);
    }

    // A general query: both groups' current state in one report.
    tally t, t2;
    t.group = G;
    t2.group = G2;
    sleep_until([&] { return !(l.flags(G) & MAF_TIMER_RUNNING); }, 60);
    l.drop_sent();
    l.query_v2(in6addr_any, 100, 0, 125);
    KEXPECT(l.idev->mc_gq_running);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_MODE_IS_EXCLUDE] && t2.rec[MLD2_MODE_IS_INCLUDE]; },
                       &t2));
    KEXPECT_EQ(t2.last_nsrcs, 2);
    KEXPECT_EQ(t.reports, 1, "one report for both");
    KEXPECT_EQ(t2.reports, 1);
    KEXPECT_EQ(t.bad + t2.bad, 0, "%s%s", t.why, t2.why);

    // Group-and-source queries of the include-mode group: only the named
    // sources it has are listed; none of them, no answer.
    t2 = tally{};
    t2.group = G2;
    const struct in6_addr s1s3[] = { S1, S3 };
    l.query_v2(G2, 100, 0, 125, s1s3, 2);
    // The answer waits for the group's timer, which a slow host may have
    // seen fire already: running now, or the answer is in.
    bool running = l.flags(G2) & MAF_TIMER_RUNNING;
    KEXPECT(l.wait_for(t2, [&] { return t2.rec[MLD2_MODE_IS_INCLUDE] != 0; }));
    KEXPECT(running || t2.reports == 1, "reports %d", t2.reports);
    KEXPECT_EQ(t2.last_nsrcs, 1);
    KEXPECT(ipv6_addr_equal(&t2.last_srcs[0], &S1));
    sleep_until([&] { return !(l.flags(G2) & MAF_TIMER_RUNNING); }, 60);
    l.query_v2(G2, 100, 0, 125, &S3, 1);
    KEXPECT(!(l.flags(G2) & (MAF_TIMER_RUNNING | MAF_GSQUERY)), "flags %x", l.flags(G2));

    // The exclude-mode group blocking S3: a query for S3 alone gets no
    // answer, one for S3 and S1 does.
    ip6_mc_add_src(l.idev, &G, MCAST_EXCLUDE, 1, &S3, 1);
    KEXPECT(l.wait_ifc_idle());
    sleep_until([&] { return !(l.flags(G) & MAF_TIMER_RUNNING); }, 60);
    l.query_v2(G, 100, 0, 125, &S3, 1);
    KEXPECT(!(l.flags(G) & MAF_TIMER_RUNNING));
    const struct in6_addr s3s1[] = { S3, S1 };
    l.query_v2(G, 100, 0, 125, s3s1, 2);
    KEXPECT(l.flags(G) & MAF_TIMER_RUNNING);
    sleep_until([&] { return !(l.flags(G) & MAF_TIMER_RUNNING); }, 60);

    ipv6_dev_mc_dec(l.dev, &G);
    ipv6_dev_mc_dec(l.dev, &G2);
    KEXPECT(l.wait_ifc_idle());
    l.idev->mc_qrv = 2;
}

// A down drops every group and an up adds them again: an include-mode
// group takes back the sources its leave had moved to the deleted record
// (with one added while down kept), reports and answers with them, and
// its sockets can still remove them.
KTEST(mld, include_sources_kept_across_down_and_up)
{
    mld_link l;
    KASSERT(l.ok());
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    const struct in6_addr two[] = { S1, S2 }, three[] = { S1, S2, S3 };
    KASSERT(l.include(G, two, 2) == 0);
    KEXPECT(l.wait_ifc_idle());
    l.drop_sent();

    rtnl_lock();
    dev_close(l.dev);
    rtnl_unlock();
    KEXPECT(l.in_tomb(G), "the leave's record holds the sources while down");
    KEXPECT_EQ(ip6_mc_add_src(l.idev, &G, MCAST_INCLUDE, 1, &S3, 1), 0);
    KEXPECT(!timer_pending(&l.idev->mc_ifc_timer), "no reports from a down interface");
    rtnl_lock();
    int err = dev_open(l.dev);
    rtnl_unlock();
    KASSERT(err == 0);
    KEXPECT(!l.in_tomb(G), "the record went back to its group");
    read_lock_bh(&l.idev->lock);
    struct ifmcaddr6 *m = l.record(G);
    int mode = m ? m->mca_sfmode : -1, n = 0;
    for (struct ip6_sf_list *psf = m ? m->mca_sources : nullptr; psf; psf = psf->sf_next)
        n += psf->sf_count[MCAST_INCLUDE] == 1;
    read_unlock_bh(&l.idev->lock);
    KEXPECT_EQ(mode, MCAST_INCLUDE);
    KEXPECT_EQ(n, 3, "each source once, counted once");

    // What the up sends about the group never leaves it or its sources.
    tally t;
    t.group = G;
    KEXPECT(sleep_until([&] { return !l.idev->mc_dad_count && !timer_pending(&l.idev->mc_dad_timer); }, 60));
    KEXPECT(l.wait_ifc_idle());
    l.pump(t);
    KEXPECT(t.reports > 0);
    KEXPECT(!t.rec[MLD2_CHANGE_TO_EXCLUDE] && !t.rec[MLD2_BLOCK_OLD_SOURCES], "%d %d",
            t.rec[MLD2_CHANGE_TO_EXCLUDE], t.rec[MLD2_BLOCK_OLD_SOURCES]);
    t = tally{};
    t.group = G;
    l.query_v2(in6addr_any, 100, 0, 125);
    KEXPECT(l.wait_for(t, [&] { return t.rec[MLD2_MODE_IS_INCLUDE] != 0; }));
    KEXPECT_EQ(t.last_nsrcs, 3);
    KEXPECT_EQ(t.bad, 0, "%s", t.why);

    KEXPECT_EQ(ip6_mc_del_src(l.idev, &G, MCAST_INCLUDE, 3, three, 0), 0);
    KASSERT(ipv6_dev_mc_dec(l.dev, &G) == 0);
    KEXPECT(l.wait_ifc_idle());
}

KTEST(mld, v1_querier_fallback_and_suppression)
{
    mld_link l;
    KASSERT(l.ok());
    l.idev->mc_qi = 125 * HZ;
    l.idev->mc_qri = 10 * HZ;
    unsigned long before = jiffies;
    l.query_v1(in6addr_any, 1000);
    KEXPECT(mld_in_v1_mode(l.idev));
    long until = (long)(l.idev->mc_v1_seen - before);
    KEXPECT(until >= 260 * HZ && until <= 260 * HZ + 2 * HZ, "%ld", until);
    // Version 2 queries are not heeded meanwhile.
    l.query_v2(in6addr_any, 100, 5, 125);
    KEXPECT_EQ(l.idev->mc_qrv, 2);
    KEXPECT(!l.idev->mc_gq_running);

    // A join reports at once, to the group; another listener's report
    // stops the repeat and spares the Done.
    tally t;
    t.group = G;
    l.idev->cnf.mldv1_unsolicited_report_interval = HZ / 5;
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    l.pump(t);
    KEXPECT(t.v1_report >= 1, "the report left with the join");
    KEXPECT(l.flags(G) & MAF_LAST_REPORTER);
    l.hold_timer(G);
    l.other_report(G);
    KEXPECT_EQ(l.flags(G) & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), 0u);
    KASSERT(ipv6_dev_mc_dec(l.dev, &G) == 0);
    l.pump(t);
    KEXPECT_EQ(t.v1_done, 0);
    KEXPECT(l.tomb_empty(), "version 1 keeps no deleted records");

    // Without another listener the repeat comes, and the leave sends a Done.
    t = tally{};
    t.group = G2;
    KASSERT(ipv6_dev_mc_inc(l.dev, &G2) == 0);
    KEXPECT(l.wait_for(t, [&] { return t.v1_report >= 2; }));
    KASSERT(ipv6_dev_mc_dec(l.dev, &G2) == 0);
    l.pump(t);
    KEXPECT_EQ(t.v1_done, 1);
    KEXPECT_EQ(t.rec[MLD2_CHANGE_TO_EXCLUDE] + t.rec[MLD2_CHANGE_TO_INCLUDE], 0);
    KEXPECT_EQ(t.bad, 0, "%s", t.why);

    // Forced to version 2, a version 1 query is not heeded.
    l.idev->mc_v1_seen = 0;
    l.idev->cnf.force_mld_version = 2;
    l.query_v1(in6addr_any, 1000);
    KEXPECT(!mld_in_v1_mode(l.idev));
    KEXPECT_EQ(l.idev->mc_v1_seen, 0ul);
    l.idev->cnf.force_mld_version = 0;
}

KTEST(mld, hostile_queries_and_reports_dropped)
{
    mld_link l;
    KASSERT(l.ok());
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    KEXPECT(l.wait_ifc_idle());
    sleep_until([&] { return !(l.flags(G) & MAF_TIMER_RUNNING); }, 60);
    const struct in6_addr global = a6(0x2001, 0xdb8, 0, 2), unicast = a6(0x2001, 0xdb8, 0, 7);
    u8 long_body[20 + 16] = {};
    memcpy(long_body, &G, 16);
    struct {
        const char *what;
        const void *body;
        unsigned int len;
        u8 hops;
        const struct in6_addr *src;
        unsigned int claimed;       // for the source-count case
    } cases[] = {
        { "from a global source", &G, 16, 1, &global, 0 },
        { "hop limit 255", &G, 16, 255, &nd_ktest::PEER_LL, 0 },
        { "shorter than a group", &G, 8, 1, &nd_ktest::PEER_LL, 0 },
        { "26 bytes", long_body, 18, 1, &nd_ktest::PEER_LL, 0 },
        { "a unicast group", &unicast, 16, 1, &nd_ktest::PEER_LL, 0 },
        { "sources past the packet", long_body, 36, 1, &nd_ktest::PEER_LL, 1000 },
        { "a general query with sources", nullptr, 36, 1, &nd_ktest::PEER_LL, 1 },
    };
    for (auto &c : cases) {
        u8 body[36] = {};
        memcpy(body, c.body ? c.body : &in6addr_any, c.len < 16 ? c.len : 16);
        if (c.len > 16 && c.body)
            memcpy(body, c.body, c.len);
        if (c.claimed) {
            body[18] = (u8)(c.claimed >> 8);
            body[19] = (u8)c.claimed;
        }
        unsigned long errs = nd_ktest::icmp6_count(ICMP6_MIB_INERRORS);
        unsigned char qrv = l.idev->mc_qrv;
        l.query(1000, body, c.len, c.hops, *c.src);
        KEXPECT_EQ(nd_ktest::icmp6_count(ICMP6_MIB_INERRORS) - errs, 1ul, "%s", c.what);
        KEXPECT(!(l.flags(G) & MAF_TIMER_RUNNING) && !l.idev->mc_gq_running, "%s", c.what);
        KEXPECT(!mld_in_v1_mode(l.idev), "%s", c.what);
        KEXPECT_EQ(l.idev->mc_qrv, qrv, "%s", c.what);
    }
    // Reports: short, or from a global source, are errors; one sent to this
    // host alone is ignored. None stops the group's answer.
    l.query_v2(G, 30000, 0, 125);
    KASSERT(l.flags(G) & MAF_TIMER_RUNNING);
    u8 mac[6] = { 0x33, 0x33, 0, 0, 1, 1 };
    unsigned long errs = nd_ktest::icmp6_count(ICMP6_MIB_INERRORS);
    l.receive(l.icmp6_frame(nd_ktest::other_mac, mac, a6(0xfe80, 0, 0, 3), G, 1, ICMPV6_MGM_REPORT,
                            0, 0, &G, 8));
    l.receive(l.icmp6_frame(nd_ktest::other_mac, mac, global, G, 1, ICMPV6_MGM_REPORT, 0, 0, &G, 16));
    l.receive(l.icmp6_frame(nd_ktest::other_mac, nd_ktest::own_mac, a6(0xfe80, 0, 0, 3), G, 1,
                            ICMPV6_MGM_REPORT, 0, 0, &G, 16));
    KEXPECT_EQ(nd_ktest::icmp6_count(ICMP6_MIB_INERRORS) - errs, 2ul);
    KEXPECT(l.flags(G) & MAF_TIMER_RUNNING);
    // Quick repeats again for the leave's reports.
    l.query_v2(G3, 100, 0, 125);
    ipv6_dev_mc_dec(l.dev, &G);
    KEXPECT(l.wait_ifc_idle());
}

KTEST(mld, proc_files)
{
    mld_link l;
    KASSERT(l.ok());
    KASSERT(ipv6_dev_mc_inc(l.dev, &G) == 0);
    const struct in6_addr two[] = { S1, S2 };
    KASSERT(l.include(G, two, 2) == 0);
    KEXPECT(l.wait_ifc_idle());
    sleep_until([&] { return !(l.flags(G) & MAF_TIMER_RUNNING); }, 60);
    ktest_fs::mounted_fs proc("/ktest_mld_proc", "proc");
    char *buf = (char *)kzalloc(16384, GFP_KERNEL);
    KASSERT(buf);
    char line[160];
    KEXPECT(ktest_fs::read_text("/ktest_mld_proc/net/igmp6", buf, 16384) > 0);
    snprintf(line, sizeof(line), "%-4d %-15s ff050000000000000000000000000101     1 %08X 0\n",
             l.dev->ifindex, l.dev->name, l.flags(G));
    KEXPECT(strstr(buf, line), "%s in\n%s", line, buf);
    // The interface-local and all-nodes groups are listed too, never loaded.
    snprintf(line, sizeof(line), "%-4d %-15s ff020000000000000000000000000001", l.dev->ifindex,
             l.dev->name);
    KEXPECT(strstr(buf, line), "%s", buf);

    // A group whose report timer fired, its handler not yet through the
    // report (the running flag still set, the timer's reference held):
    // nothing is left to wait.
    struct ifmcaddr6 *fired = nullptr;
    read_lock_bh(&l.idev->lock);
    if (struct ifmcaddr6 *m = l.record(G)) {
        spin_lock_bh(&m->mca_lock);
        if (!del_timer(&m->mca_timer))
            atomic_inc(&m->mca_refcnt);
        m->mca_flags |= MAF_TIMER_RUNNING;
        m->mca_timer.expires = jiffies - 1;
        fired = m;
        spin_unlock_bh(&m->mca_lock);
    }
    read_unlock_bh(&l.idev->lock);
    KEXPECT(fired);
    if (fired) {
        KEXPECT(ktest_fs::read_text("/ktest_mld_proc/net/igmp6", buf, 16384) > 0);
        snprintf(line, sizeof(line), "%-4d %-15s ff050000000000000000000000000101     1 %08X 0\n",
                 l.dev->ifindex, l.dev->name, l.flags(G));
        KEXPECT(strstr(buf, line), "%s in\n%s", line, strstr(buf, "ff050000000000000000000000000101"));
        igmp6_timer_handler((unsigned long)fired);
        KEXPECT(!(l.flags(G) & MAF_TIMER_RUNNING));
    }

    KEXPECT(ktest_fs::read_text("/ktest_mld_proc/net/mcfilter6", buf, 16384) > 0);
    snprintf(line, sizeof(line), "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device",
             "Multicast Address", "Source Address", "INC", "EXC");
    KEXPECT(!strncmp(buf, line, strlen(line)), "%s", buf);
    snprintf(line, sizeof(line), "%3d %6.6s ff050000000000000000000000000101 20010db8000000000000000000000052      1      0\n",
             l.dev->ifindex, l.dev->name);
    KEXPECT(strstr(buf, line), "%s in\n%s", line, buf);
    ipv6_dev_mc_dec(l.dev, &G);
    KEXPECT(ktest_fs::read_text("/ktest_mld_proc/net/mcfilter6", buf, 16384) > 0);
    KEXPECT(!strstr(buf, "ff050000000000000000000000000101"), "%s", buf);
    KEXPECT(l.wait_ifc_idle());
    kfree(buf);
}

KTEST(mld, joins_and_queries_on_every_cpu)
{
    mld_link l;
    KASSERT(l.ok());
    atomic_t errors = ATOMIC_INIT(0);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        struct in6_addr g = a6(0xff05, 0, 1, (u16)cpu);
        struct in6_addr s = a6(0x2001, 0xdb8, 2, (u16)cpu);
        for (int i = 0; i < 40; i++) {
            if (ipv6_dev_mc_inc(l.dev, &g))
                atomic_inc(&errors);
            ip6_mc_add_src(l.idev, &g, MCAST_EXCLUDE, 1, &s, 1);
            l.query_v2(i & 1 ? g : in6addr_any, 10, 0, 125);
            ip6_mc_del_src(l.idev, &g, MCAST_EXCLUDE, 1, &s, 1);
            if (ipv6_dev_mc_dec(l.dev, &g))
                atomic_inc(&errors);
        }
    }));
    KEXPECT_EQ(atomic_read(&errors), 0);
    KEXPECT(l.wait_ifc_idle());
    KEXPECT(sleep_until([&] { return !l.idev->mc_gq_running; }, 60));
    KEXPECT(sleep_until([&] { return l.tomb_empty(); }, 60), "deleted records left behind");
    tally t;
    t.group = G;
    l.pump(t);
    KEXPECT_EQ(t.bad, 0, "%s", t.why);
}
