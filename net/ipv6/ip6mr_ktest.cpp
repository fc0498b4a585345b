// IPv6 multicast routing with a daemon's raw ICMPv6 socket between two
// test links that keep what they are given to send: the control socket's
// claim, privileges and options, forwarding after the daemon answers the
// missing-entry report, hop limits against thresholds, the wrong-interface
// report, counters by ioctl and /proc (also read in small pieces), the
// unresolved queue's bounds and expiry, and the daemon's leaving.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/mroute6.h>
#include <tovra/if_inet6.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/pid_namespace.h>
#include <uapi/tovra/rtnetlink.h>
#include "../core/rxdev_fixture.h"
#include "../core/net_ktest.h"
#include "ndisc_ktest.h"
#include "../../kernel/ktest/uprog.h"

namespace {

using nd_ktest::a6;

const struct in6_addr GRP = a6(0xff0e, 0, 0, 0x101);
const struct in6_addr SRC = a6(0x2001, 0xdb8, 1, 2);
const u8 GRP_MAC[6] = { 0x33, 0x33, 0, 0, 1, 1 };

struct mr6_socket {
    struct socket *sock = nullptr;
    int err;
    explicit mr6_socket(int type = SOCK_RAW, int protocol = IPPROTO_ICMPV6)
    {
        err = __sock_create(&init_net, AF_INET6, type, protocol, &sock, 1);
        if (err)
            sock = nullptr;
    }
    ~mr6_socket() { close(); }
    mr6_socket(const mr6_socket &) = delete;
    mr6_socket &operator=(const mr6_socket &) = delete;
    void close()
    {
        if (sock)
            sock_release(sock);
        sock = nullptr;
    }
    int setopt(int name, const void *val, unsigned int len)
    {
        kernel_ds_guard ds;
        return sock->ops->setsockopt(sock, SOL_IPV6, name,
                                     as_user_ptr((char *)const_cast<void *>(val)), len);
    }
    int setint(int name, int v) { return setopt(name, &v, sizeof(v)); }
    int getopt(int name, void *val, int *len)
    {
        kernel_ds_guard ds;
        return sock->ops->getsockopt(sock, SOL_IPV6, name, as_user_ptr((char *)val),
                                     as_user_ptr(len));
    }
    int ioctl(unsigned int cmd, void *arg)
    {
        kernel_ds_guard ds;
        return sock->ops->ioctl(sock, cmd, (unsigned long)arg);
    }
    // The next report queued, or a negative errno when none waits.
    int report(struct mrt6msg *m)
    {
        u8 buf[128];
        struct msghdr msg = {};
        struct kvec v = { buf, sizeof(buf) };
        int n = kernel_recvmsg(sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n >= (int)sizeof(*m))
            memcpy(m, buf, sizeof(*m));
        return n;
    }
    int add_mif(int mifi, struct net_device *dev, u8 threshold = 1)
    {
        struct mif6ctl v = {};
        v.mif6c_mifi = (mifi_t)mifi;
        v.vifc_threshold = threshold;
        v.mif6c_pifi = (u16)dev->ifindex;
        return setopt(MR6OPT_ADD_MIF, &v, sizeof(v));
    }
    int mfc(int opt, const struct in6_addr &origin, const struct in6_addr &grp, int parent,
            u32 outs)
    {
        struct mf6cctl m = {};
        m.mf6cc_origin.sin6_family = AF_INET6;
        m.mf6cc_origin.sin6_addr = origin;
        m.mf6cc_mcastgrp.sin6_family = AF_INET6;
        m.mf6cc_mcastgrp.sin6_addr = grp;
        m.mf6cc_parent = (mifi_t)parent;
        m.mf6cc_ifset.ifs_bits[0] = outs;
        return setopt(opt, &m, sizeof(m));
    }
};

template <typename F> int without_net_admin(F fn)
{
    struct cred *nocap = prepare_creds();
    if (!nocap)
        return -ENOMEM;
    cap_lower(nocap->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(nocap);
    int r = fn();
    revert_creds(old);
    put_cred(nocap);
    return r;
}

struct fixture {
    nd_ktest::link6 a, b;
    mr6_socket daemon;
    bool ok() { return a.ok() && b.ok() && !daemon.err; }
    struct mr6_table *table() { return ip6mr_get_table(&init_net, RT_TABLE_MAIN); }
    bool start()
    {
        return ok() && daemon.setint(MR6OPT_INIT, 1) == 0 && daemon.add_mif(0, a.dev) == 0 &&
               daemon.add_mif(1, b.dev) == 0;
    }
    // A UDP datagram from src to grp as a peer on link l sends it.
    void feed(nd_ktest::link6 &l, const struct in6_addr &src, const struct in6_addr &grp,
              u8 hops = 64)
    {
        l.receive(frame_of(l, src, grp, hops));
    }
    // Its frame, not yet received.
    struct sk_buff *frame_of(nd_ktest::link6 &l, const struct in6_addr &src,
                             const struct in6_addr &grp, u8 hops = 64)
    {
        u8 pkt[40 + 8 + 8] = {};
        *(__be32 *)pkt = htonl(0x60000000);
        auto *ip6 = (struct ipv6hdr *)pkt;
        ip6->payload_len = htons(16);
        ip6->nexthdr = IPPROTO_UDP;
        ip6->hop_limit = hops;
        ip6->saddr = src;
        ip6->daddr = grp;
        pkt[40 + 5] = 16;
        u8 mac[6] = { 0x33, 0x33, grp.s6_addr[12], grp.s6_addr[13], grp.s6_addr[14], grp.s6_addr[15] };
        return l.frame(mac, nd_ktest::peer_mac, pkt, sizeof(pkt));
    }
    // Datagrams to grp the link was given, with their hop limits and tags.
    int forwarded(nd_ktest::link6 &l, const struct in6_addr &grp, u8 *hops = nullptr, int max = 0)
    {
        int n = 0;
        while (const nd_ktest::sent6 *s = l.next_sent()) {
            if (s->ip6.nexthdr != IPPROTO_UDP || !ipv6_addr_equal(&s->ip6.daddr, &grp) ||
                memcmp(s->dst_mac, GRP_MAC, 6))
                continue;
            if (n < max)
                hops[n] = s->ip6.hop_limit;
            n++;
        }
        return n;
    }
};

int mc_forwarding_all()
{
    return init_net.ipv6.devconf_all->mc_forwarding;
}

struct text {
    static constexpr int SIZE = 2048;
    char *buf = (char *)kzalloc(SIZE, GFP_KERNEL);
    int len = -ENOMEM;
    explicit text(const char *name)
    {
        if (buf)
            len = ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, SIZE);
    }
    text(const text &) = delete;
    text &operator=(const text &) = delete;
    ~text() { kfree(buf); }
    bool has(const char *s) const { return len > 0 && strstr(buf, s); }
};

} // namespace

