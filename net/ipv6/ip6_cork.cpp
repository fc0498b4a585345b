// Corked IPv6 datagrams: senders append their data to the socket's queue
// of buffers already cut to fragment size (route, flow, options and MTU
// frozen at the first append), and the push joins them into one packet
// whose further buffers form its fragment list, so that fragmentation
// sends them without copying.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/ipv6.h>
#include <tovra/ip.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/netdevice.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/net/xfrm.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/if_ether.h>
#include "ipv6_internal.h"

// Every packet of the cork carries a fragment header.
#define IPCORK_ALLFRAG 2

namespace {

// A tunnel bundle's own MTU already leaves room for the outer headers it
// adds; every fragment is cut to it.
bool ip6_rt_tunnel_bundle(const struct rt6_info *rt)
{
    return rt->dst.flags & XFRM_DST_XFRM_TUNNEL;
}

template <typename T> T *ip6_opt_dup(const T *src, gfp_t gfp)
{
    return src ? (T *)kmemdup(src, (size_t)((src->hdrlen + 1) * 8), gfp) : nullptr;
}

void ip6_cork_release(struct inet_sock *inet, struct ipv6_pinfo *np)
{
    if (struct ipv6_txoptions *opt = np->cork.opt) {
        kfree(opt->dst0opt);
        kfree(opt->dst1opt);
        kfree(opt->hopopt);
        kfree(opt->srcrt);
        kfree(opt);
        np->cork.opt = nullptr;
    }
    if (inet->cork.base.dst) {
        dst_release(inet->cork.base.dst);
        inet->cork.base.dst = nullptr;
        inet->cork.base.flags &= ~IPCORK_ALLFRAG;
    }
    memset(&inet->cork.fl, 0, sizeof(inet->cork.fl));
}

int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct ipv6_pinfo *np,
                   int hlimit, int tclass, int dontfrag, struct ipv6_txoptions *opt,
                   struct rt6_info *rt, struct flowi6 *fl6)
{
    if (opt) {
        if (WARN_ON(np->cork.opt))
            return -EINVAL;
        auto *copy = (struct ipv6_txoptions *)kzalloc((size_t)opt->tot_len, sk->sk_allocation);
        if (unlikely(!copy))
            return -ENOBUFS;
        np->cork.opt = copy;
        copy->tot_len = opt->tot_len;
        copy->opt_flen = opt->opt_flen;
        copy->opt_nflen = opt->opt_nflen;
        copy->dst0opt = ip6_opt_dup(opt->dst0opt, sk->sk_allocation);
        copy->dst1opt = ip6_opt_dup(opt->dst1opt, sk->sk_allocation);
        copy->hopopt = ip6_opt_dup(opt->hopopt, sk->sk_allocation);
        copy->srcrt = ip6_opt_dup(opt->srcrt, sk->sk_allocation);
        if ((opt->dst0opt && !copy->dst0opt) || (opt->dst1opt && !copy->dst1opt) ||
            (opt->hopopt && !copy->hopopt) || (opt->srcrt && !copy->srcrt)) {
            ip6_cork_release(inet_sk(sk), np);
            return -ENOBUFS;
        }
    }
    dst_hold(&rt->dst);
    cork->base.dst = &rt->dst;
    cork->fl.u.ip6 = *fl6;
    np->cork.hop_limit = (u8)hlimit;
    np->cork.tclass = (u8)tclass;
    np->cork.dontfrag = dontfrag ? 1 : 0;

    unsigned int mtu = np->pmtudisc == IPV6_PMTUDISC_PROBE
                           ? rt->dst.dev->mtu
                           : dst_mtu(ip6_rt_tunnel_bundle(rt) ? &rt->dst : rt->dst.path);
    if (np->frag_size && np->frag_size < mtu)
        mtu = np->frag_size;
    cork->base.fragsize = mtu;
    if (dst_allfrag(rt->dst.path))
        cork->base.flags |= IPCORK_ALLFRAG;
    cork->base.length = 0;
    return 0;
}

int ip6_ufo_append_data(struct sock *sk, int getfrag(void *, char *, int, int, int, struct sk_buff *),
                        void *from, int length, int hh_len, int fragheaderlen, int transhdrlen,
                        int mtu, unsigned int flags, struct rt6_info *rt)
{
    struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
    int err;

    if (!skb) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
                                  (flags & MSG_DONTWAIT), &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, (unsigned int)(fragheaderlen + transhdrlen));
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + fragheaderlen);
        skb->protocol = htons(ETH_P_IPV6);
        skb->csum = 0;
        __skb_queue_tail(&sk->sk_write_queue, skb);
    }
    if (!skb_is_gso(skb)) {
        struct frag_hdr fhdr;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_shinfo(skb)->gso_size =
            (unsigned short)((mtu - fragheaderlen - (int)sizeof(struct frag_hdr)) & ~7);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
        ipv6_select_ident(&fhdr, rt);
        skb_shinfo(skb)->ip6_frag_id = fhdr.identification;
    }
    return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

} // namespace

