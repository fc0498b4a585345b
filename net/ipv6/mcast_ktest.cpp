// IPv6 multicast memberships: joins and leaves of sockets and devices with
// their refusals, source filters of both modes merged per interface and
// tested per socket, the whole-filter set and read-back, and sockets on
// every CPU joining, filtering and leaving one group.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/mcast6.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/sock.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include "../core/net_ktest.h"
#include "ipv6_ktest.h"

namespace {

using net_ktest::test_netdev;

constexpr struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w4 = 0, u16 w5 = 0,
                             u16 w6 = 0, u16 w7 = 0)
{
    struct in6_addr a = {};
    u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

constexpr struct in6_addr G = a6(0xff0e, 0, 0, 0, 0, 0, 0, 0x101);
constexpr struct in6_addr G2 = a6(0xff0e, 0, 0, 0, 0, 0, 0, 0x102);
constexpr struct in6_addr S = a6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x51);
constexpr struct in6_addr S2 = a6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x52);

struct in6_addr src_n(int n)
{
    return a6(0x2001, 0xdb8, 1, 0, 0, 0, (u16)(n >> 16), (u16)n);
}

// A bare IPv6 socket: enough for memberships and their option memory.
struct test_sock6 {
    struct inet_sock *inet = nullptr;
    struct ipv6_pinfo *np = nullptr;
    test_sock6()
    {
        inet = (struct inet_sock *)kzalloc(sizeof(*inet), GFP_KERNEL);
        np = (struct ipv6_pinfo *)kzalloc(sizeof(*np), GFP_KERNEL);
        if (!inet || !np)
            return;
        sock_net_set(&inet->sk, &init_net);
        inet->pinet6 = np;
    }
    ~test_sock6()
    {
        if (inet && np)
            ipv6_sock_mc_close(&inet->sk);
        kfree(np);
        kfree(inet);
    }
    bool ok() const { return inet && np; }
    struct sock *sk() const { return &inet->sk; }
    int omem() const { return atomic_read(&inet->sk.sk_omem_alloc); }
    int join(const struct in6_addr &g, int ifindex) const { return ipv6_sock_mc_join(sk(), ifindex, &g); }
    int drop(const struct in6_addr &g, int ifindex) const { return ipv6_sock_mc_drop(sk(), ifindex, &g); }
    int source(bool add, int mode, const struct in6_addr &g, const struct in6_addr &src, int ifindex) const
    {
        struct group_source_req r = {};
        r.gsr_interface = (u32)ifindex;
        auto *gs = (struct sockaddr_in6 *)&r.gsr_group;
        gs->sin6_family = AF_INET6;
        gs->sin6_addr = g;
        auto *ss = (struct sockaddr_in6 *)&r.gsr_source;
        ss->sin6_family = AF_INET6;
        ss->sin6_addr = src;
        return ip6_mc_source(add, mode, sk(), &r);
    }
    bool allows(const struct in6_addr &g, const struct in6_addr &src) const
    {
        return inet6_mc_check(sk(), &g, &src);
    }
};

// A test device with IPv6 state whose listener state is set up, as
// address configuration does for a new interface; its groups are gone
// (as at interface teardown) before the device goes.
struct mc_dev {
    test_netdev nd;
    ipv6_ktest::test_idev ti;
    mc_dev() : nd("ktmc%d", 6), ti(nd.dev)
    {
        if (ti.idev && !ti.idev->mc_qrv)
            ipv6_mc_init_dev(ti.idev);
        base = count_at_start();
    }
    ~mc_dev()
    {
        if (ti.idev)
            teardown();
    }
    void teardown()
    {
        ipv6_mc_destroy_dev(ti.idev);
    }
    int ifindex() const { return nd.dev->ifindex; }
    // The group's record: users and exclude-mode users, or -1 when none.
    int users(const struct in6_addr &g, unsigned long *excl = nullptr) const
    {
        int n = -1;
        read_lock_bh(&ti.idev->lock);
        for (struct ifmcaddr6 *m = ti.idev->mc_list; m; m = m->next) {
            if (ipv6_addr_equal(&m->mca_addr, &g)) {
                n = m->mca_users;
                if (excl)
                    *excl = m->mca_sfcount[MCAST_EXCLUDE];
            }
        }
        read_unlock_bh(&ti.idev->lock);
        return n;
    }
    // The records of the test's groups: the interface's own (all-nodes,
    // joined when it was made) are not counted.
    int records() const
    {
        int n = 0;
        read_lock_bh(&ti.idev->lock);
        for (struct ifmcaddr6 *m = ti.idev->mc_list; m; m = m->next)
            n++;
        read_unlock_bh(&ti.idev->lock);
        return n - base;
    }
    int base = 0;
    int count_at_start() const
    {
        int n = 0;
        if (!ti.idev)
            return 0;
        read_lock_bh(&ti.idev->lock);
        for (struct ifmcaddr6 *m = ti.idev->mc_list; m; m = m->next)
            n++;
        read_unlock_bh(&ti.idev->lock);
        return n;
    }
    bool member(const struct in6_addr &g, const struct in6_addr *src = nullptr) const
    {
        return ipv6_chk_mcast_addr(nd.dev, &g, src);
    }
};

} // namespace

