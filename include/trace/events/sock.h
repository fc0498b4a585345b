#pragma once
// The sockets' receive-memory events.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM sock
#include <tovra/trace_events.h>
#include <tovra/sock.h>

TRACE_EVENT(sock_rcvqueue_full,
    TP_PROTO(struct sock *sk, struct sk_buff *skb),
    TP_ARGS(sk, skb),
    TP_FIELDS(__field(int, rmem_alloc) __field(unsigned int, truesize) __field(int, sk_rcvbuf)),
    TP_ASSIGN(REC->rmem_alloc = atomic_read(&sk->sk_rmem_alloc); REC->truesize = skb->truesize;
              REC->sk_rcvbuf = sk->sk_rcvbuf;),
    "rmem_alloc=%d truesize=%u sk_rcvbuf=%d", REC->rmem_alloc, REC->truesize, REC->sk_rcvbuf)
