// Cutting a large packet into wire-sized segments (segmentation offload) and
// merging received segments of one flow into one packet (receive offload).
#include <tovra/netdevice.h>
#include <tovra/skbuff.h>
#include <tovra/gro.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <tovra/byteorder.h>
#include "skb_internal.h"

using namespace skb_core;

namespace {

// Bytes of tunnel headers in front of the inner link-layer header.
int tnl_header_len(const struct sk_buff *skb)
{
    if (!skb->encapsulation)
        return 0;
    return skb->mac_header - SKB_GSO_CB(skb)->mac_offset;
}

} // namespace

extern "C" struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
    struct sk_buff *segs = nullptr;
    struct sk_buff *tail = nullptr;
    struct sk_buff *fskb = skb_shinfo(head_skb)->frag_list;
    struct sk_buff *frag_skb = head_skb;       // the buffer the fragments come from
    skb_frag_t *frag = skb_shinfo(head_skb)->frags;
    unsigned int mss = skb_shinfo(head_skb)->gso_size;
    int doffset = (int)(head_skb->data - skb_mac_header(head_skb));
    int tnl_hlen = tnl_header_len(head_skb);
    int offset = doffset;
    bool sg = features & NETIF_F_SG;
    int nfrags = skb_shinfo(head_skb)->nr_frags;
    int i = 0;

    if (mss == 0)
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    // The protocol under any VLAN tags, read from the link-layer header on.
    __skb_push(head_skb, (unsigned int)doffset);
    int depth;
    __be16 proto = skb_network_protocol(head_skb, &depth);
    if (unlikely(!proto)) {
        __skb_pull(head_skb, (unsigned int)doffset);
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    }
    bool csum = can_checksum_protocol(features, proto);
    int headroom = (int)skb_headroom(head_skb);
    int pos = (int)skb_headlen(head_skb);

    int len;
    do {
        struct sk_buff *nskb;
        len = (int)head_skb->len - offset;
        if (len > (int)mss)
            len = (int)mss;
        int hsize = (int)skb_headlen(head_skb) - offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > len || !sg)
            hsize = len;

        if (!hsize && i >= nfrags && fskb && skb_headlen(fskb) &&
            (skb_headlen(fskb) == (unsigned int)len || sg)) {
            // A frag-list member becomes the segment: cloned, not copied.
            BUG_ON(skb_headlen(fskb) > (unsigned int)len);
            i = 0;
            nfrags = skb_shinfo(fskb)->nr_frags;
            frag = skb_shinfo(fskb)->frags;
            frag_skb = fskb;
            pos += (int)skb_headlen(fskb);
            while (pos < offset + len) {
                BUG_ON(i >= nfrags);
                int size = (int)skb_frag_size(frag);
                if (pos + size > offset + len)
                    break;
                i++;
                pos += size;
                frag++;
            }
            nskb = skb_clone(fskb, GFP_ATOMIC);
            fskb = fskb->next;
            if (unlikely(!nskb))
                goto err;
            if (unlikely(pskb_trim(nskb, (unsigned int)len))) {
                kfree_skb(nskb);
                goto err;
            }
            unsigned int old_end = skb_end_offset(nskb);
            int need = doffset + headroom - (int)skb_headroom(nskb);
            if ((need > 0 || skb_header_cloned(nskb)) &&
                pskb_expand_head(nskb, need > 0 ? SKB_DATA_ALIGN(need) : 0, 0, GFP_ATOMIC)) {
                kfree_skb(nskb);
                goto err;
            }
            nskb->truesize += skb_end_offset(nskb) - old_end;
            release_head_state(nskb);
            __skb_push(nskb, (unsigned int)doffset);
        } else {
            nskb = __alloc_skb((unsigned int)(hsize + doffset + headroom), GFP_ATOMIC,
                               skb_pfmemalloc(head_skb) ? SKB_ALLOC_RX : 0, -1);
            if (unlikely(!nskb))
                goto err;
            skb_reserve(nskb, headroom);
            __skb_put(nskb, (unsigned int)doffset);
        }

        if (segs)
            tail->next = nskb;
        else
            segs = nskb;
        tail = nskb;

        __copy_skb_header(nskb, head_skb);
        nskb->mac_len = head_skb->mac_len;
        headers_offset_update(nskb, (int)skb_headroom(nskb) - headroom);
        skb_copy_from_linear_data_offset(head_skb, -tnl_hlen, nskb->data - tnl_hlen,
                                         (unsigned int)(doffset + tnl_hlen));

        if (nskb->len == (unsigned int)(len + doffset))
            goto perform_csum_check;

        if (!sg) {
            nskb->ip_summed = CHECKSUM_NONE;
            nskb->csum = skb_copy_and_csum_bits(head_skb, offset, skb_put(nskb, (unsigned int)len),
                                                len, 0);
            continue;
        }

        skb_copy_from_linear_data_offset(head_skb, offset, skb_put(nskb, (unsigned int)hsize),
                                         (unsigned int)hsize);
        skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;
        {
            skb_frag_t *nskb_frag = skb_shinfo(nskb)->frags;
            while (pos < offset + len) {
                if (i >= nfrags) {
                    // The packet's own fragments are used up: the next
                    // frag-list member must hold only fragments.
                    if (!fskb)
                        goto err;
                    BUG_ON(skb_headlen(fskb));
                    i = 0;
                    nfrags = skb_shinfo(fskb)->nr_frags;
                    frag = skb_shinfo(fskb)->frags;
                    frag_skb = fskb;
                    BUG_ON(!nfrags);
                    fskb = fskb->next;
                }
                if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
                    if (net_ratelimit())
                        printk(KERN_WARNING "skbuff: skb_segment: too many frags: %u %u\n",
                               pos, mss);
                    goto err;
                }
                if (unlikely(skb_zcopy(frag_skb) && skb_copy_ubufs(frag_skb, GFP_ATOMIC)))
                    goto err;
                *nskb_frag = *frag;
                __skb_frag_ref(nskb_frag);
                int size = (int)skb_frag_size(nskb_frag);
                if (pos < offset) {
                    nskb_frag->page_offset += offset - pos;
                    skb_frag_size_sub(nskb_frag, offset - pos);
                }
                skb_shinfo(nskb)->nr_frags++;
                if (pos + size <= offset + len) {
                    i++;
                    frag++;
                    pos += size;
                } else {
                    skb_frag_size_sub(nskb_frag, pos + size - (offset + len));
                    break;
                }
                nskb_frag++;
            }
        }
        nskb->data_len = (unsigned int)(len - hsize);
        nskb->len += nskb->data_len;
        nskb->truesize += nskb->data_len;

