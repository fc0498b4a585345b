// IPv6 fragmentation: where the fragmentable part of a packet begins, the
// fragment identification, and the split of an oversized packet into
// fragments, reusing the buffers the datagram builder already sized when
// it can (no payload copy) and copying otherwise.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/inetpeer.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/icmpv6.h>
#include "ipv6_internal.h"

namespace {
// Fallback counter for packets without an inet_peer, shared by all network namespaces.
atomic_t ipv6_fragmentation_id;
}

// Fills in only the identification; the caller sets the other fields. Calling it once per packet
// is essential, because every call moves a counter on and fragments with different values would
// not be reassembled together.
extern "C" void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt)
{
    if (rt && !(rt->dst.flags & DST_NOPEER)) {
        struct net *net = dev_net(rt->dst.dev);
        struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &rt->rt6i_dst.addr, 1);
        if (peer) {
            // Subtracting 1 yields the value before the increment: a count of 41 gives
            // identification 41 and leaves 42. A count of 0 therefore gives a valid identification
            // of 0.
            fhdr->identification = htonl((u32)atomic_add_return(1, &peer->ip_id_count) - 1);
            inet_putpeer(peer);
            return;
        }
    }
    fhdr->identification = htonl((u32)atomic_inc_return(&ipv6_fragmentation_id));
}
EXPORT_SYMBOL(ipv6_select_ident);

// Takes over skb whatever the result. Returns 0 once every fragment has been accepted by output,
// otherwise the first error; fragments sent before the error are not recalled.
extern "C" int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
    struct rt6_info *rt = dst_rt6_info(skb_dst(skb));
    struct net *net = dev_net(rt->dst.dev);
    struct inet6_dev *idev = ip6_dst_idev(&rt->dst);
    struct ipv6_pinfo *np = skb->sk && skb->sk->sk_family == AF_INET6 ? inet6_sk(skb->sk) : nullptr;
    struct sk_buff *frag;
    struct frag_hdr *fh;
    unsigned int mtu, hlen, left, len;
    int hroom, troom;
    __be32 frag_id = 0;
    bool have_id = false;
    int ptr, offset = 0, err = 0;
    u8 *prevhdr, nexthdr = 0;
    u8 *tmp_hdr;
    unsigned int first_len;

    int h = ip6_find_1stfragopt(skb, &prevhdr);
    if (h < 0) {
        err = h;
        goto fail;
    }
    // hlen covers the headers repeated in each fragment. The type of what follows them is saved
    // here because the byte at prevhdr is later overwritten with NEXTHDR_FRAGMENT.
    hlen = (unsigned int)h;
    nexthdr = *prevhdr;

    mtu = ip6_skb_dst_mtu(skb);

    // local_df waives only the first test. A recorded frag_max_size above the mtu is refused even
    // when local_df is set.
    if ((!skb->local_df && skb->len > mtu) ||
        (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)) {
        if (skb->sk && dst_allfrag(skb_dst(skb)))
            sk_nocaps_add(skb->sk, NETIF_F_GSO_MASK);
        skb->dev = skb_dst(skb)->dev;
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
        IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    if (np && np->frag_size && np->frag_size < mtu)
        mtu = np->frag_size;
    // A path that cannot carry the repeated headers, the fragment header
    // and eight payload bytes cannot carry a fragment at all.
    if (mtu < hlen + sizeof(struct frag_hdr) + 8) {
        err = -EMSGSIZE;
        goto fail;
    }
    // From here on mtu counts payload bytes per fragment: 1500 with a 40-byte header leaves 1452.
    // The check above keeps this unsigned subtraction from wrapping and leaves at least 8, so
    // rounding down in the slow path cannot reach 0 and loop forever.
    mtu -= hlen + sizeof(struct frag_hdr);

    if (skb_has_frag_list(skb)) {
        first_len = skb_pagelen(skb);

        // The head must already be a valid first fragment, since its headers are rewritten in
        // place. With room for 1452, a payload of 1448 qualifies, but 1452 does not, being no
        // multiple of 8.
        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb))
            goto slow_path;

        skb_walk_frags(skb, frag) {
            if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
                skb_headroom(frag) < hlen + sizeof(struct frag_hdr))
                goto slow_path_clean;
            if (skb_shared(frag))
                goto slow_path_clean;
            BUG_ON(frag->sk);
            // The head's truesize already includes its list. Each fragment takes its own share
            // along with the socket, so the sock_wfree calls together return what was charged
            // once.
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }

        err = 0;
        offset = 0;
        frag = skb_shinfo(skb)->frag_list;
        // The list now hangs on frag alone, so the error exits below have to free it separately
        // from skb.
        skb_frag_list_init(skb);

        *prevhdr = NEXTHDR_FRAGMENT;
        // Copied after the next-header byte was changed, so this template already announces the
        // fragment header.
        tmp_hdr = (u8 *)kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC);
        if (!tmp_hdr) {
            IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
            kfree_skb_list(frag);
            kfree_skb(skb);
            return -ENOMEM;
        }

        // Moves the headers 8 bytes towards the front and opens a gap for the fragment header. Old
        // and new positions overlap, hence the copy back from tmp_hdr.
        __skb_pull(skb, hlen);
        fh = (struct frag_hdr *)__skb_push(skb, sizeof(struct frag_hdr));
        __skb_push(skb, hlen);
        skb_reset_network_header(skb);
        memcpy(skb_network_header(skb), tmp_hdr, hlen);

        ipv6_select_ident(fh, rt);
        fh->nexthdr = nexthdr;
        fh->reserved = 0;
        fh->frag_off = htons(IP6_MF);
        frag_id = fh->identification;

        // skb_pagelen leaves out the detached list, so the lengths now describe the first fragment
        // alone.
        first_len = skb_pagelen(skb);
        skb->data_len = first_len - skb_headlen(skb);
        skb->len = first_len;
        ipv6_hdr(skb)->payload_len = htons((u16)(first_len - sizeof(struct ipv6hdr)));

        // output may free the last buffer that holds the route, while the statistics after the
        // loop still need its device data.
        dst_hold(&rt->dst);

        for (;;) {
            // The next fragment is prepared before this one goes, since
            // output may free it.
            if (frag) {
                frag->ip_summed = CHECKSUM_NONE;
                skb_reset_transport_header(frag);
                fh = (struct frag_hdr *)__skb_push(frag, sizeof(struct frag_hdr));
                __skb_push(frag, hlen);
                skb_reset_network_header(frag);
                memcpy(skb_network_header(frag), tmp_hdr, hlen);
                // skb is still the preceding fragment: a length of 1496 less 40 and 8 adds 1448.
                // Offsets are multiples of 8, which leaves the low bits of frag_off free for
                // IP6_MF.
                offset += (int)(skb->len - hlen - sizeof(struct frag_hdr));
                fh->nexthdr = nexthdr;
                fh->reserved = 0;
                fh->frag_off = htons((u16)offset);
                if (frag->next)
                    fh->frag_off |= htons(IP6_MF);
                fh->identification = frag_id;
                ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6hdr)));
                ip6_copy_metadata(frag, skb);
            }
            err = output(skb);
            if (!err)
                IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
            if (err || !frag)
                break;
            skb = frag;
            frag = skb->next;
            skb->next = nullptr;
        }

        kfree(tmp_hdr);
        if (err == 0) {
            IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
            dst_release(&rt->dst);
            return 0;
        }
        // Only the fragments not yet handed to output remain here.
        kfree_skb_list(frag);
        IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
        dst_release(&rt->dst);
        return err;

