// TCP over IPv6: the receive entry and the per-socket dispatcher, active
// and passive opens (with the hand-over to IPv4 for IPv4-mapped peers),
// replies sent without a socket, MD5 signatures of IPv6 peers, ICMPv6
// errors, /proc/net/tcp6 and the tables binding the engine to IPv6.
//
// As over IPv4: the header is bounded before it is read, a reset never
// answers a reset nor a segment not addressed to one of our unicast
// addresses, and a signed segment without a socket is answered only when
// our listener holds the peer's key and the signature verifies.
#include <tovra/net/xfrm_glue.h>
#include <tovra/tcp_ipv6.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/inet6_connection_sock.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/tcp.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/ip.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/inet_ecn.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/request_sock.h>
#include <tovra/secure_seq.h>
#include <tovra/security.h>
#include <tovra/filter.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/route.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/snmp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/scatterlist.h>
#include <tovra/crypto.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ip6_flowlabel.h>

// Carries segments between the IPv6 layer and the TCP engine. An arriving segment is checked in
// tcp_v6_rcv, matched to a socket and either handled at once by tcp_v6_do_rcv or queued until the
// socket's owner lets go. Segments for a listener pass through tcp_v6_hnd_req, which leads to a
// pending request, a finished child or a cookie check, and tcp_v6_syn_recv_sock builds the
// children. A socket's address family lives in three pointers, icsk_af_ops, sk_backlog_rcv and
// af_specific, which must change together when it turns to IPv4 or back. Keys, routes and options
// reached by pointer are protected by RCU or by a reference.
static_assert(sizeof(struct tcp6_pseudohdr) <= sizeof(((struct tcp_md5sig_pool *)0)->md5_blk));

namespace {

// A segment of at most this many bytes is verified on arrival; longer ones
// when they are first copied.
constexpr unsigned int TCP_CSUM_AT_ONCE = 76;

// The IPv4 address of an IPv6 socket that has none: lookups of IPv4
// packets never match it.
constexpr __be32 LOOPBACK4_IPV6 = htonl(0x7f000006);

// The SYN queue's first timeout, one second.
constexpr unsigned long TCP6_SYNQ_TIMEOUT = TCP_TIMEOUT_INIT;

// The value is read both before and after tcp_v6_rcv fills TCP_SKB_CB, so filling that block must
// leave the iif in IP6CB intact.
inline int inet6_iif(const struct sk_buff *skb)
{
    return IP6CB(skb)->iif;
}

// The request keeps both addresses as raw storage in its common part, and these four accessors
// give the typed view: read-only here, writable in the _w forms. Remote is the source of the
// peer's segment, local the destination it was sent to.
inline const struct in6_addr *req_rmt_addr(const struct request_sock *req)
{
    return (const struct in6_addr *)req->__req_common.skc_v6_daddr;
}

inline const struct in6_addr *req_loc_addr(const struct request_sock *req)
{
    return (const struct in6_addr *)req->__req_common.skc_v6_rcv_saddr;
}

inline struct in6_addr *req_rmt_addr_w(struct request_sock *req)
{
    return (struct in6_addr *)req->__req_common.skc_v6_daddr;
}

inline struct in6_addr *req_loc_addr_w(struct request_sock *req)
{
    return (struct in6_addr *)req->__req_common.skc_v6_rcv_saddr;
}

// Whether skb was routed to one of our own unicast addresses.
inline bool ipv6_unicast_destination(const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    // The family is tested before the cast, since dst_rt6_info is meaningful only for an IPv6
    // route. A segment without a route counts as not ours, so callers may later use skb_dst(skb)
    // without a null check.
    return dst && dst->ops->family == AF_INET6 &&
           (dst_rt6_info(dst)->rt6i_flags & RT6F_LOCAL);
}

inline __sum16 tcp_v6_check(unsigned int len, const struct in6_addr *saddr,
                            const struct in6_addr *daddr, __wsum base)
{
    // len covers the TCP header and payload. With a base of 0 the result covers the pseudo-header
    // alone; with the sum of the segment as base it is the final checksum, or 0 when a received
    // segment is intact.
    return csum_ipv6_magic(saddr, daddr, len, IPPROTO_TCP, base);
}

// 0, or non-zero when a short segment fails its checksum now.
int tcp_v6_checksum_init(struct sk_buff *skb)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    // Here the sum over the whole segment is already in skb->csum, and only the pseudo-header is
    // missing. A mismatch is not final: the code falls through and prepares a fresh software
    // check.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !tcp_v6_check(skb->len, &ip6h->saddr, &ip6h->daddr, skb->csum)) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    if (skb_csum_unnecessary(skb))
        return 0;
    // The folded checksum is a complement, so it is inverted again to get the plain pseudo-header
    // sum. With that as the seed, adding the entire segment later must give zero after folding.
    skb->csum = ~csum_unfold(tcp_v6_check(skb->len, &ip6h->saddr, &ip6h->daddr, 0));
    if (skb->len <= TCP_CSUM_AT_ONCE)
        return __skb_checksum_complete(skb) != 0;
    // A longer segment leaves here unverified with result 0. That is why the paths that do not
    // copy data, such as TIME-WAIT, no socket and the states other than ESTABLISHED, call
    // tcp_checksum_complete themselves before they act.
    return 0;
}

} // namespace

extern "C" void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr,
                                    const struct in6_addr *daddr)
{
    struct tcphdr *th = tcp_hdr(skb);
    // With CHECKSUM_PARTIAL the sum is finished further down, from csum_start to the end of the
    // packet, and stored at csum_offset. The field therefore starts with the uncomplemented
    // pseudo-header sum, which is then included in that pass.
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        th->check = (__sum16)~tcp_v6_check(skb->len, saddr, daddr, 0);
        skb->csum_start = (__u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct tcphdr, check);
    } else {
        // In software, skb->csum must already hold the payload sum, and the header of doff * 4
        // bytes is added to it. The check field lies inside that header, so it has to be zero when
        // this branch starts.
        th->check = tcp_v6_check(skb->len, saddr, daddr,
                                 csum_partial(th, th->doff << 2, skb->csum));
    }
}

namespace {

// The IPv6 view of the IPv4 addresses of a socket that talks IPv4.
void tcp_v6_mapped_addresses(struct sock *sk)
{
    // To be called after the IPv4 code has set the inet addresses: each one is rewritten as
    // ::ffff:a.b.c.d, so that the IPv6 view of the socket names the same peer and the same local
    // address.
    const struct inet_sock *inet = inet_sk(sk);
    ipv6_addr_set_v4mapped(inet->inet_daddr, sk_v6_daddr(sk));
    ipv6_addr_set_v4mapped(inet->inet_saddr, &inet6_sk(sk)->saddr);
    ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr(sk));
}

} // namespace

extern "C" {

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
    __tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, sk_v6_daddr(sk));
}
EXPORT_SYMBOL(tcp_v6_send_check);

// ---- MD5 signatures -------------------------------------------------------------------------

namespace {

struct tcp_md5sig_key *tcp_v6_md5_do_lookup(struct sock *sk, const struct in6_addr *addr)
{
    // The family is part of the key's identity. A key stored as AF_INET for a mapped peer is not
    // found through this lookup, so adding, deleting and looking up must agree on it.
    return tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)addr, AF_INET6);
}

// Carries the addresses and the length through the untyped argument of the shared signing routine.
// The pointers are borrowed and need to live only as long as the signing call.
struct v6_pseudo {
    const struct in6_addr *daddr, *saddr;
    int len;
};

int tcp_v6_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, const void *arg)
{
    auto *p = (const v6_pseudo *)arg;
    // The pseudo-header is built in the pool's scratch block, not on the stack, because a
    // scatterlist describes it to the hash. The assertion at the top guarantees that it fits.
    auto *bp = (struct tcp6_pseudohdr *)&hp->md5_blk;
    bp->saddr = *p->saddr;
    bp->daddr = *p->daddr;
    bp->protocol = htonl(IPPROTO_TCP);
    // The length is a 32-bit field in network order and counts header, options and payload. A
    // signed reset without timestamps has 20 + 20 bytes, so 40 is hashed here.
    bp->len = htonl((u32)p->len);
    struct scatterlist sg;
    sg_init_one(&sg, bp, sizeof(*bp));
    return crypto_hash_update(&hp->md5_desc, &sg, sizeof(*bp));
}

// The signature over the pseudo-header for len bytes, the header, the
// payload of skb when given, and the key; zeros and 1 when it fails.
int tcp_v6_md5_sign(char *md5_hash, const struct tcp_md5sig_key *key,
                    const struct in6_addr *daddr, const struct in6_addr *saddr,
                    const struct tcphdr *th, int len, const struct sk_buff *skb)
{
    const v6_pseudo p = { daddr, saddr, len };
    return tcp_md5_sign_segment(md5_hash, key, th, skb, tcp_v6_md5_hash_pseudoheader, &p);
}

