// Multicast memberships on a test device: socket joins sharing a device
// record, the limits, source filters as the device and the sockets judge
// them, full filter set and get, queries of each version with their
// timers, version-3 tombstones, the group hash, /proc/net/igmp and
// mcfilter, and joins, filters and queries racing on several CPUs.
#include "../core/rxdev_fixture.h"
#include "ipv4_ktest.h"
#include <tovra/igmp.h>
#include <tovra/inetdevice.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/atomic.h>
#include <tovra/ktest_fs.h>
#include <tovra/timer.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>

namespace {

using ipv4_ktest::ip4;

const __be32 G = ip4(239, 1, 1, 1);
const __be32 S1 = ip4(10, 0, 0, 1);
const __be32 S2 = ip4(10, 0, 0, 2);
const __be32 S3 = ip4(10, 0, 0, 3);
const __be32 ALL_HOSTS = ip4(224, 0, 0, 1);

// Before interface configuration exists the namespace has no "all" copy;
// the cases lend it a zeroed one for the rest of the boot.
struct ipv4_devconf lent_all;

// A test device with IPv4 state: the one interface configuration made, or
// one made here the same way when nothing makes it yet.
struct mcdev {
    struct net_device *dev = nullptr;
    struct in_device *in_dev = nullptr;
    bool own = false;

    bool up(const char *name)
    {
        dev = rxtest::create(name);
        if (!dev)
            return false;
        rtnl_lock();
        if (!init_net.ipv4.devconf_all)
            init_net.ipv4.devconf_all = &lent_all;
        in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) {
            in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
            if (in_dev) {
                own = true;
                in_dev->dev = dev;
                dev_hold(dev);
                atomic_set(&in_dev->refcnt, 1);
                IN_DEV_CONF_SET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL, 10000);
                IN_DEV_CONF_SET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL, 1000);
                ip_mc_init_dev(in_dev);
                ip_mc_up(in_dev);
                rcu_assign_pointer(dev->ip_ptr, in_dev);
            }
        }
        rtnl_unlock();
        return in_dev != nullptr;
    }

    ~mcdev()
    {
        if (own) {
            rtnl_lock();
            in_dev->dead = 1;
            ip_mc_destroy_dev(in_dev);
            RCU_INIT_POINTER(dev->ip_ptr, nullptr);
            rtnl_unlock();
            synchronize_rcu();
            in_dev_put(in_dev);
        }
        rxtest::destroy(dev);
    }

    int ifindex() const { return dev->ifindex; }

    // The device's record of group, or null. rtnl held or the case alone.
    struct ip_mc_list *group(__be32 g) const
    {
        for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next_rcu)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
    int users(__be32 g) const
    {
        rtnl_lock();
        struct ip_mc_list *im = group(g);
        int n = im ? im->users : 0;
        rtnl_unlock();
        return n;
    }
    // The link-layer filter holds the group's Ethernet address.
    bool filtered(__be32 g) const
    {
        u32 h = be32_to_cpu(g);
        const u8 want[6] = { 0x01, 0x00, 0x5e, (u8)((h >> 16) & 0x7f), (u8)(h >> 8), (u8)h };
        bool found = false;
        netif_addr_lock_bh(dev);
        struct netdev_hw_addr *ha;
        netdev_for_each_mc_addr(ha, dev)
            if (memcmp(ha->addr, want, 6) == 0)
                found = true;
        netif_addr_unlock_bh(dev);
        return found;
    }
    int member(__be32 g, __be32 src, u16 proto = IPPROTO_UDP) const
    {
        rcu_read_lock();
        int r = ip_check_mc_rcu(in_dev, g, src, proto);
        rcu_read_unlock();
        return r;
    }
    // Delivers an IGMP message as local delivery would: data at the IGMP
    // header, under RCU with bottom halves off.
    void receive(const u8 *msg, unsigned int len, u8 pkt_type = PACKET_MULTICAST) const
    {
        struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        memcpy(skb_put(skb, len), msg, len);
        skb->dev = dev;
        skb->pkt_type = pkt_type;
        skb->protocol = htons(ETH_P_IP);
        skb_reset_transport_header(skb);
        local_bh_disable();
        rcu_read_lock();
        igmp_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
};

