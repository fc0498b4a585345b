#pragma once
// The test image's fixture family (AF_MAX - 1): connected datagram pairs made
// by socketpair, a name set by bind, control messages parsed on sending and
// passed descriptors handed to the receiver. It exercises the socket layer
// from programs before any real family exists.
#include <tovra/sock.h>

#define PF_FIXTURE (AF_MAX - 1)

struct fixture_sock {
    struct sock sk;
    struct sock *peer;                          // held; set by socketpair
    struct __kernel_sockaddr_storage name;
    int namelen;
    unsigned int received;                      // packets the backlog handler saw, in order
    unsigned int order[8];
    unsigned int release_cb_at;                 // received when release_cb first ran
    unsigned int release_cbs;                   // release_cb calls
};

static inline struct fixture_sock *fixture_sk(struct sock *sk)
{
    return container_of(sk, struct fixture_sock, sk);
}

extern struct proto fixture_proto;
