#pragma once
// Pause points of the generic sock layer, for its tests.
struct sock;

namespace sock_detail {
// Tests only: called in sock_queue_rcv_skb once the packet is on the
// receive queue and the queue's lock is dropped, before the reader is told.
extern void (*queued_hook)(struct sock *sk);
// Tests only: called in sock_enable_timestamp between the test of the
// sock's timestamp flags and the setting of the new one.
extern void (*enable_timestamp_hook)(struct sock *sk);
}