KTEST(ip6mr, control_socket_rules)
{
    fixture f;
    KASSERT(f.ok());
    int before = mc_forwarding_all();
    mr6_socket udp(SOCK_DGRAM, IPPROTO_UDP), other;
    KASSERT(!udp.err && !other.err);
    struct {
        const char *what;
        mr6_socket *s;
        int opt;
        int want;
    } refusals[] = {
        { "a UDP socket", &udp, MR6OPT_INIT, -EOPNOTSUPP },
        { "a UDP socket, any option", &udp, MR6OPT_ASSERT, -EOPNOTSUPP },
    };
    for (auto &r : refusals)
        KEXPECT_EQ(r.s->setint(r.opt, 1), r.want, "%s", r.what);
    short two = 1;
    KEXPECT_EQ(f.daemon.setopt(MR6OPT_INIT, &two, sizeof(two)), -EINVAL);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_INIT, 1), 0);
    KEXPECT_EQ(mc_forwarding_all(), before + 1);
    KEXPECT_EQ(other.setint(MR6OPT_INIT, 1), -EADDRINUSE);
    KEXPECT_EQ(other.setint(MR6OPT_DONE, 0), -EACCES);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_VERSION, 1), -ENOPROTOOPT);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_TABLE, 100000000), -EINVAL);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_TABLE, 5), -EBUSY, "the control socket keeps its table");
    // Without the capability only the control socket may act.
    KEXPECT_EQ(without_net_admin([&] { return f.daemon.add_mif(0, f.a.dev); }), 0);
    KEXPECT_EQ(without_net_admin([&] { return other.add_mif(1, f.b.dev); }), -EACCES);
    KEXPECT_EQ(without_net_admin([&] { return other.setint(MR6OPT_VERSION, 1); }), -EACCES,
               "even an option nobody may set");
    KEXPECT_EQ(other.add_mif(1, f.b.dev), 0, "static, with the capability");
    KEXPECT_EQ(f.daemon.add_mif(1, f.b.dev), -EADDRINUSE);
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    KEXPECT(!(mrt->vif6_table[0].flags & MIF6F_STATIC) && (mrt->vif6_table[1].flags & MIF6F_STATIC));
    KEXPECT_EQ(f.a.idev->cnf.mc_forwarding, 1);
    struct mif6ctl reg = {};
    reg.mif6c_mifi = 3;
    reg.mif6c_flags = 2;
    KEXPECT_EQ(f.daemon.setopt(MR6OPT_ADD_MIF, &reg, sizeof(reg)), -EINVAL);
    reg.mif6c_flags = 0;
    reg.mif6c_pifi = 60000;
    KEXPECT_EQ(f.daemon.setopt(MR6OPT_ADD_MIF, &reg, sizeof(reg)), -EADDRNOTAVAIL);
    reg.mif6c_mifi = 32;
    KEXPECT_EQ(f.daemon.setopt(MR6OPT_ADD_MIF, &reg, sizeof(reg)), -ENFILE);
    KEXPECT_EQ(mrt->maxvif, 2);

    // Read-back: the version, PIM turning asserts on, the length capped.
    int val = 0, len = 8;
    KEXPECT_EQ(f.daemon.getopt(MR6OPT_VERSION, &val, &len), 0);
    KEXPECT(val == 0x0305 && len == 4);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_PIM, 1), 0);
    KEXPECT(mrt->mroute_do_pim && mrt->mroute_do_assert);
    len = -1;
    KEXPECT_EQ(f.daemon.getopt(MR6OPT_PIM, &val, &len), -EINVAL);
    KEXPECT_EQ(f.daemon.setint(MR6OPT_PIM, 0), 0);
    KEXPECT(!mrt->mroute_do_pim && !mrt->mroute_do_assert);

    // Entries: a unicast group refused, the wildcard accepted, two proxy
    // entries of (*, *) with their own parents.
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, SRC, 0, 2), -EINVAL);
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 32, 2), -ENFILE);
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_ADD_MFC_PROXY, in6addr_any, in6addr_any, 0, 3), 0);
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_ADD_MFC_PROXY, in6addr_any, in6addr_any, 1, 3), 0);
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_DEL_MFC_PROXY, in6addr_any, in6addr_any, 0, 0), 0);
    struct mfc6_cache *left = ip6mr_cache_find(mrt, &in6addr_any, &in6addr_any);
    KEXPECT(left && left->mf6c_parent == 1);
    KEXPECT_EQ(f.daemon.mfc(MR6OPT_DEL_MFC_PROXY, in6addr_any, in6addr_any, 0, 0), -ENOENT);

    // Done: the daemon's mif and entries go, the static mif stays.
    KEXPECT_EQ(f.daemon.setint(MR6OPT_DONE, 0), 0);
    KEXPECT_EQ(mc_forwarding_all(), before);
    KEXPECT(!mrt->vif6_table[0].dev && mrt->vif6_table[1].dev == f.b.dev);
    KEXPECT(!ip6mr_cache_find(mrt, &in6addr_any, &in6addr_any));
    KEXPECT_EQ(f.a.idev->cnf.mc_forwarding, 0);
    // The static mif goes with its device's registration; the table stays.
    KEXPECT_EQ(other.setint(MR6OPT_INIT, 1), 0);
    mifi_t one = 1;
    KEXPECT_EQ(other.setopt(MR6OPT_DEL_MIF, &one, sizeof(one)), 0);
    other.close();
    KEXPECT_EQ(mc_forwarding_all(), before);
    KEXPECT_EQ(mrt->maxvif, 0);
}

