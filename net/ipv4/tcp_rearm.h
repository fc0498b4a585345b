#pragma once
// The retransmission timer's re-arm in two steps, for a sender that may
// arm it again at once (the loss probe after new data): the timer is
// started once, at its final expiry.
#include <tovra/tcp.h>

namespace tcp_rearm {

// tcp_rearm_rto's event and expiry without touching the timer: true when
// the caller owes its start (start) before it lets the socket go.
bool rto_state(struct sock *sk);

// Starts the retransmission timer at the recorded expiry.
static inline void start(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

} // namespace tcp_rearm