// Whether a received segment must be dropped for its signature (or its
// missing one); counts why.
bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    // The cheap way out for unsigned traffic: without any key on the socket, and with a header too
    // short for the option, there is nothing to compare. The option needs 20 + 18 = 38 bytes, so a
    // header of 36 bytes (doff 9) cannot hold it. A socket with keys must go on, since a missing
    // signature is then a reason to drop.
    if (!rcu_access_pointer(tcp_sk(sk)->md5sig_info) &&
        th->doff * 4U < sizeof(struct tcphdr) + TCPOLEN_MD5SIG)
        return false;
    // On receive the key belongs to the sender, so the source address selects it.
    struct tcp_md5sig_key *hash_expected = tcp_v6_md5_do_lookup(sk, &ip6h->saddr);
    const u8 *hash_location = tcp_parse_md5sig_option(th);
    if (!hash_expected && !hash_location)
        return false;
    if (hash_expected && !hash_location) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPMD5NOTFOUND);
        return true;
    }
    if (!hash_expected && hash_location) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPMD5UNEXPECTED);
        return true;
    }
    u8 newhash[16];
    // Neither socket nor request is passed, so the hash takes the addresses from the packet
    // itself, in the direction the peer signed them.
    int genhash = tcp_v6_md5_hash_skb((char *)newhash, hash_expected, nullptr, nullptr, skb);
    // A hash that could not be computed counts as a mismatch, so the segment is dropped. The
    // comparison takes the same time wherever the bytes differ. This case is logged, rate limited,
    // and raises no counter here.
    if (genhash || crypto_memneq(hash_location, newhash, 16)) {
        net_info_ratelimited("MD5 Hash %s for [%pI6c]:%u->[%pI6c]:%u\n",
                             genhash ? "failed" : "mismatch", &ip6h->saddr, ntohs(th->source),
                             &ip6h->daddr, ntohs(th->dest));
        return true;
    }
    return false;
}

} // namespace

struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, struct sock *addr_sk)
{
    // Every segment sent asks: without keys, no call.
    if (!rcu_access_pointer(tcp_sk(sk)->md5sig_info))
        return nullptr;
    // The two sockets have separate roles: sk owns the key list, addr_sk supplies the peer's
    // address.
    return tcp_v6_md5_do_lookup(sk, sk_v6_daddr(addr_sk));
}
EXPORT_SYMBOL(tcp_v6_md5_lookup);

struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
    // A request has no key list of its own; sk, which holds the keys, is searched for the address
    // of the request's peer.
    return tcp_v6_md5_do_lookup(sk, req_rmt_addr(req));
}

int tcp_v6_parse_md5_keys(struct sock *sk, user_ptr<char> optval, int optlen)
{
    struct tcp_md5sig cmd;
    // The cast keeps the comparison signed. Against a plain sizeof, a negative optlen would be
    // converted to a huge unsigned number and pass the test.
    if (optlen < (int)sizeof(cmd))
        return -EINVAL;
    if (copy_from_user(&cmd, optval, sizeof(cmd)))
        return -EFAULT;
    const auto *sin6 = (const struct sockaddr_in6 *)&cmd.tcpm_addr;
    if (sin6->sin6_family != AF_INET6)
        return -EINVAL;
    // An IPv4-mapped peer talks IPv4: its key is an IPv4 key.
    const bool mapped = ipv6_addr_v4mapped(&sin6->sin6_addr);
    // For ::ffff:a.b.c.d only the last of the four 32-bit words is the IPv4 address. Passing it
    // with AF_INET makes the key visible to the IPv4 lookups that a mapped socket uses.
    auto *addr = mapped ? (const union tcp_md5_addr *)&sin6->sin6_addr.s6_addr32[3]
                        : (const union tcp_md5_addr *)&sin6->sin6_addr;
    const int family = mapped ? AF_INET : AF_INET6;
    // An empty key is a request to delete the peer's key, and the result of the deletion is what
    // the caller gets.
    if (!cmd.tcpm_keylen)
        return tcp_md5_do_del(sk, addr, family);
    // Must come before the narrowing to u8 below: a length of 261 would otherwise shrink to 5 and
    // store a key the user never asked for.
    if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
        return -EINVAL;
    // GFP_KERNEL may sleep, which suits a socket option set by a process. The copy made for a
    // child in tcp_v6_syn_recv_sock runs on the receive path and has to use GFP_ATOMIC.
    return tcp_md5_do_add(sk, addr, family, cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
}

// Signs or re-computes a signature over skb. The addresses come from the first source available:
// the socket or the request for segments we send, whose IPv6 header may not exist yet, and the
// packet's own header for segments received.
int tcp_v6_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct in6_addr *saddr, *daddr;
    if (sk) {
        saddr = &inet6_sk(sk)->saddr;
        daddr = (const struct in6_addr *)sk->__sk_common.skc_v6_daddr;
    } else if (req) {
        saddr = req_loc_addr(req);
        daddr = req_rmt_addr(req);
    } else {
        const struct ipv6hdr *ip6h = ipv6_hdr(skb);
        saddr = &ip6h->saddr;
        daddr = &ip6h->daddr;
    }
    // skb->len is used as the TCP length, so skb->data must point at the TCP header when this is
    // called.
    return tcp_v6_md5_sign(md5_hash, key, daddr, saddr, th, (int)skb->len, skb);
}
EXPORT_SYMBOL(tcp_v6_md5_hash_skb);

} // extern "C"

// ---- Replies without a socket ---------------------------------------------------------------

namespace {

constexpr __be32 md5_option_word()
{
    // Two padding NOPs followed by kind and length, giving 0x01011312 before the byte swap. The
    // padding brings the 18-byte option to 20 bytes, so that the header length stays a multiple of
    // four.
    return htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
}

extern "C" {
// The answer to skb: a reset, or an ACK with timestamps when tsecr is
// non-zero, signed with key when given. Sent by the namespace's control
// socket; failures send nothing.
static void tcp_v6_send_response(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval,
                                 u32 tsecr, struct tcp_md5sig_key *key, int rst, u8 tclass,
                                 __be32 label)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    // The namespace is taken from the route, because tcp_v6_rcv clears skb->dev before a socket
    // handles the segment. The callers must therefore pass a segment that has a route.
    struct net *net = dev_net(skb_dst(skb)->dev);
    struct sock *ctl_sk = net->ipv6.tcp_sk;
    unsigned int tot_len = sizeof(struct tcphdr);
    // The control socket is created per namespace by tcpv6_net_init, which runs after the protocol
    // handler is registered; until then replies are simply not sent.
    if (!ctl_sk)
        return;
    // A tsecr of 0 means no timestamp option at all. With both options the header grows to 20 + 12
    // + 20 = 52 bytes, which is a doff of 13 and within the limit of 15.
    if (tsecr)
        tot_len += TCPOLEN_TSTAMP_ALIGNED;
    if (key)
        tot_len += TCPOLEN_MD5SIG_ALIGNED;

    struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER + tot_len, GFP_ATOMIC);
    if (!buff)
        return;
    // All the space is reserved first and the TCP header then pushed back into it, which leaves
    // MAX_TCP_HEADER bytes in front for the lower layers.
    skb_reserve(buff, MAX_TCP_HEADER + tot_len);
    auto *t1 = (struct tcphdr *)skb_push(buff, tot_len);
    skb_reset_transport_header(buff);
    // Only the fixed header is cleared; every option word counted in tot_len is written below. The
    // clearing also leaves the check field zero for the signature.
    memset(t1, 0, sizeof(*t1));
    t1->dest = th->source;
    t1->source = th->dest;
    t1->doff = (__u16)(tot_len / 4);
    t1->seq = htonl(seq);
    t1->ack_seq = htonl(ack);
    // A reset that answers a segment with ACK takes its sequence number from that ACK and carries
    // no ACK itself. One that answers a segment without ACK must acknowledge it instead, or the
    // peer could not match it. A plain reply has the flag set.
    t1->ack = !rst || !th->ack;
    t1->rst = rst ? 1 : 0;
    // The value is written as it stands, so callers must already have applied the window scale;
    // anything above 65535 is cut to fit the 16-bit field.
    t1->window = htons((u16)(win < 65535U ? win : 65535U));

    auto *topt = (__be32 *)(t1 + 1);
    if (tsecr) {
        *topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
                        TCPOLEN_TIMESTAMP);
        *topt++ = htonl(tsval);
        *topt++ = htonl(tsecr);
    }
    // Signed only after ports, numbers, flags and window are set, because the signature covers
    // them, and before the checksum is written. Source and destination are swapped against the
    // received packet, since the reply travels the other way.
    if (key) {
        *topt++ = md5_option_word();
        tcp_v6_md5_sign((char *)topt, key, &ip6h->saddr, &ip6h->daddr, t1, (int)tot_len,
                        nullptr);
    }

    struct flowi6 fl6 = {};
    fl6.daddr = ip6h->saddr;
    fl6.saddr = ip6h->daddr;
    fl6.flowlabel = label;
    buff->ip_summed = CHECKSUM_PARTIAL;
    buff->csum = 0;
    __tcp_v6_send_check(buff, &fl6.saddr, &fl6.daddr);
    fl6.flowi6_proto = IPPROTO_TCP;
    // A link-local address means nothing without its interface, so the reply is bound to the one
    // the segment arrived on. For other addresses routing is free to choose.
    if (__ipv6_addr_type(&fl6.daddr) & ADDR6_LINKLOCAL)
        fl6.flowi6_oif = inet6_iif(skb);
    fl6.uli.ports.dport = t1->dest;
    fl6.uli.ports.sport = t1->source;
    security_skb_classify_flow(skb, (struct flowi *)&fl6);

    // The lookup reports failure as an error pointer, not as null. On success the route passes to
    // buff, and ip6_xmit takes over buff.
    struct dst_entry *dst = ip6_dst_lookup_flow(ctl_sk, &fl6, nullptr);
    if (IS_ERR(dst)) {
        kfree_skb(buff);
        return;
    }
    skb_dst_set(buff, dst);
    ip6_xmit(ctl_sk, buff, &fl6, nullptr, tclass);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
    if (rst)
        TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}
}

