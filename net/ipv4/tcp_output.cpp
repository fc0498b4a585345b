// Turning a queued segment into a packet: the options chosen for SYNs,
// SYN-ACKs and other segments within the 40 bytes, the header with its
// window, urgent pointer and ECN bits, the MD5 signature, and the hand-over
// to the family's transmit function. Also the per-CPU MD5 hashing state.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/tcp.h>
#include <tovra/inet_ecn.h>
#include <tovra/dst.h>
#include <tovra/route.h>
#include <tovra/scatterlist.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/netdevice.h>
#include <tovra/bottom_half.h>
#include <tovra/export.h>
#include "../core/skb_internal.h"

namespace {


// The Fast Open cookie's aligned size.
unsigned int cookie_space(const struct tcp_fastopen_cookie *foc)
{
    return ((unsigned int)(TCPOLEN_EXP_FASTOPEN_BASE + foc->len) + 3) & ~3U;
}

// Leaves quick-ACK mode by the ACKs this segment carries.
void tcp_dec_quickack_mode(struct sock *sk, const unsigned int pkts)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick) {
        if (pkts >= icsk->icsk_ack.quick) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick = (u8)(icsk->icsk_ack.quick - pkts);
        }
    }
}

void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
    tcp_dec_quickack_mode(sk, pkts);
    inet_csk(sk)->icsk_ack.pending = 0;
    inet_csk(sk)->icsk_ack.blocked = 0;
}



// ECN marks of a data segment (not a SYN).
void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, int tcp_header_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    if (skb->len != (unsigned int)tcp_header_len &&
        !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
        // New data: ECN capable.
        inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
        if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
            tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
            tcp_hdr(skb)->cwr = 1;
            skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
        }
    } else {
        // ACKs and retransmissions carry no ECN codepoint.
        inet->tos = (u8)(inet->tos & ~INET_ECN_MASK);
    }
    if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
        tcp_hdr(skb)->ece = 1;
}

} // namespace