// A bare IPv4 socket: enough for memberships and their option memory.
struct test_sock {
    struct inet_sock *inet;
    test_sock()
    {
        inet = (struct inet_sock *)kzalloc(sizeof(*inet), GFP_KERNEL);
        if (inet)
            sock_net_set(&inet->sk, &init_net);
    }
    ~test_sock()
    {
        if (inet) {
            ip_mc_drop_socket(&inet->sk);
            kfree(inet);
        }
    }
    struct sock *sk() const { return &inet->sk; }
    int omem() const { return atomic_read(&inet->sk.sk_omem_alloc); }
    int join(__be32 g, int ifindex) const
    {
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_ifindex = ifindex;
        return ip_mc_join_group(sk(), &mr);
    }
    int leave(__be32 g, int ifindex) const
    {
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_ifindex = ifindex;
        return ip_mc_leave_group(sk(), &mr);
    }
    int source(bool add, int mode, __be32 g, __be32 src, int ifindex) const
    {
        struct ip_mreq_source mrs = { g, 0, src };
        return ip_mc_source(add, mode, sk(), &mrs, ifindex);
    }
    int allow(__be32 g, __be32 src, int ifindex) const
    {
        return ip_mc_sf_allow(sk(), g, src, ifindex);
    }
};

// An IGMP message with its checksum made.
struct igmp_msg {
    u8 b[64] = {};
    unsigned int len;
    igmp_msg(u8 type, u8 code, __be32 group, unsigned int n) : len(n)
    {
        b[0] = type;
        b[1] = code;
        memcpy(b + 4, &group, 4);
    }
    igmp_msg &v3(u8 qrv_s, u16 nsrcs, const __be32 *srcs = nullptr, unsigned int listed = 0)
    {
        b[8] = qrv_s;
        b[10] = (u8)(nsrcs >> 8);
        b[11] = (u8)nsrcs;
        if (listed)
            memcpy(b + 12, srcs, 4 * listed);
        return *this;
    }
    igmp_msg &seal()
    {
        b[2] = b[3] = 0;
        __sum16 c = ip_compute_csum(b, (int)len);
        memcpy(b + 2, &c, 2);
        return *this;
    }
};

void reset_versions(const mcdev &d)
{
    d.in_dev->mr_v1_seen = 0;
    d.in_dev->mr_v2_seen = 0;
}

// Waits for cond, checked each jiffy; a generous bound only guards a hang.
template <typename F> bool wait_until(F cond, unsigned int secs = 20)
{
    unsigned long end = jiffies + secs * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

} // namespace

KTEST(igmp, joins_share_one_record_per_device_and_group)
{
    mcdev d;
    KASSERT(d.up("igmpj%d"));
    test_sock a, b;
    KASSERT(a.inet && b.inet);
    KEXPECT(d.users(ALL_HOSTS) >= 1, "an up device is in the all-hosts group");
    KEXPECT(!d.filtered(G));

    KEXPECT_EQ(a.join(G, d.ifindex()), 0);
    KEXPECT_EQ(d.users(G), 1);
    KEXPECT(d.filtered(G), "the link-layer filter takes the group");
    KEXPECT_EQ(d.member(G, 0), 1);
    KEXPECT_EQ(b.join(G, d.ifindex()), 0);
    KEXPECT_EQ(d.users(G), 2, "a second socket shares the record");

    struct {
        __be32 group;
        int ifindex;
        int want;
    } bad[] = {
        { G, d.ifindex(), -EADDRINUSE },        // the same socket twice
        { ip4(10, 1, 1, 1), d.ifindex(), -EINVAL },
        { ip4(240, 0, 0, 1), d.ifindex(), -EINVAL },
        { G, 0x7ffffff0, -ENODEV },
    };
    for (auto &c : bad)
        KEXPECT_EQ(a.join(c.group, c.ifindex), c.want, "group %08x ifindex %d", c.group,
                   c.ifindex);
    KEXPECT_EQ(d.users(G), 2);

    KEXPECT_EQ(a.leave(G, d.ifindex()), 0);
    KEXPECT_EQ(a.leave(G, d.ifindex()), -EADDRNOTAVAIL);
    KEXPECT_EQ(d.users(G), 1);
    KEXPECT_EQ(d.member(G, 0), 1);
    KEXPECT(d.filtered(G));
    ip_mc_drop_socket(b.sk());
    KEXPECT_EQ(d.users(G), 0);
    KEXPECT_EQ(d.member(G, 0), 0);
    KEXPECT(!d.filtered(G), "the last user takes the filter entry away");
    KEXPECT_EQ(a.omem(), 0);
    KEXPECT_EQ(b.omem(), 0);
}