void tcp_v6_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                     struct tcp_md5sig_key *key, u8 tclass, __be32 label)
{
    tcp_v6_send_response(skb, seq, ack, win, tsval, tsecr, key, 0, tclass, label);
}

// The ACK of a TIME-WAIT socket; drops the caller's reference.
void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
    // The window is stored unscaled and is shifted for the wire: 65536 with a scale of 7 is sent
    // as 512. The offset added to the clock keeps the timestamps on the scale this connection used
    // before it entered TIME-WAIT.
    struct inet_timewait_sock *tw = inet_twsk(sk);
    struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
    // The label is kept as a 20-bit host number: it goes back into the
    // flow word's low 20 bits, in network order.
    tcp_v6_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt,
                    tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale, tcp_time_stamp + tcptw->tw_ts_offset,
                    tcptw->tw_ts_recent, tcptw->tw_md5_key, tw->tw_tos,
                    htonl(tw->tw_flowlabel));
    // Released last, because the key and the numbers passed to the reply belong to this TIME-WAIT
    // socket.
    inet_twsk_put(tw);
}

} // namespace

extern "C" {

// sk is the socket that refused the segment, or null when there is none; it decides where the
// signing key comes from. The function leaves skb to the caller, which frees it afterwards.
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    struct tcp_md5sig_key *key = nullptr;
    struct sock *sk1 = nullptr;

    // A reset is never answered, and only what was addressed to us is.
    if (th->rst)
        return;
    if (!ipv6_unicast_destination(skb))
        return;

    // The read section stays open until the reply has been signed and sent, since the key found
    // below is used without a reference of its own.
    rcu_read_lock();
    const u8 *hash_location = tcp_parse_md5sig_option(th);
    if (!sk && hash_location) {
        // Signed without a socket: our side of the connection is gone. The
        // peer's key is our listener's on this port; the segment must verify.
        sk1 = inet6_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo, &ip6h->saddr,
                                    th->source, &ip6h->daddr, ntohs(th->dest), inet6_iif(skb));
        if (!sk1)
            goto out;
        key = tcp_v6_md5_do_lookup(sk1, &ip6h->saddr);
        if (!key)
            goto out;
        u8 newhash[16];
        int genhash = tcp_v6_md5_hash_skb((char *)newhash, key, nullptr, nullptr, skb);
        // If the hash cannot be computed or differs, nothing is sent, so only a peer that knows
        // the key gets an answer.
        if (genhash || crypto_memneq(hash_location, newhash, 16))
            goto out;
    } else if (sk) {
        // An unsigned connection finds no key here, and its reset goes out unsigned.
        key = tcp_v6_md5_do_lookup(sk, &ip6h->saddr);
    }
    {
        // With an ACK the reset sits exactly where the peer expects our next byte. Without one it
        // acknowledges all that the segment occupied: a bare SYN with sequence 1000 and a 20-byte
        // header gives 1000 + 1 + 0 + 20 - 20 = 1001.
        u32 seq = 0, ack_seq = 0;
        if (th->ack)
            seq = ntohl(th->ack_seq);
        else
            ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);
        tcp_v6_send_response(skb, seq, ack_seq, 0, 0, 0, key, 1, 0, 0);
    }
out:
    rcu_read_unlock();
    // Only the listener found above carries a reference taken here; the sk passed in remains the
    // caller's.
    if (sk1)
        sock_put(sk1);
}
EXPORT_SYMBOL(tcp_v6_send_reset);

void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    // The read section covers the reply as well, because the key is still read while the ACK is
    // signed. Both numbers are the initial ones plus one, as each side's SYN takes one place in
    // the sequence space.
    rcu_read_lock();
    struct tcp_md5sig_key *key = tcp_v6_md5_do_lookup(sk, &ipv6_hdr(skb)->saddr);
    // The window of a segment without SYN is read scaled by the peer.
    tcp_v6_send_ack(skb, tcp_rsk(req)->snt_isn + 1, tcp_rsk(req)->rcv_isn + 1,
                    req->rcv_wnd >> inet_rsk(req)->rcv_wscale, tcp_time_stamp, req->ts_recent,
                    key, 0, 0);
    rcu_read_unlock();
}

} // extern "C"

// ---- Passive open ---------------------------------------------------------------------------

namespace {

extern "C" {
// Builds and sends one SYN-ACK, taking over dst. When dst is null the route is looked up and fl6
// filled on the way; a caller that passes a route must pass the fl6 it was found with. req remains
// the caller's.
static int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi6 *fl6,
                              struct request_sock *req, u16 queue_mapping)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!dst) {
        dst = inet6_csk_route_req(sk, fl6, req);
        if (!dst)
            return -ENOMEM;
    }
    struct sk_buff *skb = tcp_make_synack(sk, dst, req, nullptr);
    if (!skb)
        return -ENOMEM;
    // The addresses come from the request, not from the listener, which may be bound to the
    // wildcard address.
    __tcp_v6_send_check(skb, req_loc_addr(req), req_rmt_addr(req));
    fl6->daddr = *req_rmt_addr(req);
    // The reflected flow label can only be read from the SYN itself, so it is available only if
    // that SYN was kept in pktopts.
    if (np->repflow && ireq->pktopts)
        fl6->flowlabel = ip6_flowlabel(ipv6_hdr(ireq->pktopts));
    skb_set_queue_mapping(skb, queue_mapping);
    // The listener's options can be replaced at any time, so they are read and used within one
    // read section.
    rcu_read_lock();
    int err = ip6_xmit(sk, skb, fl6, rcu_dereference(np->opt), np->tclass);
    rcu_read_unlock();
    // NET_XMIT_CN reports congestion, not a certain loss of this packet, so it counts as sent.
    return err == NET_XMIT_CN ? 0 : err;
}

static void tcp_v6_reqsk_destructor(struct request_sock *req)
{
    // The SYN or cookie ACK was kept with an extra reference, which ends here. kfree_skb accepts
    // null, which matters because tcp_v6_syn_recv_sock clears the pointer once it has moved the
    // segment to a child.
    kfree_skb(inet_rsk(req)->pktopts);
    inet_rsk(req)->pktopts = nullptr;
}
}

} // namespace

extern "C" {

int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req)
{
    struct flowi6 fl6;
    // The null route forces a fresh lookup for each resend, which also fills fl6, left
    // uninitialised above.
    int err = tcp_v6_send_synack(sk, nullptr, &fl6, req, 0);
    if (!err) {
        // The time of the first SYN-ACK is kept across resends; it is filled in here only if it is
        // still zero.
        if (!tcp_rsk(req)->snt_synack)
            tcp_rsk(req)->snt_synack = tcp_time_stamp;
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
    }
    return err;
}

