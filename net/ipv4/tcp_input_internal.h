#pragma once
// The rules of the receive path that need no buffers queued or sent:
// sequence and timestamp checks, the challenge-ACK budget, the delayed-ACK
// estimates, the SACK blocks we advertise and the buffer sizing. Portable
// (tcp_input_rules.cpp); the host tests drive them.
#include <tovra/tcp.h>

// Overhead of one queued buffer beyond its payload, for buffer sizing.
#define TCP_RCV_SKB_OVERHEAD 688

static inline void tcp_sack_reset(struct tcp_options_received *rx_opt)
{
    rx_opt->dsack = 0;
    rx_opt->num_sacks = 0;
}

// The protocol's memory is below its first limit (or not accounted).
static inline bool tcp_mem_below_low(const struct sock *sk)
{
    const struct proto *prot = sk->sk_prot;
    return !prot->memory_allocated || !prot->sysctl_mem ||
           atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0];
}

extern "C" {

// Whether seq..end_seq touches the receive window.
bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq);
bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb);
bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb);
// Timestamps of an established connection's segment; false when the
// header carries none.
bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th,
                            struct tcp_sock *tp);
// Spends one of the socket's challenge ACKs of this second.
bool tcp_challenge_ack_allow(struct tcp_sock *tp);

void tcp_incr_quickack(struct sock *sk);
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb);
// The ACK timeout learnt from the gap since the last data; true when the
// connection was idle past its RTO (its memory may go back).
bool tcp_rcv_ato_update(struct sock *sk);
void TCP_ECN_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);

// Widens sp by seq..end_seq if they touch or overlap.
bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq);
// The SACK blocks we advertise, most recently changed first.
void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq);
void tcp_sack_remove(struct tcp_sock *tp);

int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb);
}
