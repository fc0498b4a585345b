// IPv6 address configuration: interface identifiers, the link-local address
// following the link, manual addresses with their routes and refusals, the
// list order, the settings files with netconf, /proc/net/if_inet6, address
// messages with bad attributes, unregistration with addresses held, and
// changes from every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/mcast6.h>
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/pid_namespace.h>
#include <tovra/kstrtox.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/ipv6_route.h>
#include "../core/net_ktest.h"
#include "ipv6_ktest.h"
#include "addrconf_internal.h"

namespace {

using namespace ipv6_ktest;
using net_ktest::client;
using net_ktest::group_listener;
using net_ktest::message;
using net_ktest::test_netdev;

// Mount point of the private proc instance. set_conf and get_conf build their paths under it, so
// they work only while a mounted_fs on this directory is alive in the calling test.
constexpr const char *proc_dir = "/ktac_proc";

// Detection (and its skipping) runs on the address-configuration queue:
// what it queued has run on return.
void settle()
{
    // Callers here flush after rtnl_unlock. Flushing with rtnl held would deadlock as soon as a
    // queued item needs rtnl itself.
    flush_workqueue(addrconf_wq);
}

// An Ethernet test device with a hardware address, without duplicate-address
// detection (its own suite judges that); down at scope end.
struct eth_dev {
    // Owns the registered device. nd.dev is null when creation failed, so tests assert dev()
    // before using anything else.
    test_netdev nd;
    // Without a mac the device gets 00:11:22:33:44:55, from which the tests expect the link-local
    // address fe80::211:22ff:fe33:4455. A nonzero dev_id changes the middle of that identifier, so
    // two devices with one hardware address still get different link-local addresses.
    explicit eth_dev(const u8 *mac = nullptr, u16 dev_id = 0) : nd("ktac%d", 6)
    {
        static const u8 dflt[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
        if (!nd.dev)
            return;
        // The hardware address and device id must be in place before up(), because the link-local
        // address is formed from them when the link comes up.
        memcpy(nd.dev->dev_addr, mac ? mac : dflt, 6);
        nd.dev->dev_id = dev_id;
        nd.dev->flags |= IFF_MULTICAST;
        // Set on this device's own settings, which exist from registration on. With detection
        // running, addresses would stay tentative for a while and checks for exact flags would
        // depend on timing.
        if (struct inet6_dev *idev = __in6_dev_get(nd.dev))
            idev->cnf.accept_dad = 0;
    }
    struct net_device *dev() const { return nd.dev; }
    // Returns dev_open's error. The flush comes after rtnl is dropped, and once it is done the
    // link-local address can be checked without waiting.
    int up() const
    {
        rtnl_lock();
        int err = dev_open(nd.dev);
        rtnl_unlock();
        settle();
        return err;
    }
    void down() const
    {
        rtnl_lock();
        dev_close(nd.dev);
        rtnl_unlock();
    }
};

// Builds an address from eight host-order words, stored high byte first: 0x2001 becomes the bytes
// 0x20, 0x01. The arguments read like the written address on either byte order.
struct in6_addr a6(u16 w0, u16 w1, u16 w2, u16 w3, u16 w4, u16 w5, u16 w6, u16 w7)
{
    struct in6_addr a;
    u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

// Takes rtnl itself, so a caller must not hold it. The default lifetimes are infinite, which makes
// the address permanent. The result is that of inet6_addr_add alone; the flush afterwards lets
// queued detection work finish, so the flags read next are settled.
int add(struct net_device *dev, const struct in6_addr &a, unsigned int plen, u32 flags = 0,
        u32 pref = LIFETIME6_INFINITE, u32 valid = LIFETIME6_INFINITE,
        const struct in6_addr *peer = nullptr)
{
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev->ifindex, &a, peer, plen, flags, pref, valid);
    rtnl_unlock();
    settle();
    return err;
}

// Takes rtnl itself, like add(). The prefix length must be the one the address was added with: a
// /64 asked for as /48 is answered with -EADDRNOTAVAIL and stays.
int del(struct net_device *dev, const struct in6_addr &a, unsigned int plen)
{
    rtnl_lock();
    int err = inet6_addr_del(dev_net(dev), dev->ifindex, &a, plen);
    rtnl_unlock();
    return err;
}

// The address record (flags, lifetimes) on dev, copied; false when absent.
bool record(struct net_device *dev, const struct in6_addr &a, struct inet6_ifaddr *out = nullptr)
{
    // The lookup returns a counted reference, dropped below on the path that found something. The
    // last argument keeps it to dev, so the same address on another device doesn't count.
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &a, dev, 1);
    if (!ifp)
        return false;
    // A flat copy taken while the reference is held. Its plain values stay good afterwards, but
    // pointers inside it are not kept alive by the copy and must not be followed once the
    // reference is dropped.
    if (out)
        *out = *ifp;
    in6_ifa_put(ifp);
    return true;
}

// The route the device's traffic to dst takes: its prefix length and flags,
// or plen -1 when there is none through dev.
struct route_seen {
    // -1 rather than 0 means no route, since 0 is the valid length of a default route.
    int plen = -1;
    u32 flags = 0;
};
route_seen route_to(struct net_device *dev, const struct in6_addr &dst)
{
    route_seen r;
    // The strict flag asks for a route through this interface. The answer is checked again below,
    // because an error entry or a route on another device must also read as none.
    struct rt6_info *rt = rt6_lookup(dev_net(dev), &dst, nullptr, dev->ifindex, 1);
    if (!rt)
        return r;
    // An address of the device's own has its local route on the loopback device, so looking it up
    // here gives -1 even though it is reachable.
    if (rt->dst.dev == dev && !rt->dst.error) {
        r.plen = rt->rt6i_dst.plen;
        r.flags = rt->rt6i_flags;
    }
    // The lookup's reference is dropped for a filtered-out route too; a leaked one could hold up
    // the device's unregistration.
    dst_release(&rt->dst);
    return r;
}

// The device's addresses in list order.
int list_of(struct net_device *dev, struct in6_addr *out, int max)
{
    // Counts past max without storing, so the return value is the full length of the list. A
    // caller that just wants the count can pass room for one entry.
    int n = 0;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        // RCU keeps the interface state from being freed, while its lock keeps the list still
        // during the walk. Both are needed.
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            if (n < max)
                out[n] = ifa->addr;
            n++;
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return n;
}

// Address messages a listener got for one address: +1 per new, -1 per delete.
struct addr_events {
    // Two separate counts, so an address that was announced and withdrawn isn't mistaken for one
    // that caused no message.
    int news = 0, dels = 0;
};
// Takes the waiting messages off the listener, so the next call counts just what came since. It
// matches on IFA_ADDRESS, which holds the peer for a point-to-point address, so it suits addresses
// without a peer.
addr_events drain_for(group_listener &l, const struct in6_addr &a)
{
    addr_events e;
    l.drain([&](struct nlmsghdr *nlh) {
        struct nlattr *at = nlmsg_find_attr(nlh, sizeof(struct ifaddrmsg), IFA_ADDRESS);
        // The length is checked before the comparison, which would otherwise read past a shorter
        // attribute.
        if (!at || nla_len(at) != 16 || memcmp(nla_data(at), &a, 16))
            return false;
        if (nlh->nlmsg_type == RTM_NEWADDR)
            e.news++;
        else if (nlh->nlmsg_type == RTM_DELADDR)
            e.dels++;
        return true;
    });
    return e;
}

} // namespace

