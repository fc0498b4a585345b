// The flow dissector: which flow a packet belongs to, read through VLAN
// tags, PPPoE, GRE and IP-in-IP before any protocol has seen it. Every header
// is read through skb_header_pointer, so a packet shorter than a header ends
// the walk instead of reading past its end. Portable: also built for the
// host tests.
#include <tovra/flow_keys.h>
#include <tovra/jhash.h>
#include <tovra/net_utils.h>
#include <tovra/byteorder.h>
#include <tovra/export.h>

namespace {

// Link-layer protocols (network order on the wire) and protocol numbers the
// walk knows.
constexpr u16 P_IP = 0x0800;
constexpr u16 P_IPV6 = 0x86DD;
constexpr u16 P_8021Q = 0x8100;
constexpr u16 P_8021AD = 0x88A8;
constexpr u16 P_PPP_SES = 0x8864;
constexpr u16 P_TEB = 0x6558;
constexpr u16 PPP_IP = 0x0021;
constexpr u16 PPP_IPV6 = 0x0057;

constexpr u8 PROTO_ICMP = 1;
constexpr u8 PROTO_IGMP = 2;
constexpr u8 PROTO_IPIP = 4;
constexpr u8 PROTO_TCP = 6;
constexpr u8 PROTO_UDP = 17;
constexpr u8 PROTO_DCCP = 33;
constexpr u8 PROTO_IPV6 = 41;
constexpr u8 PROTO_GRE = 47;
constexpr u8 PROTO_ESP = 50;
constexpr u8 PROTO_AH = 51;
constexpr u8 PROTO_ICMPV6 = 58;
constexpr u8 PROTO_SCTP = 132;
constexpr u8 PROTO_UDPLITE = 136;

constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_ROUTING = 0x4000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_VERSION = 0x0007;

constexpr int ETH_HDR_LEN = 14;

// Big-endian fields out of a header copy.
u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 raw32_at(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Where the port word of a protocol lies past the transport offset, or -1.
int proto_ports_offset(u8 proto)
{
    switch (proto) {
    case PROTO_TCP:
    case PROTO_UDP:
    case PROTO_DCCP:
    case PROTO_ESP:
    case PROTO_SCTP:
    case PROTO_UDPLITE:
        return 0;
    case PROTO_AH:
        return 4;       // the security parameter index
    default:
        return -1;
    }
}

} // namespace

extern "C" {

u32 hashrnd;

__be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto)
{
    int poff = proto_ports_offset(ip_proto);
    if (poff < 0)
        return 0;
    u8 buf[4];
    const u8 *p = (const u8 *)skb_header_pointer(skb, thoff + poff, sizeof(buf), buf);
    return p ? raw32_at(p) : 0;
}
EXPORT_SYMBOL(skb_flow_get_ports);

bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow)
{
    int nhoff = skb_network_offset(skb);
    u16 proto = be16_to_cpu(skb->protocol);
    u8 ip_proto = 0;
    u8 buf[40];

    __builtin_memset(flow, 0, sizeof(*flow));
    for (;;) {
        // Step 1: the network layer (and what encloses it).
        switch (proto) {
        case P_IP: {
            const u8 *iph = (const u8 *)skb_header_pointer(skb, nhoff, 20, buf);
            if (!iph)
                return false;
            unsigned int ihl = iph[0] & 0x0f;
            if (ihl < 5)
                return false;
            nhoff += (int)ihl * 4;
            // More-fragments bit or a fragment offset: hash on the
            // addresses alone, so every fragment of a datagram hashes alike.
            ip_proto = (be16_at(iph + 6) & 0x3fff) ? 0 : iph[9];
            flow->src = raw32_at(iph + 12);
            flow->dst = raw32_at(iph + 16);
            break;
        }
        case P_IPV6: {
            const u8 *ip6 = (const u8 *)skb_header_pointer(skb, nhoff, 40, buf);
            if (!ip6)
                return false;
            ip_proto = ip6[6];
            flow->src = raw32_at(ip6 + 8) ^ raw32_at(ip6 + 12) ^ raw32_at(ip6 + 16) ^
                        raw32_at(ip6 + 20);
            flow->dst = raw32_at(ip6 + 24) ^ raw32_at(ip6 + 28) ^ raw32_at(ip6 + 32) ^
                        raw32_at(ip6 + 36);
            nhoff += 40;
            break;
        }
        case P_8021Q:
        case P_8021AD: {
            const u8 *vh = (const u8 *)skb_header_pointer(skb, nhoff, 4, buf);
            if (!vh)
                return false;
            proto = be16_at(vh + 2);
            nhoff += 4;
            continue;
        }
        case P_PPP_SES: {
            const u8 *ph = (const u8 *)skb_header_pointer(skb, nhoff, 8, buf);
            if (!ph)
                return false;
            nhoff += 8;
            u16 ppp = be16_at(ph + 6);
            if (ppp == PPP_IP)
                proto = P_IP;
            else if (ppp == PPP_IPV6)
                proto = P_IPV6;
            else
                return false;
            continue;
        }
        default:
            return false;
        }

        // Step 2: tunnels lead back to step 1.
        if (ip_proto == PROTO_GRE) {
            const u8 *gre = (const u8 *)skb_header_pointer(skb, nhoff, 4, buf);
            if (!gre)
                return false;
            u16 flags = be16_at(gre);
            if (flags & (GRE_VERSION | GRE_ROUTING))
                break;          // GRE itself is the flow's protocol
            proto = be16_at(gre + 2);
            nhoff += 4;
            if (flags & GRE_CSUM)
                nhoff += 4;
            if (flags & GRE_KEY)
                nhoff += 4;
            if (flags & GRE_SEQ)
                nhoff += 4;
            if (proto == P_TEB) {
                const u8 *eth = (const u8 *)skb_header_pointer(skb, nhoff, ETH_HDR_LEN, buf);
                if (!eth)
                    return false;
                proto = be16_at(eth + 12);
                nhoff += ETH_HDR_LEN;
            }
            continue;
        }
        if (ip_proto == PROTO_IPIP) {
            proto = P_IP;
            continue;
        }
        if (ip_proto == PROTO_IPV6) {
            proto = P_IPV6;
            continue;
        }
        break;
    }

    flow->ip_proto = ip_proto;
    flow->ports = skb_flow_get_ports(skb, nhoff, ip_proto);
    flow->thoff = (u16)nhoff;
    return true;
}
EXPORT_SYMBOL(skb_flow_dissect);

