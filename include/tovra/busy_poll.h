#pragma once
// Busy polling: a reader that finds nothing spins on the device receive
// queue that last delivered to its sock (its busy-poll id) for a set number
// of microseconds before it sleeps. The clock is the CPU's nanosecond clock
// divided by 1024, near enough to microseconds.
#include <tovra/sock.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/netdevice.h>
#include <tovra/jiffies.h>

extern "C" {
// net.core "busy_poll" (select and poll) and "busy_read" (a new sock's
// sk_ll_usec), in microseconds; 0 is off.
extern unsigned int sysctl_net_busy_poll;
extern unsigned int sysctl_net_busy_read;

// Spins on the sock's receive queue's device until a packet is queued, the
// time is up, a reschedule is due, or at once with nonblock: whether the
// receive queue holds something.
bool sk_busy_loop(struct sock *sk, int nonblock);
}

static inline unsigned long busy_loop_us_clock() { return (unsigned long)(local_clock() >> 10); }

static inline bool net_busy_loop_on() { return READ_ONCE(sysctl_net_busy_poll) != 0; }

// Select and poll's end of spinning.
static inline unsigned long busy_loop_end_time()
{
    return busy_loop_us_clock() + READ_ONCE(sysctl_net_busy_poll);
}

static inline bool busy_loop_timeout(unsigned long end_time)
{
    return time_after(busy_loop_us_clock(), end_time);
}

static inline bool sk_can_busy_loop(const struct sock *sk)
{
    return READ_ONCE(sk->sk_ll_usec) && READ_ONCE(sk->sk_napi_id) && !need_resched() &&
           !signal_pending_flag(current);
}

// A driver's receive queue stamps what it delivers.
static inline void skb_mark_napi_id(struct sk_buff *skb, const struct napi_struct *napi)
{
    skb->napi_id = napi->napi_id;
}