perform_csum_check:
        if (!csum) {
            nskb->csum = skb_checksum(nskb, doffset, (int)nskb->len - doffset, 0);
            nskb->ip_summed = CHECKSUM_NONE;
        }
    } while ((offset += len) < (int)head_skb->len);
    return segs;

err:
    kfree_skb_list(segs);
    return (struct sk_buff *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL_GPL(skb_segment);

extern "C" int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct skb_shared_info *skbinfo = skb_shinfo(skb);
    unsigned int offset = skb_gro_offset(skb);
    unsigned int headlen = skb_headlen(skb);
    unsigned int len = skb_gro_len(skb);
    struct sk_buff *p = *head;
    unsigned int delta_truesize;

    if (p->len + len >= 65536)
        return -E2BIG;
    // Headers parsed beyond the linear part must lie in the first fragment.
    if (offset > headlen &&
        (!skbinfo->nr_frags || offset - headlen > skb_frag_size(&skbinfo->frags[0])))
        return -E2BIG;

    struct sk_buff *lp = NAPI_GRO_CB(p)->last;
    struct skb_shared_info *pinfo = skb_shinfo(lp);

    if (headlen <= offset) {
        int n = skbinfo->nr_frags;
        int nr_frags = pinfo->nr_frags + n;
        if (nr_frags > MAX_SKB_FRAGS)
            goto merge;
        // The fragment entries move, references included.
        memcpy(pinfo->frags + pinfo->nr_frags, skbinfo->frags, n * sizeof(skb_frag_t));
        if (n) {
            skb_frag_t *first = &pinfo->frags[pinfo->nr_frags];
            first->page_offset += offset - headlen;
            skb_frag_size_sub(first, (int)(offset - headlen));
        }
        pinfo->nr_frags = (unsigned char)nr_frags;
        skbinfo->nr_frags = 0;
        delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
        skb->truesize -= skb->data_len;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
        goto done;
    } else if (skb->head_frag) {
        int nr_frags = pinfo->nr_frags;
        if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
            goto merge;
        skb_frag_t *frag = pinfo->frags + nr_frags;
        struct page *page = virt_to_head_page(skb->head);
        unsigned int first_offset = (unsigned int)(skb->data - (unsigned char *)page_address(page)) + offset;
        pinfo->nr_frags = (unsigned char)(nr_frags + 1 + skbinfo->nr_frags);
        frag->page.p = page;
        frag->page_offset = (__u16)first_offset;
        skb_frag_size_set(frag, headlen - offset);
        memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
        delta_truesize = skb->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
        goto done;
    }
    // Whether the held packet is in frag-list form is the held packet's own
    // state, not its last member's: once it is, every later buffer chains.
    pinfo = skb_shinfo(p);
    if (pinfo->frag_list)
        goto merge;
    if (skb_gro_len(p) != pinfo->gso_size)
        return -E2BIG;

    {
        // The held packet becomes the first member of a new packet's frag
        // list; the new one carries a copy of its headers.
        unsigned int headroom = skb_headroom(p);
        struct sk_buff *nskb = alloc_skb(headroom + skb_gro_offset(p), GFP_ATOMIC);
        if (unlikely(!nskb))
            return -ENOMEM;
        __copy_skb_header(nskb, p);
        nskb->mac_len = p->mac_len;
        skb_reserve(nskb, (int)headroom);
        __skb_put(nskb, skb_gro_offset(p));
        skb_set_mac_header(nskb, (int)(skb_mac_header(p) - p->data));
        skb_set_network_header(nskb, skb_network_offset(p));
        skb_set_transport_header(nskb, skb_transport_offset(p));
        __skb_pull(p, skb_gro_offset(p));
        memcpy(skb_mac_header(nskb), skb_mac_header(p), p->data - skb_mac_header(p));

        skb_shinfo(nskb)->frag_list = p;
        skb_shinfo(nskb)->gso_size = pinfo->gso_size;
        pinfo->gso_size = 0;
        skb_header_release(p);
        NAPI_GRO_CB(nskb)->last = p;
        nskb->data_len += p->len;
        nskb->truesize += p->truesize;
        nskb->len += p->len;
        *head = nskb;
        nskb->next = p->next;
        p->next = nullptr;
        p = nskb;
    }

merge:
    delta_truesize = skb->truesize;
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        skbinfo->frags[0].page_offset += eat;
        skb_frag_size_sub(&skbinfo->frags[0], (int)eat);
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    if (NAPI_GRO_CB(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        NAPI_GRO_CB(p)->last->next = skb;
    NAPI_GRO_CB(p)->last = skb;
    skb_header_release(skb);
    lp = p;

done:
    NAPI_GRO_CB(p)->count++;
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->truesize += delta_truesize;
        lp->len += len;
    }
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive);

extern "C" unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
        // The TCP data offset: header length in 32-bit words.
        unsigned int doff = skb_transport_header(skb)[12] >> 4;
        return doff * 4 + shinfo->gso_size;
    }
    return shinfo->gso_size;
}
EXPORT_SYMBOL_GPL(skb_gso_transport_seglen);

extern "C" void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
    if (net_ratelimit())
        printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
               skb->dev ? skb->dev->name : "<NULL>");
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);
