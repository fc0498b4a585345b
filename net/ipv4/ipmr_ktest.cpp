// In-kernel tests of multicast routing: a daemon's raw IGMP socket in the
// initial namespace routing between three test devices (A 192.0.2.1,
// B 198.51.100.1, C 203.0.113.1) that keep what they are given to send;
// packets arrive on them as a peer on the link sends them.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/mroute.h>
#include <tovra/raw.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/fib_rules.h>
#include <tovra/pid_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <uapi/tovra/igmp.h>
#include <uapi/tovra/if_tunnel.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/fib_rules.h>
#include <uapi/tovra/netconf.h>
#include <tovra/sched.h>
#include <tovra/user_namespace.h>
#include "ipmr_internal.h"
#include "ipv4_ktest.h"
#include "ipv4_link_ktest.h"
#include "../core/net_ktest.h"

namespace {

using ipv4_ktest::ip4;
using ipv4_ktest::peer_mac;

constexpr __be32 A_ADDR = ip4(192, 0, 2, 1);
constexpr __be32 B_ADDR = ip4(198, 51, 100, 1);
constexpr __be32 C_ADDR = ip4(203, 0, 113, 1);
constexpr __be32 SRC = ip4(192, 0, 2, 2);           // the peer on A
constexpr __be32 GRP = ip4(239, 1, 2, 3);

struct igmp_socket {
    struct socket *sock = nullptr;
    int err;
    explicit igmp_socket(struct net *net = &init_net, int protocol = IPPROTO_IGMP)
    {
        err = __sock_create(net, AF_INET, SOCK_RAW, protocol, &sock, 1);
        if (err)
            sock = nullptr;
    }
    ~igmp_socket() { close(); }
    igmp_socket(const igmp_socket &) = delete;
    igmp_socket &operator=(const igmp_socket &) = delete;
    void close()
    {
        if (sock)
            sock_release(sock);
        sock = nullptr;
    }
    struct sock *sk() const { return sock->sk; }

    int setopt(int name, const void *val, unsigned int len)
    {
        kernel_ds_guard ds;
        return sock->ops->setsockopt(sock, SOL_IP, name,
                                     as_user_ptr((char *)const_cast<void *>(val)), len);
    }
    int setint(int name, int v) { return setopt(name, &v, sizeof(v)); }
    int getopt(int name, void *val, int *len)
    {
        kernel_ds_guard ds;
        return sock->ops->getsockopt(sock, SOL_IP, name, as_user_ptr((char *)val),
                                     as_user_ptr(len));
    }
    int ioctl(unsigned int cmd, void *arg)
    {
        kernel_ds_guard ds;
        return sock->ops->ioctl(sock, cmd, (unsigned long)arg);
    }
    int recv(void *buf, size_t len)
    {
        struct msghdr m = {};
        struct kvec v = { buf, len };
        return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
    }
    // Upcalls waiting, read and dropped.
    int drain()
    {
        u8 buf[256];
        int n = 0;
        while (recv(buf, sizeof(buf)) > 0)
            n++;
        return n;
    }
    int add_vif(int vifi, struct net_device *dev, u8 threshold = 1)
    {
        struct vifctl v = {};
        v.vifc_vifi = (vifi_t)vifi;
        v.vifc_flags = VIFF_USE_IFINDEX;
        v.vifc_threshold = threshold;
        v.vifc_lcl_ifindex = dev->ifindex;
        return setopt(MRT_ADD_VIF, &v, sizeof(v));
    }
    int del_vif(int vifi)
    {
        struct vifctl v = {};
        v.vifc_vifi = (vifi_t)vifi;
        return setopt(MRT_DEL_VIF, &v, sizeof(v));
    }
    // ttls[i] for VIF i; the rest not outputs.
    template <int N>
    int mfc(int opt, __be32 origin, __be32 grp, int parent, const u8 (&ttls)[N])
    {
        struct mfcctl m = {};
        m.mfcc_origin.s_addr = origin;
        m.mfcc_mcastgrp.s_addr = grp;
        m.mfcc_parent = (vifi_t)parent;
        for (int i = 0; i < N; i++)
            m.mfcc_ttls[i] = ttls[i];
        return setopt(opt, &m, sizeof(m));
    }
    int mfc(int opt, __be32 origin, __be32 grp, int parent)
    {
        const u8 none[1] = { 0 };
        return mfc(opt, origin, grp, parent, none);
    }
};

struct fixture {
    ipv4_ktest::test_dev a{ A_ADDR, 24 };
    ipv4_ktest::test_dev b{ B_ADDR, 24 };
    ipv4_ktest::test_dev c{ C_ADDR, 24 };
    igmp_socket daemon;
    bool ok() { return a.ok() && b.ok() && c.ok() && !daemon.err; }
    struct mr_table *table() { return ipmr_get_table(&init_net, RT_TABLE_DEFAULT); }

    // The routing daemon in charge, with VIFs 0, 1, 2 on A, B, C, PIM and
    // asserts off (the table keeps them from an earlier daemon).
    bool start()
    {
        return ok() && daemon.setint(MRT_INIT, 1) == 0 && daemon.setint(MRT_PIM, 0) == 0 &&
               daemon.add_vif(0, a.dev) == 0 &&
               daemon.add_vif(1, b.dev) == 0 && daemon.add_vif(2, c.dev) == 0;
    }

