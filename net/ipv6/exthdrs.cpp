// Received IPv6 extension headers: the TLV options of hop-by-hop and
// destination-options headers, and the routing header. Every handler
// frees the packets it rejects and counts them; nothing is read that the
// packet does not hold. Shared by the host tests (the route lookup and the
// counters are doubles there).
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/addrconf.h>
#include <tovra/icmpv6.h>
#include <tovra/dst.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/timekeeping.h>
#include "ipv6_internal.h"

namespace {

extern "C" {
// Accepts the option only with a length byte of 2, then flags it in the control block and copies
// the value into ra unconverted, so ra stays in network byte order. On false the packet is already
// freed.
static bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
    const unsigned char *nh = skb_network_header(skb);
    if (nh[optoff + 1] == 2) {
        IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
        memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
        return true;
    }
    net_dbg_ratelimited("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
    kfree_skb(skb);
    return false;
}

// The option's shape is tested first, then its value, then the fixed header, then the real packet
// size. Returning false means skb is gone: the drop label frees it, while the two paths through
// ip6_param_prob rely on that call to consume it and must not free it again.
static bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
    const unsigned char *nh = skb_network_header(skb);
    struct net *net = ip6_skb_net(skb);
    struct inet6_dev *idev = ip6_skb_idev(skb);

    // The four-byte value starts two bytes into the option and must lie on a multiple of four from
    // the network header. As the first option after a 40-byte fixed header, optoff is 42, 42 & 3
    // is 2, and the value sits at 44.
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        net_dbg_ratelimited("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        goto drop;
    }
    {
        __be32 raw;
        memcpy(&raw, nh + optoff + 2, 4);
        u32 pkt_len = ntohl(raw);
        // Sizes up to 65535 fit the ordinary payload_len field, so 65535 is refused and 65536 goes
        // on. The reported offset is that of the value.
        if (pkt_len <= IPV6_MAXPLEN) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
            ip6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
            return false;
        }
        // A jumbo packet must carry zero in payload_len, or it would state two lengths. The error
        // points at the option's type byte this time.
        if (ipv6_hdr(skb)->payload_len) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
            ip6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
            return false;
        }
        // skb->len counts the fixed header as well: with 70040 bytes present, a claim of 70000
        // passes and 70001 is counted as truncated.
        if (pkt_len > skb->len - sizeof(struct ipv6hdr)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
            goto drop;
        }
        // Bytes beyond the claimed length are cut off, so a packet of 70100 bytes that claims
        // 70000 shrinks to 70040.
        if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr)))
            goto drop;
        return true;
    }
drop:
    kfree_skb(skb);
    return false;
}

// Exchanges the packet's source address with the home address in the option, so later layers see
// the home address as the sender while the option keeps the address the packet arrived with. The
// swap comes after every test, so a rejected packet is freed with its addresses unchanged.
static bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    if (opt->dsthao) {
        net_dbg_ratelimited("hao duplicated\n");
        goto discard;
    }
    // ipv6_destopt_rcv has just put this header's offset in dst1. Moving it to dsthao records
    // which header held the option, and the nonzero value makes a second such option fail the test
    // above.
    opt->dsthao = opt->dst1;
    opt->dst1 = 0;
    {
        const unsigned char *nh = skb_network_header(skb);
        auto *hao = (const struct ipv6_destopt_hao *)(nh + optoff);
        if (hao->length != 16) {
            net_dbg_ratelimited("hao invalid option length = %d\n", hao->length);
            goto discard;
        }
        struct in6_addr home;
        // The address is copied out because the swap below overwrites the option's field before
        // the home address is written to the source.
        memcpy(&home, &hao->addr, sizeof(home));
        if (!(ipv6_addr_type(&home) & ADDR6_UNICAST)) {
            net_dbg_ratelimited("hao is not an unicast addr: %pI6\n", &home);
            goto discard;
        }
        if (xfrm6_input_addr(skb, (xfrm_address_t *)&ipv6_hdr(skb)->daddr, (xfrm_address_t *)&home,
                             IPPROTO_DSTOPTS) < 0)
            goto discard;
        // The swap writes into the packet: a clone's data is shared.
        if (skb_unclone(skb, GFP_ATOMIC))
            goto discard;
        // skb_unclone may have reallocated the header data, so the option is located again from
        // optoff; hao and nh may point into the old buffer.
        auto *own = (struct ipv6_destopt_hao *)(skb_network_header(skb) + optoff);
        // A complete checksum was summed over the bytes as received. Dropping to CHECKSUM_NONE has
        // later code verify the packet itself after the rewrite.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
        memcpy(&own->addr, saddr, sizeof(*saddr));
        memcpy(saddr, &home, sizeof(*saddr));
        if (!skb->tstamp.tv64)
            skb->tstamp = ktime_get_real();
        return true;
    }
