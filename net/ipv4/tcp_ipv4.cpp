// TCP over IPv4: the receive entry and the per-socket dispatcher, active
// and passive opens (SYN cookies when the SYN queue is full), replies sent
// without a socket, ICMP errors, and the tables binding TCP to IPv4.
//
// The header is bounded before it is read. A SYN on a full queue takes no
// state: it is answered with a cookie (or dropped), so a flood is bounded by
// the queue. A reset never answers a reset nor a packet not routed to us,
// and a signed segment for a lost connection is answered only when our
// listener holds the peer's key and the signature verifies.
#include <tovra/net/xfrm_glue.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/icmp.h>
#include <tovra/route.h>
#include <tovra/dst.h>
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
#include <tovra/netdev_rx.h>
#include <tovra/netdev_features.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/ferrowan.h>
#include <tovra/snmp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include "tcp_timer_calc.h"


extern "C" {

// The one table through which this code finds its sockets: receive, early demux, reset and ICMP
// lookups search it, connect hashes into it, and the protocol table at the end hands it to the
// generic socket code.
struct inet_hashinfo tcp_hashinfo;
EXPORT_SYMBOL(tcp_hashinfo);


} // extern "C"

namespace {

// A segment of at most this many bytes is verified on arrival; longer ones
// when they are first copied.
constexpr unsigned int TCP_CSUM_AT_ONCE = 76;

// Folds the TCP pseudo header and base into the final 16-bit checksum. Over a segment whose own
// checksum field is included the result is 0 when the data is intact, which is why callers test it
// with a negation.
inline __sum16 tcp_v4_sum(unsigned int len, __be32 saddr, __be32 daddr, __wsum base)
{
    return csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_TCP, base);
}

// 0, or non-zero when a short segment fails its checksum now.
int tcp_v4_checksum_init(struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    // The device has already summed the whole segment, so adding the pseudo header settles the
    // matter here. If that result is not 0 the device's sum is not trusted as a verdict and the
    // code goes on to prepare a software check.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !tcp_v4_sum(skb->len, iph->saddr, iph->daddr, skb->csum)) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    if (skb_csum_unnecessary(skb))
        return 0;
    // Seeds skb->csum with the pseudo header, unfolded, so a later pass over the data can complete
    // the sum without needing the addresses again.
    skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)skb->len,
                                   IPPROTO_TCP, 0);
    // A segment of 76 bytes is verified here and one of 77 is left for later. Whoever takes the
    // longer one must still complete the check, as tcp_v4_do_rcv does before the state machine and
    // tcp_v4_rcv does before a reset.
    if (skb->len <= TCP_CSUM_AT_ONCE)
        return __skb_checksum_complete(skb) != 0;
    return 0;
}

} // namespace

extern "C" {

// ---- Checksums ------------------------------------------------------------------------------

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
    struct tcphdr *th = tcp_hdr(skb);
    // With CHECKSUM_PARTIAL the device finishes the sum. The field then holds the pseudo header
    // sum without the final complement, hence the ~, and csum_start and csum_offset tell the
    // device where to begin and where to store the result.
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        th->check = (__sum16)~tcp_v4_sum(skb->len, saddr, daddr, 0);
        skb->csum_start = (__u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct tcphdr, check);
    } else {
        // In the software case skb->csum already covers the payload, so just the header (doff
        // words of 4 bytes) is summed on top of it before the pseudo header is folded in.
        th->check = tcp_v4_sum(skb->len, saddr, daddr,
                               csum_partial(th, th->doff << 2, skb->csum));
    }
}
EXPORT_SYMBOL(__tcp_v4_send_check);

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
    const struct inet_sock *inet = inet_sk(sk);
    __tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}
EXPORT_SYMBOL(tcp_v4_send_check);

// ---- Replies without a socket ---------------------------------------------------------------

namespace {

// Two NOPs pad the 18-byte signature option to 20 bytes, so the digest that follows this word
// starts on a 4-byte boundary and the header length stays a whole number of words.
constexpr __be32 md5_option_word()
{
    return htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
}

// Sends the reply header rep of len bytes to the sender of skb.
void tcp_v4_reply(struct sk_buff *skb, void *rep, unsigned int len, int flags, int oif, u8 tos)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct ip_reply_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.iov[0].iov_base = rep;
    arg.iov[0].iov_len = len;
    // The reply travels the other way, so the received destination comes first as the new source.
    // The header in rep carries no checksum yet; this pseudo header sum is the start value from
    // which it is completed.
    arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, (unsigned short)len, IPPROTO_TCP, 0);
    // The offset is counted in 16-bit words, not bytes: the checksum field sits at byte 16 of the
    // TCP header, which gives 8.
    arg.csumoffset = offsetof(struct tcphdr, check) / 2;
    arg.flags = flags;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    struct net *net = dev_net(skb_dst(skb)->dev);
    ip_send_unicast_reply(net, skb, iph->saddr, iph->daddr, &arg, len);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
}

} // namespace

// Answers skb with a reset built from its own header alone. sk may be null when no socket matched;
// the reset is then unsigned unless the segment itself was signed and verifies. The caller keeps
// ownership of skb, which is read but not freed here.
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    struct {
        struct tcphdr th;
        __be32 opt[TCPOLEN_MD5SIG_ALIGNED >> 2];
    } rep;
    struct sock *sk1 = nullptr;
    struct tcp_md5sig_key *key = nullptr;

    // A reset is never answered, and only what was addressed to us is.
    if (th->rst)
        return;
    // This reads the route attached to skb, so a segment that was queued for later must still hold
    // its route when it gets here; the prequeue and backlog paths call skb_dst_force for that
    // reason.
    if (skb_rtable(skb)->rt_type != RTN_LOCAL)
        return;

    memset(&rep, 0, sizeof(rep));
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.doff = sizeof(struct tcphdr) / 4;
    rep.th.rst = 1;
    // The peer accepts a reset only if its numbers fit. An incoming ACK already names the sequence
    // number the peer expects. Otherwise the reset acknowledges all that the segment occupied: a
    // SYN with seq 1000 and no payload gives ack_seq 1001, and with 100 bytes of payload 1101.
    if (th->ack) {
        rep.th.seq = th->ack_seq;
    } else {
        rep.th.ack = 1;
        rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
    }
    unsigned int len = sizeof(rep.th);

    // The keys found below are protected by RCU, so the read section has to last until the header
    // has been signed and sent.
    rcu_read_lock();
    const u8 *hash_location = tcp_parse_md5sig_option(th);
    if (!sk && hash_location) {
        // Signed without a socket: our side of the connection is gone.
        // Its peer's key is found through our listener on the peer's
        // port (the connection was opened to it); the segment must verify.
        sk1 = __inet_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo, iph->saddr,
                                     th->source, iph->daddr, ntohs(th->source), inet_iif(skb));
        if (!sk1)
            goto out;
        key = tcp_md5_do_lookup(sk1, (const union tcp_md5_addr *)&iph->saddr, AF_INET);
        if (!key)
            goto out;
        u8 newhash[16];
        int genhash = tcp_v4_md5_hash_skb((char *)newhash, key, nullptr, nullptr, skb);
        // crypto_memneq compares all 16 bytes whatever the first difference, so the time taken
        // tells a sender nothing about how much of a guessed digest was right.
        if (genhash || crypto_memneq(hash_location, newhash, 16))
            goto out;
    } else if (sk) {
        key = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&iph->saddr, AF_INET);
    }
    if (key) {
        rep.opt[0] = md5_option_word();
        len += TCPOLEN_MD5SIG_ALIGNED;
        // The length must be final before signing, since the digest covers the header. With the
        // option the reply is 20 + 20 = 40 bytes, so doff is 10.
        rep.th.doff = (__u16)(len / 4);
        tcp_v4_md5_hash_hdr((char *)&rep.opt[1], key, iph->saddr, iph->daddr, &rep.th);
    }
    tcp_v4_reply(skb, &rep, len, (sk && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0,
                 sk ? sk->sk_bound_dev_if : 0, iph->tos);
    TCP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), TCP_MIB_OUTRSTS);
