// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/netlink.h>
#include <tovra/inetdevice.h>
#include <tovra/route.h>

// ---- ARP -------------------------------------------------------------------------------

// FIXME(#44): no ARP table yet, so no entries to take down.
extern "C" void arp_ifdown(struct net_device *)
{
}

// ---- Interface addresses and route entries ---------------------------------------------

// FIXME(#44): without interface addresses no device has IPv4 state or a
// source address, and no address event ever comes.
extern "C" {
struct in_device *inetdev_by_index(struct net *, int)
{
    return nullptr;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *, __be32, __be32)
{
    return nullptr;
}

__be32 inet_select_addr(const struct net_device *, __be32, int)
{
    return 0;
}

int register_inetaddr_notifier(struct notifier_block *)
{
    return 0;
}
}

// FIXME(#44): no route entries are cached yet, so there is nothing to
// invalidate, move or list.
extern "C" {
void rt_cache_flush(struct net *)
{
}

void rt_flush_dev(struct net_device *)
{
}

int ip_rt_dump(struct sk_buff *skb, struct netlink_callback *)
{
    return (int)skb->len;
}
}
