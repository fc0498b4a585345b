// Raw IPv6 sockets. Each is hashed by its protocol from creation to close;
// local delivery offers every packet to the sockets of its protocol after
// the extension headers, before the protocol's handler, and ICMPv6 error
// processing offers the errors about what they sent. Sending builds the
// IPv6 header through the corking engine (with the checksum filled in at
// the socket's offset when asked), or takes the caller's packet whole.
#include <tovra/mroute6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/rawv6.h>
#include <tovra/mcast6.h>
#include <tovra/raw.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/addrconf.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/snmp.h>
#include <tovra/udp.h>
#include <tovra/sock.h>
#include <tovra/netdevice.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/uio.h>
#include <tovra/ferrowan.h>
#include <tovra/security.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/net_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/checksum.h>
#include <tovra/rcupdate.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/sockios.h>
#include "ipv6_internal.h"
#include <tovra/ip6_flowlabel.h>

namespace {

constexpr __be32 LOOPBACK4_IPV6 = htonl(0x7f000006);
constexpr unsigned char IPPROTO_MH_NUM = 135;
// The largest datagram length a send may ask for.
constexpr size_t RAW6_MAX_LEN = 0x7fffffff;

} // namespace

extern "C" {

int (*__rcu mh_filter)(struct sock *sock, struct sk_buff *skb);

} // extern "C"

namespace {

struct sock *bucket_first(struct hlist_head *head)
{
    return hlist_empty(head) ? nullptr : hlist_entry(head->first, struct sock, sk_node);
}

struct sock *next_in_bucket(struct sock *sk)
{
    return sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
}

extern "C" struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num,
                                        const struct in6_addr *loc_addr,
                                        const struct in6_addr *rmt_addr, int dif)
{
    const bool is_multicast = ipv6_addr_is_multicast(loc_addr);
    for (; sk; sk = next_in_bucket(sk)) {
        if (inet_sk(sk)->inet_num != num || !net_eq(sock_net(sk), net))
            continue;
        if (!ipv6_addr_any(sk_v6_daddr(sk)) && !ipv6_addr_equal(sk_v6_daddr(sk), rmt_addr))
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        if (!ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
            if (ipv6_addr_equal(sk_v6_rcv_saddr(sk), loc_addr))
                return sk;
            if (is_multicast && inet6_mc_check(sk, loc_addr, rmt_addr))
                return sk;
            continue;
        }
        return sk;
    }
    return nullptr;
}

// Whether the socket's ICMPv6 filter blocks this packet; a packet too short
// for the type counts as blocked.
bool icmpv6_filter_blocks(const struct sock *sk, const struct sk_buff *skb)
{
    // Type, code and sum: a message without them reaches no filtered socket.
    u8 _hdr[4];
    const u8 *hdr =
        (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr), _hdr);
    if (!hdr)
        return true;
    const __u32 *data = raw6_sk(sk)->filter.data;
    return (data[hdr[0] >> 5] >> (hdr[0] & 31)) & 1;
}

extern "C" {
// The queueing step; 1 when dropped.
static int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if ((raw6_sk(sk)->checksum || rcu_access_pointer(sk->sk_filter)) &&
        !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_dst_drop(skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return 0;
}
}

} // namespace

extern "C" {

struct raw_hashinfo raw_v6_hashinfo = {
    .lock = __RW_LOCK_UNLOCKED(raw_v6_hashinfo.lock),
    .ht = {},
};
EXPORT_SYMBOL_GPL(raw_v6_hashinfo);

int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb))
{
    rcu_assign_pointer(mh_filter, filter);
    return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_register);

int rawv6_mh_filter_unregister(int (*)(struct sock *sock, struct sk_buff *skb))
{
    RCU_INIT_POINTER(mh_filter, nullptr);
    synchronize_rcu();
    return 0;
}
EXPORT_SYMBOL(rawv6_mh_filter_unregister);

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct raw6_sock *rp = raw6_sk(sk);
    struct inet_sock *inet = inet_sk(sk);

    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    if (!rp->checksum)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        ip6_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
        if (!csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len,
                             inet->inet_num, skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!skb_csum_unnecessary(skb))
        skb->csum = ~csum_unfold(csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr,
                                                 skb->len, inet->inet_num, 0));
    if (inet->hdrincl && !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    rawv6_rcv_skb(sk, skb);
    return 0;
}
EXPORT_SYMBOL(rawv6_rcv);

int raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
    const int hash = nexthdr & (RAW_HTABLE_SIZE - 1);
    struct hlist_head *head = &raw_v6_hashinfo.ht[hash];
    if (hlist_empty(head))
        return 0;

    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct net *net = dev_net(skb->dev);
    const int dif = IP6CB(skb)->iif;
    int delivered = 0;

    read_lock(&raw_v6_hashinfo.lock);
    struct sock *sk = __raw_v6_lookup(net, bucket_first(head), (unsigned short)nexthdr, daddr,
                                      saddr, dif);
    while (sk) {
        bool filtered = false;
        delivered = 1;
        if (nexthdr == IPPROTO_ICMPV6) {
            filtered = icmpv6_filter_blocks(sk, skb);
        } else if (nexthdr == IPPROTO_MH_NUM) {
            rcu_read_lock();
            auto *filter = rcu_dereference(mh_filter);
            int verdict = filter ? filter(sk, skb) : 0;
            rcu_read_unlock();
            if (verdict < 0)
                break;
            filtered = verdict > 0;
        }
        if (!filtered) {
            struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
            if (clone) {
                hx_reset(clone);
                rawv6_rcv(sk, clone);
            }
        }
        sk = __raw_v6_lookup(net, next_in_bucket(sk), (unsigned short)nexthdr, daddr, saddr,
                             dif);
    }
    read_unlock(&raw_v6_hashinfo.lock);
    return delivered;
}

} // extern "C"

// ---- ICMPv6 errors --------------------------------------------------------------------------

namespace {

void rawv6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int offset, __be32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    // Only a socket that asked for errors, or a connected one, hears them.
    if (!np->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    int err;
    int harderr = icmpv6_err_convert(type, code, &err);
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_sk_update_pmtu(skb, sk, info);
        harderr = np->pmtudisc == IPV6_PMTUDISC_DO;
    }
    if (type == NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        return;
    }
    if (np->recverr) {
        u8 *payload = inet->hdrincl ? skb->data : skb->data + offset;
        ipv6_icmp_error(sk, skb, err, 0, ntohl(info), payload);
    }
    if (np->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

} // namespace

extern "C" void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code,
                                int inner_offset, __be32 info)
{
    const int hash = nexthdr & (RAW_HTABLE_SIZE - 1);
    struct hlist_head *head = &raw_v6_hashinfo.ht[hash];
    if (hlist_empty(head))
        return;
    // skb->data is at the quoted header, which the caller proved whole.
    const struct ipv6hdr *ip6h = (const struct ipv6hdr *)skb->data;
    struct net *net = dev_net(skb->dev);
    read_lock(&raw_v6_hashinfo.lock);
    struct sock *sk = __raw_v6_lookup(net, bucket_first(head), (unsigned short)nexthdr,
                                      &ip6h->saddr, &ip6h->daddr, IP6CB(skb)->iif);
    while (sk) {
        rawv6_err(sk, skb, type, code, inner_offset, info);
        sk = __raw_v6_lookup(net, next_in_bucket(sk), (unsigned short)nexthdr, &ip6h->saddr,
                             &ip6h->daddr, IP6CB(skb)->iif);
    }
    read_unlock(&raw_v6_hashinfo.lock);
}

// ---- Binding and receiving ------------------------------------------------------------------

namespace {

extern "C" {
static int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *addr = (struct sockaddr_in6 *)uaddr;
    __be32 v4addr = 0;
    int err;

    if (addr_len < SIN6_LEN_NO_SCOPE || addr->sin6_family != AF_INET6)
        return -EINVAL;
    const int addr_type = ipv6_addr_type(&addr->sin6_addr);
    // Raw IPv6 sockets are IPv6 only.
    if (addr_type == (int)ADDR6_MAPPED)
        return -EADDRNOTAVAIL;

    lock_sock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE)
        goto out;
    rcu_read_lock();
    if (addr_type != (int)ADDR6_ANY) {
        struct net_device *dev = nullptr;
        if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&addr->sin6_addr))) {
            if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
            if (!sk->sk_bound_dev_if)
                goto out_unlock;
            err = -ENODEV;
            dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
            if (!dev)
                goto out_unlock;
        }
        v4addr = LOOPBACK4_IPV6;
        if (!(addr_type & ADDR6_MULTICAST)) {
            err = -EADDRNOTAVAIL;
            if (!ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
                goto out_unlock;
        }
    }
    inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
    *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
    if (!(addr_type & ADDR6_MULTICAST))
        np->saddr = addr->sin6_addr;
    err = 0;