out:
    rcu_read_unlock();
    // The listener reference came from the lookup above and is ours to drop on each way out,
    // including the jumps taken when no key was found or the digest did not match.
    if (sk1)
        sock_put(sk1);
}
EXPORT_SYMBOL(tcp_v4_send_reset);

// A bare ACK: timestamps when tsecr is non-zero, signed with key when given.
static void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                     int oif, struct tcp_md5sig_key *key, int reply_flags, u8 tos)
{
    const struct tcphdr *th = tcp_hdr(skb);
    // Sized for the largest reply, timestamps and signature together. The length actually sent is
    // kept in len, so unused option words stay off the wire.
    struct {
        struct tcphdr th;
        __be32 opt[(TCPOLEN_TSTAMP_ALIGNED >> 2) + (TCPOLEN_MD5SIG_ALIGNED >> 2)];
    } rep;
    memset(&rep, 0, sizeof(rep));
    unsigned int len = sizeof(rep.th);
    int offset = 0;
    // A tsecr of 0 means no timestamp was received from the peer, so the option is left out. When
    // present it takes three words, and offset moves to 3 so that the signature option follows it.
    if (tsecr) {
        rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
                           TCPOLEN_TIMESTAMP);
        rep.opt[1] = htonl(tsval);
        rep.opt[2] = htonl(tsecr);
        len += TCPOLEN_TSTAMP_ALIGNED;
        offset = 3;
    }
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.ack = 1;
    // The field has 16 bits. The callers pass a window already shifted by the scale; anything
    // still above 65535 is cut to 65535 rather than truncated to its low bits.
    rep.th.window = htons((u16)(win < 65535U ? win : 65535U));
    if (key) {
        rep.opt[offset++] = md5_option_word();
        len += TCPOLEN_MD5SIG_ALIGNED;
    }
    rep.th.doff = (__u16)(len / 4);
    // The signature comes last because it covers the ports, sequence numbers, window and doff set
    // above. offset was advanced past the option word, so the digest lands right behind it.
    if (key)
        tcp_v4_md5_hash_hdr((char *)&rep.opt[offset], key, ip_hdr(skb)->saddr,
                            ip_hdr(skb)->daddr, &rep.th);
    tcp_v4_reply(skb, &rep, len, reply_flags, oif, tos);
}

// The ACK of a TIME-WAIT socket; drops the caller's reference.
static void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
    struct inet_timewait_sock *tw = inet_twsk(sk);
    struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
    // All the values come from the small TIME-WAIT record, as the full socket no longer exists.
    // The window is shifted by the scale agreed in the old handshake, and tw_ts_offset keeps the
    // timestamps on the same clock the peer saw before.
    tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt,
                    tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale, tcp_time_stamp + tcptw->tw_ts_offset,
                    tcptw->tw_ts_recent, tw->tw_bound_dev_if, tcptw->tw_md5_key,
                    tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos);
    inet_twsk_put(tw);
}

// sk is the listener, or a Fast Open child answering a repeated SYN.
void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    // On a listener the SYN-ACK used up one sequence number, so the next is snt_isn + 1. A Fast
    // Open child may already have sent data after its SYN-ACK, so its own snd_nxt is used.
    u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    rcu_read_lock();
    struct tcp_md5sig_key *key =
        tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&ip_hdr(skb)->saddr, AF_INET);
    // The window of a segment without SYN is read scaled by the peer.
    tcp_v4_send_ack(skb, seq, tcp_rsk(req)->rcv_nxt, req->rcv_wnd >> inet_rsk(req)->rcv_wscale,
                    tcp_time_stamp, req->ts_recent, 0, key,
                    inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
    rcu_read_unlock();
}

// Sends the SYN-ACK of a pending request again, looking up the route anew because the request
// keeps none. Returns 0 when sent; on a failure the request is left in place and its send time and
// the counter are not touched.
int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct flowi4 fl4;
    struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
    if (!dst)
        return -1;
    struct sk_buff *skb = tcp_make_synack(sk, dst, req, nullptr);
    if (!skb)
        return -1;
    __tcp_v4_send_check(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
    skb_set_queue_mapping(skb, 0);
    int err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr, ireq->opt);
    // NET_XMIT_CN reports congestion on a packet that was still accepted for sending, so it counts
    // as sent.
    if (err == NET_XMIT_CN)
        err = 0;
    if (!err) {
        // The first send time is kept if one is recorded.
        if (!tcp_rsk(req)->snt_synack)
            tcp_rsk(req)->snt_synack = tcp_time_stamp;
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
    }
    return err;
}

static void tcp_v4_reqsk_destructor(struct request_sock *req)
{
    // The request owns its saved IP options until a child takes them over. tcp_v4_syn_recv_sock
    // clears the pointer at that moment, so this kfree then sees null and does nothing.
    kfree(inet_rsk(req)->opt);
    inet_rsk(req)->opt = nullptr;
}

// ---- Passive open ---------------------------------------------------------------------------

bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto)
{
    const char *msg = "Dropping request";
    bool want_cookie = false;
    if (sysctl_tcp_syncookies) {
        msg = "Sending cookies";
        want_cookie = true;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPREQQFULLDOCOOKIES);
    } else {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPREQQFULLDROP);
    }
    struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    // The message is logged once per listen queue, held back by synflood_warned. With the setting
    // at 2 cookies are sent whether or not the queue is full, so reaching this point says nothing
    // about a flood and no message is logged.
    if (lopt && !lopt->synflood_warned && sysctl_tcp_syncookies != 2) {
        lopt->synflood_warned = 1;
        printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n",
               proto, ntohs(tcp_hdr(skb)->dest), msg);
    }
    return want_cookie;
}
EXPORT_SYMBOL(tcp_syn_flood_action);

// Copies what the SYN announced into the request. The options must be parsed, and for a cookie
// trimmed, before this call, because the SYN-ACK is built from the values stored here.
void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt,
                      struct sk_buff *skb)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    req->rcv_wnd = 0;
    req->cookie_ts = 0;
    tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
    // The SYN itself takes one sequence number, so a SYN with seq 1000 makes 1001 the next byte
    // expected. Fast Open moves this on further when it accepts data in the SYN.
    tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_rsk(req)->snt_synack = 0;
    req->mss = rx_opt->mss_clamp;
    req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
    ireq->tstamp_ok = rx_opt->tstamp_ok;
    ireq->sack_ok = rx_opt->sack_ok ? 1 : 0;
    ireq->snd_wscale = rx_opt->snd_wscale;
    ireq->wscale_ok = rx_opt->wscale_ok;
    ireq->acked = 0;
    ireq->ecn_ok = 0;
    ireq->ir_rmt_port = tcp_hdr(skb)->source;
    // The local port is stored in host order, while the remote port above stays in network order.
    // Lookups that use these fields have to respect the difference.
    ireq->ir_num = ntohs(tcp_hdr(skb)->dest);
}

} // extern "C"