extern "C" int ip6_append_data(struct sock *sk,
                               int getfrag(void *from, char *to, int offset, int len, int odd,
                                           struct sk_buff *skb),
                               void *from, int length, int transhdrlen, int hlimit, int tclass,
                               struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
                               unsigned int flags, int dontfrag)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_cork *cork = &inet->cork.base;
    struct sk_buff *skb, *skb_prev = nullptr;
    int exthdrlen = 0, dst_exthdrlen = 0;
    int offset = 0, copy, err;
    u8 tx_flags = 0;

    if (flags & MSG_PROBE)
        return 0;

    if (skb_queue_empty(&sk->sk_write_queue)) {
        // A send near INT_MAX would wrap with its fragmentable headers
        // added, pass the size check and queue nothing.
        if (opt && length > INT_MAX - (int)opt->opt_flen)
            return -EMSGSIZE;
        err = ip6_setup_cork(sk, &inet->cork, np, hlimit, tclass, dontfrag, opt, rt, fl6);
        if (err)
            return err;
        opt = np->cork.opt;
        exthdrlen = opt ? opt->opt_flen : 0;
        length += exthdrlen;
        transhdrlen += exthdrlen;
        dst_exthdrlen = rt->dst.header_len - rt->rt6i_nfheader_len;
        // Only the first buffer of a datagram is stamped, not the first
        // of each later send.
        if (sk->sk_type == SOCK_DGRAM)
            sock_tx_timestamp(sk, &tx_flags);
    } else {
        rt = dst_rt6_info(cork->dst);
        fl6 = &inet->cork.fl.u.ip6;
        opt = np->cork.opt;
        transhdrlen = 0;
        // A later send of a corked datagram may name no choice of its own
        // (UDP passes -1 then): the datagram keeps its first send's.
        dontfrag = np->cork.dontfrag;
    }

    int mtu = (int)cork->fragsize;
    int orig_mtu = mtu;
    int hh_len = (int)LL_RESERVED_SPACE(rt->dst.dev);
    int fragheaderlen = (int)sizeof(struct ipv6hdr) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);
    int headersize = (int)sizeof(struct ipv6hdr) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
                     (dst_allfrag(&rt->dst) ? (int)sizeof(struct frag_hdr) : 0) +
                     rt->rt6i_nfheader_len;

    // A path too small for the repeated headers, a fragment header and
    // eight bytes can carry nothing.
    if (mtu < fragheaderlen + (int)sizeof(struct frag_hdr) + 8)
        goto emsgsize;

    if (mtu <= IPV6_MAX_PKT) {
        int maxnonfragsize = np->pmtudisc >= IPV6_PMTUDISC_DO ? mtu : IPV6_MAX_PKT;
        // A send may bring nearly INT_MAX bytes to a corked datagram: the
        // room left is compared, never the sum, which would overflow.
        if (dontfrag && (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW) &&
            length > mtu - headersize - cork->length) {
            ipv6_local_rxpmtu(sk, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
            goto emsgsize;
        }
        if (length > maxnonfragsize - headersize - cork->length)
            goto emsgsize;
    } else if (length > INT_MAX - headersize - cork->length) {
        // A jumbo path has no datagram limit short of what the sum holds.
        goto emsgsize;
    }

    cork->length += length;
    // A datagram goes on the way it began, whatever the device does
    // meanwhile: a buffer left for segmentation takes the rest too (without
    // the offload the stack segments it), as a next fragment would have to
    // take all of it past the first fragment's size; and a datagram already
    // cut into fragments stays cut, as a fragment made such a buffer would
    // carry data that its sum left out.
    skb = skb_peek_tail(&sk->sk_write_queue);
    if ((skb && skb_is_gso(skb)) ||
        (length > mtu && skb_queue_len(&sk->sk_write_queue) <= 1 &&
         sk->sk_protocol == IPPROTO_UDP && (rt->dst.dev->features & NETIF_F_UFO))) {
        err = ip6_ufo_append_data(sk, getfrag, from, length, hh_len, fragheaderlen, transhdrlen,
                                  mtu, flags, rt);
        if (err)
            goto error;
        return 0;
    }

    if (!skb)
        goto alloc_new_skb;

    while (length > 0) {
        copy = (cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG) ? mtu : maxfraglen) -
               (int)skb->len;
        if (copy < length)
            copy = maxfraglen - (int)skb->len;

        if (copy <= 0) {
            char *data;
            int datalen, fraglen, fraggap, alloclen;
alloc_new_skb:
            fraggap = skb ? (int)skb->len - maxfraglen : 0;
            // The first two buffers of a call: the first of a datagram
            // leaves room for the transform header.
            if ((!skb || !skb_prev) && !ip6_rt_tunnel_bundle(rt)) {
                mtu = skb ? orig_mtu : orig_mtu - rt->dst.header_len;
                maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);
            }
            skb_prev = skb;

            datalen = length + fraggap;
            if (datalen > (cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG) ? mtu : maxfraglen) -
                              fragheaderlen)
                datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
            if ((flags & MSG_MORE) && !(rt->dst.dev->features & NETIF_F_SG))
                alloclen = mtu;
            else
                alloclen = datalen + fragheaderlen;
            alloclen += dst_exthdrlen;
            if (datalen != length + fraggap)
                datalen += rt->dst.trailer_len;   // not the last: trailer space is data
            alloclen += rt->dst.trailer_len;
            fraglen = datalen + fragheaderlen;
            alloclen += (int)sizeof(struct frag_hdr);

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len),
                                          (flags & MSG_DONTWAIT), &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len), 1, sk->sk_allocation);
                if (unlikely(!skb))
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;

            skb->protocol = htons(ETH_P_IPV6);
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, hh_len + (int)sizeof(struct frag_hdr) + dst_exthdrlen);
            skb_shinfo(skb)->tx_flags = tx_flags;
            tx_flags = 0;

            data = (char *)skb_put(skb, (unsigned int)fraglen);
            skb_set_network_header(skb, exthdrlen);
            data += fragheaderlen;
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen,
                                                   fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim_unique(skb_prev, (unsigned int)maxfraglen);
            }
            copy = datalen - transhdrlen - fraggap;
            if (copy < 0) {
                err = -EINVAL;
                kfree_skb(skb);
                goto error;
            }
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }

            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            dst_exthdrlen = 0;

            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }

        if (copy > length)
            copy = length;

        err = ip_append_to_skb(sk, skb, &sk->sk_frag, getfrag, from, offset, &copy,
                               rt->dst.dev->features & NETIF_F_SG);
        if (err)
            goto error;
        offset += copy;
        length -= copy;
    }
    return 0;