    // A UDP datagram from src to grp as the peer on d sends it.
    void feed(ipv4_ktest::test_dev &d, __be32 src, __be32 grp, u8 ttl = 64,
              u8 protocol = IPPROTO_UDP)
    {
        struct sk_buff *skb = frame_of(d, src, grp, ttl, protocol);
        if (skb)
            d.receive(skb);
    }
    // Its frame, not yet received.
    struct sk_buff *frame_of(ipv4_ktest::test_dev &d, __be32 src, __be32 grp, u8 ttl = 64,
                             u8 protocol = IPPROTO_UDP)
    {
        u8 payload[16] = { 1, 2, 3, 4 };
        u8 pkt[64];
        unsigned int n = ipv4_ktest::build_ipv4(pkt, src, grp, protocol, payload, sizeof(payload),
                                                0, ttl);
        const u8 *g = (const u8 *)&grp;
        u8 mac[6] = { 0x01, 0x00, 0x5e, (u8)(g[1] & 0x7f), g[2], g[3] };
        return d.frame(mac, peer_mac, ETH_P_IP, pkt, n);
    }
    void drop_sent()
    {
        a.drop_sent();
        b.drop_sent();
        c.drop_sent();
    }
};

// The IPv4 header of a frame a device was given.
const struct iphdr *sent_ip(struct sk_buff *skb)
{
    return (const struct iphdr *)(skb->data + ETH_HLEN);
}

int mc_forwarding_all()
{
    return IPV4_DEVCONF_ALL(&init_net, MC_FORWARDING);
}

int mc_forwarding(ipv4_ktest::test_dev &d)
{
    return IPV4_DEVCONF(d.in_dev()->cnf, MC_FORWARDING);
}

// Runs fn without network administration capability.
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

struct text {
    static constexpr int SIZE = 1024;
    char *buf = (char *)kzalloc(SIZE, GFP_KERNEL);     // off the stack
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

// One control socket per table, only raw IGMP sockets, and everything but
// the claim needs the control socket or administration capability.
KTEST(ipmr, control_socket_claim_release_and_privilege)
{
    fixture f;
    KASSERT(f.ok());
    int before = mc_forwarding_all();

    igmp_socket icmp(&init_net, IPPROTO_ICMP);
    KASSERT(!icmp.err);
    KEXPECT_EQ(icmp.setint(MRT_INIT, 1), -EOPNOTSUPP);
    int v = 0, len = sizeof(v);
    KEXPECT_EQ(icmp.getopt(MRT_VERSION, &v, &len), -EOPNOTSUPP);

    short two = 1;
    KEXPECT_EQ(f.daemon.setopt(MRT_INIT, &two, sizeof(two)), -EINVAL);
    KEXPECT_EQ(f.daemon.setint(MRT_INIT, 1), 0);
    KEXPECT_EQ(mc_forwarding_all(), before + 1);
    igmp_socket other;
    KASSERT(!other.err);
    KEXPECT_EQ(other.setint(MRT_INIT, 1), -EADDRINUSE);
    KEXPECT_EQ(other.setint(MRT_DONE, 0), -EACCES, "only the control socket is done");
    KEXPECT_EQ(f.daemon.setint(MRT_INIT, 1), -EADDRINUSE);
    KEXPECT_EQ(f.daemon.setint(MRT_BASE + 6, 1), -ENOPROTOOPT);
    KEXPECT_EQ(f.daemon.setint(MRT_MAX + 1, 1), -ENOPROTOOPT);

    // Without capability: the control socket may, another socket may not.
    KEXPECT_EQ(without_net_admin([&] { return f.daemon.add_vif(0, f.a.dev); }), 0);
    KEXPECT_EQ(without_net_admin([&] { return other.add_vif(1, f.b.dev); }), -EACCES);
    KEXPECT_EQ(without_net_admin([&] { return other.setint(MRT_ASSERT, 1); }), -EACCES);
    // With it, another socket adds a static VIF.
    KEXPECT_EQ(other.add_vif(1, f.b.dev), 0);
    struct mr_table *mrt = f.table();
    KASSERT(mrt);
    KEXPECT(!(mrt->vif_table[0].flags & VIFF_STATIC));
    KEXPECT(mrt->vif_table[1].flags & VIFF_STATIC);

    // Version, assert and PIM read back, the length capped at an int.
    int val = 0;
    len = 8;
    KEXPECT_EQ(f.daemon.getopt(MRT_VERSION, &val, &len), 0);
    KEXPECT_EQ(val, 0x0305);
    KEXPECT_EQ(len, 4);
    KEXPECT_EQ(f.daemon.setint(MRT_PIM, 1), 0);
    KEXPECT(mrt->mroute_do_pim && mrt->mroute_do_assert, "PIM turns asserts on");
    KEXPECT_EQ(f.daemon.setint(MRT_ASSERT, 0), 0);
    len = 4;
    KEXPECT_EQ(f.daemon.getopt(MRT_ASSERT, &val, &len), 0);
    KEXPECT_EQ(val, 0);
    len = 4;
    KEXPECT_EQ(f.daemon.getopt(MRT_PIM, &val, &len), 0);
    KEXPECT_EQ(val, 1);
    len = 4;
    KEXPECT_EQ(f.daemon.getopt(MRT_INIT, &val, &len), -ENOPROTOOPT);
    KEXPECT_EQ(f.daemon.setint(MRT_PIM, 0), 0);
    KEXPECT(!mrt->mroute_do_pim && !mrt->mroute_do_assert);

    // Done: the daemon's VIF goes, the static one stays, forwarding is off.
    KEXPECT_EQ(f.daemon.setint(MRT_DONE, 0), 0);
    KEXPECT_EQ(mc_forwarding_all(), before);
    KEXPECT(!mrt->vif_table[0].dev);
    KEXPECT(mrt->vif_table[1].dev == f.b.dev);
    KEXPECT_EQ(mc_forwarding(f.a), 0);
    KEXPECT_EQ(mc_forwarding(f.b), 1);
    // Another socket may claim now; closing it gives up the claim.
    KEXPECT_EQ(other.setint(MRT_INIT, 1), 0);
    KEXPECT_EQ(mc_forwarding_all(), before + 1);
    KEXPECT_EQ(other.del_vif(1), 0);
    other.close();
    KEXPECT_EQ(mc_forwarding_all(), before);
    KEXPECT(!rcu_access_pointer(mrt->mroute_sk));
    KEXPECT_EQ(mrt->maxvif, 0);
}

namespace {

igmp_socket *window_daemon, *window_heir;

// In the window: the daemon leaves control and another claims it.
void control_changes_hands(struct sock *)
{
    window_daemon->setint(MRT_DONE, 0);
    window_heir->setint(MRT_INIT, 1);
}

} // namespace

// The daemon, without the capability, passes the first access check as
// the control socket, then loses control to another daemon before it takes
// the routing lock. Its option is refused: what it added would be static,
// kept in the new daemon's table for a socket that could never add it.
KTEST(ipmr, option_racing_the_loss_of_control)
{
    fixture f;
    KASSERT(f.ok());
    struct mr_table *mrt = f.table();
    KASSERT(mrt);
    igmp_socket heir;
    KASSERT(!heir.err);
    window_daemon = &f.daemon;
    window_heir = &heir;
    const struct {
        const char *what;
        int opt;
    } cases[] = {
        { "a VIF", MRT_ADD_VIF },
        { "an entry", MRT_ADD_MFC },
        { "asserts", MRT_ASSERT },
    };
    for (const auto &c : cases) {
        KASSERT(f.daemon.setint(MRT_INIT, 1) == 0 && f.daemon.setint(MRT_ASSERT, 0) == 0);
        mroute_option_checked_pause.fn = control_changes_hands;
        WRITE_ONCE(mroute_option_checked_pause.task, current);
        int err = without_net_admin([&] {
            switch (c.opt) {
            case MRT_ADD_VIF:
                return f.daemon.add_vif(0, f.a.dev);
            case MRT_ADD_MFC:
                return f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0);
            default:
                return f.daemon.setint(c.opt, 1);
            }
        });
        bool reached = !READ_ONCE(mroute_option_checked_pause.task);
        WRITE_ONCE(mroute_option_checked_pause.task, nullptr);
        KEXPECT(reached, "%s: the window was reached", c.what);
        KEXPECT(rcu_access_pointer(mrt->mroute_sk) == heir.sk(), "%s", c.what);
        KEXPECT_EQ(err, -EACCES, "%s", c.what);
        rcu_read_lock();
        bool entry = ipmr_cache_find(mrt, SRC, GRP);
        rcu_read_unlock();
        KEXPECT(!mrt->vif_table[0].dev && !entry && !mrt->mroute_do_assert, "%s changed",
                c.what);
        // Whatever came in goes, for the cases after.
        f.daemon.del_vif(0);
        f.daemon.mfc(MRT_DEL_MFC, SRC, GRP, 0);
        f.daemon.setint(MRT_ASSERT, 0);
        KASSERT(heir.setint(MRT_DONE, 0) == 0);
    }
    window_daemon = window_heir = nullptr;
}

// VIFs by address, by index and the register VIF; every refusal leaves
// the table as it was.
KTEST(ipmr, vif_kinds_and_refusals)
{
    fixture f;
    KASSERT(f.ok());
    KASSERT(f.daemon.setint(MRT_INIT, 1) == 0);
    struct mr_table *mrt = f.table();
    KASSERT(mrt);
    int allmulti_a = f.a.dev->allmulti;

    struct vifctl by_addr = {};
    by_addr.vifc_vifi = 0;
    by_addr.vifc_threshold = 1;
    by_addr.vifc_lcl_addr.s_addr = A_ADDR;
    KEXPECT_EQ(f.daemon.setopt(MRT_ADD_VIF, &by_addr, sizeof(by_addr)), 0);
    KEXPECT(mrt->vif_table[0].dev == f.a.dev);
    KEXPECT_EQ(mrt->vif_table[0].link, f.a.dev->ifindex);
    KEXPECT_EQ(f.a.dev->allmulti, allmulti_a + 1);
    KEXPECT_EQ(mc_forwarding(f.a), 1);
    KEXPECT_EQ(f.daemon.add_vif(5, f.b.dev), 0);
    KEXPECT_EQ(mrt->maxvif, 6);

    struct vifctl reg = {};
    reg.vifc_vifi = 7;
    reg.vifc_flags = VIFF_REGISTER;
    KEXPECT_EQ(f.daemon.setopt(MRT_ADD_VIF, &reg, sizeof(reg)), 0);
    struct net_device *pimreg = __dev_get_by_name(&init_net, "pimreg");
    KASSERT(pimreg);
    KEXPECT(mrt->vif_table[7].dev == pimreg);
    KEXPECT_EQ(mrt->mroute_reg_vif_num, 7);
    KEXPECT_EQ(pimreg->type, ARPHRD_PIMREG);
    KEXPECT_EQ(pimreg->mtu, 1472u);
    KEXPECT(pimreg->flags & IFF_NOARP);
    KEXPECT(pimreg->flags & IFF_UP);
    KEXPECT_EQ(IPV4_DEVCONF(__in_dev_get_rtnl(pimreg)->cnf, RP_FILTER), 0);

    struct {
        const char *what;
        int opt;
        vifi_t vifi;
        u8 flags;
        int ifindex_or_addr;
        unsigned int len;
        int err;
    } bad[] = {
        { "index past the table", MRT_ADD_VIF, 32, VIFF_USE_IFINDEX, 1, 16, -ENFILE },
        { "short structure", MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, 1, 15, -EINVAL },
        { "long structure", MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, 1, 17, -EINVAL },
        { "in use", MRT_ADD_VIF, 5, VIFF_USE_IFINDEX, f.c.dev->ifindex, 16, -EADDRINUSE },
        { "unknown index", MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, 99999, 16, -EADDRNOTAVAIL },
        { "address of no device", MRT_ADD_VIF, 1, 0, (int)ip4(10, 9, 9, 9), 16, -EADDRNOTAVAIL },
        { "unknown flags", MRT_ADD_VIF, 1, 0x2, 0, 16, -EINVAL },
        { "two kinds", MRT_ADD_VIF, 1, VIFF_TUNNEL | VIFF_USE_IFINDEX, 1, 16, -EINVAL },
        { "second register VIF", MRT_ADD_VIF, 1, VIFF_REGISTER, 0, 16, -EADDRINUSE },
        { "tunnel without tunl0", MRT_ADD_VIF, 1, VIFF_TUNNEL, 0, 16, -ENOBUFS },
        { "delete free", MRT_DEL_VIF, 3, 0, 0, 16, -EADDRNOTAVAIL },
        { "delete past maxvif", MRT_DEL_VIF, 20, 0, 0, 16, -EADDRNOTAVAIL },
        { "delete past the table", MRT_DEL_VIF, 40, 0, 0, 16, -ENFILE },
    };
    for (const auto &c : bad) {
        struct vifctl v = {};
        v.vifc_vifi = c.vifi;
        v.vifc_flags = c.flags;
        v.vifc_lcl_ifindex = c.ifindex_or_addr;
        u8 buf[20] = {};
        memcpy(buf, &v, sizeof(v));
        KEXPECT_EQ(f.daemon.setopt(c.opt, buf, c.len), c.err, "%s", c.what);
        KEXPECT_EQ(mrt->maxvif, 8, "%s", c.what);
    }
    KEXPECT(!mrt->vif_table[1].dev);

    text vifs("net/ip_mr_vif");
    KEXPECT(vifs.has("Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"));
    char line[96];
    snprintf(line, sizeof(line), " 7 pimreg            0       0         0       0 00004 00000000 00000000\n");
    KEXPECT(vifs.has(line), "%s", vifs.buf);

    // Deleting the highest VIFs lowers maxvif to the highest remaining;
    // the register device goes with its VIF.
    KEXPECT_EQ(f.daemon.del_vif(7), 0);
    KEXPECT_EQ(mrt->maxvif, 6);
    KEXPECT_EQ(mrt->mroute_reg_vif_num, -1);
    rtnl_lock();
    KEXPECT(!__dev_get_by_name(&init_net, "pimreg"));
    rtnl_unlock();
    KEXPECT_EQ(f.daemon.del_vif(5), 0);
    KEXPECT_EQ(mrt->maxvif, 1);
    KEXPECT_EQ(mc_forwarding(f.b), 0);
    KEXPECT_EQ(f.daemon.del_vif(0), 0);
    KEXPECT_EQ(mrt->maxvif, 0);
    KEXPECT_EQ(f.a.dev->allmulti, allmulti_a);
    KEXPECT_EQ(mc_forwarding(f.a), 0);

    // A device that goes away takes its VIF along.
    {
        ipv4_ktest::test_dev gone{ ip4(10, 20, 30, 1), 24 };
        KASSERT(gone.ok());
        KEXPECT_EQ(f.daemon.add_vif(4, gone.dev), 0);
        KEXPECT_EQ(mrt->maxvif, 5);
        // A packet from it waits for the daemon.
        f.feed(gone, ip4(10, 20, 30, 2), GRP);
        KEXPECT_EQ(f.daemon.drain(), 1);
    }
    KEXPECT(!mrt->vif_table[4].dev);
    KEXPECT_EQ(mrt->maxvif, 0);
    // The entry stays for the daemon; the packet did not outlive its device.
    spin_lock_bh(&mfc_unres_lock);
    int waiting = -1;
    struct mfc_cache *uc;
    list_for_each_entry(uc, &mrt->mfc_unres_queue, list)
        waiting = (int)skb_queue_len(&uc->mfc_un.unres.unresolved);
    spin_unlock_bh(&mfc_unres_lock);
    KEXPECT_EQ(waiting, 0);
}

namespace {

// A stand-in "tunl0" driver: SIOCADDTUNNEL makes a test device of the
// name asked for, SIOCDELTUNNEL unregisters it; both remember what came.
struct ip_tunnel_parm last_parm;
int tunnel_adds, tunnel_dels;

int tunl0_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
    struct ip_tunnel_parm p;
    if (copy_from_user(&p, as_user_ptr((const void *)ifr->ifr_data), sizeof(p)))
        return -EFAULT;
    p.name[IFNAMSIZ - 1] = 0;
    last_parm = p;
    if (cmd == SIOCDELTUNNEL) {
        tunnel_dels++;
        struct net_device *t = __dev_get_by_name(dev_net(dev), p.name);
        if (t)
            unregister_netdevice(t);
        return t ? 0 : -ENODEV;
    }
    if (cmd != SIOCADDTUNNEL)
        return -EOPNOTSUPP;
    tunnel_adds++;
    struct net_device *t = alloc_netdev(sizeof(ipv4_ktest::capture), p.name, ipv4_ktest::keep_setup);
    if (!t)
        return -ENOMEM;
    t->destructor = free_netdev;
    t->flags &= ~IFF_MULTICAST;
    int err = register_netdevice(t);
    if (err)
        free_netdev(t);
    else
        t->iflink = 0;          // bound to no device: the outer packet is routed
    return err;
}

const struct net_device_ops tunl0_ops = {
    .ndo_do_ioctl = tunl0_ioctl,
};

void tunl0_setup(struct net_device *dev)
{
    dev->netdev_ops = &tunl0_ops;
    dev->destructor = free_netdev;
}

} // namespace

