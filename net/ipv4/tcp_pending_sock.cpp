// Stand-ins for the TCP socket's lifecycle, options and mini sockets until
// their code lands; each gives the sound "not available" answer. The
// stream type is refused meanwhile, so none of them sees a live connection.
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): socket creation, states and the ends of a connection.
void tcp_init_sock(struct sock *sk)
{
    sk->sk_state = TCP_CLOSE;
}

void tcp_set_state(struct sock *sk, int state)
{
    sk->sk_state = (unsigned char)state;
}

void tcp_done(struct sock *sk)
{
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timers(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_shutdown(struct sock *, int)
{
}

void tcp_close(struct sock *sk, long)
{
    sk_common_release(sk);
}

int tcp_disconnect(struct sock *, int)
{
    return -EOPNOTSUPP;
}

void tcp_enter_memory_pressure(struct sock *)
{
}

bool tcp_check_oom(struct sock *, int)
{
    return false;
}

void tcp_sock_destruct(struct sock *sk)
{
    inet_sock_destruct(sk);
}

int tcp_fin_time(const struct sock *)
{
    return sysctl_tcp_fin_timeout;
}

void tcp_init(void)
{
}

// FIXME(#45): TCP's own socket options and the connection report.
int tcp_setsockopt(struct sock *, int, int, user_ptr<char>, unsigned int)
{
    return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *, int, int, user_ptr<char>, user_ptr<int>)
{
    return -ENOPROTOOPT;
}

void tcp_get_info(const struct sock *, struct tcp_info *)
{
}

u8 secs_to_retrans(int, int, int)
{
    return 0;
}

int retrans_to_secs(u8, int, int)
{
    return 0;
}

// FIXME(#45): TIME-WAIT and SYN-RECV processing.
void tcp_time_wait(struct sock *sk, int, int)
{
    tcp_done(sk);
}

enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *,
                                              const struct tcphdr *)
{
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

struct sock *tcp_check_req(struct sock *, struct sk_buff *, struct request_sock *,
                           struct request_sock **, bool)
{
    return nullptr;
}

struct sock *tcp_create_openreq_child(struct sock *, struct request_sock *, struct sk_buff *)
{
    return nullptr;
}

int tcp_child_process(struct sock *, struct sock *child, struct sk_buff *)
{
    bh_unlock_sock(child);
    sock_put(child);
    return 0;
}

void tcp_twsk_destructor(struct sock *)
{
}
}
