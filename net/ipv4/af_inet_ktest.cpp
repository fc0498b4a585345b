// The family's route rebuild for sockets whose cached route went away: a
// destination no route reaches leaves the error as the soft error and the
// offload capabilities cleared, and a socket that is not connecting keeps
// its source address.
#include <tovra/ktest.h>
#include <tovra/inet_sock.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/byteorder.h>

KTEST(af_inet, rebuild_without_a_route_keeps_the_error_soft)
{
    struct socket *sock;
    KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    // 198.51.100.1 (a documentation network): no route of a test boot
    // reaches it.
    const __be32 saddr = htonl(0x0a000001);
    lock_sock(sk);
    inet->inet_daddr = htonl(0xc6336401);
    inet->inet_dport = htons(9);
    inet->inet_saddr = saddr;
    sk->sk_route_caps = ~0ULL;
    sk->sk_err_soft = 0;
    int err = inet_sk_rebuild_header(sk);
    release_sock(sk);
    KEXPECT(err < 0, "err %d", err);
    KEXPECT_EQ(sk->sk_err_soft, -err);
    KEXPECT_EQ(sk->sk_route_caps, 0ULL);
    KEXPECT_EQ(inet->inet_saddr, saddr, "a socket that is not connecting keeps its source");
    KEXPECT(!__sk_dst_get(sk), "no route cached");
    sock_release(sock);
}