// A tunnel VIF asks "tunl0" for "dvmrp<VIF>" with the VIF's two ends; the
// device is multicast, up, and unregistered with its VIF.
KTEST(ipmr, tunnel_vif_through_tunl0)
{
    fixture f;
    KASSERT(f.ok());
    KASSERT(f.daemon.setint(MRT_INIT, 1) == 0);
    struct net_device *tunl0 = alloc_netdev(0, "tunl0", tunl0_setup);
    KASSERT(tunl0);
    rtnl_lock();
    int err = register_netdevice(tunl0);
    rtnl_unlock();
    KASSERT(!err);
    tunnel_adds = tunnel_dels = 0;

    struct vifctl t = {};
    t.vifc_vifi = 3;
    t.vifc_flags = VIFF_TUNNEL;
    t.vifc_threshold = 2;
    t.vifc_lcl_addr.s_addr = A_ADDR;
    t.vifc_rmt_addr.s_addr = ip4(192, 0, 2, 99);
    KEXPECT_EQ(f.daemon.setopt(MRT_ADD_VIF, &t, sizeof(t)), 0);
    KEXPECT_EQ(tunnel_adds, 1);
    KEXPECT(!strcmp(last_parm.name, "dvmrp3"), "%s", last_parm.name);
    KEXPECT_EQ(last_parm.iph.version, 4u);
    KEXPECT_EQ(last_parm.iph.ihl, 5u);
    KEXPECT_EQ(last_parm.iph.protocol, IPPROTO_IPIP);
    KEXPECT_EQ(last_parm.iph.saddr, A_ADDR);
    KEXPECT_EQ(last_parm.iph.daddr, ip4(192, 0, 2, 99));
    struct mr_table *mrt = f.table();
    rtnl_lock();
    struct net_device *dvmrp = __dev_get_by_name(&init_net, "dvmrp3");
    rtnl_unlock();
    KASSERT(dvmrp);
    KEXPECT(mrt->vif_table[3].dev == dvmrp);
    KEXPECT(dvmrp->flags & IFF_MULTICAST);
    KEXPECT(dvmrp->flags & IFF_UP);
    KEXPECT_EQ(mrt->vif_table[3].remote, ip4(192, 0, 2, 99));
    KEXPECT_EQ(mrt->vif_table[3].link, 0);

    // Forwarded into the tunnel: an outer header from local to remote,
    // routed out of A; the inner packet spent one hop.
    const __be32 remote = ip4(192, 0, 2, 99), src = ip4(198, 51, 100, 2);
    KASSERT(f.a.add_neighbour(remote, peer_mac) == 0);
    KASSERT(f.daemon.add_vif(1, f.b.dev) == 0);
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, src, GRP, 1, { 0, 0, 0, 1 }) == 0);
    f.drop_sent();
    f.feed(f.b, src, GRP, 20);
    KEXPECT_EQ(f.a.sent_count(), 1u);
    struct sk_buff *out = f.a.next_sent();
    if (out) {
        const struct iphdr *outer = sent_ip(out);
        const struct iphdr *inner = outer + 1;
        KEXPECT_EQ(outer->protocol, IPPROTO_IPIP);
        KEXPECT_EQ(outer->saddr, A_ADDR);
        KEXPECT_EQ(outer->daddr, remote);
        KEXPECT_EQ(outer->ttl, 19);
        KEXPECT_EQ(ntohs(outer->tot_len), 20 + 36);
        KEXPECT_EQ(ip_fast_csum(outer, outer->ihl), 0);
        KEXPECT_EQ(inner->daddr, GRP);
        KEXPECT_EQ(inner->ttl, 19);
        KEXPECT_EQ(ip_fast_csum(inner, inner->ihl), 0);
        kfree_skb(out);
    }
    KEXPECT_EQ(dvmrp->stats.tx_packets, 1ul, "counted on the tunnel device");
    KEXPECT_EQ(mrt->vif_table[3].pkt_out, 1ul);

    KEXPECT_EQ(f.daemon.del_vif(3), 0);
    rtnl_lock();
    KEXPECT(!__dev_get_by_name(&init_net, "dvmrp3"));
    unregister_netdevice(tunl0);
    rtnl_unlock();
    KEXPECT_EQ(f.daemon.del_vif(1), 0);
    KEXPECT_EQ(mrt->maxvif, 0);
}

// Entries: refusals, replacement in place, the proxy variants keyed by the
// input VIF, (*,G) and (*,*) matches, the counters' ioctl.
KTEST(ipmr, mfc_add_replace_delete_and_wildcards)
{
    fixture f;
    KASSERT(f.start());
    struct mr_table *mrt = f.table();
    igmp_socket &d = f.daemon;

    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, SRC, GRP, 32), -ENFILE);
    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, SRC, ip4(10, 1, 2, 3), 0), -EINVAL, "unicast group");
    KEXPECT_EQ(d.mfc(MRT_DEL_MFC, SRC, GRP, 0), -ENOENT);
    struct mfcctl m = {};
    KEXPECT_EQ(d.setopt(MRT_ADD_MFC, &m, sizeof(m) - 1), -EINVAL);
    KEXPECT_EQ(d.setopt(MRT_DEL_MFC, &m, sizeof(m) + 1), -EINVAL);

    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1, 255 }), 0);
    rcu_read_lock();
    struct mfc_cache *c = ipmr_cache_find(mrt, SRC, GRP);
    rcu_read_unlock();
    KASSERT(c);
    KEXPECT_EQ(c->mfc_parent, 0);
    KEXPECT_EQ(c->mfc_un.res.minvif, 1);
    KEXPECT_EQ(c->mfc_un.res.maxvif, 2);
    KEXPECT_EQ(c->mfc_un.res.ttls[0], 255, "0 is not an output");
    KEXPECT_EQ(c->mfc_un.res.ttls[2], 255);
    KEXPECT(!(c->mfc_flags & MFC_STATIC));
    // Replaced in place, whatever parent: thresholds for VIFs that exist only.
    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, SRC, GRP, 1, { 5, 0, 7, 9 }), 0);
    rcu_read_lock();
    KEXPECT(ipmr_cache_find(mrt, SRC, GRP) == c);
    rcu_read_unlock();
    KEXPECT_EQ(c->mfc_parent, 1);
    KEXPECT_EQ(c->mfc_un.res.minvif, 0);
    KEXPECT_EQ(c->mfc_un.res.maxvif, 3);
    KEXPECT_EQ(c->mfc_un.res.ttls[2], 7);
    KEXPECT_EQ(c->mfc_un.res.ttls[3], 255, "VIF 3 does not exist");

    // The proxy variants keep one entry per input VIF.
    KEXPECT_EQ(d.mfc(MRT_ADD_MFC_PROXY, SRC, GRP, 2, { 1 }), 0);
    int lines = 0;
    rcu_read_lock();
    struct mfc_cache *it;
    list_for_each_entry_rcu(it, &mrt->mfc_cache_array[MFC_HASH(GRP, SRC)], list)
        lines += it->mfc_origin == SRC && it->mfc_mcastgrp == GRP;
    rcu_read_unlock();
    KEXPECT_EQ(lines, 2);
    KEXPECT_EQ(d.mfc(MRT_DEL_MFC_PROXY, SRC, GRP, 0), -ENOENT);
    KEXPECT_EQ(d.mfc(MRT_DEL_MFC_PROXY, SRC, GRP, 2), 0);
    rcu_read_lock();
    KEXPECT(ipmr_cache_find(mrt, SRC, GRP) == c);
    rcu_read_unlock();

    // Counters by ioctl; no entry: -EADDRNOTAVAIL.
    struct sioc_sg_req sr = {};
    sr.src.s_addr = SRC;
    sr.grp.s_addr = GRP;
    KEXPECT_EQ(d.ioctl(SIOCGETSGCNT, &sr), 0);
    KEXPECT_EQ(sr.pktcnt, 0ul);
    sr.grp.s_addr = ip4(239, 9, 9, 9);
    KEXPECT_EQ(d.ioctl(SIOCGETSGCNT, &sr), -EADDRNOTAVAIL);
    struct sioc_vif_req vr = {};
    vr.vifi = 3;
    KEXPECT_EQ(d.ioctl(SIOCGETVIFCNT, &vr), -EINVAL, "past maxvif");
    KEXPECT_EQ(d.del_vif(1), 0);
    vr.vifi = 1;
    KEXPECT_EQ(d.ioctl(SIOCGETVIFCNT, &vr), -EADDRNOTAVAIL, "free VIF");
    KEXPECT_EQ(d.ioctl(0x89E5, &vr), -ENOIOCTLCMD);
    KEXPECT_EQ(d.add_vif(1, f.b.dev), 0);

    // (*,G): a match for a VIF it forwards to; through its parent's (*,*)
    // entry for others; (*,*) alone for other groups.
    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, 0, GRP, 0, { 0, 1 }), 0);
    KEXPECT_EQ(d.mfc(MRT_ADD_MFC, 0, 0, 2, { 1, 0, 1 }), 0);
    rcu_read_lock();
    struct mfc_cache *sg = ipmr_cache_find(mrt, 0, GRP);
    struct mfc_cache *ss = ipmr_cache_find(mrt, 0, 0);
    KEXPECT(sg && ss);
    KEXPECT(ipmr_cache_find_any(mrt, GRP, 1) == sg, "(*,G) forwards to VIF 1");
    KEXPECT(ipmr_cache_find_any(mrt, GRP, 0) == sg, "its parent's (*,*) reaches VIF 0");
    KEXPECT(ipmr_cache_find_any(mrt, ip4(239, 7, 7, 7), 2) == ss);
    KEXPECT(!ipmr_cache_find_any(mrt, ip4(239, 7, 7, 7), 1), "(*,*) has no output on 1");
    rcu_read_unlock();
}