// One of the daemon's threads sets an option, as the case lets it run.
struct option_call {
    mr6_socket *s;
    int opt, val, err;
    atomic_t done;
};

int option_call_fn(void *data)
{
    auto *c = (option_call *)data;
    c->err = c->s->setint(c->opt, c->val);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

// A second thread of the daemon names another table while the first
// claims control, and takes the routing lock first: the claim goes to the
// table the socket names by then. Were it to go to the table looked up
// before, the socket would control a table it no longer names, could then
// claim its new one too, and its close would give back only one of them,
// leaving the other pointing at a freed socket.
KTEST(ip6mr, control_claim_racing_a_table_change)
{
    fixture f;
    KASSERT(f.ok());
    int before = mc_forwarding_all();
    constexpr u32 NAMED = 7, NEXT = 8;
    option_call change = { &f.daemon, MR6OPT_TABLE, (int)NAMED, 0, {} };
    option_call claim = { &f.daemon, MR6OPT_INIT, 1, 0, {} };
    struct task_struct *tc = locking_ktest::make_fifo_thread(option_call_fn, &change, 5, "mr6table");
    KASSERT(!IS_ERR(tc));
    struct task_struct *ti = locking_ktest::make_fifo_thread(option_call_fn, &claim, 10, "mr6init");
    KASSERT(!IS_ERR(ti));
    // The claim first: each waiter lends the case its priority, and only a
    // higher one still gets to run and wait after it. The change, higher,
    // then takes the lock first.
    rtnl_lock();
    wake_up_process(ti);
    locking_ktest::wait_until_blocked(ti);
    wake_up_process(tc);
    locking_ktest::wait_until_blocked(tc);
    rtnl_unlock();
    KEXPECT(sleep_until([&] { return atomic_read(&change.done) && atomic_read(&claim.done); }, 20));
    kthread_stop(tc);
    kthread_stop(ti);
    KEXPECT_EQ(change.err, 0);
    KEXPECT_EQ(claim.err, 0);

    struct sock *sk = f.daemon.sock->sk;
    struct mr6_table *main = f.table(), *named = ip6mr_get_table(&init_net, NAMED);
    KASSERT(main && named);
    KEXPECT(rcu_access_pointer(named->mroute6_sk) == sk, "the claim went to the named table");
    KEXPECT(!rcu_access_pointer(main->mroute6_sk), "not to the one looked up before");
    KEXPECT_EQ(f.daemon.setint(MR6OPT_TABLE, (int)NEXT), -EBUSY, "the controller keeps its table");
    KEXPECT_EQ(f.daemon.setint(MR6OPT_INIT, 1), -EADDRINUSE, "and claims it only once");
    f.daemon.close();
    // The tables stay in the namespace; none may still name the socket.
    rtnl_lock();
    struct mr6_table *mrt;
    list_for_each_entry(mrt, &init_net.ipv6.mr6_tables, list)
        KEXPECT(rcu_access_pointer(mrt->mroute6_sk) != sk, "table %u names the closed socket",
                mrt->id);
    rtnl_unlock();
    KEXPECT_EQ(mc_forwarding_all(), before);
}

namespace {

mr6_socket *window_heir;

// In the window: the daemon leaves control and another claims it.
void control_changes_hands(struct sock *sk)
{
    ip6mr_sk_done(sk);
    window_heir->setint(MR6OPT_INIT, 1);
}

} // namespace

// The daemon, without the capability, passes the first access check as
// the control socket, then loses control to another daemon before it takes
// the routing lock. Its option is refused: what it added would be static,
// kept in the new daemon's table for a socket that could never add it.
KTEST(ip6mr, option_racing_the_loss_of_control)
{
    fixture f;
    KASSERT(f.ok());
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    mr6_socket heir;
    KASSERT(!heir.err);
    window_heir = &heir;
    const struct {
        const char *what;
        int opt;
    } cases[] = {
        { "a mif", MR6OPT_ADD_MIF },
        { "an entry", MR6OPT_ADD_MFC },
        { "asserts", MR6OPT_ASSERT },
    };
    for (const auto &c : cases) {
        KASSERT(f.daemon.setint(MR6OPT_INIT, 1) == 0 && f.daemon.setint(MR6OPT_ASSERT, 0) == 0);
        mroute6_option_checked_pause.fn = control_changes_hands;
        WRITE_ONCE(mroute6_option_checked_pause.task, current);
        int err = without_net_admin([&] {
            switch (c.opt) {
            case MR6OPT_ADD_MIF:
                return f.daemon.add_mif(0, f.a.dev);
            case MR6OPT_ADD_MFC:
                return f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 0, 2);
            default:
                return f.daemon.setint(c.opt, 1);
            }
        });
        bool reached = !READ_ONCE(mroute6_option_checked_pause.task);
        WRITE_ONCE(mroute6_option_checked_pause.task, nullptr);
        KEXPECT(reached, "%s: the window was reached", c.what);
        KEXPECT(rcu_access_pointer(mrt->mroute6_sk) == heir.sock->sk, "%s", c.what);
        KEXPECT_EQ(err, -EACCES, "%s", c.what);
        KEXPECT(!mrt->vif6_table[0].dev && !ip6mr_cache_find(mrt, &SRC, &GRP) &&
                    !mrt->mroute_do_assert,
                "%s changed", c.what);
        // Whatever came in goes, for the cases after.
        mifi_t zero = 0;
        f.daemon.setopt(MR6OPT_DEL_MIF, &zero, sizeof(zero));
        f.daemon.mfc(MR6OPT_DEL_MFC, SRC, GRP, 0, 0);
        f.daemon.setint(MR6OPT_ASSERT, 0);
        KASSERT(heir.setint(MR6OPT_DONE, 0) == 0);
    }
}

