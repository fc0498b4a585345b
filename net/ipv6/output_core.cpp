// Where the fragmentable part of an outgoing IPv6 packet begins. Pure
// code over the linear header area, shared by the host tests.
#include <tovra/ipv6.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
    unsigned int offset = sizeof(struct ipv6hdr);
    unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
    bool found_rhdr = false;

    *nexthdr = &ipv6_hdr(skb)->nexthdr;

    // The byte that names the next header lies in the previous one: the
    // fragmentable part may begin right at the end of the linear data, its
    // bytes all in pages. Only a header taken into the unfragmentable part
    // must be linear.
    while (offset <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0)
                break;
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }
        if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto *exthdr = (struct ipv6_opt_hdr *)(skb_network_header(skb) + offset);
        unsigned int len = ipv6_optlen(exthdr);
        if (offset + len > packet_len || offset + len > IPV6_MAXPLEN)
            return -EINVAL;
        offset += len;
        *nexthdr = &exthdr->nexthdr;
    }
    return -EINVAL;
}
EXPORT_SYMBOL(ip6_find_1stfragopt);
