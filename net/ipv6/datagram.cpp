// What every connectionless IPv6 socket shares: connect (IPv4-mapped
// destinations through the IPv4 connect), the send-side control messages
// parsed into a flow and extension headers, the receive-side control
// messages, the error queue with ICMPv6 and local errors, the latest
// path-MTU notice, and the socket line of the datagram /proc files.
#include <tovra/ipv6.h>
#include <tovra/ip.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/addrconf.h>
#include <tovra/anycast6.h>
#include <tovra/errqueue.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/seq_file.h>
#include <tovra/user_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/errno.h>
#include <tovra/ip6_flowlabel.h>

namespace {

// 127.0.0.6: the IPv4 half of a socket bound to a native IPv6 address.
constexpr __be32 LOOPBACK4_IPV6 = htonl(0x7f000006);

bool ipv6_mapped_addr_any(const struct in6_addr *a)
{
    return ipv6_addr_v4mapped(a) && a->s6_addr32[3] == 0;
}

// After an IPv4 connect: the IPv6 names of the socket become the mapped
// forms of its IPv4 addresses. Owner lock held.
void ipv4_connected(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    ipv6_addr_set_v4mapped(inet->inet_daddr, sk_v6_daddr(sk));
    if (ipv6_addr_any(&np->saddr) || ipv6_mapped_addr_any(&np->saddr))
        ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || ipv6_mapped_addr_any(sk_v6_rcv_saddr(sk))) {
        ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr(sk));
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
}

// The IPv4 connect of a dual socket, then its IPv6 names; owner lock held
// throughout, so that no other connect comes between the two. addr_len is
// the caller's: the IPv4 connect refuses an address shorter than its own,
// where the rest would be whatever the buffer held.
int ip6_datagram_connect_v4(struct sock *sk, struct sockaddr_in *sin, int addr_len)
{
    int err = __ip4_datagram_connect(sk, (struct sockaddr *)sin, addr_len);
    if (err)
        return err;
    if (auto hook = READ_ONCE(ip6_datagram_connect_v4_hook))
        hook(sk);
    ipv4_connected(sk);
    return 0;
}

// The IPv6 connect; owner lock held.
int __ip6_datagram_connect(struct sock *sk, struct sockaddr_in6 *usin, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct flowi6 fl6 = {};
    struct in6_addr daddr = usin->sin6_addr;
    fl6_sock_ref flowlabel;

    if (np->sndflow) {
        fl6.flowlabel = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK;
        if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
            flowlabel.fl = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel.fl)
                return -EINVAL;
        }
    }
    if (ipv6_addr_any(&daddr))
        daddr.s6_addr[15] = 1;

    if (ipv6_addr_v4mapped(&daddr)) {
        if (np->ipv6only)
            return -ENETUNREACH;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = daddr.s6_addr32[3];
        sin.sin_port = usin->sin6_port;
        return ip6_datagram_connect_v4(sk, &sin, (int)sizeof(sin));
    }

    int type = __ipv6_addr_type(&daddr);
    if (ipv6_addr_needs_scope_id(type)) {
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
                return -EINVAL;
            sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
        }
        if (!sk->sk_bound_dev_if && (type & ADDR6_MULTICAST))
            sk->sk_bound_dev_if = np->mcast_oif;
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    *sk_v6_daddr(sk) = daddr;
    np->flow_label = fl6.flowlabel;
    inet->inet_dport = usin->sin6_port;

    fl6.flowi6_proto = (u8)sk->sk_protocol;
    fl6.daddr = *sk_v6_daddr(sk);
    fl6.saddr = np->saddr;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = inet->inet_dport;
    fl6.uli.ports.sport = inet->inet_sport;
    if (!fl6.flowi6_oif && (type & ADDR6_MULTICAST))
        fl6.flowi6_oif = np->mcast_oif;
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    struct in6_addr final;
    struct ipv6_txoptions *opt = txopt_get(np);
    struct in6_addr *final_p = fl6_update_dst(&fl6, flowlabel.fl ? flowlabel.fl->opt : opt, &final);
    txopt_put(opt);

    struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst))
        return (int)PTR_ERR(dst);

    if (ipv6_addr_any(&np->saddr))
        np->saddr = fl6.saddr;
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
        *sk_v6_rcv_saddr(sk) = fl6.saddr;
        inet->inet_rcv_saddr = LOOPBACK4_IPV6;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    ip6_dst_store(sk, dst,
                        ipv6_addr_equal(&fl6.daddr, sk_v6_daddr(sk)) ? sk_v6_daddr(sk) : nullptr,
                        ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
    sk->sk_state = TCP_ESTABLISHED;
    return 0;
}

} // namespace

