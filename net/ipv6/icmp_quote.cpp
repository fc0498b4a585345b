// The two reads of a packet quoted by ICMPv6: whether a packet may be
// answered with an error, and where a received error's quoted upper-layer
// header lies. Portable, so that the host tests feed them truncated quotes
// ending at a guard page.
#include <tovra/icmpv6.h>
#include <tovra/ipv6.h>
#include <tovra/skbuff.h>

extern "C" bool is_ineligible(struct sk_buff *skb)
{
    int ptr = (int)((u8 *)(ipv6_hdr(skb) + 1) - skb->data);
    int len = (int)skb->len - ptr;
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    __be16 frag_off;
    if (len < 0)
        return true;
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
    if (ptr < 0)
        return false;
    if (nexthdr == IPPROTO_ICMPV6) {
        u8 type;
        auto *tp = (const u8 *)skb_header_pointer(skb, ptr + (int)__builtin_offsetof(struct icmp6hdr,
                                                                                   icmp6_type),
                                                  1, &type);
        // A type byte past the end may have been an error: never answered.
        if (!tp || !(*tp & ICMPV6_INFOMSG_MASK))
            return true;
    }
    return false;
}

extern "C" int icmpv6_quote_upper(struct sk_buff *skb, u8 *nexthdrp)
{
    if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
        return -1;
    u8 nexthdr = ((const struct ipv6hdr *)skb->data)->nexthdr;
    int inner_offset = sizeof(struct ipv6hdr);
    if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        inner_offset = ipv6_skip_exthdr(skb, inner_offset, &nexthdr, &frag_off);
        if (inner_offset < 0)
            return -1;
    }
    // The handlers read the ports (or the quoted ICMPv6 header) directly.
    if (!pskb_may_pull(skb, (unsigned int)inner_offset + 8))
        return -1;
    *nexthdrp = nexthdr;
    return inner_offset;
}
