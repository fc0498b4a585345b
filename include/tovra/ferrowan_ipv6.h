#pragma once
// The IPv6 family of the packet-filter hooks: checksums for filter modules,
// route lookups, re-routing of local packets a hook changed, and the
// address services filter modules reach through hx_ipv6_ops.
#include <tovra/types.h>

struct sk_buff;
struct net;
struct net_device;
struct dst_entry;
struct flowi;
struct in6_addr;
struct hx_queue_entry;

// What filter modules may ask of IPv6 without linking to it.
struct hx_ipv6_ops {
    int (*chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
                    int strict);
};

// The routing key of a packet queued from the local-out hook.
struct ip6_rt_info {
    u8 daddr[16];
    u8 saddr[16];
    u32 mark;
};
static_assert(sizeof(struct ip6_rt_info) == 36);

extern "C" {
__sum16 hx_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                        u8 protocol);
__sum16 hx_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                unsigned int len, u8 protocol);
int hx_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
void hx_ip6_saveroute(const struct sk_buff *skb, struct hx_queue_entry *entry);
int hx_ip6_reroute(struct sk_buff *skb, const struct hx_queue_entry *entry);
// Routes a locally made packet again after a hook changed it: 0 or an error.
int ip6_route_me_harder(struct sk_buff *skb);
int ipv6_ferrowan_init(void);
void ipv6_ferrowan_fini(void);
}
