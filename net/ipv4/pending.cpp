// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/init.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/errno.h>

// ---- The FIB (trie, route information, front end) -------------------------------------

// FIXME(#44): without the FIB no address is local.
extern "C" unsigned int inet_addr_type(struct net *, __be32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    return RTN_UNICAST;
}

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

// ---- The AF_INET family -------------------------------------------------------------------

// FIXME(#44): inet_init starts ARP among the rest of IPv4; until it does,
// this does.
static int __init ipv4_pending_init(void)
{
    arp_init();
    return 0;
}
fs_initcall(ipv4_pending_init);