KTEST(igmp, memberships_and_sources_are_bounded_per_socket)
{
    mcdev d;
    KASSERT(d.up("igmpl%d"));
    test_sock s;
    KASSERT(s.inet);
    for (int i = 1; i <= 20; i++)
        KEXPECT_EQ(s.join(ip4(239, 2, 0, (u8)i), d.ifindex()), 0, "join %d", i);
    KEXPECT_EQ(s.join(ip4(239, 2, 0, 21), d.ifindex()), -ENOBUFS);
    KEXPECT_EQ(d.users(ip4(239, 2, 0, 21)), 0);
    ip_mc_drop_socket(s.sk());
    KEXPECT_EQ(s.omem(), 0, "every membership's charge is returned");
    for (int i = 1; i <= 20; i++)
        KEXPECT_EQ(d.users(ip4(239, 2, 0, (u8)i)), 0);

    KEXPECT_EQ(s.source(true, MCAST_INCLUDE, G, S1, d.ifindex()), -EINVAL, "not joined");
    KEXPECT_EQ(s.join(G, d.ifindex()), 0);
    for (int i = 1; i <= 10; i++)
        KEXPECT_EQ(s.source(true, MCAST_INCLUDE, G, ip4(10, 9, 0, (u8)i), d.ifindex()), 0,
                   "source %d", i);
    KEXPECT_EQ(s.source(true, MCAST_INCLUDE, G, ip4(10, 9, 0, 11), d.ifindex()), -ENOBUFS);
    KEXPECT_EQ(s.source(false, MCAST_INCLUDE, G, ip4(10, 9, 0, 10), d.ifindex()), 0);
    KEXPECT_EQ(s.source(true, MCAST_INCLUDE, G, ip4(10, 9, 0, 3), d.ifindex()), -EADDRNOTAVAIL,
               "a source already listed");
    KEXPECT_EQ(s.source(false, MCAST_INCLUDE, G, ip4(10, 9, 0, 99), d.ifindex()),
               -EADDRNOTAVAIL);
    KEXPECT_EQ(s.source(true, MCAST_EXCLUDE, G, S1, d.ifindex()), -EINVAL,
               "a listed membership keeps its mode");
    KEXPECT_EQ(s.source(true, MCAST_INCLUDE, ip4(10, 0, 0, 9), S1, d.ifindex()), -EINVAL);
    ip_mc_drop_socket(s.sk());
    KEXPECT_EQ(s.omem(), 0, "the source list's charge is returned");
    KEXPECT_EQ(d.users(G), 0);
}

KTEST(igmp, source_filters_decide_what_device_and_sockets_accept)
{
    mcdev d;
    KASSERT(d.up("igmps%d"));
    test_sock inc, exc, other;
    KASSERT(inc.inet && exc.inet && other.inet);
    int ifi = d.ifindex();
    KASSERT(inc.join(G, ifi) == 0 && exc.join(G, ifi) == 0);
    KEXPECT_EQ(inc.source(true, MCAST_INCLUDE, G, S1, ifi), 0);
    KEXPECT_EQ(exc.source(true, MCAST_EXCLUDE, G, S1, ifi), 0);
    KEXPECT_EQ(exc.source(true, MCAST_EXCLUDE, G, S2, ifi), 0);

    struct {
        __be32 src;
        int device, inc, exc;
    } both[] = {
        { S1, 1, 1, 0 },    // an include-mode socket names it
        { S2, 0, 0, 0 },    // excluded by every exclude-mode socket
        { S3, 1, 0, 1 },    // unlisted, with an exclude-mode socket
    };
    for (auto &c : both) {
        KEXPECT_EQ(d.member(G, c.src), c.device, "device, source %08x", c.src);
        KEXPECT_EQ(inc.allow(G, c.src, ifi), c.inc, "include socket, source %08x", c.src);
        KEXPECT_EQ(exc.allow(G, c.src, ifi), c.exc, "exclude socket, source %08x", c.src);
    }
    KEXPECT_EQ(d.member(G, S2, IPPROTO_IGMP), 1, "IGMP itself is always taken");
    KEXPECT_EQ(inc.allow(ip4(10, 1, 1, 1), S2, ifi), 1, "unicast is not filtered");
    KEXPECT_EQ(other.allow(G, S1, ifi), 0, "a socket that did not join");
    other.inet->mc_all = 1;
    KEXPECT_EQ(other.allow(G, S1, ifi), 1, "unless it takes every group");
    KEXPECT_EQ(inc.allow(G, S1, ifi + 1), 0, "a membership is per device");

    // The exclude-mode socket goes: the device is in include mode.
    ip_mc_drop_socket(exc.sk());
    KEXPECT_EQ(d.member(G, S1), 1);
    KEXPECT_EQ(d.member(G, S2), 0);
    KEXPECT_EQ(d.member(G, S3), 0);
    KEXPECT_EQ(d.member(G, 0), 1, "a packet without source asks membership only");

    // Dropping the only source of an include-mode membership leaves.
    KEXPECT_EQ(inc.source(false, MCAST_INCLUDE, G, S1, ifi), 0);
    KEXPECT_EQ(d.users(G), 0);
    KEXPECT_EQ(d.member(G, 0), 0);
    KEXPECT_EQ(inc.leave(G, ifi), -EADDRNOTAVAIL);
    KEXPECT_EQ(inc.omem(), 0);
}