// Runs ipv6_generate_eui64 over a table of link types on a zeroed device that is never registered.
// The loop fills in the type, address, length, device id and private flags before each call.
KTEST(ipv6_addrconf, interface_identifiers)
{
    auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
    KASSERT(dev);
    // Twenty bytes is the longest address in the table, InfiniBand's. Shorter ones are padded with
    // zeros and dev->addr_len says how much counts.
    u8 hw[20];
    struct idcase {
        const char *what;
        unsigned short type;
        unsigned char len;
        unsigned short dev_id;
        unsigned short priv;
        u8 hw[20];
        // -1 means the link type or address gives no identifier; eui is then left unset and not
        // compared.
        int ret;
        u8 eui[8];
    } cases[] = {
        { "Ethernet", ARPHRD_ETHER, 6, 0, 0, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, 0,
          { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
        { "Ethernet with a device id", ARPHRD_ETHER, 6, 0x0102, 0,
          { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, 0, { 0x00, 0x11, 0x22, 0x01, 0x02, 0x33, 0x44, 0x55 } },
        { "Ethernet, short address", ARPHRD_ETHER, 0, 0, 0, {}, -1, {} },
        { "ARCnet", ARPHRD_ARCNET, 1, 0, 0, { 0x7a }, 0, { 0, 0, 0, 0, 0, 0, 0, 0x7a } },
        { "InfiniBand", ARPHRD_INFINIBAND, 20, 0, 0,
          { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 5, 6, 7 }, 0,
          { 0x12, 1, 2, 3, 4, 5, 6, 7 } },
        { "GRE of 0.0.0.0", ARPHRD_IPGRE, 4, 0, 0, { 0, 0, 0, 0 }, -1, {} },
        { "GRE of 192.168.1.1", ARPHRD_IPGRE, 4, 0, 0, { 192, 168, 1, 1 }, 0,
          { 0x00, 0x00, 0x5e, 0xfe, 192, 168, 1, 1 } },
        { "ISATAP of 8.8.8.8", ARPHRD_SIT, 4, 0, IFF_ISATAP, { 8, 8, 8, 8 }, 0,
          { 0x02, 0x00, 0x5e, 0xfe, 8, 8, 8, 8 } },
        { "IPv6-in-IPv4 without ISATAP", ARPHRD_SIT, 4, 0, 0, { 8, 8, 8, 8 }, -1, {} },
        { "loopback", ARPHRD_LOOPBACK, 6, 0, 0, {}, -1, {} },
    };
    for (auto &c : cases) {
        memcpy(hw, c.hw, sizeof(hw));
        dev->type = c.type;
        dev->addr_len = c.len;
        dev->dev_id = c.dev_id;
        dev->priv_flags = c.priv;
        dev->dev_addr = hw;
        u8 eui[8] = {};
        KEXPECT_EQ(ipv6_generate_eui64(eui, dev), c.ret, "%s", c.what);
        // The bytes are compared just for successful cases, since a refusal promises nothing about
        // the output buffer.
        if (c.ret == 0)
            KEXPECT(!memcmp(eui, c.eui, 8), "%s", c.what);
    }
    kfree(dev);
}

// Takes two devices up and down twice. The second round shows that going down left no address,
// route, group membership or message behind that would spoil a fresh start.
KTEST(ipv6_addrconf, link_local_follows_the_link)
{
    // Subscribed before the devices exist, so no address message of theirs can be missed.
    group_listener l(RTNLGRP_IPV6_IFADDR);
    KASSERT(l.ok());
    eth_dev e;
    // The same hardware address as e's default. The device id alone keeps the two link-local
    // addresses apart.
    const u8 mac2[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
    eth_dev e2(mac2, 0x0102);
    KASSERT(e.dev() && e2.dev());
    struct inet6_dev *idev = __in6_dev_get(e.dev());
    KASSERT(idev, "registration makes the IPv6 state");
    // The identifier 02:11:22:ff:fe:33:44:55 behind fe80::/64. For e2 the device id 0x0102
    // replaces ff:fe and the first byte stays 00, which gives 0011:2201:0233:4455.
    const struct in6_addr ll = a6(0xfe80, 0, 0, 0, 0x0211, 0x22ff, 0xfe33, 0x4455);
    const struct in6_addr ll2 = a6(0xfe80, 0, 0, 0, 0x0011, 0x2201, 0x0233, 0x4455);
    // A neighbour inside fe80::/64 that no device owns. Looking it up finds the prefix route,
    // where looking up ll itself would find the local route.
    const struct in6_addr other = a6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
    KEXPECT(!ipv6_chk_addr(&init_net, &ll, e.dev(), 1));

    for (int round = 0; round < 2; round++) {
        KASSERT(e.up() == 0 && e2.up() == 0, "round %d", round);
        KEXPECT(idev->if_flags & IF6_READY, "round %d", round);
        KEXPECT(ipv6_chk_addr(&init_net, &ll, e.dev(), 1), "round %d", round);
        KEXPECT(ipv6_chk_addr(&init_net, &ll2, e2.dev(), 1), "round %d", round);
        // Link-local addresses belong to their own device only.
        KEXPECT(!ipv6_chk_addr(&init_net, &ll, e2.dev(), 0), "round %d", round);
        struct inet6_ifaddr r;
        KASSERT(record(e.dev(), ll, &r));
        // Compared for equality, not by bit: a leftover tentative flag would show that skipping
        // the detection had not finished.
        KEXPECT_EQ(r.flags, (u32)IFA6F_PERMANENT, "round %d", round);
        KEXPECT_EQ(r.prefix_len, 64u);
        KEXPECT_EQ(r.scope, (u16)ADDR6_LINKLOCAL);
        KEXPECT_EQ(route_to(e.dev(), other).plen, 64, "the prefix route, round %d", round);
        route_seen host = route_to(e.dev(), ll);
        KEXPECT_EQ(host.plen, -1, "the host route is the loopback device's");
        struct in6_addr got;
        KEXPECT_EQ(ipv6_get_lladdr(e.dev(), &got, 0), 0);
        KEXPECT(ipv6_addr_equal(&got, &ll));
        addr_events ev = drain_for(l, ll);
        KEXPECT_EQ(ev.news, 1, "round %d", round);
        KEXPECT_EQ(ev.dels, 0, "round %d", round);
        // The all-nodes groups and the address's solicited-node group.
        const struct in6_addr solicited = a6(0xff02, 0, 0, 0, 0, 1, 0xff33, 0x4455);
        KEXPECT(ipv6_chk_mcast_addr(e.dev(), &in6addr_linklocal_allnodes, nullptr));
        KEXPECT(ipv6_chk_mcast_addr(e.dev(), &in6addr_interfacelocal_allnodes, nullptr));
        // The group takes the low 24 bits of the address: 33:4455 behind ff02::1:ff gives
        // ff02::1:ff33:4455.
        KEXPECT(ipv6_chk_mcast_addr(e.dev(), &solicited, nullptr), "round %d", round);

        e.down();
        KEXPECT(!ipv6_chk_addr(&init_net, &ll, e.dev(), 1), "round %d", round);
        KEXPECT(!record(e.dev(), ll));
        KEXPECT_EQ(route_to(e.dev(), other).plen, -1, "round %d", round);
        // The same pointer, not just some state: going down keeps the structure, which is also why
        // idev may still be read in the next check and in the second round.
        KEXPECT_EQ(__in6_dev_get(e.dev()), idev, "the state stays on down");
        KEXPECT(!(idev->if_flags & IF6_READY));
        KEXPECT_EQ(ipv6_get_lladdr(e.dev(), &got, 0), -EADDRNOTAVAIL);
        // The drain at the up half emptied the listener, so this counts the down half alone and
        // expects no new announcement in it.
        ev = drain_for(l, ll);
        KEXPECT_EQ(ev.news, 0);
        KEXPECT_EQ(ev.dels, 1, "round %d", round);
        KEXPECT(!ipv6_chk_mcast_addr(e.dev(), &solicited, nullptr), "left with the address");
        // e2 shares e's hardware address and is still up here. It is taken down after this check
        // so that the check means something.
        KEXPECT(ipv6_chk_addr(&init_net, &ll2, e2.dev(), 1), "the other device keeps its own");
        e2.down();
    }
}

// Walks one pair of devices through refusals, shared prefix routes, finite lifetimes, peers and
// preferred sources. The steps build on each other: g1 is removed at the end of a step so that the
// next one starts without it.
KTEST(ipv6_addrconf, manual_addresses_routes_and_refusals)
{
    eth_dev e, f;
    KASSERT(e.dev() && f.dev());
    test_netdev small("ktac%d");
    KASSERT(small.dev);
    // g1 and g2 lie in one /64, so they share a prefix route. in_prefix is in the same /64 but is
    // never assigned, which makes it the probe for that route.
    const struct in6_addr g1 = a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1);
    const struct in6_addr g2 = a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
    const struct in6_addr in_prefix = a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x99);
    // One request per row that must fail with err. The rows for g1 vary the length, flags or
    // lifetimes and keep the rest valid; the others offer an address that can't be assigned to an
    // ordinary device.
    struct refusal {
        const char *what;
        struct in6_addr addr;
        unsigned int plen;
        u32 flags, pref, valid;
        int err;
    } refused[] = {
        { "prefix length 129", g1, 129, 0, LIFETIME6_INFINITE, LIFETIME6_INFINITE, -EINVAL },
        { "valid lifetime 0", g1, 64, 0, 0, 0, -EINVAL },
        { "preferred beyond valid", g1, 64, 0, 100, 50, -EINVAL },
        { "temporaries of a /48", g1, 48, IFA6F_MANAGETEMPADDR, LIFETIME6_INFINITE,
          LIFETIME6_INFINITE, -EINVAL },
        { "::1 off the loopback device", in6addr_loopback, 128, 0, LIFETIME6_INFINITE,
          LIFETIME6_INFINITE, -EADDRNOTAVAIL },
        { "::", in6addr_any, 64, 0, LIFETIME6_INFINITE, LIFETIME6_INFINITE, -EADDRNOTAVAIL },
        { "ff02::1", a6(0xff02, 0, 0, 0, 0, 0, 0, 1), 64, 0, LIFETIME6_INFINITE,
          LIFETIME6_INFINITE, -EADDRNOTAVAIL },
    };
    for (auto &c : refused) {
        KEXPECT_EQ(add(e.dev(), c.addr, c.plen, c.flags, c.pref, c.valid), c.err, "%s", c.what);
        // A refusal must also leave nothing behind: a record kept after an error would make the
        // later add of g1 fail as a duplicate.
        KEXPECT(!record(e.dev(), c.addr), "%s", c.what);
    }
    rtnl_lock();
    // Called directly because add() takes the index from a device, and this index is meant to
    // belong to none. The caller has to hold rtnl here.
    KEXPECT_EQ(inet6_addr_add(&init_net, 0x7fffff00, &g1, nullptr, 64, 0, LIFETIME6_INFINITE,
                              LIFETIME6_INFINITE),
               -ENODEV);
    KEXPECT_EQ(inet6_addr_del(&init_net, 0x7fffff00, &g1, 64), -ENODEV);
    rtnl_unlock();
    KEXPECT_EQ(del(e.dev(), g1, 64), -EADDRNOTAVAIL);

    // Two permanent addresses share a prefix route; it goes with the last.
    KASSERT(add(e.dev(), g1, 64) == 0);
    {
        // The local route in the tree is held by the tree's count alone.
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &g1, e.dev(), 1);
        KASSERT(ifp && ifp->rt);
        KEXPECT(ifp->rt->rt6i_node, "the local route is in the tree");
        KEXPECT_EQ(atomic_read(&ifp->rt->dst.__refcnt), 1, "the address's reference only");
        in6_ifa_put(ifp);
    }
    KEXPECT_EQ(add(e.dev(), g1, 64), -EEXIST, "twice on one device");
    KEXPECT_EQ(add(f.dev(), g1, 64), 0, "the same address on another device");
    // A null device with the strict flag off asks whether any device has the address; at this
    // point two do.
    KEXPECT(ipv6_chk_addr(&init_net, &g1, nullptr, 0));
    KEXPECT_EQ(route_to(e.dev(), in_prefix).plen, 64);
    KASSERT(add(e.dev(), g2, 64) == 0);
    // The record is found by address and prefix length together, so g1 must survive this and be
    // there for the next delete.
    KEXPECT_EQ(del(e.dev(), g1, 48), -EADDRNOTAVAIL, "another prefix length");
    KEXPECT_EQ(del(e.dev(), g1, 64), 0);
    KEXPECT(!record(e.dev(), g1));
    KEXPECT(record(f.dev(), g1), "the other device's stays");
    // g2 still needs the /64 route. Removing the route with g1 would cut the device off from its
    // neighbours while it keeps an address there.
    KEXPECT_EQ(route_to(e.dev(), in_prefix).plen, 64, "kept for the address left");
    KEXPECT_EQ(del(e.dev(), g2, 64), 0);
    KEXPECT_EQ(route_to(e.dev(), in_prefix).plen, -1, "gone with the last");
    KEXPECT_EQ(del(f.dev(), g1, 64), 0);
    KEXPECT(!ipv6_chk_addr(&init_net, &g1, nullptr, 0));

    // Finite lifetimes: an expiring prefix route; preferred 0 deprecates; a
    // lifetime past the tick range is cut.
    const struct in6_addr g3 = a6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1);
    // 0xfffffffe is the largest finite lifetime, one below infinite, so the address is not
    // permanent and its valid time is cut to ADDRCONF_MAX_LFT. A preferred time of 0 with a
    // nonzero valid time is allowed and means deprecated from the start.
    KASSERT(add(e.dev(), g3, 64, 0, 0, 0xfffffffe) == 0);
    struct inet6_ifaddr r;
    KASSERT(record(e.dev(), g3, &r));
    KEXPECT(r.flags & IFA6F_DEPRECATED);
    KEXPECT(!(r.flags & IFA6F_PERMANENT));
    KEXPECT_EQ(r.valid_lft, ADDRCONF_MAX_LFT);
    route_seen pr = route_to(e.dev(), a6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 0x99));
    KEXPECT_EQ(pr.plen, 64);
    // A prefix route made for an address with a finite lifetime has to expire as well, or it would
    // outlive the address's validity.
    KEXPECT(pr.flags & RT6F_EXPIRES);
    KEXPECT_EQ(del(e.dev(), g3, 64), 0);

    // No prefix route when asked; a peer gets a host route.
    const struct in6_addr p1 = a6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 1);
    const struct in6_addr peer = a6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 2);
    // The flag suppresses the /64 of p1 but not the /128 to the peer, so the two lookups below
    // give -1 and 128.
    KASSERT(add(e.dev(), p1, 64, IFA6F_NOPREFIXROUTE, LIFETIME6_INFINITE, LIFETIME6_INFINITE,
                &peer) == 0);
    KEXPECT_EQ(route_to(e.dev(), a6(0x2001, 0xdb8, 4, 0, 0, 0, 0, 0x99)).plen, -1);
    KEXPECT_EQ(route_to(e.dev(), peer).plen, 128);
    KEXPECT_EQ(del(e.dev(), p1, 64), 0);
    KEXPECT_EQ(route_to(e.dev(), peer).plen, -1, "the peer's route goes with the address");

    // A preferred source must be the host's; its removal clears it from routes.
    struct fib6_config cfg = {};
    // A main-table route to 2001:db8:50::/64 through e that names g1 as its source. g1 was deleted
    // above, so the first attempt has no such address on the host.
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_dst = a6(0x2001, 0xdb8, 0x50, 0, 0, 0, 0, 0);
    cfg.fc_dst_len = 64;
    cfg.fc_ifindex = e.dev()->ifindex;
    cfg.fc_prefsrc = g1;
    cfg.fc_nlinfo.nl_net = &init_net;
    // Takes the configuration by value, so whatever ip6_route_add does to its argument, cfg stays
    // as written for the second attempt and for the delete.
    auto route_add = [](struct fib6_config c) {
        rtnl_lock();
        int err = ip6_route_add(&c);
        rtnl_unlock();
        return err;
    };
    // Tells three cases apart: -1 when the /64 route isn't found, 0 when it has no preferred
    // source, 128 when it has one.
    auto prefsrc_len = [&]() {
        struct in6_addr d = a6(0x2001, 0xdb8, 0x50, 0, 0, 0, 0, 9);
        struct rt6_info *rt = rt6_lookup(&init_net, &d, nullptr, e.dev()->ifindex, 1);
        int plen = rt && rt->rt6i_dst.plen == 64 ? rt->rt6i_prefsrc.plen : -1;
        if (rt)
            dst_release(&rt->dst);
        return plen;
    };
    KEXPECT_EQ(route_add(cfg), -EINVAL, "not an address of the host");
    KASSERT(add(e.dev(), g1, 64) == 0);
    KEXPECT_EQ(route_add(cfg), 0);
    KEXPECT_EQ(prefsrc_len(), 128);
    KEXPECT_EQ(del(e.dev(), g1, 64), 0);
    // 0 and not -1: removing the address clears the source but leaves the route itself, which is
    // then deleted explicitly.
    KEXPECT_EQ(prefsrc_len(), 0, "the removed address is no one's source");
    rtnl_lock();
    KEXPECT_EQ(ip6_route_del(&cfg), 0);
    rtnl_unlock();

    // disable_ipv6 refuses; a device without IPv6 state has nothing to delete.
    struct inet6_dev *idev = __in6_dev_get(e.dev());
    KASSERT(idev);
    // Written straight into the settings, which sets the flag without running the settings file's
    // handler. It tests the refusal alone and is set back at once.
    idev->cnf.disable_ipv6 = 1;
    KEXPECT_EQ(add(e.dev(), g1, 64), -EACCES);
    idev->cnf.disable_ipv6 = 0;
    strip_ipv6(small.dev);
    KEXPECT_EQ(del(small.dev, g1, 64), -ENXIO);
}

