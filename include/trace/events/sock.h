#pragma once
// The sockets' receive-memory events: a full receive queue, and a refused
// charge of the protocol's memory.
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

// The protocol's three limits are recorded as they are at the event: the
// protocol (a module's) may be gone when the record is read.
TRACE_EVENT(sock_exceed_buf_limit,
    TP_PROTO(struct sock *sk, struct proto *prot, long allocated),
    TP_ARGS(sk, prot, allocated),
    TP_FIELDS(__array(char, name, 32) __array(long, sysctl_mem, 3) __field(long, allocated)
              __field(int, sysctl_rmem) __field(int, rmem_alloc)),
    TP_ASSIGN(memset(REC->name, 0, sizeof(REC->name));
              strlcpy(REC->name, prot->name, sizeof(REC->name));
              for (int i = 0; i < 3; i++)
                  REC->sysctl_mem[i] = prot->sysctl_mem ? prot->sysctl_mem[i] : 0;
              REC->allocated = allocated;
              REC->sysctl_rmem = prot->sysctl_rmem ? prot->sysctl_rmem[0] : 0;
              REC->rmem_alloc = atomic_read(&sk->sk_rmem_alloc);),
    "proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d", REC->name,
    REC->sysctl_mem[0], REC->sysctl_mem[1], REC->sysctl_mem[2], REC->allocated,
    REC->sysctl_rmem, REC->rmem_alloc)