// A packet without an entry is queued and the daemon asked; the entry's
// arrival sends it on, with the counters in the ioctls and /proc files.
KTEST(ipmr, unresolved_upcall_then_forwarded)
{
    fixture f;
    KASSERT(f.start());
    f.drop_sent();
    struct mr_table *mrt = f.table();

    f.feed(f.a, SRC, GRP, 64);
    u8 buf[256];
    int n = f.daemon.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 28, "header and the IGMP-style header");
    auto *msg = (struct igmpmsg *)buf;
    KEXPECT_EQ(msg->im_msgtype, IGMPMSG_NOCACHE);
    KEXPECT_EQ(msg->im_mbz, 0);
    KEXPECT_EQ(msg->im_vif, 0);
    KEXPECT_EQ(msg->im_src.s_addr, SRC);
    KEXPECT_EQ(msg->im_dst.s_addr, GRP);
    KEXPECT_EQ(ntohs(((struct iphdr *)buf)->tot_len), 28);
    KEXPECT_EQ(buf[20], IGMPMSG_NOCACHE);
    KEXPECT_EQ(buf[21] | buf[22] | buf[23], 0);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    KEXPECT_EQ(f.b.sent_count(), 0u);
    text pending("net/ip_mr_cache");
    char line[96];
    snprintf(line, sizeof(line), "%08X %08X -1         0        0        0\n", GRP, SRC);
    KEXPECT(pending.has(line), "%s", pending.buf);

    // A second packet waits too, without a second upcall.
    f.feed(f.a, SRC, GRP, 64);
    KEXPECT_EQ(f.daemon.drain(), 0);

    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1 }), 0);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    KEXPECT_EQ(f.b.sent_count(), 2u);
    KEXPECT_EQ(f.c.sent_count(), 0u);
    KEXPECT_EQ(f.a.sent_count(), 0u, "never back to the input");
    struct sk_buff *out = f.b.next_sent();
    KASSERT(out);
    const struct iphdr *iph = sent_ip(out);
    KEXPECT_EQ(iph->ttl, 63);
    KEXPECT_EQ(iph->daddr, GRP);
    KEXPECT_EQ(iph->saddr, SRC);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0, "checksum follows the TTL");
    KEXPECT_EQ(out->data[0], 0x01, "a multicast frame");
    kfree_skb(out);
    f.drop_sent();

    // Resolved: straight through.
    f.feed(f.a, SRC, GRP, 64);
    KEXPECT_EQ(f.b.sent_count(), 1u);
    f.drop_sent();

    struct sioc_sg_req sr = {};
    sr.src.s_addr = SRC;
    sr.grp.s_addr = GRP;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETSGCNT, &sr), 0);
    KEXPECT_EQ(sr.pktcnt, 3ul);
    KEXPECT_EQ(sr.bytecnt, 3ul * 36);
    KEXPECT_EQ(sr.wrong_if, 0ul);
    struct sioc_vif_req vr = {};
    vr.vifi = 1;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETVIFCNT, &vr), 0);
    KEXPECT_EQ(vr.ocount, 3ul);
    KEXPECT_EQ(vr.obytes, 3ul * 36);
    KEXPECT_EQ(vr.icount, 0ul);
    vr.vifi = 0;
    KEXPECT_EQ(f.daemon.ioctl(SIOCGETVIFCNT, &vr), 0);
    KEXPECT_EQ(vr.icount, 3ul);

    text cache("net/ip_mr_cache");
    snprintf(line, sizeof(line), "%08X %08X 0          3      108        0  1:1  \n", GRP, SRC);
    KEXPECT(cache.has(line), "%s", cache.buf);
    text vifs("net/ip_mr_vif");
    // The local field of a VIF by index holds the index.
    snprintf(line, sizeof(line), " 1 %-10s        0       0       108       3 00008 %08X 00000000\n",
             f.b.dev->name, f.b.dev->ifindex);
    KEXPECT(vifs.has(line), "%s", vifs.buf);
    snprintf(line, sizeof(line), " 0 %-10s      108       3         0       0 00008 %08X 00000000\n",
             f.a.dev->name, f.a.dev->ifindex);
    KEXPECT(vifs.has(line), "%s", vifs.buf);

    // Forwarded to the register VIF: the daemon gets the packet whole.
    struct vifctl reg = {};
    reg.vifc_vifi = 3;
    reg.vifc_flags = VIFF_REGISTER;
    KASSERT(f.daemon.setopt(MRT_ADD_VIF, &reg, sizeof(reg)) == 0);
    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 0, 0, 1 }), 0);
    f.feed(f.a, SRC, GRP, 64);
    n = f.daemon.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 20 + 36);
    KEXPECT_EQ(msg->im_msgtype, IGMPMSG_WHOLEPKT);
    KEXPECT_EQ(msg->im_mbz, 0);
    KEXPECT_EQ(msg->im_vif, 3);
    KEXPECT_EQ(ntohs(((struct iphdr *)buf)->tot_len), 56);
    KEXPECT_EQ(((struct iphdr *)(buf + 20))->daddr, GRP, "the packet follows");
    KEXPECT_EQ(f.b.sent_count(), 0u);
}

// Four packets wait per pair, ten pairs per table; an entry that is never
// resolved goes at its expiry with what waited.
KTEST(ipmr, unresolved_limits_and_expiry)
{
    fixture f;
    KASSERT(f.start());
    f.drop_sent();
    struct mr_table *mrt = f.table();

    for (int i = 0; i < 5; i++)
        f.feed(f.a, SRC, GRP);
    KEXPECT_EQ(f.daemon.drain(), 1);
    for (int g = 1; g <= 10; g++)
        f.feed(f.a, SRC, ip4(239, 5, 0, (u8)g));
    KEXPECT_EQ(f.daemon.drain(), 9, "the tenth pair has no room");
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 10);
    KEXPECT(timer_pending(&mrt->ipmr_expire_timer));

    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1 }), 0);
    KEXPECT_EQ(f.b.sent_count(), 4u, "the fifth packet was dropped");
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 9);
    f.drop_sent();

    // Expiry: those whose time passed go; the rest keep the timer.
    spin_lock_bh(&mfc_unres_lock);
    struct mfc_cache *c;
    int i = 0;
    list_for_each_entry(c, &mrt->mfc_unres_queue, list)
        if (i++ < 5)
            c->mfc_un.unres.expires = jiffies - 1;
    spin_unlock_bh(&mfc_unres_lock);
    ipmr_expire_process((unsigned long)mrt);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 4);
    KEXPECT(timer_pending(&mrt->ipmr_expire_timer));
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(c, &mrt->mfc_unres_queue, list)
        c->mfc_un.unres.expires = jiffies - 1;
    spin_unlock_bh(&mfc_unres_lock);
    ipmr_expire_process((unsigned long)mrt);
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    KEXPECT(list_empty(&mrt->mfc_unres_queue));
    // Late answers find nothing waiting.
    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, ip4(239, 5, 0, 1), 0, { 0, 1 }), 0);
    KEXPECT_EQ(f.b.sent_count(), 0u);
    // A new pair after the expiry is asked about again.
    f.feed(f.a, SRC, ip4(239, 5, 0, 2));
    KEXPECT_EQ(f.daemon.drain(), 1);
}

// A packet on a VIF that is not its entry's input raises a wrong-VIF
// upcall when asserts are on, at most one per interval per entry.
KTEST(ipmr, wrong_vif_asserts_rate_limited)
{
    fixture f;
    KASSERT(f.start());
    struct mr_table *mrt = f.table();
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1, 1 }) == 0);
    rcu_read_lock();
    struct mfc_cache *c = ipmr_cache_find(mrt, SRC, GRP);
    rcu_read_unlock();
    KASSERT(c);
    f.drop_sent();

    f.feed(f.b, SRC, GRP);
    KEXPECT_EQ(f.daemon.drain(), 0, "asserts off");
    KEXPECT_EQ(c->mfc_un.res.wrong_if, 1ul);

    KASSERT(f.daemon.setint(MRT_ASSERT, 1) == 0);
    f.feed(f.b, SRC, GRP);
    u8 buf[128];
    int n = f.daemon.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 28);
    auto *msg = (struct igmpmsg *)buf;
    KEXPECT_EQ(msg->im_msgtype, IGMPMSG_WRONGVIF);
    KEXPECT_EQ(msg->im_vif, 1);
    KEXPECT_EQ(msg->im_src.s_addr, SRC);
    f.feed(f.b, SRC, GRP);
    f.feed(f.c, SRC, GRP);
    KEXPECT_EQ(f.daemon.drain(), 0, "within the interval");
    // Once the interval has passed, the next one is reported.
    c->mfc_un.res.last_assert = jiffies - 3 * HZ - 1;
    f.feed(f.c, SRC, GRP);
    n = f.daemon.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 28);
    KEXPECT_EQ(msg->im_vif, 2);
    KEXPECT_EQ(c->mfc_un.res.wrong_if, 5ul);
    KEXPECT_EQ(f.a.sent_count() + f.b.sent_count() + f.c.sent_count(), 0u, "none forwarded");

    // Without PIM, a VIF the entry does not forward to asserts nothing.
    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1 }), 0);
    c->mfc_un.res.last_assert = jiffies - 3 * HZ - 1;
    f.feed(f.c, SRC, GRP);
    KEXPECT_EQ(f.daemon.drain(), 0);
    KASSERT(f.daemon.setint(MRT_PIM, 1) == 0);
    f.feed(f.c, SRC, GRP);
    KEXPECT_EQ(f.daemon.drain(), 1, "PIM asserts for any VIF");
}

namespace {

struct sk_buff *second_wrong;

// In the window: another CPU forwards a packet from the same wrong VIF.
void another_cpu_forwards(struct mfc_cache *)
{
    rxtest::receive(second_wrong);
    second_wrong = nullptr;
}

} // namespace