namespace {

// The SYN's IP options reversed for the replies, or null.
struct ip_options_rcu *tcp_v4_save_options(struct sk_buff *skb)
{
    const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;
    // Null means either that the SYN had no options or that saving them failed. The callers do not
    // tell the two apart and go on without options.
    if (!opt->optlen)
        return nullptr;
    // This runs while a packet is being received and may not sleep, hence GFP_ATOMIC. The option
    // bytes are stored directly behind the structure in the same allocation.
    struct ip_options_rcu *dopt = (struct ip_options_rcu *)kmalloc(sizeof(*dopt) + opt->optlen, GFP_ATOMIC);
    if (dopt && ip_options_echo(&dopt->opt, skb)) {
        kfree(dopt);
        dopt = nullptr;
    }
    return dopt;
}

bool fastopen_cookie_present(const struct tcp_fastopen_cookie *foc)
{
    // A length of -1 means no cookie option at all, while 0 means the client sent the option empty
    // to ask for a cookie. Both callers depend on 0 counting as present.
    return foc->len >= 0;
}

// Whether this SYN opens with Fast Open. foc is the client's cookie;
// valid_foc receives the cookie the SYN-ACK is to carry, if any.
bool tcp_fastopen_check(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                        struct tcp_fastopen_cookie *foc, struct tcp_fastopen_cookie *valid_foc)
{
    bool skip_cookie = false;
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    // Without a cookie option, Fast Open goes ahead just under two settings: one that covers each
    // SYN, and one that needs data in the SYN. Data shows as end_seq beyond seq + 1: seq 1000 with
    // 100 bytes gives end_seq 1101, not 1001.
    if (!fastopen_cookie_present(foc)) {
        if ((sysctl_tcp_fastopen & TFO_SERVER_ALWAYS) ||
            ((sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD) && cb->end_seq != cb->seq + 1))
            skip_cookie = true;
        else
            return false;
    }
    struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVE);
    if (!(sysctl_tcp_fastopen & TFO_SERVER_ENABLE) || !fastopenq || !fastopenq->max_qlen)
        return false;
    // The limit counts Fast Open requests still outstanding. When it is reached, the request at
    // the head of the reset list may give up its place, but only if its expiry time has passed;
    // otherwise the SYN falls back to a normal handshake.
    if (fastopenq->qlen >= fastopenq->max_qlen) {
        spin_lock(&fastopenq->lock);
        struct request_sock *req1 = fastopenq->rskq_rst_head;
        if (!req1 || time_after(req1->expires, jiffies)) {
            spin_unlock(&fastopenq->lock);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENLISTENOVERFLOW);
            // Marks the cookie as absent so that tcp_v4_conn_request does not count this SYN a
            // second time as a Fast Open failure; the overflow has its own counter.
            foc->len = -1;
            return false;
        }
        fastopenq->rskq_rst_head = req1->dl_next;
        fastopenq->qlen--;
        spin_unlock(&fastopenq->lock);
        // Freed after the lock is released; it was already unlinked and its slot given back, so no
        // one else can pick it from the list.
        reqsk_free(req1);
    }
    const __be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    if (skip_cookie) {
        // Moves the next expected byte past the SYN and its payload, so the SYN-ACK built from
        // this request acknowledges the data as well.
        tcp_rsk(req)->rcv_nxt = cb->end_seq;
        return true;
    }
    if (foc->len == TCP_FASTOPEN_COOKIE_SIZE) {
        if (!(sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_CHKED)) {
            // The expected cookie is computed again from the address pair, so the server stores
            // none. On a mismatch it stays in valid_foc and the SYN-ACK hands the client the right
            // one; on a match the length is set to -1, as the client needs no new cookie.
            tcp_fastopen_cookie_gen(saddr, daddr, valid_foc);
            if (valid_foc->len != TCP_FASTOPEN_COOKIE_SIZE ||
                memcmp(foc->val, valid_foc->val, TCP_FASTOPEN_COOKIE_SIZE))
                return false;
            valid_foc->len = -1;
        }
        tcp_rsk(req)->rcv_nxt = cb->end_seq;
        return true;
    }
    // Reached for an empty cookie, which is a request, and for one of the wrong length. In both
    // cases a fresh cookie goes out with an ordinary SYN-ACK and the handshake proceeds without
    // early data.
    tcp_fastopen_cookie_gen(saddr, daddr, valid_foc);
    if (foc->len == 0)
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENCOOKIEREQD);
    return false;
}

// The Fast Open child of req, made and queued for accept at once: 0, or -1
// (the caller frees the request).
int tcp_v4_conn_req_fastopen(struct sock *sk, struct sk_buff *skb, struct sk_buff *skb_synack,
                             struct request_sock *req)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    const struct inet_request_sock *ireq = inet_rsk(req);

    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    // The child is built before the SYN-ACK is sent, so a failure leaves nothing promised to the
    // client. The null route makes syn_recv_sock look one up, since the route found earlier
    // belongs to the SYN-ACK. The child comes back locked.
    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (!child) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVEFAIL);
        kfree_skb(skb_synack);
        return -1;
    }
    int err = ip_build_and_send_pkt(skb_synack, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr,
                                    ireq->opt);
    // A SYN-ACK that could not be sent does not undo the child; the retransmit timer armed below
    // will try again.
    if (err == NET_XMIT_SUCCESS || err == NET_XMIT_CN)
        tcp_rsk(req)->snt_synack = tcp_time_stamp;

    spin_lock(&queue->fastopenq->lock);
    queue->fastopenq->qlen++;
    spin_unlock(&queue->fastopenq->lock);

    struct tcp_sock *tp = tcp_sk(child);
    tp->fastopen_rsk = req;
    // The request stores a pointer to its listener, so it takes a reference that keeps the
    // listener alive while the handshake is open.
    sock_hold(sk);
    tcp_rsk(req)->listener = sk;
    // The window in a SYN is not scaled, so it is taken as it stands, even if a window scale was
    // negotiated.
    tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
    // The child, not the listener's request queue, is responsible for retransmitting the SYN-ACK,
    // so its own timer is started.
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    inet_csk_reqsk_queue_add(sk, req, child);

    inet_csk(child)->icsk_af_ops->rebuild_header(child);
    tcp_init_congestion_control(child);
    tcp_mtup_init(child);
    tcp_init_metrics(child);
    tcp_init_buffer_space(child);

    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    if (cb->end_seq != cb->seq + 1) {
        // The SYN's payload is the child's first data.
        struct sk_buff *data = skb_get(skb);
        // The route reference is dropped and the TCP header pulled before queueing, so the reader
        // finds payload at the start of the buffer. The extra reference from skb_get keeps the
        // data alive when the caller frees its own.
        skb_dst_drop(data);
        __skb_pull(data, tcp_hdr(data)->doff * 4);
        skb_set_owner_r(data, child);
        __skb_queue_tail(&child->sk_receive_queue, data);
        tp->syn_data_acked = 1;
    }
    // The payload is on the queue now, so the child must expect the byte after it; a retransmitted
    // copy of the SYN data is then recognised as old.
    tp->rcv_nxt = cb->end_seq;
    // The listener is woken once the child's data and rcv_nxt are in place, so an accepting task
    // finds a complete socket. The child's lock and the reference that came with it are released
    // after that.
    sk->sk_data_ready(sk, 0);
    bh_unlock_sock(child);
    sock_put(child);
    WARN_ON(!req->sk);
    return 0;
}

} // namespace