KTEST(ipv6_mcast, joins_and_leaves)
{
    mc_dev d0, d1;
    KASSERT(d0.ti.idev && d1.ti.idev);
    test_sock6 a, b;
    KASSERT(a.ok() && b.ok());
    int i0 = d0.ifindex(), i1 = d1.ifindex();
    const struct in6_addr unicast = a6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
    KEXPECT_EQ(a.join(unicast, i0), -EINVAL);
    KEXPECT_EQ(a.join(G, 999999), -ENODEV);
    KEXPECT_EQ(a.join(G, i0), 0);
    KEXPECT(a.omem() > 0, "the membership is charged to the socket");
    KEXPECT_EQ(a.join(G, i0), -EADDRINUSE);
    KEXPECT_EQ(a.join(G, i1), 0, "another interface");
    KEXPECT_EQ(a.join(G, 0), -EADDRINUSE, "any interface");
    KEXPECT(d0.member(G) && d1.member(G) && !d0.member(G2));
    // Two sockets on one interface: one record of two users.
    KEXPECT_EQ(b.join(G, i0), 0);
    KEXPECT_EQ(d0.users(G), 2);
    KEXPECT_EQ(d0.records(), 1);
    KEXPECT_EQ(a.drop(G2, 0), -EADDRNOTAVAIL);
    KEXPECT_EQ(a.drop(unicast, 0), -EINVAL);
    KEXPECT_EQ(a.drop(G, i0), 0);
    KEXPECT_EQ(d0.users(G), 1);
    KEXPECT(d0.member(G), "the other socket keeps it");
    KEXPECT_EQ(b.drop(G, 0), 0, "any interface");
    KEXPECT(!d0.member(G) && d0.users(G) == -1);
    KEXPECT_EQ(a.drop(G, 0), 0);
    KEXPECT(!d1.member(G));
    KEXPECT_EQ(a.omem(), 0);
    KEXPECT_EQ(b.omem(), 0);

    // Device-level users, and their refusals.
    KEXPECT_EQ(ipv6_dev_mc_inc(d0.nd.dev, &G2), 0);
    KEXPECT_EQ(ipv6_dev_mc_inc(d0.nd.dev, &G2), 0);
    KEXPECT_EQ(d0.users(G2), 2);
    KEXPECT_EQ(ipv6_dev_mc_dec(d0.nd.dev, &G2), 0);
    KEXPECT_EQ(ipv6_dev_mc_dec(d0.nd.dev, &G2), 0);
    KEXPECT_EQ(ipv6_dev_mc_dec(d0.nd.dev, &G2), -ENOENT);
    // ff02::1 and interface-local groups are never reported.
    const struct in6_addr all_nodes = a6(0xff02, 0, 0, 0, 0, 0, 0, 1), iflocal = a6(0xff01, 0, 0, 0, 0, 0, 0, 5);
    const struct in6_addr *quiet[] = { &all_nodes, &iflocal, &G2 };
    for (const struct in6_addr *g : quiet)
        KEXPECT_EQ(ipv6_dev_mc_inc(d0.nd.dev, g), 0);
    read_lock_bh(&d0.ti.idev->lock);
    for (struct ifmcaddr6 *m = d0.ti.idev->mc_list; m; m = m->next)
        KEXPECT_EQ((m->mca_flags & MAF_NOREPORT) != 0, !ipv6_addr_equal(&m->mca_addr, &G2),
                   "no-report flag of group ..%x", ntohs(m->mca_addr.s6_addr16[7]));
    read_unlock_bh(&d0.ti.idev->lock);
    for (const struct in6_addr *g : quiet)
        KEXPECT_EQ(ipv6_dev_mc_dec(d0.nd.dev, g), 0);

    // A membership whose interface went away is still freed by its leave.
    {
        mc_dev gone;
        KASSERT(gone.ti.idev);
        int gi = gone.ifindex();
        KEXPECT_EQ(a.join(G, gi), 0);
        KEXPECT_EQ(a.source(true, MCAST_EXCLUDE, G, S, gi), 0);
        gone.teardown();
        gone.ti.idev = nullptr;
    }
    KEXPECT_EQ(a.drop(G, 0), 0);
    KEXPECT_EQ(a.omem(), 0);
}