// Packets of one entry from the wrong VIF, forwarded on two CPUs at once
// under the shared lock: one report, the interval holds for the other.
KTEST(ipmr, wrong_vif_reports_racing)
{
    fixture f;
    KASSERT(f.start());
    struct mr_table *mrt = f.table();
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1, 1 }) == 0 &&
            f.daemon.setint(MRT_ASSERT, 1) == 0);
    f.drop_sent();
    second_wrong = f.frame_of(f.b, SRC, GRP);
    KASSERT(second_wrong);
    mroute_wrong_vif_pause.fn = another_cpu_forwards;
    WRITE_ONCE(mroute_wrong_vif_pause.task, current);
    f.feed(f.b, SRC, GRP);
    bool reached = !READ_ONCE(mroute_wrong_vif_pause.task);
    WRITE_ONCE(mroute_wrong_vif_pause.task, nullptr);
    KEXPECT(reached, "the window was reached");
    if (second_wrong)
        kfree_skb(second_wrong);
    KEXPECT_EQ(f.daemon.drain(), 1);
    rcu_read_lock();
    struct mfc_cache *c = ipmr_cache_find(mrt, SRC, GRP);
    KEXPECT(c && c->mfc_un.res.wrong_if == 2);
    rcu_read_unlock();
    KEXPECT_EQ(f.a.sent_count() + f.b.sent_count() + f.c.sent_count(), 0u, "none forwarded");
    KASSERT(f.daemon.setint(MRT_ASSERT, 0) == 0);
}

// A VIF gets the packet when its entry threshold is below the packet's TTL.
KTEST(ipmr, ttl_thresholds)
{
    fixture f;
    KASSERT(f.start());
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1, 64 }) == 0);
    f.drop_sent();
    static const struct {
        u8 ttl;
        unsigned int on_b, on_c;
    } cases[] = { { 32, 1, 0 }, { 64, 1, 0 }, { 65, 1, 1 }, { 2, 1, 0 }, { 1, 0, 0 } };
    for (const auto &c : cases) {
        f.feed(f.a, SRC, GRP, c.ttl);
        KEXPECT_EQ(f.b.sent_count(), c.on_b, "TTL %u", c.ttl);
        KEXPECT_EQ(f.c.sent_count(), c.on_c, "TTL %u", c.ttl);
        if (f.b.sent_count())
            KEXPECT_EQ(sent_ip(skb_peek(f.b.sent()))->ttl, c.ttl - 1);
        f.drop_sent();
    }
}

// A (*,G) entry takes a packet from a VIF other than its input only when
// the (*,*) entry reaching its input reaches that VIF too; the (*,*) entry
// sends toward its input by its own threshold for it.
KTEST(ipmr, wildcard_entries_follow_their_input)
{
    fixture f;
    KASSERT(f.start());
    struct mr_table *mrt = f.table();
    igmp_socket &d = f.daemon;
    // (*,G) from B out to A and C; (*,*) from C reaching A and C, not B.
    KASSERT(d.mfc(MRT_ADD_MFC, 0, GRP, 1, { 1, 0, 1 }) == 0);
    KASSERT(d.mfc(MRT_ADD_MFC, 0, 0, 2, { 1, 0, 1 }) == 0);
    rcu_read_lock();
    struct mfc_cache *sg = ipmr_cache_find(mrt, 0, GRP);
    rcu_read_unlock();
    KASSERT(sg);
    f.drop_sent();

    f.feed(f.a, SRC, GRP);
    KEXPECT_EQ(f.a.sent_count() + f.b.sent_count() + f.c.sent_count(), 0u,
               "A is not on the tree of the (*,G) entry's input");
    KEXPECT_EQ(sg->mfc_un.res.wrong_if, 1ul);

    // Once the (*,*) entry reaches B as well, A is on that tree.
    KASSERT(d.mfc(MRT_ADD_MFC, 0, 0, 2, { 1, 1, 1 }) == 0);
    f.feed(f.a, SRC, GRP);
    KEXPECT_EQ(f.c.sent_count(), 1u);
    KEXPECT_EQ(f.a.sent_count() + f.b.sent_count(), 0u, "never back to A, B not an output");
    KEXPECT_EQ(sg->mfc_un.res.wrong_if, 1ul);
    f.drop_sent();

    // The (*,*) entry sends what comes from elsewhere toward its input
    // only, when the TTL is above the entry's threshold for it (VIF 2's
    // own threshold is 1).
    KASSERT(d.mfc(MRT_ADD_MFC, 0, 0, 2, { 1, 0, 100 }) == 0);
    static const struct {
        u8 ttl;
        unsigned int on_c;
    } cases[] = { { 64, 0 }, { 100, 0 }, { 101, 1 } };
    for (const auto &c : cases) {
        f.feed(f.a, SRC, ip4(239, 7, 7, 7), c.ttl);
        KEXPECT_EQ(f.c.sent_count(), c.on_c, "TTL %u", c.ttl);
        KEXPECT_EQ(f.a.sent_count() + f.b.sent_count(), 0u, "TTL %u", c.ttl);
        f.drop_sent();
    }
}

// Packets choose their table by the multicast rules; a rule's table that
// is missing lets the next rule decide.
KTEST(ipmr, rules_choose_table)
{
    fixture f;
    KASSERT(f.ok());
    igmp_socket seven;
    KASSERT(!seven.err);
    KEXPECT_EQ(seven.setint(MRT_TABLE, 1000000000), -EINVAL);
    KEXPECT_EQ(seven.setint(MRT_TABLE, RT_TABLE_DEFAULT), 0);
    KEXPECT_EQ(seven.setint(MRT_TABLE, 7), 0);
    KEXPECT_EQ(seven.setint(MRT_INIT, 1), 0);
    KEXPECT_EQ(seven.setint(MRT_TABLE, 8), -EBUSY, "the control socket stays");
    struct mr_table *t7 = ipmr_get_table(&init_net, 7);
    KASSERT(t7);
    KEXPECT(rcu_access_pointer(t7->mroute_sk) == seven.sk());
    KEXPECT(!rcu_access_pointer(f.table()->mroute_sk));
    KEXPECT_EQ(seven.add_vif(0, f.b.dev), 0);
    KEXPECT(t7->vif_table[0].dev == f.b.dev);

    net_ktest::client nl;
    KASSERT(nl.ok());
    auto rule = [&](u8 action, u32 pref, u32 table, const char *iif, u32 mark, int type) {
        struct fib_rule_hdr h = {};
        h.family = RTNL_FAMILY_IPMR;
        h.action = action;
        net_ktest::message m(&h, sizeof(h));
        m.put_u32(FRA_PRIORITY, pref);
        if (table)
            m.put_u32(FRA_TABLE, table);
        if (iif)
            m.put_str(FRA_IIFNAME, iif);
        if (mark)
            m.put_u32(FRA_FWMARK, mark).put_u32(FRA_FWMASK, 0xffffffff);
        return nl.request(type, NLM_F_CREATE, m.data(), m.len());
    };
    KEXPECT_EQ(rule(FR_ACT_TO_TBL, 100, 7, f.b.dev->name, 0, RTM_NEWRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_TO_TBL, 101, 9, f.c.dev->name, 0, RTM_NEWRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_UNREACHABLE, 102, 0, nullptr, 5, RTM_NEWRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_PROHIBIT, 103, 0, nullptr, 6, RTM_NEWRULE), 0);
    static const struct {
        const char *what;
        int dev;            // 0 A, 1 B, 2 C
        u32 mark;
        int err;
        u32 table;
    } cases[] = {
        { "default rule", 0, 0, 0, RT_TABLE_DEFAULT },
        { "by input device", 1, 0, 0, 7 },
        { "missing table: next rule", 2, 0, 0, RT_TABLE_DEFAULT },
        { "unreachable", 0, 5, -ENETUNREACH, 0 },
        { "prohibit", 0, 6, -EACCES, 0 },
    };
    struct net_device *devs[] = { f.a.dev, f.b.dev, f.c.dev };
    for (const auto &c : cases) {
        struct flowi4 fl4 = {};
        fl4.flowi4_iif = devs[c.dev]->ifindex;
        fl4.flowi4_mark = c.mark;
        struct mr_table *mrt = nullptr;
        KEXPECT_EQ(ipmr_fib_lookup(&init_net, &fl4, &mrt), c.err, "%s", c.what);
        if (!c.err)
            KEXPECT_EQ(mrt ? mrt->id : 0, c.table, "%s", c.what);
    }

    // A packet on B reaches table 7's daemon.
    f.feed(f.b, ip4(198, 51, 100, 2), GRP);
    u8 buf[64];
    KEXPECT_EQ(seven.recv(buf, sizeof(buf)), 28);
    KEXPECT_EQ(atomic_read(&t7->cache_resolve_queue_len), 1);

    KEXPECT_EQ(rule(FR_ACT_TO_TBL, 100, 7, f.b.dev->name, 0, RTM_DELRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_TO_TBL, 101, 9, f.c.dev->name, 0, RTM_DELRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_UNREACHABLE, 102, 0, nullptr, 5, RTM_DELRULE), 0);
    KEXPECT_EQ(rule(FR_ACT_PROHIBIT, 103, 0, nullptr, 6, RTM_DELRULE), 0);
    seven.close();
    KEXPECT_EQ(atomic_read(&t7->cache_resolve_queue_len), 0, "closing cleans table 7");
    KEXPECT(!t7->vif_table[0].dev);
}

