// Corked datagram output: datagram senders append their data to a queue
// of buffers already cut to fragment size, and the complete datagram
// leaves as one packet whose further buffers form its fragment list, so
// that fragmentation sends them without copying. Also the per-CPU socket
// that answers packets no full socket owns (resets and acknowledgements).
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/netdevice.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/security.h>
#include <tovra/highmem.h>
#include <tovra/locallock.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/net/xfrm.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/socket.h>

extern "C" int ip_append_to_skb(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag,
                                ip_getfrag_t getfrag, void *from, int offset, int *copy, bool sg)
{
    // The device may drop or gain scatter-gather while a datagram is
    // corked: a buffer sized for it has no linear room left, and one that
    // has page fragments already takes the rest after them. Those bytes
    // go to page fragments too, which transmit linearises.
    if (!sg && !skb_is_nonlinear(skb) && skb_tailroom(skb) >= *copy) {
        unsigned int off = skb->len;
        if (getfrag(from, (char *)skb_put(skb, (unsigned int)*copy), offset, *copy, (int)off, skb) < 0) {
            __skb_trim(skb, off);
            return -EFAULT;
        }
        return 0;
    }
    int i = skb_shinfo(skb)->nr_frags;
    if (!sk_page_frag_refill(sk, pfrag))
        return -ENOMEM;
    if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
        if (i == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        __skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, 0);
        skb_shinfo(skb)->nr_frags = (unsigned char)++i;
        get_page(pfrag->page);
    }
    *copy = min_t(int, *copy, pfrag->size - pfrag->offset);
    if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, *copy,
                (int)skb->len, skb) < 0)
        return -EFAULT;
    pfrag->offset = (__u16)(pfrag->offset + *copy);
    skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], *copy);
    skb->len += *copy;
    skb->data_len += *copy;
    skb->truesize += *copy;
    atomic_add(*copy, &sk->sk_wmem_alloc);
    return 0;
}
EXPORT_SYMBOL(ip_append_to_skb);

namespace {

// The copy of the options that a cork keeps: the fixed part and a whole
// option area.
constexpr size_t CORK_OPT_SIZE = sizeof(struct ip_options) + MAX_IPOPTLEN;

void ip_cork_release(struct inet_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    dst_release(cork->dst);
    cork->dst = nullptr;
}

} // namespace

extern "C" {

static int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc,
                         struct rtable **rtp)
{
    struct ip_options_rcu *opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = (struct ip_options *)kmalloc(CORK_OPT_SIZE, sk->sk_allocation);
            if (unlikely(!cork->opt))
                return -ENOBUFS;
        }
        memcpy(cork->opt, &opt->opt, sizeof(struct ip_options) + opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    struct rtable *rt = *rtp;
    if (unlikely(!rt))
        return -EFAULT;
    // A socket probing the path, or held to the interface, uses the
    // device's MTU; the others the path's.
    cork->fragsize = inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE ? rt->dst.dev->mtu
                                                                 : dst_mtu(&rt->dst);
    cork->dst = &rt->dst;
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->priority = ipc->priority;
    cork->tx_flags = ipc->tx_flags;
    *rtp = nullptr;
    return 0;
}

} // extern "C"

namespace {

// The queue's one buffer for a device that segments UDP itself.
int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, ip_getfrag_t getfrag,
                       void *from, int length, int hh_len, int fragheaderlen, int transhdrlen,
                       int maxfraglen, unsigned int flags)
{
    struct sk_buff *skb = skb_peek_tail(queue);
    int err;

    if (!skb) {
        skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20,
                                  (flags & MSG_DONTWAIT), &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, fragheaderlen + transhdrlen);
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + fragheaderlen);
        skb->csum = 0;
        __skb_queue_tail(queue, skb);
    }
    if (!skb_is_gso(skb)) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_shinfo(skb)->gso_size = (unsigned short)(maxfraglen - fragheaderlen);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    }
    return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

} // namespace

