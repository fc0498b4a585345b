// TCP's own socket options (level 6) and the connection report: each
// value is checked against its bounds before anything changes, other
// levels go to the address family's handlers.
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/request_sock.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/time.h>
#include <tovra/errno.h>

extern "C" {

u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
    u8 res = 0;
    if (seconds > 0) {
        int period = timeout;
        res = 1;
        while (seconds > period && res < 255) {
            res++;
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return res;
}

int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
    int period = 0;
    if (retrans > 0) {
        period = timeout;
        while (--retrans) {
            timeout <<= 1;
            if (timeout > rto_max)
                timeout = rto_max;
            period += timeout;
        }
    }
    return period;
}

int fastopen_init_queue(struct sock *sk, int backlog)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    if (!queue->fastopenq) {
        queue->fastopenq = (struct fastopen_queue *)kzalloc(sizeof(struct fastopen_queue),
                                                            sk->sk_allocation);
        if (!queue->fastopenq)
            return -ENOMEM;
        sk->sk_destruct = tcp_sock_destruct;
        spin_lock_init(&queue->fastopenq->lock);
    }
    queue->fastopenq->max_qlen = backlog;
    return 0;
}

static bool tcp_can_repair_sock(const struct sock *sk)
{
    return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) &&
           ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_ESTABLISHED));
}

// The options of a connection re-created in repair mode, as the peer
// negotiated them; entries of kinds not listed are skipped.
static int tcp_repair_options_est(struct tcp_sock *tp, user_ptr<char> optbuf, unsigned int len)
{
    struct tcp_repair_opt opt;
    while (len >= sizeof(opt)) {
        if (copy_from_user(&opt, optbuf, sizeof(opt)))
            return -EFAULT;
        optbuf = optbuf + sizeof(opt);
        len -= sizeof(opt);

        switch (opt.opt_code) {
        case TCPOPT_MSS:
            // The clamp is 16 bits wide: a larger value would wrap.
            if (opt.opt_val > 0xFFFF)
                return -EINVAL;
            tp->rx_opt.mss_clamp = (u16)opt.opt_val;
            break;
        case TCPOPT_WINDOW: {
            const u16 snd_wscale = opt.opt_val & 0xFFFF;
            const u16 rcv_wscale = opt.opt_val >> 16;
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->rx_opt.snd_wscale = snd_wscale & 0xF;
            tp->rx_opt.rcv_wscale = rcv_wscale & 0xF;
            tp->rx_opt.wscale_ok = 1;
            break;
        }
        case TCPOPT_SACK_PERM:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
            if (sysctl_tcp_fack)
                tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
            break;
        case TCPOPT_TIMESTAMP:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.tstamp_ok = 1;
            break;
        }
    }
    return 0;
}