KTEST(ip6mr, forwarding_after_the_daemon_answers)
{
    fixture f;
    KASSERT(f.start());
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    f.a.drop_sent();
    f.b.drop_sent();

    // No entry: the daemon hears of it once; two packets wait.
    f.feed(f.a, SRC, GRP);
    f.feed(f.a, SRC, GRP);
    struct mrt6msg m = {};
    KEXPECT_EQ(f.daemon.report(&m), (int)sizeof(struct mrt6msg) + 40);
    KEXPECT(m.im6_mbz == 0 && m.im6_msgtype == MRT6MSG_NOCACHE && m.im6_mif == 0);
    KEXPECT(ipv6_addr_equal(&m.im6_src, &SRC) && ipv6_addr_equal(&m.im6_dst, &GRP));
    KEXPECT(f.daemon.report(&m) < 0, "one report per pair");
    KEXPECT_EQ(f.forwarded(f.b, GRP), 0);
    {
        text cache("net/ip6_mr_cache");
        KEXPECT(cache.has("ff0e:0000:0000:0000:0000:0000:0000:0101 2001:0db8:0000:0000:0000:0000:0001:0002 -1         0        0        0\n"), "%s", cache.buf);
    }

    // The entry: both waiting packets leave on B, one hop less.
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 0, 1u << 1) == 0);
    u8 hops[8];
    KEXPECT_EQ(f.forwarded(f.b, GRP, hops, 8), 2);
    KEXPECT_EQ(hops[0], 63);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    // Thresholds: a hop limit of 1 does not exceed 1.
    f.feed(f.a, SRC, GRP, 2);
    f.feed(f.a, SRC, GRP, 1);
    KEXPECT_EQ(f.forwarded(f.b, GRP, hops, 8), 1);
    KEXPECT_EQ(hops[0], 1);
    KEXPECT_EQ(f.forwarded(f.a, GRP), 0, "never back to the parent");

    // From the wrong mif: counted; with asserts on, reported once a while.
    KASSERT(f.daemon.setint(MR6OPT_ASSERT, 1) == 0);
    f.feed(f.b, SRC, GRP);
    f.feed(f.b, SRC, GRP);
    KEXPECT_EQ(f.forwarded(f.a, GRP), 0);
    KEXPECT_EQ(f.daemon.report(&m), (int)sizeof(struct mrt6msg) + 40);
    KEXPECT(m.im6_msgtype == MRT6MSG_WRONGMIF && m.im6_mif == 1);
    KEXPECT(f.daemon.report(&m) < 0, "at most one report every 3 seconds");

    struct sioc_sg_req6 sr = {};
    sr.src.sin6_addr = SRC;
    sr.grp.sin6_addr = GRP;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETSGCNT_IN6, &sr), 0);
    KEXPECT(sr.pktcnt == 6 && sr.wrong_if == 2, "%lu %lu", sr.pktcnt, sr.wrong_if);
    struct sioc_mif_req6 vr = {};
    vr.mifi = 1;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETMIFCNT_IN6, &vr), 0);
    KEXPECT(vr.ocount == 3 && vr.icount == 0, "%lu %lu", vr.ocount, vr.icount);
    vr.mifi = 0;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETMIFCNT_IN6, &vr), 0);
    KEXPECT_EQ(vr.icount, 4ul);
    vr.mifi = 2;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETMIFCNT_IN6, &vr), -EINVAL);
    sr.grp.sin6_addr = SRC;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETSGCNT_IN6, &sr), -EADDRNOTAVAIL);
    {
        text vif("net/ip6_mr_vif");
        char line[96];
        snprintf(line, sizeof(line), " 1 %-10s %8ld %7ld  %8ld %7ld %05X\n", f.b.dev->name, 0L, 0L,
                 (long)mrt->vif6_table[1].bytes_out, 3L, 0);
        KEXPECT(vif.has("Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n") && vif.has(line),
                "%s in\n%s", line, vif.buf);
        text cache("net/ip6_mr_cache");
        KEXPECT(cache.has("ff0e:0000:0000:0000:0000:0000:0000:0101 2001:0db8:0000:0000:0000:0000:0001:0002 0          6      336        2  1:1  \n"), "%s", cache.buf);
    }

    // A (*, G) entry never sends back where the packet came from.
    const struct in6_addr grp2 = a6(0xff0e, 0, 0, 0x202);
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, in6addr_any, grp2, 0, 3) == 0);
    f.feed(f.b, SRC, grp2);
    int back = 0;
    while (const nd_ktest::sent6 *s = f.b.next_sent())
        back += s->ip6.nexthdr == IPPROTO_UDP;
    KEXPECT_EQ(back, 0);

    // The daemon leaves: its entries and mifs go.
    f.daemon.close();
    KEXPECT(!ip6mr_cache_find(mrt, &SRC, &GRP));
    KEXPECT_EQ(mrt->maxvif, 0);
}

