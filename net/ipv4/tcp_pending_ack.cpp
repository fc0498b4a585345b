// Stand-ins for ACK processing, the SACK scoreboard and loss recovery until
// their code lands, each giving the sound "not available" answer.
#include <tovra/tcp.h>

extern "C" {

// FIXME(#45): ACK processing; until it comes every ACK is ignored.
int tcp_ack(struct sock *, const struct sk_buff *, int)
{
    return -1;
}

// FIXME(#45): ACK processing arms the retransmission timer.
void tcp_rearm_rto(struct sock *)
{
}

// FIXME(#45): ACK processing keeps the pacing rate.
void tcp_update_pacing_rate(struct sock *)
{
}

// FIXME(#45): ACK processing ends loss-probe episodes.
void tcp_process_tlp_ack(struct sock *, u32, int)
{
}

// FIXME(#45): ACK processing stores the peer's timestamp.
void tcp_replace_ts_recent(struct tcp_sock *, u32)
{
}

// FIXME(#45): the SACK scoreboard; until it comes SACK blocks tag nothing.
int tcp_sacktag_write_queue(struct sock *, const struct sk_buff *, u32, s32 *sack_rtt)
{
    *sack_rtt = -1;
    return 0;
}

// FIXME(#45): loss recovery; until it comes no state or window changes.
void tcp_fastretrans_alert(struct sock *, const int, const int, const bool, int)
{
}

void tcp_enter_loss(struct sock *, int)
{
}

void tcp_enter_cwr(struct sock *, const int)
{
}

void tcp_enter_recovery(struct sock *, bool)
{
}

void tcp_init_cwnd_reduction(struct sock *, const bool)
{
}

void tcp_cwnd_reduction(struct sock *, const int, const int)
{
}

void tcp_undo_cwnd_reduction(struct sock *, bool)
{
}

bool tcp_try_undo_recovery(struct sock *)
{
    return false;
}

bool tcp_try_undo_loss(struct sock *, bool)
{
    return false;
}

void tcp_try_keep_open(struct sock *)
{
}

void tcp_mark_head_lost(struct sock *, int, int)
{
}

void tcp_update_scoreboard(struct sock *, int)
{
}

void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *, struct sk_buff *)
{
}

void tcp_update_reordering(struct sock *, const int, const int)
{
}

void tcp_check_reno_reordering(struct sock *, const int)
{
}

void tcp_add_reno_sack(struct sock *)
{
}

void tcp_remove_reno_sacks(struct sock *, int)
{
}

void tcp_simple_retransmit(struct sock *)
{
}

void tcp_resume_early_retransmit(struct sock *)
{
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = -1;
    tp->fackets_out = 0;
    tp->sacked_out = 0;
}
}