extern "C" {

void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr,
                   const struct in6_addr *saddr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    spin_lock(&sk->sk_dst_lock);
    sk_dst_set(sk, dst);
    np->daddr_cache = daddr;
    np->saddr_cache = saddr;
    np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
    spin_unlock(&sk->sk_dst_lock);
}
EXPORT_SYMBOL_GPL(ip6_dst_store);

void (*ip6_datagram_connect_v4_hook)(struct sock *sk);

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = (struct sockaddr_in6 *)uaddr;
    int err;
    lock_sock(sk);
    if (sk->sk_family != AF_INET6) {
        // IPV6_ADDRFORM made it an IPv4 socket after this connect chose the
        // IPv6 one, whose route in the socket's cache the IPv4 sender would
        // take for its own.
        err = __ip4_datagram_connect(sk, uaddr, addr_len);
    } else if (addr_len >= (int)sizeof(sa_family_t) && usin->sin6_family == AF_INET) {
        err = inet6_sk(sk)->ipv6only
                  ? -EAFNOSUPPORT
                  : ip6_datagram_connect_v4(sk, (struct sockaddr_in *)uaddr, addr_len);
    } else if (addr_len < SIN6_LEN_NO_SCOPE) {
        err = -EINVAL;
    } else if (usin->sin6_family != AF_INET6) {
        err = -EAFNOSUPPORT;
    } else {
        err = __ip6_datagram_connect(sk, usin, addr_len);
    }
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect);

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = (struct sockaddr_in6 *)uaddr;
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect_v6_only);

// ---- the error queue and the path-MTU notice ---------------------------------------------

void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
                     u8 *payload)
{
    if (!inet6_sk(sk)->recverr)
        return;
    // The quoted header's destination must lie in the linear part.
    const u8 *icmph = skb_transport_header(skb);
    if (icmph + 8 + sizeof(struct ipv6hdr) > skb_tail_pointer(skb))
        return;
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    skb->protocol = htons(ETH_P_IPV6);

    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
    serr->ee.ee_type = icmph[0];
    serr->ee.ee_code = icmph[1];
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    serr->addr_offset = (u16)(icmph + 8 + offsetof(struct ipv6hdr, daddr) -
                              skb_network_header(skb));
    serr->port = port;

    if (payload >= skb->data && payload <= skb_tail_pointer(skb)) {
        __skb_pull(skb, (unsigned int)(payload - skb->data));
        skb_reset_transport_header(skb);
        if (sock_queue_err_skb(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
    if (!inet6_sk(sk)->recverr)
        return;
    struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb->protocol = htons(ETH_P_IPV6);
    skb_put(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = fl6->daddr;

    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)offsetof(struct ipv6hdr, daddr);
    serr->port = fl6->uli.ports.dport;

    __skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->rxopt.bits.rxpmtu)
        return;
    struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = fl6->daddr;

    static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(((struct sk_buff *)0)->cb));
    auto *mtu_info = (struct ip6_mtuinfo *)skb->cb;
    memset(mtu_info, 0, sizeof(*mtu_info));
    mtu_info->ip6m_addr.sin6_family = AF_INET6;
    mtu_info->ip6m_addr.sin6_addr = iph->daddr;
    mtu_info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
    mtu_info->ip6m_mtu = mtu;

    __skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    // Only the latest notice is kept.
    if (struct sk_buff *old = xchg(&np->rxpmtu, skb))
        kfree_skb(old);
}

} // extern "C"