out_unlock:
    rcu_read_unlock();
out:
    release_sock(sk);
    return err;
}

static int rawv6_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len,
                         int noblock, int flags, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
    int err = -EOPNOTSUPP;

    if (flags & MSG_OOB)
        return err;
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);
    if (np->rxpmtu && np->rxopt.bits.rxpmtu)
        return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    if (skb_csum_unnecessary(skb)) {
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    } else if (msg->msg_flags & MSG_TRUNC) {
        if (__skb_checksum_complete(skb))
            goto csum_copy_err;
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    } else {
        err = skb_copy_and_csum_datagram_iovec(skb, 0, msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err)
        goto out_free;

    if (sin6) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = 0;
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id = ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr))
                                  ? (u32)IP6CB(skb)->iif
                                  : 0;
        *addr_len = sizeof(*sin6);
    }
    sock_recv_ts_and_drops(msg, sk, skb);
    if (np->rxopt.all)
        ip6_datagram_recv_ctl(sk, msg, skb);
    err = (int)((flags & MSG_TRUNC) ? skb->len : copied);

out_free:
    skb_free_datagram(sk, skb);
    return err;

csum_copy_err:
    skb_kill_datagram(sk, skb, (unsigned int)flags);
    // A bad datagram is gone; the caller may try again. The socket layer
    // hands a non-blocking call's MSG_DONTWAIT over as noblock.
    return (noblock || (flags & MSG_DONTWAIT)) ? -EAGAIN : -EHOSTUNREACH;
}
}

} // namespace

// ---- Sending --------------------------------------------------------------------------------

namespace {

// Fills in the checksum at the socket's offset over the corked data, then
// sends it. The offset must leave room for both bytes of the field.
int rawv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_sock *rp)
{
    if (!rp->checksum)
        return ip6_push_pending_frames(sk);
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;

    const int total_len = inet_sk(sk)->cork.base.length;
    int offset = (int)rp->offset;
    if (offset >= total_len - 1) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }

    __wsum tmp_csum = 0;
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        tmp_csum = skb->csum;
    } else {
        // The field lies in one buffer: offsets are even and every buffer
        // but the last carries a multiple of 8 payload bytes.
        struct sk_buff *csum_skb = nullptr;
        skb_queue_walk(&sk->sk_write_queue, skb) {
            tmp_csum = csum_add(tmp_csum, skb->csum);
            if (csum_skb)
                continue;
            const int len = (int)(skb->len - skb_transport_offset(skb));
            if (offset >= len) {
                offset -= len;
                continue;
            }
            csum_skb = skb;
        }
        skb = csum_skb;
    }
    offset += skb_transport_offset(skb);
    __sum16 csum;
    if (skb_copy_bits(skb, offset, &csum, 2)) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }
    // A caller's value in the field is taken out of the sum.
    if (csum)
        tmp_csum = csum_sub(tmp_csum, csum_unfold(csum));
    csum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)total_len, fl6->flowi6_proto,
                           tmp_csum);
    if (csum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
        csum = (__sum16)0xffff;
    if (skb_store_bits(skb, offset, &csum, 2)) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }
    return ip6_push_pending_frames(sk);
}

