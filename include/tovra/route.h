#pragma once
// IPv4 route entries (struct rtable, a destination-cache entry with IPv4
// fields) and the input and output route lookups.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/skbuff.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/in.h>
#include <tovra/inet_sock.h>
#include <tovra/security.h>
#include <uapi/tovra/ip.h>

struct net_device;
struct in_device;
struct fib_nh;
struct fib_result;
struct fib_info;
struct fib_nh_exception;
struct sock;
struct iphdr;
struct sk_buff;
struct netlink_callback;
struct nlmsghdr;

// The loopback device's index: output lookups' input interface.
#define LOOPBACK_IFINDEX 1
// Bit 0 of a flow's tos: only directly reachable destinations.
#define RTO_ONLINK 0x01

// rt_flags; the upper 16 bits reach user space in rtm_flags.
#define ROUTE_F_NOTIFY          0x00010000
#define ROUTE_F_REDIRECTED      0x00040000
#define ROUTE_F_DOREDIRECT      0x01000000
#define ROUTE_F_BROADCAST       0x10000000
#define ROUTE_F_MULTICAST       0x20000000
#define ROUTE_F_LOCAL           0x80000000

struct rtable {
    struct dst_entry dst;
    int rt_genid;               // the namespace's rt_genid when built
    unsigned int rt_flags;      // ROUTE_F_*
    __u16 rt_type;              // RTN_*
    __u8 rt_is_input;
    __u8 rt_uses_gateway;       // rt_gateway is a real gateway
    int rt_iif;                 // output routes: the interface asked for
    __be32 rt_gateway;          // the next hop (the destination when direct)
    u32 rt_pmtu;                // from an exception; 0: none
    struct list_head rt_uncached;   // on rt_uncached_list, or itself
};

// Per-CPU lookup statistics.
struct rt_cache_stat {
    unsigned int in_slow_tot;
    unsigned int in_slow_mc;
    unsigned int in_no_route;
    unsigned int in_brd;
    unsigned int in_martian_dst;
    unsigned int in_martian_src;
    unsigned int out_slow_tot;
    unsigned int out_slow_mc;
};

// Per-CPU traffic per route class.
struct ip_rt_acct {
    __u32 o_bytes;
    __u32 o_packets;
    __u32 i_bytes;
    __u32 i_packets;
};
static_assert(sizeof(struct ip_rt_acct) * 256 == 4096);

extern "C" {
extern struct ip_rt_acct *ip_rt_acct;   // per-CPU, 256 classes
extern const __u8 ip_tos2prio[16];
extern struct dst_ops ipv4_dst_ops;

// Start-up of routing (the caches, the FIB, interface addresses), and
// its static sysctls.
int ip_rt_init(void);
void ip_static_sysctl_init(void);

// Attaches a route to skb without a reference: valid inside the caller's
// RCU read section only. 0 or a negative error.
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
                         struct net_device *dev);
// A route with one reference, or an error pointer; fl4 gets the source and
// interfaces chosen.
struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, struct sock *sk);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);

void rt_cache_flush(struct net *net);
void rt_flush_dev(struct net_device *dev);
void ip_rt_multicast_event(struct in_device *in_dev);
int ip_rt_dump(struct sk_buff *skb, struct netlink_callback *cb);
// The route query's handler, and its writer: one route message about
// skb's route (the query's dst and src, the key fl4 it was made with)
// appended to skb. The buffer's length, 0 when multicast routing sends the
// answer later, or -EMSGSIZE (nothing appended).
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);
int rt_fill_info(struct net *net, __be32 dst, __be32 src, const struct flowi4 *fl4,
                 struct sk_buff *skb, u32 portid, u32 seq, int event, int nowait,
                 unsigned int flags, bool notify);

// The net.ipv4.route settings of the initial namespace.
void ip_static_sysctl_init(void);

// Next-hop exceptions: a gateway and/or a path MTU learnt for daddr behind
// nh (silently dropped when memory is short); the record's cached entries
// freed after a grace period.
void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu,
                           unsigned long expires);
void fnhe_flush_routes(struct fib_nh_exception *fnhe);

// Path MTU, redirects, errors.
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
// Input handler of unreachable routes: counts, answers with rate-limited
// ICMP when forwarding, frees the packet; 0.
int ip_error(struct sk_buff *skb);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark,
                      u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol,
                   int flow_flags);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_send_redirect(struct sk_buff *skb);
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
void __ip_select_ident(struct iphdr *iph, struct dst_entry *dst, int more);
}

static inline struct rtable *skb_rtable(const struct sk_buff *skb)
{
    return (struct rtable *)skb_dst(skb);
}

static inline bool rt_is_input_route(const struct rtable *rt)
{
    return rt->rt_is_input != 0;
}

static inline bool rt_is_output_route(const struct rtable *rt)
{
    return rt->rt_is_input == 0;
}

static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr)
{
    return rt->rt_gateway ? rt->rt_gateway : daddr;
}

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
    return ip_route_output_flow(net, flp, nullptr);
}

// The input route with a reference of its own, for callers outside an RCU
// read section.
static inline int ip_route_input(struct sk_buff *skb, __be32 dst, __be32 src, u8 tos,
                                 struct net_device *devin)
{
    rcu_read_lock();
    int err = ip_route_input_noref(skb, dst, src, tos, devin);
    if (!err)
        skb_dst_force(skb);
    rcu_read_unlock();
    return err;
}

static inline void ip_rt_put(struct rtable *rt)
{
    dst_release(&rt->dst);
}

// The packet priority of a type of service.
static inline char rt_tos2priority(u8 tos)
{
    return ip_tos2prio[IPTOS_TOS(tos) >> 1];
}

// The route generation: a cached route is valid while it matches.
static inline int rt_genid_ipv4(struct net *net)
{
    return atomic_read(&net->ipv4.rt_genid);
}

static inline void rt_genid_bump_ipv4(struct net *net)
{
    atomic_inc(&net->ipv4.rt_genid);
}

// The interface index a packet arrived on, for sockets.
static inline int inet_iif(const struct sk_buff *skb)
{
    int iif = skb_rtable(skb)->rt_iif;
    return iif ? iif : skb->skb_iif;
}

// A route for a socket's ports, filling fl4.
static inline struct rtable *ip_route_output_ports(struct net *net, struct flowi4 *fl4,
                                                   struct sock *sk, __be32 daddr, __be32 saddr,
                                                   __be16 dport, __be16 sport, __u8 proto,
                                                   __u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, sk ? sk->sk_mark : 0, tos, RT_SCOPE_UNIVERSE, proto,
                       sk ? inet_sk_flowi_flags(sk) : 0, daddr, saddr, dport, sport);
    if (sk)
        security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    return ip_route_output_flow(net, fl4, sk);
}