namespace {

// The pending error becomes the next entry's; its owner is told.
void errqueue_next(struct sock *sk)
{
    spin_lock_bh(&sk->sk_error_queue.lock);
    sk->sk_err = 0;
    struct sk_buff *next = skb_peek(&sk->sk_error_queue);
    if (next) {
        sk->sk_err = (int)SKB_EXT_ERR(next)->ee.ee_errno;
        spin_unlock_bh(&sk->sk_error_queue.lock);
        sk->sk_error_report(sk);
    } else {
        spin_unlock_bh(&sk->sk_error_queue.lock);
    }
}

// Copies at most len bytes of skb's data; MSG_TRUNC when it is longer.
int copy_err_data(struct msghdr *msg, struct sk_buff *skb, int len)
{
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    return err ? err : copied;
}

bool is_ipv6_skb(const struct sk_buff *skb)
{
    return skb->protocol == htons(ETH_P_IPV6);
}

} // namespace

extern "C" {

int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct {
        struct sock_extended_err ee;
        struct sockaddr_in6 offender;
    } errhdr;
    static_assert(sizeof(errhdr) == 44);
    auto *sin = (struct sockaddr_in6 *)msg->msg_name;

    struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = copy_err_data(msg, skb, len);
    if (copied < 0) {
        kfree_skb(skb);
        return copied;
    }
    sock_recv_timestamp(msg, sk, skb);

    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    const u8 *nh = skb_network_header(skb);
    if (sin) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_port = serr->port;
        if (is_ipv6_skb(skb)) {
            const auto *quoted =
                (const struct ipv6hdr *)(nh + serr->addr_offset - offsetof(struct ipv6hdr, daddr));
            sin->sin6_addr = quoted->daddr;
            if (np->sndflow)
                sin->sin6_flowinfo = ip6_flowinfo(quoted);
            if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin->sin6_addr)))
                sin->sin6_scope_id = (u32)IP6CB(skb)->iif;
        } else {
            ipv6_addr_set_v4mapped(*(const __be32 *)(nh + serr->addr_offset), &sin->sin6_addr);
        }
        *addr_len = sizeof(*sin);
    }

    memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
    struct sockaddr_in6 *off = &errhdr.offender;
    memset(off, 0, sizeof(*off));
    if (serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL) {
        off->sin6_family = AF_INET6;
        if (is_ipv6_skb(skb)) {
            off->sin6_addr = ipv6_hdr(skb)->saddr;
            if (np->rxopt.all)
                ip6_datagram_recv_common_ctl(sk, msg, skb);
            if (np->rxopt.all)
                ip6_datagram_recv_specific_ctl(sk, msg, skb);
            if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&off->sin6_addr)))
                off->sin6_scope_id = (u32)IP6CB(skb)->iif;
        } else {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &off->sin6_addr);
            if (np->rxopt.all)
                ip6_datagram_recv_common_ctl(sk, msg, skb);
            if (inet_sk(sk)->cmsg_flags)
                ip_cmsg_recv(msg, skb);
        }
    }
    put_cmsg(msg, SOL_IPV6, IPV6_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    errqueue_next(sk);
    return copied;
}
EXPORT_SYMBOL_GPL(ipv6_recv_error);

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct sk_buff *skb = xchg(&np->rxpmtu, nullptr);
    if (!skb)
        return -EAGAIN;
    int copied = copy_err_data(msg, skb, len);
    if (copied < 0) {
        kfree_skb(skb);
        return copied;
    }
    sock_recv_timestamp(msg, sk, skb);

    struct ip6_mtuinfo mtu_info;
    memcpy(&mtu_info, skb->cb, sizeof(mtu_info));
    if (auto *sin = (struct sockaddr_in6 *)msg->msg_name) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
        sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
        *addr_len = sizeof(*sin);
    }
    put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(mtu_info), &mtu_info);
    kfree_skb(skb);
    return copied;
}