KTEST(igmp, full_filter_set_replaces_and_get_copies_out)
{
    mcdev d;
    KASSERT(d.up("igmpf%d"));
    test_sock s;
    KASSERT(s.inet);
    int ifi = d.ifindex();
    alignas(4) u8 buf[IP_MSFILTER_SIZE(4)] = {};
    auto *msf = (struct ip_msfilter *)buf;
    msf->imsf_multiaddr = G;
    msf->imsf_fmode = MCAST_INCLUDE;
    msf->imsf_numsrc = 2;
    msf->imsf_slist[0] = S1;
    __be32 *slist = msf->imsf_slist;
    slist[1] = S2;
    KEXPECT_EQ(ip_mc_msfilter(s.sk(), msf, ifi), -EINVAL, "no membership");
    KASSERT(s.join(G, ifi) == 0);
    msf->imsf_fmode = 2;
    KEXPECT_EQ(ip_mc_msfilter(s.sk(), msf, ifi), -EINVAL, "no such mode");
    msf->imsf_fmode = MCAST_INCLUDE;
    KEXPECT_EQ(ip_mc_msfilter(s.sk(), msf, ifi), 0);
    KEXPECT_EQ(d.member(G, S1), 1);
    KEXPECT_EQ(d.member(G, S2), 1);
    KEXPECT_EQ(d.member(G, S3), 0);

    // Read back through the protocol-independent form, the caller's array
    // holding one source: the count says two, one is copied.
    {
        alignas(8) u8 out[GROUP_FILTER_SIZE(2)];
        memset(out, 0xa5, sizeof(out));
        struct group_filter gsf = {};
        gsf.gf_interface = (u32)ifi;
        auto *gsin = (struct sockaddr_in *)&gsf.gf_group;
        gsin->sin_family = AF_INET;
        gsin->sin_addr.s_addr = G;
        gsf.gf_numsrc = 1;
        int len = 0;
        int err;
        {
            ktest_fs::kernel_ds ds;
            err = ip_mc_gsfget(s.sk(), &gsf, as_user_ptr((struct group_filter *)out),
                               as_user_ptr(&len));
        }
        KEXPECT_EQ(err, 0);
        auto *got = (struct group_filter *)out;
        KEXPECT_EQ(got->gf_numsrc, 2u);
        KEXPECT_EQ(got->gf_fmode, (u32)MCAST_INCLUDE);
        KEXPECT_EQ(len, (int)GROUP_FILTER_SIZE(1));
        auto *s0 = (struct sockaddr_in *)&got->gf_slist[0];
        KEXPECT_EQ(s0->sin_family, AF_INET);
        KEXPECT_EQ(s0->sin_addr.s_addr, S1);
        KEXPECT_EQ(out[GROUP_FILTER_SIZE(1)], 0xa5, "nothing past the caller's count");
    }

    // Exclude {S2}: the old list leaves the device with its mode.
    msf->imsf_fmode = MCAST_EXCLUDE;
    msf->imsf_numsrc = 1;
    msf->imsf_slist[0] = S2;
    KEXPECT_EQ(ip_mc_msfilter(s.sk(), msf, ifi), 0);
    KEXPECT_EQ(d.member(G, S1), 1);
    KEXPECT_EQ(d.member(G, S2), 0);
    KEXPECT_EQ(d.member(G, S3), 1);
    {
        alignas(4) u8 out[IP_MSFILTER_SIZE(4)] = {};
        struct ip_msfilter q = {};
        q.imsf_multiaddr = G;
        q.imsf_numsrc = 4;
        int len = 0;
        int err;
        {
            ktest_fs::kernel_ds ds;
            err = ip_mc_msfget(s.sk(), &q, as_user_ptr((struct ip_msfilter *)out),
                               as_user_ptr(&len));
        }
        // No interface address names the device: the first form finds it
        // only through a route.
        if (err == 0) {
            auto *got = (struct ip_msfilter *)out;
            KEXPECT_EQ(got->imsf_fmode, (u32)MCAST_EXCLUDE);
            KEXPECT_EQ(got->imsf_numsrc, 1u);
            KEXPECT_EQ(got->imsf_slist[0], S2);
            KEXPECT_EQ(len, (int)IP_MSFILTER_SIZE(1));
        } else {
            KEXPECT(err == -ENODEV || err == -EADDRNOTAVAIL, "msfget: %d", err);
        }
    }
    // Include with no sources is a leave.
    msf->imsf_fmode = MCAST_INCLUDE;
    msf->imsf_numsrc = 0;
    KEXPECT_EQ(ip_mc_msfilter(s.sk(), msf, ifi), 0);
    KEXPECT_EQ(d.users(G), 0);
    KEXPECT_EQ(s.omem(), 0);
}