// A join of a joined group while the interface's records are torn down
// (a device going away under a socket): the record it found unlocked is
// freed before the new user is counted, and its memory taken by another
// object that starts with another joined group's address. The count must
// not land on that group.
struct torn_join {
    mc_dev *d;
    bool hit;
    bool reused;
    int nheld;
    void *held[64];
} torn;

void tear_down_under_join(struct ifmcaddr6 *mc)
{
    torn.hit = true;
    ipv6_mc_destroy_dev(torn.d->ti.idev);
    ipv6_dev_mc_inc(torn.d->nd.dev, &G2);
    while (torn.nheld < 64 && !torn.reused) {
        void *p = kzalloc(sizeof(struct ifmcaddr6), GFP_KERNEL);
        if (!p)
            break;
        torn.held[torn.nheld++] = p;
        if (p == mc) {
            *(struct in6_addr *)p = G2;
            torn.reused = true;
        }
    }
}

KTEST(ipv6_mcast, a_join_racing_the_interface_teardown_counts_no_other_group)
{
    mc_dev d;
    KASSERT(d.ti.idev);
    torn = {};
    torn.d = &d;
    KEXPECT_EQ(ipv6_dev_mc_inc(d.nd.dev, &G), 0);
    mc_inc_unlocked_pause.fn = tear_down_under_join;
    WRITE_ONCE(mc_inc_unlocked_pause.task, current);
    KEXPECT_EQ(ipv6_dev_mc_inc(d.nd.dev, &G), 0);
    WRITE_ONCE(mc_inc_unlocked_pause.task, nullptr);
    for (int i = 0; i < torn.nheld; i++)
        kfree(torn.held[i]);
    KEXPECT(torn.hit && torn.reused, "the freed record's memory was taken again");
    unsigned long excl = 0;
    KEXPECT_EQ(d.users(G), -1);
    KEXPECT_EQ(d.users(G2, &excl), 1);
    KEXPECT_EQ(excl, 1UL, "one exclude-mode user of the other group");
    KEXPECT_EQ(ipv6_dev_mc_dec(d.nd.dev, &G2), 0);
}

