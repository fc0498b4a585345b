// Stand-ins for TCP over IPv4 and its /proc listing until their code lands:
// segments are dropped, connects refused, nothing is registered.
#include <tovra/tcp.h>
#include <tovra/skbuff.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): the TCP protocol and its IPv4, request and TIME-WAIT tables.
struct proto tcp_prot = { .name = "TCP" };
const struct inet_connection_sock_af_ops ipv4_specific = {};
struct request_sock_ops tcp_request_sock_ops = { .family = AF_INET };
struct timewait_sock_ops tcp_timewait_sock_ops = {};

// FIXME(#45): TCP receive drops every segment.
int tcp_v4_rcv(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

void tcp_v4_early_demux(struct sk_buff *)
{
}

int tcp_v4_do_rcv(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

bool tcp_prequeue(struct sock *, struct sk_buff *)
{
    return false;
}

// FIXME(#45): ICMP errors for TCP change nothing.
void tcp_v4_err(struct sk_buff *, u32)
{
}

void tcp_v4_mtu_reduced(struct sock *)
{
}

// FIXME(#45): active and passive opens.
int tcp_v4_connect(struct sock *, struct sockaddr *, int)
{
    return -EOPNOTSUPP;
}

int tcp_v4_conn_request(struct sock *, struct sk_buff *)
{
    return 0;
}

struct sock *tcp_v4_syn_recv_sock(struct sock *, struct sk_buff *, struct request_sock *,
                                  struct dst_entry *dst)
{
    dst_release(dst);
    return nullptr;
}

bool tcp_syn_flood_action(struct sock *, const struct sk_buff *, const char *)
{
    return false;
}

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *, struct ip_options *)
{
    return sk;
}

// FIXME(#45): replies without a socket and checksums.
void tcp_v4_send_reset(struct sock *, struct sk_buff *)
{
}

void tcp_v4_reqsk_send_ack(struct sock *, struct sk_buff *, struct request_sock *)
{
}

int tcp_v4_rtx_synack(struct sock *, struct request_sock *)
{
    return -1;
}

void tcp_v4_send_check(struct sock *, struct sk_buff *)
{
}

void __tcp_v4_send_check(struct sk_buff *, __be32, __be32)
{
}

// FIXME(#45): TCP sockets of IPv4.
int tcp_v4_init_sock(struct sock *)
{
    return -EOPNOTSUPP;
}

void tcp_v4_destroy_sock(struct sock *)
{
}

bool tcp_stream_memory_free(const struct sock *)
{
    return true;
}

void inet_sk_rx_dst_set(struct sock *, const struct sk_buff *)
{
}

int tcp_twsk_unique(struct sock *, struct sock *, void *)
{
    return 0;
}

void tcp_v4_init(void)
{
}

// FIXME(#45): /proc/net/tcp.
int tcp_proc_register(struct net *, struct tcp_seq_afinfo *)
{
    return -EOPNOTSUPP;
}

void tcp_proc_unregister(struct net *, struct tcp_seq_afinfo *)
{
}

int tcp_seq_open(struct inode *, struct file *)
{
    return -EOPNOTSUPP;
}

int tcp4_proc_init(void)
{
    return 0;
}

void tcp4_proc_exit(void)
{
}

} // extern "C"