// A caller-built packet, sent as it is.
int rawv6_send_hdrinc(struct sock *sk, void *from, int length, struct flowi6 *fl6,
                      struct dst_entry **dstp, unsigned int flags)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    struct dst_entry *dst = *dstp;
    struct rt6_info *rt = dst_rt6_info(dst);
    int err;

    // Anything shorter than the fixed header is not a packet.
    if (length < (int)sizeof(struct ipv6hdr))
        return -EINVAL;
    if (length > (int)dst->dev->mtu) {
        ipv6_local_error(sk, EMSGSIZE, fl6, dst->dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;

    const unsigned int hlen = LL_RESERVED_SPACE(dst->dev);
    const unsigned int tlen = dst->dev->needed_tailroom;
    struct sk_buff *skb =
        sock_alloc_send_skb(sk, (unsigned long)length + hlen + tlen + 15, flags & MSG_DONTWAIT,
                            &err);
    if (!skb)
        goto error;
    skb_reserve(skb, (int)hlen);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_dst_set(skb, dst);
    *dstp = nullptr;

    skb_put(skb, (unsigned int)length);
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_NONE;
    skb->transport_header = skb->network_header;
    err = memcpy_fromiovecend(skb_network_header(skb), (const struct iovec *)from, 0, length);
    if (err) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
    }
    IP6_UPD_PO_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUT, skb->len);
    err = HX_HOOK(HXPROTO_IPV6, HX_INET_LOCAL_OUT, skb, nullptr, dst->dev, dst_output);
    if (err > 0)
        err = net_xmit_errno(err);
    if (err)
        goto error;
    return 0;

error:
    IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !np->recverr)
        err = 0;
    return err;
}

// Copies n user bytes at offset off of the message's vectors; -EFAULT on
// a fault, 1 when the message is shorter.
int raw_iov_peek(const struct msghdr *msg, size_t off, u8 *to, size_t n)
{
    for (size_t i = 0; i < msg->msg_iovlen && n; i++) {
        const struct iovec *iov = &msg->msg_iov[i];
        if (off >= iov->iov_len) {
            off -= iov->iov_len;
            continue;
        }
        size_t take = iov->iov_len - off < n ? iov->iov_len - off : n;
        if (copy_from_user(to, user_ptr<u8>(iov->iov_base.addr()) + (long)off, take))
            return -EFAULT;
        to += take;
        n -= take;
        off = 0;
    }
    return n ? 1 : 0;
}

// The upper-layer fields policy lookups see: ICMPv6 type and code, or the
// Mobility Header type.
int rawv6_probe_proto_opt(struct flowi6 *fl6, struct msghdr *msg)
{
    if (fl6->flowi6_proto == IPPROTO_ICMPV6) {
        u8 b[2] = {};
        if (raw_iov_peek(msg, 0, b, 2) < 0)
            return -EFAULT;
        fl6->uli.icmpt.type = b[0];
        fl6->uli.icmpt.code = b[1];
    } else if (fl6->flowi6_proto == IPPROTO_MH_NUM) {
        u8 b = 0;
        if (raw_iov_peek(msg, 2, &b, 1) < 0)
            return -EFAULT;
        fl6->uli.icmpt.type = b;
    }
    return 0;
}

bool txopt_has_headers(const struct ipv6_txoptions *opt)
{
    return opt->hopopt || opt->dst0opt || opt->srcrt || opt->dst1opt;
}

