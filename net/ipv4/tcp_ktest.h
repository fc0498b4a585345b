#pragma once
// A TCP socket for the in-kernel suites of the transmit side: established
// between two fixed addresses, its family transmit replaced by a capture
// that keeps the last packet and a log of every segment's header, and a
// congestion module that changes nothing.
#include <tovra/tcp.h>
#include <tovra/skbuff.h>
#include <tovra/ktest.h>
#include "inet_hash_ktest.h"

namespace tcp_ktest {

using namespace inet_hash_ktest;

inline const __be32 LOCAL = ip4(10, 3, 0, 1);
inline const __be32 PEER = ip4(192, 0, 2, 30);

inline struct sk_buff *sent;           // what the family's transmit got last
inline int send_checks;
inline int xmit_result;

// The header of each captured segment, oldest first.
struct sent_seg {
    u32 seq;
    u32 ack_seq;
    unsigned int len;                   // payload bytes
    u8 flags;
    u16 window;
    u16 gso_segs;
};
constexpr int LOG_SIZE = 64;
inline struct sent_seg sent_log[LOG_SIZE];
inline int nsent;

inline int capture_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    if (nsent < LOG_SIZE) {
        const struct tcphdr *th = tcp_hdr(skb);
        sent_log[nsent++] = { ntohl(th->seq), ntohl(th->ack_seq), skb->len - th->doff * 4u,
                              ((const u8 *)th)[13], ntohs(th->window),
                              skb_shinfo(skb)->gso_segs };
    }
    if (sent)
        kfree_skb(sent);
    sent = skb;
    return xmit_result;
}

inline void count_check(struct sock *, struct sk_buff *)
{
    send_checks++;
}

inline const struct inet_connection_sock_af_ops capture_ops = {
    .queue_xmit = capture_xmit,
    .send_check = count_check,
    .net_header_len = 20,
};

inline u32 no_ssthresh(struct sock *) { return 2; }
inline void no_cong_avoid(struct sock *, u32, u32, u32) {}
inline struct tcp_congestion_ops plain_ca = {
    .ssthresh = no_ssthresh,
    .cong_avoid = no_cong_avoid,
};

inline struct sock *tcp_test_sock()
{
    struct sock *sk = make_sock(TCP_ESTABLISHED, LOCAL, 3000, PEER, 4000);
    if (!sk)
        return nullptr;
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk(sk)->icsk_af_ops = &capture_ops;
    inet_csk(sk)->icsk_ca_ops = &plain_ca;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    tp->advmss = 1460;
    tp->rcv_nxt = 0x11111111;
    tp->rcv_wup = tp->rcv_nxt;
    tp->tcp_header_len = sizeof(struct tcphdr);
    tp->snd_una = tp->snd_nxt = 1000;
    tp->snd_up = tp->snd_una;
    tp->rcv_wnd = 100000;
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->rx_opt.rcv_wscale = 7;
    return sk;
}

// A segment of `payload` bytes at seq with the given flags.
inline struct sk_buff *segment(u32 seq, unsigned int payload, u8 flags)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    memset(skb_put(skb, payload), 'd', payload);
    skb_shinfo(skb)->gso_segs = 1;
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = seq;
    cb->end_seq = seq + payload + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
    cb->tcp_flags = flags;
    cb->when = 0x01020304;
    return skb;
}

inline u64 tcp_counter(int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.mib.tcp_statistics, cpu)->mibs[field];
    return sum;
}

// The write queue emptied with its charges, the capture forgotten and the
// socket dropped.
inline void finish(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        sk_wmem_free_skb(sk, skb);
    tcp_init_send_head(sk);
    if (sent)
        kfree_skb(sent);
    sent = nullptr;
    nsent = 0;
    drop_sock(sk);
}

} // namespace tcp_ktest