// The device is never brought up, so it has no automatic link-local address and the list holds
// exactly the four added here.
KTEST(ipv6_addrconf, list_order_and_link_local_lookup)
{
    eth_dev e;
    KASSERT(e.dev());
    const struct in6_addr global = a6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
    const struct in6_addr site = a6(0xfec0, 0, 0, 0, 0, 0, 0, 1);
    const struct in6_addr link = a6(0xfe80, 0, 0, 0, 0, 0, 0, 7);
    const struct in6_addr global2 = a6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1);
    // Added from narrow to wide scope. An insertion that merely appended would leave link first,
    // so the order checked below comes from the scope comparison.
    KASSERT(add(e.dev(), link, 64) == 0);
    KASSERT(add(e.dev(), site, 64) == 0);
    KASSERT(add(e.dev(), global, 64) == 0);
    KASSERT(add(e.dev(), global2, 64) == 0);
    struct in6_addr l[8];
    KASSERT(list_of(e.dev(), l, 8) == 4);
    // Falling source scope, the newest first among equals.
    const struct in6_addr *want[] = { &global2, &global, &site, &link };
    for (int i = 0; i < 4; i++)
        KEXPECT(ipv6_addr_equal(&l[i], want[i]), "entry %d", i);
    // The site-local entry before it does not hide the link-local address.
    struct in6_addr got = {};
    KEXPECT_EQ(ipv6_get_lladdr(e.dev(), &got, 0), 0);
    KEXPECT(ipv6_addr_equal(&got, &link));
    // The last argument names flags that rule an address out. link is permanent and the only
    // link-local address, so nothing is left to return.
    KEXPECT_EQ(ipv6_get_lladdr(e.dev(), &got, IFA6F_PERMANENT), -EADDRNOTAVAIL);
    KEXPECT_EQ(ipv6_chk_prefix(&global, e.dev()), 1);
    KEXPECT_EQ(ipv6_chk_prefix(&in6addr_loopback, e.dev()), 0);
    // The caller's length is used here in place of the address's own: at 48 bits global2 matches
    // itself, while the first byte of ::1, 0x00, matches none of the 0x20 and 0xfe addresses at 8
    // bits.
    KEXPECT(ipv6_chk_custom_prefix(&global2, 48, e.dev()));
    KEXPECT(!ipv6_chk_custom_prefix(&in6addr_loopback, 8, e.dev()));
    for (const struct in6_addr *a : want)
        KEXPECT_EQ(del(e.dev(), *a, 64), 0);
    KEXPECT_EQ(list_of(e.dev(), l, 8), 0);
}