// ---- receive control messages ------------------------------------------------------------

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->rxopt.bits.rxinfo)
        return;
    struct in6_pktinfo src_info;
    if (is_ipv6_skb(skb)) {
        src_info.ipi6_ifindex = IP6CB(skb)->iif;
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
    } else {
        src_info.ipi6_ifindex = PKTINFO_SKB_CB(skb)->ipi_ifindex;
        ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
    }
    put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
}

} // extern "C"

namespace {

// An extension header of the packet at offset off from the network header
// as a control message, when all of it lies in the linear part.
void put_exthdr(struct msghdr *msg, const struct sk_buff *skb, unsigned int off, int type)
{
    const u8 *nh = skb_network_header(skb);
    const u8 *end = skb_tail_pointer(skb);
    if (!off || nh + off + 2 > end)
        return;
    const auto *hdr = (const struct ipv6_opt_hdr *)(nh + off);
    if (nh + off + ipv6_optlen(hdr) > end)
        return;
    put_cmsg(msg, SOL_IPV6, type, ipv6_optlen(hdr), hdr);
}

} // namespace

extern "C" {

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet6_skb_parm *opt = IP6CB(skb);
    const u8 *nh = skb_network_header(skb);
    const u8 *end = skb_tail_pointer(skb);

    if (np->rxopt.bits.rxhlim) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (np->rxopt.bits.rxtclass) {
        int tclass = ipv6_get_dsfield(ipv6_hdr(skb));
        put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    }
    if (np->rxopt.bits.rxflow) {
        __be32 flowinfo = ip6_flowinfo(ipv6_hdr(skb));
        if (flowinfo)
            put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    if (np->rxopt.bits.hopopts && opt->hop)
        put_exthdr(msg, skb, opt->hop, IPV6_HOPOPTS);

    if (opt->lastopt && (np->rxopt.bits.dstopts || np->rxopt.bits.srcrt)) {
        // In packet order, up to the last header the input path recorded.
        unsigned int off = sizeof(struct ipv6hdr);
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        while (off <= opt->lastopt && nh + off + 2 <= end) {
            const auto *hdr = (const struct ipv6_opt_hdr *)(nh + off);
            unsigned int len;
            switch (nexthdr) {
            case IPPROTO_DSTOPTS:
                len = ipv6_optlen(hdr);
                if (np->rxopt.bits.dstopts)
                    put_exthdr(msg, skb, off, IPV6_DSTOPTS);
                break;
            case IPPROTO_ROUTING:
                len = ipv6_optlen(hdr);
                if (np->rxopt.bits.srcrt)
                    put_exthdr(msg, skb, off, IPV6_RTHDR);
                break;
            case NEXTHDR_AUTH:
                len = ipv6_authlen(hdr);
                break;
            default:
                len = ipv6_optlen(hdr);
                break;
            }
            nexthdr = hdr->nexthdr;
            off += len;
        }
    }

    if (np->rxopt.bits.rxoinfo) {
        struct in6_pktinfo src_info;
        src_info.ipi6_ifindex = opt->iif;
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
        put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
    }
    if (np->rxopt.bits.rxohlim) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (np->rxopt.bits.ohopopts && opt->hop)
        put_exthdr(msg, skb, opt->hop, IPV6_2292HOPOPTS);
    if (np->rxopt.bits.odstopts && opt->dst0)
        put_exthdr(msg, skb, opt->dst0, IPV6_2292DSTOPTS);
    if (np->rxopt.bits.osrcrt && opt->srcrt)
        put_exthdr(msg, skb, opt->srcrt, IPV6_2292RTHDR);
    if (np->rxopt.bits.odstopts && opt->dst1)
        put_exthdr(msg, skb, opt->dst1, IPV6_2292DSTOPTS);

    if (np->rxopt.bits.rxorigdstaddr) {
        __be16 ports[2];
        const __be16 *pp = (const __be16 *)skb_header_pointer(
            skb, skb_transport_offset(skb), sizeof(ports), ports);
        if (pp) {
            struct sockaddr_in6 sin6 = {};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = ipv6_hdr(skb)->daddr;
            sin6.sin6_port = pp[1];
            if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6.sin6_addr)))
                sin6.sin6_scope_id = (u32)opt->iif;
            put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
        }
    }
}

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    ip6_datagram_recv_common_ctl(sk, msg, skb);
    ip6_datagram_recv_specific_ctl(sk, msg, skb);
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_ctl);