void __skb_get_hash(struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!skb_flow_dissect(skb, &keys))
        return;
    if (keys.ports)
        skb->l4_rxhash = 1;

    // The same hash for both directions of a flow.
    if ((u32)keys.dst < (u32)keys.src ||
        ((u32)keys.dst == (u32)keys.src && keys.port16[1] < keys.port16[0])) {
        __be32 a = keys.dst;
        keys.dst = keys.src;
        keys.src = a;
        __be16 p = keys.port16[0];
        keys.port16[0] = keys.port16[1];
        keys.port16[1] = p;
    }

    net_get_random_once(&hashrnd, sizeof(hashrnd));
    u32 hash = jhash_3words((u32)keys.dst, (u32)keys.src, (u32)keys.ports, hashrnd);
    skb->rxhash = hash ? hash : 1;
}
EXPORT_SYMBOL(__skb_get_hash);

u32 __skb_get_poff(const struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!skb_flow_dissect(skb, &keys))
        return 0;

    u32 poff = keys.thoff;
    switch (keys.ip_proto) {
    case PROTO_TCP: {
        u8 buf[20];
        const u8 *th = (const u8 *)skb_header_pointer(skb, (int)poff, sizeof(buf), buf);
        if (!th)
            return poff;
        u32 doff = (u32)(th[12] >> 4) * 4;
        poff += doff > 20 ? doff : 20;
        break;
    }
    case PROTO_UDP:
    case PROTO_UDPLITE:
    case PROTO_ICMP:
    case PROTO_ICMPV6:
    case PROTO_IGMP:
        poff += 8;
        break;
    case PROTO_DCCP:
    case PROTO_SCTP:
        poff += 12;
        break;
    default:
        break;
    }
    return poff;
}
EXPORT_SYMBOL(__skb_get_poff);

} // extern "C"
