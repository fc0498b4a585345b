// Stand-ins for IPv4 functions whose owners have not landed them yet, by
// owner. Each gives the result of "not available"; whoever lands the real
// function deletes its stand-in here.
#include <tovra/inetdevice.h>
#include <tovra/route.h>
#include <tovra/ip.h>
#include <tovra/arp.h>
#include <tovra/mroute.h>
#include <tovra/igmp.h>
#include <tovra/init.h>
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include "arp_internal.h"

extern "C" {

// ---- ARP ------------------------------------------------------------------------------------

// FIXME(#44): the C entry of the group mapping comes with the ARP table.
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
    return arp::mc_map(addr, haddr, dev->type, dev->broadcast, dev->addr_len, dir);
}

// ---- output ---------------------------------------------------------------------------------

// FIXME(#44): nothing is sent before the output path exists.
int ip_local_out(struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

// ---- interface addresses, route lookup ------------------------------------------------------

// FIXME(#44): no address exists before interface addresses do.
struct net_device *__ip_dev_find(struct net *, __be32, bool)
{
    return nullptr;
}

// FIXME(#44): the device's IPv4 state as interface addresses keep it.
struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
    struct in_device *in_dev = nullptr;
    rcu_read_lock();
    if (struct net_device *dev = dev_get_by_index_rcu(net, ifindex))
        in_dev = rcu_dereference(dev->ip_ptr);
    rcu_read_unlock();
    return in_dev;
}

// FIXME(#44): the last reference of an in_device frees it as interface
// addresses will.
void in_dev_finish_destroy(struct in_device *idev)
{
    WARN_ON(idev->mc_list);
    kfree(idev->mc_hash);
    dev_put(idev->dev);
    kfree(idev);
}

// FIXME(#44): no route exists before route lookups do.
struct rtable *ip_route_output_flow(struct net *, struct flowi4 *, struct sock *)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}

// FIXME(#44): no cached route knows about memberships before routes exist.
void ip_rt_multicast_event(struct in_device *)
{
}

// FIXME(#44): IPv4 start-up (ip_init) registers IGMP's files and device
// events; until it does, this does.
static int __init igmp_standin_init(void)
{
    return igmp_mc_init();
}
fs_initcall(igmp_standin_init);

// ---- multicast routing ----------------------------------------------------------------------

// FIXME(#44): PIM version 1 messages are dropped until multicast routing.
int pim_rcv_v1(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

}
