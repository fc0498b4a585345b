// FIXME(#45): stand-ins for the output engine, retransmission, control
// segments and timers until their code lands; each gives the "not
// available" answer: nothing is sent, nothing is armed.
#include <tovra/tcp.h>
#include <tovra/errno.h>

extern "C" {

bool tcp_write_xmit(struct sock *, unsigned int, int, int, gfp_t)
{
    return false;
}

void __tcp_push_pending_frames(struct sock *, unsigned int, int)
{
}

void tcp_push_one(struct sock *, unsigned int)
{
}

bool tcp_may_send_now(struct sock *)
{
    return false;
}

int tcp_fragment(struct sock *, struct sk_buff *, u32, unsigned int)
{
    return -ENOMEM;
}

int tcp_trim_head(struct sock *, struct sk_buff *, u32)
{
    return -ENOMEM;
}

void __pskb_trim_head(struct sk_buff *, int)
{
}

void tcp_set_skb_tso_segs(const struct sock *, struct sk_buff *skb, unsigned int)
{
    tcp_skb_pcount_set(skb, 1);
}

int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    return 1;
}

void tcp_adjust_pcount(struct sock *, const struct sk_buff *, int)
{
}

void tcp_event_new_data_sent(struct sock *, const struct sk_buff *)
{
}

int tcp_mtu_to_mss(struct sock *, int)
{
    return (int)TCP_MSS_DEFAULT;
}

int tcp_mss_to_mtu(struct sock *, int mss)
{
    return mss + 40;
}

void tcp_mtup_init(struct sock *)
{
}

unsigned int tcp_sync_mss(struct sock *sk, u32)
{
    tcp_sk(sk)->mss_cache = TCP_MSS_DEFAULT;
    return TCP_MSS_DEFAULT;
}

unsigned int tcp_current_mss(struct sock *sk)
{
    return tcp_sk(sk)->mss_cache;
}

u32 __tcp_select_window(struct sock *)
{
    return 0;
}

void tcp_select_initial_window(int, u32, u32 *rcv_wnd, u32 *window_clamp, int, u8 *rcv_wscale,
                               u32)
{
    *rcv_wnd = 0;
    *window_clamp = 0;
    *rcv_wscale = 0;
}

u32 tcp_default_init_rwnd(u32)
{
    return TCP_INIT_CWND;
}

void tcp_tasklet_func(unsigned long)
{
}

void tcp_tsq_handler(struct sock *)
{
}

void tcp_release_cb(struct sock *)
{
}

void tcp_tasklet_init(void)
{
}

int __tcp_retransmit_skb(struct sock *, struct sk_buff *)
{
    return -EOPNOTSUPP;
}

int tcp_retransmit_skb(struct sock *, struct sk_buff *)
{
    return -EOPNOTSUPP;
}

void tcp_xmit_retransmit_queue(struct sock *)
{
}

bool tcp_schedule_loss_probe(struct sock *)
{
    return false;
}

void tcp_send_loss_probe(struct sock *)
{
}

int tcp_connect(struct sock *)
{
    return -ENOBUFS;
}

void tcp_connect_queue_skb(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
}

struct sk_buff *tcp_make_synack(struct sock *, struct dst_entry *, struct request_sock *,
                                struct tcp_fastopen_cookie *)
{
    return nullptr;
}

int tcp_send_synack(struct sock *)
{
    return -ENOMEM;
}

void tcp_send_ack(struct sock *)
{
}

void tcp_send_delayed_ack(struct sock *)
{
}

void tcp_send_fin(struct sock *)
{
}

void tcp_send_active_reset(struct sock *, gfp_t)
{
}

int tcp_xmit_probe_skb(struct sock *, int)
{
    return -1;
}

int tcp_write_wakeup(struct sock *)
{
    return -1;
}

void tcp_send_probe0(struct sock *)
{
}

void tcp_send_window_probe(struct sock *)
{
}

void tcp_init_xmit_timers(struct sock *)
{
}

void tcp_write_timer_handler(struct sock *)
{
}

void tcp_delack_timer_handler(struct sock *)
{
}

void tcp_retransmit_timer(struct sock *)
{
}

void tcp_set_keepalive(struct sock *, int)
{
}

void tcp_syn_ack_timeout(struct sock *, struct request_sock *)
{
}

bool retransmits_timed_out(struct sock *, unsigned int, unsigned int, bool)
{
    return false;
}

} // extern "C"