namespace {

// dir is a device name, "all" or "default". A failed write is silent unless ret is given, so
// callers without it check the setting itself or the messages afterwards.
void set_conf(const char *dir, const char *entry, const char *value, ssize_t *ret = nullptr)
{
    // Room enough: 29 characters of fixed path, up to 15 of device name, a slash, 33 for the
    // longest entry used here and the terminator come to 79.
    char path[96];
    snprintf(path, sizeof(path), "%s/sys/net/ipv6/conf/%s/%s", proc_dir, dir, entry);
    ssize_t r = ktest_fs::write_text(path, value);
    if (ret)
        *ret = r;
}

// Returns the setting as the file shows it, in the file's unit and not in ticks. Any failure gives
// -12345, a value no test expects; -1 would not do, since accept_dad on loopback really is -1.
int get_conf(const char *dir, const char *entry)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/sys/net/ipv6/conf/%s/%s", proc_dir, dir, entry);
    constexpr size_t BUF = 256;
    char *buf = (char *)kmalloc(BUF, GFP_KERNEL);
    int v = -12345;
    // strim cuts the trailing newline before the parse. A failed parse puts the marker back, so a
    // half-read value can't pass for a setting.
    if (buf && ktest_fs::read_text(path, buf, BUF) > 0 && kstrtoint(strim(buf), 10, &v))
        v = -12345;
    kfree(buf);
    return v;
}

// One change can announce a device, the "all" block and the "default" block. Counting them apart
// shows which of them a write reached.
struct netconf_counts {
    int for_index = 0, all = 0, dflt = 0;
};
// Empties the listener in one pass. Messages without the attribute asked for are not counted, so a
// change to another setting can't raise the numbers.
netconf_counts drain_netconf(group_listener &l, int ifindex, int attr)
{
    netconf_counts n;
    l.drain([&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWNETCONF)
            return false;
        struct nlattr *i = nlmsg_find_attr(nlh, sizeof(struct netconfmsg), NETCONFA_IFINDEX);
        struct nlattr *v = nlmsg_find_attr(nlh, sizeof(struct netconfmsg), attr);
        if (!i || !v)
            return false;
        int idx = nla_get_s32(i);
        n.for_index += idx == ifindex;
        n.all += idx == NETCONFA_IFINDEX_ALL;
        n.dflt += idx == NETCONFA_IFINDEX_DEFAULT;
        return true;
    });
    return n;
}

} // namespace

// Exercises the settings through a proc mount of its own, comparing what the files show, what the
// structures hold and what listeners are told. The order matters: the listener is drained before a
// step whose messages are counted.
KTEST(ipv6_addrconf, settings_files)
{
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    group_listener l(RTNLGRP_IPV6_NETCONF);
    KASSERT(l.ok());
    eth_dev e;
    KASSERT(e.dev());
    const char *name = e.dev()->name;
    struct inet6_dev *idev = __in6_dev_get(e.dev());
    KASSERT(idev);
    // Values as the files print them, so intervals are in seconds or milliseconds whatever the
    // tick rate is.
    struct {
        const char *entry;
        int value;
    } defaults[] = {
        { "hop_limit", 64 }, { "mtu", 1500 }, { "accept_ra", 1 }, { "dad_transmits", 1 },
        { "router_solicitations", 3 }, { "router_solicitation_interval", 4 },
        { "router_solicitation_delay", 1 }, { "mldv1_unsolicited_report_interval", 10000 },
        { "mldv2_unsolicited_report_interval", 1000 }, { "temp_valid_lft", 604800 },
        { "max_addresses", 16 }, { "router_probe_interval", 60 },
        { "suppress_frag_ndisc", 1 }, { "disable_ipv6", 0 }, { "forwarding", 0 },
    };
    for (auto &d : defaults)
        KEXPECT_EQ(get_conf(name, d.entry), d.value, "%s", d.entry);
    KEXPECT_EQ(get_conf("default", "accept_dad"), 1);
    KEXPECT_EQ(get_conf("lo", "accept_dad"), -1, "no detection on loopback");
    // Seconds and milliseconds are stored as ticks.
    set_conf(name, "router_solicitation_interval", "2\n");
    KEXPECT_EQ(idev->cnf.rtr_solicit_interval, 2 * HZ);
    ssize_t ret = 0;
    set_conf(name, "mc_forwarding", "1\n", &ret);
    KEXPECT(ret < 0, "mc_forwarding is read-only: %d", (int)ret);
    KEXPECT_EQ(idev->cnf.mc_forwarding, 0);
    // Clears what registration and the writes above sent, so the counts after the next write
    // belong to that write.
    l.drain([](struct nlmsghdr *) { return true; });

    // "all" reaches the default block and every interface, at once.
    set_conf("all", "forwarding", "1\n", &ret);
    // "1\n" is two bytes. A shorter count would make a writing program send the rest again as a
    // second value.
    KEXPECT_EQ(ret, 2, "the whole write is taken");
    KEXPECT_EQ(idev->cnf.forwarding, 1);
    KEXPECT_EQ(init_net.ipv6.devconf_dflt->forwarding, 1);
    KEXPECT_EQ(__in6_dev_get(init_net.loopback_dev)->cnf.forwarding, 1);
    // Exactly one message for the device and one for "all", although the write also changes the
    // default block and the other interfaces.
    netconf_counts n = drain_netconf(l, e.dev()->ifindex, NETCONFA_FORWARDING);
    KEXPECT_EQ(n.for_index, 1);
    KEXPECT_EQ(n.all, 1);
    KEXPECT(ipv6_chk_mcast_addr(e.dev(), &in6addr_linklocal_allrouters, nullptr),
            "a router listens to ff02::2");
    // Writes the value already in force. The handler has to compare old and new, or listeners
    // would be woken for nothing.
    set_conf("all", "forwarding", "1\n");
    n = drain_netconf(l, e.dev()->ifindex, NETCONFA_FORWARDING);
    KEXPECT_EQ(n.for_index + n.all, 0, "an unchanged value tells nobody");
    set_conf("all", "forwarding", "0\n");
    KEXPECT_EQ(idev->cnf.forwarding, 0);
    // Turning forwarding off has to leave the group again; otherwise the host would go on
    // receiving what is meant for routers.
    KEXPECT(!ipv6_chk_mcast_addr(e.dev(), &in6addr_linklocal_allrouters, nullptr));
    l.drain([](struct nlmsghdr *) { return true; });

    // "default" is for interfaces made later: a router learnt on an
    // existing one stays.
    const struct in6_addr gw = a6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
    // Returned with a reference, which is dropped below; the route then stays in the table on the
    // table's own account. It stands for a router learnt from an advertisement.
    struct rt6_info *dflt = rt6_add_dflt_router(&gw, e.dev(), ICMPV6_ROUTER_PREF_MEDIUM);
    KASSERT(dflt);
    dst_release(&dflt->dst);
    set_conf("default", "forwarding", "1\n");
    KEXPECT_EQ(idev->cnf.forwarding, 0);
    dflt = rt6_get_dflt_router(&gw, e.dev());
    KEXPECT(dflt, "the learnt router is kept");
    if (dflt)
        ip6_del_rt(dflt);
    n = drain_netconf(l, e.dev()->ifindex, NETCONFA_FORWARDING);
    KEXPECT_EQ(n.dflt, 1);
    // The device keeps its own value, so it must not be announced when just the default changes.
    KEXPECT_EQ(n.for_index, 0);
    {
        // Registered while the default is 1, so its settings start from the changed block. The
        // inner scope removes it before the default goes back to 0.
        eth_dev later;
        KASSERT(later.dev());
        KEXPECT_EQ(__in6_dev_get(later.dev())->cnf.forwarding, 1);
    }
    set_conf("default", "forwarding", "0\n");
    set_conf(name, "proxy_ndp", "1\n");
    KEXPECT_EQ(idev->cnf.proxy_ndp, 1);
    KEXPECT_EQ(drain_netconf(l, e.dev()->ifindex, NETCONFA_PROXY_NEIGH).for_index, 1);
    set_conf(name, "proxy_ndp", "0\n");

    // disable_ipv6 removes the addresses and brings them back.
    KASSERT(e.up() == 0);
    const struct in6_addr ll = a6(0xfe80, 0, 0, 0, 0x0211, 0x22ff, 0xfe33, 0x4455);
    KEXPECT(ipv6_chk_addr(&init_net, &ll, e.dev(), 1));
    // Written through the file, unlike a plain store to the field: the handler also takes the
    // addresses off the device, which is still up.
    set_conf(name, "disable_ipv6", "1\n");
    KEXPECT_EQ(idev->cnf.disable_ipv6, 1);
    KEXPECT(!ipv6_chk_addr(&init_net, &ll, e.dev(), 1));
    KEXPECT_EQ(__in6_dev_get(e.dev()), idev);
    set_conf(name, "disable_ipv6", "0\n");
    // The enabling write adds the link-local address again, and its detection work is queued, so
    // the flush comes before the check.
    settle();
    KEXPECT(ipv6_chk_addr(&init_net, &ll, e.dev(), 1), "back after enabling");
    e.down();
}