discard:
    kfree_skb(skb);
    return false;
}
}

} // namespace

extern "C" {

// The negative type ends the search in ip6_parse_tlv, so it must remain the last entry: a handler
// placed after it would not be found.
extern const struct tlvtype_proc tlvprochopopt_lst[] = {
    { IPV6_TLV_ROUTERALERT, ipv6_hop_ra },
    { IPV6_TLV_JUMBO, ipv6_hop_jumbo },
    { -1, nullptr },
};

extern const struct tlvtype_proc tlvprocdestopt_lst[] = {
    { IPV6_TLV_HAO, ipv6_dest_hao },
    { -1, nullptr },
};

} // extern "C"

namespace {

// An option nobody here knows: its two high type bits decide.
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
    // A type of 0x85 gives 0x80 >> 6 = 2. Value 0 skips the option, 1 drops the packet silently, 2
    // reports an error to the sender, and 3 does so unless the destination is multicast, where one
    // packet could draw replies from many hosts.
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0:
        return true;
    case 1:
        break;
    case 3:
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
            break;
        [[fallthrough]];
    case 2:
        ip6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
        return false;
    }
    kfree_skb(skb);
    return false;
}

} // namespace

// The options header at the transport header; false when the packet was
// consumed.
extern "C" bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb)
{
    // off counts from the network header, as the handlers expect, and len is what remains of this
    // header. Both move by the same amount, so off + len stays at the header's end. A length byte
    // of 1 makes the header (1 + 1) << 3 = 16 bytes, 14 of them options.
    const unsigned char *nh = skb_network_header(skb);
    int off = skb_network_header_len(skb);
    int len = (skb_transport_header(skb)[1] + 1) << 3;
    int padlen = 0;

    if (skb_transport_offset(skb) + len > (int)skb_headlen(skb))
        goto bad;

    off += 2;
    len -= 2;
    while (len > 0) {
        int optlen;
        if (nh[off] == IPV6_TLV_PAD1) {
            optlen = 1;
            padlen++;
            // Padding is limited to seven bytes in a row, the most that eight-byte alignment can
            // need. A Pad1 followed by a six-byte PadN reaches 7 and passes; with a seven-byte
            // PadN it reaches 8 and fails.
            if (padlen > 7)
                goto bad;
        } else {
            if (len < 2)
                goto bad;
            // The length byte leaves out the type and length bytes, so a value of 4 makes a
            // six-byte option. The test after it ensures that handlers get an option lying wholly
            // inside the header.
            optlen = nh[off + 1] + 2;
            if (optlen > len)
                goto bad;
            if (nh[off] == IPV6_TLV_PADN) {
                padlen += optlen;
                if (padlen > 7)
                    goto bad;
                for (int i = 2; i < optlen; i++)
                    if (nh[off + i] != 0)
                        goto bad;
            } else {
                const struct tlvtype_proc *curr = procs;
                for (; curr->type >= 0; curr++)
                    if (curr->type == nh[off]) {
                        if (!curr->func(skb, off))
                            return false;
                        break;
                    }
                // A negative type here means that the loop ran to the table's end without a match.
                // On false skb is already consumed, so this must not go through bad, which would
                // free it twice.
                if (curr->type < 0 && !ip6_tlvopt_unknown(skb, off))
                    return false;
                // The handler may have trimmed or moved the data.
                nh = skb_network_header(skb);
                padlen = 0;
            }
        }
        off += optlen;
        len -= optlen;
    }
    if (len == 0)
        return true;
bad:
    kfree_skb(skb);
    return false;
}

