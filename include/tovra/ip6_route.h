#pragma once
// IPv6 route lookup and management: the input, output and plain lookups,
// route objects and their insertion, configuration from netlink and ioctls,
// interface events, destination operations, redirects and path MTU.
#include <tovra/ip6_fib.h>
#include <tovra/net_namespace.h>
#include <tovra/user_ptr.h>

struct sock;
struct netlink_callback;
struct nlmsghdr;
struct ctl_table;
struct inet6_ifaddr;

// Lookup flags, passed through the policy rules.
#define LOOKUP6_IFACE          0x00000001   // the flow's interface must match
#define LOOKUP6_REACHABLE      0x00000002   // prefer routers not known to have failed
#define LOOKUP6_HAS_SADDR      0x00000004
#define LOOKUP6_SRCPREF_TMP    0x00000008
#define LOOKUP6_SRCPREF_PUBLIC 0x00000010
#define LOOKUP6_SRCPREF_COA    0x00000020

enum rt6_nud_state {
    RT6_NUD_FAIL_HARD = -3,     // unusable
    RT6_NUD_FAIL_PROBE = -2,    // the router's neighbour entry failed
    RT6_NUD_SUCCEED = 1,
};

// The Route Information option of a router advertisement, as on the wire:
// length in units of 8 bytes (1 to 3), so 0, 8 or 16 bytes of prefix
// follow; lifetime in seconds, all ones for ever.
struct route_info {
    __u8 type;
    __u8 length;
    __u8 prefix_len;
    __u8 reserved_l : 3, route_pref : 2, reserved_h : 3;
    __be32 lifetime;
    __u8 prefix[];
};
static_assert(sizeof(struct route_info) == 8);

// Route settings' defaults (jiffies where times).
#define IP6_RT_PRIO_USER    1024
#define IP6_RT_PRIO_ADDRCONF 256

// The lowest MTU an IPv6 link may have.
#define IPV6_MIN_MTU 1280

static inline struct rt6_info *dst_rt6_info(struct dst_entry *dst)
{
    return (struct rt6_info *)dst;
}

extern "C" {
// Lookups: each returns a referenced route the caller releases.
int ip6_route_input(struct sk_buff *skb);
struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev,
                                         struct flowi6 *fl6, int flags);
// Never null: an error route (its error set) when nothing fits.
struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6);
struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags);
// Null when the result carries an error.
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr,
                            const struct in6_addr *saddr, int oif, int strict);
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table,
                                      struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table,
                                     struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table,
                                      struct flowi6 *fl6, int flags);
struct dst_entry *ip6_route_redirect(struct net *net, const struct flowi6 *fl6,
                                     const struct in6_addr *gateway);

// Route objects.
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
                               struct fib6_table *table);
struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest);
bool rt6_check_expired(const struct rt6_info *rt);
// Drops a tree reference (rt6i_ref); the last one frees the route through the
// destination cache.
void rt6_release(struct rt6_info *rt);
int ip6_ins_rt(struct rt6_info *rt);
int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info);
// Both drop one reference of the caller on rt.
int ip6_del_rt(struct rt6_info *rt);
int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info);

// Error routes' handlers.
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_discard_out(struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int ip6_pkt_prohibit_out(struct sk_buff *skb);

// Management.
int ip6_route_add(struct fib6_config *cfg);
int ip6_route_del(struct fib6_config *cfg);
int ip6_route_multipath(struct fib6_config *cfg, int add);
int ipv6_route_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);
int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_getroute(struct sk_buff *skb, struct nlmsghdr *nlh);
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info);
int rt6_dump_route(struct rt6_info *rt, void *p_arg);
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt,
                  const struct in6_addr *dst, const struct in6_addr *src, int iif, int type,
                  u32 portid, u32 seq, int prefix, unsigned int flags);

// Router advertisements and address configuration.
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr);
struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev);
struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev,
                                     unsigned int pref);
void rt6_purge_dflt_routers(struct net *net);
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr,
                                    bool anycast);
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr,
                        unsigned int prefs, struct in6_addr *saddr);

// Interface events.
void rt6_ifdown(struct net *net, struct net_device *dev);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);

// Destination operations, redirects and path MTU (mtu in network order).
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu);
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark);
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
int icmp6_dst_gc(void);
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig);
struct ctl_table *ipv6_route_sysctl_init(struct net *net);

// Boot.
int ip6_route_init(void);
void ip6_route_cleanup(void);
}