// Compares whole lines of the file. The columns are the address, then interface index, prefix
// length, scope and flags in hexadecimal, then the name padded to eight characters.
KTEST(ipv6_addrconf, if_inet6_lists_every_address)
{
    // Brings the loopback device up for the length of the test, so that ::1 is there to be listed.
    loopback_up up;
    KASSERT(up.err == 0);
    eth_dev e;
    KASSERT(e.dev());
    const struct in6_addr g = a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5);
    KASSERT(add(e.dev(), g, 64) == 0);
    // Flags beyond the low byte are shown too.
    const struct in6_addr n = a6(0x2001, 0xdb8, 0xa, 0, 0, 0, 0, 6);
    KASSERT(add(e.dev(), n, 64, IFA6F_NOPREFIXROUTE) == 0);
    auto *buf = (char *)kzalloc(8192, GFP_KERNEL);
    KASSERT(buf);
    // Read through the kernel's own proc mount, so this test mounts nothing. One byte of the
    // zeroed buffer is left free, which keeps the text terminated for strstr.
    int len = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/if_inet6", buf, 8191);
    KASSERT(len > 0, "%d", len);
    char want[96];
    // Prefix length 0x80 is 128, scope 0x10 is host, and flags 0x80 mean permanent.
    snprintf(want, sizeof(want), "00000000000000000000000000000001 %02x 80 10 80 %8s\n",
             init_net.loopback_dev->ifindex, "lo");
    KEXPECT(strstr(buf, want), "%s in\n%s", want, buf);
    snprintf(want, sizeof(want), "20010db8000900000000000000000005 %02x 40 00 80 %8s\n",
             e.dev()->ifindex, e.dev()->name);
    KEXPECT(strstr(buf, want), "%s in\n%s", want, buf);
    // The flags are 0x80 for permanent plus 0x200 for IFA6F_NOPREFIXROUTE, so 280. A column cut to
    // one byte would show 80 and hide the second flag.
    snprintf(want, sizeof(want), "20010db8000a00000000000000000006 %02x 40 00 280 %8s\n",
             e.dev()->ifindex, e.dev()->name);
    KEXPECT(strstr(buf, want), "%s in\n%s", want, buf);
    KASSERT(del(e.dev(), n, 64) == 0);
    KASSERT(del(e.dev(), g, 64) == 0);
    len = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/if_inet6", buf, 8191);
    KEXPECT(len > 0 && !strstr(buf, "20010db8000900000000000000000005"));
    kfree(buf);
}

namespace {

// Without a device the index is 0, which requests use for any device. The header has one byte for
// flags, so bits above 0xff have to travel in an IFA_FLAGS attribute.
struct ifaddrmsg ifm6(const struct net_device *dev, u8 plen, u8 flags = 0)
{
    struct ifaddrmsg ifm = {};
    ifm.ifa_family = AF_INET6;
    ifm.ifa_prefixlen = plen;
    ifm.ifa_flags = flags;
    ifm.ifa_index = dev ? (u32)dev->ifindex : 0;
    return ifm;
}

} // namespace

// The start-up's undo and the clean-up take the message handlers away
// holding rtnl (with the devices' IPv6 state); they come back afterwards.
KTEST(ipv6_addrconf, message_handlers_leave_under_rtnl)
{
    client c;
    KASSERT(c.ok());
    eth_dev e;
    KASSERT(e.dev());
    const struct in6_addr a = a6(0x2001, 0xdb8, 0xb, 0, 0, 0, 0, 1);
    struct ifaddrmsg ifm = ifm6(e.dev(), 64);
    message m(&ifm, sizeof(ifm));
    m.put(IFA_LOCAL, &a, 16);

    // Takes the handlers away under rtnl, as addrconf_netlink_exit requires. The lock is dropped
    // before the request, whose handling may need it.
    rtnl_lock();
    addrconf::addrconf_netlink_exit();
    rtnl_unlock();
    KEXPECT_EQ(c.request(RTM_NEWADDR, NLM_F_CREATE, m.data(), m.len()), -EOPNOTSUPP);
    KEXPECT(!record(e.dev(), a));
    // Called without rtnl. It must succeed before the test ends, because later tests send address
    // messages too.
    KASSERT(addrconf::addrconf_netlink_init() == 0);
    // The very same message as the refused one, so the handlers' presence is the only difference
    // between the two results.
    KEXPECT_EQ(c.request(RTM_NEWADDR, NLM_F_CREATE, m.data(), m.len()), 0);
    settle();
    KEXPECT(record(e.dev(), a));
}