extern "C" {

// Handles a SYN on a listener and leaves one of three results: a request queued with its SYN-ACK
// sent, a cookie SYN-ACK with nothing kept, or a Fast Open child. It returns 0 for a drop as well,
// so the caller cannot tell them apart; drops appear in the LISTENDROPS counter.
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_options_received tmp_opt;
    struct tcp_sock *tp = tcp_sk(sk);
    struct dst_entry *dst = nullptr;
    const __be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    // tcp_v4_rcv stores 0 here for a new segment. A non-zero value is an initial sequence number
    // already chosen for a SYN that reuses a TIME-WAIT connection, and it is then used as it is.
    __u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false;
    struct flowi4 fl4;
    struct tcp_fastopen_cookie foc = { .len = -1, .val = {} };
    struct tcp_fastopen_cookie valid_foc = { .len = -1, .val = {} };
    struct request_sock *req;
    struct inet_request_sock *ireq;
    struct sk_buff *skb_synack;

    if (skb_rtable(skb)->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
        goto drop;

    // A full SYN queue keeps no more state: the SYN is answered with a
    // cookie or dropped. A SYN re-opening a TIME-WAIT connection is exempt.
    if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, skb, "TCP");
        if (!want_cookie)
            goto drop;
    }
    // With more finished connections waiting than accept allows, new ones could not be completed.
    // With a limit of 128 this needs 129 waiting. One young request is still tolerated, since it
    // may be the first to go through once the application catches up.
    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog && inet_csk_reqsk_queue_young(sk) > 1) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
        goto drop;
    }

    req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        goto drop;
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv4_ops;
    inet_rsk(req)->opt = nullptr;

    memset(&tmp_opt, 0, sizeof(tmp_opt));
    tmp_opt.mss_clamp = TCP_MSS_DEFAULT;
    tmp_opt.user_mss = tp->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
    // A cookie leaves no request behind, and the options agreed can come back only inside the
    // echoed timestamp. Without timestamps they would be forgotten by the time the ACK arrives, so
    // they are cleared and the SYN-ACK does not agree to them.
    if (want_cookie && !tmp_opt.saw_tstamp)
        tcp_clear_options(&tmp_opt);
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
    tcp_openreq_init(req, &tmp_opt, skb);

    ireq = inet_rsk(req);
    ireq->ir_loc_addr = daddr;
    ireq->ir_rmt_addr = saddr;
    ireq->no_srccheck = inet_sk(sk)->transparent;
    ireq->opt = tcp_v4_save_options(skb);

    if (security_inet_conn_request(sk, skb, req))
        goto drop_and_free;

    // The same holds for ECN: under a cookie it can be agreed only if a timestamp brings it back.
    // A proper request has both ECE and CWR set in the SYN and an IP header not marked as
    // ECN-capable.
    if (!want_cookie || tmp_opt.tstamp_ok) {
        const struct tcphdr *th = tcp_hdr(skb);
        if (sock_net(sk)->ipv4.sysctl_tcp_ecn && th->ece && th->cwr &&
            (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT)
            ireq->ecn_ok = 1;
    }

    if (want_cookie) {
        // The cookie is the sequence number itself, so the ACK can be checked with no stored
        // request. The MSS goes in by address because the cookie can express just a few sizes and
        // the request has to agree with the one encoded.
        isn = cookie_v4_init_sequence(sk, skb, &req->mss);
        req->cookie_ts = tmp_opt.tstamp_ok;
    } else if (!isn) {
        // The route is looked up early since the peer's remembered timestamp hangs off it. The
        // address comparison leaves out a reply routed through a source-route hop, whose history
        // belongs to another host. A route found here is kept and used for the SYN-ACK below.
        if (tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
            (dst = inet_csk_route_req(sk, &fl4, req)) != nullptr && fl4.daddr == saddr) {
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
            net_dbg_ratelimited("TCP: drop open request from %pI4/%u\n", &saddr,
                                ntohs(tcp_hdr(skb)->source));
            goto drop_and_release;
        }
        // Derived from both addresses and both ports, with the local side first, so each
        // connection gets its own sequence space that an outsider cannot predict.
        isn = secure_tcp_sequence_number(daddr, saddr, tcp_hdr(skb)->dest,
                                         tcp_hdr(skb)->source);
    }
    tcp_rsk(req)->snt_isn = isn;

    // The route may already be known from the timestamp check above; a second lookup would lose
    // the first reference.
    if (!dst) {
        dst = inet_csk_route_req(sk, &fl4, req);
        if (!dst)
            goto drop_and_free;
    }
    {
        bool do_fastopen = tcp_fastopen_check(sk, skb, req, &foc, &valid_foc);
        // The SYN-ACK takes the route.
        skb_synack = tcp_make_synack(sk, dst, req,
                                     fastopen_cookie_present(&valid_foc) ? &valid_foc : nullptr);
        if (!skb_synack)
            goto drop_and_free;
        __tcp_v4_send_check(skb_synack, ireq->ir_loc_addr, ireq->ir_rmt_addr);
        // Sends the SYN-ACK on the transmit queue that matches the one the SYN came in on, which
        // keeps the exchange on the same processor.
        skb_set_queue_mapping(skb_synack, skb_get_queue_mapping(skb));

        if (!do_fastopen) {
            int err = ip_build_and_send_pkt(skb_synack, sk, ireq->ir_loc_addr,
                                            ireq->ir_rmt_addr, ireq->opt);
            if (err == NET_XMIT_CN)
                err = 0;
            // A cookie keeps no state.
            if (err || want_cookie)
                goto drop_and_free;
            // The request is hashed only after the SYN-ACK went out, with a timer for the first
            // retransmission. From the hash call on it belongs to the listener's queue and must
            // not be freed here.
            tcp_rsk(req)->snt_synack = tcp_time_stamp;
            tcp_rsk(req)->listener = nullptr;
            inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
            if (fastopen_cookie_present(&foc) && foc.len != 0)
                NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPFASTOPENPASSIVEFAIL);
        } else if (tcp_v4_conn_req_fastopen(sk, skb, skb_synack, req)) {
            goto drop_and_free;
        }
    }
    return 0;

drop_and_release:
    // Used only while the route is still ours. Once tcp_make_synack has been called the jumps go
    // to drop_and_free, because releasing the route there would drop a reference twice.
    dst_release(dst);
drop_and_free:
    reqsk_free(req);
drop:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return 0;
}
EXPORT_SYMBOL(tcp_v4_conn_request);

struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst)
{
    // Turns a request into a full child socket, returned locked and hashed, or null. A route
    // passed in is used up in either case: it is released if no child is made, and otherwise
    // belongs to the child. A null route is looked up here. The request stays with the caller, who
    // frees it on failure.
    struct inet_request_sock *ireq = inet_rsk(req);
    struct sock *newsk;
    struct inet_sock *newinet;
    struct tcp_sock *newtp;
    struct ip_options_rcu *inet_opt;
    struct tcp_md5sig_key *key;

    if (sk->sk_ack_backlog > sk->sk_max_ack_backlog) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENOVERFLOWS);
        goto exit_nonewsk;
    }
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_nonewsk;

    newsk->sk_gso_type = SKB_GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);
    newtp = tcp_sk(newsk);
    newinet = inet_sk(newsk);
    newinet->inet_daddr = ireq->ir_rmt_addr;
    newinet->inet_rcv_saddr = ireq->ir_loc_addr;
    newinet->inet_saddr = ireq->ir_loc_addr;
    inet_opt = ireq->opt;
    rcu_assign_pointer(newinet->inet_opt, inet_opt);
    // The child owns the options from here on. Without this line the request's destructor would
    // free memory the child still uses.
    ireq->opt = nullptr;
    newinet->mc_index = inet_iif(skb);
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    // The option length has to be known before tcp_sync_mss below, since each outgoing packet
    // loses that much room for data.
    inet_csk(newsk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    newinet->inet_id = (__u16)(newtp->write_seq ^ jiffies);

    if (!dst) {
        dst = inet_csk_route_child_sock(sk, newsk, req);
        if (!dst)
            goto put_and_exit;
    }
    sk_setup_caps(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    newtp->advmss = (u16)dst_metric_advmss(dst);
    // A limit set by the user on the listener can lower the advertised segment size, not raise it:
    // with a route value of 1460, a user value of 1000 gives 1000 and one of 9000 changes nothing.
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
        newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);

    // The listener's key for this peer signs the child's segments too. A
    // child that could not copy it would take unsigned segments from the
    // peer: no child then.
    rcu_read_lock();
    key = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&newinet->inet_daddr, AF_INET);
    if (key) {
        if (tcp_md5_do_add(newsk, (const union tcp_md5_addr *)&newinet->inet_daddr, AF_INET,
                           key->key, key->keylen, GFP_ATOMIC)) {
            rcu_read_unlock();
            goto put_and_exit;
        }
        // Each segment carries its own digest, so the device cannot be left to cut one large
        // signed segment into several; segmentation offload is turned off for this child.
        sk_nocaps_add(newsk, NETIF_F_GSO_MASK);
    }
    rcu_read_unlock();

    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    // Hashing comes last, because from here on a lookup on another processor can find the child.
    // Addresses, route, options and key must all be in place by then.
    __inet_hash_nolisten(newsk, nullptr);
    return newsk;

exit_nonewsk:
    dst_release(dst);
exit:
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_LISTENDROPS);
    return nullptr;
put_and_exit:
    // The child was never visible to a user and is half built. It is marked as dead first so that
    // tcp_done can tear it down fully, along with the route and options it already owns.
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    goto exit;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

} // extern "C"

// ---- SYN cookies: the returning ACK ---------------------------------------------------------