extern "C" {
static int rawv6_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct ipv6_txoptions opt_space;
    auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
    struct in6_addr *daddr, *final_p, final;
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct raw6_sock *rp = raw6_sk(sk);
    struct ipv6_txoptions *opt = nullptr, *opt_to_put = nullptr;
    struct dst_entry *dst = nullptr;
    struct flowi6 fl6 = {};
    int hlimit = -1, tclass = -1, dontfrag = -1;
    u16 proto;
    int err;
    fl6_sock_ref flowlabel;

    if (len > RAW6_MAX_LEN)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    fl6.flowi6_mark = sk->sk_mark;

    if (sin6) {
        if (msg->msg_namelen < SIN6_LEN_NO_SCOPE)
            return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        // The port field carries the protocol.
        proto = ntohs(sin6->sin6_port);
        if (!proto)
            proto = inet->inet_num;
        else if (proto != inet->inet_num)
            return -EINVAL;
        if (proto > 255)
            return -EINVAL;
        daddr = &sin6->sin6_addr;
        if (np->sndflow) {
            fl6.flowlabel = sin6->sin6_flowinfo & htonl(0x0FFFFFFF);
            if (fl6.flowlabel & htonl(0x000FFFFF)) {
                flowlabel.fl = fl6_sock_lookup(sk, fl6.flowlabel);
                if (!flowlabel.fl)
                    return -EINVAL;
                daddr = &flowlabel.fl->dst;
            }
        }
        // The connected peer's own address keeps the socket's flow label.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_daddr(sk)))
            daddr = sk_v6_daddr(sk);
        if (msg->msg_namelen >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
            fl6.flowi6_oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        proto = inet->inet_num;
        daddr = sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
    }
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = sk->sk_bound_dev_if;

    if (msg->msg_controllen) {
        memset(&opt_space, 0, sizeof(opt_space));
        opt_space.tot_len = sizeof(opt_space);
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &opt_space, &hlimit, &tclass,
                                    &dontfrag);
        if (err < 0)
            return err;
        if ((fl6.flowlabel & htonl(0x000FFFFF)) && !flowlabel.fl) {
            flowlabel.fl = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel.fl)
                return -EINVAL;
        }
        if (txopt_has_headers(&opt_space))
            opt = &opt_space;
    }
    if (!opt) {
        opt = txopt_get(np);
        opt_to_put = opt;
    }
    if (flowlabel.fl)
        opt = fl6_merge_options(&opt_space, flowlabel.fl, opt);
    if (opt)
        opt = ipv6_fixup_options(&opt_space, opt);

    fl6.flowi6_proto = (u8)proto;
    err = rawv6_probe_proto_opt(&fl6, msg);
    if (err)
        goto out;

    if (!ipv6_addr_any(daddr))
        fl6.daddr = *daddr;
    else
        fl6.daddr.s6_addr[15] = 0x1;    // :: is the host itself
    if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
        fl6.saddr = np->saddr;
    final_p = fl6_update_dst(&fl6, opt, &final);
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        dst = nullptr;
        goto out;
    }
    if (hlimit < 0) {
        hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
        if (hlimit < 0)
            hlimit = ip6_dst_hoplimit(dst);
    }
    if (tclass < 0)
        tclass = np->tclass;
    if (dontfrag < 0)
        dontfrag = np->dontfrag;
    if (msg->msg_flags & MSG_CONFIRM)
        dst_confirm(dst);
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }

    if (inet->hdrincl) {
        err = rawv6_send_hdrinc(sk, msg->msg_iov, (int)len, &fl6, &dst, msg->msg_flags);
    } else {
        lock_sock(sk);
        err = ip6_append_data(sk, ip_generic_getfrag, msg->msg_iov, (int)len, 0, hlimit, tclass,
                              opt, &fl6, dst_rt6_info(dst), msg->msg_flags, dontfrag);
        if (err)
            ip6_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE))
            err = rawv6_push_pending_frames(sk, &fl6, rp);
        release_sock(sk);
    }

out:
    dst_release(dst);
    txopt_put(opt_to_put);
    return err < 0 ? err : (int)len;
}
}

} // namespace

// ---- Options and the socket's life ----------------------------------------------------------

namespace {

extern "C" {
static int rawv6_init_sk(struct sock *sk)
{
    struct raw6_sock *rp = raw6_sk(sk);
    switch (inet_sk(sk)->inet_num) {
    case IPPROTO_ICMPV6:
        rp->checksum = 1;
        rp->offset = 2;
        break;
    case IPPROTO_MH_NUM:
        rp->checksum = 1;
        rp->offset = 4;
        break;
    default:
        break;
    }
    return 0;
}
}

int rawv6_seticmpfilter(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (optlen > sizeof(struct icmp6_filter))
        optlen = sizeof(struct icmp6_filter);
    if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int rawv6_geticmpfilter(struct sock *sk, int optname, user_ptr<char> optval,
                        user_ptr<int> optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(struct icmp6_filter))
        len = sizeof(struct icmp6_filter);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &raw6_sk(sk)->filter, (unsigned long)len))
        return -EFAULT;
    return 0;
}

// The checksum offset (level 255, or IPV6_CHECKSUM at level 41).
int do_rawv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                        unsigned int optlen)
{
    struct raw6_sock *rp = raw6_sk(sk);
    int val;
    if (optlen < sizeof(int) || get_user(val, user_ptr<int>(optval.addr())))
        return -EFAULT;
    if (optname != IPV6_CHECKSUM)
        return -ENOPROTOOPT;
    // ICMPv6 always carries its checksum at 2.
    if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6 && level == SOL_IPV6)
        return -EINVAL;
    if (val > 0 && (val & 1))
        return -EINVAL;
    if (val < 0) {
        rp->checksum = 0;
    } else {
        rp->checksum = 1;
        rp->offset = (u32)val;
    }
    return 0;
}

extern "C" {
static int rawv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                            unsigned int optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_seticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM)
            break;
        [[fallthrough]];
    default:
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}
}

