// Round-trip time: the sender's smoothed estimate and deviation with the
// retransmission timeout derived from them, and the receiver's own
// estimate that sizes its buffer. Times are jiffies; srtt is kept times 8,
// the deviations times 4. Portable: the host tests drive the arithmetic.
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>

extern "C" {

u32 tcp_rto_min(struct sock *sk)
{
    const struct dst_entry *dst = __sk_dst_get(sk);
    u32 rto_min = TCP_RTO_MIN;
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
        rto_min = (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
    return rto_min;
}

// mrtt >= 0, in jiffies. A falling RTT lowers the deviation only slowly, so
// that a sudden drop does not shrink the timeout below a coming rise.
void tcp_rtt_estimator(struct sock *sk, const __u32 mrtt)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // A sample past the largest timeout (from an echo the peer made up,
    // say) counts as that timeout: srtt times 8 and the deviations then
    // stay within 32 bits, where a wrapped sum could fall below the floor.
    long m = (long)min(mrtt, (u32)TCP_RTO_MAX);

    if (tp->srtt != 0) {
        m -= (long)(tp->srtt >> 3);
        tp->srtt += (u32)m;
        if (m < 0) {
            m = -m;
            m -= (long)(tp->mdev >> 2);
            if (m > 0)
                m >>= 3;
        } else {
            m -= (long)(tp->mdev >> 2);
        }
        tp->mdev += (u32)m;
        if (tp->mdev > tp->mdev_max) {
            tp->mdev_max = tp->mdev;
            if (tp->mdev_max > tp->rttvar)
                tp->rttvar = tp->mdev_max;
        }
        // One window of data acknowledged: the period's deviation decays in.
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max < tp->rttvar)
                tp->rttvar -= (tp->rttvar - tp->mdev_max) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max = tcp_rto_min(sk);
        }
    } else {
        tp->srtt = (u32)m << 3;
        tp->mdev = (u32)m << 1;
        tp->mdev_max = tp->rttvar = max(tp->mdev, tcp_rto_min(sk));
        tp->rtt_seq = tp->snd_nxt;
    }
    tp->srtt = max(1U, tp->srtt);
}

void tcp_set_rto(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 rto = (tp->srtt >> 3) + tp->rttvar;
    inet_csk(sk)->icsk_rto = min(rto, (u32)TCP_RTO_MAX);
}

bool tcp_ack_update_rtt(struct sock *sk, const int flag, s32 seq_rtt, s32 sack_rtt)
{
    const struct tcp_sock *tp = tcp_sk(sk);

    // Karn: the ACK of a retransmission says nothing of either copy's trip.
    if (flag & FLAG_RETRANS_DATA_ACKED)
        seq_rtt = -1;
    if (seq_rtt < 0)
        seq_rtt = sack_rtt;
    if (seq_rtt < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
        (flag & (FLAG_DATA_ACKED | FLAG_SYN_ACKED)))
        seq_rtt = (s32)(tcp_time_stamp - tp->rx_opt.rcv_tsecr);
    if (seq_rtt < 0)
        return false;

    tcp_rtt_estimator(sk, (u32)seq_rtt);
    tcp_set_rto(sk);
    inet_csk(sk)->icsk_backoff = 0;
    return true;
}

void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
    u32 new_sample = tp->rcv_rtt_est.rtt;
    // As for the sender's samples: one past the largest timeout counts as
    // that, so that the estimate times 8 stays within 32 bits.
    long m = sample ? (long)min(sample, (u32)TCP_RTO_MAX) : 1;

    if (new_sample != 0) {
        // Without timestamps a sample spans a whole window: only the
        // smallest one is near the RTT.
        if (!win_dep) {
            m -= (long)(new_sample >> 3);
            new_sample += (u32)m;
        } else {
            m <<= 3;
            if ((u32)m < new_sample)
                new_sample = (u32)m;
        }
    } else {
        new_sample = (u32)m << 3;
    }
    if (tp->rcv_rtt_est.rtt != new_sample)
        tp->rcv_rtt_est.rtt = new_sample;
}

static void tcp_rcv_rtt_start(struct tcp_sock *tp)
{
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = tcp_time_stamp;
}

void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
    if (tp->rcv_rtt_est.time == 0) {
        tcp_rcv_rtt_start(tp);
        return;
    }
    if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
        return;
    tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rcv_rtt_est.time, 1);
    tcp_rcv_rtt_start(tp);
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->rx_opt.rcv_tsecr &&
        TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss)
        tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rx_opt.rcv_tsecr, 0);
}

} // extern "C"
