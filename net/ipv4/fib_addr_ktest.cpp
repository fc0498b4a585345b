// In-kernel tests of the routes that follow interface addresses (local,
// broadcast and subnet routes added and removed with each address, a device
// going down and up) and of reverse-path validation of packet sources.
#include <tovra/ktest.h>
#include <tovra/ip_fib.h>
#include <tovra/ip.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/in.h>
#include "../core/net_ktest.h"
#include "ipv4_ktest.h"

namespace {

using ipv4_ktest::ip4;

struct addr_dev {
    net_ktest::test_netdev t{ "fiba%d", 6 };
    addr_dev()
    {
        if (!t.dev)
            return;
        rtnl_lock();
        (void)dev_open(t.dev);
        rtnl_unlock();
    }
    bool ok() const { return t.dev && (t.dev->flags & IFF_UP); }
};

// RTM_NEWADDR or RTM_DELADDR of local/len (broadcast brd, or none).
int addr(net_ktest::client &c, int type, struct net_device *dev, __be32 local, u8 len, __be32 brd)
{
    struct ifaddrmsg ifm = {};
    ifm.ifa_family = AF_INET;
    ifm.ifa_prefixlen = len;
    ifm.ifa_index = (u32)dev->ifindex;
    net_ktest::message m(&ifm, sizeof(ifm));
    m.put_u32(IFA_LOCAL, local).put_u32(IFA_ADDRESS, local);
    if (brd)
        m.put_u32(IFA_BROADCAST, brd);
    return c.request(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0, m.data(), m.len());
}

// The route a table gives for dst: its type and prefix length, or -1 for
// none; the next hop's device through dev when asked.
int route_of(u32 table, __be32 dst, int *plen = nullptr, struct net_device **dev = nullptr)
{
    struct fib_table *tb = fib_get_table(&init_net, table);
    if (!tb)
        return -1;
    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    struct fib_result res;
    rcu_read_lock();
    int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!err && plen)
        *plen = res.prefixlen;
    if (!err && dev)
        *dev = FIB_RES_DEV(res);
    rcu_read_unlock();
    return err ? -1 : res.type;
}

} // namespace

KTEST(ipv4_fib, addresses_bring_and_take_their_routes)
{
    addr_dev d;
    KASSERT(d.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    KASSERT(addr(c, RTM_NEWADDR, d.t.dev, ip4(192, 168, 1, 10), 24, ip4(192, 168, 1, 255)) == 0);

    // A local route, broadcast routes for the address's broadcast and both
    // ends of the subnet, and the subnet route in the main table.
    int plen = -1;
    struct net_device *via = nullptr;
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 10), &plen), RTN_LOCAL);
    KEXPECT_EQ(plen, 32);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 255), &plen), RTN_BROADCAST);
    KEXPECT_EQ(plen, 32);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 0), &plen), RTN_BROADCAST);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 11)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(192, 168, 1, 77), &plen, &via), RTN_UNICAST);
    KEXPECT_EQ(plen, 24);
    KEXPECT(via == d.t.dev);
    {
        // Made by the kernel, with the address as their source.
        struct fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
        KASSERT(tb);
        struct flowi4 fl4 = {};
        fl4.daddr = ip4(192, 168, 1, 77);
        struct fib_result res;
        rcu_read_lock();
        int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
        if (!err) {
            KEXPECT_EQ(res.fi->fib_protocol, RTPROT_KERNEL);
            KEXPECT_EQ(res.fi->fib_prefsrc, ip4(192, 168, 1, 10));
            KEXPECT_EQ(res.scope, RT_SCOPE_LINK);
        }
        rcu_read_unlock();
        KEXPECT_EQ(err, 0);
    }
    KEXPECT_EQ(inet_addr_type(&init_net, ip4(192, 168, 1, 10)), RTN_LOCAL);
    KEXPECT_EQ(inet_dev_addr_type(&init_net, d.t.dev, ip4(192, 168, 1, 10)), RTN_LOCAL);

    // /32 and /31 addresses get no network broadcast routes; the /32 no
    // subnet route either.
    KASSERT(addr(c, RTM_NEWADDR, d.t.dev, ip4(10, 80, 0, 1), 32, 0) == 0);
    KASSERT(addr(c, RTM_NEWADDR, d.t.dev, ip4(10, 81, 0, 1), 31, 0) == 0);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(10, 80, 0, 1)), RTN_LOCAL);
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(10, 80, 0, 1)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(10, 81, 0, 0), &plen), RTN_UNICAST);
    KEXPECT_EQ(plen, 31);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(10, 81, 0, 0)), -1);

    // The device going down takes its routes but the local ones; up again
    // brings them back.
    rtnl_lock();
    dev_close(d.t.dev);
    rtnl_unlock();
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(192, 168, 1, 77)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 10)), RTN_LOCAL);
    rtnl_lock();
    KEXPECT_EQ(dev_open(d.t.dev), 0);
    rtnl_unlock();
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(192, 168, 1, 77)), RTN_UNICAST);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 255)), RTN_BROADCAST);

    // Deleting the address deletes its routes.
    KEXPECT_EQ(addr(c, RTM_DELADDR, d.t.dev, ip4(192, 168, 1, 10), 24, ip4(192, 168, 1, 255)), 0);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 10)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 255)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(192, 168, 1, 0)), -1);
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(192, 168, 1, 77)), -1);
    KEXPECT_NE(inet_addr_type(&init_net, ip4(192, 168, 1, 10)), RTN_LOCAL);
    KEXPECT_EQ(addr(c, RTM_DELADDR, d.t.dev, ip4(10, 80, 0, 1), 32, 0), 0);
    KEXPECT_EQ(addr(c, RTM_DELADDR, d.t.dev, ip4(10, 81, 0, 1), 31, 0), 0);
    KEXPECT_EQ(route_of(RT_TABLE_MAIN, ip4(10, 81, 0, 0)), -1);
}