// Follows one peer address through its messages: malformed ones, adding, replacing, dumping,
// getting and deleting. Netconf, multicast and link requests come after that on the same device.
KTEST(ipv6_addrconf, address_messages)
{
    client c;
    KASSERT(c.ok());
    eth_dev e;
    KASSERT(e.dev());
    const struct in6_addr a = a6(0x2001, 0xdb8, 0x10, 0, 0, 0, 0, 1);
    const struct in6_addr peer = a6(0x2001, 0xdb8, 0x10, 0, 0, 0, 0, 2);
    struct ifa_cacheinfo ci = {};
    // Each row has a single fault. A delete checks the header, attribute sizes and prefix length
    // as an add does, but not the lifetimes; the two lifetime rows therefore get as far as the
    // lookup and answer -EADDRNOTAVAIL.
    struct bad {
        const char *what;
        // 8 is the whole ifaddrmsg. At 4 the header itself is cut short and is refused before any
        // attribute counts.
        int hdrlen;
        u8 plen;
        int addr_len;           // -1: none
        int ci_len;             // -1: none
        int flags_len;          // -1: none
        u32 pref, valid;
        int err;
        int del_err;            // of the same request as a delete
    } bads[] = {
        { "short header", 4, 64, 16, -1, -1, 0, 0, -EINVAL, -EINVAL },
        { "no address", 8, 64, -1, -1, -1, 0, 0, -EINVAL, -EINVAL },
        { "short address", 8, 64, 8, -1, -1, 0, 0, -ERANGE, -ERANGE },
        { "short lifetimes", 8, 64, 16, 8, -1, 0, 0, -ERANGE, -ERANGE },
        { "short flags", 8, 64, 16, -1, 2, 0, 0, -ERANGE, -ERANGE },
        { "prefix length 200", 8, 200, 16, -1, -1, 0, 0, -EINVAL, -EINVAL },
        { "valid lifetime 0", 8, 64, 16, 16, -1, 0, 0, -EINVAL, -EADDRNOTAVAIL },
        { "preferred beyond valid", 8, 64, 16, 16, -1, 100, 50, -EINVAL, -EADDRNOTAVAIL },
    };
    for (auto &b : bads) {
        struct ifaddrmsg ifm = ifm6(e.dev(), b.plen);
        // Sends just hdrlen bytes of the header, which is how the short-header row comes about.
        message m(&ifm, b.hdrlen);
        if (b.addr_len >= 0)
            m.put(IFA_ADDRESS, &a, b.addr_len);
        if (b.ci_len >= 0) {
            ci.ifa_prefered = b.pref;
            ci.ifa_valid = b.valid;
            m.put(IFA_CACHEINFO, &ci, b.ci_len);
        }
        if (b.flags_len >= 0) {
            u32 f = 0;
            m.put(IFA_FLAGS, &f, b.flags_len);
        }
        KEXPECT_EQ(c.request(RTM_NEWADDR, NLM_F_CREATE, m.data(), m.len()), b.err, "%s", b.what);
        KEXPECT(!record(e.dev(), a), "%s", b.what);
        // The same bytes again as a delete. Nothing was added, so even a well-formed one can't
        // succeed.
        KEXPECT_EQ(c.request(RTM_DELADDR, 0, m.data(), m.len()), b.del_err, "delete: %s",
                   b.what);
    }

    // A peer address; every flag bit offered, the kept ones stay.
    struct ifaddrmsg ifm = ifm6(e.dev(), 64);
    message m(&ifm, sizeof(ifm));
    // IFA_LOCAL is the host's own address and IFA_ADDRESS the far end. All 32 flag bits are
    // offered, to show that a sender can't set the ones the kernel keeps to itself.
    m.put(IFA_LOCAL, &a, 16).put(IFA_ADDRESS, &peer, 16).put_u32(IFA_FLAGS, 0xffffffffu);
    KASSERT(c.request(RTM_NEWADDR, NLM_F_CREATE, m.data(), m.len()) == 0);
    settle();
    struct inet6_ifaddr r;
    KASSERT(record(e.dev(), a, &r));
    KEXPECT(ipv6_addr_equal(&r.peer_addr, &peer));
    // Permanent and tentative are masked out because they come from the lifetime and the
    // detection, not from the request. What is left must be exactly the accepted bits.
    KEXPECT_EQ(r.flags & ~(u32)(IFA6F_PERMANENT | IFA6F_TENTATIVE), 0x312u, "%x", r.flags);
    KEXPECT_EQ(route_to(e.dev(), peer).plen, 128);
    // The address exists, and without NLM_F_REPLACE a second add is a duplicate and not an update.
    KEXPECT_EQ(c.request(RTM_NEWADDR, NLM_F_CREATE, m.data(), m.len()), -EEXIST);

    // Replaced: new lifetimes, and the dump reports what is left of them.
    ci.ifa_prefered = 100;
    ci.ifa_valid = 200;
    message rep(&ifm, sizeof(ifm));
    rep.put(IFA_LOCAL, &a, 16).put(IFA_ADDRESS, &peer, 16).put(IFA_CACHEINFO, &ci, sizeof(ci));
    // NLM_F_EXCL wins over NLM_F_REPLACE: the address exists, so the request fails and the
    // lifetimes stay as they were.
    KEXPECT_EQ(c.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, rep.data(),
                         rep.len()),
               -EEXIST);
    // The replacement carries finite lifetimes and no flags. The address stops being permanent
    // and, with the no-prefix-route flag gone, gets an expiring /64 route, the one the peer lookup
    // finds after the delete.
    KASSERT(c.request(RTM_NEWADDR, NLM_F_REPLACE, rep.data(), rep.len()) == 0);
    KASSERT(record(e.dev(), a, &r));
    KEXPECT_EQ(r.valid_lft, 200u);
    KEXPECT(!(r.flags & IFA6F_PERMANENT));
    struct ifaddrmsg any = ifm6(nullptr, 0);
    int seen = 0;
    KEXPECT(c.dump(RTM_GETADDR, &any, sizeof(any), [&](struct nlmsghdr *nlh) {
        auto *h = (struct ifaddrmsg *)nlmsg_data(nlh);
        if (h->ifa_index != (u32)e.dev()->ifindex)
            return;
        struct nlattr *lo = nlmsg_find_attr(nlh, sizeof(*h), IFA_LOCAL);
        struct nlattr *ad = nlmsg_find_attr(nlh, sizeof(*h), IFA_ADDRESS);
        struct nlattr *cia = nlmsg_find_attr(nlh, sizeof(*h), IFA_CACHEINFO);
        // Both addresses must match, so the device's other entries can't be counted as this one.
        if (!lo || !ad || !cia || memcmp(nla_data(lo), &a, 16) || memcmp(nla_data(ad), &peer, 16))
            return;
        auto *got = (struct ifa_cacheinfo *)nla_data(cia);
        // The dump reports time left, so a slow run may show less; up to ten seconds may pass.
        // Both values fall together and stay 100 apart, for example 98 and 198.
        KEXPECT(got->ifa_valid <= 200 && got->ifa_valid >= 190, "%u", got->ifa_valid);
        KEXPECT(got->ifa_prefered <= 100 && got->ifa_prefered + 100 == got->ifa_valid,
                "%u %u", got->ifa_prefered, got->ifa_valid);
        KEXPECT_EQ(h->ifa_scope, RT_SCOPE_UNIVERSE);
        seen++;
    }) > 0);
    KEXPECT_EQ(seen, 1);

    // Get one: by address, on any device; absent ones are refused.
    message q(&any, sizeof(any));
    q.put(IFA_ADDRESS, &a, 16);
    int answers = 0;
    KEXPECT_EQ(c.request(RTM_GETADDR, 0, q.data(), q.len(), [&](struct nlmsghdr *) { answers++; }),
               0);
    KEXPECT_EQ(answers, 1);
    message q2(&any, sizeof(any));
    // The peer belongs to the other end of the link. It is not an address of this host, so a
    // lookup by it finds nothing.
    q2.put(IFA_ADDRESS, &peer, 16);
    KEXPECT_EQ(c.request(RTM_GETADDR, 0, q2.data(), q2.len()), -EADDRNOTAVAIL);

    message d(&ifm, sizeof(ifm));
    // The delete names the local address alone. The prefix length, 64, comes from the header and
    // must match the record.
    d.put(IFA_LOCAL, &a, 16);
    KEXPECT_EQ(c.request(RTM_DELADDR, 0, d.data(), d.len()), 0);
    KEXPECT(!record(e.dev(), a));
    // The peer's host route goes; the expiring prefix route stays its time.
    KEXPECT_EQ(route_to(e.dev(), peer).plen, 64);

    // Netconf: the index is required; -2 answers the default block.
    struct netconfmsg ncm = { AF_INET6 };
    message n0(&ncm, sizeof(ncm));
    KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, n0.data(), n0.len()), -EINVAL);
    message nshort(&ncm, sizeof(ncm));
    // Two bytes where an index needs four. The size check fails before the contents matter, so any
    // bytes will do.
    nshort.put(NETCONFA_IFINDEX, &any, 2);
    KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, nshort.data(), nshort.len()), -ERANGE);
    struct {
        int index, err;
    } nc[] = { { NETCONFA_IFINDEX_DEFAULT, 0 }, { NETCONFA_IFINDEX_ALL, 0 },
               { e.dev()->ifindex, 0 }, { 0x7fff0000, -EINVAL } };
    for (auto &k : nc) {
        message n(&ncm, sizeof(ncm));
        n.put_u32(NETCONFA_IFINDEX, (u32)k.index);
        // -99 is none of the indexes asked for, so a reply without the attribute fails the
        // comparison instead of passing by chance.
        int got = -99;
        KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, n.data(), n.len(),
                             [&](struct nlmsghdr *nlh) {
                                 if (struct nlattr *i = nlmsg_find_attr(
                                         nlh, sizeof(struct netconfmsg), NETCONFA_IFINDEX))
                                     got = nla_get_s32(i);
                             }),
                   k.err, "index %d", k.index);
        if (!k.err)
            KEXPECT_EQ(got, k.index);
    }
    // The multicast dump lists the device's groups.
    int groups = 0;
    KEXPECT(c.dump(RTM_GETMULTICAST, &any, sizeof(any), [&](struct nlmsghdr *nlh) {
        auto *h = (struct ifaddrmsg *)nlmsg_data(nlh);
        struct nlattr *g = nlmsg_find_attr(nlh, sizeof(*h), IFA_MULTICAST);
        // Matches device, length and contents, since the dump covers all devices. A count of two
        // would mean that the group is listed twice.
        if (h->ifa_index == (u32)e.dev()->ifindex && g && nla_len(g) == 16 &&
            !memcmp(nla_data(g), &in6addr_linklocal_allnodes, 16) && h->ifa_prefixlen == 128)
            groups++;
    }) > 0);
    KEXPECT_EQ(groups, 1, "ff02::1 once");
    // The link dump carries the IPv6 part of every device with IPv6 state.
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_INET6;
    int links = 0;
    KEXPECT(c.dump(RTM_GETLINK, &ifi, sizeof(ifi), [&](struct nlmsghdr *nlh) {
        auto *h = (struct ifinfomsg *)nlmsg_data(nlh);
        struct nlattr *pi = nlmsg_find_attr(nlh, sizeof(*h), IFLA_PROTINFO);
        // The exact size of the nested IPv6 part is pinned, so adding, dropping or resizing an
        // attribute in it fails here and this number has to follow.
        if (h->ifi_index == e.dev()->ifindex && pi && nla_len(pi) == 528)
            links++;
    }) > 0);
    KEXPECT_EQ(links, 1);
}

