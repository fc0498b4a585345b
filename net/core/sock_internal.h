#pragma once
// Pause points and refusals of the generic sock layer, for its tests.
struct sock;
struct task_struct;

namespace sock_detail {
// Tests only: called in sock_queue_rcv_skb once the packet is on the
// receive queue and the queue's lock is dropped, before the reader is told.
extern void (*queued_hook)(struct sock *sk);
// Tests only: called in sock_enable_timestamp between the test of the
// sock's timestamp flags and the setting of the new one.
extern void (*enable_timestamp_hook)(struct sock *sk);
// Tests only: the next large page this task's fragment refill asks for is
// refused as if memory were fragmented (one refusal, then the hook clears).
extern struct task_struct *frag_large_page_fails_for;
}