emsgsize:
    // The size that fits goes on the error queue.
    ipv6_local_error(sk, EMSGSIZE, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
    return -EMSGSIZE;

error:
    cork->length -= length;
    IP6_INC_STATS(sock_net(sk), rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    return err;
}
EXPORT_SYMBOL(ip6_append_data);

extern "C" int ip6_push_pending_frames(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    struct sk_buff *skb, *tmp_skb;
    int err = 0;

    skb = __skb_dequeue(&sk->sk_write_queue);
    if (!skb) {
        ip6_cork_release(inet, np);
        return 0;
    }

    struct ipv6_txoptions *opt = np->cork.opt;
    struct rt6_info *rt = dst_rt6_info(inet->cork.base.dst);
    struct flowi6 *fl6 = &inet->cork.fl.u.ip6;
    struct in6_addr *final_dst = &fl6->daddr;
    u8 proto = fl6->flowi6_proto;

    struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
    if (skb->data < skb_network_header(skb))
        __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    while ((tmp_skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
        __skb_pull(tmp_skb, skb_network_header_len(skb));
        *tail_skb = tmp_skb;
        tail_skb = &tmp_skb->next;
        skb->len += tmp_skb->len;
        skb->data_len += tmp_skb->len;
        skb->truesize += tmp_skb->truesize;
        // The head carries the whole charge.
        tmp_skb->destructor = nullptr;
        tmp_skb->sk = nullptr;
    }

    if (np->pmtudisc < IPV6_PMTUDISC_DO)
        skb->local_df = 1;

    __skb_pull(skb, skb_network_header_len(skb));
    if (opt && opt->opt_flen)
        ipv6_push_frag_opts(skb, opt, &proto);
    if (opt && opt->opt_nflen)
        ipv6_push_nfrag_opts(skb, opt, &proto, &final_dst);

    skb_push(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, np->cork.tclass, fl6->flowlabel);
    hdr->hop_limit = np->cork.hop_limit;
    hdr->nexthdr = proto;
    hdr->saddr = fl6->saddr;
    hdr->daddr = *final_dst;

    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_dst_set(skb, dst_clone(&rt->dst));
    IP6_UPD_PO_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUT, skb->len);
    if (proto == IPPROTO_ICMPV6)
        icmp6_out_stats(net, ip6_dst_idev(skb_dst(skb)), skb_transport_header(skb)[0]);

    err = ip6_local_out(skb);
    if (err) {
        if (err > 0)
            err = net_xmit_errno(err);
        if (err)
            IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    }
    ip6_cork_release(inet, np);
    return err;
}
EXPORT_SYMBOL(ip6_push_pending_frames);

extern "C" void ip6_flush_pending_frames(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue_tail(&sk->sk_write_queue)) != nullptr) {
        if (skb_dst(skb))
            IP6_INC_STATS(sock_net(sk), ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
    }
    ip6_cork_release(inet_sk(sk), inet6_sk(sk));
}
EXPORT_SYMBOL(ip6_flush_pending_frames);