extern "C" {

static int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                            struct inet_cork *cork, struct page_frag *pfrag, ip_getfrag_t getfrag,
                            void *from, int length, int transhdrlen, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ip_options *opt = cork->opt;
    struct rtable *rt = (struct rtable *)cork->dst;
    struct net_device *dev = rt->dst.dev;
    struct sk_buff *skb = skb_peek_tail(queue);
    int csummode = CHECKSUM_NONE;
    int offset = 0;
    int copy, err;

    int exthdrlen = !skb ? rt->dst.header_len : 0;
    // A tunnel bundle's own MTU already leaves room for the outer headers
    // it adds: their room is headroom, not part of the first buffer, or
    // the buffer would be cut short by it as though it counted twice.
    const bool tunnel = rt->dst.flags & XFRM_DST_XFRM_TUNNEL;
    int mtu = (int)cork->fragsize;
    int hh_len = (int)LL_RESERVED_SPACE(dev);
    int optlen = opt ? opt->optlen : 0;
    int fragheaderlen = (int)sizeof(struct iphdr) + optlen;
    int maxnonfragsize = ip_sk_local_df(sk) ? (int)IP_MAX_MTU : mtu;

    // A path too small for the header and eight bytes carries nothing; a
    // datagram larger than the sender lets pass is refused with a record
    // of the size that would have fitted.
    if (mtu < fragheaderlen + 8 || length > maxnonfragsize - fragheaderlen - cork->length) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - optlen));
        return -EMSGSIZE;
    }
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

    // Only a datagram that will leave in one piece may be summed by the
    // device.
    if (transhdrlen && length + fragheaderlen <= mtu &&
        (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !exthdrlen)
        csummode = CHECKSUM_PARTIAL;

    cork->length += length;
    // A datagram goes on the way it began, whatever the device does
    // meanwhile: a buffer left for segmentation takes the rest too (without
    // the offload the stack segments it), as a next fragment would have to
    // take all of it past the first fragment's size; and a datagram already
    // cut into fragments stays cut, as a fragment made such a buffer would
    // carry data that its sum left out.
    if ((skb && skb_is_gso(skb)) ||
        (length > mtu && skb_queue_len(queue) <= 1 && sk->sk_protocol == IPPROTO_UDP &&
         (dev->features & NETIF_F_UFO) && !rt->dst.header_len)) {
        err = ip_ufo_append_data(sk, queue, getfrag, from, length, hh_len, fragheaderlen,
                                 transhdrlen, maxfraglen, flags);
        if (err)
            goto error;
        return 0;
    }

    if (!skb)
        goto alloc_new_skb;

    while (length > 0) {
        copy = mtu - (int)skb->len;
        if (copy < length)
            copy = maxfraglen - (int)skb->len;
        if (copy <= 0) {
            char *data;
            int datalen, fraglen, fraggap, alloclen;
            struct sk_buff *skb_prev;
alloc_new_skb:
            skb_prev = skb;
            // Bytes past maxfraglen in the previous buffer move here, so
            // that every fragment but the last carries a multiple of 8.
            fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;

            datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            fraglen = datalen + fragheaderlen;

            if ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG))
                alloclen = mtu;
            else
                alloclen = fraglen;
            alloclen += exthdrlen;
            if (datalen == length + fraggap)
                alloclen += rt->dst.trailer_len;

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, alloclen + hh_len + 15, (flags & MSG_DONTWAIT),
                                          &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, alloclen + hh_len + 15, 1, sk->sk_allocation);
                if (unlikely(!skb))
                    err = -ENOBUFS;
                else
                    // Only the first buffer is stamped.
                    cork->tx_flags = 0;
            }
            if (!skb)
                goto error;

            skb->ip_summed = csummode;
            skb->csum = 0;
            // The transform's room ahead of the header.
            int inroom = tunnel ? 0 : exthdrlen;
            skb_reserve(skb, hh_len + exthdrlen - inroom);
            skb_shinfo(skb)->tx_flags = cork->tx_flags;

            data = (char *)skb_put(skb, fraglen + inroom);
            skb_set_network_header(skb, inroom);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            data += fragheaderlen + inroom;

            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen,
                                                   fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim_unique(skb_prev, maxfraglen);
            }

            copy = datalen - transhdrlen - fraggap;
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }

            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = CHECKSUM_NONE;

            __skb_queue_tail(queue, skb);
            continue;
        }

        if (copy > length)
            copy = length;

        err = ip_append_to_skb(sk, skb, pfrag, getfrag, from, offset, &copy,
                               dev->features & NETIF_F_SG);
        if (err)
            goto error;
        offset += copy;
        length -= copy;
    }
    return 0;