// The same local address on two devices: deleting it from one keeps it
// local through the other.
KTEST(ipv4_fib, an_address_on_two_devices_stays_local)
{
    addr_dev a, b;
    KASSERT(a.ok() && b.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    KASSERT(addr(c, RTM_NEWADDR, a.t.dev, ip4(10, 95, 0, 1), 24, 0) == 0);
    KASSERT(addr(c, RTM_NEWADDR, b.t.dev, ip4(10, 95, 0, 1), 24, 0) == 0);
    KEXPECT_EQ(addr(c, RTM_DELADDR, a.t.dev, ip4(10, 95, 0, 1), 24, 0), 0);
    struct net_device *via = nullptr;
    KEXPECT_EQ(route_of(RT_TABLE_LOCAL, ip4(10, 95, 0, 1), nullptr, &via), RTN_LOCAL);
    KEXPECT(via == b.t.dev);
    KEXPECT_EQ(inet_addr_type(&init_net, ip4(10, 95, 0, 1)), RTN_LOCAL);
    KEXPECT_EQ(addr(c, RTM_DELADDR, b.t.dev, ip4(10, 95, 0, 1), 24, 0), 0);
    KEXPECT_NE(inet_addr_type(&init_net, ip4(10, 95, 0, 1)), RTN_LOCAL);
}

// Reverse-path validation: a source routed only through another interface
// fails strict filtering with -EXDEV and passes loose filtering; a source
// with no route at all fails both.
KTEST(ipv4_fib, reverse_path_filtering)
{
    addr_dev a, b;
    KASSERT(a.ok() && b.ok());
    net_ktest::client c;
    KASSERT(c.ok());
    KASSERT(addr(c, RTM_NEWADDR, a.t.dev, ip4(10, 96, 0, 1), 24, 0) == 0);
    KASSERT(addr(c, RTM_NEWADDR, b.t.dev, ip4(10, 97, 0, 1), 24, 0) == 0);
    struct in_device *idev = __in_dev_get_rtnl(b.t.dev);
    KASSERT(idev);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb->dev = b.t.dev;
    int saved_all = IPV4_DEVCONF_ALL(&init_net, RP_FILTER);
    int saved = IN_DEV_CONF_GET(idev, RP_FILTER);
    IPV4_DEVCONF_ALL(&init_net, RP_FILTER) = 0;
    u32 itag = 7;
    struct {
        int mode;
        __be32 src;
        int expect;
    } cases[] = {
        { 0, ip4(10, 96, 0, 9), 0 },         // no filtering: accepted untested
        { 1, ip4(10, 97, 0, 9), 1 },         // its own subnet: a next hop of host scope
        { 1, ip4(10, 96, 0, 9), -EXDEV },    // routed through the other interface
        { 2, ip4(10, 96, 0, 9), 0 },
        { 1, ip4(10, 98, 0, 9), -EXDEV },    // no route at all
        { 2, ip4(10, 98, 0, 9), -EXDEV },
    };
    for (auto &k : cases) {
        rtnl_lock();
        IN_DEV_CONF_SET(idev, RP_FILTER, k.mode);
        rtnl_unlock();
        rcu_read_lock();
        int r = fib_validate_source(skb, k.src, ip4(10, 97, 0, 1), 0, 0, b.t.dev, idev, &itag);
        rcu_read_unlock();
        KEXPECT_EQ(r, k.expect, "mode %d source %pI4", k.mode, &k.src);
        if (r >= 0)
            KEXPECT_EQ(itag, 0U);
    }
    rtnl_lock();
    IN_DEV_CONF_SET(idev, RP_FILTER, saved);
    rtnl_unlock();
    IPV4_DEVCONF_ALL(&init_net, RP_FILTER) = saved_all;
    kfree_skb(skb);
    KEXPECT_EQ(addr(c, RTM_DELADDR, a.t.dev, ip4(10, 96, 0, 1), 24, 0), 0);
    KEXPECT_EQ(addr(c, RTM_DELADDR, b.t.dev, ip4(10, 97, 0, 1), 24, 0), 0);
}