int do_rawv6_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                        user_ptr<int> optlen)
{
    struct raw6_sock *rp = raw6_sk(sk);
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (optname != IPV6_CHECKSUM)
        return -ENOPROTOOPT;
    const int val = rp->checksum ? (int)rp->offset : -1;
    if ((unsigned int)len > sizeof(int))
        len = sizeof(int);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

extern "C" {
static int rawv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                            user_ptr<int> optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_geticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM)
            break;
        [[fallthrough]];
    default:
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_getsockopt(sk, optname, optval, optlen);
}

static int rawv6_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, user_ptr<int>(arg));
    }
    case FIONREAD: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, user_ptr<int>(arg));
    }
    default:
        return ip6mr_ioctl(sk, cmd, user_ptr<void>(arg));
    }
}

static void rawv6_close(struct sock *sk, long timeout)
{
    if (inet_sk(sk)->inet_num == IPPROTO_RAW)
        ip6_ra_control(sk, -1);
    ip6mr_sk_done(sk);
    sk_common_release(sk);
}

static void raw6_destroy(struct sock *sk)
{
    lock_sock(sk);
    ip6_flush_pending_frames(sk);
    release_sock(sk);
    inet6_destroy_sock(sk);
}
}

} // namespace

extern "C" {

struct proto rawv6_prot = {
    .close = rawv6_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = udp_disconnect,
    .ioctl = rawv6_ioctl,
    .init = rawv6_init_sk,
    .destroy = raw6_destroy,
    .setsockopt = rawv6_setsockopt,
    .getsockopt = rawv6_getsockopt,
    .sendmsg = rawv6_sendmsg,
    .recvmsg = rawv6_recvmsg,
    .bind = rawv6_bind,
    .backlog_rcv = rawv6_rcv_skb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(struct raw6_sock),
    .h = { .raw_hash = &raw_v6_hashinfo },
    .owner = THIS_MODULE,
    .name = "RAWv6",
};
EXPORT_SYMBOL(rawv6_prot);

} // extern "C"

// ---- /proc/net/raw6 and start-up ------------------------------------------------------------

namespace {

extern "C" {
static int raw6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                "
                      "        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
                      "pointer drops\n");
    } else {
        struct sock *sp = (struct sock *)v;
        ip6_dgram_sock_seq_show(seq, sp, inet_sk(sp)->inet_num, 0,
                                ((struct raw_iter_state *)seq->private_)->bucket);
    }
    return 0;
}
}

} // namespace

extern "C" {

extern const struct seq_operations raw6_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

} // extern "C"

namespace {

int raw6_seq_open(struct inode *inode, struct file *file)
{
    return raw_seq_open(inode, file, &raw_v6_hashinfo, &raw6_seq_ops);
}

} // namespace

extern "C" {

extern const struct file_operations raw6_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw6_seq_open,
    .release = seq_release_net,
};

} // extern "C"

namespace {

extern "C" {
static int raw6_init_net(struct net *net)
{
    if (!proc_create("raw6", 0444, net->proc_net, &raw6_seq_fops))
        return -ENOMEM;
    return 0;
}

static void raw6_exit_net(struct net *net)
{
    remove_proc_entry("raw6", net->proc_net);
}
}

} // namespace

extern "C" {

struct pernet_operations raw6_net_ops = {
    .init = raw6_init_net,
    .exit = raw6_exit_net,
};

// Datagram operations but for poll and receive.
extern const struct proto_ops inet6_sockraw_ops = {
    .family = PF_INET6,
    .owner = THIS_MODULE,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

struct inet_protosw rawv6_protosw = {
    .list = {},
    .type = SOCK_RAW,
    .protocol = IPPROTO_IP,
    .prot = &rawv6_prot,
    .ops = &inet6_sockraw_ops,
    .no_check = 0,
    .flags = INET_PROTOSW_REUSE,
};

int raw6_proc_init(void)
{
    return register_pernet_subsys(&raw6_net_ops);
}

void raw6_proc_exit(void)
{
    unregister_pernet_subsys(&raw6_net_ops);
}

int __init rawv6_init(void)
{
    return inet6_register_protosw(&rawv6_protosw);
}

void rawv6_exit(void)
{
    inet6_unregister_protosw(&rawv6_protosw);
}

} // extern "C"