static int do_tcp_setsockopt(struct sock *sk, int, int optname, user_ptr<char> optval,
                             unsigned int optlen)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    int val;
    int err = 0;

    if (optname == TCP_CONGESTION) {
        char name[TCP_CA_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        const long n = strncpy_from_user(
            name, user_ptr<const char>(optval.addr()),
            optlen < TCP_CA_NAME_MAX - 1 ? (long)optlen : TCP_CA_NAME_MAX - 1);
        if (n < 0)
            return -EFAULT;
        name[n] = 0;
        lock_sock(sk);
        err = tcp_set_congestion_control(sk, name);
        release_sock(sk);
        return err;
    }

    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, user_ptr<int>(optval.addr())))
        return -EFAULT;

    lock_sock(sk);
    switch (optname) {
    case TCP_MAXSEG:
        if (val < TCP_MIN_MSS || val > (int)MAX_TCP_WINDOW)
            err = -EINVAL;
        else
            tp->rx_opt.user_mss = (u16)val;
        break;
    case TCP_NODELAY:
        if (val) {
            // Pushes what is queued now, even under a cork; the cork
            // stays for what comes later.
            tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
            tcp_push_pending_frames(sk);
        } else {
            tp->nonagle &= ~TCP_NAGLE_OFF;
        }
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            tp->thin_lto = val;
        break;
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1) {
            err = -EINVAL;
        } else {
            tp->thin_dupack = val;
            if (tp->thin_dupack)
                tcp_disable_early_retrans(tp);
        }
        break;
    case TCP_REPAIR:
        if (!tcp_can_repair_sock(sk)) {
            err = -EPERM;
        } else if (val == 1) {
            tp->repair = 1;
            sk->sk_reuse = SK_FORCE_REUSE;
            tp->repair_queue = TCP_NO_QUEUE;
        } else if (val == 0) {
            tp->repair = 0;
            sk->sk_reuse = 0;
            tcp_send_window_probe(sk);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            err = -EPERM;
        else if ((unsigned int)val < TCP_QUEUES_NR)
            tp->repair_queue = (u8)val;
        else
            err = -EINVAL;
        break;
    case TCP_QUEUE_SEQ:
        if (sk->sk_state != TCP_CLOSE)
            err = -EPERM;
        else if (tp->repair_queue == TCP_SEND_QUEUE)
            tp->write_seq = (u32)val;
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            tp->rcv_nxt = (u32)val;
        else
            err = -EINVAL;
        break;
    case TCP_REPAIR_OPTIONS:
        if (!tp->repair)
            err = -EINVAL;
        else if (sk->sk_state == TCP_ESTABLISHED)
            err = tcp_repair_options_est(tp, optval, optlen);
        else
            err = -EPERM;
        break;
    case TCP_CORK:
        if (val) {
            tp->nonagle |= TCP_NAGLE_CORK;
        } else {
            tp->nonagle &= ~TCP_NAGLE_CORK;
            if (tp->nonagle & TCP_NAGLE_OFF)
                tp->nonagle |= TCP_NAGLE_PUSH;
            tcp_push_pending_frames(sk);
        }
        break;
    case TCP_KEEPIDLE:
        if (val < 1 || val > MAX_TCP_KEEPIDLE) {
            err = -EINVAL;
            break;
        }
        tp->keepalive_time = (unsigned int)val * HZ;
        if (sock_flag(sk, SOCK_KEEPOPEN) &&
            !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
            // The new idle time counts from the last sign of the peer.
            const u32 elapsed = keepalive_time_elapsed(tp);
            inet_csk_reset_keepalive_timer(
                sk, tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0);
        }
        break;
    case TCP_KEEPINTVL:
        if (val < 1 || val > MAX_TCP_KEEPINTVL)
            err = -EINVAL;
        else
            tp->keepalive_intvl = (unsigned int)val * HZ;
        break;
    case TCP_KEEPCNT:
        if (val < 1 || val > MAX_TCP_KEEPCNT)
            err = -EINVAL;
        else
            tp->keepalive_probes = (u8)val;
        break;
    case TCP_SYNCNT:
        if (val < 1 || val > MAX_TCP_SYNCNT)
            err = -EINVAL;
        else
            icsk->icsk_syn_retries = (u8)val;
        break;
    case TCP_LINGER2:
        if (val < 0)
            tp->linger2 = -1;
        else if (val > sysctl_tcp_fin_timeout / HZ)
            tp->linger2 = 0;
        else
            tp->linger2 = val * HZ;
        break;
    case TCP_DEFER_ACCEPT:
        icsk->icsk_accept_queue.rskq_defer_accept =
            secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        break;
    case TCP_WINDOW_CLAMP:
        if (!val) {
            if (sk->sk_state != TCP_CLOSE) {
                err = -EINVAL;
                break;
            }
            tp->window_clamp = 0;
        } else {
            tp->window_clamp = val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
        }
        break;
    case TCP_QUICKACK:
        if (!val) {
            icsk->icsk_ack.pingpong = 1;
        } else {
            icsk->icsk_ack.pingpong = 0;
            if (((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
                (icsk->icsk_ack.pending & ICSK_ACK_SCHED)) {
                icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
                tcp_cleanup_rbuf(sk, 1);
                if (!(val & 1))
                    icsk->icsk_ack.pingpong = 1;
            }
        }
        break;
    case TCP_MD5SIG:
        err = tp->af_specific ? tp->af_specific->md5_parse(sk, optval, (int)optlen)
                              : -ENOPROTOOPT;
        break;
    case TCP_USER_TIMEOUT:
        if (val < 0)
            err = -EINVAL;
        else
            icsk->icsk_user_timeout = (u32)msecs_to_jiffies((unsigned int)val);
        break;
    case TCP_FASTOPEN:
        if (val >= 0 && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            err = fastopen_init_queue(sk, val);
        else
            err = -EINVAL;
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair)
            err = -EPERM;
        else
            tp->tsoffset = (u32)val - tcp_time_stamp;
        break;
    case TCP_NOTSENT_LOWAT:
        tp->notsent_lowat = (u32)val;
        sk->sk_write_space(sk);
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

int tcp_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   unsigned int optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
    return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}

void tcp_get_info(const struct sock *sk, struct tcp_info *info)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const u32 now = tcp_time_stamp;

    memset(info, 0, sizeof(*info));

    info->tcpi_state = sk->sk_state;
    info->tcpi_ca_state = icsk->icsk_ca_state;
    info->tcpi_retransmits = icsk->icsk_retransmits;
    info->tcpi_probes = icsk->icsk_probes_out;
    info->tcpi_backoff = icsk->icsk_backoff;

    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tcp_is_sack(tp))
        info->tcpi_options |= TCPI_OPT_SACK;
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
        info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
    }
    if (tp->ecn_flags & TCP_ECN_OK)
        info->tcpi_options |= TCPI_OPT_ECN;
    if (tp->ecn_flags & TCP_ECN_SEEN)
        info->tcpi_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;

    info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
    info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;

    if (sk->sk_state == TCP_LISTEN) {
        info->tcpi_unacked = sk->sk_ack_backlog;
        info->tcpi_sacked = sk->sk_max_ack_backlog;
    } else {
        info->tcpi_unacked = tp->packets_out;
        info->tcpi_sacked = tp->sacked_out;
    }
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    info->tcpi_fackets = tp->fackets_out;

    info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
    info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
    info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);

    info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    info->tcpi_rtt = jiffies_to_usecs(tp->srtt) >> 3;
    info->tcpi_rttvar = jiffies_to_usecs(tp->mdev) >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_snd_cwnd = tp->snd_cwnd;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_reordering = tp->reordering;

    info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rcv_rtt_est.rtt) >> 3;
    info->tcpi_rcv_space = (u32)tp->rcvq_space.space;

    info->tcpi_total_retrans = tp->total_retrans;
}

