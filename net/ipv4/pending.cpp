// Stand-ins for functions of other parts of IPv4 that the receive,
// reassembly and option code call before those parts exist. Each gives
// the sound "not available" answer; whoever lands the real function
// deletes its stand-in here. Sorted by the owner of the function.
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/inetpeer.h>
#include <tovra/raw.h>
#include <tovra/route.h>
#include <tovra/skbuff.h>
#include <tovra/errno.h>
#include <tovra/string.h>

// ---- inet peer store ----
// FIXME(#44): no peer store yet: no record, so no distance check.
extern "C" struct inet_peer *inet_getpeer(struct inet_peer_base *, const struct inetpeer_addr *,
                                          int)
{
    return nullptr;
}
extern "C" void inet_putpeer(struct inet_peer *) {}

// ---- FIB ----
// FIXME(#44): without the FIB no address is known to be another host's.
extern "C" unsigned int inet_addr_type(struct net *, __be32)
{
    return RTN_UNSPEC;
}
// FIXME(#44): without interface addresses this host has none to record.
extern "C" __be32 fib_compute_spec_dst(struct sk_buff *)
{
    return htonl(INADDR_ANY);
}

// ---- ICMP and raw sockets ----
// FIXME(#44): ICMP errors are not sent yet.
extern "C" void icmp_send(struct sk_buff *, int, int, __be32) {}
// FIXME(#44): no raw sockets yet: none matches.
extern "C" int raw_local_deliver(struct sk_buff *, int)
{
    return 0;
}
// FIXME(#44): no raw sockets yet: nothing to queue to.
extern "C" int raw_rcv(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
}

// ---- routes ----
// FIXME(#44): no routes yet: nothing is reachable.
extern "C" int ip_route_input_noref(struct sk_buff *, __be32, __be32, u8, struct net_device *)
{
    return -ENETUNREACH;
}
// FIXME(#44): without routes there is no outgoing address to record.
extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *, struct rtable *)
{
    memset(addr, 0, 4);
}
extern "C" {
// FIXME(#44): no route classes are accounted before routing exists.
struct ip_rt_acct *ip_rt_acct;
}
// FIXME(#44): no output routes yet.
extern "C" struct rtable *ip_route_output_flow(struct net *, struct flowi4 *, struct sock *)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}
// FIXME(#44): without the peer store every packet draws from one sequence.
extern "C" void __ip_select_ident(struct iphdr *iph, struct dst_entry *, int more)
{
    static atomic_t ident;
    iph->id = htons((u16)(atomic_add_return(more + 1, &ident) - more));
}
// FIXME(#44): redirects are not sent yet.
extern "C" void ip_rt_send_redirect(struct sk_buff *) {}
extern "C" {
// FIXME(#44): every type of service at the best-effort priority until routes come.
const __u8 ip_tos2prio[16] = {};
}