// Handles a SYN for a listener. Every IPv6 path returns 0, whether the SYN was accepted or
// dropped, so a refused SYN goes unanswered and shows only in the LISTENDROPS counter; the peer
// may simply try again.
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_options_received tmp_opt;
    struct tcp_sock *tp = tcp_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct dst_entry *dst = nullptr;
    struct flowi6 fl6;
    // tcp_v6_rcv sets this field to 0. A value other than 0 is the initial sequence number chosen
    // when a TIME-WAIT socket gave way to this SYN, and it is then used as it is.
    __u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false;
    struct request_sock *req;
    struct inet_request_sock *ireq;

    if (skb->protocol == htons(ETH_P_IP))
        return tcp_v4_conn_request(sk, skb);
    if (!ipv6_unicast_destination(skb))
        goto drop;

    // A full SYN queue keeps no more state. A SYN re-opening a TIME-WAIT
    // connection is exempt.
    if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        // The answer decides between replying with a cookie and dropping the SYN.
        want_cookie = tcp_syn_flood_action(sk, skb, "TCPv6");
        if (!want_cookie)
            goto drop;
    }
    // The accept queue is over its limit, so a completed handshake would have nowhere to go. Up to
    // one request that has not been retransmitted is still tolerated before new ones are refused.
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog && inet_csk_reqsk_queue_young(sk) > 1) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
        goto drop;
    }

    req = reqsk_alloc(&tcp6_request_sock_ops);
    if (!req)
        goto drop;
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv6_ops;
    inet_rsk(req)->opt = nullptr;
    // Has to be cleared before anything can fail, because freeing the request runs
    // tcp_v6_reqsk_destructor, which frees whatever this points to.
    inet_rsk(req)->pktopts = nullptr;

    memset(&tmp_opt, 0, sizeof(tmp_opt));
    // The segment size assumed until the peer names its own: the minimum IPv6 MTU less both
    // headers, 1280 - 20 - 40 = 1220.
    tmp_opt.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
    tmp_opt.user_mss = tp->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp_opt, 0, nullptr);
    // A cookie connection keeps no request, and options such as window scaling can be recovered
    // only from the echoed timestamp. Without a timestamp they must not be agreed to in the first
    // place.
    if (want_cookie && !tmp_opt.saw_tstamp)
        tcp_clear_options(&tmp_opt);
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
    // Fills the request from the SYN and the parsed options, so the parsing and the possible
    // clearing above have to come first.
    tcp_openreq_init(req, &tmp_opt, skb);

    ireq = inet_rsk(req);
    *req_rmt_addr_w(req) = ipv6_hdr(skb)->saddr;
    *req_loc_addr_w(req) = ipv6_hdr(skb)->daddr;
    ireq->no_srccheck = inet_sk(sk)->transparent;
    // ECN follows the same rule as the other options: with a cookie it survives only inside the
    // timestamp.
    if (!want_cookie || tmp_opt.tstamp_ok) {
        const struct tcphdr *th = tcp_hdr(skb);
        if (sock_net(sk)->ipv4.sysctl_tcp_ecn && th->ece && th->cwr &&
            (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT)
            ireq->ecn_ok = 1;
    }
    ireq->ir_iif = sk->sk_bound_dev_if;
    // A link-local peer is reached only through the interface it came in on.
    if (!sk->sk_bound_dev_if && (__ipv6_addr_type(req_rmt_addr(req)) & ADDR6_LINKLOCAL))
        ireq->ir_iif = inet6_iif(skb);

    if (!isn) {
        if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo ||
            np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim) {
            // The SYN outlives this call because the request keeps it for the child's received
            // options and the reflected flow label. The reference ends in the destructor or when a
            // child takes the segment over.
            atomic_inc(&skb->users);
            ireq->pktopts = skb;
        }
        if (want_cookie) {
            // The sequence number itself encodes the connection and the segment size, which is
            // passed by pointer so that it can be set to the value the cookie can represent.
            isn = cookie_v6_init_sequence(sk, skb, &req->mss);
            req->cookie_ts = tmp_opt.tstamp_ok;
            // Skips the peer checks below, and dst is still null, so the SYN-ACK looks up its own
            // route.
            goto have_isn;
        }
        if (tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
            (dst = inet6_csk_route_req(sk, &fl6, req)) != nullptr) {
            // With TIME-WAIT recycling the peer's remembered timestamps must fit this SYN, or it
            // may be a leftover of an earlier connection.
            if (!tcp_peer_is_proven(req, dst, true)) {
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSPASSIVEREJECTED);
                goto drop_and_release;
            }
        } else if (!sysctl_tcp_syncookies &&
                   sysctl_max_syn_backlog - inet_csk_reqsk_queue_len(sk) <
                       (sysctl_max_syn_backlog >> 2) &&
                   !tcp_peer_is_proven(req, dst, false)) {
            // Without cookies the last quarter of the backlog is kept for
            // peers that proved alive before.
            net_dbg_ratelimited("TCP: drop open request from %pI6/%u\n", req_rmt_addr(req),
                                ntohs(tcp_hdr(skb)->source));
            // With a backlog of 256 the reserve is 256 >> 2 = 64 places. At 192 queued requests 64
            // are free and the SYN passes; at 193 only 63 are left and an unproven peer is
            // dropped.
            goto drop_and_release;
        }
        // Derived from both addresses and both ports, so each connection gets its own number. The
        // arguments are ours first and the peer's second, as seen from this host.
        isn = secure_tcpv6_sequence_number(ipv6_hdr(skb)->daddr.s6_addr32,
                                           ipv6_hdr(skb)->saddr.s6_addr32, tcp_hdr(skb)->dest,
                                           tcp_hdr(skb)->source);
    }
have_isn:
    tcp_rsk(req)->snt_isn = isn;

    // This check still owns the route, so its failure goes through drop_and_release. The SYN-ACK
    // below consumes the route, and therefore its failure must skip that label.
    if (security_inet_conn_request(sk, skb, req))
        goto drop_and_release;
    // A cookie keeps no state.
    if (tcp_v6_send_synack(sk, dst, &fl6, req, skb_get_queue_mapping(skb)) || want_cookie)
        goto drop_and_free;
    tcp_rsk(req)->snt_synack = tcp_time_stamp;
    tcp_rsk(req)->listener = nullptr;
    // From here on the request belongs to the listener's queue, with a first timeout of one second
    // for resending the SYN-ACK.
    inet6_csk_reqsk_queue_hash_add(sk, req, TCP6_SYNQ_TIMEOUT);
    return 0;

drop_and_release:
    // dst may still be null here, which dst_release accepts.
    dst_release(dst);
drop_and_free:
    reqsk_free(req);
drop:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return 0;
}
EXPORT_SYMBOL(tcp_v6_conn_request);

} // extern "C"

namespace {

// The child's own IPv6 state, a copy of the listener's without what only
// the listener may own.
struct ipv6_pinfo *tcp_v6_child_pinfo(struct sock *sk, struct sock *newsk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct ipv6_pinfo *newnp = &((struct tcp6_sock *)newsk)->inet6;
    // The clone starts with the listener's pointer. It has to be redirected to the child's own
    // storage before anything uses inet6_sk(newsk), or writes meant for the child would change the
    // listener.
    inet_sk(newsk)->pinet6 = newnp;
    memcpy(newnp, np, sizeof(*newnp));
    // The memcpy has copied the listener's pointers too. Lists, latched packets and options have
    // one owner, so the child starts without them; otherwise closing both sockets would free them
    // twice.
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->opt = nullptr;
    newnp->cork.opt = nullptr;
    return newnp;
}

void tcp_v6_child_rx_state(struct ipv6_pinfo *np, struct ipv6_pinfo *newnp,
                           const struct sk_buff *skb)
{
    // Seeds the values a program can query on the child with those of the segment that completed
    // the handshake, so that they are meaningful before any data arrives.
    newnp->mcast_oif = inet6_iif(skb);
    newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
    newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
    if (np->repflow)
        newnp->flow_label = ip6_flowlabel(ipv6_hdr(skb));
}

} // namespace

extern "C" {

// Turns a completed handshake into a child socket, or returns null. On the IPv6 path the route is
// used up in every case, either held by the child or released, while the request itself is left to
// the caller.
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_md5sig_key *key;
    struct flowi6 fl6;

    if (skb->protocol == htons(ETH_P_IP)) {
        // An IPv4 peer of a dual listener: an IPv4 child that reads as
        // IPv4-mapped.
        struct sock *newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst);
        if (!newsk)
            return nullptr;
        // The IPv6 part comes first, because writing the mapped addresses in the next step goes
        // through it.
        struct ipv6_pinfo *newnp = tcp_v6_child_pinfo(sk, newsk);
        tcp_v6_mapped_addresses(newsk);
        // From here on the child sends, receives and signs as an IPv4 socket. The three
        // assignments belong together: IPv4 output with IPv6 receive handling or key lookup would
        // not work.
        inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
        newsk->sk_backlog_rcv = tcp_v4_do_rcv;
        tcp_sk(newsk)->af_specific = &tcp_sock_ipv6_mapped_specific;
        newnp->mcast_oif = inet_iif(skb);
        newnp->mcast_hops = ip_hdr(skb)->ttl;
        // An IPv4 header has no flow information to keep or reflect.
        newnp->rcv_flowinfo = 0;
        // The IPv4 child measured its headers with the listener's table.
        tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
        return newsk;
    }

    // The last chance to refuse: the listener's accept queue may have filled since the SYN was
    // accepted.
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
        goto out_overflow;
    }
    if (!dst) {
        dst = inet6_csk_route_req(sk, &fl6, req);
        if (!dst)
            goto out;
    }
    {
        struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
        if (!newsk)
            goto out_nonewsk;

        newsk->sk_gso_type = SKB_GSO_TCPV6;
        struct ipv6_pinfo *newnp = tcp_v6_child_pinfo(sk, newsk);
        *sk_v6_daddr(newsk) = *req_rmt_addr(req);
        // Set from the request, not copied from the listener, which may be bound to the wildcard
        // address.
        newnp->saddr = *req_loc_addr(req);
        *sk_v6_rcv_saddr(newsk) = *req_loc_addr(req);
        // For a link-local peer this is the interface the SYN came in on, so the child stays tied
        // to it even if the listener is not bound.
        newsk->sk_bound_dev_if = ireq->ir_iif;
        // The child's route, kept with the cookie of its tree node.
        sk_setup_caps(newsk, dst);
        newnp->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
        // Remembers the incoming route as well, so that later segments can skip the route lookup
        // in tcp_v6_early_demux.
        inet6_sk_rx_dst_set(newsk, skb);

        struct inet_sock *newinet = inet_sk(newsk);
        newinet->inet_daddr = newinet->inet_saddr = LOOPBACK4_IPV6;
        newinet->inet_rcv_saddr = LOOPBACK4_IPV6;
        rcu_assign_pointer(newinet->inet_opt, nullptr);

        if (ireq->pktopts) {
            // A failed clone costs the child only its received options, not the connection. The
            // request's own segment is released in either case.
            newnp->pktoptions = skb_clone(ireq->pktopts, GFP_ATOMIC);
            consume_skb(ireq->pktopts);
            ireq->pktopts = nullptr;
            if (newnp->pktoptions)
                skb_set_owner_r(newnp->pktoptions, newsk);
        }
        tcp_v6_child_rx_state(np, newnp, skb);
        // The child gets a private copy, as the listener's options may be replaced once the read
        // section ends.
        rcu_read_lock();
        if (struct ipv6_txoptions *opt = rcu_dereference(np->opt); opt)
            RCU_INIT_POINTER(newnp->opt, ipv6_dup_options(newsk, opt));
        rcu_read_unlock();

        struct inet_connection_sock *newicsk = inet_csk(newsk);
        // Must be settled before tcp_sync_mss below, because extension headers take their share of
        // each packet and reduce the segment size.
        newicsk->icsk_ext_hdr_len = 0;
        if (struct ipv6_txoptions *opt = rcu_dereference_protected(newnp->opt, true); opt)
            newicsk->icsk_ext_hdr_len = (u16)(opt->opt_nflen + opt->opt_flen);

        struct tcp_sock *newtp = tcp_sk(newsk);
        tcp_sync_mss(newsk, dst_mtu(dst));
        newtp->advmss = (u16)dst_metric_advmss(dst);
        // A user limit of 0 means none. With a route value of 1440, a limit of 1000 is advertised
        // as 1000, while a limit of 2000 changes nothing.
        if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
            newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
        tcp_initialize_rcv_mss(newsk);

        // The listener's key for this peer signs the child's segments too;
        // without its copy the child would take unsigned segments.
        rcu_read_lock();
        key = tcp_v6_md5_do_lookup(sk, sk_v6_daddr(newsk));
        bool keyless = false;
        if (key) {
            // A copy that fails for lack of memory is remembered and ends the child below, after
            // the read section is closed.
            keyless = tcp_md5_do_add(newsk, (const union tcp_md5_addr *)sk_v6_daddr(newsk),
                                     AF_INET6, key->key, key->keylen, GFP_ATOMIC) != 0;
            // Every segment needs its own signature, so the device must not split large ones for
            // this socket.
            sk_nocaps_add(newsk, NETIF_F_GSO_MASK);
        }
        rcu_read_unlock();

        if (keyless || __inet_inherit_port(sk, newsk) < 0) {
            // Prepares the unfinished child for destruction, and tcp_done completes it. The child
            // already owns the route, which is why the jump goes to out and not to the labels that
            // release dst.
            inet_csk_prepare_forced_close(newsk);
            tcp_done(newsk);
            goto out;
        }
        // Done last: once hashed, the child can be found by other processors, so its addresses,
        // route and key must be complete.
        __inet6_hash(newsk, nullptr);
        return newsk;
    }

