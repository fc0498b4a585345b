// FIXME(#45): stand-ins for the output engine, retransmission, control
// segments and timers until their code lands; each gives the "not
// available" answer: nothing is sent, nothing is armed.
#include <tovra/tcp.h>
#include <tovra/errno.h>

extern "C" {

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
