#pragma once
// A datagram that its socket refused to queue.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM udp
#include <tovra/trace_events.h>
#include <tovra/sock.h>

TRACE_EVENT(udp_fail_queue_rcv_skb,
    TP_PROTO(int rc, struct sock *sk),
    TP_ARGS(rc, sk),
    TP_FIELDS(__field(int, rc) __field(__u16, lport)),
    TP_ASSIGN(REC->rc = rc; REC->lport = sk->__sk_common.skc_num;),
    "rc=%d port=%hu", REC->rc, REC->lport)