out_overflow:
out_nonewsk:
    dst_release(dst);
out:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return nullptr;
}
EXPORT_SYMBOL(tcp_v6_syn_recv_sock);

} // extern "C"

// ---- SYN cookies: the returning ACK ---------------------------------------------------------

// The ACK of a SYN answered by a cookie: the request rebuilt from the
// cookie and the ACK, and its child; the listener itself when the segment
// is no usable cookie ACK; none when rebuilding fails.
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // The peer acknowledges our sequence number plus one, so subtracting one gives back the cookie
    // that was sent as the initial number.
    __u32 cookie = ntohl(th->ack_seq) - 1;
    struct tcp_options_received tcp_opt;
    bool ecn_ok = false;
    int mss;

    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        return sk;
    // If this listener has not sent cookies lately, the ACK cannot belong to one and is rejected
    // without further work. Otherwise the check returns the segment size encoded in the cookie, or
    // 0 if it is invalid.
    if (tcp_synq_no_recent_overflow(sk) || (mss = __cookie_v6_check(iph, th, cookie)) == 0) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESFAILED);
        // Returning the listener lets its normal state processing deal with the stray ACK, whereas
        // null makes the caller drop the segment.
        return sk;
    }
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESRECV);

    memset(&tcp_opt, 0, sizeof(tcp_opt));
    tcp_parse_options(skb, &tcp_opt, 0, nullptr);
    // The echoed timestamp carries the options agreed to in the SYN-ACK; they are unpacked into
    // tcp_opt, and a combination that is no longer allowed ends the attempt.
    if (!cookie_check_timestamp(&tcp_opt, sock_net(sk), &ecn_ok))
        return sk;

    struct request_sock *req = reqsk_alloc(&tcp6_request_sock_ops);
    if (!req)
        return nullptr;
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_request_sock *treq = tcp_rsk(req);
    treq->af_specific = &tcp_request_sock_ipv6_ops;
    treq->listener = nullptr;
    ireq->opt = nullptr;
    // Cleared before the first call that can fail, since freeing the request also frees what this
    // points to.
    ireq->pktopts = nullptr;
    if (security_inet_conn_request(sk, skb, req)) {
        reqsk_free(req);
        return nullptr;
    }
    req->mss = (u16)mss;
    req->cookie_ts = 0;
    ireq->ir_rmt_port = th->source;
    ireq->ir_num = ntohs(th->dest);
    *req_rmt_addr_w(req) = iph->saddr;
    *req_loc_addr_w(req) = iph->daddr;
    if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo ||
        np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim) {
        // The extra reference keeps the ACK alive in the request. In the normal SYN path it is the
        // SYN that is kept instead.
        atomic_inc(&skb->users);
        ireq->pktopts = skb;
    }
    ireq->ir_iif = sk->sk_bound_dev_if;
    if (!sk->sk_bound_dev_if && (__ipv6_addr_type(req_rmt_addr(req)) & ADDR6_LINKLOCAL))
        ireq->ir_iif = inet6_iif(skb);
    req->expires = 0UL;
    req->num_retrans = 0;
    ireq->ecn_ok = ecn_ok;
    ireq->snd_wscale = tcp_opt.snd_wscale;
    ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
    ireq->wscale_ok = tcp_opt.wscale_ok;
    ireq->tstamp_ok = tcp_opt.saw_tstamp;
    ireq->acked = 0;
    req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    // The peer echoes the time of the SYN-ACK, which replaces the send time no request had
    // recorded. Without timestamps it stays 0, meaning unknown.
    treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
    // The original SYN is gone, so its number is derived from the ACK: if this segment carries
    // 1001, the SYN had 1000, and 1001 is the next byte expected.
    treq->rcv_isn = ntohl(th->seq) - 1;
    treq->rcv_nxt = ntohl(th->seq);
    treq->snt_isn = cookie;

    struct dst_entry *dst;
    {
        struct in6_addr final;
        struct flowi6 fl6 = {};
        fl6.flowi6_proto = IPPROTO_TCP;
        fl6.daddr = *req_rmt_addr(req);
        rcu_read_lock();
        // With a routing header the packet first goes to an intermediate hop. The flow then gets
        // that hop as destination and the true one is saved in final, so final has to stay in
        // scope until the lookup.
        struct in6_addr *final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
        rcu_read_unlock();
        fl6.saddr = *req_loc_addr(req);
        fl6.flowi6_oif = sk->sk_bound_dev_if;
        fl6.flowi6_mark = sk->sk_mark;
        fl6.uli.ports.dport = ireq->ir_rmt_port;
        fl6.uli.ports.sport = inet_sk(sk)->inet_sport;
        security_req_classify_flow(req, (struct flowi *)&fl6);
        dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
        if (IS_ERR(dst)) {
            reqsk_free(req);
            return nullptr;
        }
    }

    // A clamp set by the user on the listener takes precedence over the one of the route.
    req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
    __u8 rcv_wscale;
    tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp,
                              ireq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    ireq->rcv_wscale = rcv_wscale;

    // Called through the listener's table. The route passes to the callee, so on failure only the
    // request is left to free here.
    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, dst);
    if (!child) {
        reqsk_free(req);
        return nullptr;
    }
    // Hands request and child to the accept queue; the request is no longer ours after this.
    inet_csk_reqsk_queue_add(sk, req, child);
    return child;
}
EXPORT_SYMBOL(cookie_v6_check);

// ---- Receive --------------------------------------------------------------------------------

namespace {

// A listener's segment that matches no pending request: an established
// child (returned locked), the listener itself, or null (drop).
struct sock *tcp_v6_hnd_req(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    struct request_sock **prev;
    struct request_sock *req = inet6_csk_search_req(sk, &prev, th->source, &ip6h->saddr,
                                                    &ip6h->daddr, inet6_iif(skb));
    if (req)
        return tcp_check_req(sk, skb, req, prev, false);

    // A second search is needed because the handshake may have been completed on another processor
    // between the lookup that found the listener and the locking of it. The segment then belongs
    // to that child.
    struct sock *nsk = __inet6_lookup_established(sock_net(sk), &tcp_hashinfo, &ip6h->saddr,
                                                  th->source, &ip6h->daddr, ntohs(th->dest),
                                                  inet6_iif(skb));
    if (nsk) {
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        // The connection has come and gone in the meantime. The lookup's reference is dropped and
        // the segment discarded.
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    // A SYN opens something new and cannot confirm a cookie, so it stays with the listener.
    if (!th->syn)
        sk = cookie_v6_check(sk, skb);
    return sk;
}

// What the received-options latch keeps of a segment taken in order.
void tcp_v6_latch_options(struct sock *sk, struct sk_buff *opt_skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // The segment counts only if it was the last one taken in order, so that its end is now the
    // next byte expected: with rcv_nxt at 5000, one ending at 4000 is old or was not accepted and
    // leaves the latched values alone.
    if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt &&
        !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
        if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo)
            np->mcast_oif = inet6_iif(opt_skb);
        if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim)
            np->mcast_hops = ipv6_hdr(opt_skb)->hop_limit;
        if (np->rxopt.bits.rxflow || np->rxopt.bits.rxtclass)
            np->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(opt_skb));
        if (np->repflow)
            np->flow_label = ip6_flowlabel(ipv6_hdr(opt_skb));
        if (ipv6_opt_accepted(sk, opt_skb)) {
            skb_set_owner_r(opt_skb, sk);
            // The new packet is latched in one step and the previous one comes back in opt_skb, to
            // be freed at the end.
            opt_skb = xchg(&np->pktoptions, opt_skb);
        } else {
            // A segment without wanted options also clears what was latched before, so the reader
            // never sees options of an older segment.
            __kfree_skb(opt_skb);
            opt_skb = xchg(&np->pktoptions, nullptr);
        }
    }
    // Frees whichever packet is left over: the old latched one, or the clone itself when the
    // segment did not qualify. Null is accepted.
    kfree_skb(opt_skb);
}

} // namespace

