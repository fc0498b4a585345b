// Walkers over the IPv6 extension-header chain: skip to the upper layer,
// find one header or one option. They read through skb_header_pointer, so a
// chain that runs past the packet ends the walk instead of the read. Pure
// code, shared by the host tests.
#include <tovra/ipv6.h>
#include <tovra/errno.h>
#include <tovra/printk.h>

// Steps along the chain of extension headers, taking each header's type from the one before it and
// its length from its own length field. This test decides where the two chain walkers stop: a type
// it rejects is the upper layer. NEXTHDR_NONE passes although nothing follows it, so both walkers
// test for it separately. ipv6_find_tlv works inside a single header instead, and reads the linear
// data directly after checking bounds.
extern "C" bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// Returns the offset of the header where the walk stopped and stores its type in *nexthdrp. On -1
// *nexthdrp is unchanged, but *frag_offp may already hold a fragment's value.
extern "C" int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp,
                                __be16 *frag_offp)
{
    u8 nexthdr = *nexthdrp;
    *frag_offp = 0;

    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        struct ipv6_opt_hdr _hdr;
        auto *hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, start, sizeof(_hdr), &_hdr);
        if (!hp)
            return -1;
        int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            __be16 _frag_off;
            auto *fp = (const __be16 *)skb_header_pointer(
                skb, start + (int)__builtin_offsetof(struct frag_hdr, frag_off), sizeof(_frag_off),
                &_frag_off);
            if (!fp)
                return -1;
            *frag_offp = *fp;
            // The low three bits are not part of the offset. 0x0001 is a first fragment, and the
            // walk goes on; 0x05A8 lies 1448 bytes in and holds no upper-layer header, so the walk
            // stops with NEXTHDR_FRAGMENT and that header's offset.
            if (ntohs(*frag_offp) & ~0x7)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            // This header counts its length in different units: a length field of 4 means 24 bytes
            // here but 40 in an options header.
            hdrlen = ipv6_authlen(hp);
        } else {
            hdrlen = ipv6_optlen(hp);
        }
        nexthdr = hp->nexthdr;
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

// Both offset and the result count from the network header. -1 covers a missing option as well as
// a malformed header.
extern "C" int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
    const unsigned char *nh = skb_network_header(skb);
    int packet_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb));
    if (offset < 0 || offset + 2 > packet_len)
        return -1;
    auto *hdr = (const struct ipv6_opt_hdr *)(nh + offset);
    int len = ipv6_optlen(hdr);
    if (offset + len > packet_len)
        return -1;

    offset += 2;
    len -= 2;
    while (len > 0) {
        int opttype = nh[offset];
        // The match returns before the option's length is looked at, so a caller must check that
        // length before reading the value.
        if (opttype == type)
            return offset;
        int optlen;
        if (opttype == IPV6_TLV_PAD1) {
            optlen = 1;
        } else {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

// A negative target asks for the upper-layer protocol. Success returns the header type and puts
// its position in *offset; flags is both input and output.
extern "C" int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
                             unsigned short *fragoff, int *flags)
{
    unsigned int start = skb_network_offset(skb) + sizeof(struct ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;

    if (fragoff)
        *fragoff = 0;

    // A nonzero *offset names the IPv6 header to start from, such as an inner one, and its version
    // is checked. Zero starts from the skb's own network header.
    if (*offset) {
        struct ipv6hdr _ip6;
        auto *ip6 = (const struct ipv6hdr *)skb_header_pointer(skb, (int)*offset, sizeof(_ip6), &_ip6);
        if (!ip6 || ip6->version != 6) {
            printk(KERN_ERR "IPv6 header not found\n");
            return -EBADMSG;
        }
        start = *offset + sizeof(struct ipv6hdr);
        nexthdr = ip6->nexthdr;
    }

    bool found;
    do {
        found = nexthdr == target;
        if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }

        struct ipv6_opt_hdr _hdr;
        auto *hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, (int)start, sizeof(_hdr), &_hdr);
        if (!hp)
            return -EBADMSG;

        if (nexthdr == NEXTHDR_ROUTING) {
            struct ipv6_rt_hdr _rh;
            auto *rh = (const struct ipv6_rt_hdr *)skb_header_pointer(skb, (int)start, sizeof(_rh), &_rh);
            if (!rh)
                return -EBADMSG;
            // With this flag, a routing header that has no segments left does not count as a
            // match, and the search moves past it.
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
                found = false;
        }

        unsigned int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            __be16 _frag_off;
            auto *fp = (const __be16 *)skb_header_pointer(
                skb, (int)(start + __builtin_offsetof(struct frag_hdr, frag_off)), sizeof(_frag_off),
                &_frag_off);
            if (!fp)
                return -EBADMSG;
            unsigned short off = ntohs(*fp) & ~0x7;
            // Later fragments carry no further headers. Only a search for the upper layer can
            // succeed here, with the type named by the fragment header; any other ends in -ENOENT.
            if (off) {
                if (target < 0 && !ipv6_ext_hdr(hp->nexthdr) && hp->nexthdr != NEXTHDR_NONE) {
                    if (fragoff)
                        *fragoff = off;
                    *offset = start;
                    return hp->nexthdr;
                }
                return -ENOENT;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            // Lets a caller looking for the upper layer stop at the authentication header, which
            // is then returned as the result.
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = (unsigned int)ipv6_authlen(hp);
        } else {
            hdrlen = (unsigned int)ipv6_optlen(hp);
        }

        // start advances only without a match, so on success it still points at the header found.
        if (!found) {
            nexthdr = hp->nexthdr;
            start += hdrlen;
        }
    } while (!found);

    *offset = start;
    return nexthdr;
}