namespace {

// Shared between the test and its thread. The thread writes state and dead, and the test reads
// them after kthread_stop has returned.
struct holder_arg {
    // The reference is taken by the test and dropped by the thread.
    struct inet6_ifaddr *ifp;
    struct net_device *dev;
    int state;                  // of the address, seen before the last put
    int dead;                   // of its interface
};

// Drops the held address once unregistration has taken the device's IPv6
// state away, which is while unregister_netdev waits for references.
int put_after_unregister(void *data)
{
    auto *h = (holder_arg *)data;
    // The pointer is just compared with null, never followed, so no RCU read section is needed.
    // The device can't go away meanwhile, because the held address keeps its interface state and
    // so the device.
    while (rcu_access_pointer(h->dev->ip6_ptr))
        msleep(1);
    // Both values are read before the put, since the last put may free the address and its
    // interface state.
    h->state = h->ifp->state;
    h->dead = h->ifp->idev->dead;
    in6_ifa_put(h->ifp);
    // Stays until it is told to stop, so that kthread_stop finds a live thread however early the
    // address was released.
    return wait_for_stop();
}

} // namespace

// Unregisters a device while a thread holds one of its two addresses. The record has to stay
// readable, marked dead, until it is let go, and unregistration has to finish afterwards.
KTEST(ipv6_addrconf, unregister_with_addresses_held)
{
    const struct in6_addr g = a6(0x2001, 0xdb8, 0x11, 0, 0, 0, 0, 1);
    const struct in6_addr g2 = a6(0x2001, 0xdb8, 0x12, 0, 0, 0, 0, 1);
    // Declared outside the inner scope because the thread uses it while e is being destroyed
    // there.
    holder_arg h = {};
    struct task_struct *t = nullptr;
    {
        eth_dev e;
        KASSERT(e.dev());
        KASSERT(add(e.dev(), g, 64) == 0 && add(e.dev(), g2, 64) == 0);
        KASSERT(e.up() == 0);
        // The reference is taken before the thread starts and before the scope ends, so the
        // address can't be freed between them.
        h.ifp = ipv6_get_ifaddr(&init_net, &g, e.dev(), 1);
        KASSERT(h.ifp);
        h.dev = e.dev();
        t = kthread_run(put_after_unregister, &h, "ktac_hold");
        KASSERT(!IS_ERR(t));
        // Unregistration here waits until the held address lets go.
    }
    // Returns after the thread has ended, so what it stored in h is complete.
    kthread_stop(t);
    KEXPECT_EQ(h.state, INET6_IFADDR_STATE_DEAD);
    KEXPECT_EQ(h.dead, 1);
    KEXPECT(!ipv6_chk_addr(&init_net, &g, nullptr, 0));
    KEXPECT(!ipv6_chk_addr(&init_net, &g2, nullptr, 0));
}

namespace {

// Set before the pause is armed and read by the thread that takes the interface down.
struct net_device *going_dev;

int take_ipv6_off(void *)
{
    rtnl_lock();
    // The second argument asks for full removal, as at unregistration: the IPv6 state is detached
    // and marked dead, not just emptied.
    addrconf_ifdown(going_dev, 1);
    rtnl_unlock();
    return 0;
}

// Held between hashing its address and linking it: the interface goes.
void interface_goes(struct inet6_dev *)
{
    struct ktest_thread_end end;
    // The removal takes rtnl, which the adding task does not hold here. Running it in another
    // thread makes it a true concurrent removal in the middle of the add.
    ktest_run_in_thread(take_ipv6_off, nullptr, "ktac_down", &end);
}

} // namespace

// An address added without the rtnl lock (as one an advertisement makes)
// while the interface goes: refused, and nothing of it stays behind.
KTEST(ipv6_addrconf, address_added_while_interface_goes)
{
    const struct in6_addr g = a6(0x2001, 0xdb8, 0x13, 0, 0, 0, 0, 1);
    eth_dev e;
    KASSERT(e.dev());
    // A counted reference, so idev can still be inspected once the device has given it up. It is
    // dropped at the end.
    struct inet6_dev *idev = in6_dev_get(e.dev());
    KASSERT(idev);
    going_dev = e.dev();
    // The function is put in place before the task, because storing the task is what arms the
    // pause.
    addrconf::add_addr_pause.fn = interface_goes;
    WRITE_ONCE(addrconf::add_addr_pause.task, current);
    // The valid lifetime, 3600, comes before the preferred one, 1800, the other way round from
    // inet6_addr_add.
    struct inet6_ifaddr *ifp =
        ipv6_add_addr(idev, &g, nullptr, 64, ipv6_addr_scope(&g), 0, 3600, 1800);
    // The pause clears its task when it fires, so null here proves that the interface really went
    // in the middle of the add. Without this check the test could pass without hitting the window.
    bool reached = !READ_ONCE(addrconf::add_addr_pause.task);
    // Disarms the pause if it was never reached, so that a later add from this task doesn't run
    // into it.
    WRITE_ONCE(addrconf::add_addr_pause.task, nullptr);
    KEXPECT(reached);
    KEXPECT(idev->dead);
    // The add has to notice the dead interface after hashing and undo the hashing, which the
    // following checks on the table and the list confirm.
    KEXPECT_EQ(IS_ERR(ifp) ? PTR_ERR(ifp) : 0L, (long)-ENODEV);
    KEXPECT(!record(e.dev(), g), "not in the table");
    read_lock_bh(&idev->lock);
    bool empty = list_empty(&idev->addr_list);
    read_unlock_bh(&idev->lock);
    KEXPECT(empty, "not on the dead interface");
    if (!IS_ERR(ifp)) {
        // Left on the dead interface: its removal there reports nothing and
        // so would not free the route, which holds the device.
        rtnl_lock();
        dst_free(&ifp->rt->dst);
        ipv6_del_addr(ifp);
        rtnl_unlock();
    }
    in6_dev_put(idev);
}

// Adds, looks up and deletes on one device from all CPUs at once. Failures are counted in an
// atomic and judged at the end, since several threads report them.
KTEST(ipv6_addrconf, changes_from_every_cpu)
{
    eth_dev e;
    KASSERT(e.dev());
    struct net_device *dev = e.dev();
    atomic_t failures = ATOMIC_INIT(0);
    constexpr int ROUNDS = 40;
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        for (int i = 0; i < ROUNDS; i++) {
            // The CPU number is part of the /64 prefix, so no two CPUs add the same address and
            // -EEXIST can't occur. i + 1 avoids the all-zero host part.
            struct in6_addr a = a6(0x2001, 0xdb8, 0x20, (u16)cpu, 0, 0, 0, (u16)(i + 1));
            // The CPU's partner in a pair: 0 and 1 look at each other's addresses, as do 2 and 3.
            // The partner may not have added it yet or may be deleting it, so either answer is
            // right.
            struct in6_addr other = a6(0x2001, 0xdb8, 0x20, (u16)(cpu ^ 1), 0, 0, 0, (u16)(i + 1));
            if (add(dev, a, 64) != 0)
                atomic_inc(&failures);
            if (!ipv6_chk_addr(&init_net, &a, dev, 1))
                atomic_inc(&failures);
            // Another CPU's addresses come and go meanwhile.
            (void)ipv6_chk_addr(&init_net, &other, dev, 1);
            // Takes and drops a reference to an address that its own CPU may be removing at that
            // moment.
            if (struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &other, dev, 1))
                in6_ifa_put(ifp);
            // Odd rounds delete their address again and even ones leave it, so 20 of 40 stay per
            // CPU, or 80 on four CPUs.
            if (i % 2 && (del(dev, a, 64) != 0 || ipv6_chk_addr(&init_net, &a, dev, 1)))
                atomic_inc(&failures);
        }
    }));
    KEXPECT_EQ(atomic_read(&failures), 0);
    // Room for one entry is enough, as list_of returns the full count anyway.
    struct in6_addr l[1];
    int left = list_of(dev, l, 1);
    KEXPECT_EQ(left, (int)num_online_cpus() * (ROUNDS / 2));
    int cpu;
    for_each_online_cpu(cpu)
        for (int i = 0; i < ROUNDS; i += 2)
            KEXPECT_EQ(del(dev, a6(0x2001, 0xdb8, 0x20, (u16)cpu, 0, 0, 0, (u16)(i + 1)), 64), 0);
    KEXPECT_EQ(list_of(dev, l, 1), 0);
}