extern "C" int ipv6_parse_hopopts(struct sk_buff *skb)
{
    // The first pull makes the length byte readable, and only then can the second ask for the
    // whole header. The order of the two tests matters.
    if (!pskb_may_pull(skb, sizeof(struct ipv6hdr) + 8) ||
        !pskb_may_pull(skb, sizeof(struct ipv6hdr) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        kfree_skb(skb);
        return -1;
    }
    IP6CB(skb)->hop = sizeof(struct ipv6hdr);
    if (ip6_parse_tlv(tlvprochopopt_lst, skb)) {
        skb->transport_header += (u16)((skb_transport_header(skb)[1] + 1) << 3);
        IP6CB(skb)->nhoff = sizeof(struct ipv6hdr);
        return 1;
    }
    return -1;
}

extern "C" int ipv6_destopt_rcv(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct net *net = ip6_skb_net(skb);
    struct inet6_dev *idev = ip6_skb_idev(skb);

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
        !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    // The HAO handler clears dst1 while the options are parsed, so the offset is kept in dstbuf to
    // fill nhoff afterwards.
    opt->lastopt = opt->dst1 = (u16)skb_network_header_len(skb);
    u16 dstbuf = opt->dst1;
    if (ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
        opt = IP6CB(skb);
        skb->transport_header += (u16)((skb_transport_header(skb)[1] + 1) << 3);
        opt->nhoff = dstbuf;
        return 1;
    }
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
    return -1;
}

void (*ipv6_rthdr_setting_read_hook)(struct inet6_dev *idev);

// Returns 1 when the next header can be processed, and -1 once skb is consumed. A type-2 header
// with one segment left is handled by swapping addresses and routing again; if the new destination
// is local, control jumps back and leaves through the branch for zero segments.
extern "C" int ipv6_rthdr_rcv(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    struct net *net = ip6_skb_net(skb);
    struct inet6_dev *idev = ip6_skb_idev(skb);
    int accept_source_route =
        net->ipv6.devconf_all ? READ_ONCE(net->ipv6.devconf_all->accept_source_route) : 0;
    // Each setting is read once: a write between the comparison and the
    // use must not raise the result above the smaller one.
    if (struct inet6_dev *in = __in6_dev_get(skb->dev)) {
        int dev_setting = READ_ONCE(in->cnf.accept_source_route);
        if (auto hook = READ_ONCE(ipv6_rthdr_setting_read_hook))
            hook(in);
        // The smaller setting wins: 1 overall and -1 on the device gives -1, which refuses the
        // header below.
        if (accept_source_route > dev_setting)
            accept_source_route = dev_setting;
    }

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
        !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    auto *hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -1;
    }

    bool processed = false;
looped_back:
    if (hdr->segments_left == 0) {
        // A type-2 header left with nothing to do was never processed here.
        if (hdr->type == IPV6_SRCRT_TYPE_2 && !processed) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
            kfree_skb(skb);
            return -1;
        }
        opt->lastopt = opt->srcrt = (u16)skb_network_header_len(skb);
        skb->transport_header += (u16)((hdr->hdrlen + 1) << 3);
        // Destination options seen before the routing header move to dst0, which frees dst1 for a
        // header that follows.
        opt->dst0 = opt->dst1;
        opt->dst1 = 0;
        opt->nhoff = (u16)((&hdr->nexthdr) - skb_network_header(skb));
        return 1;
    }

    if (hdr->type != IPV6_SRCRT_TYPE_2 || accept_source_route < 0) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        ip6_param_prob(skb, ICMPV6_HDR_FIELD,
                       (int)((&hdr->type) - skb_network_header(skb)));
        return -1;
    }
    // Length 2 means (2 + 1) << 3 = 24 bytes: eight of header and exactly one 16-byte address.
    if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    // The swap writes into the packet: a clone's data is shared.
    if (skb_unclone(skb, GFP_ATOMIC)) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return -1;
    }
    hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    hdr->segments_left--;
    {
        auto *rt2 = (struct rt2_hdr *)hdr;
        struct in6_addr *addr = &rt2->addr;
        // Neither the transform layer nor the address list is asked about
        // an address that can never be a home address.
        if (!(ipv6_addr_type(addr) & ADDR6_UNICAST) ||
            xfrm6_input_addr(skb, (xfrm_address_t *)addr, (xfrm_address_t *)&ipv6_hdr(skb)->saddr,
                             IPPROTO_ROUTING) < 0 ||
            !ipv6_chk_home_addr(net, addr)) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
            kfree_skb(skb);
            return -1;
        }
        struct in6_addr daddr = *addr;
        *addr = ipv6_hdr(skb)->daddr;
        ipv6_hdr(skb)->daddr = daddr;
    }
    processed = true;

    skb_dst_drop(skb);
    ip6_route_input(skb);
    // A loopback device on the route marks the address as local; anything else leaves this
    // function.
    if (struct dst_entry *dst = skb_dst(skb); !dst || dst->error || !(dst->dev->flags & IFF_LOOPBACK)) {
        // Forwarded or refused by the new route's own input.
        skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
        if (dst)
            dst_input(skb);
        else
            kfree_skb(skb);
        return -1;
    }
    net = ip6_skb_net(skb);
    idev = ip6_skb_idev(skb);
    if (ipv6_hdr(skb)->hop_limit <= 1) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
        kfree_skb(skb);
        return -1;
    }
    ipv6_hdr(skb)->hop_limit--;
    // segments_left is now 0 and processed is true, so the second pass accepts the header and
    // cannot loop again.
    goto looped_back;
}