extern "C" {

// Handles one segment for a locked socket and takes over skb. It runs straight from tcp_v6_rcv and
// also as the socket's backlog handler, so it must not rely on skb->dev, which was cleared before.
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct sk_buff *opt_skb = nullptr;
    struct sock *rsk;

    // A socket that went IPv4-mapped receives IPv4 segments.
    if (skb->protocol == htons(ETH_P_IP))
        return tcp_v4_do_rcv(sk, skb);

    // Done before any state is touched, so that a segment with a wrong or missing signature cannot
    // influence the connection.
    if (tcp_v6_inbound_md5_hash(sk, skb))
        goto discard;
    if (sk_filter(sk, skb))
        goto discard;

    // The clone has to be made first, because the engine consumes skb. If it cannot be allocated,
    // only the received options are lost.
    if (np->rxopt.all)
        opt_skb = skb_clone(skb, GFP_ATOMIC);

    if (sk->sk_state == TCP_ESTABLISHED) {
        struct dst_entry *dst = sk->sk_rx_dst;
        sock_rps_save_rxhash(sk, skb);
        // The cached receive route holds only for the interface it was learned on and while its
        // cookie is still valid. Otherwise it is dropped here and can be learned anew.
        if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif ||
                    !dst->ops->check(dst, np->rx_dst_cookie))) {
            dst_release(dst);
            sk->sk_rx_dst = nullptr;
        }
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        if (opt_skb)
            tcp_v6_latch_options(sk, opt_skb);
        return 0;
    }

    // Segments handled below may change the state or draw a reset, so the checksum is finished
    // here. The ESTABLISHED branch has left already and its long segments are verified when
    // copied.
    if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb))
        goto csum_err;

    if (sk->sk_state == TCP_LISTEN) {
        struct sock *nsk = tcp_v6_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        // A different socket means a child, new or found, that takes the segment. If sk comes
        // back, the listener handles the segment itself, as it does with a SYN.
        if (nsk != sk) {
            sock_rps_save_rxhash(nsk, skb);
            if (tcp_child_process(sk, nsk, skb)) {
                // The reset has to be signed with the child's key, not the listener's, so the
                // socket to answer for is recorded separately.
                rsk = nsk;
                goto reset;
            }
            kfree_skb(opt_skb);
            return 0;
        }
    } else {
        sock_rps_save_rxhash(sk, skb);
    }
    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
        rsk = sk;
        goto reset;
    }
    if (opt_skb)
        tcp_v6_latch_options(sk, opt_skb);
    return 0;

// Falls into the cleanup below, since sending a reset does not consume the segment.
reset:
    tcp_v6_send_reset(rsk, skb);
discard:
    kfree_skb(opt_skb);
    kfree_skb(skb);
    return 0;

csum_err:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    goto discard;
}
EXPORT_SYMBOL(tcp_v6_do_rcv);

void tcp_v6_early_demux(struct sk_buff *skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    // Runs before the IPv6 header is removed, so the pull has to reach past it: without extension
    // headers 40 + 20 = 60 bytes. The pointers are taken only afterwards, as the pull may move the
    // data.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
        return;
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        return;
    struct sock *sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr,
                                                 th->source, &hdr->daddr, ntohs(th->dest),
                                                 inet6_iif(skb));
    if (!sk)
        return;
    // The reference from the lookup now belongs to the segment. tcp_v6_rcv takes it over, and if
    // the segment is dropped before that, the destructor releases it.
    skb->sk = sk;
    skb->destructor = sock_edemux;
    // A TIME-WAIT socket is a smaller object without a cached receive route, so these fields may
    // not be read from it.
    if (sk->sk_state != TCP_TIME_WAIT) {
        struct dst_entry *dst = sk->sk_rx_dst;
        if (dst)
            dst = dst->ops->check(dst, inet6_sk(sk)->rx_dst_cookie);
        // The route is attached without a reference, which is enough while the packet is handled
        // directly; tcp_v6_rcv takes a real one before it puts the segment in the backlog.
        if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
            skb_dst_set_noref(skb, dst);
    }
}

// Entry for each received TCP segment. skb is consumed on every path. The result is 0 except when
// the socket's handler returned an error, which becomes -1.
int tcp_v6_rcv(struct sk_buff *skb)
{
    const struct ipv6hdr *hdr;
    const struct tcphdr *th;
    struct sock *sk;
    int ret;
    // Fetched now, because skb->dev is cleared before the socket is locked.
    struct net *net = dev_net(skb->dev);

    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;

    TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);

    // The header's own length field is outside input: at least the fixed
    // header, never past the segment.
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    // A doff of 4 claims 16 bytes, less than the fixed header. A doff of 15 claims 60, which the
    // next test refuses if the segment has only 40.
    if (th->doff < sizeof(struct tcphdr) / 4)
        goto bad_packet;
    if (skb->len < th->doff * 4U)
        goto bad_packet;
    if (!pskb_may_pull(skb, th->doff * 4U))
        goto discard_it;

    if (tcp_v6_checksum_init(skb))
        goto csum_error;

    // Both headers are fetched again because the second pull may have moved the data and left the
    // earlier pointer stale.
    th = tcp_hdr(skb);
    hdr = ipv6_hdr(skb);
    {
        struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
        cb->seq = ntohl(th->seq);
        // SYN and FIN each take one place in the sequence space: a segment at 1000 with 100 bytes
        // of payload and FIN ends at 1101.
        cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4;
        cb->ack_seq = ntohl(th->ack_seq);
        // Zero means that no initial sequence number has been chosen; tcp_v6_conn_request relies
        // on that to tell an ordinary SYN from one that follows a TIME-WAIT socket.
        cb->when = 0;
        cb->tcp_flags = ((const u8 *)th)[13];
        cb->ip_dsfield = ipv6_get_dsfield(hdr);
        cb->sacked = 0;
    }

    // Takes the socket and its reference if tcp_v6_early_demux found one, which saves a second
    // lookup.
    sk = skb_steal_sock(skb);
    if (!sk)
        sk = __inet6_lookup(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                            ntohs(th->dest), inet6_iif(skb));
    if (!sk)
        goto no_tcp_socket;

process:
    // Tested on each pass, since the TIME-WAIT object lacks the fields the following checks read.
    // The label is entered again when a listener takes over from a TIME-WAIT socket.
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (hdr->hop_limit < inet6_sk(sk)->min_hopcount) {
        NET_INC_STATS_BH(net, NET_MIB_TCPMINTTLDROP);
        goto discard_and_relse;
    }
    // The protocol is registered with INET6_PROTO_NOPOLICY, so the policy check is left to this
    // function, where the socket is known.
    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    sk_mark_napi_id(sk, skb);
    skb->dev = nullptr;

    bh_lock_sock(sk);
    ret = 0;
    // Only the spin lock is held here. If a process owns the socket, the segment must wait in the
    // backlog until the owner releases it.
    if (!sock_owned_by_user(sk)) {
        if (!tcp_prequeue(sk, skb))
            ret = tcp_v6_do_rcv(sk, skb);
    } else {
        // The route may have been attached without a reference, and the backlog can outlive the
        // current read section.
        skb_dst_force(skb);
        // The two buffer sizes together bound the backlog. When it is full the spin lock is
        // released first, then the segment and the socket reference.
        if (sk_add_backlog(sk, skb, (unsigned int)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
            bh_unlock_sock(sk);
            NET_INC_STATS_BH(net, NET_MIB_TCPBACKLOGDROP);
            goto discard_and_relse;
        }
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return ret ? -1 : 0;

no_tcp_socket:
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    // A damaged segment must not draw a reset, as its ports and numbers cannot be relied on; it is
    // counted as an error instead.
    if (tcp_checksum_complete(skb))
        goto csum_error;
    tcp_v6_send_reset(nullptr, skb);
    goto discard_it;

// The labels fall through on purpose: a checksum error counts as both a checksum and an input
// error, a bad header only as the latter, and a plain discard as neither.
csum_error:
    TCP_INC_STATS_BH(net, TCP_MIB_CSUMERRORS);
bad_packet:
    TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
discard_it:
    kfree_skb(skb);
    return 0;

discard_and_relse:
    sock_put(sk);
    goto discard_it;

do_time_wait:
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        // The paths that end before the TIME-WAIT engine runs have to release the lookup's
        // reference themselves.
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        // A new SYN may reuse the connection, but only if someone still listens. The TIME-WAIT
        // socket is then removed, its reference dropped, and the segment processed again for the
        // listener, including the policy and filter checks.
        struct sock *sk2 = inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source,
                                                 &hdr->daddr, ntohs(th->dest), inet6_iif(skb));
        if (sk2) {
            inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
            inet_twsk_put(inet_twsk(sk));
            sk = sk2;
            goto process;
        }
        // Nobody listens, so the SYN is answered with the ACK of the old connection, as in the
        // next case.
        tcp_v6_timewait_ack(sk, skb);
        break;
    }
    case TCP_TW_ACK:
        tcp_v6_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:
        break;
    }
    goto discard_it;
}

} // extern "C"

// ---- ICMPv6 errors --------------------------------------------------------------------------