namespace {

// One option set from a thread of its own.
struct sockopt_call {
    igmp_socket *s;
    int name, val, result;
    atomic_t done;
};

int sockopt_call_fn(void *arg)
{
    auto *c = (sockopt_call *)arg;
    c->result = c->s->setint(c->name, c->val);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A thread of the socket claims or leaves a table while another thread of
// it switches tables: the option that waited for the routing-netlink mutex
// acts on the table the socket names once it has the mutex. The switch is
// made with the mutex held, as the switching option makes it, while the
// other option waits for it.
KTEST(ipmr, table_switch_while_an_option_waits)
{
    rtnl_lock();
    struct mr_table *t7 = ipmr_new_table(&init_net, 7);
    rtnl_unlock();
    KASSERT(t7);
    struct mr_table *dfl = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
    KASSERT(!rcu_access_pointer(t7->mroute_sk) && !rcu_access_pointer(dfl->mroute_sk));
    static const struct {
        const char *what;
        int name, val;
        bool claimed_meanwhile;         // the switch also made s table 7's daemon
        int result;
        u32 table_after;
    } cases[] = {
        { "a claim", MRT_INIT, 1, false, 0, 7 },
        { "a switch of the daemon's socket", MRT_TABLE, 8, true, -EBUSY, 7 },
    };
    for (const auto &c : cases) {
        igmp_socket s;
        KASSERT(!s.err);
        sockopt_call call = { &s, c.name, c.val, 0, ATOMIC_INIT(0) };
        struct task_struct *t =
            locking_ktest::make_fifo_thread(sockopt_call_fn, &call, 10, "ktest-mrt");
        KASSERT(!IS_ERR(t));
        rtnl_lock();
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &rtnl_mutex.lock, &call.done);
        KEXPECT_EQ(atomic_read(&call.done), 0, "%s: did not wait for the mutex", c.what);
        raw_sk(s.sk())->ipmr_table = 7;
        if (c.claimed_meanwhile)
            rcu_assign_pointer(t7->mroute_sk, s.sk());
        rtnl_unlock();
        KEXPECT(yield_until(&call.done, 1), "%s: never ended", c.what);
        kthread_stop(t);
        KEXPECT_EQ(call.result, c.result, "%s", c.what);
        KEXPECT_EQ(raw_sk(s.sk())->ipmr_table, c.table_after, "%s", c.what);
        KEXPECT(rcu_access_pointer(t7->mroute_sk) == s.sk(), "%s: table 7's daemon", c.what);
        KEXPECT(!rcu_access_pointer(dfl->mroute_sk), "%s: the default table claimed", c.what);
        if (c.claimed_meanwhile) {
            rtnl_lock();
            RCU_INIT_POINTER(t7->mroute_sk, nullptr);
            rtnl_unlock();
        } else {
            KEXPECT_EQ(s.setint(MRT_DONE, 1), 0, "%s: the daemon leaves its table", c.what);
            KEXPECT(!rcu_access_pointer(t7->mroute_sk), "%s", c.what);
        }
    }
}

namespace {

struct seen_route {
    __be32 src, grp;
    int iif;
    int hops[MAXVIFS];
    int nhops;
    u64 packets;
    u8 protocol;
    u32 table;
    bool stats;
};

seen_route parse_route(struct nlmsghdr *nlh)
{
    seen_route r = {};
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    r.protocol = rtm->rtm_protocol;
    struct nlattr *a;
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_SRC)))
        r.src = nla_get_be32(a);
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_DST)))
        r.grp = nla_get_be32(a);
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_TABLE)))
        r.table = nla_get_u32(a);
    r.iif = -1;
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_IIF)))
        r.iif = (int)nla_get_u32(a);
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_MFC_STATS))) {
        r.stats = true;
        r.packets = ((struct rta_mfc_stats *)nla_data(a))->mfcs_packets;
    }
    if ((a = nlmsg_find_attr(nlh, sizeof(*rtm), RTA_MULTIPATH))) {
        auto *nh = (struct rtnexthop *)nla_data(a);
        int len = nla_len(a);
        while (len >= (int)sizeof(*nh) && r.nhops < MAXVIFS) {
            r.hops[r.nhops++] = nh->rtnh_ifindex * 1000 + nh->rtnh_hops;
            len -= (int)sizeof(*nh);
            nh++;
        }
    }
    return r;
}

} // namespace

// Entries are announced as they come and go and listed by the dump, which
// resumes where a full buffer stopped it.
KTEST(ipmr, netlink_dump_and_events)
{
    fixture f;
    KASSERT(f.start());
    net_ktest::group_listener events(RTNLGRP_IPV4_MROUTE);
    KASSERT(events.ok());

    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 1, 20 }), 0);
    seen_route got = {};
    int n = events.drain([&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE)
            return false;
        got = parse_route(nlh);
        KEXPECT_EQ(((struct rtmsg *)nlmsg_data(nlh))->rtm_family, RTNL_FAMILY_IPMR);
        KEXPECT_EQ(((struct rtmsg *)nlmsg_data(nlh))->rtm_type, RTN_MULTICAST);
        return true;
    });
    KEXPECT_EQ(n, 1);
    KEXPECT_EQ(got.src, SRC);
    KEXPECT_EQ(got.grp, GRP);
    KEXPECT_EQ(got.table, (u32)RT_TABLE_DEFAULT);
    KEXPECT_EQ(got.iif, f.a.dev->ifindex);
    KEXPECT_EQ(got.protocol, RTPROT_MROUTED);
    KEXPECT_EQ(got.nhops, 2);
    KEXPECT_EQ(got.hops[0], f.b.dev->ifindex * 1000 + 1);
    KEXPECT_EQ(got.hops[1], f.c.dev->ifindex * 1000 + 20);
    KEXPECT(got.stats);

    // An unresolved pair: announced with its group only.
    f.feed(f.a, SRC, ip4(239, 6, 6, 6));
    n = events.drain([&](struct nlmsghdr *nlh) {
        got = parse_route(nlh);
        return nlh->nlmsg_type == RTM_NEWROUTE;
    });
    KEXPECT_EQ(n, 1);
    KEXPECT_EQ(got.grp, ip4(239, 6, 6, 6));
    KEXPECT(!got.stats && got.iif == -1 && !got.nhops);

    // Many entries over several small buffers: each one exactly once.
    for (int g = 0; g < 40; g++)
        KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, ip4(239, 7, 0, (u8)g), 1, { 0, 0, 1 }) == 0);
    int seen[42] = {};
    struct nlmsghdr req = {};
    req.nlmsg_type = RTM_GETROUTE;
    struct netlink_callback cb = {};
    cb.nlh = &req;
    struct sk_buff *in = alloc_skb(64, GFP_KERNEL);
    KASSERT(in);
    cb.skb = in;
    int passes = 0;
    rtnl_lock();
    for (; passes < 100; passes++) {
        struct sk_buff *skb = alloc_skb(300, GFP_KERNEL);
        KASSERT(skb);
        skb->sk = init_net.rtnl;
        ipmr_rtm_dumproute(skb, &cb);
        unsigned int len = skb->len;
        struct nlmsghdr *nlh;
        int rem;
        nlmsg_for_each_msg(nlh, (struct nlmsghdr *)skb->data, (int)len, rem) {
            KEXPECT(nlh->nlmsg_flags & NLM_F_MULTI);
            seen_route r = parse_route(nlh);
            const u8 *g = (const u8 *)&r.grp;
            if (r.grp == GRP)
                seen[40]++;
            else if (r.grp == ip4(239, 6, 6, 6))
                seen[41]++;
            else if (g[0] == 239 && g[1] == 7 && g[3] < 40)
                seen[g[3]]++;
        }
        kfree_skb(skb);
        if (len == 0)
            break;
    }
    rtnl_unlock();
    kfree_skb(in);
    KEXPECT(passes > 3, "%d passes", passes);
    for (int i = 0; i < 42; i++)
        KEXPECT_EQ(seen[i], 1, "entry %d", i);

    // The same through a routing-netlink dump of family 128.
    net_ktest::client nl;
    KASSERT(nl.ok());
    struct rtgenmsg g = { RTNL_FAMILY_IPMR };
    int listed = nl.dump(RTM_GETROUTE, &g, sizeof(g), [&](struct nlmsghdr *nlh) {
        KEXPECT_EQ(((struct rtmsg *)nlmsg_data(nlh))->rtm_family, RTNL_FAMILY_IPMR);
    });
    KEXPECT_EQ(listed, 42);

    // Closing the daemon announces every entry's removal.
    events.drain([](struct nlmsghdr *) { return true; });
    f.daemon.close();
    n = events.drain([](struct nlmsghdr *nlh) { return nlh->nlmsg_type == RTM_DELROUTE; });
    KEXPECT_EQ(n, 42);
}

namespace {

// A kernel netlink socket at a port of its own, as a route query's asker.
struct asker {
    struct socket *sock = nullptr;
    u32 port = 0;
    asker()
    {
        if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock)) {
            sock = nullptr;
            return;
        }
        struct sockaddr_nl a = { AF_NETLINK, 0, 0x4d5201, 0 };
        if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
            sock_release(sock);
            sock = nullptr;
            return;
        }
        port = a.nl_pid;
    }
    ~asker()
    {
        if (sock)
            sock_release(sock);
    }
    // A reply being built for (src, grp) as the route query makes one.
    struct sk_buff *reply(struct net_device *dev, struct rtmsg **rtm)
    {
        struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
        if (!skb)
            return nullptr;
        struct nlmsghdr *nlh = nlmsg_put(skb, port, 77, RTM_NEWROUTE, sizeof(struct rtmsg), 0);
        *rtm = (struct rtmsg *)nlmsg_data(nlh);
        memset(*rtm, 0, sizeof(**rtm));
        skb->dev = dev;
        return skb;
    }
    int recv(void *buf, size_t len)
    {
        struct msghdr m = {};
        struct kvec v = { buf, len };
        return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
    }
};

} // namespace

// A route query about a known pair gets the entry's attributes at once;
// about an unknown one it waits for the daemon, and gets the answer, or an
// error when the wait ends unanswered.
KTEST(ipmr, route_query_answered_or_timed_out)
{
    fixture f;
    KASSERT(f.start());
    asker q;
    KASSERT(q.sock);
    struct mr_table *mrt = f.table();
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 3 }) == 0);

    struct rtmsg *rtm;
    struct sk_buff *skb = q.reply(f.a.dev, &rtm);
    KASSERT(skb);
    rtm->rtm_flags = RTM_F_NOTIFY;
    KEXPECT_EQ(ipmr_get_route(&init_net, skb, SRC, GRP, rtm, 0), 1);
    seen_route r = parse_route((struct nlmsghdr *)skb->data);
    (void)r;
    KEXPECT_EQ(rtm->rtm_type, RTN_MULTICAST);
    struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
    nlh->nlmsg_len = skb->len;
    r = parse_route(nlh);
    KEXPECT_EQ(r.iif, f.a.dev->ifindex);
    KEXPECT_EQ(r.nhops, 1);
    KEXPECT_EQ(r.hops[0], f.b.dev->ifindex * 1000 + 3);
    rcu_read_lock();
    KEXPECT(ipmr_cache_find(mrt, SRC, GRP)->mfc_flags & MFC_NOTIFY);
    rcu_read_unlock();
    kfree_skb(skb);

    // Unknown: no waiting allowed, no VIF for the device, or queued.
    skb = q.reply(f.a.dev, &rtm);
    KASSERT(skb);
    KEXPECT_EQ(ipmr_get_route(&init_net, skb, SRC, ip4(239, 8, 8, 8), rtm, 1), -EAGAIN);
    skb->dev = init_net.loopback_dev;
    KEXPECT_EQ(ipmr_get_route(&init_net, skb, SRC, ip4(239, 8, 8, 8), rtm, 0), -ENODEV);
    skb->dev = f.a.dev;
    KEXPECT_EQ(ipmr_get_route(&init_net, skb, SRC, ip4(239, 8, 8, 8), rtm, 0), 0);
    KEXPECT_EQ(ipmr_get_route(&init_net, skb, SRC, ip4(239, 8, 8, 9), rtm, 0), 0);
    kfree_skb(skb);
    KEXPECT_EQ(f.daemon.drain(), 2, "the daemon is asked about both");
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 2);

    // The daemon answers the first: the reply reaches the asker.
    KEXPECT_EQ(f.daemon.mfc(MRT_ADD_MFC, SRC, ip4(239, 8, 8, 8), 0, { 0, 0, 4 }), 0);
    u8 buf[512];
    int n = q.recv(buf, sizeof(buf));
    KASSERT(n > 0, "%d", n);
    nlh = (struct nlmsghdr *)buf;
    KEXPECT_EQ(nlh->nlmsg_type, RTM_NEWROUTE);
    KEXPECT_EQ(nlh->nlmsg_seq, 77u);
    KEXPECT_EQ((int)nlh->nlmsg_len, n);
    r = parse_route(nlh);
    KEXPECT_EQ(r.iif, f.a.dev->ifindex);
    KEXPECT_EQ(r.nhops, 1);
    KEXPECT_EQ(r.hops[0], f.c.dev->ifindex * 1000 + 4);

    // The second waits out its time: an error of 36 bytes.
    spin_lock_bh(&mfc_unres_lock);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_unres_queue, list)
        c->mfc_un.unres.expires = jiffies - 1;
    spin_unlock_bh(&mfc_unres_lock);
    ipmr_expire_process((unsigned long)mrt);
    n = q.recv(buf, sizeof(buf));
    KEXPECT_EQ(n, 36);
    KEXPECT_EQ(nlh->nlmsg_type, NLMSG_ERROR);
    KEXPECT_EQ(((struct nlmsgerr *)nlmsg_data(nlh))->error, -ETIMEDOUT);
    KEXPECT_EQ(((struct nlmsgerr *)nlmsg_data(nlh))->msg.nlmsg_len, 0u);
    KEXPECT_EQ(q.recv(buf, sizeof(buf)), -EAGAIN);
}