extern "C" {

// Checks whether an ACK on a listener completes a cookie handshake. The result is sk itself when
// it does not (the listener goes on to handle the segment), null when the segment must be dropped,
// or a new child already queued for accept.
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    struct tcp_sock *tp = tcp_sk(sk);
    // The peer acknowledges our sequence number plus one, so an ACK of 5001 brings back the cookie
    // 5000.
    __u32 cookie = ntohl(th->ack_seq) - 1;
    struct tcp_options_received tcp_opt;
    bool ecn_ok = false;
    struct flowi4 fl4;
    int mss;

    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        return sk;
    // If no SYN overflowed the queue recently, no cookie can be outstanding and the digest is not
    // computed at all. Otherwise the check yields the MSS encoded in the cookie, and 0 means the
    // cookie is not ours or too old. mss is set whenever the code passes this test.
    if (tcp_synq_no_recent_overflow(sk) || (mss = __cookie_v4_check(iph, th, cookie)) == 0) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESFAILED);
        return sk;
    }
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESRECV);

    memset(&tcp_opt, 0, sizeof(tcp_opt));
    tcp_parse_options(skb, &tcp_opt, 0, nullptr);
    // The echoed timestamp carries the options agreed in the SYN-ACK, and this call puts them back
    // into tcp_opt. It refuses when they cannot be accepted under the current settings.
    if (!cookie_check_timestamp(&tcp_opt, sock_net(sk), &ecn_ok))
        return sk;

    struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        return nullptr;
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_request_sock *treq = tcp_rsk(req);
    treq->af_specific = &tcp_request_sock_ipv4_ops;
    // Rebuilds what the lost SYN said. This ACK is the first segment after it, so the peer's
    // initial number is one less than its seq: an ACK with seq 1001 gives rcv_isn 1000 and rcv_nxt
    // 1001.
    treq->rcv_isn = ntohl(th->seq) - 1;
    treq->snt_isn = cookie;
    treq->rcv_nxt = ntohl(th->seq);
    req->mss = (u16)mss;
    req->cookie_ts = 0;
    ireq->ir_num = ntohs(th->dest);
    ireq->ir_rmt_port = th->source;
    ireq->ir_loc_addr = iph->daddr;
    ireq->ir_rmt_addr = iph->saddr;
    ireq->ecn_ok = ecn_ok;
    ireq->snd_wscale = tcp_opt.snd_wscale;
    ireq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
    ireq->wscale_ok = tcp_opt.wscale_ok;
    ireq->tstamp_ok = tcp_opt.saw_tstamp;
    ireq->acked = 0;
    ireq->no_srccheck = inet_sk(sk)->transparent;
    req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    // The peer echoes the timestamp of our SYN-ACK, which stands in for the send time that was not
    // recorded and still allows a first round-trip measurement.
    treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
    treq->listener = nullptr;
    ireq->opt = (opt && opt->optlen) ? tcp_v4_save_options(skb) : nullptr;

    if (security_inet_conn_request(sk, skb, req)) {
        reqsk_free(req);
        return nullptr;
    }
    req->expires = 0UL;
    req->num_retrans = 0;

    // With a source route the packet goes to the first hop, not to the peer. The ports are those
    // of the received header swapped around, since the flow describes our output.
    flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk),
                       RT_SCOPE_UNIVERSE, IPPROTO_TCP, inet_sk_flowi_flags(sk),
                       (opt && opt->srr) ? opt->faddr : ireq->ir_rmt_addr, ireq->ir_loc_addr,
                       th->source, th->dest);
    security_req_classify_flow(req, flowi4_to_flowi(&fl4));
    struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt)) {
        reqsk_free(req);
        return nullptr;
    }

    req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(&rt->dst, RTAX_WINDOW);
    __u8 rcv_wscale;
    // The window scale was already announced in the SYN-ACK but not stored. It has to be computed
    // again from the same kind of inputs, as the peer is scaling by the announced value.
    tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp,
                              ireq->wscale_ok, &rcv_wscale, dst_metric(&rt->dst, RTAX_INITRWND));
    ireq->rcv_wscale = rcv_wscale;

    // The route passes to syn_recv_sock, which releases it on failure, so only the request is left
    // to free below.
    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
    if (!child) {
        reqsk_free(req);
        return nullptr;
    }
    inet_csk_reqsk_queue_add(sk, req, child);
    // Output keeps the key the route was found with.
    inet_sk(child)->cork.fl.u.ip4 = fl4;
    return child;
}
EXPORT_SYMBOL(cookie_v4_check);

// ---- Receive --------------------------------------------------------------------------------

bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // Queueing helps just when a task is waiting in a read: that task can then process the
    // segments itself and copy the data directly. False tells the caller to process the segment
    // now.
    if (sysctl_tcp_low_latency || !tp->ucopy.task)
        return false;
    // A segment without payload gives the reader nothing to copy, so it is handled at once. If
    // others are already waiting it joins them, since processing it first would break the order.
    if (skb->len <= tcp_hdrlen(skb) && skb_queue_len(&tp->ucopy.prequeue) == 0)
        return false;

    // The route may be attached without a reference, valid just inside the current receive
    // section. The segment outlives that section on the queue, so a real reference is taken.
    skb_dst_force(skb);
    __skb_queue_tail(&tp->ucopy.prequeue, skb);
    tp->ucopy.memory += (int)skb->truesize;
    if (tp->ucopy.memory > sk->sk_rcvbuf) {
        // Over the receive buffer: the softirq processes it all now.
        WARN_ON(sock_owned_by_user(sk));
        struct sk_buff *skb1;
        // The counter goes up for segments processed here instead of by the reader; they are not
        // lost. memory is reset to 0 afterwards because the queue is empty again.
        while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
            __sk_backlog_rcv(sk, skb1);
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPPREQUEUEDROPPED);
        }
        tp->ucopy.memory = 0;
    } else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
        // Only the first segment on the queue wakes the reader; later ones are picked up in the
        // same run. The delayed-ACK timer makes sure an ACK goes out if the task is slow to run:
        // with a minimum timeout of 200 ms it is set to 150 ms.
        wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
        if (!(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_TIMER))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * tcp_rto_min(sk)) / 4,
                                      TCP_RTO_MAX);
    }
    return true;
}
EXPORT_SYMBOL(tcp_prequeue);

} // extern "C"

namespace {

// A listener's segment that matches no pending request: an established
// child (returned locked), the answer to a SYN cookie, the listener
// itself, or null (drop).
struct sock *tcp_v4_hnd_req(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    struct request_sock **prev;
    // A pending request is looked for first, as this segment may be the ACK that completes its
    // handshake. tcp_check_req then decides, and its result follows the same convention as this
    // function's.
    struct request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
    if (req)
        return tcp_check_req(sk, skb, req, prev, false);

    // The connection may have been established on another processor after the segment was matched
    // to the listener, so the established table is searched once more.
    struct sock *nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr,
                                                 th->source, iph->daddr, ntohs(th->dest),
                                                 inet_iif(skb));
    if (nsk) {
        // The lookup gave a reference. A live child is returned locked and still holding it; a
        // TIME-WAIT entry gives it back and the segment is dropped.
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    // A SYN starts a new request and cannot answer a cookie; other segments might, so they go
    // through the cookie check.
    if (!th->syn)
        sk = cookie_v4_check(sk, skb, &TCP_SKB_CB(skb)->header.h4.opt);
    return sk;
}

} // namespace

extern "C" {

// Processes one segment for a locked socket, straight from tcp_v4_rcv or later as the backlog
// handler. It takes over skb in each case. The return value is 0 throughout; errors show up as a
// reset or in the counters.
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct sock *rsk;

    if (tcp_v4_inbound_md5_hash(sk, skb))
        goto discard;

    if (sk->sk_state == TCP_ESTABLISHED) {
        struct dst_entry *dst = sk->sk_rx_dst;
        sock_rps_save_rxhash(sk, skb);
        // The cached input route holds for one interface. It is dropped when the segment arrived
        // on another one or the route has gone stale, and the pointer is cleared so that the
        // reference is not released again.
        if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, 0))) {
            dst_release(dst);
            sk->sk_rx_dst = nullptr;
        }
        // The established path takes over skb and does its own checksum work, so the general check
        // below is skipped.
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        return 0;
    }

    // The states below act on header fields directly, so the whole segment must be verified first.
    // Long segments were only prepared for this by tcp_v4_checksum_init.
    if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb))
        goto csum_err;

    if (sk->sk_state == TCP_LISTEN) {
        struct sock *nsk = tcp_v4_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            sock_rps_save_rxhash(nsk, skb);
            // The child came back locked, and tcp_child_process finishes with that lock. A
            // non-zero result asks for a reset on the child's behalf, so rsk names the child,
            // whose key and bound device the reset should use.
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    } else {
        sock_rps_save_rxhash(sk, skb);
    }
    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
        rsk = sk;
        goto reset;
    }
    return 0;