error:
    cork->length -= length;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}

} // extern "C"

namespace {

void __ip_flush_pending_frames(struct sock *, struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

__wsum csum_page(struct page *page, int offset, int copy)
{
    char *kaddr = (char *)kmap(page);
    __wsum csum = csum_partial(kaddr + offset, copy, 0);
    kunmap(page);
    return csum;
}

} // namespace

extern "C" int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd,
                                  struct sk_buff *skb)
{
    auto *iov = (struct iovec *)from;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (memcpy_fromiovecend((unsigned char *)to, iov, offset, len) < 0)
            return -EFAULT;
    } else {
        __wsum csum = 0;
        if (csum_partial_copy_fromiovecend((unsigned char *)to, iov, offset, (unsigned int)len,
                                           &csum) < 0)
            return -EFAULT;
        skb->csum = csum_block_add(skb->csum, csum, odd);
    }
    return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

// Under the socket's ownership lock, which also guards the socket's own page
// fragment that the data goes to (the per-CPU reply socket appends from
// softirq context, where the running task's fragment is not ours).
extern "C" int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag,
                              void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
                              struct rtable **rtp, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);

    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag,
                            getfrag, from, length, transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

extern "C" ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page,
                                  int offset, size_t size_in, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ip_options *opt = nullptr;
    struct sk_buff *skb;
    int err;

    if (inet->hdrincl)
        return -EPERM;
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue))
        return -EINVAL;

    struct inet_cork *cork = &inet->cork.base;
    struct rtable *rt = (struct rtable *)cork->dst;
    if (cork->flags & IPCORK_OPT)
        opt = cork->opt;
    if (!(rt->dst.dev->features & NETIF_F_SG))
        return -EOPNOTSUPP;

    int hh_len = (int)LL_RESERVED_SPACE(rt->dst.dev);
    int mtu = (int)cork->fragsize;
    int optlen = opt ? opt->optlen : 0;
    int fragheaderlen = (int)sizeof(struct iphdr) + optlen;
    int maxnonfragsize = ip_sk_local_df(sk) ? (int)IP_MAX_MTU : mtu;

    // Compared before any sum: a size near the top of size_t would wrap.
    if (mtu < fragheaderlen + 8 || size_in > IP_MAX_MTU ||
        (int)size_in > maxnonfragsize - fragheaderlen - cork->length) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - optlen));
        return -EMSGSIZE;
    }
    int size = (int)size_in;
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

    skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb)
        return -EINVAL;

    cork->length += size;
    if (size + (int)skb->len > mtu && sk->sk_protocol == IPPROTO_UDP &&
        (rt->dst.dev->features & NETIF_F_UFO)) {
        skb_shinfo(skb)->gso_size = (unsigned short)(mtu - fragheaderlen);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    }

    while (size > 0) {
        int len;
        if (skb_is_gso(skb)) {
            len = size;
        } else {
            len = mtu - (int)skb->len;
            if (len < size)
                len = maxfraglen - (int)skb->len;
        }
        if (len <= 0) {
            struct sk_buff *skb_prev = skb;
            int fraggap = (int)skb_prev->len - maxfraglen;
            int alloclen = fragheaderlen + hh_len + fraggap + 15;
            skb = sock_wmalloc(sk, alloclen, 1, sk->sk_allocation);
            if (unlikely(!skb)) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_put(skb, fragheaderlen + fraggap);
            skb_reset_network_header(skb);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
                                                   skb_transport_header(skb), fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                pskb_trim_unique(skb_prev, maxfraglen);
            }
            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }

        int i = skb_shinfo(skb)->nr_frags;
        if (len > size)
            len = size;
        if (skb_can_coalesce(skb, i, page, offset)) {
            skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], len);
        } else if (i < MAX_SKB_FRAGS) {
            get_page(page);
            skb_fill_page_desc(skb, i, page, offset, len);
        } else {
            err = -EMSGSIZE;
            goto error;
        }
        if (skb->ip_summed == CHECKSUM_NONE)
            skb->csum = csum_block_add(skb->csum, csum_page(page, offset, len), (int)skb->len);

        skb->len += len;
        skb->data_len += len;
        skb->truesize += len;
        atomic_add(len, &sk->sk_wmem_alloc);
        offset += len;
        size -= len;
    }
    return 0;