void (*tcp_v6_err_fastopen_read_hook)(struct sock *sk);

extern "C" {

// Runs directly from tcp_v6_err or later, when the owner releases the socket, and reads the MTU
// stored in mtu_info. The state may have changed in between, which is why it is tested here again.
void tcp_v6_mtu_reduced(struct sock *sk)
{
    if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
        return;
    struct dst_entry *dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
    if (!dst)
        return;
    // Only a shrinking path matters: from 1500 to 1280 the segment size is reduced and the data
    // that no longer fits is sent again, while an equal or larger value changes nothing.
    if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
        tcp_sync_mss(sk, dst_mtu(dst));
        tcp_simple_retransmit(sk);
    }
}
EXPORT_SYMBOL(tcp_v6_mtu_reduced);

void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                __be32 info)
{
    // skb->data is the header of the packet we once sent, quoted back to us. Its source is
    // therefore our address, and the lookup below passes destination and source swapped.
    const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
    struct net *net = dev_net(skb->dev);
    int err;

    // The quoted header must hold the ports and the sequence number.
    if (skb->len < (unsigned int)offset + 8)
        return;
    const struct tcphdr *th = (const struct tcphdr *)(skb->data + offset);
    struct sock *sk = inet6_lookup(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
                                   th->source, skb->dev->ifindex);
    if (!sk) {
        ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }

    bh_lock_sock(sk);
    // Such an error is lost or only kept as a soft error, because the state belongs to the owner.
    // Too-big messages are not counted, since they are put off and handled later.
    if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
        NET_INC_STATS_BH(net, NET_MIB_LOCKDROPPEDICMPS);

    struct tcp_sock *tp = tcp_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    const u32 seq = ntohl(th->seq);
    struct request_sock *fastopen = tp->fastopen_rsk;
    if (auto hook = READ_ONCE(tcp_v6_err_fastopen_read_hook))
        hook(sk);
    // An owner works without the spin lock: it may end the handshake and
    // free the request meanwhile, so the request of an owned socket is not
    // read. Until the handshake ends the SYN-ACK is at snd_una - 1.
    const u32 fastopen_isn = !fastopen              ? 0
                             : sock_owned_by_user(sk) ? tp->snd_una - 1
                                                      : tcp_rsk(fastopen)->snt_isn;

    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (ipv6_hdr(skb)->hop_limit < np->min_hopcount) {
        NET_INC_STATS_BH(net, NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt) &&
        (!fastopen || seq != fastopen_isn)) {
        // The quoted number must lie in what is in flight: with snd_una 1000 and snd_nxt 2000, an
        // error quoting 3000 does not belong to this connection's current data. The fast open
        // SYN-ACK is the exception, as its number may lie just before snd_una.
        NET_INC_STATS_BH(net, NET_MIB_OUTOFWINDOWICMPS);
        goto out;
    }

    if (type == NDISC_REDIRECT) {
        // The owner uses and replaces the cached route without the spin
        // lock: dropping it under the owner could free what it is using.
        // An owned socket's redirect is dropped (counted above).
        if (!sock_owned_by_user(sk)) {
            struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
            if (dst)
                dst->ops->redirect(dst, sk, skb);
        }
        goto out;
    }
    if (type == ICMPV6_PKT_TOOBIG) {
        // A listener has no path; a socket of the interface's MTU ignores it.
        if (sk->sk_state == TCP_LISTEN || np->pmtudisc == IPV6_PMTUDISC_INTERFACE)
            goto out;
        // Stored before either path below, because both read it from here. For an owned socket a
        // flag bit defers the work, and a reference is taken only by the caller that sets the bit
        // first, so several messages cause one deferred run.
        tp->mtu_info = ntohl(info);
        if (!sock_owned_by_user(sk))
            tcp_v6_mtu_reduced(sk);
        else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
            sock_hold(sk);
        goto out;
    }

    icmpv6_err_convert(type, code, &err);

    switch (sk->sk_state) {
    case TCP_LISTEN: {
        // The queue of pending requests is changed by the owner, so the error is ignored while
        // there is one.
        if (sock_owned_by_user(sk))
            goto out;
        struct request_sock **prev;
        struct request_sock *req = inet6_csk_search_req(sk, &prev, th->dest, &hdr->daddr,
                                                        &hdr->saddr, inet6_iif(skb));
        if (!req)
            goto out;
        // A request with a child belongs to that child now.
        if (WARN_ON(req->sk))
            goto out;
        // A pending request has sent only its SYN-ACK, so the quoted number must be exactly its
        // initial one.
        if (seq != tcp_rsk(req)->snt_isn) {
            NET_INC_STATS_BH(net, NET_MIB_OUTOFWINDOWICMPS);
            goto out;
        }
        inet_csk_reqsk_queue_drop(sk, req, prev);
        NET_INC_STATS_BH(net, NET_MIB_LISTENDROPS);
        goto out;
    }
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        // The connection is not open yet, so the error ends the attempt at once. An owner may be
        // waiting in the middle of connecting; it is then given a soft error and its timers
        // decide.
        if (!sock_owned_by_user(sk)) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
            tcp_done(sk);
        } else {
            sk->sk_err_soft = err;
        }
        goto out;
    }

    // An open connection survives ICMPv6 errors unless the user asked to see them, because the
    // fault may pass. The soft error is reported if the connection later times out.
    if (!sock_owned_by_user(sk) && np->recverr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    } else {
        sk->sk_err_soft = err;
    }

out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

// ---- Active open ----------------------------------------------------------------------------

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = (struct sockaddr_in6 *)uaddr;
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct in6_addr *saddr = nullptr, *final_p, final;
    struct flowi6 fl6 = {};
    struct dst_entry *dst;
    int addr_type, err;

    // The shorter address form without a scope is accepted, so the scope may be read only after
    // the length has been checked again below.
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    if (np->sndflow) {
        // Keeps the traffic class and the label and clears the two ECN bits, which TCP controls
        // itself. For example, 0x0FF12345 becomes 0x0FC12345.
        fl6.flowlabel = usin->sin6_flowinfo & htonl(0x0FFFFFFF) & ~htonl(0x00300000);
        // A label other than zero must be one this socket has been granted. The lookup only
        // confirms that, so its reference is given back right away.
        if (fl6.flowlabel & htonl(0x000FFFFF)) {
            struct ip6_flowlabel *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel)
                return -EINVAL;
            fl6_sock_release(flowlabel);
        }
    }

    // :: is the host itself.
    if (ipv6_addr_any(&usin->sin6_addr))
        usin->sin6_addr.s6_addr[15] = 0x1;
    addr_type = __ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & ADDR6_MULTICAST)
        return -ENETUNREACH;
    if (addr_type & ADDR6_LINKLOCAL) {
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
            // A bound device and the scope must agree.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
                return -EINVAL;
            sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
        }
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_v6_daddr(sk), &usin->sin6_addr)) {
        // A timestamp of another peer must not be echoed to this one.
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        // Zero makes the code below choose a fresh sequence number; the one left from a connection
        // with another peer does not fit.
        tp->write_seq = 0;
    }
    *sk_v6_daddr(sk) = usin->sin6_addr;
    np->flow_label = fl6.flowlabel;

    if (addr_type & ADDR6_MAPPED) {
        // An IPv4 peer: the socket talks IPv4 from now on.
        const u16 exthdrlen = icsk->icsk_ext_hdr_len;
        SOCK_DEBUG(sk, "connect: ipv4 mapped\n");
        if (np->ipv6only)
            return -ENETUNREACH;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
        // The switch comes before the IPv4 connect, since that call already sends the SYN through
        // these tables. On failure everything is put back, so that the socket can try an IPv6 peer
        // next.
        icsk->icsk_af_ops = &ipv6_mapped;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        tp->af_specific = &tcp_sock_ipv6_mapped_specific;
        err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
        if (err) {
            icsk->icsk_ext_hdr_len = exthdrlen;
            icsk->icsk_af_ops = &ipv6_specific;
            sk->sk_backlog_rcv = tcp_v6_do_rcv;
            tp->af_specific = &tcp_sock_ipv6_specific;
            goto failure;
        }
        // The local address may be chosen during the IPv4 connect, so its mapped form can be
        // written only now.
        ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
        ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr(sk));
        return 0;
    }

    // An IPv4 peer is for good only while connected: after a disconnect an
    // IPv6 peer gets the IPv6 operations again.
    if (icsk->icsk_af_ops == &ipv6_mapped) {
        icsk->icsk_af_ops = &ipv6_specific;
        sk->sk_backlog_rcv = tcp_v6_do_rcv;
        tp->af_specific = &tcp_sock_ipv6_specific;
    }

    // saddr stays null for a socket not bound to an address, which later means that the route
    // decides on the source.
    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk)))
        saddr = sk_v6_rcv_saddr(sk);

    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = *sk_v6_daddr(sk);
    fl6.saddr = saddr ? *saddr : np->saddr;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = usin->sin6_port;
    fl6.uli.ports.sport = inet->inet_sport;
    {
        rcu_read_lock();
        final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
        rcu_read_unlock();
    }
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        goto failure;
    }
    if (!saddr) {
        // The lookup has filled in the source address it chose, and it becomes the socket's own
        // from here on.
        saddr = &fl6.saddr;
        *sk_v6_rcv_saddr(sk) = *saddr;
    }
    np->saddr = *saddr;
    inet->inet_rcv_saddr = LOOPBACK4_IPV6;
    sk->sk_gso_type = SKB_GSO_TCPV6;
    sk_setup_caps(sk, dst);
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
    np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));

    // The remembered timestamp belongs to a single host, so it is used only if the route leads to
    // exactly this peer.
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp &&
        ipv6_addr_equal(&dst_rt6_info(dst)->rt6i_dst.addr, sk_v6_daddr(sk)))
        tcp_fetch_timewait_stamp(sk, dst);

    icsk->icsk_ext_hdr_len = 0;
    {
        rcu_read_lock();
        if (struct ipv6_txoptions *opt = rcu_dereference(np->opt); opt)
            icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
        rcu_read_unlock();
    }
    tp->rx_opt.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
    inet->inet_dport = usin->sin6_port;

    // Set before the socket is hashed, so that anything that finds it sees a connection in
    // progress. From here on a failure must also undo the state and the route.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet6_hash_connect(&tcp_death_row, sk);
    if (err)
        goto late_failure;

    // Comes after the hashing, which may have picked the local port that goes into the number. A
    // number that is already set, or a socket under repair, is left as it is.
    if (!tp->write_seq && !tp->repair)
        tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32,
                                                     sk_v6_daddr(sk)->s6_addr32,
                                                     inet->inet_sport, inet->inet_dport);
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