// ---- send control messages ---------------------------------------------------------------

} // extern "C"

namespace {

// The header of a level-41 extension-header message: the message must hold
// its fixed part and all the bytes the header's length claims.
struct ipv6_opt_hdr *cmsg_exthdr(struct cmsghdr *cmsg, size_t min_len)
{
    if (cmsg->cmsg_len < CMSG_LEN(min_len))
        return nullptr;
    auto *hdr = (struct ipv6_opt_hdr *)CMSG_DATA(cmsg);
    if (CMSG_LEN(ipv6_optlen(hdr)) > cmsg->cmsg_len)
        return nullptr;
    return hdr;
}

// A 32-bit integer message of exactly one int.
bool cmsg_int(struct cmsghdr *cmsg, int *val)
{
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
        return false;
    memcpy(val, CMSG_DATA(cmsg), sizeof(int));
    return true;
}

int send_ctl_pktinfo(struct net *net, struct sock *sk, struct cmsghdr *cmsg, struct flowi6 *fl6)
{
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in6_pktinfo)))
        return -EINVAL;
    struct in6_pktinfo src_info;
    memcpy(&src_info, CMSG_DATA(cmsg), sizeof(src_info));
    if (src_info.ipi6_ifindex) {
        if (fl6->flowi6_oif && src_info.ipi6_ifindex != fl6->flowi6_oif)
            return -EINVAL;
        fl6->flowi6_oif = src_info.ipi6_ifindex;
    }
    int addr_type = __ipv6_addr_type(&src_info.ipi6_addr);

    rcu_read_lock();
    int err = 0;
    struct net_device *dev = nullptr;
    if (fl6->flowi6_oif) {
        dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
        if (!dev)
            err = -ENODEV;
    } else if (addr_type & ADDR6_LINKLOCAL) {
        err = -EINVAL;
    }
    if (!err && addr_type != (int)ADDR6_ANY) {
        int strict = ipv6_addr_src_scope(addr_type) <= IPV6_ADDR_SCOPE_LINKLOCAL;
        struct inet_sock *inet = inet_sk(sk);
        if (!(inet->freebind || inet->transparent) &&
            !ipv6_chk_addr(net, &src_info.ipi6_addr, strict ? dev : nullptr, 0) &&
            !ipv6_chk_acast_addr_src(net, dev, &src_info.ipi6_addr))
            err = -EINVAL;
        else
            fl6->saddr = src_info.ipi6_addr;
    }
    rcu_read_unlock();
    return err;
}

} // namespace