reset:
    tcp_v4_send_reset(rsk, skb);
discard:
    kfree_skb(skb);
    return 0;

csum_err:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    goto discard;
}
EXPORT_SYMBOL(tcp_v4_do_rcv);

void tcp_v4_early_demux(struct sk_buff *skb)
{
    // Finds the socket before routing so that its cached route can spare a lookup. It is an
    // optional shortcut: each early return leaves skb unchanged for tcp_v4_rcv, which does the
    // full checks and lookup itself.
    if (skb->pkt_type != PACKET_HOST)
        return;
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
        return;
    const struct iphdr *iph = ip_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        return;

    struct sock *sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr,
                                                th->source, iph->daddr, ntohs(th->dest),
                                                skb->skb_iif);
    if (!sk)
        return;
    skb->sk = sk;
    // skb now carries the socket reference. The destructor gives it back if the packet is dropped
    // before tcp_v4_rcv takes the socket over.
    skb->destructor = sock_edemux;
    // A TIME-WAIT entry is a smaller structure without a cached route, so its fields must not be
    // read as those of a full socket.
    if (sk->sk_state != TCP_TIME_WAIT) {
        struct dst_entry *dst = sk->sk_rx_dst;
        if (dst && dst->obsolete)
            dst = dst->ops->check(dst, 0);
        // The route is lent to skb without a reference, which is cheap and holds for the current
        // receive section; code that keeps the packet longer calls skb_dst_force.
        if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
            skb_dst_set_noref(skb, dst);
    }
}

// Entry point for each received TCP segment. It checks the header, fills in the control block,
// finds the socket, and then processes the segment, queues it for a reader or leaves it to the
// socket's owner. It takes over skb and returns 0 on each drop.
int tcp_v4_rcv(struct sk_buff *skb)
{
    const struct iphdr *iph;
    const struct tcphdr *th;
    struct sock *sk;
    int ret;
    struct net *net = dev_net(skb->dev);

    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;

    TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);

    // The header's own length field is outside input: at least the fixed
    // header, never past the segment.
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        goto bad_packet;
    // A doff of 5 means 20 bytes and the maximum of 15 means 60. The comparison with the whole
    // segment comes before the second pull, so a wrong length is counted as an input error and not
    // as a failed pull.
    if (skb->len < th->doff * 4U)
        goto bad_packet;
    if (!pskb_may_pull(skb, th->doff * 4U))
        goto discard_it;

    if (tcp_v4_checksum_init(skb))
        goto csum_error;

    // pskb_may_pull can move the header to new memory, so both pointers are taken again.
    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
    {
        struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
        cb->seq = ntohl(th->seq);
        // SYN and FIN each use up one sequence number along with the payload: seq 1000, length 120
        // and doff 5 give end_seq 1100, and with FIN set 1101.
        cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4;
        cb->ack_seq = ntohl(th->ack_seq);
        // Zero tells tcp_v4_conn_request that no sequence number has been chosen. The control
        // block may hold leftovers of the IP layer, so this has to be set explicitly.
        cb->when = 0;
        cb->tcp_flags = ((const u8 *)th)[13];
        cb->ip_dsfield = iph->tos;
        cb->sacked = 0;
    }

    // Takes over the socket, and its reference, that early demux attached to skb. The table is
    // searched only if there is none, and that lookup also returns a reference.
    sk = skb_steal_sock(skb);
    if (!sk)
        sk = __inet_lookup(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest,
                           inet_iif(skb));
    if (!sk)
        goto no_tcp_socket;

process:
    // Tested before anything else reads the socket, because a TIME-WAIT entry has none of the full
    // socket's fields used below.
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    // A peer known to be near arrives with a high TTL. With a minimum of 255, a packet that
    // crossed even one router has 254 or less and is dropped.
    if (iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS_BH(net, NET_MIB_TCPMINTTLDROP);
        goto discard_and_relse;
    }
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    hx_reset(skb);
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    sk_mark_napi_id(sk, skb);
    // The segment may now be queued beyond the current receive section, and the device could go
    // away meanwhile, so the pointer is cleared. Later code takes the namespace from the route or
    // the socket.
    skb->dev = nullptr;

    bh_lock_sock(sk);
    ret = 0;
    // If no task owns the socket, the segment is offered to a waiting reader and otherwise
    // processed here. If one does, it goes to the backlog, which the owner works through on
    // release; that queue is limited by the two buffer sizes together.
    if (!sock_owned_by_user(sk)) {
        if (!tcp_prequeue(sk, skb))
            ret = tcp_v4_do_rcv(sk, skb);
    } else {
        skb_dst_force(skb);
        if (sk_add_backlog(sk, skb, (unsigned int)(sk->sk_rcvbuf + sk->sk_sndbuf))) {
            bh_unlock_sock(sk);
            NET_INC_STATS_BH(net, NET_MIB_TCPBACKLOGDROP);
            goto discard_and_relse;
        }
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return ret;

no_tcp_socket:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    // A corrupt segment may carry wrong ports or sequence numbers, so it is verified before a
    // reset is sent in reply to it.
    if (tcp_checksum_complete(skb))
        goto csum_error;
    tcp_v4_send_reset(nullptr, skb);
    goto discard_it;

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
    // There is no full socket to check the policy against, hence null. Each exit from here until
    // the switch has to give back the TIME-WAIT reference itself.
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        struct sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source,
                                                  iph->daddr, ntohs(th->dest), inet_iif(skb));
        // A new SYN may reuse the old connection's addresses and ports. The TIME-WAIT entry is
        // removed and its reference dropped, then the segment runs through the normal checks again
        // with the listener, whose reference the lookup supplied.
        if (sk2) {
            inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
            inet_twsk_put(inet_twsk(sk));
            sk = sk2;
            goto process;
        }
        // With no listener left the SYN cannot open anything, so it is answered like any stray
        // segment with the old connection's state.
        tcp_v4_timewait_ack(sk, skb);
        break;
    }
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:
        break;
    }
    goto discard_it;
}

} // extern "C"

// Called by tcp_v4_err, when set, with the socket locked and just after the Fast Open request
// pointer was read, before anything in the request is. It is null by default, and the handler
// reads it once so that a change in between cannot make it call null.
void (*tcp_v4_err_fastopen_read_hook)(struct sock *sk);

extern "C" {

// ---- ICMP errors ----------------------------------------------------------------------------

void tcp_v4_mtu_reduced(struct sock *sk)
{
    // Applies a smaller path MTU stored in mtu_info. It runs directly from tcp_v4_err, or through
    // the protocol table when the owner releases the socket.
    struct inet_sock *inet = inet_sk(sk);
    u32 mtu = tcp_sk(sk)->mtu_info;
    struct dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    // The peer keeps sending too much for a socket that may not fragment.
    if (mtu < dst_mtu(dst) && ip_dont_fragment(sk, dst))
        sk->sk_err_soft = EMSGSIZE;
    // The route decides the value that counts, which may differ from the one reported, so it is
    // read back. The segment size only shrinks here: a current value of 1500 and a route of 1400
    // leads to smaller segments and a resend of those that were too large.
    mtu = dst_mtu(dst);
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
        inet_csk(sk)->icsk_pmtu_cookie > mtu) {
        tcp_sync_mss(sk, mtu);
        tcp_simple_retransmit(sk);
    }
}
EXPORT_SYMBOL(tcp_v4_mtu_reduced);