KTEST(igmp, queries_choose_the_version_and_arm_report_timers)
{
    mcdev d;
    KASSERT(d.up("igmpq%d"));
    test_sock s;
    KASSERT(s.inet);
    KASSERT(s.join(G, d.ifindex()) == 0);
    struct in_device *in_dev = d.in_dev;
    struct ip_mc_list *im = d.group(G);
    KASSERT(im);
    // Version 3: a join is a state-change event, announced qrv times. The
    // first announcement is due within three jiffies, which a loaded host
    // lets pass before the look: the announcements are stopped first, and
    // each one made took one off both counts.
    if (del_timer_sync(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    KEXPECT_EQ(im->crcount, in_dev->mr_ifc_count);
    KEXPECT(in_dev->mr_ifc_count <= 2 && im->crcount <= 2, "%d announcements left",
            in_dev->mr_ifc_count);
    KEXPECT(!im->tm_running);

    // A version-2 query (8 bytes, code 100): a report within 10 s, and
    // version-3 state changes stop.
    igmp_msg v2(0x11, 100, 0, 8);
    d.receive(v2.seal().b, v2.len);
    KEXPECT(in_dev->mr_v2_seen && time_after(in_dev->mr_v2_seen, jiffies + 399 * HZ));
    KEXPECT_EQ(in_dev->mr_ifc_count, 0);
    KEXPECT(!timer_pending(&in_dev->mr_ifc_timer));
    KEXPECT(im->tm_running);
    // At most the code's delay and the 2 jiffies the timer adds, and the
    // slack a timer that far out may be pushed by (1/256 of its delay).
    auto due_within = [](long left, long delay) {
        const long most = delay + 2;
        return left >= 0 && left <= most + most / 256;
    };
    long left = (long)(im->timer.expires - jiffies);
    KEXPECT(due_within(left, 10 * HZ), "report due in %ld jiffies", left);

    // Another host's report for the group answers for us; our own looped
    // back one does not.
    igmp_msg rep(0x16, 0, G, 8);
    d.receive(rep.seal().b, rep.len, PACKET_HOST);
    KEXPECT(im->tm_running, "a report not sent to a group is not another host's");
    d.receive(rep.b, rep.len, PACKET_MULTICAST);
    KEXPECT(!im->tm_running);

    // A version-1 query: code 0, a general query.
    igmp_msg v1(0x11, 0, G, 8);
    d.receive(v1.seal().b, v1.len);
    KEXPECT(in_dev->mr_v1_seen != 0);
    KEXPECT(im->tm_running);
    left = (long)(im->timer.expires - jiffies);
    KEXPECT(due_within(left, 10 * HZ), "%ld", left);
    rtnl_lock();
    reset_versions(d);
    rtnl_unlock();
    d.receive(rep.b, rep.len);
    KEXPECT(!im->tm_running);

    // Hostile queries change nothing: a bad checksum, the 9-11 byte sizes,
    // sources claimed past the message, a general query with sources.
    unsigned long maxdelay = in_dev->mr_maxdelay;
    igmp_msg badsum(0x11, 0, 0, 8);
    badsum.seal().b[2] ^= 0xff;
    d.receive(badsum.b, badsum.len);
    igmp_msg nine(0x11, 10, G, 9);
    d.receive(nine.seal().b, nine.len);
    igmp_msg trunc(0x11, 10, G, 16);
    d.receive(trunc.v3(2, 3, &S1, 1).seal().b, trunc.len);
    KEXPECT_EQ(in_dev->mr_maxdelay, maxdelay);
    igmp_msg gensrc(0x11, 10, 0, 16);
    d.receive(gensrc.v3(2, 1, &S1, 1).seal().b, gensrc.len);
    KEXPECT_EQ(in_dev->mr_v1_seen, 0ul);
    KEXPECT_EQ(in_dev->mr_v2_seen, 0ul);
    KEXPECT(!im->tm_running);
    KEXPECT(!in_dev->mr_gq_running);

    // A version-3 general query, code 0 (the least delay), robustness 5:
    // the general-query timer answers two jiffies later.
    // A slow host may let those two jiffies pass before the check: the
    // timer's own expiry tells when it was armed for, running or not.
    igmp_msg gq(0x11, 0, 0, 12);
    unsigned long before = jiffies;
    d.receive(gq.v3(5, 0).seal().b, gq.len);
    unsigned long after = jiffies;
    KEXPECT_EQ(in_dev->mr_qrv, 5);
    KEXPECT_EQ(in_dev->mr_maxdelay, 1ul);
    long armed = (long)(READ_ONCE(in_dev->mr_gq_timer.expires) - before);
    KEXPECT(armed >= 2 && armed <= (long)(after - before) + 2, "%ld", armed);
    KEXPECT(wait_until([&] { return !READ_ONCE(in_dev->mr_gq_running); }));
    KEXPECT(!im->tm_running, "a general query is answered by the device, not per group");

    // A group-and-source query to an include-mode membership: a source it
    // does not name asks nothing of it; one it names is marked.
    KASSERT(s.source(true, MCAST_INCLUDE, G, S1, d.ifindex()) == 0);
    const __be32 other = ip4(10, 7, 7, 7);
    igmp_msg gsq(0x11, 50, G, 16);
    d.receive(gsq.v3(2, 1, &other, 1).seal().b, gsq.len);
    KEXPECT(!im->tm_running);
    KEXPECT(!im->gsquery);
    igmp_msg gsq1(0x11, 50, G, 16);
    d.receive(gsq1.v3(2, 1, &S1, 1).seal().b, gsq1.len);
    KEXPECT(im->tm_running);
    KEXPECT(im->gsquery);
    KEXPECT(im->sources && im->sources->sf_gsresp);
    left = (long)(im->timer.expires - jiffies);
    KEXPECT(due_within(left, 5 * HZ), "%ld", left);
}

// The unsolicited report interval is a setting in milliseconds: its
// largest value is weeks of jiffies, not a few left after wrapping.
KTEST(igmp, unsolicited_reports_keep_a_long_interval)
{
    mcdev d;
    KASSERT(d.up("igmpu%d"));
    test_sock s;
    KASSERT(s.inet);
    rtnl_lock();
    IN_DEV_CONF_SET(d.in_dev, FORCE_IGMP_VERSION, 2);
    IN_DEV_CONF_SET(d.in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL, INT_MAX);
    rtnl_unlock();
    KASSERT(s.join(G, d.ifindex()) == 0);
    struct ip_mc_list *im = d.group(G);
    KASSERT(im);
    // The join's report goes at once; the next one waits a random delay
    // within the interval. Wrapped, the interval was 2 jiffies; a delay
    // within weeks of jiffies is that short about once in 10^8 runs.
    KEXPECT(wait_until([&] { return READ_ONCE(im->unsolicit_count) < 2; }));
    spin_lock_bh(&im->lock);
    bool pending = timer_pending(&im->timer);
    long left = (long)(im->timer.expires - jiffies);
    spin_unlock_bh(&im->lock);
    KEXPECT(pending && left > 2, "next report in %ld jiffies", left);
}

KTEST(igmp, version3_leave_announces_a_tombstone_then_forgets_it)
{
    mcdev d;
    KASSERT(d.up("igmpt%d"));
    test_sock s;
    KASSERT(s.inet);
    struct in_device *in_dev = d.in_dev;
    int base = atomic_read(&in_dev->refcnt);
    KASSERT(s.join(G, d.ifindex()) == 0);
    // The leave arms the report timer a jiffy ahead, on this CPU: above the
    // softirq thread's priority and on this CPU, the check comes before the
    // first report counts the tombstone down, however loaded the host.
    struct sched_param fifo = { 50 }, normal = { 0 };
    KASSERT(!sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo));
    migrate_disable();
    KEXPECT_EQ(s.leave(G, d.ifindex()), 0);
    KEXPECT(in_dev->mc_tomb && in_dev->mc_tomb->multiaddr == G);
    KEXPECT_EQ(in_dev->mc_tomb ? in_dev->mc_tomb->crcount : 0, 2);
    migrate_enable();
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    // Joining again takes the tombstone back.
    KEXPECT_EQ(s.join(G, d.ifindex()), 0);
    KEXPECT(!in_dev->mc_tomb);
    KEXPECT_EQ(s.leave(G, d.ifindex()), 0);
    KASSERT(in_dev->mc_tomb);
    // Each state-change report counts the tombstone down; at 0 it goes,
    // with its device reference.
    KEXPECT(wait_until([&] { return READ_ONCE(in_dev->mc_tomb) == nullptr; }));
    KEXPECT(wait_until([&] {
        return !timer_pending(&in_dev->mr_ifc_timer) && atomic_read(&in_dev->refcnt) == base;
    }), "refcnt %d, was %d", atomic_read(&in_dev->refcnt), base);
}

KTEST(igmp, groups_hash_from_the_fourth_on)
{
    mcdev d;
    KASSERT(d.up("igmph%d"));
    test_sock s;
    KASSERT(s.inet);
    for (int i = 1; i <= 6; i++)
        KASSERT(s.join(ip4(239, 5, 0, (u8)i), d.ifindex()) == 0);
    KEXPECT(d.in_dev->mc_hash != nullptr);
    for (int i = 1; i <= 6; i++)
        KEXPECT_EQ(d.member(ip4(239, 5, 0, (u8)i), 0), 1, "group %d", i);
    KEXPECT_EQ(d.member(ip4(239, 5, 0, 7), 0), 0);
    KEXPECT_EQ(d.member(ALL_HOSTS, 0), 1);
    for (int i = 1; i <= 6; i += 2)
        KEXPECT_EQ(s.leave(ip4(239, 5, 0, (u8)i), d.ifindex()), 0);
    for (int i = 1; i <= 6; i++)
        KEXPECT_EQ(d.member(ip4(239, 5, 0, (u8)i), 0), i % 2 == 0, "group %d", i);
}

KTEST(igmp, proc_files_show_groups_and_sources)
{
    mcdev d;
    KASSERT(d.up("igmpp%d"));
    test_sock s;
    KASSERT(s.inet);
    KASSERT(s.join(G, d.ifindex()) == 0);
    KASSERT(s.source(true, MCAST_INCLUDE, G, S2, d.ifindex()) == 0);
    ktest_fs::mounted_fs proc("/ktest_igmp_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    constexpr size_t BUF = 4096;
    char *buf = (char *)kmalloc(BUF, GFP_KERNEL);
    KASSERT(buf);
    ssize_t n = ktest_fs::read_text("/ktest_igmp_proc/net/igmp", buf, BUF);
    KASSERT(n > 0, "igmp: %zd", n);
    KEXPECT(strncmp(buf, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n",
                    60) == 0, "header: %.60s", buf);
    char want[96];
    snprintf(want, sizeof(want), "%d\t%-10s: %5d %7s\n", d.ifindex(), d.dev->name,
             d.in_dev->mc_count, "V3");
    KEXPECT(strstr(buf, want), "no '%s' in:\n%s", want, buf);
    snprintf(want, sizeof(want), "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (u32)G, 1, 0, 0ul, 0);
    KEXPECT(strstr(buf, want), "no '%s' in:\n%s", want, buf);

    n = ktest_fs::read_text("/ktest_igmp_proc/net/mcfilter", buf, BUF);
    KASSERT(n > 0, "mcfilter: %zd", n);
    KEXPECT(strncmp(buf, "Idx Device        MCA        SRC    INC    EXC\n", 47) == 0,
            "header: %.47s", buf);
    snprintf(want, sizeof(want), "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", d.ifindex(),
             d.dev->name, 0xef010101u, 0x0a000002u, 1ul, 0ul);
    KEXPECT(strstr(buf, want), "no '%s' in:\n%s", want, buf);
    kfree(buf);
}

namespace {

struct race {
    struct completion started[4];
    atomic_t go;
    atomic_t stop;
    atomic_t errors;
    atomic_t queries;   // rounds of the query thread so far
    mcdev *d;
};

// Members go on until the query thread has had this many rounds among
// them: on one CPU the members could otherwise finish before it ran.
constexpr int RACE_QUERIES = 256;

struct race_arg {
    race *r;
    int id;
    int rounds;
};

// Joins, filters and leaves its own and a shared group, checking its own
// results as it goes.
int member_thread(void *p)
{
    auto *a = (race_arg *)p;
    race *r = a->r;
    complete(&r->started[a->id]);
    while (!atomic_read(&r->go))
        cpu_relax();
    test_sock s;
    if (!s.inet) {
        atomic_inc(&r->errors);
        return 0;
    }
    int ifi = r->d->ifindex();
    __be32 mine = ip4(239, 9, 0, (u8)(a->id + 1));
    while (!kthread_should_stop()) {
        if (a->rounds < 300 || atomic_read(&r->queries) < RACE_QUERIES) {
            bool bad = s.join(G, ifi) != 0 || s.join(mine, ifi) != 0 ||
                       s.source(true, MCAST_INCLUDE, mine, S1, ifi) != 0 ||
                       s.source(true, MCAST_EXCLUDE, G, S2, ifi) != 0 ||
                       s.allow(G, S2, ifi) != 0 || s.allow(mine, S1, ifi) != 1 ||
                       s.source(false, MCAST_EXCLUDE, G, S2, ifi) != 0 ||
                       s.leave(G, ifi) != 0;
            if (bad)
                atomic_inc(&r->errors);
            ip_mc_drop_socket(s.sk());
            if (s.omem())
                atomic_inc(&r->errors);
            a->rounds++;
        }
        cond_resched();
    }
    return 0;
}

// Queries of every version, reports and membership tests from another CPU.
int query_thread(void *p)
{
    auto *a = (race_arg *)p;
    race *r = a->r;
    complete(&r->started[a->id]);
    while (!atomic_read(&r->go))
        cpu_relax();
    igmp_msg v2(0x11, 10, 0, 8), v3(0x11, 1, 0, 12), gs(0x11, 1, G, 16), rep(0x16, 0, G, 8);
    v2.seal();
    v3.v3(2, 0).seal();
    gs.v3(2, 1, &S2, 1).seal();
    rep.seal();
    while (!kthread_should_stop()) {
        switch (a->rounds++ % 4) {
        case 0:
            r->d->receive(v3.b, v3.len);
            break;
        case 1:
            r->d->receive(gs.b, gs.len);
            break;
        case 2:
            r->d->receive(rep.b, rep.len);
            break;
        default:
            if (a->rounds % 64 == 3)
                r->d->receive(v2.b, v2.len);
            break;
        }
        (void)r->d->member(G, S2);
        atomic_inc(&r->queries);
        cond_resched();
    }
    return 0;
}

} // namespace

KTEST(igmp, memberships_race_with_queries_on_several_cpus)
{
    mcdev d;
    KASSERT(d.up("igmpr%d"));
    auto *r = (race *)kzalloc(sizeof(race), GFP_KERNEL);
    KASSERT(r);
    r->d = &d;
    int base = atomic_read(&d.in_dev->refcnt);
    race_arg args[4] = {};
    struct task_struct *tasks[4] = {};
    int n = 0, cpu;
    int cpus = min_t(int, (int)num_online_cpus(), 4);
    if (cpus < 2)
        cpus = 2;   // one CPU: the threads still interleave
    for (int i = 0; i < cpus; i++) {
        init_completion(&r->started[i]);
        args[i] = { r, i, 0 };
    }
    for_each_online_cpu(cpu) {
        if (n == cpus)
            break;
        tasks[n] = kthread_create(n == 0 ? query_thread : member_thread, &args[n], "igmpr/%d",
                                  cpu);
        KASSERT(!IS_ERR(tasks[n]));
        kthread_bind(tasks[n], (unsigned int)cpu);
        n++;
    }
    while (n < cpus) {
        tasks[n] = kthread_create(member_thread, &args[n], "igmpr/x");
        KASSERT(!IS_ERR(tasks[n]));
        n++;
    }
    for (int i = 0; i < n; i++)
        wake_up_process(tasks[i]);
    for (int i = 0; i < n; i++)
        wait_for_completion(&r->started[i]);
    atomic_set(&r->go, 1);
    // Waited for as long as every thread keeps going: one that made no round
    // for a minute is stuck, however slow the machine.
    bool done = false, stuck = false;
    int last[4] = {};
    unsigned long long moved[4];
    for (auto &m : moved)
        m = sched_clock();
    while (!done && !stuck) {
        msleep(10);
        // Slot 0 stands for the query thread.
        int queries = atomic_read(&r->queries);
        done = queries >= RACE_QUERIES;
        if (queries != last[0]) {
            last[0] = queries;
            moved[0] = sched_clock();
        }
        stuck = !done && sched_clock() - moved[0] > 60000000000ULL;
        for (int i = 1; i < n; i++) {
            int now = READ_ONCE(args[i].rounds);
            done &= now >= 300;
            if (now != last[i]) {
                last[i] = now;
                moved[i] = sched_clock();
            }
            stuck |= now < 300 && sched_clock() - moved[i] > 60000000000ULL;
        }
    }
    KEXPECT(done, "queries %d", atomic_read(&r->queries));
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&r->errors), 0);
    KEXPECT_EQ(d.users(G), 0);
    for (int i = 1; i < n; i++)
        KEXPECT_EQ(d.users(ip4(239, 9, 0, (u8)(i + 1))), 0);
    KEXPECT_EQ(d.member(G, 0), 0);
    KEXPECT(!d.filtered(G));
    // Down and up again clears the tombstones and timers; then every
    // reference the groups and timers took is back.
    rtnl_lock();
    ip_mc_down(d.in_dev);
    ip_mc_up(d.in_dev);
    rtnl_unlock();
    KEXPECT(wait_until([&] { return atomic_read(&d.in_dev->refcnt) == base; }),
            "refcnt %d, was %d", atomic_read(&d.in_dev->refcnt), base);
    kfree(r);
}