KTEST(ipv6_mcast, source_filters_of_both_modes)
{
    mc_dev d;
    KASSERT(d.ti.idev);
    int ifi = d.ifindex();
    test_sock6 a, b, c;
    KASSERT(a.ok() && b.ok() && c.ok());
    KEXPECT_EQ(a.source(true, MCAST_EXCLUDE, G, S, ifi), -EINVAL, "no membership yet");
    KEXPECT_EQ(a.join(G, ifi), 0);
    KEXPECT_EQ(b.join(G, ifi), 0);
    KEXPECT_EQ(a.source(true, MCAST_EXCLUDE, G, S, ifi), 0);
    KEXPECT_EQ(a.source(true, MCAST_EXCLUDE, G, S, ifi), -EADDRNOTAVAIL, "twice");
    KEXPECT_EQ(a.source(true, MCAST_INCLUDE, G, S2, ifi), -EINVAL, "the list's mode");
    KEXPECT_EQ(b.source(true, MCAST_INCLUDE, G, S, ifi), 0);
    // A excludes S, B includes it: the interface forwards S, each socket decides.
    KEXPECT(d.member(G, &S), "forwarded for B");
    KEXPECT(d.member(G, &S2), "forwarded for A");
    KEXPECT(!a.allows(G, S) && a.allows(G, S2));
    KEXPECT(b.allows(G, S) && !b.allows(G, S2));
    KEXPECT(c.allows(G, S), "no membership: no filter");
    // B's only included source goes: so does its membership.
    KEXPECT_EQ(b.source(false, MCAST_INCLUDE, G, S2, ifi), -EADDRNOTAVAIL);
    KEXPECT_EQ(b.source(false, MCAST_INCLUDE, G, S, ifi), 0);
    KEXPECT_EQ(b.drop(G, ifi), -EADDRNOTAVAIL);
    KEXPECT_EQ(d.users(G), 1);
    KEXPECT(!d.member(G, &S) && d.member(G, &S2), "only A's filter left");
    KEXPECT_EQ(a.source(false, MCAST_EXCLUDE, G, S, ifi), 0);
    KEXPECT(d.member(G, &S));

    // The socket's list is bounded by mld_max_msf.
    KEXPECT_EQ(c.join(G2, ifi), 0);
    int added = 0;
    for (int i = 0; i < sysctl_mld_max_msf; i++)
        added += c.source(true, MCAST_INCLUDE, G2, src_n(i), ifi) == 0;
    KEXPECT_EQ(added, sysctl_mld_max_msf);
    KEXPECT_EQ(c.source(true, MCAST_INCLUDE, G2, src_n(1000), ifi), -ENOBUFS);
    struct in6_addr seventh = src_n(7), other = src_n(1000);
    KEXPECT(d.member(G2, &seventh));
    KEXPECT(!d.member(G2, &other) && !c.allows(G2, other));
    KEXPECT_EQ(c.drop(G2, ifi), 0);
    KEXPECT_EQ(c.omem(), 0, "the list went with the membership");
    KEXPECT_EQ(a.drop(G, ifi), 0);
    KEXPECT_EQ(d.records(), 0);
}

// A source change without an interface index acts where the route to the
// group leads, and only through the membership on that interface: another
// interface's membership must not move the counts of the route's record,
// which other listeners share, and the last included source leaves the
// membership it was removed from.
KTEST(ipv6_mcast, a_source_change_without_index_keeps_to_the_route_interface)
{
    mc_dev d0, d1;
    KASSERT(d0.ti.idev && d1.ti.idev);
    int i0 = d0.ifindex(), i1 = d1.ifindex();
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_LOCAL;
    cfg.fc_dst = G;
    cfg.fc_dst_len = 128;
    cfg.fc_ifindex = i1;
    cfg.fc_flags = RT6F_UP;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    int err = ip6_route_add(&cfg);
    rtnl_unlock();
    KASSERT(err == 0, "route: %d", err);
    struct rt6_info *rt = rt6_lookup(&init_net, &G, nullptr, 0, 0);
    bool via_d1 = rt && rt->dst.dev == d1.nd.dev;
    if (rt)
        dst_release(&rt->dst);
    KEXPECT(via_d1, "the group's route leads to the second device");

    test_sock6 a, b, c;
    KASSERT(a.ok() && b.ok() && c.ok());
    KEXPECT_EQ(a.join(G, i0), 0);
    KEXPECT_EQ(b.join(G, i1), 0);
    // a listens on d0 only: nothing of it is on the route's interface.
    KEXPECT_EQ(a.source(true, MCAST_INCLUDE, G, S, 0), -EINVAL);
    unsigned long excl = 0;
    KEXPECT_EQ(d1.users(G, &excl), 1);
    KEXPECT_EQ(excl, 1UL, "b's any-source join stands");
    KEXPECT(d1.member(G, &S2), "d1 still takes every source for b");
    KEXPECT(a.allows(G, S2), "a's filter unchanged");
    // b's membership is on the route's interface.
    KEXPECT_EQ(b.source(true, MCAST_EXCLUDE, G, S, 0), 0);
    KEXPECT(!d1.member(G, &S) && d1.member(G, &S2));

    // c joins on d1, then on d0 (the newest first in its list); its last
    // included source on d1 goes with the d1 membership, not the d0 one.
    KEXPECT_EQ(c.join(G, i1), 0);
    KEXPECT_EQ(c.join(G, i0), 0);
    KEXPECT_EQ(c.source(true, MCAST_INCLUDE, G, S2, 0), 0);
    KEXPECT_EQ(d1.users(G), 2);
    KEXPECT_EQ(c.source(false, MCAST_INCLUDE, G, S2, 0), 0);
    KEXPECT_EQ(d1.users(G), 1, "c left d1");
    KEXPECT_EQ(d0.users(G), 2, "c still listens on d0");
    KEXPECT_EQ(c.drop(G, i0), 0);
    KEXPECT_EQ(c.omem(), 0);

    KEXPECT_EQ(a.drop(G, i0), 0);
    KEXPECT_EQ(b.drop(G, i1), 0);
    KEXPECT_EQ(d0.records(), 0);
    KEXPECT_EQ(d1.records(), 0);
    rtnl_lock();
    KEXPECT_EQ(ip6_route_del(&cfg), 0);
    rtnl_unlock();
}

