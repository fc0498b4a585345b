// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/init.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/netlink.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/errno.h>

// ---- Routes and interface addresses ---------------------------------------------------------

// FIXME(#44): without routes and addresses nothing is reachable or ours.
extern "C" {
int ip_route_input_noref(struct sk_buff *, __be32, __be32, u8, struct net_device *)
{
    return -ENETUNREACH;
}

struct rtable *ip_route_output_flow(struct net *, struct flowi4 *, struct sock *)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}

void rt_cache_flush(struct net *)
{
}

__be32 inet_select_addr(const struct net_device *, __be32, int)
{
    return 0;
}

__be32 inet_confirm_addr(struct net *, struct in_device *, __be32, __be32, int)
{
    return 0;
}

int inet_addr_onlink(struct in_device *, __be32, __be32)
{
    return 0;
}
}

// FIXME(#44): without interface addresses no device has IPv4 state and no
// address event ever comes; no route entry is cached, so none is moved or
// listed.
extern "C" {
struct in_device *inetdev_by_index(struct net *, int)
{
    return nullptr;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *, __be32, __be32)
{
    return nullptr;
}

int register_inetaddr_notifier(struct notifier_block *)
{
    return 0;
}

void rt_flush_dev(struct net_device *)
{
}

int ip_rt_dump(struct sk_buff *skb, struct netlink_callback *)
{
    return (int)skb->len;
}
}

// ---- The AF_INET family -------------------------------------------------------------------

// FIXME(#44): inet_init starts ARP, and routing starts the FIB (ip_rt_init),
// among the rest of IPv4; until they do, this does.
static int __init ipv4_pending_init(void)
{
    arp_init();
    ip_fib_init();
    return 0;
}
fs_initcall(ipv4_pending_init);
