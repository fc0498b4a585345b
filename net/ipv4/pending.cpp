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
#include <tovra/raw.h>
#include <tovra/string.h>
#include <tovra/errno.h>

// ---- ICMP and raw sockets ---------------------------------------------------------------------

// FIXME(#44): ICMP errors are not sent yet.
extern "C" void icmp_send(struct sk_buff *, int, int, __be32) {}

// FIXME(#44): no ICMP message counters yet.
extern "C" void icmp_out_count(struct net *, unsigned char) {}

// FIXME(#44): no raw sockets yet: none matches, nothing is queued.
extern "C" int raw_local_deliver(struct sk_buff *, int)
{
    return 0;
}

extern "C" int raw_rcv(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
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

// FIXME(#44): without routes there is no outgoing address to record.
extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *, struct rtable *)
{
    memset(addr, 0, 4);
}

// FIXME(#44): without the route's peer every packet draws from one sequence.
extern "C" void __ip_select_ident(struct iphdr *iph, struct dst_entry *, int more)
{
    static atomic_t ident;
    iph->id = htons((u16)(atomic_add_return(more + 1, &ident) - more));
}

// FIXME(#44): redirects are not sent yet.
extern "C" void ip_rt_send_redirect(struct sk_buff *) {}

extern "C" {
// FIXME(#44): no route classes are accounted before routing exists.
struct ip_rt_acct *ip_rt_acct;
// FIXME(#44): every type of service at the best-effort priority until routes come.
const __u8 ip_tos2prio[16] = {};
}

// ---- The AF_INET family -------------------------------------------------------------------

// FIXME(#44): no error queues on IPv4 sockets yet: a local error is not
// recorded.
extern "C" void ip_local_error(struct sock *, int, __be32, __be16, u32) {}

// FIXME(#44): inet_init starts ARP, and routing starts the FIB (ip_rt_init),
// among the rest of IPv4; until they do, this does.
static int __init ipv4_pending_init(void)
{
    arp_init();
    ip_fib_init();
    return 0;
}
fs_initcall(ipv4_pending_init);
