#pragma once
// CUBIC's per-socket state and operations, for its own code and its tests.
#include <tovra/tcp.h>

// Lives in icsk_ca_priv.
struct bictcp {
    u32 cnt;                    // ACKs per one-segment increase
    u32 last_max_cwnd;          // the window before the last reduction
    u32 loss_cwnd;              // the window at the last loss
    u32 last_cwnd;
    u32 last_time;              // jiffies of the last update
    u32 bic_origin_point;       // segments
    u32 bic_K;                  // epoch start to the origin, 1/1024 s
    u32 delay_min;              // ms x 8
    u32 epoch_start;            // jiffies; 0: none
    u32 ack_cnt;
    u32 tcp_cwnd;               // what Reno would have now
    u16 delayed_ack;            // segments per ACK x 16
    u8 sample_cnt;
    u8 found;
    u32 round_start;            // ms
    u32 end_seq;
    u32 last_ack;               // ms
    u32 curr_rtt;               // ms x 8
};

extern "C" {
u32 cubic_root(u64 a);
void bictcp_update(struct bictcp *ca, u32 cwnd);
void bictcp_init(struct sock *sk);
void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked, u32 in_flight);
u32 bictcp_recalc_ssthresh(struct sock *sk);
u32 bictcp_undo_cwnd(struct sock *sk);
void bictcp_state(struct sock *sk, u8 new_state);
void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us);
int cubictcp_register(void);
void cubictcp_unregister(void);
}