namespace {

struct sk_buff *second_wrong;

// In the window: another CPU forwards a packet from the same wrong mif.
void another_cpu_forwards(struct mfc6_cache *)
{
    rxtest::receive(second_wrong);
    second_wrong = nullptr;
}

} // namespace

// Packets of one entry from the wrong mif, forwarded on two CPUs at once
// under the shared lock: one report, the interval holds for the other.
KTEST(ip6mr, wrong_mif_reports_racing)
{
    fixture f;
    KASSERT(f.start());
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 0, 1u << 1) == 0 &&
            f.daemon.setint(MR6OPT_ASSERT, 1) == 0);
    second_wrong = f.frame_of(f.b, SRC, GRP);
    KASSERT(second_wrong);
    mroute6_wrong_mif_pause.fn = another_cpu_forwards;
    WRITE_ONCE(mroute6_wrong_mif_pause.task, current);
    f.feed(f.b, SRC, GRP);
    bool reached = !READ_ONCE(mroute6_wrong_mif_pause.task);
    WRITE_ONCE(mroute6_wrong_mif_pause.task, nullptr);
    KEXPECT(reached, "the window was reached");
    if (second_wrong)
        kfree_skb(second_wrong);
    struct mrt6msg m;
    int reports = 0;
    while (f.daemon.report(&m) > 0)
        reports += m.im6_msgtype == MRT6MSG_WRONGMIF;
    KEXPECT_EQ(reports, 1);
    struct mfc6_cache *c = ip6mr_cache_find(mrt, &SRC, &GRP);
    KEXPECT(c && c->mfc_un.res.wrong_if == 2);
    KEXPECT_EQ(f.forwarded(f.a, GRP), 0);
    KASSERT(f.daemon.setint(MR6OPT_ASSERT, 0) == 0);
}

KTEST(ip6mr, unresolved_bounds_and_expiry)
{
    fixture f;
    KASSERT(f.start());
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    // Ten pairs wait; the eleventh is dropped, as is a pair's fifth packet.
    for (u16 i = 0; i < 11; i++)
        f.feed(f.a, a6(0x2001, 0xdb8, 2, i), GRP);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 10);
    struct mrt6msg m;
    int reports = 0;
    while (f.daemon.report(&m) > 0)
        reports++;
    KEXPECT_EQ(reports, 10);
    for (int i = 0; i < 5; i++)
        f.feed(f.a, a6(0x2001, 0xdb8, 2, 0), GRP);
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, a6(0x2001, 0xdb8, 2, 0), GRP, 0, 2) == 0);
    KEXPECT_EQ(f.forwarded(f.b, GRP), 4, "the first packet and three more waited");
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 9);
    // Nobody answers the others: they go after ten seconds.
    unsigned long t0 = jiffies;
    KEXPECT(sleep_until([&] { return atomic_read(&mrt->cache_resolve_queue_len) == 0; }, 60));
    KEXPECT(time_after(jiffies, t0 + 5 * HZ), "expired early");
    text cache("net/ip6_mr_cache");
    KEXPECT(!cache.has(" -1 "), "%s", cache.buf);
}

namespace {

// The whole file read in reads of chunk bytes, each from where the last
// ended: the iterator starts again at every read.
int read_in_chunks(const char *name, char *buf, int size, int chunk)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int off = 0, n;
    while (off < size - 1 &&
           (n = kernel_read(f, off, buf + off, (unsigned long)min(chunk, size - 1 - off))) > 0)
        off += n;
    __fput_sync(f);
    buf[off] = 0;
    return off;
}

int count_of(const char *text, const char *s)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, s)); p++)
        n++;
    return n;
}

} // namespace

// Longer than a read: resolved entries over many hash lines, then the
// unresolved queue, each line once and in the same order whatever the
// reads' size; the mifs likewise.
KTEST(ip6mr, proc_files_resume_across_reads)
{
    fixture f;
    KASSERT(f.start());
    constexpr int resolved = 48, unresolved = 3;
    for (int i = 0; i < resolved; i++)
        KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, a6(0xff0e, 0, 0, (u16)(0x1000 + i)), 0, 2) == 0);
    for (int i = 0; i < unresolved; i++)
        f.feed(f.a, SRC, a6(0xff0e, 0, 0, (u16)(0x2000 + i)));
    constexpr int SIZE = 16384;
    char *whole = (char *)kzalloc(SIZE, GFP_KERNEL), *pieces = (char *)kzalloc(SIZE, GFP_KERNEL);
    KASSERT(whole && pieces);
    const struct {
        const char *file;
        int lines;
    } files[] = { { "net/ip6_mr_cache", 1 + resolved + unresolved }, { "net/ip6_mr_vif", 1 + 2 } };
    for (const auto &c : files) {
        int n = read_in_chunks(c.file, whole, SIZE, SIZE);
        KEXPECT_EQ(count_of(whole, "\n"), c.lines, "%s", c.file);
        static const int chunks[] = { 1, 37, 200 };
        for (int chunk : chunks) {
            int m = read_in_chunks(c.file, pieces, SIZE, chunk);
            KEXPECT(m == n && !strcmp(pieces, whole), "%s in reads of %d: %d of %d bytes",
                    c.file, chunk, m, n);
        }
    }
    read_in_chunks("net/ip6_mr_cache", whole, SIZE, SIZE);
    KEXPECT_EQ(count_of(whole, " -1 "), unresolved, "the unresolved entries come last");
    const char *last_resolved = strstr(whole, "ff0e:0000:0000:0000:0000:0000:0000:102f");
    const char *first_unresolved = strstr(whole, " -1 ");
    KEXPECT(last_resolved && first_unresolved && last_resolved < first_unresolved);
    kfree(whole);
    kfree(pieces);
}