error:
    cork->length -= size;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}
EXPORT_SYMBOL(ip_append_page);

// The queued buffers as one packet: the first is the head, the others its
// fragment list, each already cut to a fragment's size.
extern "C" struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4,
                                         struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct rtable *rt = (struct rtable *)cork->dst;
    struct ip_options *opt = nullptr;
    struct sk_buff *skb, *tmp_skb;
    __be16 df = 0;
    __u8 ttl;

    skb = __skb_dequeue(queue);
    if (!skb)
        return nullptr;
    struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;

    if (skb->data < skb_network_header(skb))
        __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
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

    skb->local_df = ip_sk_local_df(sk);

    if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
        (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
        df = htons(IP_DF);

    if (cork->flags & IPCORK_OPT)
        opt = cork->opt;

    if (cork->ttl != 0)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else
        ttl = (u8)ip_select_ttl(inet, &rt->dst);

    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = (u8)((cork->tos != -1) ? cork->tos : inet->tos);
    iph->frag_off = df;
    iph->ttl = ttl;
    iph->protocol = (u8)sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    if ((df & htons(IP_DF)) && !skb->local_df) {
        if (inet->inet_daddr) {
            iph->id = htons(inet->inet_id);
            inet->inet_id++;
        } else {
            iph->id = 0;
        }
    } else {
        __ip_select_ident(iph, &rt->dst, 0);
    }

    if (opt) {
        iph->ihl += opt->optlen >> 2;
        ip_options_build(skb, opt, cork->addr, rt, 0);
    }

    skb->priority = (cork->tos != -1) ? cork->priority : sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The cork's route reference moves to the packet.
    cork->dst = nullptr;
    skb_dst_set(skb, &rt->dst);

    if (iph->protocol == IPPROTO_ICMP)
        icmp_out_count(net, ((struct icmphdr *)skb_transport_header(skb))->type);

    ip_cork_release(cork);
    return skb;
}
EXPORT_SYMBOL(__ip_make_skb);