slow_path_clean:
        struct sk_buff *frag2;
        // Undoes the ownership changes up to, but not including, the fragment that failed the
        // checks, which was not touched yet.
        skb_walk_frags(skb, frag2) {
            if (frag2 == frag)
                break;
            frag2->sk = nullptr;
            frag2->destructor = nullptr;
            skb->truesize += frag2->truesize;
        }
    }

slow_path:
    // The checksum covers the whole datagram, so it has to be completed before the payload is
    // split.
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // Summing may move the data of a clone to a head of its own: the
        // byte that names the fragmentable part is found again in it.
        int nhoff = (int)(prevhdr - skb_network_header(skb));
        if ((err = skb_checksum_help(skb)))
            goto fail;
        prevhdr = skb_network_header(skb) + nhoff;
    }

    left = skb->len - hlen;
    ptr = (int)hlen;
    hroom = (int)LL_RESERVED_SPACE(rt->dst.dev);
    troom = rt->dst.dev->needed_tailroom;

    *prevhdr = NEXTHDR_FRAGMENT;
    // With 3000 bytes left and room for 1452, the passes carry 1448, 1448 and 104 bytes at offsets
    // 0, 1448 and 2896. Only the last may have a length that is no multiple of 8.
    while (left > 0) {
        len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7u;

        frag = alloc_skb(len + hlen + sizeof(struct frag_hdr) + (unsigned int)(hroom + troom),
                         GFP_ATOMIC);
        if (!frag) {
            if (net_msg_warn)
                printk(KERN_INFO "IPv6: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }

        ip6_copy_metadata(frag, skb);
        skb_reserve(frag, hroom);
        skb_put(frag, len + hlen + sizeof(struct frag_hdr));
        skb_reset_network_header(frag);
        fh = (struct frag_hdr *)(skb_network_header(frag) + hlen);
        frag->transport_header = (u16)(frag->network_header + hlen + sizeof(struct frag_hdr));
        if (skb->sk)
            skb_set_owner_w(frag, skb->sk);

        skb_copy_from_linear_data(skb, skb_network_header(frag), hlen);

        fh->nexthdr = nexthdr;
        fh->reserved = 0;
        // A separate flag is needed because 0 is a legitimate identification.
        if (!have_id) {
            ipv6_select_ident(fh, rt);
            frag_id = fh->identification;
            have_id = true;
        } else {
            fh->identification = frag_id;
        }

        // Reads across linear data, pages and the fragment list alike, so the source layout need
        // not match the fragment sizes.
        BUG_ON(skb_copy_bits(skb, ptr, skb_transport_header(frag), (int)len));
        left -= len;

        fh->frag_off = htons((u16)offset);
        if (left > 0)
            fh->frag_off |= htons(IP6_MF);
        ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6hdr)));

        ptr += (int)len;
        offset += (int)len;

        err = output(frag);
        if (err)
            goto fail;
        IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
    }
    IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
    // The original was copied out in full, so it is released as consumed, not as a drop.
    consume_skb(skb);
    return err;

fail:
    IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return err;
}
EXPORT_SYMBOL(ip6_fragment);
