#pragma once
// Flow keys of a packet, read before any protocol has looked at it, and the
// symmetric flow hash built from them.
#include <tovra/skbuff.h>

// All fields are in the byte order of the packet except thoff and ip_proto.
struct flow_keys {
    __be32 src;                 // IPv6 addresses folded to 32 bits
    __be32 dst;
    union {
        __be32 ports;
        __be16 port16[2];       // source, destination
    };
    u16 thoff;                  // transport header, from data
    u8 ip_proto;                // innermost protocol number
};

extern "C" {
// Seed of every flow hash, drawn once on first use.
extern u32 hashrnd;

// False when the packet could not be parsed; flow is then partly filled and
// not to be used. Never reads past the packet.
bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow);
// The port word at thoff for the protocols that have one, else 0.
__be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto);
// Stores the flow hash in rxhash (nothing when dissection fails).
void __skb_get_hash(struct sk_buff *skb);
// Offset of the transport payload from data, 0 when unknown.
u32 __skb_get_poff(const struct sk_buff *skb);
}

// The packet's flow hash, computed on first use; 0 when it has none.
static inline u32 skb_get_hash(struct sk_buff *skb)
{
    if (!skb->rxhash)
        __skb_get_hash(skb);
    return skb->rxhash;
}