// Falls through into the common cleanup; earlier failures have no state or cached route to undo.
late_failure:
    tcp_set_state(sk, TCP_CLOSE);
    __sk_dst_reset(sk);
failure:
    inet->inet_dport = 0;
    sk->sk_route_caps = 0;
    return err;
}
EXPORT_SYMBOL(tcp_v6_connect);

} // extern "C"

// ---- Sockets --------------------------------------------------------------------------------

extern "C" {

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return;
    // The new route gets its reference before it is published, and the old one is released only
    // after the exchange, so the pointer never names a route without a reference.
    dst_hold(dst);
    struct dst_entry *old = xchg(&sk->sk_rx_dst, dst);
    dst_release(old);
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
    if (dst->ops->family == AF_INET6)
        inet6_sk(sk)->rx_dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
}
EXPORT_SYMBOL(inet6_sk_rx_dst_set);

} // extern "C"

namespace {

extern "C" {
static int tcp_v6_init_sock(struct sock *sk)
{
    tcp_init_sock(sk);
    // Set after tcp_init_sock, so the IPv6 tables are what the new socket ends up with.
    // sk_backlog_rcv needs no change here, since tcpv6_prot names tcp_v6_do_rcv.
    inet_csk(sk)->icsk_af_ops = &ipv6_specific;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
    return 0;
}

static void tcp_v6_destroy_sock(struct sock *sk)
{
    // The TCP part goes first, while the IPv6 part it may still refer to exists.
    tcp_v4_destroy_sock(sk);
    inet6_destroy_sock(sk);
}

static void tcp_v6_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    // A mapped socket receives IPv4 segments and must be entered under its IPv4 addresses, or
    // their lookup would miss it.
    if (inet_csk(sk)->icsk_af_ops == &ipv6_mapped) {
        tcp_prot.hash(sk);
        return;
    }
    // The receive path takes the table locks in softirq context, so an interruption on this
    // processor while they are held could deadlock.
    local_bh_disable();
    __inet6_hash(sk, nullptr);
    local_bh_enable();
}

// A reused object keeps the chain link a lock-free reader may still follow
// and the pointer at its own IPv6 part.
static void tcp_v6_clear_sk(struct sock *sk, int size)
{
    struct inet_sock *inet = inet_sk(sk);
    const size_t link = offsetof(struct sock, sk_node.next);
    memset(sk, 0, link);
    const size_t after_link = link + sizeof(sk->sk_node.next);
    const size_t pinet6 = offsetof(struct inet_sock, pinet6);
    // Clears the gap between the two preserved fields. The calls cover the start up to the link,
    // the link up to pinet6, and the rest up to size, so size must reach beyond pinet6.
    memset((char *)sk + after_link, 0, pinet6 - after_link);
    const size_t after_pinet6 = pinet6 + sizeof(inet->pinet6);
    memset((char *)sk + after_pinet6, 0, (size_t)size - after_pinet6);
}
}

} // namespace

// ---- Tables and start-up --------------------------------------------------------------------

extern "C" {

// The operations of a socket with an IPv6 peer. tcp_v6_hash and tcp_v6_connect compare icsk_af_ops
// with the address of the mapped table, so the tables must not be copied.
const struct inet_connection_sock_af_ops ipv6_specific = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp_v6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(struct ipv6hdr),
    .net_frag_header_len = sizeof(struct frag_hdr),
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
};
EXPORT_SYMBOL(ipv6_specific);

// Half and half: packets are built and routed as IPv4, with the smaller IPv4 header in the size
// calculation, while options and addresses shown to the program keep their IPv6 form.
const struct inet_connection_sock_af_ops ipv6_mapped = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
};
EXPORT_SYMBOL(ipv6_mapped);

const struct tcp_sock_af_ops tcp_sock_ipv6_specific = {
    .md5_lookup = tcp_v6_md5_lookup,
    .calc_md5_hash = tcp_v6_md5_hash_skb,
    .md5_parse = tcp_v6_parse_md5_keys,
};

// Lookup and hashing are those of IPv4, but parsing stays with IPv6, because the program still
// passes a sockaddr_in6; the parser then stores an IPv4 key for a mapped peer.
const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific = {
    .md5_lookup = tcp_v4_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
    .md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
    .md5_lookup = tcp_v6_reqsk_md5_lookup,
    .calc_md5_hash = tcp_v6_md5_hash_skb,
};

struct request_sock_ops tcp6_request_sock_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(struct tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v6_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .destructor = tcp_v6_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp6_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// The object size is that of tcp6_sock, whose built-in IPv6 part tcp_v6_child_pinfo uses.
// SLAB_DESTROY_BY_RCU allows an object to be reused while a lock-free reader still looks at it,
// which is what tcp_v6_clear_sk provides for. The hash table is shared with IPv4.
struct proto tcpv6_prot = {
    .close = tcp_close,
    .connect = tcp_v6_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v6_init_sock,
    .destroy = tcp_v6_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v6_do_rcv,
    .release_cb = tcp_release_cb,
    .mtu_reduced = tcp_v6_mtu_reduced,
    .hash = tcp_v6_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .clear_sk = tcp_v6_clear_sk,
    .inuse_idx = 0,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(struct tcp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_sock_ops,
    .twsk_prot = &tcp6_timewait_sock_ops,
    .h = { .hashinfo = &tcp_hashinfo },
    .owner = THIS_MODULE,
    .name = "TCPv6",
    .node = {},
};
EXPORT_SYMBOL(tcpv6_prot);

} // extern "C"

namespace {

} // namespace

// The rows are the shared printer's; the file's family picks the layout.
extern "C" int tcp6_seq_show(struct seq_file *seq, void *v)
{
    return tcp_seq_show(seq, v);
}

extern "C" {

// The extern is needed because a const object at this scope would otherwise be private to this
// source. The NOPOLICY flag leaves the IPsec policy check to tcp_v6_rcv.
extern const struct inet6_protocol tcpv6_protocol = {
    .early_demux = tcp_v6_early_demux,
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct inet_protosw tcpv6_protosw = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_ops,
    .no_check = 0,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

struct tcp_seq_afinfo tcp6_seq_afinfo = {
    .name = "tcp6",
    .family = AF_INET6,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = { .start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp6_seq_show },
};

} // extern "C"

namespace {

extern "C" {
static int tcpv6_net_init(struct net *net)
{
    // One raw socket per namespace, used only to send the replies that belong to no connection.
    return inet_ctl_sock_create(&net->ipv6.tcp_sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

static void tcpv6_net_exit(struct net *net)
{
    sk_release_kernel(net->ipv6.tcp_sk);
    net->ipv6.tcp_sk = nullptr;
}

static void tcpv6_net_exit_batch(struct list_head *)
{
    // Runs once for a whole batch of dying namespaces, as searching the table for leftover
    // TIME-WAIT sockets is costly.
    inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET6);
}
}

} // namespace

extern "C" {

struct pernet_operations tcpv6_net_ops = {
    .list = {},
    .init = tcpv6_net_init,
    .exit = tcpv6_net_exit,
    .exit_batch = tcpv6_net_exit_batch,
    .id = nullptr,
    .size = 0,
};

int tcp6_proc_init(struct net *net)
{
    return tcp_proc_register(net, &tcp6_seq_afinfo);
}

void tcp6_proc_exit(struct net *net)
{
    tcp_proc_unregister(net, &tcp6_seq_afinfo);
}

// Registers the receive handler, then the socket type, then the per-namespace part. If a step
// fails, the labels undo the earlier ones in reverse order and the error is returned.
int __init tcpv6_init(void)
{
    int ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (ret)
        return ret;
    ret = inet6_register_protosw(&tcpv6_protosw);
    if (ret)
        goto out_protocol;
    ret = register_pernet_subsys(&tcpv6_net_ops);
    if (ret)
        goto out_protosw;
    return 0;

out_protosw:
    inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
    return ret;
}

void tcpv6_exit(void)
{
    // The reverse of the start-up order: the control sockets go first, then the way to create new
    // sockets, and the receive handler last.
    unregister_pernet_subsys(&tcpv6_net_ops);
    inet6_unregister_protosw(&tcpv6_protosw);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

} // extern "C"