extern "C" int ip_send_skb(struct net *net, struct sk_buff *skb)
{
    int err = ip_local_out(skb);
    if (err) {
        if (err > 0)
            err = net_xmit_errno(err);
        if (err)
            IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}
EXPORT_SYMBOL(ip_send_skb);

extern "C" int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
    struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

extern "C" void ip_flush_pending_frames(struct sock *sk)
{
    __ip_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

// One datagram without the socket's queue, for senders that do not cork:
// a page fragment of its own, so that two such sends on one socket share
// nothing.
extern "C" struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag,
                                       void *from, int length, int transhdrlen,
                                       struct ipcm_cookie *ipc, struct rtable **rtp,
                                       unsigned int flags)
{
    struct inet_cork cork;
    struct sk_buff_head queue;
    struct page_frag pfrag = {};

    if (flags & MSG_PROBE)
        return nullptr;
    __skb_queue_head_init(&queue);
    memset(&cork, 0, sizeof(cork));
    int err = ip_setup_cork(sk, &cork, ipc, rtp);
    if (err) {
        ip_cork_release(&cork);
        return (struct sk_buff *)ERR_PTR(err);
    }
    err = __ip_append_data(sk, fl4, &queue, &cork, &pfrag, getfrag, from, length, transhdrlen,
                           flags);
    if (pfrag.page)
        put_page(pfrag.page);
    if (err) {
        __ip_flush_pending_frames(sk, &queue, &cork);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return __ip_make_skb(sk, fl4, &queue, &cork);
}
EXPORT_SYMBOL(ip_make_skb);

extern "C" {

static int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    __wsum csum = csum_partial_copy_nocheck((const char *)dptr + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// The per-CPU socket replies are sent from, and the lock that owns it.
DEFINE_PER_CPU(struct inet_sock, unicast_sock);
DEFINE_LOCAL_IRQ_LOCK(unicast_lock);

} // extern "C"

namespace {

DEFINE_PER_CPU(bool, unicast_sock_ready);

// The reply socket's fixed state, set on its first use.
void unicast_sock_setup(struct inet_sock *inet)
{
    struct sock *sk = &inet->sk;
    atomic_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_wmem_alloc, 1);
    sk->sk_allocation = GFP_ATOMIC;
    sk->sk_family = AF_INET;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    inet->uc_ttl = -1;
    inet->pmtudisc = IP_PMTUDISC_WANT;
}

} // namespace

// A reply to skb without a full socket (TCP resets and acknowledgements
// of time-wait and request sockets).
extern "C" void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr,
                                      __be32 saddr, const struct ip_reply_arg *arg,
                                      unsigned int len)
{
    struct ip_options_data replyopts;
    struct ipcm_cookie ipc;
    struct flowi4 fl4;

    if (ip_options_echo(&replyopts.opt.opt, skb))
        return;

    ipc.addr = daddr;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    ipc.oif = 0;
    ipc.priority = 0;
    if (replyopts.opt.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (replyopts.opt.opt.srr)
            daddr = replyopts.opt.opt.faddr;
    }

    // The received transport header's first two words are its ports.
    const __be16 *ports = (const __be16 *)skb_transport_header(skb);
    flowi4_init_output(&fl4, arg->bound_dev_if, 0, RT_TOS(arg->tos), RT_SCOPE_UNIVERSE,
                       ip_hdr(skb)->protocol,
                       (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr,
                       saddr, ports[0], ports[1]);
    security_skb_classify_flow(skb, flowi4_to_flowi(&fl4));
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return;

    local_lock(unicast_lock);
    struct inet_sock *inet = this_cpu_ptr(&unicast_sock);
    if (!__this_cpu_read(unicast_sock_ready)) {
        unicast_sock_setup(inet);
        __this_cpu_write(unicast_sock_ready, true);
    }
    struct sock *sk = &inet->sk;
    inet->tos = arg->tos;
    sk->sk_priority = skb->priority;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sock_net_set(sk, net);
    __skb_queue_head_init(&sk->sk_write_queue);
    sk->sk_sndbuf = sysctl_wmem_default;
    ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov->iov_base, (int)len, 0, &ipc, &rt,
                   MSG_DONTWAIT);
    struct sk_buff *nskb = skb_peek(&sk->sk_write_queue);
    if (nskb) {
        if (arg->csumoffset >= 0)
            *((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) =
                csum_fold(csum_add(nskb->csum, arg->csum));
        // Nothing is left for the device to sum, nor charged to this socket.
        nskb->ip_summed = CHECKSUM_NONE;
        skb_orphan(nskb);
        skb_set_queue_mapping(nskb, skb_get_queue_mapping(skb));
        ip_push_pending_frames(sk, &fl4);
    } else {
        // Nothing queued: the cork must not keep the route for the next
        // reply to overwrite.
        ip_flush_pending_frames(sk);
    }
    local_unlock(unicast_lock);
    ip_rt_put(rt);
}
EXPORT_SYMBOL(ip_send_unicast_reply);