// Handles an ICMP error about a segment we sent. The data starts with the quoted IP header of that
// segment, so its source is our side and its destination the peer; the lookup therefore passes the
// addresses and ports the other way round than for received traffic.
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
    const struct iphdr *iph = (const struct iphdr *)icmp_skb->data;
    struct net *net = dev_net(icmp_skb->dev);
    const int type = icmp_hdr(icmp_skb)->type;
    const int code = icmp_hdr(icmp_skb)->code;
    int err;

    // ICMP guarantees 8 bytes behind the quoted IP header, which is just enough for the ports and
    // the sequence number. With a 20-byte header that makes 28 bytes; no later TCP field may be
    // read.
    if (icmp_skb->len < (iph->ihl << 2) + 8U) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    const struct tcphdr *th = (const struct tcphdr *)(icmp_skb->data + (iph->ihl << 2));
    struct sock *sk = __inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
                                    th->source, inet_iif(icmp_skb));
    if (!sk) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }

    bh_lock_sock(sk);
    // Only the MTU reduction can wait for the owner.
    if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
        NET_INC_STATS_BH(net, NET_MIB_LOCKDROPPEDICMPS);

    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct request_sock *fastopen = tp->fastopen_rsk;
    if (auto hook = READ_ONCE(tcp_v4_err_fastopen_read_hook))
        hook(sk);
    // An owner works without the spin lock: it may end the handshake and
    // free the request meanwhile, so the request of an owned socket is not
    // read. Only accept hands a child to a task, so that request has no
    // socket, and until the handshake ends the SYN-ACK is at snd_una - 1.
    const bool owned = sock_owned_by_user(sk);
    const u32 fastopen_isn =
        !fastopen ? 0 : owned ? tp->snd_una - 1 : tcp_rsk(fastopen)->snt_isn;
    u32 seq = ntohl(th->seq);

    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS_BH(net, NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    // The quoted sequence number has to lie within the data still in flight, which a sender of
    // made-up errors would have to guess. A listener has no such range and checks against the
    // request further down; a Fast Open child may also match its SYN-ACK.
    if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt) &&
        (!fastopen || seq != fastopen_isn)) {
        NET_INC_STATS_BH(net, NET_MIB_OUTOFWINDOWICMPS);
        goto out;
    }

    switch (type) {
    case ICMP_REDIRECT: {
        // The owner uses and replaces the cached route without the spin
        // lock: dropping a stale one under it could free what it is using.
        // An owned socket's redirect is dropped (counted above).
        if (!sock_owned_by_user(sk)) {
            struct dst_entry *dst = __sk_dst_check(sk, 0);
            if (dst)
                dst->ops->redirect(dst, sk, icmp_skb);
        }
        goto out;
    }
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    case ICMP_DEST_UNREACH:
        // The code comes from the network and is the index into the conversion table below, so
        // larger values end here.
        if (code > NR_ICMP_UNREACH)
            goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->sk_state == TCP_LISTEN)
                goto out;
            tp->mtu_info = info;
            if (!sock_owned_by_user(sk))
                tcp_v4_mtu_reduced(sk);
            else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
                sock_hold(sk);
            goto out;
        }
        err = icmp_err_convert[code].errno;
        // An unreachable report on a retransmission takes back one backoff
        // step: the path is flapping, not congested.
        if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && seq == tp->snd_una &&
            icsk->icsk_retransmits && icsk->icsk_backoff && !sock_owned_by_user(sk)) {
            struct sk_buff *head = tcp_write_queue_head(sk);
            // Nothing is left to retransmit, so the timer is not touched, but the error is still
            // reported below.
            if (!head)
                break;
            icsk->icsk_backoff--;
            // srtt is stored times 8. With srtt 800 and rttvar 200 the base is 100 + 200 = 300; a
            // backoff lowered from 3 to 2 makes the timeout 1200 instead of 2400.
            u32 rto = tp->srtt ? (tp->srtt >> 3) + tp->rttvar : TCP_TIMEOUT_INIT;
            // The back-off of a long SYN retry count passes the width of
            // the timeout: capped, never wrapped to 0.
            icsk->icsk_rto =
                tcp_timer_calc::shifted_capped(rto, icsk->icsk_backoff, TCP_RTO_MAX);
            // The time already waited counts towards the new timeout: of 1200, 500 elapsed leave
            // 700 on the timer. If 1500 have passed, the remainder is held at 0 instead of
            // wrapping, and the segment is sent again at once.
            u32 elapsed = tcp_time_stamp - TCP_SKB_CB(head)->when;
            u32 remaining = icsk->icsk_rto - (elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto);
            if (remaining)
                inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
            else
                tcp_retransmit_timer(sk);
        }
        break;
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    default:
        goto out;
    }

    // An accepted Fast Open child in its handshake (an owned one is) keeps
    // trying, as a connected socket would.
    if (fastopen && (owned || !fastopen->sk))
        goto out;

    switch (sk->sk_state) {
    case TCP_LISTEN: {
        if (sock_owned_by_user(sk))
            goto out;
        struct request_sock **prev;
        // The quoted segment is our SYN-ACK: the peer is its destination.
        struct request_sock *req =
            inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
        if (!req)
            goto out;
        // A request with a child belongs to that child now.
        if (WARN_ON(req->sk))
            goto out;
        // The quoted segment should be the SYN-ACK of this very request, so its number must equal
        // the one sent; otherwise the request stays.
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
        // An unfinished connection fails at once and the error is reported to the user. If a task
        // owns the socket it cannot be torn down here, so the error is only noted.
        if (!sock_owned_by_user(sk)) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
            tcp_done(sk);
        } else {
            sk->sk_err_soft = err;
        }
        goto out;
    }

    // An established connection survives such reports, since they may be temporary. The error
    // becomes hard only if the user asked for it with recverr; otherwise it is kept as the likely
    // reason should the connection time out later.
    if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    } else {
        sk->sk_err_soft = err;
    }

out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

} // extern "C"

// ---- Active open ----------------------------------------------------------------------------

namespace {

// The connection's route; a first lookup fills in a missing destination
// or source.
struct rtable *tcp_v4_route_connect(struct sock *sk, struct flowi4 *fl4, __be32 dst, __be32 src,
                                    __be16 sport, __be16 dport)
{
    struct net *net = sock_net(sk);
    const int oif = sk->sk_bound_dev_if;
    const u8 tos = RT_CONN_FLAGS(sk);
    flowi4_init_output(fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, IPPROTO_TCP,
                       inet_sk_flowi_flags(sk), dst, src, dport, sport);
    // With both addresses known one lookup is enough. Otherwise the first one serves only to fill
    // in the addresses: its route is released, and the flow is built again with the complete set
    // so that policy sees the real addresses.
    if (!dst || !src) {
        security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
        struct rtable *rt = __ip_route_output_key(net, fl4);
        if (IS_ERR(rt))
            return rt;
        ip_rt_put(rt);
        // Copied out first because flowi4_init_output writes over the structure they are read
        // from.
        const __be32 daddr = fl4->daddr, saddr = fl4->saddr;
        flowi4_init_output(fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, IPPROTO_TCP,
                           inet_sk_flowi_flags(sk), daddr, saddr, dport, sport);
    }
    security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    return ip_route_output_flow(net, fl4, sk);
}

// The route again when the local port was chosen only now.
struct rtable *tcp_v4_route_newports(struct sock *sk, struct flowi4 *fl4, struct rtable *rt,
                                     __be16 orig_sport, __be16 orig_dport, __be16 sport,
                                     __be16 dport)
{
    // Unchanged ports mean the route still fits. Otherwise the old route is released before the
    // new lookup, so on an error the caller holds no route and must not release the one it passed
    // in.
    if (sport == orig_sport && dport == orig_dport)
        return rt;
    ip_rt_put(rt);
    const __be32 daddr = fl4->daddr, saddr = fl4->saddr;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk),
                       RT_SCOPE_UNIVERSE, IPPROTO_TCP, inet_sk_flowi_flags(sk), daddr, saddr,
                       dport, sport);
    security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    return ip_route_output_flow(sock_net(sk), fl4, sk);
}

} // namespace

