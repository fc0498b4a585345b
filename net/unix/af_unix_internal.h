#pragma once
// Shared by the local family's files: the socket calls (af_unix.cpp), the
// data paths (af_unix_msg.cpp) and the collector (garbage.cpp).
#include <tovra/af_unix.h>
#include <tovra/poll.h>


#define unix_peer(sk) (unix_sk(sk)->peer)

// Deepest nesting of sockets passed inside sockets that may travel.
#define MAX_RECURSION_LEVEL 4

static inline bool unix_our_peer(const struct sock *sk, const struct sock *osk)
{
    return unix_peer(osk) == sk;
}

// Whether osk accepts datagrams from sk: it has no association, or one to sk.
static inline bool unix_may_send(const struct sock *sk, const struct sock *osk)
{
    return unix_peer(osk) == nullptr || unix_our_peer(sk, osk);
}

static inline bool unix_recvq_full(const struct sock *sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

extern "C" {
extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

int unix_autobind(struct socket *sock);
// The length that counts, or -EINVAL; writes a terminator at byte len of a
// path name, so sunaddr must have room for len + 1 bytes.
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp);
// The bound socket of that name and type, with a reference; null and *error
// set when none.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type,
                             unsigned int hash, int *error);
long unix_wait_for_peer(struct sock *other, long timeo);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);

int unix_stream_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                        int flags);
int unix_dgram_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                       int flags);
int unix_seqpacket_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg,
                           size_t size, int flags);
}
