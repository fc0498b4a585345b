// TCP's part of segmentation and receive offload: cutting a large segment
// into MSS pieces with their sequence numbers, flags and sums, the sum an
// offloading device completes, and the merge of consecutive received
// segments of one flow. The IPv4 callbacks are registered for protocol 6.
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/checksum.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include "tcp_offload.h"

namespace {

// The IPv4 header of a packet in receive coalescing: in the first
// fragment while the headers are read there.
const struct iphdr *gro_ip_hdr(const struct sk_buff *skb)
{
    const u8 *base = NAPI_GRO_CB(skb)->frag0 ? (const u8 *)NAPI_GRO_CB(skb)->frag0 : skb->data;
    return (const struct iphdr *)(base + skb_network_offset(skb));
}

// The TCP header at the coalescing offset, made reachable for hlen bytes.
const struct tcphdr *gro_tcp_header(struct sk_buff *skb, unsigned int off, unsigned int hlen)
{
    auto *th = (const struct tcphdr *)skb_gro_header_fast(skb, off);
    if (skb_gro_header_hard(skb, off + hlen))
        th = (const struct tcphdr *)skb_gro_header_slow(skb, off + hlen, off);
    return th;
}

} // namespace

extern "C" {

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return segs;
    const unsigned int thlen = tcp_hdr(skb)->doff * 4;
    if (thlen < sizeof(struct tcphdr) || !pskb_may_pull(skb, thlen))
        return segs;

    const u16 oldlen = (u16)~skb->len;
    __skb_pull(skb, thlen);

    // A size of 0 comes only from an untrusted source and cuts nothing.
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    if (!mss || skb->len <= mss)
        return segs;

    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        if (!tcp_gso_type_ok(skb_shinfo(skb)->gso_type))
            return segs;
        skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }

    struct sk_buff *gso_skb = skb;
    const bool copy_destructor = gso_skb->destructor == tcp_wfree;
    const unsigned int ooo_okay = gso_skb->ooo_okay;
    // Only the first segment may move the flow to another transmit queue.
    skb->ooo_okay = 0;
    segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    segs->ooo_okay = ooo_okay;

    skb = segs;
    struct tcphdr *th = tcp_hdr(skb);
    u32 seq = ntohl(th->seq);
    const __sum16 newcheck = tcp_gso_adjust_check(th->check, oldlen, thlen + mss);
    unsigned int sum_truesize = 0;

    do {
        th->fin = th->psh = 0;
        th->check = newcheck;
        if (skb->ip_summed != CHECKSUM_PARTIAL)
            th->check = csum_fold(csum_partial(th, (int)thlen, skb->csum));
        if (copy_destructor) {
            skb->destructor = gso_skb->destructor;
            skb->sk = gso_skb->sk;
            sum_truesize += skb->truesize;
        }
        seq += mss;
        skb = skb->next;
        th = tcp_hdr(skb);
        th->seq = htonl(seq);
        th->cwr = 0;
    } while (skb->next);

    // The last segment carries the small-queue callback: it runs when all
    // of them have left, with the send memory of every segment charged.
    if (copy_destructor) {
        struct sock *sk = gso_skb->sk;
        gso_skb->sk = skb->sk;
        skb->sk = sk;
        void (*destructor)(struct sk_buff *) = gso_skb->destructor;
        gso_skb->destructor = skb->destructor;
        skb->destructor = destructor;
        sum_truesize += skb->truesize;
        atomic_add((int)(sum_truesize - gso_skb->truesize), &skb->sk->sk_wmem_alloc);
    }

    const u32 last_len =
        (u32)(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len;
    th->check = tcp_gso_adjust_check(th->check, oldlen, last_len);
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        th->check = csum_fold(csum_partial(th, (int)thlen, skb->csum));
    return segs;
}
EXPORT_SYMBOL(tcp_gso_segment);

int tcp_v4_gso_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return -EINVAL;
    const struct iphdr *iph = ip_hdr(skb);
    tcp_hdr(skb)->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v4_send_check(skb, iph->saddr, iph->daddr);
    return 0;
}

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct sk_buff *p = nullptr;
    unsigned int mss = 1;
    u32 flush = 1;
    unsigned int len;
    __be32 flags;

    const unsigned int off = skb_gro_offset(skb);
    const struct tcphdr *th = gro_tcp_header(skb, off, sizeof(struct tcphdr));
    if (!th)
        goto out;
    {
        const unsigned int thlen = th->doff * 4;
        if (thlen < sizeof(struct tcphdr))
            goto out;
        th = gro_tcp_header(skb, off, thlen);
        if (!th)
            goto out;
        skb_gro_pull(skb, thlen);
    }
    len = skb_gro_len(skb);
    flags = tcp_flag_word(th);

    for (; (p = *head); head = &p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        // Source and destination port in one word.
        if (*(const u32 *)&th->source ^ *(const u32 *)&tcp_hdr(p)->source) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        break;
    }
    if (!p)
        goto out_check_final;

    flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
    mss = tcp_skb_mss(p);
    flush |= tcp_gro_flow_flush(th, tcp_hdr(p), len, skb_gro_len(p), mss);
    if (flush || skb_gro_receive(head, skb)) {
        mss = 1;
        goto out_check_final;
    }
    // The merge may have put a new head in front of the held buffer.
    p = *head;
    tcp_flag_word(tcp_hdr(p)) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);

out_check_final:
    flush = len < mss;
    flush |= flags & TCP_GRO_FLAG_FINAL;
    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
        pp = head;
out:
    NAPI_GRO_CB(skb)->flush |= (flush != 0);
    return pp;
}
EXPORT_SYMBOL(tcp_gro_receive);

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const struct iphdr *iph = gro_ip_hdr(skb);
        __wsum wsum;
        switch (skb->ip_summed) {
        case CHECKSUM_COMPLETE:
            wsum = NAPI_GRO_CB(skb)->csum;
            break;
        case CHECKSUM_NONE:
            wsum = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
            break;
        default:
            // Verified by the device.
            return tcp_gro_receive(head, skb);
        }
        if (csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb_gro_len(skb),
                              IPPROTO_TCP, wsum)) {
            // A bad sum goes up alone and is dropped there.
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return tcp_gro_receive(head, skb);
}

int tcp_gro_complete(struct sk_buff *skb)
{
    struct tcphdr *th = tcp_hdr(skb);
    skb->csum_start = (u16)((unsigned char *)th - skb->head);
    skb->csum_offset = offsetof(struct tcphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    if (th->cwr)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
    const struct iphdr *iph = ip_hdr(skb);
    skb_set_transport_header(skb, thoff);
    struct tcphdr *th = tcp_hdr(skb);
    th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr,
                                            (unsigned short)(skb->len - thoff), IPPROTO_TCP, 0);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}

extern const struct net_offload tcpv4_offload;
const struct net_offload tcpv4_offload = {
    .callbacks = {
        .gso_segment = tcp_gso_segment,
        .gso_send_check = tcp_v4_gso_send_check,
        .gro_receive = tcp4_gro_receive,
        .gro_complete = tcp4_gro_complete,
    },
};

int __init tcpv4_offload_init(void)
{
    return inet_add_offload(&tcpv4_offload, IPPROTO_TCP);
}

} // extern "C"