namespace {

struct seen_route {
    u8 family = 0, protocol = 0, dst_len = 0;
    struct in6_addr src = {}, grp = {};
    int iif = -1, nhops = 0, hop_ifindex = 0, hop_threshold = 0;
    bool stats = false;
};

seen_route parse_route(struct nlmsghdr *nlh)
{
    seen_route r;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    r.family = rtm->rtm_family;
    r.protocol = rtm->rtm_protocol;
    r.dst_len = rtm->rtm_dst_len;
    const int hdr = sizeof(struct rtmsg);
    if (struct nlattr *a = net_ktest::find_attr(nlh, hdr, RTA_SRC); a && nla_len(a) == 16)
        memcpy(&r.src, nla_data(a), 16);
    if (struct nlattr *a = net_ktest::find_attr(nlh, hdr, RTA_DST); a && nla_len(a) == 16)
        memcpy(&r.grp, nla_data(a), 16);
    if (struct nlattr *a = net_ktest::find_attr(nlh, hdr, RTA_IIF))
        r.iif = (int)nla_get_u32(a);
    if (struct nlattr *a = net_ktest::find_attr(nlh, hdr, RTA_MULTIPATH)) {
        auto *nh = (struct rtnexthop *)nla_data(a);
        r.nhops = nla_len(a) / (int)sizeof(*nh);
        if (r.nhops) {
            r.hop_ifindex = nh->rtnh_ifindex;
            r.hop_threshold = nh->rtnh_hops;
        }
    }
    r.stats = net_ktest::find_attr(nlh, hdr, RTA_MFC_STATS) != nullptr;
    return r;
}

} // namespace

// Entries are announced as they come and go and listed by the dump of
// family 129.
KTEST(ip6mr, netlink_announcements_and_dump)
{
    fixture f;
    KASSERT(f.start());
    net_ktest::group_listener events(RTNLGRP_IPV6_MROUTE);
    KASSERT(events.ok());
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 0, 1u << 1) == 0);
    seen_route got;
    int n = events.drain([&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE)
            return false;
        got = parse_route(nlh);
        return true;
    });
    KEXPECT_EQ(n, 1);
    KEXPECT(got.family == RTNL_FAMILY_IP6MR && got.protocol == RTPROT_MROUTED && got.dst_len == 128);
    KEXPECT(ipv6_addr_equal(&got.src, &SRC) && ipv6_addr_equal(&got.grp, &GRP));
    KEXPECT_EQ(got.iif, f.a.dev->ifindex);
    KEXPECT(got.nhops == 1 && got.hop_ifindex == f.b.dev->ifindex && got.hop_threshold == 1);
    KEXPECT(got.stats);

    // An unresolved pair: announced with its group only.
    const struct in6_addr grp2 = a6(0xff0e, 0, 0, 0x303);
    f.feed(f.a, SRC, grp2);
    n = events.drain([&](struct nlmsghdr *nlh) {
        got = parse_route(nlh);
        return nlh->nlmsg_type == RTM_NEWROUTE;
    });
    KEXPECT_EQ(n, 1);
    KEXPECT(ipv6_addr_equal(&got.grp, &grp2) && !got.stats && got.iif == -1 && !got.nhops);

    net_ktest::client nl;
    KASSERT(nl.ok());
    struct rtgenmsg g = { RTNL_FAMILY_IP6MR };
    int listed = nl.dump(RTM_GETROUTE, &g, sizeof(g), [&](struct nlmsghdr *nlh) {
        KEXPECT_EQ(((struct rtmsg *)nlmsg_data(nlh))->rtm_family, RTNL_FAMILY_IP6MR);
    });
    KEXPECT_EQ(listed, 2);

    // The daemon leaves: both go, announced.
    f.daemon.close();
    n = events.drain([](struct nlmsghdr *nlh) { return nlh->nlmsg_type == RTM_DELROUTE; });
    KEXPECT_EQ(n, 2);
}