extern "C" int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg,
                                     struct flowi6 *fl6, struct ipv6_txoptions *opt, int *hlimit,
                                     int *tclass, int *dontfrag)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_IPV6)
            continue;

        struct ipv6_opt_hdr *hdr;
        int val;
        switch (cmsg->cmsg_type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO:
            if (int err = send_ctl_pktinfo(net, sk, cmsg, fl6))
                return err;
            break;
        case IPV6_FLOWINFO: {
            if (cmsg->cmsg_len < CMSG_LEN(4))
                return -EINVAL;
            __be32 info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
            if (fl6->flowlabel & IPV6_FLOWINFO_MASK) {
                if ((fl6->flowlabel ^ info) & ~htonl(0xF0000000))
                    return -EINVAL;
            }
            fl6->flowlabel = IPV6_FLOWINFO_MASK & info;
            break;
        }
        case IPV6_2292HOPOPTS:
        case IPV6_HOPOPTS:
            if (opt->hopopt || !(hdr = cmsg_exthdr(cmsg, sizeof(struct ipv6_opt_hdr))))
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            opt->opt_nflen = (u16)(opt->opt_nflen + ipv6_optlen(hdr));
            opt->hopopt = hdr;
            break;
        case IPV6_2292DSTOPTS:
            if (!(hdr = cmsg_exthdr(cmsg, sizeof(struct ipv6_opt_hdr))))
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            if (opt->dst1opt)
                return -EINVAL;
            opt->opt_flen = (u16)(opt->opt_flen + ipv6_optlen(hdr));
            opt->dst1opt = hdr;
            break;
        case IPV6_DSTOPTS:
        case IPV6_RTHDRDSTOPTS:
            if (!(hdr = cmsg_exthdr(cmsg, sizeof(struct ipv6_opt_hdr))))
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            // A second header of the same kind would leave the first's
            // length counted: refused like a second hop-by-hop header.
            if (cmsg->cmsg_type == IPV6_DSTOPTS) {
                if (opt->dst1opt)
                    return -EINVAL;
                opt->opt_flen = (u16)(opt->opt_flen + ipv6_optlen(hdr));
                opt->dst1opt = hdr;
            } else {
                if (opt->dst0opt)
                    return -EINVAL;
                opt->opt_nflen = (u16)(opt->opt_nflen + ipv6_optlen(hdr));
                opt->dst0opt = hdr;
            }
            break;
        case IPV6_2292RTHDR:
        case IPV6_RTHDR: {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_rt_hdr)))
                return -EINVAL;
            auto *rthdr = (struct ipv6_rt_hdr *)CMSG_DATA(cmsg);
            if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 ||
                rthdr->segments_left != 1 || opt->srcrt ||
                cmsg->cmsg_len < CMSG_LEN(sizeof(struct rt2_hdr)))
                return -EINVAL;
            opt->opt_nflen = (u16)(opt->opt_nflen + ipv6_optlen(rthdr));
            opt->srcrt = rthdr;
            if (cmsg->cmsg_type == IPV6_2292RTHDR && opt->dst1opt) {
                if (opt->dst0opt)
                    return -EINVAL;
                int dsthdrlen = ipv6_optlen(opt->dst1opt);
                opt->dst0opt = opt->dst1opt;
                opt->dst1opt = nullptr;
                opt->opt_flen = (u16)(opt->opt_flen - dsthdrlen);
                opt->opt_nflen = (u16)(opt->opt_nflen + dsthdrlen);
            }
            break;
        }
        case IPV6_2292HOPLIMIT:
        case IPV6_HOPLIMIT:
            if (!cmsg_int(cmsg, &val) || val < -1 || val > 0xff)
                return -EINVAL;
            *hlimit = val;
            break;
        case IPV6_TCLASS:
            if (!cmsg_int(cmsg, &val) || val < -1 || val > 0xff)
                return -EINVAL;
            *tclass = val;
            break;
        case IPV6_DONTFRAG:
            if (!cmsg_int(cmsg, &val) || val < 0 || val > 1)
                return -EINVAL;
            *dontfrag = val;
            break;
        default:
            net_dbg_ratelimited("invalid cmsg type: %d\n", cmsg->cmsg_type);
            return -EINVAL;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ip6_datagram_send_ctl);

extern "C" void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp,
                                        __u16 destp, int bucket)
{
    const struct in6_addr *dest = sk_v6_daddr(sp);
    const struct in6_addr *src = sk_v6_rcv_saddr(sp);
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X "
               "%02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
               bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2],
               src->s6_addr32[3], srcp, dest->s6_addr32[0], dest->s6_addr32[1],
               dest->s6_addr32[2], dest->s6_addr32[3], destp, sp->sk_state,
               sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(seq->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}
