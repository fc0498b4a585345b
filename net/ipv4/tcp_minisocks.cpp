// The small states around a full connection: TIME-WAIT objects that keep a
// closed connection's place after the socket is gone, and the requests of
// a listener in SYN-RECV, which become child sockets when the handshake
// completes.
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/request_sock.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/snmp.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/timekeeping.h>
#include <tovra/bug.h>

extern "C" {
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_abort_on_overflow;

struct inet_timewait_death_row tcp_death_row =
    INET_TIMEWAIT_DEATH_ROW_INIT(tcp_death_row, TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS,
                                 &tcp_hashinfo, 4096);
EXPORT_SYMBOL(sysctl_tcp_syncookies);
EXPORT_SYMBOL(tcp_death_row);
}

extern "C" {

// Whether a segment touches the window s_win..e_win: it starts at its
// left edge, overlaps it, or is empty exactly at its right edge.
static bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

static void tw_kill(struct inet_timewait_sock *tw)
{
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
}

static void tw_restart(struct inet_timewait_sock *tw, int timeo)
{
    inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
}

// The SYN-ACK's time-out after num_timeout expirations: 1 s doubled each
// time, at most the largest RTO (the count is a 7-bit field).
static unsigned long tcp_synack_timeout(unsigned int num_timeout)
{
    unsigned long t = TCP_TIMEOUT_INIT;
    for (unsigned int i = 0; i < num_timeout && t < TCP_RTO_MAX; i++)
        t <<= 1;
    return t < TCP_RTO_MAX ? t : TCP_RTO_MAX;
}

} // extern "C"

extern "C" {

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    struct inet_timewait_sock *tw = nullptr;
    bool recycle_ok = false;

    if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
        recycle_ok = tcp_remember_stamp(sk);

    if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets)
        tw = inet_twsk_alloc(sk, state);

    if (tw) {
        struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
        const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));

        tw->tw_transparent = inet_sk(sk)->transparent;
        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tcptw->tw_ts_offset = tp->tsoffset;
        if (tw->tw_family == PF_INET6) {
            // Lookups and the replies of the TIME-WAIT object read these.
            const struct ipv6_pinfo *np = inet6_sk(sk);
            memcpy(tw->__tw_common.skc_v6_daddr, sk->__sk_common.skc_v6_daddr, 16);
            memcpy(tw->__tw_common.skc_v6_rcv_saddr, sk->__sk_common.skc_v6_rcv_saddr, 16);
            tw->tw_tos = np->tclass;
            // The 20-bit label in host order, as the replies put it back.
            tw->tw_flowlabel = be32_to_cpu(np->flow_label & htonl(0x000FFFFF));
            tw->tw_ipv6only = np->ipv6only;
        }

        // The replies of the TIME-WAIT object are signed with a private
        // copy of the key. Without a hashing pool it could not sign: it
        // then goes without the key, and a signing peer ignores it.
        tcptw->tw_md5_key = nullptr;
        struct tcp_md5sig_key *key =
            tp->af_specific ? tp->af_specific->md5_lookup(sk, sk) : nullptr;
        if (key) {
            tcptw->tw_md5_key =
                (struct tcp_md5sig_key *)kmemdup(key, sizeof(*key), GFP_ATOMIC);
            if (tcptw->tw_md5_key && !tcp_alloc_md5sig_pool()) {
                kfree(tcptw->tw_md5_key);
                tcptw->tw_md5_key = nullptr;
            }
        }

        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);

        if (timeo < rto)
            timeo = rto;
        if (recycle_ok) {
            tw->tw_timeout = rto;
        } else {
            tw->tw_timeout = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT)
                timeo = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    } else {
        // Without a TIME-WAIT object the connection just ends.
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPTIMEWAITOVERFLOW);
    }

    tcp_update_metrics(sk);
    tcp_done(sk);
}

enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw,
                                              struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    struct tcp_options_received tmp_opt;
    bool paws_reject = false;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
            tmp_opt.ts_recent = tcptw->tw_ts_recent;
            tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // Our FIN is acknowledged; the peer's is still to come.
        if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, tcptw->tw_rcv_nxt,
                                          tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
            return TCP_TW_ACK;
        if (th->rst) {
            tw_kill(tw);
            return TCP_TW_SUCCESS;
        }
        if (th->syn && !before(cb->seq, tcptw->tw_rcv_nxt)) {
            tw_kill(tw);
            return TCP_TW_RST;
        }
        if (!th->ack || !after(cb->end_seq, tcptw->tw_rcv_nxt) || cb->end_seq == cb->seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // Data after our side closed cannot be delivered: reset. So does a
        // FIN anywhere but at the next byte.
        if (!th->fin || cb->end_seq != tcptw->tw_rcv_nxt + 1) {
            tw_kill(tw);
            return TCP_TW_RST;
        }
        tw->tw_substate = TCP_TIME_WAIT;
        tcptw->tw_rcv_nxt = cb->end_seq;
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp &&
            tcp_tw_remember_stamp(tw))
            tw_restart(tw, tw->tw_timeout);
        else
            tw_restart(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }

    // TIME-WAIT proper: an in-window RST or empty segment.
    if (!paws_reject && cb->seq == tcptw->tw_rcv_nxt && (cb->seq == cb->end_seq || th->rst)) {
        if (th->rst && !sysctl_tcp_rfc1337) {
            tw_kill(tw);
            return TCP_TW_SUCCESS;
        }
        tw_restart(tw, TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }

    // A new SYN beyond the old connection may reopen it, with an initial
    // sequence number past anything the old one sent.
    if (th->syn && !th->rst && !th->ack && !paws_reject &&
        (after(cb->seq, tcptw->tw_rcv_nxt) ||
         (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }

    if (paws_reject)
        NET_INC_STATS_BH(twsk_net(tw), NET_MIB_PAWSESTABREJECTED);

    if (!th->rst) {
        // An ACK-less SYN does not keep the state alive.
        if (paws_reject || th->ack)
            tw_restart(tw, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}
EXPORT_SYMBOL(tcp_timewait_state_process);

void tcp_twsk_destructor(struct sock *sk)
{
    struct tcp_timewait_sock *twsk = tcp_twsk(sk);
    if (twsk->tw_md5_key)
        kfree_rcu(twsk->tw_md5_key, rcu);
}
EXPORT_SYMBOL(tcp_twsk_destructor);

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req,
                                      struct sk_buff *skb)
{
    struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;

    const struct inet_request_sock *ireq = inet_rsk(req);
    const struct tcp_request_sock *treq = tcp_rsk(req);
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    struct tcp_sock *newtp = tcp_sk(newsk);

    newtp->pred_flags = 0;
    newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
    newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;

    __skb_queue_head_init(&newtp->ucopy.prequeue);
    newtp->ucopy.task = nullptr;
    newtp->ucopy.len = 0;
    newtp->ucopy.memory = 0;
    INIT_LIST_HEAD(&newtp->tsq_node);
    newtp->snd_wl1 = treq->rcv_isn;

    newtp->srtt = 0;
    newtp->mdev = TCP_TIMEOUT_INIT;
    newicsk->icsk_rto = TCP_TIMEOUT_INIT;
    newtp->packets_out = 0;
    newtp->retrans_out = 0;
    newtp->sacked_out = 0;
    newtp->fackets_out = 0;
    newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    newtp->do_early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
                              !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
    newtp->tlp_high_seq = 0;
    newtp->lsndtime = treq->snt_synack;
    newtp->total_retrans = req->num_retrans;
    newtp->snd_cwnd = TCP_INIT_CWND;
    newtp->snd_cwnd_cnt = 0;

    // The clone shares the listener's module: it needs its own reference.
    if (newicsk->icsk_ca_ops != &tcp_init_congestion_ops &&
        !try_module_get(newicsk->icsk_ca_ops->owner))
        newicsk->icsk_ca_ops = &tcp_init_congestion_ops;
    tcp_set_ca_state(newsk, TCP_CA_Open);
    tcp_init_xmit_timers(newsk);
    __skb_queue_head_init(&newtp->out_of_order_queue);
    newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;

    newtp->rx_opt.saw_tstamp = 0;
    newtp->rx_opt.dsack = 0;
    newtp->rx_opt.num_sacks = 0;
    newtp->urg_data = 0;

    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, (unsigned long)keepalive_time_when(newtp));

    newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
    newtp->rx_opt.sack_ok = ireq->sack_ok;
    if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
        newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
    newtp->window_clamp = req->window_clamp;
    newtp->rcv_ssthresh = req->rcv_wnd;
    newtp->rcv_wnd = req->rcv_wnd;
    newtp->rx_opt.wscale_ok = ireq->wscale_ok;
    if (newtp->rx_opt.wscale_ok) {
        newtp->rx_opt.snd_wscale = ireq->snd_wscale;
        newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
    } else {
        newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
        if (newtp->window_clamp > 65535U)
            newtp->window_clamp = 65535U;
    }
    newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
    newtp->max_window = newtp->snd_wnd;

    if (newtp->rx_opt.tstamp_ok) {
        newtp->rx_opt.ts_recent = req->ts_recent;
        newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
        newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->rx_opt.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(struct tcphdr);
    }
    newtp->tsoffset = 0;
    // The listener's keys stay the listener's; the family copies the
    // peer's key into the child.
    newtp->md5sig_info = nullptr;
    if (newtp->af_specific && newtp->af_specific->md5_lookup(sk, newsk))
        newtp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
    if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
    newtp->rx_opt.mss_clamp = req->mss;
    newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
    newtp->fastopen_rsk = nullptr;
    newtp->syn_data_acked = 0;

    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    return newsk;
}
EXPORT_SYMBOL(tcp_create_openreq_child);

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                           struct request_sock **prev, bool fastopen)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    struct tcp_request_sock *treq = tcp_rsk(req);
    __be32 flg = tcp_flag_word(th) & (TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_ACK);
    struct tcp_options_received tmp_opt;
    bool paws_reject = false;
    struct sock *child;

    // A Fast Open child answers for its own request; anything else is a
    // listener's.
    if (WARN_ON_ONCE(fastopen == (sk->sk_state == TCP_LISTEN)))
        return nullptr;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(struct tcphdr) >> 2)) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            // ts_recent's own time is unknown: estimated from the
            // SYN-ACK's back-off (capped: the shift is the request's count).
            const unsigned int nt = req->num_timeout < 30 ? req->num_timeout : 30;
            tmp_opt.ts_recent = req->ts_recent;
            tmp_opt.ts_recent_stamp = (long)(get_seconds() - (1UL << nt));
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    // A retransmitted SYN: the SYN-ACK was lost.
    if (cb->seq == treq->rcv_isn && flg == TCP_FLAG_SYN && !paws_reject) {
        if (!inet_rtx_syn_ack(sk, req))
            req->expires = jiffies + tcp_synack_timeout(req->num_timeout);
        return nullptr;
    }

    // An ACK of something we never sent: the caller resets.
    if ((flg & TCP_FLAG_ACK) && !fastopen && cb->ack_seq != treq->snt_isn + 1)
        return sk;

    if (paws_reject ||
        !tcp_in_window(cb->seq, cb->end_seq, treq->rcv_nxt, treq->rcv_nxt + req->rcv_wnd)) {
        if (!(flg & TCP_FLAG_RST))
            req->rsk_ops->send_ack(sk, skb, req);
        if (paws_reject)
            NET_INC_STATS_BH(sock_net(sk), NET_MIB_PAWSESTABREJECTED);
        return nullptr;
    }

    if (tmp_opt.saw_tstamp && !after(cb->seq, treq->rcv_nxt))
        req->ts_recent = tmp_opt.rcv_tsval;

    // The SYN lies before the window that starts at rcv_isn + 1.
    if (cb->seq == treq->rcv_isn)
        flg &= ~TCP_FLAG_SYN;

    if (flg & (TCP_FLAG_RST | TCP_FLAG_SYN)) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }

    if (!(flg & TCP_FLAG_ACK))
        return nullptr;
    if (fastopen)
        return sk;

    // Deferred accept: a bare ACK waits for data.
    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
        cb->end_seq == treq->rcv_isn + 1) {
        inet_rsk(req)->acked = 1;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }

    child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (!child) {
        // The accept queue is full (or no memory): the SYN-ACK timer retries
        // the request unless overflow is to abort it.
        if (!sysctl_tcp_abort_on_overflow) {
            inet_rsk(req)->acked = 1;
            return nullptr;
        }
        goto embryonic_reset;
    }

    reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req, prev);
    if (reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req) == 0)
        inet_csk_delete_keepalive_timer(sk);
    inet_csk_reqsk_queue_add(sk, req, child);
    return child;

embryonic_reset:
    if (!(flg & TCP_FLAG_RST)) {
        req->rsk_ops->send_reset(sk, skb);
    } else if (fastopen) {
        reqsk_fastopen_remove(sk, req, true);
        tcp_reset(sk);
    }
    if (!fastopen) {
        inet_csk_reqsk_queue_drop(sk, req, prev);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_EMBRYONICRSTS);
    }
    return nullptr;
}
EXPORT_SYMBOL(tcp_check_req);

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
    const int state = child->sk_state;
    int ret = 0;

    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        // The child is established: the listener has something to accept.
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent, 0);
    } else {
        // The owner processes it at release; the route must outlive RCU.
        skb_dst_force(skb);
        __sk_add_backlog(child, skb);
    }

    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}
EXPORT_SYMBOL(tcp_child_process);

} // extern "C"