namespace {

atomic_t freed_packets, freed_pimreg;

void count_packet(struct sk_buff *)
{
    atomic_inc(&freed_packets);
}

void count_pimreg(struct net_device *dev)
{
    atomic_inc(&freed_pimreg);
    free_netdev(dev);
}

} // namespace

// Register messages to this host: the packet inside is received again on
// the register device, where it is routed like any other (here: asked
// about). Refused messages never reach it.
KTEST(ipmr, pim_register_receive)
{
    fixture f;
    KASSERT(f.start());
    KASSERT(f.a.add_neighbour(SRC, peer_mac) == 0);
    struct vifctl reg = {};
    reg.vifc_vifi = 3;
    reg.vifc_flags = VIFF_REGISTER;
    KASSERT(f.daemon.setopt(MRT_ADD_VIF, &reg, sizeof(reg)) == 0);
    struct net_device *pimreg = __dev_get_by_name(&init_net, "pimreg");
    KASSERT(pimreg);
    const __be32 inner_src = ip4(10, 50, 0, 1);

    // version 2 (protocol 103) or 1 (IGMP type 0x14), a message of its own.
    auto send = [&](int version, bool good_csum, u32 flags, __be32 inner_dst) {
        u8 inner[28];
        u8 pad[8] = {};
        unsigned int ilen = ipv4_ktest::build_ipv4(inner, inner_src, inner_dst, IPPROTO_UDP,
                                                   pad, sizeof(pad), 0, 16);
        u8 msg[8 + 28] = {};
        if (version == 2) {
            msg[0] = (PIM_VERSION << 4) | PIM_REGISTER;
            __be32 fl = htonl(flags);
            memcpy(msg + 4, &fl, 4);
        } else {
            msg[0] = IGMP_PIM;
            msg[1] = PIM_V1_REGISTER;
            __be32 g = htonl(PIM_V1_VERSION);
            memcpy(msg + 4, &g, 4);
        }
        memcpy(msg + 8, inner, ilen);
        // Version 1 is checked by IGMP over the whole message.
        __sum16 c = ip_compute_csum(msg, version == 2 ? 8 : (int)sizeof(msg));
        if (!good_csum)
            c ^= 0x1111;
        memcpy(msg + 2, &c, 2);
        u8 pkt[20 + sizeof(msg)];
        unsigned int n = ipv4_ktest::build_ipv4(pkt, SRC, A_ADDR,
                                                version == 2 ? IPPROTO_PIM : IPPROTO_IGMP, msg,
                                                sizeof(msg));
        struct sk_buff *skb = f.a.frame(ipv4_ktest::own_mac, peer_mac, ETH_P_IP, pkt, n);
        if (skb)
            f.a.receive(skb);
    };
    static const struct {
        const char *what;
        int version;
        bool csum;
        u32 flags;
        bool pim_on;
        bool group;
        int upcalls;
    } cases[] = {
        { "version 2", 2, true, 0, false, true, 1 },
        { "bad checksum", 2, false, 0, false, true, 0 },
        { "null register", 2, true, PIM_NULL_REGISTER, false, true, 0 },
        { "inner not multicast", 2, true, 0, false, false, 0 },
        { "version 1 without PIM", 1, true, 0, false, true, 0 },
        { "version 1", 1, true, 0, true, true, 1 },
    };
    struct mr_table *mrt = f.table();
    for (const auto &c : cases) {
        KASSERT(f.daemon.setint(MRT_PIM, c.pim_on) == 0);
        unsigned long rx = pimreg->stats.rx_packets;
        send(c.version, c.csum, c.flags, c.group ? GRP : ip4(10, 60, 0, 1));
        u8 buf[64];
        int n = 0, got = 0;
        while ((n = f.daemon.recv(buf, sizeof(buf))) > 0) {
            auto *msg = (struct igmpmsg *)buf;
            // The IGMP copy the daemon hears is not an upcall.
            if (msg->im_mbz != 0)
                continue;
            got++;
            KEXPECT_EQ(msg->im_msgtype, IGMPMSG_NOCACHE, "%s", c.what);
            KEXPECT_EQ(msg->im_vif, 3, "%s: arrived on the register VIF", c.what);
            KEXPECT_EQ(msg->im_src.s_addr, inner_src, "%s", c.what);
        }
        KEXPECT_EQ(got, c.upcalls, "%s", c.what);
        KEXPECT_EQ(pimreg->stats.rx_packets - rx, (unsigned long)c.upcalls, "%s", c.what);
        // Each case asks afresh: what waits goes.
        spin_lock_bh(&mfc_unres_lock);
        struct mfc_cache *uc;
        list_for_each_entry(uc, &mrt->mfc_unres_queue, list)
            uc->mfc_un.unres.expires = jiffies - 1;
        spin_unlock_bh(&mfc_unres_lock);
        ipmr_expire_process((unsigned long)mrt);
    }
}

// Every CPU feeds packets for eight groups while one also installs and
// removes their entries and takes a VIF away and back: queues, counts and
// lists stay whole, and closing the daemon leaves nothing behind.
KTEST(ipmr, forwarding_while_entries_and_vifs_change)
{
    fixture f;
    KASSERT(f.start());
    struct mr_table *mrt = f.table();
    constexpr int ROUNDS = 60;
    atomic_t fed = ATOMIC_INIT(0), control_errors = ATOMIC_INIT(0);
    auto grp = [](int i) { return ip4(239, 9, 0, (u8)(i & 7)); };
    bool ran = net_ktest::on_every_cpu([&](int cpu) {
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < 8; i++) {
                f.feed(f.a, SRC, grp(i + cpu));
                atomic_inc(&fed);
            }
            if (cpu != 0)
                continue;
            int e = 0;
            e |= f.daemon.mfc(MRT_ADD_MFC, SRC, grp(r), 0, { 0, 1, 1 });
            e |= f.daemon.del_vif(2);
            f.feed(f.a, SRC, grp(r));
            e |= f.daemon.add_vif(2, f.c.dev);
            if (r & 1)
                e |= f.daemon.mfc(MRT_DEL_MFC, SRC, grp(r - 1), 0);
            if (e)
                atomic_inc(&control_errors);
            f.daemon.drain();
            f.drop_sent();
        }
    });
    KEXPECT(ran);
    KEXPECT_EQ(atomic_read(&control_errors), 0);
    KEXPECT(atomic_read(&fed) >= 8 * ROUNDS);

    // The count of unresolved entries is the length of their queue.
    spin_lock_bh(&mfc_unres_lock);
    int entries = 0;
    struct mfc_cache *uc;
    list_for_each_entry(uc, &mrt->mfc_unres_queue, list) {
        entries++;
        KEXPECT(skb_queue_len(&uc->mfc_un.unres.unresolved) <= MFC_UNRES_QLEN);
    }
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), entries);
    spin_unlock_bh(&mfc_unres_lock);
    KEXPECT(entries <= MFC_UNRES_MAX);

    f.daemon.close();
    f.drop_sent();
    KEXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    KEXPECT(list_empty(&mrt->mfc_unres_queue));
    KEXPECT_EQ(mrt->maxvif, 0);
    for (const struct list_head &line : mrt->mfc_cache_array)
        KEXPECT(list_empty(&line));
}

namespace {

// What a thread does to the table while a case holds one of its locks.
enum class mr_change { unknown_group, resolve, forward, del_vif };

struct mr_writer {
    fixture *f;
    mr_change what;
    __be32 grp;
    atomic_t done;
};

int mr_write(void *arg)
{
    auto *w = (mr_writer *)arg;
    switch (w->what) {
    case mr_change::unknown_group:
    case mr_change::forward:
        w->f->feed(w->f->a, SRC, w->grp);
        break;
    case mr_change::resolve:
        w->f->daemon.mfc(MRT_ADD_MFC, SRC, w->grp, 0, { 0, 1 });
        break;
    case mr_change::del_vif:
        w->f->daemon.del_vif(2);
        break;
    }
    atomic_set(&w->done, 1);
    return wait_for_stop();
}

// What a holder of either lock sees of the table.
struct mr_view {
    int unresolved;                     // entries on the queue
    int waiting;                        // packets queued on them
    int resolve_queue_len;
    unsigned int sent_on_b;
    struct net_device *vif2;
    int maxvif;
    bool operator==(const mr_view &) const = default;
};

// Under either lock, or with neither held by anyone.
mr_view view_of(fixture &f)
{
    struct mr_table *mrt = f.table();
    mr_view v = {};
    struct mfc_cache *uc;
    list_for_each_entry(uc, &mrt->mfc_unres_queue, list) {
        v.unresolved++;
        v.waiting += (int)skb_queue_len(&uc->mfc_un.unres.unresolved);
    }
    v.resolve_queue_len = atomic_read(&mrt->cache_resolve_queue_len);
    v.sent_on_b = f.b.sent_count();
    v.vif2 = READ_ONCE(mrt->vif_table[2].dev);
    v.maxvif = mrt->maxvif;
    return v;
}

} // namespace