namespace {

struct filter_buf {
    alignas(8) u8 raw[GROUP_FILTER_SIZE(5)];
    struct group_filter *gsf() { return (struct group_filter *)raw; }
};

void set_group(struct group_filter *gsf, int ifi, const struct in6_addr &g)
{
    gsf->gf_interface = (u32)ifi;
    auto *gs = (struct sockaddr_in6 *)&gsf->gf_group;
    gs->sin6_family = AF_INET6;
    gs->sin6_addr = g;
}

} // namespace

KTEST(ipv6_mcast, whole_filter_set_and_read_back)
{
    mc_dev d;
    KASSERT(d.ti.idev);
    int ifi = d.ifindex();
    test_sock6 a;
    KASSERT(a.ok());
    KEXPECT_EQ(a.join(G, ifi), 0);
    static filter_buf in, out;
    memset(&in, 0, sizeof(in));
    set_group(in.gsf(), ifi, G);
    in.gsf()->gf_fmode = MCAST_INCLUDE;
    in.gsf()->gf_numsrc = 5;
    for (int i = 0; i < 5; i++) {
        auto *s = (struct sockaddr_in6 *)&in.gsf()->gf_slist[i];
        s->sin6_family = AF_INET6;
        s->sin6_addr = src_n(i);
    }
    in.gsf()->gf_fmode = 2;
    KEXPECT_EQ(ip6_mc_msfilter(a.sk(), in.gsf()), -EINVAL, "mode 2");
    in.gsf()->gf_fmode = MCAST_INCLUDE;
    KEXPECT_EQ(ip6_mc_msfilter(a.sk(), in.gsf()), 0);
    struct in6_addr s3 = src_n(3), s9 = src_n(9);
    KEXPECT(d.member(G, &s3) && !d.member(G, &s9));
    unsigned long excl = 99;
    KEXPECT_EQ(d.users(G, &excl), 1);
    KEXPECT_EQ(excl, 0ul, "no exclude user left on the record");
    KEXPECT(a.allows(G, s3) && !a.allows(G, s9));

    // Room for 2 of the 5.
    memset(&out, 0xa5, sizeof(out));
    struct group_filter q = {};
    set_group(&q, ifi, G);
    q.gf_numsrc = 2;
    int len = 0, err;
    {
        ktest_fs::kernel_ds ds;
        err = ip6_mc_msfget(a.sk(), &q, as_user_ptr(out.gsf()), as_user_ptr(&len));
    }
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(out.gsf()->gf_numsrc, 5u);
    KEXPECT_EQ(out.gsf()->gf_fmode, (u32)MCAST_INCLUDE);
    KEXPECT_EQ(len, (int)GROUP_FILTER_SIZE(2));
    auto *s1 = (struct sockaddr_in6 *)&out.gsf()->gf_slist[1];
    struct in6_addr want1 = src_n(1);
    KEXPECT(s1->sin6_family == AF_INET6 && ipv6_addr_equal(&s1->sin6_addr, &want1));
    KEXPECT_EQ(out.raw[GROUP_FILTER_SIZE(2)], 0xa5, "nothing past the caller's count");
    set_group(&q, ifi, G2);
    {
        ktest_fs::kernel_ds ds;
        err = ip6_mc_msfget(a.sk(), &q, as_user_ptr(out.gsf()), as_user_ptr(&len));
    }
    KEXPECT_EQ(err, -EADDRNOTAVAIL);

    // Back to exclude nothing, then include nothing: the membership goes.
    in.gsf()->gf_fmode = MCAST_EXCLUDE;
    in.gsf()->gf_numsrc = 0;
    KEXPECT_EQ(ip6_mc_msfilter(a.sk(), in.gsf()), 0);
    KEXPECT(d.member(G, &s9));
    in.gsf()->gf_numsrc = (u32)sysctl_mld_max_msf + 1;
    KEXPECT_EQ(ip6_mc_msfilter(a.sk(), in.gsf()), -ENOBUFS, "past the limit");
    in.gsf()->gf_fmode = MCAST_INCLUDE;
    in.gsf()->gf_numsrc = 0;
    KEXPECT_EQ(ip6_mc_msfilter(a.sk(), in.gsf()), 0);
    KEXPECT_EQ(a.drop(G, ifi), -EADDRNOTAVAIL, "left by the empty include filter");
    KEXPECT(!d.member(G));
    KEXPECT_EQ(a.omem(), 0);
}