extern "C" {

// After an idle of more than one RTO the window restarts from at most the
// initial one, halved once per further RTO of idleness.
static void tcp_cwnd_restart(struct sock *sk, const struct dst_entry *dst)
{
    struct tcp_sock *tp = tcp_sk(sk);
    s32 delta = (s32)(tcp_time_stamp - tp->lsndtime);
    u32 restart_cwnd = tcp_init_cwnd(tp, dst);
    u32 cwnd = tp->snd_cwnd;

    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    restart_cwnd = restart_cwnd < cwnd ? restart_cwnd : cwnd;
    while ((delta -= (s32)inet_csk(sk)->icsk_rto) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
    tp->snd_cwnd_stamp = tcp_time_stamp;
    tp->snd_cwnd_used = 0;
}

// The MSS a SYN announces: advmss, lowered to the route's advertised-MSS
// metric (and stored back).
static u16 tcp_advertise_mss(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct dst_entry *dst = __sk_dst_get(sk);
    int mss = tp->advmss;
    if (dst) {
        unsigned int metric = dst_metric_advmss(dst);
        if (metric < (unsigned int)mss) {
            mss = (int)metric;
            tp->advmss = (u16)mss;
        }
    }
    return (u16)mss;
}

static void tcp_event_data_sent(struct tcp_sock *tp, struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    const u32 now = tcp_time_stamp;
    const struct dst_entry *dst = __sk_dst_get(sk);

    if (sysctl_tcp_slow_start_after_idle && !tp->packets_out &&
        (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto)
        tcp_cwnd_restart(sk, dst);
    tp->lsndtime = now;
    // A reply soon after the last segment received: an interactive peer.
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato &&
        (!dst || !dst_metric(dst, RTAX_QUICKACK)))
        icsk->icsk_ack.pingpong = 1;
}

unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                             struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    struct tcp_fastopen_request *fastopen = tp->fastopen_req;

    *md5 = tp->af_specific ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
    if (*md5) {
        opts->options |= OPTION_MD5;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
    }
    // An MSS always: a peer that sees none assumes 536.
    opts->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (likely(sysctl_tcp_timestamps && !*md5)) {
        opts->options |= OPTION_TS;
        opts->tsval = TCP_SKB_CB(skb)->when + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (likely(sysctl_tcp_window_scaling)) {
        opts->ws = (u8)tp->rx_opt.rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (likely(sysctl_tcp_sack)) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (unlikely(!(OPTION_TS & opts->options)))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (fastopen && fastopen->cookie.len >= 0) {
        unsigned int need = cookie_space(&fastopen->cookie);
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = &fastopen->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_synack_options(struct sock *sk, struct request_sock *req, unsigned int mss,
                                struct sk_buff *skb, struct tcp_out_options *opts,
                                struct tcp_md5sig_key **md5, struct tcp_fastopen_cookie *foc)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;
    const struct tcp_request_sock_ops *af = tcp_rsk(req)->af_specific;

    *md5 = af && af->md5_lookup ? af->md5_lookup(sk, req) : nullptr;
    if (*md5) {
        opts->options |= OPTION_MD5;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
        // MD5 with timestamps would leave no room for SACK blocks later.
        ireq->tstamp_ok &= !ireq->sack_ok;
    }
    opts->mss = (u16)mss;
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (likely(ireq->wscale_ok)) {
        opts->ws = (u8)ireq->rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (likely(ireq->tstamp_ok)) {
        opts->options |= OPTION_TS;
        opts->tsval = TCP_SKB_CB(skb)->when;
        opts->tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (likely(ireq->sack_ok)) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (unlikely(!ireq->tstamp_ok))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (foc && foc->len >= 0) {
        unsigned int need = cookie_space(foc);
        if (remaining >= need) {
            opts->options |= OPTION_FAST_OPEN_COOKIE;
            opts->fastopen_cookie = foc;
            remaining -= need;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb,
                                     struct tcp_out_options *opts, struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int size = 0;

    opts->options = 0;
    *md5 = tp->af_specific ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
    if (unlikely(*md5)) {
        opts->options |= OPTION_MD5;
        size += TCPOLEN_MD5SIG_ALIGNED;
    }
    if (likely(tp->rx_opt.tstamp_ok)) {
        opts->options |= OPTION_TS;
        opts->tsval = skb ? TCP_SKB_CB(skb)->when + tp->tsoffset : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned int eff_sacks = (unsigned int)tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (unlikely(eff_sacks)) {
        unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
        unsigned int room = remaining >= TCPOLEN_SACK_BASE_ALIGNED
                                ? (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK
                                : 0;
        unsigned int n = eff_sacks < room ? eff_sacks : room;
        if (n > TCP_NUM_SACKS)
            n = TCP_NUM_SACKS;
        opts->num_sack_blocks = (u8)n;
        if (n)
            size += TCPOLEN_SACK_BASE_ALIGNED + n * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_out_options opts;
    struct tcp_md5sig_key *md5;

    BUG_ON(!skb || !tcp_skb_pcount(skb));
    if (clone_it) {
        if (icsk->icsk_ca_ops->flags & TCP_CONG_RTT_STAMP)
            skb->tstamp = ktime_get_real();
        if (unlikely(skb_fclone_busy(skb)))
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
        skb = unlikely(skb_cloned(skb)) ? __pskb_copy(skb, MAX_TCP_HEADER, gfp_mask)
                                        : skb_clone(skb, gfp_mask);
        if (unlikely(!skb))
            return -ENOBUFS;
    }

    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    memset(&opts, 0, sizeof(opts));
    unsigned int tcp_options_size = (tcb->tcp_flags & TCPHDR_SYN)
                                        ? tcp_syn_options(sk, skb, &opts, &md5)
                                        : tcp_established_options(sk, skb, &opts, &md5);
    unsigned int tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);
    // Another transmit queue only when nothing of ours is below.
    skb->ooo_okay = sk_wmem_alloc_get(sk) == 0;

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = tcp_wfree;
    atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);

    struct tcphdr *th = tcp_hdr(skb);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    *(((__be16 *)th) + 6) = htons((u16)(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));
    if (unlikely(tcb->tcp_flags & TCPHDR_SYN)) {
        // SYN and SYN-ACK windows are never scaled.
        th->window = htons((u16)(tp->rcv_wnd < 65535U ? tp->rcv_wnd : 65535U));
    } else {
        th->window = htons(tcp_select_window(sk));
    }
    th->check = 0;
    th->urg_ptr = 0;

    // The urgent pointer, while in urgent mode, for segments before it.
    if (unlikely(tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up))) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
            th->urg = 1;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = htons(0xFFFF);
            th->urg = 1;
        }
    }

    tcp_options_write((__be32 *)(th + 1), tp, &opts);
    if (likely(!(tcb->tcp_flags & TCPHDR_SYN)))
        tcp_ecn_send(sk, skb, (int)tcp_header_size);

    if (md5) {
        // Signatures cannot be offloaded.
        sk_nocaps_add(sk, NETIF_F_GSO_MASK);
        tp->af_specific->calc_md5_hash((char *)opts.hash_location, md5, sk, nullptr, skb);
    }

    icsk->icsk_af_ops->send_check(sk, skb);

    if (likely(tcb->tcp_flags & TCPHDR_ACK))
        tcp_event_ack_sent(sk, (unsigned int)tcp_skb_pcount(skb));
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(tp, sk);
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
    if (likely(err <= 0))
        return err;
    // Our own queue is congested: react as to a congestion signal.
    tcp_enter_cwr(sk, 1);
    return err == NET_XMIT_CN ? 0 : err;
}

// ---- MD5 hashing state ----------------------------------------------------------------------

// Set once, never freed; tcp_md5sig_mutex serialises its making.
struct tcp_md5sig_pool __percpu *tcp_md5sig_pool;
DEFINE_MUTEX(tcp_md5sig_mutex);

bool tcp_alloc_md5sig_pool(void)
{
    if (unlikely(!READ_ONCE(tcp_md5sig_pool))) {
        mutex_guard g(&tcp_md5sig_mutex);
        if (!tcp_md5sig_pool) {
            auto *pool = alloc_percpu(struct tcp_md5sig_pool);
            bool ok = pool != nullptr;
            int cpu;
            if (ok) {
                for_each_possible_cpu(cpu) {
                    struct crypto_hash *hash = crypto_alloc_hash("md5", 0, CRYPTO_ALG_ASYNC);
                    if (IS_ERR_OR_NULL(hash)) {
                        ok = false;
                        break;
                    }
                    per_cpu_ptr(pool, cpu)->md5_desc.tfm = hash;
                }
            }
            if (!ok) {
                if (pool) {
                    for_each_possible_cpu(cpu) {
                        struct crypto_hash *hash = per_cpu_ptr(pool, cpu)->md5_desc.tfm;
                        if (hash)
                            crypto_free_hash(hash);
                    }
                    free_percpu(pool);
                }
            } else {
                // The states are complete before anyone can see them.
                smp_wmb();
                WRITE_ONCE(tcp_md5sig_pool, pool);
            }
        }
    }
    return READ_ONCE(tcp_md5sig_pool) != nullptr;
}
EXPORT_SYMBOL(tcp_alloc_md5sig_pool);

// This CPU's state with bottom halves disabled until the put, or null.
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
    local_bh_disable();
    struct tcp_md5sig_pool __percpu *p = READ_ONCE(tcp_md5sig_pool);
    if (p) {
        smp_rmb();
        return this_cpu_ptr(p);
    }
    local_bh_enable();
    return nullptr;
}
EXPORT_SYMBOL(tcp_get_md5sig_pool);

void tcp_put_md5sig_pool(void)
{
    local_bh_enable();
}
EXPORT_SYMBOL(tcp_put_md5sig_pool);


} // extern "C"