namespace {

constexpr int REG = 2;      // the register mif's index in these cases

int add_register_mif(mr6_socket &s, int mifi)
{
    struct mif6ctl v = {};
    v.mif6c_mifi = (mifi_t)mifi;
    v.mif6c_flags = MIF6F_REGISTER;
    v.vifc_threshold = 1;
    return s.setopt(MR6OPT_ADD_MIF, &v, sizeof(v));
}

struct net_device *pim6reg()
{
    return __dev_get_by_name(&init_net, "pim6reg");
}

// A UDP datagram from SRC to grp carrying 8 payload bytes, at buf (56 bytes).
void udp_to(u8 *buf, const struct in6_addr &grp)
{
    memset(buf, 0, 56);
    *(__be32 *)buf = htonl(0x60000000);
    auto *ip6 = (struct ipv6hdr *)buf;
    ip6->payload_len = htons(16);
    ip6->nexthdr = IPPROTO_UDP;
    ip6->hop_limit = 64;
    ip6->saddr = SRC;
    ip6->daddr = grp;
    buf[40 + 5] = 16;
}

enum class sum { header, whole, bad };

// A PIM Register from the peer to HOST: type and flags, the inner datagram
// to grp claiming plen payload bytes, of which the first inner bytes are
// carried (its header and payload: 56).
struct pim_register {
    u8 type = 0x21;
    u32 flags = 0;
    struct in6_addr grp = GRP;
    u16 plen = 16;
    unsigned int inner = 56;
    sum csum = sum::header;
};

void feed_register(nd_ktest::link6 &l, const pim_register &r)
{
    u8 pkt[40 + 8 + 56];
    unsigned int len = 8 + r.inner;
    memset(pkt, 0, sizeof(pkt));
    *(__be32 *)pkt = htonl(0x60000000);
    auto *ip6 = (struct ipv6hdr *)pkt;
    ip6->payload_len = htons((u16)len);
    ip6->nexthdr = IPPROTO_PIM;
    ip6->hop_limit = 64;
    ip6->saddr = nd_ktest::PEER;
    ip6->daddr = nd_ktest::HOST;
    u8 *pim = pkt + 40;
    pim[0] = r.type;
    *(__be32 *)(pim + 4) = htonl(r.flags);
    u8 inner[56];
    udp_to(inner, r.grp);
    ((struct ipv6hdr *)inner)->payload_len = htons(r.plen);
    memcpy(pim + 8, inner, r.inner);
    __sum16 c = r.csum == sum::whole
                    ? csum_fold(csum_partial(pim, (int)len, 0))
                    : csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 8, IPPROTO_PIM,
                                      csum_partial(pim, 8, 0));
    if (r.csum == sum::bad)
        c ^= 0x1234;
    memcpy(pim + 2, &c, 2);
    l.receive(l.frame(ipv4_ktest::own_mac, nd_ktest::peer_mac, pkt, 40 + len));
}

} // namespace

// The register mif: its device comes and goes with it, packets forwarded
// to it and packets sent out of its device reach the daemon whole.
KTEST(ip6mr, register_mif)
{
    fixture f;
    KASSERT(f.start());
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    KASSERT(add_register_mif(f.daemon, REG) == 0);
    KEXPECT_EQ(add_register_mif(f.daemon, REG + 1), -EADDRINUSE, "one per table");
    rtnl_lock();
    struct net_device *reg = pim6reg();
    rtnl_unlock();
    KASSERT(reg);
    KEXPECT(reg->type == ARPHRD_PIMREG && reg->mtu == 1452 && (reg->flags & IFF_UP) &&
            (reg->flags & IFF_NOARP));
    KEXPECT(mrt->vif6_table[REG].dev == reg && mrt->mroute_reg_vif_num == REG &&
            mrt->vif6_table[REG].link == 0);
    {
        text vif("net/ip6_mr_vif");
        KEXPECT(vif.has(" 2 pim6reg ") && vif.has(" 00001\n"), "%s", vif.buf);
    }

    // Forwarded to the register mif: the daemon gets the whole packet.
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, 0, 1u << 1 | 1u << REG) == 0);
    f.b.drop_sent();
    f.feed(f.a, SRC, GRP);
    KEXPECT_EQ(f.forwarded(f.b, GRP), 1);
    u8 buf[128];
    struct msghdr msg = {};
    struct kvec v = { buf, sizeof(buf) };
    int n = kernel_recvmsg(f.daemon.sock, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    KEXPECT_EQ(n, (int)sizeof(struct mrt6msg) + 56);
    auto *m = (struct mrt6msg *)buf;
    auto *whole = (struct ipv6hdr *)(buf + sizeof(*m));
    KEXPECT(m->im6_mbz == 0 && m->im6_msgtype == MRT6MSG_WHOLEPKT && m->im6_mif == REG);
    KEXPECT(ipv6_addr_equal(&m->im6_src, &SRC) && ipv6_addr_equal(&m->im6_dst, &GRP));
    KEXPECT(ipv6_addr_equal(&whole->daddr, &GRP) && ntohs(whole->payload_len) == 16);
    KEXPECT(mrt->vif6_table[REG].pkt_out == 1 && reg->stats.tx_packets == 1);

    // Sent out of the device itself: the same report.
    struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + 56, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, LL_MAX_HEADER);
    udp_to((u8 *)skb_put(skb, 56), GRP);
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IPV6);
    skb->dev = reg;
    dev_queue_xmit(skb);
    KEXPECT(sleep_until([&] { return reg->stats.tx_packets == 2; }, 30));
    struct mrt6msg r = {};
    KEXPECT_EQ(f.daemon.report(&r), (int)sizeof(struct mrt6msg) + 56);
    KEXPECT(r.im6_msgtype == MRT6MSG_WHOLEPKT && r.im6_mif == REG);

    // Deleting the mif unregisters its device.
    mifi_t reg_mifi = REG;
    KEXPECT_EQ(f.daemon.setopt(MR6OPT_DEL_MIF, &reg_mifi, sizeof(reg_mifi)), 0);
    rtnl_lock();
    KEXPECT(!pim6reg());
    rtnl_unlock();
    KEXPECT_EQ(mrt->mroute_reg_vif_num, -1);
    // Unregistering the device removes its mif; the daemon's leaving
    // removes a register device it made.
    KASSERT(add_register_mif(f.daemon, REG) == 0);
    rtnl_lock();
    reg = pim6reg();
    if (reg)
        unregister_netdevice(reg);
    rtnl_unlock();
    KEXPECT(reg && !mrt->vif6_table[REG].dev && mrt->mroute_reg_vif_num == -1);
    KEXPECT_EQ(mrt->maxvif, 2);
    KASSERT(add_register_mif(f.daemon, REG + 1) == 0);
    f.daemon.close();
    rtnl_lock();
    KEXPECT(!pim6reg());
    rtnl_unlock();
    KEXPECT(mrt->mroute_reg_vif_num == -1 && mrt->maxvif == 0);
}