// Covers losing and regaining IPv6 with the MTU, then the interface token, then how intervals are
// reported. The last two work on the state made when the MTU went back up.
KTEST(ipv6_addrconf, mtu_and_token)
{
    eth_dev e;
    KASSERT(e.dev());
    struct net_device *dev = e.dev();
    // Below 1280 the device loses its IPv6 state; back above, it gets it again.
    rtnl_lock();
    KEXPECT_EQ(dev_set_mtu(dev, 1279), 0);
    KEXPECT(!dev->ip6_ptr, "no IPv6 on a 1279-byte link");
    KEXPECT_EQ(dev_set_mtu(dev, 1400), 0);
    struct inet6_dev *idev = __in6_dev_get(dev);
    KEXPECT(idev);
    // The new state takes its IPv6 MTU from the device as it is now, not from the value before the
    // drop.
    if (idev)
        KEXPECT_EQ(idev->cnf.mtu6, 1400);
    rtnl_unlock();
    KASSERT(idev);
    // The state is a new one, so the setting made by eth_dev was lost with the old one and has to
    // be made again.
    idev->cnf.accept_dad = 0;

    // The interface token through the link message's IPv6 part.
    client c;
    KASSERT(c.ok());
    // The token is the low 64 bits of an address. The one good case comes last, so its value is
    // still in place for the comparison below.
    struct token_case {
        const char *what;
        struct net_device *dev;
        struct in6_addr token;
        int len;
        int err;
    } cases[] = {
        { "all zero", dev, in6addr_any, 16, -EINVAL },
        { "short", dev, a6(1, 2, 3, 4, 0, 0, 0, 0), 8, -EINVAL },
        { "on the loopback device", init_net.loopback_dev, a6(0, 0, 0, 0, 1, 2, 3, 4), 16, -EINVAL },
        { "an identifier", dev, a6(0, 0, 0, 0, 0x1111, 0x2222, 0x3333, 0x4444), 16, 0 },
    };
    for (auto &k : cases) {
        struct ifinfomsg ifi = {};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = k.dev->ifindex;
        message m(&ifi, sizeof(ifi));
        // The token sits two levels deep, under the address-family part and then AF_INET6. The
        // payload length is k.len, which allows a cut-off token.
        m.begin_nest(IFLA_AF_SPEC).begin_nest(AF_INET6).put(IFLA_INET6_TOKEN, &k.token, k.len);
        m.end_nest().end_nest();
        KEXPECT_EQ(c.request(RTM_SETLINK, 0, m.data(), m.len()), k.err, "%s", k.what);
    }
    const struct in6_addr want = a6(0, 0, 0, 0, 0x1111, 0x2222, 0x3333, 0x4444);
    KEXPECT(!memcmp(idev->token.s6_addr + 8, want.s6_addr + 8, 8));

    // A token is taken exactly when advertisements are.
    struct accept_case {
        // With forwarding off any nonzero accept_ra will do, even -1. With forwarding on only 2
        // does: 1 and 3 are refused.
        int accept_ra, forwarding, err;
    } accepts[] = {
        { 0, 0, -EINVAL }, { 1, 1, -EINVAL }, { 3, 1, -EINVAL },
        { 1, 0, 0 },       { 2, 1, 0 },       { -1, 0, 0 },
    };
    // The fields are changed directly, without the handlers' side effects, and restored once the
    // table is done.
    const int saved_ra = idev->cnf.accept_ra, saved_fwd = idev->cnf.forwarding;
    for (auto &k : accepts) {
        idev->cnf.accept_ra = k.accept_ra;
        idev->cnf.forwarding = k.forwarding;
        struct ifinfomsg ifi = {};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = dev->ifindex;
        message m(&ifi, sizeof(ifi));
        m.begin_nest(IFLA_AF_SPEC).begin_nest(AF_INET6).put(IFLA_INET6_TOKEN, &want, 16);
        m.end_nest().end_nest();
        KEXPECT_EQ(c.request(RTM_SETLINK, 0, m.data(), m.len()), k.err,
                   "accept_ra %d, forwarding %d", k.accept_ra, k.forwarding);
    }
    idev->cnf.accept_ra = saved_ra;
    idev->cnf.forwarding = saved_fwd;
    // The loopback case was refused, and it must not have stored its token before failing.
    KEXPECT(!memcmp(__in6_dev_get(init_net.loopback_dev)->token.s6_addr, in6addr_any.s6_addr, 16));

    // Intervals go out in milliseconds: the longest a seconds file takes
    // does not fit and is reported at the limit rather than wrapped.
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    // 8589934 seconds are 8589934000 milliseconds, far beyond the 2147483647 a signed 32-bit value
    // holds, so INT_MAX is reported, and INT_MIN for the negative one. 3 seconds fit and go out as
    // 3000.
    const struct {
        const char *entry, *text;
        int index;
        s32 ms;
    } intervals[] = {
        { "router_solicitation_interval", "8589934\n", DEVCONF_RTR_SOLICIT_INTERVAL, INT_MAX },
        { "router_probe_interval", "-8589934\n", DEVCONF_RTR_PROBE_INTERVAL, INT_MIN },
        { "router_solicitation_delay", "3\n", DEVCONF_RTR_SOLICIT_DELAY, 3000 },
    };
    for (auto &k : intervals)
        set_conf(dev->name, k.entry, k.text);
    // Shows that the write was taken in full, so the limit seen below comes from the conversion to
    // milliseconds and not from a refused or shortened setting.
    KEXPECT_EQ(idev->cnf.rtr_solicit_interval, 8589934 * HZ);
    s32 conf[DEVCONF_MAX] = {};
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_INET6;
    KEXPECT(c.dump(RTM_GETLINK, &ifi, sizeof(ifi), [&](struct nlmsghdr *nlh) {
        auto *h = (struct ifinfomsg *)nlmsg_data(nlh);
        struct nlattr *pi = nlmsg_find_attr(nlh, sizeof(*h), IFLA_PROTINFO);
        struct nlattr *a = pi ? nla_find_nested(pi, IFLA_INET6_CONF) : nullptr;
        // The array must have exactly the expected size before it is copied; its slots are then
        // indexed by the DEVCONF_ numbers.
        if (h->ifi_index == dev->ifindex && a && nla_len(a) == (int)sizeof(conf))
            memcpy(conf, nla_data(a), sizeof(conf));
    }) > 0);
    for (auto &k : intervals)
        KEXPECT_EQ(conf[k.index], k.ms, "%s", k.entry);
}

// The same add and delete through the ioctl entry points, which find the device by the index
// inside the request. They are called without rtnl held.
KTEST(ipv6_addrconf, address_ioctls)
{
    eth_dev e;
    KASSERT(e.dev());
    const struct in6_addr a = a6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 7);
    struct in6_ifreq req = {};
    req.ifr6_addr = a;
    req.ifr6_prefixlen = 64;
    req.ifr6_ifindex = e.dev()->ifindex;
    // For the rest of the test the user-copy routines accept kernel addresses, so req can be
    // passed from the stack.
    ktest_fs::kernel_ds ds;
    KEXPECT_EQ(addrconf_add_ifaddr(&init_net, as_user_ptr((void *)&req)), 0);
    settle();
    struct inet6_ifaddr r;
    KASSERT(record(e.dev(), a, &r));
    KEXPECT(r.flags & IFA6F_PERMANENT);
    // The request has no field for lifetimes, so an address added this way is permanent.
    KEXPECT_EQ(r.valid_lft, LIFETIME6_INFINITE);
    KEXPECT_EQ(addrconf_add_ifaddr(&init_net, as_user_ptr((void *)&req)), -EEXIST);
    KEXPECT_EQ(addrconf_del_ifaddr(&init_net, as_user_ptr((void *)&req)), 0);
    KEXPECT(!record(e.dev(), a));
    KEXPECT_EQ(addrconf_del_ifaddr(&init_net, as_user_ptr((void *)&req)), -EADDRNOTAVAIL);
    // One more than an address has bits. The rest of the request is unchanged and was accepted
    // before, so the length alone causes the refusal.
    req.ifr6_prefixlen = 129;
    KEXPECT_EQ(addrconf_add_ifaddr(&init_net, as_user_ptr((void *)&req)), -EINVAL);
    // The point-to-point destination needs an IPv6-in-IPv4 tunnel.
    KEXPECT_EQ(addrconf_set_dstaddr(&init_net, as_user_ptr((void *)&req)), -ENODEV);
    // Address 0 isn't mapped, so the copy itself fails even while kernel addresses are accepted.
    KEXPECT_EQ(addrconf_add_ifaddr(&init_net, user_ptr<void>(nullptr)), -EFAULT);
}