extern "C" {

// Opens a connection: find a route, fix the addresses, hash the socket with a local port, then
// send the SYN. The socket is expected to be owned by the caller. On failure after hashing it goes
// back to the closed state, and the error is returned.
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = (struct sockaddr_in *)uaddr;
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct rtable *rt;
    int err;

    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    __be32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
    struct ip_options_rcu *inet_opt =
        rcu_dereference_protected(inet->inet_opt, sock_owned_by_user(sk));
    // With a source route, packets are addressed to the first hop while the connection still
    // belongs to the final destination. That destination must then be given, since the lookup
    // would fill in the hop and not the peer.
    if (inet_opt && inet_opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }

    const __be16 orig_sport = inet->inet_sport, orig_dport = usin->sin_port;
    struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
    rt = tcp_v4_route_connect(sk, fl4, nexthop, inet->inet_saddr, orig_sport, orig_dport);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (ROUTE_F_MULTICAST | ROUTE_F_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }

    // Without a source route the lookup may have replaced an unspecified destination, so its
    // answer is taken. With one, fl4 holds the hop and daddr has to stay.
    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl4->daddr;
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    inet->inet_rcv_saddr = inet->inet_saddr;

    if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
        // A timestamp of another peer must not be echoed to this one.
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        if (!tp->repair)
            tp->write_seq = 0;
    }
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
        tcp_fetch_timewait_stamp(sk, &rt->dst);

    inet->inet_dport = usin->sin_port;
    inet->inet_daddr = daddr;
    inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

    // Hashed in SYN-SENT; the local port is chosen now if it was not.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(&tcp_death_row, sk);
    if (err)
        goto failure;

    rt = tcp_v4_route_newports(sk, fl4, rt, orig_sport, orig_dport, inet->inet_sport,
                               inet->inet_dport);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        // The old route was already released by tcp_v4_route_newports and rt now holds an error
        // code, so the failure path must not release it.
        rt = nullptr;
        goto failure;
    }
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);

    // A non-zero value was left by tcp_twsk_unique when a TIME-WAIT port is reused, and it has to
    // stay beyond the old connection's numbers.
    if (!tp->write_seq && !tp->repair)
        tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, inet->inet_daddr,
                                                   inet->inet_sport, usin->sin_port);
    inet->inet_id = (__u16)(tp->write_seq ^ jiffies);

    err = tcp_connect(sk);
    // sk_setup_caps gave the route to the socket, so rt is cleared before the error check; the
    // failure path would otherwise release it a second time.
    rt = nullptr;
    if (err)
        goto failure;
    return 0;

failure:
    // Leaving SYN-SENT also takes the socket out of the hash table, and clearing the remote port
    // below lets the user try again with the same socket.
    tcp_set_state(sk, TCP_CLOSE);
    if (rt)
        ip_rt_put(rt);
    sk->sk_route_caps = 0;
    inet->inet_dport = 0;
    return err;
}
EXPORT_SYMBOL(tcp_v4_connect);

// ---- Sockets --------------------------------------------------------------------------------

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
    // Decides whether a new outgoing connection may take the place of a TIME-WAIT entry with the
    // same addresses and ports: 1 for yes, 0 for no. A null twp means that the caller did not ask
    // for the search conditions below.
    const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
    struct tcp_sock *tp = tcp_sk(sk);
    // The peer's timestamps tell a new connection's segments from the old
    // one's; an automatic port search takes the port only after 2 s.
    if (!tcptw->tw_ts_recent_stamp)
        return 0;
    // The stamp is in whole seconds. An entry stamped at 100 is refused at 101, where the
    // difference is 1, and accepted at 102.
    if (twp &&
        (!sysctl_tcp_tw_reuse || get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp <= 1))
        return 0;
    // The new numbers start more than one unscaled window beyond the old ones, so a late segment
    // of the old connection falls outside. Zero would mean that no number has been chosen, so it
    // becomes 1.
    tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
    if (tp->write_seq == 0)
        tp->write_seq = 1;
    tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
    tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
    // The caller receives the TIME-WAIT entry with a reference and must release it after removing
    // the entry.
    sock_hold(sktw);
    return 1;
}
EXPORT_SYMBOL_GPL(tcp_twsk_unique);

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return;
    // The new route gets its reference before it is published, and the exchange returns the old
    // one in a single step, so each route is released exactly once even if two updates meet.
    dst_hold(dst);
    struct dst_entry *old = xchg(&sk->sk_rx_dst, dst);
    dst_release(old);
    // The route is only good for the interface it came in on; early demux and tcp_v4_do_rcv
    // compare this index before using it.
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
}
EXPORT_SYMBOL(inet_sk_rx_dst_set);

int tcp_v4_init_sock(struct sock *sk)
{
    // The generic part runs first, then the two IPv4 operation tables are set. Code that handles
    // both address families calls through these pointers, as the Fast Open path above does for
    // syn_recv_sock.
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // The timers go first so that none fires on queues that are being emptied. The port is given
    // back only if one is still bound.
    inet_csk_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_write_queue_purge(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    tcp_clear_md5_list(sk);
    __skb_queue_purge(&tp->ucopy.prequeue);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    // A Fast Open request must have been detached by now; one still attached would keep its
    // reference to the listener.
    WARN_ON(tp->fastopen_rsk);
    tcp_free_fastopen_req(tp);
    percpu_counter_dec(sk->sk_prot->sockets_allocated);
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

bool tcp_stream_memory_free(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // A value set on the socket takes precedence, and 0 means the system-wide one is used.
    u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sysctl_tcp_notsent_lowat;
    // Counts bytes written but not yet sent; those in flight do not matter. With write_seq 5000
    // and snd_nxt 3000 there are 2000 waiting, which passes a limit of 4096 and not one of 2000.
    // Unsigned subtraction keeps this right when the numbers wrap.
    return tp->write_seq - tp->snd_nxt < lowat;
}
EXPORT_SYMBOL(tcp_stream_memory_free);

// ---- Tables and start-up --------------------------------------------------------------------

const struct inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};
EXPORT_SYMBOL(ipv4_specific);

// Operations on a request while no full socket exists. obj_size has to be that of the TCP
// structure, because tcp_rsk treats each request allocated through this table as one.
struct request_sock_ops tcp_request_sock_ops = {
    .family = PF_INET,
    .obj_size = sizeof(struct tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v4_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

// The counterpart for TIME-WAIT entries. twsk_unique is what lets connect reuse a port still held
// by such an entry.
struct timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// Ties the generic socket calls to TCP. backlog_rcv and mtu_reduced are the deferred halves of
// tcp_v4_rcv and tcp_v4_err, run when the owner releases the socket. With SLAB_DESTROY_BY_RCU a
// freed socket's memory can become another socket during a lookup, so lookups must check the
// addresses again after taking a reference.
struct proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .clear_sk = nullptr,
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
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = { .hashinfo = &tcp_hashinfo },
    .owner = THIS_MODULE,
    .name = "TCP",
    .node = {},
};
EXPORT_SYMBOL(tcp_prot);

static int tcp_sk_init(struct net *net)
{
    // The setting exists per namespace. tcp_v4_conn_request accepts ECN from a peer for any
    // non-zero value.
    net->ipv4.sysctl_tcp_ecn = 2;
    return 0;
}

static void tcp_sk_exit(struct net *)
{
}

static void tcp_sk_exit_batch(struct list_head *)
{
    // Runs once for a whole batch of namespaces, since the purge walks the entire shared table and
    // repeating that for each one would be slow.
    inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

struct pernet_operations tcp_sk_ops = {
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
};

void __init tcp_v4_init(void)
{
    // The tables are set up before the namespace operations are registered, as those refer to
    // them. Networking cannot work without this registration, so a failure stops the system at
    // start-up.
    inet_hashinfo_init(&tcp_hashinfo);
    if (register_pernet_subsys(&tcp_sk_ops))
        panic("Failed to create the TCP control socket.\n");
}

} // extern "C"
