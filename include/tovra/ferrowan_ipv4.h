#pragma once
// The IPv4 family of the packet-filter hooks: checksums for filter modules,
// route lookups, and re-routing of local packets a hook changed.
#include <tovra/types.h>

struct sk_buff;
struct net;
struct dst_entry;
struct flowi;
struct hx_queue_entry;

extern "C" {
__sum16 hx_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                       u8 protocol);
__sum16 hx_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                               unsigned int len, u8 protocol);
int hx_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
void hx_ip_saveroute(const struct sk_buff *skb, struct hx_queue_entry *entry);
int hx_ip_reroute(struct sk_buff *skb, const struct hx_queue_entry *entry);
// Routes a locally made packet again after a hook changed it: 0 or an error.
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);
}
