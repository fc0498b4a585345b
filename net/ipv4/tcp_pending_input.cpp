// Stand-ins for the receive path and the receive queues until their code
// comes: segments are dropped, nothing is acknowledged.
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): header prediction, the state machine and its checks.
void tcp_rcv_established(struct sock *, struct sk_buff *skb, const struct tcphdr *, unsigned int)
{
    kfree_skb(skb);
}

int tcp_rcv_state_process(struct sock *, struct sk_buff *, const struct tcphdr *, unsigned int)
{
    return 1;
}

bool tcp_validate_incoming(struct sock *, struct sk_buff *skb, const struct tcphdr *, int)
{
    kfree_skb(skb);
    return false;
}

void tcp_finish_connect(struct sock *, struct sk_buff *) {}
void tcp_reset(struct sock *) {}
void tcp_fin(struct sock *) {}
void tcp_urg(struct sock *, struct sk_buff *, const struct tcphdr *) {}
void __tcp_ack_snd_check(struct sock *, int) {}
void tcp_send_dupack(struct sock *, const struct sk_buff *) {}
void tcp_dsack_set(struct sock *, u32, u32) {}
void tcp_dsack_extend(struct sock *, u32, u32) {}
void tcp_event_data_recv(struct sock *, struct sk_buff *) {}
void tcp_initialize_rcv_mss(struct sock *sk)
{
    inet_csk(sk)->icsk_ack.rcv_mss = TCP_MSS_DEFAULT;
}
void tcp_check_space(struct sock *) {}
void tcp_send_challenge_ack(struct sock *) {}

// FIXME(#45): the receive queues, the out-of-order queue and buffer tuning.
void tcp_data_queue(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
    __skb_pull(skb, (unsigned int)hdrlen);
    *fragstolen = false;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    skb_set_owner_r(skb, sk);
    tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    return 0;
}

int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
    return sk_rmem_schedule(sk, skb, (int)size) ? 0 : -1;
}

bool tcp_prune_ofo_queue(struct sock *)
{
    return false;
}

void tcp_collapse(struct sock *, struct sk_buff_head *, struct sk_buff *, struct sk_buff *, u32,
                  u32)
{
}

void tcp_init_buffer_space(struct sock *) {}

int tcp_send_rcvq(struct sock *, struct msghdr *, size_t)
{
    return -EOPNOTSUPP;
}

} // extern "C"