static int do_tcp_getsockopt(struct sock *sk, int, int optname, user_ptr<char> optval,
                             user_ptr<int> optlen)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    int val, len;

    if (get_user(len, optlen))
        return -EFAULT;
    // A negative length reads as a large unsigned one: clamped like it.
    len = (unsigned int)len < sizeof(int) ? len : (int)sizeof(int);

    switch (optname) {
    case TCP_MAXSEG:
        val = (int)tp->mss_cache;
        if (!val && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            val = tp->rx_opt.user_mss;
        if (tp->repair)
            val = tp->rx_opt.mss_clamp;
        break;
    case TCP_NODELAY:
        val = !!(tp->nonagle & TCP_NAGLE_OFF);
        break;
    case TCP_CORK:
        val = !!(tp->nonagle & TCP_NAGLE_CORK);
        break;
    case TCP_KEEPIDLE:
        val = keepalive_time_when(tp) / HZ;
        break;
    case TCP_KEEPINTVL:
        val = keepalive_intvl_when(tp) / HZ;
        break;
    case TCP_KEEPCNT:
        val = keepalive_probes(tp);
        break;
    case TCP_SYNCNT:
        val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        break;
    case TCP_LINGER2:
        val = tp->linger2;
        if (val >= 0)
            val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
        break;
    case TCP_DEFER_ACCEPT:
        val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept,
                              TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
        break;
    case TCP_WINDOW_CLAMP:
        val = (int)tp->window_clamp;
        break;
    case TCP_INFO: {
        struct tcp_info info;
        if (get_user(len, optlen))
            return -EFAULT;
        tcp_get_info(sk, &info);
        len = (unsigned int)len < sizeof(info) ? len : (int)sizeof(info);
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &info, (size_t)len))
            return -EFAULT;
        return 0;
    }
    case TCP_QUICKACK:
        val = !icsk->icsk_ack.pingpong;
        break;
    case TCP_CONGESTION:
        if (get_user(len, optlen))
            return -EFAULT;
        len = (unsigned int)len < TCP_CA_NAME_MAX ? len : TCP_CA_NAME_MAX;
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, icsk->icsk_ca_ops->name, (size_t)len))
            return -EFAULT;
        return 0;
    case TCP_THIN_LINEAR_TIMEOUTS:
        val = tp->thin_lto;
        break;
    case TCP_THIN_DUPACK:
        val = tp->thin_dupack;
        break;
    case TCP_REPAIR:
        val = tp->repair;
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            return -EINVAL;
        val = tp->repair_queue;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue == TCP_SEND_QUEUE)
            val = (int)tp->write_seq;
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            val = (int)tp->rcv_nxt;
        else
            return -EINVAL;
        break;
    case TCP_USER_TIMEOUT:
        val = (int)jiffies_to_msecs(icsk->icsk_user_timeout);
        break;
    case TCP_TIMESTAMP:
        val = (int)(tcp_time_stamp + tp->tsoffset);
        break;
    case TCP_NOTSENT_LOWAT:
        val = (int)tp->notsent_lowat;
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (size_t)len))
        return -EFAULT;
    return 0;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   user_ptr<int> optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
    return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}

} // extern "C"