namespace {

constexpr int MC_WORKERS = 8;
constexpr int MC_ROUNDS = 200;

struct mc_race {
    mc_dev *d;
    atomic_t errors;
    atomic_t joined;
    int expected;
    struct completion all_joined;
    struct completion release;
};

struct mc_arg {
    mc_race *r;
    int id;
    struct completion done;
};

// Joins the shared group excluding a source of its own, churns another
// source, waits to be counted, then leaves.
int mc_worker(void *p)
{
    auto *a = (mc_arg *)p;
    mc_race *r = a->r;
    int ifi = r->d->ifindex();
    {
        test_sock6 s;
        struct in6_addr mine = src_n(100 + a->id), churn = src_n(200 + a->id);
        bool bad = !s.ok() || s.join(G, ifi) != 0 ||
                   s.source(true, MCAST_EXCLUDE, G, mine, ifi) != 0;
        for (int i = 0; !bad && i < MC_ROUNDS; i++)
            bad = s.source(true, MCAST_EXCLUDE, G, churn, ifi) != 0 || s.allows(G, churn) ||
                  s.source(false, MCAST_EXCLUDE, G, churn, ifi) != 0 || !s.allows(G, churn);
        if (bad)
            atomic_inc(&r->errors);
        if (atomic_inc_return(&r->joined) == r->expected)
            complete(&r->all_joined);
        wait_for_completion(&r->release);
        if (s.ok() && s.drop(G, ifi) != 0)
            atomic_inc(&r->errors);
        if (s.ok() && s.omem())
            atomic_inc(&r->errors);
    }
    complete(&a->done);
    return 0;
}

} // namespace

KTEST(ipv6_mcast, sockets_on_every_cpu_share_one_record)
{
    mc_dev d;
    KASSERT(d.ti.idev);
    static mc_race r;
    static mc_arg args[MC_WORKERS];
    r.d = &d;
    atomic_set(&r.errors, 0);
    atomic_set(&r.joined, 0);
    init_completion(&r.all_joined);
    init_completion(&r.release);
    struct task_struct *tasks[MC_WORKERS];
    int n = locking_ktest::make_bound_per_cpu(tasks, MC_WORKERS, 2, [&](int i, int) {
        args[i].r = &r;
        args[i].id = i;
        init_completion(&args[i].done);
        return kthread_create(mc_worker, &args[i], "ktmc/%d", i);
    });
    KASSERT(n > 0);
    r.expected = n;
    locking_ktest::wake_all(tasks, n);
    wait_for_completion(&r.all_joined);
    unsigned long excl = 0;
    KEXPECT_EQ(d.users(G, &excl), n);
    KEXPECT_EQ(excl, (unsigned long)n, "every socket an exclude user");
    KEXPECT_EQ(d.records(), 1);
    // Each source is excluded by one socket of n: all forwarded; the churned
    // ones left no trace.
    int forwarded = 0, churned = 0;
    for (int i = 0; i < n; i++) {
        struct in6_addr mine = src_n(100 + i), c = src_n(200 + i);
        forwarded += d.member(G, &mine);
        churned += d.member(G, &c);
    }
    KEXPECT_EQ(forwarded, n);
    KEXPECT_EQ(churned, n);
    read_lock_bh(&d.ti.idev->lock);
    int sources = 0;
    for (struct ip6_sf_list *psf = d.ti.idev->mc_list ? d.ti.idev->mc_list->mca_sources : nullptr;
         psf; psf = psf->sf_next)
        sources++;
    read_unlock_bh(&d.ti.idev->lock);
    KEXPECT_EQ(sources, n, "only the kept sources are on the record");
    complete_all(&r.release);
    for (int i = 0; i < n; i++)
        wait_for_completion(&args[i].done);
    KEXPECT_EQ(atomic_read(&r.errors), 0, "%d workers on %u CPUs", n, num_online_cpus());
    KEXPECT_EQ(d.records(), 0);
}