// PIM Register input: a good message's inner packet arrives on the register
// device and is forwarded by its entry; the others are dropped uncounted.
KTEST(ip6mr, pim_register_input)
{
    fixture f;
    KASSERT(f.start());
    KASSERT(f.a.add_addr(nd_ktest::HOST) == 0);
    // Messages to a tentative address are not this host's.
    KASSERT(sleep_until([&] {
        long fl = f.a.addr_flags(nd_ktest::HOST);
        return fl >= 0 && !(fl & IFA6F_TENTATIVE);
    }, 60));
    struct mr6_table *mrt = f.table();
    KASSERT(mrt);
    KASSERT(add_register_mif(f.daemon, REG) == 0);
    rtnl_lock();
    struct net_device *reg = pim6reg();
    rtnl_unlock();
    KASSERT(reg);
    KASSERT(f.daemon.mfc(MR6OPT_ADD_MFC, SRC, GRP, REG, 1u << 1) == 0);
    f.b.drop_sent();

    const struct in6_addr uni = a6(0x2001, 0xdb8, 7, 7);
    struct {
        const char *what;
        pim_register r;
        int passes;
    } cases[] = {
        { "header checksum with the pseudo-header", {}, 1 },
        { "checksum over the whole message", { .csum = sum::whole }, 1 },
        { "bad checksum", { .csum = sum::bad }, 0 },
        { "null register", { .flags = 0x40000000 }, 0 },
        { "not a register", { .type = 0x20 }, 0 },
        { "inner destination unicast", { .grp = uni }, 0 },
        { "inner payload 0", { .plen = 0 }, 0 },
        { "inner payload past the message", { .plen = 17 }, 0 },
        { "inner payload counting its own header", { .plen = 16 + 40 }, 0 },
        { "inner header cut", { .plen = 16, .inner = 39 }, 0 },
    };
    for (auto &c : cases) {
        unsigned long rx = reg->stats.rx_packets;
        feed_register(f.a, c.r);
        // The inner packet is received again through the backlog.
        u8 hops[2] = {};
        int got = 0;
        if (c.passes)
            sleep_until([&] { return (got += f.forwarded(f.b, GRP, hops + got, 2 - got)) >= 1; }, 60);
        else
            got = f.forwarded(f.b, GRP, hops, 2);
        KEXPECT_EQ(got, c.passes, "%s", c.what);
        KEXPECT_EQ(reg->stats.rx_packets - rx, (unsigned long)c.passes, "%s", c.what);
        if (c.passes)
            KEXPECT_EQ(hops[0], 63, "%s", c.what);
    }
    KEXPECT_EQ(mrt->vif6_table[REG].pkt_in, 2ul);

    // Without an entry the daemon hears of it from the register mif.
    const struct in6_addr grp2 = a6(0xff0e, 0, 0, 0x404);
    struct mrt6msg m = {};
    while (f.daemon.report(&m) > 0)
        ;
    feed_register(f.a, { .grp = grp2 });
    KEXPECT_EQ(f.daemon.report(&m), (int)sizeof(struct mrt6msg) + 40);
    KEXPECT(m.im6_msgtype == MRT6MSG_NOCACHE && m.im6_mif == REG &&
            ipv6_addr_equal(&m.im6_dst, &grp2));

    // Without a register mif a good message goes nowhere.
    mifi_t reg_mifi = REG;
    KASSERT(f.daemon.setopt(MR6OPT_DEL_MIF, &reg_mifi, sizeof(reg_mifi)) == 0);
    feed_register(f.a, {});
    KEXPECT_EQ(f.forwarded(f.b, GRP), 0);
}

// The routing daemon of our own (usr/tests/mroute6d.cpp) between two such
// links: it answers the missing-entry report, and the datagrams its sender
// put on the first link leave on the second one hop less, where its
// receiver gets them.
KTEST(uprog_mroute6, daemon_between_two_links)
{
    fixture f;
    KASSERT(f.ok());
    // A source address for the sender.
    KASSERT(f.a.add_addr(nd_ktest::HOST) == 0);
    KASSERT(sleep_until([&] {
        long fl = f.a.addr_flags(nd_ktest::HOST);
        return fl >= 0 && !(fl & IFA6F_TENTATIVE);
    }, 60));
    f.a.drop_sent();
    f.b.drop_sent();
    const char *const argv[] = { "mroute6d", f.a.dev->name, f.b.dev->name, nullptr };
    uprog_ktest_program_args(__kt, "mroute6d", argv);
    u8 hops[4] = {};
    KEXPECT_EQ(f.forwarded(f.a, GRP, hops, 4), 2, "sent on the first link");
    KEXPECT(hops[0] == 5 && hops[1] == 5, "%u %u", hops[0], hops[1]);
    KEXPECT_EQ(f.forwarded(f.b, GRP, hops, 4), 2, "forwarded to the second");
    KEXPECT(hops[0] == 4 && hops[1] == 4, "%u %u", hops[0], hops[1]);
    struct mr6_table *mrt = f.table();
    KEXPECT(mrt && !rcu_access_pointer(mrt->mroute6_sk) && mrt->maxvif == 0,
            "the daemon's leaving took its mifs");
}