// A holder of the unresolved queue's lock (the expiry, a cleaning) or of
// the VIF table's lock (a forwarder, a VIF's change) sees the table hold
// still: a packet for an unknown group, an entry that resolves waiting
// packets, a packet forwarded and a VIF taken away wait until it lets go.
// The other side is a thread on this CPU that runs at once, so it either
// waits on the lock or has made its change.
KTEST(ipmr, a_held_lock_holds_off_the_other_side)
{
    fixture f;
    KASSERT(f.start());
    constexpr __be32 UNKNOWN = ip4(239, 8, 0, 1), WAITING = ip4(239, 8, 0, 2),
                     KNOWN = ip4(239, 8, 0, 3);
    // One packet waits for WAITING; KNOWN goes to B.
    f.feed(f.a, SRC, WAITING);
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, KNOWN, 0, { 0, 1 }) == 0);
    f.daemon.drain();
    enum class lock { unres, vif_write, vif_read };
    static const struct {
        const char *what;
        enum lock held;
        mr_change change;
        __be32 grp;
        int unresolved, waiting;        // the change each makes
        unsigned int sent_on_b;
        bool vif2_goes;
    } cases[] = {
        { "a packet for an unknown group", lock::unres, mr_change::unknown_group, UNKNOWN,
          1, 1, 0, false },
        { "an entry for waiting packets", lock::unres, mr_change::resolve, WAITING, -1, -1, 1,
          false },
        { "a packet forwarded", lock::vif_write, mr_change::forward, KNOWN, 0, 0, 1, false },
        { "a VIF taken away", lock::vif_read, mr_change::del_vif, 0, 0, 0, 0, true },
    };
    for (const auto &c : cases) {
        mr_writer w = { &f, c.change, c.grp, ATOMIC_INIT(0) };
        struct task_struct *t = locking_ktest::make_fifo_thread(mr_write, &w, 10, "ktest-mr");
        KASSERT(!IS_ERR(t));
        const struct rt_mutex *l = c.held == lock::unres ? &mfc_unres_lock.lock : &mrt_lock.lock;
        if (c.held == lock::unres)
            spin_lock_bh(&mfc_unres_lock);
        else if (c.held == lock::vif_write)
            write_lock_bh(&mrt_lock);
        else
            read_lock(&mrt_lock);
        mr_view before = view_of(f);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, l, &w.done);
        KEXPECT_EQ(atomic_read(&w.done), 0, "%s: went past the held lock", c.what);
        KEXPECT(view_of(f) == before, "%s: changed under the held lock", c.what);
        if (c.held == lock::unres)
            spin_unlock_bh(&mfc_unres_lock);
        else if (c.held == lock::vif_write)
            write_unlock_bh(&mrt_lock);
        else
            read_unlock(&mrt_lock);
        KEXPECT(yield_until(&w.done, 1), "%s: never got the lock", c.what);
        kthread_stop(t);
        mr_view after = view_of(f);
        KEXPECT_EQ(after.unresolved - before.unresolved, c.unresolved, "%s", c.what);
        KEXPECT_EQ(after.waiting - before.waiting, c.waiting, "%s", c.what);
        KEXPECT_EQ(after.resolve_queue_len, after.unresolved, "%s", c.what);
        KEXPECT_EQ(after.sent_on_b - before.sent_on_b, c.sent_on_b, "%s", c.what);
        KEXPECT_EQ(after.vif2 == nullptr, c.vif2_goes, "%s", c.what);
        f.daemon.drain();
    }
    KEXPECT_EQ(f.table()->maxvif, 2, "VIF 2 was the last");
}

// Closing the daemon cleans what it made; a table's end cleans the rest.
KTEST(ipmr, cleaning_keeps_static_unless_all)
{
    fixture f;
    KASSERT(f.ok());
    rtnl_lock();
    struct mr_table *mrt = ipmr_new_table(&init_net, 4242);
    KASSERT(mrt);
    auto vif = [&](int vifi, struct net_device *dev, int mrtsock) {
        struct vifctl v = {};
        v.vifc_vifi = (vifi_t)vifi;
        v.vifc_flags = VIFF_USE_IFINDEX;
        v.vifc_lcl_ifindex = dev->ifindex;
        return vif_add(&init_net, mrt, &v, mrtsock);
    };
    auto mfc = [&](__be32 grp, int mrtsock) {
        struct mfcctl m = {};
        m.mfcc_origin.s_addr = SRC;
        m.mfcc_mcastgrp.s_addr = grp;
        m.mfcc_ttls[1] = 1;
        return ipmr_mfc_add(&init_net, mrt, &m, mrtsock, -1);
    };
    KEXPECT_EQ(vif(0, f.a.dev, 0), 0);
    KEXPECT_EQ(vif(1, f.b.dev, 1), 0);
    KEXPECT_EQ(mfc(ip4(239, 0, 0, 1), 0), 0);
    KEXPECT_EQ(mfc(ip4(239, 0, 0, 2), 1), 0);
    mroute_clean_tables(mrt, false);
    KEXPECT(mrt->vif_table[0].dev == f.a.dev);
    KEXPECT(!mrt->vif_table[1].dev);
    KEXPECT_EQ(mrt->maxvif, 1);
    rcu_read_lock();
    KEXPECT(ipmr_cache_find(mrt, SRC, ip4(239, 0, 0, 1)));
    KEXPECT(!ipmr_cache_find(mrt, SRC, ip4(239, 0, 0, 2)));
    rcu_read_unlock();
    mroute_clean_tables(mrt, true);
    KEXPECT(!mrt->vif_table[0].dev);
    KEXPECT_EQ(mrt->maxvif, 0);
    KEXPECT_EQ(mc_forwarding(f.a), 0);
    rcu_read_lock();
    KEXPECT(!ipmr_cache_find(mrt, SRC, ip4(239, 0, 0, 1)));
    rcu_read_unlock();
    list_del_rcu(&mrt->list);
    rtnl_unlock();
    synchronize_rcu();
    rtnl_lock();
    ipmr_free_table(mrt);
    rtnl_unlock();
}

// A namespace's end frees its tables whole: static VIFs and entries, the
// register device, queued packets.
KTEST(ipmr, namespace_exit_frees_everything)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    atomic_set(&freed_packets, 0);
    atomic_set(&freed_pimreg, 0);
    {
        igmp_socket daemon(net), helper(net);
        KASSERT(!daemon.err && !helper.err);
        KASSERT(daemon.setint(MRT_INIT, 1) == 0);
        struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
        KASSERT(mrt);
        KEXPECT(ipmr_get_table(&init_net, RT_TABLE_DEFAULT) != mrt);
        struct vifctl reg = {};
        reg.vifc_vifi = 0;
        reg.vifc_flags = VIFF_REGISTER;
        KEXPECT_EQ(helper.setopt(MRT_ADD_VIF, &reg, sizeof(reg)), 0, "static");
        rtnl_lock();
        struct net_device *pimreg = __dev_get_by_name(net, "pimreg");
        KASSERT(pimreg);
        pimreg->destructor = count_pimreg;
        rtnl_unlock();
        KEXPECT_EQ(helper.mfc(MRT_ADD_MFC, 0, GRP, 0), 0);
        KEXPECT_EQ(daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0), 0);

        // A packet waiting on the register VIF.
        ipv4_ktest::hdr h;
        h.saddr = SRC;
        h.daddr = ip4(239, 4, 4, 4);
        struct sk_buff *skb = ipv4_ktest::build(pimreg, h, nullptr, 0);
        KASSERT(skb);
        skb->destructor = count_packet;
        read_lock(&mrt_lock);
        KEXPECT_EQ(ipmr_cache_unresolved(mrt, 0, skb), 0);
        read_unlock(&mrt_lock);
        daemon.close();
        KEXPECT_EQ(atomic_read(&freed_packets), 1, "the daemon's entries go with it");
        rcu_read_lock();
        KEXPECT(ipmr_cache_find(mrt, 0, GRP), "the static entry stays");
        KEXPECT(!ipmr_cache_find(mrt, SRC, GRP));
        rcu_read_unlock();
        KEXPECT(mrt->vif_table[0].dev == pimreg, "and the static VIF");

        // Queued again, now without a daemon to ask: refused.
        skb = ipv4_ktest::build(pimreg, h, nullptr, 0);
        KASSERT(skb);
        skb->destructor = count_packet;
        read_lock(&mrt_lock);
        KEXPECT_EQ(ipmr_cache_unresolved(mrt, 0, skb), -EINVAL);
        read_unlock(&mrt_lock);
        KEXPECT_EQ(atomic_read(&freed_packets), 2);
    }
    // The router-alert chain lets go of the daemon's socket after a grace
    // period; the namespace ends with the last reference.
    rcu_barrier();
    put_net(net);
    flush_workqueue(netns_wq);
    KEXPECT_EQ(atomic_read(&freed_pimreg), 1);
    KEXPECT_EQ(atomic_read(&freed_packets), 2);
}

// The route query of routing netlink about a forwarded group: the input
// route hands it to the multicast entry, whose input device and output
// devices complete the one reply.
KTEST(ipmr, route_query_over_netlink_names_the_entry)
{
    fixture f;
    KASSERT(f.start());
    KASSERT(f.daemon.mfc(MRT_ADD_MFC, SRC, GRP, 0, { 0, 3, 5 }) == 0);
    net_ktest::client c;
    KASSERT(c.ok());
    struct rtmsg q = {};
    q.rtm_family = AF_INET;
    net_ktest::message m(&q, sizeof(q));
    m.put_u32(RTA_DST, GRP);
    m.put_u32(RTA_SRC, SRC);
    m.put_u32(RTA_IIF, (u32)f.a.dev->ifindex);
    int replies = 0, iifs = 0;
    seen_route r = {};
    struct rtmsg rtm = {};
    bool cacheinfo = false;
    int err = c.request(RTM_GETROUTE, 0, m.data(), m.len(), [&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE)
            return;
        replies++;
        rtm = *(struct rtmsg *)nlmsg_data(nlh);
        r = parse_route(nlh);
        struct nlattr *a;
        int rem;
        nlmsg_for_each_attr(a, nlh, sizeof(struct rtmsg), rem) {
            iifs += nla_type(a) == RTA_IIF;
            cacheinfo |= nla_type(a) == RTA_CACHEINFO;
        }
    });
    KEXPECT_EQ(err, 0);
    KASSERT(replies == 1, "%d", replies);
    KEXPECT_EQ(rtm.rtm_type, RTN_MULTICAST);
    KEXPECT(rtm.rtm_flags & RTM_F_CLONED);
    KEXPECT(r.src == SRC && r.grp == GRP);
    KEXPECT_EQ(iifs, 1, "the entry's input device only");
    KEXPECT_EQ(r.iif, f.a.dev->ifindex);
    KEXPECT_EQ(r.nhops, 2);
    KEXPECT_EQ(r.hops[0], f.b.dev->ifindex * 1000 + 3);
    KEXPECT_EQ(r.hops[1], f.c.dev->ifindex * 1000 + 5);
    KEXPECT(cacheinfo);
}
